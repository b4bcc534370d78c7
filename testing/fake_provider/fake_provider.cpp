// The scripted model: turns rendered in the wire format each request asks for.
#include "testing/fake_provider/fake_provider.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace pellumbrax::testing {
namespace {

using nlohmann::json;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The text cut into `count` pieces of nearly equal size (at least one piece, even when empty).
std::vector<std::string> split(const std::string& text, std::size_t count) {
    count = std::max<std::size_t>(1, std::min(count, std::max<std::size_t>(1, text.size())));
    std::vector<std::string> out;
    const std::size_t size = text.size() / count;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = i + 1 == count ? text.size() - at : size;
        out.push_back(text.substr(at, n));
        at += n;
    }
    return out;
}

std::string event(const json& value) { return "data: " + value.dump() + "\n\n"; }

std::string call_id(const Turn& turn, std::size_t number, std::size_t i) {
    const std::string& id = turn.calls[i].id;
    return id.empty() ? "call_" + std::to_string(number) + "_" + std::to_string(i) : id;
}

// --- Responses -----------------------------------------------------------------------------------

std::string responses(const Turn& turn, std::string_view model, std::size_t number) {
    const std::string id = "resp_" + std::to_string(number);
    std::string out = event({{"type", "response.created"}, {"response", {{"id", id}, {"model", model}, {"status", "in_progress"}}}});
    json output = json::array();
    std::size_t index = 0;
    if (!turn.text.empty() || turn.calls.empty()) {
        const std::string item_id = "msg_" + std::to_string(number);
        out += event({{"type", "response.output_item.added"}, {"output_index", index},
                      {"item", {{"type", "message"}, {"id", item_id}, {"role", "assistant"}, {"content", json::array()}}}});
        for (const std::string& piece : split(turn.text, turn.pieces))
            out += event({{"type", "response.output_text.delta"}, {"item_id", item_id}, {"output_index", index},
                          {"content_index", 0}, {"delta", piece}});
        const json item = {{"type", "message"}, {"id", item_id}, {"role", "assistant"}, {"status", "completed"},
                           {"content", {{{"type", "output_text"}, {"text", turn.text}, {"annotations", json::array()}}}}};
        out += event({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
        output.push_back(item);
        ++index;
    }
    for (std::size_t i = 0; i < turn.calls.size(); ++i, ++index) {
        const std::string item_id = "fc_" + std::to_string(number) + "_" + std::to_string(i);
        const std::string arguments = turn.calls[i].arguments.dump();
        json item = {{"type", "function_call"}, {"id", item_id}, {"call_id", call_id(turn, number, i)},
                     {"name", turn.calls[i].name}, {"arguments", ""}, {"status", "in_progress"}};
        out += event({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
        for (const std::string& piece : split(arguments, turn.pieces))
            out += event({{"type", "response.function_call_arguments.delta"}, {"item_id", item_id},
                          {"output_index", index}, {"delta", piece}});
        item["arguments"] = arguments;
        item["status"] = "completed";
        out += event({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
        output.push_back(item);
    }
    const json usage = {{"input_tokens", turn.input_tokens}, {"output_tokens", turn.output_tokens},
                        {"total_tokens", turn.input_tokens + turn.output_tokens}};
    out += event({{"type", "response.completed"},
                  {"response", {{"id", id}, {"model", model}, {"status", "completed"}, {"output", output}, {"usage", usage}}}});
    return out;
}

// --- chat completions ----------------------------------------------------------------------------

json chat_usage(const Turn& turn) {
    return {{"prompt_tokens", turn.input_tokens}, {"completion_tokens", turn.output_tokens},
            {"total_tokens", turn.input_tokens + turn.output_tokens}};
}

json chat_calls(const Turn& turn, std::size_t number) {
    json calls = json::array();
    for (std::size_t i = 0; i < turn.calls.size(); ++i)
        calls.push_back({{"index", i}, {"id", call_id(turn, number, i)}, {"type", "function"},
                         {"function", {{"name", turn.calls[i].name}, {"arguments", turn.calls[i].arguments.dump()}}}});
    return calls;
}

std::string chat(const Turn& turn, bool stream, std::string_view model, std::size_t number) {
    const std::string id = "chatcmpl-" + std::to_string(number);
    const char* finish = turn.calls.empty() ? "stop" : "tool_calls";
    if (!stream) {
        json message = {{"role", "assistant"}, {"content", turn.text.empty() && !turn.calls.empty() ? json(nullptr) : json(turn.text)}};
        if (!turn.calls.empty()) message["tool_calls"] = chat_calls(turn, number);
        return json({{"id", id}, {"object", "chat.completion"}, {"model", model},
                     {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
                     {"usage", chat_usage(turn)}})
            .dump();
    }
    const auto chunk = [&](json delta, json finish_reason) {
        return json({{"id", id}, {"object", "chat.completion.chunk"}, {"model", model},
                     {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}}}});
    };
    std::string out = event(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
    if (!turn.text.empty())
        for (const std::string& piece : split(turn.text, turn.pieces)) out += event(chunk({{"content", piece}}, nullptr));
    if (!turn.calls.empty()) out += event(chunk({{"tool_calls", chat_calls(turn, number)}}, nullptr));
    json last = chunk(json::object(), finish);
    last["usage"] = chat_usage(turn);
    out += event(last);
    return out + "data: [DONE]\n\n";
}

// --- Anthropic messages --------------------------------------------------------------------------

std::string anthropic(const Turn& turn, bool stream, std::string_view model, std::size_t number) {
    const std::string id = "msg_" + std::to_string(number);
    const char* stop = turn.calls.empty() ? "end_turn" : "tool_use";
    json content = json::array();
    if (!turn.text.empty() || turn.calls.empty()) content.push_back({{"type", "text"}, {"text", turn.text}});
    for (std::size_t i = 0; i < turn.calls.size(); ++i)
        content.push_back({{"type", "tool_use"}, {"id", call_id(turn, number, i)}, {"name", turn.calls[i].name},
                           {"input", turn.calls[i].arguments}});
    if (!stream)
        return json({{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", model}, {"content", content},
                     {"stop_reason", stop}, {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", turn.input_tokens}, {"output_tokens", turn.output_tokens}}}})
            .dump();
    std::string out = event({{"type", "message_start"},
                             {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                          {"content", json::array()}, {"stop_reason", nullptr},
                                          {"usage", {{"input_tokens", turn.input_tokens}, {"output_tokens", 1}}}}}});
    for (std::size_t index = 0; index < content.size(); ++index) {
        const json& block = content[index];
        if (block["type"] == "text") {
            out += event({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
            for (const std::string& piece : split(turn.text, turn.pieces))
                out += event({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
        } else {
            json start = block;
            start["input"] = json::object();
            out += event({{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
            for (const std::string& piece : split(block["input"].dump(), turn.pieces))
                out += event({{"type", "content_block_delta"}, {"index", index},
                              {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
        }
        out += event({{"type", "content_block_stop"}, {"index", index}});
    }
    out += event({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                  {"usage", {{"output_tokens", turn.output_tokens}}}});
    return out + event({{"type", "message_stop"}});
}

// --- Gemini --------------------------------------------------------------------------------------

std::string gemini(const Turn& turn, bool stream, std::string_view model, std::size_t number) {
    const json usage = {{"promptTokenCount", turn.input_tokens}, {"candidatesTokenCount", turn.output_tokens},
                        {"totalTokenCount", turn.input_tokens + turn.output_tokens}};
    json calls = json::array();
    for (const Turn::Call& call : turn.calls) {
        json f = {{"name", call.name}, {"args", call.arguments}};
        if (!call.id.empty()) f["id"] = call.id;
        calls.push_back({{"functionCall", f}});
    }
    const auto reply = [&](json parts, bool last) {
        json candidate = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
        json out = {{"candidates", {candidate}}, {"modelVersion", model}, {"responseId", "g" + std::to_string(number)}};
        if (last) {
            out["candidates"][0]["finishReason"] = "STOP";
            out["usageMetadata"] = usage;
        }
        return out;
    };
    if (!stream) {
        json parts = json::array();
        if (!turn.text.empty() || turn.calls.empty()) parts.push_back({{"text", turn.text}});
        for (const json& call : calls) parts.push_back(call);
        return reply(parts, true).dump();
    }
    const std::vector<std::string> pieces = split(turn.text, turn.pieces);
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        json parts = json::array({{{"text", pieces[i]}}});
        const bool last = i + 1 == pieces.size();
        if (last)
            for (const json& call : calls) parts.push_back(call);
        out += event(reply(parts, last));
    }
    return out;
}

std::optional<Wire> wire_of(const std::string& path) {
    if (path.ends_with("/responses")) return Wire::responses;
    if (path.ends_with("/chat/completions")) return Wire::chat;
    if (path.ends_with("/messages")) return Wire::anthropic;
    if (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent")) return Wire::gemini;
    return std::nullopt;
}

// The model a Gemini path names: ".../models/<model>:generateContent".
std::string gemini_model(const std::string& path) {
    const std::size_t start = path.rfind("/models/");
    const std::size_t colon = path.rfind(':');
    if (start == std::string::npos || colon == std::string::npos || colon < start) return "";
    return path.substr(start + 8, colon - start - 8);
}

}  // namespace

Turn Turn::answer(std::string text) {
    Turn turn;
    turn.text = std::move(text);
    return turn;
}

Turn Turn::calls_of(std::vector<Call> calls) {
    Turn turn;
    turn.calls = std::move(calls);
    return turn;
}

Turn Turn::error(int status, std::string body) {
    Turn turn;
    turn.status = status;
    turn.body = std::move(body);
    return turn;
}

Turn Turn::from_json(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("a turn is a JSON object");
    Turn turn;
    const auto text = [&](const char* key, std::string& out) {
        if (auto it = value.find(key); it != value.end()) {
            if (!it->is_string()) throw std::invalid_argument(std::string("turn member `") + key + "` must be a string");
            out = it->get<std::string>();
        }
    };
    const auto number = [&](const char* key, auto& out) {
        if (auto it = value.find(key); it != value.end()) {
            if (!it->is_number_unsigned())
                throw std::invalid_argument(std::string("turn member `") + key + "` must be a non-negative integer");
            out = it->get<std::remove_reference_t<decltype(out)>>();
        }
    };
    for (const auto& [key, _] : value.items()) {
        static const char* const known[] = {"text", "calls", "pieces", "chunk", "gap", "fault", "faultAt", "status",
                                            "body", "headers", "inputTokens", "outputTokens"};
        if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return key == k; }))
            throw std::invalid_argument("unknown turn member `" + key + "`");
    }
    text("text", turn.text);
    text("body", turn.body);
    number("pieces", turn.pieces);
    number("chunk", turn.chunk);
    std::uint64_t gap_ms = 0;
    number("gap", gap_ms);
    turn.gap = std::chrono::milliseconds(gap_ms);
    number("faultAt", turn.fault_at);
    number("inputTokens", turn.input_tokens);
    number("outputTokens", turn.output_tokens);
    if (auto it = value.find("status"); it != value.end()) {
        if (!it->is_number_integer()) throw std::invalid_argument("turn member `status` must be an integer");
        turn.status = it->get<int>();
    }
    if (auto it = value.find("fault"); it != value.end()) {
        if (*it == "stall") turn.fault = Fault::stall;
        else if (*it == "cut") turn.fault = Fault::cut;
        else throw std::invalid_argument("turn member `fault` must be \"stall\" or \"cut\"");
    }
    if (auto it = value.find("headers"); it != value.end()) {
        if (!it->is_object()) throw std::invalid_argument("turn member `headers` must be an object");
        for (const auto& [name, v] : it->items()) {
            if (!v.is_string()) throw std::invalid_argument("header `" + name + "` must be a string");
            turn.headers[name] = v.get<std::string>();
        }
    }
    if (auto it = value.find("calls"); it != value.end()) {
        if (!it->is_array()) throw std::invalid_argument("turn member `calls` must be an array");
        for (const json& c : *it) {
            if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
                throw std::invalid_argument("a call needs `name` as a string");
            Call call{c["name"].get<std::string>(), c.value("arguments", json::object()), c.value("id", std::string())};
            turn.calls.push_back(std::move(call));
        }
    }
    return turn;
}

std::map<std::string, std::string> rate_limit_headers(Wire wire, std::uint64_t limit, std::uint64_t remaining) {
    if (wire == Wire::anthropic)
        return {{"anthropic-ratelimit-requests-limit", std::to_string(limit)},
                {"anthropic-ratelimit-requests-remaining", std::to_string(remaining)}};
    return {{"x-ratelimit-limit-requests", std::to_string(limit)},
            {"x-ratelimit-remaining-requests", std::to_string(remaining)}};
}

std::string SeenRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return "";
}

json SeenRequest::to_json() const {
    json names = json::object();
    for (const auto& [key, value] : headers) names[key] = value;
    return {{"method", method}, {"path", path}, {"query", query}, {"headers", names}, {"body", body}};
}

std::string render_turn(const Turn& turn, Wire wire, bool stream, std::string_view model, std::size_t number) {
    switch (wire) {
        case Wire::responses: return responses(turn, model, number);
        case Wire::chat: return chat(turn, stream, model, number);
        case Wire::anthropic: return anthropic(turn, stream, model, number);
        case Wire::gemini: return gemini(turn, stream, model, number);
    }
    return "";
}

FakeProvider::FakeProvider() {
    local_.handle_all([this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
    local_.start();
}

FakeProvider::~FakeProvider() { stopping_ = true; }

json FakeProvider::endpoints() const {
    return {{"openai", url("/v1")},     {"claude", url("/v1")},  {"kimi", url("/v1")},
            {"grok", url("/v1")},       {"gemini", url("/v1beta")}, {"openrouter", url("/api/v1")}};
}

void FakeProvider::listing(std::string path, nlohmann::json body, int status) {
    std::lock_guard lock(mutex_);
    listings_.insert_or_assign(std::move(path), std::pair{status, std::move(body)});
}

void FakeProvider::queue(Turn turn) {
    std::lock_guard lock(mutex_);
    turns_.push_back(std::move(turn));
}

void FakeProvider::queue(std::vector<Turn> turns) {
    std::lock_guard lock(mutex_);
    for (Turn& turn : turns) turns_.push_back(std::move(turn));
}

std::size_t FakeProvider::turns_left() {
    std::lock_guard lock(mutex_);
    return turns_.size();
}

std::vector<SeenRequest> FakeProvider::requests() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<SeenRequest> FakeProvider::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (seen_.size() >= count) return seen_;
        }
        if (std::chrono::steady_clock::now() >= until)
            throw std::runtime_error("the fake provider waited in vain for " + std::to_string(count) + " requests");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void FakeProvider::answer(const httplib::Request& request, httplib::Response& response) {
    if (request.path.starts_with("/__fake/")) {
        if (request.method == "GET" && request.path == "/__fake/requests") {
            json out = json::array();
            for (const SeenRequest& seen : requests()) out.push_back(seen.to_json());
            response.set_content(out.dump(), "application/json");
        } else if (request.method == "POST" && request.path == "/__fake/turns") {
            try {
                const json body = json::parse(request.body);
                std::vector<Turn> turns;
                for (const json& t : body.is_array() ? body : json::array({body})) turns.push_back(Turn::from_json(t));
                queue(std::move(turns));
                response.set_content("{}", "application/json");
            } catch (const std::exception& e) {
                response.status = 400;
                response.set_content(e.what(), "text/plain");
            }
        } else {
            response.status = 404;
        }
        return;
    }

    SeenRequest seen{request.method, request.path, "", {}, request.body};
    for (const auto& [name, value] : request.headers)
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
            seen.headers.emplace(name, value);
    for (const auto& [name, value] : request.params)
        seen.query += (seen.query.empty() ? "" : "&") + name + "=" + value;
    std::optional<Turn> turn;
    std::size_t number = 0;
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        if (const auto listed = listings_.find(request.path); request.method == "GET" && listed != listings_.end()) {
            response.status = listed->second.first;
            response.set_content(listed->second.second.dump(), "application/json");
            return;
        }
        if (!turns_.empty()) {
            turn = std::move(turns_.front());
            turns_.pop_front();
            number = ++played_;
        }
    }
    const std::optional<Wire> wire = wire_of(request.path);
    if (!wire) {
        response.status = 404;
        response.set_content("fake provider: no model API at " + request.path, "text/plain");
        return;
    }
    if (!turn) {
        response.status = 500;
        response.set_content("fake provider: no turn queued", "text/plain");
        return;
    }
    for (const auto& [name, value] : turn->headers) response.set_header(name, value);
    if (turn->status < 200 || turn->status > 299) {
        response.status = turn->status;
        response.set_content(turn->body, "application/json");
        return;
    }

    json body;
    try {
        body = json::parse(request.body);
    } catch (const std::exception&) {
        body = json::object();
    }
    bool stream = false;
    std::string model = body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
    switch (*wire) {
        case Wire::responses: stream = true; break;
        case Wire::gemini:
            stream = request.path.ends_with(":streamGenerateContent");
            model = gemini_model(request.path);
            break;
        default: stream = body.is_object() && body.value("stream", false) == true; break;
    }
    const std::string content = render_turn(*turn, *wire, stream, model, number);
    const std::string type = stream ? "text/event-stream" : "application/json";
    std::size_t fault_at = turn->fault_at;
    if (turn->fault != Turn::Fault::none && fault_at == std::string::npos) {
        const std::size_t first = content.find("\n\n");
        fault_at = stream && first != std::string::npos ? first + 2 : content.size() / 2;
    }
    fault_at = std::min(fault_at, content.size());
    const std::size_t chunk = turn->chunk == 0 ? content.size() : turn->chunk;

    if (turn->fault == Turn::Fault::cut) {
        // A length longer than what is sent, then the connection dropped: the client sees a
        // transfer cut short, as when a provider's connection breaks.
        response.set_content_provider(content.size() + 100, type,
                                      [content, fault_at, chunk](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset >= fault_at) return false;
                                          const std::size_t n = std::min(chunk, fault_at - offset);
                                          return sink.write(content.data() + offset, n);
                                      });
        return;
    }
    const std::size_t stall_at = turn->fault == Turn::Fault::stall ? fault_at : std::string::npos;
    response.set_chunked_content_provider(
        type, [this, content, chunk, stall_at, gap = turn->gap, sent = std::size_t{0}](std::size_t,
                                                                                    httplib::DataSink& sink) mutable {
            if (sent >= stall_at) {
                // Holds the connection open until the client gives up or the fake stops.
                while (!stopping_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return false;
            }
            if (sent >= content.size()) {
                sink.done();
                return true;
            }
            const std::size_t end = std::min({sent + chunk, content.size(), stall_at});
            if (!sink.write(content.data() + sent, end - sent)) return false;
            sent = end;
            if (gap.count() > 0 && !stopping_) std::this_thread::sleep_for(gap);
            return true;
        });
}

}  // namespace pellumbrax::testing
