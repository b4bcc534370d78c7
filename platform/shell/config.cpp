// The checks on a configuration and the policy that goes with every served page.
#include "platform/shell/config.hpp"

#include <algorithm>
#include <cctype>

namespace pellumbrax::shell {
namespace {

bool numeric(std::string_view part) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return part.size() == 1 || part[0] != '0';
}

bool identifiers(std::string_view text, bool pre) {
    if (text.empty()) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        const bool digits = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (pre && digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

bool is_semver(std::string_view v) {
    const size_t plus = v.find('+');
    if (plus != v.npos && !identifiers(v.substr(plus + 1), false)) return false;
    v = v.substr(0, plus);
    const size_t dash = v.find('-');
    if (dash != v.npos && !identifiers(v.substr(dash + 1), true)) return false;
    v = v.substr(0, dash);
    const size_t a = v.find('.');
    if (a == v.npos) return false;
    const size_t b = v.find('.', a + 1);
    if (b == v.npos) return false;
    return numeric(v.substr(0, a)) && numeric(v.substr(a + 1, b - a - 1)) && numeric(v.substr(b + 1));
}

std::string content_security_policy(const Config& config, const AssetTable& assets, const Asset& page) {
    std::string policy = config.csp;
    policy += "; script-src 'self'";
    for (auto s : assets.script_sources) (policy += ' ') += s;
    for (auto s : page.page_sources) (policy += ' ') += s;
    return policy;
}

bool granted(const Config& config, std::string_view operation) {
    return std::find(config.granted.begin(), config.granted.end(), operation) != config.granted.end();
}

}  // namespace pellumbrax::shell
