#pragma once
// Fixtures for file-writing faults: work run in a forked child (optionally with a file-size limit
// that makes writes fail part way), a small tmpfs that fills up, and folder listings.

#include <sys/types.h>

#include <cstddef>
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

// A tmpfs of `size` bytes mounted at `dir` (created) while it lives. Mounting needs privileges:
// `mounted()` tells whether it worked.
class SmallTmpfs {
public:
    SmallTmpfs(std::filesystem::path dir, std::size_t size);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// The names in `dir`, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

}  // namespace norvane::testing
