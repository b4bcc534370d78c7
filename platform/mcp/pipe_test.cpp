#include "platform/mcp/pipe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/deadline.hpp"
#include "testing/eventually.hpp"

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
    const std::vector<std::size_t> sizes = {10, pipe_buffer_bytes - 20, pipe_buffer_bytes, 3 * pipe_buffer_bytes + 5,
                                            200'000};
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
    auto first = transport.receive({});
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->is_discarded());
    EXPECT_EQ(transport.receive({}), (json{{"a", 1}}));
    EXPECT_EQ(transport.receive({}), std::nullopt);
}

}  // namespace
}  // namespace pellumbrax::mcp
