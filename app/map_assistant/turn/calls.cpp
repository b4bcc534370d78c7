#include "app/map_assistant/turn/calls.hpp"

#include <algorithm>

#include "platform/error/error.hpp"
#include "platform/json/read.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::map_assistant {
namespace {

using Json = nlohmann::json;

// The model's arguments as a JSON value, read by the strict reader; null when they are not JSON
// (arrays and objects nested 128 levels or more included).
Json arguments_value(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::ReadError&) {
        return nullptr;
    }
}

struct ProgressUpdate {
    std::string text;
};

constexpr auto json_describe(json::Tag<ProgressUpdate>) {
    return json::record<ProgressUpdate>("struct ProgressUpdate", json::field("text", &ProgressUpdate::text));
}

bool is_local(std::string_view name) {
    return name == "device_control" || name == "replace_folder_text" || name == "run_local_command";
}
bool is_final_answer(std::string_view name) { return name == "answer_in_chat" || name == "ask_user"; }

int order_key(std::string_view name) {
    if (name == "report_progress") return 0;
    if (name == "finish_edit") return 2;
    return 1;
}

std::string outermost(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A file edit's events show where, never what.
std::string shown_arguments(const ai::ToolCall& call) {
    if (call.name != "replace_folder_text") return display_excerpt(call.arguments);
    Json parsed = arguments_value(call.arguments);
    auto member = [&](const char* key) -> Json {
        return parsed.is_object() && parsed.contains(key) ? parsed[key] : Json(nullptr);
    };
    nlohmann::ordered_json shown;
    shown["folderId"] = member("folderId");
    shown["path"] = member("path");
    return display_excerpt(shown.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json run_call(const ai::ToolCall& call, CallContext& context, mcp::ClientSession& client,
              const std::optional<terminal::Diagnostic>& diagnostic, const std::exception_ptr& refused) {
    if (!context.scope.contains(call.name)) throw Error("This tool is outside the current request scope");
    if (refused) std::rethrow_exception(refused);
    std::optional<device::Action> action;
    if (call.name == "device_control") action = device::Action::parse(call.arguments);
    context.gate.authorize(call.name, call.arguments);
    if (call.name == "replace_folder_text") return context.map_tools.replace_text(call.arguments, *context.changes);
    if (diagnostic) {
        PhaseReceiver& phase = context.gate.phase;
        const terminal::RunControl control{[&] { checkpoint(&phase); }, [&] { return phase.next_change(); }};
        return diagnostic->execute(control);
    }
    if (action) return device::execute(*action, *context.device_programs);
    return invoke(call, client);
}

}  // namespace

std::optional<MapActivity> activity_for_calls(const std::vector<ai::ToolCall>& calls) {
    auto any = [&](std::initializer_list<std::string_view> names) {
        return std::any_of(calls.begin(), calls.end(), [&](const ai::ToolCall& c) {
            return std::find(names.begin(), names.end(), c.name) != names.end();
        });
    };
    if (any({"replace_folder_text"})) return MapActivity::editingFiles;
    if (any({"device_control", "run_local_command"})) return MapActivity::checkingDevice;
    if (any({"read_folder_file", "search_folder_files", "list_folder_files"})) return MapActivity::readingFiles;
    if (any({"save_cards", "finish_edit", "set_branches", "edit_diagram", "connect_cards", "attach_folder_evidence"}))
        return MapActivity::editingMap;
    if (any({"find_cards", "read_cards"})) return MapActivity::readingMap;
    return std::nullopt;
}

Json invoke(const ai::ToolCall& call, mcp::ClientSession& client) {
    const Json arguments = arguments_value(call.arguments);
    if (!arguments.is_object()) throw Error("Invalid tool arguments");
    mcp::CallToolResult result = client.call_tool(call.name, arguments);
    if (result.is_error.value_or(false)) {
        std::string text;
        bool first = true;
        for (const Json& part : result.content())
            if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
                part["text"].is_string()) {
                if (!first) text += '\n';
                text += part["text"].get<std::string>();
                first = false;
            }
        throw Error(text);
    }
    // Our server's text of the value goes on as it came where it is what writing the value gives.
    if (result.structured_content) return std::move(result.structured_content).take_written();
    return Json{{"ok", true}};
}

Json invoke_logged(const ai::ToolCall& call, CallContext& context, mcp::ClientSession& client) {
    std::optional<terminal::Diagnostic> diagnostic;
    std::exception_ptr refused;
    if (call.name == "run_local_command") {
        try {
            diagnostic = terminal::Diagnostic::parse(call.arguments, *context.programs);
        } catch (const Error&) {
            refused = std::current_exception();
        }
    }
    ToolEvent event{call.call_id, call.name, shown_arguments(call), std::nullopt, false, std::nullopt};
    if (diagnostic) event.execution = diagnostic->execution;
    context.on_tool.send_raw(json::to_text(event));
    Json value;
    std::exception_ptr error;
    try {
        value = run_call(call, context, client, diagnostic, refused);
    } catch (const Error&) {
        error = std::current_exception();
    }
    event.failed = error != nullptr;
    event.result = error ? display_excerpt(outermost(error)) : display_excerpt_pretty(value);
    context.on_tool.send_raw(json::to_text(event));
    if (error) std::rethrow_exception(error);
    return value;
}

Json function_output(const ai::ToolCall& call, const std::exception_ptr& error, const Json& value,
                     std::optional<std::string>& last_error) {
    Json outcome = value;
    if (error) {
        last_error = outermost(error);
        outcome = Json{{"error", *last_error}};
    }
    return Json{{"call_id", call.call_id}, {"output", json::dump(outcome)}, {"type", "function_call_output"}};
}

Json report_progress(std::string_view arguments, const runtime::Channel& on_progress) {
    ProgressUpdate update;
    try {
        update = json::from_text<ProgressUpdate>(arguments);
    } catch (const std::exception&) {
        rethrow_with("Invalid progress update");
    }
    const std::string_view text = unicode::take_scalars(unicode::trim(update.text), 240);
    if (!text.empty()) on_progress.send(std::string(text));
    return Json{{"ok", true}};
}

std::vector<Json> apply_calls(const std::vector<ai::ToolCall>& calls, CallContext& context,
                              mcp::ClientSession& client) {
    PhaseReceiver& phase = context.gate.phase;
    checkpoint(&phase);
    const bool has_local = std::any_of(calls.begin(), calls.end(), [](const auto& c) { return is_local(c.name); });
    const auto final_call =
        std::find_if(calls.begin(), calls.end(), [](const auto& c) { return is_final_answer(c.name); });
    const bool mixed = has_local && final_call != calls.end();
    std::vector<Json> outputs(calls.size());

    auto output_of = [&](const ai::ToolCall& call, auto&& run) {
        Json value;
        std::exception_ptr error;
        try {
            value = run();
        } catch (const Error&) {
            error = std::current_exception();
        }
        return std::pair{function_output(call, error, value, context.last_error), error != nullptr};
    };

    if (!mixed && final_call != calls.end()) {
        const Json ran = output_of(*final_call, [&] { return invoke(*final_call, client); }).first;
        for (std::size_t i = 0; i < calls.size(); ++i)
            outputs[i] = calls[i].call_id == final_call->call_id
                             ? ran
                             : Json{{"call_id", calls[i].call_id},
                                    {"output", "Skipped in a terminal response"},
                                    {"type", "function_call_output"}};
        return outputs;
    }

    std::vector<std::size_t> order(calls.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return order_key(calls[a].name) < order_key(calls[b].name); });
    bool batch_failed = false;
    for (const std::size_t i : order) {
        checkpoint(&phase);
        const ai::ToolCall& call = calls[i];
        auto [item, failed] = output_of(call, [&]() -> Json {
            if (call.name == "report_progress") return report_progress(call.arguments, context.on_progress);
            if (mixed) {
                if (is_local(call.name)) return invoke_logged(call, context, client);
                return Json{{"reason", "Use the external tool results before giving your final answer or taking "
                                       "other actions"},
                            {"status", "skipped"}};
            }
            if (call.name == "finish_edit" && batch_failed)
                throw Error("Resolve the errors in this batch before applying changes");
            return invoke_logged(call, context, client);
        });
        if (failed && call.name != "report_progress") batch_failed = true;
        outputs[i] = std::move(item);
    }
    return outputs;
}

}  // namespace pellumbrax::map_assistant
