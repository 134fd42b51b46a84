/*
 * Runs an external program to the end and returns its exit status and its two output streams as
 * text. run_process makes two pipes and spawns the child with their write ends as its standard
 * output and error. It then closes its own copies of those ends, reads both read ends to end of
 * file and reaps the child. A timeout becomes one deadline shared by the reading and the waiting;
 * when it passes, the child's process group is killed and ProcessTimeout is thrown. Fd and Child
 * release their descriptor or process when an exception leaves early.
 */
#include "norvane/support/process.hpp"

#include "norvane/support/unicode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace norvane::support {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string system_text(int error) { return std::system_category().message(error); }

[[noreturn]] void throw_os_error(const std::string& what, int error) {
    throw OSError(what + ": " + system_text(error));
}

// Move-only owner of one descriptor; -1 means none, and reset closes a held one once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

Pipe make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of programs run later; the dup2 actions give the child
    // copies on 1 and 2 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error("cannot create a pipe", errno);
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    const int flags = ::fcntl(pipe.read_end.get(), F_GETFL);
    // Only the read end becomes non-blocking, so a read after poll returns EAGAIN instead of
    // stalling.
    if (flags < 0 || ::fcntl(pipe.read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw_os_error("cannot configure a pipe", errno);
    return pipe;
}

class FileActions {
public:
    FileActions() {
        // The posix_spawn functions return an error number rather than setting errno, so rc goes
        // into the message.
        if (int rc = ::posix_spawn_file_actions_init(&actions_)) throw_os_error("cannot prepare the child", rc);
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup2(int fd, int target) {
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, fd, target))
            throw_os_error("cannot prepare the child", rc);
    }
    void open_read_only(int target, const char* path) {
        if (int rc = ::posix_spawn_file_actions_addopen(&actions_, target, path, O_RDONLY, 0))
            throw_os_error("cannot prepare the child", rc);
    }
    void chdir(const fs::path& dir) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()))
            throw_os_error("cannot prepare the child", rc);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The child leads its own process group, starts with no blocked signals and with the default
// handling of the signals that a parent commonly ignores.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int rc = ::posix_spawnattr_init(&attr_)) throw_os_error("cannot prepare the child", rc);
        sigset_t no_signals;
        sigset_t defaults;
        sigemptyset(&no_signals);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        int rc =
            ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Group 0 makes the child's group id its own pid, which lets kill(-pid) reach it and
        // whatever it starts in that group.
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
        if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &no_signals);
        if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        // A throwing constructor never runs the destructor, so the attributes are destroyed here
        // first.
        if (rc != 0) {
            ::posix_spawnattr_destroy(&attr_);
            throw_os_error("cannot prepare the child", rc);
        }
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Owns a started child until it has been reaped; on an early exit it kills the whole group.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill_and_reap() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // in case the child left its group
        int status = 0;
        wait(status, 0);
    }

    // Waits for the child to end, at most until `deadline` when one is given; false on time-out.
    bool wait_until(std::optional<Clock::time_point> deadline, int& status) {
        if (!deadline) {
            if (!wait(status, 0)) throw_os_error("cannot wait for the child", errno);
            return true;
        }
        // Polls with WNOHANG, pausing 1, 2, 4, ... 32, then 50 ms each time, never sleeping past
        // the deadline; waitpid returning 0 means the child still runs.
        auto pause = std::chrono::milliseconds(1);
        while (true) {
            const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
            if (rc == pid_) {
                reaped_ = true;
                return true;
            }
            if (rc < 0 && errno != EINTR) throw_os_error("cannot wait for the child", errno);
            const auto now = Clock::now();
            if (now >= *deadline) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

private:
    // Retries on EINTR. ECHILD marks the child reaped so the destructor does not kill and wait
    // again; other failures leave errno for the caller.
    bool wait(int& status, int options) {
        while (true) {
            const pid_t rc = ::waitpid(pid_, &status, options);
            if (rc == pid_) {
                reaped_ = true;
                return true;
            }
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 && errno == ECHILD) reaped_ = true;  // nothing left to reap
            return false;
        }
    }

    pid_t pid_;
    bool reaped_ = false;
};

pid_t spawn(const std::vector<std::string>& argv, const fs::path& working_dir, int out_fd, int err_fd) {
    FileActions actions;
    // Outside the terminal's foreground group, a read from the terminal would stop the child.
    actions.open_read_only(STDIN_FILENO, "/dev/null");
    actions.dup2(out_fd, STDOUT_FILENO);
    actions.dup2(err_fd, STDERR_FILENO);
    if (!working_dir.empty()) actions.chdir(working_dir);
    SpawnAttributes attributes;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp looks argv[0] up on PATH and passes this process's environment; the const_cast
    // only matches the call's char* array type.
    const int rc = ::posix_spawnp(&pid, argv.front().c_str(), actions.get(), attributes.get(), args.data(), environ);
    if (rc == 0) return pid;
    // ENOENT can come from the chdir action as well as from the program lookup, so the directory
    // is checked first to choose the message.
    if (rc == ENOENT) {
        std::error_code ec;
        if (!working_dir.empty() && !fs::exists(working_dir, ec))
            throw FileNotFoundError("No such working directory: '" + working_dir.string() + "'");
        throw FileNotFoundError("No such program: '" + argv.front() + "'");
    }
    throw_os_error("cannot run '" + argv.front() + "'", rc);
}

// Reads both streams to their end; false when the deadline passed first.
bool drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text, std::optional<Clock::time_point> deadline) {
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out_text, &err_text};
    std::array<Fd*, 2> owners{&out, &err};
    std::array<char, 65536> buffer;
    int open = 2;
    while (open > 0) {
        // Without a deadline, poll waits indefinitely. ceil turns a sub-millisecond remainder into
        // 1 ms so the loop does not spin with a zero wait; the 60 s cap only forces a recheck.
        int wait_ms = -1;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_os_error("cannot read the child's output", errno);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A stream already at end of file has fd -1, which poll skips and leaves with revents
            // 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                owners[i]->reset();
                fds[i].fd = -1;
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                throw_os_error("cannot read the child's output", errno);
            }
        }
    }
    return true;
}

// Rejects bytes that are not UTF-8, then turns each CRLF and lone CR into LF: "a\r\nb\rc" gives
// "a\nb\nc".
std::string decode_text(std::string bytes, const char* stream) {
    if (!is_valid_utf8(bytes)) throw ValueError(std::string(stream) + " is not valid UTF-8");
    std::size_t cr = bytes.find('\r');
    if (cr == std::string::npos) return bytes;
    std::string text;
    text.reserve(bytes.size());
    std::size_t start = 0;
    for (; cr != std::string::npos; cr = bytes.find('\r', start)) {
        text.append(bytes, start, cr - start);
        text += '\n';
        start = cr + 1;
        if (start < bytes.size() && bytes[start] == '\n') ++start;
    }
    text.append(bytes, start);
    return text;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const fs::path& working_dir,
                          std::optional<std::chrono::milliseconds> timeout) {
    if (argv.empty()) throw ValueError("empty argument vector");
    std::optional<Clock::time_point> deadline;
    // The deadline is fixed before the pipes and the spawn, so the timeout bounds the whole run.
    if (timeout) deadline = Clock::now() + *timeout;

    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Child child(spawn(argv, working_dir, out.write_end.get(), err.write_end.get()));
    // The parent must drop its write ends, or the read ends would never reach end of file.
    out.write_end.reset();
    err.write_end.reset();

    std::string out_bytes;
    std::string err_bytes;
    int status = 0;
    const bool finished =
        drain(out.read_end, err.read_end, out_bytes, err_bytes, deadline) && child.wait_until(deadline, status);
    if (!finished) {
        child.kill_and_reap();
        throw ProcessTimeout("timed out after " + std::to_string(timeout->count()) + " ms");
    }

    ProcessResult result;
    // A death by signal is reported as the negated signal number, e.g. -9 for SIGKILL.
    result.exit_status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    // Decoding runs after the child is reaped, so a ValueError here leaves no process behind.
    result.standard_output = decode_text(std::move(out_bytes), "standard output");
    result.standard_error = decode_text(std::move(err_bytes), "standard error");
    return result;
}

}  // namespace norvane::support
