// One row of the command table: a command's name, where it runs, whether it holds the write
// lock, and its body, which reads the arguments (all of them before the write lock) and does the
// work. Each family of commands declares its rows in its own folder's rows.cpp; the table is the
// union of the families below, in this order. A new command is one more row in its family's file.
// A family whose subsystem is not built yet reads its arguments as the interface sends them, so a
// wrong one is refused first, and then answers with not_available.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

#include "app/call.hpp"

namespace pellumbrax::app {

using Body = Outcome (*)(Call&);

struct Row {
    CommandInfo info;
    Body body;
};

// Spellings of CommandInfo's two flags in the rows.
inline constexpr bool main_thread = true;
inline constexpr bool task = false;
inline constexpr bool locked = true;
inline constexpr bool unlocked = false;

// The families, in the table's order, each defined in app/<family>/rows.cpp.
std::span<const Row> project_rows();        // projects, cards, folders, sources, history, export, settings
std::span<const Row> generation_rows();     // card generation and topic study
std::span<const Row> research_rows();
std::span<const Row> map_assistant_rows();
std::span<const Row> ai_connection_rows();  // AI connections, models, efforts, limits, the ChatGPT account
std::span<const Row> account_rows();        // the account, sync, conflicts, sharing, the chat background
std::span<const Row> mcp_rows();            // MCP servers and the MCP chat

// Rows by name, byte for byte: no case folding, trimming, prefix or alias, and no length limit.
class RowIndex {
public:
    // Bug for a name declared twice.
    explicit RowIndex(std::span<const Row> rows);
    const Row* find(std::string_view name) const;

private:
    std::unordered_map<std::string_view, const Row*> rows_;
};

}  // namespace pellumbrax::app
