// The calls of one reply run one after another, finish_research last; their answers go back in
// the order the model issued them.
#include "app/research/loop.hpp"

#include <algorithm>

#include "app/research/validation.hpp"
#include "core/ai/providers/replies.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::research {
namespace {

using Json = nlohmann::json;

constexpr size_t shown_parents = 20;

Json user_message(std::string text) { return {{"content", std::move(text)}, {"role", "user"}}; }

// The message's words (split at white space) joined with single blanks.
std::string collapsed(std::string_view text) {
    std::string out;
    bool gap = false;
    for (size_t at = 0; at < text.size();) {
        const unicode::Decoded d = unicode::decode(text, at);
        if (unicode::is_white_space(d.code_point)) {
            gap = true;
        } else {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(text.substr(at, d.length));
        }
        at += d.length;
    }
    return out;
}

struct Round {
    LoopContext& c;
    IdSet& finished;
    std::optional<std::string>& last_error;
    bool changed = false;
    std::optional<LoopResult> ended;

    ResearchCoverage coverage() const { return c.scope.coverage(c.session.staged, finished); }

    CheckedMap checked(std::vector<StagedCard> cards) const {
        return checked_map(std::move(cards), c.project, c.session.snapshot, c.session.read_ranges, c.base_depth,
                           c.depth_limit, c.folder, c.english);
    }

    Json save(std::string_view arguments) {
        const std::vector<StagedCard> batch = read_draft(arguments);
        if (c.single) c.scope.coverage(batch, finished);
        save_cards(c.session.staged, batch, c.taken_ids, c.single);
        changed = true;
        return coverage().status(c.session.staged.size());
    }

    Json finish(std::string_view arguments) {
        const FinishedBranches request = json::from_text<FinishedBranches>(arguments);
        const IdSet ids(request.completedLeaves.begin(), request.completedLeaves.end());
        const auto staged_id = [&](const std::string& id) {
            return std::any_of(c.session.staged.begin(), c.session.staged.end(),
                               [&](const StagedCard& s) { return s.card.id == id; });
        };
        const auto has_staged_child = [&](const std::string& id) {
            return std::any_of(c.session.staged.begin(), c.session.staged.end(),
                               [&](const StagedCard& s) { return s.parentId == id; });
        };
        for (const std::string& id : ids) {
            const bool branch = std::find(c.scope.branches.begin(), c.scope.branches.end(), id) != c.scope.branches.end();
            if ((branch || staged_id(id)) && !has_staged_child(id) && finished.insert(id).second) changed = true;
        }
        const ResearchCoverage covered = coverage();
        if (covered.pending_branches != 0) return covered.status(c.session.staged.size());
        if (c.session.staged.empty() && !c.empty_map) {
            ended = LoopResult{c.project, static_cast<size_t>(c.base_depth), 0, 0};
            return Json{{"finished", true}};
        }
        CheckedMap map = checked(c.session.staged);
        ended = LoopResult{std::move(map.project), map.depth, c.session.staged.size(), 0};
        return Json{{"finished", true}};
    }

    Json run(const ai::ToolCall& call) {
        if (call.name == "report_progress") return report_progress(c.progress, call.arguments);
        if (call.name == "read_sources") {
            Json answer = c.session.read_sources(json::from_text<ReadSources>(call.arguments));
            c.progress.counts(c.best ? c.best->cards.size() : 0, c.session.read_ranges.size());
            return answer;
        }
        if (call.name == "search_sources" && c.deep && c.folder) {
            const SearchSources request = json::from_text<SearchSources>(call.arguments);
            return c.session.search_sources(request.query, request.pathPrefix);
        }
        if (call.name == "save_cards") return save(call.arguments);
        if (call.name == "finish_research") return finish(call.arguments);
        throw Error("Unknown research tool");
    }

    // After the round: the ready cards validated and merged; an error goes back to the model.
    void check() {
        if (!changed || c.session.staged.empty()) return;
        try {
            const ResearchCoverage covered = coverage();
            std::vector<StagedCard> kept = covered.keep(c.session.staged);
            if (kept.empty()) {
                std::string parents;
                for (size_t i = 0; i < covered.next_parents.size() && i < shown_parents; ++i)
                    parents += (i ? ", " : "") + covered.next_parents[i];
                throw Error("Добавьте не менее двух карточек с одинаковым parentId. Первые ветки: " + parents);
            }
            CheckedMap map = checked(kept);
            if (covered.pending_branches == 0) {
                ended = LoopResult{std::move(map.project), map.depth, kept.size(), 0};
                return;
            }
            if (!c.best || c.best->cards.size() <= kept.size()) {
                const size_t count = kept.size();
                c.best = BestStaged{std::move(kept), covered.pending_branches};
                c.progress.counts(count, c.session.read_ranges.size());
            }
        } catch (const Error& error) {
            c.conversation.push_back(user_message(prompts::render("research_fix_invalid", {{"error", error.what()}})));
            last_error = error.what();
        }
    }
};

std::vector<Json> request_model(LoopContext& c, const std::vector<Json>& tools) {
    const std::chrono::milliseconds left = c.deadline.remaining();
    if (c.deadline.expired() || left.count() == 0) deadline_passed();
    ai::ToolRequest request;
    request.timeout = std::min<std::chrono::milliseconds>(round_timeout, left);
    request.model = c.model_id;
    request.effort = c.effort;
    request.instructions = c.instructions;
    request.input = c.conversation;
    request.tools = tools;
    request.final_tool = "save_cards";
    request.max_output_tokens = round_output_tokens;
    const ai::PreviewStart on_start = [&c] {
        if (c.preview) c.preview->reset();
    };
    const ai::PreviewText on_text = [&c](std::string_view piece) {
        if (c.preview) c.preview->push(piece);
    };
    // Progress reports are shown as soon as their call is complete; the same call runs again with
    // the others and its repeated report is ignored then.
    const ai::CallDone on_call = [&c](const ai::ToolCall& call) {
        if (call.name != "report_progress") return;
        try {
            report_progress(c.progress, call.arguments);
        } catch (const Error&) {
            // Answered when the call runs with the others.
        }
    };
    try {
        std::vector<Json> output = c.model(request, on_start, on_text, on_call);
        if (c.preview) c.preview->flush();
        return output;
    } catch (const Error&) {
        if (c.deadline.expired()) deadline_passed();
        throw;
    }
}

}  // namespace

void deadline_passed() {
    try {
        throw runtime::TimedOut();
    } catch (...) {
        std::throw_with_nested(Error("Время исследования истекло"));
    }
}

Json report_progress(app::Progress& progress, std::string_view arguments) {
    const ReportProgress request = json::from_text<ReportProgress>(arguments);
    const std::string message = collapsed(request.message);
    if (request.percent < 10 || request.percent > 94)
        throw Error(std::string(prompts::text("research_progress_percent")));
    if (message.empty() || unicode::scalar_count(message) > 140)
        throw Error(std::string(prompts::text("research_progress_message")));
    progress.update(request.percent, message);
    return {{"percent", progress.percent}};
}

LoopResult tool_loop(LoopContext& c) {
    IdSet finished;
    std::optional<std::string> last_error;
    for (uint64_t remaining = c.rounds; remaining >= 1; --remaining) {
        last_error.reset();
        const bool final_stage = remaining <= 2 && (!c.deep || remaining < c.rounds || c.rounds == 1);
        if (final_stage) {
            c.progress.update(95, "Модель собирает новые карточки");
            if (!c.best)
                c.conversation.push_back(
                    user_message(std::string(prompts::text(c.single ? "research_stage_single" : "research_stage_now"))));
        }
        const std::vector<Json> output = request_model(c, final_stage ? c.final_tools : c.all_tools);

        std::vector<ai::ToolCall> calls;
        std::vector<std::string> issued;  // call ids in the reply's order
        for (const Json& item : output) {
            if (!item.is_object() || item.value("type", "") != "function_call") continue;
            try {
                calls.push_back(ai::read_tool_call(item));
            } catch (const Error&) {
                std::throw_with_nested(Error("Модель вернула некорректный вызов инструмента"));
            }
            issued.push_back(calls.back().call_id);
        }
        if (calls.empty()) throw Error("Модель завершила шаг без вызова инструментов");
        std::stable_partition(calls.begin(), calls.end(), [](const ai::ToolCall& call) { return call.name != "finish_research"; });

        Round round{c, finished, last_error, false, std::nullopt};
        std::vector<std::pair<std::string, Json>> answers;
        for (const ai::ToolCall& call : calls) {
            Json answer;
            try {
                answer = round.run(call);
            } catch (const Error& error) {
                answer = {{"error", error.what()}};
                last_error = error.what();
            }
            if (round.ended) return std::move(*round.ended);
            answers.emplace_back(call.call_id, std::move(answer));
        }
        const auto position = [&](const std::string& id) -> ptrdiff_t {
            const auto found = std::find(issued.begin(), issued.end(), id);
            return found == issued.end() ? -1 : found - issued.begin();
        };
        std::stable_sort(answers.begin(), answers.end(),
                         [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
        c.conversation.insert(c.conversation.end(), output.begin(), output.end());
        for (auto& [id, answer] : answers)
            c.conversation.push_back({{"call_id", id}, {"output", json::dump(answer)}, {"type", "function_call_output"}});

        round.check();
        if (round.ended) return std::move(*round.ended);
    }
    if (last_error)
        throw Error("За " + std::to_string(c.rounds) + " шагов не удалось сохранить новые карточки. Ошибка проверки: " +
                    *last_error);
    throw Error("За " + std::to_string(c.rounds) + " шагов модель прочитала " +
                std::to_string(c.session.read_ranges.size()) + " файлов и не предложила новых карточек для сохранения.");
}

}  // namespace pellumbrax::research
