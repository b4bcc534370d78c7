// Listings from the Markdown lists, the address checks, and the ranked search of a list.
#include "app/mcp/listing.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp {
namespace {

using directory::Source;

// Lower case; ASCII text, the usual case, without the round trip through ICU.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) return unicode::to_lower(text);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// contains(lower(text), word) for a word already in lower case, without making the lower-case copy
// when the text is ASCII, in one pass. A match of ASCII bytes is a match of the lower-case copy
// too; a text with other bytes before one is found takes the copy, as lower case may change its
// length there.
bool contains_lower(std::string_view text, std::string_view word) {
    if (word.empty()) return true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (static_cast<unsigned char>(c) >= 0x80) return contains(lower(text), word);
        if (ascii_lower(c) != word[0] || word.size() > text.size() - at) continue;
        std::size_t i = 1;
        while (i < word.size() && static_cast<unsigned char>(text[at + i]) < 0x80 &&
               ascii_lower(text[at + i]) == word[i])
            ++i;
        if (i == word.size()) return true;
    }
    return false;
}

// lower(text), into `out`, whose room is used again.
void lower_into(std::string& out, std::string_view text) {
    out.assign(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            out = unicode::to_lower(text);
            return;
        }
        c = ascii_lower(c);
    }
}

std::string after_last_slash(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The address as public_web_url would give it back, for the plain form most list links take:
// "https://" and a lower-case host of letters, digits, '-' and '.' whose last label starts with a
// letter (so no number, no international name), then a path of unreserved characters without
// dot segments. The full parse leaves such text as it is. None when the full parse must decide.
std::optional<std::string> plain_public_web_text(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme) || text.size() > 2048) return std::nullopt;
    const std::size_t slash = text.find('/', scheme.size());
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(scheme.size(), slash - scheme.size());
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find('.') == std::string_view::npos ||
        host.find("..") != std::string_view::npos || host.find("xn--") != std::string_view::npos ||
        host.ends_with(".localhost") || host.ends_with(".local"))
        return std::nullopt;
    for (const char c : host)
        if (!lower_letter(c) && !digit(c) && c != '-' && c != '.') return std::nullopt;
    if (!lower_letter(host[host.rfind('.') + 1])) return std::nullopt;
    std::size_t segment = slash + 1;
    for (std::size_t i = segment; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/') {
            const std::string_view part = text.substr(segment, i - segment);
            if (part == "." || part == "..") return std::nullopt;
            segment = i + 1;
            continue;
        }
        const char c = text[i];
        if (!lower_letter(c) && !digit(c) && !(c >= 'A' && c <= 'Z') && c != '-' && c != '.' && c != '_' && c != '~')
            return std::nullopt;
    }
    return std::string(text);
}

// public_web_url(text)->text(), or none when refused.
std::optional<std::string> public_web_text(std::string_view text) {
    if (std::optional<std::string> plain = plain_public_web_text(text)) return plain;
    if (const std::optional<url::Url> parsed = public_web_url(text)) return parsed->text();
    return std::nullopt;
}

// One line of the list in the server sections.
struct Reader {
    Source source;
    std::optional<std::string> category;
    std::unordered_set<std::string> keys;
    std::vector<Listing> out;

    void item(std::string_view line) {
        std::string_view rest = line.substr(3);
        const std::size_t open = rest.find("](");
        if (open == std::string_view::npos || !category) return;
        const std::string_view label = rest.substr(0, open);
        const std::string_view after = rest.substr(open + 2);
        const std::size_t close = after.find(')');
        if (close == std::string_view::npos) return;
        const std::string_view tail = after.substr(close + 1);
        std::optional<std::string> link = public_web_text(after.substr(0, close));
        if (!link) return;
        Listing listing;
        listing.name = clean_text(label, 180);
        if (listing.name.empty()) return;
        std::string link_text = std::move(*link);
        std::string key;
        if (source == Source::remote) {
            // The addresses are the back-quoted pieces of the tail.
            const bool configure = contains(tail, "\xF0\x9F\x94\x90") || contains(tail, "\xF0\x9F\x94\x91");
            std::size_t at = 0;
            for (int piece = 0;; ++piece) {
                const std::size_t tick = tail.find('`', at);
                const std::string_view part = tail.substr(at, tick == std::string_view::npos ? tail.npos : tick - at);
                if (piece % 2 == 1) {
                    if (std::optional<url::Url> address = public_web_url(part)) {
                        address->set_fragment(std::nullopt);
                        std::string path = address->path();
                        while (!path.empty() && path.back() == '/') path.pop_back();
                        listing.endpoints.push_back(
                            Endpoint{address->text(), path.ends_with("/sse") ? "sse" : "streamable-http", configure});
                    }
                }
                if (tick == std::string_view::npos) break;
                at = tick + 1;
            }
            if (listing.endpoints.empty()) return;
            key = listing.endpoints.front().url;
        } else {
            key = link_text;
            while (!key.empty() && key.back() == '/') key.pop_back();
        }
        const auto [kept, fresh] = keys.insert(std::move(key));
        if (!fresh) return;
        std::size_t dash = tail.find(" - ");
        std::size_t skip = 3;
        if (dash == std::string_view::npos) {
            dash = tail.find(" \xE2\x80\x93 ");
            skip = 5;
        }
        listing.description = dash == std::string_view::npos ? "" : clean_text(tail.substr(dash + skip), 420);
        const std::string_view source_name = directory::name(source);
        listing.id.reserve(source_name.size() + 65);
        listing.id.append(source_name).append(1, ':').append(crypto::sha256_hex(*kept));
        listing.source = source;
        listing.title = after_last_slash(listing.name);
        listing.category = category;
        if (source == Source::community) listing.repository = link_text;
        listing.url = std::move(link_text);
        out.push_back(std::move(listing));
    }
};

}  // namespace

std::string_view directory::name(Source source) {
    switch (source) {
        case Source::registry: return "registry";
        case Source::community: return "community";
        case Source::remote: return "remote";
    }
    return "registry";
}

bool Endpoint::can_connect() const {
    if (transport != "streamable-http" || needs_configuration) return false;
    const std::optional<url::Url> address = public_web_url(url);
    return address && !address->fragment();
}

std::string clean_text(std::string_view text, std::size_t max) {
    // Text that is already clean, the usual case: printable ASCII, words one space apart.
    if (text.size() <= max && !text.empty() && text.front() != ' ' && text.back() != ' ') {
        bool clean = true;
        for (std::size_t i = 0; i < text.size() && clean; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            clean = (c > ' ' && c < 0x7F) || (c == ' ' && text[i + 1] != ' ');
        }
        if (clean) return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    std::size_t count = 0;
    auto ascii_word = [](unsigned char b) { return b < 0x80 && b != ' ' && !(b >= '\t' && b <= '\r'); };
    for (std::size_t i = 0; i < text.size() && count < max;) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (ascii_word(byte)) {
            // A run of ASCII other than white space is copied whole.
            if (blank && !out.empty()) {
                out += ' ';
                if (++count == max) break;
            }
            blank = false;
            std::size_t end = i + 1;
            const std::size_t limit = i + (max - count) < text.size() ? i + (max - count) : text.size();
            while (end < limit && ascii_word(static_cast<unsigned char>(text[end]))) ++end;
            out.append(text.data() + i, end - i);
            count += end - i;
            i = end;
            continue;
        }
        // ASCII, the usual case, is judged without decoding.
        const unicode::Decoded d = byte < 0x80 ? unicode::Decoded{byte, 1, true} : unicode::decode(text, i);
        const bool white =
            byte < 0x80 ? (byte == ' ' || (byte >= '\t' && byte <= '\r')) : unicode::is_white_space(d.code_point);
        if (white) {
            blank = true;
        } else {
            if (blank && !out.empty()) {
                out += ' ';
                if (++count == max) break;
            }
            blank = false;
            if (d.valid) out.append(text.substr(i, d.length));
            else unicode::append_utf8(out, unicode::replacement_character);
            ++count;
        }
        i += d.length;
    }
    return out;
}

std::optional<url::Url> public_web_url(std::string_view text) {
    if (text.size() > 2048 || std::any_of(text.begin(), text.end(), [](char c) { return c == '{' || c == '}'; }))
        return std::nullopt;
    std::optional<url::Url> parsed;
    try {
        parsed = url::Url::parse(text);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!parsed->has_host() || parsed->scheme() != "https" || parsed->has_credentials()) return std::nullopt;
    if (parsed->host_kind() == url::HostKind::ipv4 || parsed->host_kind() == url::HostKind::ipv6) return std::nullopt;
    std::string host = parsed->host().value_or("");
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.find('.') == std::string::npos || host.ends_with(".localhost") || host.ends_with(".local"))
        return std::nullopt;
    return parsed;
}

std::vector<Listing> parse_readme(std::string_view text, Source source) {
    Reader reader{source, std::nullopt, {}, {}};
    // Room for the lines that start as an item does, so that the list grows without moving its
    // listings again and again.
    std::size_t items = 0;
    for (std::size_t line = 0; line < text.size();) {
        const std::string_view head = text.substr(line, 3);
        items += head == "- [" || head == "* [";
        const std::size_t end = text.find('\n', line);
        if (end == std::string_view::npos) break;
        line = end + 1;
    }
    reader.out.reserve(items);
    reader.keys.reserve(items);
    bool servers = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = unicode::trim(line);
        if (line.starts_with("## ")) {
            servers = line == "## Servers" || line == "## Server Implementations";
            reader.category.reset();
            continue;
        }
        if (!servers || line.size() < 3) continue;
        if (line.size() >= 4 && line.starts_with("### ")) {
            std::string_view heading = line.substr(4);
            if (const std::size_t anchor = heading.find("</a>"); anchor != std::string_view::npos)
                heading = heading.substr(anchor + 4);
            reader.category = clean_text(heading, 100);
            continue;
        }
        if (line.starts_with("- [") || line.starts_with("* [")) reader.item(line);
    }
    return std::move(reader.out);
}

Query::Query(std::string_view trimmed) : lower(mcp::lower(trimmed)) {
    std::string word;
    for (std::size_t i = 0; i < lower.size();) {
        const unicode::Decoded d = unicode::decode(lower, i);
        if (unicode::is_white_space(d.code_point)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(lower, i, d.length);
        }
        i += d.length;
    }
    if (!word.empty()) words.push_back(std::move(word));
}

namespace {

// What ranking one listing after another uses again: the room of the lower-case name, and the
// lower-case category, which listings in a row share.
struct RankRoom {
    std::string name;
    std::optional<std::string> category;
    std::string lower_category;
};

// relevance(), leaving the lower-case title in `t`.
std::optional<int> rank(const Listing& listing, const Query& query, std::string& t, RankRoom& room) {
    const std::string& q = query.lower;
    t = lower(listing.title);
    if (q.empty()) return 0;
    std::string& n = room.name;
    lower_into(n, listing.name);
    if (q == t || q == n) return 0;
    if (t.starts_with(q) || n.starts_with(q)) return 1;
    if (std::all_of(query.words.begin(), query.words.end(),
                    [&](const std::string& w) { return contains(t, w) || contains(n, w); }))
        return 2;
    // Words hold no white space, so one is found in the title, name, description, category and
    // address joined by spaces exactly when it is found in one of them.
    const std::string_view category = listing.category ? std::string_view(*listing.category) : std::string_view();
    const auto in_category = [&](const std::string& w) {
        if (room.category != category) {
            room.category = category;
            lower_into(room.lower_category, category);
        }
        return contains(room.lower_category, w);
    };
    for (const std::string& w : query.words) {
        if (contains(t, w) || contains(n, w) || contains_lower(listing.description, w) || in_category(w) ||
            contains_lower(listing.url, w))
            continue;
        if (std::none_of(listing.endpoints.begin(), listing.endpoints.end(),
                         [&](const Endpoint& e) { return contains_lower(e.url, w); }))
            return std::nullopt;
    }
    return 3;
}

}  // namespace

std::optional<int> relevance(const Listing& listing, const Query& query) {
    std::string t;
    RankRoom room;
    return rank(listing, query, t, room);
}

ListPage search(const std::vector<Listing>& listings, std::string_view trimmed_query, std::uint64_t offset) {
    const Query query(trimmed_query);
    struct Ranked {
        int rank;
        std::string title;
        const Listing* listing;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(listings.size());
    std::string title;
    RankRoom room;
    for (const Listing& listing : listings)
        if (const std::optional<int> r = rank(listing, query, title, room))
            ranked.push_back({*r, std::move(title), &listing});
    // Only the listings up to the end of the page need their places; ties keep the list's order,
    // which the listing's position in it decides.
    const std::uint64_t wanted = offset < ranked.size() ? std::min<std::uint64_t>(ranked.size(), offset + page_size) : 0;
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(wanted), ranked.end(),
                      [](const Ranked& a, const Ranked& b) {
                          if (a.rank != b.rank) return a.rank < b.rank;
                          if (const int order = a.title.compare(b.title)) return order < 0;
                          return a.listing < b.listing;
                      });
    ListPage page;
    for (std::uint64_t i = offset; i < ranked.size() && i < offset + page_size; ++i)
        page.items.push_back(*ranked[i].listing);
    if (offset <= std::numeric_limits<std::uint64_t>::max() - page_size && offset + page_size < ranked.size())
        page.next_cursor = std::to_string(offset + page_size);
    return page;
}

}  // namespace pellumbrax::app::mcp
