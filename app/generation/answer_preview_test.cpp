// The answer preview: string values read out of unfinished JSON, the 32 ms throttle, repeats never
// sent, the buffer cap and reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/generation/answer_preview.hpp"

namespace pellumbrax::app {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::vector<std::string> messages;
    runtime::Channel channel{1, [this](std::string m) { messages.push_back(std::move(m)); }};
    AnswerPreview::Clock::time_point now{};
    AnswerPreview preview{&channel, "body"};

    Recorder() {
        preview.now = [this] { return now; };
    }
};

TEST(StringEnd, CutsBeforeUnfinishedEscapes) {
    struct Case {
        std::string text;
        StringEnd end;
    } cases[] = {
        {"\"", {1, false}},           {"\"ab\"", {3, true}},           {"\"a\\\"b\"", {5, true}},
        {"\"line\\", {5, false}},     {"\"x\\u00", {2, false}},        {"\"x\\u00e9", {8, false}},
        {"\"x\\u00zz\"", {2, false}}, {"\"x\\uD83D\\uDE", {2, false}}, {"\"x\\uD83D\\uDE00\"", {14, true}},
        {"\"abc", {4, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(string_end(c.text), c.end) << c.text;
}

TEST(StringField, ReadsTheFirstStringValueOfTheKey) {
    struct Case {
        std::string text;
        std::optional<std::string> value;
    } cases[] = {
        {R"({"title":"Ab","body":"Hel)", "Hel"},
        {R"({"title":"Ab","body":"line\)", "line"},
        {R"({"body":"line\n)", "line\n"},
        {R"({"body":"x\u00)", "x"},
        {R"({"body":"x\uD83D\uDE)", "x"},
        {R"({"body":"x\uD83D\uDE00)", "x\U0001F600"},
        {R"({"body":)", std::nullopt},
        {R"({"body": )", std::nullopt},
        {R"({"body":"a\qb")", std::nullopt},
        {R"({"title":"T"})", std::nullopt},
        {R"({"body":null,"x":{"body" : "later"}})", "later"},
        {R"({"note":"body","body":"b"})", "b"},
        {R"({"items":[{"body":"nested"}],"body":"top"})", "nested"},
    };
    for (const Case& c : cases) EXPECT_EQ(string_field(c.text, "body"), c.value) << c.text;
    EXPECT_EQ(string_field(R"({"title":null,"body":"a"})", "title"), std::nullopt);
}

TEST(StringField, ResumingOverAGrowingTextReadsAsFromTheStart) {
    const std::string text =
        R"({"cards":[{"title":"A \"q\"","body" :1},{"note":"\u00e9\uD83D\uDE00"}],"title" : "Top","summary":"x\\y\n z"})";
    for (const std::string key : {"title", "summary", "body", "note"}) {
        std::size_t from = 0;
        for (std::size_t n = 0; n <= text.size(); ++n) {
            const std::string_view prefix(text.data(), n);
            EXPECT_EQ(string_field(prefix, key, from), string_field(prefix, key)) << key << " at " << n;
        }
    }
}

TEST(AnswerPreview, SendsTitleAndBodyOnceTheBodyIsNotBlank) {
    Recorder r;
    r.preview.push(R"({"title":"Ab")");
    r.preview.push(R"(,"body":)");
    r.preview.push(R"("   )");
    EXPECT_TRUE(r.messages.empty());
    r.now += 40ms;
    r.preview.push("Hel");
    ASSERT_EQ(r.messages, std::vector<std::string>{R"({"title":"Ab","body":"   Hel"})"});
}

TEST(AnswerPreview, ANullTitleIsSentAsNull) {
    Recorder r;
    r.preview.push(R"({"title":null,"body":"a)");
    EXPECT_EQ(r.messages, std::vector<std::string>{R"({"title":null,"body":"a"})"});
}

TEST(AnswerPreview, ThrottlesTo32MillisecondsAndNeverRepeats) {
    Recorder r;
    r.preview.push(R"({"body":"a)");
    ASSERT_EQ(r.messages.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        r.now += 3ms;
        r.preview.push("b");
    }
    EXPECT_EQ(r.messages.size(), 1u);
    r.now += 23ms;  // 32 ms after the message
    r.preview.push("c");
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1], R"({"title":null,"body":"abbbc"})");

    // The same text again: nothing, however long it waits.
    r.now += 100ms;
    r.preview.flush();
    r.preview.push("");
    EXPECT_EQ(r.messages.size(), 2u);
    // A title alone changes the message.
    r.preview.push(R"(","title":"T")");
    EXPECT_EQ(r.messages.back(), R"({"title":"T","body":"abbbc"})");
}

TEST(AnswerPreview, AnInvalidEscapeSendsNothing) {
    Recorder r;
    r.preview.push(R"({"body":"a\q)");
    r.preview.flush();
    EXPECT_TRUE(r.messages.empty());
}

TEST(AnswerPreview, AnEscapeIsShownOnceComplete) {
    Recorder r;
    r.preview.push(R"({"body":"line\)");
    EXPECT_EQ(r.messages.back(), R"({"title":null,"body":"line"})");
    r.now += 32ms;
    r.preview.push("t");
    EXPECT_EQ(r.messages.back(), R"({"title":null,"body":"line\t"})");
}

TEST(AnswerPreview, DropsADeltaThatWouldPassTheCap) {
    Recorder r;
    r.preview.push(std::string(262'000, ' '));
    r.preview.push(std::string(200, 'x'));
    EXPECT_EQ(r.preview.buffer.size(), 262'000u);
    r.preview.push(std::string(100, 'y'));
    EXPECT_EQ(r.preview.buffer.size(), 262'100u);
    r.preview.push(std::string(44, 'z'));
    EXPECT_EQ(r.preview.buffer.size(), AnswerPreview::max_buffer);
}

TEST(AnswerPreview, ResetSendsTheNextDeltaAtOnce) {
    Recorder r;
    r.preview.push(R"({"body":"first)");
    ASSERT_EQ(r.messages.size(), 1u);
    r.preview.reset();
    r.now += 1ms;
    r.preview.push(R"({"body":"second)");
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1], R"({"title":null,"body":"second"})");
}

TEST(AnswerPreview, TheFieldIsTheUsersChoice) {
    std::vector<std::string> seen;
    runtime::Channel channel{1, [&](std::string m) { seen.push_back(std::move(m)); }};
    AnswerPreview preview(&channel, "summary");
    preview.push(R"({"title":"T","body":"no","summary":"yes)");
    EXPECT_EQ(seen, std::vector<std::string>{R"({"title":"T","body":"yes"})"});
}

}  // namespace
}  // namespace pellumbrax::app
