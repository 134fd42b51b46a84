#pragma once
// Whole-file replacement that survives full disks, kills and crashes, and an advisory lock
// between processes for read-change-write cycles.
//
// replace_file writes the new content to a temporary file in the target's folder, flushes it to
// disk, renames it over the target and flushes the folder. Readers see the old or the new content,
// never a mix. The temporary file is unnamed (O_TMPFILE) where the file system allows it and gets
// a name, ".<name>.<pid>.<n>.tmp", only for the instant before the rename; a named temporary file
// whose writer is no longer running is removed by the next replacement in that folder.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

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

// The file that `path` names once symbolic links in its last component are followed (relative
// targets from the link's folder); `path` itself when it is no link. The target need not exist.
// Throws OSError for a loop of links.
std::filesystem::path link_target(const std::filesystem::path& path);

// Replaces the file `path` (through symbolic links, which stay) with `content`, creating missing
// parent folders. An existing file keeps its permission bits. On any failure the old file stays
// as it was, no temporary file is left, and OSError is thrown: "Cannot write <path>: <reason>"
// (or "Cannot create <folder>: <reason>"). A failure to flush the folder after the rename is
// reported the same way although the new content is then in place. Returns the new file, open.
UniqueFd replace_file(const std::filesystem::path& path, std::string_view content);

// A file held open together with its identity, size and times at the moment it was pinned. While
// it is held its inode cannot be reused, so `still_at` tells exactly whether a path still names
// that file, unchanged since.
class PinnedFile {
public:
    PinnedFile() = default;
    // Takes `fd` over; throws OSError when it cannot be examined.
    explicit PinnedFile(UniqueFd fd);

    bool still_at(const std::filesystem::path& path) const;

private:
    UniqueFd fd_;
    struct stat stat_ {};
};

// An exclusive advisory lock (flock) on the file `lock_file`, created when missing (with its
// folder) and never removed; an existing folder serves as well. Held until destruction; a process that dies releases
// it. Blocks while another open file description holds it; not re-entrant across descriptors. Throws OSError when the
// lock file cannot be created or locked.
class AdvisoryLock {
public:
    explicit AdvisoryLock(const std::filesystem::path& lock_file);
    AdvisoryLock(const AdvisoryLock&) = delete;
    AdvisoryLock& operator=(const AdvisoryLock&) = delete;

private:
    UniqueFd fd_;
};

}  // namespace norvane::support

namespace norvane::support::file_write::detail {

// The temporary-file name of a writer of `target_name`: ".<name>.<pid>.<attempt>.tmp".
std::string temporary_name(std::string_view target_name, pid_t pid, int attempt);

// Removes from `dir` the named temporary files of `target_name` whose writer process is gone.
void sweep_abandoned(const std::filesystem::path& dir, std::string_view target_name);

}  // namespace norvane::support::file_write::detail
