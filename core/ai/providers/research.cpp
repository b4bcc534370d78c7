// Web research through each provider's own search facility, and the reading of its answer into
// one evidence of notes and cited pages.
#include "core/ai/providers/research.hpp"

#include <set>

#include "core/ai/providers/bodies.hpp"
#include "core/ai/providers/call.hpp"
#include "core/ai/providers/replies.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::ai {

namespace {

using namespace std::chrono_literals;

constexpr auto research_timeout = 240s;
constexpr std::uint32_t research_output_tokens = 5000;

// A value without a "type", or one that is not an object, gives false, so callers can pass any
// element of a reply.
bool is_type(const nlohmann::json& value, std::string_view type) {
    const auto& found = member(value, "type");
    return found.is_string() && found.get_ref<const std::string&>() == type;
}

// The research input as the one user message of a model request.
nlohmann::json user_message(const nlohmann::json& input) {
    // The whole input is sent as JSON text in a single string, not as nested content.
    return {{"role", "user"}, {"content", json::dump(input)}};
}

// Takes both values as found, even null. `web_evidence` later drops a citation whose url is not a
// string and shows the address where the title is missing.
nlohmann::json citation(const nlohmann::json& url, const nlohmann::json& title) {
    return {{"type", "url_citation"}, {"url", url}, {"title", title}};
}

// Wraps text and citations in the form `web_evidence` reads, so that replies of other shapes go
// through the same limits and the same removal of duplicates. The item needs no "type" of its own,
// since only its content is looked at.
nlohmann::json output_item(std::string text, nlohmann::json annotations) {
    return {{"content", nlohmann::json::array({{{"type", "output_text"},
                                                {"text", std::move(text)},
                                                {"annotations", std::move(annotations)}}})}};
}

// Cuts by Unicode scalars, so a multi-byte character is never split in the middle.
std::string truncated(std::string_view text, std::size_t characters) {
    return std::string(unicode::take_scalars(text, characters));
}

bool has_content(const nlohmann::json& value) {
    return value.is_string() && !unicode::trim(value.get_ref<const std::string&>()).empty();
}

// Here no model writes the notes: the query is put together from the input, the search results are
// fetched, and notes and citations are built from them directly.
WebEvidence kimi_search(const http::Client& client, const Endpoints& endpoints, const Credential& credential,
                        const nlohmann::json& input, const UsageObserver& observer, std::stop_token stop) {
    std::string query;
    // The order matters, because the query is cut at 400 characters: a long topic or selection
    // pushes out the question, which comes last. Blank or missing members add no space.
    for (const char* key : {"topic", "focus", "selection", "question"}) {
        const auto& value = member(input, key);
        if (!has_content(value)) continue;
        if (!query.empty()) query.push_back(' ');
        query += value.get_ref<const std::string&>();
    }
    query = truncated(query, 400);
    // Thrown before anything is sent, when none of the four members has content.
    if (query.empty()) throw Error("Укажите тему поиска");
    const nlohmann::json body = {{"text_query", query}, {"limit", 5}, {"timeout_seconds", 30}};
    // The 40s given here exceeds the 30 seconds named in the body, leaving time for the reply to
    // arrive.
    const auto reply =
        post(client, endpoints, ApiProvider::kimi, credential, "/tools/search_pro", body, 40s, observer, stop);
    const auto& results = member(reply, "search_results");
    std::string notes;
    nlohmann::json annotations = nlohmann::json::array();
    if (results.is_array()) {
        std::size_t seen = 0;
        for (const auto& entry : results) {
            // Counts every entry looked at, not just those used: if two of the first five are
            // skipped, at most three notes result, even when more entries follow.
            if (seen++ == 5) break;
            const auto& title = member(entry, "title");
            const auto& address = member(entry, "url");
            if (!title.is_string() || !address.is_string()) continue;
            const auto source = web_source_url(address.get_ref<const std::string&>());
            // Skipped before any text is gathered, so a page that cannot be cited leaves no note
            // either.
            if (!source) continue;
            std::string text;
            const auto& chunks = member(entry, "chunks");
            if (chunks.is_array()) {
                std::size_t taken = 0;
                for (const auto& chunk : chunks) {
                    const auto& piece = member(chunk, "text");
                    // Takes the first three chunks that have a text; chunks without one do not use
                    // up a place.
                    if (!piece.is_string() || taken == 3) continue;
                    if (taken++ > 0) text.push_back('\n');
                    text += piece.get_ref<const std::string&>();
                }
            }
            // The snippet is only a fallback for entries whose chunks gave no text.
            if (text.empty() && member(entry, "snippet").is_string()) text = member(entry, "snippet").get<std::string>();
            // Limits each page so that one long result cannot crowd out the others: five pages
            // give at most 10000 characters besides their titles, against the 12000 `web_evidence`
            // keeps.
            text = truncated(text, 2000);
            if (!notes.empty()) notes += "\n\n";
            notes += title.get_ref<const std::string&>() + "\n" + text;
            // Cites the parsed form of the address, the same text `web_evidence` compares when it
            // looks for duplicates.
            annotations.push_back(citation(source->text(), title));
        }
    }
    return web_evidence({output_item(std::move(notes), std::move(annotations))});
}

// Called only for Claude, Gemini and OpenRouter, so the default branch stands for OpenRouter. Grok
// names its tool in its own request, and Kimi uses a search call instead.
nlohmann::json research_tool(ApiProvider provider) {
    switch (provider) {
        case ApiProvider::claude: return {{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}};
        case ApiProvider::gemini: return {{"googleSearch", nlohmann::json::object()}};
        default: return {{"type", "openrouter:web_search"}};
    }
}

// The reply's cited pages in the Responses API's annotation form.
nlohmann::json reply_annotations(ApiProvider provider, const nlohmann::json& reply) {
    // Collects without filtering addresses or duplicates; `web_evidence` does both.
    nlohmann::json annotations = nlohmann::json::array();
    if (provider == ApiProvider::gemini) {
        const auto& chunks = member(member(first(reply, "candidates"), "groundingMetadata"), "groundingChunks");
        if (chunks.is_array()) {
            for (const auto& chunk : chunks) {
                const auto& web = member(chunk, "web");
                // A chunk without "web" gives a citation with a null url, which is dropped later.
                annotations.push_back(citation(member(web, "uri"), member(web, "title")));
            }
        }
    } else if (provider == ApiProvider::openrouter) {
        const auto& list = member(member(first(reply, "choices"), "message"), "annotations");
        if (list.is_array()) {
            for (const auto& annotation : list) {
                if (!is_type(annotation, "url_citation")) continue;
                // OpenRouter nests the page in a member named like the type, so it is lifted one
                // level to match the flat form.
                const auto& cited = member(annotation, "url_citation");
                annotations.push_back(citation(member(cited, "url"), member(cited, "title")));
            }
        }
    } else {
        const auto& blocks = member(reply, "content");
        if (blocks.is_array()) {
            for (const auto& block : blocks) {
                // Claude attaches citations to single text blocks, so one page cited in three
                // blocks is added three times here and kept once in the evidence.
                const auto& citations = member(block, "citations");
                if (!citations.is_array()) continue;
                for (const auto& cited : citations) {
                    if (is_type(cited, "web_search_result_location"))
                        annotations.push_back(citation(member(cited, "url"), member(cited, "title")));
                }
            }
        }
    }
    return annotations;
}

}  // namespace

std::optional<url::Url> web_source_url(std::string_view text) {
    try {
        // Parsing normalises the address, and its failure is caught below, so a malformed address
        // from a reply is skipped and does not end the research.
        url::Url parsed = url::Url::parse(text);
        if (parsed.scheme() != "http" && parsed.scheme() != "https") return std::nullopt;
        // Refuses addresses with a user name or password in them, and those without a host.
        if (!parsed.host() || !parsed.username().empty() || !parsed.password().empty()) return std::nullopt;
        return parsed;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The common last step for every provider: walks the items in order, joins their texts into the
// notes and gathers the citations. Items, parts and annotations of another shape are passed over,
// so an empty list gives empty evidence.
WebEvidence web_evidence(const std::vector<nlohmann::json>& items) {
    WebEvidence evidence;
    // Shared by all items, so a page cited in two of them is still listed once, at its first
    // mention and with that title.
    std::set<std::string> taken;
    for (const auto& item : items) {
        const auto& content = member(item, "content");
        if (!content.is_array()) continue;
        for (const auto& part : content) {
            if (!is_type(part, "output_text")) continue;
            const auto& text = member(part, "text");
            if (text.is_string()) {
                if (!evidence.notes.empty()) evidence.notes.push_back('\n');
                evidence.notes += text.get_ref<const std::string&>();
            }
            const auto& annotations = member(part, "annotations");
            if (!annotations.is_array()) continue;
            for (const auto& annotation : annotations) {
                // Once 16 pages are held, later citations are ignored, but the loops go on so that
                // the remaining texts still reach the notes.
                if (!is_type(annotation, "url_citation") || evidence.citations.size() >= 16) continue;
                const auto& address = member(annotation, "url");
                if (!address.is_string()) continue;
                const auto source = web_source_url(address.get_ref<const std::string&>());
                if (!source) continue;
                std::string normalised = source->text();
                // The length is tested before the insert, so an overlong address is not recorded.
                // `insert` gives false in `second` for an address already held.
                if (normalised.size() > 1024 || !taken.insert(normalised).second) continue;
                const auto& title = member(annotation, "title");
                // A blank or missing title is replaced by the address, so a page is not shown
                // without a name.
                const std::string shown = has_content(title) ? title.get<std::string>() : normalised;
                evidence.citations.push_back({truncated(shown, 160), std::move(normalised)});
            }
        }
    }
    // Cut once at the end, so the limit applies to all the texts together.
    evidence.notes = truncated(evidence.notes, 12000);
    return evidence;
}

// Picks the route by the kind of access: connections that use the Responses API stream their
// answer here, the others go to `providers::web_research`.
WebEvidence web_research(const Connection& connection, std::string_view model, std::string_view effort,
                         const nlohmann::json& input) {
    if (!uses_responses(connection.access)) {
        // The dereference relies on `completion_provider` giving a provider for every access that
        // does not use responses.
        return providers::web_research(connection.client, connection.endpoints, *completion_provider(connection.access),
                                       completion_credential(connection.access, std::string(connection.secret)), model,
                                       effort, input, connection.observer, connection.stop);
    }
    nlohmann::json body = request_body(connection.access, model, effort, prompts::text("web_research"),
                                       nlohmann::json::array({user_message(input)}), research_output_tokens);
    body["tools"] = nlohmann::json::array({{{"type", "web_search"}}});
    // Makes the model call the tool, so that it cannot answer from memory without searching.
    body["tool_choice"] = "required";
    // The limit on tool calls is left out of the body for a ChatGPT subscription.
    if (!std::holds_alternative<ChatGptSubscription>(connection.access)) body["max_tool_calls"] = 12;
    return web_evidence(stream_response(connection, body, research_timeout, {}));
}

namespace providers {

WebEvidence web_research(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                         const Credential& credential, std::string_view model, std::string_view effort,
                         const nlohmann::json& input, const UsageObserver& observer, std::stop_token stop) {
    // Three ways lead to the same evidence: Kimi's plain search, Grok's output items, which
    // already have the expected form, and for the rest a completion request with a search tool
    // added.
    switch (provider) {
        case ApiProvider::kimi: return kimi_search(client, endpoints, credential, input, observer, stop);
        case ApiProvider::grok: {
            nlohmann::json body = {
                {"model", model},
                {"store", false},
                {"tools", nlohmann::json::array({{{"type", "web_search"}}})},
                {"input", nlohmann::json::array({{{"role", "system"}, {"content", prompts::text("web_research")}},
                                                 user_message(input)})},
            };
            // Left out when no effort is given, so that no empty value is sent.
            if (!effort.empty()) body["reasoning"] = {{"effort", effort}};
            const auto reply =
                post(client, endpoints, provider, credential, "/responses", body, research_timeout, observer, stop);
            const auto& output = member(reply, "output");
            // An output that is missing or not an array becomes an empty list, which ends in empty
            // evidence and not an error.
            return web_evidence(output.is_array() ? std::vector<nlohmann::json>(output.begin(), output.end())
                                                  : std::vector<nlohmann::json>());
        }
        case ApiProvider::claude:
        case ApiProvider::gemini:
        case ApiProvider::openrouter: {
            const std::string path = completion_path(provider, model);
            nlohmann::json body = completion_body(provider, model, effort, prompts::text("web_research"),
                                                  {user_message(input)}, research_output_tokens);
            body["tools"] = nlohmann::json::array({research_tool(provider)});
            const auto reply = post(client, endpoints, provider, credential, path, body, research_timeout, observer, stop);
            // Text and citations are read from the reply separately and joined into one item, so
            // the link between a sentence and its source is not kept.
            return web_evidence({output_item(text_output(provider, reply), reply_annotations(provider, reply))});
        }
        // Leaves the switch for the error below, as OpenAI has no search on this route.
        case ApiProvider::openai: break;
    }
    throw Error("Веб-поиск недоступен для этого подключения");
}

}  // namespace providers

}  // namespace pellumbrax::ai
