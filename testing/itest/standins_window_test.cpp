// The program in its real window meeting the stand-ins of the desktop: the browser registered in
// the run's XDG folders receives the address `open_web_source` opens, a browser sign-in comes back
// from the account service's page through a second launch carrying the deep link, and the portal
// program picks a folder through the window's real GTK dialog (GTK_USE_PORTAL=1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/os/process.hpp"
#include "testing/itest/webdriver.hpp"
#include "testing/account_service/account_service.hpp"
#include "testing/browser/browser.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A run's own folders, so that launches never meet through the single-instance socket, and the
// program's data stays in the run.
class StandinWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        for (const char* sub : {"data", "cache", "config"}) fs::create_directories(home_ / sub);
        setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        for (const char* name : {"PELLUMBRAX_DATA_DIR", "VOSTREL_DATA_DIR", "QUORVANE_DATA_DIR", "GTK_USE_PORTAL"})
            unsetenv(name);
    }
    void TearDown() override {
        driver_.reset();  // ends the session, so the program ends
        unsetenv("GTK_USE_PORTAL");
    }

    // Starts the program in its window and waits for the page's bridge.
    void start() {
        driver_ = std::make_unique<pellumbrax::itest::WebDriver>(PB_PROGRAM);
        ASSERT_TRUE(driver_->started()) << driver_->failure();
        ASSERT_EQ(driver_->wait_for("window.__PELLUMBRAX__ ? 'ready' : ''"), "ready") << "the page's bridge";
    }

    pellumbrax::testing::TempDir home_{"pb-standins-window"};
    std::unique_ptr<pellumbrax::itest::WebDriver> driver_;
};

TEST_F(StandinWindow, BrowserReceivesTheAddressOfAWebSource) {
    const fs::path log = home_ / "browser.log";
    pellumbrax::testing::register_browser(
        {home_ / "config", home_ / "data", std::string(PB_BINARY_DIR) + "/pellumbrax-browser", log, ""});
    start();
    const json reply = driver_->call("window.__PELLUMBRAX__.invoke('open_web_source', {url: 'https://example.org/a b'})");
    ASSERT_EQ(reply, (json{{"ok", nullptr}})) << reply.dump();
    const auto opened = pellumbrax::testing::wait_for_browser(log, "opened", 1, 30s);
    EXPECT_EQ(opened.at(0)["opened"], "https://example.org/a%20b");
}

// The whole road of a browser sign-in: the page asks for it, the program registers its schemes
// and opens the service's page in the browser, the page sends the browser to the deep link, the
// browser starts the program with it, that launch hands it to the running window, which completes
// the sign-in and tells the page.
TEST_F(StandinWindow, ABrowserSignInComesBackThroughASecondLaunch) {
    pellumbrax::testing::AccountService service;
    service.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
    const fs::path endpoints = home_ / "endpoints.json";
    std::ofstream(endpoints) << json{{"account-api", service.api_base()}, {"account-web", service.web_base()}}.dump();
    setenv("PELLUMBRAX_ENDPOINTS", endpoints.c_str(), 1);
    const fs::path log = home_ / "browser.log";
    pellumbrax::testing::register_browser({home_ / "config", home_ / "data",
                                           std::string(PB_BINARY_DIR) + "/pellumbrax-browser", log, PB_PROGRAM});
    start();
    unsetenv("PELLUMBRAX_ENDPOINTS");
    ASSERT_EQ(driver_->run_sync("window.__signIn = null; window.__PELLUMBRAX__.listen("
                                "'pellumbrax-browser-sign-in', p => { window.__signIn = p; }); return 1;"),
              1);
    const json reply = driver_->call("window.__PELLUMBRAX__.invoke('account_start_browser_login', {language: 'en'})");
    ASSERT_EQ(reply, (json{{"ok", nullptr}})) << reply.dump();
    const auto handed = pellumbrax::testing::wait_for_browser(log, "handedOver", 1, 60s);
    EXPECT_EQ(handed.at(0)["handedOver"].get<std::string>().rfind("pellumbrax://account/complete?code=", 0), 0u);
    const json event = driver_->wait_for("window.__signIn ? JSON.stringify(window.__signIn) : ''");
    ASSERT_TRUE(event.is_string()) << "no sign-in event reached the page";
    EXPECT_EQ(json::parse(event.get<std::string>()),
              json::parse(R"({"profile":{"id":"u1","name":"Ann","email":"ann@example.com","chatBackground":null},)"
                          R"("failed":false})"));
    std::ifstream mime(home_ / "config" / "mimeapps.list");
    const std::string text((std::istreambuf_iterator<char>(mime)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("x-scheme-handler/pellumbrax=app.quorvane.reader.desktop"), std::string::npos) << text;
    EXPECT_NE(text.find("x-scheme-handler/https=pellumbrax-test-browser.desktop"), std::string::npos) << text;
}

// Starts the portal program, retrying while another test's portal holds the bus name.
std::optional<pellumbrax::os::Child> start_portal(const std::string& scheme) {
    for (int attempt = 0; attempt < 60; ++attempt) {
        pellumbrax::os::Command command;
        command.program = std::string(PB_BINARY_DIR) + "/pellumbrax-portal";
        command.args = {"--scheme", scheme};
        command.stdin_mode = pellumbrax::os::Stdio::pipe;
        pellumbrax::os::Child child = pellumbrax::os::Child::spawn(command);
        const auto line = child.read_line(10s);
        if (line.status == pellumbrax::os::Child::ReadStatus::line && json::parse(line.text)["owned"] == true)
            return std::optional<pellumbrax::os::Child>(std::move(child));
        child.kill();
        child.wait();
        std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
}

TEST_F(StandinWindow, PortalPicksAFolderThroughTheRealDialog) {
    std::optional<pellumbrax::os::Child> portal = start_portal("1");  // the desktop prefers dark
    ASSERT_TRUE(portal) << "the portal stand-in never owned org.freedesktop.portal.Desktop";
    const fs::path folder = home_ / "picked folder";
    fs::create_directories(folder);
    setenv("GTK_USE_PORTAL", "1", 1);
    start();
    portal->write_input("pick " + folder.string() + "\n");
    const json reply =
        driver_->call("window.__PELLUMBRAX__.shell('dialog.open', {directory: true, title: 'Choose a folder'})");
    EXPECT_EQ(reply, (json{{"ok", folder.string()}})) << reply.dump();
    const auto asked = portal->read_line(10s);
    ASSERT_EQ(asked.status, pellumbrax::os::Child::ReadStatus::line) << "the portal saw no dialog";
    const json dialog = json::parse(asked.text);
    EXPECT_EQ(dialog["dialog"], "OpenFile");
    EXPECT_EQ(dialog["directory"], true);
    EXPECT_EQ(dialog["title"], "Choose a folder");

    // A file to save, then a cancelled dialog, which answers null.
    const std::string target = (home_ / "out.json").string();
    portal->write_input("pick " + target + "\ncancel\n");
    EXPECT_EQ(driver_->call("window.__PELLUMBRAX__.shell('dialog.save', {defaultPath: 'map.json'})"), (json{{"ok", target}}));
    EXPECT_EQ(json::parse(portal->read_line(10s).text)["currentName"], "map.json");
    EXPECT_EQ(driver_->call("window.__PELLUMBRAX__.shell('dialog.open', {directory: true})"), (json{{"ok", nullptr}}));

    // The same program serves the colour scheme the window follows.
    const std::string dark = "matchMedia('(prefers-color-scheme: dark)').matches";
    EXPECT_EQ(driver_->wait_for(dark + " ? 'dark' : ''"), "dark");
    portal->write_input("scheme 2\n");
    EXPECT_EQ(driver_->wait_for(dark + " ? '' : 'light'"), "light");
    portal->close_input();
    EXPECT_TRUE(portal->wait().success());
}

}  // namespace
