/*
 * Checks the project list of a real store file: its order, its figures, which projects an account
 * sees, removal, and the stored entries that spare the list a reading of each text. Tests write
 * projects through the store, through save_project on a borrowed connection, or with plain SQL,
 * then compare the list with fixed values or with the full parse of the same texts. The two figure
 * tests rely on that full parse, so what listed_card_count itself returns is pinned separately,
 * case by case. Tests about entries also count rows in project_summaries, and there the order
 * matters, because listing can itself fill entries in.
 */
#include "core/store/project_list.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "core/store/store_test_fixture.hpp"

namespace pellumbrax::store {
namespace {

using namespace testing_support;

// The helpers work on the fixture's store, so a test can mix them with exec and the store's own
// methods and see the same rows.
class ProjectListTest : public StoreFixture {
protected:
    // Stores the project's row directly: no history, no edit time.
    void put(const model::Project& p) {
        // No transaction is opened here, so SQLite commits the statements of save_project one by
        // one and they are visible to whichever connection the list borrows next.
        Connection c = store().connection();
        save_project(c, p);
    }
    // The id is pasted into the SQL text, so it must not contain a single quote. Calling this
    // after put is enough to move a project ahead of those without an edit time.
    void edited(const std::string& id, int64_t at) {
        exec("INSERT OR REPLACE INTO local_project_edits(project_id, edited_at) VALUES('" + id + "', " +
             std::to_string(at) + ")");
    }
    // Without an account this gives the signed-out view, where projects bound to an account are
    // absent. The ids come in list order, so comparing the vector checks both membership and
    // order.
    std::vector<std::string> listed_ids(std::optional<std::string_view> account = std::nullopt) {
        std::vector<std::string> ids;
        for (const ProjectSummary& s : store().list_for_account(account)) ids.push_back(s.id);
        return ids;
    }
};

model::Project titled(std::string id, std::string title) {
    model::Project p = project(std::move(id));
    p.title = std::move(title);
    return p;
}

TEST_F(ProjectListTest, Order) {
    // The list shrinks the page cache of the connection it borrows; the connection goes back to
    // the pool with the cache it had.
    const int64_t cache = integer("PRAGMA cache_size");
    EXPECT_TRUE(store().list().empty());
    EXPECT_EQ(integer("PRAGMA cache_size"), cache);
    // Edited newest first, never edited after, then the lower-cased title (Ё before я by code
    // point only after lower-casing: "ё" U+0451 sorts after "я" U+044F), then the id.
    put(titled("e1", "zeta"));
    put(titled("e2", "alpha"));
    put(titled("n1", "Ёлка"));
    put(titled("n2", "яблоко"));
    // Both n4 and n3 lower-case to "beta", so the id decides and n3 comes first although it is
    // stored second. This would fail if ties kept the order of insertion.
    put(titled("n4", "Beta"));
    put(titled("n3", "beta"));
    // By code point "à" (U+00E0) comes after the "b" of "beta" (U+0062) and before the Cyrillic
    // letters, so n0 lands between them. A collation that ignores accents would put it before
    // "beta".
    put(titled("n0", "ÀB"));
    edited("e1", 2'000'000);
    edited("e2", 1'000'000);
    // Traced: e1 has edit time 2000000 and e2 has 1000000, so "zeta" precedes "alpha" despite the
    // titles. The five others follow as beta (n3), beta (n4), àb (n0), яблоко (n2), ёлка (n1).
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"e1", "e2", "n3", "n4", "n0", "n2", "n1"}));
}

TEST_F(ProjectListTest, CardCountIconAndRepository) {
    // The cards differ by one property at a time: the positioned empty root counts as 0, while the
    // same card without a position or with the edited mark counts as 1.
    model::Card positioned = card("root", "");
    positioned.position = model::Position{1, 2};
    model::Card edited_blank = positioned;
    edited_blank.edited = true;
    model::Card placeholder = card("root", "Start research to build the project map.");
    model::Card question = card("q");
    // Together with the placeholder root this makes a map of two cards that still counts as empty,
    // so the expected figure is 0 and not 2.
    question.origin = model::Question{"root", "", std::nullopt, "why?"};
    model::Card with_icon = card("root");
    with_icon.layerIcon = "database";

    struct Case {
        model::Project project;
        uint64_t count;
    };
    // The root id names no card. The project must still list, with both cards counted and no icon,
    // rather than fail on the lookup.
    model::Project dangling = project("x", {card("a"), card("b")});
    dangling.rootCardId = "missing";
    const std::vector<Case> cases = {
        {project("blank", {positioned}), 0},
        {project("no-position", {card("root", "")}), 1},
        {project("edited-blank", {edited_blank}), 1},
        {project("empty-map", {placeholder, question}), 0},
        {project("two", {card("root"), card("b")}), 2},
        {project("icon", {with_icon}), 1},
        {dangling, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listed_card_count(c.project), c.count) << c.project.projectId;
        put(c.project);
    }
    // These rows change after the projects were saved, so the repository flag has to reflect the
    // tables at the time of listing. A folder with the id 'primary' does not count, which is why
    // "icon" stays false while "blank", with 'folder-1', becomes true.
    exec("UPDATE projects SET repository='/r' WHERE id='two'");
    exec("INSERT INTO project_folders(project_id, id, path) VALUES('icon', 'primary', '/old')");
    exec("INSERT INTO project_folders(project_id, id, path) VALUES('blank', 'folder-1', '/f')");
    for (const ProjectSummary& s : store().list()) {
        EXPECT_EQ(s.hasRepository, s.id == "two" || s.id == "blank") << s.id;
        EXPECT_EQ(s.icon, s.id == "icon" ? std::optional<std::string>("database") : std::nullopt) << s.id;
    }
    // No project here has an edit time and the titles are equal, so the smallest id, "blank", is
    // at the front. The text pins the field order and that a missing icon is written as null
    // instead of being left out.
    EXPECT_EQ(json::to_text(store().list().front()),
              R"({"id":"blank","title":"P","icon":null,"cardCount":0,"hasRepository":true,"access":"owner"})");
}

// The list reads only the header and a glimpse of each card; whatever it shows must be what the
// whole reading of the stored text gives, and a text that does not read fails as that reading does.
TEST_F(ProjectListTest, ListedFiguresAreThoseOfTheWholeReading) {
    const std::string placeholder = "Начните исследование, чтобы построить карту проекта.";
    // The object is left open on purpose: each text below adds its cards and closes it, or fails
    // to. The project id equals the row id used by the insert further down.
    const std::string head = R"({"schemaVersion":1,"projectId":"x","title":"T","rootCardId":"r",)";
    // No expected result is written beside these texts, since the full parse supplies it, be it a
    // summary or an error. They vary key order, unknown and repeated keys, nulls, repeated card
    // ids, cards given as arrays and missing fields.
    const std::vector<std::string> texts = {
        head + R"("cards":[{"id":"r","title":"t","body":")" + placeholder + R"("},{"id":"q","title":"t","body":"b","origin":{"parentId":"r","selection":"","question":"?"}}]})",
        head + R"("cards":[{"id":"r","title":"t","body":")" + placeholder + R"("},{"id":"q","title":"t","body":"b","origin":null}]})",
        head + R"("cards":[{"id":"r","title":"t","body":"","position":{"x":1,"y":2}}]})",
        head + R"("cards":[{"id":"r","title":"t","body":"","position":null}]})",
        head + R"("cards":[{"id":"r","title":"t","body":"","position":{"x":1,"y":2},"edited":true}]})",
        head + R"("cards":[{"id":"r","title":"t","body":"x","layerIcon":"star"},{"id":"r","title":"t","body":"","layerIcon":"moon"}]})",
        head + R"("cards":[{"id":"r","title":"t","body":"x","layerIcon":null,"unknown":[1,{"a":2}]}],"extra":true})",
        R"({"cards":[{"body":"","title":"t","id":"r","position":{"x":0,"y":0}}],"rootCardId":"r","title":"T","projectId":"x","schemaVersion":1})",
        head + R"("topic":null,"cards":[["r","t",""]]})",
        head + R"("cards":[{"id":"r","title":"t","body":"","title":"again"}]})",
        head + R"("cards":[{"id":"r","title":"t","body":"","edited":null}]})",
        head + R"("cards":[{"id":"r","title":"t"}]})",
        head + R"("cards":{}})",
        R"({"schemaVersion":1,"projectId":"x","title":"T","cards":[]})",
        R"({"schemaVersion":-1,"projectId":"x","title":"T","rootCardId":"r","cards":[]})",
        head + R"("cards":[]} trailing)",
        "not json",
    };
    // Long bodies are walked 64 bytes at a time: escapes, runs of backslashes and the closing
    // quote at every offset around those blocks, and control characters the reading refuses.
    std::vector<std::string> all = texts;
    const std::string card_head = head + R"("cards":[{"id":"r","title":"t","layerIcon":"i","body":")";
    const size_t opening = card_head.size();
    for (size_t n = 0; n < 140; ++n)
        for (int pairs = 0; pairs < 3; ++pairs) {
            // Each pair is one escaped backslash. With 0, 1 or 2 pairs the inner quote follows 1,
            // 3 or 5 backslashes and is escaped, while the closing quote follows 0, 2 or 4 and
            // ends the body. A scan that looks only at the byte before a quote gets some of these
            // wrong.
            std::string escaped_backslashes;
            for (int k = 0; k < pairs; ++k) escaped_backslashes += R"(\\)";
            // The length is chosen so that the backslashes start at offset n modulo 64 from the
            // start of the text. With opening % 64 equal to 10 and n equal to 3, it is (3 + 128 -
            // 10) % 64 + 64 = 121, and 10 + 121 = 131, which is 3 modulo 64. Adding 128 keeps the
            // unsigned subtraction from wrapping, and the final 64 gives at least one full block
            // of plain bytes before the escape.
            const std::string filler((n + 128 - opening % 64) % 64 + 64, 'x');
            all.push_back(card_head + filler + escaped_backslashes + R"(\")" + std::string(n, 'y') +
                          escaped_backslashes + R"("},{"id":"a","title":"t","body":"b"}]})");
        }
    all.push_back(card_head + std::string(100, 'x') + "\x01" + R"("}]})");
    // Here the control byte directly follows a backslash, so a scan that skips whatever comes
    // after a backslash would miss it.
    all.push_back(card_head + std::string(100, 'x') + "\\" + '\x01' + R"("}]})");
    all.push_back(card_head + std::string(100, 'x') + '\n' + R"("}]})");
    // This body has no closing quote, so the scan must stop at the end of the text and report what
    // the full parse reports.
    all.push_back(card_head + std::string(200, 'x'));
    for (const std::string& text : all) {
        exec("DELETE FROM projects");
        Connection c = store().connection();
        // The text goes in with plain SQL because many of these cannot be held as a Project. It
        // also means that no entry is written for the row, so the list has to read the text
        // itself.
        Statement insert = c.prepare("INSERT INTO projects(id, value) VALUES('x', ?1)");
        insert.bind(1, text).run();

        std::string expected;
        try {
            const model::Project p = json::from_text<model::Project>(text);
            const model::Card* root = p.card(p.rootCardId);
            // The repository flag and the access are constants because the row is inserted with no
            // repository, folder or access row.
            const ProjectSummary summary{p.projectId, p.title, root ? root->layerIcon : std::nullopt,
                                         listed_card_count(p), false, ProjectAccess::owner};
            expected = json::to_text(std::vector<ProjectSummary>{summary});
        } catch (const std::exception& e) {
            // An error message takes the place of the JSON, so one comparison covers both
            // outcomes: the list must give the same summary or fail with the same words.
            expected = e.what();
        }
        std::string listed;
        try {
            listed = json::to_text(store().list());
        } catch (const std::exception& e) {
            listed = e.what();
        }
        EXPECT_EQ(listed, expected) << text;
    }
}

TEST_F(ProjectListTest, LinkProjectsAndAccounts) {
    put(project("free"));
    store().save_link_project(project("of-a"), ProjectAccess::edit, "A");
    store().save_link_project(project("of-b"), ProjectAccess::view, "B");
    // Saving a link project as owner leaves neither an access row nor a binding, so it lists like
    // a local project even when signed out.
    store().save_link_project(project("mine"), ProjectAccess::owner, "A");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"free", "mine"}));
    EXPECT_EQ(listed_ids("A"), (std::vector<std::string>{"free", "mine", "of-a"}));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_access WHERE id='mine'"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_link_accounts WHERE id='mine'"), 0);

    // A later save for another account keeps the first binding and takes the new word.
    store().save_link_project(project("of-a"), ProjectAccess::revoked, "B");
    // The save for "B" passes revoked, yet the binding stays with "A" and the stored word becomes
    // "view", so the project remains listed and readable for its first account.
    EXPECT_EQ(texts("SELECT account FROM project_link_accounts WHERE id='of-a'"), std::vector<std::string>{"A"});
    EXPECT_EQ(texts("SELECT value FROM project_access WHERE id='of-a'"), std::vector<std::string>{"view"});
    EXPECT_EQ(store().list_for_account("A").back().access, ProjectAccess::view);

    EXPECT_TRUE(store().can_open_link_project("free", std::nullopt));
    EXPECT_FALSE(store().can_open_link_project("of-a", std::nullopt));
    EXPECT_TRUE(store().can_open_link_project("of-a", "A"));
    EXPECT_FALSE(store().can_open_link_project("of-a", "B"));

    // Reading for an account answers the same question on the read's own connection.
    EXPECT_EQ(store().get_openable("free", std::nullopt)->project.projectId, "free");
    // A project closed to the caller gives an empty result, while an id that is not stored throws.
    // get_openable asks about the binding first, and an unknown id has none, so it passes that
    // check and fails at the read.
    EXPECT_FALSE(store().get_openable("of-a", std::nullopt));
    EXPECT_EQ(store().get_openable("of-a", "A")->project.projectId, "of-a");
    EXPECT_FALSE(store().get_openable("of-a", "B"));
    EXPECT_THROW(store().get_openable("missing", std::nullopt), Error);
}

TEST_F(ProjectListTest, Removal) {
    store().import(project("p"));
    store().import(project("other"));
    // The prompt gives card_prompts a row to lose. Without a row in each table, the zero counts
    // after the removal would prove nothing.
    store().save_with_prompt(store().get("p"), PromptToSave{"root", PromptKind::question, "q?"});
    exec("INSERT INTO conflicts(scope, id, project_id, value) VALUES('s', 'c', 'p', '{}')");
    exec("INSERT INTO project_folders(project_id, id, path) VALUES('p', 'folder-1', '/f')");
    exec("INSERT INTO project_access(id, value) VALUES('p', 'edit')");
    exec("INSERT INTO sync_project_owners(id, scope) VALUES('p', 'account:x')");
    exec("INSERT INTO remote_maps(scope, id, value) VALUES('account:x', 'p', '{}')");
    Preferences prefs;
    prefs.lastProject = "p";
    store().save_preferences(prefs);

    store().remove_project("p");
    EXPECT_EQ(failure_message([&] { store().get("p"); }), "Проект не найден");
    EXPECT_EQ(texts("SELECT id FROM removed_projects"), std::vector<std::string>{"p"});
    for (const char* table : {"local_project_edits", "conflicts", "card_prompts", "project_history", "project_folders"})
        EXPECT_EQ(integer(std::string("SELECT COUNT(*) FROM ") + table + " WHERE project_id='p'"), 0) << table;
    // These rows outlive the project: removal clears the tables keyed by project_id but leaves the
    // access, the sync owner and the remote copy.
    for (const char* table : {"project_access", "sync_project_owners", "remote_maps"})
        EXPECT_EQ(integer(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id='p'"), 1) << table;
    // The stored settings are checked as text as well as through preferences(), so the cleared
    // project is known to be written as null, with the other settings unchanged.
    EXPECT_EQ(texts("SELECT value FROM settings"),
              std::vector<std::string>{R"({"provider":"chatgpt","model":"gpt-6.2-sol","effort":"medium","syncUrl":"","lastProject":null})"});
    EXPECT_EQ(store().preferences().lastProject, std::nullopt);

    EXPECT_EQ(failure_message([&] { store().remove_project("p"); }), "Проект не найден");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM removed_projects"), 1);

    // Another project's removal leaves a different last project alone.
    prefs.lastProject = "elsewhere";
    store().save_preferences(prefs);
    store().remove_project("other");
    EXPECT_EQ(store().preferences().lastProject, "elsewhere");
}

TEST_F(ProjectListTest, ASavedAgainProjectWithATombstoneCanStillBeRemoved) {
    store().import(project("p"));
    store().remove_project("p");
    store().save(store().import(project("q")));  // unrelated
    StoredProject again;
    again.project = project("p");
    store().save(again);  // a plain save leaves the tombstone
    // Unlike import, which deletes the tombstone in its transaction, save does not touch that
    // table. The next removal therefore meets an existing row for the same id and must cope with
    // it instead of failing on a duplicate.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM removed_projects WHERE id='p'"), 1);
    store().remove_project("p");
    EXPECT_EQ(failure_message([&] { store().get("p"); }), "Проект не найден");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM removed_projects WHERE id='p'"), 1);
}

TEST_F(ProjectListTest, LinkProjectClearsTombstoneAndIsValidated) {
    store().import(project("p"));
    store().remove_project("p");
    store().save_link_project(project("p"), ProjectAccess::edit, "A");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM removed_projects"), 0);

    DocumentRules rules;
    // A validation that refuses everything shows that the rules run for link projects too, and
    // that a refusal leaves no project row behind.
    rules.validate = [](const model::Project&) { throw Error("broken"); };
    use_rules(rules);
    EXPECT_EQ(failure_message([&] { store().save_link_project(project("n"), ProjectAccess::edit, "A"); }), "broken");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM projects WHERE id='n'"), 0);
}

// The list of a store as the whole reading of every stored text gives it, in id order.
std::string whole_reading(const Store& s) {
    Connection c = s.connection();
    Statement rows = c.prepare(
        "SELECT value, repository IS NOT NULL OR EXISTS(SELECT 1 FROM project_folders f "
        "WHERE f.project_id=projects.id AND f.id<>'primary') FROM projects ORDER BY id");
    std::vector<ProjectSummary> out;
    while (rows.step()) {
        const model::Project p = json::from_text<model::Project>(rows.column_text_view(0));
        const model::Card* root = p.card(p.rootCardId);
        // The access is looked up on the same connection while the row statement is still being
        // stepped.
        out.push_back({p.projectId, p.title, root ? root->layerIcon : std::nullopt, listed_card_count(p),
                       rows.column_int64(1) != 0, project_access(c, p.projectId)});
    }
    return json::to_text(out);
}

std::string listed_by_id(const Store& s) {
    std::vector<ProjectSummary> listed = s.list();
    // Comparing std::string goes byte by byte, as SQLite's default collation does, so this order
    // matches the ORDER BY id of whole_reading.
    std::sort(listed.begin(), listed.end(), [](const ProjectSummary& a, const ProjectSummary& b) { return a.id < b.id; });
    return json::to_text(listed);
}

int64_t count_of(const Store& s, const std::string& sql) {
    Connection c = s.connection();
    Statement row = c.prepare(sql);
    EXPECT_TRUE(row.step()) << sql;
    return row.column_int64(0);
}

// The statement must use ?1 for the id and ?2 for the text. It skips save_summary, so the row gets
// no entry from this write.
void raw_text(const Store& s, const std::string& sql, const model::Project& p) {
    Connection c = s.connection();
    c.prepare(sql).bind(1, p.projectId).bind(2, json::to_text(p)).run();
}

// Every writer of a project's text keeps its list entry in the same transaction; texts written
// past the store (an older build, plain SQL) lose their entry and the list reads them once.
TEST_F(ProjectListTest, StoredEntriesListWhatTheWholeReadingShows) {
    model::Card with_icon = card("root");
    with_icon.layerIcon = "database";
    model::Card positioned = card("root", "");
    positioned.position = model::Position{1, 2};
    struct Case {
        std::string name;
        std::function<void(const Store&)> write;
        int64_t missing;  // entries the list has to fill in
    };
    const std::vector<Case> cases = {
        {"fresh store",
         [&](const Store& s) {
             s.import(titled("a", "Alpha"));
             s.import(project("blank", {positioned}));
             StoredProject b = s.import(project("icon", {with_icon}));
             b.project.title = "Renamed";
             b.project.cards.push_back(card("second"));
             s.save(b);
             s.update("a", [](StoredProject& p) {
                 p.project.title = "Alpha two";
                 return true;
             });
         },
         0},
        {"import over a stored version, with a repository",
         [&](const Store& s) {
             s.import(titled("a", "First"));
             s.import(titled("a", "Second"), std::nullopt, fs::path("/r"));
         },
         0},
        {"sync write in the caller's transaction",
         [&](const Store& s) {
             s.import(titled("a", "Local"));
             Connection c = s.connection();
             Transaction t(c, Begin::immediate);
             // save_project overwrites "a" and adds "new" on the caller's connection, so both
             // texts and their entries appear together at the commit.
             save_project(c, titled("a", "From the server"));
             save_project(c, project("new", {card("root"), card("x")}));
             t.commit();
         },
         0},
        {"link project", [&](const Store& s) { s.save_link_project(titled("l", "Linked"), ProjectAccess::owner, "A"); },
         0},
        {"removal",
         [&](const Store& s) {
             s.import(titled("a", "Alpha"));
             s.import(titled("b", "Beta"));
             s.import(titled("c", "Gamma"));
             s.remove_project("a");
             s.connection().execute("DELETE FROM projects WHERE id='b'");
         },
         0},
        {"a writer past the store",
         [&](const Store& s) {
             s.import(titled("a", "Bx"));
             s.import(titled("b", "Beta"));
             s.import(titled("gone", "Gone"));
             // With equal lengths, an entry judged fresh by the size of its text would wrongly
             // survive this update.
             raw_text(s, "UPDATE projects SET value=?2 WHERE id=?1", titled("a", "By"));  // same length
             raw_text(s, "INSERT INTO projects(id, value) VALUES(?1, ?2)", project("raw", {card("root"), card("x")}));
             // SQLite runs delete triggers for a row thrown out by REPLACE only when recursive
             // triggers are on, so the old entry of "b" cannot be left to the delete trigger
             // alone.
             raw_text(s, "INSERT OR REPLACE INTO projects(id, value) VALUES(?1, ?2)", titled("b", "Beta again"));
             s.connection().execute("DELETE FROM projects WHERE id='gone'");
         },
         3},
        {"a store written before entries were kept",
         [&](const Store& s) {
             s.import(titled("a", "Alpha"));
             s.import(project("two", {card("root"), card("x")}));
             s.connection().execute(
                 "DROP TABLE project_summaries; DROP TRIGGER project_summaries_on_insert; "
                 "DROP TRIGGER project_summaries_on_update; DROP TRIGGER project_summaries_on_delete");
             raw_text(s, "UPDATE projects SET value=?2 WHERE id=?1", titled("a", "Alpha, older build"));
         },
         2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path file = dir_ / ("case-" + std::to_string(i)) / database_file_name;
        // The temporary store is gone at the end of this statement, so the next line opens the
        // file anew and sets up whatever the case has dropped.
        c.write(Store::open(file));
        const Store s = Store::open(file);  // as the next start opens it
        // This has to be counted before the first listing, which fills the gaps. For the writer
        // past the store, the three projects a, b and raw remain with no entries, giving 3.
        EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM projects") - count_of(s, "SELECT COUNT(*) FROM project_summaries"),
                  c.missing)
            << c.name;
        EXPECT_EQ(listed_by_id(s), whole_reading(s)) << c.name;
        EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM project_summaries"), count_of(s, "SELECT COUNT(*) FROM projects"))
            << c.name;
        // Equal totals alone could hide one missing entry balanced by one left over from a deleted
        // project.
        EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM project_summaries WHERE id NOT IN (SELECT id FROM projects)"), 0)
            << c.name;
        EXPECT_EQ(listed_by_id(s), whole_reading(s)) << c.name << ", from the entries";
    }
}

// A text with an entry is not read by the list; once its text changes, whoever changed it, the
// list reads the text again and fails on one that does not read, as before.
TEST_F(ProjectListTest, TheListReadsEntriesNotTexts) {
    put(titled("a", "Alpha"));
    exec("DROP TRIGGER project_summaries_on_update");
    // With the trigger gone the entry outlives its text, so a list that still shows "Alpha" cannot
    // have read the text.
    exec("UPDATE projects SET value='not json' WHERE id='a'");
    EXPECT_EQ(store().list().front().title, "Alpha");

    use_rules({});  // the reopened store puts the trigger back
    // The row already holds this value, but SQLite fires update triggers for a row even when the
    // value stays the same, so the entry is dropped now.
    exec("UPDATE projects SET value='not json' WHERE id='a'");
    const std::string unreadable = failure_message([] { json::from_text<model::Project>("not json"); });
    EXPECT_EQ(failure_message([&] { store().list(); }), unreadable);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_summaries"), 0);
}

// The entry is written in the text's transaction: a write that fails after the text leaves the
// text and its entry as they were.
TEST_F(ProjectListTest, AFailedWriteLeavesTheTextAndItsEntryAsTheyWere) {
    store().import(titled("p", "Old"));
    const std::vector<std::string> text = texts("SELECT value FROM projects");
    // The stored project is read afresh on each call and both its title and its cards change, so
    // its text differs from the stored one and a write really takes place before the failure.
    const auto renamed = [&] {
        StoredProject s = store().get("p");
        s.project.title = "New";
        s.project.cards.push_back(card("added"));
        return s;
    };
    struct Case {
        std::string name;
        bool refuse_entries;
        std::function<void()> write;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"save with a prompt for a missing card", false,
         [&] { store().save_with_prompt(renamed(), PromptToSave{"missing", PromptKind::question, "q"}); },
         "Карточка не найдена"},
        {"save", true, [&] { store().save(renamed()); }, "entry refused"},
        {"update", true, [&] { store().update("p", [&](StoredProject& held) { return (held = renamed(), true); }); },
         "entry refused"},
        {"import", true, [&] { store().import(renamed().project); }, "entry refused"},
        {"link project", true, [&] { store().save_link_project(renamed().project, ProjectAccess::owner, "A"); },
         "entry refused"},
        {"sync write", true,
         [&] {
             Connection c = store().connection();
             Transaction t(c, Begin::immediate);
             save_project(c, renamed().project);
             t.commit();
         },
         "entry refused"},
    };
    for (const Case& c : cases) {
        if (c.refuse_entries)
            exec("CREATE TRIGGER refuse BEFORE INSERT ON project_summaries BEGIN SELECT RAISE(ABORT, 'entry refused'); END");
        EXPECT_EQ(failure_message(c.write), c.error) << c.name;
        if (c.refuse_entries) exec("DROP TRIGGER refuse");
        EXPECT_EQ(texts("SELECT value FROM projects"), text) << c.name;
        // The entry is read before the list is called, because a listing could fill in a lost
        // entry and hide the loss.
        EXPECT_EQ(texts("SELECT title FROM project_summaries WHERE id='p'"), std::vector<std::string>{"Old"}) << c.name;
        EXPECT_EQ(store().list().front().title, "Old") << c.name;
    }
}

// Filling in entries never waits for another writer: the list is complete at once, its entries
// come with a later list, and the connection keeps its usual busy timeout.
TEST_F(ProjectListTest, FillingInEntriesDoesNotWaitForAnotherWriter) {
    put(titled("a", "Alpha"));
    exec("DELETE FROM project_summaries");
    // A connection of its own is needed, since a write lock blocks other connections and not the
    // one that holds it.
    Connection other = Connection::open(dir_ / database_file_name, SQLITE_OPEN_READWRITE);
    other.execute("BEGIN IMMEDIATE");
    EXPECT_EQ(store().list().front().title, "Alpha");
    // While the lock is held the list still answers from the text but cannot store the entry,
    // hence 0; after the rollback the next list stores it and the count becomes 1.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_summaries"), 0);
    EXPECT_EQ(integer("PRAGMA busy_timeout"), 5000);
    other.execute("ROLLBACK");
    EXPECT_EQ(store().list().front().title, "Alpha");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_summaries"), 1);
}

TEST_F(ProjectListTest, SyncOwner) {
    exec("INSERT INTO sync_project_owners(id, scope) VALUES('owned', 'account:a')");
    Connection c = store().connection();
    EXPECT_TRUE(matches_sync_owner(c, "account:a", "owned"));
    EXPECT_FALSE(matches_sync_owner(c, "account:b", "owned"));
    // A project with no owner row matches whichever scope asks, so a scope can take up a project
    // that nobody has claimed.
    EXPECT_TRUE(matches_sync_owner(c, "account:b", "unowned"));
}

}  // namespace
}  // namespace pellumbrax::store
