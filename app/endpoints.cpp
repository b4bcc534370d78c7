// Reading and checking the service address file.
#include "app/endpoints.hpp"

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/os/environment.hpp"
#include "platform/os/files.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app {
namespace {

constexpr const char* variable = "PELLUMBRAX_ENDPOINTS";
constexpr size_t max_file_bytes = 64 * 1024;

// The base as it is used from here on: the serialisation of the parsed address that passed the
// check, so no other reader of the text can find another host in it. The one slash the
// serialisation adds to a base without a path is left off, as the base was written without it.
std::string checked_local(const std::string& service, const std::string& text) {
    const std::string prefix = std::string(variable) + ": service `" + service + "`";
    std::optional<url::Url> parsed;
    try {
        parsed = url::Url::parse(text);
    } catch (const Error&) {
        rethrow_with(prefix + " has no valid URL");
    }
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        throw Error(prefix + " must use http or https");
    const std::optional<std::string> host = parsed->host();
    if (!host || (*host != "127.0.0.1" && *host != "[::1]" && *host != "localhost"))
        throw Error(prefix + " must point at this computer (127.0.0.1, ::1 or localhost)");
    if (parsed->has_credentials()) throw Error(prefix + " must not hold a user name or password");
    std::string serialised = parsed->text();
    if (parsed->path() == "/" && !parsed->query() && !parsed->fragment() && !text.ends_with('/')) serialised.pop_back();
    return serialised;
}

}  // namespace

ServiceEndpoints ServiceEndpoints::from_json(std::string_view text) {
    nlohmann::json root;
    try {
        root = json::parse(text);
    } catch (const Error&) {
        rethrow_with(std::string(variable) + ": the file is not valid JSON");
    }
    if (!root.is_object()) throw Error(std::string(variable) + ": the file must hold a JSON object");
    ServiceEndpoints out;
    for (const auto& [service, value] : root.items()) {
        if (!value.is_string())
            throw Error(std::string(variable) + ": service `" + service + "` must be a URL string");
        out.bases.emplace(service, checked_local(service, value.get_ref<const std::string&>()));
    }
    return out;
}

ServiceEndpoints ServiceEndpoints::from_environment() {
    const std::optional<std::string> path = os::env(variable);
    if (!path) return {};
    std::string text;
    try {
        text = os::read_file(*path, max_file_bytes);
    } catch (const Error&) {
        rethrow_with(std::string(variable) + ": cannot read " + *path);
    }
    return from_json(text);
}

std::optional<std::string> ServiceEndpoints::base(std::string_view service) const {
    auto found = bases.find(service);
    if (found == bases.end()) return std::nullopt;
    return found->second;
}

std::string ServiceEndpoints::address(std::string_view service, std::string_view address) const {
    const std::optional<std::string> found = base(service);
    if (!found) return std::string(address);
    const std::size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) throw Bug("a service address must be absolute: " + std::string(address));
    const std::size_t rest_at = address.find_first_of("/?#", scheme_end + 3);
    std::string rest(rest_at == std::string_view::npos ? std::string_view() : address.substr(rest_at));
    if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
    std::string out = *found;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out + rest;
}

}  // namespace pellumbrax::app
