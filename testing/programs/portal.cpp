// pellumbrax-portal: the desktop portal's stand-in on the test's session bus. It owns
// org.freedesktop.portal.Desktop and serves two interfaces at /org/freedesktop/portal/desktop:
//   org.freedesktop.portal.Settings     Read, ReadAll and SettingChanged for
//                                       org.freedesktop.appearance color-scheme (0 none, 1 dark,
//                                       2 light)
//   org.freedesktop.portal.FileChooser  OpenFile and SaveFile (version 3, so GTK also asks it for
//                                       folders), answered from a queue of paths
//   org.freedesktop.portal.ProxyResolver and NetworkMonitor: a direct connection that is always
//                                       up, since GIO asks the portal for these too once
//                                       GTK_USE_PORTAL is set
// so that a window started with GTK_USE_PORTAL=1 shows its real GTK file dialogs through it.
//
//   pellumbrax-portal [--scheme N]
//
// It prints {"owned":true} once it owns the name ({"owned":false} and exit 3 when another portal
// has it), then reads commands from standard input, one a line:
//   pick PATH[<TAB>PATH...]   the next dialog (asked already or later) answers these paths
//   cancel                    the next dialog is cancelled
//   scheme N                  the colour scheme becomes N and SettingChanged is sent
// Each dialog asked for is printed as one JSON line, before it is answered:
//   {"dialog":"OpenFile"|"SaveFile","title":..,"directory":bool,"multiple":bool,"currentName":..}
// The end of standard input ends the program.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

const char* const object_path = "/org/freedesktop/portal/desktop";

const char* const introspection =
    "<node>"
    "<interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
    "<method name='ReadAll'><arg type='as' direction='in'/><arg type='a{sa{sv}}' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface>"
    "<interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface>"
    "<interface name='org.freedesktop.portal.ProxyResolver'>"
    "<method name='Lookup'><arg type='s' direction='in'/><arg type='as' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface>"
    "<interface name='org.freedesktop.portal.NetworkMonitor'>"
    "<method name='GetAvailable'><arg type='b' direction='out'/></method>"
    "<method name='GetMetered'><arg type='b' direction='out'/></method>"
    "<method name='GetConnectivity'><arg type='u' direction='out'/></method>"
    "<method name='GetStatus'><arg type='a{sv}' direction='out'/></method>"
    "<method name='CanReach'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
    "<signal name='changed'/>"
    "<property name='version' type='u' access='read'/>"
    "</interface>"
    "</node>";

struct Answer {
    bool cancel = false;
    std::vector<std::string> paths;
};
struct Pending {
    std::string sender;
    std::string handle;
};

struct Portal {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    guint32 scheme = 0;
    std::deque<Answer> answers;
    std::deque<Pending> pending;
};

void print(const nlohmann::json& line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Answers waiting dialogs while there are answers for them.
void settle(Portal& portal) {
    while (!portal.answers.empty() && !portal.pending.empty()) {
        const Answer answer = portal.answers.front();
        const Pending request = portal.pending.front();
        portal.answers.pop_front();
        portal.pending.pop_front();
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // "uris" always, empty for a cancelled dialog: GTK 3 reads it whatever the response.
        std::vector<gchar*> uris;
        for (const std::string& path : answer.paths) uris.push_back(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        uris.push_back(nullptr);
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris.data(), -1));
        for (gchar* uri : uris) g_free(uri);
        g_dbus_connection_emit_signal(portal.bus, request.sender.c_str(), request.handle.c_str(),
                                      "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", answer.cancel ? 1u : 0u, &results), nullptr);
        g_dbus_connection_flush_sync(portal.bus, nullptr, nullptr);
    }
}

// The request path a caller expects: its unique name without ":" and with "." as "_", then the
// token it chose.
std::string handle_path(const std::string& sender, const std::string& token) {
    std::string name = sender.substr(sender.starts_with(":") ? 1 : 0);
    for (char& c : name)
        if (c == '.') c = '_';
    return std::string(object_path) + "/request/" + name + "/" + token;
}

std::string option_string(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) && value ? value : "";
}

bool option_bool(GVariant* options, const char* key) {
    gboolean value = FALSE;
    return g_variant_lookup(options, key, "b", &value) && value;
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    Portal& portal = *static_cast<Portal*>(data);
    const std::string name = method;
    if (std::string_view(interface) == "org.freedesktop.portal.Settings") {
        if (name == "Read") {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            g_variant_get(parameters, "(&s&s)", &ns, &key);
            if (std::string_view(ns) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                           "Requested setting not found");
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(portal.scheme))));
            return;
        }
        if (name == "ReadAll") {
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
            GVariantBuilder appearance;
            g_variant_builder_init(&appearance, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&appearance, "{sv}", "color-scheme", g_variant_new_uint32(portal.scheme));
            g_variant_builder_add(&all, "{sa{sv}}", "org.freedesktop.appearance", &appearance);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
            return;
        }
    } else if (std::string_view(interface) == "org.freedesktop.portal.ProxyResolver") {
        const gchar* direct[] = {"direct://", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
        return;
    } else if (std::string_view(interface) == "org.freedesktop.portal.NetworkMonitor") {
        if (name == "GetAvailable" || name == "CanReach") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
        } else if (name == "GetMetered") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "GetConnectivity") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4u));  // full
        } else {
            GVariantBuilder status;
            g_variant_builder_init(&status, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&status, "{sv}", "available", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&status, "{sv}", "metered", g_variant_new_boolean(FALSE));
            g_variant_builder_add(&status, "{sv}", "connectivity", g_variant_new_uint32(4));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &status));
        }
        return;
    } else if (name == "OpenFile" || name == "SaveFile") {
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
        std::string token = option_string(options, "handle_token");
        static unsigned counter = 0;
        if (token.empty()) token = "t" + std::to_string(++counter);
        const std::string handle = handle_path(sender, token);
        print({{"dialog", name},
               {"title", title},
               {"directory", option_bool(options, "directory")},
               {"multiple", option_bool(options, "multiple")},
               {"currentName", option_string(options, "current_name")}});
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        portal.pending.push_back({sender, handle});
        settle(portal);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar*, GError**,
                      gpointer) {
    const std::string_view name = interface;
    return g_variant_new_uint32(name == "org.freedesktop.portal.FileChooser" || name == "org.freedesktop.portal.NetworkMonitor" ? 3u : 1u);
}

// One command line from standard input, on the main loop's thread.
struct Command {
    Portal* portal;
    std::string line;
};

gboolean run_command(gpointer data) {
    Command* command = static_cast<Command*>(data);
    Portal& portal = *command->portal;
    const std::string& line = command->line;
    if (line == "cancel") {
        portal.answers.push_back({true, {}});
    } else if (line.starts_with("pick ")) {
        Answer answer;
        std::size_t at = 5;
        for (;;) {
            const std::size_t tab = line.find('\t', at);
            answer.paths.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        portal.answers.push_back(std::move(answer));
    } else if (line.starts_with("scheme ")) {
        portal.scheme = static_cast<guint32>(std::stoul(line.substr(7)));
        g_dbus_connection_emit_signal(portal.bus, nullptr, object_path, "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(portal.scheme)),
                                      nullptr);
        g_dbus_connection_flush_sync(portal.bus, nullptr, nullptr);
    } else if (line == "quit") {
        g_main_loop_quit(portal.loop);
    }
    settle(portal);
    delete command;
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    Portal portal;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--scheme" && i + 1 < argc) portal.scheme = static_cast<guint32>(std::stoul(argv[++i]));
    GError* error = nullptr;
    portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!portal.bus) {
        std::fprintf(stderr, "pellumbrax-portal: no session bus: %s\n", error ? error->message : "?");
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    for (int i = 0; info->interfaces[i]; ++i)
        g_dbus_connection_register_object(portal.bus, object_path, info->interfaces[i], &vtable, &portal, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        portal.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    guint32 code = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
    }
    print({{"owned", code == 1}});
    if (code != 1) return 3;

    portal.loop = g_main_loop_new(nullptr, FALSE);
    std::thread([&portal] {
        for (std::string line; std::getline(std::cin, line);)
            g_main_context_invoke(nullptr, run_command, new Command{&portal, line});
        g_main_context_invoke(nullptr, run_command, new Command{&portal, "quit"});
    }).detach();
    g_main_loop_run(portal.loop);
    g_main_loop_unref(portal.loop);
    g_dbus_node_info_unref(info);
    g_object_unref(portal.bus);
    _exit(0);  // the reading thread may still sit in getline
}
