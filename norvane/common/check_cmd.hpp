#pragma once
// Finding the feature folder of the current branch.

#include <filesystem>
#include <optional>

namespace norvane::common {

// "<repo_root>/specs/<branch>" when that folder exists for the branch checked out in
// `repo_root`; nullopt without a branch, for a branch name that is not a plain relative path,
// or when no such folder exists.
std::optional<std::filesystem::path> find_feature_dir(const std::filesystem::path& repo_root);

}  // namespace norvane::common
