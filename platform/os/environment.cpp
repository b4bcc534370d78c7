// Environment variables, the home directory and the XDG base directories.
#include "platform/os/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pellumbrax::os {

namespace {

// Unset, empty and relative values all give nullopt, so callers treat them alike and go on to
// their own fallback.
std::optional<std::string> absolute_env(const std::string& name) {
    auto value = env(name);
    if (value && !value->empty() && value->front() == '/') return value;
    return std::nullopt;
}

std::optional<std::string> under_home(const char* rest) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    // home_dir never returns an empty string, so back() is valid. "/home/tester" gets a slash
    // added, while a home of "/" gives "/.local/share" without doubling it.
    return *home + (home->back() == '/' ? "" : "/") + rest;
}

}  // namespace

std::optional<std::string> env(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home_dir() {
    auto home = env("HOME");
    if (home && !home->empty()) return home;
    // sysconf returns -1 when the system names no limit; a fixed size is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry is reported as success with found left null, so both must be
    // checked. The directory points into buffer and is copied out before that goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> data_home() {
    if (auto value = absolute_env("XDG_DATA_HOME")) return value;
    return under_home(".local/share");
}

std::optional<std::string> data_home_as_set() {
    if (auto value = env("XDG_DATA_HOME")) return value;
    return under_home(".local/share");
}

std::vector<std::string> data_dirs() {
    auto value = env("XDG_DATA_DIRS");
    if (!value) return {"/usr/local/share", "/usr/share"};
    std::vector<std::string> dirs;
    size_t start = 0;
    // Empty items are kept: "/a::rel" gives "/a", "" and "rel", and a variable set to nothing
    // gives one empty item, not the defaults.
    for (;;) {
        size_t end = value->find(':', start);
        dirs.push_back(value->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return dirs;
}

std::optional<std::string> config_home() {
    if (auto value = absolute_env("XDG_CONFIG_HOME")) return value;
    return under_home(".config");
}

std::optional<std::string> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace pellumbrax::os
