#include "norvane/support/file_write.hpp"

#include "norvane/support/errors.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace norvane::support {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// Links followed before a chain counts as a loop, as the kernel does.
constexpr int MAX_LINK_HOPS = 40;
// Names tried for the temporary file before giving up.
constexpr int MAX_TEMPORARY_ATTEMPTS = 100;
// Times a file is looked up again when it moves or vanishes while it is being examined.
constexpr int MAX_LOOKUP_ATTEMPTS = 8;
// Pause between two attempts to take an flock that another holds.
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(10);
// How long before the moment a file was pinned its times must lie for it to count as settled:
// beyond the two-second steps of the coarsest file systems and the lag of the kernel's clock.
constexpr std::chrono::seconds SETTLED_AFTER{3};

// "<verb> <path>: <reason>"; FileNotFoundError where something on the way is missing.
[[noreturn]] void fail(std::string_view verb, const fs::path& path, int error) {
    std::string message = std::string(verb) + " " + path.string() + ": " + errno_text(error);
    if (error == ENOENT) throw FileNotFoundError(message);
    throw OSError(message);
}

[[noreturn]] void fail_write(const fs::path& path, int error) { fail("Cannot write", path, error); }
[[noreturn]] void fail_create(const fs::path& dir, int error) { fail("Cannot create", dir, error); }
[[noreturn]] void fail_lock(const fs::path& lock_file, int error) { fail("Cannot lock", lock_file, error); }

// A folder the writer may not add a file to.
bool refuses_new_files(int error) { return error == EACCES || error == EPERM || error == EROFS; }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` itself (a link not followed) is the file that `st` describes.
bool names(const fs::path& path, const struct stat& st) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && same_inode(now, st);
}

// The path without links of the file open as `fd` (described by `st`), checked against the file
// system; none when no path names it now (it moved meanwhile). Where /proc is missing (a chroot),
// `opened_as`, the path it was opened by, is resolved in user space instead: the answer stands
// only when it names the very file that is open, so the kernel's own lookup stays the judge.
std::optional<fs::path> path_of(int fd, const struct stat& st, const fs::path& opened_as) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length > 0 && static_cast<std::size_t>(length) < buffer.size() && buffer[0] == '/') {
        buffer.resize(static_cast<std::size_t>(length));
        fs::path found(std::move(buffer));
        if (names(found, st)) return found;
    }
    if (char* resolved = ::realpath(opened_as.c_str(), nullptr)) {
        fs::path found(resolved);
        std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
        if (names(found, st)) return found;
    }
    return std::nullopt;
}

int fsync_folder(const fs::path& dir) {
    const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Writes all of `content` at the file position, or from `offset` when given; 0, or the errno of
// the failure.
int write_all(int fd, std::string_view content, std::optional<off_t> offset = std::nullopt) {
    while (!content.empty()) {
        const ssize_t written = offset ? ::pwrite(fd, content.data(), content.size(), *offset)
                                       : ::write(fd, content.data(), content.size());
        if (written > 0) {
            content.remove_prefix(static_cast<std::size_t>(written));
            if (offset) *offset += written;
        } else if (written == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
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

void lock_exclusive(int fd, const fs::path& shown) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) fail_write(shown, errno);
    }
}

// What the replacement keeps of the file it replaces; a new file has none of it.
struct Kept {
    std::optional<mode_t> mode;
    std::optional<std::pair<uid_t, gid_t>> owner;
};

// Fills and flushes a temporary file and gives it its final mode (and owner); 0, or the errno of
// the failure.
int fill(int fd, std::string_view content, mode_t mode, const Kept& kept) {
    if (const int error = write_all(fd, content)) return error;
    if (kept.owner) {
        // Root keeps another user's file theirs; others keep at least the group where they may.
        if (::fchown(fd, kept.owner->first, kept.owner->second) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), kept.owner->second);
    }
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(fd, mode) != 0) return errno;
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Gives the unnamed file `fd` a temporary name in `dir`; none when linking is not possible here.
std::optional<fs::path> link_unnamed(int fd, const fs::path& dir, std::string_view name, const fs::path& shown) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
        fs::path temporary = dir / file_write::detail::temporary_name(name, ::getpid(), attempt);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return temporary;
        const int error = errno;
        if (error == EEXIST) continue;
        // Without /proc, or where the file system refuses such links, the caller falls back.
        if (error == ENOENT || error == EPERM || error == EACCES || error == EXDEV || error == EOPNOTSUPP)
            return std::nullopt;
        fail_write(shown, error);
    }
    fail_write(shown, EEXIST);
}

// A new named temporary file in `dir` (mode 0600 until it is written), locked by this writer, and
// its name; or the errno of a folder that takes no new file from this writer.
std::pair<UniqueFd, fs::path> create_named(const fs::path& dir, std::string_view name, const fs::path& shown,
                                           int& refused) {
    for (int attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
        fs::path temporary = dir / file_write::detail::temporary_name(name, ::getpid(), attempt);
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            const int error = errno;
            if (error == EEXIST) continue;
            if (refuses_new_files(error)) {
                refused = error;
                return {};
            }
            fail_write(shown, error);
        }
        lock_exclusive(fd.get(), shown);
        // A sweep may have taken the file for a leftover before it was locked: then it is gone.
        if (names_open_file(temporary, fd.get())) return {std::move(fd), std::move(temporary)};
    }
    fail_write(shown, EEXIST);
}

// A temporary file in `dir`, written, flushed, named and locked by this writer.
struct Temporary {
    UniqueFd fd;
    fs::path name;
    int refused = 0;  // the errno of a folder that takes no new file from this writer; then no file
};

Temporary write_temporary(const fs::path& dir, std::string_view name, std::string_view content, const Kept& kept,
                          const fs::path& shown) {
    // An unnamed file needs a name only for the rename; where it cannot have one, a named
    // temporary file is written instead.
    std::optional<mode_t> created_mode;
    if (UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)); fd) {
        lock_exclusive(fd.get(), shown);
        struct stat created {};
        if (::fstat(fd.get(), &created) != 0) fail_write(shown, errno);
        // Made as a plain open makes a file: that is a new file's mode.
        created_mode = created.st_mode & 07777;
        if (const int error = fill(fd.get(), content, kept.mode.value_or(*created_mode), kept))
            fail_write(shown, error);
        if (auto named = link_unnamed(fd.get(), dir, name, shown)) return {std::move(fd), std::move(*named)};
    } else if (const int error = errno; refuses_new_files(error)) {
        return {{}, {}, error};
    } else if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
        fail_write(shown, error);
    }
    Temporary temporary;
    std::tie(temporary.fd, temporary.name) = create_named(dir, name, shown, temporary.refused);
    if (temporary.refused != 0) return temporary;
    const mode_t mode = kept.mode ? *kept.mode : created_mode ? *created_mode : plain_create_mode();
    if (const int error = fill(temporary.fd.get(), content, mode, kept)) {
        ::unlink(temporary.name.c_str());
        fail_write(shown, error);
    }
    return temporary;
}

// Rewrites the regular file open as `fd` in place, its new length reserved first so that a full
// disk fails before a byte changes. Where the file system cannot reserve, the file is written as
// a plain write would write it. 0, or the errno of the failure.
int rewrite_in_place(int fd, std::string_view content) {
    if (!content.empty()) {
        while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0) {
            if (errno == EINTR) continue;
            if (errno == EOPNOTSUPP || errno == ENOSYS) break;
            return errno;
        }
    }
    if (const int error = write_all(fd, content, off_t{0})) return error;
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Replaces the regular file `target` (the path without links of the file open as `file`,
// described by `existing`) by a temporary file; in place where no temporary file can take its
// place.
UniqueFd replace_existing(const fs::path& shown, const fs::path& target, UniqueFd file, const struct stat& existing,
                          std::string_view content) {
    const fs::path dir = target.parent_path();
    const std::string name = target.filename().string();
    file_write::detail::sweep_abandoned(dir, name);
    const Kept kept{existing.st_mode & 07777, std::pair{existing.st_uid, existing.st_gid}};
    Temporary temporary = write_temporary(dir, name, content, kept, shown);
    if (temporary.refused == 0) {
        if (::rename(temporary.name.c_str(), target.c_str()) == 0) {
            ::flock(temporary.fd.get(), LOCK_UN);
            if (const int error = fsync_folder(dir)) fail_write(shown, error);
            return std::move(temporary.fd);
        }
        const int error = errno;
        ::unlink(temporary.name.c_str());
        // Another user's file in a sticky folder, or a file mounted on its own.
        if (error != EPERM && error != EACCES && error != EBUSY) fail_write(shown, error);
    }
    if (const int error = rewrite_in_place(file.get(), content)) fail_write(shown, error);
    return file;
}

// Writes the file `path`, which does not exist and is no link, by a temporary file renamed into
// place, after creating its missing folders.
UniqueFd write_new(const fs::path& path, std::string_view content) {
    const fs::path parent = path.parent_path();
    create_folders(parent);
    const fs::path dir = parent.empty() ? fs::path(".") : parent;
    const std::string name = path.filename().string();
    file_write::detail::sweep_abandoned(dir, name);
    Temporary temporary = write_temporary(dir, name, content, {}, path);
    if (temporary.refused != 0) fail_write(path, temporary.refused);
    if (::rename(temporary.name.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.name.c_str());
        fail_write(path, error);
    }
    ::flock(temporary.fd.get(), LOCK_UN);
    if (const int error = fsync_folder(dir)) fail_write(path, error);
    return std::move(temporary.fd);
}

[[noreturn]] void fail_follow(const fs::path& path, int error) {
    throw OSError("Cannot follow " + path.string() + ": " + errno_text(error));
}

// The end of the chain of links that starts at `path`, which names nothing: `path` itself when it
// is no link, else the path the last link's text names (relative texts from the link's folder).
// None when something exists there after all (made meanwhile).
std::optional<fs::path> missing_end(const fs::path& path) {
    fs::path current = path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return current;
        if (!S_ISLNK(st.st_mode)) return std::nullopt;
        std::string text(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
        if (length < 0) {
            if (errno == EINVAL) return std::nullopt;  // no longer a link
            fail_follow(path, errno);
        }
        text.resize(static_cast<std::size_t>(length));
        const fs::path next(std::move(text));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    fail_follow(path, ELOOP);
}

// Takes the flock of `fd`; with a deadline, tries again until then. False when another holds it.
bool take_flock(int fd, const std::optional<steady_clock::time_point>& deadline, const fs::path& shown) {
    for (;;) {
        if (::flock(fd, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return true;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK || !deadline) fail_lock(shown, error);
        const auto now = steady_clock::now();
        if (now >= *deadline) return false;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(LOCK_POLL_INTERVAL, *deadline - now));
    }
}

// Opens the lock file read-only and never through a link, creating it when missing.
UniqueFd open_lock_file(const fs::path& lock_file) {
    for (int attempt = 0; attempt < MAX_LOOKUP_ATTEMPTS; ++attempt) {
        UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd) return fd;
        if (errno != ENOENT) fail_lock(lock_file, errno);
        fd.reset(::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
        if (fd) return fd;
        if (errno != EEXIST) fail_lock(lock_file, errno);
    }
    fail_lock(lock_file, EAGAIN);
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

void create_folders(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path current = dir; !current.empty();) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) fail_create(current, EEXIST);
            break;
        }
        if (errno != ENOENT) fail_create(current, errno);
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
            fail_create(folder, error);
        }
        if (const int error = fsync_folder(folder.parent_path())) fail_create(folder, error);
    }
}

bool names_open_file(const fs::path& path, int fd) {
    struct stat open_file {};
    return ::fstat(fd, &open_file) == 0 && names(path, open_file);
}

fs::path write_target(const fs::path& path) {
    for (int attempt = 0; attempt < MAX_LOOKUP_ATTEMPTS; ++attempt) {
        if (const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC)); fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) fail_follow(path, errno);
            if (auto found = path_of(fd.get(), st, path)) return std::move(*found);
            continue;
        }
        if (errno != ENOENT) fail_follow(path, errno);
        const std::optional<fs::path> end = missing_end(path);
        if (!end) continue;
        const fs::path parent = end->parent_path().empty() ? fs::path(".") : end->parent_path();
        const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0) return *end;
        if (auto found = path_of(dir.get(), st, parent)) return *found / end->filename();
        return *end;
    }
    fail_follow(path, EAGAIN);
}

UniqueFd replace_file(const fs::path& path, std::string_view content) {
    // The kernel opens the file first, as a plain write would (without truncating it), so its
    // permission checks and its rules for following links decide; the file it opened is then
    // the one replaced. O_NONBLOCK keeps a FIFO without a reader from blocking the open.
    constexpr int PROBE = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < MAX_LOOKUP_ATTEMPTS; ++attempt) {
        UniqueFd file(::open(path.c_str(), PROBE));
        bool created = false;
        if (!file) {
            if (errno != ENOENT) fail_write(path, errno);
            struct stat link {};
            if (::lstat(path.c_str(), &link) != 0) {
                if (errno != ENOENT) fail_write(path, errno);
                return write_new(path, content);
            }
            if (!S_ISLNK(link.st_mode)) continue;  // made meanwhile
            // A dangling link: the kernel decides whether and where its target is created.
            file.reset(::open(path.c_str(), PROBE | O_CREAT, 0666));
            if (!file) fail_write(path, errno);
            created = true;
        }
        struct stat existing {};
        if (::fstat(file.get(), &existing) != 0) fail_write(path, errno);
        if (!S_ISREG(existing.st_mode)) {
            // A FIFO or a device takes the content as a plain write gives it, without waiting.
            if (const int error = write_all(file.get(), content)) fail_write(path, error);
            return file;
        }
        const std::optional<fs::path> target = path_of(file.get(), existing, path);
        if (!target) continue;
        try {
            return replace_existing(path, *target, std::move(file), existing, content);
        } catch (const OSError&) {
            // A failed write leaves no empty file of its own making behind.
            struct stat now {};
            if (created && ::lstat(target->c_str(), &now) == 0 && same_inode(now, existing) && now.st_size == 0)
                ::unlink(target->c_str());
            throw;
        }
    }
    fail_write(path, EAGAIN);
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

AdvisoryLock::AdvisoryLock(const fs::path& lock_file, Removal removal) {
    *this = std::move(*try_until(lock_file, steady_clock::time_point::max(), removal));
}

std::optional<AdvisoryLock> AdvisoryLock::try_until(const fs::path& lock_file, steady_clock::time_point deadline,
                                                    Removal removal) {
    std::optional<steady_clock::time_point> limit;
    if (deadline != steady_clock::time_point::max()) limit = deadline;
    for (int attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
        AdvisoryLock lock;
        lock.fd_ = open_lock_file(lock_file);
        if (!take_flock(lock.fd_.get(), limit, lock_file)) return std::nullopt;
        // The holder before may have removed the file on release: a new one is the lock now.
        if (!names_open_file(lock_file, lock.fd_.get())) continue;
        if (removal == Removal::remove_file) lock.removed_on_release_ = lock_file;
        return lock;
    }
    fail_lock(lock_file, EAGAIN);
}

AdvisoryLock::~AdvisoryLock() {
    if (!fd_ || removed_on_release_.empty()) return;
    if (names_open_file(removed_on_release_, fd_.get())) ::unlink(removed_on_release_.c_str());
}

}  // namespace norvane::support

namespace norvane::support::file_write::detail {

std::string temporary_name(std::string_view target_name, pid_t pid, int attempt) {
    std::string name;
    name.reserve(target_name.size() + 32);
    name += '.';
    name += target_name;
    for (const std::string& part : {std::to_string(pid), std::to_string(attempt), std::string("tmp")}) {
        name += '.';
        name += part;
    }
    return name;
}

void sweep_abandoned(const fs::path& dir, std::string_view target_name) {
    std::string prefix(1, '.');
    prefix += target_name;
    prefix += '.';
    constexpr std::string_view suffix = ".tmp";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        // "<pid>.<attempt>" between the two.
        const std::string_view middle =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        const auto dot = middle.find('.');
        if (dot == 0 || dot == std::string_view::npos || dot + 1 == middle.size() ||
            middle.find_first_not_of("0123456789.") != std::string_view::npos ||
            middle.find('.', dot + 1) != std::string_view::npos)
            continue;
        // A writer holds an flock on its temporary file until the rename; a file nobody holds is a
        // leftover, whatever its pid says (pids are reused and differ between namespaces).
        const fs::path& candidate = it->path();
        const UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (names(candidate, held)) ::unlink(candidate.c_str());
    }
}

}  // namespace norvane::support::file_write::detail
