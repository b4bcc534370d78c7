// Names of versions: digest (SHA-256 of bytes), fingerprint (SHA-256 of a value's compact JSON
// text) and line digests; all 64 lower-case hexadecimal digits.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::model {

std::string digest(std::string_view bytes);

// The digest of each text's bytes, in order.
std::vector<std::string> line_digests(const std::vector<std::string>& lines);

// Feeds written JSON text straight into SHA-256 through a small buffer, so the text is never
// built whole.
class HashSink {
public:
    HashSink();
    ~HashSink();
    HashSink(const HashSink&) = delete;
    HashSink& operator=(const HashSink&) = delete;

    void push_back(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void append(const char* p, size_t n) {
        if (n > sizeof buffer_ - used_) flush();
        if (n >= direct) return hash_direct(p, n);
        std::memcpy(buffer_ + used_, p, n);
        used_ += n;
    }
    // Room for n bytes (n at most half the buffer), for strings escaped in place.
    char* claim(size_t n) {
        if (n > sizeof buffer_ - used_) flush();
        return buffer_ + used_;
    }
    void release(char* end) { used_ = static_cast<size_t>(end - buffer_); }
    std::string finish_hex();

private:
    static constexpr size_t direct = 1024;
    void flush();
    void hash_direct(const char* p, size_t n);

    crypto::Sha256& sha_;
    bool finished_ = false;
    size_t used_ = 0;
    char buffer_[16384];
};

// The SHA-256 of value's compact JSON text (a text is hashed with its quotes).
template <class T>
std::string fingerprint(const T& value) {
    HashSink sink;
    json::write_text(sink, value);
    return sink.finish_hex();
}

inline std::string fingerprint(std::string_view text) {
    HashSink sink;
    json::write_escaped(sink, text);
    return sink.finish_hex();
}

inline std::string fingerprint(const char* text) { return fingerprint(std::string_view(text)); }

}  // namespace pellumbrax::model
