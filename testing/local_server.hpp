// A cpp-httplib server on 127.0.0.1 with an ephemeral port, run on a thread of its own, that
// stands in for an outside service and remembers the requests its handlers record.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace pellumbrax::testing {

class LocalServer {
public:
    LocalServer() = default;
    ~LocalServer() {
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Binds and listens; returns once the server accepts. Add the routes to `server` first.
    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::logic_error("the test server found no loopback port");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // stop() before the loop runs would be lost and the join would hang.
        if (!eventually([this] { return server.is_running(); }))
            throw std::logic_error("the test server did not start listening in time");
    }

    // Sends every method a stand-in may see (GET, POST, PUT, DELETE, PATCH) on every path to one
    // handler. Call before start().
    void handle_all(const httplib::Server::Handler& handler) {
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Delete(".*", handler);
        server.Patch(".*", handler);
    }

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Handlers record their request before replying, so a client never finds a stale one.
    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
    }
    std::vector<httplib::Request> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The last request recorded; an empty one when there was none.
    httplib::Request last() {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? httplib::Request{} : seen_.back();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<httplib::Request> seen_;
};

}  // namespace pellumbrax::testing
