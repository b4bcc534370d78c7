// The fixed table of model providers: ids, display names, API families and bases, the variables
// that hold their keys, model id rules, which listed models are text models, and how one request
// is addressed and authorised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/http/request.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::ai {

// The request shape a provider's model calls take.
enum class ApiFamily { responses, anthropic_messages, chat_completions, gemini };

struct ApiKey {
    std::string key;
};

// A Google sign-in: the bearer token and the Cloud project every request names for its quota.
struct GoogleToken {
    std::string access_token;
    std::string project_id;
};

using Credential = std::variant<ApiKey, GoogleToken>;

class Endpoints;

namespace detail {

struct ProviderRow {
    std::string_view id;
    std::string_view display_name;
    ApiFamily family;
    std::string_view base_path;
    std::string_view public_origin;
    std::string_view key_variable;
};

// The one list of providers, in ApiProvider::Value order.
inline constexpr std::array<ProviderRow, 6> providers = {{
    {"openai", "OpenAI", ApiFamily::responses, "/v1", "https://api.openai.com", "OPENAI_API_KEY"},
    {"claude", "Claude", ApiFamily::anthropic_messages, "/v1", "https://api.anthropic.com", "ANTHROPIC_API_KEY"},
    {"kimi", "Kimi", ApiFamily::chat_completions, "/v1", "https://api.moonshot.ai", "MOONSHOT_API_KEY"},
    {"grok", "Grok", ApiFamily::chat_completions, "/v1", "https://api.x.ai", "XAI_API_KEY"},
    {"gemini", "Gemini", ApiFamily::gemini, "/v1beta", "https://generativelanguage.googleapis.com", "GEMINI_API_KEY"},
    {"openrouter", "OpenRouter", ApiFamily::chat_completions, "/api/v1", "https://openrouter.ai", "OPENROUTER_API_KEY"},
}};

}  // namespace detail

class ApiProvider {
public:
    // Stored in one byte; this order is also the providers' sort order as map keys.
    enum Value : std::uint8_t { openai, claude, kimi, grok, gemini, openrouter };

    // The default (OpenAI) only serves readers that fill a value in place.
    constexpr ApiProvider() : value_(openai) {}
    constexpr ApiProvider(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static constexpr std::array<ApiProvider, 6> all();

    // Exact, case-sensitive match of the six ids ("chatgpt" is no provider).
    static std::optional<ApiProvider> from_id(std::string_view id);
    // "openai", "claude", "kimi", "grok", "gemini", "openrouter": also the JSON spelling.
    constexpr std::string_view id() const { return detail::providers[value_].id; }
    // "OpenAI", "Claude", ...: the name the error messages use.
    constexpr std::string_view display_name() const { return detail::providers[value_].display_name; }
    constexpr ApiFamily family() const { return detail::providers[value_].family; }
    // The path the provider's API base ends in: "/v1", "/v1beta" or "/api/v1".
    constexpr std::string_view base_path() const { return detail::providers[value_].base_path; }
    // The environment variable a key for the provider is read from ("OPENAI_API_KEY", ...).
    constexpr std::string_view key_variable() const { return detail::providers[value_].key_variable; }

    // The model id rule of this provider (OpenRouter ids are vendor "/" model).
    bool valid_model_id(std::string_view model_id) const;
    // Whether a listed model is offered to the user as a text model.
    bool text_model(const nlohmann::json& entry, std::string_view model_id) const;

    // A request to the provider's API base followed by `path`, with the credential's headers; the
    // caller adds its body or query and its time-out.
    http::Request request(const Endpoints& endpoints, http::Method method, std::string_view path,
                          const Credential& credential) const;

private:
    Value value_;
};

constexpr std::array<ApiProvider, 6> ApiProvider::all() {
    return {openai, claude, kimi, grok, gemini, openrouter};
}

// The JSON form of a provider is its id. `expecting` names the value in a refusal; E is
// ApiProvider::Value, or an enumeration of the same values that reads under another name.
template <class E>
constexpr auto provider_ids(std::string_view expecting) {
    std::pair<std::string_view, E> ids[std::size(detail::providers)] = {};
    for (const ApiProvider provider : ApiProvider::all())
        ids[provider] = {provider.id(), static_cast<E>(static_cast<ApiProvider::Value>(provider))};
    return json::enumeration<E>(expecting, ids);
}

constexpr auto json_describe(json::Tag<ApiProvider::Value>) { return provider_ids<ApiProvider::Value>("a provider id"); }

// The API base of every provider: scheme, host and the provider's base path, no trailing "/".
class Endpoints {
public:
    // The providers' public HTTPS APIs.
    static const Endpoints& public_apis();
    // Every provider under one origin such as "http://127.0.0.1:8080", each with its own base
    // path (for fakes in tests).
    static Endpoints under(std::string_view origin);

    const std::string& base(ApiProvider provider) const { return bases_[provider]; }
    void set_base(ApiProvider provider, std::string base) { bases_[provider] = std::move(base); }

private:
    std::array<std::string, 6> bases_;
};

// 1 to 160 bytes of ASCII letters, digits, "-", ".", ":" and "_", a letter or digit first.
bool valid_model_id(std::string_view model_id);

// "/messages" for Claude, "/models/<model>:generateContent" for Gemini, "/chat/completions"
// otherwise. Throws Error("Некорректное название модели") for an id the provider refuses.
std::string completion_path(ApiProvider provider, std::string_view model_id);
// The same for a streamed call: Gemini streams from ":streamGenerateContent?alt=sse".
std::string stream_path(ApiProvider provider, std::string_view model_id);

// How a model request is routed: the Responses API for an OpenAI key or a ChatGPT subscription,
// the provider's own completion API otherwise. The secret always travels beside it.
struct OpenAiKey {
    bool operator==(const OpenAiKey&) const = default;
};
struct ChatGptSubscription {
    bool operator==(const ChatGptSubscription&) const = default;
};
struct ProviderKey {
    ApiProvider provider;  // never OpenAI
    bool operator==(const ProviderKey&) const = default;
};
struct GoogleSignIn {
    std::string project_id;  // the Google Cloud project named as quota project
    bool operator==(const GoogleSignIn&) const = default;
};

using Access = std::variant<OpenAiKey, ChatGptSubscription, ProviderKey, GoogleSignIn>;

// True for the accesses that take the Responses API.
bool uses_responses(const Access& access);
// The provider whose completion API the access reaches: its own for a key, Gemini for a Google
// sign-in, none for the Responses accesses.
std::optional<ApiProvider> completion_provider(const Access& access);
// The credential of a completion-API access with its secret; Bug for a Responses access.
Credential completion_credential(const Access& access, std::string secret);

}  // namespace pellumbrax::ai

namespace pellumbrax::json {

template <>
struct Codec<ai::ApiProvider> {
    using Ids = Codec<ai::ApiProvider::Value>;
    static constexpr std::string_view expecting = Ids::expecting;
    template <class S>
    static void read(S& s, ai::ApiProvider& out) {
        ai::ApiProvider::Value value = ai::ApiProvider::openai;
        Ids::read(s, value);
        out = value;
    }
    template <class W>
    static void write(W& w, ai::ApiProvider provider) {
        Ids::write(w, provider);
    }
};

}  // namespace pellumbrax::json
