// File text replacement on real files: freshness, uniqueness, line ends, limits and budget, refused
// paths and kinds, kept permission bits, and the temporary file checked and removed.
#include "app/map_assistant/file_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"
#include "platform/os/fd.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::desktop {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::failure;
using testing::put_file;
using nlohmann::json;

class FileEditTest : public ::testing::Test {
protected:
    // Writes the file and returns the digest a read of it would record.
    std::string put(const std::string& path, const std::string& text, mode_t mode = 0644) {
        put_file(dir_ / path, text);
        fs::permissions(dir_ / path, static_cast<fs::perms>(mode));
        return model::digest(text);
    }

    json edit(const std::string& path, const std::string& old_text, const std::string& new_text,
              const std::string& digest) {
        return Replacement{"folder-a", path, old_text, new_text}.apply(dir_.string(), "repo", digest, changes_);
    }

    std::string edit_failure(const std::string& path, const std::string& old_text, const std::string& new_text,
                             const std::string& digest) {
        return failure([&] { edit(path, old_text, new_text, digest); });
    }

    // Nothing but the given names in the folder: no temporary file left behind.
    std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir dir_{"pb-file-edit"};
    std::vector<FileChange> changes_;
};

TEST_F(FileEditTest, ThreeEditsOfOneReadGiveOneChangeAndNoTemporaryFile) {
    const std::string digest = put("src/a.ts", "let a = 1;\nlet b = 2;\n", 0640);
    EXPECT_EQ(edit("src/a.ts", "a = 1", "a = 10", digest), json::parse(R"({"changed":true,"path":"src/a.ts"})"));
    EXPECT_EQ(edit("src/a.ts", "b = 2", "b = 20", digest)["changed"], true);
    EXPECT_EQ(edit("src/a.ts", "let a", "const a", digest)["changed"], true);
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0], (FileChange{"folder-a", "repo", "src/a.ts", "let a = 1;\nlet b = 2;\n",
                                       "const a = 10;\nlet b = 20;\n"}));
    EXPECT_EQ(pellumbrax::json::to_text(changes_[0]),
              R"({"folderId":"folder-a","folderName":"repo","path":"src/a.ts","before":"let a = 1;\nlet b = 2;\n","after":"const a = 10;\nlet b = 20;\n"})");
    EXPECT_EQ(file_text(dir_ / "src/a.ts"), "const a = 10;\nlet b = 20;\n");
    EXPECT_EQ(fs::status(dir_ / "src/a.ts").permissions(), static_cast<fs::perms>(0640));
    EXPECT_THAT(names(dir_ / "src"), ::testing::ElementsAre("a.ts"));
}

TEST_F(FileEditTest, SetIdBitsAreNotCarriedOver) {
    const std::string digest = put("run.sh", "echo a\n", 0755);
    ::chmod((dir_ / "run.sh").c_str(), 06755);
    edit("run.sh", "a", "b", digest);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(FileEditTest, AChangeBackIsPrunedAndAnUnchangedReplacementWritesNothing) {
    const std::string digest = put("a.md", "one two\n");
    EXPECT_EQ(edit("a.md", "two", "two", digest), json::parse(R"({"changed":false,"path":"a.md"})"));
    EXPECT_TRUE(changes_.empty());
    edit("a.md", "two", "three", digest);
    edit("a.md", "three", "two", digest);
    ASSERT_EQ(changes_.size(), 1u);
    prune_unchanged(changes_);
    EXPECT_TRUE(changes_.empty());
}

TEST_F(FileEditTest, FreshnessAgainstTheReadAndAgainstThisTurnsLastWrite) {
    const std::string digest = put("a.md", "alpha\n");
    put("a.md", "alpha beta\n");
    EXPECT_EQ(edit_failure("a.md", "alpha", "gamma", digest),
              "The file changed since it was read. Read it again before editing.");
    EXPECT_TRUE(changes_.empty());
    const std::string again = model::digest("alpha beta\n");
    edit("a.md", "beta", "delta", again);
    put("a.md", "someone else\n");
    EXPECT_EQ(edit_failure("a.md", "someone", "x", again), "This file changed outside the current request");
    EXPECT_EQ(changes_[0].after, "alpha delta\n");
}

TEST_F(FileEditTest, FragmentMustBeExactAndUnique) {
    const std::string aab = put("aab.txt", "aab");
    const std::string aaa = put("aaa.txt", "aaa");
    EXPECT_EQ(edit("aab.txt", "ab", "X", aab)["changed"], true);
    EXPECT_EQ(file_text(dir_ / "aab.txt"), "aX");
    EXPECT_EQ(edit_failure("aaa.txt", "aa", "X", aaa), "The text fragment is ambiguous. Include more surrounding text.");
    EXPECT_EQ(edit_failure("aaa.txt", "b", "X", aaa), "The exact text fragment was not found");
    EXPECT_EQ(edit_failure("aaa.txt", "A", "X", aaa), "The exact text fragment was not found");
    EXPECT_EQ(edit_failure("aaa.txt", "", "X", aaa), "Provide an exact fragment and valid replacement text");
    EXPECT_EQ(edit_failure("aaa.txt", "aaa", std::string("a\0b", 3), aaa),
              "Provide an exact fragment and valid replacement text");
    EXPECT_EQ(file_text(dir_ / "aaa.txt"), "aaa");
    const std::string empty = put("empty.txt", "");
    EXPECT_EQ(edit("empty.txt", "", "filled\n", empty)["changed"], true);
    EXPECT_EQ(file_text(dir_ / "empty.txt"), "filled\n");
}

TEST_F(FileEditTest, LineEndsFollowTheFile) {
    const std::string crlf = put("crlf.txt", "one\r\ntwo\r\nthree\r\n");
    edit("crlf.txt", "one\ntwo", "uno\ndos\nmas", crlf);
    EXPECT_EQ(file_text(dir_ / "crlf.txt"), "uno\r\ndos\r\nmas\r\nthree\r\n");
    const std::string crlf2 = put("crlf2.txt", "a\r\nb\r\n");
    edit("crlf2.txt", "a\r\nb", "x\r\ny", crlf2);  // given with CR LF already
    EXPECT_EQ(file_text(dir_ / "crlf2.txt"), "x\r\ny\r\n");
    const std::string mixed = put("mixed.txt", "one\r\ntwo\nthree\n");
    EXPECT_EQ(edit_failure("mixed.txt", "one\ntwo", "x", mixed), "The exact text fragment was not found");
    edit("mixed.txt", "two\nthree", "2\r\n3", mixed);
    EXPECT_EQ(file_text(dir_ / "mixed.txt"), "one\r\n2\n3\n");
}

TEST_F(FileEditTest, PathsAndFileKindsAreRefused) {
    put("a.md", "x");
    put_file(dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.md"), "x");
    for (const char* bad : {"../a.md", "/etc/passwd", "a//b.md", "./a.md", "sub/../a.md", "a\\b", "c:d", ""})
        EXPECT_EQ(edit_failure(bad, "x", "y", ""), "Invalid project file path") << bad;
    fs::create_symlink(dir_ / "a.md", dir_ / "link.md");
    EXPECT_EQ(edit_failure("link.md", "x", "y", model::digest("x")), "The file must be a writable regular file");
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(edit_failure("folder", "x", "y", ""), "The file must be a writable regular file");
    const std::string ro = put("ro.md", "x", 0444);
    EXPECT_EQ(edit_failure("ro.md", "x", "y", ro), "The file must be a writable regular file");
    fs::create_directory_symlink(dir_.path().parent_path(), dir_ / "up");
    EXPECT_THAT(edit_failure("up/" + dir_.path().filename().string() + "-outside.md", "x", "y", ""),
                ::testing::Not("no error"));
    EXPECT_EQ(file_text(dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.md")), "x");
    fs::remove(dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.md"));
    EXPECT_EQ(edit_failure("missing.md", "x", "y", ""), "No such file or directory");
    put("bin.md", std::string("a\0b", 3));
    EXPECT_EQ(edit_failure("bin.md", "a", "b", ""), "Expected a UTF-8 text file of at most 256 KiB");
    put("latin1.md", "caf\xe9");
    EXPECT_EQ(edit_failure("latin1.md", "c", "b", ""), "invalid UTF-8 sequence of 1 bytes from index 3");
}

// The permission bits say somebody may write, but not this process: refused before any read.
TEST_F(FileEditTest, AFileThisUserMayNotWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to another user";
    const std::string digest = put("owned.md", "x", 0644);
    fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string message = "setuid failed";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) message = edit_failure("owned.md", "x", "y", digest);
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(message, "The file must be a writable regular file");
    EXPECT_EQ(file_text(dir_ / "owned.md"), "x");
}

TEST_F(FileEditTest, SizeAndTurnBudget) {
    const std::string full = put("full.txt", std::string(max_file_bytes - 1, 'a') + "b");
    EXPECT_EQ(edit("full.txt", "b", "c", full)["changed"], true);
    EXPECT_EQ(edit_failure("full.txt", "c", "cd", full), "The updated file would exceed 256 KiB");
    put("over.txt", std::string(max_file_bytes + 1, 'a'));
    EXPECT_EQ(edit_failure("over.txt", "a", "b", ""), "Expected a UTF-8 text file of at most 256 KiB");

    // Each file of 200,000 bytes adds 400,000 to the budget: the sixth edit passes 2,097,152.
    changes_.clear();
    for (int i = 0; i < 6; ++i) {
        const std::string name = "big" + std::to_string(i) + ".txt";
        const std::string digest = put(name, "x" + std::string(199999, 'a'));
        if (i < 5) EXPECT_EQ(edit(name, "x", "y", digest)["changed"], true) << i;
        else EXPECT_EQ(edit_failure(name, "x", "y", digest), "File change budget reached for this message");
    }
    EXPECT_EQ(changes_.size(), 5u);
    EXPECT_EQ(file_text(dir_ / "big5.txt")[0], 'x');
}

TEST_F(FileEditTest, WriteRefusesAFileChangedOrSwappedForALinkWhileItWasPrepared) {
    put("a.md", "now");
    put_file(dir_ / "elsewhere.md", "other");
    os::UniqueFd dir(::open(dir_.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(failure([&] { write(dir.get(), "a.md", 0644, "before", "new"); }),
              "The file changed while preparing the edit");
    EXPECT_EQ(file_text(dir_ / "a.md"), "now");
    fs::remove(dir_ / "a.md");
    fs::create_symlink("elsewhere.md", dir_ / "a.md");
    EXPECT_EQ(failure([&] { write(dir.get(), "a.md", 0644, "other", "new"); }), "The file must be a regular file");
    EXPECT_EQ(file_text(dir_ / "elsewhere.md"), "other");
    EXPECT_TRUE(fs::is_symlink(dir_ / "a.md"));
    EXPECT_THAT(names(dir_.path()), ::testing::ElementsAre("a.md", "elsewhere.md"));
}

TEST_F(FileEditTest, AFailureAfterTheTemporaryFileWasMadeRemovesIt) {
    put("a.md", "x");
    os::UniqueFd dir(::open(dir_.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The target became a non-empty folder after it was read: the finished temporary file goes.
    fs::remove(dir_ / "a.md");
    fs::create_directories(dir_ / "a.md" / "inside");
    EXPECT_EQ(failure([&] { write(dir.get(), "a.md", 0644, "x", "y"); }), "The file must be a regular file");
    EXPECT_THAT(names(dir_.path()), ::testing::ElementsAre("a.md"));
}

TEST(FileEditArguments, FourStringsAsAnObjectOrAnArray) {
    const Replacement r = Replacement::read(R"({"folderId":"f","path":"p","oldText":"o","newText":"n"} )");
    EXPECT_EQ(r.newText, "n");
    EXPECT_EQ(Replacement::read(R"(["f","p","o","n"])").oldText, "o");
    for (const char* bad : {R"({"folderId":"f","path":"p","oldText":"o","newText":"n","x":1})",
                            R"({"folderId":"f","path":"p","oldText":"o","newText":"n","path":"q"})",
                            R"({"folderId":"f","path":"p","oldText":"o","newText":5})",
                            R"({"folderId":"f","path":"p","oldText":"o"})",
                            R"({"folderId":"f","path":"p","oldText":"o","newText":"n"} x)"})
        EXPECT_THAT(failure([&] { Replacement::read(bad); }), ::testing::StartsWith("Invalid file edit arguments: "))
            << bad;
}

TEST(FileEditSchema, IsAStrictFunctionTool) {
    const json s = schema();
    EXPECT_EQ(s["name"], "replace_folder_text");
    EXPECT_EQ(s["strict"], true);
    EXPECT_EQ(s["parameters"]["required"], json({"folderId", "path", "oldText", "newText"}));
    EXPECT_EQ(s["parameters"]["additionalProperties"], false);
    EXPECT_EQ(s["parameters"]["properties"]["newText"], json({{"type", "string"}}));
}

}  // namespace
}  // namespace pellumbrax::desktop
