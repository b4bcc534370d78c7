// The MCP server list: reading and writing "mcp-servers.json", adding and removing servers, and
// the session cache that changes together with the file.
#include "app/mcp/registry.hpp"

#include <algorithm>

#include "app/mcp/catalog.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp {
namespace {

// The list file is read whole; a hand-edited list of 32 servers stays far below this.
constexpr std::size_t file_limit = 16 * 1024 * 1024;

struct CatalogueLabel {
    std::string_view id;
    std::string_view source;
};

// The built-in catalogue's servers are shown by where they come from.
constexpr CatalogueLabel catalogue_labels[] = {
    {"figma", "Framelink · npm"},
    {"context7", "Upstash"},
    {"deepwiki", "Cognition"},
};

std::vector<ServerSummary> summaries(const std::vector<Server>& servers) {
    std::vector<ServerSummary> out;
    out.reserve(servers.size());
    for (const Server& server : servers) out.push_back(summary(server));
    return out;
}

}  // namespace

ServerSummary summary(const Server& server) {
    ServerSummary s;
    s.id = server.id;
    s.name = server.name;
    s.catalog_id = server.catalog_id;
    if (const auto* stdio = std::get_if<Stdio>(&server.transport)) {
        s.transport = "stdio";
        s.address = stdio->command;
    } else {
        const Http& http = std::get<Http>(server.transport);
        s.transport = "http";
        s.address = http.url;
        s.endpoint = http.url;
    }
    if (server.catalog_id)
        for (const CatalogueLabel& label : catalogue_labels)
            if (*server.catalog_id == label.id) s.address = std::string(label.source);
    return s;
}

Registry Registry::open(const std::filesystem::path& data_dir) {
    // Redirects are never followed and there is no overall limit: each use sets its own deadline.
    http::Options options;
    options.connect_timeout = std::chrono::milliseconds(10'000);
    options.timeout = std::nullopt;
    options.certificates = http::Certificates::system;
    auto state = std::make_unique<State>(data_dir);
    state->client = std::make_unique<http::Client>(options);
    return Registry(std::move(state));
}

std::unique_lock<std::mutex> Registry::lock_sessions() { return std::unique_lock(state_->sessions_lock); }

std::vector<Server> Registry::read() const {
    std::string text;
    try {
        text = os::read_file(state_->file.string(), file_limit);
    } catch (const os::FileError& e) {
        if (e.kind() == os::FileError::Kind::not_found) return {};
        rethrow_with("Не удалось открыть список MCP-серверов");
    }
    try {
        return json::from_text<std::vector<Server>>(text);
    } catch (const json::ReadError&) {
        rethrow_with("Не удалось прочитать список MCP-серверов");
    }
}

void Registry::write(const std::vector<Server>& servers) const {
    if (!state_->file.has_parent_path()) throw Error("MCP configuration directory is missing");
    try {
        os::write_file_atomic(state_->file.string(), json::to_pretty_text(servers));
    } catch (const os::FileError& e) {
        if (e.kind() != os::FileError::Kind::rename) throw;
        rethrow_with("Не удалось сохранить список MCP-серверов");
    }
}

std::optional<std::string> Registry::figma_token() const {
    try {
        return os::read_file((state_->file.parent_path() / ".mcp-figma.secret").string(), 64 * 1024);
    } catch (const Error&) {
        return std::nullopt;  // no token stored
    }
}

std::vector<ServerSummary> Registry::servers() {
    auto lock = lock_sessions();
    return summaries(read());
}

std::vector<ServerSummary> Registry::add(const ServerInput& input) {
    const std::string_view name = unicode::trim(input.name);
    if (name.empty() || unicode::scalar_count(name) > 80) throw Error("Укажите название MCP-сервера до 80 символов");
    validate(input.transport);
    auto lock = lock_sessions();
    std::vector<Server> servers = read();
    if (servers.size() >= server_limit) throw Error("Достигнут предел списка MCP-серверов");
    servers.push_back(Server{crypto::uuid_v4(), std::string(name), input.transport, std::nullopt, std::nullopt});
    write(servers);
    return summaries(servers);
}

std::pair<std::vector<ServerSummary>, std::shared_ptr<Session>> Registry::remove(const std::string& id) {
    auto lock = lock_sessions();
    std::vector<Server> servers = read();
    const bool figma = std::any_of(servers.begin(), servers.end(),
                                   [&](const Server& s) { return s.id == id && s.catalog_id == "figma"; });
    std::erase_if(servers, [&](const Server& s) { return s.id == id; });
    // The Figma token goes with its server; it is put back if the list cannot be saved, so the
    // file and the token never disagree.
    std::optional<std::string> token;
    const std::string token_file = (state_->file.parent_path() / ".mcp-figma.secret").string();
    if (figma) {
        token = figma_token();
        std::error_code failed;
        std::filesystem::remove(token_file, failed);
        if (failed) throw Error(failed.message());
    }
    try {
        write(servers);
    } catch (...) {
        if (token) os::write_file_atomic(token_file, *token);
        throw;
    }
    std::shared_ptr<Session> session;
    if (auto it = state_->sessions.find(id); it != state_->sessions.end()) {
        session = std::move(it->second);
        state_->sessions.erase(it);
        session->mark_removed();
    }
    return {summaries(servers), std::move(session)};
}

std::pair<std::vector<ServerSummary>, std::shared_ptr<Session>> Registry::install(const Server& server,
                                                                                std::shared_ptr<Session> session) {
    auto lock = lock_sessions();
    std::vector<Server> servers = read();
    Server stored = server;
    stored.secret.reset();
    auto same = std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.id == server.id; });
    if (same != servers.end()) *same = stored;
    else if (servers.size() >= server_limit) throw Error("Достигнут предел списка MCP-серверов");
    else servers.push_back(stored);
    const std::filesystem::path data_dir = state_->file.parent_path();
    // The token is stored first and put back if the list cannot be saved, so the two agree.
    std::optional<std::string> previous;
    if (server.secret) {
        previous = catalog::read_figma_key(data_dir);
        catalog::save_figma_key(data_dir, server.secret);
    }
    try {
        write(servers);
    } catch (...) {
        if (server.secret) catalog::save_figma_key(data_dir, previous);
        throw;
    }
    std::shared_ptr<Session>& slot = state_->sessions[server.id];
    std::shared_ptr<Session> replaced = std::exchange(slot, std::move(session));
    if (replaced) replaced->mark_removed();
    return {summaries(servers), std::move(replaced)};
}

std::optional<Server> Registry::installed(const std::string& catalog_id) {
    auto lock = lock_sessions();
    for (Server& server : read())
        if (server.catalog_id == catalog_id) return std::move(server);
    return std::nullopt;
}

std::optional<Server> Registry::installed_http(const std::string& url) {
    auto lock = lock_sessions();
    for (Server& server : read())
        if (const auto* http = std::get_if<Http>(&server.transport); http && http->url == url) return std::move(server);
    return std::nullopt;
}

std::vector<std::pair<Server, std::shared_ptr<Session>>> Registry::selected(const std::vector<std::string>& ids) {
    auto lock = lock_sessions();
    std::vector<Server> servers = read();
    std::vector<std::pair<Server, std::shared_ptr<Session>>> out;
    for (Server& server : servers) {
        if (std::find(ids.begin(), ids.end(), server.id) == ids.end()) continue;
        std::shared_ptr<Session>& session = state_->sessions[server.id];
        if (!session) session = std::make_shared<Session>();
        if (server.catalog_id == "figma") server.secret = figma_token();
        out.emplace_back(std::move(server), session);
    }
    if (out.size() != ids.size()) throw Error("Некоторые MCP-серверы больше недоступны");
    return out;
}

}  // namespace pellumbrax::app::mcp
