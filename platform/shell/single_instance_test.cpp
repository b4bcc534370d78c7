#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/error/error.hpp"

namespace pellumbrax::shell {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/pb-si-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Launch> launches;
    SingleInstance::Handler handler() {
        return [this](Launch l) {
            std::lock_guard lock(mutex);
            launches.push_back(std::move(l));
            cv.notify_all();
        };
    }
};

TEST(SingleInstance, ASecondLaunchInAnotherProcessIsHandedOver) {
    TempDir dir;
    Inbox inbox;
    auto first = SingleInstance::acquire("app.test.reader", {{"/bin/app"}, "/"}, inbox.handler(), dir.path);
    ASSERT_TRUE(first);
    struct stat st{};
    ASSERT_EQ(stat(first->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const pid_t child = fork();
    if (child == 0) {
        try {
            auto second = SingleInstance::acquire(
                "app.test.reader", {{"/bin/app", "vostrel://account/complete?code=1", "ünï"}, "/home/some where"},
                nullptr, dir.path);
            _exit(second ? 2 : 0);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // handed over, not a second instance

    // The acknowledgement comes before the handler, so wait for it here.
    std::unique_lock lock(inbox.mutex);
    ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !inbox.launches.empty(); }));
    ASSERT_EQ(inbox.launches.size(), 1u);
    EXPECT_EQ(inbox.launches[0].args,
              (std::vector<std::string>{"/bin/app", "vostrel://account/complete?code=1", "ünï"}));
    EXPECT_EQ(inbox.launches[0].cwd, "/home/some where");
}

TEST(SingleInstance, IdentifiersRunSideBySideAndTheLockIsReleased) {
    TempDir dir;
    Inbox a, b;
    auto one = SingleInstance::acquire("app.quorvane.reader", {{"/bin/app"}, "/"}, a.handler(), dir.path);
    auto two = SingleInstance::acquire("app.quorvane.reader.profile-0123456789abcdef", {{"/bin/app"}, "/"},
                                       b.handler(), dir.path);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    const std::string path = one->socket_path();
    one.reset();
    EXPECT_FALSE(fs::exists(path));
    auto again = SingleInstance::acquire("app.quorvane.reader", {{"/bin/app"}, "/"}, a.handler(), dir.path);
    EXPECT_TRUE(again);
}

TEST(SingleInstance, AStaleSocketFileDoesNotBlockTheNextStart) {
    TempDir dir;
    const std::string stale = (dir.path / "app.stale.sock").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the file stays, nobody listens
    Inbox inbox;
    EXPECT_TRUE(SingleInstance::acquire("app.stale", {{"/bin/app"}, "/"}, inbox.handler(), dir.path));
}

TEST(SingleInstance, LaunchMessages) {
    const Launch l{{"/bin/app", "", std::string("a\0b", 3)}, "/w"};
    const std::string wire = encode_launch(l);
    ASSERT_EQ(wire.substr(0, 4), "PBX1");
    const auto back = decode_launch(wire.substr(8));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, l.args);
    EXPECT_EQ(back->cwd, "/w");
    const std::string body = wire.substr(8);
    EXPECT_FALSE(decode_launch(body.substr(0, body.size() - 1)));  // truncated
    EXPECT_FALSE(decode_launch(body + "x"));                       // trailing bytes
    EXPECT_FALSE(decode_launch(std::string("\xff\xff\xff\xff", 4)));  // absurd count
    EXPECT_FALSE(decode_launch(""));
}

TEST(SingleInstance, PeerUidIsTheConnectingProcesssUser) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(peer_uid(fds[0]), geteuid());
    close(fds[0]);
    close(fds[1]);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

    // A process of another user reaches a socket it may open; its uid is what the check sees.
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    const std::string path = (dir.path / "peer.sock").string();
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    chmod(path.c_str(), 0777);
    ASSERT_EQ(listen(listener, 1), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
    }
    const int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(peer_uid(conn), 65534u);
    close(conn);
    close(listener);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST(SingleInstance, AnotherUsersProcessCannotHandOver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    chmod(dir.path.c_str(), 0777);  // so that only the uid check stands in the way
    Inbox inbox;
    auto first = SingleInstance::acquire("app.peer", {{"/bin/app"}, "/"}, inbox.handler(), dir.path);
    ASSERT_TRUE(first);
    chmod(first->socket_path().c_str(), 0777);
    chmod((dir.path / "app.peer.lock").c_str(), 0666);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, first->socket_path().c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        const std::string wire = encode_launch({{"/bin/app", "evil"}, "/"});
        if (send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) < 0) _exit(0);
        char ack = 0;
        _exit(recv(fd, &ack, 1, 0) == 1 ? 1 : 0);  // no acknowledgement: refused
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    first.reset();  // joins the service thread: any handler call has happened by now
    EXPECT_TRUE(inbox.launches.empty());
}

TEST(SingleInstance, InstanceDirIsPrivate) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    TempDir wide;
    chmod(wide.path.c_str(), 0755);
    setenv("XDG_RUNTIME_DIR", wide.path.c_str(), 1);
    const std::string dir = instance_dir();  // a folder others may read is not used
    EXPECT_NE(dir, wide.path.string());
    struct stat st{};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, geteuid());
    TempDir good;
    chmod(good.path.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", good.path.c_str(), 1);
    EXPECT_EQ(instance_dir(), good.path.string());
    if (saved)
        setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// Without a private runtime folder, a folder another user made under the first name is passed
// over (as is a link put there): this user's own folder is the next free name, created 0700, and
// every later call finds that same folder.
TEST(SingleInstance, AForeignFolderGivesWayToOneOfOurOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* saved_tmp = std::getenv("TMPDIR");
    const std::string keep_runtime = saved_runtime ? saved_runtime : "", keep_tmp = saved_tmp ? saved_tmp : "";
    TempDir tmp;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp.path.c_str(), 1);
    const fs::path first = tmp.path / ("pellumbrax-" + std::to_string(geteuid()));
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(chown(first.c_str(), 65534, 65534), 0);
    TempDir ours;
    fs::create_directory_symlink(ours.path, first.string() + "-1");

    const std::string dir = instance_dir();
    EXPECT_EQ(dir, first.string() + "-2");
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(instance_dir(), dir);
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);  // left as it was

    // A launch in that folder becomes the instance, and the next one is handed over to it.
    Inbox inbox;
    auto primary = SingleInstance::acquire("app.test.foreign", {{"pellumbrax"}, "/"}, inbox.handler());
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->socket_path(), dir + "/app.test.foreign.sock");
    EXPECT_EQ(SingleInstance::acquire("app.test.foreign", {{"pellumbrax", "x"}, "/"}, {}), nullptr);
    primary.reset();
    EXPECT_EQ(inbox.launches.size(), 1u);

    if (saved_runtime) setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1);
    if (saved_tmp) setenv("TMPDIR", keep_tmp.c_str(), 1);
    else unsetenv("TMPDIR");
}

}  // namespace
}  // namespace pellumbrax::shell
