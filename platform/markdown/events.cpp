// The compact form of the events: one record per event, in chunks that never move.
//
// A record is a byte of kind and tag; for Start, End and ThematicBreak a byte of flags and then
// what the flags say is there; the start as the difference from the previous record's start
// (zigzag), the length of the range; and the texts, each as its length followed by its bytes.
// Every number is a variable-length integer of seven bits a byte, low bits first.
#include <algorithm>
#include <cstring>

#include "platform/markdown/internal.hpp"

namespace pellumbrax::markdown {
namespace {

enum Flag : unsigned char {
    kOrdered = 1,
    kTight = 2,
    kFenced = 4,
    kLevel = 8,
    kListStart = 16,
    kLink = 32,
    kInfo = 64,
};

bool has_flags(Kind k) { return k == Kind::Start || k == Kind::End || k == Kind::ThematicBreak; }
bool has_text(Kind k) { return k == Kind::Text || k == Kind::Code || k == Kind::Html || k == Kind::InlineHtml; }

unsigned char* put(unsigned char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<unsigned char>(v);
    return p;
}

std::uint64_t zigzag(std::int64_t v) { return (std::uint64_t(v) << 1) ^ std::uint64_t(v >> 63); }
std::int64_t unzigzag(std::uint64_t v) { return std::int64_t(v >> 1) ^ -std::int64_t(v & 1); }

// Copies n bytes: most texts are short, and a call of memcpy for each costs more than the copy.
// Short ones are copied as two pieces that may overlap, never touching a byte beyond either end.
void copy_short(unsigned char* p, const char* s, std::size_t n) {
    if (n > 32) {
        std::memcpy(p, s, n);
    } else if (n >= 16) {
        std::memcpy(p, s, 16);
        std::memcpy(p + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(p, s, 8);
        std::memcpy(p + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(p, s, 4);
        std::memcpy(p + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        p[0] = static_cast<unsigned char>(s[0]);
        p[n / 2] = static_cast<unsigned char>(s[n / 2]);
        p[n - 1] = static_cast<unsigned char>(s[n - 1]);
    }
}

unsigned char* put_text(unsigned char* p, std::string_view s) {
    p = put(p, s.size());
    copy_short(p, s.data(), s.size());
    return p + s.size();
}

std::uint64_t get(const unsigned char*& p) {
    std::uint64_t v = *p++;
    if (v < 0x80) return v;
    v &= 0x7F;
    for (unsigned shift = 7;; shift += 7) {
        const std::uint64_t b = *p++;
        v |= (b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
}

std::string_view get_text(const unsigned char*& p) {
    const std::size_t n = get(p);
    const std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
}

}  // namespace

Events::Events() = default;
Events::Events(Events&&) noexcept = default;
Events& Events::operator=(Events&&) noexcept = default;
Events::~Events() = default;

Events::const_iterator::const_iterator(const Events* events) : chunks_(&events->chunks_) {
    if (chunks_->empty()) return;
    next_ = (*chunks_)[0].bytes.get();
    load();
}

void Events::const_iterator::load() {
    const std::vector<Chunk>& chunks = *chunks_;
    while (next_ == chunks[chunk_].bytes.get() + chunks[chunk_].used) {
        if (++chunk_ == chunks.size()) {
            here_ = next_ = nullptr;
            return;
        }
        next_ = chunks[chunk_].bytes.get();
    }
    here_ = next_;
    const unsigned char* p = next_;
    const std::size_t previous_start = event_.start;
    event_ = Event{};
    event_.kind = static_cast<Kind>(*p & 0x0F);
    event_.tag = static_cast<Tag>(*p >> 4);
    ++p;
    unsigned char flags = 0;
    if (has_flags(event_.kind)) {
        flags = *p++;
        event_.ordered = flags & kOrdered;
        event_.tight = flags & kTight;
        event_.fenced = flags & kFenced;
    }
    event_.start = previous_start + std::size_t(unzigzag(get(p)));
    event_.end = event_.start + get(p);
    if (flags & kLevel) event_.level = int(unzigzag(get(p)));
    if (flags & kListStart) event_.list_start = int(unzigzag(get(p)));
    if (flags & kLink) {
        event_.link_kind = static_cast<LinkKind>(*p++);
        event_.destination = get_text(p);
        event_.title = get_text(p);
    }
    if (flags & kInfo) event_.info = get_text(p);
    if (has_text(event_.kind)) event_.text = get_text(p);
    next_ = p;
}

namespace detail {

EventWriter::EventWriter(Events& out, std::string_view source)
    : out_(out),
      source_size_(source.size()),
      // Every text comes from the source, so only a source with NUL bytes has texts to decode.
      source_has_nul_(std::memchr(source.data(), '\0', source.size()) != nullptr),
      // Ordinary text takes about its own size in records; a short document gets room for that at
      // once, a long one grows as it goes rather than holding far more than it may need.
      next_chunk_(std::min<std::size_t>(source.size() + source.size() / 2 + 64, 1 << 16)) {
    out_.chunks_.reserve(4);  // a card's events take a chunk or two
}

void EventWriter::set_decoded_text(std::string_view s) {
    if (std::memchr(s.data(), '\0', s.size()) == nullptr) {
        last_.text = s;
        owned_ = false;
        return;
    }
    own_.clear();
    append_decoded(own_, s);
    last_.text = own_;
    owned_ = true;
}

void EventWriter::extend_text(std::string_view s) {
    if (s.empty()) return;
    const bool plain = !source_has_nul_ || std::memchr(s.data(), '\0', s.size()) == nullptr;
    if (!owned_ && plain && last_.text.data() + last_.text.size() == s.data()) {
        last_.text = std::string_view(last_.text.data(), last_.text.size() + s.size());
        return;
    }
    if (!owned_) {
        own_.assign(last_.text);
        owned_ = true;
    }
    append_decoded(own_, s);
    last_.text = own_;
}

unsigned char* EventWriter::new_chunk(std::size_t n) {
    settle_chunk();
    // No more than the rest of the source is likely to need at the rate so far, so that the
    // last chunk is not mostly unused; but not so little that chunks get many.
    const std::size_t used = written_ - left_;
    std::size_t size = next_chunk_;
    if (reached_ > 0 && reached_ < source_size_) {
        const double rate = double(used) / double(reached_);
        const std::size_t likely = std::size_t(rate * double(source_size_ - reached_)) + 256;
        size = std::min(size, std::max(likely, std::max<std::size_t>(written_ / 16, 512)));
    }
    size = std::max(n, size);
    out_.chunks_.push_back({std::make_unique_for_overwrite<unsigned char[]>(size), 0});
    at_ = out_.chunks_.back().bytes.get();
    left_ = size;
    written_ += size;
    // Half again what is there so far: a chunk too many wastes at most a third of the room.
    next_chunk_ = std::clamp<std::size_t>(written_ / 2, 1 << 12, 1 << 18);
    return at_;
}

// The room asked for is what the record can take at most, so that a chunk is not left early for
// room a text never needs.
void EventWriter::write() {
    const Event& e = last_;
    reached_ = std::max(reached_, e.end);
    if (has_flags(e.kind)) return write_flagged();
    // Only a flagged kind has more than a range and a text (see add()).
    assert(e.tag == Tag::None && e.link_kind == LinkKind::None && !e.ordered && !e.tight && !e.fenced &&
           e.level == 0 && e.list_start == 1 && e.destination.empty() && e.title.empty() && e.info.empty());
    unsigned char* const begin = room(1 + 3 * 10 + e.text.size());
    unsigned char* p = begin;
    *p++ = static_cast<unsigned char>(unsigned(e.kind) | unsigned(e.tag) << 4);
    p = put(p, zigzag(std::int64_t(e.start - start_)));
    p = put(p, e.end - e.start);
    start_ = e.start;
    if (has_text(e.kind)) p = put_text(p, e.text);
    wrote(std::size_t(p - begin));
}

void EventWriter::write_flagged() {
    const Event& e = last_;
    const bool link = e.link_kind != LinkKind::None || !e.destination.empty() || !e.title.empty();
    const std::size_t bound = 4 * 10 + 3 + e.text.size() + e.destination.size() + e.title.size() + e.info.size() + 40;
    unsigned char* const begin = room(bound);
    unsigned char* p = begin;
    *p++ = static_cast<unsigned char>(unsigned(e.kind) | unsigned(e.tag) << 4);
    *p++ = static_cast<unsigned char>((e.ordered ? kOrdered : 0) | (e.tight ? kTight : 0) | (e.fenced ? kFenced : 0) |
                                      (e.level != 0 ? kLevel : 0) | (e.list_start != 1 ? kListStart : 0) |
                                      (link ? kLink : 0) | (!e.info.empty() ? kInfo : 0));
    p = put(p, zigzag(std::int64_t(e.start - start_)));
    p = put(p, e.end - e.start);
    start_ = e.start;
    if (e.level != 0) p = put(p, zigzag(e.level));
    if (e.list_start != 1) p = put(p, zigzag(e.list_start));
    if (link) {
        *p++ = static_cast<unsigned char>(e.link_kind);
        p = put_text(p, e.destination);
        p = put_text(p, e.title);
    }
    if (!e.info.empty()) p = put_text(p, e.info);
    if (has_text(e.kind)) p = put_text(p, e.text);
    wrote(std::size_t(p - begin));
}

}  // namespace detail
}  // namespace pellumbrax::markdown
