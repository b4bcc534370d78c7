// The five research tools as the model sees them: their declarations in a neutral form, and the
// list fitted to the access through which the model is reached.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/provider.hpp"

namespace pellumbrax::research {

// report_progress, read_sources, save_cards, finish_research, and search_sources when
// `with_search`; `single` gives save_cards its single-card description. Each declaration is a
// strict function tool: {"type", "name", "description", "strict", "parameters"}.
std::vector<nlohmann::json> research_tools(bool with_search, bool single);

// The ChatGPT subscription takes the list as one namespace tool; every other access the list as
// it is (the AI layer converts it to the provider's form).
std::vector<nlohmann::json> provider_tools(const std::vector<nlohmann::json>& tools, const ai::Access& access);

}  // namespace pellumbrax::research
