// The product's configuration of the shell: identity, the one window, the security policy, the
// deep-link schemes, the window icon and the shell operations the interface may call.
#include "app/window/config.hpp"

#include <algorithm>
#include <cmath>

#include "app/product.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app::window {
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

}  // namespace

shell::Config make_config() {
    shell::Config c;
    c.product_name = std::string(product::name);
    c.version = std::string(product::version());
    if (!shell::is_semver(c.version)) throw Bug("the configured version does not read: " + c.version);
    c.identifier = std::string(product::identifier);
    c.package_name = "pellumbrax";
    c.window = {"main", "Pellumbrax", "/index.html", 1320, 860, 760, 560};
    // ipc: is kept for pages that expect it; the shell's own IPC goes to the app origin.
    c.csp = "default-src 'self'; connect-src ipc: " + std::string(shell::app_origin) +
            "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self'";
    c.deep_link_schemes = product::deep_link_schemes();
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

}  // namespace pellumbrax::app::window
