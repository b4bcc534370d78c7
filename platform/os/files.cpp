// File errors, bounded whole-file reads and atomic replacement.
#include "platform/os/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/os/fd.hpp"

namespace pellumbrax::os {

std::string system_message(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // The conversion to std::string copies the text before buffer goes out of scope, so the result
    // is valid whichever place strerror_r chose.
    return text;
}

// ENOENT and ENOTDIR share the kind not_found, but code() still tells them apart.
// Folder::open_folder needs that to find a file standing where a directory was asked for.
[[noreturn]] void throw_system(int code) {
    FileError::Kind kind = FileError::Kind::system;
    switch (code) {
    case ENOENT:
    case ENOTDIR: kind = FileError::Kind::not_found; break;
    case EEXIST: kind = FileError::Kind::exists; break;
    case EXDEV: kind = FileError::Kind::outside; break;
    default: break;
    }
    // openat2 reports a path that leaves its root as EXDEV. The system's text for that value
    // speaks of a cross-device link, so the message is given here instead.
    if (code == EXDEV) throw FileError(kind, code, "The path leads outside the folder");
    throw FileError(kind, code, system_message(code));
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system(errno);
        }
        // A short write drops just the part that was taken: with 10 bytes and a write of 4, the
        // next turn sends the remaining 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Starts at the descriptor's current position. A regular file is read into a string of its
// reported size first; pipes, files that report size 0 and files that grew go through the chunked
// loop below.
std::string read_all(int fd, size_t max_bytes) {
    std::string out;
    // A regular file's bytes go straight into a string of its size, one byte more so that a file
    // grown meanwhile is still seen; a search reads thousands of files, each copied only once.
    struct stat st {};
    // A size of 0 does not prove the file empty, since files under /proc report 0 and still have
    // content; such files are left to the loop.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // Size 10 with limit 100 asks for 11 bytes, gets 10 and then the end. Size 10 with limit 4
        // asks for 5, and the fifth byte proves the limit exceeded.
        const size_t expected = std::min(static_cast<size_t>(st.st_size), max_bytes) + 1;
        out.resize(expected);
        size_t got = 0;
        while (got < expected) {
            const ssize_t n = ::read(fd, out.data() + got, expected - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_system(errno);
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        if (got > max_bytes)
            throw FileError(FileError::Kind::too_large, 0,
                            "File is larger than " + std::to_string(max_bytes) + " bytes");
        // Fewer bytes than asked for means that read returned 0, the end. Otherwise the file has
        // grown but is still within the limit, and the loop appends the rest to out.
        if (got < expected) return out;
    }
    char buffer[65536];
    for (;;) {
        size_t want = sizeof buffer;
        // out.size() is at most max_bytes here, so room is at least 1. A request for 0 bytes would
        // return 0 and be taken for the end of the file.
        size_t room = max_bytes + 1 - out.size();
        if (room < want) want = room;
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > max_bytes)
            throw FileError(FileError::Kind::too_large, 0,
                            "File is larger than " + std::to_string(max_bytes) + " bytes");
    }
    return out;
}

namespace {

// Type and size come from the opened file, not from a second look at the path, so they still
// describe what is read if the path is replaced meanwhile. st is filled for the caller's own size
// handling.
UniqueFd open_regular(const std::string& path, struct stat& st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw_system(errno);
    if (::fstat(fd.get(), &st) != 0) throw_system(errno);
    if (!S_ISREG(st.st_mode)) throw FileError(FileError::Kind::not_regular, 0, "Not a regular file");
    return fd;
}

}  // namespace

std::string read_file(const std::string& path, size_t max_bytes) {
    struct stat st {};
    UniqueFd fd = open_regular(path, st);
    // Refuses by the reported size before any byte is read. read_all applies the limit again to
    // the bytes it gets, because the file may grow after fstat.
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        throw FileError(FileError::Kind::too_large, 0,
                        "File is larger than " + std::to_string(max_bytes) + " bytes");
    return read_all(fd.get(), max_bytes);
}

std::string read_file_head(const std::string& path, size_t max_bytes) {
    struct stat st {};
    UniqueFd fd = open_regular(path, st);
    std::string out;
    // The smaller of the two values keeps a huge file with a small limit from reserving memory for
    // its whole size.
    out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes));
    char buffer[65536];
    while (out.size() < max_bytes) {
        // The last read is cut to what is still wanted: with a limit of 70000, a full first read
        // of 65536 leaves at most 4464 for the next.
        const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, max_bytes - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

void create_directories(const std::string& path, mode_t mode) {
    // The missing levels, deepest first, up to the first one that exists.
    std::vector<std::filesystem::path> missing;
    // Normalizing works on the text alone, so "a/x/../b" becomes "a/b" and x is neither needed nor
    // created.
    std::filesystem::path level = std::filesystem::path(path).lexically_normal();
    if (!level.has_filename() && level.has_relative_path()) level = level.parent_path();  // "a/b/"
    // A relative path ends in an empty parent: "a/b" gives "a/b", then "a", then "". The working
    // directory is thus taken as present.
    while (!level.empty()) {
        struct stat st {};
        if (::stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw FileError(FileError::Kind::not_directory, ENOTDIR, system_message(ENOTDIR));
            break;
        }
        if (errno != ENOENT) throw_system(errno);
        missing.push_back(level);
        level = level.parent_path();
    }
    // Reverse order makes parents before children: if just "a" exists, "a/b/c" collects a/b/c and
    // a/b, and a/b is made first. Levels already made stay when a later one fails.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno != EEXIST) throw_system(errno);
            continue;  // made by someone else meanwhile: theirs
        }
        // mkdir applies the umask; the mode asked for is the mode given.
        if (::chmod(it->c_str(), mode) != 0) throw_system(errno);
    }
}

namespace {

std::string random_temp_name() {
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = ".tmp";
    // sizeof counts the terminating NUL, so one is subtracted to leave the 62 letters and digits
    // as the bound.
    for (int i = 0; i < 6; ++i) name += alphabet[crypto::random_below(sizeof alphabet - 1)];
    return name;
}

// Renames without replacing an existing target; falls back to link + unlink where the file
// system does not know RENAME_NOREPLACE.
int rename_noreplace(int dir_fd, const char* from, const char* to) {
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    // Other errors, EEXIST among them, are real answers and go back to the caller in errno; these
    // two say that the flag or the call is not supported.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // linkat fails with EEXIST when the target is there, which keeps the no-replace promise. For a
    // moment the file has both names, until the temporary one is unlinked.
    if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return -1;
    ::unlinkat(dir_fd, from, 0);
    return 0;
}

}  // namespace

void write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                          const AtomicWrite& how) {
    write_file_atomic_at(dir_fd, name, bytes, how, {});
}

void write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, const AtomicWrite& how,
                          const std::function<void()>& before_rename) {
    // The name must stay inside dir_fd's directory: temporary file and target have to share one
    // directory for the rename to swap them in a single step.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw FileError(FileError::Kind::system, EINVAL, "Invalid file name");
    std::string temp = how.temp_name.empty() ? random_temp_name() : how.temp_name;
    UniqueFd file(::openat(dir_fd, temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    // This throw lies before the try block on purpose of ownership: if O_EXCL finds the name
    // taken, the file belongs to someone else and must not be unlinked by the cleanup.
    if (!file) throw_system(errno);
    try {
        // The final mode is set before the first byte is written; until then the file has at most
        // 0600.
        if (::fchmod(file.get(), how.mode) != 0) throw_system(errno);
        write_all(file.get(), bytes);
        // The data must reach the disk before the rename, or a crash could leave the target's name
        // on an empty or partial file.
        if (::fsync(file.get()) != 0) throw_system(errno);
        // release() gives up ownership first, so the descriptor is not closed a second time. An
        // error from close counts as a failed write while the old target is still in place.
        if (::close(file.release()) != 0) throw_system(errno);
        if (before_rename) before_rename();
        int rc = how.replace ? ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str())
                             : rename_noreplace(dir_fd, temp.c_str(), name.c_str());
        if (rc != 0) {
            // errno is saved at once, since building the message or unlinking the temporary file
            // may change it.
            int code = errno;
            throw FileError(code == EEXIST ? FileError::Kind::exists : FileError::Kind::rename, code,
                            system_message(code));
        }
    } catch (...) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        throw;
    }
    // The rename is durable only once the directory itself reaches the disk.
    ::fsync(dir_fd);
}

void write_file_atomic(const std::string& path, std::string_view bytes, const AtomicWrite& how) {
    // "x" splits into "." and "x", "/x" into "/" and "x", "a/b" into "a" and "b". A trailing slash
    // leaves an empty name, which write_file_atomic_at refuses with EINVAL.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) throw_system(errno);
    write_file_atomic_at(dir_fd.get(), name, bytes, how);
}

}  // namespace pellumbrax::os
