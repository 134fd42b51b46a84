/*
 * Tests the command helpers against real files. Path resolution runs over a temporary tree of
 * folders, files and symbolic links. Output-folder selection runs with and without a real git
 * repository, language detection runs over the whole extension table, and mode checks run over
 * accepted and rejected texts. Failures are checked as death tests through expect_failure, which
 * runs each check in a forked child twice and compares its standard error exactly. Most tests are
 * tables of cases run under SCOPED_TRACE, with the working directory set by ScopedCwd wherever
 * relative paths matter.
 */
#include "norvane/codmap/command_aids.hpp"

#include "norvane/support/console.hpp"
#include "norvane/support/process.hpp"
#include "norvane/support/unicode.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace norvane::codmap {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

using Check = std::function<void(const support::Console*)>;

// Runs `check` in a child process twice, with a colour console on standard error and without a
// console, and compares the exit status and the whole of standard error: the console line alone,
// then the bare log line alone.
void expect_failure(const Check& check, const std::string& message) {
    // The child must be a fork that sees the parent's temporary folders, not a fresh run.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The expected text shows that the colour console renders the red tags as terminal codes and
    // ends the line with a newline.
    const support::Console console(std::cerr, support::MarkupMode::colour);
    EXPECT_EXIT(check(&console), ::testing::ExitedWithCode(1), ::testing::Eq("\x1b[31mError:\x1b[0m " + message + "\n"))
        << "with a console";
    // Without a console the child's standard error must be exactly the message and a newline, so
    // the logger's output there carries no prefix.
    EXPECT_EXIT(check(nullptr), ::testing::ExitedWithCode(1), ::testing::Eq(message + "\n")) << "without a console";
}

// A real repository in `dir` whose HEAD is the unborn branch `branch`.
void git_init(const fs::path& dir, const std::string& branch) {
    fs::create_directories(dir);
    // "-b" names the initial branch, so HEAD points at `branch` although no commit exists.
    const auto init = support::run_process({"git", "init", "-q", "-b", branch, "."}, dir);
    // A fatal assertion here returns only from this helper. The calling test goes on, and its own
    // checks then fail.
    ASSERT_EQ(init.exit_status, 0) << init.standard_error;
}

// ---- validate_project_path ----------------------------------------------------------------------

// proj/ and deep/{proj,other}/ folders, a file, and links to them.
class ProjectPath : public ::testing::Test {
protected:
    // to-proj is a relative link and to-deep an absolute one. links/chain reaches proj through a
    // second link, to-notes points at a file, dangling points at a missing path, and loop-a and
    // loop-b point at each other.
    void SetUp() override {
        tmp.mkdir("proj/src");
        tmp.mkdir("deep/proj");
        tmp.mkdir("deep/other");
        tmp.write("notes.txt", "x");
        fs::create_directory_symlink("proj", tmp / "to-proj");
        fs::create_directory_symlink(tmp / "deep/proj", tmp / "to-deep");
        tmp.mkdir("links");
        // The target is read relative to links/, so it names tmp/to-proj, and resolving "chain"
        // takes two hops.
        fs::create_directory_symlink("../to-proj", tmp / "links/chain");
        fs::create_symlink("notes.txt", tmp / "to-notes");
        fs::create_symlink("nowhere/x", tmp / "dangling");
        fs::create_symlink("loop-b", tmp / "loop-a");
        fs::create_symlink("loop-a", tmp / "loop-b");
    }

    TempDir tmp;
};

TEST_F(ProjectPath, ReturnsTheResolvedFolder) {
    struct Case {
        std::string name;
        fs::path input;
        fs::path expected;  // relative to the temporary folder; empty for the folder itself
    };
    // Expected paths are absolute under tmp. The empty input must give the working directory,
    // which is tmp here.
    const std::vector<Case> cases = {
        {"absolute", tmp / "proj", "proj"},
        {"relative", "proj", "proj"},
        {"empty names the working directory", "", ""},
        {"dot and dot-dot segments, trailing separator", "proj/../proj/./src/..//", "proj"},
        {"relative link", "to-proj", "proj"},
        {"absolute link", "to-deep", "deep/proj"},
        {"link to a link", "links/chain/src", "proj/src"},
        {"dot-dot applies after the link", "to-deep/../other", "deep/other"},
    };
    // Relative inputs, including the empty one, resolve against tmp.
    ScopedCwd cwd(tmp.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_project_path(c.input), c.expected.empty() ? tmp.path() : tmp / c.expected);
    }
}

TEST_F(ProjectPath, FailsWithTheResolvedPath) {
    struct Case {
        std::string input;
        std::string message;
    };
    // Messages carry the resolved path, not the input as typed, so expected texts are built from
    // the temporary root.
    const std::string root = tmp.path().string();
    // The second case climbs out of tmp and back in by its own folder name, so ".." must act on
    // resolved segments. "dangling" reports its link target. "loop-a" reports the name kept once
    // the hop limit is reached.
    const std::vector<Case> cases = {
        {"missing", "Project path does not exist: " + root + "/missing"},
        {"missing/../../" + tmp.path().filename().string() + "/gone/",
         "Project path does not exist: " + root + "/gone"},
        {"notes.txt/sub", "Project path does not exist: " + root + "/notes.txt/sub"},
        {"dangling", "Project path does not exist: " + root + "/nowhere/x"},
        {"loop-a", "Project path does not exist: " + root + "/loop-a"},
        {"notes.txt", "Project path is not a directory: " + root + "/notes.txt"},
        {"to-notes", "Project path is not a directory: " + root + "/notes.txt"},
    };
    ScopedCwd cwd(tmp.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Each input runs twice in a child, once with a console and once without.
        expect_failure([&](const support::Console* console) { validate_project_path(c.input, console); }, c.message);
    }
}

// ---- resolve_output_dir -------------------------------------------------------------------------

TEST(ResolveOutputDir, GivenFoldersNeedNoGit) {
    struct Case {
        std::string name;
        std::optional<std::string> analysis_dir;
        std::optional<std::string> wiki_dir;
        std::string output_type;
        bool auto_detect;
        fs::path expected;
    };
    // None of these cases reaches the branch rule. A wiki type other than exactly "wiki" follows
    // the analysis rule and ignores `wiki_dir`. An absolute analysis folder keeps its "..".
    const std::vector<Case> cases = {
        {"wiki default", ".analysis/proj-001", std::nullopt, "wiki", true, "wiki"},
        {"wiki default, empty wiki_dir", std::nullopt, "", "wiki", false, "wiki"},
        {"wiki folder given", ".analysis/proj-001", "docs//wiki/", "wiki", true, "docs/wiki"},
        {"wiki folder stays relative, dot-dot kept", std::nullopt, "./../site/./wiki", "wiki", true, "../site/wiki"},
        {"other case of wiki takes the analysis path", "out", "docs", "Wiki", true, "out/data"},
        {"analysis folder, auto-detection off", ".analysis/proj-001", std::nullopt, "analysis", false,
         ".analysis/proj-001/data"},
        {"analysis folder in normal form", "./reports//x/./", std::nullopt, "analysis", true, "reports/x/data"},
        {"absolute analysis folder", "/srv/a/../b/", std::nullopt, "analysis", true, "/srv/a/../b/data"},
    };
    // The working directory is a fresh temporary folder, so reaching the branch rule would end the
    // child through an exit and fail the test.
    TempDir outside_any_repository;
    ScopedCwd cwd(outside_any_repository.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_output_dir(c.analysis_dir, c.wiki_dir, c.output_type, c.auto_detect), c.expected);
    }
    // Uses the default arguments, where auto_detect is on, yet the wiki type still never consults
    // the branch.
    EXPECT_EQ(resolve_output_dir(std::nullopt, std::nullopt, "wiki"), fs::path("wiki"));
}

TEST(ResolveOutputDir, DerivesTheFolderFromTheAnalysisBranch) {
    struct Case {
        std::string branch;
        fs::path cwd;  // inside the repository
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"analysis/proj-001", ".", ".analysis/proj-001/data"},
        {"analysis/proj-001", "src/deep", ".analysis/proj-001/data"},
        {"analysis/team/proj-002", ".", ".analysis/team/proj-002/data"},
    };
    // Each case builds its own repository, so a branch from one case cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch + " in " + c.cwd.string());
        TempDir tmp;
        git_init(tmp / "repo", c.branch);
        tmp.mkdir("repo/src/deep");
        // From a subfolder the result is the same relative path, which shows it is not made
        // relative to the repository root.
        ScopedCwd cwd(tmp / "repo" / c.cwd);
        EXPECT_EQ(resolve_output_dir(), c.expected);
        // An empty analysis folder counts as absent and falls through to the branch rule.
        EXPECT_EQ(resolve_output_dir(""), c.expected);
        // A given folder wins over the branch even inside an analysis repository.
        EXPECT_EQ(resolve_output_dir("given"), fs::path("given/data"));
    }
}

TEST(ResolveOutputDir, FailsWhenNoFolderCanBeDerived) {
    TempDir tmp;
    // Neither a branch without the analysis prefix nor the bare name "analysis" counts as an
    // analysis branch.
    git_init(tmp / "feature-repo", "001-login");
    git_init(tmp / "bare-prefix-repo", "analysis");
    tmp.mkdir("no-repo");
    const std::string not_on_branch = "Not on analysis branch. Use --analysis-dir to specify.";

    struct Case {
        fs::path cwd;
        std::optional<std::string> analysis_dir;
        bool auto_detect;
        std::string message;
    };
    // With auto_detect on, no-repo fails at the branch test. With it off, the required-folder
    // message comes first, even for an empty analysis folder.
    const std::vector<Case> cases = {
        {"feature-repo", std::nullopt, true, not_on_branch},
        {"bare-prefix-repo", std::nullopt, true, not_on_branch},
        {"no-repo", "", true, not_on_branch},
        {"no-repo", std::nullopt, false, "Analysis directory required. Use --analysis-dir to specify."},
        {"no-repo", "", false, "Analysis directory required. Use --analysis-dir to specify."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cwd.string());
        ScopedCwd cwd(tmp / c.cwd);
        expect_failure(
            [&](const support::Console* console) {
                resolve_output_dir(c.analysis_dir, std::nullopt, "analysis", c.auto_detect, console);
            },
            c.message);
    }
}

TEST(ResolveOutputDir, BranchTestComesBeforeTheFolderName) {
    struct Case {
        bool on_branch;
        std::string folder;
        std::string message;
    };
    // An empty folder name fails only after a true branch test. A false branch test fails even
    // when a folder name is available.
    const std::vector<Case> cases = {
        {true, "", "Could not detect analysis folder from branch"},
        {false, "proj-001", "Not on analysis branch. Use --analysis-dir to specify."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_failure(
            [&](const support::Console* console) {
                // Fake callables test the order of the checks without git.
                detail::data_dir_from_branch([&] { return c.on_branch; }, [&] { return c.folder; }, console);
            },
            c.message);
    }
}

// ---- detect_primary_language --------------------------------------------------------------------

TEST(DetectPrimaryLanguage, EveryExtensionOfTheTable) {
    // A separate copy of the implementation's table, so a changed entry on either side shows up as
    // a failure.
    const std::vector<std::pair<std::string, std::string>> table = {
        {".py", "python"},
        {".pyx", "python"},
        {".pyi", "python"},
        {".ts", "typescript"},
        {".tsx", "typescript"},
        {".js", "javascript"},
        {".jsx", "javascript"},
        {".mjs", "javascript"},
        {".cjs", "javascript"},
        {".go", "go"},
        {".rs", "rust"},
        {".java", "java"},
        {".kt", "kotlin"},
        {".kts", "kotlin"},
        {".scala", "scala"},
        {".c", "c"},
        {".h", "c"},
        {".cpp", "cpp"},
        {".cc", "cpp"},
        {".cxx", "cpp"},
        {".hpp", "cpp"},
        {".cs", "csharp"},
        {".rb", "ruby"},
        {".php", "php"},
        {".swift", "swift"},
        {".dart", "dart"},
        {".ex", "elixir"},
        {".exs", "elixir"},
        {".erl", "erlang"},
        {".hs", "haskell"},
        {".ml", "ocaml"},
        {".fs", "fsharp"},
        {".fsx", "fsharp"},
        {".clj", "clojure"},
        {".cljs", "clojure"},
        {".lua", "lua"},
        {".r", "r"},
        {".R", "r"},
        {".jl", "julia"},
        {".nim", "nim"},
        {".zig", "zig"},
        {".v", "vlang"},
        {".cr", "crystal"},
        {".sh", "shell"},
        {".bash", "shell"},
        {".zsh", "shell"},
    };
    for (const auto& [extension, language] : table) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(detect_primary_language({extension}), language);
        // Upper-cased input must still map because the lookup lower-cases first. ".R" and ".r"
        // both reach the same entry.
        EXPECT_EQ(detect_primary_language({support::to_upper(extension)}), language);
    }
}

TEST(DetectPrimaryLanguage, CountsTiesAndUnknowns) {
    struct Case {
        std::vector<std::string> extensions;
        std::string expected;
    };
    // The second case shows that a dotless extension, the bare ".", the empty text and a language
    // name itself are all ignored. Ignored entries never take part in a tie.
    const std::vector<Case> cases = {
        {{}, "unknown"},
        {{".md", "py", "", ".", "python"}, "unknown"},
        {{".py", ".py", ".ts"}, "python"},
        {{".go", ".go", ".go", ".py"}, "go"},
        {{".ts", ".py", ".py", ".ts"}, "typescript"},   // tie: first counted wins
        {{".md", ".rs", ".go", ".go", ".rs"}, "rust"},  // unknowns do not count as first
        {{".PY", ".R"}, "python"},                      // one each, in list order
        {{".R", ".PY"}, "r"},
        {{".h", ".h", ".cpp", ".hpp"}, "c"},   // headers count as c
        {{".hpp", ".h", ".cc", ".c"}, "cpp"},  // c and cpp tie, cpp first
        {{".ts", ".js", ".jsx", ".tsx", ".mjs"}, "javascript"},
        {{"\xE2\x84\xAAT"}, "unknown"},  // no dot
        {{".\xE2\x84\xAAT"}, "kotlin"},  // KELVIN SIGN lower-cases to k
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extensions));
        EXPECT_EQ(detect_primary_language(c.extensions), c.expected);
    }
}

// ---- validate_codmap_mode -----------------------------------------------------------------------

TEST(ValidateCodmapMode, AcceptsTheThreeModesExactly) {
    // Each accepted mode comes back unchanged.
    for (const std::string mode : {"cli", "mcp", "auto"}) EXPECT_EQ(validate_codmap_mode(mode), mode);
    EXPECT_EQ(CODMAP_MODE_CLI, "cli");
    EXPECT_EQ(CODMAP_MODE_MCP, "mcp");
    EXPECT_EQ(CODMAP_MODE_AUTO, "auto");

    // The message is built by concatenation, so the quote and braces in "it's {}" must reach
    // standard error literally.
    for (const std::string mode : {"AUTO", " cli", "mcp\n", "", "daemon", "it's {}"}) {
        SCOPED_TRACE(mode);
        expect_failure([&](const support::Console* console) { validate_codmap_mode(mode, console); },
                       "Invalid mode '" + mode + "'. Use: cli, mcp, or auto");
    }
}

}  // namespace
}  // namespace norvane::codmap
