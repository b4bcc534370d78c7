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

void check_local(const std::string& service, const std::string& text) {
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
        const std::string& base = value.get_ref<const std::string&>();
        check_local(service, base);
        out.bases.emplace(service, base);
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
