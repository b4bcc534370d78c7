// The private Node.js and the Figma package: download with its checksum, unpacking by tar, and
// npm ci from the embedded lock file, each in a working folder that is always removed.
#include "app/mcp/npm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/mcp/session.hpp"
#include "embedded/figma_package_lock.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/http/status.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp::npm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view manifest_text =
    R"({"name":"quorvane-figma-mcp","version":"1.0.0","private":true,"dependencies":{"figma-developer-mcp":"0.13.2"}})";

// The answer of `node --version` is awaited this long when an installation is checked.
constexpr std::chrono::seconds version_timeout{10};

[[noreturn]] void fail_over(const std::string& message, const std::string& cause) {
    try {
        throw Error(cause);
    } catch (...) {
        rethrow_with(message);
    }
}

// "mcp-packages/.tmpXXXXXX", removed with everything in it when the step ends.
class WorkFolder {
public:
    explicit WorkFolder(const fs::path& parent) {
        std::string pattern = (parent / ".tmpXXXXXX").string();
        if (!mkdtemp(pattern.data())) throw Error(std::strerror(errno));
        path_ = pattern;
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A regular file itself, not a link to one: a link could lead anywhere.
bool regular_file(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both files in place, and the program answers as the release it should be. A folder that is
// merely present (an interrupted or altered installation) is not trusted.
bool usable(const Node& node, const NodeRelease& release) {
    if (!regular_file(node.node) || !regular_file(node.npm_cli)) return false;
    os::Command version = command(node.node.string());
    version.args = {"--version"};
    version.stdout_mode = os::Stdio::pipe;
    version.timeout = version_timeout;
    version.stdout_limit = 4096;
    try {
        const os::RunResult run = os::run(version);
        return run.status.success() && unicode::trim(run.out) == "v" + release.version;
    } catch (const Error&) {
        return false;  // it does not even start
    }
}

// tar from the system's own folders, never one found through a search path we do not control.
std::string tar_program() {
    if (auto found = os::find_program("tar", "/usr/bin:/bin")) return *found;
    throw Error("tar: No such file or directory");
}

void write_whole(const fs::path& path, std::string_view bytes) {
    os::AtomicWrite how;
    how.mode = 0644;
    os::write_file_atomic(path.string(), bytes, how);
}

}  // namespace

NodeRelease node_release() {
    // The published SHA-256 of node-v24.24.0-linux-x64.tar.gz, from the release's SHASUMS256.txt.
    // Until it is set from there every download is refused as a checksum mismatch.
    return NodeRelease{"24.24.0", std::string(64, '0')};
}

std::string_view figma_manifest() { return manifest_text; }
std::string_view figma_lock() { return embedded::figma_package_lock(); }

Sources sources(const ServiceEndpoints& services) {
    Sources s;
    s.release = node_release();
    s.archive_url =
        services.address("node-dist", "https://nodejs.org/dist/v" + s.release.version + "/" + s.release.archive());
    s.npm_registry = services.address("npm-registry", "https://registry.npmjs.org/");
    if (!s.npm_registry.ends_with('/')) s.npm_registry += '/';
    s.manifest = figma_manifest();
    s.lock = figma_lock();
    return s;
}

os::Command command(const std::string& program) {
    os::Command c;
    c.program = program;
    c.stdout_mode = os::Stdio::null;
    c.stderr_mode = os::Stdio::null;
    runtime_environment(c);
    return c;
}

void download(const http::Client& client, const std::string& url, const fs::path& target,
              const std::string& expected_sha256) {
    try {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw Error(std::strerror(errno));
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        crypto::Sha256 hash;
        std::size_t total = 0;
        http::Request request(http::Method::get, url);
        request.timeout(download_timeout);
        client.stream(
            request,
            [](const http::Head& head) {
                if (head.status >= 400) throw Error("HTTP " + http::status_text(head.status));
            },
            [&](std::string_view chunk) {
                total += chunk.size();
                if (total > archive_limit) throw Error("Не удалось загрузить Node.js");
                hash.update(chunk);
                while (!chunk.empty()) {
                    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        throw Error(std::strerror(errno));
                    }
                    chunk.remove_prefix(static_cast<std::size_t>(n));
                }
                return true;
            });
        if (hash.finish_hex() != expected_sha256) throw Error("Контрольная сумма Node.js не совпала");
    } catch (const std::exception&) {
        rethrow_with("Не удалось загрузить Node.js");
    }
}

Node node(const fs::path& data_dir, const http::Client& client, const Sources& from) {
    const fs::path packages = data_dir / "mcp-packages";
    std::error_code failed;
    fs::create_directories(packages, failed);
    if (failed) throw Error(failed.message());
    const fs::path installed = packages / from.release.folder();
    const Node paths{installed / "bin/node", installed / "lib/node_modules/npm/bin/npm-cli.js"};
    if (usable(paths, from.release)) return paths;

    WorkFolder work(packages);
    const fs::path archive = work.path() / from.release.archive();
    download(client, from.archive_url, archive, from.release.sha256);

    os::Command tar = command(tar_program());
    tar.args = {"-xf", archive.string()};
    tar.cwd = work.path().string();
    tar.timeout = unpack_timeout;
    try {
        const os::RunResult run = os::run(tar);
        if (run.timed_out) fail_over("Не удалось распаковать Node.js", "deadline has elapsed");
        if (!run.status.success()) throw Error("Не удалось распаковать Node.js");
    } catch (const Error& e) {
        if (std::string_view(e.what()).starts_with("Не удалось распаковать Node.js")) throw;
        rethrow_with("Не удалось распаковать Node.js");
    }
    // An installation that failed its check is set aside, to go with the working folder.
    if (fs::exists(fs::symlink_status(installed))) {
        fs::rename(installed, work.path() / "previous", failed);
        if (failed) fail_over("Не удалось распаковать Node.js", failed.message());
    }
    fs::rename(work.path() / from.release.folder(), installed, failed);
    if (failed) fail_over("Не удалось распаковать Node.js", failed.message());
    if (!usable(paths, from.release)) throw Error("Не удалось распаковать Node.js");
    return paths;
}

Stdio figma_transport(const fs::path& data_dir, const http::Client& client, const Sources& from) {
    const Node runtime = node(data_dir, client, from);
    const fs::path packages = data_dir / "mcp-packages";
    const fs::path folder = packages / ("framelink-" + std::string(package_version));
    const fs::path entry = "node_modules/figma-developer-mcp/dist/bin.js";
    if (!regular_file(folder / entry)) {
        WorkFolder work(packages);
        write_whole(work.path() / "package.json", from.manifest);
        write_whole(work.path() / "package-lock.json", from.lock);
        os::Command npm = command(runtime.node.string());
        npm.args = {runtime.npm_cli.string(),
                    "ci",
                    "--registry=" + from.npm_registry,
                    "--ignore-scripts",
                    "--omit=dev",
                    "--no-audit",
                    "--no-fund",
                    "--no-progress",
                    "--userconfig",
                    (work.path() / "user.npmrc").string(),
                    "--globalconfig",
                    (work.path() / "global.npmrc").string(),
                    "--cache",
                    (packages / "npm-cache").string()};
        npm.cwd = work.path().string();
        npm.timeout = npm_timeout;
        const std::string failure = "Не удалось установить пакет Framelink из npm";
        try {
            const os::RunResult run = os::run(npm);
            if (run.timed_out) fail_over(failure, "deadline has elapsed");
            if (!run.status.success() || !regular_file(work.path() / entry)) throw Error(failure);
        } catch (const Error& e) {
            if (std::string_view(e.what()).starts_with(failure)) throw;
            rethrow_with(failure);
        }
        std::error_code failed;
        fs::rename(work.path(), folder, failed);
        if (failed) fail_over(failure, failed.message());
    }
    Stdio transport;
    transport.command = unicode::to_utf8_lossy(runtime.node.string());
    transport.args = {unicode::to_utf8_lossy((folder / entry).string()), "--stdio", "--no-telemetry",
                      "--skip-image-downloads"};
    transport.cwd = unicode::to_utf8_lossy(folder.string());
    return transport;
}

}  // namespace pellumbrax::app::mcp::npm
