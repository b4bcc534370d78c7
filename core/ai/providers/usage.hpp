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
#include "platform/json/record.hpp"

namespace pellumbrax::ai {

// One counter of one reply: "requests", "tokens", "inputTokens", "outputTokens", "projectTokens".
struct RateLimit {
    std::string name;
    std::uint64_t limit = 0;
    std::uint64_t remaining = 0;             // never above limit
    std::optional<std::string> reset;        // as the provider wrote it, at most 48 bytes

    bool operator==(const RateLimit&) const = default;
};

constexpr auto json_describe(json::Tag<RateLimit>) {
    return json::record<RateLimit>("struct RateLimit", json::field("name", &RateLimit::name),
                                   json::field("limit", &RateLimit::limit),
                                   json::field("remaining", &RateLimit::remaining),
                                   json::field("reset", &RateLimit::reset, json::write_null));
}

// The counters seen on one reply of a provider account.
struct RateLimits {
    ApiProvider provider = ApiProvider::openai;  // the key it is kept under; not written
    std::uint64_t observed_at = 0;               // seconds since the UNIX epoch
    std::optional<std::string> model;
    std::vector<RateLimit> windows;              // never empty

    bool operator==(const RateLimits&) const = default;
};

// The provider is the key the counters are kept under, so it is not written.
constexpr auto json_describe(json::Tag<RateLimits>) {
    return json::record<RateLimits>("struct RateLimits", json::field("observedAt", &RateLimits::observed_at),
                                    json::field("model", &RateLimits::model, json::write_null),
                                    json::field("windows", &RateLimits::windows));
}

// One usage window of a ChatGPT subscription: "primary" or "secondary".
struct UsageWindow {
    std::string name;
    double used_percent = 0;                     // finite, not negative
    std::optional<std::uint32_t> window_minutes;
    std::optional<std::uint64_t> resets_at;

    bool operator==(const UsageWindow&) const = default;
};

constexpr auto json_describe(json::Tag<UsageWindow>) {
    return json::record<UsageWindow>("struct UsageWindow", json::field("name", &UsageWindow::name),
                                     json::field("usedPercent", &UsageWindow::used_percent),
                                     json::field("windowMinutes", &UsageWindow::window_minutes, json::write_null),
                                     json::field("resetsAt", &UsageWindow::resets_at, json::write_null));
}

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

constexpr auto json_describe(json::Tag<Balance>) {
    return json::record<Balance>("struct Balance", json::field("available", &Balance::available));
}

// Spending of a key with an optional limit (OpenRouter); period "daily", "weekly" or "monthly".
struct Budget {
    double used = 0;
    std::optional<double> limit;
    std::optional<std::string> period;
    bool operator==(const Budget&) const = default;
};

constexpr auto json_describe(json::Tag<Budget>) {
    return json::record<Budget>("struct Budget", json::field("used", &Budget::used),
                                json::field("limit", &Budget::limit, json::write_null),
                                json::field("period", &Budget::period, json::write_null));
}

using AccountUsage = std::variant<Balance, Budget>;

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

namespace pellumbrax::json {

// An account usage is tagged by its "type", written first: {"type":"balance","available":..} or
// {"type":"budget","used":..,"limit":..,"period":..}.
template <>
struct Codec<ai::AccountUsage> {
    static constexpr std::string_view expecting = "internally tagged enum AccountUsage";
    static constexpr std::array<std::string_view, 2> names = {"balance", "budget"};

    template <class S>
    static void read(S& s, ai::AccountUsage& out) {
        if (s.peek_kind() != Kind::object) s.fail_type(expecting);
        const nlohmann::json value = s.read_json();
        const auto type = value.find("type");
        if (type == value.end()) s.fail(missing_field("type"));
        if (!type->is_string()) s.fail(invalid_type(type->is_null() ? "null" : "map", "variant identifier"));
        const auto& name = type->get_ref<const std::string&>();
        if (name == names[0]) out = read_alternative<ai::Balance>(s, value);
        else if (name == names[1]) out = read_alternative<ai::Budget>(s, value);
        else s.fail(unknown_variant(name, names.data(), names.size()));
    }

    template <class W>
    static void write(W& w, const ai::AccountUsage& usage) {
        write_tagged(w, "type", names, usage);
    }
};

}  // namespace pellumbrax::json
