// The application shell on GTK 3 and WebKitGTK 4.1: the window "main" showing the embedded
// interface from the app's own secure scheme, the IPC bridge, and the services beside it
// (single instance, file dialogs, file access for the interface, opener, deep links).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/assets.hpp"
#include "platform/shell/config.hpp"
#include "platform/shell/ipc.hpp"
#include "platform/shell/single_instance.hpp"

namespace pellumbrax::shell {

class Shell;

// A window of the shell, found by its label. Main thread only.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "json", "md"
};

struct OpenDialog {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
    std::string default_path;
};

struct SaveDialog {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_path;  // a folder, a file name, or both
};

struct ShellOptions {
    Config config;
    const AssetTable* assets = nullptr;
    std::vector<std::string> args;  // this launch's arguments, the program path first
    std::string cwd;                // this launch's working directory
    bool automation = false;        // let WebKitWebDriver drive the window
    Dispatcher dispatcher;          // every command of the interface; main thread
    // A later launch's arguments and working directory, on the main thread, after its deep link
    // (if any) reached the deep-link listeners.
    std::function<void(Shell&, const Launch&)> on_second_launch;
    // Runs once on the main thread after the window "main" exists, before any command is
    // served; an exception ends start-up.
    std::function<void(Shell&)> setup;
};

class Shell {
public:
    // Assembles the services in order: single instance, file dialogs, file access, opener, deep
    // links. Returns nullptr when the launch was handed to the running instance. Throws Error
    // when the shell cannot be built.
    static std::unique_ptr<Shell> build(ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the event loop until the last window closes; returns the exit status.
    int run();

    const Config& config() const;
    const AssetTable& assets() const;
    Window* window(std::string_view label);          // main thread
    void post(std::function<void()> task);           // any thread: run on the main thread
    void emit(std::string_view event, const nlohmann::json& payload);  // any thread, all windows
    void emit_raw(std::string_view event, std::string compact_json);  // the same, payload as written

    // Deep links: the link this process was started with, and listeners for links that arrive
    // while it runs (also those of second launches). Main thread.
    const std::optional<std::string>& start_deep_link() const;
    void on_deep_link(std::function<void(const std::string&)> listener);
    // Whether every scheme is handled by this program's desktop entry; writing that entry.
    bool schemes_registered() const;
    void register_schemes();  // throws Error

    // Opener: web addresses and files with the desktop's default handler. Throws Error.
    void open_url(const std::string& url);
    void open_path(const std::string& path);

    // File dialogs (modal, main thread): nullopt when cancelled. A picked file becomes readable
    // (open) or writable (save) through the interface's file access.
    std::optional<std::vector<std::string>> open_dialog(const OpenDialog& dialog);
    std::optional<std::string> save_dialog(const SaveDialog& dialog);

    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellumbrax::shell
