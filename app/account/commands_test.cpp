// The account's commands through the command table: where their arguments come from, raw-bytes
// answers, the opened profile page and the write lock of the sign-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app/account/account.hpp"
#include "app/account/commands_test_fixture.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "platform/runtime/deadline.hpp"
#include "testing/account_service/account_service.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OpenedUrls : public Host {
public:
    void emit(std::string_view, const nlohmann::json&) override {}
    void open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

class AccountCommands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"PELLUMBRAX_ENDPOINTS", "VOSTREL_API_URL", "ZEMBROOK_API_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"})
            unsetenv(name);
        setenv("PELLUMBRAX_API_URL", service_.api_base().c_str(), 1);
        setenv("PELLUMBRAX_WEB_URL", service_.web_base().c_str(), 1);
        start();
    }
    void TearDown() override {
        stop();
        unsetenv("PELLUMBRAX_API_URL");
        unsetenv("PELLUMBRAX_WEB_URL");
    }
    void start() {
        app_ = std::make_unique<Application>();
        app_->host = &host_;
        app_->state = open_state(dir_.string(), "app.test");
    }
    void stop() { app_->tasks.shutdown(); }
    // As a completed sign-in leaves it: the token file, read at the next start.
    void sign_in() {
        account::write_private_file(app_->state->account.token_path(), token_);
        stop();
        start();
    }
    Outcome call(std::string name, json args = json::object(), std::optional<std::string> bytes = std::nullopt) {
        const std::string what = name;
        return settle(dispatch(*app_, std::move(name), std::move(args), "main", {}, std::move(bytes)), what);
    }
    static Outcome settle(const runtime::OneShot<Outcome>& slot, const std::string& what) {
        try {
            return slot.wait({}, runtime::Deadline::after(std::chrono::seconds(60)));
        } catch (const runtime::TimedOut&) {
            ADD_FAILURE() << "no answer to " << what << " within 60 s";
            return failure("timed out");
        }
    }
    static Outcome failure(std::string text) { return {false, std::move(text), false}; }

    testing::AccountService service_;
    const std::string token_ = service_.add_user({"u1", "Ann", "ann@example.com", "https://a.example/ann.png"});
    testing::TempDir dir_{"pb-account-commands"};
    OpenedUrls host_;
    std::unique_ptr<Application> app_;
};

TEST_F(AccountCommands, SignedOutNothingIsAsked) {
    EXPECT_EQ(call("account_profile"), (Outcome{true, "null", false}));
    EXPECT_EQ(call("account_logout"), (Outcome{true, "null", false}));
    EXPECT_EQ(call("set_chat_background", {{"preset", "grid"}}), failure("UNAUTHENTICATED"));
    EXPECT_EQ(call("load_chat_background", {{"imageId", "00000000-0000-4000-8000-000000000000"}}),
              failure("UNAUTHENTICATED"));
    EXPECT_EQ(call("upload_chat_background", {}, "\x89PNG\r\n\x1A\n"), failure("UNAUTHENTICATED"));
    EXPECT_EQ(call("upload_chat_background", {{"bytes", "x"}}), failure("BACKGROUND_INVALID_IMAGE"));
    EXPECT_EQ(call("upload_chat_background", {}, std::string(8'388'609, 'x')), failure("BACKGROUND_TOO_LARGE"));
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountCommands, TheProfilePageOpensInTheBrowser) {
    EXPECT_EQ(call("account_open_web", {{"language", "ru"}}), (Outcome{true, "null", false}));
    EXPECT_EQ(call("account_open_web", {{"language", "en"}, {"profile", true}}), (Outcome{true, "null", false}));
    EXPECT_EQ(call("account_open_web", {{"language", "de"}}).body.rfind("invalid args `language`", 0), 0u);
    EXPECT_EQ(host_.opened(),
              (std::vector<std::string>{service_.web_base() + "ru/profile/", service_.web_base() + "en/profile/"}));
}

TEST_F(AccountCommands, SignedInProfileBackgroundAndSignOut) {
    sign_in();
    EXPECT_EQ(
        call("account_profile"),
        (Outcome{
            true,
            R"({"id":"u1","name":"Ann","email":"ann@example.com","avatarUrl":"https://a.example/ann.png","chatBackground":null})",
            false}));
    EXPECT_EQ(app_->state->account.history_author(), (history::Author{"u1", "Ann"}));

    const Outcome uploaded = call("upload_chat_background", {}, std::string("RIFF\0\0\0\0WEBPdata", 16));
    ASSERT_TRUE(uploaded.ok) << uploaded.body;
    const json background = json::parse(uploaded.body);
    EXPECT_EQ(background["preset"], "custom");
    EXPECT_EQ(call("load_chat_background", {{"imageId", background["imageId"]}}),
              (Outcome{true, std::string("RIFF\0\0\0\0WEBPdata", 16), true}));
    EXPECT_EQ(call("set_chat_background", {{"preset", "aurora"}}),
              (Outcome{true, R"({"preset":"aurora","imageId":null,"revision":2})", false}));

    // Project changes are now recorded for the signed-in user.
    const Outcome created = call("create_project", {{"title", "Карта"}});
    ASSERT_TRUE(created.ok) << created.body;
    const std::string id = json::parse(created.body)["project"]["projectId"];
    ASSERT_TRUE(call("rename_project", {{"id", id}, {"title", "Другая"}}).ok);
    const json history = json::parse(call("project_history", {{"id", id}}).body);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["author"], json({{"id", "u1"}, {"name", "Ann"}}));

    // The sign-out waits for a writing command to finish.
    auto held = app_->state->write_lock.lock();
    auto logout = dispatch(*app_, "account_logout", json::object(), "main");
    EXPECT_THROW(logout.wait({}, runtime::Deadline::after(std::chrono::milliseconds(200))), runtime::TimedOut);
    EXPECT_TRUE(fs::exists(app_->state->account.token_path()));
    held.release();
    EXPECT_EQ(settle(logout, "account_logout"), (Outcome{true, "null", false}));
    EXPECT_FALSE(fs::exists(app_->state->account.token_path()));
    EXPECT_EQ(service_.requests().back().path, "/api/account/sign-out");
    EXPECT_EQ(app_->state->account.history_author(), std::nullopt);
    EXPECT_EQ(call("account_profile"), (Outcome{true, "null", false}));
}

}  // namespace
}  // namespace pellumbrax::app
