#include "app/map_assistant/turn/assistant.hpp"

#include <algorithm>

#include "app/projects/commands.hpp"
#include "core/diagram/diagram_edit.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/model/study_graph.hpp"
#include "core/prompts/prompts.hpp"
#include "app/generation/answer_preview.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::map_assistant {
namespace {

using Json = nlohmann::json;

constexpr std::string_view progress_instruction =
    "Before a substantial tool-based task, use report_progress in the user's language to say what you will check "
    "or work on, specific to the request. Call it alongside the relevant work tools when possible. Use it again "
    "only when the focus changes. Keep it to one sentence and never include private reasoning, secrets, or claims "
    "of work not done. Skip it for direct answers.";
constexpr std::string_view identity_instruction =
    "This project still has a placeholder name. Fill projectIdentity in the final tool call, even when asking a "
    "clarification. Use a short title and a matching built-in icon based on the initial topic. Keep them out of "
    "the chat text. This only names the project and does not authorize creating cards.";
constexpr std::string_view chat_icon_instruction =
    "Choose a built-in icon that represents the first user message in this chat. Set chatIcon in the final tool "
    "call, including a clarification. Keep the icon out of the reply text.";

Json icon_keys() {
    Json keys = Json::array();
    for (const auto& [key, _] : diagram::layer_icons()) keys.push_back(key);
    return keys;
}

// What the turn said.
struct Reply {
    enum class Kind { answer, changed, clarify };
    Kind kind = Kind::answer;
    std::string text;  // the answer or summary; the question of a clarification
    std::vector<std::string> options;
    std::optional<store::StoredProject> project;
};

std::string reply_text(const Reply& reply) {
    std::string out;
    switch (reply.kind) {
        case Reply::Kind::answer: out = R"({"type":"answer","text":)" + json::dump(reply.text); break;
        case Reply::Kind::changed: out = R"({"type":"changed","text":)" + json::dump(reply.text); break;
        case Reply::Kind::clarify:
            out = R"({"type":"clarify","question":)" + json::dump(reply.text) + R"(,"options":)" +
                  json::dump(Json(reply.options));
            break;
    }
    if (reply.project) out += R"(,"project":)" + json::to_text(*reply.project);
    return out + "}";
}

struct Outcome {
    Reply reply;
    std::optional<std::string> chat_icon;
};

std::optional<store::StoredProject> store_project_identity(const store::Store& store, store::StoredProject stored,
                                                           const std::optional<Json>& identity) {
    if (!identity || !apply_project_identity(stored.project, *identity)) return std::nullopt;
    store.save(stored);
    return stored;
}

Json progress_definition() {
    return Json{{"description", "Show a short user-facing update describing the specific check or step you are starting."},
                {"name", "report_progress"},
                {"parameters",
                 {{"additionalProperties", false},
                  {"properties", {{"text", {{"type", "string"}}}}},
                  {"required", {"text"}},
                  {"type", "object"}}},
                {"strict", true},
                {"type", "function"}};
}

void check_messages(const std::vector<Message>& messages) {
    const bool fine = !messages.empty() && messages.size() <= 20 &&
                      std::all_of(messages.begin(), messages.end(), [](const Message& m) { return m.text.size() <= 32768; }) &&
                      messages.back().role == Role::user && !unicode::trim(messages.back().text).empty();
    if (!fine) throw Error("Укажите вопрос или команду для карты");
}

Outcome assist(const Services& services, const TurnRequest& request, PhaseReceiver& watch, Gate gate,
               std::vector<desktop::FileChange>& changes) {
    const store::Store& store = services.store;
    const bool edits = request.allowEdits || request.linksOnly;
    check_messages(request.messages);
    const store::StoredProject stored = edits ? store.writable(request.id) : store.get(request.id);
    const model::Project& project = stored.project;
    const bool blank = project.is_empty_map() || diagram::is_blank_canvas(project);
    const bool placeholder =
        blank && stored.access == store::ProjectAccess::owner && app::projects::is_default_project_title(project.title);
    const store::Preferences preferences = store.preferences();
    const ModelStep model = services.model(preferences);

    std::vector<store::ProjectFolder> folders;
    if (!request.folderIds) {
        folders = stored.folders;
    } else {
        const std::set<std::string> wanted(request.folderIds->begin(), request.folderIds->end());
        for (const store::ProjectFolder& f : stored.folders)
            if (wanted.contains(f.id)) folders.push_back(f);
        if (folders.size() != wanted.size()) throw Error("Одна из папок больше не подключена к проекту");
    }
    std::set<std::string> branches;
    if (request.branchIds) branches.insert(request.branchIds->begin(), request.branchIds->end());
    if (branches.size() > 24) throw Error("Выберите до 24 веток");
    if (request.linksOnly && branches.size() < 2) throw Error("Выберите как минимум две ветки");
    const model::StudyGraph graph(project, true);
    Json summaries = Json::array();
    tools::BranchSets sets;
    for (const std::string& id : branches) {
        const model::Card* card = project.card(id);
        if (card == nullptr) throw Error("Выбранная ветка больше не существует");
        const model::StudyGraph::Walk walk = graph.branch(id, model::StudyGraph::unlimited);
        std::set<std::string> ids;
        for (const auto& [card_id, _] : walk) ids.insert(card_id);
        summaries.push_back(Json{{"cardCount", walk.size()}, {"id", id}, {"title", std::string(card->heading())}});
        sets.push_back(std::move(ids));
    }

    tools::MapTools map_tools = tools::MapTools::with_folders(project, request.language, folders);
    if (request.linksOnly)
        map_tools = std::move(map_tools).for_branch_links(std::move(sets));
    else if (!edits)
        map_tools.read_only = true;
    tools::LocalSession session(map_tools);
    std::vector<Json> definitions = tool_definitions(session.client().list_tools(), placeholder, request.chooseChatIcon);
    if (!request.linksOnly) {
        definitions.push_back(terminal::catalog());
        definitions.push_back(device::catalog());
        // File edits change the owner's own files; each one is approved on its own, so whether the
        // map may be edited has no say here.
        if (stored.access == store::ProjectAccess::owner && !folders.empty())
            definitions.push_back(desktop::schema());
    }
    CallContext context{{}, std::move(gate), request.onTool, request.onProgress, map_tools, &changes,
                        services.programs, services.device_programs, std::nullopt};
    for (const Json& d : definitions) context.scope.insert(d.at("name").get<std::string>());
    definitions.push_back(progress_definition());
    definitions = offered_tools(std::move(definitions), model.chatgpt);

    Json conversation = Json::array();
    for (const Message& m : request.messages) conversation.push_back(Json{{"role", json::to_value(m.role)}, {"text", m.text}});
    Json selected_folders = Json::array();
    for (const store::ProjectFolder& f : folders) selected_folders.push_back(Json{{"id", f.id}, {"name", f.name}});
    const Json context_object{
        {"blankCanvas", blank},
        {"builtInIcons", icon_keys()},
        {"cardCount", project.cards.size()},
        {"conversation", conversation},
        {"focusedCard", request.focusedCard && project.card(*request.focusedCard) ? Json(*request.focusedCard) : Json(nullptr)},
        {"language", request.language == Language::en ? "English" : "Russian"},
        {"linksOnly", request.linksOnly},
        {"map", project.title},
        {"readOnly", !edits},
        {"rootCardId", project.rootCardId},
        {"selectedBranches", summaries},
        {"selectedFolders", selected_folders},
    };
    ai::ToolRequest step;
    step.timeout = std::chrono::seconds(150);
    step.model = model.model;
    step.effort = model.effort;
    step.instructions = std::string(prompts::text("map_assistant")) + "\n" + std::string(progress_instruction);
    if (placeholder) step.instructions += "\n" + std::string(identity_instruction);
    if (request.chooseChatIcon) step.instructions += "\n" + std::string(chat_icon_instruction);
    step.input.push_back(Json{{"content", json::dump(context_object)}, {"role", "user"}});
    step.tools = definitions;
    step.final_tool = "answer_in_chat";
    step.max_output_tokens = 16000;

    app::AnswerPreview preview(&request.onPreview, "text");
    const std::size_t limit = round_limit(project.cards.size());
    std::size_t rounds = 0;
    std::optional<MapActivity> last_activity;
    const std::string follow_up = edits ? "Finish with answer_in_chat, ask_user or finish_edit. Use map tools for any "
                                          "required changes first."
                                        : "Finish with answer_in_chat or ask_user. The map is read-only for this request.";
    for (;;) {
        if (rounds >= limit)
            throw Error("Модель не завершила запрос к карте. " +
                        std::string(unicode::trim(context.last_error.value_or(""))));
        ++rounds;
        std::vector<Json> items;
        bool streamed = false;
        for (;;) {
            checkpoint(&watch);
            const std::stop_token stop = watch.next_change();
            streamed = false;
            try {
                items = model.request(
                    step, [&] { preview.reset(); },
                    [&](std::string_view piece) {
                        streamed = true;
                        preview.push(piece);
                    },
                    stop);
            } catch (...) {
                if (!watch.changed()) throw;
                continue;  // abandoned by a pause or cancel: the same request, not counted
            }
            if (!watch.changed()) break;
        }
        std::vector<ai::ToolCall> calls;
        for (const Json& item : items)
            if (item.is_object() && item.value("type", "") == "function_call") calls.push_back(ai::read_tool_call(item));
        if (!streamed)
            for (const ai::ToolCall& call : calls)
                if (call.name == "answer_in_chat") {
                    preview.reset();
                    preview.push(call.arguments);
                }
        if (calls.empty()) {
            step.input.insert(step.input.end(), items.begin(), items.end());
            step.input.push_back(Json{{"content", follow_up}, {"role", "user"}});
            continue;
        }
        if (const auto activity = activity_for_calls(calls); activity && activity != last_activity) {
            request.onActivity.send_raw(json::to_text(*activity));
            last_activity = activity;
        }
        std::vector<Json> outputs = apply_calls(calls, context, session.client());
        checkpoint(&watch);
        std::optional<tools::Completion> done = map_tools.take_outcome();
        if (!done) {
            step.input.insert(step.input.end(), items.begin(), items.end());
            step.input.insert(step.input.end(), outputs.begin(), outputs.end());
            continue;
        }
        Outcome outcome;
        if (request.chooseChatIcon) outcome.chat_icon = done->chatIcon;
        const std::optional<Json> identity = placeholder ? done->projectIdentity : std::nullopt;
        const std::string unchanged =
            request.language == Language::en ? "The map is unchanged." : "Карта осталась без изменений.";
        switch (done->kind) {
            case tools::Completion::Kind::answer:
                preview.flush();
                outcome.reply = {Reply::Kind::answer, done->text, {}, store_project_identity(store, stored, identity)};
                break;
            case tools::Completion::Kind::clarify:
                outcome.reply = {Reply::Kind::clarify, done->text, done->options,
                                 store_project_identity(store, stored, identity)};
                break;
            case tools::Completion::Kind::finish: {
                if (!edits) throw Error("This map request is read-only");
                model::Project edited = map_tools.edited_project();
                if (edited == project) {
                    outcome.reply = {Reply::Kind::answer, unchanged, {}, store_project_identity(store, stored, identity)};
                    break;
                }
                store::StoredProject saved = stored;
                saved.project = std::move(edited);
                if (identity) apply_project_identity(saved.project, *identity);
                std::erase_if(saved.stale, [&](const std::string& id) { return saved.project.card(id) == nullptr; });
                store.save(saved);
                outcome.reply = {Reply::Kind::changed, done->text, {}, std::move(saved)};
                break;
            }
        }
        return outcome;
    }
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    }
    return false;
}

}  // namespace

std::size_t round_limit(std::size_t cards) { return std::min<std::size_t>(2 * ((cards + 5) / 6), 104) + 24; }

bool apply_project_identity(model::Project& project, const Json& identity) {
    if (!identity.is_object() || !identity.contains("title") || !identity["title"].is_string() ||
        !identity.contains("icon") || !identity["icon"].is_string())
        return false;
    const std::string title(unicode::trim(identity["title"].get<std::string>()));
    const std::string icon = identity["icon"].get<std::string>();
    if (title.empty() || unicode::scalar_count(title) > 160 || has_control_character(title) ||
        app::projects::is_default_project_title(title) || !diagram::layer_icons().contains(icon))
        return false;
    bool follows = project.is_empty_map();
    if (!follows && project.cards.size() == 1) {
        const model::Card& only = project.cards.front();
        follows = only.id == project.rootCardId && only.position && !only.edited && only.body.empty();
    }
    if (model::Card* root = project.card(project.rootCardId)) {
        if (follows && !root->edited && root->title == project.title) root->title = title;
        root->layerIcon = icon;
    }
    project.title = title;
    return true;
}

std::vector<Json> offered_tools(std::vector<Json> definitions, bool chatgpt) {
    if (!chatgpt) return definitions;
    return {Json{{"description", "Tools for the open Pellumbrax map and its chat"},
                 {"name", "zembrook"},
                 {"tools", std::move(definitions)},
                 {"type", "namespace"}}};
}

std::vector<Json> tool_definitions(const std::vector<mcp::Tool>& tools, bool project_identity, bool chat_icon) {
    std::vector<Json> out;
    for (const mcp::Tool& tool : tools) {
        Json d{{"description", tool.description ? Json(*tool.description) : Json(nullptr)},
               {"name", tool.name},
               {"parameters", tool.input_schema},
               {"strict", true},
               {"type", "function"}};
        if (tool.name == "ask_user" || tool.name == "finish_edit" || tool.name == "answer_in_chat") {
            Json& parameters = d["parameters"];
            auto add = [&](const char* key, Json schema) {
                if (!parameters.contains("required") || !parameters["required"].is_array())
                    throw Bug("terminal tool requires fields");
                parameters["properties"][key] = std::move(schema);
                parameters["required"].push_back(key);
            };
            if (project_identity)
                add("projectIdentity",
                    Json{{"type", "object"},
                         {"additionalProperties", false},
                         {"required", {"title", "icon"}},
                         {"properties",
                          {{"title",
                            {{"type", "string"},
                             {"description", "Short project name in the user's language, based on the topic of the conversation."}}},
                           {"icon", {{"type", "string"}, {"enum", icon_keys()}, {"description", "Built-in icon matching the topic."}}}}}});
            if (chat_icon)
                add("chatIcon", Json{{"type", "string"},
                                     {"enum", icon_keys()},
                                     {"description", "Built-in icon matching the first user message in this chat."}});
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::string map_assist(const Services& services, const TurnRequest& request,
                       const std::function<runtime::FifoLock::Guard()>& write_lock) {
    PhaseSender sender;
    PhaseReceiver watch = sender.subscribe();
    Gate gate{&services.store, &services.runs, request.requestId, request.onApproval, sender.subscribe(), false,
              services.approval_time_limit};
    const bool registered = services.runs.with([&](auto& map) {
        return map.try_emplace(request.requestId, RunEntry{std::move(sender), std::nullopt}).second;
    });
    if (!registered) throw Error("Duplicate map request");
    struct Unregister {
        Runs& runs;
        const std::string& id;
        ~Unregister() {
            runs.with([&](auto& map) { map.erase(id); });
        }
    };
    std::optional<Unregister> unregister(std::in_place, services.runs, request.requestId);
    request.onReady.send(true);

    std::vector<desktop::FileChange> changes;
    std::string result;
    std::exception_ptr failure;
    try {
        runtime::FifoLock::Guard lock = write_lock();
        checkpoint(&watch);
        const history::ChangeGuard group = services.store.begin_change(history::ChangeKind::assistant, services.author);
        const std::string kept_title = services.store.get(request.id).project.title;
        const Outcome outcome = assist(services, request, watch, std::move(gate), changes);
        Json change_id = nullptr;
        std::string title_change = "null";
        if (outcome.reply.project) {
            try {
                services.store.history_operation(request.id, group.id());
                change_id = group.id();
            } catch (const std::exception&) {
            }
            const std::string& title = outcome.reply.project->project.title;
            if (title != kept_title)
                title_change = R"({"after":)" + json::dump(title) + R"(,"before":)" + json::dump(kept_title) + "}";
        }
        result = R"({"reply":)" + reply_text(outcome.reply) + R"(,"error":null,"changeId":)" + json::dump(change_id) +
                 R"(,"titleChange":)" + title_change;
        if (outcome.chat_icon) result += R"(,"chatIcon":)" + json::dump(*outcome.chat_icon);
    } catch (const Error&) {
        failure = std::current_exception();
    }
    unregister.reset();
    std::erase_if(changes, [](const desktop::FileChange& c) { return c.before == c.after; });
    if (failure) {
        if (changes.empty()) std::rethrow_exception(failure);
        result = R"({"reply":null,"error":)" + json::dump(error_chain(failure)) +
                 R"(,"changeId":null,"titleChange":null)";
    }
    return result + R"(,"files":)" + json::to_text(changes) + "}";
}

}  // namespace pellumbrax::map_assistant
