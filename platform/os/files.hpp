// File errors that callers can tell apart, whole-file reads with a size bound, and atomic
// replacement of a file by a temporary file in the same directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace pellumbrax::os {

// A failure of a file operation. The message is the operating system's own text (or one of the
// few texts below); kind() lets callers attach their own message, code() is the errno (0 if none).
class FileError : public Error {
public:
    enum class Kind {
        not_found,      // ENOENT, or a component on the way is not a directory (ENOTDIR)
        exists,         // the name is taken (EEXIST), for exclusive creation and no-replace renames
        outside,        // the path leads outside the folder (by "..", absolute, or a symbolic link)
        not_regular,    // a directory, FIFO, socket, device or symbolic link where a file is needed
        not_directory,  // a file where a directory is needed
        too_large,      // more bytes than the caller's limit
        rename,         // the final rename of an atomic write failed; code() holds why
        system,         // any other failure of the operating system
    };

    FileError(Kind kind, int code, const std::string& message)
        : Error(message), kind_(kind), code_(code) {}

    Kind kind() const { return kind_; }
    int code() const { return code_; }

private:
    Kind kind_;
    int code_;
};

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string system_message(int code);

// Throws the FileError that fits errno value `code` (kind from the value, message from the system).
[[noreturn]] void throw_system(int code);

// Writes all bytes, retrying short writes and EINTR.
void write_all(int fd, std::string_view bytes);

// Reads from fd to its end, but never more than max_bytes + 1 bytes; more than max_bytes gives
// FileError too_large ("File is larger than N bytes").
std::string read_all(int fd, size_t max_bytes);

// Reads a whole regular file by path (symbolic links followed). The file is opened without
// blocking and without becoming a controlling terminal, and checked on the open descriptor, so a
// FIFO or device fails at once with not_regular.
std::string read_file(const std::string& path, size_t max_bytes);

// The same opening and checks, but a longer file is no error: gives its first max_bytes bytes.
std::string read_file_head(const std::string& path, size_t max_bytes);

// Creates the directory `path` and every missing directory above it, each with exactly `mode`
// whatever the umask; directories that exist already keep theirs. A file on the way fails with
// not_directory.
void create_directories(const std::string& path, mode_t mode);

struct AtomicWrite {
    mode_t mode = 0600;         // given to the new file whatever the umask
    bool replace = true;        // false: fail with `exists` when the target exists by now
    std::string temp_name;      // empty: ".tmp" and 6 random letters or digits
};

// Writes `bytes` as the whole new content of `path`: a temporary file is created exclusively in
// the same directory with the requested mode, written, flushed to disk, renamed over the target,
// and the directory is flushed too. A reader sees the old file or the new one, never a mixture.
// On failure the temporary file is removed; a failing rename throws kind `rename` (or `exists`
// when replace is false and the target exists).
void write_file_atomic(const std::string& path, std::string_view bytes, const AtomicWrite& how = {});

// The same inside an open directory (any descriptor usable with openat, fsync needs read access);
// `name` is one component.
void write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                          const AtomicWrite& how = {});

// The same, with a check that runs once the temporary file is complete and closed, right before
// the rename; when it throws, the temporary file is removed and the exception passed on.
void write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, const AtomicWrite& how,
                          const std::function<void()>& before_rename);

}  // namespace pellumbrax::os
