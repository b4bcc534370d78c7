// Deep links told from other text: the scheme of a URL, and the one link a launch may carry.
#include "platform/url/deep_link.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace pellumbrax::url {
namespace {

const std::vector<std::string> schemes = {"pellumbrax", "vostrel", "zembrook"};

TEST(DeepLink, Schemes) {
    const std::pair<const char*, const char*> cases[] = {
        {"pellumbrax://account/complete?code=1&state=2", "pellumbrax"},
        {"ZEMBROOK://x", "zembrook"},
        {"a+b-c.d:rest", "a+b-c.d"},
        {"mailto:x@y", "mailto"}};
    for (const auto& [url, scheme] : cases) EXPECT_EQ(url_scheme(url), scheme) << url;
    for (const char* bad : {"", ":x", "1abc:x", "/path/to/file.json", "no scheme", "pel lumbrax://x", "é://x"})
        EXPECT_FALSE(url_scheme(bad)) << bad;
}

TEST(DeepLink, OnlyALaunchWithExactlyOneLinkArgumentCarriesOne) {
    const std::string link = "vostrel://account/complete?code=c&state=s";
    EXPECT_EQ(deep_link_from_args({"/usr/bin/pellumbrax", link}, schemes), link);
    EXPECT_EQ(deep_link_from_args({"/usr/bin/pellumbrax", "Pellumbrax://account/complete"}, schemes),
              "Pellumbrax://account/complete");
    EXPECT_FALSE(deep_link_from_args({"/usr/bin/pellumbrax"}, schemes));
    EXPECT_FALSE(deep_link_from_args({"/usr/bin/pellumbrax", link, "--extra"}, schemes));
    EXPECT_FALSE(deep_link_from_args({"/usr/bin/pellumbrax", "https://example.com/"}, schemes));
    EXPECT_FALSE(deep_link_from_args({"/usr/bin/pellumbrax", "import", "/tmp/map.json"}, schemes));
    EXPECT_FALSE(deep_link_from_args({"/usr/bin/pellumbrax", "pellumbraxx://x"}, schemes));
}

}  // namespace
}  // namespace pellumbrax::url
