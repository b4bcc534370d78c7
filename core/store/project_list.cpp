// The project list, removal with its tombstone, link projects and the sync owner test.
#include "core/store/project_list.hpp"

#include <algorithm>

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

std::vector<ProjectSummary> Store::list_for_account(std::optional<std::string_view> account) const {
    Connection connection = this->connection();
    // Each document is read once: a page cache would only hold what the list never reads again.
    // The connection goes back to the pool with the size it came with.
    CacheSize small_cache(connection, -64);
    // "IS NOT" compares NULL-aware: with no account every bound project is left out.
    Statement rows = connection.prepare(
        "SELECT p.id, p.value,"
        " p.repository IS NOT NULL OR EXISTS(SELECT 1 FROM project_folders f WHERE f.project_id=p.id AND f.id<>'primary'),"
        " e.edited_at "
        "FROM projects p LEFT JOIN local_project_edits e ON e.project_id=p.id "
        "WHERE NOT EXISTS(SELECT 1 FROM project_link_accounts l WHERE l.id=p.id AND l.account IS NOT ?1) "
        "ORDER BY p.id");
    rows.bind(1, account ? std::optional<std::string>(std::string(*account)) : std::nullopt);

    std::vector<Listed> listed;
    while (rows.step()) {
        const std::string_view text = rows.column_text_view(1);
        Listed entry;
        std::optional<Shown> figures;
        std::optional<DocumentOutline> d = outline_document(text);
        if (d) figures = shown(*d);
        if (figures) {
            entry.summary.id = std::move(d->projectId);
            entry.summary.title = std::move(d->title);
            entry.summary.icon = std::move(figures->icon);
            entry.summary.cardCount = figures->cardCount;
        } else {
            // Whatever the outline did not trust, the plain reading decides (and names the error).
            const model::Project project = json::from_text<model::Project>(text);
            entry.summary.id = project.projectId;
            entry.summary.title = project.title;
            if (const model::Card* root = project.card(project.rootCardId)) entry.summary.icon = root->layerIcon;
            entry.summary.cardCount = listed_card_count(project);
        }
        entry.summary.hasRepository = rows.column_int64(2) != 0;
        entry.edited_at = rows.column_optional_int64(3);
        entry.lower_title = unicode::to_lower(entry.summary.title);
        listed.push_back(std::move(entry));
    }
    rows.reset();
    for (Listed& entry : listed) entry.summary.access = project_access(connection, entry.summary.id);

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
