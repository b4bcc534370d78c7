// The private Node.js and npm installation in "mcp-packages" of the data directory: the Node.js
// archive fetched and checked by its SHA-256 before it is unpacked, and the Figma MCP package
// installed by `npm ci --ignore-scripts` from the lock file compiled into the program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/endpoints.hpp"
#include "app/mcp/server.hpp"
#include "platform/http/client.hpp"
#include "platform/os/process.hpp"

namespace pellumbrax::app::mcp::npm {

inline constexpr std::size_t archive_limit = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds download_timeout{90};
inline constexpr std::chrono::seconds unpack_timeout{45};
inline constexpr std::chrono::seconds npm_timeout{180};
inline constexpr std::string_view package_version = "0.13.2";

// One Node.js release for Linux on x86-64 and the SHA-256 its archive must have.
struct NodeRelease {
    std::string version;
    std::string sha256;  // 64 lower-case hexadecimal digits

    std::string archive() const { return "node-v" + version + "-linux-x64.tar.gz"; }
    std::string folder() const { return "node-v" + version + "-linux-x64"; }
};

// The release the program installs.
NodeRelease node_release();

// Where the private installation comes from and what it installs.
struct Sources {
    std::string archive_url;   // the release's archive on the release server
    std::string npm_registry;  // an address ending in "/"
    NodeRelease release;
    std::string_view manifest;  // package.json of the package folder
    std::string_view lock;      // its package-lock.json
};

// The program's own sources, each address through its seam ("node-dist", "npm-registry").
Sources sources(const ServiceEndpoints& services);

// The manifest and lock file compiled into the program.
std::string_view figma_manifest();
std::string_view figma_lock();

// Paths of a usable private Node.js.
struct Node {
    std::filesystem::path node;     // bin/node
    std::filesystem::path npm_cli;  // lib/node_modules/npm/bin/npm-cli.js
};

// A command with null standard streams and the cleared MCP runtime environment.
os::Command command(const std::string& program);

// Makes sure the private Node.js exists and answers as the expected release; installs it when not.
Node node(const std::filesystem::path& data_dir, const http::Client& client, const Sources& from);

// Streams the archive into `target`, hashing every chunk as it is written.
void download(const http::Client& client, const std::string& url, const std::filesystem::path& target,
              const std::string& expected_sha256);

// Makes sure the Figma package is installed and gives the stdio transport that starts it.
Stdio figma_transport(const std::filesystem::path& data_dir, const http::Client& client, const Sources& from);

}  // namespace pellumbrax::app::mcp::npm
