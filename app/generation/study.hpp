// The topic study run: one structured model answer about a question, a passage or an anchor
// card, placed by direction and depth and saved once; for a deeper study of a question the saved
// main answer is then handed to the research expansion.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/generation/generate.hpp"
#include "app/generation/study_context.hpp"
#include "app/generation/topic.hpp"
#include "app/progress.hpp"
#include "core/ai/providers/research.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::app::topic {

// What a study needs of the application; web evidence and the expansion come from research.
struct StudyServices {
    const store::Store& store;
    generation::ModelOutput model;
    // Evidence for the web research request, or none when web search gives nothing usable.
    std::function<std::optional<ai::WebEvidence>(const store::Preferences&, const nlohmann::json& request)> web_evidence;
    // Citation markers of the cards turned into links (a sources line when none cites).
    std::function<void(const ai::WebEvidence&, const std::vector<model::Card*>&, bool english)> cite;
    // The research continuation below the saved main answer; `saved` receives the project once
    // the continuation has saved it, also when a later step of it fails.
    std::function<Expansion(store::StoredProject, const std::string& parent, std::uint64_t depth, bool deep_research,
                            Language language, Progress& progress, std::optional<store::StoredProject>& saved)>
        expand;
};

// Never takes the write lock or opens a change group; the caller does.
TopicResult study(const StudyServices& services, store::StoredProject stored, const TopicInput& input,
                  const runtime::Channel* on_progress, const runtime::Channel* on_preview);

}  // namespace pellumbrax::app::topic
