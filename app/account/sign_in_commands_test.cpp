// Browser sign-in through the command table and deep links, against the account service's
// stand-in: the page opened, the pending file, the exchange, the event, and the links ignored.
#include <sys/stat.h>

#include <ctime>

#include "app/account/commands_test_fixture.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/client.hpp"
#include "platform/os/files.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::account_testing {
namespace {

class SignIn : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        token_ = service_.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
        device_ = device("a");
    }
    void TearDown() override {
        device_.reset();
        AccountFixture::TearDown();
    }

    // Starts a sign-in and answers the page it opened.
    url::Url start(const char* language = "ru") {
        const size_t before = device_->host().opened().size();
        EXPECT_EQ(device_->call("account_start_browser_login", {{"language", language}}), (Outcome{true, "null", false}));
        const std::vector<std::string> opened = device_->host().opened();
        EXPECT_EQ(opened.size(), before + 1);
        return url::Url::parse(opened.empty() ? "http://none/" : opened.back());
    }
    // The deep link the service's page sends the browser to.
    std::string follow(const url::Url& page) {
        const http::Response r = client_.send(http::Request(http::Method::get, page.text()));
        EXPECT_EQ(r.status, 302) << r.body;
        return std::string(r.headers.get("Location").value_or(""));
    }
    std::vector<testing::AccountService::Seen> exchanges() {
        std::vector<testing::AccountService::Seen> out;
        for (const auto& seen : service_.requests())
            if (seen.path == "/api/account/browser/exchange") out.push_back(seen);
        return out;
    }
    account::BrowserSignIn pending() {
        return pellumbrax::json::from_text<account::BrowserSignIn>(
            os::read_file(device_->state().account.sign_in_path().string(), 4096));
    }

    std::string token_;
    std::unique_ptr<Device> device_;
    http::Client client_{http::Options{}};
};

TEST_F(SignIn, TheSignInPageCarriesStateAndChallengeAndTheCallbackSignsIn) {
    const url::Url page = start("ru");
    EXPECT_EQ(device_->host().registrations(), 1) << "the schemes are registered before the page opens";
    const account::BrowserSignIn waiting = pending();
    EXPECT_EQ(waiting.state.size(), 64u);
    EXPECT_EQ(waiting.verifier.size(), 64u);
    EXPECT_NE(waiting.state, waiting.verifier);
    EXPECT_TRUE(account::is_token(waiting.state) && account::is_token(waiting.verifier));
    for (const std::string* hex : {&waiting.state, &waiting.verifier})
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    const std::string challenge = crypto::sha256_hex(waiting.verifier);
    EXPECT_EQ(page.text(), service_.web_base() + "ru/sign-in/?client=app&scheme=pellumbrax&state=" + waiting.state +
                               "&challenge=" + challenge);
    struct stat st {};
    ASSERT_EQ(stat(device_->state().account.sign_in_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_GE(waiting.expires_at, now + 899);
    EXPECT_LE(waiting.expires_at, now + 901);

    const std::string link = follow(page);
    device_->deep_links({link});
    const std::vector<testing::AccountService::Seen> sent = exchanges();
    ASSERT_EQ(sent.size(), 1u);
    const std::string code = url::Url::parse(link).query_pairs().at(0).second;
    EXPECT_EQ(sent[0].body, R"({"code":")" + code + R"(","platform":"linux","state":")" + waiting.state +
                                R"(","verifier":")" + waiting.verifier + R"("})");
    EXPECT_EQ(sent[0].authorization, "");
    EXPECT_EQ(sent[0].content_type, "application/json");

    const std::vector<json> events = device_->host().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], json::parse(R"({"event":"pellumbrax-browser-sign-in","payload":{"profile":
        {"id":"u1","name":"Ann","email":"ann@example.com","chatBackground":null},"failed":false}})"));
    EXPECT_EQ(device_->host().payload_texts(),
              std::vector<std::string>{
                  R"({"profile":{"id":"u1","name":"Ann","email":"ann@example.com","chatBackground":null},"failed":false})"});
    EXPECT_EQ(device_->host().focused(), 1);
    EXPECT_FALSE(fs::exists(device_->state().account.sign_in_path()));
    EXPECT_EQ(device_->state().account.history_author(), (history::Author{"u1", "Ann"}));
    const std::optional<std::string> stored = device_->state().account.token();
    ASSERT_TRUE(stored);
    EXPECT_EQ(os::read_file(device_->state().account.token_path().string(), 100), *stored);
    struct stat token_stat {};
    ASSERT_EQ(stat(device_->state().account.token_path().c_str(), &token_stat), 0);
    EXPECT_EQ(token_stat.st_mode & 0777, 0600u);

    // A second start finds the schemes registered; the English page.
    const url::Url english = start("en");
    EXPECT_EQ(device_->host().registrations(), 1);
    EXPECT_EQ(english.path(), "/en/sign-in/");
}

// Links the sign-in must not complete send nothing and announce nothing; the waiting sign-in
// stays for the right one.
TEST_F(SignIn, LinksThatAreNotTheCallbackSendNothing) {
    const url::Url page = start();
    const std::string link = follow(page);
    const url::Url callback = url::Url::parse(link);
    const std::string code = callback.query_pairs().at(0).second;
    const std::string state = pending().state;
    const std::string base = "pellumbrax://account/complete?code=" + code + "&state=" + state;
    std::string upper = state;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    device_->deep_links({base + "&extra=1", base + "&code=" + code, "pellumbrax://account/complete?code=" +
                         code.substr(1) + "&state=" + state, "pellumbrax://account/complete?code=" + code +
                         "&state=" + std::string(64, 'e'), "pellumbrax://account/complete?code=" + code + "&state=" +
                         upper, "pellumbrax://account/complete/?code=" + code + "&state=" + state, base + "#x"});
    EXPECT_TRUE(exchanges().empty());
    EXPECT_TRUE(device_->host().events().empty());
    EXPECT_TRUE(fs::exists(device_->state().account.sign_in_path()));
    // The same completion by another of the schemes still works.
    device_->deep_links({"zembrook://account/complete?code=" + code + "&state=" + state});
    ASSERT_EQ(device_->host().events().size(), 1u);
    EXPECT_EQ(device_->host().events()[0]["payload"]["failed"], false);
}

TEST_F(SignIn, ASecondStartReplacesTheFirst) {
    const std::string first = follow(start());
    const std::string second = follow(start());
    device_->deep_links({first});
    EXPECT_TRUE(device_->host().events().empty()) << "the first sign-in's state is no longer waited for";
    device_->deep_links({second});
    ASSERT_EQ(device_->host().events().size(), 1u);
    EXPECT_EQ(device_->host().events()[0]["payload"]["profile"]["id"], "u1");
}

TEST_F(SignIn, NoSignInWaitingLeavesTheSessionAlone) {
    const std::string state(64, 'a');
    device_->deep_links({"pellumbrax://account/complete?code=" + std::string(64, 'b') + "&state=" + state});
    EXPECT_TRUE(device_->host().events().empty());
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(fs::exists(device_->state().account.token_path()));
}

TEST_F(SignIn, FailuresAnnounceAFailedSignIn) {
    // The service refuses the exchange: failed, and the pending sign-in stays for another try.
    std::string link = follow(start());
    service_.fail("/api/account/browser/exchange", 400, R"({"error":"INVALID_LOGIN_CODE"})", 1);
    device_->deep_links({link});
    ASSERT_EQ(device_->host().events().size(), 1u);
    EXPECT_EQ(device_->host().payload_texts(), std::vector<std::string>{R"({"profile":null,"failed":true})"});
    EXPECT_TRUE(fs::exists(device_->state().account.sign_in_path()));
    EXPECT_EQ(device_->state().account.token(), std::nullopt);

    // A reply without "user": failed, the previous session stays.
    link = follow(start());
    service_.fail("/api/account/browser/exchange", 200, R"({"token":")" + std::string(64, 'f') + R"("})", 1);
    device_->deep_links({link});
    ASSERT_EQ(device_->host().events().size(), 2u);
    EXPECT_EQ(device_->host().events()[1]["payload"]["failed"], true);
    EXPECT_EQ(device_->state().account.token(), std::nullopt);

    // Expired (exactly at "expires_at"): the pending file goes, nothing is sent.
    link = follow(start());
    account::BrowserSignIn expired = pending();
    expired.expires_at = static_cast<std::uint64_t>(std::time(nullptr));
    account::write_private_file(device_->state().account.sign_in_path(), pellumbrax::json::to_text(expired));
    const size_t sent = exchanges().size();
    device_->deep_links({link});
    ASSERT_EQ(device_->host().events().size(), 3u);
    EXPECT_EQ(device_->host().events()[2]["payload"]["failed"], true);
    EXPECT_FALSE(fs::exists(device_->state().account.sign_in_path()));
    EXPECT_EQ(exchanges().size(), sent);

    // A pending file that is no record: failed, and it stays.
    account::write_private_file(device_->state().account.sign_in_path(), "{");
    device_->deep_links({link});
    ASSERT_EQ(device_->host().events().size(), 4u);
    EXPECT_TRUE(fs::exists(device_->state().account.sign_in_path()));
}

TEST_F(SignIn, ABrowserThatCannotOpenTakesThePendingSignInAway) {
    device_->host().refuse_open(true);
    EXPECT_EQ(device_->call("account_start_browser_login", {{"language", "en"}}), failure("no browser"));
    EXPECT_FALSE(fs::exists(device_->state().account.sign_in_path()));
    EXPECT_EQ(device_->call("account_start_browser_login", {{"language", "de"}}).body.rfind("invalid args `language`", 0),
              0u);
}

// The program started by the callback itself, after an earlier run began the sign-in.
TEST_F(SignIn, TheCallbackCompletesInALaterRun) {
    const std::string link = follow(start());
    device_->restart();
    device_->deep_links({link});
    ASSERT_EQ(device_->host().events().size(), 1u);
    EXPECT_EQ(device_->host().events()[0]["payload"]["failed"], false);
    device_->restart();
    EXPECT_EQ(device_->ok("account_profile")["id"], "u1");
}

// Each request to the account service carries its own time-out, as handed to the client.
TEST_F(SignIn, EachAccountRequestHasItsOwnTimeOut) {
    using std::chrono::seconds;
    const std::string link = follow(start());
    device_->watch_requests();
    device_->deep_links({link});
    ASSERT_EQ(device_->host().events().size(), 1u);
    ASSERT_EQ(device_->host().events()[0]["payload"]["failed"], false);
    const json created = device_->ok("create_project", {{"title", "Карта"}});

    const struct {
        const char* command;
        json args;
        const char* path;
        seconds timeout;
    } rows[] = {
        {"account_profile", json::object(), "/api/session", seconds(8)},
        {"account_sync_pending", json::object(), "/api/v1/sync/revision", seconds(8)},
        {"sync_now", json::object(), "/api/v1/sync", seconds(28)},
        {"project_link_request", {{"request", {{"action", "list"}}}}, "/api/v1/shared-projects", seconds(30)},
        {"project_chat_request", {{"request", {{"action", "list"}, {"accountId", "u1"}, {"projectId", "p"}}}},
         "/api/v1/project-chats", seconds(15)},
        {"set_chat_background", {{"preset", "grid"}}, "/api/account/chat-background", seconds(30)},
        {"account_logout", json::object(), "/api/account/sign-out", seconds(5)},
    };
    for (const auto& row : rows) device_->call(row.command, row.args);

    std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> asked, expected;
    for (const Device::Asked& a : device_->asked()) asked.emplace_back(a.path, a.timeout);
    expected.emplace_back("/api/account/browser/exchange", seconds(12));
    for (const auto& row : rows) expected.emplace_back(row.path, row.timeout);
    EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace pellumbrax::app::account_testing
