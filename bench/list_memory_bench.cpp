// needs: pb_app
// Peak memory of list_projects: a fresh process opens a data directory as start-up does, lists
// its projects through the command table once and reports its peak resident size (VmHWM); once
// for an empty data directory and once for 100 stored projects of 1,000 cards. Each measurement
// runs in a child process of its own, so that building the data counts in neither.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "bench/documents.hpp"

namespace {
using namespace pellumbrax;
namespace fs = std::filesystem;

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int fill(const std::string& dir, int projects, int cards) {
    app::Application app;
    app.state = app::open_state(dir, "bench");
    for (int i = 0; i < projects; ++i)
        app.state->store.import(bench_documents::project(cards, 300, "bench-" + std::to_string(i)));
    app.tasks.shutdown();
    return 0;
}

int list(const std::string& dir) {
    app::Application app;
    app.state = app::open_state(dir, "bench");
    app::Outcome outcome = app::dispatch(app, "list_projects", nlohmann::json::object(), "main").wait();
    app.tasks.shutdown();
    if (!outcome.ok) return 1;
    std::printf("%ld\n", peak_kib());
    return 0;
}

// Runs this program with the arguments and returns what it printed.
std::string run_self(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        std::vector<char*> argv;
        std::string self = "/proc/self/exe";
        argv.push_back(self.data());
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child %s failed\n", args.front().c_str());
        std::exit(1);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "fill") return fill(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 3 && std::string(argv[1]) == "list") return list(argv[2]);

    std::string pattern = (fs::temp_directory_path() / "pb-list-memory-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    const std::string empty = (dir / "empty").string(), full = (dir / "full").string();
    run_self({"fill", empty, "0", "0"});
    run_self({"fill", full, "100", "1000"});
    const long base = std::atol(run_self({"list", empty}).c_str());
    const long peak = std::atol(run_self({"list", full}).c_str());
    fs::remove_all(dir);
    std::printf("list_projects peak RSS: empty data directory %ld KiB, 100 projects of 1,000 cards %ld KiB\n", base, peak);
    std::printf("list_projects/100x1000 peak / empty = %.3f\n", double(peak) / double(base));
    return 0;
}
