// Every save the passes make lands in the command's one change group; a second pass that fails
// leaves the first one's save in place and is reported, not raised.
#include "app/research_command.hpp"

#include "app/projects/commands.hpp"
#include "app/research/deep_research.hpp"
#include "core/ai/reasoning/effort.hpp"
#include "core/model/study_graph.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app {

namespace {

bool blank(const std::optional<std::string>& text) { return !text || unicode::trim(*text).empty(); }

research::ResearchResult topic_path(AppState& state, store::StoredProject stored, const research::Options& options,
                                    const runtime::Channel& on_progress, const runtime::Channel& on_preview) {
    const store::Preferences preferences = state.store.preferences();
    topic::TopicInput input;
    input.cardId = stored.project.rootCardId;
    input.question = options.question;
    input.direction = topic::Direction::start;
    input.depth = options.depth;
    input.deepResearch = options.deepResearch;
    input.language = options.language;
    topic::TopicResult study = topic::study(study_services(state), std::move(stored), input, &on_progress, &on_preview);
    state.set_last_project(study.project.project.projectId);
    research::ResearchResult result;
    result.depth = model::StudyGraph(study.project.project, false).depth();
    result.project = std::move(study.project);
    result.indexedCards = study.added;
    result.model = preferences.model;
    result.effort = state.model_effort(preferences.provider, preferences.model,
                                       options.deepResearch ? "high" : ai::ReasoningEffort(preferences.effort).text());
    result.pendingBranches = study.pendingBranches;
    result.webSearchUnavailable = study.webSearchUnavailable;
    result.expansionError = study.expansionError;
    return result;
}

}  // namespace

research::Services research_services(AppState& state) {
    return {state.store,
            *state.web_client,
            state.endpoints,
            [&state](const store::Preferences& preferences) {
                ModelAccess access = state.model_access(preferences);
                return research::RunAccess{std::move(access.secret), std::move(access.access)};
            },
            [&state](std::string_view provider, std::string_view model, std::string_view requested) {
                return state.model_effort(provider, model, requested);
            },
            [&state](std::string_view secret) { return state.observe_usage(secret); },
            [&state](std::string_view id) { state.set_last_project(id); },
            state.research_deadline};
}

topic::StudyServices study_services(AppState& state) {
    topic::StudyServices services{state.store, {}, {}, {}, {}};
    services.model = [&state](const store::Preferences& preferences, const ai::StructuredRequest& request,
                              const ai::DeltaCallback& on_delta) {
        return state.model_output_streaming(preferences, request, on_delta);
    };
    services.web_evidence = [&state](const store::Preferences& preferences, const nlohmann::json& request) {
        const ModelAccess access = state.model_access(preferences);
        const ai::UsageObserver observer = state.observe_usage(access.secret);
        const ai::Connection connection{*state.web_client, state.endpoints, access.access, access.secret, observer};
        return research::collect_web_evidence(connection, preferences.model,
                                              state.model_effort(preferences.provider, preferences.model, "high"),
                                              request);
    };
    services.cite = [](const ai::WebEvidence& evidence, const std::vector<model::Card*>& cards, bool english) {
        research::apply_web_citations(evidence, cards, english);
    };
    services.expand = [&state](store::StoredProject stored, const std::string& parent, std::uint64_t depth,
                               bool deep_research, Language language, Progress& progress,
                               std::optional<store::StoredProject>& saved) {
        research::ResearchResult r = research::expand_answer(research_services(state), std::move(stored), parent,
                                                             depth, deep_research, language, progress, &saved);
        return topic::Expansion{std::move(r.project), r.indexedCards, r.pendingBranches, r.webSearchUnavailable};
    };
    return services;
}

research::ResearchResult research_project(AppState& state, const std::optional<std::string>& id,
                                          const research::Options& options, const runtime::Channel& on_progress,
                                          const runtime::Channel& on_preview) {
    const bool english = options.language == Language::en;
    const history::ChangeGuard group = state.store.begin_change(history::ChangeKind::assistant,
                                                                state.account.history_author());
    store::StoredProject stored;
    if (id) {
        stored = state.store.writable(*id);
    } else {
        stored.project = projects::new_project_map(std::nullopt, english);
    }
    if (options.depth < 1 || options.depth > 10) throw Error("Глубина должна быть от 1 до 10");

    const bool empty = stored.project.is_empty_map();
    if (stored.folders.empty() && !options.folderId && empty && !options.cardId && !options.expandAnswer &&
        !options.wider)
        return topic_path(state, std::move(stored), options, on_progress, on_preview);

    const research::Services services = research_services(state);
    const bool two_passes =
        !options.expandAnswer && options.depth >= 2 && (empty || options.cardId || !blank(options.question));
    if (!two_passes) {
        Progress progress;
        progress.channel = &on_progress;
        return research::research(services, std::move(stored), options, progress, &on_preview);
    }

    research::Options main = options;
    main.depth = 1;
    main.expandAnswer = false;
    Progress first_progress;
    first_progress.channel = &on_progress;
    first_progress.hi = 40;
    research::ResearchResult first = research::research(services, std::move(stored), main, first_progress, &on_preview);
    const std::string parent = first.focusId.value_or(first.project.project.rootCardId);

    Progress second_progress;
    second_progress.channel = &on_progress;
    second_progress.lo = 40;
    std::optional<store::StoredProject> saved;
    try {
        research::ResearchResult second =
            research::expand_answer(services, first.project, parent, options.depth - 1, options.deepResearch,
                                    options.language, second_progress, &saved);
        first.project = std::move(second.project);
        first.indexedFiles += second.indexedFiles;
        first.indexedCards += second.indexedCards;
        first.depth = second.depth;
        first.pendingBranches = second.pendingBranches;
        first.webSearchUnavailable = first.webSearchUnavailable || second.webSearchUnavailable;
    } catch (const Error& error) {
        // A second pass that saved before failing left its project in the store.
        if (saved) first.project = std::move(*saved);
        first.expansionError = error.what();
        second_progress.update(100, english ? "Main answer saved" : "Основной ответ сохранён");
    }
    return first;
}

topic::TopicResult study_topic(AppState& state, const std::string& id, const topic::TopicInput& input,
                               const runtime::Channel& on_progress, const runtime::Channel& on_preview) {
    const history::ChangeGuard group = state.store.begin_change(history::ChangeKind::assistant,
                                                                state.account.history_author());
    return topic::study(study_services(state), state.store.writable(id), input, &on_progress, &on_preview);
}

}  // namespace pellumbrax::app
