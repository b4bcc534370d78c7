// A directory walker that honours ignore files: .ignore and .gitignore files of every folder on
// the way (and of the root's parent folders), the repository's info/exclude and the user's global
// git excludes file. It never follows symbolic links and never opens anything outside the root.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/folder.hpp"

namespace pellumbrax::walk {

struct Entry {
    std::string path;   // relative to the root, "/"-separated raw bytes; "" for the root itself
    std::string name;   // the last component ("" for the root)
    size_t depth = 0;   // 0 for the root, 1 for its children
    os::FileType type = os::FileType::unknown;  // of the entry itself (a link is not followed)
    std::optional<std::string> error;  // set on an error entry: a folder that could not be listed
};

struct Options {
    bool skip_hidden = true;      // names beginning with "." (".git" is skipped always)
    bool dot_ignore = true;       // .ignore files
    bool git_ignore = true;       // .gitignore files
    bool git_exclude = true;      // info/exclude of a repository's .git folder
    bool global_excludes = true;  // the user's global excludes file
    bool parents = true;          // ignore files of the root's parent folders
    // Where the global excludes file is; unset: git's core.excludesFile of the user's git
    // configuration, else $XDG_CONFIG_HOME/git/ignore (see global_excludes_path()).
    std::optional<std::string> global_excludes_file;
    size_t max_depth = 16;        // entries deeper than this are neither yielded nor entered
    // Decides for every entry below the root; false drops it, and a dropped folder is not entered.
    std::function<bool(const Entry&)> filter;
};

// Walks `root` depth-first: the root first, then each folder's entries in byte-wise name order,
// every folder directly followed by its contents. `visit` returns false to end the walk. Entries
// that the ignore rules, the hidden rule or the filter drop are never passed to visit. A root that
// is not a folder yields only itself. Throws os::FileError when the root cannot be opened at all.
void walk(const std::string& root, const Options& options,
          const std::function<bool(const Entry&)>& visit);

// The user's global excludes file as git finds it: core.excludesFile of ~/.gitconfig, else of
// $XDG_CONFIG_HOME/git/config; else $XDG_CONFIG_HOME/git/ignore (with ~/.config standing in for
// an unset XDG_CONFIG_HOME). nullopt without a home directory.
std::optional<std::string> global_excludes_path();

}  // namespace pellumbrax::walk
