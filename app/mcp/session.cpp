// Opening MCP connections and keeping one per configured server.
#include "app/mcp/session.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/error/error.hpp"
#include "platform/mcp/child_transport.hpp"
#include "platform/mcp/http_transport.hpp"
#include "platform/os/environment.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp {
namespace {

namespace pm = pellumbrax::mcp;

constexpr const char* passed_on[] = {"PATH",    "PATHEXT",  "SYSTEMROOT", "WINDIR",       "COMSPEC",
                                     "HOME",    "USERPROFILE", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE",
                                     "HOMEPATH", "TEMP",    "TMP",        "TMPDIR",       "LANG"};

[[noreturn]] void fail_with_cause(const std::string& message, const std::string& cause) {
    try {
        throw Error(cause);
    } catch (...) {
        rethrow_with(message);
    }
}

std::unique_ptr<pm::Transport> child_transport(const Server& server, const Stdio& stdio) {
    os::Command command;
    command.program = stdio.command;
    command.args = stdio.args;
    command.stderr_mode = os::Stdio::null;
    runtime_environment(command);
    for (const std::string& name : stdio.environment)
        if (auto value = os::env(name)) command.env.emplace_back(name, std::move(*value));
    command.cwd = stdio.cwd;
    if (server.catalog_id == "figma") {
        if (!server.secret) throw Error("Введите личный токен Figma");
        command.env.emplace_back("FIGMA_API_KEY", *server.secret);
    }
    // A program given by name is run by the path found on the PATH the child gets.
    if (stdio.command.find('/') == std::string::npos) {
        std::optional<std::string> found = os::find_program_for(command, stdio.command);
        if (!found) fail_with_cause("Не удалось запустить " + stdio.command, std::generic_category().message(ENOENT));
        command.program = std::move(*found);
    }
    try {
        return std::make_unique<pm::ChildTransport>(std::move(command));
    } catch (const Error&) {
        rethrow_with("Не удалось запустить " + stdio.command);
    }
}

std::unique_ptr<pm::Transport> http_transport(const Http& http, const http::Client& net_client) {
    pm::HttpOptions options;
    options.url = http.url;
    if (http.token_environment) {
        const std::string& name = *http.token_environment;
        const std::optional<std::string> value = os::env(name);
        if (!value) fail_with_cause("Переменная " + name + " не найдена", "environment variable not found");
        if (!unicode::is_valid_utf8(*value))
            fail_with_cause("Переменная " + name + " не найдена", "environment variable is not valid Unicode");
        const std::string_view token = unicode::trim(*value);
        if (token.empty()) throw Error("Переменная " + name + " пуста");
        options.bearer_token = std::string(token);
    }
    return std::make_unique<pm::HttpTransport>(net_client, std::move(options));
}

}  // namespace

void runtime_environment(os::Command& command) {
    command.clear_env = true;
    command.env.clear();
    for (const char* name : passed_on)
        if (auto value = os::env(name)) command.env.emplace_back(name, std::move(*value));
}

std::shared_ptr<Client> Client::open(const Server& server, const http::Client& net_client) {
    const runtime::Deadline deadline = runtime::Deadline::after(open_timeout);
    std::unique_ptr<pm::Transport> transport =
        std::visit(
            [&](const auto& t) -> std::unique_ptr<pm::Transport> {
                if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Stdio>) return child_transport(server, t);
                else return http_transport(t, net_client);
            },
            server.transport);
    auto session = std::make_unique<pm::ClientSession>(std::move(transport));
    try {
        session->initialize({}, deadline);
    } catch (const runtime::TimedOut&) {
        // Dropping the session ends the transport and with it a child started by now.
        rethrow_with("MCP-сервер не ответил при подключении");
    }
    return std::make_shared<Client>(std::move(session));
}

std::vector<pm::Tool> Client::tools() {
    try {
        return session_->list_tools({}, runtime::Deadline::after(list_timeout), pm::default_page_limit);
    } catch (const runtime::TimedOut&) {
        rethrow_with("MCP-сервер не вернул список инструментов вовремя");
    } catch (const std::exception&) {
        rethrow_with("Не удалось получить инструменты MCP");
    }
}

pm::CallToolResult Client::call(const std::string& name, const nlohmann::json& arguments) {
    try {
        return session_->call_tool(name, arguments, {}, runtime::Deadline::after(call_timeout));
    } catch (const runtime::TimedOut&) {
        rethrow_with("Истекло время ожидания. Действие могло выполниться");
    } catch (const std::exception&) {
        rethrow_with("Инструмент MCP вернул ошибку");
    }
}

std::shared_ptr<Client> Session::connect(const Server& server, const http::Client& net_client) {
    std::lock_guard lock(lock_);
    if (removed_) throw Error("MCP-сервер удалён");
    // A connection whose stream ended or whose HTTP session the server forgot is replaced here.
    if (client_ && client_->running()) return client_;
    validate(server.transport);
    std::shared_ptr<Client> opened = Client::open(server, net_client);
    client_ = opened;
    return opened;
}

void Session::stop() {
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(lock_);
        client = std::move(client_);
        client_.reset();
    }
    if (client) client->close();
}

Connected Connected::open(const Server& server, Session& session, const http::Client& net_client) {
    std::shared_ptr<Client> client = session.connect(server, net_client);
    std::vector<pm::Tool> tools = client->tools();
    return Connected{server, std::move(tools), std::move(client)};
}

}  // namespace pellumbrax::app::mcp
