#include "core/ai/providers/usage.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace pellumbrax::ai {
namespace {

http::Head head_with(std::uint16_t status, std::initializer_list<std::pair<const char*, std::string>> headers) {
    http::Head head;
    head.status = status;
    for (const auto& [name, value] : headers) head.headers.add(name, value);
    return head;
}

TEST(RateLimits, OpenAiCountersInOrder) {
    const auto head = head_with(200, {
                                         {"x-ratelimit-limit-tokens", "30000"},
                                         {"x-ratelimit-remaining-tokens", "+29000"},
                                         {"X-RateLimit-Limit-Requests", "500"},
                                         {"x-ratelimit-remaining-requests", "499"},
                                         {"x-ratelimit-reset-requests", "1m30.5s"},
                                         {"x-ratelimit-limit-project-tokens", "18446744073709551615"},
                                         {"x-ratelimit-remaining-project-tokens", "0"},
                                     });
    const auto limits = read_rate_limits(ApiProvider::openai, head, "gpt-5.5", 1700000000);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->provider, ApiProvider::openai);
    EXPECT_EQ(pellumbrax::json::to_text(*limits),
              R"({"observedAt":1700000000,"model":"gpt-5.5","windows":[)"
              R"({"name":"requests","limit":500,"remaining":499,"reset":"1m30.5s"},)"
              R"({"name":"tokens","limit":30000,"remaining":29000,"reset":null},)"
              R"({"name":"projectTokens","limit":18446744073709551615,"remaining":0,"reset":null}]})");
}

TEST(RateLimits, StatusesThatAreRead) {
    const std::initializer_list<std::pair<const char*, std::string>> headers = {
        {"x-ratelimit-limit-requests", "10"}, {"x-ratelimit-remaining-requests", "1"}};
    struct Case {
        std::uint16_t status;
        bool read;
    };
    for (const auto& c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{429, true}, Case{500, false},
                          Case{401, false}, Case{300, false}}) {
        EXPECT_EQ(read_rate_limits(ApiProvider::grok, head_with(c.status, headers), std::nullopt, 1).has_value(), c.read)
            << c.status;
    }
}

TEST(RateLimits, UnreadableCountersAreDropped) {
    struct Case {
        std::string limit;
        std::string remaining;
        bool kept;
    };
    const Case cases[] = {
        {"10", "10", true},   {"10", "0", true},     {"+10", "+3", true},   {"0", "0", false},
        {"10", "11", false},  {"10.0", "1", false},  {" 10", "1", false},   {"10", "-1", false},
        {"", "1", false},     {"+", "1", false},     {"18446744073709551616", "1", false},
        {"1e3", "1", false},  {"10", "1 ", false},   {"++1", "1", false},
    };
    for (const auto& c : cases) {
        http::Head head;
        head.status = 200;
        head.headers.add("x-ratelimit-limit-tokens", c.limit);
        head.headers.add("x-ratelimit-remaining-tokens", c.remaining);
        EXPECT_EQ(read_rate_limits(ApiProvider::kimi, head, std::nullopt, 1).has_value(), c.kept)
            << "'" << c.limit << "' '" << c.remaining << "'";
    }
    // Only one half of a counter, or a value with a control byte, counts for nothing.
    EXPECT_FALSE(read_rate_limits(ApiProvider::kimi, head_with(200, {{"x-ratelimit-limit-tokens", "5"}}), {}, 1));
    EXPECT_FALSE(read_rate_limits(ApiProvider::kimi,
                                  head_with(200, {{"x-ratelimit-limit-tokens", "5"}, {"x-ratelimit-remaining-tokens", "4\x01"}}),
                                  {}, 1));
}

TEST(RateLimits, ResetKeptUpTo48VisibleBytes) {
    for (const auto& [reset, kept] : std::vector<std::pair<std::string, bool>>{
             {std::string(48, '9'), true}, {std::string(49, '9'), false}, {"2026-01-01T00:00:00Z", true},
             {"\tx", true}, {"caf\xc3\xa9", false}}) {
        const auto limits = read_rate_limits(
            ApiProvider::openai,
            head_with(200, {{"x-ratelimit-limit-requests", "5"}, {"x-ratelimit-remaining-requests", "4"},
                            {"x-ratelimit-reset-requests", reset}}),
            {}, 1);
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->windows[0].reset.has_value(), kept) << reset;
        EXPECT_EQ(limits->windows[0].reset.value_or("<null>"), kept ? reset : "<null>");
    }
}

TEST(RateLimits, ClaudeReadsOnlyItsOwnHeaders) {
    const auto head = head_with(200, {
                                         {"x-ratelimit-limit-requests", "50"},
                                         {"x-ratelimit-remaining-requests", "49"},
                                         {"anthropic-ratelimit-input-tokens-limit", "400000"},
                                         {"anthropic-ratelimit-input-tokens-remaining", "399000"},
                                         {"anthropic-ratelimit-input-tokens-reset", "2026-12-19T04:00:00Z"},
                                         {"anthropic-ratelimit-output-tokens-limit", "80000"},
                                         {"anthropic-ratelimit-output-tokens-remaining", "80000"},
                                     });
    const auto claude = read_rate_limits(ApiProvider::claude, head, "claude-opus-5", 7);
    ASSERT_TRUE(claude);
    ASSERT_EQ(claude->windows.size(), 2u);
    EXPECT_EQ(claude->windows[0], (RateLimit{"inputTokens", 400000, 399000, "2026-12-19T04:00:00Z"}));
    EXPECT_EQ(claude->windows[1], (RateLimit{"outputTokens", 80000, 80000, std::nullopt}));
    // The same reply read as another provider sees only the x-ratelimit counters.
    const auto grok = read_rate_limits(ApiProvider::grok, head, std::nullopt, 7);
    ASSERT_TRUE(grok);
    ASSERT_EQ(grok->windows.size(), 1u);
    EXPECT_EQ(grok->windows[0].name, "requests");
    EXPECT_EQ(pellumbrax::json::to_value(*grok)["model"], nullptr);
}

TEST(ObserveRates, ReportsOnlyWhatCounts) {
    std::vector<UsageReport> reports;
    const UsageObserver observer = [&](UsageReport report) { reports.push_back(std::move(report)); };
    observe_rates(ApiProvider::gemini, head_with(200, {}), std::nullopt, observer);
    observe_rates(ApiProvider::gemini,
                  head_with(500, {{"x-ratelimit-limit-requests", "5"}, {"x-ratelimit-remaining-requests", "4"}}),
                  std::nullopt, observer);
    EXPECT_TRUE(reports.empty());
    observe_rates(ApiProvider::gemini,
                  head_with(429, {{"x-ratelimit-limit-requests", "5"}, {"x-ratelimit-remaining-requests", "0"}}),
                  std::nullopt, observer);
    ASSERT_EQ(reports.size(), 1u);
    const auto& limits = std::get<RateLimits>(reports[0]);
    EXPECT_EQ(limits.provider, ApiProvider::gemini);
    EXPECT_EQ(limits.model, std::nullopt);
    EXPECT_GT(limits.observed_at, 1'700'000'000u);
}

TEST(UsageWindows, SubscriptionHeaders) {
    struct Case {
        std::initializer_list<std::pair<const char*, std::string>> headers;
        std::string json;  // the windows found, as JSON
    };
    const Case cases[] = {
        {{}, "[]"},
        {{{"x-codex-primary-used-percent", "0"}, {"x-codex-primary-window-minutes", "0"}}, "[]"},
        {{{"x-codex-primary-used-percent", "0"}, {"x-codex-primary-window-minutes", "300"}},
         R"([{"name":"primary","usedPercent":0.0,"windowMinutes":300,"resetsAt":null}])"},
        {{{"x-codex-primary-used-percent", "-0"}, {"x-codex-primary-reset-at", "1766000000"}},
         R"([{"name":"primary","usedPercent":0.0,"windowMinutes":null,"resetsAt":1766000000}])"},
        {{{"x-codex-secondary-used-percent", "12.5"}},
         R"([{"name":"secondary","usedPercent":12.5,"windowMinutes":null,"resetsAt":null}])"},
        {{{"x-codex-secondary-used-percent", "1e1"}, {"x-codex-primary-used-percent", "+42"},
          {"x-codex-primary-window-minutes", "4294967296"}, {"x-codex-primary-reset-at", "x"}},
         R"([{"name":"primary","usedPercent":42.0,"windowMinutes":null,"resetsAt":null},)"
         R"({"name":"secondary","usedPercent":10.0,"windowMinutes":null,"resetsAt":null}])"},
        {{{"x-codex-primary-used-percent", "-1"}, {"x-codex-primary-window-minutes", "300"}}, "[]"},
        {{{"x-codex-primary-used-percent", "inf"}, {"x-codex-primary-window-minutes", "300"}}, "[]"},
        {{{"x-codex-primary-used-percent", "nan"}, {"x-codex-primary-window-minutes", "300"}}, "[]"},
        {{{"x-codex-primary-used-percent", "1e400"}, {"x-codex-primary-window-minutes", "300"}}, "[]"},
        {{{"x-codex-primary-used-percent", "5%"}}, "[]"},
        {{{"x-codex-primary-used-percent", ""}}, "[]"},
        {{{"x-codex-primary-used-percent", "7"}, {"x-codex-primary-window-minutes", "+4294967295"}},
         R"([{"name":"primary","usedPercent":7.0,"windowMinutes":4294967295,"resetsAt":null}])"},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& [name, value] : c.headers) headers.add(name, value);
        EXPECT_EQ(pellumbrax::json::to_text(usage_windows(headers)), c.json);
    }
}

TEST(AcceptedWindow, Rule) {
    EXPECT_FALSE(accepted_window("primary", 0, std::nullopt, std::nullopt));
    EXPECT_FALSE(accepted_window("primary", 0, 0u, 0u));
    EXPECT_FALSE(accepted_window("primary", -0.5, 60u, std::nullopt));
    EXPECT_FALSE(accepted_window("primary", INFINITY, 60u, std::nullopt));
    EXPECT_TRUE(accepted_window("primary", 0.1, std::nullopt, std::nullopt));
    const auto window = accepted_window("secondary", -0.0, std::nullopt, 5u);
    ASSERT_TRUE(window);
    EXPECT_FALSE(std::signbit(window->used_percent));
}

TEST(AccountUsage, JsonForms) {
    EXPECT_EQ(pellumbrax::json::to_text(AccountUsage{Balance{12.5}}), R"({"type":"balance","available":12.5})");
    EXPECT_EQ(pellumbrax::json::to_text(AccountUsage{Budget{3.5, std::nullopt, std::nullopt}}),
              R"({"type":"budget","used":3.5,"limit":null,"period":null})");
    EXPECT_EQ(pellumbrax::json::to_text(AccountUsage{Budget{0, 10, "daily"}}),
              R"({"type":"budget","used":0.0,"limit":10.0,"period":"daily"})");
}

}  // namespace
}  // namespace pellumbrax::ai
