// The research walk and readers: ranking by name, the entry filter, the 30,000-entry and 16-level
// bounds, agreement with git on a real repository, the snapshot and the bounded confined readers.
#include "app/research/repository.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"
#include "platform/os/process.hpp"
#include "platform/unicode/unicode.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::research {
namespace {

namespace fs = std::filesystem;
using testing::failure;
using testing::put_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RepositoryPriority, ClassesByName) {
    struct Case {
        const char* name;
        std::optional<uint8_t> priority;
    };
    const Case cases[] = {
        {"README", 0},          {"readme.txt", 0},      {"ReadMe.md", 0},       {"README.de.md", 0},
        {"readme-dev.md", 0},   {"readme.bin", 0},      {"plan.md", 0},         {"ARCHITECTURE.md", 0},
        {"plan.txt", 3},        {"Cargo.toml", 1},      {"Package.JSON", 1},    {"go.mod", 1},
        {"pom.xml", 1},         {"build.gradle", 1},    {"build.gradle.kts", 1}, {"pubspec.yaml", 1},
        {"pyproject.toml", 1},  {"tauri.conf.json", 1}, {"main.rs", 2},         {"App.tsx", 2},
        {"lib.rs", 2},          {"mod.rs", 2},          {"index.js", 2},        {"server.py", 2},
        {"Main.RS", 2},         {"main.exe", std::nullopt}, {"mainframe.rs", 3}, {"notes.markdown", 3},
        {"q.graphql", 3},       {"a.c", 3},             {"x.SVELTE", 3},        {"Makefile", std::nullopt},
        {"Dockerfile", std::nullopt}, {"mod", std::nullopt}, {"a.", std::nullopt}, {"image.png", std::nullopt},
        {"data.jsonl", std::nullopt}, {"styles.scss", 3}, {"run.ps1", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(priority(c.name), c.priority) << c.name;
}

TEST(RepositoryFilter, RefusesGeneratedSecretAndKeyNames) {
    struct Case {
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {"node_modules", false}, {"Target", false},      {"DIST", false},          {"build", false},
        {"vendor", false},       {"coverage", false},    {"gen", false},           {"__pycache__", false},
        {"generated", true},     {"builds", true},       {".env", false},          {".env.local", false},
        {".ENVRC", false},       {"env.ts", true},       {"Secrets", false},       {"password_reset.ts", false},
        {"api-keys.json", false}, {"credentials", false}, {"my-private-key.txt", false}, {"passwd.c", true},
        {"server.pem", false},   {"tls.key", false},     {"cert.p12", false},      {"id_rsa", false},
        {"id_rsa.pub", false},   {"id_ed25519", false},  {".npmrc", false},        {".netrc", false},
        {"gcp-service-account.json", false}, {"service_account_prod.json", false},
        {"serviceaccount", true}, {"keyboard.ts", true}, {"monkey.rs", true},
    };
    for (const Case& c : cases) {
        walk::Entry entry;
        entry.name = c.name;
        entry.path = c.name;
        entry.depth = 1;
        EXPECT_EQ(allow_entry(entry), c.allowed) << c.name;
    }
}

class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = base_ / "repo";
        fs::create_directories(root_);
    }

    std::vector<std::string> git(const std::vector<std::string>& args) {
        os::Command c;
        c.program = *os::find_program("git");
        c.args = args;
        c.cwd = root_.string();
        c.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}, {"GIT_AUTHOR_NAME", "t"},
                 {"GIT_AUTHOR_EMAIL", "t@example.org"}, {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@example.org"}};
        os::RunResult r = os::run(c);
        EXPECT_EQ(r.status.code, 0) << r.err;
        std::vector<std::string> out;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\0', start);
            if (end == std::string::npos) end = r.out.size();
            out.push_back(r.out.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    testing::TempDir base_{"pb-repository"};
    fs::path root_;
};

TEST_F(RepositoryTest, RanksGuidesManifestsEntryPointsThenTheRest) {
    for (const char* f : {"zeta.rs", "B.rs", "a.rs", "a/b.rs", "src/main.rs", "docs/readme-dev.md", "plan.md",
                          "README", "Cargo.toml", "web/package.json", "App.tsx", "web/index.js", "Makefile",
                          "logo.png", "go.mod", "mainframe.rs"})
        put_file(root_ / f, "x\n");
    EXPECT_THAT(repository_files(root_),
                ElementsAre("README", "plan.md", "docs/readme-dev.md", "Cargo.toml", "go.mod", "web/package.json",
                            "App.tsx", "src/main.rs", "web/index.js", "B.rs", "a.rs", "mainframe.rs", "zeta.rs",
                            "a/b.rs"));
}

TEST_F(RepositoryTest, LeavesOutHiddenEnvironmentSecretLinkedAndPrunedEntries) {
    for (const char* f : {"keep.ts", ".env", ".env.local", ".github/workflows/ci.yml", ".gitignore", ".hidden.md",
                          "config/api-keys.json", "credentials/x.ts", "Secrets/y.md", "password_reset.ts",
                          "deep/NODE_MODULES/m.js", "a/b/Target/t.rs", "dist/d.js", "x/build/b.ts",
                          "Vendor/v.go", "coverage/c.js", "gen/g.go", "py/__pycache__/p.py", "keys/server.pem",
                          "ssh/id_rsa", "gcloud/app-service-account.json"})
        put_file(root_ / f, "x\n");
    fs::create_symlink(root_ / "keep.ts", root_ / "link.ts");
    fs::create_symlink(root_ / "deep", root_ / "linked_dir");
    put_file(root_ / "bad\xff" "name.md", "x\n");
    EXPECT_THAT(repository_files(root_), ElementsAre("keep.ts"));
}

TEST_F(RepositoryTest, AGitignoreCountsOutsideARepositoryAndARootNamedBuildIsWalked) {
    const fs::path build = base_ / "build";
    put_file(build / ".gitignore", "*.log.md\nout/\n");
    put_file(build / "a.md", "x");
    put_file(build / "b.log.md", "x");
    put_file(build / "out/c.md", "x");
    EXPECT_THAT(repository_files(build), ElementsAre("a.md"));
}

TEST_F(RepositoryTest, SixteenLevelsAreSeenAndNothingDeeper) {
    std::string dir;
    for (int i = 1; i <= 16; ++i) dir += "d" + std::to_string(i) + "/";
    put_file(root_ / (dir + "deep.rs"), "x");                 // 17 components
    put_file(root_ / (dir.substr(0, dir.size() - 4) + "at16.rs"), "x");  // d1/../d15/at16.rs: 16 components
    const auto files = repository_files(root_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with("/at16.rs")) << files[0];
}

TEST_F(RepositoryTest, AnUnusableRootFailsAndAFileRootListsNothing) {
    EXPECT_EQ(failure([&] { repository_files(root_ / "missing"); }),
              "Папка проекта недоступна: No such file or directory");
    put_file(root_ / "single.rs", "fn main() {}\n");
    EXPECT_THAT(repository_files(root_ / "single.rs"), IsEmpty());
    EXPECT_EQ(failure([&] { snapshot(root_ / "single.rs"); }),
              "В папке не найдено подходящих исходников или документации");
    EXPECT_EQ(failure([&] { snapshot(root_ / "missing"); }), "Папка проекта недоступна: No such file or directory");
}

TEST_F(RepositoryTest, WalkStopsAfterThirtyThousandEntries) {
    // The root, one folder and 30,000 files: the last two files yielded fall outside the bound.
    for (int i = 0; i < 30000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f/%05d.md", i);
        put_file(root_ / name, "");
    }
    const auto files = repository_files(root_);
    ASSERT_EQ(files.size(), 29998u);
    EXPECT_EQ(files.back(), "f/29997.md");
}

// Git is the reference for the ignore rules: the list is what git reports as tracked or untracked
// and not ignored, less what the walk's own rules leave out.
TEST_F(RepositoryTest, EqualsGitLsFilesFilteredByTheWalksOwnRules) {
    git({"init", "-q", "."});
    const std::vector<std::pair<std::string, std::string>> files = {
        {".gitignore", "*.log\n/out/\n**/tmp/**\n!keep.log\nlogs/\ndocs/**/draft-*.md\n"},
        {"README.md", "# r\n"},
        {"a.log", "x"},
        {"keep.log", "x"},
        {"src/main.rs", "x"},
        {"src/.gitignore", "*.gen.rs\n!important.gen.rs\n/local.rs\n"},
        {"src/x.gen.rs", "x"},
        {"src/important.gen.rs", "x"},
        {"src/local.rs", "x"},
        {"src/sub/local.rs", "x"},
        {"src/sub/.gitignore", "!*.gen.rs\n"},
        {"src/sub/y.gen.rs", "x"},
        {"out/o.rs", "x"},
        {"nested/out/o.rs", "x"},
        {"a/tmp/b/c.md", "x"},
        {"a/tmpx/c.md", "x"},
        {"logs/l.txt", "x"},
        {"docs/x/y/draft-1.md", "x"},
        {"docs/x/final.md", "x"},
        {"docs/.ignore", "final.md\n"},
        {"lib/lib.rs", "x"},
        {"lib/image.png", "x"},
        {"Makefile", "x"},
        {"node_modules/p/index.js", "x"},
        {"dist/bundle.js", "x"},
        {".env", "SECRET=1"},
        {".github/ci.yml", "x"},
        {"config/secret.json", "x"},
        {"package.json", "{}"},
        {"web/.gitignore", "*\n!*.ts\n!*/\n"},
        {"web/app.ts", "x"},
        {"web/app.js", "x"},
        {"web/deep/more.ts", "x"},
    };
    for (const auto& [path, text] : files) put_file(root_ / path, text);
    git({"add", "README.md", "src/main.rs", "lib/lib.rs", ".gitignore"});
    git({"commit", "-q", "-m", "first"});

    auto keep = [&](const std::string& path) {
        struct stat st {};
        if (::lstat((root_ / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (!unicode::is_valid_utf8(path)) return false;
        size_t start = 0, depth = 0;
        std::string name;
        while (start <= path.size()) {
            size_t end = std::min(path.find('/', start), path.size());
            name = path.substr(start, end - start);
            ++depth;
            walk::Entry entry;
            entry.name = name;
            if (name.front() == '.' || !allow_entry(entry)) return false;
            start = end + 1;
        }
        return depth <= max_walk_depth && priority(name).has_value();
    };
    std::vector<std::string> expected;
    for (const std::string& path : git({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}))
        if (keep(path)) expected.push_back(path);
    // ".ignore" files are no part of git: the walk also leaves out what docs/.ignore names.
    std::erase(expected, "docs/x/final.md");

    std::vector<std::string> listed = repository_files(root_);
    EXPECT_THAT(listed, ElementsAre("README.md", "package.json", "lib/lib.rs", "src/main.rs", "web/app.ts",
                                    "src/important.gen.rs", "a/tmpx/c.md", "nested/out/o.rs", "src/sub/local.rs",
                                    "src/sub/y.gen.rs", "web/deep/more.ts"));
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST_F(RepositoryTest, SnapshotIndexesTheFirst120ReadableFilesInRankOrder) {
    put_file(root_ / "README.md", "");              // empty: skipped
    put_file(root_ / "binary.md", std::string("a\0b", 3));
    put_file(root_ / "latin1.md", "caf\xe9\n");
    put_file(root_ / "big.md", std::string(max_text_bytes + 1, 'x'));
    for (int i = 0; i < 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.ts", i);
        put_file(root_ / name, "line " + std::to_string(i) + "\r\nsecond\n");
    }
    const Snapshot s = snapshot(root_);
    ASSERT_EQ(s.files.size(), 120u);
    EXPECT_EQ(s.files.front(), "f000.ts");
    EXPECT_EQ(s.files.back(), "f119.ts");
    EXPECT_FALSE(s.folder_id);
    ASSERT_EQ(s.contents.size(), 120u);
    const ReadFile& first = s.contents.at("f000.ts");
    EXPECT_THAT(first.lines, ElementsAre("line 0", "second"));
    EXPECT_EQ(first.digest, model::digest("line 0\r\nsecond\n"));
}

TEST_F(RepositoryTest, ReadersBoundSizeRefuseBinaryAndStayInside) {
    put_file(root_ / "exact.md", std::string(max_text_bytes, 'a'));
    put_file(root_ / "over.md", std::string(max_text_bytes + 1, 'a'));
    put_file(root_ / "zero.md", std::string("0123\0" "5678", 10));
    put_file(root_ / "bad.md", "ab\xc3(");
    put_file(base_ / "outside.md", "secret");
    fs::create_symlink(base_ / "outside.md", root_ / "out.md");
    fs::create_symlink(root_ / "exact.md", root_ / "in.md");
    const fs::path root = fs::canonical(root_);

    EXPECT_EQ(read_repository_text(root, "exact.md").size(), max_text_bytes);
    EXPECT_EQ(read_repository_text(root, "in.md").size(), max_text_bytes);
    EXPECT_EQ(failure([&] { read_repository_text(root, "over.md"); }), "File is too large or is binary");
    EXPECT_EQ(failure([&] { read_repository_text(root, "zero.md"); }), "File is too large or is binary");
    EXPECT_EQ(failure([&] { read_repository_text(root, "bad.md"); }), "invalid UTF-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(failure([&] { read_repository_text(root, "../outside.md"); }), "Недопустимый путь: ../outside.md");
    EXPECT_EQ(failure([&] { read_repository_text(root, "out.md"); }),
              "Исходник находится за пределами проекта: out.md");
    EXPECT_EQ(failure([&] { read_repository_text(root, "missing.md"); }),
              "Не удалось открыть missing.md: No such file or directory");
}

TEST_F(RepositoryTest, FileReaderKeeps6000LinesAndDigestsTheWholeText) {
    std::string text;
    for (int i = 1; i <= 7000; ++i) text += "l" + std::to_string(i) + "\r\n";
    put_file(root_ / "long.md", text);
    const ReadFile f = read_repository_file(fs::canonical(root_), "long.md");
    ASSERT_EQ(f.lines.size(), max_file_lines);
    EXPECT_EQ(f.lines.front(), "l1");
    EXPECT_EQ(f.lines.back(), "l6000");
    EXPECT_EQ(f.digest, model::digest(text));
    put_file(root_ / "tail.md", "a\nb");
    EXPECT_THAT(read_repository_file(fs::canonical(root_), "tail.md").lines, ElementsAre("a", "b"));
}

}  // namespace
}  // namespace pellumbrax::research
