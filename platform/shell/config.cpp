// The configuration values and the policy that goes with every served page.
#include "platform/shell/config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/error/error.hpp"

namespace pellumbrax::shell {
namespace {

// The window and task-bar icon: the map's three linked cards on a dark rounded square, drawn once
// so the configuration holds plain pixels.
std::array<std::uint8_t, 4096> draw_icon() {
    std::array<std::uint8_t, 4096> px{};
    struct Dot {
        double x, y, r;
        std::uint8_t c[3];
    };
    const Dot dots[] = {{11, 11, 4, {0x7a, 0xa2, 0xf7}},
                        {22, 16, 3.5, {0x9e, 0xce, 0x6a}},
                        {12, 23, 3, {0xe0, 0xaf, 0x68}}};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
            const double cx = x + 0.5, cy = y + 0.5;
            // Rounded square with a corner radius of 7.
            const double qx = std::max(std::abs(cx - 16) - 9, 0.0), qy = std::max(std::abs(cy - 16) - 9, 0.0);
            if (std::hypot(qx, qy) > 7) continue;
            p[0] = 0x15, p[1] = 0x17, p[2] = 0x1b, p[3] = 0xff;
            for (const auto& d : dots)
                if (std::hypot(cx - d.x, cy - d.y) <= d.r) p[0] = d.c[0], p[1] = d.c[1], p[2] = d.c[2];
        }
    }
    return px;
}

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

Config make_config() {
    Config c;
    c.product_name = "Pellumbrax";
    c.version = "0.1.10";
    if (!is_semver(c.version)) throw Bug("the configured version does not read: " + c.version);
    c.identifier = "app.quorvane.reader";
    c.package_name = "pellumbrax";
    c.window = {"main", "Pellumbrax", "/index.html", 1320, 860, 760, 560};
    // ipc: is kept for pages that expect it; the shell's own IPC goes to the app origin.
    c.csp = "default-src 'self'; connect-src ipc: " + std::string(app_origin) +
            "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self'";
    c.deep_link_schemes = {"pellumbrax", "vostrel", "zembrook"};
    c.icon = draw_icon();
    c.granted = {
        // the default set: application identity, events, read-only window queries, maximize toggle
        "app.name", "app.version", "app.identifier", "event.emit", "window.title", "window.theme",
        "window.inner_size", "window.is_maximized", "window.is_minimized", "window.is_focused",
        "window.toggle_maximize",
        // file dialogs, file access to files the user picked, the window theme
        "dialog.open", "dialog.save", "fs.read_text_file", "fs.read_file", "fs.write_file",
        "fs.write_text_file", "window.set_theme"};
    return c;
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
