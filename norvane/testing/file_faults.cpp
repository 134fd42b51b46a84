#include "norvane/testing/file_faults.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace norvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr int ESCAPED_EXCEPTION_STATUS = 99;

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
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

pid_t start_holding_child(const std::function<void()>& set_up) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t pid = start_child([&] {
        set_up();
        const char byte = 0;
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
        return 0;
    });
    char byte = 0;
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
            const rlimit limit{*file_size_limit, *file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return ESCAPED_EXCEPTION_STATUS;
        }
        return body();
    }));
}

SmallTmpfs::SmallTmpfs(fs::path dir, std::size_t size) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const std::string options = "size=" + std::to_string(size);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace norvane::testing
