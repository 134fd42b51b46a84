/*
 * Checks every per-feature workflow against an independent table of its expected stages, and then
 * probes how the guards behave. The catalogue pairs each constant with its expected name,
 * description and rows. The table test compares every stage field, both lookups, the transitions
 * under several contexts, the guard names and the defaults. The other tests check that guard
 * checks are never shared between stages. They also check that a missing folder reports both
 * failures with the folder first, and that the iterative limit messages name their workflow.
 */
#include "norvane/workflow/configs/feature_flows.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvane::workflow::configs {
namespace {

// Each row's id is also the expected fragment. A next value gives the expected single "default"
// transition.
struct Row {
    std::string id;
    std::string title;
    std::optional<std::string> next;  // none: terminal
};

// Holds a reference to the real constant, so the pointers that get_stage and get_stage_by_num
// return can be compared with the addresses of its own stages.
struct Flow {
    const WorkflowConfig& workflow;
    std::string name;
    std::string description;
    std::vector<Row> rows;
};

// Expected guard names in order for every stage of a feature workflow; the second list is for
// every stage of an iterative workflow.
const std::vector<std::string> FEATURE_GUARDS = {"requires_folder_exists", "requires_state_exists"};
const std::vector<std::string> ITERATION_GUARDS = {"requires_max_iterations_not_exceeded"};

std::vector<Flow> catalogue() {
    return {
        {CLARIFY_WORKFLOW,
         "clarify",
         "Clarify requirements and resolve ambiguities",
         {{"01-initialization", "Initialization", "02-analyze"},
          {"02-analyze", "Analyze Requirements", "03-complete"},
          {"03-complete", "Complete", std::nullopt}}},
        {PLAN_WORKFLOW,
         "plan",
         "Create implementation plan for a feature",
         {{"01-initialization", "Initialization", "02-setup"},
          {"02-setup", "Setup", "03-research"},
          {"03-research", "Research & Initial Plan", "04-design"},
          {"04-design", "Design", std::nullopt}}},
        {TASKS_WORKFLOW,
         "tasks",
         "Generate task breakdown from specifications",
         {{"01-initialization", "Initialization", "02-setup"},
          {"02-setup", "Setup", "03-generate"},
          {"03-generate", "Generate Tasks", "04-complete"},
          {"04-complete", "Complete", std::nullopt}}},
        {IMPLEMENT_WORKFLOW,
         "implement",
         "Implement a feature with guidance",
         {{"01-initialization", "Initialization", "02-setup"},
          {"02-setup", "Setup", "03-load-context"},
          {"03-load-context", "Load Context", "04-execute"},
          {"04-execute", "Execute Implementation", "05-complete"},
          {"05-complete", "Complete", std::nullopt}}},
        {CHECKLIST_WORKFLOW,
         "checklist",
         "Generate quality checklist for a feature",
         {{"01-initialization", "Initialization", "02-clarify"},
          {"02-clarify", "Clarify Requirements", "03-generate"},
          {"03-generate", "Generate Checklist", std::nullopt}}},
        {ANALYZE_WORKFLOW,
         "analyze",
         "Cross-artifact consistency analysis",
         {{"01-setup", "Setup", "02-detection"},
          {"02-detection", "Inconsistency Detection", "03-report"},
          {"03-report", "Generate Report", std::nullopt}}},
        {REVIEW_WORKFLOW,
         "review",
         "Iterative code review and remediation until clean",
         {{"01-review", "Deep Review", "02-remediation"}, {"02-remediation", "Remediation", "01-review"}}},
        {TESTS_WORKFLOW,
         "tests",
         "Iterative test implementation until coverage target is met",
         {{"01-coverage-review", "Coverage Review", "02-implement-tests"},
          {"02-implement-tests", "Implement Tests", "01-coverage-review"}}},
    };
}

// Workflows are told apart by name: only review and tests are the cycling kind, without the folder
// requirement.
bool iterative(const Flow& flow) { return flow.name == "review" || flow.name == "tests"; }

// Reduces a stage's guards to their names in order, so the order of the guards is compared as well
// as their set.
std::vector<std::string> guard_names(const StageDefinition& stage) {
    std::vector<std::string> names;
    for (const Guard& guard : stage.guards) names.push_back(guard.name);
    return names;
}

TEST(FeatureFlows, EveryWorkflowMatchesItsTable) {
    for (const Flow& flow : catalogue()) {
        SCOPED_TRACE(flow.name);
        const WorkflowConfig& wf = flow.workflow;
        EXPECT_EQ(wf.name, flow.name);
        EXPECT_EQ(wf.description, flow.description);
        EXPECT_EQ(wf.initial_stage, flow.rows.front().id);
        // ASSERT rather than EXPECT, so the loop below never indexes past the end of wf.stages
        // when the count is wrong.
        ASSERT_EQ(wf.total_stages(), static_cast<int>(flow.rows.size()));

        std::vector<std::string> ids;
        std::vector<std::string> terminal;
        for (std::size_t i = 0; i < flow.rows.size(); ++i) {
            const Row& row = flow.rows[i];
            SCOPED_TRACE(row.id);
            ids.push_back(row.id);
            if (!row.next) terminal.push_back(row.id);

            const StageDefinition& stage = wf.stages[i];
            // Both lookups must return the exact element at index i, not merely an equal stage.
            EXPECT_EQ(wf.get_stage_by_num(static_cast<int>(i + 1)), &stage);
            EXPECT_EQ(wf.get_stage(row.id), &stage);
            EXPECT_EQ(stage.id, row.id);
            EXPECT_EQ(stage.stage_num, static_cast<int>(i + 1));
            EXPECT_EQ(stage.fragment, row.id);
            EXPECT_EQ(stage.title, row.title);
            EXPECT_EQ(stage.is_terminal, !row.next);
            // The expected transition map has one "default" entry, or is empty for a terminal row.
            const TransitionMap next_states = row.next ? TransitionMap{{"default", *row.next}} : TransitionMap{};
            EXPECT_EQ(stage.next_states, next_states);
            // Scope A, scope B and an empty context must all give the same next stage. These
            // stages only have a "default" key, and get_next_state falls back to it for any scope.
            // A terminal row expects nullopt.
            for (const Value& ctx : {Value{{"scope", "A"}}, Value{{"scope", "B"}}, Value::object()})
                EXPECT_EQ(stage.get_next_state(ctx), row.next) << ctx.dump();
            EXPECT_EQ(guard_names(stage), iterative(flow) ? ITERATION_GUARDS : FEATURE_GUARDS);
            EXPECT_EQ(stage.requires_folder, !iterative(flow));
            EXPECT_FALSE(stage.creates_folder);
            EXPECT_FALSE(stage.is_chunked());
            EXPECT_EQ(stage.priority, "P1");
        }
        // Stage numbers run 1..n in row order, so the sorted order must equal the row order.
        EXPECT_EQ(wf.get_stage_order(), ids);
        std::vector<std::string> terminal_ids;
        for (const StageDefinition* stage : wf.terminal_stages()) terminal_ids.push_back(stage->id);
        // Compared in listing order. For review and tests the expected list is empty, because
        // their last stage cycles.
        EXPECT_EQ(terminal_ids, terminal);
    }
}

TEST(FeatureFlows, NoTwoStagesShareAGuard) {
    // Collects the address of each guard's check target; a shared callable would collapse two
    // entries into one.
    std::set<const void*> checks;
    std::size_t guards = 0;
    for (const Flow& flow : catalogue())
        for (const StageDefinition& stage : flow.workflow.stages)
            for (const Guard& guard : stage.guards) {
                checks.insert(guard.check.target().get());
                ++guards;
            }
    // Feature stages number 3+4+4+5+3+3 = 22 with two guards each, giving 44, plus 2+2 = 4
    // iterative stages with one guard each: 48.
    EXPECT_EQ(guards, 22u * 2 + 4u);  // two on each feature stage, one on each iterative stage
    // The set is only as large as the count when no address repeats.
    EXPECT_EQ(checks.size(), guards);
}

TEST(FeatureFlows, FeatureStagesReportTheFolderBeforeTheState) {
    testing::TempDir tmp;
    // The folder is never created, so both feature guards fail for this context.
    const Value missing = {{"feature_dir", (tmp / "missing").string()}};
    const StageDefinition& stage = *PLAN_WORKFLOW.get_stage("03-research");

    // validate_guards runs every guard rather than stopping at the first failure, and keeps the
    // guard order.
    const auto failures = stage.validate_guards(missing);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].guard->name, "requires_folder_exists");
    EXPECT_EQ(failures[0].message, "Feature folder must exist before this stage can run.");
    EXPECT_EQ(failures[1].guard->name, "requires_state_exists");
    EXPECT_EQ(failures[1].message, "State file not found. The feature workflow has not been initialized.");

    // Writing the state file under feature/.state leaves both the folder and its state file in
    // place, so both guards then pass.
    tmp.write("feature/.state/state.json", "{}");
    EXPECT_TRUE(stage.validate_guards({{"feature_dir", (tmp / "feature").string()}}).empty());
}

TEST(FeatureFlows, IterativeStagesNameTheirWorkflowInTheLimitMessage) {
    for (const auto* wf : {&REVIEW_WORKFLOW, &TESTS_WORKFLOW}) {
        // For example "The review workflow has reached its maximum iteration limit."; only the
        // start of the message is compared.
        const std::string opening = "The " + wf->name + " workflow has reached its maximum iteration limit.";
        for (const StageDefinition& stage : wf->stages)
            EXPECT_TRUE(stage.guards.at(0).error_message.starts_with(opening)) << stage.id;
    }
}

}  // namespace
}  // namespace norvane::workflow::configs
