// The context, requests and results around one topic study.
#include "app/generation/study_context.hpp"

#include "app/generation/placement.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::topic {
namespace {

using Json = nlohmann::json;

constexpr std::size_t summary_scalars = 950;
constexpr std::size_t max_existing = 16;

Json summary_of(const model::Card& card) {
    return {{"summary", std::string(unicode::take_scalars(card.body, summary_scalars))}, {"title", card.title}};
}

std::string_view language_name(Language language) { return language == Language::en ? "English" : "Russian"; }

Json existing_children(const model::Project& project, const model::StudyGraph& graph, const model::Card& card) {
    Json out = Json::array();
    std::vector<std::string> ids = current_children(graph, card.id);
    if (ids.size() > max_existing) ids.resize(max_existing);
    for (const std::string& id : ids)
        if (const model::Card* child = project.card(id)) out.push_back(summary_of(*child));
    return out;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

StudyMode study_mode(bool has_question, bool has_selection, std::uint64_t depth) {
    if (depth >= 2 && !has_question && !has_selection) return {false, depth, false};
    return {true, 1, depth >= 2};
}

Json placement_option(const model::Project& project, const model::StudyGraph& graph, const model::Card& container) {
    return {{"container", container.title}, {"existingAtTargetLevel", existing_children(project, graph, container)}};
}

Json study_context(const model::Project& project, const model::StudyGraph& graph, const StudyContext& context) {
    Json out = {{"anchor", summary_of(context.anchor)},
                {"depth", context.depth},
                {"direction", direction_name(context.direction)},
                {"language", language_name(context.language)},
                {"project", project.title},
                {"question", text_or_null(context.question)},
                {"selection", context.selection},
                {"topic", text_or_null(project.topic)}};
    if (context.direction == Direction::auto_) {
        out["placementOptions"] = {
            {"deeper", placement_option(project, graph, context.anchor)},
            {"wider", context.container ? placement_option(project, graph, *context.container) : Json(nullptr)}};
    } else {
        const model::Card& container = context.container ? *context.container : context.anchor;
        out["container"] = container.title;
        out["existingAtTargetLevel"] = existing_children(project, graph, container);
    }
    if (context.web_evidence) out["webEvidence"] = *context.web_evidence;
    return out;
}

Json web_research_request(const model::Project& project, const model::Card& anchor, Language language,
                          const std::optional<std::string>& question, const std::string& selection) {
    return {{"focus", std::string(anchor.heading())},
            {"language", language_name(language)},
            {"question", text_or_null(question)},
            {"selection", selection},
            {"topic", project.topic.value_or(project.title)}};
}

std::string study_guidance(bool deep_research, bool web_evidence) {
    if (web_evidence) return std::string(prompts::text("web_citations"));
    if (deep_research)
        return "Analyze prerequisites, alternative approaches, likely pitfalls and validation before writing the answer.";
    return "";
}

void apply_expansion(TopicResult& result, Expansion expansion) {
    result.project = std::move(expansion.project);
    result.added += expansion.indexedCards;
    result.pendingBranches = expansion.pendingBranches;
    result.webSearchUnavailable = result.webSearchUnavailable || expansion.webSearchUnavailable;
}

}  // namespace pellumbrax::app::topic
