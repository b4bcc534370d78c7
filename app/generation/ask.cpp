// The ask command: checks, reuse of earlier answers, the answer card and its place.
#include "app/generation/ask.hpp"

#include <algorithm>

#include "app/prompt.hpp"
#include "core/model/card_links.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::generation {
namespace {

bool lists(const model::Card& card, std::string_view id) {
    return std::find(card.sequence.begin(), card.sequence.end(), id) != card.sequence.end();
}

bool same_place(const model::Question& a, const model::Question& b) {
    return a.parentId == b.parentId && a.selection == b.selection && a.selectionOccurrence == b.selectionOccurrence;
}

std::string random_answer_id() {
    std::string hex = crypto::uuid_v4();
    std::erase(hex, '-');
    return "answer-" + hex;
}

}  // namespace

bool insert_followup(model::Project& project, std::string_view parent_id, std::string_view answer_id) {
    for (const model::Card& card : project.cards)
        if (lists(card, answer_id)) return false;
    model::Card* host = nullptr;
    std::size_t at = 0;
    for (model::Card& card : project.cards) {
        const auto found = std::find(card.sequence.begin(), card.sequence.end(), parent_id);
        if (found != card.sequence.end()) {
            host = &card;
            at = static_cast<std::size_t>(found - card.sequence.begin()) + 1;
            break;
        }
    }
    if (host == nullptr) host = project.card(parent_id);
    if (host == nullptr) return false;
    std::vector<std::string> branch = model::branch_children(*host);
    if (std::find(branch.begin(), branch.end(), answer_id) == branch.end()) branch.emplace_back(answer_id);
    host->children = std::move(branch);
    host->sequence.insert(host->sequence.begin() + static_cast<std::ptrdiff_t>(at), std::string(answer_id));
    return true;
}

Answer ask(const Writer& writer, const AskArgs& args, std::optional<history::Author> author,
           const runtime::Channel* on_preview) {
    const store::Store& store = writer.store;
    const history::ChangeGuard group = store.begin_change(history::ChangeKind::assistant, std::move(author));
    store::StoredProject stored = store.writable(args.id);

    const std::optional<std::string> typed = user_text(args.question);
    const std::string selection(unicode::trim(args.selection));
    if (unicode::scalar_count(selection) > max_selection_scalars) throw Error("Сократите вопрос или выделение");
    if (!typed && selection.empty()) throw Error("Введите вопрос");
    if (!args.cardId && !selection.empty()) throw Error("Карточка не найдена");
    const bool standalone = !args.cardId;
    const bool whole_card = !standalone && selection.empty();

    model::Question record;
    record.parentId = args.cardId.value_or("");
    record.selection = selection;
    if (!standalone && !selection.empty() && args.selectionOccurrence.value_or(0) != 0)
        record.selectionOccurrence = args.selectionOccurrence;
    if (typed) {
        record.question = *typed;
    } else {
        std::string form = args.english ? "Explain \u201C{}\u201D in the context of this card."
                                        : "Объясни «{}» в контексте этой карточки.";
        record.question = form.replace(form.find("{}"), 2, selection);
    }

    model::Project& project = stored.project;
    if (typed) {
        for (const std::string& id : store.cards_answering(args.id, *typed)) {
            const model::Card* found = project.card(id);
            if (found == nullptr) continue;
            const bool matches = standalone ? !found->origin : found->origin && same_place(*found->origin, record);
            if (!matches) continue;
            if (whole_card && insert_followup(project, record.parentId, id)) store.save(stored);
            return {std::move(stored), id};
        }
    } else {
        std::string id = "answer-" + model::fingerprint(record).substr(0, 24);
        if (project.card(id) != nullptr) return {std::move(stored), std::move(id)};
    }

    ContextData context;
    if (!standalone) {
        const model::Card* asked = project.card(record.parentId);
        if (asked == nullptr) throw Error("Карточка не найдена");
        sources::SourceCache cache = stored.source_cache();
        context = ContextData::collect(project, *asked, nullptr, cache);
        if (context.cards.size() > max_related_cards - 1) context.cards.resize(max_related_cards - 1);
        context.cards.insert(context.cards.begin(), *asked);
    }

    model::Card answer;
    answer.id = typed ? random_answer_id() : "answer-" + model::fingerprint(record).substr(0, 24);
    if (!standalone) {
        model::Question origin = record;
        if (typed) origin.question = args.english ? "Question about the card" : "Вопрос по карточке";
        answer.origin = std::move(origin);
        answer.layerTitle = args.english ? "Explanation" : "Пояснение";
        answer.dependsOn = {record.parentId};
    }
    answer.layerIcon = "explanation";
    answer.children = std::vector<std::string>{};

    AnswerPreview preview(on_preview, "body");
    answer = generate(writer, project, context, record, std::move(answer), &preview, false, args.english);
    if (standalone && !model::links(answer).empty())
        throw Error("Ответ на отдельный вопрос должен быть самостоятельным");

    std::string answer_id = answer.id;
    project.replace_card(std::move(answer));
    if (whole_card) insert_followup(project, record.parentId, answer_id);
    std::optional<store::PromptToSave> prompt;
    if (typed) prompt = store::PromptToSave{answer_id, store::PromptKind::question, *typed};
    store.save_with_prompt(stored, prompt);
    return {std::move(stored), std::move(answer_id)};
}

}  // namespace pellumbrax::app::generation
