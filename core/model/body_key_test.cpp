#include "core/model/body_key.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>

namespace pellumbrax::model {
namespace {

std::string random_text(std::mt19937& random, size_t size) {
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(random() & 0xFF);
    return s;
}

// Lengths around the 32-byte blocks and the 1 KiB chunks, where the tails are padded.
constexpr size_t lengths[] = {0, 1, 7, 8, 31, 32, 33, 63, 64, 1000, 1023, 1024, 1025, 2047, 2048, 2049, 3100, 12000};

TEST(BodyKey, BothWaysGiveTheSameKey) {
    std::mt19937 random(7);
    for (size_t n : lengths) {
        const std::string text = random_text(random, n);
        const BodyKey portable = detail::body_key_portable(text);
        EXPECT_EQ(body_key(text), portable) << n;
        BodyKey avx2;
        if (detail::body_key_avx2(text, avx2)) {
            EXPECT_EQ(avx2, portable) << n;
        }
        EXPECT_EQ(portable.length, n);
    }
}

TEST(BodyKey, EqualBodiesOnlyShareAKey) {
    std::mt19937 random(11);
    const std::string body = random_text(random, 2600);
    EXPECT_EQ(body_key(body), body_key(std::string(body)));
    // Every single-byte change, in every block and chunk, the padded tail's included.
    std::set<std::pair<uint64_t, uint64_t>> seen{{body_key(body).first, body_key(body).second}};
    for (size_t at = 0; at < body.size(); ++at) {
        std::string changed = body;
        changed[at] = static_cast<char>(changed[at] ^ (1 << (at % 8)));
        const BodyKey key = body_key(changed);
        EXPECT_NE(key.first, body_key(body).first) << at;
        EXPECT_NE(key.second, body_key(body).second) << at;
        seen.insert({key.first, key.second});
    }
    EXPECT_EQ(seen.size(), body.size() + 1);
    // Zero bytes at the end are not the padding: the length tells them apart.
    EXPECT_NE(body_key(std::string("a")), body_key(std::string("a\0", 2)));
    EXPECT_NE(body_key(std::string(1024, 'x') + std::string(1024, 'y')),
              body_key(std::string(1024, 'y') + std::string(1024, 'x')));
}

}  // namespace
}  // namespace pellumbrax::model
