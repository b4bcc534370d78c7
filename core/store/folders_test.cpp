#include <fstream>

#include "core/model/fingerprint.hpp"
#include "core/store/store_test_fixture.hpp"

namespace pellumbrax::store {
namespace {

using namespace testing_support;

class FoldersTest : public StoreFixture {
protected:
    fs::path folder(const std::string& name) {
        fs::path p = dir_ / "folders" / name;
        fs::create_directories(p);
        return fs::canonical(p);
    }
    std::vector<std::string> ids(const StoredProject& p) {
        std::vector<std::string> out;
        for (const ProjectFolder& f : p.folders) out.push_back(f.id);
        return out;
    }
};

model::Project empty_map(std::string id) {
    model::Card root = card("root", "Start research to build the project map.");
    root.title = "P";
    return project(std::move(id), {root});
}

TEST_F(FoldersTest, FolderIds) {
    const fs::path a = folder("a");
    EXPECT_EQ(folder_id(a.string()), "folder-" + model::digest(a.string()).substr(0, 24));
    EXPECT_EQ(folder_id(a.string()).size(), 31u);
    store().import(project("one"));
    store().import(project("two"));
    // A non-empty map gets its first folder under a "folder-" id, keeps its title, has no repository.
    const StoredProject one = store().add_repository("one", a, "a");
    const StoredProject two = store().add_repository("two", a, "a");
    EXPECT_EQ(ids(one), std::vector<std::string>{folder_id(a.string())});
    EXPECT_EQ(ids(one), ids(two));
    EXPECT_EQ(one.folders[0], (ProjectFolder{folder_id(a.string()), "a", a.string()}));
    EXPECT_FALSE(one.repository);
    EXPECT_EQ(one.project.title, "P");
}

TEST_F(FoldersTest, FirstFolderOfAnEmptyMapBecomesPrimaryAndNamesTheProject) {
    store().import(empty_map("p"));
    const fs::path a = folder("alpha"), b = folder("beta");
    const size_t history_before = operations("p").size();
    // The same directory through a trailing separator and a "." component is attached once.
    const StoredProject p = store().add_repositories("p", {{a, "Alpha"}, {a.string() + "/.", "again"}, {b, "Beta"}});
    EXPECT_EQ(ids(p), (std::vector<std::string>{"primary", folder_id(b.string())}));
    EXPECT_EQ(p.repository, a.string());
    EXPECT_EQ(p.project.title, "Alpha");
    EXPECT_EQ(p.project.cards[0].title, "Alpha");
    EXPECT_EQ(store().get("p").project.title, "Alpha");
    EXPECT_GT(operations("p").size(), history_before);
    EXPECT_EQ(p.source_root("primary"), a);
    EXPECT_EQ(p.source_root(std::nullopt), a);
    EXPECT_EQ(p.source_root(folder_id(b.string())), b);
    EXPECT_EQ(p.source_root("folder-000000000000000000000000"), std::nullopt);

    // Already attached: nothing written, the project as stored.
    EXPECT_EQ(store().add_repository("p", b, "x"), store().get("p"));
}

TEST_F(FoldersTest, DetachedRepositoryIsRememberedAndRestored) {
    store().import(empty_map("p"));
    const fs::path a = folder("a"), b = folder("b");
    store().add_repository("p", a, "a");
    StoredProject p = store().remove_repository("p", "primary");
    EXPECT_TRUE(p.folders.empty());
    EXPECT_FALSE(p.repository);
    EXPECT_EQ(texts("SELECT path FROM project_folders WHERE id='primary'"), std::vector<std::string>{a.string()});
    EXPECT_FALSE(p.source_root("primary"));

    // Another directory gets a "folder-" id while the remembered one waits.
    p = store().add_repository("p", b, "b");
    EXPECT_EQ(ids(p), std::vector<std::string>{folder_id(b.string())});
    p = store().add_repository("p", a, "a");
    EXPECT_EQ(ids(p), (std::vector<std::string>{"primary", folder_id(b.string())}));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_folders WHERE id='primary'"), 0);

    p = store().remove_repository("p", folder_id(b.string()));
    EXPECT_EQ(ids(p), std::vector<std::string>{"primary"});
    EXPECT_EQ(store().remove_repository("p", "folder-unknown"), p);
}

TEST_F(FoldersTest, AtMostTwentyFourFolders) {
    store().import(project("p"));
    std::vector<Store::FolderToAdd> many;
    for (int i = 0; i < 22; ++i) many.push_back({folder("f" + std::to_string(i)), ""});
    store().add_repositories("p", many);
    const std::string rows_before = json::to_text(texts("SELECT path FROM project_folders ORDER BY rowid"));
    // Three new ones for 22: the call fails as a whole.
    EXPECT_EQ(failure_message([&] { store().add_repositories("p", {{folder("x"), ""}, {folder("y"), ""}, {folder("z"), ""}}); }),
              "К проекту можно подключить до 24 папок");
    EXPECT_EQ(json::to_text(texts("SELECT path FROM project_folders ORDER BY rowid")), rows_before);
    store().add_repositories("p", {{folder("x"), ""}, {folder("y"), ""}});
    EXPECT_EQ(store().get("p").folders.size(), 24u);
    EXPECT_EQ(failure_message([&] { store().add_repository("p", folder("z"), ""); }), "К проекту можно подключить до 24 папок");
    EXPECT_EQ(store().get("p").folders.size(), 24u);
    // An attached one is still skipped silently.
    EXPECT_EQ(store().add_repository("p", folder("x"), "").folders.size(), 24u);
}

TEST_F(FoldersTest, Refusals) {
    store().import(project("p"));
    std::ofstream(dir_ / "file.txt") << "x";
    EXPECT_EQ(failure_message([&] { store().add_repository("p", dir_ / "file.txt", ""); }), "Укажите папку репозитория");
    try {
        store().add_repository("p", dir_ / "missing", "");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(error_chain(e), "Папка репозитория недоступна: No such file or directory");
    }
    EXPECT_EQ(failure_message([&] { store().add_repository("nope", folder("a"), ""); }), "Проект не найден");
    exec("INSERT INTO project_access(id, value) VALUES('p', 'view')");
    EXPECT_EQ(failure_message([&] { store().add_repositories("p", {}); }), "У вас есть доступ только для просмотра");
    EXPECT_EQ(failure_message([&] { store().remove_repository("p", "primary"); }), "У вас есть доступ только для просмотра");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_folders"), 0);
}

TEST_F(FoldersTest, Routes) {
    store().import(project("p", {card("root"), card("b")}));
    store().set_route("p", {"root", "b"});
    EXPECT_EQ(texts("SELECT route FROM projects"), std::vector<std::string>{R"(["root","b"])"});
    EXPECT_EQ(store().get("p").route, (std::vector<std::string>{"root", "b"}));
    store().set_route("p", {});
    EXPECT_EQ(texts("SELECT route FROM projects"), std::vector<std::string>{"[]"});
    store().set_route("nobody", {"x"});  // no error
}

TEST_F(FoldersTest, SourceCacheOverTheProjectsFolders) {
    store().import(empty_map("p"));
    const fs::path a = folder("a"), b = folder("b");
    std::ofstream(a / "main.txt") << "in a\n";
    std::ofstream(b / "main.txt") << "in b\n";
    const StoredProject p = store().add_repositories("p", {{a, "a"}, {b, "b"}});
    sources::SourceCache cache = p.source_cache();
    model::Source source;
    source.path = "main.txt";
    EXPECT_EQ(cache.current(source).text, "in a");
    source.folderId = "primary";
    EXPECT_EQ(cache.current(source).text, "in a");
    source.folderId = folder_id(b.string());
    EXPECT_EQ(cache.current(source).text, "in b");
}

}  // namespace
}  // namespace pellumbrax::store
