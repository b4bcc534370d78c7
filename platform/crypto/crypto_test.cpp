#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"

#include <regex>
#include <set>

namespace pellumbrax::crypto {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 s;
    s.update("a").update("bc");
    EXPECT_EQ(s.finish_hex(), sha256_hex("abc"));
}

TEST(Base64, EncodesAndDecodesBothAlphabets) {
    struct Case {
        std::string bytes, standard, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.bytes), c.standard);
        EXPECT_EQ(base64url_nopad(c.bytes), c.url);
        EXPECT_EQ(base64_decode(c.standard), c.bytes);
        EXPECT_EQ(base64url_nopad_decode(c.url), c.bytes);
    }
}

TEST(Base64, RefusesMalformedText) {
    for (const char* bad : {"Zg=", "Z", "Zh==", "Z!==", "Zm9v="}) EXPECT_FALSE(base64_decode(bad)) << bad;
    for (const char* bad : {"Zg==", "Z", "Zh", "+/+/"}) EXPECT_FALSE(base64url_nopad_decode(bad)) << bad;
}

TEST(Uuid, IsVersion4AndDistinct) {
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ReadsEveryStandardTextForm) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"})
        EXPECT_EQ(uuid_canonical(form), canonical) << form;
    const struct {
        const char* text;
        const char* reason;
    } bad[] = {
        {"", "invalid length: "},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: "},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: expected a hexadecimal digit at character 36"},
        {"67e55044_10b1-426f-9247-bb680e5fe0c8", "invalid group: expected `-` at character 9"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid length: "},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid length: "},
        {"{67e55044-10b1-426f-9247+bb680e5fe0c8}", "invalid group: expected `-` at character 25"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", "invalid length: "},
    };
    for (const auto& c : bad) {
        try {
            uuid_canonical(c.text);
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << c.text << ": " << e.what();
        }
    }
}

TEST(Random, BelowBound) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(random_below(7), 7u);
    EXPECT_EQ(random_bytes(33).size(), 33u);
}

}  // namespace
}  // namespace pellumbrax::crypto
