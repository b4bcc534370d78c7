// The basic URL parser's state machine and the serialiser.
#include "platform/url/url.hpp"

#include "platform/error/error.hpp"
#include "platform/url/host.hpp"
#include "platform/unicode/ascii.hpp"

namespace pellumbrax::url {

namespace {

constexpr int kEof = -1;

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool is_single_dot(std::string_view s) { return s == "." || ascii::equal_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || ascii::equal_ignoring_case(s, ".%2e") || ascii::equal_ignoring_case(s, "%2e.") ||
           ascii::equal_ignoring_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string preprocess(std::string_view input) {
    std::size_t start = 0;
    std::size_t end = input.size();
    while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
        char c = input[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

}  // namespace

enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    path_start, path, opaque_path, query, fragment,
};

class Parser {
public:
    Parser(Url& url, std::string_view input, const Url* base) : url_(url), in_(input), base_(base) {}

    void run(State state, bool state_override);

private:
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
                                                                    : kEof;
    }
    bool remaining_starts_with(char c) const { return at(p_ + 1) == c; }
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path() {
        if (!url_.segments_.empty()) url_.segments_.pop_back();
    }

    Url& url_;
    std::string_view in_;
    const Url* base_;
    std::ptrdiff_t p_ = 0;
};

void Parser::run(State state, bool state_override) {
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    for (p_ = 0;; ++p_) {
        const int c = at(p_);
        switch (state) {
        case State::scheme_start:
            if (is_alpha(c)) {
                buffer += lower(c);
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --p_;
            }
            break;

        case State::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(c);
            } else if (c == ':') {
                url_.scheme_ = std::move(buffer);
                buffer.clear();
                if (url_.scheme_ == "file") throw Error("file URLs are not supported");
                if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                    state = State::special_relative_or_authority;
                } else if (special()) {
                    state = State::special_authority_slashes;
                } else if (remaining_starts_with('/')) {
                    state = State::path_or_authority;
                    ++p_;
                } else {
                    url_.opaque_path_ = true;
                    url_.segments_.assign(1, std::string());
                    state = State::opaque_path;
                }
            } else {
                buffer.clear();
                state = State::no_scheme;
                p_ = -1;
            }
            break;

        case State::no_scheme:
            if (base_ == nullptr) throw Error("relative URL without a base");
            if (base_->opaque_path_ && c != '#') throw Error("relative URL with a cannot-be-a-base base");
            if (base_->opaque_path_) {
                url_.scheme_ = base_->scheme_;
                url_.opaque_path_ = true;
                url_.segments_ = base_->segments_;
                url_.query_ = base_->query_;
                url_.fragment_ = std::string();
                state = State::fragment;
            } else {
                state = State::relative;
                --p_;
            }
            break;

        case State::special_relative_or_authority:
            if (c == '/' && remaining_starts_with('/')) {
                state = State::special_authority_ignore_slashes;
                ++p_;
            } else {
                state = State::relative;
                --p_;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p_;
            }
            break;

        case State::relative:
            url_.scheme_ = base_->scheme_;
            if (c == '/' || (special() && c == '\\')) {
                state = State::relative_slash;
            } else {
                url_.username_ = base_->username_;
                url_.password_ = base_->password_;
                url_.host_kind_ = base_->host_kind_;
                url_.host_ = base_->host_;
                url_.port_ = base_->port_;
                url_.segments_ = base_->segments_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                } else if (c != kEof) {
                    url_.query_.reset();
                    shorten_path();
                    state = State::path;
                    --p_;
                }
            }
            break;

        case State::relative_slash:
            if (special() && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                url_.username_ = base_->username_;
                url_.password_ = base_->password_;
                url_.host_kind_ = base_->host_kind_;
                url_.host_ = base_->host_;
                url_.port_ = base_->port_;
                state = State::path;
                --p_;
            }
            break;

        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            if (c == '/' && remaining_starts_with('/')) {
                ++p_;
            } else {
                --p_;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p_;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (std::size_t i = 0; i < buffer.size(); ++i) {
                    if (buffer[i] == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    std::string encoded = percent_encode(std::string_view(&buffer[i], 1), EncodeSet::userinfo);
                    (password_token_seen ? url_.password_ : url_.username_) += encoded;
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) throw Error("empty host");
                p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) throw Error("empty host");
                auto host = parse_host(buffer, special());
                url_.host_kind_ = host.kind;
                url_.host_ = std::move(host.text);
                buffer.clear();
                state = State::port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p_;
                if (special() && buffer.empty()) throw Error("empty host");
                auto host = parse_host(buffer, special());
                url_.host_kind_ = host.kind;
                url_.host_ = std::move(host.text);
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) throw Error("invalid port number");
                    }
                    if (default_port(url_.scheme_) == port) {
                        url_.port_.reset();
                    } else {
                        url_.port_ = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::path_start;
                --p_;
            } else {
                throw Error("invalid port number");
            }
            break;

        case State::path_start:
            if (special()) {
                state = State::path;
                if (c != '/' && c != '\\') --p_;
            } else if (!state_override && c == '?') {
                url_.query_ = std::string();
                state = State::query;
            } else if (!state_override && c == '#') {
                url_.fragment_ = std::string();
                state = State::fragment;
            } else if (c != kEof) {
                state = State::path;
                if (c != '/') --p_;
            } else if (state_override && !url_.has_host()) {
                url_.segments_.emplace_back();
            }
            break;

        case State::path: {
            const bool slash = c == '/' || (special() && c == '\\');
            if (c == kEof || slash || (!state_override && (c == '?' || c == '#'))) {
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash) url_.segments_.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash) url_.segments_.emplace_back();
                } else {
                    url_.segments_.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                }
            } else {
                char ch = static_cast<char>(c);
                buffer += percent_encode(std::string_view(&ch, 1), EncodeSet::path);
            }
            break;
        }

        case State::opaque_path:
            if (c == '?') {
                url_.query_ = std::string();
                state = State::query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::fragment;
            } else if (c == ' ') {
                // A space before a query or fragment would be trimmed away if that part were
                // later removed, so it is escaped there.
                url_.segments_[0] += (at(p_ + 1) == '?' || at(p_ + 1) == '#') ? "%20" : " ";
            } else if (c != kEof) {
                char ch = static_cast<char>(c);
                url_.segments_[0] += percent_encode(std::string_view(&ch, 1), EncodeSet::c0_control);
            }
            break;

        case State::query:
            if ((!state_override && c == '#') || c == kEof) {
                url_.query_->append(percent_encode(buffer, special() ? EncodeSet::special_query : EncodeSet::query));
                buffer.clear();
                if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::fragment:
            if (c != kEof) {
                char ch = static_cast<char>(c);
                url_.fragment_->append(percent_encode(std::string_view(&ch, 1), EncodeSet::fragment));
            }
            break;
        }
        if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) return;  // the pointer is at the end
    }
}

Url Url::parse(std::string_view input) {
    Url url;
    std::string text = preprocess(input);
    Parser(url, text, nullptr).run(State::scheme_start, false);
    return url;
}

Url Url::parse(std::string_view input, const Url& base) {
    Url url;
    std::string text = preprocess(input);
    Parser(url, text, &base).run(State::scheme_start, false);
    return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string> Url::host() const {
    if (host_kind_ == HostKind::none) return std::nullopt;
    return host_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
    if (port_) return port_;
    return default_port(scheme_);
}

bool Url::is_loopback() const {
    switch (host_kind_) {
    case HostKind::domain:
        return host_ == "localhost";
    case HostKind::ipv4:
        return host_.starts_with("127.");
    case HostKind::ipv6:
        return host_ == "[::1]";
    default:
        return false;
    }
}

std::string Url::path() const {
    if (opaque_path_) return segments_.empty() ? std::string() : segments_[0];
    std::string out;
    for (const auto& segment : segments_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::text() const {
    std::string out = scheme_ + ":";
    if (host_kind_ != HostKind::none) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        // Without it "//" at the start of the path would read back as an authority.
        out += "/.";
    }
    out += path();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

void Url::set_path(std::string_view path) {
    if (opaque_path_) return;
    segments_.clear();
    std::string text = preprocess(path);
    Parser(*this, text, nullptr).run(State::path_start, true);
}

void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        query_.reset();
        return;
    }
    query_ = percent_encode(*query, is_special() ? EncodeSet::special_query : EncodeSet::query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (!fragment) {
        fragment_.reset();
        return;
    }
    fragment_ = percent_encode(*fragment, EncodeSet::fragment);
}

Pairs Url::query_pairs() const { return query_ ? form_decode(*query_) : Pairs(); }

void Url::append_query_pair(std::string_view name, std::string_view value) {
    std::string pair = form_encode({{std::string(name), std::string(value)}});
    if (!query_) query_ = std::string();
    if (!query_->empty()) *query_ += '&';
    *query_ += pair;
}

void Url::set_query_pair(std::string_view name, std::string_view value) {
    Pairs pairs = query_pairs();
    Pairs out;
    bool placed = false;
    for (auto& pair : pairs) {
        if (pair.first != name) {
            out.push_back(std::move(pair));
        } else if (!placed) {
            out.emplace_back(std::string(name), std::string(value));
            placed = true;
        }
    }
    if (!placed) out.emplace_back(std::string(name), std::string(value));
    query_ = form_encode(out);
}

}  // namespace pellumbrax::url
