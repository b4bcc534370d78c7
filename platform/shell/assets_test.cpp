#include "platform/shell/assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/crypto/crypto.hpp"

namespace pellumbrax::shell {
const AssetTable& fixture_assets();
}

namespace pellumbrax::shell {
namespace {

namespace fs = std::filesystem;
const fs::path fixture = fs::path(PB_SOURCE_DIR) / "platform/shell/testdata/assets";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string source_of(std::string_view bytes) {
    const auto d = crypto::sha256(bytes);
    return "'sha256-" + crypto::base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
}

TEST(Assets, EveryFileOfTheFolderComesBackByteForByte) {
    const AssetTable& table = fixture_assets();
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(fixture)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string path = "/" + fs::relative(e.path(), fixture).generic_string();
        const auto bytes = table.read(path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, slurp(e.path())) << path;
    }
    EXPECT_EQ(table.rows.size(), files);
}

TEST(Assets, LookupIsExact) {
    const AssetTable& table = fixture_assets();
    ASSERT_NE(table.find("/index.html"), nullptr);
    for (const char* missing : {"/INDEX.html", "/index.htm", "index.html", "/index.html/", "/", "",
                                "/assets/app.js", "/assets/app-AbCd_12-.JS",
                                "/index.html?x=1"})
        EXPECT_EQ(table.find(missing), nullptr) << missing;
    EXPECT_EQ(table.find(std::string_view("/index.html\0", 12)), nullptr);
}

TEST(Assets, ImagesStayInsideTheBrotliFraming) {
    const Asset* png = fixture_assets().find("/assets/noise-Rr33Tt44.png");
    ASSERT_NE(png, nullptr);
    EXPECT_LE(png->brotli.size(), png->plain_size + 8);
    const Asset* js = fixture_assets().find("/assets/app-AbCd_12-.js");
    ASSERT_NE(js, nullptr);
    EXPECT_FALSE(js->page);
    EXPECT_TRUE(fixture_assets().find("/index.html")->page);
}

TEST(Assets, ScriptHashesAreThoseOfTheScriptFilesAndNothingElse) {
    const AssetTable& table = fixture_assets();
    std::set<std::string> expected = {source_of(slurp(fixture / "assets/app-AbCd_12-.js")),
                                      source_of(slurp(fixture / "assets/lazy-Zz99yy00.js"))};
    std::set<std::string> listed(table.script_sources.begin(), table.script_sources.end());
    EXPECT_EQ(listed, expected);
    for (const auto& s : table.script_sources) EXPECT_EQ(s.size(), 53u);
    // The page's inline script gets a hash of its own.
    const Asset* page = table.find("/index.html");
    ASSERT_EQ(page->page_sources.size(), 1u);
    EXPECT_EQ(page->page_sources[0], source_of("window.inline = 1;"));
}

TEST(Assets, ContentTypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},       {"/assets/a-1.js", "text/javascript"},
        {"/assets/a-1.css", "text/css"},    {"/assets/a-1.avif", "image/avif"},
        {"/assets/a-1.webp", "image/webp"}, {"/assets/a-1.png", "image/png"},
        {"/assets/a-1.svg", "image/svg+xml"}, {"/assets/a-1.bin", "application/octet-stream"}};
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

}  // namespace
}  // namespace pellumbrax::shell
