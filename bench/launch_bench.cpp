// needs: pb_app_window PkgConfig::CPP_HTTPLIB
// Launch to the library painted: the program started in its real window by WebKitWebDriver
// until the interface marks "pellumbrax-library-painted" (the frame after start-up has drawn
// the library), against the same program whose packed interface is a blank page that marks
// its first frame. Each launch gets fresh XDG folders, so no launch meets another through the
// single-instance socket. Needs a display (run under xvfb-run); the figure is the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.hpp"
#include "testing/itest/webdriver.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One launch: milliseconds from the session request (which starts the program) to the mark,
// both on the wall clock; a negative value when the page never marked.
double launch_ms(const std::string& program) {
    char tmpl[] = "/tmp/pb-launch-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    for (const char* sub : {"run", "data", "cache", "config"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

    const int port = pellumbrax::itest::free_port();
    const pid_t driver = pellumbrax::itest::spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)});
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    for (int i = 0; i < 200; ++i) {
        if (auto r = client.Get("/status"); r && r->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const json caps = {{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    const double start = now_ms();
    double result = -1;
    std::string session;
    if (auto r = client.Post("/session", caps.dump(), "application/json"); r) {
        const json answer = json::parse(r->body, nullptr, false);
        if (answer.contains("value") && answer["value"].contains("sessionId"))
            session = "/session/" + answer["value"]["sessionId"].get<std::string>();
    }
    const std::string script =
        "const m = performance.getEntriesByName('pellumbrax-library-painted')[0];"
        "return m ? performance.timeOrigin + m.startTime : null;";
    for (int i = 0; !session.empty() && i < 1000; ++i) {
        auto r = client.Post(session + "/execute/sync", json{{"script", script}, {"args", json::array()}}.dump(),
                             "application/json");
        if (r) {
            const json answer = json::parse(r->body, nullptr, false);
            if (answer.contains("value") && answer["value"].is_number()) {
                result = answer["value"].get<double>() - start;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!session.empty()) client.Delete(session);
    kill(driver, SIGTERM);
    waitpid(driver, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return result;
}

void run_launches(benchmark::State& state, const char* program) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    for (auto _ : state) {
        const double ms = launch_ms(program);
        if (ms < 0) {
            state.SkipWithError("the page never marked its first paint");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

void BM_LaunchBlankPage(benchmark::State& state) { run_launches(state, PB_BLANK_PROGRAM); }
void BM_LaunchToLibrary(benchmark::State& state) { run_launches(state, PB_PROGRAM); }

}  // namespace

// Five launches each, one iteration per repetition; the medians are compared.
BENCHMARK(BM_LaunchBlankPage)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchToLibrary)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double blank = reporter.times["BM_LaunchBlankPage"], library = reporter.times["BM_LaunchToLibrary"];
    if (blank > 0 && library > 0)
        std::printf("launch to the library painted / blank page (medians of 5): %.2fx (target <= 1.3x)\n",
                    library / blank);
    benchmark::Shutdown();
    return 0;
}
