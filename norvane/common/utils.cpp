/*
 * Finds the repository root by walking from the working directory towards the file-system root and
 * testing each folder for a ".git" entry; find_repo_root falls back to the working directory.
 */
#include "norvane/common/utils.hpp"

#include "norvane/support/errors.hpp"

#include <system_error>

namespace norvane::common {

namespace fs = std::filesystem;

std::optional<fs::path> get_repo_root() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    // An unreadable working directory is an OSError, not "outside a repository".
    if (ec) throw support::OSError("Cannot read the working directory: " + ec.message());
    while (true) {
        // An entry that cannot be inspected counts as absent.
        if (fs::exists(dir / ".git", ec)) return dir;
        fs::path parent = dir.parent_path();
        // Only the root is its own parent, which ends the walk.
        if (parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

fs::path find_repo_root() {
    if (auto root = get_repo_root()) return *std::move(root);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw support::OSError("Cannot read the working directory: " + ec.message());
    return cwd;
}

}  // namespace norvane::common
