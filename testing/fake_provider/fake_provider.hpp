// The model providers' stand-in: one loopback server that speaks every wire format the program
// calls (Responses SSE, chat completions, Anthropic messages, Gemini), plays a queue of scripted
// turns and records every request. Card generation, research, the assistant and the MCP chat all
// script this one; none writes its own.
//
// In a C++ test:
//
//   testing::FakeProvider provider;
//   ai::Endpoints endpoints = ai::Endpoints::under(provider.url());   // every provider at its path
//   provider.queue(Turn::calls({{"look", {{"path", "a.txt"}}}, {"look", {{"path", "b.txt"}}}}));
//   provider.queue(Turn::answer(R"({"title":"T","body":"B"})").in_pieces(3));
//   ... run the code under test ...
//   auto seen = provider.requests();          // method, path, query, headers, body (+ body_json())
//
// The wire is chosen by the request's path, so a turn is written once and works for any
// provider: ".../responses" Responses (always SSE), ".../chat/completions" chat completions
// (Kimi, Grok, OpenRouter), ".../messages" Anthropic, ".../models/M:generateContent" and
// ":streamGenerateContent" Gemini. Chat and Anthropic stream when the body says "stream": true.
// Turns are taken in order, one per model request, whatever the path; a request with no turn left
// gets 500 with the body "fake provider: no turn queued" so that the test fails plainly.
//
// From a window test or any other process, the program `pellumbrax-fake-provider` serves the same:
//
//   pellumbrax-fake-provider [--endpoints FILE] [SCRIPT.json]
//
// prints one line {"url":"http://127.0.0.1:P","endpoints":{...}} when it listens (with
// --endpoints it also writes that object to FILE, ready for PELLUMBRAX_ENDPOINTS) and serves until
// its standard input closes or it gets SIGTERM. SCRIPT holds {"turns":[<turn>...]}, each turn the
// JSON form that `Turn::from_json` reads:
//
//   {"text":"...", "calls":[{"name":"n","arguments":{...},"id":"c1"}], "pieces":3, "chunk":7, "gap":5,
//    "fault":"stall"|"cut", "faultAt":120, "status":429, "body":"{...}",
//    "headers":{"x-ratelimit-remaining-requests":"0"}, "inputTokens":12, "outputTokens":34}
//
// and "listings":{"/v1/models":{"status":200,"body":{"data":[...]}}} for the model listings; and
// while it runs: POST /__fake/turns (one turn or an array) queues more, GET /__fake/requests
// answers the recorded requests as a JSON array of {"method","path","query","headers","body"}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/local_server.hpp"

namespace pellumbrax::testing {

enum class Wire { responses, chat, anthropic, gemini };

// One scripted model turn.
struct Turn {
    struct Call {
        std::string name;
        nlohmann::json arguments = nlohmann::json::object();
        // Empty: made up as "call_<turn>_<i>". Gemini sends an id only when one is given here.
        std::string id;
    };
    enum class Fault { none, stall, cut };

    std::string text;         // the answer text: a JSON answer or prose; may be empty beside calls
    std::vector<Call> calls;  // tool calls, in order
    std::size_t pieces = 1;   // a streamed text comes as this many delta events
    std::size_t chunk = 0;    // the body is written this many bytes at a time; 0: at once
    std::chrono::milliseconds gap{0};  // a pause after each chunk, so a stream takes its time
    // stall: the connection stays open without another byte; cut: the connection is dropped. Both
    // happen at byte `fault_at` of the body, by default right after its first event (or its
    // first half for a whole JSON body).
    Fault fault = Fault::none;
    std::size_t fault_at = std::string::npos;
    int status = 200;        // anything else: `body` is the reply, as it is
    std::string body;
    std::map<std::string, std::string> headers;  // added to the reply (rate limits, ...)
    std::uint64_t input_tokens = 11;
    std::uint64_t output_tokens = 7;

    static Turn answer(std::string text);
    static Turn calls_of(std::vector<Call> calls);
    static Turn error(int status, std::string body);
    Turn& in_pieces(std::size_t n) { pieces = n; return *this; }
    Turn& in_chunks(std::size_t bytes) { chunk = bytes; return *this; }
    Turn& paced(std::chrono::milliseconds pause) { gap = pause; return *this; }
    Turn& stalled(std::size_t at = std::string::npos) { fault = Fault::stall; fault_at = at; return *this; }
    Turn& cut(std::size_t at = std::string::npos) { fault = Fault::cut; fault_at = at; return *this; }
    Turn& with_header(std::string name, std::string value) { headers[std::move(name)] = std::move(value); return *this; }

    // The script form described at the top; throws std::invalid_argument naming a bad member.
    static Turn from_json(const nlohmann::json& turn);
};

// The rate-limit headers of the wire's providers ("anthropic-ratelimit-requests-*" for Anthropic,
// "x-ratelimit-*-requests" otherwise), for `Turn::headers`.
std::map<std::string, std::string> rate_limit_headers(Wire wire, std::uint64_t limit, std::uint64_t remaining);

// One request as the fake saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;                               // "a=1&b=2", without "?"
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;

    nlohmann::json body_json() const { return nlohmann::json::parse(body); }
    std::string header(std::string_view name) const;  // case-insensitive; empty when absent
    nlohmann::json to_json() const;
};

class FakeProvider {
public:
    FakeProvider();
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // "http://127.0.0.1:<port>" followed by the path; `ai::Endpoints::under(url())` points every
    // provider here.
    std::string url(std::string_view path = "") const { return local_.url(path); }
    // The PELLUMBRAX_ENDPOINTS object naming this fake for every provider.
    nlohmann::json endpoints() const;

    // A model listing: every GET of `path` ("/v1/models", "/v1beta/models", "/api/v1/models/user",
    // query aside) answers `body` with `status` until replaced. Listings take no turn and are
    // recorded like model requests.
    void listing(std::string path, nlohmann::json body, int status = 200);

    void queue(Turn turn);
    void queue(std::vector<Turn> turns);
    std::size_t turns_left();

    // Model requests only (the control paths under /__fake/ are not recorded).
    std::vector<SeenRequest> requests();
    // Waits until at least `count` requests were seen; throws std::runtime_error naming the count
    // when `timeout` passes first.
    std::vector<SeenRequest> wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);

private:
    void answer(const httplib::Request& request, httplib::Response& response);

    std::mutex mutex_;
    std::deque<Turn> turns_;
    std::map<std::string, std::pair<int, nlohmann::json>> listings_;  // path -> status, body
    std::vector<SeenRequest> seen_;
    std::size_t played_ = 0;
    std::atomic<bool> stopping_{false};
    LocalServer local_;  // last, so that it stops before the state its handlers use goes
};

// The reply body of one turn in a wire format (what the fake sends), for tests of readers.
std::string render_turn(const Turn& turn, Wire wire, bool stream, std::string_view model, std::size_t number);

}  // namespace pellumbrax::testing
