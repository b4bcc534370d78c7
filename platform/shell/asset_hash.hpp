// The hash behind the embedded asset table, shared by the build-time packer and the lookup.
// A path hashes to a bucket, whose displacement pair then picks the one row it may live in.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellumbrax::shell {

struct AssetHash {
    std::uint32_t bucket_hash;  // picks the displacement pair
    std::uint32_t f1;
    std::uint32_t f2;
};

// FNV-1a over the seeded state, then the murmur3 finaliser to spread the bits.
constexpr AssetHash asset_hash(std::uint64_t key, std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ key;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return {static_cast<std::uint32_t>(h >> 42), static_cast<std::uint32_t>((h >> 21) & 0x1fffff),
            static_cast<std::uint32_t>(h & 0x1fffff)};
}

// The row a hash lands on for the displacement pair (d1, d2) in a table of `rows` rows.
constexpr std::uint64_t asset_slot(const AssetHash& h, std::uint32_t d1, std::uint32_t d2,
                                   std::uint64_t rows) {
    return (std::uint64_t{d2} + std::uint64_t{h.f1} * d1 + h.f2) % rows;
}

}  // namespace pellumbrax::shell
