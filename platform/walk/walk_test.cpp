/*
 * Builds folder trees in a temporary directory, walks them and compares what is yielded. For
 * ignore rules git itself is the judge: files() collects the walk's paths, git_files() runs git
 * over the same tree, and both sort their lists so that only the content must agree. The remaining
 * tests name the expected paths or depths outright. They all work on base_ and root_, which
 * SetUp() prepares anew for each test; git_files() needs git_init() to have run first.
 */
#include "platform/walk/walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::walk {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using ::testing::ElementsAre;

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = base_ / "repo";
        fs::create_directories(root_);
        fs::create_directories(base_ / "home");
    }

    // Everything but folders that the walk yields, sorted.
    std::vector<std::string> files(Options options) {
        // Left unset, the option would make the walk read the git configuration of the machine the
        // test runs on. A path set by the test is kept.
        options.global_excludes_file = options.global_excludes_file.value_or("");
        std::vector<std::string> out;
        walk(root_.string(), options, [&](const Entry& e) {
            // Error entries have the folder type too, so a folder that cannot be listed does not
            // show up here.
            if (e.type != os::FileType::directory) out.push_back(e.path);
            return true;
        });
        std::sort(out.begin(), out.end());
        return out;
    }

    // The untracked, not ignored files as git itself lists them.
    std::vector<std::string> git_files() {
        os::Command c;
        c.program = *os::find_program("git");
        // -z ends each name with a NUL and turns off quoting, which a name such as "a.o\r" needs
        // to compare byte for byte.
        c.args = {"ls-files", "--others", "--exclude-standard", "-z"};
        c.cwd = root_.string();
        // Git sees only this environment: its home is the test's folder and the system
        // configuration is off, so no excludes from outside can shift the result.
        c.clear_env = true;
        c.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", (base_ / "home").string()},
                 {"XDG_CONFIG_HOME", (base_ / "home" / "xdg").string()},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"LC_ALL", "C"}};
        os::RunResult r = os::run(c);
        EXPECT_EQ(r.status.code, 0) << r.err;
        std::vector<std::string> out;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\0', start);
            out.push_back(r.out.substr(start, end - start));
            // For "a\0b\0" start goes 0, 2, 4 and stops at the size, so the last NUL yields no
            // empty name.
            start = end + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    void git_init() {
        os::Command c;
        c.program = *os::find_program("git");
        c.args = {"init", "-q", root_.string()};
        c.clear_env = true;
        c.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (base_ / "home").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        ASSERT_EQ(os::run(c).status.code, 0);
    }

    testing::TempDir base_{"pb-walk"};
    fs::path root_;
};

struct IgnoreCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> ignore_files;  // path, text
    std::vector<const char*> files;
};

// Git is the reference: for every case our walk must list exactly the files git does not ignore.
TEST_F(WalkTest, AgreesWithGitOnIgnoreRules) {
    const IgnoreCase cases[] = {
        {"suffix", {{".gitignore", "*.log\n"}}, {"a.log", "b.txt", "sub/c.log", "sub/d.txt"}},
        {"negation", {{".gitignore", "*.log\n!keep.log\n"}}, {"a.log", "keep.log", "sub/keep.log"}},
        {"dir only", {{".gitignore", "build/\n*_dir/\n"}},
         {"build/x", "sub/build/y", "build2", "other/build/z", "a_dir/x", "b_dir"}},
        {"file named like a dir-only pattern", {{".gitignore", "build/\n"}}, {"sub/build", "x"}},
        {"anchored", {{".gitignore", "/top.txt\nsub/mid.txt\n"}},
         {"top.txt", "sub/top.txt", "sub/mid.txt", "x/sub/mid.txt"}},
        {"leading double star", {{".gitignore", "**/gen\n"}}, {"gen/a", "x/gen/b", "x/y/gen", "gen.txt"}},
        {"trailing double star", {{".gitignore", "abc/**\n"}}, {"abc/x", "abc/d/e", "xabc/y"}},
        {"middle double star", {{".gitignore", "a/**/b\n"}}, {"a/b", "a/x/b", "a/x/y/b", "a/bb"}},
        {"star within a component", {{".gitignore", "a/*.c\nfoo**bar\n"}},
         {"a/x.c", "a/b/y.c", "fooxbar", "foo/bar", "fooa/bbar"}},
        {"question mark and classes", {{".gitignore", "?.txt\n[ab]*.md\n[!c]x.rs\n[[:digit:]]n\n[]q]z\n[a-c]r\n"}},
         {"1.txt", "12.txt", "a1.md", "c1.md", "dx.rs", "cx.rs", "5n", "xn", "]z", "qz", "br", "dr"}},
        {"escapes and comments", {{".gitignore", "\\#hash\n\\!bang\n#comment\ntrailing\\ \n"}},
         {"#hash", "!bang", "comment", "#comment", "trailing ", "trailing"}},
        {"trailing spaces", {{".gitignore", "spaced   \n"}}, {"spaced", "spaced   "}},
        {"no re-include inside an ignored folder", {{".gitignore", "dir/\n!dir/keep\n"}}, {"dir/keep", "dir/other"}},
        {"re-include among a folder's contents", {{".gitignore", "dir/*\n!dir/keep\n"}}, {"dir/keep", "dir/other"}},
        {"nested files scoped to their folder",
         {{".gitignore", "*.tmp\n!*.keep.tmp\n"}, {"sub/.gitignore", "!x.tmp\n*.keep.tmp\n/only\n"}},
         {"a.tmp", "a.keep.tmp", "sub/x.tmp", "sub/y.keep.tmp", "sub/z.tmp", "only", "sub/only", "sub/deeper/only",
          "other/x.tmp"}},
        {"carriage returns", {{".gitignore", "*.o\r\nfoo\r\nlast\r"}}, {"a.o", "foo", "last", "a.o\r"}},
        {"byte order mark", {{".gitignore", "\xEF\xBB\xBF" "bom\n"}}, {"bom"}},
        {"malformed patterns never match", {{".gitignore", "[abc\nfoo\\\n/\n!\n"}}, {"[abc", "foo", "foo\\", "x"}},
        {"everything, then files again", {{".gitignore", "**\n!*.keep\n"}}, {"x.keep", "d/y.keep", "z"}},
        {"pathological stars", {{".gitignore", "a*a*a*a*a*a*a*a*a*a*a*b\n"}},
         {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aab"}},
        {"info/exclude yields to .gitignore", {{".git/info/exclude", "*.ex\n"}, {".gitignore", "!keep.ex\n"}},
         {"a.ex", "keep.ex", "sub/b.ex"}},
    };
    Options options;
    // Git lists the .gitignore files as untracked files, so the walk must yield hidden names as
    // well.
    options.skip_hidden = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        // Has to follow the removal, since it creates root_ and .git again, and precede the files,
        // since one row writes its own .git/info/exclude.
        git_init();
        for (const auto& [path, text] : c.ignore_files) put_file(root_ / path, text);
        for (const char* f : c.files) put_file(root_ / f, "x");
        EXPECT_EQ(files(options), git_files());
    }
}

TEST_F(WalkTest, GlobalExcludesFileAgreesWithGit) {
    git_init();
    // git_files() sets XDG_CONFIG_HOME to home/xdg, so git finds this file by itself, while the
    // walk gets its path through the option.
    fs::path global = base_ / "home" / "xdg" / "git" / "ignore";
    put_file(global, "*.swp\n/rooted\n");
    put_file(root_ / ".gitignore", "!keep.swp\n");
    for (const char* f : {"a.swp", "keep.swp", "sub/b.swp", "rooted", "sub/rooted", "c.txt"}) put_file(root_ / f);
    Options options;
    options.skip_hidden = false;
    options.global_excludes_file = global.string();
    EXPECT_EQ(files(options), git_files());
    // Fixes the outcome as well as the agreement: !keep.swp in .gitignore outranks *.swp in the
    // global file, and /rooted touches only the top folder.
    EXPECT_THAT(files(options), ElementsAre(".gitignore", "c.txt", "keep.swp", "sub/rooted"));
}

TEST_F(WalkTest, OrderDepthAndEntriesYielded) {
    put_file(root_ / "a.rs");
    put_file(root_ / "B.rs");
    put_file(root_ / "a" / "b.rs");
    fs::create_symlink("a", root_ / "link_to_dir");
    // The target contains the repo folder, so a walk that followed links would come back to its
    // own root.
    fs::create_symlink(base_.string(), root_ / "link_out");
    std::vector<std::string> seen;
    std::vector<size_t> depths;
    walk(root_.string(), {}, [&](const Entry& e) {
        seen.push_back(e.path + (e.type == os::FileType::symlink ? "@" : ""));
        depths.push_back(e.depth);
        return true;
    });
    // Byte order puts B (0x42) before a (0x61), and a before a.rs. The folder's contents come
    // between the two, so a/b.rs precedes a.rs although . sorts before /.
    EXPECT_THAT(seen, ElementsAre("", "B.rs", "a", "a/b.rs", "a.rs", "link_out@", "link_to_dir@"));
    EXPECT_THAT(depths, ElementsAre(0, 1, 1, 2, 1, 1, 1));

    size_t count = 0;
    // The third call returns false on the folder a, so the count stays 3 only if neither its
    // contents nor its later siblings are visited.
    walk(root_.string(), {}, [&](const Entry&) { return ++count < 3; });
    EXPECT_EQ(count, 3u);
}

TEST_F(WalkTest, DepthLimitSeesTheSixteenthLevelAndNothingDeeper) {
    fs::path deep = root_;
    static const char* const names[] = {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9",
                                        "d10", "d11", "d12", "d13", "d14", "d15", "d16", "d17"};
    for (const char* name : names) deep /= name;
    // Below 17 folders f.txt has depth 18, while f16.txt below 15 has depth 16. The folder d16 is
    // yielded at depth 16 too, but not entered.
    put_file(deep / "f.txt");
    put_file(root_ / "d1" / "d2" / "d3" / "d4" / "d5" / "d6" / "d7" / "d8" / "d9" / "d10" / "d11" / "d12" / "d13" /
        "d14" / "d15" / "f16.txt");
    size_t deepest = 0;
    std::vector<std::string> files_seen;
    walk(root_.string(), {}, [&](const Entry& e) {
        deepest = std::max(deepest, e.depth);
        if (e.type == os::FileType::regular) files_seen.push_back(e.name);
        return true;
    });
    EXPECT_EQ(deepest, 16u);
    EXPECT_THAT(files_seen, ElementsAre("f16.txt"));
}

TEST_F(WalkTest, HiddenEntriesAndFilterPruning) {
    for (const char* f : {".env", ".github/workflow.yml", ".hidden/x.rs", "src/.secret.rs", "src/main.rs",
                          "node_modules/pkg/index.js", "src/node_modules/y.js"})
        put_file(root_ / f);
    std::vector<std::string> filtered;
    Options options;
    // Records each path it is asked about, which shows the order of the checks: hidden names such
    // as .env and src/.secret.rs are dropped before the filter is called.
    options.filter = [&](const Entry& e) {
        filtered.push_back(e.path);
        return e.name != "node_modules";
    };
    EXPECT_THAT(files(options), ElementsAre("src/main.rs"));
    // The root is never offered to the filter, and pruned folders are not entered.
    EXPECT_THAT(filtered, ElementsAre("node_modules", "src", "src/main.rs", "src/node_modules"));
}

TEST_F(WalkTest, DotIgnoreOutranksGitignoreAndWorksWithoutGit) {
    put_file(root_ / ".gitignore", "*.txt\nsub/\n");
    put_file(root_ / ".ignore", "!keep.txt\n");
    for (const char* f : {"a.txt", "keep.txt", "sub/x.rs", "b.rs"}) put_file(root_ / f);
    // *.txt covers both text files, but .ignore answers first for keep.txt; a.txt gets no answer
    // there and falls to .gitignore.
    EXPECT_THAT(files({}), ElementsAre("b.rs", "keep.txt"));  // no repository here
    Options no_dot;
    no_dot.dot_ignore = false;
    EXPECT_THAT(files(no_dot), ElementsAre("b.rs"));
    Options no_git;
    no_git.git_ignore = false;
    EXPECT_THAT(files(no_git), ElementsAre("a.txt", "b.rs", "keep.txt", "sub/x.rs"));
}

TEST_F(WalkTest, IgnoreFilesOfParentFolders) {
    root_ = base_ / "outer" / "project";
    // Paths are matched relative to outer, so project/generated/ reaches a folder inside the
    // walked root.
    put_file(base_ / "outer" / ".gitignore", "*.md\nproject/generated/\n");
    put_file(base_ / "outer" / ".ignore", "*.log\n");
    for (const char* f : {"a.md", "b.log", "c.rs", "generated/g.rs"}) put_file(root_ / f);
    EXPECT_THAT(files({}), ElementsAre("c.rs"));
    Options no_parents;
    no_parents.parents = false;
    EXPECT_THAT(files(no_parents), ElementsAre("a.md", "b.log", "c.rs", "generated/g.rs"));

    // Inside its own repository the outer .gitignore no longer applies; the outer .ignore does.
    git_init();
    EXPECT_THAT(files({}), ElementsAre("a.md", "c.rs", "generated/g.rs"));
}

TEST_F(WalkTest, RootThatIsAFileYieldsOnlyItself) {
    put_file(root_ / "file.rs");
    std::vector<Entry> seen;
    walk((root_ / "file.rs").string(), {}, [&](const Entry& e) {
        seen.push_back(e);
        return true;
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "");
    EXPECT_EQ(seen[0].type, os::FileType::regular);
    // Only a root that is not a folder is turned into an entry; one that does not exist makes
    // walk() rethrow.
    EXPECT_THROW(walk((root_ / "missing").string(), {}, [](const Entry&) { return true; }), os::FileError);
}

TEST_F(WalkTest, GlobalExcludesPathFollowsGitConfiguration) {
    const char* saved_home = getenv("HOME");
    const char* saved_xdg = getenv("XDG_CONFIG_HOME");
    std::string home = (base_ / "home").string();
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(global_excludes_path(), home + "/.config/git/ignore");
    put_file(base_ / "home" / ".config" / "git" / "config", "[core]\n\texcludesFile = /etc/xdg-ignore\n");
    EXPECT_EQ(global_excludes_path(), "/etc/xdg-ignore");
    // ~/.gitconfig now outranks the file written above. The line also tries a capital in the
    // section name, a blank inside quotes, a comment after the value and the tilde.
    put_file(base_ / "home" / ".gitconfig", "[user]\n  name = x\n[Core]\n  excludesfile = \"~/my ignore\" ; note\n");
    EXPECT_EQ(global_excludes_path(), home + "/my ignore");
    if (saved_home) setenv("HOME", saved_home, 1);
    if (saved_xdg) setenv("XDG_CONFIG_HOME", saved_xdg, 1);
}

}  // namespace
}  // namespace pellumbrax::walk
