#pragma once
// Advisory locks between processes (flock) for read-change-write cycles.
//
// Lock files are opened for reading and writing where the writer may (on a network file system an
// exclusive flock needs a file open for writing), read-only where writing is refused, never
// through a link and never waiting for a FIFO's writer.

#include "norvane/support/file_write.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace norvane::support {

// An exclusive advisory lock, held until destruction; a process that dies releases it. Not
// re-entrant across descriptors. A lock is awaited until a deadline: the first attempt is always
// made, and nothing is returned when another process still holds the lock then.
class AdvisoryLock {
public:
    // Locks the lock file `name` in the folder open as `folder` (AT_FDCWD: `name` is a path of its
    // own); `shown` names it in messages. A missing lock file is created (mode 0666 less the
    // umask), never through a link; a missing folder fails with FileNotFoundError, as no folder is
    // created. An existing folder serves as a lock file too. After the flock is taken the name must
    // still name the locked file, else the lock file there now is locked, so that a lock file
    // removed meanwhile never leaves two holders. Throws OSError "Cannot lock <shown>: <reason>"
    // when the file cannot be locked at all.
    static std::optional<AdvisoryLock> take(int folder, const std::string& name, const std::filesystem::path& shown,
                                            std::chrono::steady_clock::time_point deadline);
    static std::optional<AdvisoryLock> take(const std::filesystem::path& lock_file,
                                            std::chrono::steady_clock::time_point deadline);

    // Locks the existing regular file `file` itself, opened for writing as a write to it opens it
    // (links followed as the kernel follows them). A file replaced while the lock is awaited is
    // locked anew: once held, `file` still reaches the locked file. Throws OSError "Cannot lock
    // <file>: <reason>" (FileNotFoundError when nothing is there).
    static std::optional<AdvisoryLock> file_itself(const std::filesystem::path& file,
                                                   std::chrono::steady_clock::time_point deadline);

    // The locked file, open.
    int get() const { return fd_.get(); }

private:
    explicit AdvisoryLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

// Opens the lock file `name` in the folder open as `folder` (AT_FDCWD: a path) for an flock, as
// described above, without creating it; nothing open when it does not exist. Throws OSError
// "Cannot lock <shown>: <reason>".
UniqueFd open_for_locking(int folder, const std::string& name, const std::filesystem::path& shown);

// The kind of an flock: exclusive for a writer, shared for readers (a shared flock needs no write
// access to the file).
enum class LockKind { exclusive, shared };

// The moment `seconds` after `start`: a time-out too large to count, or not a number, never comes,
// and one of zero or less has come at the start.
std::chrono::steady_clock::time_point deadline_after(
    double seconds, std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

// Takes an flock of `kind` on `fd`, trying again until `deadline` (the first attempt is always
// made); false when another still holds a conflicting one then. Throws OSError "Cannot lock
// <shown>: <reason>" when the file cannot be locked at all (a file system without flocks).
bool lock_until(int fd, std::chrono::steady_clock::time_point deadline, const std::filesystem::path& shown,
                LockKind kind = LockKind::exclusive);

}  // namespace norvane::support
