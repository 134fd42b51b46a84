#pragma once
// Git facts the toolkit needs: the current branch and the analysis folder that belongs to it.

#include <filesystem>
#include <optional>
#include <string>

namespace norvane::common {

// Branches named "analysis/<folder>" hold a codebase analysis in ".analysis/<folder>".
inline constexpr std::string_view ANALYSIS_BRANCH_PREFIX = "analysis/";
// Time limit of the `git` fallback.
inline constexpr int GIT_TIMEOUT_SECONDS = 5;

// The branch checked out in `repo_root` (default: the repository around the working directory),
// read from the HEAD file of its git folder (a worktree's ".git" file is followed). When no HEAD
// file can be read, `git symbolic-ref` is run there without a shell. Nullopt for a detached HEAD,
// outside a repository, or when git is missing or fails.
std::optional<std::string> get_current_branch(const std::optional<std::filesystem::path>& repo_root = std::nullopt);

// Whether the current branch is an analysis branch with a folder name.
bool is_on_analysis_branch();

// The folder name of the current analysis branch; empty on any other branch.
std::string get_folder_name_from_branch();

}  // namespace norvane::common
