// The stand-in browser on its own: what it logs, and a sign-in page's redirect followed to the
// deep link, handed to the program as a browser hands it.
#include "testing/browser/browser.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/crypto/crypto.hpp"
#include "testing/account_service/account_service.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::testing {
namespace {

int run_browser(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    const std::string program = std::string(PB_BINARY_DIR) + "/pellumbrax-browser";
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Browser, LogsAndNeverLoadsOtherHosts) {
    TempDir dir("pb-browser");
    const auto log = dir / "browser.log";
    ASSERT_EQ(run_browser({"--log", log.string(), "https://example.org/a%20b"}), 0);
    // --follow loads only this computer's addresses: example.org is logged and left alone.
    ASSERT_EQ(run_browser({"--log", log.string(), "--follow", "/bin/false", "https://example.org/x"}), 0);
    EXPECT_EQ(opened_addresses(log), (std::vector<std::string>{"https://example.org/a%20b", "https://example.org/x"}));
    EXPECT_EQ(browser_log(log).size(), 2u);
}

TEST(Browser, FollowsASignInPageToTheDeepLink) {
    TempDir dir("pb-browser");
    AccountService service;
    service.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
    // The "application": a script that writes the link it was started with.
    const auto program = dir / "app.sh";
    const auto got = dir / "got.txt";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << got.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string state(64, 'e');
    const std::string url = service.web_base() + "en/sign-in/?client=app&scheme=pellumbrax&state=" + state +
                            "&challenge=" + crypto::sha256_hex("v");
    ASSERT_EQ(run_browser({"--log", (dir / "log").string(), "--follow", program.string(), url}), 0);
    const auto lines = browser_log(dir / "log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["opened"], url);
    const std::string link = lines[1]["handedOver"];
    EXPECT_EQ(link.rfind("pellumbrax://account/complete?code=", 0), 0u) << link;
    std::ifstream in(got);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), link);
}

TEST(Browser, RegistrationNamesTheProgramForWebAddresses) {
    TempDir dir("pb-browser");
    register_browser({dir / "config", dir / "data", "/opt/b", dir / "log", ""});
    std::ifstream list(dir / "config" / "mimeapps.list");
    const std::string text(std::istreambuf_iterator<char>(list), {});
    EXPECT_NE(text.find("x-scheme-handler/https=pellumbrax-test-browser.desktop"), std::string::npos) << text;
    std::ifstream entry(dir / "data" / "applications" / browser_entry);
    const std::string desktop(std::istreambuf_iterator<char>(entry), {});
    EXPECT_NE(desktop.find("Exec=\"/opt/b\" --log \"" + (dir / "log").string() + "\" %u"), std::string::npos) << desktop;
}

}  // namespace
}  // namespace pellumbrax::testing
