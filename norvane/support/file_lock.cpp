#include "norvane/support/file_lock.hpp"

#include "norvane/support/errors.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <thread>

namespace norvane::support {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Each step below throws the errno of a failed system call (throw_errno); the public operations
// name the failure.
namespace {

// Times a lock file is locked again when it was replaced or removed while the lock was awaited.
constexpr int MAX_LOCK_ATTEMPTS = 100;
// Times a missing lock file is created again when another made it, and then removed it, meanwhile.
constexpr int MAX_CREATE_ATTEMPTS = 100;
// Pause between two attempts to take an flock that another holds.
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(10);

constexpr int LOCK_FILE_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

UniqueFd open_or_create(int folder, const std::string& name) {
    for (int attempt = 0; attempt < MAX_CREATE_ATTEMPTS; ++attempt) {
        if (UniqueFd fd = open_for_flock(folder, name)) return fd;
        if (UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | LOCK_FILE_FLAGS, 0666)); fd)
            return fd;
        if (errno != EEXIST) throw_errno(errno);
    }
    throw_errno(EAGAIN);
}

}  // namespace

std::optional<AdvisoryLock> AdvisoryLock::take(int folder, const std::string& name, const fs::path& shown,
                                               steady_clock::time_point deadline) {
    try {
        for (int attempt = 0; attempt < MAX_LOCK_ATTEMPTS; ++attempt) {
            UniqueFd fd = open_or_create(folder, name);
            if (!lock_until(fd.get(), deadline, shown)) return std::nullopt;
            // The lock file may have been removed while the lock was awaited.
            if (names_open_file(name, fd.get(), folder)) return AdvisoryLock(std::move(fd));
        }
        throw_errno(EAGAIN);
    } catch (const std::system_error& failure) {
        throw_os_error("Cannot lock", shown.string(), failure.code().value());
    }
}

std::optional<AdvisoryLock> AdvisoryLock::take(const fs::path& lock_file, steady_clock::time_point deadline) {
    return take(AT_FDCWD, lock_file.string(), lock_file, deadline);
}

std::optional<AdvisoryLock> AdvisoryLock::file_itself(const fs::path& file, steady_clock::time_point deadline) {
    try {
        for (int attempt = 0; attempt < MAX_LOCK_ATTEMPTS; ++attempt) {
            UniqueFd fd(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!fd) throw_errno(errno);
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) throw_errno(errno);
            if (!S_ISREG(st.st_mode)) throw_errno(EINVAL);
            if (!lock_until(fd.get(), deadline, file)) return std::nullopt;
            // A replacement while the lock was awaited put a new file there: that one is the lock.
            if (reaches_open_file(file, fd.get())) return AdvisoryLock(std::move(fd));
        }
        throw_errno(EAGAIN);
    } catch (const std::system_error& failure) {
        throw_os_error("Cannot lock", file.string(), failure.code().value());
    }
}

UniqueFd open_for_locking(int folder, const std::string& name, const fs::path& shown) {
    try {
        return open_for_flock(folder, name);
    } catch (const std::system_error& failure) {
        throw_os_error("Cannot lock", shown.string(), failure.code().value());
    }
}

steady_clock::time_point deadline_after(double seconds, steady_clock::time_point start) {
    constexpr double NEVER_SECONDS = 1e9;
    if (std::isnan(seconds) || seconds >= NEVER_SECONDS) return steady_clock::time_point::max();
    if (seconds <= 0) return start;
    return start + std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool lock_until(int fd, steady_clock::time_point deadline, const fs::path& shown, LockKind kind) {
    const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (;;) {
        if (::flock(fd, operation) == 0) return true;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) throw_os_error("Cannot lock", shown.string(), error);
        const auto now = steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(LOCK_POLL_INTERVAL, deadline - now));
    }
}

}  // namespace norvane::support
