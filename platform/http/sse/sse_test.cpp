#include "platform/http/sse/sse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pellumbrax::http::sse {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> cut_whole(std::string_view stream) {
    Cutter cutter;
    return cutter.feed(stream);
}

std::vector<std::string> cut_bytewise(std::string_view stream) {
    Cutter cutter;
    std::vector<std::string> all;
    for (char c : stream)
        for (auto& event : cutter.feed(std::string_view(&c, 1))) all.push_back(std::move(event));
    return all;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
};

TEST(SseCutter, FieldAndLineRules) {
    const std::vector<Case> cases = {
        {"one event", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
        {"no blank after colon", "data:{\"a\":1}\n\n", {"{\"a\":1}"}},
        {"two blanks keep one", "data:  x\n\n", {" x"}},
        {"crlf ends lines", "data: x\r\n\r\n", {"x"}},
        {"carriage return inside a line stays", "data: a\rb\n\n", {"a\rb"}},
        {"only one carriage return is dropped", "data: a\r\r\n\n", {"a\r"}},
        {"lone carriage return does not end a line", "data: a\r\rdata: b\n\n", {"a\r\rdata: b"}},
        {"data lines joined by line feed", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
        {"empty data after data adds a line feed", "data: a\ndata:\n\n", {"a\n"}},
        {"empty data alone produces nothing", "data:\n\n", {}},
        {"empty line without data produces nothing", "\n\n\r\n", {}},
        {"other fields and comments ignored",
         "event: delta\nid: 7\nretry: 10\n: keep-alive\ndata\ndatum: x\ndata: y\n\n", {"y"}},
        {"unclosed last event never produced", "data: a\n\ndata: b\n", {"a"}},
        {"done marker is ordinary data here", "data: [DONE]\n\n", {"[DONE]"}},
        {"several events in order", "data: 1\n\ndata: 2\n\n\ndata: 3\n\n", {"1", "2", "3"}},
        {"multi-byte text kept", "data: \xd0\xbf\xd1\x80\xd0\xb8\n\n", {"\xd0\xbf\xd1\x80\xd0\xb8"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_whole(c.stream), c.events) << c.name;
        EXPECT_EQ(cut_bytewise(c.stream), c.events) << c.name << " (byte by byte)";
    }
}

TEST(SseCutter, EventsComeWithTheChunkThatClosesThem) {
    Cutter cutter;
    EXPECT_THAT(cutter.feed("data: a"), IsEmpty());
    EXPECT_THAT(cutter.feed("b\n"), IsEmpty());
    EXPECT_THAT(cutter.feed("\ndata: c\n\nda"), ElementsAre("ab", "c"));
    EXPECT_THAT(cutter.feed("ta: d\n\n"), ElementsAre("d"));
}

TEST(SseCutter, PendingLimitCountsTheIncompleteLineAndTheChunk) {
    Cutter cutter(Limits{.max_pending = 10, .max_data = 100});
    EXPECT_THAT(cutter.feed("data: "), IsEmpty());
    EXPECT_THAT(cutter.feed("abcd"), IsEmpty());  // exactly 10 bytes pending is accepted
    EXPECT_THROW(cutter.feed("e"), TooLarge);

    Cutter fresh(Limits{.max_pending = 10, .max_data = 100});
    EXPECT_THROW(fresh.feed("data: abcde"), TooLarge);

    // Complete lines leave pending; only the incomplete tail counts for the next chunk.
    Cutter lines(Limits{.max_pending = 10, .max_data = 100});
    EXPECT_THAT(lines.feed("data: ab\n\n"), ElementsAre("ab"));
    EXPECT_THAT(lines.feed("data: cd\n\n"), ElementsAre("cd"));
}

TEST(SseCutter, DataLimitCountsTheRestBeforeItsBlankIsDropped) {
    // "data: " + 4 bytes: rest is 5 bytes counted with its blank.
    Cutter below(Limits{.max_pending = 100, .max_data = 6});
    EXPECT_THAT(below.feed("data: abcd\n\n"), ElementsAre("abcd"));

    Cutter reaching(Limits{.max_pending = 100, .max_data = 5});
    EXPECT_THROW(reaching.feed("data: abcd\n\n"), TooLarge);

    // Two lines: held data (2) plus the next rest (3), the joining line feed not counted.
    Cutter joined(Limits{.max_pending = 100, .max_data = 6});
    EXPECT_THAT(joined.feed("data:ab\ndata:cde\n\n"), ElementsAre("ab\ncde"));
    Cutter over(Limits{.max_pending = 100, .max_data = 5});
    EXPECT_THROW(over.feed("data:ab\ndata:cde\n\n"), TooLarge);
}

TEST(SseCutter, DefaultLimitsAreFourMebibytes) {
    Cutter cutter;
    const std::string big(4 * 1024 * 1024, 'x');
    EXPECT_THAT(cutter.feed(big), IsEmpty());
    EXPECT_THROW(cutter.feed("y"), TooLarge);

    // Two lines of 2 MiB each: the second brings the data to 4 MiB, which is refused.
    Cutter data;
    const std::string half(2 * 1024 * 1024, 'x');
    EXPECT_THAT(data.feed("data:" + half + "\n"), IsEmpty());
    EXPECT_THROW(data.feed("data:" + half + "\n"), TooLarge);
    Cutter just_below;
    EXPECT_THAT(just_below.feed("data:" + half + "\n"), IsEmpty());
    EXPECT_THAT(just_below.feed("data:" + half.substr(1) + "\n\n"), ElementsAre(half + "\n" + half.substr(1)));
}

// Any cutting of one stream into chunks gives the same events as the whole stream at once.
TEST(SseCutter, RandomChunkingsGiveTheSameEvents) {
    std::mt19937 random(20261219);
    const std::vector<std::string> pieces = {
        "data: {\"type\":\"delta\",\"text\":\"\xd0\xbf\xd1\x80\xd0\xb8\"}\n", "\n", "\r\n",
        "data:x\r\n", "event: message\n", ": comment\n", "id: 1\n", "data:\n", "data:  two\n",
        "retry: 5\n", "data: a\rb\n", "data: [DONE]\n",
    };
    for (int round = 0; round < 200; ++round) {
        std::string stream;
        const int count = std::uniform_int_distribution<int>(1, 40)(random);
        for (int i = 0; i < count; ++i)
            stream += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        const auto expected = cut_whole(stream);

        Cutter cutter;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 12)(random);
            for (auto& event : cutter.feed(std::string_view(stream).substr(at, size)))
                got.push_back(std::move(event));
            at += size;
        }
        ASSERT_EQ(got, expected) << stream;
        ASSERT_EQ(cut_bytewise(stream), expected) << stream;
    }
}

}  // namespace
}  // namespace pellumbrax::http::sse
