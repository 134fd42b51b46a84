#include "norvane/support/file_write.hpp"

#include "norvane/support/errors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace norvane::support {

namespace fs = std::filesystem;

// Each step below throws the errno of a failed system call (throw_errno); the public operations
// name the failure with their own verb and path.
namespace {

// Links followed before a chain counts as a loop, as the kernel does.
constexpr int MAX_LINK_HOPS = 40;
// Times replace_file starts again when the file moved, vanished or appeared while it was written.
constexpr int MAX_WRITE_ATTEMPTS = 8;
// Times a filled temporary file is checked against the file at the name again when another file
// took the name in the same folder meanwhile.
constexpr int MAX_CHECK_ATTEMPTS = 8;
// Times locate_write_target looks again when the path changed while it was followed.
constexpr int MAX_LOCATE_ATTEMPTS = 8;
// Random names tried for a temporary file before giving up: only a planted or colliding name is
// skipped.
constexpr int MAX_NAME_ATTEMPTS = 100;
// How long before the moment a file was pinned its times must lie for it to count as settled:
// beyond the two-second steps of the coarsest file systems and the lag of the kernel's clock.
constexpr std::chrono::seconds SETTLED_AFTER{3};
// The random part of a temporary file's name, in hexadecimal digits.
constexpr std::size_t NONCE_DIGITS = 16;
// What a temporary file's name adds to the target's: a dot before it, a dot and the random part
// after it, and ".tmp".
constexpr std::size_t TEMPORARY_NAME_EXTRA = 1 + 1 + NONCE_DIGITS + 4;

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

// Whether the entry `name` of `folder` itself (a link not followed) is the file `st` describes.
bool entry_is(int folder, const char* name, const struct stat& st) {
    struct stat now {};
    return ::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, st);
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

// The text of the link `name` in `folder`; none when no link is there any more.
std::optional<fs::path> read_link(int folder, const std::string& name) {
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (length < 0) {
        if (errno == EINVAL || errno == ENOENT) return std::nullopt;
        throw_errno(errno);
    }
    if (static_cast<std::size_t>(length) >= text.size()) throw_errno(ENAMETOOLONG);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The place a write to `path` reaches: links at the end of `path` are followed one by one, each
// link text from the folder that holds the link. None when a link changed into something else
// while it was followed.
std::optional<FolderEntry> walk_to_target(const fs::path& path) {
    FolderEntry entry = place_of(AT_FDCWD, path);
    for (int hop = 0;; ++hop) {
        const std::optional<struct stat> st = entry_status(entry.folder.get(), entry.name);
        if (!st || !S_ISLNK(st->st_mode)) return entry;
        if (hop == MAX_LINK_HOPS) throw_errno(ELOOP);
        const std::optional<fs::path> text = read_link(entry.folder.get(), entry.name);
        if (!text) return std::nullopt;
        FolderEntry next = place_of(text->is_absolute() ? AT_FDCWD : entry.folder.get(), *text);
        next.shown = text->is_absolute() ? text->parent_path() : (entry.shown / text->parent_path()).lexically_normal();
        entry = std::move(next);
    }
}

// The place of what the kernel reached for `path`: the file `reached` describes, or nothing (none
// given). None when the path changed between the kernel's lookup and the walk.
std::optional<FolderEntry> place_reached(const fs::path& path, const struct stat* reached) {
    std::optional<FolderEntry> entry = walk_to_target(path);
    if (!entry) return std::nullopt;
    const bool agrees = reached != nullptr ? entry->holds(*reached) : !entry_status(entry->folder.get(), entry->name);
    if (!agrees) return std::nullopt;
    return entry;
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

// A folder that takes no new file from this writer.
bool refuses_new_files(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// ---- the temporary file --------------------------------------------------------------------------

// The mode a new file is asked for, as a plain open asks: the umask or a default ACL takes from it.
constexpr mode_t NEW_FILE_MODE = 0666;
// The mode of a temporary file that replaces an existing one until it is filled: private.
constexpr mode_t PRIVATE_MODE = 0600;

// What the replacement keeps of the file it replaces; a new file has none of it.
struct Kept {
    std::optional<mode_t> mode;
    std::optional<std::pair<uid_t, gid_t>> owner;

    bool operator==(const Kept&) const = default;
};

// What a replacement keeps of the existing file `st` describes: its mode and owner.
Kept kept_of(const struct stat& st) { return {st.st_mode & 07777, std::pair{st.st_uid, st.st_gid}}; }

// What the folder offers one write, learned as the write goes: what an attempt found refused is
// not tried again by the next.
struct Offers {
    bool unnamed_files = true;  // unnamed files (O_TMPFILE) that can be linked to a name
    bool links = true;          // hard links
};

// A temporary file in the target's folder, held (flock) while it is one: unnamed until it is
// filled, or named (".<name>.<random>.tmp") from the start. Unless it takes the target's place it
// is removed on destruction, closed first: a FUSE file system without hard_remove cannot remove a
// file that is still open.
struct Temporary {
    explicit Temporary(int in) : folder(in) {}
    Temporary(Temporary&& other) noexcept
        : folder(other.folder), fd(std::move(other.fd)), name(std::exchange(other.name, {})) {}
    Temporary& operator=(Temporary&&) = delete;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() { discard(); }

    void discard() noexcept {
        fd.reset();
        if (!name.empty()) (void)::unlinkat(folder, name.c_str(), 0);
        name.clear();
    }

    int folder;  // the target's folder, open
    UniqueFd fd;
    std::string name;  // empty while the file has none of its own
};

// Random bits for a temporary file's name, so that no other user can plant the names a writer
// will try.
std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    if (restarting([&] { return ::getrandom(&value, sizeof value, 0); }) == static_cast<ssize_t>(sizeof value))
        return value;
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

// Gives a temporary file of `target_name` a fresh random name through `make` (which makes that
// name and returns 0, or returns the errno of its failure), skipping names taken already; 0 once
// `name` is made, else the errno of the refusal and `name` empty.
template <class Make>
int claim_name(std::string_view target_name, std::string& name, Make make) {
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        name = file_write::detail::temporary_name(target_name, random_nonce());
        const int error = make(name);
        if (error == 0) return 0;
        name.clear();
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Holds a temporary file against the sweep of another writer. Where the file system has no locks
// the sweep cannot take them either and leaves the file alone.
void hold(int fd) {
    restarting([&] { return ::flock(fd, LOCK_EX); });
}

// A file system that refuses hard links.
bool refuses_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == EXDEV || error == ENOSYS; }

// An unnamed file, held, where the folder offers unnamed files that can be linked to a name once
// filled; none elsewhere. A FUSE server may make unnamed files and then refuse to link them, and
// without /proc an unnamed file has no path to link it by: there a named file serves, which a
// refused link or rename never makes write again, except for a rewrite in place. An unnamed file
// is filled before it gets a name, so that its flush carries no change of the folder.
std::optional<Temporary> create_unnamed(const FolderEntry& entry, mode_t mode) {
    if (struct statfs fs_info{}; ::fstatfs(entry.folder.get(), &fs_info) == 0 && fs_info.f_type == FUSE_SUPER_MAGIC)
        return std::nullopt;
    Temporary temporary(entry.folder.get());
    temporary.fd.reset(::openat(entry.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!temporary.fd) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || refuses_new_files(errno)) return std::nullopt;
        throw_errno(errno);
    }
    if (::faccessat(AT_FDCWD, descriptor_link(temporary.fd.get()).c_str(), F_OK, 0) != 0) return std::nullopt;
    hold(temporary.fd.get());
    return temporary;
}

// Links the unnamed file open as `fd` at `name` in the folder; 0, or the errno of the failure.
int link_unnamed(int fd, const FolderEntry& entry, const std::string& name) {
    return ::linkat(AT_FDCWD, descriptor_link(fd).c_str(), entry.folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
}

// A new temporary file in the folder, empty and held, asked for with `mode` as a plain open asks:
// unnamed where `offers` has such files, else named by an exclusive open and held right after.
// None where the folder takes no new file from this writer.
std::optional<Temporary> create_temporary(const FolderEntry& entry, mode_t mode, Offers& offers) {
    if (offers.unnamed_files) {
        if (std::optional<Temporary> unnamed = create_unnamed(entry, mode)) return unnamed;
        offers.unnamed_files = false;
    }
    Temporary temporary(entry.folder.get());
    const int error = claim_name(entry.name, temporary.name, [&](const std::string& name) {
        temporary.fd.reset(
            ::openat(entry.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return temporary.fd ? 0 : errno;
    });
    if (error != 0) {
        if (refuses_new_files(error)) return std::nullopt;
        throw_errno(error);
    }
    hold(temporary.fd.get());
    return temporary;
}

// After an unnamed file was refused a name (`error`): the write starts again with named files, and
// without links where the file system refused the link itself. Any other failure is thrown.
void learn_refusal(int error, Offers& offers) {
    if (refuses_links(error))
        offers.links = false;
    else if (error != ENOENT && error != EACCES)
        throw_errno(error);
    offers.unnamed_files = false;
}

// Gives the temporary file the owner and group it keeps, where the writer may; whether both are
// kept.
bool keep_owner(int fd, const std::pair<uid_t, gid_t>& owner) {
    // Root keeps another user's file theirs; others keep at least the group where they may.
    if (::fchown(fd, owner.first, owner.second) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), owner.second);
    const struct stat now = status_of(fd);
    return now.st_uid == owner.first && now.st_gid == owner.second;
}

// Gives the file open as `fd` the owner and mode it keeps.
void keep(int fd, const Kept& kept) {
    if (!kept.mode) return;
    mode_t mode = *kept.mode;
    // A file that changes hands keeps no set-id bits, as a plain write by another clears them.
    if (kept.owner && !keep_owner(fd, *kept.owner)) mode &= ~mode_t{S_ISUID | S_ISGID};
    // After the owner: a change of owner clears the set-id bits.
    checked(::fchmod(fd, mode));
}

// Writes and flushes the content and gives the file the owner and mode it keeps.
void fill(const Temporary& temporary, std::string_view content, const Kept& kept) {
    write_all(temporary.fd.get(), content);
    keep(temporary.fd.get(), kept);
    checked(::fsync(temporary.fd.get()));
}

// A temporary file (create_temporary) filled with the content, flushed, with the owner and mode it
// keeps; none where the folder takes no new file from this writer.
std::optional<Temporary> write_temporary(const FolderEntry& entry, mode_t mode, std::string_view content,
                                         const Kept& kept, Offers& offers) {
    std::optional<Temporary> temporary = create_temporary(entry, mode, offers);
    if (temporary) fill(*temporary, content, kept);
    return temporary;
}

// After the rename or link: the temporary file is the file now; the folder is flushed to keep it
// so, and a failure to flush is reported.
UniqueFd settle(const FolderEntry& entry, Temporary& temporary) {
    ::flock(temporary.fd.get(), LOCK_UN);
    flush_folder(entry);
    return std::move(temporary.fd);
}

// ---- replacing a file ----------------------------------------------------------------------------

// A rename the file system or the folder refuses (another user's file in a sticky folder, a mount
// point, a file system without renames or across file systems): the file is rewritten in place.
bool refuses_rename(int error) {
    return refuses_new_files(error) || error == EBUSY || error == EXDEV || error == ENOSYS || error == EOPNOTSUPP ||
           error == EINVAL;
}

enum class Renamed { done, refused, vanished };

// Renames the temporary file over the target. Refused: the temporary file is removed. Vanished:
// another writer's sweep took it for a leftover.
Renamed rename_over(const FolderEntry& entry, Temporary& temporary) {
    const int folder = entry.folder.get();
    if (::renameat(folder, temporary.name.c_str(), folder, entry.name.c_str()) == 0) {
        temporary.name.clear();
        return Renamed::done;
    }
    const int error = errno;
    temporary.discard();
    if (error == ENOENT) return Renamed::vanished;
    if (refuses_rename(error)) return Renamed::refused;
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

// The file a write replaces: opened by the kernel, or made by this write to reserve a new name.
struct Opened {
    UniqueFd fd;
    struct stat status {};
    bool reserved = false;  // made by this write's exclusive open: it is new, and this write's own
};

// Opens `path` for writing as a plain open would, without creating or truncating it and without
// waiting for a FIFO's reader; nothing open when nothing is there (a dangling link included).
Opened open_for_writing(const fs::path& path) {
    Opened opened;
    opened.fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!opened.fd) {
        if (errno != ENOENT) throw_errno(errno);
        return opened;
    }
    opened.status = status_of(opened.fd.get());
    return opened;
}

// Puts the filled temporary file in the place of `opened`, the file at `entry` when the write
// began, checking right before the rename that the name still holds it. Where another file took
// an existing file's name meanwhile, the kernel opens `path` again, as a new attempt would; where
// that reaches a regular file in the same folder, that file is the one replaced, and the temporary
// file takes on its mode and owner instead of being written again. Where there is no temporary
// file or the folder refuses the rename, `opened` is rewritten in place. None when the write must
// start again (the path reaches something else now, or the temporary file vanished): the
// temporary file is removed.
std::optional<UniqueFd> take_place(const fs::path& path, FolderEntry& entry, Opened& opened,
                                   std::optional<Temporary> temporary, std::string_view content) {
    for (int check = 1; temporary; ++check) {
        if (entry.holds(opened.status)) {
            switch (rename_over(entry, *temporary)) {
                case Renamed::done:
                    return settle(entry, *temporary);
                case Renamed::vanished:
                    return std::nullopt;
                case Renamed::refused:
                    break;
            }
            break;
        }
        if (opened.reserved || check == MAX_CHECK_ATTEMPTS) return std::nullopt;
        Opened now = open_for_writing(path);
        if (!now.fd || !S_ISREG(now.status.st_mode)) return std::nullopt;
        std::optional<FolderEntry> place = place_reached(path, &now.status);
        if (!place || !place->same_folder(entry)) return std::nullopt;
        if (kept_of(now.status) != kept_of(opened.status)) {
            keep(temporary->fd.get(), kept_of(now.status));
            checked(::fsync(temporary->fd.get()));
        }
        entry.name = std::move(place->name);
        opened = std::move(now);
    }
    rewrite_in_place(opened.fd.get(), content);
    if (opened.reserved) flush_folder(entry);
    return std::move(opened.fd);
}

// Replaces the regular file open as `opened`, which `entry` holds; none when the write must start
// again. A filled unnamed file gets a fresh temporary name first.
std::optional<UniqueFd> replace_existing(const fs::path& path, FolderEntry& entry, Opened& opened,
                                         std::string_view content, Offers& offers) {
    std::optional<Temporary> temporary = write_temporary(entry, PRIVATE_MODE, content, kept_of(opened.status), offers);
    if (temporary && temporary->name.empty()) {
        const int error = claim_name(entry.name, temporary->name, [&](const std::string& name) {
            return link_unnamed(temporary->fd.get(), entry, name);
        });
        if (error != 0) {
            learn_refusal(error, offers);
            return std::nullopt;
        }
    }
    return take_place(path, entry, opened, std::move(temporary), content);
}

// Makes the name `entry` as a plain open would make it, exclusively; nothing open when a file
// appeared there meanwhile.
Opened reserve(const FolderEntry& entry) {
    Opened reserved;
    reserved.fd.reset(::openat(entry.folder.get(), entry.name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                               NEW_FILE_MODE));
    if (!reserved.fd) {
        if (errno == EEXIST) return reserved;
        throw_errno(errno);
    }
    reserved.status = status_of(reserved.fd.get());
    reserved.reserved = true;
    return reserved;
}

// Removes the reserved file of a write that did not fill it, while it is that file and empty.
void unreserve(const FolderEntry& entry, Opened& reserved) {
    reserved.fd.reset();
    struct stat now {};
    if (::fstatat(entry.folder.get(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(now, reserved.status) && now.st_size == 0)
        (void)::unlinkat(entry.folder.get(), entry.name.c_str(), 0);
}

// Writes the new file that `entry` names (nothing is there); none when a file appeared there
// meanwhile, which is left as it is. The filled temporary file is linked to the name, which never
// replaces; where the file system refuses links, the name is first made by an exclusive open, as a
// plain open makes it, and the temporary file then takes its place.
std::optional<UniqueFd> write_new(const fs::path& path, FolderEntry& entry, std::string_view content, Offers& offers) {
    std::optional<Temporary> temporary = write_temporary(entry, NEW_FILE_MODE, content, {}, offers);
    if (temporary && temporary->name.empty()) {
        const int error = link_unnamed(temporary->fd.get(), entry, entry.name);
        if (error == 0) return settle(entry, *temporary);
        if (error != EEXIST) learn_refusal(error, offers);
        return std::nullopt;
    }
    if (temporary && offers.links) {
        const int folder = entry.folder.get();
        if (::linkat(folder, temporary->name.c_str(), folder, entry.name.c_str(), 0) == 0) {
            // The file is kept open through its new name, only as a place, so that its temporary
            // name goes closed (see Temporary).
            UniqueFd file(::openat(folder, entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!file || !same_inode(status_of(file.get()), status_of(temporary->fd.get()))) {
                ::flock(temporary->fd.get(), LOCK_UN);
                file = std::move(temporary->fd);
            }
            temporary->discard();
            flush_folder(entry);
            return file;
        }
        const int error = errno;
        // A file appeared at the name, or another writer's sweep took the temporary file.
        if (error == EEXIST || error == ENOENT) return std::nullopt;
        if (!refuses_links(error)) throw_errno(error);
        offers.links = false;
    }
    Opened reserved = reserve(entry);
    if (!reserved.fd) return std::nullopt;
    std::optional<UniqueFd> written;
    try {
        written = take_place(path, entry, reserved, std::move(temporary), content);
    } catch (...) {
        unreserve(entry, reserved);
        throw;
    }
    if (!written) unreserve(entry, reserved);
    return written;
}

// One attempt at replacing `path`; none when the file moved, vanished or appeared meanwhile. The
// kernel opens the path first, so that its permission checks and its rules for following links
// decide; the walk then finds the place of what it reached.
std::optional<UniqueFd> try_replace(const fs::path& path, std::string_view content, Offers& offers) {
    Opened opened = open_for_writing(path);
    if (opened.fd && !S_ISREG(opened.status.st_mode)) {
        // A FIFO or a device takes the content as a plain write gives it, without waiting.
        write_all(opened.fd.get(), content);
        return std::move(opened.fd);
    }
    if (!opened.fd) create_folders(path.parent_path());
    std::optional<FolderEntry> entry = place_reached(path, opened.fd ? &opened.status : nullptr);
    if (!entry) return std::nullopt;
    if (entry->listable) file_write::detail::sweep_abandoned(entry->folder.get(), entry->name);
    if (!opened.fd) return write_new(path, *entry, content, offers);
    return replace_existing(path, *entry, opened, content, offers);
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

bool FolderEntry::holds(const struct stat& st) const { return folder && entry_is(folder.get(), name.c_str(), st); }

bool FolderEntry::same_place(const FolderEntry& other) const { return name == other.name && same_folder(other); }

bool FolderEntry::same_folder(const FolderEntry& other) const {
    struct stat here {};
    struct stat there {};
    return ::fstat(folder.get(), &here) == 0 && ::fstat(other.folder.get(), &there) == 0 && same_inode(here, there);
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
    return ::fstat(fd, &open_file) == 0 && entry_is(folder, path.c_str(), open_file);
}

UniqueFd open_for_flock(int folder, const std::string& name) {
    constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | FLAGS));
    // A file the writer may read but not write, or a folder.
    if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY || errno == EISDIR))
        fd.reset(::openat(folder, name.c_str(), O_RDONLY | FLAGS));
    if (!fd && errno != ENOENT) throw_errno(errno);
    return fd;
}

bool reaches_open_file(const fs::path& path, int fd) {
    struct stat open_file {};
    struct stat now {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &now) == 0 && same_inode(now, open_file);
}

FolderEntry locate_write_target(const fs::path& path) {
    try {
        for (int attempt = 0; attempt < MAX_LOCATE_ATTEMPTS; ++attempt) {
            // The kernel follows the links first, so that its rules decide; the walk then finds
            // the place of the very file it reached.
            const UniqueFd reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
            if (!reached && errno != ENOENT) throw_errno(errno);
            struct stat status {};
            if (reached) status = status_of(reached.get());
            if (std::optional<FolderEntry> entry = place_reached(path, reached ? &status : nullptr))
                return std::move(*entry);
        }
        throw_errno(EAGAIN);
    } catch (const std::system_error& failure) {
        throw_os_error("Cannot follow", path.string(), failure.code().value());
    }
}

UniqueFd replace_file(const fs::path& path, std::string_view content) {
    try {
        Offers offers;
        for (int attempt = 0; attempt < MAX_WRITE_ATTEMPTS; ++attempt)
            if (std::optional<UniqueFd> file = try_replace(path, content, offers)) return std::move(*file);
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

std::string temporary_name(std::string_view target_name, std::uint64_t nonce) {
    std::string name = temporary_stem(target_name);
    constexpr std::string_view DIGITS = "0123456789abcdef";
    for (std::size_t digit = NONCE_DIGITS; digit-- > 0;) name += DIGITS[(nonce >> (4 * digit)) & 0xF];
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
        // The random part between the two (or "<pid>.<attempt>", as earlier writers named them).
        const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (middle.find_first_not_of("0123456789abcdef.") != std::string_view::npos) continue;
        // A writer holds an flock on its temporary file until the rename; a file nobody holds is a
        // leftover of a writer that died.
        const std::string candidate(name);
        UniqueFd fd;
        try {
            fd = open_for_flock(folder, candidate);
        } catch (const std::system_error&) {
            continue;
        }
        struct stat held {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !entry_is(folder, candidate.c_str(), held)) continue;
        // Closed before it is removed: a FUSE file system without hard_remove cannot remove an open file.
        fd.reset();
        (void)::unlinkat(folder, candidate.c_str(), 0);
    }
}

}  // namespace norvane::support::file_write::detail
