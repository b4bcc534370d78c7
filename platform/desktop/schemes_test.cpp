#include "platform/desktop/schemes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace pellumbrax::desktop {
namespace {

const std::vector<std::string> schemes = {"pellumbrax", "vostrel", "zembrook"};

TEST(DeepLink, DesktopEntryQuotesTheProgramPath) {
    const std::string entry = desktop_entry("Pellumbrax", "/opt/my \"apps\"/$HOME/100%/pellumbrax", schemes);
    EXPECT_NE(entry.find("Exec=\"/opt/my \\\\\"apps\\\\\"/\\\\$HOME/100%%/pellumbrax\" %u\n"), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/pellumbrax;x-scheme-handler/vostrel;x-scheme-handler/zembrook;\n"),
              std::string::npos);
    EXPECT_NE(entry.find("Name=Pellumbrax\n"), std::string::npos);
    EXPECT_EQ(entry.find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace pellumbrax::desktop

namespace pellumbrax::desktop {
namespace {

// Registration writes the desktop entry and makes it the handler of every scheme. GLib reads the
// XDG folders once per process, so the test sets them before anything of GIO runs.
TEST(DeepLink, RegisteringTheSchemesWithTheDesktop) {
    char tmpl[] = "/tmp/pb-dl-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    const SchemeOwner owner{"app.quorvane.reader.profile-00112233aabbccdd", "Pellumbrax",
                            {"pellumbrax", "vostrel", "zembrook"}};
    EXPECT_FALSE(schemes_registered(owner));
    register_schemes(owner, "/bin/true");
    const std::string entry = home + "/data/applications/app.quorvane.reader.profile-00112233aabbccdd.desktop";
    std::FILE* f = std::fopen(entry.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(schemes_registered(owner));
    SchemeOwner other = owner;
    other.schemes.push_back("unregistered-scheme");
    EXPECT_FALSE(schemes_registered(other));
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pellumbrax::desktop
