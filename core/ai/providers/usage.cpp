// Quota observations read from reply heads and bodies: rate-limit counters, ChatGPT usage windows
// and account balances, handed to the observer.
#include "core/ai/providers/usage.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace pellumbrax::ai {

namespace {

bool visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

// The first value of the header when it is visible ASCII.
std::optional<std::string_view> header_value(const http::Headers& headers, const std::string& name) {
    const auto value = headers.get(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return value;
}

// Digits only, with one optional leading "+"; none when empty, signed, spaced or too large.
template <class Unsigned>
std::optional<Unsigned> read_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const Unsigned digit = static_cast<Unsigned>(c - '0');
        if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A decimal or exponent-notation number, with an optional sign.
std::optional<double> read_double(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Counter {
    std::string_view name;
    std::string_view kind;
};

constexpr std::array<Counter, 5> counters = {{
    {"requests", "requests"},
    {"tokens", "tokens"},
    {"inputTokens", "input-tokens"},
    {"outputTokens", "output-tokens"},
    {"projectTokens", "project-tokens"},
}};

std::string header_name(ApiProvider provider, std::string_view kind, std::string_view field) {
    if (provider == ApiProvider::claude) {
        return "anthropic-ratelimit-" + std::string(kind) + "-" + std::string(field);
    }
    return "x-ratelimit-" + std::string(field) + "-" + std::string(kind);
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::optional<UsageWindow> accepted_window(std::string name, double used_percent,
                                           std::optional<std::uint32_t> window_minutes,
                                           std::optional<std::uint64_t> resets_at) {
    if (!std::isfinite(used_percent) || used_percent < 0) return std::nullopt;
    if (used_percent == 0) used_percent = 0;  // -0 reads as 0
    if (window_minutes == 0u) window_minutes.reset();
    if (resets_at == 0u) resets_at.reset();
    if (used_percent == 0 && !window_minutes && !resets_at) return std::nullopt;
    return UsageWindow{std::move(name), used_percent, window_minutes, resets_at};
}

std::optional<RateLimits> read_rate_limits(ApiProvider provider, const http::Head& head,
                                           std::optional<std::string> model, std::uint64_t observed_at) {
    if (!head.success() && head.status != 429) return std::nullopt;
    RateLimits limits{provider, observed_at, std::move(model), {}};
    for (const auto& counter : counters) {
        const auto limit_text = header_value(head.headers, header_name(provider, counter.kind, "limit"));
        const auto remaining_text = header_value(head.headers, header_name(provider, counter.kind, "remaining"));
        if (!limit_text || !remaining_text) continue;
        const auto limit = read_unsigned<std::uint64_t>(*limit_text);
        const auto remaining = read_unsigned<std::uint64_t>(*remaining_text);
        if (!limit || !remaining || *limit == 0 || *remaining > *limit) continue;
        RateLimit rate{std::string(counter.name), *limit, *remaining, std::nullopt};
        const auto reset = header_value(head.headers, header_name(provider, counter.kind, "reset"));
        if (reset && reset->size() <= 48) rate.reset = std::string(*reset);
        limits.windows.push_back(std::move(rate));
    }
    if (limits.windows.empty()) return std::nullopt;
    return limits;
}

void observe_rates(ApiProvider provider, const http::Head& head, const std::optional<std::string>& model,
                   const UsageObserver& observer) {
    auto limits = read_rate_limits(provider, head, model, now_seconds());
    if (limits && observer) observer(std::move(*limits));
}

std::vector<UsageWindow> usage_windows(const http::Headers& headers) {
    std::vector<UsageWindow> windows;
    for (const std::string name : {"primary", "secondary"}) {
        const std::string prefix = "x-codex-" + name + "-";
        const auto used_text = header_value(headers, prefix + "used-percent");
        const auto used = used_text ? read_double(*used_text) : std::nullopt;
        if (!used) continue;
        const auto minutes_text = header_value(headers, prefix + "window-minutes");
        const auto reset_text = header_value(headers, prefix + "reset-at");
        const auto minutes = minutes_text ? read_unsigned<std::uint32_t>(*minutes_text) : std::nullopt;
        const auto reset = reset_text ? read_unsigned<std::uint64_t>(*reset_text) : std::nullopt;
        if (auto window = accepted_window(name, *used, minutes, reset)) windows.push_back(std::move(*window));
    }
    return windows;
}

}  // namespace pellumbrax::ai
