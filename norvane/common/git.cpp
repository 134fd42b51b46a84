/*
 * Finds the current branch of a repository by reading HEAD straight from its git folder, and runs
 * "git symbolic-ref" only when HEAD cannot be read. git_dir_of follows a worktree's ".git" file to
 * the real git folder. branch_from_head accepts only "ref: refs/heads/<name>" lines, so a detached
 * HEAD yields no branch. The analysis helpers then strip ANALYSIS_BRANCH_PREFIX from that branch.
 * Failures become nullopt or an empty string rather than errors.
 */
#include "norvane/common/git.hpp"

#include "norvane/common/utils.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/process.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace norvane::common {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // All-whitespace input gives an empty string; for "  abc\n", first is 2 and last is 4, so
    // substr(2, 3) gives "abc".
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> read_text(const fs::path& path) {
    std::error_code ec;
    // A missing path or a directory gives nullopt, which is how git_dir_of tells a ".git" folder
    // from a ".git" file.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The git folder of the repository: ".git" itself, or where a worktree's ".git" file points.
fs::path git_dir_of(const fs::path& root) {
    fs::path dot_git = root / ".git";
    if (auto link = read_text(dot_git)) {
        constexpr std::string_view prefix = "gitdir:";
        const std::string line = trim(*link);
        if (line.starts_with(prefix)) {
            const fs::path target = trim(std::string_view(line).substr(prefix.size()));
            // A relative target is resolved against the root; for example, "gitdir:
            // ../main/.git/worktrees/x" becomes root/../main/.git/worktrees/x.
            return target.is_absolute() ? target : root / target;
        }
    }
    return dot_git;
}

std::optional<std::string> branch_from_head(const std::string& head) {
    constexpr std::string_view prefix = "ref: refs/heads/";
    const std::string line = trim(head);
    // A bare "ref: refs/heads/" with nothing after it is rejected, while "ref:
    // refs/heads/team/002-x" gives "team/002-x".
    if (!line.starts_with(prefix) || line.size() == prefix.size()) return std::nullopt;
    return line.substr(prefix.size());
}

std::optional<std::string> branch_from_git(const fs::path& root) {
    try {
        const auto result = support::run_process({"git", "symbolic-ref", "--short", "-q", "HEAD"}, root,
                                                 std::chrono::seconds(GIT_TIMEOUT_SECONDS));
        std::string branch = trim(result.standard_output);
        // A non-zero exit status or empty output both mean there is no branch.
        if (result.exit_status != 0 || branch.empty()) return std::nullopt;
        return branch;
    } catch (const support::Error&) {
        return std::nullopt;  // git missing, timed out or unable to start
    }
}

}  // namespace

std::optional<std::string> get_current_branch(const std::optional<fs::path>& repo_root) {
    const fs::path root = repo_root ? *repo_root : find_repo_root();
    // Once HEAD is readable its content alone decides, so git is not consulted even when HEAD is
    // detached.
    if (auto head = read_text(git_dir_of(root) / "HEAD")) return branch_from_head(*head);
    return branch_from_git(root);
}

std::string get_folder_name_from_branch() {
    const auto branch = get_current_branch();
    // No branch, or one without the prefix, gives an empty string; a branch exactly equal to the
    // prefix also gives an empty string, which is_on_analysis_branch treats as false.
    if (!branch || !branch->starts_with(ANALYSIS_BRANCH_PREFIX)) return {};
    return branch->substr(ANALYSIS_BRANCH_PREFIX.size());
}

bool is_on_analysis_branch() { return !get_folder_name_from_branch().empty(); }

}  // namespace norvane::common
