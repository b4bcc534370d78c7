// pellumbrax-browser: the stand-in browser (see testing/browser/browser.hpp).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

// One JSON line, appended whole so that several browsers started at once never mix lines.
void log_line(const std::string& file, const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) std::perror("pellumbrax-browser: log");
    close(fd);
}

struct Address {
    std::string origin;  // "http://127.0.0.1:P"
    std::string target;  // path and query
};

// Only addresses on this computer are ever loaded.
std::optional<Address> local(const std::string& url) {
    for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (!url.starts_with(prefix)) continue;
        const std::size_t rest = std::string_view(prefix).size();
        if (rest < url.size() && url[rest] != ':' && url[rest] != '/' && url[rest] != '?') continue;
        const std::size_t slash = url.find_first_of("/?", rest);
        Address a{url.substr(0, slash), slash == std::string::npos ? "/" : url.substr(slash)};
        if (a.target.front() == '?') a.target.insert(0, "/");
        return a;
    }
    return std::nullopt;
}

int hand_over(const std::string& program, const std::string& link) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), link.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string log;
    std::string follow;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--log" && i + 1 < argc) log = argv[++i];
        else if (arg == "--follow" && i + 1 < argc) follow = argv[++i];
        else if (url.empty()) url = arg;
    }
    if (log.empty() || url.empty()) {
        std::fprintf(stderr, "usage: pellumbrax-browser --log FILE [--follow PROGRAM] URL\n");
        return 2;
    }
    log_line(log, {{"opened", url}});
    if (follow.empty()) return 0;
    std::string at = url;
    for (int hop = 0; hop < 10; ++hop) {
        const std::optional<Address> address = local(at);
        if (!address) return 0;
        httplib::Client client(address->origin);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(30, 0);
        const httplib::Result result = client.Get(address->target);
        if (!result || result->status < 300 || result->status > 399 || !result->has_header("Location")) return 0;
        std::string location = result->get_header_value("Location");
        if (location.starts_with("/")) location = address->origin + location;
        if (location.starts_with("http://") || location.starts_with("https://")) {
            log_line(log, {{"redirect", location}});
            at = location;
            continue;
        }
        log_line(log, {{"handedOver", location}});
        return hand_over(follow, location);
    }
    return 0;
}
