// Web evidence for deep research: one web search through the active connection, and the model's
// citation markers ("{{web:N}}") turned into numbered links to the cited pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/research.hpp"
#include "core/model/records.hpp"

namespace pellumbrax::research {

// Longest card body, in Unicode scalar values, that links or a sources line may grow it to.
inline constexpr size_t max_cited_body = 12000;

// One web search for the search context through the connection. Nothing when the search fails or
// finds no usable evidence (blank notes or no citation); only the provider's "message too long"
// refusal is passed on, since a smaller request would be needed anyway.
std::optional<ai::WebEvidence> collect_web_evidence(const ai::Connection& connection, std::string_view model,
                                                    std::string_view effort, const nlohmann::json& context);

// Replaces every well-formed marker of the body with its citation's link, or drops it when the
// number names no citation or the link would take the body past 12,000 characters. Malformed
// markers stay as written. True when at least one link was inserted.
bool link_citations(std::string& body, const ai::WebEvidence& evidence);

// Links the markers of every card; when none received a link, the first card gets a line naming the
// first four sources, if it fits.
void apply_web_citations(const ai::WebEvidence& evidence, const std::vector<model::Card*>& cards, bool english);

}  // namespace pellumbrax::research
