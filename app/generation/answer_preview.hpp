// The live preview of a streamed structured answer: the "title" and one text field read out of the
// unfinished JSON, sent on the call's onPreview channel at most every 32 ms and never twice alike.
//
//   AnswerPreview preview(&on_preview, "body");
//   model_output_streaming(..., [&](std::string_view piece) { preview.push(piece); });
//   preview.flush();  // where the user wants the final state shown
//
// Research, the map assistant and the MCP chat use it too (fields "body", "text", "answer");
// reset() starts the next round of a multi-round stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/record.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::app {

// The message on onPreview: {"title":...,"body":...}, the title null when not (yet) read.
struct AnswerText {
    std::optional<std::string> title;
    std::string body;

    bool operator==(const AnswerText&) const = default;
};

constexpr auto json_describe(json::Tag<AnswerText>) {
    return json::record<AnswerText>("struct AnswerText", json::field("title", &AnswerText::title, json::write_null),
                                    json::field("body", &AnswerText::body));
}

// Where an unfinished string literal may be cut, or where a finished one closes.
struct StringEnd {
    std::size_t position = 0;
    bool complete = false;

    bool operator==(const StringEnd&) const = default;
};

// Over text whose byte 0 is the opening quote: the closing quote, or the last point before a
// trailing backslash or an incomplete \u escape (or surrogate pair).
StringEnd string_end(std::string_view text);

// The decoded string value of the first literal equal to `key` (raw bytes) that is followed by a
// colon and a string literal, in text that may stop anywhere; an unfinished value is read up to
// its safe cut. None when there is no such value or it does not decode.
std::optional<std::string> string_field(std::string_view text, std::string_view key);
// The same, resuming at `from`, which it moves past the literals that can no longer be the key
// whatever text follows: an appended buffer is then never scanned twice from its start.
std::optional<std::string> string_field(std::string_view text, std::string_view key, std::size_t& from);

struct AnswerPreview {
    using Clock = std::chrono::steady_clock;

    AnswerPreview(const runtime::Channel* on_preview, std::string_view preview_field)
        : channel(on_preview), field(preview_field) {}

    static constexpr std::size_t max_buffer = 262'144;
    static constexpr std::chrono::nanoseconds interval{32'000'000};

    const runtime::Channel* channel = nullptr;  // borrowed from the command; none: nothing is sent
    std::string_view field;                     // the key whose text is previewed
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // tests step it by hand

    std::string buffer;
    std::optional<AnswerText> last_sent;
    Clock::time_point last_sent_at{};
    // Where the searches for the field and the title resume in the buffer (see string_field).
    std::size_t field_from = 0;
    std::size_t title_from = 0;

    // Appends a streamed piece (a piece that would take the buffer past 262,144 bytes is dropped
    // whole) and flushes unless a message went out less than 32 ms ago.
    void push(std::string_view delta);
    // Sends the title and field read now, when the field is not blank and the pair is new.
    void flush();
    // Forgets the text and the last message, so the next piece is sent at once.
    void reset();
};

}  // namespace pellumbrax::app
