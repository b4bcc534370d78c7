// Phase one (context, model request, placement, save) ends with one save; the expansion runs
// afterwards and its failure leaves that save in place.
#include "app/generation/study.hpp"

#include "app/generation/answer_preview.hpp"
#include "app/generation/placement.hpp"
#include "app/prompt.hpp"
#include "core/ai/reasoning/effort.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/model/study_graph.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/write.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::topic {

namespace {
constexpr std::size_t max_selection_chars = 1200;
constexpr std::chrono::seconds study_timeout{160};
}  // namespace

TopicResult study(const StudyServices& services, store::StoredProject stored, const TopicInput& input,
                  const runtime::Channel* on_progress, const runtime::Channel* on_preview) {
    const bool english = input.language == Language::en;
    const std::optional<std::string> question = user_text(input.question);
    const std::string selection(unicode::trim(input.selection));
    if (input.depth < 1 || input.depth > 10) throw Error("Глубина должна быть от 1 до 10");
    const StudyMode mode = study_mode(question.has_value(), !selection.empty(), input.depth);
    if (input.direction == Direction::start && !question) throw Error("Введите вопрос по теме проекта");
    if (unicode::scalar_count(selection) > max_selection_chars) throw Error("Сократите вопрос или выделение");
    if (!stored.folders.empty() && !stored.project.topic) throw Error("Этот проект привязан к исходникам");

    Progress progress;
    progress.channel = on_progress;
    progress.hi = mode.expansion ? 40 : 100;
    progress.update(8, "Подготавливаем контекст темы");

    model::Project& project = stored.project;
    const model::StudyGraph graph(project, true);
    const model::Card& target = container(project, graph, input.cardId, input.direction);
    const model::Card* anchor = project.card(input.cardId);
    if (anchor == nullptr) throw Error("Карточка не найдена");
    const bool choose = input.direction == Direction::auto_;
    const model::Card* wider = nullptr;
    std::optional<std::vector<Direction>> offered;
    if (choose) {
        try {
            wider = &container(project, graph, input.cardId, Direction::wider);
        } catch (const Error&) {
            wider = nullptr;
        }
        offered = std::vector<Direction>{Direction::deeper};
        if (wider) offered->push_back(Direction::wider);
    }
    StudyContext context{*anchor,        choose ? wider : &target, input.direction, mode.request_depth, question,
                         selection,      input.language,          std::nullopt};

    const store::Preferences preferences = services.store.preferences();
    std::optional<ai::WebEvidence> evidence;
    if (input.deepResearch) {
        progress.update(10, "Ищем и сравниваем веб-источники");
        evidence = services.web_evidence(
            preferences, web_research_request(project, *anchor, input.language, question, selection));
        if (evidence) {
            context.web_evidence = json::to_value(*evidence);
        } else {
            progress.update(18, "Продолжаем глубокое исследование без веб-источников");
        }
    }
    const std::string context_text = json::dump(study_context(project, graph, context));
    const std::string schema = topic_schema(!mode.single_card, offered);
    progress.update(22, mode.single_card ? "Модель готовит полный ответ" : "Модель составляет карточки по вопросу");

    ai::StructuredRequest request;
    request.timeout = study_timeout;
    request.model = preferences.model;
    request.effort = input.deepResearch ? "high" : std::string(ai::ReasoningEffort(preferences.effort).text());
    request.schema_name = "quorvane_topic";
    request.schema = schema;
    request.instructions =
        prompts::render(mode.single_card ? "topic_single" : "topic",
                        {{"card_reference_writing", prompts::text("card_reference_writing")},
                         {"guidance", study_guidance(input.deepResearch, evidence.has_value())}});
    request.prompt = context_text;
    request.max_output_tokens = mode.single_card ? 8000 : 16000;

    Draft draft;
    if (mode.single_card) {
        AnswerPreview preview(on_preview, "summary");
        const std::string answer =
            services.model(preferences, request, [&preview](std::string_view piece) { preview.push(piece); });
        preview.flush();
        try {
            draft = to_draft(parse_single_card_draft(answer), input.direction);
        } catch (const Error&) {
            std::throw_with_nested(Error("Модель вернула некорректный ответ"));
        }
    } else {
        const std::string answer = services.model(preferences, request, {});
        try {
            draft = parse_draft(answer);
        } catch (const Error&) {
            std::throw_with_nested(Error("Модель вернула некорректную карту темы"));
        }
    }

    std::optional<model::Project> baseline;
    if (input.direction == Direction::start) baseline = project;
    const std::size_t before = project.cards.size();
    TopicInput placed = input;
    placed.depth = mode.request_depth;
    const Placement placement = apply_draft(project, placed, std::move(draft), diagram::layer_icons());
    if (evidence) {
        std::vector<model::Card*> cited;
        for (std::size_t i = before; i < project.cards.size(); ++i) cited.push_back(&project.cards[i]);
        if (input.direction == Direction::start)
            if (model::Card* focus = project.card(placement.focus)) cited.push_back(focus);
        services.cite(*evidence, cited, english);
    }
    progress.counts(placement.added, 0);
    progress.update(95, "Сохраняем карточки темы");
    std::optional<store::PromptToSave> prompt;
    if (question) prompt = store::PromptToSave{input.cardId, store::PromptKind::research, *question};
    services.store.save_with_baseline(stored, prompt, baseline ? &*baseline : nullptr);
    progress.update(100, "Карточки готовы");

    TopicResult result{std::move(stored), placement.focus, placement.added, input.deepResearch && !evidence,
                       std::nullopt, 0};
    if (!mode.expansion) return result;
    Progress second;
    second.channel = on_progress;
    second.lo = 40;
    std::optional<store::StoredProject> saved;
    try {
        apply_expansion(result, services.expand(result.project, placement.focus, input.depth - 1, input.deepResearch,
                                                input.language, second, saved));
    } catch (const Error& error) {
        // What the expansion saved before it failed is what the store holds now.
        if (saved) result.project = std::move(*saved);
        result.expansionError = error.what();
        second.update(100, english ? "Main answer saved" : "Основной ответ сохранён");
    }
    return result;
}

}  // namespace pellumbrax::app::topic
