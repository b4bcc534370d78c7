// The product's configuration, and the built interface it is served with.
#include "app/window/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"
#include "platform/shell/frontend_assets.hpp"

namespace pellumbrax::app::window {
namespace {

using shell::Config;
using shell::granted;

std::string source_of(std::string_view bytes) {
    const auto d = crypto::sha256(bytes);
    return "'sha256-" + crypto::base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
}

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

TEST(Config, GrantCoversReadingButNotChangingTheWindow) {
    const Config c = make_config();
    for (const char* ok : {"window.title", "window.is_maximized", "window.toggle_maximize", "window.set_theme",
                           "dialog.open", "dialog.save", "fs.write_file", "fs.read_text_file", "event.emit"})
        EXPECT_TRUE(granted(c, ok)) << ok;
    for (const char* refused : {"window.minimize", "window.close", "window.set_size", "window.set_position",
                                "opener.open_url", "deep_link.register", "", "Window.title"})
        EXPECT_FALSE(granted(c, refused)) << refused;
}

TEST(Config, PolicyAsConfigured) {
    const std::string csp = make_config().csp;
    EXPECT_EQ(csp, "default-src 'self'; connect-src ipc: pellumbrax://localhost; style-src 'self' 'unsafe-inline'; "
                   "img-src 'self' data: blob: https:; font-src 'self'");
}

// The interface's package.json carries its own copy of the version; configuring checks it, and so
// does this test, for a package.json edited after configuring.
TEST(Config, TheInterfacePackageHasTheSameVersion) {
    std::ifstream in(std::string(PB_SOURCE_DIR) + "/frontend/package.json");
    ASSERT_TRUE(in) << "frontend/package.json";
    const auto package = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(package.at("version"), make_config().version);
}

TEST(Interface, TheBuiltInterfaceHasItsStartPage) {
    const shell::AssetTable& table = shell::frontend_assets();
    const auto page = table.read("/index.html");
    ASSERT_TRUE(page);
    EXPECT_THAT(*page, testing::HasSubstr("<title>Pellumbrax</title>"));
    EXPECT_THAT(*page, testing::HasSubstr("<div id=\"root\"></div>"));
    EXPECT_TRUE(table.find("/index.html")->page_sources.empty());
    // Every script the page names is in the table and hashed for the policy.
    const size_t at = page->find("src=\"/assets/index-");
    ASSERT_NE(at, std::string::npos);
    const size_t end = page->find('"', at + 5);
    const std::string script = page->substr(at + 5, end - at - 5);
    const auto body = table.read(script);
    ASSERT_TRUE(body) << script;
    const std::string policy = shell::content_security_policy(make_config(), table, *table.find("/index.html"));
    EXPECT_THAT(policy, testing::HasSubstr(source_of(*body)));
}

}  // namespace
}  // namespace pellumbrax::app::window
