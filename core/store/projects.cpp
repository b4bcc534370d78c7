// Projects in the store: reading with the access check, saving the map with its stale set and a
// remembered prompt, and importing over a stored version; each write recorded in the history in
// the same transaction.
#include <unordered_map>
#include <utility>

#include "core/model/document_rules.hpp"
#include "core/store/document_outline.hpp"
#include "core/store/store.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::store {
namespace {

constexpr const char* not_found = "Проект не найден";
constexpr const char* view_only = "У вас есть доступ только для просмотра";

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return unicode::to_utf8_lossy(path->native());
}

std::string stale_text(const std::set<std::string>& stale) {
    return json::to_text(std::vector<std::string>(stale.begin(), stale.end()));
}

// The step from a stored version to the new one, found on their texts: cards whose text is the
// same are the same (the reader gives back what the writer wrote), so only the others are read.
struct Step {
    bool same_text = false;
    bool same = false;  // the two projects are equal
    std::map<std::string, history::CardChange> cards;
    std::optional<DocumentOutline> after;  // the new text's
};

// None when the stored text is unusual, its header differs or an id repeats: the whole stored
// version is then read and compared. `known`, when given, outlines the stored text.
std::optional<Step> step_between(std::string_view stored, std::string_view text, const model::Project& project,
                                 const DocumentOutline* known) {
    Step step;
    if (stored == text) {
        step.same_text = step.same = true;
        return step;
    }
    std::optional<DocumentOutline> outlined;
    if (!known) outlined = outline_document(stored);
    const DocumentOutline* before = known ? known : outlined ? &*outlined : nullptr;
    if (!before) return std::nullopt;
    std::optional<DocumentOutline>& after = step.after;
    after = outline_document(text);
    if (!after || after->cards.size() != project.cards.size()) return std::nullopt;
    if (before->head != after->head || before->tail != after->tail) return std::nullopt;

    std::unordered_map<std::string_view, size_t> old_cards, new_cards;
    old_cards.reserve(before->cards.size());
    new_cards.reserve(after->cards.size());
    for (size_t i = 0; i < before->cards.size(); ++i)
        if (!old_cards.emplace(before->cards[i].id, i).second) return std::nullopt;
    for (size_t i = 0; i < after->cards.size(); ++i)
        if (!new_cards.emplace(after->cards[i].id, i).second) return std::nullopt;

    // A stored card read on its own; an unreadable one leaves the whole reading to name the error.
    auto read_card = [](std::string_view card_text) -> std::optional<model::Card> {
        try {
            return json::from_text<model::Card>(card_text);
        } catch (const Error&) {
            return std::nullopt;
        }
    };
    bool same_order = before->cards.size() == after->cards.size();
    for (size_t i = 0; i < after->cards.size(); ++i) {
        const DocumentOutline::Card& now = after->cards[i];
        const model::Card& card = project.cards[i];
        const auto it = old_cards.find(now.id);
        if (it == old_cards.end()) {
            step.cards.emplace(card.id, history::CardChange{std::nullopt, card});
            same_order = false;
            continue;
        }
        if (it->second != i) same_order = false;
        const std::string_view was = before->cards[it->second].text;
        if (was == now.text) continue;
        std::optional<model::Card> old_card = read_card(was);
        if (!old_card) return std::nullopt;
        if (!(*old_card == card)) step.cards.emplace(card.id, history::CardChange{std::move(*old_card), card});
    }
    for (const DocumentOutline::Card& was : before->cards) {
        if (new_cards.contains(was.id)) continue;
        std::optional<model::Card> old_card = read_card(was.text);
        if (!old_card) return std::nullopt;
        step.cards.emplace(std::string(was.id), history::CardChange{std::move(*old_card), std::nullopt});
    }
    step.same = same_order && step.cards.empty();
    return step;
}

// Whether the reader takes the new text back: it refuses what is not UTF-8, which a map in memory
// may hold. With a step from a stored text (one that was read, so readable), only the cards that
// differ need looking at.
bool readable(std::string_view text, const Step* step) {
    if (!step || !step->after) return unicode::is_valid_utf8(text);
    for (const DocumentOutline::Card& card : step->after->cards)
        if (step->cards.contains(std::string(card.id)) && !unicode::is_valid_utf8(card.text)) return false;
    return true;
}

}  // namespace

StoredProject Store::get(std::string_view id) const {
    std::optional<StoredProject> stored;
    {
        Connection connection = this->connection();
        stored = read_project(connection, id);
    }
    if (!stored) throw Error(not_found);
    if (rules_.relocate_saved_links) rules_.relocate_saved_links(stored->project);
    return *std::move(stored);
}

std::optional<StoredProject> Store::get_openable(std::string_view id,
                                                std::optional<std::string_view> account) const {
    std::optional<StoredProject> stored;
    {
        Connection connection = this->connection();
        if (!link_project_openable(connection, id, account)) return std::nullopt;
        stored = read_project(connection, id);
    }
    if (!stored) throw Error(not_found);
    if (rules_.relocate_saved_links) rules_.relocate_saved_links(stored->project);
    return stored;
}

StoredProject Store::writable(std::string_view id) const {
    StoredProject stored = get(id);
    if (read_only(stored.access)) throw Error(view_only);
    return stored;
}

void Store::save_with_baseline(const StoredProject& stored, const std::optional<PromptToSave>& prompt,
                               const model::Project* baseline) const {
    if (rules_.validate) rules_.validate(stored.project);
    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    write(connection, stored, prompt, baseline);
    transaction.commit();
}

StoredProject Store::update_project(std::string_view id, const Change& change, bool writable_first,
                                    std::string* written) const {
    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    ReadRow row;
    StoredText stored_text;
    std::optional<StoredProject> stored = read_project(connection, id, &stored_text, written_.get());
    if (!stored) throw Error(not_found);
    if (writable_first && read_only(stored->access)) throw Error(view_only);
    if (rules_.relocate_saved_links) rules_.relocate_saved_links(stored->project);
    row.text = stored_text.text;
    row.outline = stored_text.outline ? &*stored_text.outline : nullptr;
    row.stale = stored->stale;
    if (written) row.give = &stored->project;
    if (!change(*stored)) return *std::move(stored);
    if (rules_.validate) rules_.validate(stored->project);
    std::string text = write(connection, *stored, std::nullopt, nullptr, &row);
    transaction.commit();
    if (written) *written = std::move(text);
    return *std::move(stored);
}

std::string Store::update_saved(std::string_view id, const Change& change, bool writable_first) const {
    std::string written;  // a map's text is never empty
    const StoredProject stored = update_project(id, change, writable_first, &written);
    // Once written, the map went to the next update: the answer is built around its text.
    return written.empty() ? stored_project_text(stored) : stored_project_text(stored, written);
}

std::string Store::write(Connection& connection, const StoredProject& stored, const std::optional<PromptToSave>& prompt,
                         const model::Project* baseline, const ReadRow* read) const {
    const model::Project& project = stored.project;
    const std::string& id = project.projectId;
    if (read_only(project_access(connection, id))) throw Error(view_only);
    const std::string stale = stale_text(stored.stale);

    // The stored version, compared with the new one before anything is written.
    std::string text;
    std::optional<std::set<std::string>> previous_stale;
    std::optional<Step> step;
    std::optional<model::Project> previous;
    auto compare = [&](std::string_view stored_text) {
        // An edit barely changes the map's length: the stored text's, with room to grow, sizes
        // the new one without counting it first.
        text = model::compact_text(project, stored_text.size() + stored_text.size() / 8 + 4096);
        step = step_between(stored_text, text, project, read ? read->outline : nullptr);
        if (!step) previous = json::from_text<model::Project>(stored_text);
    };
    if (read) {
        previous_stale = read->stale;
        compare(read->text);
    } else {
        Statement row = connection.prepare("SELECT value, stale, route FROM projects WHERE id=?1");
        row.bind(1, id);
        if (row.step()) {
            json::from_text<std::vector<std::string>>(row.column_text_view(2));  // read as the stored project is
            previous_stale.emplace();
            for (std::string& card : json::from_text<std::vector<std::string>>(row.column_text_view(1)))
                previous_stale->insert(std::move(card));
            compare(row.column_text_view(0));
        } else {
            text = model::compact_text(project);
        }
    }
    const bool same_text = step && step->same_text;

    // The text only when it differs, together with the stale set, which is written on every save.
    if (same_text) {
        Statement update = connection.prepare("UPDATE projects SET stale=?1 WHERE id=?2");
        update.bind(1, stale).bind(2, id).run();
    } else {
        Statement upsert = connection.prepare(
            "INSERT INTO projects(id, value, stale) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(id) DO UPDATE SET value=excluded.value, stale=excluded.stale");
        upsert.bind(1, id).bind(2, BorrowedText{text}).bind(3, stale).run();
    }
    save_summary(connection, project);
    const bool changed = !same_text;
    // An update's map, for the next update to take instead of reading the text. Kept before the
    // commit: should it fail, the stored text is not this one and the next update reads it.
    // A text the reader would refuse is not kept: the next update reads it and fails as before.
    std::optional<std::string_view> kept_text;
    const DocumentOutline* kept_outline = nullptr;
    if (read && same_text) {
        kept_text = read->text;
        kept_outline = read->outline;
    } else if (read && readable(text, step ? &*step : nullptr)) {
        kept_text = text;
        kept_outline = step && step->after ? &*step->after : nullptr;
    }
    // Last, once nothing here reads the project any more.
    auto keep = [&] {
        if (!kept_text) return;
        if (read->give) written_->keep(*kept_text, std::move(*read->give), kept_outline);
        else written_->keep(*kept_text, project, kept_outline);
    };

    if (prompt) {
        if (!project.card(prompt->cardId)) throw Error("Карточка не найдена");
        Statement insert = connection.prepare("INSERT INTO card_prompts(project_id, card_id, kind, text) VALUES(?1, ?2, ?3, ?4)");
        insert.bind(1, id).bind(2, prompt->cardId).bind(3, prompt_kind_word(prompt->kind)).bind(4, prompt->text).run();
    }

    if (!prompt && !changed && !(previous_stale && *previous_stale != stored.stale)) {
        keep();
        return text;
    }
    if (step) {
        record_step(connection, project, history::ChangeKind::manual, changes_.stamp(history::ChangeKind::manual),
                    std::move(step->cards), step->same);
    } else {
        record_edit(connection, previous ? &*previous : nullptr, baseline, project, history::ChangeKind::manual);
    }
    keep();
    return text;
}

StoredProject Store::import_project(model::Project project, const std::optional<std::filesystem::path>& import_path,
                                    const std::optional<std::filesystem::path>& repository,
                                    const model::Project* baseline, bool validate) const {
    if (validate && rules_.validate) rules_.validate(project);
    project.seed_dependency_hashes();
    const std::string id = project.projectId;
    // One connection serves the whole import, the project read back after the commit included.
    Connection connection = this->connection();
    std::optional<StoredProject> written;
    {
        Transaction transaction(connection, Begin::immediate);
        if (read_only(project_access(connection, id))) throw Error(view_only);
        const std::optional<StoredProject> previous = read_project(connection, id);
        if (previous && rules_.merge_import) project = rules_.merge_import(std::move(project), previous->project);
        bool changed = save_project(connection, project);

        Statement tombstone = connection.prepare("DELETE FROM removed_projects WHERE id=?1");
        tombstone.bind(1, id).run();

        if (import_path || repository) {
            // A given path replaces the stored one, an absent one keeps it; the row is touched
            // only when a value actually differs.
            Statement paths = connection.prepare(
                "UPDATE projects SET import_path=COALESCE(?2, import_path), repository=COALESCE(?3, repository) "
                "WHERE id=?1 AND (import_path IS NOT COALESCE(?2, import_path) OR repository IS NOT COALESCE(?3, repository))");
            paths.bind(1, id).bind(2, path_text(import_path)).bind(3, path_text(repository)).run();
            if (connection.changes() > 0) changed = true;
        }

        if (changed) {
            written = read_project(connection, id);
            if (!written) throw Error(not_found);
            record_edit(connection, previous ? &previous->project : nullptr, baseline, written->project,
                        baseline ? history::ChangeKind::manual : history::ChangeKind::import);
        }
        transaction.commit();
    }
    // What was written and read back in the transaction is what the store holds now; only an
    // unchanged project is read again.
    if (!written) written = read_project(connection, id);
    if (!written) throw Error(not_found);
    if (rules_.relocate_saved_links) rules_.relocate_saved_links(written->project);
    return *std::move(written);
}

}  // namespace pellumbrax::store
