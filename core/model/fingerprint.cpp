// Digests, fingerprints and the card content hash.
#include "core/model/fingerprint.hpp"

#include "core/model/records.hpp"

namespace pellumbrax::model {

namespace {
// One hashing context per thread, reused: creating one costs more than hashing a small card.
crypto::Sha256& thread_sha() {
    thread_local crypto::Sha256 sha;
    return sha;
}
}  // namespace

std::string digest(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::vector<std::string> line_digests(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(digest(line));
    return out;
}

HashSink::HashSink() : sha_(thread_sha()) {}

HashSink::~HashSink() {
    // An interrupted hash leaves the shared context clean for the next one.
    if (!finished_) sha_.finish();
}

void HashSink::flush() {
    if (used_) sha_.update({buffer_, used_});
    used_ = 0;
}

void HashSink::hash_direct(const char* p, size_t n) {
    flush();
    sha_.update({p, n});
}

std::string HashSink::finish_hex() {
    flush();
    finished_ = true;
    return sha_.finish_hex();
}

std::string Card::content_hash() const {
    HashSink sink;
    sink.push_back('[');
    json::write_escaped(sink, title);
    sink.push_back(',');
    json::write_escaped(sink, body);
    sink.push_back(']');
    return sink.finish_hex();
}

}  // namespace pellumbrax::model
