#pragma once
// Fixtures for file-writing faults: work run in a forked child (optionally with a file-size limit
// that makes writes fail part way, or with the privileges of an ordinary user, or traced call by
// call), scratch file systems (a small tmpfs that fills up, a ramfs with the kernel's coarse
// clock, a FUSE mirror of a folder) and folder listings.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvane::testing {

// Runs `body` in a forked child and returns its exit status (minus the signal number when a
// signal ended it). With `file_size_limit`, writes beyond that many bytes fail with EFBIG in the
// child. An exception escaping `body` exits with 99. Fork only from a single-threaded test.
int run_in_child(const std::function<int()>& body, std::optional<std::size_t> file_size_limit = std::nullopt);

// Starts `body` in a forked child and returns its pid without waiting; the child exits with the
// value `body` returns.
pid_t start_child(const std::function<int()>& body);
// Waits for the child; its exit status as run_in_child gives it.
int wait_child(pid_t pid);

// Starts a child that runs `set_up` and then waits to be killed; returns its pid once `set_up` is
// done (something the child holds, such as a lock or a file, is then in place).
pid_t start_holding_child(const std::function<void()>& set_up);

// The user and group id of an ordinary user (nobody) that tests drop to, since root passes every
// permission check.
inline constexpr uid_t UNPRIVILEGED_ID = 65534;

// In a forked child: gives up root for UNPRIVILEGED_ID (no supplementary groups, then the group,
// then the user). False when that fails.
bool drop_privileges();

// A system call a traced child enters: its pid, its number (as <sys/syscall.h> names it) and its
// arguments.
struct SystemCall {
    pid_t pid = 0;
    long number = 0;
    std::array<std::uint64_t, 6> args{};
};

// Runs `body` in a forked child traced with ptrace and calls `on_call` at the entry of each system
// call the child makes; returns its exit status as run_in_child gives it. Fork only from a
// single-threaded test.
int run_traced(const std::function<int()>& body, const std::function<void(const SystemCall&)>& on_call);

// What descriptor `fd` of process `pid` names ("/proc/<pid>/fd/<fd>"); "" when it is closed.
std::string descriptor_path(pid_t pid, int fd);

// Scratch file systems are mounted in a mount namespace of the test process's own, entered by the
// thread that mounts the first one: nobody else sees them, and they end with the process even
// when it is killed. Mount and look at them from that thread and the processes it starts.

// A file system of `type` ("tmpfs", "ramfs") mounted at `dir` (created) while it lives. Mounting
// needs privileges: `mounted()` tells whether it worked.
class ScratchMount {
public:
    ScratchMount(std::filesystem::path dir, const std::string& type, const std::string& options = "");
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// A tmpfs of `size` bytes: writes beyond it fail with ENOSPC.
class SmallTmpfs : public ScratchMount {
public:
    SmallTmpfs(std::filesystem::path dir, std::size_t size);
};

// A FUSE file system (bindfs, in the foreground as a child of this process) that mirrors `source`
// at `dir` (created) while it lives; as root it lets every user in (allow_other). Like most FUSE
// file systems it offers no rename flags, no O_TMPFILE and no fallocate, and keeps a file removed
// or renamed over while open as ".fuse_hidden*" until it is closed. Attributes are not cached, so
// that every name of a file shows its size at once. Mounting needs bindfs, /dev/fuse and
// privileges: `mounted()` tells whether it worked. Fork only from a single-threaded test.
class FuseMount {
public:
    FuseMount(const std::filesystem::path& source, std::filesystem::path dir);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    bool mounted() const { return daemon_ > 0; }

private:
    void stop();

    std::filesystem::path dir_;
    pid_t daemon_ = -1;  // the file system's process while it serves the mount
};

// The names in `dir`, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

}  // namespace norvane::testing
