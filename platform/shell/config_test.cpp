#include "platform/shell/config.hpp"

#include <gtest/gtest.h>

namespace pellumbrax::shell {
const AssetTable& fixture_assets();
}

namespace pellumbrax::shell {
namespace {

TEST(Config, SemanticVersions) {
    for (const char* good : {"0.1.10", "1.0.0", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+x"})
        EXPECT_TRUE(is_semver(good)) << good;
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "v1.0.0",
                            "1.0.0+", "1..0", "1.0.x", "1.0.0-a..b"})
        EXPECT_FALSE(is_semver(bad)) << bad;
}

TEST(Config, PolicyIsTheConfiguredOneWithTheScriptSources) {
    Config c;
    c.csp = "default-src 'self'; connect-src ipc: pellumbrax://localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; font-src 'self'";
    const AssetTable& table = fixture_assets();
    const Asset* page = table.find("/index.html");
    ASSERT_NE(page, nullptr);
    std::string expected =
        "default-src 'self'; connect-src ipc: pellumbrax://localhost; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https:; font-src 'self'; script-src 'self'";
    for (auto s : table.script_sources) (expected += ' ') += s;
    for (auto s : page->page_sources) (expected += ' ') += s;
    EXPECT_EQ(content_security_policy(c, table, *page), expected);
    EXPECT_EQ(table.script_sources.size(), 2u);
}

}  // namespace
}  // namespace pellumbrax::shell
