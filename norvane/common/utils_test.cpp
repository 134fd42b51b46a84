/*
 * Tests the upward search for ".git" by building folder trees in a temporary folder and switching
 * the working directory into them. The cases cover a ".git" folder at or above the working
 * directory, nested repositories where the nearer one wins, and a ".git" file such as a worktree
 * has. Tests that expect no repository skip when the temporary folder itself lies inside one,
 * since the search would reach that repository instead.
 */
#include "norvane/common/utils.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::common {
namespace {

using testing::ScopedCwd;
using testing::TempDir;

TEST(GetRepoRoot, FindsNearestFolderHoldingGit) {
    struct Case {
        std::string name;
        std::vector<std::string> git_dirs;   // folders that get a ".git" folder
        std::vector<std::string> git_files;  // folders that get a ".git" file
        std::string cwd;
        std::string expected;  // relative to the temporary folder
    };
    const std::vector<Case> cases = {
        {"at the working directory", {"repo"}, {}, "repo", "repo"},
        {"above the working directory", {"repo"}, {}, "repo/a/b", "repo"},
        {"nearest of nested repositories", {"repo", "repo/sub"}, {}, "repo/sub/deep", "repo/sub"},
        {"a .git file counts", {}, {"repo"}, "repo/src", "repo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        for (const std::string& dir : c.git_dirs) tmp.mkdir(std::filesystem::path(dir) / ".git");
        for (const std::string& dir : c.git_files)
            tmp.write(std::filesystem::path(dir) / ".git", "gitdir: elsewhere\n");
        tmp.mkdir(c.cwd);
        ScopedCwd cwd(tmp / c.cwd);
        EXPECT_EQ(get_repo_root(), std::optional(tmp / c.expected));
    }
}

TEST(GetRepoRoot, NulloptOutsideARepository) {
    TempDir tmp;
    tmp.mkdir("plain/dir");
    // A "git" entry without the dot must not be taken for the marker.
    tmp.write("plain/git", "not the marker");
    {
        ScopedCwd cwd(tmp.path());
        if (get_repo_root()) GTEST_SKIP() << "the temporary folder lies inside a repository";
    }
    ScopedCwd cwd(tmp / "plain/dir");
    EXPECT_EQ(get_repo_root(), std::nullopt);
}

TEST(FindRepoRoot, RepositoryRootElseWorkingDirectory) {
    TempDir tmp;
    tmp.mkdir("repo/.git");
    tmp.mkdir("repo/src");
    {
        ScopedCwd cwd(tmp / "repo/src");
        // Inside a repository find_repo_root gives the same folder as get_repo_root.
        EXPECT_EQ(find_repo_root(), tmp / "repo");
    }
    tmp.mkdir("plain");
    ScopedCwd cwd(tmp / "plain");
    if (get_repo_root()) GTEST_SKIP() << "the temporary folder lies inside a repository";
    EXPECT_EQ(find_repo_root(), tmp / "plain");
}

}  // namespace
}  // namespace norvane::common
