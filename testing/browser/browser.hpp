// The stand-in browser for whole-program tests: `pellumbrax-browser` registered as the desktop's
// default handler of web addresses in a run's own XDG folders, so that every address the program
// opens (gtk_show_uri and GIO look there) reaches it instead of a real browser.
//
//   testing::register_browser({config_home, data_home, PB_BINARY_DIR "/pellumbrax-browser", log});
//   ... the program, started with XDG_CONFIG_HOME=config_home and XDG_DATA_HOME=data_home, opens
//   an address ...
//   testing::opened_addresses(log)        // every address, in order
//
// The program `pellumbrax-browser --log FILE [--follow PROGRAM] URL` appends one JSON line
// {"opened":URL} to FILE. With --follow it also loads the address as a browser would, but only
// on this computer (http://127.0.0.1, localhost, [::1]; anything else is only logged): it follows
// redirects (at most 10, each logged as {"redirect":URL}), and a redirect to an address that is
// not http or https (a deep link) is logged as {"handedOver":URL} and given to PROGRAM as its one
// argument, the way a browser hands a link of the application's scheme to the application.
// PROGRAM runs with the browser's environment and is waited for (at most 60 s).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellumbrax::testing {

struct BrowserRegistration {
    std::filesystem::path config_home;  // XDG_CONFIG_HOME of the run: gets mimeapps.list
    std::filesystem::path data_home;    // XDG_DATA_HOME of the run: gets applications/<entry>.desktop
    std::filesystem::path program;      // the pellumbrax-browser program
    std::filesystem::path log;          // where it writes what it was asked to open
    std::filesystem::path follow;       // empty: only log; otherwise the program deep links go to
};

inline constexpr const char* browser_entry = "pellumbrax-test-browser.desktop";

// Writes the desktop entry and makes it the default for http, https and HTML.
inline void register_browser(const BrowserRegistration& r) {
    std::filesystem::create_directories(r.config_home);
    std::filesystem::create_directories(r.data_home / "applications");
    std::string exec = "\"" + r.program.string() + "\" --log \"" + r.log.string() + "\"";
    if (!r.follow.empty()) exec += " --follow \"" + r.follow.string() + "\"";
    std::ofstream(r.data_home / "applications" / browser_entry)
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << exec
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n";
    std::ofstream(r.config_home / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=" << browser_entry << "\nx-scheme-handler/https=" << browser_entry
        << "\ntext/html=" << browser_entry << "\n";
}

// The log's lines as JSON values, in order (none when it does not exist yet).
inline std::vector<nlohmann::json> browser_log(const std::filesystem::path& log) {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The addresses the browser was asked to open.
inline std::vector<std::string> opened_addresses(const std::filesystem::path& log) {
    std::vector<std::string> out;
    for (const nlohmann::json& line : browser_log(log))
        if (line.contains("opened")) out.push_back(line["opened"]);
    return out;
}

// Waits until the log holds `count` lines of the kind ("opened", "redirect", "handedOver");
// throws std::runtime_error naming what it waited for.
inline std::vector<nlohmann::json> wait_for_browser(const std::filesystem::path& log, const std::string& kind,
                                                    std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<nlohmann::json> lines;
        for (const nlohmann::json& line : browser_log(log))
            if (line.contains(kind)) lines.push_back(line);
        if (lines.size() >= count) return lines;
        if (std::chrono::steady_clock::now() >= until)
            throw std::runtime_error("the stand-in browser did not log " + std::to_string(count) + " \"" + kind + "\" lines");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace pellumbrax::testing
