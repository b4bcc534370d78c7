// A provider fake for tests on 127.0.0.1: answers each path with a set reply, whole or in chunks
// of a chosen size, optionally stalling part-way, and remembers the requests it saw.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ai/providers/provider.hpp"

namespace pellumbrax::ai::testing {

class FakeServer {
public:
    struct Reply {
        int status = 200;
        std::string body = "{}";
        std::string content_type = "application/json";
        httplib::Headers headers;
        std::size_t chunk = 0;      // 0: the body at once; otherwise chunked, this many bytes a chunk
        std::size_t stall_at = std::string::npos;  // stop sending (but keep the connection) here
    };

    FakeServer() {
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(request);
                if (const auto it = replies_.find(request.path); it != replies_.end()) {
                    auto& queue = it->second;
                    reply = queue.front();
                    if (queue.size() > 1) queue.erase(queue.begin());
                }
            }
            response.status = reply.status;
            for (const auto& [name, value] : reply.headers) response.set_header(name, value);
            if (reply.chunk == 0 && reply.stall_at == std::string::npos) {
                response.set_content(reply.body, reply.content_type);
                return;
            }
            const std::size_t size = reply.chunk == 0 ? reply.body.size() : reply.chunk;
            response.set_chunked_content_provider(
                reply.content_type,
                [this, reply, size, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    if (sent >= reply.stall_at) {
                        // Holds the connection open until the client gives up or the fake stops.
                        while (!stopping_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        abandoned_ = true;
                        return false;
                    }
                    if (sent >= reply.body.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t end = std::min({sent + size, reply.body.size(), reply.stall_at});
                    if (!sink.write(reply.body.data() + sent, end - sent)) {
                        abandoned_ = true;
                        return false;
                    }
                    sent = end;
                    return true;
                });
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeServer() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    Endpoints endpoints() const { return Endpoints::under("http://127.0.0.1:" + std::to_string(port_)); }

    // The reply for a path; several replies for one path are given out in turn, the last one
    // repeating.
    void reply(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = {std::move(reply)};
    }
    void replies(const std::string& path, std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(replies);
    }
    std::vector<httplib::Request> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Whether a stalled or chunked reply found its client gone (waits up to two seconds).
    bool abandoned() {
        for (int i = 0; i < 400 && !abandoned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return abandoned_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> replies_;
    std::vector<httplib::Request> seen_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> abandoned_{false};
};

// Server-sent events: each JSON text as one "data:" event.
inline std::string sse(const std::vector<std::string>& events) {
    std::string out;
    for (const auto& event : events) out += "data: " + event + "\n\n";
    return out;
}

}  // namespace pellumbrax::ai::testing
