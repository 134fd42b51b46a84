/*
 * Tests branch detection against temporary repositories: HEAD files written by hand, a worktree
 * whose ".git" file points into another repository's git folder, and a real `git init` for the
 * fallback. The analysis-branch checks take no root, so they run with the working directory
 * switched to a subfolder and must find the repository by searching upward.
 */
#include "norvane/common/git.hpp"

#include "norvane/support/process.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::common {
namespace {

using testing::ScopedCwd;
using testing::TempDir;

TEST(GetCurrentBranch, ReadsHeadFile) {
    struct Case {
        std::string name;
        std::string head;
        std::optional<std::string> expected;
    };
    // A branch is read only from a "ref: refs/heads/" line with a non-empty rest, and the name
    // keeps every slash after that prefix, so "analysis/proj-001" stays whole.
    const std::vector<Case> cases = {
        {"branch", "ref: refs/heads/001-login\n", "001-login"},
        {"branch with a slash", "ref: refs/heads/analysis/proj-001\n", "analysis/proj-001"},
        {"detached", "0123456789abcdef0123456789abcdef01234567\n", std::nullopt},
        {"another kind of ref", "ref: refs/remotes/origin/main\n", std::nullopt},
        {"empty branch name", "ref: refs/heads/\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder, so no HEAD written by an earlier case is seen.
        TempDir tmp;
        tmp.write(".git/HEAD", c.head);
        EXPECT_EQ(get_current_branch(tmp.path()), c.expected);
    }
}

TEST(GetCurrentBranch, FollowsWorktreeGitFile) {
    TempDir tmp;
    tmp.write("main/.git/worktrees/wt/HEAD", "ref: refs/heads/002-other\n");
    // The relative gitdir is taken from the "wt" folder, so it reaches "main/.git/worktrees/wt".
    tmp.write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
    EXPECT_EQ(get_current_branch(tmp / "wt"), "002-other");
}

TEST(GetCurrentBranch, AsksGitWhenNoHeadFileIsAtTheRoot) {
    TempDir tmp;
    tmp.mkdir("repo/sub");
    // "repo/sub" has no ".git" of its own, so the branch has to come from git, which finds the
    // repository above; a failed init stops the test with git's error text.
    const auto init = support::run_process({"git", "init", "-q", "-b", "003-from-git", "repo"}, tmp.path());
    ASSERT_EQ(init.exit_status, 0) << init.standard_error;
    EXPECT_EQ(get_current_branch(tmp / "repo/sub"), "003-from-git");
}

TEST(AnalysisBranch, FolderNameFollowsThePrefix) {
    struct Case {
        std::string head;
        bool on_analysis_branch;
        std::string folder;
    };
    // "analysis/" with nothing after the prefix is no analysis branch, and a detached HEAD has no
    // branch at all; both give an empty folder name.
    const std::vector<Case> cases = {
        {"ref: refs/heads/analysis/proj-001\n", true, "proj-001"},
        {"ref: refs/heads/analysis/\n", false, ""},
        {"ref: refs/heads/001-login\n", false, ""},
        {"0123456789abcdef0123456789abcdef01234567\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        TempDir tmp;
        tmp.write(".git/HEAD", c.head);
        tmp.mkdir("src");
        ScopedCwd cwd(tmp / "src");
        EXPECT_EQ(is_on_analysis_branch(), c.on_analysis_branch);
        EXPECT_EQ(get_folder_name_from_branch(), c.folder);
    }
}

}  // namespace
}  // namespace norvane::common
