// The ignore-aware directory walk over a folder handle.
#include "platform/walk/walk.hpp"

#include <sys/stat.h>

#include <vector>

#include "platform/os/environment.hpp"
#include "platform/os/files.hpp"
#include "platform/walk/gitignore.hpp"
#include "platform/unicode/ascii.hpp"

namespace pellumbrax::walk {

namespace {

constexpr size_t max_ignore_file_bytes = 8 * 1024 * 1024;

// The root's relative path is empty, so names directly below it get no leading slash: an empty dir
// and "a" give "a", while "a" and "b" give "a/b".
std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    return dir + "/" + std::string(name);
}

// The ignore files of one folder, matched against paths relative to `base` (absolute).
struct Level {
    std::string base;
    IgnoreRules dot_ignore;
    IgnoreRules git_ignore;
    IgnoreRules git_exclude;
    // True for a .git entry of whatever type, so a .git file marks a repository too. ignored()
    // then stops asking the git rules of folders further out.
    bool has_git = false;
};

// A missing or unreadable ignore file counts as empty, as git and every walker treat it.
template <typename Read>
IgnoreRules rules_from(Read read) {
    // The read is passed in as a callable so that it runs inside this try. Only os::FileError
    // becomes empty rules; other exceptions go on to the caller.
    try {
        return IgnoreRules::parse(read());
    } catch (const os::FileError&) {
        return {};
    }
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// The last core.excludesFile of a git configuration file, if any. Only what this one key needs
// of the format: section headers, "key = value", quotes, "\" escapes and comments.
std::optional<std::string> excludes_file_in(const std::string& config_path) {
    std::string text;
    try {
        text = os::read_file(config_path, max_ignore_file_bytes);
    } catch (const os::FileError&) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    bool in_core = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // "[Core]" has its closing bracket at 5, so substr(1, 4) gives "Core". An unclosed
            // header takes the rest of the line.
            std::string section = trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            in_core = ascii::equal_ignoring_case(section, "core");
            continue;
        }
        if (!in_core) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || !ascii::equal_ignoring_case(trim(line.substr(0, eq)), "excludesfile")) continue;
        std::string value;
        bool quoted = false;
        // Quotes are dropped but shield # and ;, and a backslash takes the next character as it
        // is. From = "~/my ignore" ; note the loop keeps ~/my ignore with a blank on each side,
        // which trim removes.
        for (size_t i = eq + 1; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') quoted = !quoted;
            else if (c == '\\' && i + 1 < line.size()) value += line[++i];
            else if ((c == '#' || c == ';') && !quoted) break;
            else value += c;
        }
        found = trim(value);
    }
    return found;
}

// State of one walk. levels_ is a stack with the outermost folder first: add_parent_levels() fills
// its bottom, and walk_folder() pushes a folder's level before judging its entries and pops it
// afterwards. So ignored() sees just the folders that enclose the entry at hand.
class Walker {
public:
    Walker(const Options& options, const std::function<bool(const Entry&)>& visit, os::Folder root)
        : options_(options), visit_(visit), root_(std::move(root)), root_abs_(root_.real_path()) {}

    void run() {
        if (options_.parents) add_parent_levels();
        if (options_.global_excludes) {
            // An explicit path that is empty still wins over the lookup, then fails the check
            // below, so the caller can switch off the global file without touching the user's
            // configuration.
            auto path = options_.global_excludes_file ? options_.global_excludes_file : global_excludes_path();
            if (path && !path->empty())
                global_ = rules_from([&] { return os::read_file(*path, max_ignore_file_bytes); });
        }
        Entry root_entry;
        root_entry.type = os::FileType::directory;
        if (!visit_(root_entry)) return;
        if (options_.max_depth > 0) walk_folder("", 0);
    }

private:
    void add_parent_levels() {
        // From the outermost folder inwards, so that the innermost level is matched first.
        std::vector<std::string> parents;
        std::string dir = root_abs_;
        // From /a/b this collects /a and then /; for / itself it collects nothing. It needs an
        // absolute path, or rfind would find no slash to cut at.
        while (dir != "/") {
            size_t slash = dir.rfind('/');
            dir = slash == 0 ? "/" : dir.substr(0, slash);
            parents.push_back(dir);
        }
        for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
            Level level;
            level.base = *it;
            std::string prefix = *it == "/" ? "/" : *it + "/";
            if (options_.dot_ignore)
                level.dot_ignore = rules_from([&] { return os::read_file(prefix + ".ignore", max_ignore_file_bytes); });
            if (options_.git_ignore)
                level.git_ignore = rules_from([&] { return os::read_file(prefix + ".gitignore", max_ignore_file_bytes); });
            struct stat st {};
            // lstat does not follow a link, so a .git that is a link or a file ends the reach of
            // outer git rules but has no info/exclude read.
            level.has_git = ::lstat((prefix + ".git").c_str(), &st) == 0;
            if (level.has_git && S_ISDIR(st.st_mode) && options_.git_exclude)
                level.git_exclude = rules_from(
                    [&] { return os::read_file(prefix + ".git/info/exclude", max_ignore_file_bytes); });
            levels_.push_back(std::move(level));
        }
    }

    Level folder_level(const std::string& rel) {
        Level level;
        // absolute() of an empty path would end in a slash and make relative_to() cut one
        // character too many.
        level.base = rel.empty() ? root_abs_ : absolute(rel);
        if (options_.dot_ignore)
            level.dot_ignore = rules_from(
                [&] { return root_.read_regular_file(join(rel, ".ignore"), max_ignore_file_bytes); });
        if (options_.git_ignore)
            level.git_ignore = rules_from(
                [&] { return root_.read_regular_file(join(rel, ".gitignore"), max_ignore_file_bytes); });
        try {
            // Throws when there is no .git, which leaves has_git false. That is the usual case and
            // not an error.
            os::FileInfo git = root_.stat(join(rel, ".git"), os::Follow::not_last);
            level.has_git = true;
            if (git.type == os::FileType::directory && options_.git_exclude)
                level.git_exclude = rules_from([&] {
                    return root_.read_regular_file(join(rel, ".git/info/exclude"), max_ignore_file_bytes);
                });
        } catch (const os::FileError&) {
        }
        return level;
    }

    std::string absolute(const std::string& rel) const {
        return (root_abs_ == "/" ? std::string() : root_abs_) + "/" + rel;
    }

    // path must lie below base; nothing checks it. /srv/r/a/b with base /srv/r gives a/b, while
    // base / already ends in the slash to be skipped.
    static std::string_view relative_to(std::string_view path, const std::string& base) {
        return base == "/" ? path.substr(1) : path.substr(base.size() + 1);
    }

    // The ignore files of nearer folders decide before those of outer ones; .ignore files decide
    // before .gitignore files, which decide before info/exclude and then the global file. Git's
    // own files stop applying above the folder that holds the repository's .git.
    bool ignored(const std::string& rel, bool is_dir) const {
        std::string abs = absolute(rel);
        Match dot = Match::none, git = Match::none, exclude = Match::none;
        bool saw_git = false;
        // Innermost first: once a kind of file has answered, by ignore or whitelist, outer levels
        // are not asked for that kind.
        for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
            std::string_view path = relative_to(abs, it->base);
            if (dot == Match::none && !it->dot_ignore.empty()) dot = it->dot_ignore.match(path, is_dir);
            if (!saw_git) {
                if (git == Match::none && !it->git_ignore.empty()) git = it->git_ignore.match(path, is_dir);
                if (exclude == Match::none && !it->git_exclude.empty())
                    exclude = it->git_exclude.match(path, is_dir);
            }
            // Updated after the level's own checks, so the .gitignore and exclude file beside .git
            // still count. The .ignore files further out stay in play.
            saw_git = saw_git || it->has_git;
        }
        Match m = dot != Match::none ? dot : git != Match::none ? git : exclude;
        if (m == Match::none && !global_.empty()) m = global_.match(rel, is_dir);
        return m == Match::ignore;
    }

    // Returns false once the visitor asked to stop.
    bool walk_folder(const std::string& rel, size_t depth) {
        std::vector<os::DirEntry> entries;
        try {
            entries = root_.list(rel);
        } catch (const os::FileError& e) {
            // The caller has already yielded this folder, so it appears a second time with the
            // same path and depth and with error set. No level was pushed yet, so none is popped,
            // and the walk goes on if the visitor agrees.
            Entry failed;
            failed.path = rel;
            size_t slash = rel.rfind('/');
            failed.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
            failed.depth = depth;
            failed.type = os::FileType::directory;
            failed.error = e.what();
            return visit_(failed);
        }
        levels_.push_back(folder_level(rel));
        bool go_on = true;
        for (auto& e : entries) {
            if (e.name == ".git") continue;
            if (options_.skip_hidden && e.name.front() == '.') continue;
            Entry entry;
            entry.path = join(rel, e.name);
            entry.depth = depth + 1;
            entry.type = e.type;
            bool is_dir = e.type == os::FileType::directory;
            // An ignored folder is not entered, so its contents are never judged: with dir/
            // ignored, !dir/keep has no effect.
            if (ignored(entry.path, is_dir)) continue;
            entry.name = std::move(e.name);
            if (options_.filter && !options_.filter(entry)) continue;
            if (!visit_(entry)) {
                go_on = false;
                break;
            }
            // With max_depth 16, entries at depth 16 are yielded, but a folder among them is not
            // entered.
            if (is_dir && entry.depth < options_.max_depth && !walk_folder(entry.path, entry.depth)) {
                go_on = false;
                break;
            }
        }
        levels_.pop_back();
        return go_on;
    }

    const Options& options_;
    const std::function<bool(const Entry&)>& visit_;
    // Must stay before root_abs_: members are initialized in declaration order, and root_abs_ is
    // computed from root_.
    os::Folder root_;
    std::string root_abs_;
    std::vector<Level> levels_;
    IgnoreRules global_;
};

}  // namespace

std::optional<std::string> global_excludes_path() {
    auto home = os::home_dir();
    auto config = os::config_home();
    std::optional<std::string> value;
    if (home) value = excludes_file_in(*home + "/.gitconfig");
    // An excludesFile set in ~/.gitconfig, even to an empty value, keeps this file from being
    // read.
    if (!value && config) value = excludes_file_in(*config + "/git/config");
    if (value) {
        if (value->rfind("~/", 0) == 0) {
            if (!home) return std::nullopt;
            return *home + value->substr(1);
        }
        return value;
    }
    if (config) return *config + "/git/ignore";
    return std::nullopt;
}

void walk(const std::string& root, const Options& options, const std::function<bool(const Entry&)>& visit) {
    std::optional<os::Folder> folder;
    try {
        folder.emplace(os::Folder::open(root));
    } catch (const os::FileError& e) {
        // A plain file as root is a valid walk with one entry; a missing root or another failure
        // goes on to the caller.
        if (e.kind() != os::FileError::Kind::not_directory) throw;
        struct stat st {};
        Entry only;
        only.type = ::lstat(root.c_str(), &st) == 0 ? os::file_info(st).type : os::FileType::unknown;
        visit(only);
        return;
    }
    Walker(options, visit, std::move(*folder)).run();
}

}  // namespace pellumbrax::walk
