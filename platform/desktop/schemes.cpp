// Describing the deep-link schemes to the desktop.
#include "platform/desktop/schemes.hpp"

#include <unistd.h>

#include <algorithm>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/error/error.hpp"
#include "platform/os/files.hpp"

namespace pellumbrax::desktop {
namespace {

// Quotes an Exec argument as desktop entries ask: double quotes with ", `, $ and \ escaped by a
// backslash, then every backslash doubled for the string value; "%" doubled (not a field code).
std::string exec_quote(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '\n' || c == '\r') continue;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

std::string desktop_entry(std::string_view name, std::string_view exec,
                          const std::vector<std::string>& schemes) {
    std::string mime;
    for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
    return "[Desktop Entry]\nType=Application\nName=" + one_line(name) + "\nExec=" + exec_quote(exec) +
           " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
}

namespace {
std::string desktop_id(const SchemeOwner& owner) { return owner.identifier + ".desktop"; }
}  // namespace

bool schemes_registered(const SchemeOwner& owner) {
    const std::string id = desktop_id(owner);
    for (const auto& scheme : owner.schemes) {
        GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
        const bool ours = app && g_app_info_get_id(app) && id == g_app_info_get_id(app);
        if (app) g_object_unref(app);
        if (!ours) return false;
    }
    return true;
}

void register_schemes(const SchemeOwner& owner, const std::string& exec) {
    const std::string dir = std::string(g_get_user_data_dir()) + "/applications";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) throw Error("cannot create " + dir + ": " + std::strerror(errno));
    const std::string path = dir + "/" + desktop_id(owner);
    os::write_file_atomic(path, desktop_entry(owner.name, exec, owner.schemes),
                          {.mode = 0644, .replace = true, .temp_name = {}});
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(path.c_str());
    if (!app) throw Error("cannot read " + path);
    for (const auto& scheme : owner.schemes) {
        GError* error = nullptr;
        if (!g_app_info_set_as_default_for_type(G_APP_INFO(app), ("x-scheme-handler/" + scheme).c_str(), &error)) {
            const std::string text = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            g_object_unref(app);
            throw Error("cannot register the scheme " + scheme + ": " + text);
        }
    }
    g_object_unref(app);
}

std::string self_exe() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) throw Error("cannot find the program's own path: " + std::string(std::strerror(errno)));
    path.resize(static_cast<size_t>(n));
    return path;
}

}  // namespace pellumbrax::desktop
