// The account service's stand-in: routes, sessions, sync, sharing, chats and the chat background.
#include "testing/account_service/account_service.hpp"

#include <algorithm>
#include <cctype>

#include "platform/crypto/crypto.hpp"

namespace pellumbrax::testing {
namespace {

using ordered = nlohmann::ordered_json;

constexpr std::size_t max_background_bytes = 8 * 1024 * 1024;

// Puts the JSON body and the status on the response. The reply counts as sent once the handler
// returns, so callers return straight after it.
void reply(httplib::Response& response, int status, const ordered& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void error(httplib::Response& response, int status, const char* code) { reply(response, status, {{"error", code}}); }

// 32 random bytes written as hex give 64 digits. Session tokens and one-time sign-in codes both
// come from here.
std::string token() { return crypto::hex(crypto::random_bytes(32)); }

// A join code: 22 characters of URL-safe Base64.
std::string join_code() { return crypto::base64url_nopad(crypto::random_bytes(16)).substr(0, 22); }

// Tells the format from the leading bytes, not from the Content-Type the client sent. A WebP file
// is a RIFF container with its own tag at offset 8, after a four-byte size, which is why 12 bytes
// must be present. Null means none of the three formats.
const char* image_type(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return nullptr;
}

// Turns the parser's exception into an empty result, so a handler can answer malformed JSON with
// its own error code.
std::optional<ordered> parse(const std::string& body) {
    try {
        return ordered::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

AccountService::AccountService() {
    // A reply's header and body go out at once, not 40 ms apart behind the client's delayed ACK.
    local_.server.set_tcp_nodelay(true);
    // The handler is registered before the server starts, so no request can arrive without one.
    // Each request enters through answer, which takes the lock for the helpers below it.
    local_.handle_all([this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
    local_.start();
}

AccountService::~AccountService() = default;

std::string AccountService::api_base(Layout layout) const { return local_.url(layout == Layout::api ? "/api/" : "/"); }

// Adding an id that already exists replaces its stored details and opens one more session; tokens
// given out earlier keep working. The id is read for the token and the browser user before the
// user is moved into the map.
std::string AccountService::add_user(User user) {
    std::lock_guard lock(mutex_);
    const std::string t = token();
    tokens_[t] = user.id;
    if (browser_user_.empty()) browser_user_ = user.id;
    users_[user.id] = std::move(user);
    return t;
}

// The id is stored as given. The code exchange later looks it up with users_.at, so it has to
// belong to a user already added.
void AccountService::sign_in_as(std::string_view user_id) {
    std::lock_guard lock(mutex_);
    browser_user_ = user_id;
}

std::string AccountService::browser_user() {
    std::lock_guard lock(mutex_);
    return browser_user_;
}

// Only takes the lock and hands on to set_fault. The work is split because switches sets faults
// while answer already holds the mutex, and a std::mutex can't be locked twice by one thread.
void AccountService::fail(std::string path, int status, std::string body, int times, std::string token) {
    std::lock_guard lock(mutex_);
    set_fault(std::move(path), status, std::move(body), times, std::move(token));
}

// The caller must hold the lock. Path and token together form the key, so a path can have one
// fault for all callers and others for single sessions. Setting a key again replaces its status,
// body and remaining count; lifting one that isn't set does nothing.
void AccountService::set_fault(std::string path, int status, std::string body, int times, std::string token) {
    std::pair key{std::move(path), std::move(token)};
    if (status == 0) faults_.erase(key);
    else faults_[std::move(key)] = Fault{status, std::move(body), times};
}

// Returns a copy made under the lock, so a test can walk through it while further requests arrive.
std::vector<AccountService::Seen> AccountService::requests() {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Uses find rather than the index operator, so asking about an account that never synced gives 0
// without creating state for it.
std::uint64_t AccountService::revision(std::string_view user_id) {
    std::lock_guard lock(mutex_);
    auto it = sync_.find(std::string(user_id));
    return it == sync_.end() ? 0 : it->second.revision;
}

// An unknown user, project or card each give null. That is unambiguous, because sync erases a card
// when it accepts null for it and so never stores a null card.
ordered AccountService::card(std::string_view user_id, std::string_view project_id, std::string_view card_id) {
    std::lock_guard lock(mutex_);
    auto state = sync_.find(std::string(user_id));
    if (state == sync_.end()) return nullptr;
    auto project = state->second.projects.find(std::string(project_id));
    if (project == state->second.projects.end()) return nullptr;
    auto found = project->second.cards.find(std::string(card_id));
    return found == project->second.cards.end() ? ordered(nullptr) : found->second;
}

// Member order counts: {"a":1,"b":2} and {"b":2,"a":1} hash differently, since ordered_json dumps
// members in the order it holds them. A client has to hash the same order it sent.
std::string AccountService::card_fingerprint(const ordered& card) { return crypto::sha256_hex(card.dump()); }

// Gives the user id of the request's session, or nothing when the header lacks the "Bearer "
// prefix (7 characters) or the token is unknown. It reads tokens_ without locking, so it may only
// run under the lock taken by answer.
std::optional<std::string> AccountService::caller(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    if (!header.starts_with("Bearer ")) return std::nullopt;
    auto it = tokens_.find(header.substr(7));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

// The index operator creates a default background when the user has none. That is why profile
// checks for an entry first and reports null instead of calling this.
ordered AccountService::background_json(const std::string& user_id) {
    const Background& b = backgrounds_[user_id];
    return {{"preset", b.preset}, {"imageId", b.image_id ? ordered(*b.image_id) : ordered(nullptr)}, {"revision", b.revision}};
}

// The user must exist, as users_.at throws otherwise. A missing avatar leaves its member out,
// while a background that was never set is sent as an explicit null.
ordered AccountService::profile(const std::string& user_id) {
    const User& user = users_.at(user_id);
    ordered out = {{"id", user.id}, {"name", user.name}, {"email", user.email}};
    if (user.avatar_url) out["avatarUrl"] = *user.avatar_url;
    out["chatBackground"] = backgrounds_.count(user_id) ? background_json(user_id) : ordered(nullptr);
    return out;
}

// Holds the lock for the whole request, so requests are handled one after another and the handlers
// below can change shared state freely. None of them may call a public method that locks. The
// order is log query, test switches, recording, faults, then routing.
void AccountService::answer(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // Answered before anything is recorded, so reading the log doesn't add to it. The same holds
    // for the switches just below.
    if (request.path == "/__fake/requests") {
        ordered out = ordered::array();
        for (const Seen& s : seen_)
            out.push_back({{"method", s.method}, {"path", s.path}, {"authorization", s.authorization}, {"body", s.body}});
        reply(response, 200, out);
        return;
    }
    if (switches(request, response)) return;
    const std::string authorization = request.get_header_value("Authorization");
    // Recorded before the faults are looked at, so a request that gets a fault's reply still shows
    // up in the log.
    seen_.push_back({request.method, request.path, authorization, request.body, request.get_header_value("Content-Type")});
    // Without a bearer token this is empty, and both passes of the loop below then look up the
    // path's general fault.
    const std::string session = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
    for (const std::string& token : {session, std::string()}) {
        // Matches the path as requested, before "/api" is stripped: a fault on "/api/v1/sync"
        // leaves "/v1/sync" working. A used-up fault stays in the map with times 0 and is passed
        // over, so a spent session fault lets the general one apply.
        auto fault = faults_.find({request.path, token});
        if (fault == faults_.end() || fault->second.times == 0) continue;
        // Only positive counts go down, so -1 never runs out. With times 2 the count goes 2, 1, 0
        // and the third request is handled normally.
        if (fault->second.times > 0) --fault->second.times;
        response.status = fault->second.status;
        response.set_content(fault->second.body, "application/json");
        return;
    }
    // Both layouts: "/api/v1/sync" and "/v1/sync" are one endpoint, as are "/api/session" and
    // "/session"; account endpoints are always under "/api/account/".
    std::string path = request.path;
    // Drops four characters and keeps the second slash, so "/api/session" becomes "/session".
    if (path.starts_with("/api/")) path = path.substr(4);
    route(request, response, path);
}

// The test's switches of the program; the caller holds the lock.
bool AccountService::switches(const httplib::Request& request, httplib::Response& response) {
    // False lets answer carry on with the request. From here on the result is true, meaning a
    // reply has been written, even if it is an error.
    if (request.method != "POST" || !request.path.starts_with("/__fake/")) return false;
    std::optional<ordered> body = parse(request.body);
    if (!body || !body->is_object()) {
        error(response, 400, "INVALID_FORM");
        return true;
    }
    // Indexing a non-const JSON object with an absent key adds a null there, so a missing member
    // simply fails the type test. The handlers below rely on the same behaviour when they check
    // their forms.
    if (request.path == "/__fake/fail" && (*body)["path"].is_string() && (*body)["status"].is_number_integer()) {
        const auto text = [&](const char* key) {
            return body->contains(key) && (*body)[key].is_string() ? (*body)[key].get<std::string>() : std::string();
        };
        // An absent or non-integer count becomes -1, a fault that lasts until it is lifted.
        const bool counted = body->contains("times") && (*body)["times"].is_number_integer();
        set_fault((*body)["path"].get<std::string>(), (*body)["status"].get<int>(), text("body"),
                  counted ? (*body)["times"].get<int>() : -1, text("token"));
        reply(response, 200, ordered::object());
        return true;
    }
    // An unknown user fails this condition and ends in the 400 below, so this switch can't choose
    // someone the service couldn't build a profile for.
    if (request.path == "/__fake/sign-in-as" && (*body)["user"].is_string() && users_.count((*body)["user"].get<std::string>())) {
        browser_user_ = (*body)["user"].get<std::string>();
        reply(response, 200, ordered::object());
        return true;
    }
    error(response, 400, "INVALID_FORM");
    return true;
}

// Runs with the lock held. The sign-in page, the code exchange and the session query come first
// because they work without a valid token; what follows the caller check needs one. The sign-in
// page is matched on the unstripped path, so it doesn't answer under "/api/".
void AccountService::route(const httplib::Request& request, httplib::Response& response, const std::string& path) {
    const std::string& method = request.method;
    // The web sign-in page.
    if (method == "GET" && (request.path == "/ru/sign-in/" || request.path == "/en/sign-in/")) {
        const std::string state = request.get_param_value("state");
        const std::string challenge = request.get_param_value("challenge");
        const std::string scheme = request.get_param_value("scheme");
        // The challenge is the hex SHA-256 of the client's verifier, hence exactly 64 characters.
        // With no browser user there is nobody to sign in, so that is refused too.
        if (request.get_param_value("client") != "app" || state.empty() || challenge.size() != 64 || scheme.empty() ||
            browser_user_.empty()) {
            response.status = 400;
            response.set_content("bad sign-in request", "text/plain");
            return;
        }
        const std::string code = token();
        // The user is fixed at this moment. Calling sign_in_as between the redirect and the
        // exchange doesn't change who this code signs in.
        codes_[code] = Login{state, challenge, browser_user_};
        response.status = 302;
        response.set_header("Location", scheme + "://account/complete?code=" + code + "&state=" + state);
        return;
    }
    if (method == "POST" && path == "/account/browser/exchange") {
        std::optional<ordered> body = parse(request.body);
        if (!body || !body->is_object() || !(*body)["code"].is_string() || !(*body)["state"].is_string() ||
            !(*body)["verifier"].is_string() || (*body)["platform"] != "linux")
            return error(response, 400, "INVALID_FORM");
        auto login = codes_.find((*body)["code"].get<std::string>());
        if (login == codes_.end()) return error(response, 400, "INVALID_LOGIN_CODE");
        // Copied first, because erasing the entry destroys the Login that the iterator points to.
        const Login found = login->second;
        codes_.erase(login);  // one try per code, right or wrong
        // The state must be the one given to the page, and the verifier must hash to its
        // challenge. A mismatch gets the same error as an unknown code, and the code is already
        // used up by then.
        if (found.state != (*body)["state"] ||
            crypto::sha256_hex((*body)["verifier"].get<std::string>()) != found.challenge)
            return error(response, 400, "INVALID_LOGIN_CODE");
        const std::string t = token();
        tokens_[t] = found.user_id;
        return reply(response, 200, {{"token", t}, {"user", profile(found.user_id)}});
    }
    // A missing or unknown token isn't an error here: the reply is 200 with a null user, which is
    // why this stands above the 401 check.
    if (method == "GET" && path == "/session") {
        const std::optional<std::string> user = caller(request);
        return reply(response, 200, {{"user", user ? profile(*user) : ordered(nullptr)}});
    }

    const std::optional<std::string> user = caller(request);
    if (!user) return error(response, 401, "UNAUTHENTICATED");

    if (method == "POST" && path == "/account/sign-out") {
        // The caller check has already matched the "Bearer " prefix, so cutting 7 characters
        // leaves exactly the token. Other sessions of the same user stay open.
        tokens_.erase(request.get_header_value("Authorization").substr(7));
        return reply(response, 200, ordered::object());
    }
    if (method == "POST" && path == "/account/chat-background") {
        std::optional<ordered> body = parse(request.body);
        if (!body || !body->is_object() || !(*body)["preset"].is_string()) return error(response, 400, "INVALID_FORM");
        // Choosing a preset drops the reference to a custom image but leaves its bytes in images_,
        // so the old image id can still be fetched. The revision rises on each accepted change,
        // even to the same preset.
        Background& b = backgrounds_[*user];
        b.preset = (*body)["preset"].get<std::string>();
        b.image_id.reset();
        ++b.revision;
        return reply(response, 200, background_json(*user));
    }
    if (method == "PUT" && path == "/account/chat-background/image") {
        // Size is tested before format, so an oversized body gets 413 whatever it holds. Exactly 8
        // MiB is still accepted.
        if (request.body.size() > max_background_bytes) return error(response, 413, "BACKGROUND_TOO_LARGE");
        if (!image_type(request.body)) return error(response, 400, "BACKGROUND_INVALID_IMAGE");
        // Each upload gets a fresh id, even for identical bytes, so an image id always stands for
        // the same content.
        const std::string id = crypto::uuid_v4();
        images_[id] = request.body;
        Background& b = backgrounds_[*user];
        b.preset = "custom";
        b.image_id = id;
        ++b.revision;
        return reply(response, 200, background_json(*user));
    }
    if (method == "GET" && path.starts_with("/account/chat-background/image/")) {
        // 31 is the length of "/account/chat-background/image/"; the rest of the path is the image
        // id.
        auto image = images_.find(path.substr(31));
        if (image == images_.end()) return error(response, 404, "BACKGROUND_NOT_FOUND");
        // The type is worked out again from the bytes. It can't be null, because the upload stores
        // only bytes that image_type recognised.
        response.set_content(image->second, image_type(image->second));
        return;
    }
    if (method == "POST" && path == "/v1/sync") return sync(*user, request, response);
    // An account that hasn't synced yet gets an empty state here and reports 0.
    if (method == "GET" && path == "/v1/sync/revision") return reply(response, 200, {{"cursor", sync_[*user].revision}});
    if (path.starts_with("/v1/shared-projects") || path.starts_with("/v1/project-links"))
        return shared(*user, request, response, path);
    if (method == "POST" && path == "/v1/project-chats") return chats(*user, request, response);
    error(response, 404, "NOT_FOUND");
}

// Applies the patches in order to the account's stored projects, appends one event per patch to
// its log, then replies with the log's tail after the client's cursor. Cards are checked one by
// one, so a single patch can be partly accepted and partly in conflict.
void AccountService::sync(const std::string& user_id, const httplib::Request& request, httplib::Response& response) {
    std::optional<ordered> body = parse(request.body);
    if (!body || !body->is_object() || !(*body)["cursor"].is_number_unsigned() || !(*body)["patches"].is_array())
        return error(response, 400, "INVALID_SYNC");
    SyncState& state = sync_[user_id];
    const std::uint64_t cursor = (*body)["cursor"].get<std::uint64_t>();
    std::map<std::uint64_t, ordered> conflicts_of;  // revision -> the sender's conflicts
    // Each patch is taken by value, so that looking up an absent member can add a null to the copy
    // without touching the request.
    for (ordered patch : (*body)["patches"]) {
        if (!patch.is_object() || !patch["projectId"].is_string()) return error(response, 400, "INVALID_SYNC");
        const std::string project_id = patch["projectId"].get<std::string>();
        Project& project = state.projects[project_id];
        const ordered& delta = patch.contains("delta") ? patch["delta"] : ordered::object();
        const ordered& before = patch.contains("beforeCards") ? patch["beforeCards"] : ordered::object();
        ordered accepted = ordered::object();
        ordered conflicts = ordered::array();
        // An absent or null header leaves the stored one as it is. Headers have no fingerprint
        // check, so the last one sent wins.
        if (delta.contains("header") && !delta["header"].is_null()) {
            project.header = delta["header"];
            accepted["header"] = delta["header"];
        }
        if (delta.contains("cards")) {
            ordered cards = ordered::object();
            for (const auto& [card_id, card] : delta["cards"].items()) {
                const auto server = project.cards.find(card_id);
                // Null stands for a card the service doesn't have, matching what a client sends,
                // or leaves out, for a card it believes is new.
                const ordered server_fingerprint =
                    server == project.cards.end() ? ordered(nullptr) : ordered(card_fingerprint(server->second));
                const ordered sent = before.contains(card_id) ? before[card_id] : ordered(nullptr);
                // Accepted only if the sender's starting point equals the stored card. A new card
                // compares null with null and passes. If two clients edit the same card from
                // fingerprint F, the first is stored and changes the fingerprint, so the second,
                // still sending F, becomes a conflict.
                if (sent == server_fingerprint) {
                    if (card.is_null()) project.cards.erase(card_id);
                    else project.cards[card_id] = card;
                    // A deletion is recorded as null in the accepted cards, so other clients learn
                    // from the event that the card is gone.
                    cards[card_id] = card;
                    continue;
                }
                // The counter is shared by all accounts, so conflict ids don't repeat within one
                // service.
                const std::string id = "conflict-" + std::to_string(++conflicts_made_);
                // The label is the title of the sender's card. A deletion, or a card without a
                // text title, falls back to the card id.
                const std::string label = card.is_object() && card.contains("title") && card["title"].is_string()
                                              ? card["title"].get<std::string>()
                                              : card_id;
                conflicts.push_back({{"id", id}, {"projectId", project_id}, {"label", label},
                                     {"alternative", {{"cards", {{card_id, card}}}}}});
                state.open_conflicts.insert(id);
            }
            // Left out when nothing was accepted, so a patch whose cards all conflict yields an
            // event without "cards".
            if (!cards.empty()) accepted["cards"] = cards;
        }
        ordered resolved = ordered::array();
        if (patch.contains("resolves"))
            for (const ordered& id : patch["resolves"]) {
                // Erasing an id that isn't open does nothing, and the id is still echoed in the
                // event as resolved.
                state.open_conflicts.erase(id.get<std::string>());
                resolved.push_back(id);
            }
        // Each patch takes a revision, even when nothing in it was accepted, so the revision stays
        // equal to the number of events. The reply's slicing depends on that. The logged event has
        // empty conflicts; the real ones are kept aside for this reply.
        ordered event = {{"revision", ++state.revision}, {"projectId", project_id}, {"delta", accepted},
                         {"conflicts", ordered::array()}, {"resolved", resolved}};
        if (patch.contains("history")) event["history"] = patch["history"];
        state.events.push_back(event);
        conflicts_of[state.revision] = conflicts;
    }
    // With 5 events and cursor 3 the loop starts at index 3, which is revision 4, and sends
    // revisions 4 and 5. A cursor beyond the log is cut to its size and gives no events.
    ordered events = ordered::array();
    // Revisions number the log from 1, so the events after the cursor are its tail.
    for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, state.events.size()));
         i < state.events.size(); ++i) {
        ordered event = state.events[i];
        const std::uint64_t revision = event["revision"].get<std::uint64_t>();
        // Fills conflicts into the copy only, for revisions made by this very request. Reading the
        // same event in a later sync shows an empty list.
        if (auto mine = conflicts_of.find(revision); mine != conflicts_of.end()) event["conflicts"] = mine->second;
        events.push_back(std::move(event));
    }
    reply(response, 200, {{"cursor", state.revision}, {"events", events}});
}

// The user must be the owner or a member, since members.at throws for anyone else. Callers make
// sure of that through the visibility check or by joining first.
ordered AccountService::shared_record(const SharedProject& shared, const std::string& user_id, bool with_scheme) {
    const std::string access = shared.owner_id == user_id ? "owner" : shared.members.at(user_id);
    ordered members = ordered::array();
    for (const auto& [member, member_access] : shared.members)
        members.push_back({{"id", member}, {"name", users_.at(member).name}, {"access", member_access}});
    // A member keeps the project as a link project of its own, named after the shared project.
    const std::string project_id = shared.owner_id == user_id ? shared.project_id : "link-" + shared.id;
    ordered out = {{"id", shared.id},         {"projectId", project_id},        {"ownerId", shared.owner_id},
                   {"version", shared.version}, {"access", access},            {"canEdit", shared.can_edit},
                   {"members", members}};
    // The project list leaves the scheme out; join, read and update include it.
    if (with_scheme) out["scheme"] = shared.scheme;
    return out;
}

void AccountService::shared(const std::string& user_id, const httplib::Request& request, httplib::Response& response,
                            const std::string& path) {
    const std::string& method = request.method;
    // A closed project is hidden from its owner as well as from its members.
    const auto visible = [&](const SharedProject& s) {
        return !s.closed && (s.owner_id == user_id || s.members.count(user_id));
    };
    if (method == "GET" && path == "/v1/shared-projects") {
        ordered out = ordered::array();
        for (const auto& [id, s] : shared_)
            if (visible(s)) out.push_back(shared_record(s, user_id, false));
        return reply(response, 200, out);
    }
    if (method == "POST" && path == "/v1/project-links") {
        std::optional<ordered> body = parse(request.body);
        if (!body || !body->is_object() || !(*body)["projectId"].is_string() || !(*body)["canEdit"].is_boolean() ||
            !body->contains("scheme"))
            return error(response, 400, "INVALID_FORM");
        // An owner's open share of the same project is reused. Closed ones are skipped, so sharing
        // again after closing makes a new id at version 1.
        SharedProject* found = nullptr;
        for (auto& [id, s] : shared_)
            if (!s.closed && s.owner_id == user_id && s.project_id == (*body)["projectId"]) found = &s;
        if (!found) {
            const std::string id = crypto::uuid_v4();
            found = &shared_[id];
            found->id = id;
            found->project_id = (*body)["projectId"].get<std::string>();
            found->owner_id = user_id;
        } else {
            // Sharing again replaces the scheme, so the version must rise: a member still holding
            // the old number then gets a conflict instead of overwriting it.
            ++found->version;
        }
        // Affects later joins only. Existing members keep the access they were given.
        found->can_edit = (*body)["canEdit"].get<bool>();
        found->scheme = (*body)["scheme"];
        // Each call makes another code and the earlier ones stay in links_, so several codes can
        // lead to one project.
        const std::string code = join_code();
        links_[code] = found->id;
        return reply(response, 200, {{"code", code}, {"id", found->id}, {"version", found->version}});
    }
    if (method == "POST" && path.starts_with("/v1/project-links/") && path.ends_with("/join")) {
        // 18 is the length of "/v1/project-links/" and 5 that of "/join". For
        // "/v1/project-links/AB/join", 25 characters long, that leaves the 2 of "AB".
        const std::string code = path.substr(18, path.size() - 18 - 5);
        auto link = links_.find(code);
        if (link == links_.end() || shared_.at(link->second).closed) return error(response, 404, "SHARE_PROJECT_NOT_FOUND");
        SharedProject& s = shared_.at(link->second);
        // Joining again changes nothing, and the owner is never added to the members, so following
        // one's own link is harmless.
        if (s.owner_id != user_id && !s.members.count(user_id)) s.members[user_id] = s.can_edit ? "edit" : "view";
        return reply(response, 200, shared_record(s, user_id, true));
    }
    if (path.starts_with("/v1/shared-projects/")) {
        // 20 is the length of "/v1/shared-projects/". A project the caller can't see gets the same
        // 404 as one that doesn't exist.
        auto found = shared_.find(path.substr(20));
        if (found == shared_.end() || !visible(found->second)) return error(response, 404, "SHARE_PROJECT_NOT_FOUND");
        SharedProject& s = found->second;
        if (method == "GET") return reply(response, 200, shared_record(s, user_id, true));
        if (method == "PUT") {
            std::optional<ordered> body = parse(request.body);
            if (!body || !body->is_object() || !(*body)["version"].is_number_unsigned() || !body->contains("scheme"))
                return error(response, 400, "INVALID_FORM");
            // Being visible means the caller is the owner or a member, so members.at can't throw
            // here. Access is tested before the version, so a viewer gets 403 even with a stale
            // number.
            if (s.owner_id != user_id && s.members.at(user_id) != "edit") return error(response, 403, "SHARE_READ_ONLY");
            // Optimistic locking: if two editors both hold version 3, the first update stores its
            // scheme and moves to 4, and the second, still sending 3, gets 409 and has to read
            // again.
            if ((*body)["version"].get<std::uint64_t>() != s.version) return error(response, 409, "SHARE_VERSION_CONFLICT");
            s.scheme = (*body)["scheme"];
            ++s.version;
            return reply(response, 200, shared_record(s, user_id, true));
        }
        if (method == "DELETE") {
            // The owner's delete only sets a flag. The entry must stay, because join codes in
            // links_ still point to it and are resolved with shared_.at.
            if (s.owner_id == user_id) s.closed = true;
            else s.members.erase(user_id);
            response.status = 204;
            return;
        }
    }
    error(response, 404, "NOT_FOUND");
}

// Handles the actions through one address. The account in the body must be the session's user, and
// that is tested first, so an unreadable body also gets 403.
void AccountService::chats(const std::string& user_id, const httplib::Request& request, httplib::Response& response) {
    std::optional<ordered> body = parse(request.body);
    if (!body || !body->is_object() || (*body)["accountId"] != user_id) return error(response, 403, "FORBIDDEN");
    if (!(*body)["projectId"].is_string() || !(*body)["action"].is_string()) return error(response, 400, "INVALID_FORM");
    // Chats are kept per user and project, as in "u1|p1", so two members of a shared project don't
    // see each other's. The first use creates an empty set, which makes "list" answer with an
    // empty array.
    auto& chats = chats_[user_id + "|" + (*body)["projectId"].get<std::string>()];
    const std::string action = (*body)["action"].get<std::string>();
    if (action == "list") {
        ordered out = ordered::array();
        for (const auto& [id, chat] : chats)
            out.push_back({{"id", id}, {"title", chat.value["title"]}, {"icon", chat.value["icon"]},
                           {"version", chat.value["version"]}, {"closedAt", chat.value["closedAt"]}});
        return reply(response, 200, out);
    }
    if (action == "removeProject") {
        chats.clear();
        response.status = 204;
        return;
    }
    // Checked only now, because "list" and "removeProject" concern the whole project and carry no
    // chat id.
    if (!(*body)["id"].is_string()) return error(response, 400, "INVALID_FORM");
    const std::string id = (*body)["id"].get<std::string>();
    if (action == "read") {
        auto chat = chats.find(id);
        if (chat == chats.end()) return error(response, 404, "CHAT_NOT_FOUND");
        return reply(response, 200, chat->second.value);
    }
    if (action == "save") {
        const ordered version = (*body)["version"];
        if (!version.is_number_unsigned()) return error(response, 400, "INVALID_FORM");
        auto chat = chats.find(id);
        // A chat that isn't stored counts as version 0, so creating one means saving with 0. The
        // result is version 1, and the next save must send 1.
        const std::uint64_t stored = chat == chats.end() ? 0 : chat->second.value["version"].get<std::uint64_t>();
        if (version.get<std::uint64_t>() != stored) return error(response, 409, "CHAT_VERSION_CONFLICT");
        const ordered closed = body->contains("closedAt") ? (*body)["closedAt"] : ordered(nullptr);
        const ordered icon = body->contains("icon") ? (*body)["icon"] : ordered(nullptr);
        // Replaces the whole record rather than merging: a title, icon or closing time left out
        // becomes null, and messages left out become an empty list. A client has to send the full
        // chat each time.
        chats[id].value = {{"id", id},
                           {"title", body->contains("title") ? (*body)["title"] : ordered(nullptr)},
                           {"icon", icon},
                           {"version", stored + 1},
                           {"closedAt", closed},
                           {"messages", body->contains("messages") ? (*body)["messages"] : ordered::array()}};
        // Returns the new version, which the client needs for its next save. The messages aren't
        // echoed.
        return reply(response, 200, {{"icon", icon}, {"version", stored + 1}, {"closedAt", closed}});
    }
    error(response, 400, "INVALID_FORM");
}

}  // namespace pellumbrax::testing
