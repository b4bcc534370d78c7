// Opening sources: editor families and line arguments, desktop entries, web addresses, and a real
// desktop set-up that starts the chosen program.
#include "app/source_editor/source_editor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/store/stored_project.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app::source_editor {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks the editor, line and address rules as plain functions, then runs real child processes on
// a scratch desktop. The Desktop fixture points PATH, HOME and the XDG variables at a temporary
// folder, so programs looked up by name are the fake ones placed there; recorders write down their
// arguments and recorded() reads them back. failure turns whatever a call throws into text, which
// lets a test compare a message together with its cause. The variables belong to the whole
// process, so SetUp sets or clears them anew for each fixture test.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (...) {
        return error_chain(std::current_exception());
    }
    // Nothing was thrown; the empty text then differs from the expected message and the test
    // fails.
    return "";
}

TEST(LineArgument, FamiliesAndTheirArguments) {
    // Each row runs through line_argument and editor_arguments together. From "vim" on there is no
    // family, so the path stands alone: some names match no table row, while the empty one and the
    // one that is not UTF-8 are turned away before the table. The last literal is in two pieces
    // because the hex escape would otherwise take in the letters "de".
    const struct {
        const char* program;
        Args args;  // for /p/a.rs at line 12
    } cases[] = {
        {"code", {"--goto", "/p/a.rs:12"}},
        {"/opt/VSCode/CODE.EXE", {"--goto", "/p/a.rs:12"}},
        {"Code - Insiders.exe", {"--goto", "/p/a.rs:12"}},
        {"/usr/bin/cursor", {"--goto", "/p/a.rs:12"}},
        {"pycharm64", {"--line", "12", "/p/a.rs"}},
        {"/snap/bin/RustRover", {"--line", "12", "/p/a.rs"}},
        {"Notepad++.exe", {"-n12", "/p/a.rs"}},
        {"vim", {"/p/a.rs"}},
        {"code --wait", {"/p/a.rs"}},
        {"code.exe.exe", {"/p/a.rs"}},
        {"codex", {"/p/a.rs"}},
        {".exe", {"/p/a.rs"}},
        {"", {"/p/a.rs"}},
        {"/usr/bin/", {"/p/a.rs"}},
        {"co\xff" "de", {"/p/a.rs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(editor_arguments(line_argument(c.program), "/p/a.rs", 12), c.args);
    }
}

TEST(DesktopEntries, ProgramNames) {
    // The second row makes both stripping loops run twice; the last shows that dots inside a name
    // are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"jetbrains-pycharm.desktop", "pycharm"},
        {"jetbrains-jetbrains-idea.desktop.desktop", "idea"},
        {"code.desktop", "code"},
        {"org.gnome.TextEditor.desktop", "org.gnome.TextEditor"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(desktop_program_name(id), name);
}

TEST(OpenWebSource, OnlyPlainWebAddressesReachTheOpener) {
    std::vector<std::string> opened;
    const Opener opener = [&](const std::string& address) { opened.push_back(address); };
    open_web_source("HTTPS://Example.COM/a b", opener);
    EXPECT_EQ(opened, (Args{"https://example.com/a%20b"}));
    // Covers other schemes, a missing scheme, a user name with and without a password, and empty
    // input.
    for (const char* bad : {"file:///etc/passwd", "mailto:a@b.c", "example.com/x", "https://user:pw@example.com/",
                            "https://user@example.com/", "javascript:alert(1)", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failure([&] { open_web_source(bad, opener); }), "Некорректная веб-ссылка");
    }
    // Still the one address from the start: no refused one reached the opener.
    EXPECT_EQ(opened.size(), 1u);
    // An exception of the opener comes out unchanged, with no message put in front.
    const Opener broken = [](const std::string&) { throw Error("no handler"); };
    EXPECT_EQ(failure([&] { open_web_source("http://example.com", broken); }), "no handler");
}

TEST(ChooseLine, InsideTheRangeOrItsStart) {
    // Rows give start, end, text, request and the expected line. In the range 5 to 9 the requests
    // 7 and 9 are kept, 4 and 10 return 5. "a\nb\nc" without line numbers starts at 1 and has two
    // line feeds, so 3 is the last line accepted and 4 returns 1.
    const struct {
        std::optional<uint64_t> start, end;
        std::optional<std::string> text;
        std::optional<uint64_t> requested;
        uint64_t line;
    } cases[] = {
        {5, 9, std::nullopt, 7, 7},   {5, 9, std::nullopt, 9, 9},      {5, 9, std::nullopt, 4, 5},
        {5, 9, std::nullopt, 10, 5},  {5, 9, std::nullopt, std::nullopt, 5},
        {std::nullopt, std::nullopt, std::nullopt, 3, 1},
        {std::nullopt, std::nullopt, std::string("a\nb\nc"), 3, 3},
        {std::nullopt, std::nullopt, std::string("a\nb\nc"), 4, 1},
        {2, std::nullopt, std::string("a\nb"), 3, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_line(c.start, c.end, c.text, c.requested), c.line);
}

// A scratch desktop: a bin folder that is the whole search path, fake programs in it that write
// their arguments to a file, and data directories for desktop entries.
class Desktop : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/pb-editor-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // mkdtemp has put the real name into pattern. Links are resolved here because tests
        // compare whole paths under root.
        root = fs::canonical(pattern);
        cwd = fs::current_path();
        fs::create_directories(root / "bin");
        fs::create_directories(root / "home/.local/share/applications");
        fs::create_directories(root / "share/applications");
        ::setenv("PATH", (root / "bin").c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
        ::unsetenv("VISUAL");
        ::unsetenv("EDITOR");
    }
    void TearDown() override {
        // One test moves into root. Going back first keeps the process from standing in a deleted
        // folder, where the next SetUp could not read its current path.
        fs::current_path(cwd);
        fs::remove_all(root);
    }

    // The search path holds only bin, so a body must keep to shell built-ins or name its tools by
    // absolute path, as recorder does with /bin/mv.
    void script(const std::string& name, const std::string& body) {
        const fs::path path = root / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // A fake program that records its arguments, one a line, in <root>/<name>.args.
    void recorder(const std::string& name) {
        const std::string out = (root / (name + ".args")).string();
        // Written under a temporary name and then renamed, so recorded() sees either no file or
        // the finished one.
        script(name, "printf '%s\\n' \"$@\" > '" + out + ".tmp' && /bin/mv '" + out + ".tmp' '" + out + "'");
    }
    void xdg_mime(const std::string& answer, int status = 0) {
        // Exits with 9 unless asked the exact query desktop_default sends, so a changed query
        // shows up as a failure.
        script("xdg-mime", "[ \"$*\" = 'query default text/plain' ] || exit 9\nprintf '%s\\n' '" + answer +
                               "'\nexit " + std::to_string(status));
    }
    // find_desktop_entry tests only that the file is regular, and gio is a fake here, so a header
    // line is enough.
    void entry(const fs::path& dir, const std::string& id) { std::ofstream(dir / "applications" / id) << "[Desktop Entry]\n"; }
    // The arguments a recorder was started with, waiting for the detached child to write them.
    Args recorded(const std::string& name) {
        const fs::path file = root / (name + ".args");
        // The editor is started detached and open returns without waiting for it. This polls up to
        // 2000 times at 5 ms, about ten seconds; after that the list comes back empty and the
        // comparison fails.
        for (int i = 0; i < 2000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(file);
        Args args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }

    fs::path root;
    fs::path cwd;
    // The space proves that the path travels as a single argument. The file need not exist, as
    // recorders never open it.
    const std::string file = "/src/a b.rs";
};

TEST_F(Desktop, VisualOrEditorWithAFamilyIsStartedWithTheLine) {
    // The mixed-case name with its ending is recognised as "code", yet the program is started by
    // the path exactly as given.
    recorder("Code.exe");
    ::setenv("VISUAL", (root / "bin/Code.exe").c_str(), 1);
    EXPECT_TRUE(open(file, 12));
    EXPECT_EQ(recorded("Code.exe"), (Args{"--goto", "/src/a b.rs:12"}));

    fs::remove(root / "Code.exe.args");
    recorder("idea");
    ::setenv("VISUAL", "code --wait", 1);  // arguments: passed over
    ::setenv("EDITOR", "idea", 1);         // found on the search path
    EXPECT_TRUE(open(file, 3));
    EXPECT_EQ(recorded("idea"), (Args{"--line", "3", "/src/a b.rs"}));
}

TEST_F(Desktop, TerminalEditorsArePassedOverForTheDesktopDefault) {
    ::setenv("VISUAL", "vim", 1);
    ::setenv("EDITOR", "", 1);
    // Neither "vim" nor an empty value has a family, so the desktop is asked; its id is stripped
    // to "pycharm", which bin contains.
    xdg_mime("jetbrains-pycharm.desktop");
    recorder("pycharm");
    EXPECT_TRUE(open(file, 7));
    EXPECT_EQ(recorded("pycharm"), (Args{"--line", "7", "/src/a b.rs"}));
}

TEST_F(Desktop, MissingDefaultProgramFallsBackToTheLauncher) {
    xdg_mime("jetbrains-pycharm.desktop");
    // With no pycharm in bin the direct start throws, and open turns to gio with the entry's full
    // path. The result is false because gio gets no line.
    recorder("gio");
    entry(root / "share", "jetbrains-pycharm.desktop");
    EXPECT_FALSE(open(file, 7));
    EXPECT_EQ(recorded("gio"),
              (Args{"launch", (root / "share/applications/jetbrains-pycharm.desktop").string(), "/src/a b.rs"}));
}

TEST_F(Desktop, DesktopEntrySearchOrder) {
    entry(root / "home/.local/share", "ed.desktop");
    entry(root / "share", "ed.desktop");
    // Both folders hold the id, and the user's own wins.
    EXPECT_EQ(find_desktop_entry("ed.desktop"), (root / "home/.local/share/applications/ed.desktop").string());
    // A relative XDG_DATA_HOME is not absolute, so its candidate is skipped, even if it exists.
    ASSERT_EQ(::chdir(root.c_str()), 0);
    fs::create_directories(root / "rel/applications");
    entry(root / "rel", "ed.desktop");
    ::setenv("XDG_DATA_HOME", "rel", 1);
    EXPECT_EQ(find_desktop_entry("ed.desktop"), (root / "share/applications/ed.desktop").string());
    ::setenv("XDG_DATA_DIRS", ("/nowhere:" + (root / "home/.local/share").string()).c_str(), 1);
    // "/nowhere" has no such entry, so the search moves on to the next directory in the list.
    EXPECT_EQ(find_desktop_entry("ed.desktop"), (root / "home/.local/share/applications/ed.desktop").string());
    // A folder bearing the entry's name exists but is not a regular file, so it is not found.
    fs::create_directories(root / "share/applications/dir.desktop");
    ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
    EXPECT_EQ(find_desktop_entry("dir.desktop"), std::nullopt);
}

TEST_F(Desktop, Failures) {
    // Rows follow the order of steps in open, from the variable to gio. Text after a colon is the
    // cause, here the system's words for ENOENT.
    const struct {
        const char* name;
        std::function<void(Desktop&)> setup;
        std::string message;
    } cases[] = {
        {"editor missing", [](Desktop& d) { ::setenv("EDITOR", (d.root / "bin/code").c_str(), 1); },
         "Не удалось запустить редактор: No such file or directory"},
        {"no xdg-mime", [](Desktop&) {}, "Не удалось определить системный редактор: No such file or directory"},
        {"slash", [](Desktop& d) { d.xdg_mime("a/b.desktop"); }, "Для текстовых файлов не выбран системный редактор"},
        {"no .desktop", [](Desktop& d) { d.xdg_mime("code"); }, "Для текстовых файлов не выбран системный редактор"},
        {"empty", [](Desktop& d) { d.xdg_mime("  "); }, "Для текстовых файлов не выбран системный редактор"},
        {"exit status", [](Desktop& d) { d.xdg_mime("code.desktop", 3); },
         "Для текстовых файлов не выбран системный редактор"},
        {"no entry", [](Desktop& d) { d.xdg_mime("gedit.desktop"); }, "Не найден ярлык системного редактора"},
        {"no gio",
         [](Desktop& d) {
             // gedit has no family, so no direct start is tried. The entry is found, and the
             // missing gio is what fails.
             d.xdg_mime("gedit.desktop");
             d.entry(d.root / "share", "gedit.desktop");
         },
         "Не удалось открыть системный редактор: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row a clean desktop; otherwise the EDITOR of the first row and the scripts of
        // earlier ones would decide the later results. The framework has already run SetUp once,
        // hence TearDown first.
        TearDown();
        SetUp();
        c.setup(*this);
        EXPECT_EQ(failure([&] { open(file, 1); }), c.message);
    }
}

TEST_F(Desktop, OpenSourceChoosesTheLineAndResolvesTheFile) {
    fs::create_directories(root / "repo/src");
    std::ofstream(root / "repo/src/a.rs") << "one\ntwo\nthree\nfour\n";
    recorder("code");
    ::setenv("VISUAL", "code", 1);
    store::StoredProject stored;
    stored.repository = (root / "repo").string();
    model::Card card;
    card.id = "c1";
    model::Source source;
    source.path = "src/a.rs";
    source.startLine = 2;
    source.endLine = 3;
    card.sources = {source};
    stored.project.cards = {card};

    EXPECT_EQ(open_source(stored, "c1", 0, 3), (SourceLaunch{3, true}));
    EXPECT_EQ(recorded("code"), (Args{"--goto", (root / "repo/src/a.rs").string() + ":3"}));
    EXPECT_EQ(json::to_text(SourceLaunch{3, true}), R"({"line":3,"atLine":true})");

    // The card has one source, so index 1 is just past the end; an unknown card gives the same
    // message.
    EXPECT_EQ(failure([&] { open_source(stored, "c1", 1, std::nullopt); }), "Исходник не найден");
    EXPECT_EQ(failure([&] { open_source(stored, "zz", 0, std::nullopt); }), "Исходник не найден");
    stored.project.cards[0].sources[0].path = "src/none.rs";
    // rfind with position 0 matches only at the start, so this checks the opening words and leaves
    // the rest of the chain open.
    EXPECT_EQ(failure([&] { open_source(stored, "c1", 0, std::nullopt); }).rfind("Не удалось открыть", 0), 0u);
    stored.repository = (root / "gone").string();
    EXPECT_EQ(failure([&] { open_source(stored, "c1", 0, std::nullopt); }).rfind("Папка репозитория недоступна: ", 0),
              0u);
    // The repository is still missing here, yet the answer is about binding a folder: the folder
    // lookup fails before the file is reached.
    stored.project.cards[0].sources[0].folderId = "folder-unknown";
    EXPECT_EQ(failure([&] { open_source(stored, "c1", 0, std::nullopt); }), "Привяжите папку репозитория");
}

}  // namespace
}  // namespace pellumbrax::app::source_editor
