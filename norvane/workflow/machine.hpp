#pragma once
// Read-only navigation over one workflow: next stage by scope, guard checks, transition checks,
// stage flags and chunk tables, and the workflow rendered as text. Keeps no current stage.

#include "norvane/workflow/definitions.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::workflow {

// Whether a stage may run, with the guards that failed.
struct ExecutionCheck {
    bool can_execute = false;
    std::vector<GuardFailure> failures;

    bool operator==(const ExecutionCheck&) const = default;
};

class WorkflowStateMachine {
public:
    // Keeps its own copy of the workflow; guards' checks stay shared with the original.
    explicit WorkflowStateMachine(WorkflowConfig config);

    const WorkflowConfig config;

    const std::string& name() const { return config.name; }
    const std::string& initial_stage() const { return config.initial_stage; }
    int total_stages() const { return config.total_stages(); }

    const StageDefinition* get_stage(std::string_view stage_id) const;
    const StageDefinition* get_stage_by_num(int stage_num) const;
    std::vector<std::string> get_stage_order() const;

    // Throws support::ValueError "Stage '<id>' not found in workflow '<name>'" for an unknown id.
    std::optional<std::string> get_next_stage(std::string_view current, const Value& context) const;
    // Number of the stage the transition leads to; none when anything along the way is missing.
    std::optional<int> get_next_stage_num(int current_num, const Value& context) const;

    // Both throw support::ValueError for an unknown id, as get_next_stage.
    std::vector<GuardFailure> validate_guards(std::string_view stage_id, const Value& context) const;
    ExecutionCheck can_execute(std::string_view stage_id, const Value& context) const;

    // At most one message; empty when the move is allowed.
    std::vector<std::string> validate_transition(std::string_view from_id, std::string_view to_id,
                                                 const Value& context) const;

    // False for an unknown id.
    bool is_terminal(std::string_view stage_id) const;
    bool is_chunked(std::string_view stage_id) const;
    bool requires_folder(std::string_view stage_id) const;
    bool creates_folder(std::string_view stage_id) const;
    // Null for an unknown id.
    const ChunkMap* get_chunks(std::string_view stage_id, std::string_view scope = "A") const;

    OrderedMap<std::string, std::vector<std::string>> get_all_transitions() const;
    // The workflow as lines of text, stages in list order; ends with one line feed.
    std::string get_workflow_graph() const;

private:
    const StageDefinition& require_stage(std::string_view stage_id) const;
};

}  // namespace norvane::workflow
