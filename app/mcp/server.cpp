// The checks of a server's transport.
#include "app/mcp/server.hpp"

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::mcp {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool variable_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// An absolute path, or a program name looked up on the server's PATH when it is started. A
// relative path would depend on our own working directory, which the configuration cannot see.
bool command(std::string_view text) {
    return !blank(text) && text.size() <= 2048 && !has_nul(text) &&
           (text.front() == '/' || text.find('/') == std::string_view::npos);
}

void validate_stdio(const Stdio& stdio) {
    if (!command(stdio.command)) throw Error("Укажите команду запуска MCP-сервера");
    if (stdio.args.size() > 64) throw Error("Некорректные аргументы MCP-сервера");
    for (const std::string& arg : stdio.args)
        if (arg.size() > 4096 || has_nul(arg)) throw Error("Некорректные аргументы MCP-сервера");
    if (stdio.cwd && (stdio.cwd->empty() || (*stdio.cwd)[0] != '/' || has_nul(*stdio.cwd)))
        throw Error("Укажите абсолютный путь к рабочей папке");
    if (stdio.environment.size() > 64) throw Error("Укажите имена переменных окружения, по одному на строку");
    for (const std::string& name : stdio.environment)
        if (!variable_name(name)) throw Error("Укажите имена переменных окружения, по одному на строку");
}

void validate_http(const Http& http) {
    std::optional<url::Url> url;
    try {
        url = url::Url::parse(http.url);
    } catch (const Error&) {
        rethrow_with("Укажите URL MCP-сервера");
    }
    const std::optional<std::string> host = url->host();
    if (!host || (url->scheme() != "http" && url->scheme() != "https") || url->has_credentials() ||
        url->text().size() > 2048 || url->fragment())
        throw Error("Укажите HTTP(S)-адрес MCP-сервера без учётных данных");
    if (!http.token_environment) return;
    if (!variable_name(*http.token_environment)) throw Error("Укажите имя переменной окружения с токеном");
    if (*host != "localhost" && *host != "127.0.0.1" && *host != "[::1]" && url->scheme() != "https")
        throw Error("Для передачи токена на удалённый MCP-сервер нужен HTTPS");
}

}  // namespace

void validate(const Transport& transport) {
    if (const auto* stdio = std::get_if<Stdio>(&transport)) validate_stdio(*stdio);
    else validate_http(std::get<Http>(transport));
}

}  // namespace pellumbrax::app::mcp
