// The program in its real window, driven over W3C WebDriver by WebKitWebDriver: the start page,
// the rendered product name, the IPC road for JSON and raw-bytes calls, the shell's refusals,
// events, screenshots, the hand-over of a second launch, one instance per data directory, and a
// minute left open before it is driven.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"
#include "testing/itest/webdriver.hpp"
#include "app/window/itest/x_focus.hpp"

namespace {

using nlohmann::json;
using pellumbrax::itest::eventually;
using pellumbrax::itest::spawn;
namespace fs = std::filesystem;

// Whether something listens on the Unix socket at `path`.
bool listening(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return up;
}

// The identifier a data-directory override runs under: the fingerprint is the SHA-256 of the
// absolute path's JSON string form.
std::string profile_identifier(const fs::path& absolute) {
    return "app.quorvane.reader.profile-" + pellumbrax::crypto::sha256_hex(json(absolute.string()).dump()).substr(0, 16);
}

// A stand-in for the desktop portal's settings on the session bus: answers the colour scheme and
// announces changes of it.
class FakePortal {
public:
    explicit FakePortal(std::uint32_t scheme) : scheme_(scheme) {
        thread_ = std::thread([this] { serve(); });
        while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakePortal() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() const { return owned_; }
    void change(std::uint32_t scheme) {
        scheme_ = scheme;
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(scheme)),
                                      nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        if (std::string_view(method) != "Read") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_.load()))));
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_) {
            static const char xml[] =
                "<node><interface name='org.freedesktop.portal.Settings'>"
                "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='v' direction='out'/></method>"
                "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
                "</interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) {
                std::uint32_t code = 0;
                g_variant_get(reply, "(u)", &code);
                owned_ = code == 1;
                g_variant_unref(reply);
            }
            loop_ = g_main_loop_new(context, FALSE);
        }
        ready_ = true;
        if (loop_) g_main_loop_run(loop_);
        if (loop_) g_main_loop_unref(loop_);
        if (bus_) g_object_unref(bus_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::atomic<std::uint32_t> scheme_;
    std::atomic<bool> ready_{false};
    bool owned_ = false;
    GDBusConnection* bus_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

class Window : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (std::string_view(testing::UnitTest::GetInstance()->current_test_info()->name()) ==
            "FollowsTheSystemColourScheme") {
            portal_ = std::make_unique<FakePortal>(1);  // the desktop prefers dark
            if (!portal_->owned()) GTEST_SKIP() << "another portal owns the session bus name";
        }
        home_ = pellumbrax::itest::fresh_home("pb-window");
        if (!profile_.empty()) setenv("PELLUMBRAX_DATA_DIR", (home_ / profile_).c_str(), 1);
        driver_ = std::make_unique<pellumbrax::itest::WebDriver>(PB_PROGRAM);
        ASSERT_TRUE(driver_->started()) << driver_->failure();
        session_ = driver_->session();
    }

    // The single-instance socket of the program the session started.
    fs::path socket_path() const {
        return home_ / "run" / ((profile_.empty() ? "app.quorvane.reader" : profile_identifier(home_ / profile_)) + ".sock");
    }

    // The program keeps listening on its single-instance socket while it lives.
    bool program_running() const { return listening(socket_path()); }

    void TearDown() override {
        if (driver_) driver_->close_session();
        // Closing the session ends the program; wait for it so no test sees another's window.
        for (int i = 0; i < 200 && !home_.empty() && program_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        driver_.reset();
        if (!home_.empty()) fs::remove_all(home_);
        unsetenv("PELLUMBRAX_DATA_DIR");
    }

    json post(const std::string& path, const json& body) { return driver_->post(path, body); }
    json get(const std::string& path) { return driver_->get(path); }
    json run_async(const std::string& body) { return driver_->run_async(body); }
    json run_sync(const std::string& body) { return driver_->run_sync(body); }
    // Waits for the page to show something; the interface renders after its first call returns.
    json wait_for(const std::string& expression) { return driver_->wait_for(expression); }
    json call(const std::string& expression) { return driver_->call(expression); }

    std::unique_ptr<FakePortal> portal_;
    std::string profile_;  // a folder of home_ given as the data-directory override, or none
    fs::path home_;
    std::unique_ptr<pellumbrax::itest::WebDriver> driver_;
    std::string session_;  // "/session/<id>"
};

// The number of projects the page lists, once the list arrived.
const std::string projects_shown =
    "document.getElementById('project-list') ? String(document.querySelectorAll('#project-list li').length) : ''";

TEST_F(Window, ShowsTheInterfaceAndAnswersCalls) {
    EXPECT_EQ(wait_for("document.readyState === 'complete' ? document.title : ''"), "Pellumbrax");
    EXPECT_EQ(get(session_ + "/title")["value"], "Pellumbrax");
    EXPECT_EQ(wait_for("document.getElementById('product-name')?.textContent"), "Pellumbrax");
    // A fresh data directory: the interface lists no project.
    EXPECT_EQ(wait_for(projects_shown), "0");

    const std::string b = "window.__PELLUMBRAX__";
    EXPECT_EQ(call(b + ".invoke('Ask ', {question: 'x'})"), (json{{"err", "Command Ask  not found"}}));
    // Raw bytes travel by POST to the app's own origin, allowed by the security policy; they reach
    // the command, which asks for a session before it sends anything.
    EXPECT_EQ(call(b + ".invoke('upload_chat_background', new Uint8Array([137, 80, 78, 71]))"),
              (json{{"err", "UNAUTHENTICATED"}}));

    // The shell's own operations: granted ones answer, the rest are refused.
    EXPECT_EQ(call(b + ".shell('app.name')"), (json{{"ok", "Pellumbrax"}}));
    EXPECT_EQ(call(b + ".shell('window.title')"), (json{{"ok", "Pellumbrax"}}));
    EXPECT_EQ(call(b + ".shell('window.inner_size')"), (json{{"ok", {{"height", 860}, {"width", 1320}}}}));
    // The window cannot be made smaller than its minimum inner size.
    post(session_ + "/window/rect", {{"width", 400}, {"height", 300}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const json small = call(b + ".shell('window.inner_size')");
    EXPECT_GE(small["ok"]["width"].get<int>(), 760) << small.dump();
    EXPECT_GE(small["ok"]["height"].get<int>(), 560) << small.dump();
    for (const char* op : {"window.close", "window.minimize", "window.set_size"})
        EXPECT_EQ(call(b + ".shell('" + op + "')"),
                  (json{{"err", std::string("shell operation `") + op + "` is not allowed"}}));
    // Options beside a bytes payload keep every character through the POST's query.
    EXPECT_EQ(call(b + ".shell('fs.write_file', new Uint8Array([1]), {path: '/tmp/a&b=c %2F+é'})"),
              (json{{"err", "file access outside the files chosen in a dialog: /tmp/a&b=c %2F+é"}}));
    EXPECT_EQ(call(b + ".shell('fs.read_text_file', {path: '/etc/hostname'})"),
              (json{{"err", "file access outside the files chosen in a dialog: /etc/hostname"}}));

    // The interface may choose the theme over the system's; the page's colour scheme follows.
    EXPECT_EQ(call(b + ".shell('window.set_theme', {theme: 'dark'})"), (json{{"ok", nullptr}}));
    EXPECT_EQ(call(b + ".shell('window.theme')"), (json{{"ok", "dark"}}));
    EXPECT_EQ(wait_for("matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : ''"), "dark");
    EXPECT_EQ(call(b + ".shell('window.set_theme', {theme: 'light'})"), (json{{"ok", nullptr}}));
    EXPECT_EQ(wait_for("matchMedia('(prefers-color-scheme: dark)').matches ? '' : 'light'"), "light");
    EXPECT_EQ(call(b + ".shell('window.set_theme', {theme: 'purple'})"), (json{{"err", "unknown theme purple"}}));

    // A global event reaches the listeners of the page.
    EXPECT_EQ(run_async("const done = arguments[arguments.length - 1];"
                        "const stop = " + b + ".listen('pellumbrax-test', p => { stop(); done(p); });" +
                        b + ".emit('pellumbrax-test', {n: 1});"),
              (json{{"n", 1}}));

    // The app's origin: a policy with the script hashes on the page, 404 for unknown paths.
    const json policy = call("fetch('/index.html').then(r => r.headers.get('content-security-policy'))");
    ASSERT_TRUE(policy["ok"].is_string()) << policy.dump();
    const std::string text = policy["ok"];
    EXPECT_EQ(text.rfind("default-src 'self'; connect-src ipc: pellumbrax://localhost; ", 0), 0u) << text;
    EXPECT_NE(text.find("; script-src 'self' 'sha256-"), std::string::npos) << text;
    EXPECT_EQ(call("fetch('/INDEX.html').then(r => r.status)"), (json{{"ok", 404}}));
    EXPECT_EQ(call("fetch('/assets/').then(r => r.status)"), (json{{"ok", 404}}));
    EXPECT_EQ(run_sync("return window.isSecureContext && !!crypto.subtle;"), true);

    // A second launch is handed to this instance and ends at once.
    const pid_t second = spawn({PB_PROGRAM, "pellumbrax://account/complete?code=c&state=s"});
    int status = -1;
    waitpid(second, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(run_sync("return document.title;"), "Pellumbrax");  // the window is still there
}

TEST_F(Window, AReloadedPageKeepsWorking) {
    EXPECT_EQ(wait_for(projects_shown), "0");
    run_sync("location.reload(); return null;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(wait_for(projects_shown), "0");
    EXPECT_EQ(call("window.__PELLUMBRAX__.invoke('get-settings')"),
              (json{{"err", "Command get-settings not found"}}));
}

TEST_F(Window, FollowsTheSystemColourScheme) {
    const std::string dark = "matchMedia('(prefers-color-scheme: dark)').matches";
    const std::string theme = "document.documentElement.dataset.theme";
    EXPECT_EQ(wait_for(dark + " ? 'dark' : ''"), "dark");
    // With no stored choice the interface's theme follows the desktop, live.
    EXPECT_EQ(wait_for(theme + " === 'dark' ? 'dark' : ''"), "dark");
    portal_->change(2);  // the desktop switches to light
    EXPECT_EQ(wait_for(dark + " ? '' : 'light'"), "light");
    EXPECT_EQ(wait_for(theme + " === 'light' ? 'light' : ''"), "light");
    // A choice of the interface wins over the system's until it is withdrawn.
    EXPECT_EQ(call("window.__PELLUMBRAX__.shell('window.set_theme', {theme: 'dark'})"), (json{{"ok", nullptr}}));
    portal_->change(2);
    EXPECT_EQ(wait_for(dark + " ? 'dark' : ''"), "dark");
    EXPECT_EQ(call("window.__PELLUMBRAX__.shell('window.set_theme', {theme: null})"), (json{{"ok", nullptr}}));
    EXPECT_EQ(wait_for(dark + " ? '' : 'light'"), "light");
}

// The program left open for a minute before it is driven: nothing that runs meanwhile (WebKit's
// own timers and collections included) may end it. Registered as a test of its own.
TEST_F(Window, StaysUpForAMinuteThenAnswers) {
    EXPECT_EQ(wait_for("document.getElementById('product-name')?.textContent"), "Pellumbrax");
    const auto start = std::chrono::steady_clock::now();
    for (auto open = std::chrono::seconds(0); open < std::chrono::seconds(60);
         open = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)) {
        ASSERT_TRUE(program_running()) << "the program ended after " << open.count() << " s";
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(call("window.__PELLUMBRAX__.invoke('list_projects').then(l => l.length)"), (json{{"ok", 0}}));
    EXPECT_EQ(wait_for(projects_shown), "0");
    EXPECT_EQ(call("window.__PELLUMBRAX__.shell('app.version')"), (json{{"ok", "0.1.10"}}));
    EXPECT_TRUE(program_running());
}

// A PNG decoded to pixels; empty when the bytes are not a PNG.
struct Image {
    int width = 0, height = 0;
    bool varied = false;  // more than one colour: something was drawn
};

Image decode_png(const std::string& png) {
    Image image;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return image;
    const bool decoded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
        image.width = gdk_pixbuf_get_width(pixbuf);
        image.height = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        for (int y = 0; y < image.height && !image.varied; ++y)
            for (int x = 0; x < image.width && !image.varied; ++x)
                image.varied = !std::equal(pixels, pixels + 3, pixels + y * stride + x * channels);
    }
    g_object_unref(loader);
    return image;
}

// The window as WebDriver sees it, kept as an artefact of the build: a PNG of the window's inner
// size showing the rendered interface.
TEST_F(Window, TakesAScreenshotOfTheWindow) {
    EXPECT_EQ(wait_for("document.getElementById('product-name')?.textContent"), "Pellumbrax");
    const json size = call("window.__PELLUMBRAX__.shell('window.inner_size')")["ok"];
    ASSERT_TRUE(size.is_object()) << size.dump();

    // The first frames after the page built itself may not be painted yet.
    std::string png;
    Image image;
    ASSERT_TRUE(eventually([&] {
        const json shot = get(session_ + "/screenshot")["value"];
        if (!shot.is_string()) return false;
        png = pellumbrax::crypto::base64_decode(shot.get<std::string>()).value_or("");
        image = decode_png(png);
        return image.varied;
    })) << "no screenshot showed the interface";
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.width, size["width"].get<int>());
    EXPECT_EQ(image.height, size["height"].get<int>());

    const fs::path artifacts = PB_ARTIFACTS;
    fs::create_directories(artifacts);
    std::FILE* out = std::fopen((artifacts / "window.png").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::fwrite(png.data(), 1, png.size(), out), png.size());
    std::fclose(out);
}

// The session's program runs with a data-directory override.
class Profiles : public Window {
protected:
    Profiles() { profile_ = "profile-a"; }

    // Whether the window of the session's program has the input focus, as the shell reports it.
    bool focused() { return call("window.__PELLUMBRAX__.shell('window.is_focused')") == json{{"ok", true}}; }
};

TEST_F(Profiles, RunOneInstancePerDataDirectory) {
    const fs::path a = home_ / profile_, b = home_ / "profile-b";
    EXPECT_EQ(wait_for(projects_shown), "0");
    // The override is the data directory; the identifier, and so the lock, is the profile's own.
    EXPECT_TRUE(fs::exists(a / "quorvane.db"));
    EXPECT_FALSE(fs::exists(home_ / "data" / "app.quorvane.reader" / "quorvane.db"));
    EXPECT_TRUE(listening(socket_path())) << socket_path();
    EXPECT_FALSE(fs::exists(home_ / "run" / "app.quorvane.reader.sock"));

    // Take the focus away from the window, so the hand-over's focusing shows.
    ASSERT_TRUE(pellumbrax::itest::drop_input_focus());
    ASSERT_TRUE(eventually([&] { return !focused(); }));

    // A second launch with the same override is handed to the running instance and ends at once;
    // the running instance brings its window forward.
    const pid_t second = spawn({PB_PROGRAM});
    int status = -1;
    waitpid(second, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(eventually([&] { return focused(); }));
    EXPECT_EQ(run_sync("return document.title;"), "Pellumbrax");

    // Another override is another application: it runs beside the first with its own store.
    const pid_t other = spawn({PB_PROGRAM}, {"PELLUMBRAX_DATA_DIR=" + b.string()});
    const fs::path other_socket = home_ / "run" / (profile_identifier(b) + ".sock");
    EXPECT_TRUE(eventually([&] { return listening(other_socket) && fs::exists(b / "quorvane.db"); }));
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the second profile ended";
    EXPECT_TRUE(program_running());
    EXPECT_EQ(run_sync("return document.title;"), "Pellumbrax");
    EXPECT_NE(profile_identifier(a), profile_identifier(b));
    kill(other, SIGTERM);
    waitpid(other, &status, 0);
}

}  // namespace
