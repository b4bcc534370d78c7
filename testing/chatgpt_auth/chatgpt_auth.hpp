// The ChatGPT sign-in service's stand-in: one stateful loopback server with the authorization
// page, the token endpoint (authorization code with PKCE, refresh), the signed ID tokens and the
// key set that verifies them, the discovery document and the revocation endpoint. A test peer
// only: everything lives in the process.
//
//   testing::ChatGptAuth auth(api_base);      // the `resource` it expects in every request
//   endpoints: {"chatgpt-auth": auth.origin()}
//   auth.sign_in_as({"user-1", "ann@example.com"});   // who the browser page signs in
//   ... the program opens auth.origin() + "/api/accounts/authorize?..." in a browser ...
//   auth.requests();                           // every request, in arrival order, with its time
//
// Paths:
//   GET  /api/accounts/authorize   302 to redirect_uri?code=C&state=S&client_id=ID. The client id
//        is the one asked for, or a new one ("pbc-1", "pbc-2", ...) for "dynamic_agent_client";
//        `deny()` answers ?error=access_denied&state=S instead. 400 for a missing parameter, a
//        `resource` other than the API base, a redirect off 127.0.0.1 or a method other than S256.
//   POST /api/accounts/oauth/token  grant_type=authorization_code (the code once, with its client
//        id, redirect_uri, resource and a verifier matching the challenge) or refresh_token (a
//        refresh token issued to that client id); else 400 {"error":"invalid_grant"}. The reply:
//        {access_token, token_type "Bearer", expires_in, refresh_token, id_token, scope}.
//   GET  /.well-known/jwks.json     {"keys":[the RS256 key]}
//   GET  /.well-known/openid-configuration  {"issuer", "revocation_endpoint": origin + "/oauth/revoke"}
//   POST /oauth/revoke              the statuses of `revocation_statuses` in turn (default 200)
//
// The program `pellumbrax-chatgpt-auth --resource API_BASE [--user SUB EMAIL]` serves the same
// for whole-program tests: it prints {"origin":..} when it listens, answers GET /__fake/requests
// with the request log, and ends when its standard input closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/local_server.hpp"

namespace pellumbrax::testing {

class ChatGptAuth {
public:
    struct User {
        std::string subject = "user-1";
        std::optional<std::string> email = "reader@example.com";
        std::optional<std::string> name = std::nullopt;
        bool plan = true;  // the granted scope holds the subscription's words
    };
    // How the refresh replies look.
    struct RenewalReply {
        bool refresh_token = true;         // a new refresh token
        bool empty_refresh_token = false;  // "refresh_token": "" instead
        bool id_token = true;
        bool plan = true;
    };
    struct Seen {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> pairs;  // the query or the form, in order
        std::chrono::steady_clock::time_point at;
    };

    explicit ChatGptAuth(std::string api_base);
    ~ChatGptAuth();
    ChatGptAuth(const ChatGptAuth&) = delete;
    ChatGptAuth& operator=(const ChatGptAuth&) = delete;

    // "http://127.0.0.1:P", no trailing "/": the issuer of its ID tokens.
    std::string origin() const { return server_.url(); }

    void sign_in_as(User user);
    // The next authorization is denied by the user.
    void deny();
    // The next authorizations return no client id at all.
    void omit_client_id(bool omit = true);
    // Refresh tokens are refused with invalid_grant.
    void refuse_refresh(bool refuse = true);
    void renewal_reply(RenewalReply reply);
    // Lifetime given to every access token.
    void expires_in(std::uint64_t seconds);
    void revocation_statuses(std::vector<int> statuses);
    // What the discovery document names as the revocation endpoint.
    void revocation_endpoint(std::string url);

    // A token signed with the served key, claims as given.
    std::string sign(const nlohmann::json& claims) const;
    nlohmann::json key_set() const;

    std::vector<Seen> requests();
    std::vector<Seen> requests(const std::string& path);
    // The request log as JSON lines for the program's /__fake/requests.
    nlohmann::json log();

private:
    struct Grant {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string nonce;
        User user;
    };
    struct Session {
        std::string client_id;
        User user;
    };
    void handle(const httplib::Request& request, httplib::Response& response);
    void authorize(const std::map<std::string, std::string>& q, httplib::Response& response);
    void token(const std::map<std::string, std::string>& form, httplib::Response& response);
    nlohmann::json grant_reply(const std::string& client_id, const User& user, const std::optional<std::string>& nonce,
                               bool refresh_token, bool empty_refresh_token, bool id_token, bool plan);

    struct Key;
    std::unique_ptr<Key> key_;
    std::string api_base_;
    std::mutex mutex_;
    User user_;
    bool deny_ = false;
    bool omit_client_id_ = false;
    bool refuse_refresh_ = false;
    RenewalReply renewal_;
    std::uint64_t expires_in_ = 3600;
    std::vector<int> revocation_statuses_;
    std::optional<std::string> revocation_endpoint_;
    int issued_ = 0;
    std::map<std::string, Grant> codes_;
    std::map<std::string, Session> refresh_tokens_;
    std::vector<Seen> seen_;
    LocalServer server_;  // last, so that it stops before the state its handlers use goes
};

}  // namespace pellumbrax::testing
