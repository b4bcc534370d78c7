#include "app/map_assistant/approval.hpp"

#include <nlohmann/json.hpp>

#include "app/map_assistant/device.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::map_assistant {
namespace {

using Json = nlohmann::json;

constexpr std::string_view not_approved =
    "The action was not approved. Do not retry it or perform other tool actions this turn.";

// A member of the expected type, else null (a mistyped member counts as absent).
const Json* array_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it != value.end() && it->is_array() ? &*it : nullptr;
}

bool diagram_needs_approval(std::string_view arguments) {
    Json value;
    try {
        value = json::parse(arguments);
    } catch (const std::exception&) {
        return true;
    }
    if (const Json* ids = array_member(value, "removeIds"); ids && !ids->empty()) return true;
    if (const Json* relations = array_member(value, "relations"))
        for (const Json& r : *relations)
            if (!r.is_object() || !r.contains("kind") || r["kind"].is_null()) return true;
    if (const Json* cards = array_member(value, "cards"))
        for (const Json& c : *cards)
            if (c.is_object() && c.contains("body") && !c["body"].is_null()) return true;
    return false;
}

}  // namespace

bool requires_approval(store::ToolAccess access, std::string_view name, std::string_view arguments) {
    switch (access) {
        case store::ToolAccess::ask: return true;
        case store::ToolAccess::builtin: return false;
        case store::ToolAccess::sensitive: break;
    }
    for (std::string_view always : {"save_cards", "set_branches", "list_folder_files", "search_folder_files",
                                    "read_folder_file", "attach_folder_evidence", "replace_folder_text"})
        if (name == always) return true;
    if (name == "edit_diagram") return diagram_needs_approval(arguments);
    if (name == "device_control") {
        try {
            return device::Action::parse(arguments).sets_volume();
        } catch (const Error&) {
            return true;
        }
    }
    return false;
}

void Gate::authorize(std::string_view name, std::string_view arguments) {
    if (declined) throw Error("The user declined an action. End this turn without further tool actions.");
    if (requires_approval(store->tool_access(), name, arguments)) {
        const std::string shown = json::dump_pretty(json::parse(arguments));
        if (shown.size() > max_review_bytes)
            throw Error("Split this action into smaller calls so the user can review all arguments");
        const std::string id = crypto::uuid_v4();
        auto slot = std::make_shared<ApprovalSlot>();
        const bool registered = runs->with([&](auto& map) {
            const auto it = map.find(request_id);
            if (it == map.end()) return false;
            it->second.pending = PendingApproval{id, slot};
            return true;
        });
        if (!registered) throw Error("Map request ended");
        phase.seen();
        nlohmann::ordered_json request;
        request["id"] = id;
        request["name"] = std::string(name);
        request["arguments"] = shown;
        on_approval.send_raw(request.dump(-1, ' ', false, Json::error_handler_t::replace));
        bool approved = false;
        // A turn that is not running by the time the request is out (paused or cancelled already)
        // gets no answer from a user who cannot see the request: no wait.
        if (on_approval.connected() && phase.current() == RunState::running && !phase.changed()) {
            const std::optional<bool> answer =
                slot->wait(phase.next_change(), runtime::Deadline::after(time_limit));
            approved = !phase.changed() && answer.value_or(false);
        }
        slot->abandon();
        runs->with([&](auto& map) {
            const auto it = map.find(request_id);
            if (it != map.end() && it->second.pending && it->second.pending->id == id) it->second.pending.reset();
        });
        on_approval.send(nullptr);
        if (!approved) {
            // Whatever ended the wait (a refusal, the time limit, a pause or a cancel), the model
            // was told not to go on with tools this turn; the gate holds it to that.
            declined = true;
            throw Error(std::string(not_approved));
        }
    }
    checkpoint(&phase);
}

}  // namespace pellumbrax::map_assistant
