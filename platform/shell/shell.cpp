// The GTK 3 / WebKitGTK 4.1 shell: window, app scheme, IPC, theme, dialogs, opener, deep links.
#include "platform/shell/shell.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <set>

#include "embedded/shell_bridge_js.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/os/files.hpp"
#include "platform/runtime/boundary.hpp"
#include "platform/desktop/schemes.hpp"
#include "platform/url/deep_link.hpp"

namespace pellumbrax::shell {
namespace {

using nlohmann::json;

constexpr const char* ipc_path = "/__ipc";

template <typename T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree<char>>;

std::string gerror_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The main thread runs posted tasks later, in the order they were posted (idle sources of one
// priority are dispatched first-in first-out), also when posted from the main thread itself.
gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }
void post_main(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

// Files the interface reads are documents and attachments the user picked; far larger ones are
// refused rather than held in memory twice (here and in the page).
constexpr size_t max_user_file = 256u << 20;

bool starts_with_origin(std::string_view uri) {
    return uri.size() > app_origin.size() && uri.starts_with(app_origin) && uri[app_origin.size()] == '/';
}

bool external_scheme(std::string_view uri) {
    const auto scheme = url::url_scheme(uri);
    return scheme && (*scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "tel");
}


std::string opt_string(const json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the machine has a graphics device the web view could render with. Without one WebKit's
// GL is Mesa's software rasteriser, whose contexts crash the web process when the painting
// threads and the compositor use them at once on a busy page (a large map on the canvas).
bool has_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir))
        if (g_str_has_prefix(name, "renderD")) found = true;
    g_dir_close(dir);
    return found;
}

bool opt_bool(const json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::vector<FileFilter> read_filters(const json& args) {
    std::vector<FileFilter> out;
    const auto it = args.find("filters");
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        FileFilter filter{opt_string(f, "name"), {}};
        if (const auto e = f.find("extensions"); e != f.end() && e->is_array())
            for (const auto& x : *e)
                if (x.is_string()) filter.extensions.push_back(x.get<std::string>());
        out.push_back(std::move(filter));
    }
    return out;
}

}  // namespace

class WebWindow;

struct Shell::Impl {
    Shell* self = nullptr;
    ShellOptions options;
    std::unique_ptr<SingleInstance> instance;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    WebKitWebContext* context = nullptr;
    std::optional<std::string> start_link;
    std::vector<std::function<void(const std::string&)>> link_listeners;
    // Files the user picked in a dialog of this session: the only ones the interface may touch.
    std::set<std::string> readable, writable;
    // The theme: the portal's colour scheme, or the interface's choice over it.
    GDBusConnection* bus = nullptr;
    guint portal_subscription = 0;
    std::optional<bool> system_dark, chosen_dark;
    gboolean initial_dark = FALSE;
    int exit_status = 0;

    void apply_theme();
    void read_portal();
    void deliver_link(const std::string& url);
    void start();
    void shell_operation(WebWindow& window, const PageRequest& request, const Reply& reply);
};

// The window: a GtkWindow holding one web view.
class WebWindow final : public Window {
public:
    WebWindow(Shell::Impl& shell, const WindowConfig& config);
    ~WebWindow() override;
    const std::string& label() const override { return label_; }
    void unminimize() override {
        if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    }
    void focus() override {
        if (window_) gtk_window_present(GTK_WINDOW(window_));
    }

    GtkWindow* gtk() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }
    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }
    void handle(PageRequest request);

private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    Shell::Impl& shell_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::shared_ptr<Outbox> outbox_;
};

WebWindow::WebWindow(Shell::Impl& shell, const WindowConfig& config) : shell_(shell), label_(config.label) {
    content_ = webkit_user_content_manager_new();
    const char* allow[] = {"pellumbrax://localhost/*", nullptr};
    const std::string bridge(embedded::shell_bridge_js());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content_, "pellumbrax");
    g_signal_connect(content_, "script-message-received::pellumbrax", G_CALLBACK(on_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager",
                                         content_, "is-controlled-by-automation",
                                         shell.options.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    // The minimum applies to the inner (content) size, so it sits on the web view.
    gtk_widget_set_size_request(GTK_WIDGET(view_), config.min_width, config.min_height);
    GBytes* pixels = g_bytes_new(shell.options.config.icon.data(), shell.options.config.icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // The outbox wakes the main loop through a weak handle, so a late wake after the window
    // closed does nothing.
    auto handle = std::make_shared<std::weak_ptr<Outbox>>();
    WebKitWebView* view = view_;
    outbox_ = std::make_shared<Outbox>(
        [handle] {
            post_main([weak = *handle] {
                if (auto o = weak.lock()) o->drain();
            });
        },
        [view](const std::string& js) {
            webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    *handle = outbox_;

    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    const std::string uri = std::string(app_origin) + config.page;
    webkit_web_view_load_uri(view_, uri.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

WebWindow::~WebWindow() {
    outbox_->close();
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->outbox_->close();
    self->window_ = nullptr;
    // The last window closing ends the event loop.
    gtk_main_quit();
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(data)->outbox_->next_generation();
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_c ? uri_c : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool elsewhere = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                           (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (elsewhere) {
        // A link meant for a new window goes to the desktop's handler; the web view never opens one.
        if (external_scheme(uri)) {
            try {
                self->shell_.self->open_url(uri);
            } catch (const std::exception&) {
            }
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The bridge belongs to the app's own pages: the window does not navigate away from them.
    if (!starts_with_origin(uri) && uri != "about:blank") {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void WebWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    const char* page = webkit_web_view_get_uri(self->view_);
    if (!page || !starts_with_origin(page)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GCharPtr text(jsc_value_to_string(value));
    PageRequest request;
    try {
        request = parse_page_request(text.get());
    } catch (const std::exception&) {
        return;  // not a request of our bridge: nothing to answer
    }
    self->handle(std::move(request));
}

void WebWindow::handle(PageRequest request) {
    const std::uint64_t generation = outbox_->generation();
    Reply reply(outbox_, generation, request.id);
    if (request.kind == PageRequest::Kind::shell) {
        try {
            shell_.shell_operation(*this, request, reply);
        } catch (const std::exception& e) {
            reply.reject(error_chain(e));
        }
        return;
    }
    Invocation invocation{std::move(request.name), std::move(request.args), std::move(request.bytes), label_,
                          reply,                   outbox_,                generation,          std::move(request.args_text)};
    if (!shell_.options.dispatcher) {
        reply.reject(runtime::not_found_message(invocation.name));
        return;
    }
    try {
        shell_.options.dispatcher(std::move(invocation));
    } catch (const std::exception& e) {
        reply.reject(error_chain(e));
    }
}

namespace {

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
             std::string_view type, const std::string* policy) {
    auto* text = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void not_found(WebKitURISchemeRequest* request) {
    respond(request, 404, "Not Found", "not found", "text/plain", nullptr);
}

struct BytesPost {
    Shell::Impl* shell;
    WebKitURISchemeRequest* request;
    WebKitWebView* view;
    std::string meta;
    GOutputStream* sink;
};

WebWindow* window_of(Shell::Impl& shell, WebKitWebView* view) {
    for (auto& [label, window] : shell.windows)
        if (window->view() == view) return window.get();
    return nullptr;
}

void on_body_read(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BytesPost> post(static_cast<BytesPost*>(data));
    GError* error = nullptr;
    g_output_stream_splice_finish(post->sink, result, &error);
    if (error) {
        g_error_free(error);
        respond(post->request, 400, "Bad Request", "unreadable body", "text/plain", nullptr);
    } else {
        GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(post->sink));
        gsize size = 0;
        const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        std::string body(data_ptr ? data_ptr : "", size);
        g_bytes_unref(bytes);
        WebWindow* window = window_of(*post->shell, post->view);
        std::optional<PageRequest> request;
        try {
            request = parse_bytes_request(post->meta, std::move(body));
        } catch (const std::exception&) {
        }
        if (!window || !request) {
            respond(post->request, 400, "Bad Request", "bad IPC request", "text/plain", nullptr);
        } else {
            // The answer goes the same road as every other one; the POST only carries the bytes.
            respond(post->request, 200, "OK", "", "text/plain", nullptr);
            window->handle(std::move(*request));
        }
    }
    g_object_unref(post->sink);
    g_object_unref(post->request);
}

void serve_bytes_post(Shell::Impl& shell, WebKitURISchemeRequest* request, WebKitWebView* view, GUri* uri) {
    std::string meta;
    if (const char* query = g_uri_get_query(uri)) {
        GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
        if (params) {
            if (const auto* m = static_cast<const char*>(g_hash_table_lookup(params, "m"))) meta = m;
            g_hash_table_unref(params);
        }
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // ours to release
    if (!body) body = g_memory_input_stream_new();
    auto* post = new BytesPost{&shell, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), view, std::move(meta),
                               g_memory_output_stream_new_resizable()};
    g_output_stream_splice_async(post->sink, body,
                                 static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                       G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                                 G_PRIORITY_DEFAULT, nullptr, on_body_read, post);
    g_object_unref(body);
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto& shell = *static_cast<Shell::Impl*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request),
                            static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY), nullptr);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    if (!uri || !host || std::string_view(host) != "localhost" || !window_of(shell, view)) {
        if (uri) g_uri_unref(uri);
        not_found(request);
        return;
    }
    const std::string path = g_uri_get_path(uri);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "POST") {
        if (path == ipc_path)
            serve_bytes_post(shell, request, view, uri);
        else
            not_found(request);
        g_uri_unref(uri);
        return;
    }
    g_uri_unref(uri);
    const Asset* asset = shell.options.assets ? shell.options.assets->find(path) : nullptr;
    if (!asset) {
        not_found(request);
        return;
    }
    std::optional<std::string> policy;
    if (asset->page) policy = content_security_policy(shell.options.config, *shell.options.assets, *asset);
    respond(request, 200, "OK", decompress(*asset), content_type(path), policy ? &*policy : nullptr);
}

void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer data) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme" &&
        g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        auto& shell = *static_cast<Shell::Impl*>(data);
        shell.system_dark = g_variant_get_uint32(value) == 1;
        shell.apply_theme();
    }
    g_variant_unref(value);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;  // no portal: GTK's own theme stays
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The portal's Read wraps the value in one more variant.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        auto& shell = *static_cast<Shell::Impl*>(data);
        shell.system_dark = g_variant_get_uint32(value) == 1;
        shell.apply_theme();
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& shell = *static_cast<Shell::Impl*>(data);
    const auto it = shell.windows.find(shell.options.config.window.label);
    return it == shell.windows.end() ? nullptr : it->second->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& shell = *static_cast<Shell::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell.options.config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(shell.options.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

GtkFileChooserNative* chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                              const std::vector<FileFilter>& filters) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    return dialog;
}

}  // namespace

void Shell::Impl::apply_theme() {
    const bool dark = chosen_dark ? *chosen_dark : system_dark ? *system_dark : initial_dark;
    // Setting the property reloads GTK's theme even when the value is the same, which holds the
    // main thread (and every page request) for tens of milliseconds: the page asks at start-up.
    GtkSettings* settings = gtk_settings_get_default();
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if ((current != FALSE) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void Shell::Impl::read_portal() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    portal_subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
    g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_portal_read, this);
}

void Shell::Impl::deliver_link(const std::string& url) {
    for (const auto& listener : link_listeners) listener(url);
}

void Shell::Impl::start() {
    const WindowConfig& config = options.config.window;
    windows.emplace(config.label, std::make_unique<WebWindow>(*this, config));
    try {
        if (options.setup) options.setup(*self);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while setting up Pellumbrax: %s\n", error_chain(e).c_str());
        exit_status = 101;
        windows.clear();
        gtk_main_quit();
    }
}

void Shell::Impl::shell_operation(WebWindow& window, const PageRequest& request, const Reply& reply) {
    const std::string& op = request.name;
    const json& args = request.args;
    // One grant, for the window "main" only; everything outside it is refused before it runs.
    if (window.label() != options.config.window.label || !granted(options.config, op))
        throw Error("shell operation `" + op + "` is not allowed");
    GtkWindow* gtk = window.gtk();
    if (op == "app.name") return reply.resolve(options.config.product_name);
    if (op == "app.version") return reply.resolve(options.config.version);
    if (op == "app.identifier") return reply.resolve(options.config.identifier);
    if (op == "event.emit") {
        const std::string event = opt_string(args, "event");
        if (event.empty()) throw Error("event.emit needs an event name");
        self->emit(event, args.contains("payload") ? args["payload"] : json());
        return reply.resolve(nullptr);
    }
    if (op == "window.title") return reply.resolve(gtk_window_get_title(gtk) ? gtk_window_get_title(gtk) : "");
    if (op == "window.theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return reply.resolve(dark ? "dark" : "light");
    }
    if (op == "window.inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(window.view()), &a);
        return reply.resolve(json{{"width", a.width}, {"height", a.height}});
    }
    if (op == "window.is_maximized") return reply.resolve(gtk_window_is_maximized(gtk) != FALSE);
    if (op == "window.is_focused") return reply.resolve(gtk_window_is_active(gtk) != FALSE);
    if (op == "window.is_minimized") {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(gtk));
        return reply.resolve(w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }
    if (op == "window.toggle_maximize") {
        if (gtk_window_is_maximized(gtk))
            gtk_window_unmaximize(gtk);
        else
            gtk_window_maximize(gtk);
        return reply.resolve(nullptr);
    }
    if (op == "window.set_theme") {
        const std::string theme = opt_string(args, "theme");
        if (theme == "dark" || theme == "light")
            chosen_dark = theme == "dark";
        else if (theme.empty())
            chosen_dark.reset();
        else
            throw Error("unknown theme " + theme);
        apply_theme();
        return reply.resolve(nullptr);
    }
    if (op == "dialog.open") {
        OpenDialog d{opt_string(args, "title"), opt_bool(args, "directory"), opt_bool(args, "multiple"),
                     read_filters(args), opt_string(args, "defaultPath")};
        const auto picked = self->open_dialog(d);
        if (!picked) return reply.resolve(nullptr);
        if (!d.multiple) return reply.resolve(picked->empty() ? json() : json(picked->front()));
        return reply.resolve(*picked);
    }
    if (op == "dialog.save") {
        const auto picked = self->save_dialog({opt_string(args, "title"), read_filters(args), opt_string(args, "defaultPath")});
        return picked ? reply.resolve(*picked) : reply.resolve(nullptr);
    }
    const std::string path = opt_string(args, "path");
    if (op == "fs.read_text_file" || op == "fs.read_file") {
        if (!readable.contains(path)) throw Error("file access outside the files chosen in a dialog: " + path);
        std::string bytes = os::read_file(path, max_user_file);
        return op == "fs.read_file" ? reply.resolve_bytes(bytes)
                                    : reply.resolve_raw(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (op == "fs.write_text_file" || op == "fs.write_file") {
        if (!writable.contains(path)) throw Error("file access outside the files chosen in a dialog: " + path);
        if (op == "fs.write_file") {
            if (!request.bytes) throw Error("fs.write_file needs a bytes payload");
            os::write_file_atomic(path, *request.bytes, {.mode = 0644, .replace = true, .temp_name = {}});
        } else {
            const auto contents = args.find("contents");
            if (contents == args.end() || !contents->is_string()) throw Error("fs.write_text_file needs contents");
            os::write_file_atomic(path, contents->get_ref<const std::string&>(), {.mode = 0644, .replace = true, .temp_name = {}});
        }
        return reply.resolve(nullptr);
    }
    throw Error("shell operation `" + op + "` is not allowed");
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Shell::~Shell() {
    impl_->instance.reset();
    impl_->windows.clear();
    if (impl_->bus) {
        if (impl_->portal_subscription) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->portal_subscription);
        g_object_unref(impl_->bus);
    }
}

std::unique_ptr<Shell> Shell::build(ShellOptions options) {
    // Without a graphics device the page is painted by the processor, which leaves GL to the
    // compositor's one thread; the web process inherits the setting. A value the user set stays.
    // Set first, before GTK and the single-instance listener start threads of their own.
    if (!has_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const Config& config = impl->options.config;
    if (!impl->options.assets) throw Error("no interface files");
    Impl* raw = impl.get();

    // Single instance first: a later launch hands over and never opens a window.
    impl->instance = SingleInstance::acquire(
        config.identifier, {impl->options.args, impl->options.cwd}, [raw](Launch launch) {
            post_main([raw, launch = std::move(launch)] {
                if (const auto link = url::deep_link_from_args(launch.args, raw->options.config.deep_link_schemes))
                    raw->deliver_link(*link);
                if (raw->options.on_second_launch) raw->options.on_second_launch(*raw->self, launch);
            });
        });
    if (!impl->instance) return nullptr;

    if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display");
    g_set_prgname(config.package_name.c_str());
    g_set_application_name(config.product_name.c_str());
    // File dialogs, file access and the opener need nothing beyond GTK and GIO; deep links take
    // the link this process was started with.
    impl->start_link = url::deep_link_from_args(impl->options.args, config.deep_link_schemes);

    impl->context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(impl->context, std::string(app_scheme).c_str(), serve_scheme, raw, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    if (impl->options.automation) {
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), raw);
    }
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &impl->initial_dark, nullptr);
    impl->read_portal();
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int Shell::run() {
    post_main([impl = impl_.get()] { impl->start(); });
    gtk_main();
    return impl_->exit_status;
}

const Config& Shell::config() const { return impl_->options.config; }

const AssetTable& Shell::assets() const { return *impl_->options.assets; }

Window* Shell::window(std::string_view label) {
    const auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.get();
}

void Shell::post(std::function<void()> task) { post_main(std::move(task)); }

void Shell::emit(std::string_view event, const json& payload) {
    emit_raw(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Shell::emit_raw(std::string_view event, std::string compact_json) {
    std::string script = event_script(event, compact_json);
    post_main([impl = impl_.get(), script = std::move(script)] {
        for (auto& [label, window] : impl->windows) window->outbox()->push(window->outbox()->generation(), script);
    });
}

const std::optional<std::string>& Shell::start_deep_link() const { return impl_->start_link; }

void Shell::on_deep_link(std::function<void(const std::string&)> listener) {
    impl_->link_listeners.push_back(std::move(listener));
}

namespace {
desktop::SchemeOwner scheme_owner(const Config& config) {
    return {config.identifier, config.product_name, config.deep_link_schemes};
}
}  // namespace

bool Shell::schemes_registered() const { return desktop::schemes_registered(scheme_owner(impl_->options.config)); }

void Shell::register_schemes() { desktop::register_schemes(scheme_owner(impl_->options.config), desktop::self_exe()); }

void Shell::open_url(const std::string& url) {
    const auto show = [this, url]() -> std::optional<std::string> {
        GError* error = nullptr;
        Window* main = window(impl_->options.config.window.label);
        GtkWindow* parent = main ? static_cast<WebWindow*>(main)->gtk() : nullptr;
        if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) return gerror_text(error);
        return std::nullopt;
    };
    // GTK belongs to the main thread; commands ask from task threads and wait for the answer.
    std::optional<std::string> failure;
    if (g_main_context_is_owner(g_main_context_default())) {
        failure = show();
    } else {
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = done->get_future();
        post_main([done, show] { done->set_value(show()); });
        try {
            if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                throw Error("cannot open " + url + ": the window did not answer");
            failure = answer.get();
        } catch (const std::future_error&) {
            throw Error("cannot open " + url + ": the window closed");
        }
    }
    if (failure) throw Error("cannot open " + url + ": " + *failure);
}

void Shell::open_path(const std::string& path) {
    GError* error = nullptr;
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) throw Error("cannot open " + path + ": " + gerror_text(error));
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error))
        throw Error("cannot open " + path + ": " + gerror_text(error));
}

std::optional<std::vector<std::string>> Shell::open_dialog(const OpenDialog& d) {
    Window* main = window(impl_->options.config.window.label);
    GtkWindow* parent = main ? static_cast<WebWindow*>(main)->gtk() : nullptr;
    GtkFileChooserNative* dialog =
        chooser(parent, d.title, d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                d.filters);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), d.multiple);
    if (!d.default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), d.default_path.c_str());
    std::optional<std::vector<std::string>> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        out.emplace();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            out->emplace_back(static_cast<char*>(f->data));
            if (!d.directory) impl_->readable.insert(out->back());
        }
        g_slist_free_full(files, g_free);
    }
    g_object_unref(dialog);
    return out;
}

std::optional<std::string> Shell::save_dialog(const SaveDialog& d) {
    Window* main = window(impl_->options.config.window.label);
    GtkWindow* parent = main ? static_cast<WebWindow*>(main)->gtk() : nullptr;
    GtkFileChooserNative* dialog = chooser(parent, d.title, GTK_FILE_CHOOSER_ACTION_SAVE, d.filters);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!d.default_path.empty()) {
        const size_t slash = d.default_path.rfind('/');
        if (slash == std::string::npos) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), d.default_path.c_str());
        } else {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), d.default_path.substr(0, slash + 1).c_str());
            if (slash + 1 < d.default_path.size())
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), d.default_path.substr(slash + 1).c_str());
        }
    }
    std::optional<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (name) {
            out = name.get();
            impl_->writable.insert(*out);
            impl_->readable.insert(*out);
        }
    }
    g_object_unref(dialog);
    return out;
}

}  // namespace pellumbrax::shell
