#include "platform/shell/config.hpp"

#include <gtest/gtest.h>

namespace pellumbrax::shell {
const AssetTable& fixture_assets();
}

namespace pellumbrax::shell {
namespace {

TEST(Config, IdentityWindowAndSchemes) {
    const Config c = make_config();
    EXPECT_EQ(c.product_name, "Pellumbrax");
    EXPECT_EQ(c.version, "0.1.10");
    EXPECT_EQ(c.identifier, "app.quorvane.reader");
    EXPECT_EQ(c.package_name, "pellumbrax");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Pellumbrax");
    EXPECT_EQ(c.window.page, "/index.html");
    EXPECT_EQ(c.window.width, 1320);
    EXPECT_EQ(c.window.height, 860);
    EXPECT_EQ(c.window.min_width, 760);
    EXPECT_EQ(c.window.min_height, 560);
    EXPECT_EQ(c.deep_link_schemes, (std::vector<std::string>{"pellumbrax", "vostrel", "zembrook"}));
    EXPECT_EQ(c.icon.size(), 4096u);
    EXPECT_EQ(c.icon[3], 0);  // a transparent corner
    EXPECT_EQ(c.icon[(16 * 32 + 16) * 4 + 3], 0xff);
}

TEST(Config, SemanticVersions) {
    for (const char* good : {"0.1.10", "1.0.0", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+x"})
        EXPECT_TRUE(is_semver(good)) << good;
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "v1.0.0",
                            "1.0.0+", "1..0", "1.0.x", "1.0.0-a..b"})
        EXPECT_FALSE(is_semver(bad)) << bad;
}

TEST(Config, PolicyIsTheConfiguredOneWithTheScriptSources) {
    const Config c = make_config();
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

TEST(Config, GrantCoversReadingButNotChangingTheWindow) {
    const Config c = make_config();
    for (const char* ok : {"window.title", "window.is_maximized", "window.toggle_maximize", "window.set_theme",
                           "dialog.open", "dialog.save", "fs.write_file", "fs.read_text_file", "event.emit"})
        EXPECT_TRUE(granted(c, ok)) << ok;
    for (const char* refused : {"window.minimize", "window.close", "window.set_size", "window.set_position",
                                "opener.open_url", "deep_link.register", "", "Window.title"})
        EXPECT_FALSE(granted(c, refused)) << refused;
}

}  // namespace
}  // namespace pellumbrax::shell
