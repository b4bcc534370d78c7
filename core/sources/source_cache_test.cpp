/*
 * Runs the source readers, the source cache and the digest cache against real files, links and a
 * FIFO in a temporary folder. The relocation tests build a source from an earlier text, write a
 * later text to disk and compare the lines the cache reports with lines worked out by hand.
 * SourceCache remembers what it has read, so a test that rewrites a file needs a new cache, while
 * SourceVersions notices a new time or size by itself. Failures are compared by their full
 * message, so the wording and the path inside it are part of the tested behaviour.
 */
#include "core/sources/source_cache.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::sources {
namespace {

namespace fs = std::filesystem;
using testing::failure;
using testing::put_file;

// The folder under test and a sibling named outside share one temporary parent. A link out of
// root_ can therefore lead to a file that really exists, and a refusal cannot be mistaken for a
// missing target.
class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = base_ / "repo";
        fs::create_directories(root_);
        fs::create_directories(base_ / "outside");
        put_file(base_ / "outside" / "secret.txt", "secret\n");
    }

    testing::TempDir base_{"pb-sources"};
    fs::path root_;
};

// Both ends are inclusive and each line carries its own number, so within one run no two lines are
// equal and a fragment's text tells where it came from.
std::string numbered_lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

// A source citing lines s..e of `text` as it is now, with every digest filled in.
model::Source cite(const std::string& path, const std::string& text, uint64_t s, uint64_t e) {
    // The lines are views into text, which must outlive them. The range is 1-based and s must name
    // an existing line, because lines[s - 1] below is not checked.
    const auto lines = split_lines(text);
    model::Source source;
    source.path = path;
    source.sha256 = model::digest(text);
    source.startLine = s;
    source.endLine = e;
    source.excerpt = extract(lines, std::pair{s, e});
    source.fragmentSha256 = model::digest(*source.excerpt);
    // The anchor is the digest of the first cited line alone, while fragmentSha256 covers all the
    // cited lines joined together.
    source.fragmentAnchor = model::digest(lines[s - 1]);
    return source;
}

TEST_F(SourcesTest, SizeLimitIsEightMebibytes) {
    // The limit is inclusive: 8,388,608 bytes are read in full, and one byte more is refused
    // instead of being cut.
    put_file(root_ / "exact.bin", std::string(max_source_bytes, 'a'));
    put_file(root_ / "over.bin", std::string(max_source_bytes + 1, 'a'));
    EXPECT_EQ(read_source_bytes(root_, "exact.bin")->size(), max_source_bytes);
    EXPECT_EQ(failure([&] { read_source_bytes(root_, "over.bin"); }), "Исходник слишком велик: over.bin");
}

TEST_F(SourcesTest, LinksLeadingOutsideAreRefusedLinksInsideAreRead) {
    put_file(root_ / "inside.txt", "inside\n");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "escape.txt");
    fs::create_symlink("inside.txt", root_ / "relative.txt");
    // An absolute target is judged by where it ends, not by its form: this one names a file inside
    // root_ and is read like the relative link above.
    fs::create_symlink(root_ / "inside.txt", root_ / "absolute.txt");
    fs::create_directory_symlink(root_, root_ / "top");  // the folder itself is not inside it
    for (const std::string outside : {"escape.txt", "top"}) {
        EXPECT_EQ(failure([&] { read_source_bytes(root_, outside); }),
                  "Исходник находится за пределами проекта: " + outside);
        EXPECT_EQ(failure([&] { effective_path(root_, outside); }),
                  "Исходник находится за пределами проекта: " + outside);
    }
    EXPECT_EQ(*read_source_bytes(root_, "relative.txt"), "inside\n");
    EXPECT_EQ(*read_source_bytes(root_, "absolute.txt"), "inside\n");
    // The expected path goes through canonical because effective_path returns the link's resolved
    // target, and the temporary folder's own path may contain links too.
    EXPECT_EQ(effective_path(root_, "relative.txt"), fs::canonical(root_ / "inside.txt"));
}

TEST_F(SourcesTest, DirectorySwappedForALinkBetweenTwoReads) {
    put_file(root_ / "sub" / "secret.txt", "mine\n");
    // This read succeeds first, which shows that the same path is refused later only because the
    // folder beneath it was replaced.
    EXPECT_EQ(*read_source_bytes(root_, "sub/secret.txt"), "mine\n");
    fs::remove_all(root_ / "sub");
    // The folder behind the link holds a secret.txt as well, so the path still resolves to a
    // regular file. A check made once for the path and then reused would return the outside text
    // here.
    fs::create_directory_symlink(base_ / "outside", root_ / "sub");
    EXPECT_EQ(failure([&] { read_source_bytes(root_, "sub/secret.txt"); }),
              "Исходник находится за пределами проекта: sub/secret.txt");
    // A fresh cache over the same folder refuses it too.
    SourceCache cache = SourceCache::create(root_);
    model::Source source;
    source.path = "sub/secret.txt";
    EXPECT_EQ(failure([&] { cache.current(source); }), "Исходник находится за пределами проекта: sub/secret.txt");
}

TEST_F(SourcesTest, FifoAndDirectoryAreNotFiles) {
    ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
    fs::create_directories(root_ / "dir");
    // No writer ever opens the FIFO: the read must not wait for one.
    EXPECT_EQ(failure([&] { read_source_bytes(root_, "pipe"); }), "Исходник не является файлом: pipe");
    EXPECT_EQ(failure([&] { read_source_bytes(root_, "dir"); }), "Исходник не является файлом: dir");
    // The digest cache looks at the file type before it reads, so the directory and the FIFO,
    // which make read_source_bytes throw, come back as absent here and not as unreadable.
    SourceVersions versions;
    EXPECT_EQ(versions.version(root_, "dir").state, SourceVersions::State::absent);
    EXPECT_EQ(versions.version(root_, "pipe").state, SourceVersions::State::absent);
}

TEST_F(SourcesTest, PathsAndMissingFiles) {
    // The form of the path decides before its existence does: none of these would be found under
    // root_, yet the answer is a failure and not the empty result that a well-formed missing path
    // gives.
    for (const char* bad : {"/etc/passwd", "../x", "a/./b", "a\\b", "c:x", ""})
        EXPECT_EQ(failure([&] { read_source_bytes(root_, bad); }), std::string("Недопустимый путь: ") + bad);
    EXPECT_FALSE(read_source_bytes(root_, "missing.txt"));
    EXPECT_FALSE(read_source_bytes(root_, "no/such/dir.txt"));
    // effective_path has no empty result to return, so the missing file that gives none above is a
    // failure here, with the system's error text appended.
    EXPECT_EQ(failure([&] { effective_path(root_, "missing.txt"); }),
              "Не удалось открыть missing.txt: No such file or directory");
}

TEST_F(SourcesTest, TenLinesInsertedAboveAFragment) {
    const std::string before = numbered_lines(1, 40);
    const model::Source source = cite("a.txt", before, 20, 24);
    put_file(root_ / "a.txt", numbered_lines(101, 110) + before);
    SourceCache cache = SourceCache::create(root_);
    const CurrentSource now = cache.current(source);
    EXPECT_EQ(now.source.startLine, 30u);
    EXPECT_EQ(now.source.endLine, 34u);
    EXPECT_EQ(now.source.fragmentSha256, source.fragmentSha256);
    EXPECT_EQ(now.source.fragmentAnchor, model::digest("line 20"));
    EXPECT_EQ(now.source.excerpt, source.excerpt);
    // The digest of the whole file is renewed although the digest of the fragment stays the same.
    // That pairing is what intact reports, and it excludes changed.
    EXPECT_NE(now.source.sha256, source.sha256);
    EXPECT_TRUE(now.intact);
    EXPECT_FALSE(now.changed);
    EXPECT_EQ(now.text, source.excerpt);
}

TEST_F(SourcesTest, RelocationLimits) {
    // Each case: the file now, the source cited from the file before; whether it is found again.
    const std::string forty = numbered_lines(1, 40);
    // An empty found_at means the fragment must not be found at all; otherwise it is the expected
    // 1-based first line.
    struct Case {
        const char* name;
        std::string now;
        model::Source source;
        std::optional<uint64_t> found_at;
    };
    // A flag that is false removes that field from the copy. Without the excerpt the search has to
    // rely on digests, and without the anchor only the digest near the old lines is left, so each
    // case exercises one way of finding a fragment.
    auto without = [](model::Source s, bool excerpt, bool anchor) {
        if (!excerpt) s.excerpt.reset();
        if (!anchor) s.fragmentAnchor.reset();
        return s;
    };
    std::string blank_then_marker;
    for (int i = 0; i < 61; ++i) blank_then_marker += "pad\n";
    // Dropping four characters removes one "pad\n" from the 61, which leaves 60 lines. The two
    // strings stand on either side of the greatest distance that is still searched.
    const std::string pad60 = blank_then_marker.substr(4);
    const std::string big = numbered_lines(1, 200);
    std::string anchors65;
    for (int i = 0; i < 64; ++i) anchors65 += "anchor\nx" + std::to_string(i) + "\n";
    std::string anchors64;
    for (int i = 0; i < 63; ++i) anchors64 += "anchor\nx" + std::to_string(i) + "\n";
    const std::vector<Case> cases = {
        {"digest near old lines", numbered_lines(101, 110) + forty, without(cite("f", forty, 20, 24), false, false), 30},
        {"moved 60 lines", pad60 + forty, without(cite("f", forty, 20, 24), false, false), 80},
        {"moved 61 lines", blank_then_marker + forty, without(cite("f", forty, 20, 24), false, false), std::nullopt},
        {"121 lines", "x\n" + big, without(cite("f", big, 10, 130), false, false), std::nullopt},
        {"121 lines by anchor", "x\n" + big, without(cite("f", big, 10, 130), false, true), 11},
        {"two runs in reach", "a\nb\nc\nd\ne\n" + forty + forty, without(cite("f", forty, 20, 24), false, false), std::nullopt},
        {"excerpt twice, digest near old lines decides", "x\n" + forty + blank_then_marker + blank_then_marker + forty.substr(0, 14),
         without(cite("f", forty, 1, 2), true, false), 2},
        {"blank excerpt once", "x\nw\n\n\ny\n", without(cite("f", "q\n\n\nz\n", 2, 3), true, false), 3},
        {"blank excerpt overlapping twice", "x\nw\n\n\n\ny\n", without(cite("f", "q\n\n\nz\n", 2, 3), true, false),
         std::nullopt},
        {"65 anchors", anchors65 + "anchor\nlast\n", without(cite("f", "anchor\nlast\n", 1, 2), false, true), std::nullopt},
        {"64 anchors", anchors64 + "anchor\nlast\n", without(cite("f", "anchor\nlast\n", 1, 2), false, true), 127},
    };
    for (const Case& c : cases) {
        put_file(root_ / "f", c.now);
        // Every case rewrites the same file f, and a cache reads a file once, so a shared cache
        // would go on answering from the first case's text.
        SourceCache cache = SourceCache::create(root_);
        const CurrentSource now = cache.current(c.source);
        if (c.found_at) {
            EXPECT_EQ(now.source.startLine, c.found_at) << c.name;
            EXPECT_TRUE(now.intact) << c.name;
        } else {
            EXPECT_FALSE(now.intact) << c.name;
            EXPECT_TRUE(now.changed) << c.name;
        }
    }
}

TEST_F(SourcesTest, ChecksAgainstTheFile) {
    const std::string text = numbered_lines(1, 100);
    put_file(root_ / "a.txt", text);
    SourceCache cache = SourceCache::create(root_);

    // Unchanged file: neither flag.
    const CurrentSource same = cache.current(cite("a.txt", text, 3, 4));
    EXPECT_FALSE(same.changed);
    EXPECT_FALSE(same.intact);
    EXPECT_EQ(same.text, "line 3\nline 4");

    // No sha256: always changed, gets the digest; no range: the first 80 lines.
    model::Source bare;
    bare.path = "a.txt";
    const CurrentSource first = cache.current(bare);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.source.sha256, model::digest(text));
    // The file has 100 lines, so this differs from the whole text and shows that the default of 80
    // lines is applied.
    EXPECT_EQ(first.text, extract(split_lines(text), std::pair<uint64_t, uint64_t>{1, 80}));

    // Lines beyond the end: the range is dropped; an end beyond the end is cut.
    model::Source beyond = cite("a.txt", numbered_lines(1, 200), 150, 152);
    beyond.excerpt = "nowhere";
    beyond.fragmentSha256 = model::digest("nowhere");
    const CurrentSource gone = cache.current(beyond);
    EXPECT_FALSE(gone.source.startLine);
    EXPECT_FALSE(gone.source.fragmentSha256);
    EXPECT_FALSE(gone.source.fragmentAnchor);
    EXPECT_TRUE(gone.changed);
    // The copy comes from bare, which has no digests or excerpt to relocate by, so the range
    // itself is adjusted: 99 to 120 becomes 99 to 100.
    model::Source cut = bare;
    cut.startLine = 99;
    cut.endLine = 120;
    EXPECT_EQ(cache.current(cut).source.endLine, 100u);

    // A deleted file: digests dropped, range kept, changed exactly when a sha256 was stored.
    const model::Source missing = cite("gone.txt", text, 3, 4);
    const CurrentSource deleted = cache.current(missing);
    EXPECT_FALSE(deleted.source.sha256);
    EXPECT_FALSE(deleted.source.excerpt);
    EXPECT_EQ(deleted.source.startLine, 3u);
    EXPECT_FALSE(deleted.text);
    EXPECT_TRUE(deleted.changed);

    // Unknown folder, or primary without a root: unchanged, stored excerpt as text.
    model::Source elsewhere = cite("a.txt", text, 3, 4);
    // This cache was made by create with one root and knows no folder ids, so the source comes
    // back as it was even though a.txt exists under the root.
    elsewhere.folderId = "folder-0123";
    const CurrentSource untouched = cache.current(elsewhere);
    EXPECT_EQ(untouched.source, elsewhere);
    EXPECT_EQ(untouched.text, elsewhere.excerpt);
    SourceCache rootless = SourceCache::with_folders(std::nullopt, {});
    EXPECT_FALSE(rootless.current(cite("a.txt", text, 3, 4)).changed);
}

TEST_F(SourcesTest, LongTextsAndUtf8) {
    std::string long_line;
    // The letter takes two bytes in UTF-8, so a limit counted in bytes would cut at half the
    // length. 16,001 letters are cut to 16,000, which is 32,000 bytes.
    for (int i = 0; i < 16001; ++i) long_line += "ж";
    put_file(root_ / "long.txt", long_line + "\n");
    // The byte 0xff can never occur in UTF-8. It follows "ok" and a newline, hence index 3 in the
    // message below.
    put_file(root_ / "bad.txt", std::string("ok\n\xff\n"));
    SourceCache cache = SourceCache::with_folders(std::nullopt, {{"folder-x", root_}});
    model::Source source;
    source.path = "long.txt";
    source.folderId = "folder-x";
    source.excerpt = "old";
    const CurrentSource now = cache.current(source);
    EXPECT_FALSE(now.source.excerpt);
    EXPECT_EQ(now.text->size(), 16000u * 2);

    source.path = "bad.txt";
    const std::string first = failure([&] { cache.current(source); });
    EXPECT_EQ(first, "Исходник не в UTF-8: bad.txt: invalid UTF-8 sequence of 1 bytes from index 3");
    fs::remove(root_ / "bad.txt");  // the failure is remembered, not read again
    // A second read would find no file and return a source without text. Getting the first message
    // again shows that the stored failure was used.
    EXPECT_EQ(failure([&] { cache.current(source); }), first);
}

TEST_F(SourcesTest, UnavailableFolder) {
    EXPECT_EQ(failure([&] { SourceCache::create(base_ / "nope"); }), "Папка репозитория недоступна: No such file or directory");
    // create resolves its folder at once and fails there, while with_folders keeps the path as
    // given, so the same failure appears only at the first current.
    SourceCache cache = SourceCache::with_folders(base_ / "nope", {});
    model::Source source;
    source.path = "a.txt";
    EXPECT_EQ(failure([&] { cache.current(source); }), "Папка репозитория недоступна: No such file or directory");
}

TEST_F(SourcesTest, VersionsReadAgainOnlyWhenTheFileChanged) {
    put_file(root_ / "a.txt", "one\n");
    SourceVersions versions;
    EXPECT_EQ(versions.version(root_, "a.txt").digest, model::digest("one\n"));
    // Same size and time: the cached digest, even though the bytes were changed behind its back.
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &st), 0);
    put_file(root_ / "a.txt", "two\n");
    // Both texts are four bytes long, so once the old time is put back to the nanosecond nothing
    // in the cached pair differs, and the stale digest is the expected answer.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
    EXPECT_EQ(versions.version(root_, "a.txt").digest, model::digest("one\n"));
    // The remainder keeps the nanoseconds in the range utimensat accepts: 999,999,999 becomes 0,
    // which still differs from the cached time.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
    EXPECT_EQ(versions.version(root_, "a.txt").digest, model::digest("two\n"));
    EXPECT_EQ(versions.version(root_, "../a.txt").state, SourceVersions::State::unreadable);
    EXPECT_EQ(versions.version(root_, "none.txt").state, SourceVersions::State::absent);
    // Only a.txt has an entry by now, since unsafe and missing paths are never stored. An empty
    // list keeps nothing.
    versions.retain_only({});
    EXPECT_EQ(versions.size(), 0u);
}

}  // namespace
}  // namespace pellumbrax::sources
