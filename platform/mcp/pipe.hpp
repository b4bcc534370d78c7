// A connected pair of in-memory byte streams, each direction with a bounded buffer, and the
// line-delimited JSON-RPC transport over one end. A writer waits while its direction is full,
// so a message longer than the buffer passes in pieces; bytes arrive in order, none is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/transport.hpp"

namespace pellumbrax::mcp {

inline constexpr std::size_t pipe_buffer_bytes = 16 * 1024;

// One direction of the pipe.
class ByteStream {
public:
    explicit ByteStream(std::size_t capacity);
    ~ByteStream();
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // Writes every byte, waiting for room as needed. Throws Error once either side is closed,
    // Cancelled on a stop request.
    void write(std::string_view bytes, std::stop_token stop);
    // Up to max bytes, waiting until at least one is there; 0 once the writer has closed and
    // everything was read. Throws Cancelled on a stop request, TimedOut at the deadline, having
    // taken nothing. Every wait here and in write looks for the other side's turn for a short
    // while before it sleeps.
    std::size_t read(char* out, std::size_t max, std::stop_token stop,
                     runtime::Deadline deadline = runtime::Deadline::never());
    // As read, but every byte held is handed to `take` where it lies in the buffer, in one or
    // two runs, and counts as read once `take` has returned or thrown; gives how many there
    // were. For the one reader of this direction: it saves copying the bytes out first.
    std::size_t read_in_place(const std::function<void(std::string_view)>& take, std::stop_token stop,
                              runtime::Deadline deadline = runtime::Deadline::never());
    // Until some bytes are held or a side has closed (true), or a stop request (false); takes
    // nothing.
    bool wait_readable(std::stop_token stop);
    void close_writer();
    void close_reader();
    // A stop request on `arrival` when bytes come or either side closes; at once if some are
    // held or a side is closed already. One watch at a time; unwatch drops it unless it has
    // been told or replaced.
    void watch(std::stop_source arrival);
    void unwatch(const std::stop_source& arrival);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One end: it reads what the other end writes and writes what the other end reads.
class PipeEnd {
public:
    PipeEnd(std::shared_ptr<ByteStream> in, std::shared_ptr<ByteStream> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    std::size_t read(char* buffer, std::size_t max, std::stop_token stop,
                     runtime::Deadline deadline = runtime::Deadline::never()) {
        return in_->read(buffer, max, stop, deadline);
    }
    std::size_t read_in_place(const std::function<void(std::string_view)>& take, std::stop_token stop,
                              runtime::Deadline deadline = runtime::Deadline::never()) {
        return in_->read_in_place(take, stop, deadline);
    }
    bool wait_readable(std::stop_token stop) { return in_->wait_readable(stop); }
    void write(std::string_view bytes, std::stop_token stop) { out_->write(bytes, stop); }
    void watch(std::stop_source arrival) { in_->watch(std::move(arrival)); }
    void unwatch(const std::stop_source& arrival) { in_->unwatch(arrival); }
    // Ends both directions for this end: the other end reads to the end and then sees 0.
    void close() {
        out_->close_writer();
        in_->close_reader();
    }

private:
    std::shared_ptr<ByteStream> in_;
    std::shared_ptr<ByteStream> out_;
};

std::pair<PipeEnd, PipeEnd> make_pipe(std::size_t capacity = pipe_buffer_bytes);

// Line-delimited JSON-RPC over one pipe end. Closing it closes the end.
class PipeTransport : public Transport {
public:
    explicit PipeTransport(PipeEnd end) : end_(std::move(end)) {}
    ~PipeTransport() override { close(); }

    void send(const nlohmann::json& message, std::stop_token stop, runtime::Deadline deadline) override;
    std::optional<nlohmann::json> receive(std::stop_token stop) override {
        return receive_until(stop, runtime::Deadline::never());
    }
    // A stop or the deadline leaves a message half read where it is, for the next call.
    bool resumable_receive() const override { return true; }
    std::optional<nlohmann::json> receive_until(std::stop_token stop, runtime::Deadline deadline) override;
    bool wait_readable(std::stop_token stop) override { return splitter_.ready() || end_.wait_readable(stop); }
    void close() override { end_.close(); }
    // Used by the receiving thread, like receive.
    bool watch(std::stop_source arrival) override;
    void unwatch(const std::stop_source& arrival) override { end_.unwatch(arrival); }

private:
    PipeEnd end_;
    std::mutex send_mutex_;      // one line at a time, never interleaved
    json::Buffer line_;          // with send_mutex_: the line being sent
    LineSplitter splitter_;      // used by the receiving thread only
};

}  // namespace pellumbrax::mcp
