// What one topic study sends and receives besides the draft: its mode, the context object the
// model reads, the web research request, the guidance text, and the research continuation's
// result folded into the study's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/generation/topic.hpp"
#include "core/model/records.hpp"
#include "core/model/study_graph.hpp"

namespace pellumbrax::app::topic {

// One card answering the question (and, past depth 1, a continuation under it), or one tree.
struct StudyMode {
    bool single_card = true;
    std::uint64_t request_depth = 1;  // the depth the model is asked for
    bool expansion = false;           // a continuation to requested depth - 1 follows
};

// From the normalised question, the trimmed selection and the requested depth.
StudyMode study_mode(bool has_question, bool has_selection, std::uint64_t depth);

// What the model is told of a place the cards could go: the container's title and its current
// children (at most 16, as title and the first 950 characters of the body).
nlohmann::json placement_option(const model::Project& project, const model::StudyGraph& graph,
                                const model::Card& container);

struct StudyContext {
    const model::Card& anchor;
    // With "auto": the anchor's wider container, if it has one; otherwise the container.
    const model::Card* container = nullptr;
    Direction direction = Direction::deeper;
    std::uint64_t depth = 1;
    std::optional<std::string> question{};
    std::string selection{};
    Language language = Language::ru;
    std::optional<nlohmann::json> web_evidence{};
};

// The context object, byte-ordered keys; its compact text is the model's input.
nlohmann::json study_context(const model::Project& project, const model::StudyGraph& graph,
                             const StudyContext& context);

// The request of the web research done first with deep research.
nlohmann::json web_research_request(const model::Project& project, const model::Card& anchor, Language language,
                                    const std::optional<std::string>& question, const std::string& selection);

// The instructions' guidance: nothing, the web citation rules, or the fixed deep-research hint.
std::string study_guidance(bool deep_research, bool web_evidence);

// The research continuation's result as the study reads it.
struct Expansion {
    store::StoredProject project;
    std::uint64_t indexedCards = 0;
    std::uint64_t pendingBranches = 0;
    bool webSearchUnavailable = false;
};

// The study's result after a successful continuation.
void apply_expansion(TopicResult& result, Expansion expansion);

}  // namespace pellumbrax::app::topic
