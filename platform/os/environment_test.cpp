/*
 * Checks how the directory lookups choose between a variable, a path under the home directory and
 * the user database. The tests change the real variables of the process through a local EnvGuard
 * and then call the functions directly. Nothing else in the process may read or change the
 * environment meanwhile.
 */
#include "platform/os/environment.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellumbrax::os {
namespace {

// Sets variables for one test and restores them afterwards.
class EnvGuard {
public:
    // A null value unsets the variable, which the lookups treat differently from an empty one.
    void set(const char* name, const char* value) {
        save(name);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    void save(const char* name) {
        // The text is copied because a later setenv may invalidate the pointer; nullopt marks a
        // variable that was not set.
        const char* v = getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Environment, XdgDirectories) {
    EnvGuard env;
    env.set("HOME", "/home/tester");
    env.set("XDG_DATA_HOME", nullptr);
    env.set("XDG_DATA_DIRS", nullptr);
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(data_home(), "/home/tester/.local/share");
    EXPECT_EQ(data_home_as_set(), "/home/tester/.local/share");
    EXPECT_THAT(data_dirs(), ::testing::ElementsAre("/usr/local/share", "/usr/share"));
    EXPECT_EQ(config_home(), "/home/tester/.config");
    EXPECT_EQ(runtime_dir(), std::nullopt);

    env.set("XDG_DATA_HOME", "relative/data");
    env.set("XDG_DATA_DIRS", "/a::rel");
    env.set("XDG_CONFIG_HOME", "/cfg");
    env.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(data_home(), "/home/tester/.local/share");  // a relative value is not a data home
    EXPECT_EQ(data_home_as_set(), "relative/data");
    EXPECT_THAT(data_dirs(), ::testing::ElementsAre("/a", "", "rel"));
    EXPECT_EQ(config_home(), "/cfg");
    EXPECT_EQ(runtime_dir(), "/run/user/1000");
    // The qualifier is needed because the local guard named env hides the function.
    EXPECT_EQ(os::env("XDG_CONFIG_HOME"), "/cfg");
}

TEST(Environment, HomeFallsBackToTheUserDatabase) {
    EnvGuard env;
    // An empty HOME counts as unset, so the user running the test needs a database entry with an
    // absolute home directory.
    env.set("HOME", "");
    auto home = home_dir();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->front(), '/');
    env.set("XDG_DATA_HOME", "/data");
    EXPECT_EQ(data_home(), "/data");
}

}  // namespace
}  // namespace pellumbrax::os
