// The registry stand-ins as the MCP and private Node runtime tests will use them; npm itself
// installs a fixture lock file from the local registry with every other host out of reach.
#include "testing/registries/registries.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crypto/crypto.hpp"
#include "platform/http/client.hpp"
#include "platform/os/process.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path fixture = fs::path(PB_SOURCE_DIR) / "testing/registries/npm_fixture";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

http::Response get(const std::string& url, const std::string& etag = "") {
    http::Request request(http::Method::get, url);
    if (!etag.empty()) request.header("if-none-match", etag);
    request.timeout(5s);
    return http::Client().send(request);
}

// A port that accepts connections and counts them: the proxy every other host would be reached
// through.
class Trap {
public:
    Trap() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                if (stopping_) {
                    close(client);
                    return;
                }
                ++connections_;
                close(client);
            }
        });
    }
    ~Trap() {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST(NpmRegistry, NpmCiInstallsTheLockFileFromTheLocalRegistryOnly) {
    const std::optional<std::string> npm = os::find_program("npm");
    if (!npm) GTEST_SKIP() << "npm is not installed";
    NpmRegistry registry;
    for (const char* name : {"pb-fixture-a", "pb-fixture-b"}) {
        const fs::path folder = fixture / "packages" / name;
        registry.add(json::parse(read(folder / "package.json")), read(folder.string() + "-1.0.0.tgz"));
    }
    TempDir dir("pb-npm");
    fs::copy(fixture / "project", dir / "project");
    Trap trap;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());

    os::Command command;
    command.program = *npm;
    command.args = {"ci",
                    "--registry=" + registry.url("/"),
                    "--ignore-scripts",
                    "--no-audit",
                    "--no-fund",
                    "--no-update-notifier",
                    "--no-progress",
                    "--userconfig",
                    (dir / "user.npmrc").string(),
                    "--globalconfig",
                    (dir / "global.npmrc").string(),
                    "--cache",
                    (dir / "cache").string(),
                    "--proxy=" + proxy,
                    "--https-proxy=" + proxy,
                    "--noproxy=127.0.0.1"};
    command.cwd = (dir / "project").string();
    command.clear_env = true;
    command.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.string()}};
    command.timeout = 120s;
    const os::RunResult run = os::run(command);
    ASSERT_TRUE(run.status.success()) << run.out << run.err;
    EXPECT_TRUE(fs::exists(dir / "project/node_modules/pb-fixture-a/index.js"));
    EXPECT_TRUE(fs::exists(dir / "project/node_modules/pb-fixture-b/index.js"));
    EXPECT_EQ(trap.connections(), 0) << "npm tried to reach another host";
    // Both tarballs came from here, at the addresses the lock file names on registry.npmjs.org.
    const std::vector<std::string> seen = registry.requests();
    for (const char* path : {"GET /pb-fixture-a/-/pb-fixture-a-1.0.0.tgz", "GET /pb-fixture-b/-/pb-fixture-b-1.0.0.tgz"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), path), seen.end()) << path;
}

TEST(NpmRegistry, PackumentsNameTheLocalTarballs) {
    NpmRegistry registry;
    const std::string tarball = read(fixture / "packages/pb-fixture-b-1.0.0.tgz");
    registry.add(json{{"name", "@pb/fixture"}, {"version", "2.0.0"}}, tarball);
    for (const char* path : {"/@pb/fixture", "/@pb%2ffixture"}) {
        const json packument = json::parse(get(registry.url(path)).body);
        const json& dist = packument["versions"]["2.0.0"]["dist"];
        EXPECT_EQ(dist["tarball"], registry.url("/@pb/fixture/-/fixture-2.0.0.tgz")) << path;
        EXPECT_EQ(dist["integrity"], NpmRegistry::integrity(tarball));
        EXPECT_EQ(packument["dist-tags"]["latest"], "2.0.0");
    }
    EXPECT_EQ(get(registry.url("/@pb/fixture/-/fixture-2.0.0.tgz")).body, tarball);
    EXPECT_EQ(get(registry.url("/missing")).status, 404);
}

TEST(McpRegistry, PagesSearchesAndFindsOneServer) {
    McpRegistry registry;
    for (int i = 0; i < 5; ++i)
        registry.add({{"server", {{"name", "io.example/server-" + std::to_string(i)},
                                  {"description", i == 3 ? "Reads Figma files" : "Does things"},
                                  {"remotes", {{{"type", "streamable-http"}, {"url", "https://mcp.example/" + std::to_string(i)}}}}}},
                      {"_meta", {{"io.modelcontextprotocol.registry/official", {{"status", "active"}}}}}});
    const json first = json::parse(get(registry.url("/v0.1/servers?version=latest&limit=2")).body);
    ASSERT_EQ(first["servers"].size(), 2u);
    EXPECT_EQ(first["metadata"]["nextCursor"], "2");
    const json last = json::parse(get(registry.url("/v0.1/servers?version=latest&limit=2&cursor=4")).body);
    EXPECT_EQ(last["servers"].size(), 1u);
    EXPECT_FALSE(last["metadata"].contains("nextCursor"));
    const json found = json::parse(get(registry.url("/v0.1/servers?version=latest&limit=24&search=figma")).body);
    ASSERT_EQ(found["servers"].size(), 1u);
    EXPECT_EQ(found["servers"][0]["server"]["name"], "io.example/server-3");
    EXPECT_EQ(json::parse(get(registry.url("/v0.1/servers/io.example%2Fserver-1/versions/latest")).body)["server"]["name"],
              "io.example/server-1");
    EXPECT_EQ(registry.requests().at(2), "GET /v0.1/servers?limit=24&search=figma&version=latest");
}

TEST(StaticFiles, ListsWithEntityTags) {
    StaticFiles lists;
    lists.put("/punkpeye/awesome-mcp-servers/main/README.md", "# Awesome MCP Servers\n- [a](https://a.example) - A\n");
    const http::Response first = get(lists.url("/punkpeye/awesome-mcp-servers/main/README.md"));
    EXPECT_EQ(first.status, 200);
    const std::string tag(first.headers.get("etag").value_or(""));
    EXPECT_EQ(tag, lists.etag("/punkpeye/awesome-mcp-servers/main/README.md"));
    EXPECT_EQ(get(lists.url("/punkpeye/awesome-mcp-servers/main/README.md"), tag).status, 304);
    EXPECT_EQ(get(lists.url("/other/README.md")).status, 404);
}

TEST(NodeDist, ArchiveAndItsChecksumFile) {
    NodeDist dist;
    const std::string archive = "not really a tarball";
    dist.put_archive("24.24.0", "node-v24.24.0-linux-x64.tar.gz", archive);
    EXPECT_EQ(get(dist.url("/dist/v24.24.0/node-v24.24.0-linux-x64.tar.gz")).body, archive);
    EXPECT_EQ(get(dist.url("/dist/v24.24.0/SHASUMS256.txt")).body,
              crypto::sha256_hex(archive) + "  node-v24.24.0-linux-x64.tar.gz\n");
    EXPECT_EQ(get(dist.url("/dist/v1.0.0/SHASUMS256.txt")).status, 404);
}

}  // namespace
}  // namespace pellumbrax::testing
