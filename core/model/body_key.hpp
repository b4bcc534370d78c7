// A short key that tells whether a card body is the one seen before, without keeping the body:
// its length and two 64-bit hashes under a secret drawn once per process. The hash is almost
// universal (NH over 1 KiB chunks, then a polynomial over the chunks' values modulo 2^61 - 1), so
// two different bodies of one length get the same key with a probability near 2^-64 whatever
// they hold; nobody outside the process can choose bodies that collide. Keys mean nothing in
// another process: they are never stored or sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellumbrax::model {

struct BodyKey {
    size_t length = 0;
    uint64_t first = 0;
    uint64_t second = 0;

    bool operator==(const BodyKey&) const = default;
};

BodyKey body_key(std::string_view body);

namespace detail {
// The key computed byte-portably and with AVX2 (false where the processor lacks it); both give
// the same key. For the tests.
BodyKey body_key_portable(std::string_view body);
bool body_key_avx2(std::string_view body, BodyKey& out);
}  // namespace detail

}  // namespace pellumbrax::model
