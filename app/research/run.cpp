// The run in the order it happens: checks, the folder, the scope, the starting evidence, the
// prompt, the tool loop under its deadline, the salvage of the best batch, and the one save.
#include "app/research/run.hpp"

#include <algorithm>
#include <set>

#include "app/generation/answer_preview.hpp"
#include "app/generation/placement.hpp"
#include "app/prompt.hpp"
#include "app/research/deep_research.hpp"
#include "app/research/loop.hpp"
#include "app/research/repository.hpp"
#include "app/research/tools.hpp"
#include "app/research/validation.hpp"
#include "core/ai/reasoning/effort.hpp"
#include "core/model/study_graph.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/write.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::research {
namespace {

using Json = nlohmann::json;

constexpr std::string_view default_model = "gpt-6.2-sol";
constexpr size_t known_branch_count = 80;
constexpr size_t summary_chars = 700;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool is_leaf(const model::StudyGraph& graph, std::string_view id) { return graph.branch(id, 1).size() == 1; }

// The folder to read: the one asked for, else the one the card's sources name, else the first.
std::optional<store::ProjectFolder> chosen_folder(const store::StoredProject& stored, const Options& options) {
    const auto by_id = [&](std::string_view id) -> std::optional<store::ProjectFolder> {
        for (const store::ProjectFolder& f : stored.folders)
            if (f.id == id) return f;
        return std::nullopt;
    };
    if (options.folderId) {
        if (auto f = by_id(*options.folderId)) return f;
        throw Error("Папка не подключена к проекту");
    }
    if (options.cardId && !stored.folders.empty())
        if (const model::Card* card = stored.project.card(*options.cardId))
            for (const model::Source& source : card->sources)
                if (auto f = by_id(source.folderId.value_or("primary"))) return f;
    if (stored.folders.empty()) return std::nullopt;
    return stored.folders.front();
}

Json known_branch(const model::Card& card, const model::StudyGraph& graph, size_t depth) {
    Json sources = Json::array();
    for (size_t i = 0; i < card.sources.size() && i < 3; ++i) sources.push_back(card.sources[i].path);
    return {{"id", card.id},
            {"level", depth + 1},
            {"title", card.title},
            {"layerTitle", optional_text(card.layerTitle)},
            {"summary", std::string(unicode::take_scalars(card.body, summary_chars))},
            {"childCount", card.children ? card.children->size() : graph.children(card.id).size()},
            {"sources", std::move(sources)}};
}

Json evidence_json(const ai::WebEvidence& evidence) {
    Json citations = Json::array();
    for (const ai::WebCitation& c : evidence.citations) citations.push_back({{"title", c.title}, {"url", c.url}});
    return {{"citations", std::move(citations)}, {"notes", evidence.notes}};
}

std::string_view placement_section(const Options& options, bool single, bool empty) {
    if (options.expandAnswer) return "research_placement_expand_answer";
    if (single) return empty ? "research_single_start" : "research_single_followup";
    if (empty) return "research_placement_start";
    if (!options.cardId) return "research_placement_extend";
    if (options.wider) return "research_placement_wider";
    return "research_placement_deeper";
}

std::vector<Json> named(const std::vector<Json>& tools, std::initializer_list<std::string_view> names) {
    std::vector<Json> out;
    for (const Json& tool : tools)
        if (std::find(names.begin(), names.end(), tool.value("name", "")) != names.end()) out.push_back(tool);
    return out;
}

}  // namespace

ResearchResult research(const Services& services, store::StoredProject stored, const Options& options,
                        app::Progress& progress, const runtime::Channel* preview_channel,
                        std::optional<store::StoredProject>* saved) {
    const bool english = options.language == app::Language::en;
    if (options.depth < 1 || options.depth > 10) throw Error("Глубина должна быть от 1 до 10");
    const store::Preferences preferences = services.store.preferences();
    std::string model_id(unicode::trim(preferences.model));
    if (model_id.empty()) model_id = default_model;
    const std::string requested = options.deepResearch ? "high" : std::string(ai::ReasoningEffort(preferences.effort).text());
    const std::string effort = services.model_effort(preferences.provider, model_id, requested);
    const auto api = ai::ApiProvider::from_id(preferences.provider);
    if (api ? !api->valid_model_id(model_id) : !ai::valid_model_id(model_id)) throw Error("Укажите модель AI");
    if (preferences.provider == "offline") throw Error("Подключите AI в настройках");
    const uint64_t rounds = options.deepResearch ? 16 : 10;

    const std::optional<store::ProjectFolder> folder = chosen_folder(stored, options);
    const std::optional<std::string> question = app::user_text(options.question);
    const model::Project& project = stored.project;
    const bool empty = project.is_empty_map();
    const bool single = options.depth == 1 && !options.expandAnswer;
    std::optional<app::AnswerPreview> preview;
    if (single && preview_channel) preview.emplace(preview_channel, "body");
    if (options.expandAnswer && empty) throw Error("Сначала создайте основной ответ");
    if (empty && !folder && !question) throw Error("Введите вопрос по теме проекта");

    const model::StudyGraph graph(project, options.cardId.has_value());
    uint64_t existing_depth = 0;
    model::StudyGraph::Walk answer_branch;
    if (options.expandAnswer) {
        if (!options.cardId || !project.card(*options.cardId)) throw Error("Карточка не найдена");
        answer_branch = graph.branch(*options.cardId, options.depth);
        for (const auto& [id, level] : answer_branch) existing_depth = std::max<uint64_t>(existing_depth, level);
    }
    if (options.expandAnswer && existing_depth >= options.depth) {
        progress.update(100, "Карта готова");
        ResearchResult done{std::move(stored), 0, 0, graph.depth(), model_id, effort, std::nullopt, 0, false, std::nullopt};
        return done;
    }

    std::vector<std::string> branches;
    if (options.expandAnswer) {
        for (const auto& [id, level] : answer_branch)
            if (is_leaf(graph, id)) branches.push_back(id);
    } else if (!options.cardId) {
        if (empty || single) {
            branches.push_back(project.rootCardId);
        } else {
            for (const auto& [id, depth] : graph.depths())
                if (is_leaf(graph, id)) branches.push_back(id);
        }
    } else if (empty) {
        branches.push_back(project.rootCardId);
    } else {
        const model::Card* card = project.card(*options.cardId);
        if (!card) throw Error("Карточка не найдена");
        if (!graph.depths().contains(card->id)) throw Error("Карточка не связана с обзором проекта");
        branches.push_back(options.wider ? app::topic::wider_parent(project, graph, *card).id : card->id);
    }
    const ResearchScope scope{branches, options.depth - existing_depth, empty,
                              options.wider && options.cardId && !options.cardId->empty(), single};

    progress.update(2, "Подготавливаем ветки для исследования");
    std::optional<ai::WebEvidence> evidence;
    bool web_unavailable = false;
    if (options.deepResearch && !folder) {
        progress.update(4, "Ищем и сравниваем веб-источники");
        const RunAccess access = services.model_access(preferences);
        const ai::UsageObserver observer = services.observe_usage(access.secret);
        const ai::Connection connection{services.client, services.endpoints, access.access, access.secret, observer};
        const model::Card* focus = options.cardId ? project.card(*options.cardId) : nullptr;
        const Json context = {{"language", english ? "English" : "Russian"},
                              {"topic", project.topic.value_or(project.title)},
                              {"focus", focus ? Json(std::string(focus->heading())) : Json(nullptr)},
                              {"question", optional_text(question)}};
        evidence = collect_web_evidence(connection, model_id, services.model_effort(preferences.provider, model_id, "high"),
                                        context);
        if (!evidence) {
            progress.update(6, "Продолжаем глубокое исследование без веб-источников");
            web_unavailable = true;
        }
    }

    Snapshot snapshot;
    if (folder) {
        snapshot = research::snapshot(folder->path);
        if (folder->id != "primary") snapshot.folder_id = folder->id;
    }

    const uint64_t base_depth = empty ? 0 : graph.depth();
    const uint64_t depth_limit = model::StudyGraph(project, true).depth() + options.depth;
    IdSet taken_ids;
    for (const model::Card& card : project.cards) taken_ids.insert(card.id);
    if (base_depth == 0) taken_ids.erase(project.rootCardId);
    std::vector<std::pair<std::string, size_t>> ranked(graph.depths().begin(), graph.depths().end());
    const auto starting = [&](const std::string& id) {
        return std::find(branches.begin(), branches.end(), id) != branches.end();
    };
    std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        if (starting(a.first) != starting(b.first)) return starting(a.first);
        return a.second > b.second;
    });
    std::vector<std::string> ranked_ids;
    for (const auto& [id, depth] : ranked) ranked_ids.push_back(id);
    Json known = Json::array();
    for (size_t i = 0; i < ranked.size() && i < known_branch_count; ++i)
        if (const model::Card* card = project.card(ranked[i].first)) known.push_back(known_branch(*card, graph, ranked[i].second));

    std::string guidance;
    if (options.deepResearch)
        guidance = folder     ? prompts::text("research_repository_deep")
                   : evidence ? prompts::text("web_citations")
                              : prompts::text("research_topic_deep");
    const std::string title_text = json::dump(Json(project.title));
    const std::string known_text = json::dump(known);
    const std::string starting_text = json::dump(Json(branches));
    const std::string depth_text = std::to_string(scope.depth);
    const std::string rounds_text = std::to_string(rounds);
    const std::string instructions = prompts::render(
        single ? "research_single" : "research",
        {{"language", english ? "English" : "Russian"},
         {"evidence", prompts::text(folder ? "research_evidence_repository" : "research_evidence_topic")},
         {"guidance", guidance},
         {"card_reference_writing", prompts::text("card_reference_writing")},
         {"project_title", title_text},
         {"root_id", project.rootCardId},
         {"known_branches", known_text},
         {"placement", prompts::text(placement_section(options, single, empty))},
         {"starting_card_ids", starting_text},
         {"depth", depth_text},
         {"max_direct_branches", "6"},
         {"rounds", rounds_text}});

    Json files = Json::array();
    for (const std::string& path : snapshot.files)
        files.push_back({{"lineCount", snapshot.contents.at(path).lines.size()}, {"path", path}});
    ResearchSession session;
    session.snapshot = snapshot;
    Json initial = Json::array();
    if (folder) initial = session.read_sources({starting_excerpts(project, ranked_ids, session.snapshot)})["files"];
    const model::Card* main_answer = options.expandAnswer ? project.card(*options.cardId) : nullptr;
    const Json first = {{"files", std::move(files)},
                        {"initialEvidence", std::move(initial)},
                        {"topic", optional_text(project.topic)},
                        {"question", optional_text(question)},
                        {"selectedCard", optional_text(options.cardId)},
                        {"webEvidence", evidence ? evidence_json(*evidence) : Json(nullptr)},
                        {"mainAnswer", main_answer ? Json(main_answer->body) : Json(nullptr)}};
    std::vector<Json> conversation{{{"content", json::dump(first)}, {"role", "user"}}};
    progress.update(8, single ? "Модель собирает материал для ответа" : "Модель изучает конечные карточки");
    progress.counts(0, session.read_ranges.size());

    const RunAccess access = services.model_access(preferences);
    std::vector<Json> declarations = research_tools(options.deepResearch && folder.has_value(), single);
    if (!folder) std::erase_if(declarations, [](const Json& tool) { return tool.value("name", "") == "read_sources"; });
    const ai::UsageObserver observer = services.observe_usage(access.secret);
    const ai::Connection connection{services.client, services.endpoints, access.access, access.secret, observer};

    std::optional<BestStaged> best;
    std::optional<std::filesystem::path> folder_path;
    if (folder) folder_path = folder->path;
    LoopContext loop{rounds,
                     options.deepResearch,
                     single,
                     empty,
                     english,
                     progress,
                     best,
                     conversation,
                     [&connection](const ai::ToolRequest& request, const ai::PreviewStart& on_start,
                                   const ai::PreviewText& on_text, const ai::CallDone& on_call) {
                         return ai::tool_response(connection, request, on_start, on_text, on_call);
                     },
                     model_id,
                     effort,
                     instructions,
                     provider_tools(named(declarations, {"save_cards", "finish_research"}), access.access),
                     provider_tools(declarations, access.access),
                     preview ? &*preview : nullptr,
                     session,
                     folder_path,
                     scope,
                     taken_ids,
                     project,
                     base_depth,
                     depth_limit,
                     runtime::Deadline::after(services.deadline)};
    LoopResult outcome;
    try {
        outcome = tool_loop(loop);
    } catch (const Error&) {
        if (!best) throw;
        CheckedMap salvaged = checked_map(best->cards, project, session.snapshot, session.read_ranges, base_depth,
                                          depth_limit, folder_path, english);
        outcome = {std::move(salvaged.project), salvaged.depth, best->cards.size(), best->pending};
    }
    progress.counts(outcome.staged, session.read_ranges.size());
    progress.update(98, "Сохраняем карту");

    std::optional<std::string> focus;
    if (!options.expandAnswer && (options.cardId || (single && !empty)))
        if (const model::Card* first_start = outcome.project.card(branches.front()))
            if (first_start->children)
                for (const std::string& id : *first_start->children)
                    if (!project.card(id)) {
                        focus = id;
                        break;
                    }

    if (evidence) {
        std::vector<model::Card*> fresh;
        for (model::Card& card : outcome.project.cards)
            if (!project.card(card.id) || (empty && card.id == outcome.project.rootCardId)) fresh.push_back(&card);
        apply_web_citations(*evidence, fresh, english);
    }
    std::optional<model::Project> baseline;
    if (empty) baseline = project;
    stored.project = std::move(outcome.project);
    stored.project.seed_dependency_hashes();
    std::optional<store::PromptToSave> prompt;
    if (question)
        prompt = store::PromptToSave{empty ? stored.project.rootCardId : options.cardId.value_or(stored.project.rootCardId),
                                     store::PromptKind::research, *question};
    services.store.save_with_baseline(stored, prompt, baseline ? &*baseline : nullptr);
    if (saved) *saved = stored;
    services.set_last_project(stored.project.projectId);
    progress.update(100, "Карта готова");
    const uint64_t files_read = session.read_ranges.size();
    return {std::move(stored), files_read,  outcome.staged, outcome.depth,  model_id,
            effort,            focus,       outcome.pending, web_unavailable, std::nullopt};
}

ResearchResult expand_answer(const Services& services, store::StoredProject stored, std::string parent_id,
                             uint64_t depth, bool deep_research, app::Language language, app::Progress& progress,
                             std::optional<store::StoredProject>* saved) {
    Options options;
    options.cardId = std::move(parent_id);
    options.depth = depth;
    options.deepResearch = deep_research;
    options.expandAnswer = true;
    options.language = language;
    return research(services, std::move(stored), options, progress, nullptr, saved);
}

}  // namespace pellumbrax::research
