// The research command and the topic study command over the application state: which engine
// researches a project (a topic study, one research run, or a main answer and its expansion),
// all under the caller's write lock and in one change group.
#pragma once

#include <optional>
#include <string>

#include "app/generation/study.hpp"
#include "app/research/run.hpp"
#include "app/state.hpp"

namespace pellumbrax::app {

research::Services research_services(AppState& state);
topic::StudyServices study_services(AppState& state);

// research_project, for a caller that holds the write lock.
research::ResearchResult research_project(AppState& state, const std::optional<std::string>& id,
                                          const research::Options& options, const runtime::Channel& on_progress,
                                          const runtime::Channel& on_preview);

// study_topic, for a caller that holds the write lock.
topic::TopicResult study_topic(AppState& state, const std::string& id, const topic::TopicInput& input,
                               const runtime::Channel& on_progress, const runtime::Channel& on_preview);

}  // namespace pellumbrax::app
