// One research run: a request about a stored project turned into new cards with cited sources,
// written by the model through the research tools under a 300-second deadline and saved once;
// and the same run growing the branch below a saved main answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/language.hpp"
#include "app/progress.hpp"
#include "core/ai/providers/provider.hpp"
#include "core/ai/providers/usage.hpp"
#include "core/store/store.hpp"
#include "platform/http/client.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::research {

inline constexpr std::chrono::seconds run_deadline{300};

// The research request, the command's `input`.
struct Options {
    uint64_t depth = 1;
    std::optional<std::string> question;
    std::optional<std::string> cardId;
    std::optional<std::string> folderId;
    bool wider = false;
    bool deepResearch = false;
    bool expandAnswer = false;
    app::Language language = app::Language::ru;
};

constexpr auto json_describe(json::Tag<Options>) {
    return json::record<Options>(
        "struct Options", json::field("depth", &Options::depth, json::defaulted),
        json::field("question", &Options::question), json::field("cardId", &Options::cardId),
        json::field("folderId", &Options::folderId), json::field("wider", &Options::wider, json::defaulted),
        json::field("deepResearch", &Options::deepResearch, json::defaulted),
        json::field("expandAnswer", &Options::expandAnswer, json::defaulted),
        json::field("language", &Options::language, json::defaulted));
}

struct ResearchResult {
    store::StoredProject project;
    uint64_t indexedFiles = 0;
    uint64_t indexedCards = 0;
    uint64_t depth = 1;
    std::string model;
    std::string effort;
    std::optional<std::string> focusId;
    uint64_t pendingBranches = 0;
    bool webSearchUnavailable = false;
    std::optional<std::string> expansionError;  // written only when present
};

constexpr auto json_describe(json::Tag<ResearchResult>) {
    return json::record<ResearchResult>(
        "struct ResearchResult", json::field("project", &ResearchResult::project),
        json::field("indexedFiles", &ResearchResult::indexedFiles),
        json::field("indexedCards", &ResearchResult::indexedCards), json::field("depth", &ResearchResult::depth),
        json::field("model", &ResearchResult::model), json::field("effort", &ResearchResult::effort),
        json::field("focusId", &ResearchResult::focusId, json::write_null),
        json::field("pendingBranches", &ResearchResult::pendingBranches),
        json::field("webSearchUnavailable", &ResearchResult::webSearchUnavailable),
        json::field("expansionError", &ResearchResult::expansionError));
}

// The secret of the active connection and how a request with it is routed.
struct RunAccess {
    std::string secret;
    ai::Access access;
};

// What a run needs of the application.
struct Services {
    const store::Store& store;
    const http::Client& client;
    const ai::Endpoints& endpoints;
    // "Подключите AI в настройках" when no AI is connected.
    std::function<RunAccess(const store::Preferences&)> model_access;
    std::function<std::string(std::string_view provider, std::string_view model, std::string_view requested)>
        model_effort;
    std::function<ai::UsageObserver(std::string_view secret)> observe_usage;
    std::function<void(std::string_view project_id)> set_last_project;
    std::chrono::milliseconds deadline = run_deadline;  // of the tool loop; tests shorten it
};

// One run; saves nothing before its one save at the end. The preview channel, when given, shows
// the answer of a single-card run as it streams. `saved`, when given, receives the project as
// soon as it is saved, so that a caller still has it when a later step fails.
ResearchResult research(const Services& services, store::StoredProject stored, const Options& options,
                        app::Progress& progress, const runtime::Channel* preview,
                        std::optional<store::StoredProject>* saved = nullptr);

// A run that grows the branch below the main answer `parent_id` by `depth` levels.
ResearchResult expand_answer(const Services& services, store::StoredProject stored, std::string parent_id,
                             uint64_t depth, bool deep_research, app::Language language, app::Progress& progress,
                             std::optional<store::StoredProject>* saved = nullptr);

}  // namespace pellumbrax::research
