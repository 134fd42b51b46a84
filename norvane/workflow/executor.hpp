#pragma once
// The workflow executor of the toolkit: runs one stage of a command's workflow. Running a stage
// means checking its guards against the execution context and telling the agent what to do,
// in a stage box (or the first failed guard's error box).

#include "norvane/support/value.hpp"
#include "norvane/workflow/definitions.hpp"
#include "norvane/workflow/machine.hpp"

#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::workflow {

// What a stage runs with: nine named fields, then extra fields in the order given.
struct ExecutionContext {
    std::string command;
    int stage_num = 0;
    int total_stages = 0;
    std::string feature_dir;
    Value feature = "";
    Value jira = "";
    Value scope = "A";
    bool folder_exists = false;
    bool state_exists = false;
    Value extra = Value::object();

    // From one keyword map: every named field is required, every other key becomes an extra
    // field in map order. Throws support::TypeError for a missing named field, a value of the
    // wrong kind, or `keywords` not being a map.
    static ExecutionContext from_keywords(const Value& keywords);

    // The named fields, then the extra fields, as one context map.
    Value to_context() const;
};

struct StageResult {
    bool success = false;
    bool is_terminal = false;
};

class WorkflowExecutor {
public:
    explicit WorkflowExecutor(const WorkflowConfig& config, std::ostream& out = std::cout);

    int total_stages() const { return machine_.total_stages(); }
    // The stage with that number, or null; lent for the executor's life.
    const StageDefinition* get_stage_by_num(int stage_num) const { return machine_.get_stage_by_num(stage_num); }

    // Checks the stage's guards on `context`. When one fails, writes the first failed guard's
    // error box and reports no success; otherwise writes the stage box, whose next command follows
    // the stage's transition ("norvex <command> --stage=<n>"; none for a terminal stage).
    // Throws support::ValueError for an id that names no stage.
    StageResult execute_stage(std::string_view stage_id, const ExecutionContext& context) const;

private:
    WorkflowStateMachine machine_;
    std::ostream& out_;
};

// The workflow run by `command`, or null: the feature and analysis workflows and deepwiki.
const WorkflowConfig* find_workflow(std::string_view command);

// Every workflow an executor exists for, in catalogue order.
std::vector<const WorkflowConfig*> executable_workflows();

// The executor of the command's workflow (writing to `out`), or null when the command has no
// workflow.
std::unique_ptr<WorkflowExecutor> create_executor(std::string_view command, std::ostream& out = std::cout);

}  // namespace norvane::workflow
