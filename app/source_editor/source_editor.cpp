// The editor is chosen the way a Linux desktop user expects, and always started directly: a
// program by absolute path with its arguments, never a shell command line.
#include "app/source_editor/source_editor.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "core/ai/providers/research.hpp"
#include "core/model/records.hpp"
#include "core/sources/source_cache.hpp"
#include "core/store/store.hpp"
#include "core/store/stored_project.hpp"
#include "platform/error/error.hpp"
#include "platform/os/environment.hpp"
#include "platform/os/files.hpp"
#include "platform/os/process.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::source_editor {

namespace {

// Opens a cited file at its line in the user's editor, and passes web sources to an opener.
// open_source finds the source, resolves its file and current range, picks a line and calls open,
// which tries VISUAL, EDITOR and then the desktop's default for plain text. line_argument is the
// shared test on that path: a program of a known family is started directly with the line, while
// the last resort, gio, gets the path alone.
struct FamilyName {
    std::string_view name;
    EditorFamily family;
};

// Names are compared whole and in lower case, so "code - insiders" and its hyphenated form each
// need a row. The count must follow the rows: a spare one would hold an empty name, which a
// program called ".exe" would match.
constexpr std::array<FamilyName, 22> family_names{{
    {"code", EditorFamily::vscode},
    {"codium", EditorFamily::vscode},
    {"cursor", EditorFamily::vscode},
    {"code-insiders", EditorFamily::vscode},
    {"code - insiders", EditorFamily::vscode},
    {"idea", EditorFamily::jetbrains},
    {"idea64", EditorFamily::jetbrains},
    {"clion", EditorFamily::jetbrains},
    {"clion64", EditorFamily::jetbrains},
    {"rider", EditorFamily::jetbrains},
    {"rider64", EditorFamily::jetbrains},
    {"goland", EditorFamily::jetbrains},
    {"goland64", EditorFamily::jetbrains},
    {"pycharm", EditorFamily::jetbrains},
    {"pycharm64", EditorFamily::jetbrains},
    {"webstorm", EditorFamily::jetbrains},
    {"webstorm64", EditorFamily::jetbrains},
    {"phpstorm", EditorFamily::jetbrains},
    {"phpstorm64", EditorFamily::jetbrains},
    {"rustrover", EditorFamily::jetbrains},
    {"rustrover64", EditorFamily::jetbrains},
    {"notepad++", EditorFamily::notepad_plus_plus},
}};

// Throws `message` with the operating system's text for `code` as its cause.
[[noreturn]] void fail_with_system(const std::string& message, int code) {
    // Thrown only to make the system's text the current exception, which rethrow_with then needs
    // as the cause.
    try {
        throw Error(os::system_message(code));
    } catch (...) {
        rethrow_with(message);
    }
}

// Starts a program detached, inheriting our streams and environment. Throws the cause only.
void spawn(std::string_view program, std::vector<std::string> args) {
    std::optional<std::string> resolved = os::find_program(program);
    // An unresolved name brings no system error of its own, so the text of ENOENT is used; callers
    // put their message in front.
    if (!resolved) throw Error(os::system_message(ENOENT));
    os::Command command;
    command.program = *resolved;
    command.args = std::move(args);
    command.stdin_mode = os::Stdio::inherit;
    command.stdout_mode = os::Stdio::inherit;
    command.stderr_mode = os::Stdio::inherit;
    os::spawn_detached(command);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The desktop file id that xdg-mime names as the default for plain text.
std::string desktop_default() {
    const std::string message = "Не удалось определить системный редактор";
    std::optional<std::string> xdg_mime = os::find_program("xdg-mime");
    if (!xdg_mime) fail_with_system(message, ENOENT);
    os::Command command;
    command.program = *xdg_mime;
    command.args = {"query", "default", "text/plain"};
    command.stderr_mode = os::Stdio::null;
    os::RunResult result;
    try {
        result = os::run(command);
    } catch (...) {
        rethrow_with(message);
    }
    if (!unicode::is_valid_utf8(result.out)) throw Error("stream did not contain valid UTF-8");
    const std::string_view id = unicode::trim(result.out);
    // The id must be a bare file name, since it is later joined to an applications folder and a
    // slash would point elsewhere. A failed exit, blank output or another ending all count as no
    // editor chosen.
    if (!result.status.success() || id.empty() || id.find('/') != std::string_view::npos ||
        !ends_with(id, ".desktop"))
        throw Error("Для текстовых файлов не выбран системный редактор");
    return std::string(id);
}

}  // namespace

// The value is taken as one program name, never split at spaces, so "code --wait" has no family.
// Trailing slashes go first: "/usr/bin/" is judged as "bin".
std::optional<EditorFamily> line_argument(std::string_view program) {
    while (!program.empty() && program.back() == '/') program.remove_suffix(1);
    if (program.empty()) return std::nullopt;
    const size_t slash = program.rfind('/');
    std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (name.empty() || name == "." || name == ".." || !unicode::is_valid_utf8(name)) return std::nullopt;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Drops one ending only: "code.exe.exe" becomes "code.exe" and matches no row. It runs after
    // the lower-casing, so ".EXE" is dropped as well.
    if (name.size() > 3 && ends_with(name, ".exe")) name.resize(name.size() - 4);
    for (const FamilyName& entry : family_names)
        if (entry.name == name) return entry.family;
    return std::nullopt;
}

// Each element reaches the program as one argument, so a path with spaces needs no quoting.
// Without a family the line is dropped.
std::vector<std::string> editor_arguments(std::optional<EditorFamily> family, const std::string& path,
                                          uint64_t line) {
    const std::string number = std::to_string(line);
    if (!family) return {path};
    switch (*family) {
        case EditorFamily::vscode: return {"--goto", path + ":" + number};
        case EditorFamily::jetbrains: return {"--line", number, path};
        case EditorFamily::notepad_plus_plus: return {"-n" + number, path};
    }
    // A new family needs its own case above, or it ends here.
    throw Bug("unknown editor family");
}

bool start_editor(std::string_view program, const std::string& path, uint64_t line) {
    const std::optional<EditorFamily> family = line_argument(program);
    try {
        spawn(program, editor_arguments(family, path, line));
    } catch (...) {
        rethrow_with("Не удалось запустить редактор");
    }
    return family.has_value();
}

// Both loops run until nothing is left to strip, so "jetbrains-jetbrains-idea.desktop.desktop"
// becomes "idea". The 8 and 10 are the lengths of the two affixes and must change with them.
std::string desktop_program_name(std::string_view desktop_id) {
    while (ends_with(desktop_id, ".desktop")) desktop_id.remove_suffix(8);
    while (desktop_id.starts_with("jetbrains-")) desktop_id.remove_prefix(10);
    return std::string(desktop_id);
}

// The user's directory comes first so that a personal entry wins over a system one with the same
// id.
std::vector<std::string> desktop_search_places() {
    std::vector<std::string> places;
    if (std::optional<std::string> home = os::data_home_as_set()) places.push_back(*home);
    for (std::string& dir : os::data_dirs()) places.push_back(std::move(dir));
    return places;
}

std::optional<std::string> find_desktop_entry(std::string_view desktop_id) {
    for (const std::string& place : desktop_search_places()) {
        const std::filesystem::path candidate = std::filesystem::path(place) / "applications" / desktop_id;
        // A relative directory would depend on the current one, so it is skipped and the search
        // goes on.
        if (!candidate.is_absolute()) continue;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate.string();
    }
    return std::nullopt;
}

bool open(const std::string& path, uint64_t line) {
    // A variable names one program; a value with arguments has no family and is passed over.
    for (const char* name : {"VISUAL", "EDITOR"}) {
        const std::optional<std::string> value = os::env(name);
        // A value without a family, such as "vim" or an empty one, gives way to the next choice.
        // Once a family is known the choice is final: if that editor cannot start, the error goes
        // to the caller and the desktop default is not tried.
        if (value && line_argument(*value)) return start_editor(*value, path, line);
    }
    const std::string desktop_id = desktop_default();
    const std::string program = desktop_program_name(desktop_id);
    // Starting the program directly is the way to pass the line, as the launcher below takes only
    // the path. For "jetbrains-pycharm.desktop" this tries "pycharm".
    if (line_argument(program)) {
        try {
            return start_editor(program, path, line);
        } catch (const Error&) {
            // Not installed under that name: the desktop's launcher knows how to start it.
        }
    }
    // Searched by the full id, not by the stripped program name, because the entry's file bears
    // the full id.
    const std::optional<std::string> entry = find_desktop_entry(desktop_id);
    if (!entry) throw Error("Не найден ярлык системного редактора");
    try {
        spawn("gio", {"launch", *entry, path});
    } catch (...) {
        rethrow_with("Не удалось открыть системный редактор");
    }
    return false;
}

// Both ends belong to the range. With start 2, no end line and the text "a\nb", the end is 3: a
// request for 3 is kept, one for 4 falls back to 2. When the end lies before the start no request
// fits, and start is returned.
uint64_t choose_line(const std::optional<uint64_t>& start_line, const std::optional<uint64_t>& end_line,
                     const std::optional<std::string>& text, std::optional<uint64_t> requested) {
    const uint64_t start = start_line.value_or(1);
    uint64_t end = start;
    if (end_line) {
        end = *end_line;
    } else if (text) {
        for (const char c : *text)
            if (c == '\n') ++end;
    }
    if (requested && start <= *requested && *requested <= end) return *requested;
    return start;
}

SourceLaunch open_source(const store::StoredProject& project, std::string_view card_id, uint64_t index,
                         std::optional<uint64_t> line) {
    const model::Card* card = project.project.card(card_id);
    // Compared before the cast to size_t, so a large index is refused rather than cut down to a
    // valid one.
    if (!card || index >= card->sources.size()) throw Error("Исходник не найден");
    // A copy, because folderId is cleared below while the stored project must stay as it is.
    model::Source source = card->sources[static_cast<size_t>(index)];
    const std::optional<std::filesystem::path> folder = project.source_root(source.folderId);
    if (!folder) throw Error("Привяжите папку репозитория");
    // The cache is made over the source's own folder, so the source is read relative to it.
    source.folderId.reset();
    sources::SourceCache cache = sources::SourceCache::create(*folder);
    const std::filesystem::path file = sources::effective_path(*cache.root(), source.path);
    const sources::CurrentSource current = cache.current(source);
    SourceLaunch launch;
    // Uses the range and text the cache answers with, not the stored ones, which may be out of
    // step with the file.
    launch.line = choose_line(current.source.startLine, current.source.endLine, current.text, line);
    launch.atLine = open(file.string(), launch.line);
    return launch;
}

SourceLaunch open_source(const store::Store& store, std::string_view id, std::string_view card_id,
                         uint64_t index, std::optional<uint64_t> line) {
    return open_source(store.get(id), card_id, index, line);
}

void open_web_source(std::string_view url, const Opener& opener) {
    const std::optional<url::Url> address = ai::web_source_url(url);
    if (!address) throw Error("Некорректная веб-ссылка");
    opener(address->text());
}

}  // namespace pellumbrax::app::source_editor
