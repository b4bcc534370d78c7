// Cuts a server-sent event stream, received in arbitrary chunks, into the data of its events.
// Work is linear in the bytes received whatever the chunk sizes: each byte is scanned once.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace pellumbrax::http::sse {

// Raised when the bytes waiting for a line end, or the data of one event, pass their limit.
// Callers usually replace it with a message of their own.
class TooLarge : public Error {
public:
    using Error::Error;
};

struct Limits {
    // The incomplete line held plus one new chunk may reach this many bytes, not more.
    std::size_t max_pending = 4 * 1024 * 1024;
    // The data of one event must stay below this many bytes.
    std::size_t max_data = 4 * 1024 * 1024;
};

// The state of one event stream. Lines end with a line feed; one carriage return before it is
// dropped. "data:" lines are joined by a line feed (one blank after the colon is dropped), an
// empty line ends the event, every other line ("event:", "id:", "retry:", comments) is ignored.
// An event whose data is empty produces nothing; an event not closed by an empty line never does.
class Cutter {
public:
    Cutter() = default;
    explicit Cutter(Limits limits) : limits_(limits) {}

    // Feeds one chunk and returns the data of every event it completed, in stream order.
    // Throws TooLarge; after a failure the stream is to be abandoned.
    std::vector<std::string> feed(std::string_view chunk) {
        if (chunk.size() > limits_.max_pending || pending_.size() > limits_.max_pending - chunk.size())
            refuse_pending();
        // Most chunks of a slowly arriving stream end no line: hold them without further work.
        if (chunk.size() == 1 ? chunk[0] != '\n' : std::memchr(chunk.data(), '\n', chunk.size()) == nullptr) {
            pending_.append(chunk);
            scanned_ = pending_.size();
            return {};
        }
        return feed_lines(chunk);
    }

private:
    [[noreturn]] void refuse_pending() const;
    std::vector<std::string> feed_lines(std::string_view chunk);
    void take_line(std::string_view line, std::vector<std::string>& events);

    Limits limits_;
    std::string pending_;     // bytes after the last line feed seen
    std::size_t scanned_ = 0; // bytes at the front of pending_ known to hold no line feed
    std::string data_;        // data of the event being assembled
};

}  // namespace pellumbrax::http::sse
