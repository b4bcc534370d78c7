// MCP over a child process's standard streams: line-delimited JSON-RPC on its input and output.
// The transport owns the child; closing or destroying it kills the child's process group.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "platform/mcp/transport.hpp"
#include "platform/os/process.hpp"

namespace pellumbrax::mcp {

// Largest line accepted from a child, as a bound on what one message may make us hold.
inline constexpr std::size_t child_line_limit = 64 * 1024 * 1024;

class ChildTransport : public Transport {
public:
    // Starts the program with its input and output as pipes; standard error is as the command
    // says. A program that cannot be started throws the operating system's Error.
    explicit ChildTransport(os::Command command);
    ~ChildTransport() override;

    void send(const nlohmann::json& message, std::stop_token stop, runtime::Deadline deadline) override;
    std::optional<nlohmann::json> receive(std::stop_token stop) override;
    void close() override;

    pid_t pid() const { return child_.pid(); }

private:
    os::Child child_;
    std::timed_mutex send_mutex_;  // one line at a time; waited for no longer than the deadline
};

}  // namespace pellumbrax::mcp
