// The one confined file opener: a folder is opened once as a handle, and every path below it is
// resolved beneath that handle, so no "..", absolute path or symbolic link can lead outside.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fd.hpp"
#include "platform/os/files.hpp"

namespace pellumbrax::os {

// Whether a symbolic link as the last component is followed (links on the way always are, as
// long as they stay inside the folder).
enum class Follow { all, not_last };

enum class FileType { regular, directory, symlink, fifo, socket, char_device, block_device, unknown };

struct FileInfo {
    FileType type = FileType::unknown;
    mode_t permissions = 0;  // the low 12 bits of st_mode
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
};

struct DirEntry {
    std::string name;  // one component, raw bytes
    FileType type = FileType::unknown;  // of the entry itself; a symbolic link is not followed
};

FileInfo file_info(const struct stat& st);

class Folder {
public:
    // Opens the directory at `path` (symbolic links in the path itself are followed: it is the
    // user's own choice of folder). Fails with not_found or not_directory.
    static Folder open(const std::string& path);

    // The path the folder was opened with, as given.
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Opens `rel` beneath the folder. `rel` is relative, "/"-separated; "" or "." is the folder
    // itself; an absolute path or a ".." component fails with `outside`. O_NONBLOCK, O_NOCTTY and
    // O_CLOEXEC are always added, so opening a FIFO or a terminal never blocks or adopts it.
    UniqueFd open_beneath(std::string_view rel, int flags, mode_t mode = 0,
                          Follow follow = Follow::all) const;

    // A directory beneath this one, as a folder of its own.
    Folder open_folder(std::string_view rel) const;

    FileInfo stat(std::string_view rel, Follow follow = Follow::all) const;

    // The whole content of a regular file of at most max_bytes; type and size are checked on the
    // open descriptor. Fails with not_regular (directory, FIFO, device, socket; with
    // Follow::not_last also a symbolic link), too_large, not_found, outside or system.
    std::string read_regular_file(std::string_view rel, size_t max_bytes,
                                  Follow follow = Follow::all) const;

    // The entries of a directory beneath the folder, without "." and "..", sorted by name bytes.
    std::vector<DirEntry> list(std::string_view rel = "") const;

    // The canonical absolute path of what `rel` names, taken from the opened handle.
    std::string real_path(std::string_view rel = "") const;

    // Replaces (or creates) the file `rel` atomically: temporary file beside it, flushed, renamed
    // over it. An existing file keeps its permission bits; a new one gets 0644. A symbolic link or
    // other non-regular entry at `rel` fails with not_regular.
    void write_file(std::string_view rel, std::string_view bytes) const;

    // Creates a new file for writing, failing with `exists` if the name is taken. The mode is
    // subject to the process's umask.
    UniqueFd create_exclusive(std::string_view rel, mode_t mode) const;

    // Renames within the folder; both names are resolved beneath it (their last component is
    // the entry itself, never followed).
    void rename(std::string_view from, std::string_view to) const;

    // Removes a file (not a directory) beneath the folder.
    void remove_file(std::string_view rel) const;

private:
    Folder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::string path_;
};

// Opens `rel` beneath the directory handle root_fd: openat2 with RESOLVE_BENEATH, or the
// component walk below where the kernel refuses openat2.
UniqueFd open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0,
                      Follow follow = Follow::all);

// The fallback: one component at a time with O_NOFOLLOW, resolving symbolic links by hand (at
// most 40 hops) and refusing any that leads above root_fd. Exposed for tests.
UniqueFd open_beneath_by_walk(int root_fd, std::string_view rel, int flags, mode_t mode = 0,
                              Follow follow = Follow::all);

}  // namespace pellumbrax::os
