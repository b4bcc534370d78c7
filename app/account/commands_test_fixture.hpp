// Devices for the account's command tests: an application on a data directory of its own,
// pointed at the account service's stand-in, with a host that records what it was asked to open,
// the events it emitted and whether the deep-link schemes were registered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/url/url.hpp"
#include "testing/account_service/account_service.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {

inline void PrintTo(const Outcome& o, std::ostream* os) { *os << (o.ok ? "ok " : "error ") << o.body; }

namespace account_testing {

namespace fs = std::filesystem;
using nlohmann::json;

class RecordingHost : public Host {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({{"event", event}, {"payload", payload}});
        texts_.push_back(payload.dump());
    }
    void emit_raw(std::string_view event, std::string compact_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({{"event", event}, {"payload", json::parse(compact_json)}});
        texts_.push_back(std::move(compact_json));
    }
    void open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        if (refuse_open_) throw Error("no browser");
        opened_.push_back(url);
    }
    bool schemes_registered() override {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    void register_schemes() override {
        std::lock_guard lock(mutex_);
        ++registrations_;
        registered_ = true;
    }
    void focus_main() override {
        std::lock_guard lock(mutex_);
        ++focused_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The payloads as they were written, keys in their order.
    std::vector<std::string> payload_texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    int registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    int focused() {
        std::lock_guard lock(mutex_);
        return focused_;
    }
    void refuse_open(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_open_ = refuse;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<json> events_;
    std::vector<std::string> texts_;
    bool registered_ = false;
    bool refuse_open_ = false;
    int registrations_ = 0;
    int focused_ = 0;
};

inline Outcome failure(std::string text) { return {false, std::move(text), false}; }

inline Outcome settle(const runtime::OneShot<Outcome>& slot, const std::string& what) {
    try {
        return slot.wait({}, runtime::Deadline::after(std::chrono::seconds(60)));
    } catch (const runtime::TimedOut&) {
        ADD_FAILURE() << "no answer to " << what << " within 60 s";
        return failure("timed out");
    }
}

// One installation of the program: its data directory, state and host.
class Device {
public:
    explicit Device(fs::path dir) : dir_(std::move(dir)) { open(); }
    ~Device() { app_->tasks.shutdown(); }

    Outcome call(std::string name, json args = json::object(), std::optional<std::string> bytes = std::nullopt) {
        const std::string what = name;
        return settle(dispatch(*app_, std::move(name), std::move(args), "main", {}, std::move(bytes)), what);
    }
    // A call whose arguments come as text, as the window and the harness hand them over.
    Outcome call_text(std::string name, const std::string& args_text) {
        runtime::OneShot<Outcome> slot;
        Request request;
        request.name = name;
        request.args = pellumbrax::json::parse(args_text);
        request.args_text = args_text;
        request.window_label = "main";
        request.answer = [slot](Outcome outcome) mutable { slot.set(std::move(outcome)); };
        EXPECT_TRUE(handle(*app_, std::move(request))) << name;
        return settle(slot, name);
    }
    // The call's result, failing the test when it failed.
    json ok(std::string name, json args = json::object()) {
        const std::string what = name + " " + args.dump();
        const Outcome o = call(std::move(name), std::move(args));
        EXPECT_TRUE(o.ok) << what << ": " << o.body;
        return o.ok ? json::parse(o.body) : json();
    }
    // Writes the token as a completed sign-in would and caches the profile, so the device is
    // signed in (the token file is only read at start, so the state is opened again).
    void sign_in(const std::string& token) {
        account::write_private_file(app_->state->account.token_path(), token);
        restart();
        ok("account_profile");
    }
    // The program started again on the same data directory.
    void restart() {
        app_->tasks.shutdown();
        open();
    }
    // Hands deep links over as the shell does and waits until they are handled.
    void deep_links(std::vector<std::string> links) {
        auto done = std::make_shared<runtime::OneShot<bool>>();
        handle_browser_sign_in(*app_, product_schemes(), std::move(links), [done] { done->set(true); });
        try {
            done->wait({}, runtime::Deadline::after(std::chrono::seconds(60)));
        } catch (const runtime::TimedOut&) {
            ADD_FAILURE() << "deep links not handled within 60 s";
        }
    }
    static const std::vector<std::string>& product_schemes() {
        static const std::vector<std::string> schemes{"pellumbrax", "vostrel", "zembrook"};
        return schemes;
    }

    // From now on (until a restart) the program's client notes each request's path and time-out.
    struct Asked {
        std::string path;
        std::optional<std::chrono::milliseconds> timeout;
    };
    void watch_requests() {
        http::Options options;
        options.on_request = [asked = asked_](const http::Request& r) {
            std::lock_guard lock(asked->mutex);
            asked->list.push_back({url::Url::parse(r.url()).path(), r.timeout()});
        };
        app_->state->web_client = std::make_unique<http::Client>(std::move(options));
    }
    std::vector<Asked> asked() {
        std::lock_guard lock(asked_->mutex);
        return asked_->list;
    }

    Application& app() { return *app_; }
    AppState& state() { return *app_->state; }
    RecordingHost& host() { return host_; }

private:
    void open() {
        app_ = std::make_unique<Application>();
        app_->host = &host_;
        app_->state = open_state(dir_.string(), "app.test");
    }

    struct AskedList {
        std::mutex mutex;
        std::vector<Asked> list;
    };
    fs::path dir_;
    std::shared_ptr<AskedList> asked_ = std::make_shared<AskedList>();
    RecordingHost host_;
    std::unique_ptr<Application> app_;
};

// The stand-in service, its addresses in the environment for every device made after it.
class AccountFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"PELLUMBRAX_ENDPOINTS", "VOSTREL_API_URL", "ZEMBROOK_API_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"})
            unsetenv(name);
        setenv("PELLUMBRAX_API_URL", service_.api_base().c_str(), 1);
        setenv("PELLUMBRAX_WEB_URL", service_.web_base().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PELLUMBRAX_API_URL");
        unsetenv("PELLUMBRAX_WEB_URL");
    }
    // A device on a data directory of its own (`name` under the test's folder).
    std::unique_ptr<Device> device(const std::string& name) {
        fs::create_directories(dir_.path() / name);
        return std::make_unique<Device>(dir_.path() / name);
    }
    fs::path data(const std::string& name) const { return dir_.path() / name; }

    testing::AccountService service_;
    testing::TempDir dir_{"pb-account-devices"};
};

}  // namespace account_testing
}  // namespace pellumbrax::app
