/*
 * Tests the workflow executor and its execution context. The tests build a context from a keyword
 * map, check the exact error texts for bad maps, list which commands get an executor and how many
 * stages each has, and compare the box written for a passing stage, including the next command
 * along a step, a cycle and a scope branch. They also cover the error box of a failing guard and
 * the error for an unknown stage id. Every executor writes into a string stream, so its whole
 * output is compared with the box helpers.
 */
#include "norvane/workflow/executor.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/testing/boxes.hpp"
#include "norvane/testing/temp_dir.hpp"
#include "norvane/workflow/configs/feature_flows.hpp"
#include "norvane/workflow/configs/modernize_flow.hpp"
#include "norvane/workflow/emit.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

// Holds all nine named fields, with a null "feature" and an empty "jira". Each test starts from
// this map and changes only what it needs.
Value keywords(Value extra = Value::object()) {
    Value all = {{"command", "plan"},   {"stage_num", 2},        {"total_stages", 4},
                 {"feature_dir", "/f"}, {"feature", nullptr},    {"jira", ""},
                 {"scope", "A"},        {"folder_exists", true}, {"state_exists", true}};
    // An extra key that names a field replaces that value, so {"stage_num", "2"} turns the integer
    // into text. New keys are appended, and the first test relies on them keeping the order given.
    for (const auto& [key, value] : extra.items()) all[key] = value;
    return all;
}

using testing::error_box;
using testing::stage_box;

// The extras come out after the named fields as "zeta", "iterations", "alpha", in the order passed
// rather than sorted.
TEST(ExecutionContext, NamedFieldsThenExtrasInOrder) {
    const auto context = ExecutionContext::from_keywords(keywords({{"zeta", 1}, {"iterations", 3}, {"alpha", "a"}}));
    EXPECT_EQ(context.to_context().dump(),
              R"({"command":"plan","stage_num":2,"total_stages":4,"feature_dir":"/f","feature":null,"jira":"",)"
              R"("scope":"A","folder_exists":true,"state_exists":true,"zeta":1,"iterations":3,"alpha":"a"})");
}

// Each case must throw support::TypeError with exactly its message. An array in place of a map is
// refused before any field is looked at.
TEST(ExecutionContext, RefusesMissingOrMistypedNamedFields) {
    struct Case {
        Value keywords;
        std::string message;
    };
    // A complete map with one required key removed, so the error names that key.
    Value missing = keywords();
    missing.erase("total_stages");
    const std::vector<Case> cases = {
        {missing, "ExecutionContext() missing required keyword argument 'total_stages'"},
        {keywords({{"stage_num", "2"}}), "ExecutionContext() keyword argument 'stage_num' must be an integer, not '2'"},
        {keywords({{"folder_exists", 1}}),
         "ExecutionContext() keyword argument 'folder_exists' must be a truth value, not 1"},
        {Value::array(), "ExecutionContext() takes keyword arguments only"},
    };
    // Any exception other than support::TypeError leaves the loop and fails the whole test.
    for (const Case& c : cases) {
        try {
            ExecutionContext::from_keywords(c.keywords);
            // This is reached only when nothing was thrown. ADD_FAILURE lets the remaining cases
            // still run.
            ADD_FAILURE() << "no failure for " << c.keywords.dump();
        } catch (const support::TypeError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Command names match exactly, so "Plan" finds nothing and neither does the empty string. Commands
// without a workflow, such as "specify", get null.
TEST(CreateExecutor, OneForEveryWorkflowAndNoneForOtherCommands) {
    const std::vector<std::pair<std::string, int>> known = {
        {"clarify", 3}, {"plan", 4},   {"tasks", 4}, {"implement", 5},        {"checklist", 3},
        {"analyze", 3}, {"review", 2}, {"tests", 2}, {"analyze-project", 16}, {"deepwiki", 7}};
    for (const auto& [command, total] : known) {
        const auto executor = create_executor(command);
        // ASSERT stops this test before a null executor is dereferenced on the next line.
        ASSERT_NE(executor, nullptr) << command;
        EXPECT_EQ(executor->total_stages(), total) << command;
    }
    for (const std::string command : {"specify", "generate-guidelines", "Plan", ""})
        EXPECT_EQ(create_executor(command), nullptr) << command;
}

// Each case runs one stage in a fresh executor and compares the whole output, the success flag and
// is_terminal.
TEST(ExecuteStage, WritesStageBoxWithTheNextCommandAlongTheTransition) {
    struct Case {
        const WorkflowConfig& workflow;
        int stage_num;
        Value extra;
        std::string expected;
        bool is_terminal;
    };
    // Stage 2 of 4 of plan leads to --stage=3. Stage 4 is terminal, so it has no next command.
    const std::vector<Case> cases = {
        {configs::PLAN_WORKFLOW, 2, Value::object(), stage_box(2, 4, "Setup", "02-setup", "norvex plan --stage=3"),
         false},
        {configs::PLAN_WORKFLOW, 4, Value::object(), stage_box(4, 4, "Design", "04-design", std::nullopt), true},
        // A cycle leads back to its first stage.
        {configs::REVIEW_WORKFLOW, 2, Value::object(),
         stage_box(2, 2, "Remediation", "02-remediation", "norvex review --stage=1"), false},
        // Scope "B" branches past stage 9.
        {configs::MODERNIZE_FLOW_WORKFLOW,
         8,
         {{"analysis_dir", "."}, {"scope", "B"}},
         stage_box(8, 16, "Quality Gates", "02e-quality-gates", "norvex analyze-project --stage=10"),
         false},
    };
    for (const Case& c : cases) {
        // Labels any failure with the workflow and stage, because the same assertions run for
        // every case.
        SCOPED_TRACE(c.workflow.name + " stage " + std::to_string(c.stage_num));
        std::ostringstream out;
        const WorkflowExecutor executor(c.workflow, out);
        Value kw = keywords(c.extra);
        // Sets the context's command to the workflow under test, replacing the "plan" from
        // keywords().
        kw["command"] = c.workflow.name;
        const StageResult result =
            executor.execute_stage(executor.get_stage_by_num(c.stage_num)->id, ExecutionContext::from_keywords(kw));
        EXPECT_EQ(out.str(), c.expected);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.is_terminal, c.is_terminal);
    }
}

// The feature folder exists but holds no .state/state.json, and both flags are false. The state
// guard therefore has to ask the file system, and it fails. The failed run reports success false
// and is_terminal true.
TEST(ExecuteStage, FailedGuardWritesItsErrorBoxAndReportsNoSuccess) {
    testing::TempDir tmp;
    tmp.mkdir("feature");  // a folder without a state file
    std::ostringstream out;
    const WorkflowExecutor executor(configs::PLAN_WORKFLOW, out);
    Value kw = keywords();
    // Points the context at the real folder, so only the state file is missing.
    kw["feature_dir"] = (tmp / "feature").string();
    kw["folder_exists"] = false;
    kw["state_exists"] = false;
    const StageResult result = executor.execute_stage("04-design", ExecutionContext::from_keywords(kw));
    EXPECT_EQ(out.str(),
              error_box("State not initialized", "State file not found. The feature workflow has not been initialized.",
                        "norvex create-feature 'feature description'"));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.is_terminal);
}

// An unknown id throws support::ValueError naming the stage and the workflow.
TEST(ExecuteStage, UnknownStageIdFails) {
    std::ostringstream out;
    const WorkflowExecutor executor(configs::PLAN_WORKFLOW, out);
    try {
        executor.execute_stage("09-nowhere", ExecutionContext::from_keywords(keywords()));
        ADD_FAILURE() << "no failure";
    } catch (const support::ValueError& error) {
        EXPECT_STREQ(error.what(), "Stage '09-nowhere' not found in workflow 'plan'");
    }
    // The throw comes before any output, so the stream stays empty.
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace norvane::workflow
