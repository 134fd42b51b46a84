#pragma once
// Repository utilities of the toolkit.

#include <filesystem>
#include <optional>

namespace norvane::common {

// The nearest folder at or above the working directory that holds a ".git" entry (a folder, or
// the file of a worktree); nullopt outside a repository.
std::optional<std::filesystem::path> get_repo_root();

// The repository root as get_repo_root finds it; the working directory outside a repository.
std::filesystem::path find_repo_root();

}  // namespace norvane::common
