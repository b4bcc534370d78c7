/*
 * Runs MCP sessions inside one process, with both ends joined by an in-memory pipe. Pair connects
 * a ServerSession serving the Tools handler to a ClientSession and finishes the handshake, so
 * tests built on it start with an open session. The other tests put one real end against a peer
 * they drive by hand, through PipeTransport for whole messages or through a PipeEnd and
 * next_request() where the exact bytes or a half-sent line matter. Blocking calls go to a helper
 * thread wherever the test itself has to supply the answer, and a Watchdog or a deadline bounds
 * many of the waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <time.h>

#include "platform/mcp/client.hpp"
#include "platform/mcp/connection.hpp"
#include "platform/mcp/pipe.hpp"
#include "platform/mcp/server.hpp"
#include "testing/deep_json.hpp"
#include "testing/eventually.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::mcp {
namespace {

using nlohmann::json;
using runtime::Deadline;

// The description is derived from the name, so a test can tell which tool it got: "echo" gives
// "the echo tool".
json tool(const std::string& name) {
    return {{"name", name}, {"description", "the " + name + " tool"}, {"inputSchema", {{"type", "object"}}}};
}

// Five tools in pages of two; "echo" answers with its arguments, "fail" with an error result,
// "wait" until it is cancelled, "big" with a text larger than the pipe's buffer.
class Tools : public ServerHandler {
public:
    // Sets neither server info nor instructions, so the session fills in its own name and sends no
    // instructions; the first test checks both.
    ServerDescription describe() override {
        ServerDescription d;
        d.capabilities = {{"tools", json::object()}};
        return d;
    }
    // The cursor is the index of the page's first tool, written in decimal. No cursor gives echo
    // and fail with next cursor "2", that gives wait and big with "4", and "4" gives nodesc alone:
    // 4 + 2 is not below 5, so the listing ends.
    ToolPage list_tools(const std::optional<std::string>& cursor, std::stop_token) override {
        const std::vector<std::string> names = {"echo", "fail", "wait", "big", "nodesc"};
        std::size_t start = cursor ? std::stoul(*cursor) : 0;
        ToolPage page;
        for (std::size_t i = start; i < names.size() && i < start + 2; ++i) {
            page.tools.push_back(tool(names[i]));
            // Gives the client one tool without the optional description, to show that it reads as
            // absent and not as an empty text.
            if (names[i] == "nodesc") page.tools.back().erase("description");
        }
        // When endless is set each page points back to "0", so a client following the cursors gets
        // the first page again and again.
        if (endless || start + 2 < names.size()) page.next_cursor = std::to_string(endless ? 0 : start + 2);
        return page;
    }
    CallToolResult call_tool(const std::string& name, const std::optional<json>& arguments,
                             std::stop_token stop) override {
        if (name == "echo") {
            // Returns the arguments in two forms, as JSON text in the content and as a structured
            // value, so the tests can check that both survive the trip.
            CallToolResult r = CallToolResult::text(arguments ? arguments->dump() : "none");
            r.structured_content = arguments.value_or(json(nullptr));
            return r;
        }
        if (name == "fail") return CallToolResult::text("it broke", true);
        if (name == "big") return CallToolResult::text(std::string(100'000, 'x'));
        if (name == "wait") {
            // The mutex and condition are local and the predicate is never true, so nothing but a
            // stop request ends this wait.
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            // Set on the thread serving the call and polled from the test's thread, hence atomic.
            // It shows that the stop request really reached the running tool.
            saw_cancel = true;
            return CallToolResult::text("stopped");
        }
        throw RpcError(rpc_code::invalid_params, "Unknown tool: " + name);
    }
    std::atomic<bool> saw_cancel{false};
    bool endless = false;
};

// Members are destroyed in reverse order, the client first and the server after it. A test that
// needs another order resets one of the pointers itself.
struct Pair {
    std::shared_ptr<Tools> tools = std::make_shared<Tools>();
    std::unique_ptr<ServerSession> server;
    std::unique_ptr<ClientSession> client;

    Pair() {
        auto [a, b] = make_pipe();
        server = std::make_unique<ServerSession>(std::make_unique<PipeTransport>(std::move(a)), tools);
        client = std::make_unique<ClientSession>(std::make_unique<PipeTransport>(std::move(b)));
        // Both start-ups run at once, as a local session opens them.
        auto served = std::async(std::launch::async, [&] { server->wait_initialized({}, Deadline::after(std::chrono::seconds(10))); });
        // Sends the notification that the server's wait is looking for. Should this throw, the
        // future's destructor still blocks until that wait is over, which its ten-second deadline
        // bounds.
        client->initialize({}, Deadline::after(std::chrono::seconds(10)));
        // Rethrows whatever the server's wait threw, so a failed handshake fails the test here
        // rather than in some later call.
        served.get();
    }
};

TEST(Session, InitializesListsAndCallsOverThePipe) {
    Pair p;
    EXPECT_EQ(p.client->server().protocol_version, latest_protocol_version);
    EXPECT_EQ(p.client->server().capabilities, (json{{"tools", json::object()}}));
    EXPECT_EQ(p.client->server().server_info["name"], "pellumbrax");
    EXPECT_FALSE(p.client->server().instructions);

    // One call collects the three pages the handler splits its five tools into, in their order.
    auto tools = p.client->list_tools();
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "wait", "big", "nodesc"}));
    EXPECT_EQ(tools[0].description, "the echo tool");
    EXPECT_FALSE(tools[4].description);
    EXPECT_EQ(tools[0].input_schema, (json{{"type", "object"}}));

    auto ok = p.client->call_tool("echo", {{"x", 1}});
    // The text is itself JSON, so its quotes are escaped once more inside the content, while the
    // structured value below is compared as an object.
    EXPECT_EQ(ok.content(), json::parse(R"([{"type":"text","text":"{\"x\":1}"}])"));
    EXPECT_EQ(ok.structured_content, (json{{"x", 1}}));
    EXPECT_EQ(ok.is_error, false);
    // An empty arguments object is still sent.
    EXPECT_EQ(p.client->call_tool("echo", json::object()).structured_content, json::object());
    // A request of our own sees the structured content and the content as values too.
    const json own = p.client->request("tools/call", {{"name", "echo"}, {"arguments", {{"x", 1}}}});
    EXPECT_EQ(own["structuredContent"], (json{{"x", 1}}));
    EXPECT_EQ(own["content"], json::parse(R"([{"type":"text","text":"{\"x\":1}"}])"));

    auto failed = p.client->call_tool("fail", json::object());
    EXPECT_EQ(failed.is_error, true);
    EXPECT_EQ(failed.content()[0]["text"], "it broke");

    auto big = p.client->call_tool("big", json::object());
    EXPECT_EQ(big.content()[0]["text"].get<std::string>().size(), 100'000u);

    // Caught by hand because EXPECT_THROW would check the type alone, and the handler's own error
    // code has to arrive unchanged.
    try {
        p.client->call_tool("nope", json::object());
        FAIL();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), rpc_code::invalid_params);
    }
}

TEST(Session, DefaultAnswersAndConcurrentCalls) {
    Pair p;
    EXPECT_EQ(p.client->request("ping", nullptr), json::object());
    // None of these is among the four methods the server knows, so each falls through to its final
    // "method not found".
    for (const char* method : {"prompts/list", "resources/list", "logging/setLevel", "x/custom"}) {
        try {
            p.client->request(method, json::object());
            FAIL() << method;
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code(), rpc_code::method_not_found) << method;
        }
    }
    // Eight threads share one client and one pipe. Each call carries its own i, so an answer
    // handed to the wrong caller shows up as a wrong number, in whatever order the answers arrive.
    std::vector<std::future<CallToolResult>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] { return p.client->call_tool("echo", {{"i", i}}); }));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get().structured_content, (json{{"i", i}}));
}

// The CPU time of every thread of the process so far.
std::chrono::nanoseconds process_cpu_time() {
    timespec t{};
    // Counts the CPU time of the whole process, so the threads of both sessions are included and
    // time spent asleep is not.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(Session, AnIdleSessionSleepsAfterItsShortLookForTheNextMessage) {
    Pair p;
    // Keeps both ends busy up to the moment of measuring, so that the idle time starts with their
    // look for a next message.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(p.client->call_tool("echo", {{"i", i}}).structured_content, (json{{"i", i}}));
    // Both ends look for the next message for a moment without sleeping, then sleep: a quarter
    // of a second of idleness costs a small part of that in CPU time, not a core per waiter.
    const auto before = process_cpu_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // A single thread that went on looking without sleeping would use about 250 ms here, and one
    // at each end about 500, so 60 leaves room for the short look and some noise.
    EXPECT_LT(process_cpu_time() - before, std::chrono::milliseconds(60));
    // Shows that ends which have gone to sleep are woken by the next message.
    EXPECT_EQ(p.client->call_tool("echo", {{"after", true}}).structured_content, (json{{"after", true}}));
}

TEST(Session, PageLimitStopsAnEndlessListing) {
    Pair p;
    // Set before the listing is requested, since the flag is a plain bool that the serving thread
    // reads.
    p.tools->endless = true;
    // The last argument limits the pages to 20. With no deadline and a cursor on each page, that
    // limit is what ends the call.
    EXPECT_THROW(p.client->list_tools({}, Deadline::never(), 20), Error);
    EXPECT_TRUE(p.client->running());  // a failed listing leaves the connection usable
    EXPECT_EQ(p.client->request("ping", nullptr), json::object());
}

TEST(Session, CancellationAndTimeOutReachTheServer) {
    Pair p;
    std::stop_source stop;
    std::thread stopper([&] {
        // Gives the call time to reach the tool, so that the stop meets a running call and not one
        // still being sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    EXPECT_THROW(p.client->call_tool("wait", json::object(), stop.get_token()), runtime::Cancelled);
    stopper.join();
    // The client's call may throw before the server has dealt with the cancellation, so the flag
    // is polled, for at most 500 times 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && !p.tools->saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p.tools->saw_cancel);

    // Cleared so that the second half proves its own cancellation: the time-out has to stop the
    // tool just as the stop request did.
    p.tools->saw_cancel = false;
    EXPECT_THROW(p.client->call_tool("wait", json::object(), {}, Deadline::after(std::chrono::milliseconds(50))),
                 runtime::TimedOut);
    for (int i = 0; i < 500 && !p.tools->saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p.tools->saw_cancel);
    // Neither of the two abandoned calls may spoil the session, so a following call must still get
    // its own answer.
    EXPECT_EQ(p.client->call_tool("echo", {{"after", true}}).structured_content, (json{{"after", true}}));
}

TEST(Session, ClosingOneEndEndsTheOther) {
    {
        Pair p;
        auto waiting = std::async(std::launch::async, [&] { return p.client->call_tool("wait", json::object()); });
        // Lets the call get under way before the server goes, so that it is waiting for an answer
        // when the pipe ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.server.reset();  // the in-flight call is abandoned
        EXPECT_THROW(waiting.get(), Error);
        EXPECT_FALSE(p.client->running());
        // A request made after the end must fail at once instead of waiting for an answer that
        // cannot come.
        EXPECT_THROW(p.client->request("ping", nullptr), Error);
    }
    {
        Pair p;
        EXPECT_TRUE(p.server->running());
        p.client.reset();
        // The server notices the end on a thread of its own, so the test waits for that before it
        // looks at running().
        p.server->wait_closed();
        EXPECT_FALSE(p.server->running());
    }
    {
        // A client that goes away before initializing fails the server's start-up.
        auto [a, b] = make_pipe();
        ServerSession server(std::make_unique<PipeTransport>(std::move(a)), std::make_shared<Tools>());
        // Closes without having sent a byte, so the server's state is marked ended while
        // initialized is still false, and the wait throws.
        b.close();
        EXPECT_THROW(server.wait_initialized({}, Deadline::after(std::chrono::seconds(10))), Error);
    }
}

TEST(Session, VersionNegotiation) {
    // A null asked stands for a request that leaves protocolVersion out altogether.
    struct Case {
        json asked;
        std::string answered;
    };
    // The first two versions are supported and come back as asked; an unknown one and a missing
    // one both get the latest.
    const Case cases[] = {{"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
                          {"2099-01-01", std::string(latest_protocol_version)}, {nullptr, std::string(latest_protocol_version)}};
    for (const Case& c : cases) {
        // Each case gets a fresh session, so no handshake can be influenced by the one before it.
        auto [a, b] = make_pipe();
        ServerSession server(std::make_unique<PipeTransport>(std::move(a)), std::make_shared<Tools>());
        PipeTransport raw(std::move(b));
        json params = {{"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
        if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
        // The raw peer picks the id itself, so the test can check below that the answer carries
        // the same one.
        raw.send(make_request(7, "initialize", params), {}, Deadline::never());
        auto answer = raw.receive({});
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["id"], 7);
        EXPECT_EQ((*answer)["result"]["protocolVersion"], c.answered);
        EXPECT_EQ((*answer)["result"]["capabilities"], (json{{"tools", json::object()}}));
    }
    // A server answering a version we do not speak fails the client's initialization.
    auto [a, b] = make_pipe();
    ClientSession client(std::make_unique<PipeTransport>(std::move(a)));
    PipeTransport raw(std::move(b));
    // Plays the server on another thread, because initialize() blocks this one until the answer is
    // there.
    auto answered = std::async(std::launch::async, [&] {
        auto request = raw.receive({});
        EXPECT_EQ((*request)["params"]["capabilities"], json::object());
        EXPECT_EQ((*request)["params"]["clientInfo"]["name"], "pellumbrax");
        // The answer is well formed apart from the version, so the version alone must be what
        // makes the client give up.
        raw.send(make_result((*request)["id"], {{"protocolVersion", "1999-01-01"}, {"capabilities", json::object()}}), {},
                 Deadline::never());
    });
    EXPECT_THROW(client.initialize({}, Deadline::after(std::chrono::seconds(10))), Error);
    answered.get();
}

TEST(Session, WhatAnAnswerWasMadeFromIsLetGoOnceTheAnswerIsSent) {
    auto [a, b] = make_pipe();
    // Declared before the connection, like the peer below, because the release callback uses both
    // by reference and they must outlive it.
    std::atomic<int> released{0};  // 1: with the answer out already, 2: before it
    // A copy of the same pipe end that raw takes over further down, so the callback can look for
    // arrived bytes without reading them.
    PipeEnd peer = b;
    Connection server(
        std::make_unique<PipeTransport>(std::move(a)),
        [&](const std::string&, const json&, std::stop_token, AnswerSource& source) {
            // The callback runs when the connection lets the source go, and records whether the
            // answer's bytes were in the pipe at that moment.
            source = AnswerSource(nullptr, [&](const void*) {
                std::stop_source waiting;  // told at once when the answer's bytes are in the pipe
                peer.watch(waiting);
                // Withdraws the watch before the local stop source goes away; when bytes were
                // already there, it has been told by then.
                peer.unwatch(waiting);
                released = waiting.stop_requested() ? 1 : 2;
            });
            return json{{"made", true}};
        },
        nullptr);
    PipeTransport raw(std::move(b));
    raw.send(make_request(1, "x", nullptr), {}, Deadline::never());
    // Waits for the release before reading anything: reading first would empty the pipe, and the
    // callback could then take an answer already sent for one not yet sent.
    EXPECT_TRUE(testing::eventually([&] { return released != 0; }));
    EXPECT_EQ(released, 1);
    EXPECT_EQ(raw.receive({}), make_result(1, {{"made", true}}));
}

TEST(Session, DefaultAnswersToARawPeer) {
    // Our server: an invalid request with an id is refused; a line that is not JSON (garbage,
    // invalid UTF-8, nested too deeply) gets the parse error with a null id, and serving goes on.
    {
        auto [a, b] = make_pipe();
        ServerSession server(std::make_unique<PipeTransport>(std::move(a)), std::make_shared<Tools>());
        testing::Watchdog watchdog;
        // Writes on a second thread, so that the answers can be read while later lines are still
        // going out and neither side gets stuck on a full pipe.
        std::jthread writer([&b, stop = watchdog.token()] {
            b.write("garbage\n{\"jsonrpc\":\"1.0\",\"id\":4,\"method\":\"ping\"}\n", stop);
            // The params are an object but hold no name, so the call is refused as invalid params
            // before the handler sees it.
            b.write("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{}}\n", stop);
            // The byte C3 opens a two-byte UTF-8 sequence, but a quote follows it. The whole line
            // is unreadable, so its id 6 is not in the answer.
            b.write("{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\",\"params\":{\"t\":\"\xC3\"}}\n", stop);
            for (std::size_t levels : testing::too_deep_levels)
                b.write(
                    testing::with_nested(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)", levels, "}\n"),
                    stop);
            b.write("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n", stop);
        });
        PipeTransport raw(b);  // reads what the writer's copy of the end is answered
        // Grouped by id because the order of the answers is not part of the check; a result is
        // noted as code 0.
        std::map<std::string, std::vector<int>> codes;
        // Seven answers are due: four parse errors with a null id, for the garbage, the bad UTF-8
        // and the two lines nested too deeply, and one each for the ids 4, 5 and 8.
        for (int i = 0; i < 7; ++i) {
            auto answer = raw.receive(watchdog.token());
            ASSERT_TRUE(answer);
            codes[(*answer)["id"].dump()].push_back((*answer).contains("error") ? (*answer)["error"]["code"].get<int>()
                                                                                : 0);
            if ((*answer)["id"].is_null()) {
                EXPECT_EQ((*answer)["error"]["message"], "Parse error");
            }
        }
        EXPECT_EQ(codes, (std::map<std::string, std::vector<int>>{{"null", std::vector<int>(4, rpc_code::parse_error)},
                                                                  {"4", {rpc_code::invalid_request}},
                                                                  {"5", {rpc_code::invalid_params}},
                                                                  {"8", {0}}}));
        EXPECT_TRUE(server.running());
    }
    // Our client: a server's ping gets an empty result, any other request "method not found".
    auto [a, b] = make_pipe();
    ClientSession client(std::make_unique<PipeTransport>(std::move(a)));
    PipeTransport raw(std::move(b));
    raw.send(make_request("p", "ping", nullptr), {}, Deadline::never());
    raw.send(make_request(9, "sampling/createMessage", json::object()), {}, Deadline::never());
    // Keyed by the dumped id, which keeps its type visible: the string p is found under a key with
    // quotes, the number 9 under a bare one.
    std::map<std::string, json> answers;
    for (int i = 0; i < 2; ++i) {
        auto answer = raw.receive({});
        ASSERT_TRUE(answer);
        answers[(*answer)["id"].dump()] = *answer;
    }
    EXPECT_EQ(answers["\"p\""]["result"], json::object());
    EXPECT_EQ(answers["9"]["error"]["code"], rpc_code::method_not_found);
}

TEST(Session, WhileTheReadingThreadAnswersARequestPingsAndCancellationsAreRead) {
    // The first request is answered on the server's own reading thread; the reading goes on.
    const std::string wait_call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{}}})"
        "\n";
    const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                             "\n";
    testing::Watchdog watchdog;
    {
        auto [a, b] = make_pipe();
        auto tools = std::make_shared<Tools>();
        ServerSession server(std::make_unique<PipeTransport>(std::move(a)), tools);
        b.write(wait_call, watchdog.token());
        // The ping comes once the call runs, when nobody is reading, as well as along with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b.write(ping, watchdog.token());
        PipeTransport raw(b);
        auto pong = raw.receive(watchdog.token());
        ASSERT_TRUE(pong);
        // Request 2 is answered while request 1 is still running, so a tool that blocks does not
        // hold up a ping.
        EXPECT_EQ(*pong, make_result(2, json::object()));
        // The cancellation reaches the running call, which gets no answer.
        raw.send(make_notification("notifications/cancelled", {{"requestId", 1}}), {}, Deadline::never());
        ASSERT_TRUE(testing::eventually([&] { return tools->saw_cancel.load(); }));
        raw.send(make_request(3, "ping", nullptr), {}, Deadline::never());
        // The next message answers request 3, so nothing was sent for the cancelled request 1
        // ahead of it.
        auto next = raw.receive(watchdog.token());
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)["id"], 3);
    }
    {
        // Closing the server stops the call its reading thread is answering and waits for it.
        auto [a, b] = make_pipe();
        auto tools = std::make_shared<Tools>();
        ServerSession server(std::make_unique<PipeTransport>(std::move(a)), tools);
        // Call and ping go out in one write here, so the server may find the ping already read in
        // when it starts on the call.
        b.write(wait_call + ping, watchdog.token());
        PipeTransport raw(b);
        // The pong shows that the server has got past the call's line, so close() meets a call it
        // has already taken up.
        ASSERT_TRUE(raw.receive(watchdog.token()));
        server.close();
        // Checked without polling, because close() returns only when the call has finished.
        EXPECT_TRUE(tools->saw_cancel);
        EXPECT_FALSE(server.running());
    }
    {
        // The client going away ends the session and stops the call.
        auto [a, b] = make_pipe();
        auto tools = std::make_shared<Tools>();
        ServerSession server(std::make_unique<PipeTransport>(std::move(a)), tools);
        b.write(wait_call, watchdog.token());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b.close();
        server.wait_closed(watchdog.token());
        // Polled, unlike after close(): the session can count as ended before the stopped tool has
        // set its flag.
        ASSERT_TRUE(testing::eventually([&] { return tools->saw_cancel.load(); }));
        EXPECT_FALSE(server.running());
    }
}

// A raw server on the pipe's other end: the next request line it was sent.
json next_request(PipeEnd& end, LineSplitter& splitter, std::vector<std::string>& lines, std::stop_token stop) {
    // One read may bring several lines or just part of one. Whole lines left over are served first
    // and the splitter keeps the unfinished rest, so calls for one pipe end must share the same
    // splitter and lines.
    while (lines.empty()) {
        char buffer[4096];
        const std::size_t n = end.read(buffer, sizeof buffer, stop);
        // A read of zero bytes means the end of the pipe; throwing here keeps the loop from
        // spinning on it.
        if (n == 0) throw Error("the client closed the pipe");
        lines = splitter.feed(std::string_view(buffer, n));
    }
    json request = json::parse(lines.front());
    lines.erase(lines.begin());
    return request;
}

TEST(Session, AnUnreadableAnswerFailsItsCallAtOnceAndTheSessionGoesOn) {
    auto [a, b] = make_pipe();
    ClientSession client(std::make_unique<PipeTransport>(std::move(a)));
    testing::Watchdog watchdog;  // the calls wait without a deadline: a lost failure hangs no run
    LineSplitter splitter;
    std::vector<std::string> lines;
    // Builds an answer up to the point where the result's value begins, so that each case can add
    // a value that breaks in its own way.
    const auto answer_of = [](const json& id) { return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)"; };
    // The reply is a function of the id because the client picks its ids, and a broken answer must
    // still name the request it belongs to.
    struct Case {
        std::function<std::string(const json& id)> reply;
        std::string error;
    };
    std::vector<Case> cases;
    for (std::size_t levels : testing::too_deep_levels)
        cases.push_back({[&, levels](const json& id) { return testing::with_nested(answer_of(id), levels, "}"); },
                         "the MCP message is not JSON: recursion limit exceeded at line 1 column 160"});
    // The column follows from the text: with a one-digit id the answer's start is 33 characters
    // long, and the stray byte is the tenth after it, which gives 43. A longer id would shift the
    // expected numbers.
    cases.push_back({[&](const json& id) { return answer_of(id) + "{\"t\":\"caf\xC3\"}}"; },
                     "the MCP message is not JSON: invalid unicode code point at line 1 column 43"});
    // A line that names no request fails every waiting one.
    cases.push_back({[](const json&) { return std::string("Server started on stdio"); },
                     "the MCP message is not JSON: expected value at line 1 column 1"});
    for (const Case& c : cases) {
        // The request blocks until it is answered, so it runs beside this thread, which plays the
        // server.
        auto call = std::async(std::launch::async, [&] {
            return testing::failure([&] { client.request("ping", nullptr, watchdog.token()); });
        });
        const json request = next_request(b, splitter, lines, watchdog.token());
        b.write(c.reply(request["id"]) + "\n", watchdog.token());
        // The error text shows that the call failed because of the bad line, and not because the
        // watchdog stopped it.
        EXPECT_EQ(call.get(), c.error);
        // Still serving: the next request is answered.
        auto next = std::async(std::launch::async, [&] { return client.request("ping", nullptr, watchdog.token()); });
        const json again = next_request(b, splitter, lines, watchdog.token());
        b.write(encode_line(make_result(again["id"], {{"pong", true}})), watchdog.token());
        EXPECT_EQ(next.get(), (json{{"pong", true}}));
        EXPECT_TRUE(client.running());
    }
}

TEST(Session, ACallerGivingUpInTheMiddleOfAnAnswerLeavesTheRestToTheLoop) {
    // The caller reads its own answer; its deadline comes with half the line read. The loop goes
    // on from there: the rest of that line is dropped as an answer nobody waits for, the
    // server's ping after it is answered, and the next call gets its own answer.
    auto [a, b] = make_pipe();
    ClientSession client(std::make_unique<PipeTransport>(std::move(a)));
    testing::Watchdog watchdog;
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto call = std::async(std::launch::async, [&] {
        return testing::failure(
            [&] { client.request("ping", nullptr, {}, Deadline::after(std::chrono::milliseconds(200))); });
    });
    const json first = next_request(b, splitter, lines, watchdog.token());
    // The line is a little over 40,000 bytes, so sending the first 20,000 leaves it open in the
    // middle of the text.
    const std::string answer = encode_line(make_result(first["id"], {{"late", std::string(40'000, 'x')}}));
    b.write(answer.substr(0, 20'000), watchdog.token());
    // Holding the other half back until the call has returned makes sure that the deadline falls
    // inside the line.
    EXPECT_EQ(call.get(), "deadline has elapsed");
    // Giving up sends a cancellation, which has to be taken off the pipe here so that the next
    // line read is the answer to the ping.
    EXPECT_EQ(next_request(b, splitter, lines, watchdog.token())["method"], "notifications/cancelled");
    // Ends the abandoned line and starts a new one in the same write, so the client must find the
    // boundary between them by itself.
    b.write(answer.substr(20'000) + encode_line(make_request("s1", "ping", nullptr)), watchdog.token());
    // Compared as a whole message: bytes of the late answer running into the ping would have made
    // it unreadable.
    EXPECT_EQ(next_request(b, splitter, lines, watchdog.token()), make_result("s1", json::object()));
    auto next = std::async(std::launch::async, [&] { return client.request("ping", nullptr, watchdog.token()); });
    const json again = next_request(b, splitter, lines, watchdog.token());
    b.write(encode_line(make_result(again["id"], {{"pong", true}})), watchdog.token());
    EXPECT_EQ(next.get(), (json{{"pong", true}}));
    EXPECT_TRUE(client.running());
}

TEST(Session, AListingTheServerNeverAnswersEndsWithTheDeadline) {
    auto [a, b] = make_pipe();
    ClientSession client(std::make_unique<PipeTransport>(std::move(a)));
    // The server reads everything and answers nothing.
    std::jthread silent([end = std::move(b)](std::stop_token stop) mutable {
        char buffer[4096];
        try {
            // Keeps emptying the pipe, so that the client is held up by the missing answer and not
            // by a full buffer.
            while (end.read(buffer, sizeof buffer, stop) > 0) {}
        } catch (const runtime::Cancelled&) {}
    });
    // The deadline covers a listing whose first page never comes, and the client must still be
    // running afterwards. At the end of the test the silent thread's destructor asks it to stop,
    // and the Cancelled this causes is caught inside the thread, where an escaping exception would
    // end the process.
    EXPECT_THROW(client.list_tools({}, Deadline::after(std::chrono::milliseconds(200))), runtime::TimedOut);
    EXPECT_TRUE(client.running());
}

}  // namespace
}  // namespace pellumbrax::mcp
