#include "platform/os/folder.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::os {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::put_file;
using Kind = FileError::Kind;

// A folder "root" inside a scratch directory, with a file beside it that must stay out of reach.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = base_ / "root";
        fs::create_directories(root_ / "sub");
        put_file(base_ / "outside.txt", "secret");
        put_file(root_ / "a.txt", "hello");
        put_file(root_ / "sub" / "b.txt", "bee");
        put_file(root_ / "big", std::string(100, 'x'));
        fs::create_symlink("sub/b.txt", root_ / "link_in");
        fs::create_symlink("sub", root_ / "link_dir");
        fs::create_symlink("../a.txt", root_ / "sub" / "link_parent");
        fs::create_symlink("../outside.txt", root_ / "link_up");
        fs::create_symlink((base_ / "outside.txt").string(), root_ / "link_abs");
        fs::create_symlink("../../root/../outside.txt", root_ / "sub" / "link_sneak");
        fs::create_symlink("loop2", root_ / "loop1");
        fs::create_symlink("loop1", root_ / "loop2");
        ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
    }

    testing::TempDir base_{"pb-folder"};
    fs::path root_;
};

using Opener = UniqueFd (*)(int, std::string_view, int, mode_t, Follow);

struct OpenCase {
    std::string_view rel;
    std::optional<Kind> error;  // nullopt: opens and reads `content`
    const char* content;
    int code = 0;  // the system error a Kind::system refusal carries
};

// Both resolution paths must give the same answers.
TEST_F(FolderTest, ConfinementTableForBothResolvers) {
    const OpenCase cases[] = {
        {"a.txt", std::nullopt, "hello"},
        {"sub/b.txt", std::nullopt, "bee"},
        {"./sub//b.txt", std::nullopt, "bee"},
        {"link_in", std::nullopt, "bee"},
        {"link_dir/b.txt", std::nullopt, "bee"},
        {"sub/link_parent", std::nullopt, "hello"},
        {"link_dir/link_parent", std::nullopt, "hello"},
        {"../outside.txt", Kind::outside, nullptr},
        {"sub/../a.txt", Kind::outside, nullptr},
        {"/etc/passwd", Kind::outside, nullptr},
        {"/tmp", Kind::outside, nullptr},
        {"link_up", Kind::outside, nullptr},
        {"link_abs", Kind::outside, nullptr},
        {"sub/link_sneak", Kind::outside, nullptr},
        {"loop1", Kind::system, nullptr, ELOOP},
        {std::string_view("a\0b", 3), Kind::system, nullptr, EINVAL},
        {"missing.txt", Kind::not_found, nullptr},
        {"a.txt/x", Kind::not_found, nullptr},
    };
    Folder folder = Folder::open(root_.string());
    const std::pair<const char*, Opener> openers[] = {{"openat2", &open_beneath},
                                                      {"walk", &open_beneath_by_walk}};
    for (const auto& [name, opener] : openers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + std::string(c.rel));
            if (c.error) {
                try {
                    opener(folder.fd(), c.rel, O_RDONLY, 0, Follow::all);
                    ADD_FAILURE() << "opened";
                } catch (const FileError& e) {
                    EXPECT_EQ(e.kind(), *c.error) << e.what();
                    if (*c.error == Kind::system) {
                        EXPECT_EQ(e.code(), c.code);
                    }
                }
            } else {
                UniqueFd fd = opener(folder.fd(), c.rel, O_RDONLY, 0, Follow::all);
                EXPECT_EQ(read_all(fd.get(), 100), c.content);
            }
        }
        // A final link is opened as the link itself with O_PATH and not_last, refused otherwise.
        UniqueFd link = opener(folder.fd(), "link_up", O_PATH, 0, Follow::not_last);
        struct stat st {};
        ASSERT_EQ(fstat(link.get(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_THROW(opener(folder.fd(), "link_in", O_RDONLY, 0, Follow::not_last), FileError);
        // Creating beneath works through both, and refuses a link leading out.
        std::string made = std::string("made-") + name;
        UniqueFd created = opener(folder.fd(), made, O_WRONLY | O_CREAT | O_EXCL, 0600, Follow::all);
        EXPECT_TRUE(fs::is_regular_file(root_ / made));
        EXPECT_THROW(opener(folder.fd(), "link_up", O_WRONLY | O_CREAT, 0600, Follow::all), FileError);
        try {
            opener(folder.fd(), "link_in", O_WRONLY | O_CREAT | O_EXCL, 0600, Follow::all);
            ADD_FAILURE() << "created through a link";
        } catch (const FileError& e) {
            EXPECT_EQ(e.kind(), Kind::exists);
        }
        EXPECT_EQ(file_text(base_ / "outside.txt"), "secret");
    }
}

TEST_F(FolderTest, WalkFollowsLinksThatEndInDirectories) {
    fs::create_symlink(".", root_ / "sub" / "self");
    Folder folder = Folder::open(root_.string());
    UniqueFd fd = open_beneath_by_walk(folder.fd(), "link_dir/self/self/b.txt", O_RDONLY);
    EXPECT_EQ(read_all(fd.get(), 10), "bee");
    UniqueFd dir = open_beneath_by_walk(folder.fd(), "sub/self", O_RDONLY | O_DIRECTORY);
    struct stat st {};
    ASSERT_EQ(fstat(dir.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(FolderTest, ReadRegularFileRefusesWhatIsNotAFileWithoutBlocking) {
    Folder folder = Folder::open(root_.string());
    EXPECT_EQ(folder.read_regular_file("big", 100), std::string(100, 'x'));

    auto kind_of = [&](const char* rel, size_t max, Follow follow = Follow::all) {
        try {
            folder.read_regular_file(rel, max, follow);
        } catch (const FileError& e) {
            return std::optional<Kind>(e.kind());
        }
        return std::optional<Kind>();
    };
    // No writer ever opens the FIFO: a blocking open or read would hang this test.
    EXPECT_EQ(kind_of("fifo", 100), Kind::not_regular);
    EXPECT_EQ(kind_of("sub", 100), Kind::not_regular);
    EXPECT_EQ(kind_of("big", 99), Kind::too_large);
    EXPECT_EQ(kind_of("link_in", 100, Follow::not_last), Kind::not_regular);
    EXPECT_EQ(kind_of("link_up", 100), Kind::outside);
    EXPECT_EQ(kind_of("missing", 100), Kind::not_found);

    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (root_ / "sock").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(kind_of("sock", 100), Kind::not_regular);
    close(sock);

    // The walk opens a FIFO without blocking as well.
    UniqueFd fifo = open_beneath_by_walk(folder.fd(), "fifo", O_RDONLY);
    EXPECT_TRUE(fifo);
}

TEST_F(FolderTest, StatListAndRealPath) {
    Folder folder = Folder::open(root_.string());
    EXPECT_EQ(folder.stat("link_in").type, FileType::regular);
    EXPECT_EQ(folder.stat("link_in", Follow::not_last).type, FileType::symlink);
    EXPECT_EQ(folder.stat("big").size, 100u);
    EXPECT_EQ(folder.stat("").type, FileType::directory);

    std::vector<std::string> names;
    for (const auto& e : folder.list("")) names.push_back(e.name);
    EXPECT_THAT(names, ::testing::ElementsAre("a.txt", "big", "fifo", "link_abs", "link_dir", "link_in",
                                              "link_up", "loop1", "loop2", "sub"));
    auto entries = folder.list("link_dir");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "b.txt");
    EXPECT_EQ(entries[0].type, FileType::regular);
    EXPECT_EQ(entries[1].type, FileType::symlink);
    EXPECT_THROW(folder.list("link_up"), FileError);

    std::string canonical = fs::canonical(root_).string();
    EXPECT_EQ(folder.real_path(), canonical);
    EXPECT_EQ(folder.real_path("link_dir/link_parent"), canonical + "/a.txt");

    Folder sub = folder.open_folder("link_dir");
    EXPECT_EQ(sub.read_regular_file("b.txt", 10), "bee");
    EXPECT_THROW(sub.read_regular_file("link_parent/../outside.txt", 10), FileError);
    try {
        folder.open_folder("a.txt");
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), Kind::not_directory);
    }
}

TEST_F(FolderTest, OpeningTheFolderItself) {
    try {
        Folder::open((root_ / "a.txt").string());
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), Kind::not_directory);
    }
    try {
        Folder::open((root_ / "nothing").string());
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), Kind::not_found);
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

TEST_F(FolderTest, WriteFileReplacesAtomicallyAndKeepsMode) {
    Folder folder = Folder::open(root_.string());
    fs::permissions(root_ / "sub" / "b.txt", fs::perms(0640));
    folder.write_file("sub/b.txt", "new text");
    EXPECT_EQ(file_text(root_ / "sub" / "b.txt"), "new text");
    EXPECT_EQ(static_cast<int>(fs::status(root_ / "sub" / "b.txt").permissions()), 0640);
    folder.write_file("link_dir/fresh.txt", "fresh");
    EXPECT_EQ(file_text(root_ / "sub" / "fresh.txt"), "fresh");
    EXPECT_EQ(static_cast<int>(fs::status(root_ / "sub" / "fresh.txt").permissions()), 0644);

    try {
        folder.write_file("link_in", "x");
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), Kind::not_regular);
    }
    EXPECT_THROW(folder.write_file("link_up/../x", "x"), FileError);
    for (const auto& entry : fs::directory_iterator(root_ / "sub"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_EQ(file_text(root_ / "sub" / "b.txt"), "new text");
}

TEST_F(FolderTest, CreateRenameRemove) {
    Folder folder = Folder::open(root_.string());
    {
        UniqueFd fd = folder.create_exclusive("sub/.edit.tmp", 0600);
        write_all(fd.get(), "edited");
    }
    try {
        folder.create_exclusive("sub/.edit.tmp", 0600);
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), Kind::exists);
    }
    folder.rename("sub/.edit.tmp", "sub/b.txt");
    EXPECT_EQ(file_text(root_ / "sub" / "b.txt"), "edited");
    EXPECT_FALSE(fs::exists(root_ / "sub" / ".edit.tmp"));
    EXPECT_THROW(folder.rename("sub/b.txt", "../escaped"), FileError);
    folder.remove_file("link_up");  // removes the link, not its target
    EXPECT_TRUE(fs::exists(base_ / "outside.txt"));
    EXPECT_THROW(folder.remove_file("sub"), FileError);
}

}  // namespace
}  // namespace pellumbrax::os
