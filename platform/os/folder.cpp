// Confined opening beneath a folder handle: openat2 with RESOLVE_BENEATH, else a component walk.
#include "platform/os/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>

namespace pellumbrax::os {

namespace {

// Linux uses the same limit for one path lookup. It ends loops such as a link that points to
// itself, which the walk would otherwise follow forever.
constexpr int max_link_hops = 40;

// Kind, code and message equal those of throw_system(EXDEV), so callers see the same error whether
// openat2 or the code here refused the path.
[[noreturn]] void throw_outside() {
    throw FileError(FileError::Kind::outside, EXDEV, "The path leads outside the folder");
}

// Splits a caller's relative path into its components, refusing what could only lead outside.
// Empty components ("a//b", a trailing "/") and "." are dropped.
std::vector<std::string> components(std::string_view rel) {
    // The path is later passed on as a C string, which ends at the first NUL; the kernel would
    // then open a shorter path than the one checked here.
    if (rel.find('\0') != std::string_view::npos)
        throw FileError(FileError::Kind::system, EINVAL, "Invalid path");
    if (!rel.empty() && rel.front() == '/') throw_outside();
    std::vector<std::string> parts;
    size_t start = 0;
    // The test includes rel.size() so that an empty path or trailing slash still gives its empty
    // part, which is dropped. "a/b" takes start through 0 and 2 and stops at 4.
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(start, end - start);
        // Refuses "a/../b" as well, although it might stay inside: if a is a link, the parent
        // meant by ".." cannot be told from the text. Inside link targets the walk does handle
        // "..".
        if (part == "..") throw_outside();
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    // An empty list names the folder itself. The system calls refuse an empty path with ENOENT, so
    // it becomes ".".
    return out.empty() ? std::string(".") : out;
}

int effective_flags(int flags) {
    // O_PATH takes no other flags than these; openat2 refuses the rest.
    if (flags & O_PATH) return (flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW)) | O_CLOEXEC;
    // Without O_NONBLOCK, opening a FIFO could wait for its other end. The flag stays set on the
    // descriptor that is returned.
    return flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}

// Shared by the whole process and set once, never cleared. Relaxed order is enough because no
// other data depends on it: a thread that still reads false just tries openat2 once more.
std::atomic<bool> openat2_refused{false};

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    if (S_ISFIFO(mode)) return FileType::fifo;
    if (S_ISSOCK(mode)) return FileType::socket;
    if (S_ISCHR(mode)) return FileType::char_device;
    if (S_ISBLK(mode)) return FileType::block_device;
    return FileType::unknown;
}

FileType type_of_dirent(unsigned char d_type) {
    switch (d_type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::directory;
    case DT_LNK: return FileType::symlink;
    case DT_FIFO: return FileType::fifo;
    case DT_SOCK: return FileType::socket;
    case DT_CHR: return FileType::char_device;
    case DT_BLK: return FileType::block_device;
    // Some file systems do not fill in d_type and report DT_UNKNOWN; list() then asks for the type
    // with fstatat.
    default: return FileType::unknown;
    }
}

// Parent part and last component of a path naming an entry to create, rename or remove.
std::pair<std::string, std::string> split_last(std::string_view rel) {
    std::vector<std::string> parts = components(rel);
    // "", "." and "./" name the folder itself and leave no entry that could be created, renamed or
    // removed.
    if (parts.empty()) throw FileError(FileError::Kind::system, EINVAL, "Invalid path");
    std::string last = parts.back();
    parts.pop_back();
    // "a/b/c" gives "a/b" and "c"; a plain "c" gives "." and "c", so the parent can be opened in
    // either case.
    return {join(parts), last};
}

}  // namespace

FileInfo file_info(const struct stat& st) {
    FileInfo info;
    info.type = type_of(st.st_mode);
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type
    // bits.
    info.permissions = st.st_mode & 07777;
    info.size = static_cast<uint64_t>(st.st_size);
    info.mtime_sec = st.st_mtim.tv_sec;
    info.mtime_nsec = st.st_mtim.tv_nsec;
    return info;
}

UniqueFd open_beneath_by_walk(int root_fd, std::string_view rel, int flags, mode_t mode,
                              Follow follow) {
    flags = effective_flags(flags);
    std::deque<std::string> todo;
    for (auto& part : components(rel)) todo.push_back(std::move(part));
    std::vector<UniqueFd> stack;  // the directories entered below root_fd
    // root_fd belongs to the caller and is therefore kept out of the stack, which owns its
    // descriptors.
    auto current = [&] { return stack.empty() ? root_fd : stack.back().get(); };
    int hops = 0;
    // O_CREAT|O_EXCL never follows a final link, as open(2) itself does not.
    bool follow_last = follow == Follow::all && !((flags & O_CREAT) && (flags & O_EXCL));

    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        bool last = todo.empty();
        // components() has dropped these from the caller's path, so here they come from link
        // targets.
        if (name.empty() || name == ".") {
            if (last) break;
            continue;
        }
        if (name == "..") {
            // Let "a/l" be a link to "../c": the stack holds a, ".." removes it, and c is looked
            // up in the root. With "../../c" the second ".." finds the stack empty and is refused.
            if (stack.empty()) throw_outside();
            stack.pop_back();
            if (last) break;
            continue;
        }
        // O_PATH with O_NOFOLLOW yields a handle to the entry itself, even if it is a link,
        // without opening a FIFO or device and without needing read permission.
        UniqueFd probe(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!probe) {
            // Just a missing last component may be created; a missing directory on the way stays
            // an error. O_NOFOLLOW covers a link that appears under the name after the probe.
            if (last && errno == ENOENT && (flags & O_CREAT)) {
                UniqueFd made(::openat(current(), name.c_str(), flags | O_NOFOLLOW, mode));
                if (!made) throw_system(errno);
                return made;
            }
            throw_system(errno);
        }
        struct stat st {};
        if (::fstat(probe.get(), &st) != 0) throw_system(errno);
        // A final link that is not to be followed passes on to the last openat below. There O_PATH
        // yields the link itself, which stat() uses, while an ordinary open fails with ELOOP.
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            if (++hops > max_link_hops) throw_system(ELOOP);
            char target[4096];
            // The empty path makes readlinkat read the link that probe holds, the same one fstat
            // examined, even if the name points elsewhere by now. No NUL is appended, so n is the
            // length.
            ssize_t n = ::readlinkat(probe.get(), "", target, sizeof target);
            if (n < 0) throw_system(errno);
            if (n == 0) throw_system(ENOENT);
            if (target[0] == '/') throw_outside();
            // The link's target replaces it, resolved from the directory that holds the link.
            std::string_view text(target, static_cast<size_t>(n));
            // Unlike components(), this split keeps empty parts, "." and "..". A target "d/" gives
            // "d" and "", so d is not the last part and must be a directory.
            std::vector<std::string> parts;
            size_t start = 0;
            while (start <= text.size()) {
                size_t end = text.find('/', start);
                if (end == std::string_view::npos) end = text.size();
                parts.emplace_back(text.substr(start, end - start));
                start = end + 1;
            }
            // Pushed in reverse so that the order comes out right: target "x/y" with "z" still to
            // do gives x, y, z.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
            continue;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) throw_system(ENOTDIR);
            // The probe becomes the directory in which the next component is looked up.
            stack.push_back(std::move(probe));
            continue;
        }
        // Opens by name again, since the probe is an O_PATH handle that cannot be read or written.
        // O_NOFOLLOW keeps a link put there since the probe from being followed.
        UniqueFd opened(::openat(current(), name.c_str(), flags | O_NOFOLLOW, mode));
        if (!opened) throw_system(errno);
        return opened;
    }
    // The path named a directory reached by "." or "..": open it as such.
    UniqueFd opened(::openat(current(), ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode));
    if (!opened) throw_system(errno);
    return opened;
}

UniqueFd open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode, Follow follow) {
    // Done before either way is chosen, so ".." and absolute paths are refused alike with and
    // without openat2.
    std::vector<std::string> parts = components(rel);
    if (!openat2_refused.load(std::memory_order_relaxed)) {
        std::string path = join(parts);
        struct open_how how {};
        how.flags = static_cast<uint64_t>(effective_flags(flags) |
                                          (follow == Follow::not_last ? O_NOFOLLOW : 0));
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        // The kernel checks the whole lookup, links included, and reports an escape as EXDEV,
        // which throw_system turns into outside. Magic links, as in /proc/self/fd, would jump to
        // their object without a path to check.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
            if (fd >= 0) return UniqueFd(static_cast<int>(fd));
            // EAGAIN means that a rename or mount change during the lookup kept the kernel from
            // proving that ".." stayed inside; trying again is the expected answer.
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ENOSYS || errno == EPERM) break;  // old kernel or a seccomp filter
            throw_system(errno);
        }
        // Remembered so that later calls go to the walk without a system call that is bound to
        // fail.
        openat2_refused.store(true, std::memory_order_relaxed);
    }
    return open_beneath_by_walk(root_fd, rel, flags, mode, follow);
}

Folder Folder::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw FileError(FileError::Kind::system, EINVAL, "Invalid path");
    // The root path itself is not confined and its links are followed; confinement begins with
    // lookups relative to this handle. O_PATH suffices for them and needs no read permission on
    // the directory.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        int code = errno;
        // ENOTDIR arises both for "f" and for "f/x" when f is a file. stat succeeds for the first,
        // which becomes not_directory, and fails for the second, which stays not_found.
        if (code == ENOTDIR) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0)
                throw FileError(FileError::Kind::not_directory, code, system_message(code));
        }
        throw_system(code);
    }
    return Folder(std::move(fd), path);
}

UniqueFd Folder::open_beneath(std::string_view rel, int flags, mode_t mode, Follow follow) const {
    return os::open_beneath(fd_.get(), rel, flags, mode, follow);
}

Folder Folder::open_folder(std::string_view rel) const {
    UniqueFd fd;
    try {
        fd = open_beneath(rel, O_PATH | O_DIRECTORY);
    } catch (const FileError& e) {
        // The same distinction as in open(). If a file stands further up in the path, stat itself
        // throws, and its not_found error leaves instead.
        if (e.code() == ENOTDIR && stat(rel).type != FileType::directory)
            throw FileError(FileError::Kind::not_directory, ENOTDIR, e.what());
        throw;
    }
    std::string path = path_;
    // The path is put together from the text as given, links and all; real_path() asks the kernel
    // for the resolved one.
    if (!rel.empty()) path.append("/").append(rel);
    return Folder(std::move(fd), path);
}

FileInfo Folder::stat(std::string_view rel, Follow follow) const {
    // O_PATH makes it possible to examine entries the process may not read and does not open
    // devices. With O_NOFOLLOW the handle is the link itself, so the result describes the link.
    UniqueFd fd = open_beneath(rel, O_PATH | (follow == Follow::not_last ? O_NOFOLLOW : 0));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_system(errno);
    return file_info(st);
}

std::string Folder::read_regular_file(std::string_view rel, size_t max_bytes, Follow follow) const {
    UniqueFd fd;
    try {
        fd = open_beneath(rel, O_RDONLY | (follow == Follow::not_last ? O_NOFOLLOW : 0));
    } catch (const FileError& e) {
        // A socket cannot be opened (ENXIO); a final link under not_last gives ELOOP.
        if (e.code() == ENXIO || (e.code() == ELOOP && follow == Follow::not_last &&
                                  stat(rel, Follow::not_last).type == FileType::symlink))
            throw FileError(FileError::Kind::not_regular, e.code(), "Not a regular file");
        throw;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_system(errno);
    // A FIFO or directory can be opened for reading without an error, so the type has to be
    // checked on the descriptor.
    if (!S_ISREG(st.st_mode)) throw FileError(FileError::Kind::not_regular, 0, "Not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        throw FileError(FileError::Kind::too_large, 0,
                        "File is larger than " + std::to_string(max_bytes) + " bytes");
    return read_all(fd.get(), max_bytes);
}

std::vector<DirEntry> Folder::list(std::string_view rel) const {
    // Reading entries needs a real descriptor; fdopendir does not accept one opened with O_PATH.
    UniqueFd fd = open_beneath(rel, O_RDONLY | O_DIRECTORY);
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) throw_system(errno);
    // From here on the stream owns the descriptor and closedir closes it. Released any earlier, it
    // would leak if fdopendir failed.
    fd.release();
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart,
        // so it is cleared before each call.
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (d == nullptr) {
            // Saved before closedir, which may change errno.
            int code = errno;
            ::closedir(dir);
            if (code != 0) throw_system(code);
            break;
        }
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry{std::string(name), type_of_dirent(d->d_type)};
        if (entry.type == FileType::unknown) {
            struct stat st {};
            // If this fails, for instance because the entry has been removed meanwhile, the entry
            // stays in the list with type unknown.
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                entry.type = type_of(st.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    // readdir gives no particular order. Names compare byte by byte, so "B" comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

std::string Folder::real_path(std::string_view rel) const {
    UniqueFd fd = open_beneath(rel, O_PATH);
    // The kernel keeps this link pointing at the current path of the open file, so links in rel
    // are already resolved. It needs /proc to be mounted.
    std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    char buffer[4096];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n < 0) throw_system(errno);
    return std::string(buffer, static_cast<size_t>(n));
}

void Folder::write_file(std::string_view rel, std::string_view bytes) const {
    auto [parent, name] = split_last(rel);
    // Opened for reading rather than with O_PATH because write_file_atomic_at also calls fsync on
    // the directory.
    UniqueFd dir = open_beneath(parent, O_RDONLY | O_DIRECTORY);
    AtomicWrite how;
    how.mode = 0644;
    struct stat st {};
    // An existing file passes its permissions on to its replacement, and a new one gets 0644. A
    // link is refused as not regular, since the rename would replace the link and not the file it
    // points to.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) throw FileError(FileError::Kind::not_regular, 0, "Not a regular file");
        how.mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw_system(errno);
    }
    write_file_atomic_at(dir.get(), name, bytes, how);
}

UniqueFd Folder::create_exclusive(std::string_view rel, mode_t mode) const {
    // O_EXCL makes a taken name fail with exists, even when it is a link whose target is missing.
    return open_beneath(rel, O_WRONLY | O_CREAT | O_EXCL, mode);
}

void Folder::rename(std::string_view from, std::string_view to) const {
    auto [from_parent, from_name] = split_last(from);
    auto [to_parent, to_name] = split_last(to);
    UniqueFd from_dir = open_beneath(from_parent, O_PATH | O_DIRECTORY);
    UniqueFd to_dir = open_beneath(to_parent, O_PATH | O_DIRECTORY);
    // Both names are single components inside directories already opened beneath the folder, so no
    // link on the way is followed here. An existing target file is replaced.
    if (::renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) != 0)
        throw_system(errno);
}

void Folder::remove_file(std::string_view rel) const {
    auto [parent, name] = split_last(rel);
    UniqueFd dir = open_beneath(parent, O_PATH | O_DIRECTORY);
    // Flag 0 refuses directories. A link is removed itself, and its target stays.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) throw_system(errno);
}

}  // namespace pellumbrax::os
