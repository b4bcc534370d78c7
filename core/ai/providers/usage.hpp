// Quota observations read from provider replies: rate-limit counters of a provider account, usage
// windows of a ChatGPT subscription, the balance or budget of an account, and the observer that
// receives them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/provider.hpp"
#include "platform/http/request.hpp"

namespace pellumbrax::ai {

// One counter of one reply: "requests", "tokens", "inputTokens", "outputTokens", "projectTokens".
struct RateLimit {
    std::string name;
    std::uint64_t limit = 0;
    std::uint64_t remaining = 0;             // never above limit
    std::optional<std::string> reset;        // as the provider wrote it, at most 48 bytes

    bool operator==(const RateLimit&) const = default;
    nlohmann::ordered_json to_json() const;  // name, limit, remaining, reset
};

// The counters seen on one reply of a provider account.
struct RateLimits {
    ApiProvider provider = ApiProvider::openai;  // the key it is kept under; not written
    std::uint64_t observed_at = 0;               // seconds since the UNIX epoch
    std::optional<std::string> model;
    std::vector<RateLimit> windows;              // never empty

    bool operator==(const RateLimits&) const = default;
    nlohmann::ordered_json to_json() const;      // observedAt, model, windows
};

// One usage window of a ChatGPT subscription: "primary" or "secondary".
struct UsageWindow {
    std::string name;
    double used_percent = 0;                     // finite, not negative
    std::optional<std::uint32_t> window_minutes;
    std::optional<std::uint64_t> resets_at;

    bool operator==(const UsageWindow&) const = default;
    nlohmann::ordered_json to_json() const;      // name, usedPercent, windowMinutes, resetsAt
};

// The window if it counts: a finite, non-negative share (-0 reads as 0) that is above 0 or comes
// with a length or a reset time. Shared by the header reader and the stream's usage events.
std::optional<UsageWindow> accepted_window(std::string name, double used_percent,
                                           std::optional<std::uint32_t> window_minutes,
                                           std::optional<std::uint64_t> resets_at);

// Money left on a prepaid account (Kimi).
struct Balance {
    double available = 0;
    bool operator==(const Balance&) const = default;
};

// Spending of a key with an optional limit (OpenRouter); period "daily", "weekly" or "monthly".
struct Budget {
    double used = 0;
    std::optional<double> limit;
    std::optional<std::string> period;
    bool operator==(const Budget&) const = default;
};

using AccountUsage = std::variant<Balance, Budget>;

// {"type":"balance","available":..} or {"type":"budget","used":..,"limit":..,"period":..}.
nlohmann::ordered_json to_json(const AccountUsage& usage);

// What an observer receives: subscription windows (never empty) or one provider's counters.
using UsageReport = std::variant<std::vector<UsageWindow>, RateLimits>;
// Called synchronously on the requesting task; it cannot fail and does its own locking.
using UsageObserver = std::function<void(UsageReport)>;

// The counters of a reply with status 200-299 or 429; none when nothing usable was found.
std::optional<RateLimits> read_rate_limits(ApiProvider provider, const http::Head& head,
                                           std::optional<std::string> model, std::uint64_t observed_at);

// read_rate_limits at the current time, handed to the observer when there is something to report.
void observe_rates(ApiProvider provider, const http::Head& head, const std::optional<std::string>& model,
                   const UsageObserver& observer);

// The subscription's "x-codex-<window>-…" headers, "primary" first; possibly empty.
std::vector<UsageWindow> usage_windows(const http::Headers& headers);

}  // namespace pellumbrax::ai
