// The account service's stand-in: one stateful loopback server holding users and their sessions,
// the browser sign-in, sync revisions and conflicts, shared projects with their links and members,
// project chats and the chat background. A test peer only: everything lives in the process.
//
// In a C++ test:
//
//   testing::AccountService service;
//   const std::string token = service.add_user({"u1", "Ann", "ann@example.com"});  // a session
//   Account::open(dir, service.api_base(), service.web_base());  // or PELLUMBRAX_ENDPOINTS
//   ... run the code under test ...
//   service.requests();                      // every request, in arrival order
//   service.fail("/api/v1/sync", 503, R"({"error":"DOWN"})");   // fault switch by path
//   service.fail("/api/v1/sync", 503, "{}", -1, token);          // ... for one session only
//
// Layouts: the API answers under both base paths at once, `api_base()` ("http://127.0.0.1:P/api/")
// and `api_base(Layout::root)` ("http://127.0.0.1:P/"). Account endpoints are "<origin>/api/account/..."
// in both (the program's address rule); "session" and "v1/..." are under the base's own path. The
// web pages are at `web_base()` ("http://127.0.0.1:P/").
//
// Paths (API base path stripped) and what they answer; every call needs "Authorization: Bearer
// <token>" except the browser exchange, else 401 {"error":"UNAUTHENTICATED"}:
//   GET  /{ru,en}/sign-in/?client=app&scheme=S&state=X&challenge=C   (web)  302 to
//        "S://account/complete?code=<64 hex>&state=X" signing in `browser_user()`
//   POST account/browser/exchange {code,platform,state,verifier}   {token,user}; the code works
//        once and only with the verifier whose SHA-256 (hex) is the page's challenge, else 400
//        {"error":"INVALID_LOGIN_CODE"}
//   GET  session                     {"user": Profile} ({"user": null} for an unknown token)
//   POST account/sign-out            {} (the token stops working)
//   POST account/chat-background {"preset"}          ChatBackground {preset,imageId,revision}
//   PUT  account/chat-background/image <bytes>       ChatBackground with preset "custom"; over
//        8 MiB 413 BACKGROUND_TOO_LARGE, not JPEG/PNG/WebP 400 BACKGROUND_INVALID_IMAGE
//   GET  account/chat-background/image/<id>          the bytes
//   POST v1/sync {cursor,patches}    {cursor,events}: each patch becomes one event (its accepted
//        card changes and header, its history, its resolves as "resolved"); a card whose
//        beforeCards fingerprint is not the service's card's becomes a conflict (the patch's
//        card as "alternative") reported to the sender only. The reply holds every event after
//        the request's cursor. The header is taken as sent.
//   GET  v1/sync/revision            {"cursor": the account's revision}
//   GET  v1/shared-projects          [record...] of the projects the caller owns or joined
//   POST v1/project-links {canEdit,projectId,scheme}  {code,id,version}
//   POST v1/project-links/<code>/join {}     record with "scheme"; 404 SHARE_PROJECT_NOT_FOUND
//   GET|PUT|DELETE v1/shared-projects/<id>   record with "scheme" / update {scheme,version}
//        (403 SHARE_READ_ONLY for view access, 409 SHARE_VERSION_CONFLICT for another version) /
//        204 (the owner closes the project, a member leaves it)
//   POST v1/project-chats {action,accountId,projectId,...}: 403 FORBIDDEN unless accountId is the
//        caller; "list" [{id,title,icon,version,closedAt}], "read" {.., messages} (404
//        CHAT_NOT_FOUND), "save" {icon,version,closedAt} (409 CHAT_VERSION_CONFLICT unless
//        "version" is the stored one, 0 for a new chat), "removeProject" 204.
// A shared-project record: {id, projectId, ownerId, version, access ("owner"|"edit"|"view"),
// canEdit, members:[{id,name,access}]}; projectId is the owner's project id for the owner and
// "link-<id>" for a member.
//
// The program `pellumbrax-account-service [--user ID NAME EMAIL]...` serves the same for window
// tests: it prints {"api":..,"apiRoot":..,"web":..,"tokens":{ID:token}} when it listens, answers
// GET /__fake/requests with the request log, and ends when its standard input closes. Its switches:
// POST /__fake/fail {path,status,body,times?,token?} sets a fault as `fail` does (status 0 lifts
// it), POST /__fake/sign-in-as {user} chooses who the web sign-in page signs in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/local_server.hpp"

namespace pellumbrax::testing {

class AccountService {
public:
    enum class Layout { api, root };
    struct User {
        std::string id;
        std::string name;
        std::string email;
        std::optional<std::string> avatar_url;
    };
    // One recorded request, as the service saw it.
    struct Seen {
        std::string method;
        std::string path;
        std::string authorization;
        std::string body;
        std::string content_type;  // empty when none was sent
    };

    AccountService();
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    std::string api_base(Layout layout = Layout::api) const;
    std::string web_base() const { return local_.url("/"); }
    std::string url(std::string_view path = "") const { return local_.url(path); }

    // Adds a user and opens a session for it; returns the bearer token (64 hex digits). The first
    // user is the one the web sign-in page signs in until `sign_in_as` says otherwise.
    std::string add_user(User user);
    void sign_in_as(std::string_view user_id);
    std::string browser_user();

    // Answers requests to exactly this path with the status and body, `times` times (-1: always);
    // with a token, only the requests of that session (the others go on as before). A session's
    // own fault is taken before the path's. Status 0 lifts the fault.
    void fail(std::string path, int status, std::string body, int times = -1, std::string token = "");

    std::vector<Seen> requests();

    // The account's sync revision and its server copy of a project card (null when absent).
    std::uint64_t revision(std::string_view user_id);
    nlohmann::ordered_json card(std::string_view user_id, std::string_view project_id, std::string_view card_id);

    // The fingerprint the service compares "beforeCards" against: SHA-256 of the card's compact
    // JSON with its members in the order received.
    static std::string card_fingerprint(const nlohmann::ordered_json& card);

private:
    struct Project {
        nlohmann::ordered_json header;
        std::map<std::string, nlohmann::ordered_json> cards;
    };
    struct SyncState {
        std::uint64_t revision = 0;
        std::vector<nlohmann::ordered_json> events;
        std::map<std::string, Project> projects;
        std::set<std::string> open_conflicts;
    };
    struct Background {
        std::string preset = "default";
        std::optional<std::string> image_id;
        std::uint64_t revision = 0;
    };
    struct Login {
        std::string state;
        std::string challenge;
        std::string user_id;
    };
    struct Fault {
        int status;
        std::string body;
        int times;
    };
    struct SharedProject {
        std::string id;
        std::string project_id;
        std::string owner_id;
        std::uint64_t version = 1;
        bool can_edit = false;
        bool closed = false;
        nlohmann::ordered_json scheme;
        std::map<std::string, std::string> members;  // user id -> "edit" or "view"
    };
    struct ChatRecord {
        nlohmann::ordered_json value;  // id, title, icon, version, closedAt, messages
    };

    void answer(const httplib::Request& request, httplib::Response& response);
    bool switches(const httplib::Request& request, httplib::Response& response);
    void set_fault(std::string path, int status, std::string body, int times, std::string token);
    void route(const httplib::Request& request, httplib::Response& response, const std::string& path);
    std::optional<std::string> caller(const httplib::Request& request);
    nlohmann::ordered_json profile(const std::string& user_id);
    nlohmann::ordered_json background_json(const std::string& user_id);
    nlohmann::ordered_json shared_record(const SharedProject& shared, const std::string& user_id, bool with_scheme);
    void sync(const std::string& user_id, const httplib::Request& request, httplib::Response& response);
    void shared(const std::string& user_id, const httplib::Request& request, httplib::Response& response,
                const std::string& path);
    void chats(const std::string& user_id, const httplib::Request& request, httplib::Response& response);

    std::mutex mutex_;
    std::map<std::string, User> users_;
    std::map<std::string, std::string> tokens_;  // token -> user id
    std::string browser_user_;
    std::map<std::string, Login> codes_;
    std::map<std::string, SyncState> sync_;
    std::map<std::string, Background> backgrounds_;
    std::map<std::string, std::string> images_;  // image id -> bytes
    std::map<std::string, SharedProject> shared_;
    std::map<std::string, std::string> links_;  // code -> shared project id
    std::map<std::string, std::map<std::string, ChatRecord>> chats_;  // user|project -> chat id -> chat
    std::map<std::pair<std::string, std::string>, Fault> faults_;  // (path, token or "") -> fault
    std::vector<Seen> seen_;
    std::uint64_t conflicts_made_ = 0;
    LocalServer local_;  // last, so that it stops before the state its handlers use goes
};

}  // namespace pellumbrax::testing
