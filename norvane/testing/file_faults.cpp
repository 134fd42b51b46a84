/*
 * Runs test work in forked children and provides scratch mounts. start_child forks, and run_body
 * turns the body's return value into the child's _exit status, or 99 when it throws. wait_child
 * maps the result to an exit code or a negated signal; run_in_child, start_holding_child and
 * run_traced build on these two. ScratchMount and FuseMount both mount inside one private mount
 * namespace, which in_private_mount_namespace enters on the first call.
 */
#include "norvane/testing/file_faults.hpp"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace norvane::testing {

namespace fs = std::filesystem;

namespace {

// The status a child exits with when its body throws, when setrlimit fails, or when PTRACE_TRACEME
// fails.
constexpr int ESCAPED_EXCEPTION_STATUS = 99;
// How long a FUSE file system may take to appear at its mount point, and how often to look.
constexpr std::chrono::seconds FUSE_MOUNT_TIMEOUT{10};
constexpr std::chrono::milliseconds FUSE_MOUNT_POLL{10};

// Moves the calling thread, and what it starts from then on, into a mount namespace of its own
// whose mounts propagate nowhere (once per process). False where that is not allowed.
bool in_private_mount_namespace() {
    // A function-local static is initialised once, so later calls return the first outcome,
    // failure included. MS_REC | MS_PRIVATE keeps later mounts from propagating out of the
    // namespace.
    static const bool entered =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

// _exit ends the child without running atexit handlers or static destructors inherited from the
// parent.
[[noreturn]] void run_body(const std::function<int()>& body) {
    int status = ESCAPED_EXCEPTION_STATUS;
    try {
        status = body();
    } catch (...) {}
    ::_exit(status);
}

}  // namespace

pid_t start_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) run_body(body);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // A child killed by SIGKILL gives -9; one that exits with 3 gives 3.
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

pid_t start_holding_child(const std::function<void()>& set_up) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // The lambda captures the pipe by reference; the forked child works on its own copy of this
    // stack frame.
    const pid_t pid = start_child([&] {
        set_up();
        const char byte = 0;
        (void)!::write(ready[1], &byte, 1);
        // The child stays until a signal ends it; the return after the loop only gives the lambda
        // its int type.
        for (;;) ::pause();
        return 0;
    });
    char byte = 0;
    // Blocks until the child has finished set_up and written its byte.
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (got != 1) throw std::runtime_error("the holding child ended before it was ready");
    return pid;
}

int run_in_child(const std::function<int()>& body, std::optional<std::size_t> file_size_limit) {
    return wait_child(start_child([&] {
        if (file_size_limit) {
            ::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limits are equal, so the child cannot raise its own limit.
            const rlimit limit{*file_size_limit, *file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return ESCAPED_EXCEPTION_STATUS;
        }
        return body();
    }));
}

bool drop_privileges() {
    // Groups are dropped before the user id, because once the process is no longer root it cannot
    // change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(UNPRIVILEGED_ID) == 0 && ::setuid(UNPRIVILEGED_ID) == 0;
}

int run_traced(const std::function<int()>& body, const std::function<void(const SystemCall&)>& on_call) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(ESCAPED_EXCEPTION_STATUS);
        ::raise(SIGSTOP);
        run_body(body);
    }
    const auto wait_stop = [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        return status;
    };
    const auto end_of = [](int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); };
    int status = wait_stop();
    // The child ended before stopping, for example with 99 after PTRACE_TRACEME failed.
    if (!WIFSTOPPED(status)) return end_of(status);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    try {
        int pending_signal = 0;
        for (;;) {
            ::ptrace(PTRACE_SYSCALL, pid, nullptr, pending_signal);
            pending_signal = 0;
            status = wait_stop();
            if (WIFEXITED(status) || WIFSIGNALED(status)) return end_of(status);
            if (!WIFSTOPPED(status)) continue;
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                pending_signal = WSTOPSIG(status);  // a signal of the child's own: deliver it
                continue;
            }
            // Each system call stops twice; only entry stops are reported.
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                SystemCall call{pid, static_cast<long>(info.entry.nr), {}};
                std::copy(std::begin(info.entry.args), std::end(info.entry.args), call.args.begin());
                on_call(call);
            }
        }
    } catch (...) {
        ::kill(pid, SIGKILL);
        wait_stop();
        throw;
    }
}

std::string descriptor_path(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    // readlink neither null-terminates nor reports truncation, so the buffer is cut to the
    // returned length.
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

ScratchMount::ScratchMount(fs::path dir, const std::string& type, const std::string& options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // The file-system type doubles as the mount source; mounted_ stays false if the namespace or
    // the mount fails.
    mounted_ = in_private_mount_namespace() &&
               ::mount(type.c_str(), dir_.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) == 0;
}

ScratchMount::~ScratchMount() {
    // A lazy detach succeeds even while files under dir_ are still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

SmallTmpfs::SmallTmpfs(fs::path dir, std::size_t size)
    : ScratchMount(std::move(dir), "tmpfs", "size=" + std::to_string(size)) {}

FuseMount::FuseMount(const fs::path& source, fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // The device of the empty folder, compared in the loop below to see when the mount has
    // appeared.
    struct stat before {};
    // Returning here leaves daemon_ at -1, so mounted() reports false.
    if (!in_private_mount_namespace() || ::stat(dir_.c_str(), &before) != 0) return;
    // Attributes uncached: the kernel keeps them per name, so that a hard link would otherwise show
    // its file's old size for a while after a write through another name.
    const std::vector<std::string> args = {"bindfs", "-f", "-o", "attr_timeout=0", source.string(), dir_.string()};
    std::vector<char*> argv;
    // argv is built before the fork, so the child only has to exec.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    daemon_ = start_child([&] {
        // A test killed meanwhile takes its file system's process with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execvp(argv[0], argv.data());
        // Reached only when exec fails; 127 is the usual status for a command that could not run.
        return 127;
    });
    // Mounted once the folder lies on another device; a daemon that ends first could not mount.
    for (const auto deadline = std::chrono::steady_clock::now() + FUSE_MOUNT_TIMEOUT;;) {
        struct stat now {};
        if (::stat(dir_.c_str(), &now) == 0 && now.st_dev != before.st_dev) return;
        int status = 0;
        // A daemon that exits before the folder changes device has failed to mount; it is reaped
        // here.
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            return;
        }
        // On timeout, stop() unmounts whatever may be there and reaps the daemon.
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            return;
        }
        std::this_thread::sleep_for(FUSE_MOUNT_POLL);
    }
}

FuseMount::~FuseMount() {
    if (mounted()) stop();
}

void FuseMount::stop() {
    // Unmounting ends the daemon's loop; a daemon that still serves a lazily detached mount is
    // told to end.
    if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    ::kill(daemon_, SIGTERM);
    wait_child(daemon_);
    daemon_ = -1;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Sorted because directory_iterator gives no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace norvane::testing
