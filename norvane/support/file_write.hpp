#pragma once
// Whole-file replacement that survives full disks, kills and crashes, and advisory locks between
// processes for read-change-write cycles.
//
// replace_file keeps every promise of a plain open-for-writing: the kernel opens the path first,
// so write protection and the kernel's rules for following links apply unchanged, and only then is
// the file it opened replaced: the new content goes to a temporary file in that file's folder, is
// flushed to disk, renamed over the file, and the folder is flushed. Readers see the old or the
// new content, never a mix. The temporary file is unnamed (O_TMPFILE) where the file system allows
// it and gets a name, ".<name>.<pid>.<n>.tmp", only for the instant before the rename. A writer
// holds an flock on its temporary file from before it has a name until the rename; a named
// temporary file nobody holds is a leftover of a writer that died, and the next replacement in
// that folder removes it.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvane::support {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Creates the folder `dir` and its missing ancestors, as a plain "make folders" would, and flushes
// the parent of each folder it creates so that the new folders survive a crash. An existing folder
// is no error; a folder name taken by anything else (a file, a dangling link) is. Throws OSError
// "Cannot create <folder>: <reason>".
void create_folders(const std::filesystem::path& dir);

// Whether `path` itself (a link not followed) names the file open as `fd`: the same device and
// inode. False when either cannot be examined.
bool names_open_file(const std::filesystem::path& path, int fd);

// The file that a write to `path` reaches. When `path` names an existing file (through links,
// followed by the kernel with its own rules), that file's path without links. When it names
// nothing: `path` itself, or for a dangling link the path its link text names (each link of a
// chain read in turn; the kernel refused none of them), with the folder part resolved when it
// exists. Throws OSError "Cannot follow <path>: <reason>" where the kernel refuses to follow a link
// (a loop, a protected link in a sticky folder).
std::filesystem::path write_target(const std::filesystem::path& path);

// Replaces the content of the file `path` with `content`, as opening it for writing would, but
// whole. Missing folders of `path` itself are created (create_folders); a link is followed only
// where the kernel follows it, stays a link, and a dangling one creates its target as a plain open
// would (never its folders: a missing one fails with FileNotFoundError). A new file gets the mode
// a plain open gives (0666 less the umask); an existing one keeps its mode and, where the writer
// may set them, its owner and group. Where no temporary file can be made beside the file (a folder
// the writer may not write, a sticky folder, a mount point), the file is rewritten in place after
// its new length is reserved (fallocate, where the file system offers it), so that a full disk
// fails before a byte changes. A FIFO or device is written through like a plain write, never
// waiting: a write that would block fails. On any failure the old file stays as it was, no
// temporary file is left, and OSError (FileNotFoundError for a missing folder) is thrown: "Cannot
// write <path>: <reason>" or "Cannot create <folder>: <reason>". A failure to flush the folder
// after the rename is reported the same way although the new content is then in place. Returns
// the new file, open.
UniqueFd replace_file(const std::filesystem::path& path, std::string_view content);

// A file held open together with its identity, size and times when it was pinned, and the moment
// it was pinned. While it is held its inode cannot be reused. `still_at` tells whether a path
// still names that file, unchanged since: the identity, size and times must match, and both times
// must lie safely before the moment of pinning, since a change within the same tick of the file
// system's clock (a second on some file systems, a clock tick of the kernel on others) leaves them
// as they were.
class PinnedFile {
public:
    using Clock = std::chrono::system_clock;

    PinnedFile() = default;
    // Takes `fd` over; throws OSError when it cannot be examined. Pin before reading: `read_at`
    // is the moment the content was taken, which is now unless the caller knows better.
    explicit PinnedFile(UniqueFd fd, Clock::time_point read_at = Clock::now());

    int get() const { return fd_.get(); }
    const struct stat& status() const { return stat_; }
    bool still_at(const std::filesystem::path& path) const;

private:
    UniqueFd fd_;
    struct stat stat_ {};
    Clock::time_point read_at_;
};

// An exclusive advisory lock (flock) on the lock file `lock_file`. The lock file is opened
// read-only (an flock needs no more) and never through a link; a missing one is created (mode 0666
// less the umask) without following a link either. An existing folder at `lock_file` serves as a
// lock file too. A lock file whose folder does not exist fails with FileNotFoundError: no folder
// is created. After the flock is taken the path must still name the locked file (else the lock
// file is opened again), so a lock file that its holder removes on release (Removal::remove_file)
// serves as well. Held until destruction; a process that dies releases it. Not re-entrant across
// descriptors. Throws OSError "Cannot lock <path>: <reason>".
class AdvisoryLock {
public:
    enum class Removal { keep_file, remove_file };

    // Waits as long as another holds the lock.
    explicit AdvisoryLock(const std::filesystem::path& lock_file, Removal removal = Removal::keep_file);
    AdvisoryLock(AdvisoryLock&&) = default;
    AdvisoryLock& operator=(AdvisoryLock&&) = default;
    AdvisoryLock(const AdvisoryLock&) = delete;
    AdvisoryLock& operator=(const AdvisoryLock&) = delete;
    // With Removal::remove_file, removes the lock file while still holding it.
    ~AdvisoryLock();

    // Waits no longer than until `deadline` (the first attempt is always made); none when another
    // still holds the lock then.
    static std::optional<AdvisoryLock> try_until(const std::filesystem::path& lock_file,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 Removal removal = Removal::keep_file);

private:
    AdvisoryLock() = default;

    UniqueFd fd_;
    std::filesystem::path removed_on_release_;
};

}  // namespace norvane::support

namespace norvane::support::file_write::detail {

// The temporary-file name of a writer of `target_name`: ".<name>.<pid>.<attempt>.tmp".
std::string temporary_name(std::string_view target_name, pid_t pid, int attempt);

// Removes from `dir` the named temporary files of `target_name` that no writer holds (their flock
// can be taken at once). Links, FIFOs and other files that are not regular are left alone.
void sweep_abandoned(const std::filesystem::path& dir, std::string_view target_name);

}  // namespace norvane::support::file_write::detail
