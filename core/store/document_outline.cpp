// Walking a compact project document: values are skipped (strings found by their closing quote,
// with no decoding), and the few the callers need are read by the strict reader where they stand.
#include "core/store/document_outline.hpp"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/json.hpp"

namespace pellumbrax::store {
namespace {

// The walk saw something the plain reading of the whole document should judge.
struct Unsure {};

constexpr size_t longest_placeholder = 160;  // bytes; every placeholder body is shorter

// The card keys, for the duplicate test the full reading makes.
constexpr std::string_view card_keys[] = {"id", "title", "body", "position", "relations", "layerTitle",
                                          "layerIcon", "children", "sequence", "sources", "dependsOn",
                                          "dependencyHashes", "origin", "edited", "editorialNote"};
enum CardKey { id_key = 0, body_key = 2, position_key = 3, icon_key = 6, origin_key = 12, edited_key = 13 };

size_t card_key(std::string_view key) {
    for (size_t i = 0; i < std::size(card_keys); ++i)
        if (card_keys[i] == key) return i;
    return std::size(card_keys);
}

#if defined(__SSE2__)
// Bit i set where byte i of the 64 at p is a quote, a backslash, a control character.
struct Masks {
    uint64_t quote = 0, backslash = 0, control = 0;
};

Masks masks(const char* p) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
    Masks m;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        auto bits = [&](__m128i hit) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
        };
        m.quote |= bits(_mm_cmpeq_epi8(v, quote));
        m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
        m.control |= bits(_mm_cmpeq_epi8(_mm_min_epu8(v, low), v));
    }
    return m;
}
#endif

class Walk {
public:
    explicit Walk(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    DocumentOutline document() {
        DocumentOutline d;
        uint32_t seen = 0;
        const char* cards_end = nullptr;
        object([&](std::string_view key) {
            static constexpr std::string_view keys[] = {"schemaVersion", "projectId", "title", "rootCardId", "topic", "cards"};
            size_t i = 0;
            while (i < std::size(keys) && keys[i] != key) ++i;
            if (i < std::size(keys)) {
                if (seen & (1u << i)) throw Unsure{};
                seen |= 1u << i;
            }
            switch (i) {
                case 0: return (void)json::from_text<uint32_t>(value());
                case 1: return (void)(d.projectId = json::from_text<std::string>(value()));
                case 2: return (void)(d.title = json::from_text<std::string>(value()));
                case 3: return (void)(d.rootCardId = json::from_text<std::string>(value()));
                case 4: return (void)json::from_text<std::optional<std::string>>(value());
                case 5:
                    cards(d);
                    cards_end = p_;
                    return;
                default: return (void)value();
            }
        });
        skip_ws();
        if (p_ != end_) throw Unsure{};
        if (seen != 0b101111u && seen != 0b111111u) throw Unsure{};  // topic alone is optional
        // The head ends where the first card begins, or at the empty list's closing bracket.
        const char* first = d.cards.empty() ? cards_end - 1 : d.cards.front().text.data();
        d.head = {begin_, static_cast<size_t>(first - begin_)};
        const char* last = d.cards.empty() ? cards_end - 1 : d.cards.back().text.data() + d.cards.back().text.size();
        d.tail = {last, static_cast<size_t>(end_ - last)};
        return d;
    }

    CardGlance glance() {
        CardGlance g;
        object([&](std::string_view key) {
            const std::string_view v = value();
            switch (card_key(key)) {
                case body_key:
                    // Its text in quotes is no longer than a placeholder body: none needs escapes.
                    if (v.size() <= longest_placeholder + 2) g.body = json::from_text<std::string>(v);
                    else if (v.front() != '"') throw Unsure{};
                    return;
                case icon_key: g.layerIcon = json::from_text<std::optional<std::string>>(v); return;
                default: return;
            }
        });
        skip_ws();
        if (p_ != end_) throw Unsure{};
        return g;
    }

private:
    void cards(DocumentOutline& d) {
        skip_ws();
        if (p_ == end_ || *p_ != '[') throw Unsure{};
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') return (void)++p_;
        for (;;) {
            skip_ws();
            d.cards.push_back(card());
            skip_ws();
            if (p_ == end_) throw Unsure{};
            if (*p_ == ']') return (void)++p_;
            if (*p_++ != ',') throw Unsure{};
        }
    }

    DocumentOutline::Card card() {
        DocumentOutline::Card card;
        const char* start = p_;
        uint32_t seen = 0;
        object([&](std::string_view key) {
            const size_t i = card_key(key);
            if (i < std::size(card_keys)) {
                if (seen & (1u << i)) throw Unsure{};
                seen |= 1u << i;
            }
            const std::string_view v = value();
            switch (i) {
                case id_key:
                    if (v.size() < 2 || v.front() != '"' || v.find('\\') != std::string_view::npos) throw Unsure{};
                    card.id = v.substr(1, v.size() - 2);
                    return;
                case body_key:
                case 1:  // title
                    if (v.front() != '"') throw Unsure{};
                    return;
                case position_key: card.position = v != "null"; return;
                case origin_key: card.origin = v != "null"; return;
                case edited_key:
                    if (v != "true" && v != "false") throw Unsure{};
                    card.edited = v == "true";
                    return;
                default: return;
            }
        });
        if ((seen & 7u) != 7u) throw Unsure{};  // id, title and body are required
        card.text = {start, static_cast<size_t>(p_ - start)};
        return card;
    }

    // Calls member(key) for each member; member consumes the value.
    template <class F>
    void object(F&& member) {
        skip_ws();
        if (p_ == end_ || *p_ != '{') throw Unsure{};
        if (++depth_ >= json::TextSource::max_depth) throw Unsure{};
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            skip_ws();
            const std::string_view key = plain_key();
            skip_ws();
            if (p_ == end_ || *p_++ != ':') throw Unsure{};
            member(key);
            skip_ws();
            if (p_ == end_) throw Unsure{};
            if (*p_ == '}') {
                ++p_;
                --depth_;
                return;
            }
            if (*p_++ != ',') throw Unsure{};
        }
    }

    // A key without escapes, as the writer writes every key.
    std::string_view plain_key() {
        if (p_ == end_ || *p_ != '"') throw Unsure{};
        const char* start = ++p_;
        while (p_ != end_ && *p_ != '"') {
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) throw Unsure{};
            ++p_;
        }
        if (p_ == end_) throw Unsure{};
        return {start, static_cast<size_t>(p_++ - start)};
    }

    // Skips one value and returns its text.
    std::string_view value() {
        skip_ws();
        const char* start = p_;
        if (p_ == end_) throw Unsure{};
        switch (*p_) {
            case '"': string(); break;
            case '{': object([&](std::string_view) { value(); }); break;
            case '[': array(); break;
            case 't': literal("true"); break;
            case 'f': literal("false"); break;
            case 'n': literal("null"); break;
            default:
                if (*p_ != '-' && !(*p_ >= '0' && *p_ <= '9')) throw Unsure{};
                while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                                      *p_ == 'e' || *p_ == 'E'))
                    ++p_;
        }
        return {start, static_cast<size_t>(p_ - start)};
    }

    void array() {
        if (++depth_ >= json::TextSource::max_depth) throw Unsure{};
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            value();
            skip_ws();
            if (p_ == end_) throw Unsure{};
            if (*p_ == ']') {
                ++p_;
                --depth_;
                return;
            }
            if (*p_++ != ',') throw Unsure{};
        }
    }

    // Finds the closing quote; escapes are stepped over, not decoded. Bodies are most of a
    // document and escapes are frequent in them (every line break), so 64 bytes at a time are
    // classified at once and the escapes among them resolved on the bit masks.
    void string() {
        ++p_;
#if defined(__SSE2__)
        bool escaped_first = false;  // the block's first byte follows an escaping backslash
        while (end_ - p_ >= 64) {
            const Masks m = masks(p_);
            uint64_t escaped = escaped_first ? 1 : 0;
            escaped_first = false;
            for (uint64_t escapes = m.backslash & ~escaped; escapes;) {
                const int i = __builtin_ctzll(escapes);
                escapes &= escapes - 1;
                if (i == 63) {
                    escaped_first = true;
                    break;
                }
                const uint64_t next = uint64_t{1} << (i + 1);
                escaped |= next;
                escapes &= ~next;  // an escaped backslash escapes nothing
            }
            const uint64_t ends = m.quote & ~escaped;
            const uint64_t inside = ends ? (ends & (~ends + 1)) - 1 : ~uint64_t{0};
            if (m.control & inside) throw Unsure{};
            if (ends) {
                p_ += __builtin_ctzll(ends) + 1;
                return;
            }
            p_ += 64;
        }
        if (escaped_first) {
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) throw Unsure{};
            ++p_;
        }
#endif
        for (;;) {
            p_ = json::detail::find_special_write(p_, end_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) throw Unsure{};
            if (*p_ == '"') return (void)++p_;
            p_ += 2;  // a backslash and the character after it
            if (p_ > end_) throw Unsure{};
        }
    }

    void literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) throw Unsure{};
        p_ += word.size();
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
};

}  // namespace

std::optional<DocumentOutline> outline_document(std::string_view text) {
    try {
        return Walk(text).document();
    } catch (const Unsure&) {
    } catch (const json::ReadError&) {
    }
    return std::nullopt;
}

DocumentOutline rebased(DocumentOutline outline, std::string_view from, std::string_view to) {
    auto move = [&](std::string_view& view) { view = to.substr(static_cast<size_t>(view.data() - from.data()), view.size()); };
    for (DocumentOutline::Card& card : outline.cards) {
        move(card.id);
        move(card.text);
    }
    move(outline.head);
    move(outline.tail);
    return outline;
}

std::optional<CardGlance> glance_card(std::string_view card_text) {
    try {
        return Walk(card_text).glance();
    } catch (const Unsure&) {
    } catch (const json::ReadError&) {
    }
    return std::nullopt;
}

}  // namespace pellumbrax::store
