// The project list, removal with its tombstone, link projects and the sync owner test.
#include "core/store/project_list.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/store/document_outline.hpp"
#include "core/store/store.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::store {
namespace {

constexpr const char* not_found = "Проект не найден";

// The connection's page cache set to `size` (SQLite's units) while the guard lives.
class CacheSize {
public:
    CacheSize(Connection& connection, int size) : connection_(connection) {
        Statement current = connection.prepare("PRAGMA cache_size");
        if (current.step()) previous_ = current.column_int64(0);
        connection.execute("PRAGMA cache_size = " + std::to_string(size));
    }
    ~CacheSize() {
        try {
            connection_.execute("PRAGMA cache_size = " + std::to_string(previous_));
        } catch (const Error&) {
            // Only a smaller cache than usual stays; nothing is wrong with the connection.
        }
    }
    CacheSize(const CacheSize&) = delete;
    CacheSize& operator=(const CacheSize&) = delete;

private:
    Connection& connection_;
    int64_t previous_ = -2000;
};

struct Listed {
    ProjectSummary summary;
    std::optional<int64_t> edited_at;
    std::string lower_title;  // computed once, not at every comparison
};

// The list's figures from an outline: the root card's icon and the card count, as
// listed_card_count gives it. None when the root card's text is unusual.
struct Shown {
    std::optional<std::string> icon;
    uint64_t cardCount = 0;
};

std::optional<Shown> shown(const DocumentOutline& d) {
    const DocumentOutline::Card* root = nullptr;
    for (const DocumentOutline::Card& c : d.cards)
        if (c.id == d.rootCardId) {
            root = &c;
            break;
        }
    Shown out;
    out.cardCount = d.cards.size();
    if (!root) return out;
    std::optional<CardGlance> glance = glance_card(root->text);
    if (!glance) return std::nullopt;
    out.icon = std::move(glance->layerIcon);
    if (glance->body) {
        model::Project probe;  // is_empty_map on the root and the origins alone
        probe.rootCardId = d.rootCardId;
        for (const DocumentOutline::Card& c : d.cards) {
            model::Card& card = probe.cards.emplace_back();
            card.id = c.id;
            if (&c == root) card.body = *glance->body;
            if (c.origin) card.origin.emplace();
        }
        if (probe.is_empty_map()) out.cardCount = 0;
        if (d.cards.size() == 1 && root->position && !root->edited && glance->body->empty()) out.cardCount = 0;
    }
    return out;
}

// The list entry of a stored text, as the whole reading of it gives it; the repository and
// access of `known` are kept. A text that does not read fails as that reading does.
ProjectSummary summary_of_text(std::string_view text, const ProjectSummary& known) {
    ProjectSummary summary = known;
    std::optional<Shown> figures;
    std::optional<DocumentOutline> d = outline_document(text);
    if (d) figures = shown(*d);
    if (figures) {
        summary.id = std::move(d->projectId);
        summary.title = std::move(d->title);
        summary.icon = std::move(figures->icon);
        summary.cardCount = figures->cardCount;
    } else {
        // Whatever the outline did not trust, the plain reading decides (and names the error).
        const model::Project project = json::from_text<model::Project>(text);
        summary.id = project.projectId;
        summary.title = project.title;
        summary.icon = std::nullopt;
        if (const model::Card* root = project.card(project.rootCardId)) summary.icon = root->layerIcon;
        summary.cardCount = listed_card_count(project);
    }
    return summary;
}

// Stores the entries the list had to read the texts for and ends the list's snapshot. Another
// writer that holds the write lock or has written since the snapshot began wins: nothing is
// stored, without waiting, and a later list fills them in.
void fill_in(Connection& connection, const std::vector<std::pair<std::string, size_t>>& missing,
             const std::vector<Listed>& listed) {
    connection.set_busy_timeout(std::chrono::milliseconds(0));
    try {
        {
            Statement entry = connection.prepare(
                "INSERT OR REPLACE INTO project_summaries(id, project_id, title, icon, card_count) "
                "VALUES(?1, ?2, ?3, ?4, ?5)");
            for (const auto& [row_id, index] : missing) {
                const ProjectSummary& s = listed[index].summary;
                entry.bind(1, row_id).bind(2, s.id).bind(3, s.title).bind(4, s.icon).bind(5, s.cardCount).run();
                entry.reset();
            }
        }
        connection.execute("COMMIT");
    } catch (const Error&) {
        // The list itself is complete; only the entries are not kept. The snapshot's guard rolls
        // back what is left.
    }
    connection.set_busy_timeout(Store::busy_timeout);
}

}  // namespace

uint64_t listed_card_count(const model::Project& project) {
    if (project.is_empty_map()) return 0;
    if (project.cards.size() == 1) {
        const model::Card& only = project.cards.front();
        if (only.id == project.rootCardId && only.position && !only.edited && only.body.empty()) return 0;
    }
    return project.cards.size();
}

bool matches_sync_owner(Connection& connection, std::string_view scope, std::string_view project_id) {
    Statement row = connection.prepare("SELECT scope FROM sync_project_owners WHERE id=?1");
    row.bind(1, project_id);
    if (!row.step()) return true;
    return row.column_text_view(0) == scope;
}

void save_summary(Connection& connection, const model::Project& project) {
    const model::Card* root = project.card(project.rootCardId);
    Statement entry = connection.prepare(
        "INSERT OR REPLACE INTO project_summaries(id, project_id, title, icon, card_count) VALUES(?1, ?1, ?2, ?3, ?4)");
    entry.bind(1, project.projectId)
        .bind(2, project.title)
        .bind(3, root ? root->layerIcon : std::nullopt)
        .bind(4, listed_card_count(project))
        .run();
}

std::vector<ProjectSummary> Store::list_for_account(std::optional<std::string_view> account) const {
    Connection connection = this->connection();
    // One snapshot serves the list and the entries it fills in, so an entry is written only for
    // the text it was read from.
    Transaction snapshot(connection);
    // The repository is looked at by its type alone: its value lies past the text in the row,
    // and reading it would walk the whole text's pages. "IS NOT" compares NULL-aware: with no
    // account every bound project is left out.
    Statement rows = connection.prepare(
        "SELECT p.id, s.id IS NOT NULL, s.project_id, s.title, s.icon, s.card_count,"
        " typeof(p.repository) <> 'null'"
        " OR EXISTS(SELECT 1 FROM project_folders f WHERE f.project_id=p.id AND f.id<>'primary'),"
        " e.edited_at "
        "FROM projects p LEFT JOIN project_summaries s ON s.id=p.id "
        "LEFT JOIN local_project_edits e ON e.project_id=p.id "
        "WHERE NOT EXISTS(SELECT 1 FROM project_link_accounts l WHERE l.id=p.id AND l.account IS NOT ?1) "
        "ORDER BY p.id");
    rows.bind(1, account ? std::optional<std::string>(std::string(*account)) : std::nullopt);

    std::vector<Listed> listed;
    std::vector<std::pair<std::string, size_t>> missing;  // row id, index in listed
    while (rows.step()) {
        Listed entry;
        if (rows.column_int64(1) != 0) {
            entry.summary.id = rows.column_text(2);
            entry.summary.title = rows.column_text(3);
            entry.summary.icon = rows.column_optional_text(4);
            entry.summary.cardCount = static_cast<uint64_t>(rows.column_int64(5));
        } else {
            missing.emplace_back(rows.column_text(0), listed.size());
        }
        entry.summary.hasRepository = rows.column_int64(6) != 0;
        entry.edited_at = rows.column_optional_int64(7);
        listed.push_back(std::move(entry));
    }
    rows.reset();

    if (!missing.empty()) {
        {
            // Each document is read once: a page cache would only hold what the list never reads
            // again. The connection goes back to the pool with the size it came with.
            CacheSize small_cache(connection, -64);
            Statement text_of = connection.prepare("SELECT value FROM projects WHERE id=?1");
            for (const auto& [row_id, index] : missing) {
                text_of.bind(1, row_id);
                if (!text_of.step()) throw Bug("a listed project has no row");
                listed[index].summary = summary_of_text(text_of.column_text_view(0), listed[index].summary);
                text_of.reset();
            }
        }
        fill_in(connection, missing, listed);
    } else {
        snapshot.commit();
    }
    for (Listed& entry : listed) {
        entry.lower_title = unicode::to_lower(entry.summary.title);
        entry.summary.access = project_access(connection, entry.summary.id);
    }

    // Byte order of UTF-8 is code-point order; the stable sort keeps ascending ids for ties.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.edited_at != b.edited_at) {
            if (!a.edited_at || !b.edited_at) return a.edited_at.has_value();
            return *a.edited_at > *b.edited_at;
        }
        return a.lower_title < b.lower_title;
    });
    std::vector<ProjectSummary> out;
    out.reserve(listed.size());
    for (Listed& entry : listed) out.push_back(std::move(entry.summary));
    return out;
}

void Store::remove_project(std::string_view id) const {
    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    Statement remove = connection.prepare("DELETE FROM projects WHERE id=?1");
    remove.bind(1, id).run();
    if (connection.changes() == 0) throw Error(not_found);

    // A tombstone may already be there (a plain save does not clear it); the removal must still
    // succeed, and the one row is all synchronisation reads.
    Statement tombstone = connection.prepare("INSERT OR IGNORE INTO removed_projects(id) VALUES(?1)");
    tombstone.bind(1, id).run();
    for (const char* sql : {"DELETE FROM local_project_edits WHERE project_id=?1",
                            "DELETE FROM conflicts WHERE project_id=?1",
                            "DELETE FROM card_prompts WHERE project_id=?1",
                            "DELETE FROM project_history WHERE project_id=?1"}) {
        Statement rows = connection.prepare(sql);
        rows.bind(1, id).run();
    }
    // The member stays, as null. A settings text that is not JSON is left alone rather than
    // failing the removal.
    Statement settings = connection.prepare(
        "UPDATE settings SET value=json_set(value, '$.lastProject', NULL) "
        "WHERE id=1 AND json_valid(value) AND json_type(value, '$.lastProject')='text' "
        "AND json_extract(value, '$.lastProject')=?1");
    settings.bind(1, id).run();
    transaction.commit();
}

StoredProject Store::save_link_project(const model::Project& project, ProjectAccess access,
                                       std::string_view account) const {
    if (rules_.validate) rules_.validate(project);
    const std::string& id = project.projectId;
    {
        Connection connection = this->connection();
        Transaction transaction(connection, Begin::immediate);
        save_project(connection, project);
        Statement tombstone = connection.prepare("DELETE FROM removed_projects WHERE id=?1");
        tombstone.bind(1, id).run();
        if (access != ProjectAccess::owner) {
            Statement word = connection.prepare(
                "INSERT INTO project_access(id, value) VALUES(?1, ?2) ON CONFLICT(id) DO UPDATE SET value=excluded.value");
            word.bind(1, id).bind(2, access == ProjectAccess::edit ? "edit" : "view").run();
            Statement bind = connection.prepare(
                "INSERT INTO project_link_accounts(id, account) VALUES(?1, ?2) ON CONFLICT(id) DO NOTHING");
            bind.bind(1, id).bind(2, account).run();
        }
        transaction.commit();
    }
    return get(id);
}

bool link_project_openable(Connection& connection, std::string_view id, std::optional<std::string_view> account) {
    Statement row = connection.prepare("SELECT account FROM project_link_accounts WHERE id=?1");
    row.bind(1, id);
    if (!row.step()) return true;
    return account && row.column_text_view(0) == *account;
}

bool Store::can_open_link_project(std::string_view id, std::optional<std::string_view> account) const {
    Connection connection = this->connection();
    return link_project_openable(connection, id, account);
}

}  // namespace pellumbrax::store
