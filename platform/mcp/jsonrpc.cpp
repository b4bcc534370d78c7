// JSON-RPC 2.0 messages as MCP exchanges them, and their line framing: one line of compact JSON
// and a line feed per message.
#include "platform/mcp/jsonrpc.hpp"

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::mcp {

using nlohmann::json;

RpcError::RpcError(int code, std::string message, json data)
    : Error("MCP error " + std::to_string(code) + ": " + message),
      code_(code),
      message_(std::move(message)),
      data_(std::move(data)) {}

namespace {

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

Kind classify(const json& message) {
    if (!message.is_object()) return Kind::invalid;
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") return Kind::invalid;
    auto method = message.find("method");
    auto id = message.find("id");
    if (method != message.end()) {
        if (!method->is_string()) return Kind::invalid;
        if (id == message.end()) return Kind::notification;
        return valid_id(*id) ? Kind::request : Kind::invalid;
    }
    if (id == message.end()) return Kind::invalid;
    bool has_result = message.contains("result");
    bool has_error = message.contains("error");
    if (has_result == has_error) return Kind::invalid;
    if (has_error) return message["error"].is_object() ? Kind::error : Kind::invalid;
    return valid_id(*id) ? Kind::result : Kind::invalid;
}

json make_request(const json& id, std::string_view method, const json& params) {
    json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return m;
}

json make_notification(std::string_view method, const json& params) {
    json m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return m;
}

json make_result(const json& id, json result) {
    json m = {{"jsonrpc", "2.0"}, {"id", id}};
    m["result"] = std::move(result);
    return m;
}

json make_error(const json& id, int code, std::string_view message, const json& data) {
    json error = {{"code", code}, {"message", message}};
    if (!data.is_null()) error["data"] = data;
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
}

RpcError error_of(const json& answer) {
    const json& error = answer.at("error");
    int code = rpc_code::internal_error;
    std::string message = "unknown error";
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = c->get<int>();
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    json data = error.contains("data") ? error["data"] : json(nullptr);
    return RpcError(code, std::move(message), std::move(data));
}

std::string encode_line(const json& message) {
    std::string line;
    encode_line(message, line);
    return line;
}

void encode_line(const json& message, std::string& line) {
    line.clear();
    pellumbrax::json::dump_to(line, message);
    // Strings built from outside bytes may hold invalid UTF-8; only then the slower writer that
    // replaces it runs.
    if (!unicode::is_valid_utf8(line))
        line = pellumbrax::json::without_written(message).dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
}

namespace {

// The id of what reads as an answer up to the fault in the text, if any.
std::optional<json> answer_id_before_fault(std::string_view line) {
    namespace pj = pellumbrax::json;
    std::optional<json> id;
    bool request = false;
    try {
        pj::TextSource s(line);
        s.read_object({}, [&](std::string_view key, pj::TextSource& value) {
            if (key == "method") request = true;
            const pj::Kind kind = key == "id" ? value.peek_kind() : pj::Kind::null;
            if (!id && (kind == pj::Kind::string || kind == pj::Kind::number)) id = value.read_json();
            else value.skip();
        });
    } catch (const pj::ReadError&) {}
    if (request || (id && !valid_id(*id))) return std::nullopt;
    return id;
}

}  // namespace

json decode_line(std::string_view line) {
    try {
        return pellumbrax::json::parse(line);
    } catch (const pellumbrax::json::ReadError&) {
        std::throw_with_nested(UnreadableMessage(answer_id_before_fault(line)));
    }
}

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
    std::vector<std::string> lines;
    while (!chunk.empty()) {
        std::size_t newline = chunk.find('\n');
        std::size_t take = newline == std::string_view::npos ? chunk.size() : newline;
        if (pending_.size() + take > max_line_) throw Error("MCP message is longer than " + std::to_string(max_line_) + " bytes");
        pending_.append(chunk.substr(0, take));
        if (newline == std::string_view::npos) break;
        chunk.remove_prefix(newline + 1);
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        if (!pending_.empty()) lines.push_back(std::move(pending_));
        pending_.clear();
    }
    return lines;
}

}  // namespace pellumbrax::mcp
