// Reading diagram edits from JSON values and from a command's named arguments.
#include "core/diagram/diagram_edit.hpp"

namespace pellumbrax::diagram {

namespace {

[[noreturn]] void refuse_argument(std::string_view command, std::string_view message) {
    throw Error("invalid args `edit` for command `" + std::string(command) + "`: " + std::string(message));
}

const nlohmann::json* edit_argument(const nlohmann::json& args) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find("edit");
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

DiagramEdit DiagramEdit::deserialize(const nlohmann::json& value) { return json::from_value<DiagramEdit>(value); }

DiagramCardEdit DiagramCardEdit::deserialize(const nlohmann::json& value) {
    return json::from_value<DiagramCardEdit>(value);
}

RelationEdit RelationEdit::deserialize(const nlohmann::json& value) { return json::from_value<RelationEdit>(value); }

DiagramEdit DiagramEdit::from_command(const nlohmann::json& args, std::string_view command) {
    const nlohmann::json* edit = edit_argument(args);
    if (!edit) refuse_argument(command, "command " + std::string(command) + " missing required key edit");
    try {
        return deserialize(*edit);
    } catch (const json::ReadError& e) {
        refuse_argument(command, e.what());
    }
}

std::optional<DiagramEdit> DiagramEdit::optional_from_command(const nlohmann::json& args, std::string_view command) {
    const nlohmann::json* edit = edit_argument(args);
    if (!edit || edit->is_null()) return std::nullopt;
    try {
        return deserialize(*edit);
    } catch (const json::ReadError& e) {
        refuse_argument(command, e.what());
    }
}

}  // namespace pellumbrax::diagram
