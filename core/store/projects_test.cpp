/*
 * Drives the project part of a SQLite-backed store from outside: imports, saves, read-modify-write
 * updates, change groups, lists and the pool of lent connections. Most tests put a project in,
 * change it through the store or by raw SQL, then check both what the store returns and what the
 * tables hold. Four tables recur: projects for the map text, project_history for change entries,
 * local_project_edits for edit times and removed_projects for tombstones. Raw SQL often plays
 * another writer or forces a state the store's own calls would not leave. Document rules, where a
 * test sets them, are installed before the first import, because they take part in it.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/history/change_context.hpp"
#include "core/store/store_test_fixture.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::store {
namespace {

using namespace testing_support;
using history::ChangeKind;

class ProjectsTest : public StoreFixture {};

TEST_F(ProjectsTest, FirstImportStoresTheProjectAndOneHistoryEntry) {
    StoredProject stored = store().import(project("p", {card("root"), card("a")}), fs::path("/maps/p.json"));
    EXPECT_EQ(stored.project, project("p", {card("root"), card("a")}));
    EXPECT_EQ(stored.importPath, "/maps/p.json");
    EXPECT_EQ(stored.access, ProjectAccess::owner);

    EXPECT_EQ(integer("SELECT count(*) FROM local_project_edits WHERE project_id='p'"), 1);
    EXPECT_EQ(integer("SELECT count(*) FROM project_history"), 1);
    EXPECT_EQ(integer("SELECT pending FROM project_history"), 1);
    const std::string value = texts("SELECT value FROM project_history")[0];
    // With no author given, the key is left out of the entry's JSON altogether, not written as
    // null.
    EXPECT_EQ(value.find("\"author\""), std::string::npos);
    history::Operation op = json::from_text<history::Operation>(value);
    EXPECT_EQ(op.kind, ChangeKind::import);
    EXPECT_EQ(op.id.size(), 36u);
    ASSERT_EQ(op.cards.size(), 2u);
    // A first import has nothing to compare with, so each change has an empty before side. The
    // conditional turns a card missing from the stored project into nullopt, which makes the
    // comparison fail instead of dereferencing null.
    for (const auto& [id, change] : op.cards) {
        EXPECT_FALSE(change.before) << id;
        EXPECT_EQ(change.after, stored.project.card(id) ? std::optional(*stored.project.card(id)) : std::nullopt);
    }
}

TEST_F(ProjectsTest, StoredProjectJsonHasAllSevenKeys) {
    StoredProject stored;
    stored.project = project("p");
    // Stale ids live in a std::set, so the order given here does not matter: b, a comes out as a,
    // b in the JSON. Unset paths come out as null and an empty route as [], so the keys are
    // present whatever the values.
    stored.stale = {"b", "a"};
    stored.folders = {{"primary", "r", "/r"}};
    EXPECT_EQ(json::to_text(stored),
              R"({"project":{"schemaVersion":1,"projectId":"p","title":"P","rootCardId":"root",)"
              R"("cards":[{"id":"root","title":"t","body":"b"}]},"importPath":null,"repository":null,)"
              R"("folders":[{"id":"primary","name":"r","path":"/r"}],"route":[],"stale":["a","b"],"access":"owner"})");
}

TEST_F(ProjectsTest, GetOfAnUnknownOrRemovedProjectFails) {
    // This id has a tombstone but no projects row. It must fail with the same message as an id
    // that was not stored at all.
    exec("INSERT INTO removed_projects(id) VALUES('gone')");
    EXPECT_EQ(failure_message([&] { store().get("never"); }), "Проект не найден");
    EXPECT_EQ(failure_message([&] { store().get("gone"); }), "Проект не найден");
}

TEST_F(ProjectsTest, AccessWordsAndReadOnlyProjects) {
    struct Case {
        const char* word;  // nullptr: no row
        ProjectAccess access;
        bool read_only;
    };
    // The word is matched exactly. Both "View" with a capital and view wrapped in quotes read as
    // owner, the same as having no row, so only the lowercase words view and revoked make a
    // project read-only.
    const Case cases[] = {{nullptr, ProjectAccess::owner, false}, {"owner", ProjectAccess::owner, false},
                          {"edit", ProjectAccess::edit, false},   {"view", ProjectAccess::view, true},
                          {"revoked", ProjectAccess::revoked, true}, {"View", ProjectAccess::owner, false},
                          {"\"view\"", ProjectAccess::owner, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "p" + std::to_string(n++);
        // The project has to go in before its access row: under view or revoked this import would
        // itself be refused.
        store().import(project(id));
        if (c.word) {
            Connection db = store().connection();
            db.prepare("INSERT INTO project_access(id, value) VALUES(?1, ?2)").bind(1, id).bind(2, c.word).run();
        }
        EXPECT_EQ(store().get(id).access, c.access) << id;
        if (!c.read_only) {
            EXPECT_NO_THROW(store().writable(id)) << id;
            continue;
        }
        const std::string message = "У вас есть доступ только для просмотра";
        EXPECT_EQ(failure_message([&] { store().writable(id); }), message);
        // Reading a read-only project still works; only writing is refused. The copy differs in
        // both the map and the stale set, so the checks below can tell whether the refused save
        // let either of them through.
        StoredProject changed = store().get(id);
        changed.project.cards[0].body = "new";
        changed.stale = {"root"};
        EXPECT_EQ(failure_message([&] { store().save(changed); }), message);
        // A successful import deletes the tombstone, so planting one here shows that the refused
        // import stopped before touching that table too.
        store().connection().prepare("INSERT INTO removed_projects(id) VALUES(?1)").bind(1, id).run();
        EXPECT_EQ(failure_message([&] { store().import(changed.project); }), message);
        EXPECT_EQ(store().get(id).project, project(id)) << id;
        EXPECT_TRUE(store().get(id).stale.empty());
        EXPECT_EQ(texts("SELECT id FROM removed_projects WHERE id=?1", id).size(), 1u);
    }
}

TEST_F(ProjectsTest, FoldersListTheRepositoryFirstAndHideThePrimaryRow) {
    store().import(project("p"));
    EXPECT_TRUE(store().get("p").folders.empty());
    // The primary entry in the answer is built from the project's repository, not from this table.
    // A row stored under that id is hidden, both while there is no repository and after one is
    // set.
    exec("INSERT INTO project_folders(project_id, id, path) VALUES('p', 'primary', '/old')");
    EXPECT_TRUE(store().get("p").folders.empty());
    exec("INSERT INTO project_folders(project_id, id, path) VALUES('p', 'folder-b', '/x/docs/')");
    // Inserted after folder-b and expected after it, so the extra folders are not sorted by id.
    exec("INSERT INTO project_folders(project_id, id, path) VALUES('p', 'folder-a', 'rel')");
    store().import(project("p"), std::nullopt, fs::path("/"));
    // Names come from the last part of the path. The slash at the end of /x/docs/ is ignored and
    // gives docs, the root has no last part and is named "/", and a relative path such as rel is
    // taken as it stands. The paths themselves are returned unchanged.
    EXPECT_EQ(store().get("p").folders,
              (std::vector<ProjectFolder>{{"primary", "/", "/"}, {"folder-b", "docs", "/x/docs/"}, {"folder-a", "rel", "rel"}}));
}

TEST_F(ProjectsTest, SavingUnchangedRewritesOnlyTheStaleSet) {
    store().import(project("p", {card("root"), card("a")}));
    // Puts a repeated id into the row, which a set could not produce. Reading collapses it to one,
    // and the save below then writes the set's form back.
    exec("UPDATE projects SET stale='[\"a\",\"a\"]'");
    StoredProject stored = store().get("p");
    EXPECT_EQ(stored.stale, (std::set<std::string>{"a"}));
    const int64_t edited = integer("SELECT edited_at FROM local_project_edits");
    store().save(stored);
    EXPECT_EQ(texts("SELECT stale FROM projects")[0], R"(["a"])");
    EXPECT_EQ(integer("SELECT count(*) FROM project_history"), 1);
    // The stale set is not part of the edit record: rewriting it adds no history entry and leaves
    // the edit time as it was.
    EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits"), edited);
    stored.stale = {"root", "a"};
    store().save(stored);
    EXPECT_EQ(texts("SELECT stale FROM projects")[0], R"(["a","root"])");
}

TEST_F(ProjectsTest, SavingANewProjectCreatesItsRowAndKeepsTheTombstone) {
    exec("INSERT INTO removed_projects(id) VALUES('p')");
    StoredProject stored;
    stored.project = project("p");
    // An import path and a route are set on the value, yet a save does not store them: the new row
    // gets NULL and an empty route. A caller that needs the paths kept must import.
    stored.importPath = "/ignored";
    stored.route = {"root"};
    store().save(stored);
    // The three conditions are joined in SQL, so the result is 1 only if all of them hold for the
    // new row.
    EXPECT_EQ(integer("SELECT import_path IS NULL AND repository IS NULL AND route='[]' FROM projects"), 1);
    // Unlike an import, a save leaves the tombstone in place, so a removed id can have both a row
    // and a tombstone afterwards.
    EXPECT_EQ(integer("SELECT count(*) FROM removed_projects"), 1);
    EXPECT_EQ(operations("p").at(0).kind, ChangeKind::manual);
}

TEST_F(ProjectsTest, PromptsAreSavedWithTheProjectOrNotAtAll) {
    store().import(project("p"));
    StoredProject stored = store().get("p");
    stored.project.cards[0].body = "changed";
    // The map in this call is valid and changed; only the prompt names a card that does not exist.
    // The project write and the prompt share one fate, so the body must still be the old one and
    // no history entry may remain.
    EXPECT_EQ(failure_message([&] { store().save_with_prompt(stored, PromptToSave{"nope", PromptKind::question, "q"}); }),
              "Карточка не найдена");
    EXPECT_EQ(store().get("p").project.cards[0].body, "b");
    EXPECT_EQ(integer("SELECT count(*) FROM project_history"), 1);

    store().save_with_prompt(stored, PromptToSave{"root", PromptKind::regeneration, "shorter"});
    EXPECT_EQ(store().get("p").project.cards[0].body, "changed");
    // The list holds just the second prompt, so the refused one left nothing behind.
    EXPECT_EQ(store().card_prompts("p", "root"), (std::vector<CardPrompt>{{1, "regeneration", "shorter"}}));
}

TEST_F(ProjectsTest, ImportOverAStoredVersion) {
    exec("INSERT INTO removed_projects(id) VALUES('p')");
    store().import(project("p"), fs::path("/a.json"), fs::path("/repo"));
    exec("INSERT INTO removed_projects(id) VALUES('p')");
    // Same text, no paths: no history, no row change, but the tombstone goes.
    const int64_t edited = integer("SELECT edited_at FROM local_project_edits");
    // Passing no paths means "keep the stored ones", not "clear them", which is why both old paths
    // come back.
    StoredProject again = store().import(project("p"));
    EXPECT_EQ(again.importPath, "/a.json");
    EXPECT_EQ(again.repository, "/repo");
    EXPECT_EQ(integer("SELECT count(*) FROM removed_projects"), 0);
    EXPECT_EQ(integer("SELECT count(*) FROM project_history"), 1);
    EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits"), edited);
    // Only a repository: the import path stays. The same paths again: nothing changes.
    store().import(project("p"), std::nullopt, fs::path("/repo2"));
    EXPECT_EQ(store().get("p").importPath, "/a.json");
    EXPECT_EQ(store().get("p").repository, "/repo2");
    const int64_t after_paths = integer("SELECT edited_at FROM local_project_edits");
    EXPECT_GT(after_paths, edited);  // a path change alone is a recorded import
    store().import(project("p"), fs::path("/a.json"), fs::path("/repo2"));
    EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits"), after_paths);
    // Invalid UTF-8 in a path is stored with U+FFFD.
    store().import(project("p"), fs::path("/x\xff"));
    // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD. The path read
    // back therefore differs from the one given.
    EXPECT_EQ(store().get("p").importPath, "/x\xEF\xBF\xBD");
    // Still only the entry of the first import: the later ones changed paths but no cards. A path
    // change moves the edit time without adding history.
    EXPECT_EQ(integer("SELECT count(*) FROM project_history"), 1);
}

TEST_F(ProjectsTest, AnUnreadableStoredTextFailsReadsAndSavesAndStays) {
    store().import(project("p"));
    exec("UPDATE projects SET value='{\"projectId\":\"p\"}'");
    // The text is 17 characters long, and the missing field is noticed at the closing brace, hence
    // column 17.
    EXPECT_EQ(failure_message([&] { store().get("p"); }), "missing field `schemaVersion` at line 1 column 17");
    StoredProject s;
    s.project = project("p", {card("root", "new")});
    // A save compares with the stored version, so it fails with the same message as the read when
    // that version cannot be parsed. The row is left as it was, not overwritten with the valid
    // project.
    EXPECT_EQ(failure_message([&] { store().save(s); }), "missing field `schemaVersion` at line 1 column 17");
    EXPECT_EQ(texts("SELECT value FROM projects")[0], R"({"projectId":"p"})");
}

TEST_F(ProjectsTest, DocumentRulesAreApplied) {
    // Each rule appends to this list, so the test can check the order of the calls as well as
    // their number.
    std::vector<std::string> calls;
    DocumentRules rules;
    rules.validate = [&](const model::Project& p) {
        calls.push_back("validate " + p.projectId);
        if (p.title == "bad") throw Error("Некорректная карта");
    };
    // Adds a card that is in neither the incoming nor the stored project, so the result shows that
    // the store used what the rule returned.
    rules.merge_import = [&](model::Project incoming, const model::Project& stored) {
        calls.push_back("merge " + stored.cards[0].body);
        incoming.cards.push_back(card("kept"));
        return incoming;
    };
    rules.relocate_saved_links = [&](model::Project& p) {
        calls.push_back("relocate");
        p.cards[0].title = "relocated";
    };
    use_rules(rules);
    model::Project bad = project("p");
    bad.title = "bad";
    EXPECT_EQ(failure_message([&] { store().import(bad); }), "Некорректная карта");
    // Only the first member, the project, is filled in; the rest are left empty. A save runs the
    // same validation as an import and must also leave no row behind.
    EXPECT_EQ(failure_message([&] { store().save(StoredProject{bad, {}, {}, {}, {}, {}, {}}); }), "Некорректная карта");
    EXPECT_EQ(integer("SELECT count(*) FROM projects"), 0);
    // The two refused calls above ran validate as well, so their records are dropped before the
    // order is checked.
    calls.clear();
    store().import(project("p"));
    StoredProject merged = store().import(project("p", {card("root", "new")}));
    // The first import gives "validate p", "relocate", with no merge because nothing was stored
    // yet. The second gives "validate p", "merge b", "relocate", where b is the body of the stored
    // root card. Validation sees the incoming project before the merge.
    EXPECT_EQ(calls, (std::vector<std::string>{"validate p", "relocate", "validate p", "merge b", "relocate"}));
    EXPECT_EQ(merged.project.cards.size(), 2u);
    EXPECT_EQ(merged.project.cards[0].title, "relocated");
    // Links are relocated in the returned copy only; the row keeps the title as imported.
    EXPECT_EQ(texts("SELECT value FROM projects")[0].find("relocated"), std::string::npos);  // not written back
}

// A project just read by Project::parse is not checked again on its way in; a merge with the
// stored version still is, and the import reads the stored project back on the same connection.
TEST_F(ProjectsTest, ParsedImportIsCheckedOnlyWhereItChanged) {
    DocumentRules rules;
    std::vector<std::string> calls;
    rules.validate = [&](const model::Project& p) { calls.push_back("validate " + p.projectId); };
    rules.merge_import = [&](model::Project incoming, const model::Project&) {
        calls.push_back("merge");
        return incoming;
    };
    use_rules(rules);
    StoredProject first = store().import_parsed(project("p"), fs::path("/docs/p.json"), std::nullopt);
    // With no stored version there is nothing to merge, and a parsed import skips validate, so no
    // rule has run.
    EXPECT_EQ(calls, std::vector<std::string>{});
    EXPECT_EQ(first.importPath, "/docs/p.json");
    // The value an import returns has to match a fresh read, including the parts that the store
    // fills in.
    EXPECT_EQ(json::to_text(first), json::to_text(store().get("p")));
    store().import_parsed(project("p", {card("root", "new")}), std::nullopt, std::nullopt);
    EXPECT_EQ(calls, std::vector<std::string>{"merge"});
    store().import(project("p"));
    // The list goes on from the earlier calls. A plain import adds two records, validate and then
    // merge, where the parsed import before it added merge alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"merge", "validate p", "merge"}));
}

TEST_F(ProjectsTest, ImportSeedsDependencyHashes) {
    model::Card a = card("a");
    // The card names its dependency but carries no hash for it. The import fills the hash in from
    // the current content of root; if it did not, at() below would throw and fail the test.
    a.dependsOn = {"root"};
    StoredProject stored = store().import(project("p", {card("root"), a}));
    EXPECT_EQ(stored.project.card("a")->dependencyHashes.at("root"), card("root").content_hash());
}

TEST_F(ProjectsTest, ImportWithABaselineComparesAgainstItAsAManualEdit) {
    model::Project fresh = project("p", {card("root", "fresh")});
    // Nothing is stored for p yet, but the baseline takes the place of a stored version. The
    // change is thus recorded from "fresh" to "edited" as a manual edit, not as an import with an
    // empty before side. The baseline is passed by pointer and has to outlive the call.
    store().import_with_baseline(project("p", {card("root", "edited")}), std::nullopt, std::nullopt, &fresh);
    std::vector<history::Operation> ops = operations("p");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, ChangeKind::manual);
    EXPECT_EQ(ops[0].cards.at("root").before, card("root", "fresh"));
}

TEST_F(ProjectsTest, ChangeGroupsMergeSavesIntoOneEntry) {
    store().import(project("p", {card("root"), card("x"), card("y")}));
    std::string group;
    {
        // While the guard lives, saves are merged into one entry under the guard's id, kind and
        // author. The block ends the group before the checks below.
        history::ChangeGuard guard = store().begin_change(ChangeKind::assistant, history::Author{"u1", "Ann"});
        group = guard.id();
        StoredProject s = store().get("p");
        s.project.cards[1].body = "x1";
        store().save(s);
        // The same value is edited on without reading it again, so each save carries the earlier
        // edits along.
        s.project.cards[2].body = "y1";
        store().save(s);
        // Card x goes from its imported body to x1 and then to x2. The merged entry keeps the
        // first before and the last after, so x1 appears nowhere in it.
        s.project.cards[1].body = "x2";
        s.project.cards.push_back(card("z"));
        store().save(s);
        s.project.cards.pop_back();  // added, then removed: no trace
        store().save(s);
    }
    std::vector<history::Operation> ops = operations("p");
    // One entry for the import and one for the four saves in the group.
    ASSERT_EQ(ops.size(), 2u);
    const history::Operation& op = store().history_operation("p", group);
    EXPECT_EQ(op, ops[1]);
    EXPECT_EQ(op.kind, ChangeKind::assistant);
    EXPECT_EQ(op.author, (history::Author{"u1", "Ann"}));
    ASSERT_EQ(op.cards.size(), 2u);
    EXPECT_EQ(op.cards.at("x"), (history::CardChange{card("x"), card("x", "x2")}));
    EXPECT_EQ(op.cards.at("y"), (history::CardChange{card("y"), card("y", "y1")}));

    // Edited and edited back inside one group: the entry is deleted.
    {
        history::ChangeGuard guard = store().begin_change(ChangeKind::manual);
        StoredProject s = store().get("p");
        const std::string body = s.project.cards[1].body;
        s.project.cards[1].body = "temporary";
        store().save(s);
        // The entry exists as soon as the first save is done, not only when the guard ends: two
        // from before plus this one.
        EXPECT_EQ(operations("p").size(), 3u);
        s.project.cards[1].body = body;
        store().save(s);
        // After the second save the net change is empty, so looking the entry up by the group's id
        // fails although the group is still open.
        EXPECT_EQ(failure_message([&] { store().history_operation("p", guard.id()); }), "Изменение не найдено");
    }
    EXPECT_EQ(operations("p").size(), 2u);

    // Outside a group every write is its own entry, without author.
    for (const char* body : {"1", "2"}) {
        StoredProject s = store().get("p");
        s.project.cards[0].body = body;
        store().save(s);
    }
    ops = operations("p");
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_NE(ops[2].id, ops[3].id);
    // The assistant's author and kind ended with their guard; a save outside a group falls back to
    // no author and the manual kind.
    EXPECT_FALSE(ops[3].author);
    EXPECT_EQ(ops[3].kind, ChangeKind::manual);
}

TEST_F(ProjectsTest, MergingIntoAnAcknowledgedEntryMakesItPendingAgainAndKeepsItsPlace) {
    store().import(project("p", {card("root"), card("x")}));
    // Kept open until the end of the test, so both saves below belong to one group.
    history::ChangeGuard guard = store().begin_change(ChangeKind::manual);
    StoredProject s = store().get("p");
    s.project.cards[1].body = "1";
    store().save(s);
    // Marks the entries as no longer pending while the group is still open. The next merge changes
    // the content of one of them, so that entry has to become pending again.
    exec("UPDATE project_history SET pending=0");
    const int64_t seq = integer("SELECT max(seq) FROM project_history");
    s.project.cards[0].body = "2";
    store().save(s);
    EXPECT_EQ(integer("SELECT pending FROM project_history ORDER BY seq DESC LIMIT 1"), 1);
    // The merge updates the existing row. Had it deleted the row and inserted a new one at the
    // end, the entry could have come back under a higher seq.
    EXPECT_EQ(integer("SELECT max(seq) FROM project_history"), seq);
    EXPECT_EQ(integer("SELECT count(*) FROM project_history"), 2);
}

TEST_F(ProjectsTest, LocalEditTimesRiseStrictly) {
    // A time far ahead stands for a clock that stands still or went back.
    const int64_t ahead = history::now_millis() + 10'000'000;
    Connection db = store().connection();
    db.prepare("INSERT INTO local_project_edits(project_id, edited_at) VALUES('other', ?1)").bind(1, ahead).run();
    store().import(project("a"));
    store().import(project("b"));
    // The new time is one past the largest time of any project, not just of the same one, when the
    // clock is behind it. Here other holds ahead, so a gets ahead + 1, b gets ahead + 2, and the
    // rename of a gives ahead + 3.
    EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits WHERE project_id='a'"), ahead + 1);
    EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits WHERE project_id='b'"), ahead + 2);
    StoredProject s = store().get("a");
    s.project.title = "renamed";  // no card change: time stamped, no entry
    store().save(s);
    EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits WHERE project_id='a'"), ahead + 3);
    EXPECT_EQ(integer("SELECT count(*) FROM project_history WHERE project_id='a'"), 1);
    store().save(s);  // the same version again: nothing
    EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits WHERE project_id='a'"), ahead + 3);
}

TEST_F(ProjectsTest, ConcurrentSavesOfProjectsAndPreferencesLoseNothing) {
    constexpr int threads = 6, rounds = 15;
    // Each saving thread gets a project of its own. A get followed by a save is not one step, so
    // two threads doing that on one project could overwrite each other's cards.
    for (int t = 0; t < threads; ++t) store().import(project("p" + std::to_string(t)));
    // One slot per thread, the last for the preferences thread. No two threads write the same
    // string and the vector is not resized, so no lock is needed.
    std::vector<std::string> failures(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            try {
                const std::string id = "p" + std::to_string(t);
                for (int r = 0; r < rounds; ++r) {
                    StoredProject s = store().get(id);
                    s.project.cards.push_back(card("c" + std::to_string(r)));
                    store().save(s);
                }
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole process, so its
                // text is kept and checked on the main thread.
                failures[t] = e.what();
            }
        });
    workers.emplace_back([&] {
        try {
            for (int r = 0; r < rounds; ++r) {
                // Reading, changing and storing the preferences is also several steps. It loses
                // nothing here because a single thread does it.
                Preferences p = store().preferences();
                p.syncUrl = "https://sync/" + std::to_string(r);
                store().save_preferences(p);
                store().set_tool_access(r % 2 ? ToolAccess::builtin : ToolAccess::sensitive);
            }
        } catch (const std::exception& e) {
            failures[threads] = e.what();
        }
    });
    // The joins must come before the checks: until then the workers may still write to the
    // failures and the tables.
    for (std::thread& w : workers) w.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    for (int t = 0; t < threads; ++t) {
        const std::string id = "p" + std::to_string(t);
        // The root card from the import plus one card per round, 1 + 15 = 16. The history count is
        // the same, as each save is its own entry.
        EXPECT_EQ(store().get(id).project.cards.size(), 1u + rounds) << id;
        EXPECT_EQ(operations(id).size(), 1u + rounds) << id;
    }
    EXPECT_EQ(store().preferences().syncUrl, "https://sync/" + std::to_string(rounds - 1));
    // The last round is r = 14, which is even, so sensitive is the value written last.
    EXPECT_EQ(store().tool_access(), ToolAccess::sensitive);
    // There is one row per project, and edit times rise across all projects even when threads save
    // within the same millisecond. Six rows therefore hold six different times.
    EXPECT_EQ(integer("SELECT count(DISTINCT edited_at) FROM local_project_edits"), threads);
}

// A save finds what changed on the texts, reading only the cards whose text differs; whatever
// form the stored text has, the history entry and the local edit time come out as a comparison
// of the whole stored version with the new one gives them.
TEST_F(ProjectsTest, SavesRecordTheChangesOfTheWholeStoredVersionWhateverItsText) {
    const model::Project base = project("p", {card("root", "r"), card("a", "x"), card("b", "y")});
    const std::string text = json::to_text(base);
    auto with = [&](auto&& change) {
        model::Project p = base;
        change(p);
        return p;
    };
    // Swaps the first match only. If the pattern is absent the expectation reports it, and
    // s.replace then throws on the npos position, so a case cannot run with unaltered text by
    // mistake.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Changes the title and one card, so the header and the cards differ from the stored text at
    // the same time.
    model::Project renamed = with([](model::Project& p) { p.title = "Q"; });
    renamed.cards[1].body = "x2";
    // Each case pairs a stored text with the project saved over it. Some texts parse to the same
    // project as base but are spelled differently, with spaces or an unknown key. Others reorder
    // cards or repeat an id, where matching cards by id or by position could go astray.
    const struct Case {
        const char* name;
        std::string stored;
        model::Project saved;
    } cases[] = {
        {"one body changed", text, with([](model::Project& p) { p.cards[1].body = "x2"; })},
        {"nothing changed, stored with spaces", replace(text, "},{", "} , {"), base},
        {"nothing changed, a key the records do not know", replace(text, R"("id":"b",)", R"("id":"b","zzz":[1],)"), base},
        {"a changed card stored with spaces", replace(text, R"("id":"a",)", R"("id" : "a", )"),
         with([](model::Project& p) { p.cards[1].title = "t2"; })},
        {"the same cards in another order", text, with([](model::Project& p) { std::swap(p.cards[1], p.cards[2]); })},
        {"one card removed, one added", text, with([](model::Project& p) {
             p.cards.pop_back();
             p.cards.push_back(card("c", "z"));
         })},
        {"a repeated id in the stored text", replace(text, R"({"id":"b","title":"t","body":"y"})",
                                                     R"({"id":"a","title":"t","body":"first"},{"id":"b","title":"t","body":"y"})"),
         with([](model::Project& p) { p.cards[1].body = "x2"; })},
        {"an escaped id", replace(text, R"("id":"a")", R"("id":"a")"), base},
        {"the header changed as well", text, renamed},
    };
    // A save, and a read-modify-write that compares against the text it read.
    for (const bool through_update : {false, true})
    for (const Case& c : cases) {
        store().import(base);
        // Drops the entry made by the import, so an entry found later can only come from the save
        // under test.
        exec("DELETE FROM project_history");
        // A marker far below any current time: if the save records an edit, the value can no
        // longer be 1.
        exec("UPDATE local_project_edits SET edited_at=1");
        {
            Connection db = store().connection();
            // Writes the row behind the store's back, in a form its own serializer would not
            // produce in several of the cases. The block gives the connection back before the
            // store is used again.
            db.prepare("UPDATE projects SET value=?1").bind(1, c.stored).run();
        }
        // The reference is the whole stored text, parsed in full. The save must reach the same
        // result by whatever shorter way it takes.
        const model::Project before = json::from_text<model::Project>(c.stored);
        StoredProject stored;
        stored.project = c.saved;
        if (through_update) {
            // The callback gets the stored project, changes it in place and returns true to have
            // it written. The answer is the text of the project after the change.
            const std::string saved = store().update_saved("p", [&](StoredProject& s) {
                s.project = c.saved;
                return true;
            });
            EXPECT_EQ(saved, json::to_text(store().get("p"))) << c.name;
        } else {
            store().save(stored);
        }

        const auto expected = history::card_changes(&before.cards, c.saved.cards);
        const std::vector<history::Operation> ops = operations("p");
        if (expected.empty()) {
            EXPECT_TRUE(ops.empty()) << c.name;
        } else {
            // Not an ASSERT, so the remaining cases still run; the check that follows keeps ops[0]
            // from being read when the list is empty.
            EXPECT_EQ(ops.size(), 1u) << c.name;
            if (ops.size() == 1) {
                EXPECT_EQ(ops[0].cards, expected) << c.name;
            }
        }
        // The edit time must move exactly when the parsed projects differ. A stored text that
        // differs only in spaces is not an edit, so the marker 1 stays.
        EXPECT_EQ(integer("SELECT edited_at FROM local_project_edits") != 1, !(before == c.saved)) << c.name;
        // The row ends as the serializer's own text of the saved project in each case. Extra
        // spaces and an unknown key are gone after the save, even where no edit was recorded.
        EXPECT_EQ(texts("SELECT value FROM projects")[0], c.stored == json::to_text(c.saved) ? c.stored : json::to_text(c.saved))
            << c.name;
        // Removes the project and clears the tombstones, so the next case starts with a first
        // import instead of a merge with this one's leftovers.
        store().remove_project("p");
        exec("DELETE FROM removed_projects");
    }
}

// The answer of a read-modify-write is the text of the project as the change left it, saved links
// relocated, whether the change wrote the map, only the stale set, or nothing.
TEST_F(ProjectsTest, AnUpdateAnswersWithTheTextOfTheProjectAsLeft) {
    DocumentRules rules;
    rules.relocate_saved_links = [](model::Project& p) { p.cards[0].title = "relocated"; };
    use_rules(rules);
    store().import(project("p", {card("root", "r"), card("a", "x")}), std::filesystem::path("/tmp/p.json"),
                   std::filesystem::path("/tmp/repo"));
    // Gives the project a route, and the import above gave it both paths, so the answer has to
    // carry these members too and not just the cards.
    store().set_route("p", {"root", "a"});
    // The returned bool tells the store whether to write. The cases run in turn on one project, so
    // each one starts from what the earlier ones left.
    const struct Case {
        const char* name;
        std::function<bool(StoredProject&)> change;
    } cases[] = {
        {"nothing", [](StoredProject&) { return false; }},
        {"a body", [](StoredProject& s) {
             s.project.cards[1].body = "x \"quoted\" Карта";
             return true;
         }},
        {"the stale set only", [](StoredProject& s) {
             s.stale = {"a", "root"};
             return true;
         }},
        {"a card added", [](StoredProject& s) {
             s.project.cards.push_back(card("b", std::string(5000, 'y')));
             return true;
         }},
    };
    for (const Case& c : cases) {
        const std::string saved = store().update_saved("p", c.change);
        const StoredProject now = store().get("p");
        EXPECT_EQ(saved, json::to_text(now)) << c.name;
        // Holds for the case that writes nothing as well, so relocation belongs to reading and
        // answering and does not depend on a write.
        EXPECT_EQ(now.project.cards[0].title, "relocated") << c.name;
    }
}

// Updates one after another: each change is handed exactly what reading the stored row gives (saved
// links relocated), whether this store wrote the row last, another writer rewrote it since, or a
// change failed or left the store untouched; and the row holds what the change left.
TEST_F(ProjectsTest, EachUpdateIsHandedWhatReadingTheStoredRowGives) {
    DocumentRules rules;
    rules.relocate_saved_links = [](model::Project& p) { p.cards[0].title = "relocated"; };
    use_rules(rules);
    store().import(project("p", {card("root", "see [a](card:a)"), card("a", "x")}));
    exec("CREATE TABLE other(n INTEGER)");  // one more connection, as another process's
    // Sets nearly every kind of value a card can hold: optional members, nested lists, and text
    // with quotes, control characters and characters outside ASCII. A text that was written but
    // not read back exactly would show up in the next step.
    const auto every_member = [](StoredProject& s) {
        model::Card& c = s.project.cards[1];
        c.body = "quotes \" backslash \\ tab \t newline \n control \x01 Карта \xF0\x9F\x97\xBA";
        c.position = model::Position{-200000, 200000, true};
        c.relations = {{"b", model::RelationKind::flow, model::Direction::forward, std::string("ярлык")}};
        c.layerTitle = "Слой";
        c.layerIcon = "layers-2";
        // Present but empty, which is not the same as absent. A later step resets it, and the two
        // states must stay distinct through the stored text.
        c.children = std::vector<std::string>{};
        c.dependsOn = {"root"};
        c.dependencyHashes = {{"root", std::string(64, 'a')}};
        model::Source source;
        source.path = "src/main.cpp";
        source.folderId = "folder-1";
        source.sha256 = std::string(64, 'b');
        source.startLine = 1;
        source.endLine = 3;
        source.fragmentSha256 = std::string(64, 'c');
        source.fragmentAnchor = std::string(64, 'd');
        source.excerpt = "int main() {}\n";
        c.sources = {source};
        c.origin = model::Question{"root", "see", 0, "Why?"};
        c.edited = true;
        c.editorialNote = "";
        // Added only if missing, because this change runs twice in a row; the second run must not
        // produce a second card with the same id.
        if (!s.project.card("b")) s.project.cards.push_back(card("b", ""));
        s.project.topic = "Тема";
        return true;
    };
    // The steps share one project and their order matters. For example, "a card removed" pops the
    // card b that every_member added and clears the relation pointing to it.
    const struct Step {
        const char* name;
        std::function<bool(StoredProject&)> change;
        const char* other_writer = nullptr;  // SQL run before the update, as another process would
    } steps[] = {
        {"a body", [](StoredProject& s) {
             s.project.cards[1].body = "changed";
             return true;
         }},
        {"every member, odd texts", every_member},
        {"the same again", every_member},
        {"an empty branch made absent", [](StoredProject& s) {
             s.project.cards[1].children.reset();
             s.project.cards[1].sequence = {};
             return true;
         }},
        {"the stale set only", [](StoredProject& s) {
             s.stale = {"a"};
             return true;
         }},
        {"another writer's text", [](StoredProject& s) {
             s.project.cards[1].body = "after the other writer";
             return true;
         }, R"(UPDATE projects SET value=replace(value, '"title":"P"', '"title":"Другая"'))"},
        {"a change that fails", [](StoredProject& s) -> bool {
             s.project.cards[1].body = "never saved";
             throw Error("refused");
         }},
        {"a change that writes nothing", [](StoredProject& s) {
             s.project.cards[1].body = "never saved either";
             return false;
         }},
        {"a card removed", [](StoredProject& s) {
             s.project.cards.pop_back();
             s.project.cards[1].relations.clear();
             return true;
         }},
        {"the same text written again by another writer", [](StoredProject& s) {
             s.project.title = "Последний";
             return true;
         }, "UPDATE projects SET value=value || ''"},
    };
    for (const Step& step : steps) {
        if (step.other_writer) exec(step.other_writer);
        const StoredProject read = store().get("p");
        // Parsed straight from the row, without relocation, because history compares with what is
        // stored and not with what a read shows.
        const model::Project raw = json::from_text<model::Project>(texts("SELECT value FROM projects")[0]);
        const size_t recorded = operations("p").size();
        // Stays empty when the change returns false or throws; the checks below then expect the
        // project to be untouched.
        std::optional<StoredProject> left;  // what a change that wrote left
        try {
            store().update_saved("p", [&](StoredProject& s) {
                // This is the central check: the project handed to the change equals a full read
                // made just before, whatever happened to the row in between.
                EXPECT_EQ(s, read) << step.name;
                const bool wrote = step.change(s);
                if (wrote) left = s;
                return wrote;
            });
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "refused") << step.name;
            // An error may also come after the change has run and been copied, so the copy is
            // dropped here.
            left.reset();
        }
        const StoredProject now = store().get("p");
        if (left) {
            StoredProject expected = *left;
            // A read relocates links, so the same rule is applied to the expected value before
            // comparing. The rule gives the same result when it is applied twice.
            rules.relocate_saved_links(expected.project);
            EXPECT_EQ(now.project, expected.project) << step.name;
            EXPECT_EQ(now.stale, expected.stale) << step.name;
            // The history entry holds the cards that differ from the stored version.
            const std::vector<history::Operation> ops = operations("p");
            // In the first step the row still has root's title as imported, while the change is
            // handed "relocated" and writes it back. The entry thus holds root as well as the
            // edited card a; from then on the row has the relocated title.
            const auto changed = history::card_changes(&raw.cards, now.project.cards);
            // A step that alters only the stale set or the title changes no card and adds no
            // entry, so there is nothing to compare.
            if (!changed.empty()) {
                ASSERT_EQ(ops.size(), recorded + 1) << step.name;
                EXPECT_EQ(ops.back().cards, changed) << step.name;
            }
        } else {
            EXPECT_EQ(now, read) << step.name;
        }
    }
}

// A map written with bytes that are not UTF-8 cannot be read back: the next update fails as reading
// it does, although this store wrote it.
TEST_F(ProjectsTest, AnUpdateAfterWritingAnUnreadableMapFailsAsReadingIt) {
    store().import(project("p", {card("root"), card("a"), card("b")}));
    // Three ways for bad bytes to get in: FF, which cannot occur in UTF-8, and two sequences cut
    // short, C3 and E2 82 each followed by a space. They sit in a changed card, an added card and
    // the header.
    const struct Case {
        const char* name;
        std::function<void(model::Project&)> change;
    } cases[] = {
        {"a changed card", [](model::Project& p) { p.cards[1].body = "bad \xFF byte"; }},
        {"an added card", [](model::Project& p) { p.cards.push_back(card("c", "bad \xC3 byte")); }},
        {"the title", [](model::Project& p) { p.title = "bad \xE2\x82 title"; }},
    };
    for (const Case& c : cases) {
        // A good update first, so the bad one follows directly on a row that this store wrote
        // itself.
        store().update_saved("p", [](StoredProject& s) {
            s.project.cards[1].body = "fine";
            return true;
        });
        // Writing the bad bytes succeeds; it is reading them back that fails.
        store().update_saved("p", [&](StoredProject& s) {
            c.change(s.project);
            return true;
        });
        // The message is taken from a plain read, so the update can be held to exactly the same
        // text, position included.
        const std::string expected = failure_message([&] { store().get("p"); });
        EXPECT_NE(expected.find("invalid unicode code point"), std::string::npos) << c.name << ": " << expected;
        EXPECT_EQ(failure_message([&] {
                      store().update_saved("p", [](StoredProject& s) {
                          s.project.cards[0].body = "never";
                          return true;
                      });
                  }),
                  expected)
            << c.name;
        // The row can no longer be read, so it is removed and imported afresh for the next case.
        // Removal works although the text is unreadable.
        store().remove_project("p");
        exec("DELETE FROM removed_projects");
        store().import(project("p", {card("root"), card("a"), card("b")}));
    }
}

// A stored card that cannot be read fails the save with the message of reading the whole text.
TEST_F(ProjectsTest, AnUnreadableStoredCardFailsTheSaveWithTheWholeTextsMessage) {
    store().import(project("p", {card("root"), card("a")}));
    // Turns the title of one stored card into a number, which leaves valid JSON of the wrong type.
    // If the pattern did not match, the text would stay readable and the check for the integer
    // message below would fail.
    exec(R"(UPDATE projects SET value=replace(value, '"id":"a","title":"t"', '"id":"a","title":7'))");
    StoredProject s;
    // Card a differs from its stored text, so the save has to read that stored card and runs into
    // the bad title.
    s.project = project("p", {card("root"), card("a", "changed")});
    const std::string expected = failure_message([&] { store().get("p"); });
    EXPECT_NE(expected.find("invalid type: integer `7`"), std::string::npos) << expected;
    EXPECT_EQ(failure_message([&] { store().save(s); }), expected);
}

// The store lends kept connections: a failed operation gives its connection back rolled back,
// and the next operations run on it as on a new one.
TEST_F(ProjectsTest, AConnectionOfAFailedSaveIsLentAgainClean) {
    store().import(project("p", {card("root"), card("a")}));
    sqlite3* kept = nullptr;
    {
        Connection c = store().connection();
        // The raw handle is kept only to compare with later ones. It stays with the connection,
        // which goes back to the store at the end of the block.
        kept = c.handle();
    }
    {
        Connection c = store().connection();
        EXPECT_EQ(c.handle(), kept) << "the connection was not kept";
    }
    StoredProject s = store().get("p");
    s.project.cards[1].body = "changed";
    s.stale = {"a"};
    // Fails on the unknown card after being given a changed map and stale set, so there are writes
    // that a rollback has to undo.
    EXPECT_EQ(failure_message([&] { store().save_with_prompt(s, PromptToSave{"missing", PromptKind::question, "q"}); }),
              "Карточка не найдена");
    std::vector<Connection> lent;
    // Holding several connections at once makes the store hand out different ones, so the one used
    // earlier must be among them. None may still be inside the failed save's transaction.
    for (int i = 0; i < 4; ++i) {
        lent.push_back(store().connection());
        EXPECT_FALSE(lent.back().in_transaction()) << i;
    }
    EXPECT_NE(std::find_if(lent.begin(), lent.end(), [&](const Connection& c) { return c.handle() == kept; }), lent.end());
    // Gives the connections back before the store is used again.
    lent.clear();
    EXPECT_EQ(store().get("p").project.cards[1].body, "b");
    // Neither the stale set nor the card body of the failed save may have reached the tables.
    EXPECT_EQ(texts("SELECT stale FROM projects")[0], "[]");
    EXPECT_EQ(operations("p").size(), 1u);
    s.stale.clear();
    store().save(s);  // the write lock was released with the rollback
    EXPECT_EQ(store().get("p").project.cards[1].body, "changed");
}

// Saves, edits, lists and history reads on several threads at once, each on a connection of its
// own from the pool: nothing is lost, every list is consistent, and no connection stays in a
// transaction.
TEST_F(ProjectsTest, SavesEditsAndListsAtOnceThroughThePool) {
    constexpr int savers = 3, rounds = 12;
    for (int t = 0; t < savers; ++t) store().import(project("s" + std::to_string(t)));
    store().import(project("shared"));
    // Three savers, two editors and two listers make seven slots, one for each thread.
    std::vector<std::string> failures(savers + 4);
    std::vector<std::thread> workers;
    // The body is copied into the thread's lambda because the parameter ends when guarded returns,
    // while the thread may still be running. The slot is copied for the same reason.
    auto guarded = [&](size_t slot, auto&& body) {
        workers.emplace_back([&, slot, body] {
            try {
                body();
            } catch (const std::exception& e) {
                failures[slot] = e.what();
            }
        });
    };
    for (int t = 0; t < savers; ++t)
        guarded(t, [&, t] {
            const std::string id = "s" + std::to_string(t);
            for (int r = 0; r < rounds; ++r) {
                StoredProject s = store().get(id);
                s.project.cards.push_back(card("c" + std::to_string(r)));
                store().save(s);
            }
        });
    // Both editors work on the same project, which is sound only because update reads, changes and
    // writes as one step. With a separate get and save, one editor could overwrite the other's
    // card.
    for (int e = 0; e < 2; ++e)
        guarded(savers + e, [&, e] {
            for (int r = 0; r < rounds; ++r)
                store().update("shared", [&](StoredProject& s) {
                    // The id holds both the editor and the round, as in e0-3, so the two threads
                    // do not add the same id.
                    s.project.cards.push_back(card("e" + std::to_string(e) + "-" + std::to_string(r)));
                    return true;
                });
        });
    for (int l = 0; l < 2; ++l)
        guarded(savers + 2 + l, [&] {
            for (int r = 0; r < rounds * 2; ++r) {
                const std::vector<ProjectSummary> list = store().list();
                // The three savers' projects and the shared one are in place before the threads
                // start, so each list must show four. A mismatch is thrown and so lands in this
                // thread's slot.
                if (list.size() != savers + 1u) throw Error("listed " + std::to_string(list.size()) + " projects");
                // A project begins with one card, and shared, the largest, ends at 1 + 2 * 12 =
                // 25. A count outside 1 to 25 would mean a list caught something that was not a
                // committed state.
                for (const ProjectSummary& p : list)
                    if (p.cardCount < 1 || p.cardCount > 1 + 2 * rounds) throw Error("odd card count of " + p.id);
                // The result is not used; the call adds reads alongside the writes and must not
                // throw.
                store().history("shared");
            }
        });
    for (std::thread& w : workers) w.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    for (int t = 0; t < savers; ++t) EXPECT_EQ(store().get("s" + std::to_string(t)).project.cards.size(), 1u + rounds);
    // The root card plus 12 from each of the two editors, 25 in all. The history has as many
    // entries: the import and 24 updates.
    EXPECT_EQ(store().get("shared").project.cards.size(), 1u + 2 * rounds);
    EXPECT_EQ(operations("shared").size(), 1u + 2 * rounds);
    std::vector<Connection> lent;
    // Takes eight connections at once, one more than there were worker threads, so connections the
    // workers gave back are among those checked for an open transaction.
    for (size_t i = 0; i < 8; ++i) {
        lent.push_back(store().connection());
        EXPECT_FALSE(lent.back().in_transaction()) << i;
    }
}

}  // namespace
}  // namespace pellumbrax::store
