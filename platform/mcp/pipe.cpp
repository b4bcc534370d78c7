// A connected pair of bounded in-memory byte streams and the line-delimited JSON-RPC transport
// over one end, for sessions inside one process.
#include "platform/mcp/pipe.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/runtime/deadline.hpp"
#include "platform/runtime/spin.hpp"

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
    // Counts every change; read without the mutex by a waiter looking for the next one, on a
    // cache line of its own so that the looking does not slow the side making the change.
    alignas(64) std::atomic<std::uint64_t> version{0};
    std::optional<std::stop_source> watcher;  // told of the next arrival, then dropped
    unsigned sleepers = 0;  // waiters on `changed`; a change with none asleep wakes nobody

    // With the mutex held: lets it go while looking for the other side's next change for a
    // short while. The two ends of a session take turns (a request, its answer, the next
    // request, a long message in pieces), and the other's turn usually comes within
    // microseconds, far sooner than a sleep and a wake-up.
    void spin(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, runtime::Deadline deadline) {
        const std::uint64_t seen = version.load(std::memory_order_relaxed);
        lock.unlock();
        runtime::spin_until([&] { return version.load(std::memory_order_acquire) != seen; }, stop, deadline);
        runtime::lock_spinning(lock);
    }
    // The mutex, which every side holds only for moments.
    std::unique_lock<std::mutex> take_mutex() {
        std::unique_lock lock(mutex, std::defer_lock);
        runtime::lock_spinning(lock);
        return lock;
    }
    // With the mutex held: the wait on `changed` once looking without it found nothing. A stop
    // or the deadline lets the mutex go before the error travels up, which takes a while: the
    // other side must not wait for it, nor sleep on the mutex meanwhile.
    template <class Ready>
    void sleep(std::unique_lock<std::mutex>& lock, std::stop_token stop, runtime::Deadline deadline, Ready ready) {
        const runtime::WaitEnd end = sleep_end(lock, stop, deadline, ready);
        if (end == runtime::WaitEnd::ready) return;
        lock.unlock();
        runtime::throw_unless_ready(end);
    }
    template <class Ready>
    runtime::WaitEnd sleep_end(std::unique_lock<std::mutex>& lock, std::stop_token stop, runtime::Deadline deadline,
                               Ready ready) {
        if (ready()) return runtime::WaitEnd::ready;
        ++sleepers;
        const runtime::WaitEnd end = runtime::wait_end(changed, lock, stop, deadline, ready);
        --sleepers;
        return end;
    }
    bool some() const { return size > 0 || writer_closed || reader_closed; }
    // With the mutex held: until some bytes are held or a side has closed.
    void wait_for_bytes(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, runtime::Deadline deadline) {
        if (!some()) spin(lock, stop, deadline);
        sleep(lock, stop, deadline, [this] { return some(); });
    }
    // With the mutex held, after a change.
    void changed_now() {
        version.fetch_add(1, std::memory_order_release);
        if (sleepers > 0) changed.notify_all();
    }

    // With the mutex held: the watcher to tell, if any, once the mutex is released.
    std::optional<std::stop_source> take_watcher() {
        std::optional<std::stop_source> w;
        w.swap(watcher);
        return w;
    }
};

ByteStream::ByteStream(std::size_t capacity) : state_(std::make_unique<State>(capacity == 0 ? 1 : capacity)) {}
ByteStream::~ByteStream() = default;

void ByteStream::write(std::string_view bytes, std::stop_token stop) {
    State& s = *state_;
    std::unique_lock lock = s.take_mutex();
    while (!bytes.empty()) {
        auto room = [&] { return s.size < s.ring.size() || s.writer_closed || s.reader_closed; };
        if (!room()) s.spin(lock, stop, runtime::Deadline::never());
        s.sleep(lock, stop, runtime::Deadline::never(), room);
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
        s.changed_now();
        if (std::optional<std::stop_source> w = s.take_watcher()) {
            // Told before this writer may wait for room: nobody else would make it.
            lock.unlock();
            w->request_stop();
            runtime::lock_spinning(lock);
        }
    }
}

std::size_t ByteStream::read(char* out, std::size_t max, std::stop_token stop, runtime::Deadline deadline) {
    State& s = *state_;
    std::unique_lock lock = s.take_mutex();
    s.wait_for_bytes(lock, stop, deadline);
    if (s.reader_closed) return 0;
    const std::size_t n = std::min(max, s.size);
    const std::size_t capacity = s.ring.size();
    const std::size_t first = std::min(n, capacity - s.head);
    std::memcpy(out, s.ring.data() + s.head, first);
    std::memcpy(out + first, s.ring.data(), n - first);
    s.head = (s.head + n) % capacity;
    s.size -= n;
    s.changed_now();
    return n;
}

std::size_t ByteStream::read_in_place(const std::function<void(std::string_view)>& take, std::stop_token stop,
                                     runtime::Deadline deadline) {
    State& s = *state_;
    std::unique_lock lock = s.take_mutex();
    s.wait_for_bytes(lock, stop, deadline);
    const std::size_t n = s.reader_closed ? 0 : s.size;
    if (n == 0) return 0;
    const std::size_t capacity = s.ring.size();
    const std::size_t first = std::min(n, capacity - s.head);
    const char* const start = s.ring.data() + s.head;
    // The writer only fills the free part of the ring, so the bytes held stay as they are
    // without the mutex until they are given up below.
    lock.unlock();
    struct GiveUp {
        State& s;
        std::size_t n;
        ~GiveUp() {
            std::unique_lock lock = s.take_mutex();
            s.head = (s.head + n) % s.ring.size();
            s.size -= n;
            s.changed_now();
        }
    } give_up{s, n};
    take(std::string_view(start, first));
    if (n > first) take(std::string_view(s.ring.data(), n - first));
    return n;
}

bool ByteStream::wait_readable(std::stop_token stop) {
    State& s = *state_;
    std::unique_lock lock = s.take_mutex();
    if (!s.some()) s.spin(lock, stop, runtime::Deadline::never());
    return s.sleep_end(lock, stop, runtime::Deadline::never(), [&] { return s.some(); }) == runtime::WaitEnd::ready;
}

void ByteStream::close_writer() {
    std::optional<std::stop_source> w;
    {
        std::lock_guard lock(state_->mutex);
        state_->writer_closed = true;
        state_->version.fetch_add(1, std::memory_order_release);
        state_->changed.notify_all();
        w = state_->take_watcher();
    }
    if (w) w->request_stop();
}

void ByteStream::close_reader() {
    std::optional<std::stop_source> w;
    {
        std::lock_guard lock(state_->mutex);
        state_->reader_closed = true;
        state_->version.fetch_add(1, std::memory_order_release);
        state_->changed.notify_all();
        w = state_->take_watcher();
    }
    if (w) w->request_stop();
}

void ByteStream::watch(std::stop_source arrival) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->size == 0 && !state_->writer_closed && !state_->reader_closed) {
            state_->watcher = std::move(arrival);
            return;
        }
    }
    arrival.request_stop();
}

void ByteStream::unwatch(const std::stop_source& arrival) {
    std::lock_guard lock(state_->mutex);
    if (state_->watcher && *state_->watcher == arrival) state_->watcher.reset();
}

std::pair<PipeEnd, PipeEnd> make_pipe(std::size_t capacity) {
    auto a_to_b = std::make_shared<ByteStream>(capacity);
    auto b_to_a = std::make_shared<ByteStream>(capacity);
    return {PipeEnd(b_to_a, a_to_b), PipeEnd(a_to_b, b_to_a)};
}

namespace {
constexpr std::size_t keep_line_room = 1024 * 1024;
}  // namespace

void PipeTransport::send(const nlohmann::json& message, std::stop_token stop, runtime::Deadline) {
    std::lock_guard lock(send_mutex_);
    if (stop.stop_requested()) throw runtime::Cancelled();
    // Into the room the last line left, which spares the allocations of a growing text.
    encode_line(message, line_);
    // Once begun, a line is written whole: a line cut short would spoil the next message too.
    // The other end's loop always drains its side, and closing either end ends the wait.
    end_.write(line_.view(), {});
    if (line_.capacity() > keep_line_room) line_.release_room();  // a rare long line keeps no room
}

bool PipeTransport::watch(std::stop_source arrival) {
    if (splitter_.ready()) {
        arrival.request_stop();  // whole lines are waiting already
    } else {
        end_.watch(std::move(arrival));
    }
    return true;
}

std::optional<nlohmann::json> PipeTransport::receive_until(std::stop_token stop, runtime::Deadline deadline) {
    // Everything the pipe holds at once, so that a long message is drained in as few turns of
    // the two threads as the buffer allows; the lines are read where the splitter keeps them.
    // The peer is a server of this process, whose answers' structured content its callers pass
    // on as the text it came in where that is our writer's.
    for (;;) {
        if (std::optional<std::string_view> line = splitter_.next()) return decode_line(*line, StructuredText::passed);
        const std::size_t n =
            end_.read_in_place([&](std::string_view run) { splitter_.append(run); }, stop, deadline);
        if (n == 0) return std::nullopt;
    }
}

}  // namespace pellumbrax::mcp
