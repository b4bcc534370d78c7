// Recognising deep links: URLs of the application's own schemes.
#include "platform/url/deep_link.hpp"

#include <algorithm>
#include <cctype>

namespace pellumbrax::url {

std::optional<std::string> url_scheme(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == 0 || colon == url.npos) return std::nullopt;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok || c >= 0x80) return std::nullopt;
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

bool is_deep_link(std::string_view url, const std::vector<std::string>& schemes) {
    const auto scheme = url_scheme(url);
    return scheme && std::find(schemes.begin(), schemes.end(), *scheme) != schemes.end();
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
    if (args.size() != 2 || !is_deep_link(args[1], schemes)) return std::nullopt;
    return args[1];
}

}  // namespace pellumbrax::url
