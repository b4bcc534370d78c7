// MCP over a child process's standard streams: line-delimited JSON-RPC on its input and output,
// the child's process group ended when the transport closes.
#include "platform/mcp/child_transport.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/mcp/jsonrpc.hpp"

namespace pellumbrax::mcp {

namespace {

os::Command with_pipes(os::Command command) {
    command.stdin_mode = os::Stdio::pipe;
    command.stdout_mode = os::Stdio::pipe;
    return command;
}

}  // namespace

ChildTransport::ChildTransport(os::Command command) : child_(os::Child::spawn(with_pipes(std::move(command)))) {}

ChildTransport::~ChildTransport() { close(); }

void ChildTransport::send(const nlohmann::json& message, std::stop_token stop, runtime::Deadline deadline) {
    std::string line = encode_line(message);
    std::unique_lock lock(send_mutex_, std::defer_lock);
    if (deadline.is_never()) lock.lock();
    else if (!lock.try_lock_until(deadline.when())) throw runtime::TimedOut();
    if (stop.stop_requested()) throw runtime::Cancelled();
    // A child that stops reading its input must not hold us past the deadline: every piece waits
    // for room with the time left. A piece of at most PIPE_BUF bytes goes in whole once poll says
    // there is room, so no write blocks.
    std::string_view rest = line;
    if (child_.input_fd() < 0) return child_.write_input(rest);  // fails: the input is closed
    bool begun = false;
    while (!rest.empty()) {
        pollfd fd{child_.input_fd(), POLLOUT, 0};
        const auto left = deadline.remaining();
        const int timeout = deadline.is_never() ? -1 : static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        const int ready = ::poll(&fd, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (!deadline.expired()) continue;
            // Half a line would spoil every later message: the connection ends with the child.
            if (begun) child_.kill();
            throw runtime::TimedOut();
        }
        const std::size_t n = std::min<std::size_t>(rest.size(), PIPE_BUF);
        child_.write_input(rest.substr(0, n));
        begun = true;
        rest.remove_prefix(n);
    }
}

std::optional<nlohmann::json> ChildTransport::receive(std::stop_token stop) {
    // Output is read by this one thread; a stop request ends the child, which ends the read.
    std::stop_callback end_child(stop, [this] { child_.kill(); });
    for (;;) {
        os::Child::Line line = child_.read_line(std::nullopt, child_line_limit);
        if (stop.stop_requested()) throw runtime::Cancelled();
        switch (line.status) {
            case os::Child::ReadStatus::line:
                if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
                if (line.text.empty()) continue;
                return decode_line(line.text, StructuredText::read);
            case os::Child::ReadStatus::too_long:
                throw Error("MCP message from the server is longer than " + std::to_string(child_line_limit) + " bytes");
            case os::Child::ReadStatus::eof:
            case os::Child::ReadStatus::timed_out:
                return std::nullopt;
        }
    }
}

void ChildTransport::close() {
    child_.kill();
    child_.wait();
}

}  // namespace pellumbrax::mcp
