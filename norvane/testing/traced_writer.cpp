/*
 * Runs file-layer actions in a traced child and collects what they did. run_as gives run_traced
 * two functions. The first is the child body: it may chroot, may give up root, runs the action and
 * writes any caught failure to a pipe. The second is given each traced call and records fsync
 * targets, locks with their access mode, and the modes of dot-named .tmp files being written.
 * Afterwards the parent reads the pipe into Outcome::failure.
 */
#include "norvane/testing/traced_writer.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/testing/file_faults.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace norvane::testing {

namespace fs = std::filesystem;

namespace {

// The access mode of descriptor `fd` of process `pid`, from the "flags:" line of its fdinfo.
int access_mode(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        // The flags field of fdinfo is octal, hence base 8. Masking with O_ACCMODE keeps only the
        // read/write mode, so flags 0100002 give O_RDWR (2). The result is -1 when no flags line
        // is read.
        if (line.starts_with("flags:")) return static_cast<int>(std::stoul(line.substr(6), nullptr, 8)) & O_ACCMODE;
    }
    return -1;
}

}  // namespace

Outcome run_as(Writer writer, const std::function<void()>& action, const fs::path& root) {
    int report[2];
    // The child writes its failure text into report[1]. The parent reads report[0] once the child
    // has finished.
    EXPECT_EQ(::pipe(report), 0);
    Outcome outcome;
    outcome.status = run_traced(
        [&] {
            ::close(report[0]);
            // chroot needs root, so it comes before privileges are dropped. chdir("/") moves the
            // working directory inside the new root.
            if (!root.empty() && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)) return NOT_ROOTED;
            if (writer == Writer::unprivileged && !drop_privileges()) return STILL_ROOT;
            std::string failure;
            try {
                action();
            } catch (const support::FileNotFoundError& error) {
                failure = std::string("FileNotFoundError: ") + error.what();
            } catch (const support::OSError& error) {
                failure = std::string("OSError: ") + error.what();
            }
            (void)!::write(report[1], failure.data(), failure.size());
            return 0;
        },
        [&](const SystemCall& call) {
            const int fd = static_cast<int>(call.args[0]);
            if (call.number == SYS_fsync || call.number == SYS_fdatasync) {
                outcome.flushed.push_back(descriptor_path(call.pid, fd));
            } else if (call.number == SYS_flock && (call.args[1] & LOCK_UN) == 0) {
                outcome.locked.push_back({descriptor_path(call.pid, fd), access_mode(call.pid, fd)});
            } else if (call.number == SYS_write || call.number == SYS_pwrite64) {
                const std::string name = fs::path(descriptor_path(call.pid, fd)).filename().string();
                const std::string open_file = "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(fd);
                struct stat st {};
                // Only names like ".name.tmp" count as temporary files. The mode is read through
                // /proc/<pid>/fd, so it belongs to the open file whatever name it has later.
                if (name.starts_with('.') && name.ends_with(".tmp") && ::stat(open_file.c_str(), &st) == 0)
                    outcome.temporary_modes.insert(st.st_mode & 07777);
            }
        });
    ::close(report[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        outcome.failure.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    return outcome;
}

struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t mode_of(const fs::path& path) { return status_of(path).st_mode & 07777; }

mode_t plain_create_mode() {
    // The umask can only be read by setting it, so it is set to 0 and restored at once. A mask of
    // 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void own(const fs::path& path, uid_t id, mode_t mode) {
    EXPECT_EQ(::lchown(path.c_str(), id, id), 0) << path;
    if (!fs::is_symlink(path)) {
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    // Only the first occurrence is replaced. Without a match, text comes back unchanged.
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace norvane::testing
