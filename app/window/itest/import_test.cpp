// A command-line import handed to the running program by a second launch: the running instance
// imports it under its write lock, writes the result file beside the document and announces the
// outcome to the page with the event "pellumbrax-import".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/itest/webdriver.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using pellumbrax::itest::eventually;

class SecondLaunch : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        home_ = pellumbrax::itest::fresh_home("pb-import");
        driver_ = std::make_unique<pellumbrax::itest::WebDriver>(PB_PROGRAM);
        ASSERT_TRUE(driver_->started()) << driver_->failure();
    }
    void TearDown() override {
        if (driver_) driver_->close_session();
        // The program ends with its session; give it time to let go of its files.
        const fs::path socket = home_ / "run" / "app.quorvane.reader.sock";
        eventually([&] { return !fs::exists(socket); }, 100);
        driver_.reset();
        if (!home_.empty()) fs::remove_all(home_);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path home_;
    std::unique_ptr<pellumbrax::itest::WebDriver> driver_;
};

TEST_F(SecondLaunch, ImportsInTheRunningInstanceAndAnnouncesIt) {
    auto& page = *driver_;
    ASSERT_EQ(page.wait_for("document.getElementById('product-name')?.textContent"), "Pellumbrax");
    const std::string b = "window.__PELLUMBRAX__";
    // Nothing was imported at start-up.
    EXPECT_EQ(page.call(b + ".invoke('take_startup_import')"), (json{{"ok", nullptr}}));

    // A document to import: the English demo, exported and removed again.
    ASSERT_EQ(page.call(b + ".invoke('open_demo', {language: 'ru'}).then(p => p.project.projectId)"),
              (json{{"ok", "orders-reference"}}));
    const json exported = page.call(b + ".invoke('export_project', {id: 'orders-reference', includedPaths: []})");
    ASSERT_TRUE(exported["ok"].is_string()) << exported.dump();
    ASSERT_EQ(page.call(b + ".invoke('remove_project', {id: 'orders-reference'})"), (json{{"ok", nullptr}}));
    const fs::path folder = home_ / "x";
    fs::create_directories(folder);
    std::ofstream(folder / "doc.json") << exported["ok"].get<std::string>();

    page.run_sync("window.__imports = []; " + b + ".listen('pellumbrax-import', p => window.__imports.push(p));"
                  "return null;");

    // A relative path is joined to the second launch's own working directory.
    const std::string ticket = "00112233445566778899AABBCCDDEEFF";
    const pid_t second = pellumbrax::itest::spawn({PB_PROGRAM, "import", "doc.json", "--receipt", ticket}, {}, folder);
    EXPECT_EQ(pellumbrax::itest::wait_exit(second), 0);

    json events;
    ASSERT_TRUE(eventually([&] {
        events = page.run_sync("return window.__imports;");
        return events.is_array() && !events.empty();
    })) << events.dump();
    EXPECT_EQ(events, json::array({{{"id", "orders-reference"}, {"error", nullptr}}}));
    const fs::path result = folder / (".import-result-" + ticket + ".json");
    EXPECT_EQ(read(result), R"({"id":"orders-reference","error":null})");
    EXPECT_EQ(page.call(b + ".invoke('list_projects').then(l => l.length)"), (json{{"ok", 1}}));

    // A failing import is announced with its error; a line that is no import announces nothing.
    const pid_t missing = pellumbrax::itest::spawn({PB_PROGRAM, "import", (folder / "none.json").string()});
    EXPECT_EQ(pellumbrax::itest::wait_exit(missing), 0);
    ASSERT_TRUE(eventually([&] {
        events = page.run_sync("return window.__imports;");
        return events.size() == 2;
    })) << events.dump();
    EXPECT_EQ(events[1]["id"], nullptr);
    EXPECT_EQ(events[1]["error"].get<std::string>().rfind("Файл карты недоступен", 0), 0u) << events.dump();
    // The interface's kept start-up import is unchanged by forwarded ones.
    EXPECT_EQ(page.call(b + ".invoke('take_startup_import')"), (json{{"ok", nullptr}}));
}

}  // namespace
