/*
 * Builds the eight per-feature workflow configurations from short lists of stage id and title. One
 * shared builder turns each list into stages numbered in list order and chained by a "default"
 * transition. The feature variant gives every stage the folder and state guards and ends in a
 * terminal stage. The iterative variant drops the folder requirement, uses an iteration-limit
 * guard that carries the workflow name, and loops the last stage back to the first. The
 * configurations are namespace-scope constants, so the WorkflowConfig constructor's checks run
 * during static initialization.
 */
#include "norvane/workflow/configs/feature_flows.hpp"

#include "norvane/workflow/guards.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::workflow::configs {
namespace {

// Holds views only; sequence copies both fields into owned strings, so the viewed text only has to
// outlive the call.
struct StageRow {
    std::string_view id;
    std::string_view title;
};

// Called once per stage by sequence, so each stage gets its own list. Guards run in list order, so
// a stage reports the folder failure before the state failure.
std::vector<Guard> feature_guards() { return {requires_folder_exists(), requires_state_exists()}; }

// The workflow name goes into the guard so that its limit message can name the workflow, for
// example "review".
std::vector<Guard> iteration_guards(std::string_view workflow) {
    return {requires_max_iterations_not_exceeded(workflow)};
}

// Stages numbered from 1 in row order, each leading to the next. The last stage is terminal, or
// with `cycle` leads back to the first. Every stage gets guards of its own from `guards`.
WorkflowConfig sequence(std::string_view name, std::string_view description, std::vector<StageRow> rows,
                        const std::function<std::vector<Guard>()>& guards, bool requires_folder, bool cycle = false) {
    // Filled in row order, so stage i + 1 sits at index i and lookups by number match the row
    // position.
    std::vector<StageDefinition> stages;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The fragment is always the stage id here. Fields not named keep the StageDefinition
        // defaults. For the third row, stage_num is 3.
        StageDefinition stage{.id = std::string(rows[i].id),
                              .stage_num = static_cast<int>(i + 1),
                              .fragment = std::string(rows[i].id),
                              .title = std::string(rows[i].title),
                              .guards = guards(),
                              .requires_folder = requires_folder};
        // For rows A, B, C this gives A→B, B→C and a terminal C. With cycle, C→A and no stage is
        // terminal; a single row with cycle leads back to itself.
        if (i + 1 < rows.size())
            stage.next_states = {{"default", std::string(rows[i + 1].id)}};
        else if (cycle)
            stage.next_states = {{"default", std::string(rows.front().id)}};
        else
            stage.is_terminal = true;
        // The stage is moved into the vector, so its guard list is not copied.
        stages.push_back(std::move(stage));
    }
    // The first row is the initial stage. The WorkflowConfig constructor throws ValueError if that
    // id, or any transition target, is not among the stages.
    std::string initial(rows.front().id);
    return WorkflowConfig(std::string(name), std::move(initial), std::move(stages), std::string(description));
}

WorkflowConfig feature_workflow(std::string_view name, std::string_view description, std::vector<StageRow> rows) {
    // The function is passed itself, not its result, so sequence builds a separate guard list for
    // every stage.
    return sequence(name, description, std::move(rows), feature_guards, /*requires_folder=*/true);
}

WorkflowConfig iterative_workflow(std::string_view name, std::string_view description, std::vector<StageRow> rows) {
    // The lambda copies the string_view name; it is only called inside sequence, while the
    // caller's text is still alive.
    return sequence(
        name, description, std::move(rows), [name] { return iteration_guards(name); },
        /*requires_folder=*/false, /*cycle=*/true);
}

}  // namespace

// Each feature constant is a straight chain that ends at its last listed stage; every stage needs
// the feature folder and state file.
const WorkflowConfig CLARIFY_WORKFLOW = feature_workflow(
    "clarify", "Clarify requirements and resolve ambiguities",
    {{"01-initialization", "Initialization"}, {"02-analyze", "Analyze Requirements"}, {"03-complete", "Complete"}});

const WorkflowConfig PLAN_WORKFLOW = feature_workflow("plan", "Create implementation plan for a feature",
                                                      {{"01-initialization", "Initialization"},
                                                       {"02-setup", "Setup"},
                                                       {"03-research", "Research & Initial Plan"},
                                                       {"04-design", "Design"}});

const WorkflowConfig TASKS_WORKFLOW = feature_workflow("tasks", "Generate task breakdown from specifications",
                                                       {{"01-initialization", "Initialization"},
                                                        {"02-setup", "Setup"},
                                                        {"03-generate", "Generate Tasks"},
                                                        {"04-complete", "Complete"}});

const WorkflowConfig IMPLEMENT_WORKFLOW = feature_workflow("implement", "Implement a feature with guidance",
                                                           {{"01-initialization", "Initialization"},
                                                            {"02-setup", "Setup"},
                                                            {"03-load-context", "Load Context"},
                                                            {"04-execute", "Execute Implementation"},
                                                            {"05-complete", "Complete"}});

const WorkflowConfig CHECKLIST_WORKFLOW = feature_workflow("checklist", "Generate quality checklist for a feature",
                                                           {{"01-initialization", "Initialization"},
                                                            {"02-clarify", "Clarify Requirements"},
                                                            {"03-generate", "Generate Checklist"}});

const WorkflowConfig ANALYZE_WORKFLOW = feature_workflow(
    "analyze", "Cross-artifact consistency analysis",
    {{"01-setup", "Setup"}, {"02-detection", "Inconsistency Detection"}, {"03-report", "Generate Report"}});

// The iterative workflows have two stages that alternate, with no terminal stage; only the
// iteration guard on each stage stops the loop.
const WorkflowConfig REVIEW_WORKFLOW =
    iterative_workflow("review", "Iterative code review and remediation until clean",
                       {{"01-review", "Deep Review"}, {"02-remediation", "Remediation"}});

const WorkflowConfig TESTS_WORKFLOW =
    iterative_workflow("tests", "Iterative test implementation until coverage target is met",
                       {{"01-coverage-review", "Coverage Review"}, {"02-implement-tests", "Implement Tests"}});

}  // namespace norvane::workflow::configs
