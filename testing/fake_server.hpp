// A fake of an HTTP service for tests on 127.0.0.1: answers each path with a set reply, whole or
// in chunks of a chosen size, optionally stalling or breaking off part-way, and remembers the
// requests it saw.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/local_server.hpp"

namespace pellumbrax::testing {

class FakeServer {
public:
    struct Reply {
        int status = 200;
        std::string body = "{}";
        std::string content_type = "application/json";
        httplib::Headers headers;
        std::size_t chunk = 0;                     // 0: the body at once; otherwise chunked, this many bytes a chunk
        std::size_t stall_at = std::string::npos;  // stop sending (but keep the connection) here
    };

    FakeServer();
    ~FakeServer();

    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path = "") const { return local_.url(path); }

    // The reply for a path; several replies for one path are given out in turn, the last one
    // repeating. A path with no reply gets the default Reply.
    void reply(const std::string& path, Reply reply);
    void replies(const std::string& path, std::vector<Reply> replies);
    // The replies on that path announce more than their body and drop the connection after it.
    void cut(const std::string& path);

    std::vector<httplib::Request> seen() { return local_.seen(); }
    httplib::Request last() { return local_.last(); }
    std::size_t count() { return local_.count(); }
    // Whether a stalled or chunked reply found its client gone (waits up to two seconds).
    bool abandoned();

private:
    void answer(const httplib::Request& request, httplib::Response& response);

    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> replies_;
    std::set<std::string> cut_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> abandoned_{false};
    LocalServer local_;  // last, so that it stops before the state its handlers use goes
};

// Server-sent events: each text as one "data:" event.
std::string sse(const std::vector<std::string>& events);

inline FakeServer::FakeServer() {
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    };
    local_.handle_all(handle);
    local_.start();
}

inline FakeServer::~FakeServer() { stopping_ = true; }

inline void FakeServer::reply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = {std::move(reply)};
}

inline void FakeServer::replies(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(replies);
}

inline void FakeServer::cut(const std::string& path) {
    std::lock_guard lock(mutex_);
    cut_.insert(path);
}

inline bool FakeServer::abandoned() {
    for (int i = 0; i < 400 && !abandoned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return abandoned_;
}

inline void FakeServer::answer(const httplib::Request& request, httplib::Response& response) {
    local_.record(request);
    Reply reply;
    bool cut = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = replies_.find(request.path); it != replies_.end()) {
            auto& queue = it->second;
            reply = queue.front();
            if (queue.size() > 1) queue.erase(queue.begin());
        }
        cut = cut_.count(request.path) > 0;
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (cut) {
        response.set_content_provider(reply.body.size() + 100, reply.content_type,
                                      [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset != 0) return false;
                                          sink.write(body.data(), body.size());
                                          return true;
                                      });
        return;
    }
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
}

inline std::string sse(const std::vector<std::string>& events) {
    std::string out;
    for (const auto& event : events) out += "data: " + event + "\n\n";
    return out;
}


}  // namespace pellumbrax::testing
