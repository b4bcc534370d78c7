// The project bodies against a real store: creation, demo maps, edits, folders, sources, history,
// export and the command-line import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/projects/commands.hpp"
#include "core/model/document.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::app::projects {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Makes missing parent folders and replaces an existing file's content, so tests also use it to
// change a file.
void spit(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own temporary directory with a real store in it. Tests reach the store
// through store() and pass remember() or importer() where the application would pass its own
// callbacks; last_ shows which project id was remembered.
class Projects : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable string, and
        // dir_ is taken from it afterwards.
        std::string pattern = (fs::temp_directory_path() / "pb-projects-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The store takes validation and the merging of a repeated import as callbacks; the test
        // plugs in the model's own functions.
        store::DocumentRules rules;
        rules.validate = [](const model::Project& p) { p.validate(); };
        rules.merge_import = [](model::Project incoming, const model::Project& stored) {
            return std::move(incoming).merge_import(stored);
        };
        store_.emplace(store::Store::open(dir_ / store::database_file_name, rules));
    }
    // Runs while store_ is still open; POSIX allows open files to be removed.
    void TearDown() override { fs::remove_all(dir_); }

    const store::Store& store() { return *store_; }
    // Captures this, so the callback must not outlive the test. last_ stays empty until the
    // callback is first called.
    SetLastProject remember() {
        return [this](std::string_view id) { last_ = std::string(id); };
    }
    // The import as AppState::import_file makes it, on the test's store.
    ImportFile importer(SetLastProject set_last = nullptr) {
        return [this, set_last](const fs::path& path) {
            DocumentFile file = read_document_file(path);
            store::StoredProject stored = store().import(model::Project::parse(file.text), file.path, file.repository);
            if (set_last) set_last(stored.project.projectId);
            return stored;
        };
    }

    fs::path dir_;
    std::optional<store::Store> store_;
    std::optional<std::string> last_;
};

TEST_F(Projects, CreateWithoutArgumentsGivesThePlaceholderMap) {
    // The empty braces mean no title, folder or edit, so the map takes the plain import path in
    // create_project.
    store::StoredProject p = create_project(store(), {}, remember());
    EXPECT_EQ(p.project.title, "Новый проект");
    EXPECT_EQ(p.project.rootCardId, "overview");
    ASSERT_EQ(p.project.cards.size(), 1u);
    EXPECT_EQ(p.project.cards[0].body, "Начните исследование, чтобы построить карту проекта.");
    EXPECT_TRUE(std::regex_match(p.project.projectId, std::regex("project-[0-9a-f]{32}")));
    EXPECT_FALSE(p.repository);
    EXPECT_EQ(last_, p.project.projectId);
    std::vector<history::HistoryItem> items = store().history(p.project.projectId);
    ASSERT_EQ(items.size(), 1u);
    // create_project opens no change group, so the first entry is of the import kind and has no
    // author.
    EXPECT_EQ(items[0].kind, history::ChangeKind::import);
    EXPECT_FALSE(items[0].author);

    CreateArgs en;
    en.english = true;
    store::StoredProject q = create_project(store(), en, nullptr);
    EXPECT_EQ(q.project.title, "New project");
    EXPECT_EQ(q.project.cards[0].body, "Start research to build the project map.");
}

TEST_F(Projects, CreateStaysCreatedWhenTheLastProjectCannotBeRemembered) {
    // The type thrown matters: create_project swallows Error from this callback, not other
    // exceptions.
    SetLastProject failing = [](std::string_view) { throw Error("disk full"); };
    store::StoredProject p = create_project(store(), {}, failing);
    EXPECT_EQ(store().list().size(), 1u);
    EXPECT_EQ(store().get(p.project.projectId).project.title, "Новый проект");
}

TEST_F(Projects, CreateRefusesBadFoldersAndLongTitles) {
    spit(dir_ / "file", "x");
    // One path for each way the check can fail: not absolute, not a directory, not there. All
    // three must give the same message.
    for (std::string path : {std::string("relative/dir"), (dir_ / "file").string(), (dir_ / "missing").string()}) {
        CreateArgs args;
        args.path = path;
        args.title = std::string(200, 'x');  // the folder check comes first
        try {
            create_project(store(), args, nullptr);
            FAIL() << path;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Выберите папку проекта");
        }
    }
    CreateArgs args;
    // The limit is inclusive: 161 characters are refused and 160 are kept whole.
    args.title = std::string(161, 'x');
    EXPECT_THROW(create_project(store(), args, nullptr), Error);
    args.title = std::string(160, 'x');
    EXPECT_EQ(create_project(store(), args, nullptr).project.title, std::string(160, 'x'));

    fs::create_directories(dir_ / "orders-api");
    CreateArgs folder;
    // A blank title is trimmed to nothing, so the folder's name takes its place.
    folder.title = "  ";
    folder.path = (dir_ / "orders-api").string();
    store::StoredProject p = create_project(store(), folder, nullptr);
    EXPECT_EQ(p.project.title, "orders-api");
    // The expected path is made canonical as well, because the system's temporary directory may
    // itself lie behind a symbolic link.
    EXPECT_EQ(p.repository, fs::canonical(dir_ / "orders-api").string());
}

TEST_F(Projects, TitlesAndDefaults) {
    // U+00A0 is two bytes in UTF-8, so trimming ASCII spaces alone would leave it. The space
    // inside "a b" must stay.
    EXPECT_EQ(nonempty(" \u00a0a b\t"), "a b");
    EXPECT_EQ(nonempty(" \n"), std::nullopt);
    EXPECT_EQ(project_title(std::nullopt), "Новый проект");
    // The root has no last component, so it gets the same placeholder as no folder at all.
    EXPECT_EQ(project_title(fs::path("/")), "Новый проект");
    EXPECT_EQ(project_title(fs::path("/x/orders-api")), "orders-api");
    EXPECT_TRUE(is_default_project_title("New project"));
    EXPECT_TRUE(is_default_project_title("Новый проект"));
    // The comparison is exact: a trailing space or a small first letter already makes it an
    // ordinary title.
    EXPECT_FALSE(is_default_project_title("New project "));
    EXPECT_FALSE(is_default_project_title("new project"));
}

TEST_F(Projects, DemoDocumentsAreValidAndTheirDigestsRight) {
    for (bool english : {false, true}) {
        model::Project demo = model::Project::parse(demo_document(english));
        EXPECT_EQ(demo.projectId, english ? "orders-reference-en" : "orders-reference");
        ASSERT_EQ(demo.cards.size(), 8u);
        size_t cited = 0;
        for (const model::Card& card : demo.cards) {
            for (const model::Source& source : card.sources) {
                ++cited;
                ASSERT_TRUE(source.excerpt);
                // In the demo both digests are those of the excerpt itself, so changing an excerpt
                // in the built-in text means updating both.
                EXPECT_EQ(source.sha256, model::digest(*source.excerpt)) << card.id;
                EXPECT_EQ(source.fragmentSha256, model::digest(*source.excerpt)) << card.id;
                EXPECT_FALSE(source.folderId);
                EXPECT_FALSE(source.fragmentAnchor);
            }
        }
        // Without this count the checks in the inner loop would pass unnoticed if the demo lost
        // its sources.
        EXPECT_EQ(cited, 3u);
    }
}

TEST_F(Projects, OpenDemoImportsOncePerLanguage) {
    store::StoredProject ru = open_demo(store(), false, remember());
    EXPECT_EQ(ru.project.projectId, "orders-reference");
    EXPECT_EQ(last_, "orders-reference");
    // The rename marks the stored copy: if the next open_demo imported the document afresh, the
    // title would not be the trimmed "Мой сервис".
    rename_project(store(), std::nullopt, "orders-reference", "  Мой сервис ");
    store::StoredProject again = open_demo(store(), false, remember());
    EXPECT_EQ(again.project.title, "Мой сервис");
    EXPECT_EQ(open_demo(store(), true, remember()).project.projectId, "orders-reference-en");
    // The two languages have different project ids, so they are stored side by side.
    EXPECT_EQ(store().list().size(), 2u);

    // With the id gone from the list, open_demo imports the built-in document again, and the
    // earlier rename is lost with the removed project.
    remove_project(store(), "orders-reference");
    EXPECT_EQ(open_demo(store(), false, nullptr).project.title, "Сервис заказов");
}

TEST_F(Projects, RenameAndRemoveRefusals) {
    store::StoredProject p = create_project(store(), {}, nullptr);
    const std::string& id = p.project.projectId;
    store::StoredProject renamed = rename_project(store(), std::nullopt, id, " Заказы ");
    EXPECT_EQ(renamed.project.title, "Заказы");
    EXPECT_EQ(renamed.project.cards[0].title, "Заказы");  // the untouched root follows
    // Trimmed to nothing, so it is refused before the store is asked; the two calls after it fail
    // because the id is unknown.
    EXPECT_THROW(rename_project(store(), std::nullopt, id, " \t"), Error);
    EXPECT_THROW(rename_project(store(), std::nullopt, "nope", "x"), Error);
    EXPECT_THROW(remove_project(store(), "nope"), Error);
    remove_project(store(), id);
    EXPECT_TRUE(store().list().empty());
}

TEST_F(Projects, CardEditsFreezeChildrenAndMarkEdited) {
    store::StoredProject demo = open_demo(store(), true, nullptr);
    // "events" links to published and retry and has no children list.
    store::StoredProject p = set_card_sequence(store(), std::nullopt, "orders-reference-en", "events",
                                               {"retry", "published"});
    const model::Card* events = p.project.card("events");
    ASSERT_TRUE(events->children);
    // The frozen children keep the order the study graph gave, published then retry, while the
    // sequence holds the new order. They are worked out before the sequence is assigned.
    EXPECT_EQ(*events->children, (std::vector<std::string>{"published", "retry"}));
    EXPECT_TRUE(events->edited);
    // "http" is not a sub-step of events. set_card_sequence does not check this itself; the
    // refusal comes while the card is replaced or the project saved. An unknown card is refused
    // earlier, by the lookup.
    EXPECT_THROW(set_card_sequence(store(), std::nullopt, "orders-reference-en", "events", {"http"}), Error);
    EXPECT_THROW(set_card_sequence(store(), std::nullopt, "orders-reference-en", "ghost", {}), Error);

    // The title is to be trimmed, the absent layer title clears the stored one, and the blank icon
    // clears the icon. An absent icon would have left it alone.
    CardEdit edit{"  New title ", std::nullopt, std::string("  "), "Plain body"};
    const std::string answer = edit_card(store(), std::nullopt, "orders-reference-en", "retry", edit);
    store::StoredProject q = store().get("orders-reference-en");
    // The reply is the text of the whole saved project, so it must equal what a fresh read
    // serializes to.
    EXPECT_EQ(answer, json::to_text(q));
    const model::Card* retry = q.project.card("retry");
    EXPECT_EQ(retry->title, "New title");
    ASSERT_TRUE(retry->children);
    // The new body differs from the old one and links to nothing, so the branch is frozen from the
    // old body first. Otherwise retry would lose idempotency.
    EXPECT_EQ(*retry->children, std::vector<std::string>{"idempotency"});
    EXPECT_FALSE(retry->layerIcon);
    EXPECT_THROW(edit_card(store(), std::nullopt, "orders-reference-en", "retry", CardEdit{" ", {}, {}, "b"}), Error);
}

TEST_F(Projects, HistoryOperationNarrowsToOneCard) {
    open_demo(store(), true, nullptr);
    edit_card(store(), std::nullopt, "orders-reference-en", "retry", CardEdit{"T", {}, {}, "x"});
    std::vector<history::HistoryItem> items = project_history(store(), "orders-reference-en", std::nullopt);
    // One entry for the import and one for the edit. Both touched retry, so filtering by that card
    // keeps both.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(project_history(store(), "orders-reference-en", std::string("retry")).size(), 2u);
    // An unknown card gives an empty list, not an error.
    EXPECT_TRUE(project_history(store(), "orders-reference-en", std::string("zzz")).empty());
    // items[0] is the edit of retry, so narrowing it to http leaves no cards and narrowing it to
    // retry leaves one.
    history::Operation op = history_operation(store(), "orders-reference-en", items[0].id, std::string("http"));
    EXPECT_TRUE(op.cards.empty());
    op = history_operation(store(), "orders-reference-en", items[0].id, std::string("retry"));
    EXPECT_EQ(op.cards.size(), 1u);
}

TEST_F(Projects, ExportWithoutIncludedPaths) {
    open_demo(store(), false, nullptr);
    std::string text = export_project(store(), "orders-reference", {});
    // rfind with position 0 can match only at the start, so this tests the prefix: the two-space
    // indent and the first key.
    EXPECT_EQ(text.rfind("{\n  \"schemaVersion\"", 0), 0u);
    // With no included paths the stored excerpts are dropped, and an absent excerpt is left out
    // altogether, not written as null.
    EXPECT_EQ(text.find("excerpt"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NO_THROW(model::Project::parse(text));
}

TEST_F(Projects, PrefetchRefusesMoreThanFour) {
    open_demo(store(), false, nullptr);
    // Five copies of one request: the limit is on the number of requests, not on different
    // fragments.
    std::vector<SourceExcerptRequest> five(5, {"http", 0});
    try {
        prefetch_source_excerpts(store(), "orders-reference", five);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Выберите до четырёх фрагментов");
    }
    // Detached demo: historical views from the stored excerpts; a missing card gives null.
    std::vector<std::optional<SourceView>> views =
        prefetch_source_excerpts(store(), "orders-reference", {{"http", 0}, {"ghost", 0}, {"create", 0}});
    // Answers keep the order of the requests, and the failed "ghost" holds its place as an empty
    // entry, so callers can match them by index.
    ASSERT_EQ(views.size(), 3u);
    ASSERT_TRUE(views[0]);
    EXPECT_TRUE(views[0]->historical);
    EXPECT_EQ(views[0]->content, views[0]->source.excerpt.value());
    EXPECT_FALSE(views[1]);
    EXPECT_TRUE(views[2]);
}

TEST_F(Projects, ChangedSourceCardsSpreadToDependentsInByteOrder) {
    fs::path repo = dir_ / "repo";
    spit(repo / "a.txt", "one\n");
    // A chain in which "a" depends on card-10, card-10 on card-2, and card-2 cites a.txt. The
    // cards root and z stand outside it and must not be reported.
    model::Project p;
    p.schemaVersion = 1;
    p.projectId = "p";
    p.title = "P";
    p.rootCardId = "root";
    auto card = [](std::string id, std::vector<std::string> deps = {}) {
        model::Card c = testing::card(std::move(id), "t", "b");
        c.dependsOn = std::move(deps);
        return c;
    };
    model::Card c = card("card-2");
    model::Source s;
    s.path = "a.txt";
    s.sha256 = model::digest("one\n");
    c.sources.push_back(s);
    p.cards = {card("root"), c, card("card-10", {"card-2"}), card("a", {"card-10"}), card("z")};
    p.seed_dependency_hashes();
    store().import(p, std::nullopt, repo);

    sources::SourceVersions versions;
    EXPECT_TRUE(changed_source_cards(store(), "p", false, versions).empty());
    // The new text also has another length, so the change shows in the file's size even if both
    // writes get the same timestamp.
    spit(repo / "a.txt", "two, longer\n");
    // The change to card-2 reaches card-10 and, through it, "a". In byte order "card-10" comes
    // before "card-2", because '1' sorts before '2'.
    EXPECT_EQ(changed_source_cards(store(), "p", false, versions),
              (std::vector<std::string>{"a", "card-10", "card-2"}));
    fs::remove(repo / "a.txt");
    // A deleted file counts as changed, so the same three cards come back; this call also asks for
    // a recheck.
    EXPECT_EQ(changed_source_cards(store(), "p", true, versions).size(), 3u);
}

TEST_F(Projects, InspectFolder) {
    fs::create_directories(dir_ / "r" / ".git");
    fs::create_directory_symlink(dir_ / "r", dir_ / "link");
    // Opened through the link, yet the name and path are those of the directory it points to.
    ProjectFolderInfo info = inspect_project_folder((dir_ / "link").string());
    EXPECT_EQ(info.name, "r");
    EXPECT_EQ(info.path, fs::canonical(dir_ / "r").string());
    EXPECT_TRUE(info.git);
    ProjectFolderInfo root = inspect_project_folder("/");
    // The root is a valid folder but has no last component, hence the placeholder name.
    EXPECT_EQ(root.name, "Новый проект");
    EXPECT_EQ(root.path, "/");
    EXPECT_THROW(inspect_project_folder("relative"), Error);
    // Fields are written in the order json_describe lists them, with name before path.
    EXPECT_EQ(json::to_text(info).rfind("{\"name\":\"r\",\"path\":", 0), 0u);
}

TEST_F(Projects, CreateWithAnEditThatChangesNothingStoresTheBlankCanvas) {
    CreateArgs args;
    // An edit that is present but empty still takes the baseline path: the map and its baseline
    // are equal, so the project is stored with no history entry.
    args.edit = diagram::DiagramEdit{};
    store::StoredProject p = create_project(store(), args, nullptr);
    ASSERT_EQ(p.project.cards.size(), 1u);
    EXPECT_TRUE(diagram::is_blank_canvas(p.project));
    EXPECT_TRUE(store().history(p.project.projectId).empty());

    CreateArgs bad;
    diagram::DiagramEdit edit;
    // The unknown icon is refused while the edit is applied, which comes before the import.
    edit.cards.push_back({"c1", std::string("T"), std::string("b"), std::string("no-such-icon-key"), std::nullopt});
    bad.edit = edit;
    try {
        create_project(store(), bad, nullptr);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Неизвестная иконка карточки");
    }
    // The one project is from the first half of the test; the refused edit stored nothing.
    EXPECT_EQ(store().list().size(), 1u);
}

TEST_F(Projects, EditDiagramDropsRemovedCardsFromStale) {
    open_demo(store(), true, nullptr);
    diagram::DiagramEdit edit;
    edit.removeIds = {"idempotency"};
    // edit_diagram also drops ids from the stale set when their cards are gone. The test checks
    // both the reply and a fresh read from the store.
    store::StoredProject p = edit_diagram(store(), std::nullopt, "orders-reference-en", edit);
    EXPECT_FALSE(p.project.card("idempotency"));
    EXPECT_TRUE(p.stale.empty());
    EXPECT_EQ(store().get("orders-reference-en").project.card("idempotency"), nullptr);
}

TEST_F(Projects, FoldersBindAndDetach) {
    fs::create_directories(dir_ / "orders-api");
    fs::create_directories(dir_ / "other");
    store::StoredProject fresh = create_project(store(), {}, nullptr);
    const std::string id = fresh.project.projectId;
    store::StoredProject p = bind_repository(store(), std::nullopt, id, (dir_ / "orders-api").string());
    ASSERT_EQ(p.folders.size(), 1u);
    EXPECT_EQ(p.folders[0].id, "primary");
    // The project still had its placeholder title, so attaching the first folder gave it that
    // folder's name.
    EXPECT_EQ(p.project.title, "orders-api");
    EXPECT_THROW(bind_repository(store(), std::nullopt, id, "relative"), Error);
    // The paths are all good, so only the count, one over the limit of 24, can be the reason for
    // the refusal.
    std::vector<std::string> many(25, (dir_ / "other").string());
    try {
        bind_repositories(store(), std::nullopt, id, many);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "К проекту можно подключить до 24 папок");
    }
    // The same folder given twice is attached once: one folder before, two after.
    p = bind_repositories(store(), std::nullopt, id, {(dir_ / "other").string(), (dir_ / "other").string()});
    EXPECT_EQ(p.folders.size(), 2u);
    p = detach_repository(store(), std::nullopt, id, "primary");
    EXPECT_EQ(p.folders.size(), 1u);
    // Detaching an id that is not there leaves the remaining folder in place and does not throw.
    EXPECT_EQ(detach_repository(store(), std::nullopt, id, "folder-none").folders.size(), 1u);
}

TEST_F(Projects, SourcesFromAnAttachedFolder) {
    fs::path repo = dir_ / "repo";
    model::Project demo = model::Project::parse(demo_document(false));
    // Lay out the cited files so that their lines hold exactly the cited excerpts.
    for (const model::Card& card : demo.cards) {
        for (const model::Source& source : card.sources) {
            std::string text;
            for (uint64_t line = 1; line < *source.startLine; ++line) text += "// " + std::to_string(line) + "\n";
            // spit replaces the whole file, so this layout relies on each path being cited by a
            // single source.
            spit(repo / source.path, text + *source.excerpt + "\n");
        }
    }
    store().import(demo, std::nullopt, repo);
    SourceView view = read_source(store(), "orders-reference", "http", 0);
    EXPECT_FALSE(view.historical);
    EXPECT_EQ(view.content, view.source.excerpt.value());
    // Index 1 is past the end of this card's sources.
    EXPECT_THROW(read_source(store(), "orders-reference", "http", 1), Error);

    // The demo's sources have no folder id, so the key is the bare path. The http card cites a
    // file that is not listed and loses its excerpt.
    std::string text = export_project(store(), "orders-reference", {"src/orders.service.ts"});
    model::Project exported = model::Project::parse(text);
    EXPECT_TRUE(exported.card("create")->sources[0].excerpt);
    EXPECT_FALSE(exported.card("http")->sources[0].excerpt);

    // With a folder attached, a missing file is an error, although the source has a stored
    // excerpt; the historical view seen in the prefetch test belongs to a project without a
    // folder.
    fs::remove(repo / "src/orders.controller.ts");
    EXPECT_THROW(read_source(store(), "orders-reference", "http", 0), Error);
}

// ---- command-line import --------------------------------------------------------------------------

constexpr const char* ticket = "0123456789abcdefABCDEF0123456789";

TEST_F(Projects, GrammarOfTheImportArguments) {
    fs::path cwd = "/w";
    // A relative document path is joined to the given working directory, and an absolute one is
    // kept as it is.
    EXPECT_EQ(parse_cli_import({"pb", "import", "doc.json"}, cwd)->path, fs::path("/w/doc.json"));
    EXPECT_EQ(parse_cli_import({"pb", "import", "/abs/doc.json"}, cwd)->path, fs::path("/abs/doc.json"));
    EXPECT_TRUE(parse_cli_import({"pb", "import", "d.json", "--receipt", ticket}, cwd));
    // A queued import also depends on the folder holding the document: this one is accepted, while
    // "r/other" in the list below is refused.
    EXPECT_TRUE(parse_cli_import({"pb", "import", "r/.quorvane/project.json", "--queued", ticket}, cwd));
    // Refused forms: no verb, a capitalised verb, no document, an option without its ticket, an
    // unknown option, tickets of 31 and 33 digits, a ticket with the letter g, an extra argument,
    // and a queued document outside a marked folder.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"pb"},
             {"pb", "Import", "d.json"},
             {"pb", "import"},
             {"pb", "import", "d.json", "--receipt"},
             {"pb", "import", "d.json", "--other", ticket},
             {"pb", "import", "d.json", "--receipt", std::string(ticket).substr(1)},
             {"pb", "import", "d.json", "--receipt", std::string(ticket) + "0"},
             {"pb", "import", "d.json", "--receipt", "g123456789abcdef0123456789abcdef"},
             {"pb", "import", "d.json", "--receipt", ticket, "more"},
             {"pb", "import", "r/other/project.json", "--queued", ticket},
         })
        EXPECT_FALSE(parse_cli_import(args, cwd)) << args.size();
}

TEST_F(Projects, ReceiptWritesTheResultBesideTheDocument) {
    fs::path docs = dir_ / "x";
    spit(docs / "doc.json", demo_document(true));
    std::optional<CliImport> request =
        parse_cli_import({"pb", "import", (docs / "doc.json").string(), "--receipt", ticket}, "/");
    ASSERT_TRUE(request);
    std::optional<ImportEvent> event = request->run(importer(remember()));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, "orders-reference-en");
    // Both keys are written, with null for the absent one, so a reader can tell success from
    // failure by looking at either.
    EXPECT_EQ(slurp(docs / (std::string(".import-result-") + ticket + ".json")),
              "{\"id\":\"orders-reference-en\",\"error\":null}");
    // The result goes through a temporary file, which must be gone once the result is in place.
    EXPECT_FALSE(fs::exists(docs / (std::string(".import-writing-") + ticket + ".tmp")));
    EXPECT_EQ(last_, "orders-reference-en");

    // Well-formed JSON that is not a complete project. The import fails, but run returns the error
    // as an event instead of throwing.
    spit(docs / "bad.json", "{\"schemaVersion\":1}");
    event = parse_cli_import({"pb", "import", (docs / "bad.json").string(), "--receipt", ticket}, "/")
                ->run(importer());
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->id);
    ASSERT_TRUE(event->error);
    // The ticket is the same as before, so this also shows that a new result replaces the earlier
    // one. dump() escapes the message as JSON requires.
    EXPECT_EQ(slurp(docs / (std::string(".import-result-") + ticket + ".json")),
              "{\"id\":null,\"error\":" + nlohmann::json(*event->error).dump() + "}");
}

TEST_F(Projects, QueuedImportNeedsItsRequestFile) {
    fs::path marked = dir_ / "repo" / ".pellumbrax";
    spit(marked / "project.json", demo_document(false));
    std::optional<CliImport> request =
        parse_cli_import({"pb", "import", (marked / "project.json").string(), "--queued", ticket}, "/");
    ASSERT_TRUE(request);
    // Without the request file the queued import does nothing: no event, no project and no result
    // file.
    EXPECT_FALSE(request->run(importer()));
    EXPECT_TRUE(store().list().empty());
    EXPECT_FALSE(fs::exists(marked / (std::string(".import-result-") + ticket + ".json")));

    // An empty file is enough, because its presence is the request. The same CliImport object is
    // then run again and succeeds.
    spit(marked / (std::string(".import-request-") + ticket), "");
    std::optional<ImportEvent> event = request->run(importer());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, "orders-reference");
    EXPECT_FALSE(fs::exists(marked / (std::string(".import-request-") + ticket)));
    // The project is bound to "repo", the parent of the marked folder, not to the folder that
    // holds the document.
    EXPECT_EQ(store().get("orders-reference").repository, fs::canonical(dir_ / "repo").string());
    EXPECT_FALSE(request->run(importer()));  // consumed: imports at most once
}

TEST_F(Projects, ImportRefusesAFifoWithoutBlocking) {
    // An ordinary open for reading on a FIFO with no writer waits for one, so a regression here
    // would hang the test instead of failing it.
    fs::path fifo = dir_ / "pipe.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Not queued, so run gives an event even on failure and the result can be dereferenced;
    // without a ticket there is no result file to write.
    ImportEvent event = *CliImport{fifo, std::nullopt, false}.run(importer());
    EXPECT_FALSE(event.id);
    EXPECT_TRUE(event.error);
}

TEST_F(Projects, LeftoverTemporaryFileStopsOnlyTheResult) {
    fs::path docs = dir_ / "y";
    spit(docs / "doc.json", demo_document(true));
    // Takes the name the result's temporary file would use, so the result cannot be written.
    spit(docs / (std::string(".import-writing-") + ticket + ".tmp"), "old");
    std::optional<ImportEvent> event =
        parse_cli_import({"pb", "import", (docs / "doc.json").string(), "--receipt", ticket}, "/")->run(importer());
    // The import itself still succeeds and reports its id; what is lost is the result file.
    EXPECT_EQ(event->id, "orders-reference-en");
    EXPECT_FALSE(fs::exists(docs / (std::string(".import-result-") + ticket + ".json")));
}

TEST(StartupImportHolder, AnswersOnceThenNull) {
    StartupImport kept(ImportEvent{"p", std::nullopt});
    EXPECT_EQ(kept.take(), (ImportEvent{"p", std::nullopt}));
    // Moving out of a std::optional leaves it holding a moved-from value, so take() must also
    // reset it for the second call to give none.
    EXPECT_EQ(kept.take(), std::nullopt);
    // A start without an import looks the same to the caller as an outcome already taken.
    StartupImport none;
    EXPECT_EQ(none.take(), std::nullopt);
}

}  // namespace
}  // namespace pellumbrax::app::projects
