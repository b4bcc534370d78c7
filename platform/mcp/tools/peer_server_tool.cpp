// A small MCP server of ours on standard input and output, built only for the tests in which
// the official SDK client talks to our server side. Three tools, two to a page: "echo" answers
// with text and structured content, "fail" with an error result, "add" sums two numbers.
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/server.hpp"

namespace mcp = pellumbrax::mcp;
using nlohmann::json;

namespace {

// Line-delimited JSON-RPC on descriptors 0 and 1; the process ends when its input ends.
class StdioTransport : public mcp::Transport {
public:
    // The line is encoded before the lock is taken, and the lock is then held until its last byte
    // is written, so messages sent from several threads cannot mix.
    void send(const json& message, std::stop_token, pellumbrax::runtime::Deadline) override {
        std::string line = mcp::encode_line(message);
        std::lock_guard lock(mutex_);
        std::string_view rest = line;
        while (!rest.empty()) {
            // A pipe may take only part of the line, so what was written is cut from the front and
            // the loop offers the rest.
            ssize_t n = ::write(1, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw pellumbrax::Error("standard output is closed");
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }
    std::optional<json> receive(std::stop_token) override {
        char buffer[4096];
        // One read may bring half a line or several lines. The loop reads on until at least one is
        // complete, and later calls hand out the remaining ones without reading.
        while (next_ == ready_.size()) {
            ready_.clear();
            next_ = 0;
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            ready_ = splitter_.feed(std::string_view(buffer, static_cast<size_t>(n)));
        }
        // The index moves on before the line is decoded, so a line that makes decode_line throw is
        // already passed and the next call takes the one after it.
        return mcp::decode_line(ready_[next_++]);
    }
    void close() override {}

private:
    // Guards writing only. The three fields below belong to receive and have no lock, so only one
    // thread may receive at a time.
    std::mutex mutex_;
    mcp::LineSplitter splitter_;
    std::vector<std::string> ready_;
    size_t next_ = 0;
};

class PeerTools : public mcp::ServerHandler {
public:
    mcp::ServerDescription describe() override {
        mcp::ServerDescription d;
        d.capabilities = {{"tools", json::object()}};
        return d;
    }
    mcp::ToolPage list_tools(const std::optional<std::string>& cursor, std::stop_token) override {
        const json all = json::parse(R"([
          {"name":"echo","description":"Repeats its text","inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}},
          {"name":"fail","description":"Always fails","inputSchema":{"type":"object","properties":{}}},
          {"name":"add","inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}}
        ])");
        // The cursor is the index of the first tool on the page. No cursor gives "echo" and "fail"
        // with next cursor "2"; "2" gives "add" and no cursor, which ends the listing. Other
        // cursors start over.
        size_t start = cursor == std::optional<std::string>("2") ? 2 : 0;
        mcp::ToolPage page;
        for (size_t i = start; i < all.size() && i < start + 2; ++i) page.tools.push_back(all[i]);
        if (start == 0) page.next_cursor = "2";
        return page;
    }
    mcp::CallToolResult call_tool(const std::string& name, const std::optional<json>& arguments,
                                  std::stop_token) override {
        // json::value works only on objects, so absent arguments become an empty one and each
        // lookup below falls back to its default.
        json args = arguments.value_or(json::object());
        if (name == "echo") {
            auto r = mcp::CallToolResult::text(args.value("text", ""));
            r.structured_content = json{{"echoed", args.value("text", "")}};
            return r;
        }
        if (name == "fail") return mcp::CallToolResult::text("failed on purpose", true);
        // Both numbers are read as doubles, so 2 and 3 give the text "5.0", not "5".
        if (name == "add") return mcp::CallToolResult::text(json(args.value("a", 0.0) + args.value("b", 0.0)).dump());
        // An unknown name is a protocol error, unlike "fail", whose answer is an ordinary result
        // with the error flag set.
        throw mcp::RpcError(mcp::rpc_code::invalid_params, "Unknown tool: " + name);
    }
};

}  // namespace

int main() {
    mcp::ServerSession session(std::make_unique<StdioTransport>(), std::make_shared<PeerTools>());
    session.wait_closed();
    return 0;
}
