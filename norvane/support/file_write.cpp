#include "norvane/support/file_write.hpp"

#include "norvane/support/errors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace norvane::support {

namespace fs = std::filesystem;

// Each step below throws the errno of a failed system call (throw_errno); the public operations
// name the failure with their own verb and path.
namespace {

// Links followed before a chain counts as a loop, as the kernel does.
constexpr int MAX_LINK_HOPS = 40;
// Names tried for the temporary file before giving up.
constexpr int MAX_TEMPORARY_ATTEMPTS = 100;
// Times a write starts again when the file moves, vanishes or appears while it is being written.
constexpr int MAX_LOOKUP_ATTEMPTS = 8;
// How long before the moment a file was pinned its times must lie for it to count as settled:
// beyond the two-second steps of the coarsest file systems and the lag of the kernel's clock.
constexpr std::chrono::seconds SETTLED_AFTER{3};
// What a temporary file's name adds to the target's: two dots, a pid of up to 10 digits, a dot,
// an attempt of up to 3 digits and ".tmp".
constexpr std::size_t TEMPORARY_NAME_EXTRA = 2 + 10 + 1 + 3 + 4;

// The result of a system call that returns -1 on failure.
template <class T>
T checked(T result) {
    if (result == -1) throw_errno(errno);
    return result;
}

// Calls `call` again while it is interrupted by a signal.
template <class Call>
auto restarting(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

struct stat status_of(int fd) {
    struct stat st {};
    checked(::fstat(fd, &st));
    return st;
}

// The entry `name` of `folder` itself, a link not followed; none when it does not exist.
std::optional<struct stat> entry_status(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno);
}

// "/proc/self/fd/<fd>": the file open as `fd`, for calls that take only a path.
std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens the folder `path` (relative to `at`), for reading where the writer may read it.
FolderEntry open_folder(int at, const fs::path& path) {
    const char* const name = path.empty() ? "." : path.c_str();
    FolderEntry entry;
    entry.folder.reset(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    entry.listable = static_cast<bool>(entry.folder);
    if (!entry.folder) {
        if (errno != EACCES) throw_errno(errno);
        // A folder the writer may search and write but not read (mode 0300) still takes files.
        entry.folder.reset(checked(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC)));
    }
    return entry;
}

// The last name of `path`, which must name a file, not a folder.
std::string file_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") throw_errno(EISDIR);
    return name;
}

// The place of `path` itself: its folder, opened as the kernel finds it, and its last name.
FolderEntry place_of(int at, const fs::path& path) {
    std::string name = file_name(path);
    FolderEntry entry = open_folder(at, path.parent_path());
    entry.name = std::move(name);
    entry.shown = path.parent_path();
    return entry;
}

fs::path read_link(int folder, const std::string& name) {
    std::string text(PATH_MAX, '\0');
    const ssize_t length = checked(::readlinkat(folder, name.c_str(), text.data(), text.size()));
    if (static_cast<std::size_t>(length) >= text.size()) throw_errno(ENAMETOOLONG);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The place a write to `path` reaches: links at the end of `path` are followed one by one, each
// link text from the folder that holds the link.
FolderEntry walk_to_target(const fs::path& path) {
    FolderEntry entry = place_of(AT_FDCWD, path);
    for (int hop = 0;; ++hop) {
        const std::optional<struct stat> st = entry_status(entry.folder.get(), entry.name);
        if (!st || !S_ISLNK(st->st_mode)) return entry;
        if (hop == MAX_LINK_HOPS) throw_errno(ELOOP);
        const fs::path text = read_link(entry.folder.get(), entry.name);
        FolderEntry next = place_of(text.is_absolute() ? AT_FDCWD : entry.folder.get(), text);
        next.shown = text.is_absolute() ? text.parent_path() : (entry.shown / text.parent_path()).lexically_normal();
        entry = std::move(next);
    }
}

// Writes all of `content` at the file position, or from `offset` when given.
void write_all(int fd, std::string_view content, std::optional<off_t> offset = std::nullopt) {
    while (!content.empty()) {
        const ssize_t written = checked(restarting([&] {
            return offset ? ::pwrite(fd, content.data(), content.size(), *offset)
                          : ::write(fd, content.data(), content.size());
        }));
        if (written == 0) throw_errno(EIO);
        content.remove_prefix(static_cast<std::size_t>(written));
        if (offset) *offset += written;
    }
}

// Flushes the folder open as `folder` where it is open for reading; a folder the writer may not
// read cannot be flushed, and one whose file system cannot flush folders needs none.
void flush_folder(const FolderEntry& entry) {
    if (entry.listable && ::fsync(entry.folder.get()) != 0 && errno != EINVAL) throw_errno(errno);
}

// The mode a plain open gives a new file: 0666 less the umask. Linux reports the umask in /proc;
// without /proc it is read by setting it and setting it back.
mode_t plain_create_mode() {
    if (const UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)); status) {
        std::string text(8192, '\0');
        const ssize_t got = ::read(status.get(), text.data(), text.size());
        if (got > 0) {
            text.resize(static_cast<std::size_t>(got));
            constexpr std::string_view key = "\nUmask:\t";
            if (const auto at = text.find(key); at != std::string::npos) {
                const mode_t mask = static_cast<mode_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 8));
                return 0666 & ~mask;
            }
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// ---- the temporary file --------------------------------------------------------------------------

// What the replacement keeps of the file it replaces; a new file has none of it.
struct Kept {
    std::optional<mode_t> mode;
    std::optional<std::pair<uid_t, gid_t>> owner;
};

// A temporary file in the target's folder, locked by its writer; `name` is empty while unnamed.
struct Temporary {
    UniqueFd fd;
    std::string name;
    mode_t new_file_mode = 0;  // the mode of a new file in this folder
};

// Holds the temporary file against the sweep. Where the file system has no locks the sweep cannot
// take them either and leaves the file alone.
void hold(int fd) {
    restarting([&] { return ::flock(fd, LOCK_EX); });
}

// A new unnamed file in the folder; none where the file system has no unnamed files.
std::optional<Temporary> create_unnamed(const FolderEntry& entry) {
    UniqueFd fd(::openat(entry.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        throw_errno(errno);
    }
    hold(fd.get());
    // Made as a plain open makes a file: its mode is a new file's.
    const mode_t mode = status_of(fd.get()).st_mode & 07777;
    return Temporary{std::move(fd), {}, mode};
}

// A new named file (mode 0600 until it is written) in the folder.
Temporary create_named(const FolderEntry& entry) {
    for (int attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
        std::string name = file_write::detail::temporary_name(entry.name, ::getpid(), attempt);
        UniqueFd fd(
            ::openat(entry.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            throw_errno(errno);
        }
        hold(fd.get());
        // A sweep may have taken the file for a leftover before it was held: then it is gone.
        if (names_open_file(name, fd.get(), entry.folder.get()))
            return Temporary{std::move(fd), std::move(name), plain_create_mode()};
    }
    throw_errno(EEXIST);
}

// Gives the unnamed temporary file a name in the folder; false where it cannot have one here
// (no /proc, or a file system that refuses such links).
bool name_unnamed(Temporary& temporary, const FolderEntry& entry) {
    const std::string source = descriptor_link(temporary.fd.get());
    for (int attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
        std::string name = file_write::detail::temporary_name(entry.name, ::getpid(), attempt);
        if (::linkat(AT_FDCWD, source.c_str(), entry.folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary.name = std::move(name);
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno == ENOENT || errno == EPERM || errno == EACCES || errno == EXDEV || errno == EOPNOTSUPP) return false;
        throw_errno(errno);
    }
    throw_errno(EEXIST);
}

// Gives the temporary file the owner and group it keeps, where the writer may; whether both are
// kept.
bool keep_owner(int fd, const std::pair<uid_t, gid_t>& owner) {
    // Root keeps another user's file theirs; others keep at least the group where they may.
    if (::fchown(fd, owner.first, owner.second) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), owner.second);
    const struct stat now = status_of(fd);
    return now.st_uid == owner.first && now.st_gid == owner.second;
}

// Writes and flushes the content and gives the file its final owner and mode.
void fill(const Temporary& temporary, std::string_view content, const Kept& kept) {
    const int fd = temporary.fd.get();
    write_all(fd, content);
    mode_t mode = kept.mode.value_or(temporary.new_file_mode);
    // A file that changes hands keeps no set-id bits, as a plain write by another clears them.
    if (kept.owner && !keep_owner(fd, *kept.owner)) mode &= ~mode_t{S_ISUID | S_ISGID};
    // After the owner: a change of owner clears the set-id bits.
    checked(::fchmod(fd, mode));
    checked(::fsync(fd));
}

void remove_entry(int folder, const std::string& name) { (void)::unlinkat(folder, name.c_str(), 0); }

// A temporary file in the folder holding the new content, flushed and named. The unnamed file is
// tried first; where it cannot be named, a named file is written instead.
Temporary write_temporary(const FolderEntry& entry, std::string_view content, const Kept& kept) {
    if (std::optional<Temporary> unnamed = create_unnamed(entry)) {
        fill(*unnamed, content, kept);
        if (name_unnamed(*unnamed, entry)) return std::move(*unnamed);
    }
    Temporary named = create_named(entry);
    try {
        fill(named, content, kept);
    } catch (const std::system_error&) {
        remove_entry(entry.folder.get(), named.name);
        throw;
    }
    return named;
}

// After the rename: the temporary file is the file now; the folder is flushed to keep it so.
UniqueFd settle(const FolderEntry& entry, Temporary& temporary) {
    ::flock(temporary.fd.get(), LOCK_UN);
    flush_folder(entry);
    return std::move(temporary.fd);
}

// ---- replacing an existing file --------------------------------------------------------------------

// A folder that takes no new file from this writer, or a rename it refuses (another user's file in
// a sticky folder, a mount point, a file system without renames or across file systems): the file
// is rewritten in place instead.
bool refuses_new_files(int error) { return error == EACCES || error == EPERM || error == EROFS; }
bool refuses_rename(int error) {
    return refuses_new_files(error) || error == EBUSY || error == EXDEV || error == ENOSYS || error == EOPNOTSUPP ||
           error == EINVAL;
}

// Renames the temporary file over the target; false when the rename is refused (the temporary
// file is then gone).
bool rename_over(const FolderEntry& entry, const Temporary& temporary) {
    const int folder = entry.folder.get();
    if (::renameat(folder, temporary.name.c_str(), folder, entry.name.c_str()) == 0) return true;
    const int error = errno;
    remove_entry(folder, temporary.name);
    if (refuses_rename(error)) return false;
    throw_errno(error);
}

// Rewrites the regular file open as `fd` in place. A length beyond the file-size limit is refused
// and the new length is reserved first, so that neither that limit nor a full disk cuts the write
// short once a byte has changed. Where the file system cannot reserve, the file is written as a
// plain write would write it.
void rewrite_in_place(int fd, std::string_view content) {
    const auto length = static_cast<off_t>(content.size());
    if (struct rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && content.size() > limit.rlim_cur)
        throw_errno(EFBIG);
    if (length > 0 && restarting([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); }) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        throw_errno(errno);
    write_all(fd, content, off_t{0});
    checked(::ftruncate(fd, length));
    checked(::fsync(fd));
}

// The file the kernel opened for the write.
struct Opened {
    UniqueFd fd;
    struct stat status {};
    bool created = false;  // created by this write, through a dangling link
};

// Replaces the regular file open as `opened`, which `entry` holds, by a temporary file; in place
// where no temporary file can take its place.
UniqueFd replace_existing(const FolderEntry& entry, Opened& opened, std::string_view content) {
    if (entry.listable) file_write::detail::sweep_abandoned(entry.folder.get(), entry.name);
    const Kept kept{opened.status.st_mode & 07777, std::pair{opened.status.st_uid, opened.status.st_gid}};
    try {
        Temporary temporary = write_temporary(entry, content, kept);
        if (rename_over(entry, temporary)) return settle(entry, temporary);
    } catch (const std::system_error& failure) {
        if (!refuses_new_files(failure.code().value())) throw;
    }
    rewrite_in_place(opened.fd.get(), content);
    return std::move(opened.fd);
}

// Writes the new file `path` (nothing, not even a link, is there) by a temporary file renamed into
// place, after creating its missing folders; none when a file appeared there meanwhile, which is
// left as it is.
std::optional<UniqueFd> write_new(const fs::path& path, std::string_view content) {
    file_name(path);
    create_folders(path.parent_path());
    const FolderEntry entry = place_of(AT_FDCWD, path);
    if (entry.listable) file_write::detail::sweep_abandoned(entry.folder.get(), entry.name);
    Temporary temporary = write_temporary(entry, content, {});
    const int folder = entry.folder.get();
    if (::renameat2(folder, temporary.name.c_str(), folder, entry.name.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        // Without that rename, a second name made by a link serves, as it never replaces either.
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
            error = ::linkat(folder, temporary.name.c_str(), folder, entry.name.c_str(), 0) == 0 ? 0 : errno;
        remove_entry(folder, temporary.name);
        if (error == EEXIST) return std::nullopt;
        if (error != 0) throw_errno(error);
    }
    return settle(entry, temporary);
}

// Opens `path` for writing as a plain open would, without truncating it and without waiting for
// a FIFO's reader. Nothing open when nothing is there; a dangling link's target is created as the
// kernel creates it.
Opened open_for_writing(const fs::path& path) {
    constexpr int PROBE = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < MAX_LOOKUP_ATTEMPTS; ++attempt) {
        Opened opened;
        opened.fd.reset(::open(path.c_str(), PROBE));
        if (!opened.fd) {
            if (errno != ENOENT) throw_errno(errno);
            struct stat link {};
            if (::lstat(path.c_str(), &link) != 0) {
                if (errno == ENOENT) return {};
                throw_errno(errno);
            }
            if (!S_ISLNK(link.st_mode)) continue;  // made meanwhile
            opened.fd.reset(checked(::open(path.c_str(), PROBE | O_CREAT, 0666)));
            opened.created = true;
        }
        opened.status = status_of(opened.fd.get());
        return opened;
    }
    throw_errno(EAGAIN);
}

// One attempt at replacing `path`; none when the file moved or appeared meanwhile.
std::optional<UniqueFd> try_replace(const fs::path& path, std::string_view content) {
    Opened opened = open_for_writing(path);
    if (!opened.fd) return write_new(path, content);
    if (!S_ISREG(opened.status.st_mode)) {
        // A FIFO or a device takes the content as a plain write gives it, without waiting.
        write_all(opened.fd.get(), content);
        return std::move(opened.fd);
    }
    const FolderEntry entry = walk_to_target(path);
    if (!entry.holds(opened.status)) return std::nullopt;
    try {
        return replace_existing(entry, opened, content);
    } catch (const std::system_error&) {
        // A failed write leaves no empty file of its own making behind.
        struct stat now {};
        if (opened.created && ::fstatat(entry.folder.get(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_inode(now, opened.status) && now.st_size == 0)
            remove_entry(entry.folder.get(), entry.name);
        throw;
    }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool FolderEntry::holds(const struct stat& st) const {
    struct stat now {};
    return folder && ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, st);
}

bool FolderEntry::same_place(const FolderEntry& other) const {
    struct stat here {};
    struct stat there {};
    return name == other.name && ::fstat(folder.get(), &here) == 0 && ::fstat(other.folder.get(), &there) == 0 &&
           same_inode(here, there);
}

void create_folders(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path current = dir; !current.empty();) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw_os_error("Cannot create", current.string(), EEXIST);
            break;
        }
        if (errno != ENOENT) throw_os_error("Cannot create", current.string(), errno);
        missing.push_back(current);
        fs::path parent = current.parent_path();
        if (parent == current) break;
        current = std::move(parent);
    }
    std::reverse(missing.begin(), missing.end());
    for (const fs::path& folder : missing) {
        if (::mkdir(folder.c_str(), 0777) != 0) {
            const int error = errno;
            struct stat st {};
            // Made by another writer meanwhile, who flushes its parent.
            if (error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            throw_os_error("Cannot create", folder.string(), error);
        }
        try {
            flush_folder(open_folder(AT_FDCWD, folder.parent_path()));
        } catch (const std::system_error& failure) {
            throw_os_error("Cannot create", folder.string(), failure.code().value());
        }
    }
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool names_open_file(const fs::path& path, int fd, int folder) {
    struct stat open_file {};
    struct stat now {};
    return ::fstat(fd, &open_file) == 0 && ::fstatat(folder, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, open_file);
}

bool reaches_open_file(const fs::path& path, int fd) {
    struct stat open_file {};
    struct stat now {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &now) == 0 && same_inode(now, open_file);
}

FolderEntry locate_write_target(const fs::path& path) {
    try {
        for (int attempt = 0; attempt < MAX_LOOKUP_ATTEMPTS; ++attempt) {
            // The kernel follows the links first, so that its rules decide; the walk then finds
            // the place of the very file it reached.
            const UniqueFd reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
            if (!reached && errno != ENOENT) throw_errno(errno);
            FolderEntry entry = walk_to_target(path);
            if (reached ? entry.holds(status_of(reached.get())) : !entry_status(entry.folder.get(), entry.name))
                return entry;
        }
        throw_errno(EAGAIN);
    } catch (const std::system_error& failure) {
        throw_os_error("Cannot follow", path.string(), failure.code().value());
    }
}

UniqueFd replace_file(const fs::path& path, std::string_view content) {
    try {
        for (int attempt = 0; attempt < MAX_LOOKUP_ATTEMPTS; ++attempt)
            if (std::optional<UniqueFd> file = try_replace(path, content)) return std::move(*file);
        throw_errno(EAGAIN);
    } catch (const std::system_error& failure) {
        throw_os_error("Cannot write", path.string(), failure.code().value());
    }
}

PinnedFile::PinnedFile(UniqueFd fd, Clock::time_point read_at) : fd_(std::move(fd)), read_at_(read_at) {
    if (::fstat(fd_.get(), &stat_) != 0) throw OSError("Cannot examine an open file: " + errno_text(errno));
}

bool PinnedFile::still_at(const fs::path& path) const {
    if (!fd_) return false;
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return false;
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // A change in the same tick of the file system's clock as the pinned state leaves the times
    // as they were: only times well before the pinning vouch for the content.
    const auto settled = [&](const timespec& time) {
        const auto since_epoch = std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
        return since_epoch < read_at_.time_since_epoch() - SETTLED_AFTER;
    };
    return same_inode(now, stat_) && now.st_size == stat_.st_size && same_time(now.st_mtim, stat_.st_mtim) &&
           same_time(now.st_ctim, stat_.st_ctim) && settled(stat_.st_mtim) && settled(stat_.st_ctim);
}

}  // namespace norvane::support

namespace norvane::support::file_write::detail {

namespace {

// ".<name>.", the part every temporary name of `target_name` starts with.
std::string temporary_stem(std::string_view target_name) {
    std::size_t length = std::min(target_name.size(), std::size_t{NAME_MAX} - TEMPORARY_NAME_EXTRA);
    // Cut between characters, so that the name stays text.
    const auto continues = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; };
    while (length < target_name.size() && length > 0 && continues(target_name[length])) --length;
    std::string stem(1, '.');
    stem += target_name.substr(0, length);
    stem += '.';
    return stem;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string temporary_name(std::string_view target_name, pid_t pid, int attempt) {
    std::string name = temporary_stem(target_name);
    name += std::to_string(pid);
    name += '.';
    name += std::to_string(attempt);
    name += ".tmp";
    return name;
}

void sweep_abandoned(int folder, std::string_view target_name) {
    const std::string prefix = temporary_stem(target_name);
    constexpr std::string_view suffix = ".tmp";
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return;
    }
    while (const dirent* found = ::readdir(dir.get())) {
        const std::string_view name(found->d_name);
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        // "<pid>.<attempt>" between the two.
        const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        const auto dot = middle.find('.');
        if (dot == 0 || dot == std::string_view::npos || dot + 1 == middle.size() ||
            middle.find_first_not_of("0123456789.") != std::string_view::npos ||
            middle.find('.', dot + 1) != std::string_view::npos)
            continue;
        // A writer holds an flock on its temporary file until the rename; a file nobody holds is a
        // leftover, whatever its pid says (pids are reused and differ between namespaces).
        const std::string candidate(name);
        const UniqueFd fd(
            ::openat(folder, candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (names_open_file(candidate, fd.get(), folder)) ::unlinkat(folder, candidate.c_str(), 0);
    }
}

}  // namespace norvane::support::file_write::detail
