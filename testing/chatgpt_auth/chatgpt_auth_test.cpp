// The sign-in service's stand-in keeps the protocol's promises the program's tests lean on: a
// code works once and only with its verifier, refresh tokens belong to their client, and the
// program form serves the same.
#include "testing/chatgpt_auth/chatgpt_auth.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/crypto.hpp"
#include "platform/os/process.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string challenge(const std::string& verifier) {
    const crypto::Sha256Digest d = crypto::sha256(verifier);
    return crypto::base64url_nopad(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

url::Pairs query_of(const std::string& location) { return url::Url::parse(location).query_pairs(); }
std::string value(const url::Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "";
}

TEST(ChatGptAuthStandIn, ACodeWorksOnceWithItsVerifierAndRefreshTokensKeepTheirClient) {
    ChatGptAuth auth("http://127.0.0.1:9/v1");
    httplib::Client client("127.0.0.1", *url::Url::parse(auth.origin()).port());
    const std::string redirect = "http://127.0.0.1:1/auth/callback";
    const url::Pairs ask = {{"client_id", "dynamic_agent_client"},
                            {"ext_agent_host_id", "urn:uuid:x"},
                            {"response_type", "code"},
                            {"redirect_uri", redirect},
                            {"scope", "openid"},
                            {"resource", "http://127.0.0.1:9/v1"},
                            {"state", "s1"},
                            {"nonce", "n1"},
                            {"code_challenge", challenge("v1")},
                            {"code_challenge_method", "S256"}};
    const auto page = client.Get("/api/accounts/authorize?" + url::form_encode(ask));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 302);
    const url::Pairs back = query_of(page->get_header_value("Location"));
    EXPECT_EQ(value(back, "state"), "s1");
    EXPECT_EQ(value(back, "client_id"), "pbc-1");

    const auto token = [&](url::Pairs form) {
        const auto r =
            client.Post("/api/accounts/oauth/token", url::form_encode(form), "application/x-www-form-urlencoded");
        return std::make_pair(r->status, json::parse(r->body));
    };
    const url::Pairs wrong = {{"grant_type", "authorization_code"}, {"client_id", "pbc-1"},
                              {"code", value(back, "code")},        {"code_verifier", "v2"},
                              {"redirect_uri", redirect},           {"resource", "http://127.0.0.1:9/v1"}};
    EXPECT_EQ(token(wrong), std::make_pair(400, json{{"error", "invalid_grant"}}));  // and the code is spent

    const auto again =
        query_of(client.Get("/api/accounts/authorize?" + url::form_encode(ask))->get_header_value("Location"));
    url::Pairs right = wrong;
    right[2].second = value(again, "code");
    right[3].second = "v1";
    right[1].second = value(again, "client_id");
    const auto [status, reply] = token(right);
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["token_type"], "Bearer");
    EXPECT_TRUE(reply["id_token"].is_string());
    EXPECT_EQ(token(right).first, 400);

    const url::Pairs renew = {{"grant_type", "refresh_token"},
                              {"client_id", "someone-else"},
                              {"refresh_token", reply["refresh_token"]},
                              {"resource", "http://127.0.0.1:9/v1"}};
    EXPECT_EQ(token(renew).first, 400);
    EXPECT_EQ(client.Get("/.well-known/jwks.json")->body, auth.key_set().dump());
}

TEST(ChatGptAuthStandIn, TheProgramServesTheSame) {
    os::Command command;
    command.program = PB_BINARY_DIR "/pellumbrax-chatgpt-auth";
    command.args = {"--resource", "http://127.0.0.1:9/v1", "--user", "u-7", "seven@example.com"};
    command.stdin_mode = os::Stdio::pipe;
    os::Child child = os::Child::spawn(command);
    const os::Child::Line ready = child.read_line(20s);
    ASSERT_EQ(ready.status, os::Child::ReadStatus::line) << "the stand-in did not say it listens within 20 s";
    const std::string origin = json::parse(ready.text)["origin"];
    httplib::Client client("127.0.0.1", *url::Url::parse(origin).port());
    const auto discovery = client.Get("/.well-known/openid-configuration");
    ASSERT_TRUE(discovery);
    EXPECT_EQ(json::parse(discovery->body)["revocation_endpoint"], origin + "/oauth/revoke");
    const json log = json::parse(client.Get("/__fake/requests")->body);
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/.well-known/openid-configuration");
    child.close_input();  // the stand-in ends with its input
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!child.try_wait() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const bool ended = child.try_wait().has_value();
    if (!ended) child.kill();
    EXPECT_TRUE(ended) << "the stand-in did not end within 10 s of its input closing";
}

}  // namespace
}  // namespace pellumbrax::testing
