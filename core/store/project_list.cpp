// The project list, removal with its tombstone, link projects and the sync owner test.
#include "core/store/project_list.hpp"

#include <algorithm>

#include "core/store/store.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::store {
namespace {

constexpr const char* not_found = "Проект не найден";

struct Listed {
    ProjectSummary summary;
    std::optional<int64_t> edited_at;
    std::string lower_title;  // computed once, not at every comparison
};

// What the list shows of a stored document, read without the cards' text: for each card only
// its id, its icon, whether it has a position and an origin, its edited flag and a short body.
struct Glimpse {
    std::string projectId, title, rootCardId;
    struct Card {
        std::string id;
        std::optional<std::string> layerIcon;
        std::optional<std::string> body;  // only bodies short enough to be a placeholder
        bool position = false, origin = false, edited = false;
    };
    std::vector<Card> cards;
};

// The glimpse saw something the plain reading of the whole document should judge.
struct Unsure {};

constexpr size_t longest_placeholder = 160;  // bytes; every placeholder body is shorter

// The card keys, for the duplicate test the full reading makes.
constexpr std::string_view card_keys[] = {"id", "title", "body", "position", "relations", "layerTitle",
                                          "layerIcon", "children", "sequence", "sources", "dependsOn",
                                          "dependencyHashes", "origin", "edited", "editorialNote"};

size_t card_key(std::string_view key) {
    for (size_t i = 0; i < std::size(card_keys); ++i)
        if (card_keys[i] == key) return i;
    return std::size(card_keys);
}

// Walks a stored document without reading what the list does not show: values are only skipped
// (strings found by their closing quote, with no decoding), and the few the list needs are read
// by the strict reader from where they stand. Anything unusual is Unsure.
class Outline {
public:
    explicit Outline(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    Glimpse read() {
        Glimpse g;
        uint32_t seen = 0;
        object([&](std::string_view key) {
            static constexpr std::string_view keys[] = {"schemaVersion", "projectId", "title", "rootCardId", "topic", "cards"};
            size_t i = 0;
            while (i < std::size(keys) && keys[i] != key) ++i;
            if (i < std::size(keys)) {
                if (seen & (1u << i)) throw Unsure{};
                seen |= 1u << i;
            }
            switch (i) {
                case 0: return (void)json::from_text<uint32_t>(value());
                case 1: return (void)(g.projectId = json::from_text<std::string>(value()));
                case 2: return (void)(g.title = json::from_text<std::string>(value()));
                case 3: return (void)(g.rootCardId = json::from_text<std::string>(value()));
                case 4: return (void)json::from_text<std::optional<std::string>>(value());
                case 5: return cards(g.cards);
                default: return (void)value();
            }
        });
        skip_ws();
        if (p_ != end_) throw Unsure{};
        if (seen != 0b101111u && seen != 0b111111u) throw Unsure{};  // topic alone is optional
        return g;
    }

private:
    void cards(std::vector<Glimpse::Card>& out) {
        skip_ws();
        if (p_ == end_ || *p_ != '[') throw Unsure{};
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') return (void)++p_;
        for (;;) {
            out.push_back(card());
            skip_ws();
            if (p_ == end_) throw Unsure{};
            if (*p_ == ']') return (void)++p_;
            if (*p_++ != ',') throw Unsure{};
        }
    }

    Glimpse::Card card() {
        Glimpse::Card card;
        uint32_t seen = 0;
        object([&](std::string_view key) {
            const size_t i = card_key(key);
            if (i < std::size(card_keys)) {
                if (seen & (1u << i)) throw Unsure{};
                seen |= 1u << i;
            }
            const std::string_view v = value();
            switch (i) {
                case 0: card.id = json::from_text<std::string>(v); return;
                case 2:
                    // Its text in quotes is no longer than a placeholder body: none needs escapes.
                    if (v.size() <= longest_placeholder + 2) card.body = json::from_text<std::string>(v);
                    else if (v.front() != '"') throw Unsure{};
                    return;
                case 3: card.position = v != "null"; return;
                case 6: card.layerIcon = json::from_text<std::optional<std::string>>(v); return;
                case 12: card.origin = v != "null"; return;
                case 13:
                    if (v != "true" && v != "false") throw Unsure{};
                    card.edited = v == "true";
                    return;
                default: return;
            }
        });
        if ((seen & 7u) != 7u) throw Unsure{};  // id, title and body are required
        return card;
    }

    // Calls member(key) for each member; member consumes the value.
    template <class F>
    void object(F&& member) {
        skip_ws();
        if (p_ == end_ || *p_ != '{') throw Unsure{};
        if (++depth_ >= json::TextSource::max_depth) throw Unsure{};
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            skip_ws();
            const std::string_view key = plain_key();
            skip_ws();
            if (p_ == end_ || *p_++ != ':') throw Unsure{};
            member(key);
            skip_ws();
            if (p_ == end_) throw Unsure{};
            if (*p_ == '}') {
                ++p_;
                --depth_;
                return;
            }
            if (*p_++ != ',') throw Unsure{};
        }
    }

    // A key without escapes, as the writer writes every key.
    std::string_view plain_key() {
        if (p_ == end_ || *p_ != '"') throw Unsure{};
        const char* start = ++p_;
        while (p_ != end_ && *p_ != '"') {
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) throw Unsure{};
            ++p_;
        }
        if (p_ == end_) throw Unsure{};
        return {start, static_cast<size_t>(p_++ - start)};
    }

    // Skips one value and returns its text.
    std::string_view value() {
        skip_ws();
        const char* start = p_;
        if (p_ == end_) throw Unsure{};
        switch (*p_) {
            case '"': string(); break;
            case '{': object([&](std::string_view) { value(); }); break;
            case '[': array(); break;
            case 't': literal("true"); break;
            case 'f': literal("false"); break;
            case 'n': literal("null"); break;
            default:
                if (*p_ != '-' && !(*p_ >= '0' && *p_ <= '9')) throw Unsure{};
                while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                                      *p_ == 'e' || *p_ == 'E'))
                    ++p_;
        }
        return {start, static_cast<size_t>(p_ - start)};
    }

    void array() {
        if (++depth_ >= json::TextSource::max_depth) throw Unsure{};
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            value();
            skip_ws();
            if (p_ == end_) throw Unsure{};
            if (*p_ == ']') {
                ++p_;
                --depth_;
                return;
            }
            if (*p_++ != ',') throw Unsure{};
        }
    }

    // Finds the closing quote; escapes are stepped over, not decoded.
    void string() {
        ++p_;
        for (;;) {
            p_ = json::detail::find_special_write(p_, end_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) throw Unsure{};
            if (*p_ == '"') return (void)++p_;
            p_ += 2;  // a backslash and the character after it
            if (p_ > end_) throw Unsure{};
        }
    }

    void literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) throw Unsure{};
        p_ += word.size();
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    const char* p_;
    const char* end_;
    int depth_ = 0;
};

// Reads the document's header and the glimpse of its cards; nothing when anything is unusual
// (a repeated or missing key, an array form, a value the reader refuses), which the full
// reading then judges.
std::optional<Glimpse> glimpse(std::string_view text) {
    try {
        return Outline(text).read();
    } catch (const Unsure&) {
    } catch (const json::ReadError&) {
    }
    return std::nullopt;
}

// The same figures as listed_card_count and the root card's icon, from a glimpse.
uint64_t listed_card_count(const Glimpse& g, const Glimpse::Card* root) {
    if (root && root->body) {
        model::Project probe;  // is_empty_map on the root and the origins alone
        probe.rootCardId = g.rootCardId;
        for (const Glimpse::Card& c : g.cards) {
            model::Card& card = probe.cards.emplace_back();
            card.id = c.id;
            if (&c == root) card.body = *c.body;
            if (c.origin) card.origin.emplace();
        }
        if (probe.is_empty_map()) return 0;
    }
    if (g.cards.size() == 1 && root == &g.cards.front() && root->position && !root->edited && root->body &&
        root->body->empty())
        return 0;
    return g.cards.size();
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
    connection.execute("PRAGMA cache_size = -64");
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
        if (std::optional<Glimpse> g = glimpse(text)) {
            const Glimpse::Card* root = nullptr;
            for (const Glimpse::Card& c : g->cards)
                if (c.id == g->rootCardId) {
                    root = &c;
                    break;
                }
            entry.summary.id = std::move(g->projectId);
            entry.summary.title = std::move(g->title);
            if (root) entry.summary.icon = root->layerIcon;
            entry.summary.cardCount = listed_card_count(*g, root);
        } else {
            // Whatever the glimpse did not trust, the plain reading decides (and names the error).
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
