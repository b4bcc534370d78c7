#include "app/research/deep_research.hpp"

#include <charconv>

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::research {
namespace {

constexpr std::string_view marker_start = "{{web:";
constexpr std::string_view marker_end = "}}";
// The one refusal worth passing on: the search input itself is too long.
constexpr std::string_view too_long = "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string citation_link(size_t number, const ai::WebCitation& citation) {
    return "[" + std::to_string(number) + "](<" + citation.url + ">)";
}

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

}  // namespace

std::optional<ai::WebEvidence> collect_web_evidence(const ai::Connection& connection, std::string_view model,
                                                    std::string_view effort, const nlohmann::json& context) {
    ai::WebEvidence evidence;
    try {
        evidence = ai::web_research(connection, model, effort, context);
    } catch (const Error& error) {
        if (std::string_view(error.what()) == too_long) throw;
        return std::nullopt;
    }
    if (is_blank(evidence.notes) || evidence.citations.empty()) return std::nullopt;
    return evidence;
}

bool link_citations(std::string& body, const ai::WebEvidence& evidence) {
    size_t at = body.find(marker_start);
    if (at == std::string::npos) return false;
    const size_t length = unicode::scalar_count(body);
    const size_t budget = length > max_cited_body ? 0 : max_cited_body - length;
    size_t growth = 0;
    bool linked = false;
    std::string out = body.substr(0, at);
    while (at != std::string::npos) {
        const size_t digits_at = at + marker_start.size();
        size_t end = digits_at;
        while (end < body.size() && is_digit(body[end])) ++end;
        size_t next = 0;
        if (body.compare(end, marker_end.size(), marker_end) == 0) {
            next = end + marker_end.size();
            if (end > digits_at) {
                size_t number = 0;
                const auto [ptr, ec] = std::from_chars(body.data() + digits_at, body.data() + end, number);
                if (ec == std::errc() && number >= 1 && number <= evidence.citations.size()) {
                    const std::string link = citation_link(number, evidence.citations[number - 1]);
                    const size_t link_chars = unicode::scalar_count(link);
                    const size_t marker_chars = end - digits_at + 8;
                    const size_t extra = link_chars > marker_chars ? link_chars - marker_chars : 0;
                    if (growth + extra <= budget) {
                        out += link;
                        growth += extra;
                        linked = true;
                    }
                }
            }
        } else {
            // Not a marker: keep the opening as written and read on right after it.
            out += marker_start;
            next = digits_at;
        }
        at = body.find(marker_start, next);
        out.append(body, next, at == std::string::npos ? std::string::npos : at - next);
    }
    body = std::move(out);
    return linked;
}

void apply_web_citations(const ai::WebEvidence& evidence, const std::vector<model::Card*>& cards, bool english) {
    bool linked = false;
    for (model::Card* card : cards) linked = link_citations(card->body, evidence) || linked;
    if (cards.empty() || linked) return;
    std::string links;
    for (size_t i = 0; i < evidence.citations.size() && i < 4; ++i) {
        if (i > 0) links += " · ";
        links += citation_link(i + 1, evidence.citations[i]);
    }
    const std::string line = std::string("\n\n") + (english ? "Sources" : "Источники") + " — " + links;
    std::string& body = cards.front()->body;
    if (unicode::scalar_count(body) + unicode::scalar_count(line) <= max_cited_body) body += line;
}

}  // namespace pellumbrax::research
