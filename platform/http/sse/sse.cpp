// The server-sent event cutter.
#include "platform/http/sse/sse.hpp"

#include <string>

namespace pellumbrax::http::sse {

namespace {
constexpr std::string_view data_field = "data:";
}

void Cutter::refuse_pending() const {
    throw TooLarge("server-sent event stream holds a line over " + std::to_string(limits_.max_pending) +
                   " bytes");
}

std::vector<std::string> Cutter::feed_lines(std::string_view chunk) {
    pending_.append(chunk);

    std::vector<std::string> events;
    std::size_t start = 0;  // first byte of the line being looked at
    std::size_t from = scanned_;
    for (;;) {
        const std::size_t lf = pending_.find('\n', from);
        if (lf == std::string::npos) break;
        std::string_view line(pending_.data() + start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take_line(line, events);
        start = lf + 1;
        from = start;
    }
    // Only the tail after the last line feed moves, and it lies within this chunk.
    if (start > 0) pending_.erase(0, start);
    scanned_ = pending_.size();
    return events;
}

void Cutter::take_line(std::string_view line, std::vector<std::string>& events) {
    if (line.empty()) {
        if (!data_.empty()) {
            events.push_back(std::move(data_));
            data_.clear();
        }
        return;
    }
    if (!line.starts_with(data_field)) return;
    std::string_view rest = line.substr(data_field.size());
    if (data_.size() + rest.size() >= limits_.max_data)
        throw TooLarge("server-sent event data reaches " + std::to_string(limits_.max_data) +
                       " bytes");
    if (!data_.empty()) data_ += '\n';
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    data_.append(rest);
}

}  // namespace pellumbrax::http::sse
