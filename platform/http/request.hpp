// What goes to a server and what comes back: method, URL, headers, body, time-out; status, headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"

namespace pellumbrax::http {

enum class Method { get, post, put, patch, delete_ };

std::string_view method_name(Method method);

// A sensitive header value (a bearer token) never appears in an error message or debug output.
enum class Sensitive { no, yes };

struct Header {
    std::string name;
    std::string value;
    Sensitive sensitive = Sensitive::no;
};

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
public:
    void add(std::string name, std::string value, Sensitive sensitive = Sensitive::no);
    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    void remove(std::string_view name);
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<Header>& fields() const { return fields_; }

private:
    std::vector<Header> fields_;
};

// One request. Nothing is added to it that the caller does not set: no Accept, no User-Agent.
class Request {
public:
    Request(Method method, std::string url);

    // Appends a header. A value holding a line break, NUL or other control byte is refused with
    // an Error that names the header but not the value.
    Request& header(std::string name, std::string value, Sensitive sensitive = Sensitive::no);
    // "Authorization: Bearer <token>", marked sensitive.
    Request& bearer(std::string_view token);
    // Appends form-encoded pairs to the URL's query (before a "#" fragment, if any).
    Request& query(const url::Pairs& pairs);
    // Compact JSON with Content-Type "application/json".
    Request& json(const nlohmann::json& value);
    // Form-encoded pairs with Content-Type "application/x-www-form-urlencoded".
    Request& form(const url::Pairs& pairs);
    Request& body(std::string bytes, std::string content_type);
    // Bytes sent without a Content-Type header, for the receiver to judge.
    Request& body(std::string bytes);
    // Covers the whole exchange: connecting, sending, the headers and the complete body.
    Request& timeout(std::chrono::milliseconds limit);
    // The most body bytes accepted; more ends the request with an error.
    Request& max_body(std::size_t bytes);

    Method method() const { return method_; }
    const std::string& url() const { return url_; }
    const Headers& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
    std::optional<std::size_t> max_body() const { return max_body_; }

    // "POST <url>" and one "Name: value" line per header; sensitive values read "<sensitive>".
    std::string debug_string() const;

private:
    Method method_;
    std::string url_;
    Headers headers_;
    std::string body_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::size_t> max_body_;
};

// The status and headers of the final response (interim 1xx responses are skipped).
struct Head {
    std::uint16_t status = 0;
    Headers headers;

    bool success() const { return status >= 200 && status <= 299; }
};

struct Response : Head {
    std::string body;
};

}  // namespace pellumbrax::http
