/*
 * Tests cross-process advisory locking with AdvisoryLock::take, AdvisoryLock::file_itself and
 * lock_until. Locks are checked from a second open file description or from a child process
 * started by start_holding_child. Each child is killed with SIGKILL and reaped before the next
 * step, so its lock ends with it. Waits are checked against their deadlines, and a lock file or
 * file replaced during a wait must end up locked anew. run_as runs a take as an unprivileged
 * writer and reports how the lock file was opened, or the error text.
 */
#include "norvane/support/file_lock.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/temp_dir.hpp"
#include "norvane/testing/traced_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvane::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvane::testing::entries;
using norvane::testing::mode_of;
using norvane::testing::own;
using norvane::testing::plain_create_mode;
using norvane::testing::replaced;
using norvane::testing::run_as;
using norvane::testing::status_of;
using norvane::testing::TempDir;
using norvane::testing::UNPRIVILEGED_ID;
using norvane::testing::Writer;
using Names = std::vector<std::string>;

// A deadline that no wait here reaches unless a lock is never released.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 10s; }

// Whether another open file description finds `path` locked.
bool held_elsewhere(const fs::path& path) {
    // A fresh open gives a separate open file description, so this flock conflicts even with a
    // lock held in this process. If the open fails, flock on -1 fails with EBADF rather than
    // EWOULDBLOCK, so the path reads as not held.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TEST(AdvisoryLock, ExcludesOthersUntilTheHolderEndsOrDies) {
    TempDir tmp;
    const fs::path lock_file = tmp.mkdir("sub") / ".state.json.lock";
    {
        // The lock is released at the end of this block, which the check after it relies on.
        const AdvisoryLock lock = AdvisoryLock::take(lock_file, soon()).value();
        EXPECT_TRUE(held_elsewhere(lock_file));
    }
    EXPECT_FALSE(held_elsewhere(lock_file));

    // The child's lock stays held until the child is killed; a bounded wait ends at its deadline.
    std::optional<AdvisoryLock> child_lock;
    // The lambda runs in the child, so child_lock is filled only in the child's memory. The lock
    // lasts until the kill below.
    const pid_t holder = testing::start_holding_child([&] { child_lock = AdvisoryLock::take(lock_file, soon()); });
    UniqueFd waiter = open_for_locking(AT_FDCWD, lock_file.string(), lock_file);
    ASSERT_TRUE(waiter);
    const auto start = std::chrono::steady_clock::now();
    // The holder never lets go, so the wait must take at least the 200ms and end well before the
    // 2s bound.
    EXPECT_FALSE(lock_until(waiter.get(), start + 200ms, lock_file));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
    ::kill(holder, SIGKILL);
    testing::wait_child(holder);
    // A deadline already past still takes a lock that is free: after the kill nothing holds it.
    EXPECT_TRUE(lock_until(waiter.get(), std::chrono::steady_clock::now(), lock_file));
    // The dead holder's lock file stays on disk; only its flock went with it.
    EXPECT_TRUE(fs::exists(lock_file));
    // Drops the waiter's lock so the take below finds the file free apart from `first`.
    waiter.reset();

    // A lock file removed while the lock is awaited: the waiter locks the one there afterwards.
    auto first = std::make_unique<AdvisoryLock>(AdvisoryLock::take(lock_file, soon()).value());
    // The file is removed before `first` lets go, so the waiting take wakes on an unlinked file.
    // It must notice this and lock whatever is at the path afterwards.
    std::thread remover([&] {
        std::this_thread::sleep_for(100ms);
        fs::remove(lock_file);
        first.reset();
    });
    const AdvisoryLock second = AdvisoryLock::take(lock_file, soon()).value();
    remover.join();
    // Passes only if a file exists at the path again and `second` holds it.
    EXPECT_TRUE(held_elsewhere(lock_file));

    testing::write_file(tmp / "file", "");
    // A regular file used as a folder makes the path impossible to lock: that throws rather than
    // waiting out the deadline.
    EXPECT_THROW(AdvisoryLock::take(tmp / "file/lock", soon()), OSError);
}

// A lock that another process holds is awaited until the deadline, then nothing is returned
// (a lock that cannot be taken at all throws instead); a free lock is taken even past it. The
// holder's shared flock on a descriptor open for reading keeps the lock out as well.
TEST(AdvisoryLock, AwaitedUntilItsDeadline) {
    using std::chrono::steady_clock;
    using Deadline = steady_clock::time_point;
    using Take = std::function<std::optional<AdvisoryLock>(const fs::path&, Deadline)>;
    const std::vector<std::pair<std::string, Take>> cases = {
        {"lock file", [](const fs::path& file, Deadline by) { return AdvisoryLock::take(file, by); }},
        {"file itself", [](const fs::path& file, Deadline by) { return AdvisoryLock::file_itself(file, by); }},
    };
    for (const auto& [name, take] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const fs::path file = tmp.write("state.json", "{}");
        // The child takes only a shared lock through a read-only descriptor. If that fails it
        // exits with status 1 instead of holding.
        const pid_t holder = testing::start_holding_child([&] {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) ::_exit(1);
        });
        const auto start = steady_clock::now();
        EXPECT_FALSE(take(file, start + 200ms));
        const auto waited = steady_clock::now() - start;
        EXPECT_GE(waited, 200ms);
        EXPECT_LT(waited, 5s);
        ::kill(holder, SIGKILL);
        testing::wait_child(holder);
        // `start` has already passed, but the lock is free now, so the take succeeds.
        EXPECT_TRUE(take(file, start));
    }
}

// Shared flocks admit each other and keep an exclusive one out; an exclusive flock keeps out both
// kinds. Both work on descriptors open for reading only.
TEST(LockUntil, SharedAndExclusiveLocks) {
    struct Case {
        LockKind held;
        LockKind wanted;
        bool granted;
    };
    // Of the four pairs, only shared beside shared is granted.
    const std::vector<Case> cases = {
        {LockKind::shared, LockKind::shared, true},
        {LockKind::shared, LockKind::exclusive, false},
        {LockKind::exclusive, LockKind::shared, false},
        {LockKind::exclusive, LockKind::exclusive, false},
    };
    TempDir tmp;
    const fs::path file = tmp.write("state.json", "{}");
    const auto kind_name = [](LockKind kind) { return kind == LockKind::shared ? "shared" : "exclusive"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.wanted)) + " wanted, " + kind_name(c.held) + " held");
        const pid_t holder = testing::start_holding_child([&] {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            // A deadline of now: the child either gets its lock at once or exits with status 1.
            if (!lock_until(fd, std::chrono::steady_clock::now(), file, c.held)) ::_exit(1);
        });
        const UniqueFd waiter(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        // 50ms is enough to see a refusal; a grant comes at once.
        EXPECT_EQ(lock_until(waiter.get(), std::chrono::steady_clock::now() + 50ms, file, c.wanted), c.granted);
        ::kill(holder, SIGKILL);
        // Reaping before the next case leaves the file unlocked for it.
        testing::wait_child(holder);
    }
}

// Lock files are opened for writing where the writer may (an flock over a network file system
// needs that), read-only where not, never through a link; no folder is made for them.
TEST(AdvisoryLock, LockFilesAreOpenedForWritingWhereAllowedAndNeverFollowed) {
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> set_up;
        fs::path lock;        // relative to the fixture
        std::string failure;  // "" when locked; <path> stands for the lock file
        // -1 where no lock was expected; otherwise O_RDWR or O_RDONLY.
        int access = -1;      // how the locked descriptor was opened
        std::function<void(const TempDir&)> also = nullptr;
    };
    // Makes the lock file in advance with the given owner and mode, where 0 is root.
    const auto lock_file = [](uid_t owner, mode_t mode) {
        return [owner, mode](const TempDir& tmp) {
            tmp.write("d/.state.json.lock", "");
            own(tmp / "d/.state.json.lock", owner, mode);
        };
    };
    // Puts a symlink at the lock file's name pointing into tmp, to check that the take refuses to
    // follow it.
    const auto planted_link = [](const char* target) {
        return [target](const TempDir& tmp) { fs::create_symlink(tmp / target, tmp / "d/.state.json.lock"); };
    };
    const std::vector<Case> cases = {
        {"own lock file", lock_file(UNPRIVILEGED_ID, 0644), "d/.state.json.lock", "", O_RDWR},
        {"another user's lock file", lock_file(0, 0644), "d/.state.json.lock", "", O_RDONLY,
         [](const TempDir& tmp) { EXPECT_EQ(status_of(tmp / "d/.state.json.lock").st_uid, 0U); }},
        {"another user's private lock file", lock_file(0, 0600), "d/.state.json.lock",
         "OSError: Cannot lock <path>: Permission denied"},
        {"missing lock file", [](const TempDir&) {}, "d/.state.json.lock", "", O_RDWR,
         [](const TempDir& tmp) {
             // A lock file the writer creates is its own and gets the mode a plain create gives.
             EXPECT_EQ(status_of(tmp / "d/.state.json.lock").st_uid, UNPRIVILEGED_ID);
             EXPECT_EQ(mode_of(tmp / "d/.state.json.lock"), plain_create_mode());
         }},
        {"existing folder", [](const TempDir& tmp) { tmp.mkdir("d/.state.json.lock"); }, "d/.state.json.lock", "",
         O_RDONLY},
        {"FIFO",
         [](const TempDir& tmp) {
             // A FIFO owned by the writer is still opened for read and write and locked. Opening
             // it must not block waiting for a peer.
             EXPECT_EQ(::mkfifo((tmp / "d/.state.json.lock").c_str(), 0600), 0);
             own(tmp / "d/.state.json.lock", UNPRIVILEGED_ID, 0600);
         },
         "d/.state.json.lock", "", O_RDWR},
        {"planted link to a missing file", planted_link("outside/x"), "d/.state.json.lock",
         "OSError: Cannot lock <path>: Too many levels of symbolic links", -1,
         [](const TempDir& tmp) { EXPECT_FALSE(fs::exists(tmp / "outside")); }},
        {"planted link to a file",
         [&](const TempDir& tmp) {
             // A root-owned, world-writable file behind the link: only a refusal to follow the
             // link keeps its content "kept".
             tmp.write("outside/x", "kept");
             own(tmp / "outside/x", 0, 0666);
             planted_link("outside/x")(tmp);
         },
         "d/.state.json.lock", "OSError: Cannot lock <path>: Too many levels of symbolic links", -1,
         [](const TempDir& tmp) { EXPECT_EQ(tmp.read("outside/x"), "kept"); }},
        {"missing folder", [](const TempDir&) {}, "none/.state.json.lock",
         "FileNotFoundError: Cannot lock <path>: No such file or directory", -1,
         [](const TempDir& tmp) { EXPECT_FALSE(fs::exists(tmp / "none")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The fixture's root is root's and not writable by the writer, so only "d", which the
        // writer owns, can take new files.
        own(tmp.path(), 0, 0755);
        own(tmp.mkdir("d"), UNPRIVILEGED_ID, 0755);
        c.set_up(tmp);
        const fs::path lock = tmp / c.lock;
        const testing::Outcome outcome =
            run_as(Writer::unprivileged, [&] { const auto held = AdvisoryLock::take(lock, soon()); });
        ASSERT_EQ(outcome.status, 0);
        // `replaced` puts the actual lock path where the expected text has <path>.
        EXPECT_EQ(outcome.failure, replaced(c.failure, "<path>", lock.string()));
        if (c.failure.empty()) {
            // A successful take locks exactly one descriptor, the lock file at the path asked for.
            ASSERT_EQ(outcome.locked.size(), 1U);
            EXPECT_EQ(outcome.locked[0].path, lock.string());
            EXPECT_EQ(outcome.locked[0].access, c.access);
        }
        if (c.also) c.also(tmp);
    }
}

// The file itself as the lock: opened as a write opens it, and a file replaced while the lock is
// awaited is locked anew.
TEST(AdvisoryLock, FileItselfFollowsItsReplacement) {
    TempDir tmp;
    const fs::path file = tmp.write("state.json", "{}");
    fs::create_symlink("state.json", tmp / "link.json");
    // Taken through a link, the lock lands on the file the link reaches, as the check on `file`
    // shows.
    auto first = std::make_unique<AdvisoryLock>(AdvisoryLock::file_itself(tmp / "link.json", soon()).value());
    EXPECT_TRUE(held_elsewhere(file));
    std::thread replacer([&] {
        std::this_thread::sleep_for(100ms);
        testing::write_file(tmp / "new.json", "[]");
        // The rename puts a new file at the name while `second` may be waiting on the old one;
        // `first` is released only afterwards.
        fs::rename(tmp / "new.json", file);
        first.reset();
    });
    const AdvisoryLock second = AdvisoryLock::file_itself(file, soon()).value();
    replacer.join();
    EXPECT_TRUE(held_elsewhere(file));
    // The new content shows that the file now locked is the replacement.
    EXPECT_EQ(tmp.read("state.json"), "[]");

    struct Case {
        const char* name;
        std::function<fs::path(const TempDir&)> set_up;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"missing file", [](const TempDir& dir) { return dir / "none.json"; },
         "FileNotFoundError: Cannot lock <path>: No such file or directory"},
        {"write-protected file",
         [](const TempDir& dir) {
             fs::path protected_file = dir.write("protected.json", "{}");
             // A read-only file the writer owns is refused with "Permission denied", since the
             // file itself is opened as a write opens it.
             own(protected_file, UNPRIVILEGED_ID, 0444);
             return protected_file;
         },
         "OSError: Cannot lock <path>: Permission denied"},
        {"FIFO",
         [](const TempDir& dir) {
             EXPECT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
             own(dir / "fifo.json", UNPRIVILEGED_ID, 0600);
             // A FIFO as the file itself is refused with "Invalid argument", not locked.
             return dir / "fifo.json";
         },
         "OSError: Cannot lock <path>: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folder belongs to the writer, so only each file's own mode decides the outcome.
        own(dir.path(), UNPRIVILEGED_ID, 0755);
        const fs::path path = c.set_up(dir);
        const testing::Outcome outcome =
            run_as(Writer::unprivileged, [&] { const auto held = AdvisoryLock::file_itself(path, soon()); });
        ASSERT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.failure, replaced(c.failure, "<path>", path.string()));
        // Every failure here leaves no descriptor locked.
        EXPECT_TRUE(outcome.locked.empty());
    }
}

}  // namespace
}  // namespace norvane::support
