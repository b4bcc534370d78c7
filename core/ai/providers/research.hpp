// Web research through the connected provider: each provider's own search facility, read into
// one evidence of notes and cited pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/streaming.hpp"
#include "platform/json/record.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::ai {

struct WebCitation {
    std::string title;  // at most 160 characters
    std::string url;    // normalised, at most 1,024 bytes
    bool operator==(const WebCitation&) const = default;
};

constexpr auto json_describe(json::Tag<WebCitation>) {
    return json::record<WebCitation>("struct WebCitation", json::field("title", &WebCitation::title),
                                     json::field("url", &WebCitation::url));
}

struct WebEvidence {
    std::string notes;                   // at most 12,000 characters
    std::vector<WebCitation> citations;  // at most 16, each address once
    bool operator==(const WebEvidence&) const = default;
};

constexpr auto json_describe(json::Tag<WebEvidence>) {
    return json::record<WebEvidence>("struct WebEvidence", json::field("notes", &WebEvidence::notes),
                                     json::field("citations", &WebEvidence::citations));
}

// An HTTP or HTTPS address with a host and no user information, parsed and normalised.
std::optional<url::Url> web_source_url(std::string_view text);

// Notes and citations of output items in the Responses API's form. Never fails.
WebEvidence web_evidence(const std::vector<nlohmann::json>& items);

// Research on the web for the research input (a JSON object built by the caller). `effort` empty
// means none.
WebEvidence web_research(const Connection& connection, std::string_view model, std::string_view effort,
                         const nlohmann::json& input);

namespace providers {

WebEvidence web_research(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                         const Credential& credential, std::string_view model, std::string_view effort,
                         const nlohmann::json& input, const UsageObserver& observer, std::stop_token stop = {});

}  // namespace providers

}  // namespace pellumbrax::ai
