#pragma once
// Whole-file replacement that survives full disks, kills and crashes.
//
// replace_file lets the kernel open the path for writing first, so that its permission checks and
// its rules for following links decide, and only then replaces the file it opened. The folder
// that holds that file is opened once and checked to hold it; every later step works inside that
// folder: the new content goes to a temporary file there, is flushed to disk and renamed over the
// file (a new file: linked to its name), and the folder is flushed. Readers see the old or the
// new content, never a mix.
//
// What the folder offers is decided before any content is written, so that the content is
// written once: the temporary file is unnamed (O_TMPFILE) where the file system offers such files
// and they can be linked once filled (not on FUSE, whose servers may make them and then refuse to
// link them, and not without /proc, which gives the path to link them by); a new file is then
// linked straight to its name, and an existing one's temporary file gets a name to be renamed by.
// Elsewhere the temporary file is named ".<name>.<random>.tmp" from the start by an exclusive
// open. Only a file system that makes unnamed files and then refuses to link them, other than
// FUSE, has the content written again. A temporary file that replaces an existing one is private
// (mode 0600) until it is filled. A writer takes an flock on its temporary file before the file
// gets a name (an unnamed file) or right after (a named one) and holds it until the rename or
// link; a temporary file nobody holds is a leftover of a writer that died, and the next
// replacement of that name removes it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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
// the parent of each folder it creates (where the writer may open it) so that the new folders
// survive a crash. An existing folder is no error; a folder name taken by anything else (a file, a
// dangling link) is. Throws OSError "Cannot create <folder>: <reason>".
void create_folders(const std::filesystem::path& dir);

// Whether two statuses describe one file: the same device and inode.
bool same_inode(const struct stat& a, const struct stat& b);

// Whether `path` itself (a link not followed; relative to the folder open as `folder`) names the
// file open as `fd`. False when either cannot be examined.
bool names_open_file(const std::filesystem::path& path, int fd, int folder = AT_FDCWD);

// Opens the existing file `name` in the folder open as `folder` (AT_FDCWD: `name` is a path) for
// an flock: for reading and writing where the writer may (an exclusive flock on a network file
// system needs a file open for writing), read-only where writing is refused or for a folder; never
// through a link, never waiting for a FIFO's writer. Nothing open when it does not exist; any
// other failure throws its errno (std::system_error).
UniqueFd open_for_flock(int folder, const std::string& name);

// Whether `path`, its links followed, reaches the file open as `fd`. False when either cannot be
// examined.
bool reaches_open_file(const std::filesystem::path& path, int fd);

// A file's place: the folder that holds it, open, and its name there.
struct FolderEntry {
    UniqueFd folder;              // open for reading where the writer may read it, else only as a place (O_PATH)
    bool listable = false;        // whether `folder` is open for reading: it can be listed and flushed
    std::string name;             // one name, no slash
    std::filesystem::path shown;  // the folder as the path and link texts spell it, for messages

    // Whether `name` in `folder` (a link not followed) is the file that `st` describes.
    bool holds(const struct stat& st) const;
    // Whether `other` is the same name in the same folder.
    bool same_place(const FolderEntry& other) const;
    // Whether `other` is in the same folder.
    bool same_folder(const FolderEntry& other) const;
};

// Where a write to `path` puts its content: the folder holding the file that the kernel opens for
// it (links followed as the kernel follows them, each link text read from the folder that holds
// the link) and the file's name there; for a dangling link, the place of the file a write would
// create. No absolute path is formed, so paths longer than PATH_MAX work as they do for a plain
// open. Throws OSError "Cannot follow <path>: <reason>" (FileNotFoundError for a missing folder)
// where the kernel refuses to follow a link (a loop, a protected link in a sticky folder).
FolderEntry locate_write_target(const std::filesystem::path& path);

// Replaces the content of the file `path` with `content`, as opening it for writing would, but
// whole. Missing folders of `path` itself are created (create_folders); a link is followed only
// where the kernel follows it, stays a link, and a dangling one gets its target made (never its
// folders: a missing one fails with FileNotFoundError). A new file gets the mode a plain open
// would give it there (the umask, or the folder's default ACL, decides); an existing one keeps its
// mode and, where the writer may set them, its owner and group; where it cannot keep them, the
// set-user-id and set-group-id bits are cleared, as a plain write clears them. A new file appears
// whole: the filled temporary file is linked to the name, and a file that appears there meanwhile
// is never replaced (the write starts again and the kernel's open decides). Only where the file
// system refuses links is a new name first made empty by an exclusive open, as a plain open makes
// it, and then replaced like an existing file.
//
// Where no temporary file can be made beside the file or renamed over it (a folder the writer may
// not write, a sticky folder, a mount point, a file system without renames), the file is rewritten
// in place: the write is refused first if the process's file-size limit is below the new length,
// and the new length is reserved (fallocate, where the file system offers it) so that a full disk
// fails before a byte changes. A reservation is no guarantee on copy-on-write file systems, and a
// failure or a kill part way through such a rewrite can leave old and new bytes mixed, or the file
// cut short or longer than either. A FIFO or device is written through like a plain write, never
// waiting: a write that would block fails.
//
// Right before the rename the name is checked to still hold the file the kernel opened. Where
// another file took it meanwhile, the kernel opens the path again, as a new write would: a file it
// refuses is left as it is and the write fails as a plain open fails; a regular file in the same
// folder is replaced instead, the temporary file taking on its mode and owner without being
// written again; anything else starts the write again. Someone who may change the folder and puts
// a different file at the name in the instant between the last check and the rename has that file
// replaced.
//
// Otherwise, on any failure the old file stays as it was, no temporary file is left, a new name
// this write made and left empty is removed, and OSError (FileNotFoundError for a missing folder)
// is thrown: "Cannot write <path>: <reason>" or "Cannot create <folder>: <reason>". A failure to
// flush the folder after the rename is reported the same way although the new content is then in
// place; a folder the writer may not open for reading is not flushed. Returns the new file, open
// for examining it (only as a place, O_PATH, where a named temporary file became a new file).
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

}  // namespace norvane::support

namespace norvane::support::file_write::detail {

// A temporary-file name of `target_name`: ".<name>.<nonce as 16 hexadecimal digits>.tmp", with
// <name> cut short (at a character boundary) where the whole would outgrow NAME_MAX.
std::string temporary_name(std::string_view target_name, std::uint64_t nonce);

// Removes from the folder open as `folder` the named temporary files of `target_name` that no
// writer holds (their flock can be taken at once), each closed before it is removed. Links, FIFOs
// and other files that are not regular are left alone.
void sweep_abandoned(int folder, std::string_view target_name);

}  // namespace norvane::support::file_write::detail
