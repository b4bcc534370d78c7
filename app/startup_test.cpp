// Start-up: the data directory override, absolute paths and the profile identifier.
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app {
namespace {

TEST(Startup, FirstDefinedOverrideWinsEvenWhenEmpty) {
    for (const char* name : {"PELLUMBRAX_DATA_DIR", "VOSTREL_DATA_DIR", "QUORVANE_DATA_DIR"}) unsetenv(name);
    EXPECT_EQ(data_dir_override(), std::nullopt);
    setenv("QUORVANE_DATA_DIR", "/q", 1);
    EXPECT_EQ(data_dir_override(), "/q");
    setenv("VOSTREL_DATA_DIR", "/v", 1);
    EXPECT_EQ(data_dir_override(), "/v");
    setenv("PELLUMBRAX_DATA_DIR", "", 1);
    EXPECT_EQ(data_dir_override(), "");
    for (const char* name : {"PELLUMBRAX_DATA_DIR", "VOSTREL_DATA_DIR", "QUORVANE_DATA_DIR"}) unsetenv(name);
}

TEST(Startup, AbsolutePathIsLexical) {
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(absolute_path("/a//./b/../c/"), "/a/b/../c");
    EXPECT_EQ(absolute_path("/"), "/");
    EXPECT_EQ(absolute_path("data"), cwd + "/data");
    EXPECT_EQ(absolute_path("./x/."), cwd + "/x");
}

TEST(Startup, ProfileIdentifier) {
    const std::string id = profile_identifier("app.quorvane.reader", "/tmp/a//b");
    EXPECT_EQ(id, "app.quorvane.reader.profile-" + model::fingerprint(std::string_view("/tmp/a/b")).substr(0, 16));
    EXPECT_NE(profile_identifier("x", "/tmp/a"), profile_identifier("x", "/tmp/b"));
    try {
        profile_identifier("x", "");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain(e), "absolute data directory: cannot make an empty path absolute");
    }
}

}  // namespace
}  // namespace pellumbrax::app
