// Provider queries that are not model calls: listing a provider's text models and reading the
// balance or budget of the account behind a key.
#include "core/ai/providers/models.hpp"

#include <algorithm>
#include <set>

#include "core/ai/providers/call.hpp"
#include "core/ai/providers/replies.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::ai {

namespace {

using namespace std::chrono_literals;

const std::string* string_member(const nlohmann::json& value, std::string_view key) {
    const auto& found = member(value, key);
    return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> entry_id(const nlohmann::json& entry) {
    if (const auto* id = string_member(entry, "id")) return *id;
    const auto* name = string_member(entry, "name");
    if (name && name->size() >= 7 && name->starts_with("models/")) return name->substr(7);
    return std::nullopt;
}

std::string display_name(ApiProvider provider, const nlohmann::json& entry, const std::string& id) {
    const std::string* name = string_member(entry, "display_name");
    if (!name) name = string_member(entry, "displayName");
    if (!name && provider == ApiProvider::openrouter) name = string_member(entry, "name");
    return std::string(unicode::take_scalars(name ? *name : id, 160));
}

std::optional<double> number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// A listing ends after this many pages even when the cursors never repeat back to back (a server
// alternating two cursors would otherwise keep it going for ever).
constexpr int max_model_pages = 100;

}  // namespace

std::vector<ApiModel> list_models(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                                  const Credential& credential, std::stop_token stop) {
    std::vector<ApiModel> models;
    std::set<std::string> taken;
    std::optional<std::string> cursor;
    const bool gemini = provider == ApiProvider::gemini;
    for (int pages = 1;; ++pages) {
        http::Request request = provider.request(endpoints, http::Method::get,
                                                 provider == ApiProvider::openrouter ? "/models/user" : "/models",
                                                 credential);
        url::Pairs query;
        if (gemini) query.push_back({"pageSize", "100"});
        if (cursor) query.push_back({gemini ? "pageToken" : "after_id", *cursor});
        if (!query.empty()) request.query(query);
        request.timeout(10s);
        const auto reply = decode(client, provider, request, {}, stop);
        const auto& entries = member(reply, gemini ? "models" : "data");
        if (!entries.is_array()) throw Error("AI вернул некорректный список моделей");
        for (const auto& entry : entries) {
            const auto id = entry_id(entry);
            if (!id || !provider.valid_model_id(*id) || !provider.text_model(entry, *id)) continue;
            if (!taken.insert(*id).second) continue;
            models.push_back({*id, display_name(provider, entry, *id), model_reasoning(provider.id(), *id, entry)});
        }
        const std::string* next = nullptr;
        if (gemini) next = string_member(reply, "nextPageToken");
        else if (provider == ApiProvider::claude && member(reply, "has_more") == true) next = string_member(reply, "last_id");
        if (!next || next->empty() || (cursor && *cursor == *next) || pages == max_model_pages) break;
        cursor = *next;
    }
    if (models.empty()) throw Error(std::string(provider.display_name()) + " не вернул доступных текстовых моделей");
    if (provider == ApiProvider::openai || provider == ApiProvider::kimi || provider == ApiProvider::grok) {
        std::stable_sort(models.begin(), models.end(),
                         [](const ApiModel& a, const ApiModel& b) { return a.slug > b.slug; });
    }
    return models;
}

std::optional<AccountUsage> account_usage(const http::Client& client, const Endpoints& endpoints,
                                          ApiProvider provider, const Credential& credential, std::stop_token stop) {
    if (provider != ApiProvider::kimi && provider != ApiProvider::openrouter) return std::nullopt;
    http::Request request = provider.request(
        endpoints, http::Method::get, provider == ApiProvider::kimi ? "/users/me/balance" : "/key", credential);
    request.timeout(8s);
    const auto reply = decode(client, provider, request, {}, stop);
    const auto& data = member(reply, "data");
    if (provider == ApiProvider::kimi) {
        const auto& code = member(reply, "code");
        if (!(code.is_number_integer() || code.is_number_unsigned()) || code != 0) return std::nullopt;
        const auto available = number(member(data, "available_balance"));
        if (!available) return std::nullopt;
        return Balance{*available};
    }
    const auto limit = number(member(data, "limit"));
    std::optional<std::string> period;
    std::string usage_key = "usage";
    if (const auto* reset = string_member(data, "limit_reset")) {
        if (*reset == "monthly" || *reset == "weekly" || *reset == "daily") {
            period = *reset;
            usage_key = "usage_" + *reset;
        }
    }
    const auto remaining = number(member(data, "limit_remaining"));
    const bool limited = limit && *limit >= 0;
    double used = 0;
    if (limited && remaining) {
        used = std::max(0.0, *limit - *remaining);
    } else if (const auto usage = number(member(data, usage_key)); usage && *usage >= 0) {
        used = *usage;
    } else {
        return std::nullopt;
    }
    return Budget{used, limited ? limit : std::nullopt, period};
}

}  // namespace pellumbrax::ai
