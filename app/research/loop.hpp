// The research tool loop: rounds of one tool-calling model reply each, its calls run in a fixed
// order and answered, and the staged cards checked after every round; the best validated batch is
// kept so that the run can still save it when the loop ends without success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/generation/answer_preview.hpp"
#include "app/progress.hpp"
#include "app/research/scope.hpp"
#include "app/research/sources.hpp"
#include "app/research/staging.hpp"
#include "core/ai/providers/bodies.hpp"
#include "core/ai/providers/streaming.hpp"
#include "core/model/records.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::research {

inline constexpr std::chrono::seconds round_timeout{150};
inline constexpr uint32_t round_output_tokens = 16000;

struct ReportProgress {
    uint8_t percent = 0;
    std::string message;
};

constexpr auto json_describe(json::Tag<ReportProgress>) {
    return json::record<ReportProgress>("struct ReportProgress", json::field("percent", &ReportProgress::percent),
                                        json::field("message", &ReportProgress::message))
        .deny_unknown();
}

struct FinishedBranches {
    std::vector<std::string> completedLeaves;
};

constexpr auto json_describe(json::Tag<FinishedBranches>) {
    return json::record<FinishedBranches>("struct FinishedBranches",
                                          json::field("completedLeaves", &FinishedBranches::completedLeaves));
}

// The largest staged set validated so far, with its pending-branch count.
struct BestStaged {
    std::vector<StagedCard> cards;
    uint64_t pending = 0;
};

// One tool-calling model request of the run's connection: the reply's output items.
using ModelStep = std::function<std::vector<nlohmann::json>(const ai::ToolRequest&, const ai::PreviewStart&,
                                                           const ai::PreviewText&, const ai::CallDone&)>;

// What the run hands the loop; the loop changes the conversation, the session, `best` and the
// progress.
struct LoopContext {
    uint64_t rounds = 10;
    bool deep = false;
    bool single = false;
    bool empty_map = false;
    bool english = false;
    app::Progress& progress;
    std::optional<BestStaged>& best;
    std::vector<nlohmann::json>& conversation;
    ModelStep model;
    std::string model_id;
    std::string effort;
    std::string instructions;
    std::vector<nlohmann::json> final_tools;
    std::vector<nlohmann::json> all_tools;
    app::AnswerPreview* preview = nullptr;
    ResearchSession& session;
    std::optional<std::filesystem::path> folder;
    const ResearchScope& scope;
    const IdSet& taken_ids;
    const model::Project& project;
    uint64_t base_depth = 0;
    uint64_t depth_limit = 1;
    runtime::Deadline deadline = runtime::Deadline::never();
};

struct LoopResult {
    model::Project project;
    size_t depth = 1;
    size_t staged = 0;
    uint64_t pending = 0;
};

// The failure of a run whose deadline passed: "Время исследования истекло", the timer's elapsed
// error as its cause.
[[noreturn]] void deadline_passed();

// The tool report_progress: {"percent": the reporter's percent after the update}.
nlohmann::json report_progress(app::Progress& progress, std::string_view arguments);

// Runs the rounds. Fails with the model request's error, "Модель вернула некорректный вызов
// инструмента", "Модель завершила шаг без вызова инструментов", the exhaustion messages, or the
// deadline's failure once it has passed.
LoopResult tool_loop(LoopContext& context);

}  // namespace pellumbrax::research
