// What the map tools tests share: a small map, a folder record, the scopes of the three kinds of
// request, and the text a call's tool result shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/map_assistant/tools/map_tools.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::tools {

inline const std::vector<std::string> all_tools = {
    "list_folder_files", "search_folder_files", "read_folder_file", "attach_folder_evidence", "find_cards",
    "read_cards",        "save_cards",          "set_branches",     "connect_cards",          "edit_diagram",
    "answer_in_chat",    "ask_user",            "finish_edit"};

// A root linking two cards, a and b; valid as a project.
inline model::Project small_map() {
    return testing::map_of({testing::card("root", "Root", "See [Alpha](card:a) and [Beta](card:b)."),
                            testing::card("a", "Alpha", "First card."), testing::card("b", "Beta", "Second card.")});
}

inline store::ProjectFolder folder_record(const std::string& path, const std::string& id = "primary") {
    return {id, "folder", path};
}

// "edit", "links" (branches {a} and {b}) or "read", over small_map.
inline MapTools request_of(const std::string& kind, bool folder, model::Project project = small_map()) {
    std::vector<store::ProjectFolder> folders;
    if (folder) folders.push_back(folder_record("/nonexistent-folder"));
    MapTools tools = MapTools::with_folders(std::move(project), Language::en, folders);
    if (kind == "links") tools = std::move(tools).for_branch_links({{"a"}, {"b"}});
    if (kind == "read") tools.read_only = true;
    return tools;
}

// The text of the call's tool result: compact JSON on success, the error chain on failure.
inline std::string outcome_of(const MapTools& tools, const std::string& name, const std::optional<nlohmann::json>& args) {
    mcp::CallToolResult result;
    try {
        result = tool_result(tools.call(name, args));
    } catch (...) {
        result = tool_result(std::current_exception());
    }
    return result.content()[0]["text"].get<std::string>();
}

inline std::string outcome(const MapTools& tools, const std::string& name, const nlohmann::json& args) {
    return outcome_of(tools, name, args);
}

}  // namespace pellumbrax::tools
