// The loopback listener of the browser sign-ins: the request line's rules, the exact pages, the
// random tokens, and the wait over real sockets with a test playing the browser.
#include "app/ai_connections/oauth_loopback.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "testing/failure.hpp"
#include "testing/raw_client.hpp"

namespace pellumbrax::app::oauth_loopback {
namespace {

using namespace std::chrono_literals;
using pellumbrax::testing::failure;
using pellumbrax::testing::raw_exchange;
using pellumbrax::testing::RawConnection;

const std::string russian_ok =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 112\r\nCache-Control: "
    "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nЗапрос получен. Вернитесь в Pellumbrax, "
    "чтобы проверить результат.";
const std::string english_ok =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 59\r\nCache-Control: "
    "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nRequest received. Return to Pellumbrax to "
    "check the result.";
const std::string russian_refused =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 91\r\nCache-Control: "
    "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nЭтот запрос не относится к текущему входу в "
    "Pellumbrax.";

TEST(OauthLoopback, ProductionLimitsAreThreeSecondsAndThreeMinutes) {
    EXPECT_EQ(Limits{}.request, 3s);
    EXPECT_EQ(Limits{}.sign_in, 180s);
}

TEST(OauthLoopback, RequestLines) {
    const Callback code_c{"C", std::nullopt};
    const struct {
        std::string line;
        std::optional<BrowserReply> outcome;
    } cases[] = {
        {"GET /auth/callback?state=S&code=C HTTP/1.1", code_c},
        {"GET /auth/callback?state=S&code=C", code_c},  // no protocol version
        {"GET\t/auth/callback?code=C&state=S  HTTP/1.1 extra words", code_c},
        {"GET /auth/callback?state=S&code=C&client_id=X HTTP/1.1", Callback{"C", "X"}},
        {"GET /auth/callback?state=S&code=C&client_id= HTTP/1.1", Callback{"C", ""}},
        {"GET /auth/callback?state=S&code=C&scope=a+b HTTP/1.1", code_c},
        {"GET /auth/callback?state=%53&code=C HTTP/1.1", code_c},
        {"GET /auth/callback?state=S&code=a%2Bb+c HTTP/1.1", Callback{"a+b c", std::nullopt}},
        {"GET /auth/callback?state=S&error=access_denied HTTP/1.1", Denied{}},
        {"GET /auth/callback?state=S&error=x&code=C HTTP/1.1", Denied{}},
        {"GET /auth/callback?error=access_denied HTTP/1.1", std::nullopt},
        {"GET /auth/callback?state=T&code=C HTTP/1.1", std::nullopt},
        {"GET /auth/callback?state=SS&code=C HTTP/1.1", std::nullopt},
        {"GET /auth/callback?code=C HTTP/1.1", std::nullopt},
        {"GET /auth/callback?state=S&code= HTTP/1.1", std::nullopt},
        {"GET /auth/callback?state=S HTTP/1.1", std::nullopt},
        {"GET /auth/callback?state=S&code=C&code=C HTTP/1.1", std::nullopt},
        {"GET /auth/callback?state=S&state=S&code=C HTTP/1.1", std::nullopt},
        {"POST /auth/callback?state=S&code=C HTTP/1.1", std::nullopt},
        {"get /auth/callback?state=S&code=C HTTP/1.1", std::nullopt},
        {"GET /auth/callback HTTP/1.1", std::nullopt},
        {"GET /auth/callback? HTTP/1.1", std::nullopt},
        {"GET /auth/callbackX?state=S&code=C HTTP/1.1", std::nullopt},
        {"GET /favicon.ico HTTP/1.1", std::nullopt},
        {"GET", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_callback(c.line, "S"), c.outcome) << c.line;
    // A plus sign in the sent state is a space of the expected one.
    EXPECT_EQ(parse_callback("GET /auth/callback?state=a+b&code=C HTTP/1.1", "a b"), BrowserReply(code_c));
}

TEST(OauthLoopback, PagesAreExactInBothLanguages) {
    EXPECT_EQ(page(Callback{"C", std::nullopt}, false), russian_ok);
    EXPECT_EQ(page(Callback{"C", std::nullopt}, true), english_ok);
    EXPECT_EQ(page(std::nullopt, false), russian_refused);
    EXPECT_NE(page(Denied{}, true).find("\r\n\r\nSign-in was not confirmed. Return to Pellumbrax."), std::string::npos);
    EXPECT_NE(page(Denied{}, false).find("\r\n\r\nВход не подтверждён. Вернитесь в Pellumbrax."), std::string::npos);
    EXPECT_NE(page(std::nullopt, true).find("\r\n\r\nThis request does not match the current Pellumbrax sign-in."),
              std::string::npos);
    for (const std::optional<BrowserReply>& outcome :
         {std::optional<BrowserReply>(Callback{"C", {}}), std::optional<BrowserReply>(Denied{}),
          std::optional<BrowserReply>()})
        for (const bool english : {false, true}) {
            const std::string reply = page(outcome, english);
            const std::size_t body = reply.find("\r\n\r\n") + 4;
            EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - body) + "\r\n"), std::string::npos)
                << reply;
        }
}

TEST(OauthLoopback, RandomTokensAreTwoUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string token = random();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        EXPECT_EQ(token[12], '4') << token;
        EXPECT_EQ(token[44], '4') << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(OauthLoopback, TheRedirectUriNamesTheBoundPort) {
    const Listener listener = Listener::bind();
    EXPECT_GT(listener.port(), 0);
    EXPECT_EQ(listener.redirect_uri(), "http://127.0.0.1:" + std::to_string(listener.port()) + "/auth/callback");
}

// One wait on a fresh listener, run beside the test, which plays the browser. It always ends:
// the destructor stops it, and its own deadline is ten seconds.
class Waiting {
public:
    explicit Waiting(bool english = false, std::chrono::milliseconds per_request = 3s,
                     std::chrono::milliseconds overall = 10s)
        : result_(std::async(std::launch::async, [this, english, per_request, overall] {
              return wait_for_callback(listener, "S", english, "denied by the browser", stop.get_token(),
                                       runtime::Deadline::after(overall), per_request);
          })) {}
    ~Waiting() {
        stop.request_stop();
        if (result_.valid()) result_.wait();
    }
    int port() const { return listener.port(); }
    bool ended(std::chrono::milliseconds within = 5s) {
        return result_.wait_for(within) == std::future_status::ready;
    }
    // What the wait returned, or what it threw as "error: ...".
    std::string outcome() {
        if (!ended()) return "the wait did not end within 5 s";
        try {
            const Callback callback = result_.get();
            return "code " + callback.code + (callback.client_id ? " client " + *callback.client_id : "");
        } catch (...) {
            return "error: " + error_chain(std::current_exception());
        }
    }

    Listener listener = Listener::bind();
    std::stop_source stop;

private:
    std::future<Callback> result_;
};

TEST(OauthLoopback, RefusedRequestsGetThe400PageAndTheWaitGoesOn) {
    Waiting waiting;
    for (const std::string line :
         {"GET /favicon.ico HTTP/1.1", "GET /auth/callback?state=T&code=C HTTP/1.1",
          "GET /auth/callback?state=S&code=C&code=D HTTP/1.1", "get /auth/callback?state=S&code=C HTTP/1.1",
          "GET /auth/callback?error=access_denied HTTP/1.1"}) {
        EXPECT_EQ(raw_exchange(waiting.port(), line + "\r\nHost: 127.0.0.1\r\n\r\n"), russian_refused) << line;
        EXPECT_FALSE(waiting.ended(0ms)) << line;
    }
    EXPECT_EQ(raw_exchange(waiting.port(), "GET /auth/callback?state=S&code=C HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              russian_ok);
    EXPECT_EQ(waiting.outcome(), "code C");
}

TEST(OauthLoopback, TheEnglishPageAndTheClientId) {
    Waiting waiting(true);
    EXPECT_EQ(raw_exchange(waiting.port(), "GET /auth/callback?state=S&code=C&client_id=X HTTP/1.1\r\n\r\n"),
              english_ok);
    EXPECT_EQ(waiting.outcome(), "code C client X");
}

TEST(OauthLoopback, ADenialEndsTheWaitWithTheCallersMessage) {
    Waiting waiting;
    const std::string reply = raw_exchange(waiting.port(), "GET /auth/callback?state=S&error=access_denied HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nВход не подтверждён. Вернитесь в Pellumbrax.")) << reply;
    EXPECT_EQ(waiting.outcome(), "error: denied by the browser");
}

TEST(OauthLoopback, ALineSplitBetweenCrAndLfIsRecognised) {
    Waiting waiting;
    RawConnection browser(waiting.port());
    browser.send("GET /auth/callback?state=S&code=C HTTP/1.1\r");
    std::this_thread::sleep_for(50ms);
    browser.send("\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(browser.read_all(), russian_ok);
    EXPECT_EQ(waiting.outcome(), "code C");
}

TEST(OauthLoopback, ConnectionsThatBringNoLineAreClosedWithoutAReply) {
    Waiting waiting(false, 300ms);
    {
        RawConnection big(waiting.port());  // 9,000 bytes without a line end
        big.send(std::string(9000, 'a'));
        EXPECT_EQ(big.read_all(), "");
    }
    {
        RawConnection closing(waiting.port());  // nothing, then closed
        closing.close();
    }
    {
        RawConnection bad(waiting.port());  // not UTF-8 before the line end
        bad.send("GET /auth/callback?state=S&code=\xff HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bad.read_all(), "");
    }
    // A silent connection is dropped when its time is up; the one behind it is served then.
    RawConnection silent(waiting.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(waiting.port(), "GET /auth/callback?state=S&code=C HTTP/1.1\r\n\r\n"), russian_ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_EQ(waiting.outcome(), "code C");
}

TEST(OauthLoopback, ARequestSlowerThanItsLimitIsDropped) {
    Waiting waiting(false, 200ms);
    RawConnection slow(waiting.port());
    slow.send("GET /auth/callback?state=S");
    std::this_thread::sleep_for(350ms);
    slow.send("&code=C HTTP/1.1\r\n\r\n");
    EXPECT_EQ(slow.read_all(), "");
    EXPECT_FALSE(waiting.ended(0ms));
    EXPECT_EQ(raw_exchange(waiting.port(), "GET /auth/callback?state=S&code=D HTTP/1.1\r\n\r\n"), russian_ok);
    EXPECT_EQ(waiting.outcome(), "code D");
}

TEST(OauthLoopback, TheStopAndTheDeadlineEndTheWait) {
    {
        Waiting waiting;
        RawConnection open(waiting.port());  // a connection in progress is abandoned too
        open.send("GET /auth/");
        std::this_thread::sleep_for(50ms);
        waiting.stop.request_stop();
        EXPECT_EQ(waiting.outcome(), "error: operation was cancelled");
        EXPECT_EQ(open.read_all(), "");
    }
    Waiting waiting(false, 3s, 200ms);
    EXPECT_EQ(waiting.outcome(), "error: deadline has elapsed");
}

}  // namespace
}  // namespace pellumbrax::app::oauth_loopback
