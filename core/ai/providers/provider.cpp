// The fixed table of model providers and what follows from it: names, API families and bases,
// model id rules, and how one request is addressed and authorised.
#include "core/ai/providers/provider.hpp"

#include <algorithm>

#include "platform/error/error.hpp"

namespace pellumbrax::ai {

namespace {

// The explicit ranges do not depend on the locale and accept negative char values, which
// std::isalnum does not. Bytes of non-ASCII letters fall outside them.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Matches a word anywhere in the text and is case-sensitive: "image" is found in "grok-2-image".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Whether a member of the entry is an array holding that string.
bool lists(const nlohmann::json& array, std::string_view word) {
    // A bare string equal to the word is no match. Elements of other types are skipped before
    // get_ref, which would throw on them.
    if (!array.is_array()) return false;
    return std::any_of(array.begin(), array.end(), [&](const nlohmann::json& element) {
        return element.is_string() && element.get_ref<const std::string&>() == word;
    });
}

// Returns a shared static null for a missing key or a value that is no object, so lookups can be
// chained without checks between them. A found member is a reference into value and lives only as
// long as value does.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
    static const nlohmann::json null;
    if (!value.is_object()) return null;
    const auto it = value.find(key);
    return it == value.end() ? null : *it;
}

}  // namespace

std::optional<ApiProvider> ApiProvider::from_id(std::string_view id) {
    for (const ApiProvider provider : all()) {
        if (provider.id() == id) return provider;
    }
    return std::nullopt;
}

bool valid_model_id(std::string_view model_id) {
    // The empty test has to come first, since front() on an empty view is undefined.
    if (model_id.empty() || model_id.size() > 160 || !is_ascii_alnum(model_id.front())) return false;
    // Because "/", "?" and spaces are refused, an accepted id stays a single segment in the Gemini
    // path that completion_path builds.
    return std::all_of(model_id.begin(), model_id.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

bool ApiProvider::valid_model_id(std::string_view model_id) const {
    // The ai:: prefix is required: without it the name would resolve to this member function.
    if (value_ != openrouter) return ai::valid_model_id(model_id);
    // The limit covers the whole id with its slash, so 80 + 1 + 80 = 161 bytes is refused although
    // each half would pass.
    if (model_id.size() > 160) return false;
    const auto slash = model_id.find('/');
    if (slash == std::string_view::npos) return false;
    // The split is at the first slash. "a/b/c" becomes "a" and "b/c", and the second half fails on
    // its own slash; an empty half fails too.
    return ai::valid_model_id(model_id.substr(0, slash)) && ai::valid_model_id(model_id.substr(slash + 1));
}

bool ApiProvider::text_model(const nlohmann::json& entry, std::string_view model_id) const {
    switch (value_) {
        case openai: {
            // Accepts "gpt-" ids and "o" followed by a digit, so "o3" passes while
            // "omni-moderation" and "o" do not. The size test protects the index.
            const bool chat = model_id.starts_with("gpt-") ||
                              (model_id.size() >= 2 && model_id[0] == 'o' && model_id[1] >= '0' && model_id[1] <= '9');
            return chat && !contains_any(model_id, {"audio", "realtime", "tts", "transcribe", "image", "deep-research"});
        }
        case grok:
            return !contains_any(model_id, {"imagine", "image", "voice", "video"});
        case gemini:
            // Expects the id without its "models/" prefix; with the prefix, the first test fails.
            return model_id.starts_with("gemini-") &&
                   !contains_any(model_id, {"image", "audio", "tts", "robotics", "computer-use"}) &&
                   lists(member(entry, "supportedGenerationMethods"), "generateContent");
        case openrouter:
            // When architecture is missing, the inner member call gives null and the outer one
            // null again, so the entry is refused without an exception.
            return lists(member(member(entry, "architecture"), "output_modalities"), "text") &&
                   lists(member(entry, "supported_parameters"), "tools");
        case claude:
        // Accepts the model without looking at the entry or the id.
        case kimi:
            return true;
    }
    // Reached only if value_ holds none of the six enumerators.
    return false;
}

http::Request ApiProvider::request(const Endpoints& endpoints, http::Method method, std::string_view path,
                                   const Credential& credential) const {
    // Plain concatenation: the base has no trailing slash, so path has to begin with one, as in
    // "/v1" + "/models".
    http::Request request(method, endpoints.base(*this) + std::string(path));
    if (const auto* key = std::get_if<ApiKey>(&credential)) {
        // Keys in their own headers are kept out of debug output like bearer tokens.
        switch (value_) {
            case claude:
                request.header("x-api-key", key->key, http::Sensitive::yes);
                request.header("anthropic-version", "2023-06-01");
                break;
            case gemini:
                request.header("x-goog-api-key", key->key, http::Sensitive::yes);
                break;
            case openrouter:
                request.bearer(key->key);
                request.header("X-OpenRouter-Title", "Pellumbrax");
                break;
            case openai:
            case kimi:
            case grok:
                request.bearer(key->key);
                break;
        }
    } else if (value_ == gemini) {
        // A Google sign-in only ever addresses Gemini; with another provider it adds nothing.
        const auto& google = std::get<GoogleToken>(credential);
        request.bearer(google.access_token);
        request.header("x-goog-user-project", google.project_id);
    }
    return request;
}

const Endpoints& Endpoints::public_apis() {
    // Built once on first use and shared by reference from then on.
    static const Endpoints endpoints = [] {
        Endpoints made;
        for (const ApiProvider provider : ApiProvider::all()) {
            // The provider converts to its enum value and serves as the index, which is right only
            // while the table rows keep the enum's order.
            made.bases_[provider] = std::string(detail::providers[provider].public_origin) + std::string(provider.base_path());
        }
        return made;
    }();
    return endpoints;
}

// The origin must not end in "/", because each base path starts with one.
Endpoints Endpoints::under(std::string_view origin) {
    Endpoints made;
    for (const ApiProvider provider : ApiProvider::all()) {
        made.bases_[provider] = std::string(origin) + std::string(provider.base_path());
    }
    return made;
}

std::string completion_path(ApiProvider provider, std::string_view model_id) {
    // The id is checked for every provider, even where it does not appear in the path.
    if (!provider.valid_model_id(model_id)) throw Error("Некорректное название модели");
    switch (provider) {
        case ApiProvider::claude: return "/messages";
        case ApiProvider::gemini: return "/models/" + std::string(model_id) + ":generateContent";
        default: return "/chat/completions";
    }
}

std::string stream_path(ApiProvider provider, std::string_view model_id) {
    std::string path = completion_path(provider, model_id);
    if (provider == ApiProvider::gemini) {
        // Cuts the suffix by its length, without comparing it, so this literal has to stay the
        // same as the ending completion_path appends for Gemini.
        path.resize(path.size() - std::string_view(":generateContent").size());
        // The path now carries a query, so a further parameter has to be joined with "&".
        path += ":streamGenerateContent?alt=sse";
    }
    return path;
}

bool uses_responses(const Access& access) {
    return std::holds_alternative<OpenAiKey>(access) || std::holds_alternative<ChatGptSubscription>(access);
}

std::optional<ApiProvider> completion_provider(const Access& access) {
    if (const auto* key = std::get_if<ProviderKey>(&access)) return key->provider;
    if (std::holds_alternative<GoogleSignIn>(access)) return ApiProvider::gemini;
    return std::nullopt;
}

Credential completion_credential(const Access& access, std::string secret) {
    // The secret is moved into the credential, while the project id below is copied because access
    // is const.
    if (std::holds_alternative<ProviderKey>(access)) return ApiKey{std::move(secret)};
    if (const auto* google = std::get_if<GoogleSignIn>(&access)) {
        return GoogleToken{std::move(secret), google->project_id};
    }
    // Reached by exactly the accesses for which uses_responses is true, so callers have to branch
    // on that first.
    throw Bug("a Responses access has no completion credential");
}

}  // namespace pellumbrax::ai
