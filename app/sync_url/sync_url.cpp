// The account service address rule.
#include "app/sync_url/sync_url.hpp"

#include <exception>

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app {

std::string sync_url(std::string_view text) {
    const std::string_view trimmed = unicode::trim(text);
    std::optional<url::Url> parsed;
    try {
        parsed.emplace(url::Url::parse(trimmed));
    } catch (const std::exception&) {
        rethrow_with("Укажите адрес сервера синхронизации");
    }
    url::Url& address = *parsed;
    const std::optional<std::string> host = address.host();
    const bool local = host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
    if (!(address.scheme() == "https" || (address.scheme() == "http" && local)))
        throw Error("Для удалённого сервера нужен адрес HTTPS. HTTP доступен на этом компьютере");
    if (address.has_credentials() || address.query() || address.fragment())
        throw Error("Адрес сервера должен содержать только протокол, хост и путь");
    std::string path = address.path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    address.set_path(path + "/");
    return address.text();
}

}  // namespace pellumbrax::app
