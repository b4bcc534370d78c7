// Opening a cited file in the user's own editor: VISUAL, EDITOR, then the desktop's default for
// plain text (xdg-mime, the desktop entry, gio), with the cited line where the editor takes one.
//
// For the command table (one call each):
//   open_source  {id, cardId, index, line?}  ->  json::to_text(open_source(store, id, cardId, index, line))
//   (run on the blocking pool; a failure of that task itself is "Не удалось открыть исходник"
//   with the task's error as cause, while errors of open_source pass unchanged)
//   open_web_source {url}  ->  open_web_source(url, <the shell's opener>); result null
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace pellumbrax::store {
class Store;
struct StoredProject;
}  // namespace pellumbrax::store

namespace pellumbrax::app::source_editor {

// What open_source did: the line chosen and whether the editor was given it.
struct SourceLaunch {
    uint64_t line = 1;
    bool atLine = false;

    bool operator==(const SourceLaunch&) const = default;
};

constexpr auto json_describe(json::Tag<SourceLaunch>) {
    return json::record<SourceLaunch>("struct SourceLaunch", json::field("line", &SourceLaunch::line),
                                      json::field("atLine", &SourceLaunch::atLine));
}

// Editors whose command line can name a line, told apart by the program's file name.
enum class EditorFamily { vscode, jetbrains, notepad_plus_plus };

// The family of a program path or name: its last component in ASCII lower case, a final ".exe"
// dropped, compared with the known names. None for any other name, a non-UTF-8 one or no name.
std::optional<EditorFamily> line_argument(std::string_view program);

// The arguments after the program that open `path` at `line` (the path alone without a family).
std::vector<std::string> editor_arguments(std::optional<EditorFamily> family, const std::string& path,
                                          uint64_t line);

// Starts the program (found on the search path when it holds no "/") without a shell and without
// waiting. "Не удалось запустить редактор" with the system's error as cause when it cannot start.
// Returns whether the line was passed (true for a known family).
bool start_editor(std::string_view program, const std::string& path, uint64_t line);

// The desktop file id without its ".desktop" endings and "jetbrains-" prefixes.
std::string desktop_program_name(std::string_view desktop_id);

// Where desktop entries are looked up, in order: the user's data directory, then XDG_DATA_DIRS.
std::vector<std::string> desktop_search_places();

// The first "<place>/applications/<id>" that is absolute and a regular file, links followed.
std::optional<std::string> find_desktop_entry(std::string_view desktop_id);

// Opens the file in VISUAL, EDITOR or the desktop's default editor. Returns whether the editor
// received the line.
bool open(const std::string& path, uint64_t line);

// The line to open: `requested` when it lies within [start, end] of the up-to-date source, else
// start. Without endLine the end is start plus the line feeds of the cited text.
uint64_t choose_line(const std::optional<uint64_t>& start_line, const std::optional<uint64_t>& end_line,
                     const std::optional<std::string>& text, std::optional<uint64_t> requested);

// Opens source `index` of card `card_id` of a stored project at the chosen line.
SourceLaunch open_source(const store::StoredProject& project, std::string_view card_id, uint64_t index,
                         std::optional<uint64_t> line);
// The same, reading the project from the store first ("Проект не найден" passes through).
SourceLaunch open_source(const store::Store& store, std::string_view id, std::string_view card_id,
                         uint64_t index, std::optional<uint64_t> line);

// Hands the address, normalised, to `opener` (the desktop's default handler, normally the
// browser). Only an absolute http or https address with a host and without a user name or
// password is accepted: "Некорректная веб-ссылка" otherwise. The opener's failure passes through.
using Opener = std::function<void(const std::string& address)>;
void open_web_source(std::string_view url, const Opener& opener);

}  // namespace pellumbrax::app::source_editor
