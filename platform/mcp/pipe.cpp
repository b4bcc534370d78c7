// A connected pair of bounded in-memory byte streams and the line-delimited JSON-RPC transport
// over one end, for sessions inside one process.
#include "platform/mcp/pipe.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/runtime/deadline.hpp"

namespace pellumbrax::mcp {

struct ByteStream::State {
    explicit State(std::size_t capacity) : ring(capacity) {}
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<char> ring;
    std::size_t head = 0;   // index of the oldest byte
    std::size_t size = 0;   // bytes held
    bool writer_closed = false;
    bool reader_closed = false;
    std::atomic<std::uint64_t> version{0};  // counts every change, read without the mutex
};

namespace {

// A message longer than the buffer passes in turns of writer and reader, each busy with the
// same message at that moment: a short wait without sleeping for the other's turn saves a
// sleep and a wake-up each, which cost far more on a busy machine.
void spin_for_change(const std::atomic<std::uint64_t>& version, std::uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (unsigned i = 1; version.load(std::memory_order_acquire) == seen; ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace

ByteStream::ByteStream(std::size_t capacity) : state_(std::make_unique<State>(capacity == 0 ? 1 : capacity)) {}
ByteStream::~ByteStream() = default;

void ByteStream::write(std::string_view bytes, std::stop_token stop) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    while (!bytes.empty()) {
        if (s.size == s.ring.size() && !s.writer_closed && !s.reader_closed) {
            const std::uint64_t seen = s.version.load(std::memory_order_relaxed);
            lock.unlock();
            spin_for_change(s.version, seen);
            lock.lock();
        }
        runtime::wait(s.changed, lock, stop, runtime::Deadline::never(), [&] {
            return s.size < s.ring.size() || s.writer_closed || s.reader_closed;
        });
        if (s.writer_closed || s.reader_closed) throw Error("the MCP pipe is closed");
        const std::size_t capacity = s.ring.size();
        const std::size_t n = std::min(capacity - s.size, bytes.size());
        // At most two runs: up to the end of the ring, then from its start.
        const std::size_t tail = (s.head + s.size) % capacity;
        const std::size_t first = std::min(n, capacity - tail);
        std::memcpy(s.ring.data() + tail, bytes.data(), first);
        std::memcpy(s.ring.data(), bytes.data() + first, n - first);
        s.size += n;
        bytes.remove_prefix(n);
        s.version.fetch_add(1, std::memory_order_release);
        s.changed.notify_all();
    }
}

std::size_t ByteStream::read(char* out, std::size_t max, std::stop_token stop, bool mid_message) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (mid_message && s.size == 0 && !s.writer_closed && !s.reader_closed) {
        const std::uint64_t seen = s.version.load(std::memory_order_relaxed);
        lock.unlock();
        spin_for_change(s.version, seen);
        lock.lock();
    }
    runtime::wait(s.changed, lock, stop, runtime::Deadline::never(),
                  [&] { return s.size > 0 || s.writer_closed || s.reader_closed; });
    if (s.reader_closed) return 0;
    const std::size_t n = std::min(max, s.size);
    const std::size_t capacity = s.ring.size();
    const std::size_t first = std::min(n, capacity - s.head);
    std::memcpy(out, s.ring.data() + s.head, first);
    std::memcpy(out + first, s.ring.data(), n - first);
    s.head = (s.head + n) % capacity;
    s.size -= n;
    s.version.fetch_add(1, std::memory_order_release);
    s.changed.notify_all();
    return n;
}

void ByteStream::close_writer() {
    std::lock_guard lock(state_->mutex);
    state_->writer_closed = true;
    state_->version.fetch_add(1, std::memory_order_release);
    state_->changed.notify_all();
}

void ByteStream::close_reader() {
    std::lock_guard lock(state_->mutex);
    state_->reader_closed = true;
    state_->version.fetch_add(1, std::memory_order_release);
    state_->changed.notify_all();
}

std::pair<PipeEnd, PipeEnd> make_pipe(std::size_t capacity) {
    auto a_to_b = std::make_shared<ByteStream>(capacity);
    auto b_to_a = std::make_shared<ByteStream>(capacity);
    return {PipeEnd(b_to_a, a_to_b), PipeEnd(a_to_b, b_to_a)};
}

void PipeTransport::send(const nlohmann::json& message, std::stop_token stop, runtime::Deadline) {
    std::string line = encode_line(message);
    std::lock_guard lock(send_mutex_);
    if (stop.stop_requested()) throw runtime::Cancelled();
    // Once begun, a line is written whole: a line cut short would spoil the next message too.
    // The other end's loop always drains its side, and closing either end ends the wait.
    end_.write(line, {});
}

std::optional<nlohmann::json> PipeTransport::receive(std::stop_token stop) {
    // As much as the pipe can hold at once, so that a long message is drained in as few turns of
    // the two threads as the buffer allows.
    std::vector<char>& buffer = read_buffer_;
    if (buffer.empty()) buffer.resize(pipe_buffer_bytes);
    while (next_ready_ == ready_.size()) {
        ready_.clear();
        next_ready_ = 0;
        std::size_t n = end_.read(buffer.data(), buffer.size(), stop, splitter_.pending() > 0);
        if (n == 0) return std::nullopt;
        ready_ = splitter_.feed(std::string_view(buffer.data(), n));
    }
    return decode_line(ready_[next_ready_++]);
}

}  // namespace pellumbrax::mcp
