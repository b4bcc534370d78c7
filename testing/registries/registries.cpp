// The registry stand-ins: the MCP registry API, static lists, the Node.js download, npm.
#include "testing/registries/registries.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "platform/crypto/crypto.hpp"

namespace pellumbrax::testing {
namespace {

using nlohmann::json;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), size);
}

std::string path_and_query(const httplib::Request& request) {
    std::string out = request.method + " " + request.path;
    std::string query;
    for (const auto& [name, value] : request.params) query += (query.empty() ? "?" : "&") + name + "=" + value;
    return out + query;
}

}  // namespace

std::vector<std::string> Registry::requests() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<std::string> Registry::targets() {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::vector<std::string> Registry::if_none_match() {
    std::lock_guard lock(mutex_);
    return conditions_;
}

void Registry::route(std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(handler);
}

void Registry::serve() {
    local_->handle_all([this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        seen_.push_back(path_and_query(request));
        targets_.push_back(request.method + " " + request.target);
        conditions_.push_back(request.get_header_value("If-None-Match"));
        if (auto routed = routes_.find(request.path); routed != routes_.end()) return routed->second(request, response);
        answer(request, response);
    });
    // One request per connection: a connection kept open by the client under test would hold
    // the server's stop for its keep-alive time.
    local_->server.set_keep_alive_max_count(1);
    local_->start();
}

// --- static files ----------------------------------------------------------------------------------

void StaticFiles::put(const std::string& path, std::string bytes, std::string content_type) {
    std::lock_guard lock(mutex_);
    files_[path] = File{std::move(bytes), std::move(content_type)};
}

std::string StaticFiles::etag(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    return it == files_.end() ? "" : "\"" + crypto::sha256_hex(it->second.bytes).substr(0, 16) + "\"";
}

void StaticFiles::answer(const httplib::Request& request, httplib::Response& response) {
    auto it = files_.find(request.path);
    if (request.method != "GET" || it == files_.end()) {
        response.status = 404;
        return;
    }
    const std::string tag = "\"" + crypto::sha256_hex(it->second.bytes).substr(0, 16) + "\"";
    response.set_header("ETag", tag);
    if (request.get_header_value("If-None-Match") == tag) {
        response.status = 304;
        return;
    }
    response.set_content(it->second.bytes, it->second.content_type);
}

// --- the MCP registry ------------------------------------------------------------------------------

void McpRegistry::add(json entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

void McpRegistry::answer(const httplib::Request& request, httplib::Response& response) {
    const std::string prefix = "/v0.1/servers";
    if (request.method != "GET" || !request.path.starts_with(prefix)) {
        response.status = 404;
        return;
    }
    if (request.path != prefix) {
        // /v0.1/servers/<name>/versions/latest (httplib gives the path decoded, "/" included).
        const std::string rest = request.path.substr(prefix.size() + 1);
        const std::string suffix = "/versions/latest";
        if (rest.ends_with(suffix)) {
            const std::string name = rest.substr(0, rest.size() - suffix.size());
            for (const json& entry : entries_)
                if (entry["server"].value("name", "") == name) {
                    response.set_content(entry.dump(), "application/json");
                    return;
                }
        }
        response.status = 404;
        response.set_content(R"({"title":"Not Found","status":404})", "application/json");
        return;
    }
    const std::string search = lower(request.get_param_value("search"));
    std::size_t limit = 30;
    std::size_t start = 0;
    try {
        if (request.has_param("limit")) limit = std::stoul(request.get_param_value("limit"));
        if (request.has_param("cursor")) start = std::stoul(request.get_param_value("cursor"));
    } catch (const std::exception&) {
        response.status = 400;
        response.set_content(R"({"title":"Bad Request","status":400})", "application/json");
        return;
    }
    std::vector<const json*> found;
    for (const json& entry : entries_) {
        const json& server = entry["server"];
        const std::string text = lower(server.value("name", "") + "\n" + server.value("title", "") + "\n" +
                                       server.value("description", ""));
        if (search.empty() || text.find(search) != std::string::npos) found.push_back(&entry);
    }
    json page = {{"servers", json::array()}, {"metadata", json::object()}};
    for (std::size_t i = start; i < found.size() && i < start + limit; ++i) page["servers"].push_back(*found[i]);
    if (start + limit < found.size()) page["metadata"]["nextCursor"] = std::to_string(start + limit);
    page["metadata"]["count"] = page["servers"].size();
    response.set_content(page.dump(), "application/json");
}

// --- the Node.js download --------------------------------------------------------------------------

void NodeDist::put_archive(const std::string& version, const std::string& file_name, std::string bytes) {
    std::lock_guard lock(mutex_);
    sums_[version] += crypto::sha256_hex(bytes) + "  " + file_name + "\n";
    files_["/dist/v" + version + "/" + file_name] = std::move(bytes);
}

void NodeDist::answer(const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET") {
        if (auto it = files_.find(request.path); it != files_.end()) {
            response.set_content(it->second, "application/gzip");
            return;
        }
        for (const auto& [version, sums] : sums_)
            if (request.path == "/dist/v" + version + "/SHASUMS256.txt") {
                response.set_content(sums, "text/plain");
                return;
            }
    }
    response.status = 404;
}

// --- npm -------------------------------------------------------------------------------------------

std::string NpmRegistry::integrity(std::string_view bytes) {
    return "sha512-" + crypto::base64(digest(EVP_sha512(), bytes));
}

std::string NpmRegistry::tarball_path(const std::string& name, const std::string& version) {
    const std::size_t slash = name.find('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return "/" + name + "/-/" + base + "-" + version + ".tgz";
}

void NpmRegistry::add(const json& manifest, std::string tarball) {
    std::lock_guard lock(mutex_);
    const std::string name = manifest.at("name");
    const std::string version = manifest.at("version");
    json& packument = packuments_[name];
    if (packument.is_null()) packument = {{"name", name}, {"versions", json::object()}, {"dist-tags", json::object()}};
    json entry = manifest;
    entry["dist"] = {{"integrity", integrity(tarball)}, {"shasum", crypto::hex(digest(EVP_sha1(), tarball))}};
    packument["versions"][version] = entry;
    packument["dist-tags"]["latest"] = version;
    tarballs_[tarball_path(name, version)] = std::move(tarball);
}

void NpmRegistry::answer(const httplib::Request& request, httplib::Response& response) {
    if (request.method != "GET") {
        response.status = 405;
        return;
    }
    if (auto it = tarballs_.find(request.path); it != tarballs_.end()) {
        response.set_content(it->second, "application/octet-stream");
        return;
    }
    // "/name", "/@scope/name" or "/@scope%2fname" (httplib decodes the last to the second).
    const std::string name = request.path.substr(1);
    auto it = packuments_.find(name);
    if (it == packuments_.end()) {
        response.status = 404;
        response.set_content(R"({"error":"Not found"})", "application/json");
        return;
    }
    json packument = it->second;
    for (auto& [version, entry] : packument["versions"].items())
        entry["dist"]["tarball"] = local_->url(tarball_path(name, version));
    response.set_content(packument.dump(), "application/json");
}

}  // namespace pellumbrax::testing
