/*
 * Tests find_feature_dir against throwaway repositories whose ".git/HEAD" is written by hand.
 * Because a readable HEAD decides the branch, these tests never fall back to running git.
 */
#include "norvane/common/check_cmd.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::common {
namespace {

using testing::TempDir;

TEST(FindFeatureDir, FolderUnderSpecsNamedLikeTheBranch) {
    struct Case {
        std::string name;
        std::string head;
        std::vector<std::string> folders;  // created under the repository
        std::optional<std::string> expected;
    };
    // A detached HEAD holds a commit hash rather than a "ref:" line, so no branch name is read
    // from it.
    const std::string detached = "0123456789abcdef0123456789abcdef01234567\n";
    const std::vector<Case> cases = {
        {"folder present", "ref: refs/heads/001-login\n", {"specs/001-login"}, "specs/001-login"},
        {"nested branch name", "ref: refs/heads/team/002-x\n", {"specs/team/002-x"}, "specs/team/002-x"},
        {"folder absent", "ref: refs/heads/001-login\n", {"specs/002-other"}, std::nullopt},
        {"detached head", detached, {"specs/001-login"}, std::nullopt},
        {"name leaving specs", "ref: refs/heads/../escape\n", {"specs", "escape"}, std::nullopt},
        {"absolute name", "ref: refs/heads//tmp\n", {"specs"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, so folders made for one case cannot satisfy another.
        TempDir tmp;
        tmp.write(".git/HEAD", c.head);
        for (const std::string& folder : c.folders) tmp.mkdir(folder);
        // The expected path is joined from the same temporary root, so it matches the path
        // find_feature_dir builds exactly.
        const auto expected = c.expected ? std::optional(tmp / *c.expected) : std::nullopt;
        EXPECT_EQ(find_feature_dir(tmp.path()), expected);
    }
}

TEST(FindFeatureDir, AFileIsNoFeatureFolder) {
    TempDir tmp;
    tmp.write(".git/HEAD", "ref: refs/heads/001-login\n");
    // A regular file named like the branch fails the is_directory test.
    tmp.write("specs/001-login", "not a folder");
    EXPECT_EQ(find_feature_dir(tmp.path()), std::nullopt);
}

}  // namespace
}  // namespace norvane::common
