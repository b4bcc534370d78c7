// needs: pb_app pb_app_window PkgConfig::CPP_HTTPLIB
// Launch to the library painted: the program started in its real window by WebKitWebDriver
// until the interface marks "pellumbrax-library-painted" (the frame after start-up has drawn
// the library), against the same program whose packed interface is a blank page that marks
// its first frame. Both open the same data directory: an empty library, then one of 100
// projects. The two programs take turns, round after round (the order swapped every round),
// so a machine whose load drifts weighs on both alike; the figures are the ratio of the medians
// and the median of each round's own ratio.
//
// In the interface's window, once the library is painted and a second has passed, the first
// opening of two views kept in files of their own is timed from the click until the frame that
// shows them has been drawn (the next frame has begun): the settings dialog, then the MCP
// directory from it.
//
// Each launch gets fresh XDG folders and a fresh copy of the data directory, so no launch
// meets another through the single-instance socket or finds what another stored. The graphics
// driver's shader cache is kept, as on any desktop after the program's first launches: untimed
// launches of each program and library fill it. Without a graphics device Mesa's
// software rasteriser compiles every shader the compositor needs with LLVM, hundreds of
// milliseconds for each new kind of layer; PB_LAUNCH_COLD=1 measures that first launch on the
// machine instead (no shader cache). Needs a display (run under xvfb-run).
// Usage: launch_bench [rounds] (7 when not given); PB_LAUNCH_TRACE=1 also prints each launch's
// page timeline (the document's load, the marks; the "launch-bench" marks split a view's first
// opening into the click, the view in the page, its frame and the next frame).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "bench/documents.hpp"
#include "testing/itest/webdriver.hpp"

namespace {

using namespace pellumbrax;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int library_projects = 100;
constexpr int cards_per_project = 30;
// Untimed rounds of launches of each program and library before the timed rounds, until a whole
// round adds nothing to the graphics driver's shader cache: a launch's web process is ended with
// its session before the cache has taken all it compiled, so each of the first launches still
// leaves some compiling to the next (two rounds were not enough: the cache grew in the third and
// fourth). Bounded, so that a driver which stores something every launch does not hold the run.
constexpr int most_filling_rounds = 8;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A data directory holding `projects` stored projects, written once through the store as the
// program writes them; every launch gets a copy.
fs::path make_library(const fs::path& dir, int projects) {
    fs::create_directories(dir);
    app::Application app;
    app.state = app::open_state(dir.string(), "bench");
    for (int i = 0; i < projects; ++i)
        app.state->store.import(bench_documents::project(cards_per_project, 300, "bench-" + std::to_string(i)));
    app.tasks.shutdown();
    return dir;
}

// The shader cache's files and bytes: a round that leaves both as they were compiled nothing new.
std::pair<size_t, uintmax_t> cache_size(const fs::path& dir) {
    std::pair<size_t, uintmax_t> size{0, 0};
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(dir, e); !e && it != fs::recursive_directory_iterator();
         it.increment(e))
        if (it->is_regular_file(e)) {
            ++size.first;
            size.second += it->file_size(e);
        }
    return size;
}

struct Launch {
    double painted = -1;    // ms from the session request to the mark; negative when it never came
    double settings = -1;   // ms from the click to the frame showing the settings dialog
    double directory = -1;  // ms from the click to the frame showing the MCP directory
};

// Clicks `button` and answers the milliseconds until the frame after the one that first holds
// `shown` begins, or -1 when either is missing or it takes more than ten seconds.
std::string click_until(const std::string& button, const std::string& shown) {
    return "const done = arguments[arguments.length - 1];"
           "const button = document.querySelector(" + json(button).dump() + ");"
           "if (!button) return done(-1);"
           "const shown = () => document.querySelector(" + json(shown).dump() + ");"
           "const start = performance.now();"
           "let finished = false;"
           "const finish = () => { if (finished) return; finished = true; performance.mark('launch-bench shown');"
           "  requestAnimationFrame(() => { performance.mark('launch-bench frame'); requestAnimationFrame(() => { performance.mark('launch-bench next frame'); done(performance.now() - start); }); }); };"
           "const watch = new MutationObserver(() => { if (shown()) { watch.disconnect(); finish(); } });"
           "watch.observe(document.body, {childList: true, subtree: true});"
           "setTimeout(() => { watch.disconnect(); done(-1); }, 10000);"
           "performance.mark('launch-bench click'); button.click();"
           "if (shown()) { watch.disconnect(); finish(); }";
}

// The page's timeline as lines: its document's load, its marks and first paint, each in ms from
// the session request.
void print_trace(httplib::Client& client, const std::string& session, const std::string& label, double start) {
    const std::string script =
        "const o = performance.timeOrigin, n = performance.getEntriesByType('navigation')[0];"
        "const out = [['navigation', o + n.startTime], ['response end', o + n.responseEnd],"
        "  ['DOMContentLoaded', o + n.domContentLoadedEventEnd], ['load', o + n.loadEventEnd]];"
        "for (const m of performance.getEntriesByType('mark')) out.push([m.name, o + m.startTime]);"
        "for (const p of performance.getEntriesByType('paint')) out.push([p.name, o + p.startTime]);"
        "return out;";
    auto r = client.Post(session + "/execute/sync", json{{"script", script}, {"args", json::array()}}.dump(),
                         "application/json");
    if (!r) return;
    const json answer = json::parse(r->body, nullptr, false);
    if (!answer.contains("value") || !answer["value"].is_array()) return;
    std::vector<std::pair<double, std::string>> lines;
    for (const auto& e : answer["value"])
        if (e.is_array() && e.size() == 2 && e[1].is_number()) lines.emplace_back(e[1].get<double>() - start, e[0]);
    std::sort(lines.begin(), lines.end());
    std::printf("-- %s (session requested at %.1f)\n", label.c_str(), start);
    for (const auto& [at, what] : lines) std::printf("%9.1f ms  %s\n", at, what.c_str());
}

Launch launch(const std::string& program, const fs::path& library, const fs::path& shaders, bool views,
              const std::string& label) {
    char tmpl[] = "/tmp/pb-launch-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    for (const char* sub : {"run", "data", "cache", "config"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::copy(library, home / "library", fs::copy_options::recursive);
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (home / "run").string(),       "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),      "XDG_CONFIG_HOME=" + (home / "config").string(),
        "PELLUMBRAX_DATA_DIR=" + (home / "library").string(),
        shaders.empty() ? "MESA_SHADER_CACHE_DISABLE=true" : "MESA_SHADER_CACHE_DISABLE=false",
    };
    if (!shaders.empty()) env.push_back("MESA_SHADER_CACHE_DIR=" + shaders.string());

    const int port = itest::free_port();
    const pid_t driver = itest::spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env, "", true);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    for (int i = 0; i < 200; ++i) {
        if (auto r = client.Get("/status"); r && r->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const json caps = {{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    const double start = now_ms();
    Launch result;
    std::string session;
    if (auto r = client.Post("/session", caps.dump(), "application/json"); r) {
        const json answer = json::parse(r->body, nullptr, false);
        if (answer.contains("value") && answer["value"].contains("sessionId"))
            session = "/session/" + answer["value"]["sessionId"].get<std::string>();
    }
    const auto run = [&](const std::string& path, const std::string& script) {
        auto r = client.Post(session + path, json{{"script", script}, {"args", json::array()}}.dump(),
                             "application/json");
        if (!r) return json();
        const json answer = json::parse(r->body, nullptr, false);
        return answer.contains("value") ? answer["value"] : json();
    };
    const std::string painted =
        "const m = performance.getEntriesByName('pellumbrax-library-painted')[0];"
        "return m ? performance.timeOrigin + m.startTime : null;";
    for (int i = 0; !session.empty() && i < 1000; ++i) {
        if (const json at = run("/execute/sync", painted); at.is_number()) {
            result.painted = at.get<double>() - start;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.painted >= 0 && views) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        client.Post(session + "/timeouts", json{{"script", 30000}}.dump(), "application/json");
        const std::string settings = ".sidebar-footer .sidebar-button:has(> .lucide-settings):not(:disabled)";
        if (const json ms = run("/execute/async", click_until(settings, "dialog[open].settings-dialog .mcp-section-actions"));
            ms.is_number())
            result.settings = ms.get<double>();
        // A person reads the dialog before going on to the directory.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (const json ms = run("/execute/async", click_until(".mcp-section-actions .button:first-child", ".mcp-browser"));
            ms.is_number())
            result.directory = ms.get<double>();
    }
    if (std::getenv("PB_LAUNCH_TRACE") && !session.empty()) print_trace(client, session, label, start);
    if (!session.empty()) client.Delete(session);
    itest::end_group(driver);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char tmpl[] = "/tmp/pb-launch-libraries-XXXXXX";
    const fs::path libraries = mkdtemp(tmpl);
    struct Size {
        const char* name;
        fs::path library;
        std::vector<double> blank, interface, settings, directory;
    };
    std::vector<Size> sizes = {{"empty library", make_library(libraries / "empty", 0), {}, {}, {}, {}},
                               {"100 projects", make_library(libraries / "full", library_projects), {}, {}, {}, {}}};
    const bool cold = std::getenv("PB_LAUNCH_COLD") != nullptr;
    const fs::path shaders = cold ? fs::path() : libraries / "shader-cache";
    if (!cold) fs::create_directories(shaders);
    bool failed = false;
    // A round 0 or below fills the shader cache and is not counted.
    const auto run_round = [&](int round) {
        for (Size& size : sizes) {
            for (int turn = 0; turn < 2 && !failed; ++turn) {
                const bool blank = (turn == 0) == (round % 2 == 1);
                const std::string label = std::string(blank ? "blank page, " : "interface, ") + size.name +
                                          (round > 0 ? ", round " + std::to_string(round) : ", filling the cache");
                const char* program = blank ? PB_BLANK_PROGRAM : PB_PROGRAM;
                Launch l = launch(program, size.library, shaders, !blank, label);
                if (l.painted < 0) {
                    // Said, and tried once more, so that one lost launch does not end the run.
                    std::fprintf(stderr, "%s: the page never marked its first paint; once more\n", label.c_str());
                    l = launch(program, size.library, shaders, !blank, label);
                }
                if (l.painted < 0) {
                    std::fprintf(stderr, "%s: the page never marked its first paint\n", label.c_str());
                    failed = true;
                    break;
                }
                std::printf("%-44s %7.1f ms", label.c_str(), l.painted);
                if (!blank) std::printf("   settings %6.1f ms   MCP directory %6.1f ms", l.settings, l.directory);
                std::printf("\n");
                std::fflush(stdout);
                if (round <= 0) continue;
                (blank ? size.blank : size.interface).push_back(l.painted);
                if (!blank) {
                    size.settings.push_back(l.settings);
                    size.directory.push_back(l.directory);
                }
            }
        }
    };
    if (!cold) {
        int filling = 0;
        for (bool added = true; added && filling < most_filling_rounds && !failed;) {
            const auto before = cache_size(shaders);
            run_round(0);
            ++filling;
            added = cache_size(shaders) != before;
        }
        if (!failed) std::printf("shader cache filled by %d untimed rounds\n", filling);
    }
    for (int round = 1; round <= rounds && !failed; ++round) run_round(round);
    std::error_code ignored;
    fs::remove_all(libraries, ignored);
    if (failed) return 1;
    std::vector<double> settings, directory;
    for (const Size& size : sizes) {
        const double blank = median(size.blank), interface = median(size.interface);
        // Each round's own ratio too: the two launches of a round met the same load.
        std::vector<double> each;
        for (size_t i = 0; i < size.blank.size() && i < size.interface.size(); ++i)
            each.push_back(size.interface[i] / size.blank[i]);
        std::printf("launch to the library painted / blank page, %s%s (medians of %d alternated rounds): "
                    "%.1f / %.1f ms = %.2fx; median of the rounds' ratios %.2fx (target <= 1.3x)\n",
                    size.name, cold ? ", no shader cache" : "", rounds, interface, blank, interface / blank,
                    median(each));
        settings.insert(settings.end(), size.settings.begin(), size.settings.end());
        directory.insert(directory.end(), size.directory.begin(), size.directory.end());
    }
    const auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    const auto missing = [](const std::vector<double>& v) { return std::any_of(v.begin(), v.end(), [](double x) { return x < 0; }); };
    std::printf("first opening of the settings dialog, click to frame (median / worst of %zu): %.1f / %.1f ms%s "
                "(target <= 150 ms)\n",
                settings.size(), median(settings), worst(settings), missing(settings) ? ", some never shown" : "");
    std::printf("first opening of the MCP directory, click to frame (median / worst of %zu): %.1f / %.1f ms%s "
                "(target <= 150 ms)\n",
                directory.size(), median(directory), worst(directory), missing(directory) ? ", some never shown" : "");
    return 0;
}
