#include "platform/mcp/pipe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/mcp/client.hpp"
#include "platform/mcp/server.hpp"
#include "platform/runtime/deadline.hpp"
#include "testing/eventually.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::mcp {
namespace {

using nlohmann::json;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

TEST(Pipe, MessagesLongerThanTheBufferPassWholeToASlowReader) {
    auto [a, b] = make_pipe();
    PipeTransport sender(std::move(a));
    PipeTransport receiver(std::move(b));
    // Short lines after long ones too, in the room the long ones left (and after one too long to keep).
    const std::vector<std::size_t> sizes = {10, pipe_buffer_bytes - 20, pipe_buffer_bytes, 3 * pipe_buffer_bytes + 5,
                                            200'000, 10, 1'500'000, 5};
    testing::Watchdog watchdog;  // a message that never arrives fails the test instead of hanging it
    std::jthread writer([&] {
        try {
            for (std::size_t n : sizes)
                sender.send(json{{"text", pattern(n)}, {"n", n}}, watchdog.token(), runtime::Deadline::never());
        } catch (const runtime::Cancelled&) {}
    });
    for (std::size_t n : sizes) {
        // The reader lags behind, so the writer must wait for room again and again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto message = receiver.receive(watchdog.token());
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ((*message)["n"], n);
        EXPECT_EQ((*message)["text"], pattern(n));
    }
    writer.join();
}

TEST(Pipe, BytesKeepTheirOrderAcrossManyWriters) {
    auto [a, b] = make_pipe(64);
    testing::Watchdog watchdog;
    std::jthread writer([end = std::move(a), stop = watchdog.token()]() mutable {
        try {
            for (int i = 0; i < 2000; ++i) end.write(std::to_string(i) + ",", stop);
        } catch (const runtime::Cancelled&) {}
        end.close();
    });
    std::string all;
    char buffer[50];
    for (;;) {
        std::size_t n = b.read(buffer, sizeof buffer, watchdog.token());
        if (n == 0) break;
        all.append(buffer, n);
    }
    writer.join();
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += std::to_string(i) + ",";
    EXPECT_EQ(all, expected);
}

TEST(Pipe, BytesReadInPlaceComeInOrderAcrossTheEndOfTheBuffer) {
    auto [a, b] = make_pipe(8);
    char buffer[8];
    a.write("012345", {});
    EXPECT_EQ(b.read(buffer, 4, {}), 4u);
    a.write("6789ab", {});  // the buffer holds "45" and wraps around with the rest
    std::vector<std::string> runs;
    EXPECT_EQ(b.read_in_place([&](std::string_view run) { runs.emplace_back(run); }, {}), 8u);
    EXPECT_EQ(runs, (std::vector<std::string>{"4567", "89ab"}));
    // Bytes handed to a take that fails count as read all the same.
    a.write("cd", {});
    EXPECT_THROW(b.read_in_place([](std::string_view) { throw Error("refused"); }, {}), Error);
    a.write("e", {});
    a.close();
    EXPECT_EQ(b.read(buffer, sizeof buffer, {}), 1u);
    EXPECT_EQ(buffer[0], 'e');
    EXPECT_EQ(b.read_in_place([](std::string_view) { ADD_FAILURE() << "nothing is left"; }, {}), 0u);
}

TEST(Pipe, WaitingUntilReadableTakesNothingAndEndsOnAStop) {
    auto [a, b] = make_pipe(8);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(b.wait_readable(stopped.get_token()));
    std::jthread writer([&a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the look, into the sleep
        a.write("ab", {});
    });
    testing::Watchdog watchdog;
    EXPECT_TRUE(b.wait_readable(watchdog.token()));
    EXPECT_TRUE(b.wait_readable(stopped.get_token())) << "bytes held count whatever else came";
    char buffer[8];
    EXPECT_EQ(b.read(buffer, sizeof buffer, {}), 2u);
    a.close();
    EXPECT_TRUE(b.wait_readable(watchdog.token())) << "the end is readable too";
}

TEST(Pipe, ClosingEndsTheOtherSideAndStopWakesAWaiter) {
    auto [a, b] = make_pipe(8);
    a.write("12345678", {});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    // The buffer is full: the write waits until the stop request.
    EXPECT_THROW(a.write("9", stop.get_token()), runtime::Cancelled);
    stopper.join();
    a.close();
    char buffer[16];
    EXPECT_EQ(b.read(buffer, sizeof buffer, {}), 8u);  // what was written is still read
    EXPECT_EQ(b.read(buffer, sizeof buffer, {}), 0u);
    EXPECT_THROW(b.write("x", {}), Error);  // the other side reads no more

    auto [c, d] = make_pipe();
    PipeTransport transport(std::move(d));
    c.write("not json\n{\"a\":1}\n", {});
    c.close();
    EXPECT_THROW(transport.receive({}), UnreadableMessage);
    EXPECT_EQ(transport.receive({}), (json{{"a", 1}}));  // the line after it is read
    EXPECT_EQ(transport.receive({}), std::nullopt);
}

TEST(Pipe, AWatchIsToldOfTheNextArrivalOrEnd) {
    auto [a, b] = make_pipe(8);
    std::stop_source first;
    b.watch(first);
    EXPECT_FALSE(first.stop_requested());
    // A write into the full buffer tells the watch before it waits for room.
    std::thread writer([&] { a.write("0123456789", {}); });
    ASSERT_TRUE(testing::eventually([&] { return first.stop_requested(); }));
    char buffer[16];
    std::size_t got = 0;
    while (got < 10) got += b.read(buffer + got, sizeof buffer - got, {});
    writer.join();
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // Bytes already there are told at once; withdrawing a watch leaves a later one in place.
    a.write("x", {});
    std::stop_source at_once;
    b.watch(at_once);
    EXPECT_TRUE(at_once.stop_requested());
    EXPECT_EQ(b.read(buffer, sizeof buffer, {}), 1u);
    std::stop_source stale, current;
    b.watch(stale);
    b.unwatch(stale);
    b.watch(current);
    b.unwatch(stale);
    EXPECT_FALSE(current.stop_requested());
    a.close();  // the end is an arrival too
    EXPECT_TRUE(current.stop_requested());
    EXPECT_FALSE(stale.stop_requested());
}

// A message one byte over the line limit, written without its line feed.
void write_oversized(PipeEnd& end, std::stop_token stop) {
    const std::string mib(1024 * 1024, 'x');
    const std::string start = "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"";
    end.write(start, stop);
    std::size_t left = 64 * mib.size() + 1 - start.size();
    while (left > 0) {
        const std::size_t n = std::min(left, mib.size());
        end.write(std::string_view(mib).substr(0, n), stop);
        left -= n;
    }
}

struct NoTools : ServerHandler {
    ServerDescription describe() override { return {}; }
};

TEST(Pipe, AMessageOverTheLineLimitEndsTheSessionAndEveryWait) {
    // Our server's end stops reading in the middle of the message: the writer must not wait for
    // room for ever, and the session ends.
    auto [a, b] = make_pipe();
    ServerSession server(std::make_unique<PipeTransport>(std::move(a)), std::make_shared<NoTools>());
    testing::Watchdog watchdog;
    try {
        write_oversized(b, watchdog.token());
    } catch (const runtime::Cancelled&) {
        ADD_FAILURE() << "the write waited for room until the watchdog";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the MCP pipe is closed");  // the server may stop reading first
    }
    server.wait_closed(watchdog.token());
    EXPECT_FALSE(server.running());
    char buffer[16];
    EXPECT_EQ(b.read(buffer, sizeof buffer, watchdog.token()), 0u);
    EXPECT_TRUE(testing::eventually([&] { return testing::failure([&] { b.write("}", {}); }) != "no error"; }))
        << "the rest of the line to find the pipe closed";

    // A client meeting such an answer fails its call with the limit, and the peer's write ends.
    auto [c, d] = make_pipe();
    ClientSession client(std::make_unique<PipeTransport>(std::move(c)));
    std::jthread peer([&d, stop = watchdog.token()] {
        char request[256];
        d.read(request, sizeof request, stop);
        try {
            write_oversized(d, stop);
        } catch (const Error&) {}
    });
    EXPECT_EQ(testing::failure([&] { client.request("ping", nullptr, watchdog.token()); }),
              "MCP connection closed: MCP message is longer than 67108864 bytes");
    peer.join();
    EXPECT_FALSE(watchdog.token().stop_requested());
    EXPECT_FALSE(client.running());
}

}  // namespace
}  // namespace pellumbrax::mcp
