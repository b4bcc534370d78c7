// Requests and header fields.
#include "platform/http/request.hpp"

#include "platform/error/error.hpp"
#include "platform/unicode/ascii.hpp"

namespace pellumbrax::http {

namespace {

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 32 || c >= 127 || c == ':' || c == ';') return false;
    return true;
}

// Tabs are allowed in field values; other control bytes would end or corrupt the header line.
bool valid_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    }
    throw Bug("unknown HTTP method");
}

void Headers::add(std::string name, std::string value, Sensitive sensitive) {
    fields_.push_back({std::move(name), std::move(value), sensitive});
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& field : fields_)
        if (ascii::equal_ignoring_case(field.name, name)) return field.value;
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& field : fields_)
        if (ascii::equal_ignoring_case(field.name, name)) values.push_back(field.value);
    return values;
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [name](const Header& field) { return ascii::equal_ignoring_case(field.name, name); });
}

Request::Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}

Request& Request::header(std::string name, std::string value, Sensitive sensitive) {
    if (!valid_name(name)) throw Bug("invalid HTTP header name");
    if (!valid_value(value)) throw Error("header " + name + " holds a control character");
    headers_.add(std::move(name), std::move(value), sensitive);
    return *this;
}

Request& Request::bearer(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token), Sensitive::yes);
}

Request& Request::query(const url::Pairs& pairs) {
    if (pairs.empty()) return *this;
    const std::size_t fragment = url_.find('#');
    const std::size_t end = fragment == std::string::npos ? url_.size() : fragment;
    const std::size_t question = url_.find('?');
    std::string joint;
    if (question == std::string::npos || question > end)
        joint = "?";
    else if (end > question + 1 && url_[end - 1] != '&')
        joint = "&";
    url_.insert(end, joint + url::form_encode(pairs));
    return *this;
}

Request& Request::json(const nlohmann::json& value) {
    return body(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

Request& Request::form(const url::Pairs& pairs) {
    return body(url::form_encode(pairs), "application/x-www-form-urlencoded");
}

Request& Request::body(std::string bytes, std::string content_type) {
    body_ = std::move(bytes);
    headers_.remove("Content-Type");
    header("Content-Type", std::move(content_type));
    return *this;
}

Request& Request::body(std::string bytes) {
    body_ = std::move(bytes);
    headers_.remove("Content-Type");
    return *this;
}

Request& Request::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

Request& Request::max_body(std::size_t bytes) {
    max_body_ = bytes;
    return *this;
}

std::string Request::debug_string() const {
    std::string out = std::string(method_name(method_)) + " " + url_;
    for (const auto& field : headers_.fields()) {
        out += "\n" + field.name + ": ";
        out += field.sensitive == Sensitive::yes ? std::string("<sensitive>") : field.value;
    }
    return out;
}

}  // namespace pellumbrax::http
