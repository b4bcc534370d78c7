// One running instance per application identifier: the first launch listens on an owner-only
// Unix socket; a later launch hands its arguments and working directory over and ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellumbrax::shell {

struct Launch {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
};

class SingleInstance {
public:
    // Called on the service's own thread for every later launch.
    using Handler = std::function<void(Launch)>;

    // Becomes the running instance (returns the listening service) or hands `launch` to the
    // instance already running and returns nullptr. `dir` is the folder of the lock and the
    // socket; empty means instance_dir(). Throws Error when neither is possible.
    static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const Launch& launch,
                                                   Handler handler, std::string dir = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::string& socket_path() const { return socket_path_; }

private:
    SingleInstance() = default;
    void serve();
    void serve_client(int fd);

    std::string socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    Handler handler_;
    std::thread thread_;
};

// $XDG_RUNTIME_DIR when it is a folder private to this user, else a private folder of this user
// under $TMPDIR (when absolute) or /tmp: "pellumbrax-<uid>", or when another user owns that name,
// the first of "pellumbrax-<uid>-1" ... "-16" that is ours or can be made ours (created 0700 by
// mkdir, which never takes over an existing folder; checked by owner and type, made 0700).
std::string instance_dir();

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

// The hand-over message: working directory and arguments, length-prefixed.
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(const std::string& bytes);

}  // namespace pellumbrax::shell
