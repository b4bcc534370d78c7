/*
 * Runs the atomic writes and bounded reads against real files, FIFOs and pipes in a temporary
 * directory. GoogleTest builds a new fixture object for each test, so files made by one test do
 * not disturb the entry counts of another. The write tests check the number of directory entries
 * besides the content, because a forgotten temporary file would show up there. Where the kind of
 * an error matters, the call is followed by ADD_FAILURE, so that a call which does not throw fails
 * the test instead of passing unnoticed.
 */
#include "platform/os/files.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/os/fd.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::os {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    // Counts direct entries without descending, so a directory with files in it counts as one.
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    testing::TempDir dir_{"pb-files"};
};

TEST_F(FilesTest, AtomicWriteIsOwnerOnlyWhateverTheUmask) {
    std::string target = (dir_ / "token.secret").string();
    // A mask of 0 takes away no permission bits, so 0600 can come only from the code under test.
    // The mask belongs to the whole process and is put back before the checks.
    mode_t old = umask(0);
    write_file_atomic(target, "first");
    write_file_atomic(target, "second");
    umask(old);
    EXPECT_EQ(read_file(target, 100), "second");
    EXPECT_EQ(static_cast<int>(fs::status(target).permissions()), 0600);
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(FilesTest, AtomicWriteWithoutReplaceKeepsTheExistingFile) {
    std::string target = (dir_ / "host-id").string();
    AtomicWrite how;
    how.replace = false;
    // The target does not exist yet, so this covers the no-replace rename that succeeds; the
    // second write covers the refusal.
    write_file_atomic(target, "one", how);
    try {
        write_file_atomic(target, "two", how);
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::exists);
    }
    EXPECT_EQ(read_file(target, 100), "one");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, ACheckBeforeTheRenameCanAbandonTheWrite) {
    const std::string target = (dir_ / "t.txt").string();
    write_file_atomic(target, "old");
    const int dir = ::open(dir_.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::string seen;
    // The hook records what a reader would see just before the rename and then throws. The entry
    // count below shows that the finished temporary file was removed again.
    EXPECT_THROW(write_file_atomic_at(dir, "t.txt", "new", {}, [&] {
                     seen = read_file(target, 100);
                     throw Error("changed meanwhile");
                 }),
                 Error);
    EXPECT_EQ(seen, "old");  // the check ran before the rename
    EXPECT_EQ(read_file(target, 100), "old");
    EXPECT_EQ(entries(), 1u);
    // A hook that returns normally lets the write go through, on the same directory descriptor.
    write_file_atomic_at(dir, "t.txt", "new", {}, [] {});
    EXPECT_EQ(read_file(target, 100), "new");
    ::close(dir);
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
    fs::create_directory(dir_ / "target-is-a-dir");
    fs::path inner = dir_ / "target-is-a-dir" / "x";
    std::ofstream(inner) << "x";
    try {
        // A file cannot be renamed over a directory, so the failure comes at the last step, when
        // the temporary file is already written and has to be cleaned up.
        write_file_atomic((dir_ / "target-is-a-dir").string(), "data");
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::rename);
    }
    // The one entry is the directory itself; x lies inside it and is not counted.
    EXPECT_EQ(entries(), 1u);

    // A taken temporary name is never reused or truncated.
    std::ofstream(dir_ / ".fixed.tmp") << "keep";
    AtomicWrite how;
    how.temp_name = ".fixed.tmp";
    EXPECT_THROW(write_file_atomic((dir_ / "list.json").string(), "[]", how), FileError);
    EXPECT_EQ(read_file((dir_ / ".fixed.tmp").string(), 10), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "list.json"));
    // Fails earlier than the cases above: the parent directory cannot be opened, so no temporary
    // file is created.
    EXPECT_THROW(write_file_atomic((dir_ / "missing" / "f").string(), "x"), FileError);
}

TEST_F(FilesTest, ReadFileChecksTypeAndSize) {
    std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    try {
        // The FIFO has no writer, so a blocking open would hang the test here.
        read_file(fifo, 10);
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::not_regular);
    }
    std::ofstream(dir_ / "ten") << "0123456789";
    EXPECT_EQ(read_file((dir_ / "ten").string(), 10), "0123456789");
    try {
        // One byte below the file's size; together with the read at limit 10 this pins the
        // boundary as inclusive.
        read_file((dir_ / "ten").string(), 9);
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::too_large);
    }
}

// Whole reads of a descriptor: sizes around the read size, a descriptor already partly read, the
// limit checked on what is read rather than on what the file said, and a pipe.
TEST_F(FilesTest, ReadAllReadsWhatIsLeftUpToTheLimit) {
    struct Case {
        // offset is where the descriptor stands before the read, and limit applies to the bytes
        // from there on.
        size_t size, offset, limit;
        bool too_large;
    };
    // With 200000 bytes from offset 1000, exactly 199000 are left and the limit of 199000 accepts
    // them, although the file's size is above it. The empty file skips the sized read, and limit 0
    // fails at the first byte.
    for (const Case& c : std::initializer_list<Case>{{0, 0, 10, false},
                                                     {1, 0, 1, false},
                                                     {65536, 0, 65536, false},
                                                     {65537, 0, 1 << 20, false},
                                                     {200000, 1000, 199000, false},
                                                     {200000, 0, 199999, true},
                                                     {10, 0, 0, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + " from " + std::to_string(c.offset));
        std::string bytes(c.size, '\0');
        // The pattern repeats every 26 bytes, which does not divide 65536, so a block of that size
        // repeated or lost would change the text.
        for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        std::ofstream(dir_ / "f", std::ios::binary) << bytes;
        UniqueFd fd(::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(c.offset), SEEK_SET), static_cast<off_t>(c.offset));
        if (c.too_large) {
            try {
                read_all(fd.get(), c.limit);
                ADD_FAILURE();
            } catch (const FileError& e) {
                EXPECT_EQ(e.kind(), FileError::Kind::too_large);
            }
        } else {
            EXPECT_EQ(read_all(fd.get(), c.limit), bytes.substr(c.offset));
        }
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    {
        // The inner scope ends the writer before the read: a pipe reports its end only when no
        // write end is open, and read_all would otherwise wait.
        UniqueFd writer(ends[1]);
        os::write_all(writer.get(), "through a pipe");
    }
    EXPECT_EQ(read_all(reader.get(), 100), "through a pipe");
}

TEST_F(FilesTest, ReadFileHeadStopsAtTheLimit) {
    std::ofstream(dir_ / "ten") << "0123456789";
    // Limits below, at and above the file's 10 bytes; the last one must stop at the end of the
    // file.
    EXPECT_EQ(read_file_head((dir_ / "ten").string(), 4), "0123");
    EXPECT_EQ(read_file_head((dir_ / "ten").string(), 10), "0123456789");
    EXPECT_EQ(read_file_head((dir_ / "ten").string(), 11), "0123456789");
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    try {
        read_file_head(fifo, 10);
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::not_regular);
    }
}

}  // namespace
}  // namespace pellumbrax::os
