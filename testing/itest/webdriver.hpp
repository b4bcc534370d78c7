// A small W3C WebDriver client for the whole-program tests (app/window/itest, testing/itest):
// WebKitWebDriver started on a free port, one session whose browser is the program in its real
// window, and the scripts run in the page. Header-only; each test program includes it once.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" char** environ;

namespace pellumbrax::itest {

inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Starts a program with this process's environment plus `extra` ("NAME=value", overriding), in
// `cwd` when one is given; with `own_group`, as the leader of a process group of its own.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
                   const std::string& cwd = "", bool own_group = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto overridden = [&](const std::string& x) { return entry.starts_with(x.substr(0, x.find('=') + 1)); };
        if (std::none_of(extra.begin(), extra.end(), overridden)) envp.push_back(*e);
    }
    for (const auto& x : extra) envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (own_group) setpgid(0, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The exit status of a child, or -1 when it did not exit normally.
inline int wait_exit(pid_t pid) {
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder `/tmp/<prefix>-XXXXXX` holding a launch's runtime, data, cache and config
// folders, made this process's XDG folders (the program keys its single-instance socket and
// its data, WebKit its caches, by them), with no data-directory override. Returns the folder.
inline std::filesystem::path fresh_home(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    const fs::path home = mkdtemp(pattern.data());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    for (const char* sub : {"data", "cache", "config"}) fs::create_directories(home / sub);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    for (const char* name : {"PELLUMBRAX_DATA_DIR", "VOSTREL_DATA_DIR", "QUORVANE_DATA_DIR"}) unsetenv(name);
    return home;
}

template <class Done>
bool eventually(Done done, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// WebKitWebDriver and one session running `program --automation`. The driver leads a process
// group of its own, the program it starts included; the group ends with this object.
class WebDriver {
public:
    using json = nlohmann::json;

    explicit WebDriver(const std::string& program) {
        port_ = free_port();
        driver_ = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, {}, "", true);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(120, 0);
        for (int i = 0; i < 200; ++i) {
            if (auto r = client_->Get("/status"); r && r->status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
        const json session = post("/session", caps);
        if (session.contains("value") && session["value"].contains("sessionId")) {
            session_ = "/session/" + session["value"]["sessionId"].get<std::string>();
            post(session_ + "/timeouts", {{"script", 60000}});
        } else {
            failure_ = session.dump();
        }
    }
    ~WebDriver() {
        close_session();
        if (driver_ > 0) {
            kill(-driver_, SIGTERM);
            waitpid(driver_, nullptr, 0);
        }
    }

    // Ends the session, which closes the program (it may take a moment to exit).
    void close_session() {
        if (client_ && !session_.empty()) client_->Delete(session_);
        session_.clear();
    }
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    bool started() const { return !session_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& session() const { return session_; }  // "/session/<id>"

    json post(const std::string& path, const json& body) {
        auto r = client_->Post(path, body.dump(), "application/json");
        if (!r) return json{{"error", "no answer"}};
        return json::parse(r->body);
    }

    json get(const std::string& path) {
        auto r = client_->Get(path);
        if (!r) return json{{"error", "no answer"}};
        return json::parse(r->body);
    }

    json run_sync(const std::string& body) {
        return post(session_ + "/execute/sync", {{"script", body}, {"args", json::array()}})["value"];
    }
    // Runs an asynchronous script whose last argument is the callback; returns what it passed.
    json run_async(const std::string& body) {
        return post(session_ + "/execute/async", {{"script", body}, {"args", json::array()}})["value"];
    }
    // Waits until the expression gives something other than null or "".
    json wait_for(const std::string& expression) {
        json value;
        for (int i = 0; i < 300; ++i) {
            value = run_sync("return " + expression + ";");
            if (!value.is_null() && value != "") return value;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return value;
    }
    // A promise-valued expression: {"ok": value} or {"err": reason}.
    json call(const std::string& expression) {
        return run_async("const done = arguments[arguments.length - 1];"
                         "Promise.resolve().then(() => " + expression + ").then("
                         "v => done({ok: v === undefined ? null : v}), e => done({err: e}));");
    }

private:
    int port_ = 0;
    pid_t driver_ = -1;
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
    std::string failure_;
};

}  // namespace pellumbrax::itest
