// The lookups of remembered card prompts; withdrawn prompts (listed in undone_card_prompts) are
// left out of every one.
#include "core/store/card_prompts.hpp"

#include "core/store/store.hpp"

namespace pellumbrax::store {

// Returns every kind of prompt of one card, newest first, and an empty list for an unknown project
// or card.
std::vector<CardPrompt> Store::card_prompts(std::string_view project_id, std::string_view card_id) const {
    // The local variable hides the method of the same name, so this-> is required. It is declared
    // before the statement and therefore destroyed after it.
    Connection connection = this->connection();
    Statement rows = connection.prepare(
        "SELECT id, kind, text FROM card_prompts WHERE project_id = ?1 AND card_id = ?2 "
        "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id DESC");
    rows.bind(1, project_id).bind(2, card_id);
    std::vector<CardPrompt> prompts;
    while (rows.step()) prompts.push_back({rows.column_int64(0), rows.column_text(1), rows.column_text(2)});
    return prompts;
}

// Withdrawn rows are filtered before LIMIT 1 applies, so withdrawing the newest prompt brings back
// the one before it: with ids 7 and 9 of one kind and 9 withdrawn, the text of 7 is returned.
std::optional<std::string> Store::latest_card_prompt(std::string_view project_id, std::string_view card_id,
                                                     PromptKind kind) const {
    Connection connection = this->connection();
    Statement row = connection.prepare(
        "SELECT text FROM card_prompts WHERE project_id = ?1 AND card_id = ?2 AND kind = ?3 "
        "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id DESC LIMIT 1");
    // The column holds the kind as a word, so the enum has to be converted before it is compared.
    row.bind(1, project_id).bind(2, card_id).bind(3, prompt_kind_word(kind));
    if (!row.step()) return std::nullopt;
    return row.column_text(0);
}

// Gives one entry per matching prompt, not per card, so a card asked the same question twice
// appears twice. The text must match exactly.
std::vector<std::string> Store::cards_answering(std::string_view project_id, std::string_view question) const {
    Connection connection = this->connection();
    Statement rows = connection.prepare(
        "SELECT card_id FROM card_prompts WHERE project_id = ?1 AND kind = 'question' AND text = ?2 "
        "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id DESC");
    rows.bind(1, project_id).bind(2, question);
    std::vector<std::string> cards;
    while (rows.step()) cards.push_back(rows.column_text(0));
    return cards;
}

// Maps each card to the prompt it answers. A research prompt counts only for the root card;
// another card with nothing but research is absent from the map. The ascending order matters,
// because try_emplace keeps the first text it sees for a card: a research prompt with id 2 on the
// root wins over its question with id 10.
std::map<std::string, std::string> Store::reading_questions(std::string_view project_id,
                                                            std::string_view root_card_id) const {
    Connection connection = this->connection();
    Statement rows = connection.prepare(
        "SELECT card_id, text FROM card_prompts WHERE project_id = ?1 "
        "AND (kind = 'question' OR (kind = 'research' AND card_id = ?2)) "
        "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id");
    rows.bind(1, project_id).bind(2, root_card_id);
    std::map<std::string, std::string> questions;
    // Oldest first: the first prompt of a card wins.
    while (rows.step()) questions.try_emplace(rows.column_text(0), rows.column_text(1));
    return questions;
}

}  // namespace pellumbrax::store
