// Stand-ins of the registries the MCP subsystem and the private Node runtime download from, each
// on its own loopback server (point "mcp-registry", "mcp-lists", "node-dist" and "npm-registry" of
// PELLUMBRAX_ENDPOINTS at their url()):
//
//   McpRegistry   GET /v0.1/servers?version=latest&limit=N[&search=Q][&cursor=C] pages through
//                 the entries given (RegistryEntry JSON: {"server":{...},"_meta":{...}}); search
//                 is a case-insensitive substring of name, title or description; the cursor is the
//                 next entry's index as text, "metadata":{"nextCursor":..} while more remain.
//                 GET /v0.1/servers/<name with "/" as %2F>/versions/latest answers the entry.
//   StaticFiles   any file put at a path, with an entity tag; "if-none-match" with that tag gets
//                 304 (the two public Markdown lists: put their README.md at the raw-file path).
//   NodeDist      /dist/v<version>/<archive> and /dist/v<version>/SHASUMS256.txt listing it.
//   NpmRegistry   for each tarball added: the packument GET /<name> (scoped: /@scope%2fname or
//                 /@scope/name) with dist.tarball, dist.integrity (sha512) and dist.shasum, and the
//                 tarball at /<name>/-/<basename>-<version>.tgz. npm ci with --registry=url() takes
//                 the tarballs of a lock file resolved against registry.npmjs.org from here (npm
//                 replaces that host with the configured registry).
// Every server records its requests (`requests()`: "METHOD path?query" with the query decoded and
// sorted; `targets()`: "METHOD target" as sent; `if_none_match()`: that header of each, or "").
// `route(path, handler)` answers one path with another handler: an MCP server that a list or the
// registry gives as an endpoint, which the program reaches through the same seam as the directory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/local_server.hpp"

namespace pellumbrax::testing {

// Base of the stand-ins: a loopback server and its request log.
class Registry {
public:
    virtual ~Registry() = default;
    std::string url(std::string_view path = "") const { return local_->url(path); }
    std::vector<std::string> requests();
    std::vector<std::string> targets();
    std::vector<std::string> if_none_match();
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void route(std::string path, Handler handler);

protected:
    // Call from the constructor of the derived class, after its state is ready.
    void serve();
    // Call first in the destructor of the derived class: stops the server and waits for its
    // handlers, before the state they use goes.
    void halt() { local_.reset(); }
    virtual void answer(const httplib::Request& request, httplib::Response& response) = 0;

    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<std::string> targets_;
    std::vector<std::string> conditions_;
    std::map<std::string, Handler> routes_;
    std::unique_ptr<LocalServer> local_ = std::make_unique<LocalServer>();
};

class StaticFiles : public Registry {
public:
    StaticFiles() { serve(); }
    ~StaticFiles() override { halt(); }
    void put(const std::string& path, std::string bytes, std::string content_type = "text/plain; charset=utf-8");
    // The entity tag the file is served with.
    std::string etag(const std::string& path);

private:
    struct File {
        std::string bytes;
        std::string content_type;
    };
    void answer(const httplib::Request& request, httplib::Response& response) override;
    std::map<std::string, File> files_;
};

class McpRegistry : public Registry {
public:
    explicit McpRegistry(std::vector<nlohmann::json> entries = {}) : entries_(std::move(entries)) { serve(); }
    ~McpRegistry() override { halt(); }
    void add(nlohmann::json entry);

private:
    void answer(const httplib::Request& request, httplib::Response& response) override;
    std::vector<nlohmann::json> entries_;
};

class NodeDist : public Registry {
public:
    NodeDist() { serve(); }
    ~NodeDist() override { halt(); }
    // Serves the archive under the version's folder and lists its SHA-256 in SHASUMS256.txt.
    void put_archive(const std::string& version, const std::string& file_name, std::string bytes);

private:
    void answer(const httplib::Request& request, httplib::Response& response) override;
    std::map<std::string, std::string> files_;  // path -> bytes
    std::map<std::string, std::string> sums_;   // version -> SHASUMS256.txt text
};

class NpmRegistry : public Registry {
public:
    NpmRegistry() { serve(); }
    ~NpmRegistry() override { halt(); }
    // Adds one version of a package from its tarball (as `npm pack` makes it); `manifest` is
    // its package.json (name, version, dependencies) for the packument.
    void add(const nlohmann::json& manifest, std::string tarball);
    // "sha512-<base64>", as lock files and packuments carry it.
    static std::string integrity(std::string_view bytes);
    // The path the tarball is served at, and the address registry.npmjs.org gives it.
    static std::string tarball_path(const std::string& name, const std::string& version);

private:
    void answer(const httplib::Request& request, httplib::Response& response) override;
    std::map<std::string, nlohmann::json> packuments_;  // name -> packument without addresses
    std::map<std::string, std::string> tarballs_;       // path -> bytes
};

}  // namespace pellumbrax::testing
