#pragma once
// File-layer work run in a traced child, as root or as an ordinary user, with what it did: the
// failure it reported, the files it flushed, the modes of its temporary files and the descriptors
// it locked. Also small helpers over file owners and modes.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace norvane::testing {

// A child's exit status when it may not change its root folder.
inline constexpr int NOT_ROOTED = 3;
// A child's exit status when it cannot give up root.
inline constexpr int STILL_ROOT = 4;

enum class Writer { root, unprivileged };

// A descriptor a traced child took an flock on.
struct LockedFile {
    std::string path;  // what it names
    int access = 0;    // O_RDONLY, O_WRONLY or O_RDWR: how it was opened
};

// What an action run in a traced child did.
struct Outcome {
    int status = 0;                    // the child's exit status
    std::string failure;               // "" when it succeeded; else the kind and the message
    std::vector<std::string> flushed;  // what each fsync flushed, in order
    std::set<mode_t> temporary_modes;  // the modes of named temporary files while they were written
    std::vector<LockedFile> locked;    // each flock that takes a lock, in order
};

// Runs `action` in a traced child as `writer`, inside `root` when given (then without /proc). The
// failure is an OSError's kind and message ("FileNotFoundError: ...", "OSError: ...").
Outcome run_as(Writer writer, const std::function<void()>& action, const std::filesystem::path& root = {});

// The status of `path` itself (a link not followed); a failure of the test where there is none.
struct stat status_of(const std::filesystem::path& path);
mode_t mode_of(const std::filesystem::path& path);
// The mode a plain open gives a new file: 0666 less the umask.
mode_t plain_create_mode();
// Gives `path` the owner and group `id` and, unless it is a link, the mode `mode`.
void own(const std::filesystem::path& path, uid_t id, mode_t mode);
// `text` with the first `placeholder` replaced by `value`.
std::string replaced(std::string text, const std::string& placeholder, const std::string& value);

}  // namespace norvane::testing
