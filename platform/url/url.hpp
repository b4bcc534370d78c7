// URLs by the WHATWG URL Standard: parsing against an optional base, the normalised text,
// percent-encoding sets and application/x-www-form-urlencoded pairs. Special schemes (http,
// https, ws, wss, ftp) get lower-case IDNA hosts, IPv4 forms such as 127.1 or 0x7f.1, default
// ports dropped and dot segments resolved; other schemes keep opaque hosts and paths. The file
// scheme is not supported. Parse failures are Error with a short reason ("empty host",
// "invalid port number", "relative URL without a base", ...).
//
//   Url u = Url::parse(" HTTPS://Example.COM:443/a/./b/../c?x=1#f ");  // "https://example.com/a/c?x=1#f"
//   Url v = u.join("../d");   u.append_query_pair("state", "a b");     // "...?x=1&state=a+b#f"
//   for (auto& [k, v] : u.query_pairs()) ...                            // form-decoded pairs
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellumbrax::url {

// Which bytes percent_encode escapes, by the Standard's sets.
enum class EncodeSet {
    c0_control,     // C0 controls and bytes above 0x7E
    fragment,       // c0_control and space " < > `
    query,          // c0_control and space " # < >
    special_query,  // query and '
    path,           // query and ? ` { }
    userinfo,       // path and / : ; = @ [ \ ] ^ |
    component,      // userinfo and $ % & + ,
    form,           // component and ! ' ( ) ~ (the form serialiser also turns space into "+")
};

std::string percent_encode(std::string_view bytes, EncodeSet set);
// Decodes %XX escapes to bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded: "a=1&b=x+y", each name and value escaped by the form set.
std::string form_encode(const Pairs& pairs);
// The form parser: "&"-separated, first "=" splits, "+" is space, escapes decoded, invalid UTF-8
// replaced by U+FFFD, empty sequences skipped.
Pairs form_decode(std::string_view text);

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

class Url {
public:
    // An absolute URL; throws Error with the reason when the text is not one.
    static Url parse(std::string_view input);
    // A URL or relative reference resolved against `base`.
    static Url parse(std::string_view input, const Url& base);
    Url join(std::string_view reference) const { return parse(reference, *this); }

    // The normalised serialisation.
    std::string text() const;

    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    const std::string& username() const { return username_; }  // percent-encoded, may be empty
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    HostKind host_kind() const { return host_kind_; }
    bool has_host() const { return host_kind_ != HostKind::none; }
    // The host as serialised: "example.com", "127.0.0.1", "[::1]"; nullopt when there is none.
    std::optional<std::string> host() const;
    // The explicit port; a scheme's default port is never kept.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_default() const;
    // localhost, 127.0.0.0/8 or ::1.
    bool is_loopback() const;

    bool has_opaque_path() const { return opaque_path_; }
    // The serialised path ("/a/b", "" or an opaque path).
    std::string path() const;
    const std::vector<std::string>& path_segments() const { return segments_; }

    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // Setters in the manner of the URL API: the text is escaped with the component's set.
    void set_path(std::string_view path);  // ignored on an opaque path
    void set_query(std::optional<std::string_view> query);
    void set_fragment(std::optional<std::string_view> fragment);

    // The query as form-decoded pairs (empty without a query).
    Pairs query_pairs() const;
    // Appends name=value, form-encoded, after the query as it stands.
    void append_query_pair(std::string_view name, std::string_view value);
    // Replaces the first pair named `name` and drops the others, or appends one; the query is
    // then serialised anew from its pairs.
    void set_query_pair(std::string_view name, std::string_view value);

    friend bool operator==(const Url& a, const Url& b) { return a.text() == b.text(); }

private:
    friend class Parser;
    Url() = default;

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::none;
    std::string host_;  // serialised form
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::vector<std::string> segments_;  // or the opaque path as its one element
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace pellumbrax::url
