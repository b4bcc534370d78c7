// JSON-RPC 2.0 messages as MCP exchanges them, and the line framing of byte streams: every
// message is one line of compact JSON followed by a line feed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"
#include "platform/json/buffer.hpp"

namespace pellumbrax::mcp {

namespace rpc_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
}  // namespace rpc_code

// An error answer of the peer, or one we give. what() is "MCP error <code>: <message>".
class RpcError : public Error {
public:
    RpcError(int code, std::string message, nlohmann::json data = nullptr);
    int code() const { return code_; }
    const std::string& message() const { return message_; }
    const nlohmann::json& data() const { return data_; }

private:
    int code_;
    std::string message_;
    nlohmann::json data_;
};

enum class Kind { request, notification, result, error, invalid };

// What a decoded message is. A request has a string or integer "id" and a string "method"; a
// notification has a method and no id; an answer has an id and exactly one of result or error.
Kind classify(const nlohmann::json& message);

nlohmann::json make_request(const nlohmann::json& id, std::string_view method, const nlohmann::json& params);
nlohmann::json make_notification(std::string_view method, const nlohmann::json& params);
nlohmann::json make_result(const nlohmann::json& id, nlohmann::json result);
nlohmann::json make_error(const nlohmann::json& id, int code, std::string_view message,
                          const nlohmann::json& data = nullptr);
// The RpcError carried by an error answer (code and message read leniently).
RpcError error_of(const nlohmann::json& answer);

// A received text that cannot be read as JSON: not JSON, invalid UTF-8, or arrays and objects
// nested 128 levels or more. The JSON reader's error is its cause; the stream it came from goes
// on with the next message.
class UnreadableMessage : public Error {
public:
    explicit UnreadableMessage(std::optional<nlohmann::json> answer_id = std::nullopt)
        : Error("the MCP message is not JSON"), answer_id_(std::move(answer_id)) {}
    // The "id" of an answer, when the text reads as an object far enough to show it (before any
    // "method") and it is a string or integer: the request the text meant to answer.
    const std::optional<nlohmann::json>& answer_id() const { return answer_id_; }

private:
    std::optional<nlohmann::json> answer_id_;
};

// Compact JSON and a line feed; invalid UTF-8 in strings is replaced rather than refused.
std::string encode_line(const nlohmann::json& message);
// The same into `line` (replacing what it held), whose room is kept from one line to the next.
void encode_line(const nlohmann::json& message, json::Buffer& line);
// How decode_line gives the parts of an answer's result: the structured content kept as its
// text, or read into its value in the same pass that checks it and the content array kept as
// its text instead, for a receiver whose callers all look at the one and mostly pass the other
// by; or both kept as their text (passed), for a receiver whose callers pass the structured
// content on as text where they can (LazyJson::take_written) and mostly pass the content by.
enum class StructuredText { kept, read, passed };
// The JSON value of one line, read by the strict reader. Throws UnreadableMessage. The
// "structuredContent" (kept, passed) and the "content" array (read, passed) of a "result"
// object are checked as strictly but kept as their text (json::written), read into a value by
// whoever asks for it (CallToolResult).
nlohmann::json decode_line(std::string_view line, StructuredText structured = StructuredText::kept);

// Cuts a byte stream received in arbitrary pieces into lines. A carriage return before the line
// feed is dropped; empty lines are skipped. A line longer than max_line throws Error, and the
// piece that made it so is not taken.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = 64 * 1024 * 1024) : max_line_(max_line) {}
    // The lines the chunk ends, copied out.
    std::vector<std::string> feed(std::string_view chunk);
    // The same cutting with the lines left where they lie: append a piece, then take the lines
    // it ended with next, each valid until the following append. The room is kept from one
    // line to the next.
    void append(std::string_view chunk);
    std::optional<std::string_view> next();
    // True when next has a line.
    bool ready();
    // Bytes of the line not yet ended.
    std::size_t pending() const { return open_; }

private:
    std::size_t max_line_;
    std::string held_;      // lines not yet taken, from next_, then the line not yet ended
    std::size_t next_ = 0;  // where the first line not yet taken starts
    std::size_t open_ = 0;  // the bytes after the last line feed
};

}  // namespace pellumbrax::mcp
