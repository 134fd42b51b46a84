/*
 * Maps the checked-out branch of a repository to a same-named folder under "specs", and rejects
 * branch names whose segments could point outside "specs".
 */
#include "norvane/common/check_cmd.hpp"

#include "norvane/common/git.hpp"

#include <system_error>

namespace norvane::common {

namespace fs = std::filesystem;

namespace {

// Only plain segments may lead below "specs": no root, no ".", "..", or empty segments.
bool is_plain_relative(const fs::path& name) {
    if (name.empty() || name.has_root_path()) return false;
    for (const fs::path& part : name) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> find_feature_dir(const fs::path& repo_root) {
    const auto branch = get_current_branch(repo_root);
    if (!branch) return std::nullopt;
    const fs::path name(*branch);
    // Without this check a branch such as "../escape" would resolve to a folder beside "specs",
    // and "/tmp" would replace the repository root entirely.
    if (!is_plain_relative(name)) return std::nullopt;
    fs::path folder = repo_root / "specs" / name;
    std::error_code ec;
    // The error_code overload makes a failed status query return false instead of throwing, and a
    // regular file at that path also gives false.
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

}  // namespace norvane::common
