/*
 * Checks that a record's fingerprint is the SHA-256 of its compact JSON text in lowercase hex,
 * while digest and line_digests hash the raw bytes they are given. Fixed literals pin the exact
 * output; the other tests compare fingerprint and content_hash with the digest of what
 * json::to_text writes, so that hashing and writing cannot drift apart.
 */
#include "core/model/fingerprint.hpp"

#include <gtest/gtest.h>

#include "core/model/records.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::model {
namespace {

Card card(std::string title, std::string body) { return testing::card("c", std::move(title), std::move(body)); }

TEST(Fingerprint, KnownValues) {
    EXPECT_EQ(fingerprint("abc"), "6cc43f858fbb763301637b5af970e2a46b46f461f27e5a0f41e009c59b827b25");
    // A string is hashed in its JSON form, quotes included, so the empty string gives the digest
    // of two quote bytes and not that of no bytes.
    EXPECT_EQ(fingerprint(""), digest("\"\""));
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(card("a", "b").content_hash(), "0473ef2dc0d324ab659d3580c1134e9d812035905c4781fdd6d529b0c6860e13");
    EXPECT_EQ(fingerprint("a/Ж\t"), digest("\"a/Ж\\t\""));
    EXPECT_EQ(card("q\"", "b").content_hash(), digest("[\"q\\\"\",\"b\"]"));
    EXPECT_EQ(fingerprint(std::tuple<std::string, uint64_t, std::string>{"s", 7, "p"}), digest(R"(["s",7,"p"])"));
    EXPECT_EQ(fingerprint(std::pair<std::string, std::string>{"a", "b"}), card("a", "b").content_hash());
}

TEST(Fingerprint, HashesTheCompactRecordText) {
    Card c = card("t", std::string(5000, 'x') + "\n" + std::string(3000, 'y'));
    EXPECT_EQ(fingerprint(c), digest(json::to_text(c)));
    Card same = json::from_text<Card>(json::to_text(c));
    EXPECT_EQ(fingerprint(same), fingerprint(c));
    Card with_children = c;
    // Present but empty children are written as "children":[] while absent ones leave no key, so
    // text and hash both differ.
    with_children.children = std::vector<std::string>{};
    EXPECT_NE(fingerprint(with_children), fingerprint(c));

    Card moved = c;
    moved.position = Position{1, 2, false};
    moved.layerIcon = "i";
    moved.dependsOn = {"d"};
    EXPECT_NE(fingerprint(moved), fingerprint(c));
    EXPECT_EQ(moved.content_hash(), c.content_hash());
    Card retitled = c;
    retitled.title = "u";
    EXPECT_NE(fingerprint(retitled), fingerprint(c));
    EXPECT_NE(retitled.content_hash(), c.content_hash());
}

TEST(Fingerprint, StreamedHashEqualsHashOfText) {
    uint64_t state = 99;
    auto next = [&] {
        // Xorshift from a fixed nonzero seed, so a failing round can be repeated; a zero state
        // would stay zero.
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 200; ++round) {
        std::string body;
        // Bytes are drawn singly from an alphabet of 15 in which the Cyrillic letter takes two, so
        // bodies can hold half a letter besides the characters that need escaping.
        const size_t length = next() % 40000;
        while (body.size() < length) body += "x\n\"\\\x01Жabcdefgh"[next() % 15];
        Card c = card("t" + std::to_string(round), body);
        c.sources.resize(next() % 3);
        for (auto& s : c.sources) s.excerpt = body.substr(0, next() % 5000);
        ASSERT_EQ(fingerprint(c), digest(json::to_text(c))) << round;
        ASSERT_EQ(c.content_hash(), digest(json::to_text(std::pair<std::string, std::string>{c.title, c.body})));
    }
}

TEST(Fingerprint, LineDigestsAndShape) {
    const auto d = line_digests({"", "abc"});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0], digest(""));
    EXPECT_EQ(d[1], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const auto& h : {fingerprint(std::string(100000, 'z')), fingerprint(card("a", "b")), digest("x")}) {
        EXPECT_EQ(h.size(), 64u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

}  // namespace
}  // namespace pellumbrax::model
