// MCP over a child process's standard streams: line-delimited JSON-RPC on its input and output,
// the child's process group ended when the transport closes.
#include "platform/mcp/child_transport.hpp"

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

void ChildTransport::send(const nlohmann::json& message, std::stop_token stop, runtime::Deadline) {
    std::string line = encode_line(message);
    std::lock_guard lock(send_mutex_);
    if (stop.stop_requested()) throw runtime::Cancelled();
    child_.write_input(line);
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
                return decode_line(line.text);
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
