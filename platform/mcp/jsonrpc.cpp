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
    pellumbrax::json::Buffer line;
    encode_line(message, line);
    return std::string(line.view());
}

void encode_line(const json& message, pellumbrax::json::Buffer& line) {
    line.clear();
    pellumbrax::json::Writer<pellumbrax::json::Buffer>(line).json(message);
    // Strings built from outside bytes may hold invalid UTF-8; only then the slower writer that
    // replaces it runs.
    if (!unicode::is_valid_utf8(line.view())) {
        const std::string replaced =
            pellumbrax::json::without_written(message).dump(-1, ' ', false, json::error_handler_t::replace);
        line.clear();
        line.append(replaced.data(), replaced.size());
    }
    line.push_back('\n');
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

namespace {

namespace pj = pellumbrax::json;

// An object read as the generic reader reads it (a repeated key keeps its last value), each
// member's value given by value(key, source).
template <class Value>
json read_members(pj::TextSource& s, Value&& value) {
    json out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    s.read_object({}, [&](std::string_view key, pj::TextSource& v) {
        // Keys mostly come in order: then each goes in at the end without a search.
        json& slot = members.empty() || std::prev(members.end())->first < key
                         ? members.emplace_hint(members.end(), std::string(key), nullptr)->second
                         : members[std::string(key)];
        slot = value(key, v);  // the key is looked at before the value is read
    });
    return out;
}

// A message as `parse` reads it, but for parts of an answer's result, checked as strictly and
// kept as the text they came in (json::written) rather than read into values: for a receiver
// that may never look at them, or pass them on as text. Kept: the "structuredContent"; read: the
// "content" array instead, and the structured content read at once; passed: both.
json read_message(pj::TextSource& s, StructuredText structured) {
    return read_members(s, [structured](std::string_view key, pj::TextSource& v) -> json {
        if (key != "result" || v.peek_kind() != pj::Kind::object) return v.read_json();
        return read_members(v, [structured](std::string_view inner, pj::TextSource& w) -> json {
            if (structured != StructuredText::read && inner == "structuredContent" && w.peek_kind() != pj::Kind::null) {
                // Passed on, text that is exactly what writing its value gives is marked so, in
                // the pass that checks it.
                if (structured == StructuredText::passed)
                    if (const std::optional<std::string_view> text = w.read_dump_text()) return pj::dump_written(*text);
                return pj::written(w.read_raw());
            }
            if (structured != StructuredText::kept && inner == "content" && w.peek_kind() == pj::Kind::array)
                return pj::written(w.read_raw());
            return w.read_json();
        });
    });
}

}  // namespace

json decode_line(std::string_view line, StructuredText structured) {
    try {
        pj::TextSource s(line);
        json message = s.peek_kind() == pj::Kind::object ? read_message(s, structured) : s.read_json();
        s.finish();
        return message;
    } catch (const pellumbrax::json::ReadError&) {
        std::throw_with_nested(UnreadableMessage(answer_id_before_fault(line)));
    }
}

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
    append(chunk);
    std::vector<std::string> lines;
    while (std::optional<std::string_view> line = next()) lines.emplace_back(*line);
    return lines;
}

void LineSplitter::append(std::string_view chunk) {
    // Every line the chunk ends or begins is measured before anything is taken.
    std::size_t open = open_;
    for (std::size_t at = 0;;) {
        const std::size_t newline = chunk.find('\n', at);
        const std::size_t take = (newline == std::string_view::npos ? chunk.size() : newline) - at;
        if (open + take > max_line_) throw Error("MCP message is longer than " + std::to_string(max_line_) + " bytes");
        if (newline == std::string_view::npos) {
            open += take;
            break;
        }
        open = 0;
        at = newline + 1;
    }
    if (next_ == held_.size()) {
        // A rare long line keeps no room.
        if (held_.capacity() > 1024 * 1024) held_ = std::string();
        else held_.clear();
    } else {
        held_.erase(0, next_);  // the start of a line, or lines not yet taken
    }
    next_ = 0;
    held_.append(chunk);
    open_ = open;
}

bool LineSplitter::ready() {
    const std::size_t end = held_.size() - open_;  // just after the last line feed
    // Empty lines, with or without a carriage return, are passed over.
    while (next_ < end && (held_[next_] == '\n' || (held_[next_] == '\r' && held_[next_ + 1] == '\n')))
        next_ += held_[next_] == '\n' ? 1 : 2;
    return next_ < end;
}

std::optional<std::string_view> LineSplitter::next() {
    if (!ready()) return std::nullopt;
    const std::size_t newline = held_.find('\n', next_);
    std::string_view line(held_.data() + next_, newline - next_);
    next_ = newline + 1;
    if (line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace pellumbrax::mcp
