// Provider queries that are not model calls: the list of a provider's text models and the
// balance or budget of the account behind a key.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/ai/providers/provider.hpp"
#include "core/ai/providers/usage.hpp"
#include "core/ai/reasoning/profile.hpp"
#include "platform/http/client.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::ai {

struct ApiModel {
    std::string slug;          // the id the provider's API takes
    std::string display_name;  // at most 160 characters
    ReasoningProfile reasoning;
    bool operator==(const ApiModel&) const = default;
};

// The provider's text models, every page of the listing; Claude, Gemini and OpenRouter in the
// provider's order, the others by id, highest first.
std::vector<ApiModel> list_models(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                                  const Credential& credential, std::stop_token stop = {});

// Kimi's balance or OpenRouter's key budget; none for other providers and for replies without
// the expected members.
std::optional<AccountUsage> account_usage(const http::Client& client, const Endpoints& endpoints,
                                          ApiProvider provider, const Credential& credential,
                                          std::stop_token stop = {});

}  // namespace pellumbrax::ai

namespace pellumbrax::json {

// Written as slug, displayName, reasoning. Read from an object whose name may also be spelled
// "display_name" (its absence names that field) and whose reasoning may be absent (the empty
// profile), or from the three values as an array.
template <>
struct Codec<ai::ApiModel> {
    static constexpr std::string_view expecting = "struct ApiModel";

    template <class S>
    static void read(S& s, ai::ApiModel& out) {
        const Kind kind = s.peek_kind();
        if (kind == Kind::object) {
            bool slug = false, name = false, reasoning = false;
            s.read_object(expecting, [&](std::string_view key, auto& sub) {
                bool* seen = key == "slug" ? &slug
                             : key == "displayName" || key == "display_name" ? &name
                             : key == "reasoning" ? &reasoning : nullptr;
                if (!seen) return sub.skip();
                if (*seen) sub.fail_key(duplicate_field(key == "displayName" ? "display_name" : key));
                *seen = true;
                if (seen == &slug) Codec<std::string>::read(sub, out.slug);
                else if (seen == &name) Codec<std::string>::read(sub, out.display_name);
                else Codec<ai::ReasoningProfile>::read(sub, out.reasoning);
            });
            if (!slug) s.fail(missing_field("slug"));
            if (!name) s.fail(missing_field("display_name"));
        } else if (kind == Kind::array) {
            std::size_t count = 0;
            s.read_array(expecting, [&](std::size_t i, auto& sub) {
                count = i + 1;
                if (i == 0) Codec<std::string>::read(sub, out.slug);
                else if (i == 1) Codec<std::string>::read(sub, out.display_name);
                else if (i == 2) Codec<ai::ReasoningProfile>::read(sub, out.reasoning);
                else sub.skip();
            });
            if (count > 3) s.fail(invalid_length(count, "fewer elements in array"));
            if (count < 2) s.fail(invalid_length(count, "struct ApiModel with 3 elements"));
        } else {
            s.fail_type(expecting);
        }
    }

    template <class W>
    static void write(W& w, const ai::ApiModel& model) {
        w.object_begin();
        w.declared_member("slug");
        w.string(model.slug);
        w.declared_member("displayName");
        w.string(model.display_name);
        w.declared_member("reasoning");
        Codec<ai::ReasoningProfile>::write(w, model.reasoning);
        w.object_end();
    }
};

}  // namespace pellumbrax::json
