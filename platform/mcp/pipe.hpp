// A connected pair of in-memory byte streams, each direction with a bounded buffer, and the
// line-delimited JSON-RPC transport over one end. A writer waits while its direction is full,
// so a message longer than the buffer passes in pieces; bytes arrive in order, none is dropped.
#pragma once

#include <cstddef>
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
    // everything was read. Throws Cancelled on a stop request. `mid_message`: the rest of a
    // message is on its way, so the wait starts with a short one that does not sleep.
    std::size_t read(char* out, std::size_t max, std::stop_token stop, bool mid_message = false);
    void close_writer();
    void close_reader();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One end: it reads what the other end writes and writes what the other end reads.
class PipeEnd {
public:
    PipeEnd(std::shared_ptr<ByteStream> in, std::shared_ptr<ByteStream> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    std::size_t read(char* buffer, std::size_t max, std::stop_token stop, bool mid_message = false) {
        return in_->read(buffer, max, stop, mid_message);
    }
    void write(std::string_view bytes, std::stop_token stop) { out_->write(bytes, stop); }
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
    std::optional<nlohmann::json> receive(std::stop_token stop) override;
    void close() override { end_.close(); }

private:
    PipeEnd end_;
    std::mutex send_mutex_;      // one line at a time, never interleaved
    LineSplitter splitter_;      // used by the receiving thread only
    std::vector<std::string> ready_;
    std::size_t next_ready_ = 0;
    std::vector<char> read_buffer_;  // used by the receiving thread only
};

}  // namespace pellumbrax::mcp
