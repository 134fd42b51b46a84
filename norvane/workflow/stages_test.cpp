/*
 * Runs run_staged_command end to end inside temporary git repositories and compares the exact text
 * written to an ostringstream with boxes built by the testing helpers. The state files are read
 * before and after to show which runs write progress marks. The StagesTest fixture creates a
 * repository on branch 001-login and makes it the working directory, so relative specs and wiki
 * paths resolve inside it. Tests that need another branch or a fresh layout either rewrite
 * .git/HEAD or build their own TempDir and ScopedCwd for each case. The detail functions are also
 * checked directly, against tables of saved states and folder texts.
 */
#include "norvane/workflow/stages.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/process.hpp"
#include "norvane/testing/boxes.hpp"
#include "norvane/testing/temp_dir.hpp"
#include "norvane/workflow/emit.hpp"
#include "norvane/workflow/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

namespace fs = std::filesystem;
using stages::detail::auto_detect_deepwiki_stage;
using stages::detail::auto_detect_stage;
using stages::detail::build_state_path;
using testing::ScopedCwd;
using testing::TempDir;

using testing::error_box;
using testing::stage_box;

// Builds the expected deepwiki completion text through emit_complete itself, so only the summary
// and the second next step vary between cases.
std::string complete_box(const std::string& summary, const std::string& second_step) {
    std::ostringstream out;
    emit_complete("DeepWiki Complete", summary,
                  std::vector<std::string>{"Review generated documentation in wiki/", second_step}, std::nullopt, out);
    return out.str();
}

// Must match the runner's refusal text exactly, including the double space before OR.
const std::string NO_BRANCH_RECOVERY = "norvex create-feature 'your feature'  OR  git checkout <feature-branch>";
const std::string NO_BRANCH_MESSAGE =
    "You must be on a feature branch to run this command. The current branch does not match any feature "
    "directory in specs/.";
// The two possible second steps of the completion box: the first for a full run (no priority, or
// P3 in any case), the other for every other priority.
const std::string START_NEW_WIKI = "Start new wiki: rm wiki/state.json && norvex deepwiki";
const std::string HIGHER_PRIORITY = "Run with higher priority to generate more docs (e.g., --priority=P3)";

// A git repository on branch "001-login" in a temporary folder, which is the working directory.
class StagesTest : public ::testing::Test {
protected:
    StagesTest() {
        // git init -b sets the initial branch; if init fails, the fixture aborts with git's error
        // text.
        const auto init = support::run_process({"git", "init", "-q", "-b", "001-login", "."}, tmp.path());
        if (init.exit_status != 0) throw std::runtime_error(init.standard_error);
    }

    // Switches branch by rewriting HEAD directly, without git; the tests below show this is enough
    // for the runner's branch lookup.
    void checkout(const std::string& branch) const { tmp.write(".git/HEAD", "ref: refs/heads/" + branch + "\n"); }

    // Runs a command with path left unset and returns everything it printed.
    std::string run(std::string_view command, std::optional<int> stage = std::nullopt,
                    const std::optional<std::string>& feature_dir = std::nullopt,
                    const Value& context = nullptr) const {
        std::ostringstream out;
        run_staged_command(command, stage, std::nullopt, feature_dir, context, out);
        return out.str();
    }

    std::string state_text(const std::string& feature = "001-login") const {
        return tmp.read("specs/" + feature + "/.state/state.json");
    }

    // tmp is declared before cwd, so the directory exists when cwd enters it and still exists when
    // cwd restores the previous directory on destruction.
    TempDir tmp;
    ScopedCwd cwd{tmp.path()};
};

// The record's current_stage drives each next run: after stage k is marked in_progress, detection
// returns k+1, and the terminal stage is marked completed.
TEST_F(StagesTest, PlanRunDetectsEachStageFromTheProgressItRecords) {
    // An empty state file is enough to make the folder tracked, so every run writes a mark.
    tmp.write("specs/001-login/.state/state.json", "{}");
    struct Step {
        std::string expected_box;
        FeatureRecord record;
    };
    // Each step pairs the box printed by one run with the record left behind; the box of the last
    // stage has no next command.
    const std::vector<Step> steps = {
        {stage_box(1, 4, "Initialization", "01-initialization", "norvex plan --stage=2"),
         {"in_progress", "01-initialization"}},
        {stage_box(2, 4, "Setup", "02-setup", "norvex plan --stage=3"), {"in_progress", "02-setup"}},
        {stage_box(3, 4, "Research & Initial Plan", "03-research", "norvex plan --stage=4"),
         {"in_progress", "03-research"}},
        {stage_box(4, 4, "Design", "04-design", std::nullopt), {"completed", "04-design"}},
        // A completed command runs its last stage again.
        {stage_box(4, 4, "Design", "04-design", std::nullopt), {"completed", "04-design"}},
    };
    const FeatureStateManager manager(tmp / "specs/001-login");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        EXPECT_EQ(run("plan"), steps[i].expected_box);
        // The record is loaded from the file after each run, so it shows what was saved.
        EXPECT_EQ(*manager.load().record("plan"), steps[i].record);
    }
    // Each stage keeps its own status: earlier stages stay in_progress, because only the terminal
    // stage is marked completed.
    EXPECT_EQ(Value::parse(state_text())["plan"]["stages"].dump(),
              R"({"01-initialization":{"status":"in_progress"},"02-setup":{"status":"in_progress"},)"
              R"("03-research":{"status":"in_progress"},"04-design":{"status":"completed"}})");
}

// Each case builds its own repository, so branches and folders do not leak between cases;
// comparing the state file afterwards shows that no refusal writes a mark.
TEST_F(StagesTest, RefusalsPrintOneErrorBoxAndLeaveTheStateAlone) {
    struct Case {
        std::string name;
        std::string command;
        std::optional<int> stage = std::nullopt;
        std::optional<std::string> feature_dir = std::nullopt;
        std::string state;                 // content of specs/<folder>/.state/state.json
        std::string folder = "001-login";  // feature folder holding the state
        std::string branch = "001-login";
        std::string expected;
    };
    // Cut off after nine characters, so the parser reports the end of input at char 9.
    const std::string damaged = "{\"plan\": ";
    const std::string damaged_message = "Feature state file is corrupted: Expecting value: line 1 column 10 (char 9)";
    // The specify case also has a state file, yet it is refused before any folder is looked at,
    // because no executor exists for it.
    const std::vector<Case> cases = {
        {.name = "command without a workflow",
         .command = "specify",
         .state = "{}",
         .expected =
             error_box("Unknown workflow", "No workflow configuration found for command: specify", "norvex --help")},
        {.name = "no feature folder for the branch",
         .command = "plan",
         .state = "{}",
         .branch = "main",
         .expected = error_box("No feature branch detected", NO_BRANCH_MESSAGE, NO_BRANCH_RECOVERY)},
        {.name = "stage 0",
         .command = "plan",
         .stage = 0,
         .state = "{}",
         .expected =
             error_box("Invalid stage", "Stage 0 is not valid. Command 'plan' has 4 stages.", "norvex plan --stage=1")},
        {.name = "negative stage",
         .command = "plan",
         .stage = -1,
         .state = "{}",
         .expected = error_box("Invalid stage", "Stage -1 is not valid. Command 'plan' has 4 stages.",
                               "norvex plan --stage=1")},
        {.name = "stage above the count",
         .command = "plan",
         .stage = 5,
         .state = "{}",
         .expected =
             error_box("Invalid stage", "Stage 5 is not valid. Command 'plan' has 4 stages.", "norvex plan --stage=1")},
        {.name = "damaged state, folder named",
         .command = "plan",
         .feature_dir = "001-login",
         .state = damaged,
         .expected = error_box("Corrupted state file", damaged_message,
                               "rm specs/001-login/.state/state.json && norvex plan --stage=1")},
        {.name = "damaged state, folder of the branch",
         .command = "plan",
         .state = damaged,
         .expected = error_box("Corrupted state file", damaged_message,
                               "rm specs/<feature-dir>/.state/state.json && norvex plan --stage=1")},
        {.name = "damaged state, folder name needing quotes",
         .command = "plan",
         .feature_dir = "my login",
         .state = damaged,
         .folder = "my login",
         .expected = error_box("Corrupted state file", damaged_message,
                               "rm 'specs/my login/.state/state.json' && norvex plan --stage=1")},
        {.name = "saved prompt context of the wrong kind",
         .command = "plan",
         .stage = 2,
         .state = R"({"plan": {"stages": {"02-setup": {"context": "x"}}}})",
         .expected = error_box("State file error", "'plan.stages.02-setup.context' is not a JSON object",
                               "norvex create-feature 'your feature description'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir repo;
        ScopedCwd in_repo(repo.path());
        repo.write(".git/HEAD", "ref: refs/heads/" + c.branch + "\n");
        // The state is written in the case's folder, which differs from the branch's folder only
        // in the case whose name needs quotes.
        repo.write("specs/" + c.folder + "/.state/state.json", c.state);
        // Only stage and feature_dir vary between cases; the context stays null.
        EXPECT_EQ(run(c.command, c.stage, c.feature_dir), c.expected);
        EXPECT_EQ(repo.read("specs/" + c.folder + "/.state/state.json"), c.state);
    }
}

// Detection opens the wiki state and refuses it; an explicit stage skips detection, so the same
// damaged file does not stop stage 3 and is left unchanged.
TEST_F(StagesTest, DamagedWikiStateIsRefusedOnlyWhenTheStageIsDetected) {
    tmp.write("wiki/state.json", "[");
    EXPECT_EQ(run("deepwiki"), error_box("Corrupted state file",
                                         "Wiki state file is corrupted: Expecting value: line 1 column 2 (char 1)",
                                         "rm wiki/state.json && norvex deepwiki --stage=1"));
    EXPECT_EQ(run("deepwiki", 3), stage_box(3, 7, "Module Pages", "03-modules", "norvex deepwiki --stage=4"));
    EXPECT_EQ(tmp.read("wiki/state.json"), "[");
}

// The execution context is built before the in_progress mark and the executor call, so a repeated
// key throws TypeError with nothing printed and the state file untouched.
TEST_F(StagesTest, RepeatedNamedFieldFailsBeforeAnyMarkOrExecution) {
    struct Case {
        Value saved_context;
        Value context;
        std::string key;
    };
    // The caller's stage_num, feature_dir and folder_exists, and the saved command and
    // total_stages, each repeat a named field. In the last case, the caller's feature is stripped,
    // so only the saved total_stages clashes.
    const std::vector<Case> cases = {
        {Value::object(), {{"stage_num", 3}}, "stage_num"},
        {Value::object(), {{"feature_dir", "x"}}, "feature_dir"},
        {Value::object(), {{"folder_exists", false}}, "folder_exists"},
        {{{"command", "other"}}, Value::object(), "command"},
        {{{"total_stages", 9}}, {{"feature", "f"}}, "total_stages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The saved context sits under stage 02-setup, which the explicit stage 2 reads.
        const std::string state = Value{{"plan", {{"stages", {{"02-setup", {{"context", c.saved_context}}}}}}}}.dump();
        tmp.write("specs/001-login/.state/state.json", state);
        std::ostringstream out;
        try {
            // Called directly because a TypeError is not a refusal and passes through
            // run_staged_command.
            run_staged_command("plan", 2, std::nullopt, std::nullopt, c.context, out);
            ADD_FAILURE() << "no failure";
        } catch (const support::TypeError& error) {
            EXPECT_EQ(error.what(), "ExecutionContext() got multiple values for keyword argument '" + c.key + "'");
        }
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(state_text(), state);
    }
}

// The saved feature and feature_dir are dropped because they are named fields, while the saved
// iterations count reaches the executor.
TEST_F(StagesTest, SavedContextReachesTheExecutorAndYieldsToTheCaller) {
    tmp.write("specs/001-login/.state/state.json",
              R"({"review": {"stages": {"01-review": {"context": {"feature": "old", "feature_dir": "/nowhere",
                  "iterations": 99}}}}})");
    // The saved count reaches the iteration guard ...
    EXPECT_EQ(run("review", 1),
              error_box("Maximum iterations exceeded",
                        "The review workflow has reached its maximum iteration limit. This prevents infinite loops. "
                        "Increase workflows.max_iterations in config.json if needed, or investigate why the "
                        "workflow is not completing.",
                        "Check memory/config.json for workflows.max_iterations setting"));
    // ... unless the caller gives one of its own.
    EXPECT_EQ(run("review", 1, std::nullopt, {{"iterations", 0}}),
              stage_box(1, 2, "Deep Review", "01-review", "norvex review --stage=2"));
    // The record is in_progress even though the executor refused the first run, because the mark
    // is written before execution.
    EXPECT_EQ(*FeatureStateManager(tmp / "specs/001-login").load().record("review"),
              (FeatureRecord{"in_progress", "01-review"}));
}

// A folder without a state file is not tracked: detection gives stage 1, the executor prints its
// own refusal, and because nothing is marked no .state folder is created.
TEST_F(StagesTest, FeatureFolderWithoutStateGetsNoMarks) {
    tmp.mkdir("specs/001-login");
    EXPECT_EQ(run("plan"),
              error_box("State not initialized", "State file not found. The feature workflow has not been initialized.",
                        "norvex create-feature 'feature description'"));
    EXPECT_FALSE(fs::exists(tmp / "specs/001-login/.state"));
}

// On main neither command has a folder, so both run with an empty FeatureFolder, and no specs
// folder appears.
TEST_F(StagesTest, BranchAgnosticCommandsRunWithoutAFeatureFolder) {
    checkout("main");
    EXPECT_EQ(run("review"), stage_box(1, 2, "Deep Review", "01-review", "norvex review --stage=2"));
    EXPECT_EQ(run("tests", 2), stage_box(2, 2, "Implement Tests", "02-implement-tests", "norvex tests --stage=1"));
    EXPECT_FALSE(fs::exists(tmp / "specs"));
}

// The failure to resolve a missing named folder is not a Refusal, so it passes through with
// nothing printed.
TEST_F(StagesTest, NamedFeatureFolderThatDoesNotExistFailsWithoutABox) {
    std::ostringstream out;
    EXPECT_THROW(run_staged_command("plan", std::nullopt, std::nullopt, "999-missing", nullptr, out),
                 support::FileNotFoundError);
    EXPECT_EQ(out.str(), "");
}

// A standalone command never resolves feature_dir, so the missing folder does not stop it, and it
// starts at stage 1 without reading any state.
TEST_F(StagesTest, StandaloneCommandRunsStageOneAndLeavesTheFeatureFolderUnresolved) {
    EXPECT_EQ(run("analyze-project", std::nullopt, "no-such-folder", {{"project_path", "."}}),
              stage_box(1, 16, "Setup & Scope", "01a-initialization", "norvex analyze-project --stage=2"));
}

// A state whose only complete stage is the last selected one makes detection return none and print
// the completion box. None and p3 mark the wiki complete; P2 and the empty priority leave it open.
TEST_F(StagesTest, DeepwikiCompletionBox) {
    struct Case {
        Value priority;
        std::string expected;
        bool completes_workflow;
    };
    const std::vector<Case> cases = {
        {nullptr, complete_box("All stages have been completed.", START_NEW_WIKI), true},
        {"P2", complete_box("All (priority P2) stages have been completed.", HIGHER_PRIORITY), false},
        {"p3", complete_box("All (priority p3) stages have been completed.", START_NEW_WIKI), true},
        {"", complete_box("All stages have been completed.", HIGHER_PRIORITY), false},
    };
    // Rewritten for each case because a full run sets workflow_complete, which would end the next
    // case's detection early.
    const std::string state = R"({"stages_complete": ["07-index"]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority.dump());
        tmp.write("docs/wiki/state.json", state);
        // wiki_dir is relative to the repository, so the state lives under docs/wiki.
        Value context = {{"wiki_dir", "docs/wiki"}};
        // A null priority is left out of the context entirely, not passed as null.
        if (!c.priority.is_null()) context["priority"] = c.priority;
        EXPECT_EQ(run("deepwiki", std::nullopt, std::nullopt, context), c.expected);
        EXPECT_EQ(WikiStateManager("docs/wiki").load().workflow_complete, c.completes_workflow);
    }
}

// Under P1, the next selected stage after 01 and 02 is 07-index, run as stage 7 of 7 with no next
// step; without a priority, the next stage is 3.
TEST_F(StagesTest, DeepwikiRunsTheNextSelectedStageByItsOwnNumber) {
    tmp.write("wiki/state.json", R"({"stages_complete": ["01-discovery", "02-architecture"]})");
    EXPECT_EQ(run("deepwiki", std::nullopt, std::nullopt, {{"priority", "P1"}}),
              stage_box(7, 7, "Wiki Index", "07-index", std::nullopt));
    EXPECT_EQ(run("deepwiki"), stage_box(3, 7, "Module Pages", "03-modules", "norvex deepwiki --stage=4"));
}

// Each state is checked through both the branch's folder and the named folder, with the same
// answer and no warnings.
TEST_F(StagesTest, FeatureDetectorAnswersFromTheCommandsRecord) {
    const std::vector<std::string> order = {"01-a", "02-b", "03-c", "04-d"};
    struct Case {
        std::optional<std::string> state;  // none: no state file
        int expected;
    };
    // Only "completed" changes the rule: pending with 01-a still advances to 2, an empty or null
    // current stage restarts at 1, and a null record also gives 1.
    const std::vector<Case> cases = {
        {std::nullopt, 1},
        {"{}", 1},
        {R"({"plan": null})", 1},
        {R"({"plan": {"status": "completed", "current_stage": "01-a"}})", 4},
        {R"({"plan": {"status": "in_progress", "current_stage": "02-b"}})", 3},
        {R"({"plan": {"status": "in_progress", "current_stage": "03-c"}})", 4},
        {R"({"plan": {"status": "in_progress", "current_stage": "04-d"}})", 4},
        {R"({"plan": {"status": "pending", "current_stage": "01-a"}})", 2},
        {R"({"plan": {"status": "pending", "current_stage": ""}})", 1},
        {R"({"plan": {"status": "in_progress", "current_stage": null}})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.value_or("no state"));
        TempDir repo;
        ScopedCwd in_repo(repo.path());
        repo.write(".git/HEAD", "ref: refs/heads/001-login\n");
        // The folder exists in every case, so the first case tests a missing state file rather
        // than a missing folder.
        repo.mkdir("specs/001-login");
        if (c.state) repo.write("specs/001-login/.state/state.json", *c.state);
        std::ostringstream out;
        EXPECT_EQ(auto_detect_stage("plan", std::nullopt, order, out), c.expected);
        EXPECT_EQ(auto_detect_stage("plan", "001-login", order, out), c.expected);
        EXPECT_EQ(out.str(), "");
    }
}

// Both kinds of missing folder give 1, but a damaged state file throws JSONDecodeError.
TEST_F(StagesTest, FeatureDetectorWithoutFolderOrWithDamagedState) {
    const std::vector<std::string> order = {"01-a", "02-b"};
    std::ostringstream out;
    EXPECT_EQ(auto_detect_stage("plan", std::nullopt, order, out), 1);  // no folder for the branch
    // A named folder that cannot be resolved gives 1 here, unlike in run_staged_command.
    EXPECT_EQ(auto_detect_stage("plan", "999-missing", order, out), 1);
    tmp.write("specs/001-login/.state/state.json", "{");
    EXPECT_THROW(auto_detect_stage("plan", std::nullopt, order, out), support::JSONDecodeError);
    EXPECT_EQ(out.str(), "");
}

// The saved id is in neither order, so detection warns and restarts at 1.
TEST_F(StagesTest, SavedStageMissingFromTheOrderWarnsAndRestarts) {
    tmp.write("specs/001-login/.state/state.json",
              R"({"plan": {"status": "in_progress", "current_stage": "[b]09-gone"}})");
    struct Case {
        std::vector<std::string> order;
        std::string listed;
    };
    // Seven ids show five and an ellipsis; exactly five ids show all five and no ellipsis.
    const std::vector<Case> cases = {
        {{"s1", "s2", "s3", "s4", "s5", "s6", "s7"}, "s1, s2, s3, s4, s5..."},
        {{"s1", "s2", "s3", "s4", "s5"}, "s1, s2, s3, s4, s5"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(auto_detect_stage("plan", std::nullopt, c.order, out), 1);
        // The [yellow] tags do not appear in the output, while the id's own brackets print as they
        // stand.
        EXPECT_EQ(out.str(),
                  "Warning: Stage '[b]09-gone' not found in available stages\n"
                  "  Available stages: " +
                      c.listed +
                      "\n"
                      "  Restarting workflow from stage 1\n");
    }
    // Through the runner, the warning lists the plan workflow's four ids, and then stage 1 runs.
    EXPECT_EQ(run("plan"),
              "Warning: Stage '[b]09-gone' not found in available stages\n"
              "  Available stages: 01-initialization, 02-setup, 03-research, 04-design\n"
              "  Restarting workflow from stage 1\n" +
                  stage_box(1, 4, "Initialization", "01-initialization", "norvex plan --stage=2"));
}

// Each case uses its own folder, given as an absolute wiki_dir; the detector is called with two
// different stage lists to show that they are not read.
TEST_F(StagesTest, DeepwikiDetectorFollowsTheHighestStageDone) {
    struct Case {
        std::string name;
        std::optional<std::string> state;
        Value priority;
        std::optional<int> expected;
    };
    // Unknown ids are ignored and 03-modules is outside P1, so no selected stage is complete and
    // the answer is 1. Under P1 the stage after 02-architecture is 7, and a pending current stage
    // outside P1 is ignored, giving 2 after 01-discovery.
    const std::vector<Case> cases = {
        {"no state", std::nullopt, nullptr, 1},
        {"no state, P1", std::nullopt, "P1", 1},
        {"workflow complete", R"({"workflow_complete": true})", nullptr, std::nullopt},
        {"last stage complete only", R"({"stages_complete": ["07-index"]})", nullptr, std::nullopt},
        {"unknown ids only", R"({"stages_complete": ["xx", "03-modules"]})", "P1", 1},
        {"two complete", R"({"stages_complete": ["02-architecture", "01-discovery"]})", nullptr, 3},
        {"two complete, P1", R"({"stages_complete": ["01-discovery", "02-architecture"]})", "P1", 7},
        {"pending current before the highest",
         R"({"stages_complete": ["04-data-flows"], "current_stage": "02-architecture", "current_status": "pending"})",
         nullptr, 2},
        {"current in progress", R"({"stages_complete": ["01-discovery"], "current_stage": "03-modules",
           "current_status": "in_progress"})",
         nullptr, 4},
        {"current without status, highest further on",
         R"({"stages_complete": ["05-api-reference"], "current_stage": "03-modules"})", nullptr, 6},
        {"last stage in progress", R"({"current_stage": "07-index", "current_status": "in_progress"})", nullptr,
         std::nullopt},
        {"current completed status", R"({"stages_complete": ["01-discovery"], "current_stage": "03-modules",
           "current_status": "completed"})",
         nullptr, 2},
        {"current already complete", R"({"stages_complete": ["03-modules"], "current_stage": "03-modules",
           "current_status": "pending"})",
         nullptr, 4},
        {"current outside the selection", R"({"stages_complete": ["01-discovery"], "current_stage": "03-modules",
           "current_status": "pending"})",
         "P1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.state) dir.write("wiki/state.json", *c.state);
        const Value wiki_dir = (dir / "wiki").string();
        EXPECT_EQ(auto_detect_deepwiki_stage({}, c.priority, wiki_dir), c.expected);
        EXPECT_EQ(auto_detect_deepwiki_stage({"ignored"}, c.priority, wiki_dir), c.expected);
    }
    // The default wiki folder under the fixture's working directory holds a damaged state for the
    // last two checks.
    tmp.write("wiki/state.json", "{");
    EXPECT_THROW(auto_detect_deepwiki_stage({}), support::JSONDecodeError);
    // A number as priority is refused by the type check before the damaged file is read.
    EXPECT_THROW(auto_detect_deepwiki_stage({}, 3), support::TypeError);
}

// Plain names get a specs/ prefix; absolute paths and paths already under specs only get the
// suffix. The case whose colon follows two bytes gets no prefix, so the second-character test does
// not count bytes.
TEST(BuildStatePath, AppendsToPathsAndPrefixesNames) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "specs/<feature-dir>/.state/state.json"},
        {"", "specs/<feature-dir>/.state/state.json"},
        {"001-login", "specs/001-login/.state/state.json"},
        {"./specs/001-login", "specs/./specs/001-login/.state/state.json"},
        {"x", "specs/x/.state/state.json"},
        {"specs/001-login", "specs/001-login/.state/state.json"},
        {"specs\\001-login", "specs\\001-login/.state/state.json"},
        {"/abs/f", "/abs/f/.state/state.json"},
        {"\\\\server\\f", "\\\\server\\f/.state/state.json"},
        {"C:\\f", "C:\\f/.state/state.json"},
        {"\xc3\xa9:x", "\xc3\xa9:x/.state/state.json"},
    };
    for (const auto& [feature_dir, expected] : cases)
        EXPECT_EQ(build_state_path(feature_dir), expected) << feature_dir.value_or("none");
}

}  // namespace
}  // namespace norvane::workflow
