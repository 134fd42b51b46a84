#include "norvane/support/file_write.hpp"

#include "norvane/support/errors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace norvane::support {

namespace fs = std::filesystem;

namespace {

// Links followed before a chain counts as a loop, as the kernel does.
constexpr int MAX_LINK_HOPS = 40;
// Names tried for the temporary file before giving up.
constexpr int MAX_TEMPORARY_ATTEMPTS = 100;

[[noreturn]] void fail_write(const fs::path& path, int error) {
    throw OSError("Cannot write " + path.string() + ": " + errno_text(error));
}

// Writes all of `content`; 0, or the errno of the failure.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written > 0) {
            content.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Fills and flushes the temporary file; 0, or the errno of the failure.
int fill(int fd, std::string_view content, std::optional<mode_t> mode) {
    if (mode && ::fchmod(fd, *mode) != 0) return errno;
    if (const int error = write_all(fd, content)) return error;
    return ::fsync(fd) == 0 ? 0 : errno;
}

// The helpers below name the file as the caller gave it (`shown`) in their failures.

// An unnamed file in `dir`; none when the file system does not offer them.
UniqueFd open_unnamed(const fs::path& dir, const fs::path& shown) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd) return fd;
    const int error = errno;
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) return {};
    fail_write(shown, error);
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

// A new named temporary file in `dir`, and its name.
std::pair<UniqueFd, fs::path> create_named(const fs::path& dir, std::string_view name, const fs::path& shown) {
    for (int attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
        fs::path temporary = dir / file_write::detail::temporary_name(name, ::getpid(), attempt);
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) return {std::move(fd), std::move(temporary)};
        if (errno != EEXIST) fail_write(shown, errno);
    }
    fail_write(shown, EEXIST);
}

int fsync_folder(const fs::path& dir) {
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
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

fs::path link_target(const fs::path& path) {
    fs::path current = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) throw OSError("Cannot follow " + current.string() + ": " + ec.message());
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw OSError("Cannot follow " + path.string() + ": " + errno_text(ELOOP));
}

UniqueFd replace_file(const fs::path& path, std::string_view content) {
    const fs::path target = link_target(path);
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw OSError("Cannot create " + parent.string() + ": " + ec.message());
    }
    const fs::path dir = parent.empty() ? fs::path(".") : parent;
    const std::string name = target.filename().string();
    file_write::detail::sweep_abandoned(dir, name);

    std::optional<mode_t> mode;
    if (struct stat existing{}; ::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    // The unnamed file needs a name only for the rename; where it cannot have one, a named
    // temporary file is written instead.
    std::optional<fs::path> temporary;
    UniqueFd fd = open_unnamed(dir, path);
    if (fd) {
        if (const int error = fill(fd.get(), content, mode)) fail_write(path, error);
        temporary = link_unnamed(fd.get(), dir, name, path);
        if (!temporary) fd.reset();
    }
    if (!fd) {
        auto [named, named_path] = create_named(dir, name, path);
        fd = std::move(named);
        temporary = std::move(named_path);
        if (const int error = fill(fd.get(), content, mode)) {
            ::unlink(temporary->c_str());
            fail_write(path, error);
        }
    }
    if (::rename(temporary->c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary->c_str());
        fail_write(path, error);
    }
    if (const int error = fsync_folder(dir)) fail_write(path, error);
    return fd;
}

PinnedFile::PinnedFile(UniqueFd fd) : fd_(std::move(fd)) {
    if (::fstat(fd_.get(), &stat_) != 0) throw OSError("Cannot examine an open file: " + errno_text(errno));
}

bool PinnedFile::still_at(const fs::path& path) const {
    if (!fd_) return false;
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return false;
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_dev == stat_.st_dev && now.st_ino == stat_.st_ino && now.st_size == stat_.st_size &&
           same_time(now.st_mtim, stat_.st_mtim) && same_time(now.st_ctim, stat_.st_ctim);
}

AdvisoryLock::AdvisoryLock(const fs::path& lock_file) {
    const fs::path parent = lock_file.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw OSError("Cannot create " + parent.string() + ": " + ec.message());
    }
    fd_.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_ && errno == EISDIR) fd_.reset(::open(lock_file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw OSError("Cannot lock " + lock_file.string() + ": " + errno_text(errno));
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw OSError("Cannot lock " + lock_file.string() + ": " + errno_text(errno));
    }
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
        if (dot == 0 || dot == std::string_view::npos || dot + 1 == middle.size()) continue;
        if (middle.find_first_not_of("0123456789.") != std::string_view::npos ||
            middle.find('.', dot + 1) != std::string_view::npos || dot > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(std::string(middle.substr(0, dot))));
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
}

}  // namespace norvane::support::file_write::detail
