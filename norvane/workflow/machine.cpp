/*
 * Implements WorkflowStateMachine's read-only queries by delegating to its own WorkflowConfig copy
 * and to StageDefinition's transition, guard and chunk helpers. Methods that take a stage id fail
 * in one of three ways: next-stage and guard queries throw through require_stage,
 * validate_transition returns a message, and flag and chunk queries return false or null. The
 * config is const and nothing else is stored, so calls may come in any order. get_workflow_graph
 * walks config.stages in list order to build a text summary.
 */
#include "norvane/workflow/machine.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"

#include <algorithm>
#include <utility>

namespace norvane::workflow {

// Moves the by-value argument into the const member; after this the workflow is never modified.
WorkflowStateMachine::WorkflowStateMachine(WorkflowConfig config_) : config(std::move(config_)) {}

const StageDefinition* WorkflowStateMachine::get_stage(std::string_view stage_id) const {
    return config.get_stage(stage_id);
}

const StageDefinition* WorkflowStateMachine::get_stage_by_num(int stage_num) const {
    return config.get_stage_by_num(stage_num);
}

std::vector<std::string> WorkflowStateMachine::get_stage_order() const { return config.get_stage_order(); }

// Used by the throwing queries; the message names both the missing id and the workflow.
const StageDefinition& WorkflowStateMachine::require_stage(std::string_view stage_id) const {
    const StageDefinition* stage = get_stage(stage_id);
    if (stage == nullptr) {
        throw support::ValueError("Stage '" + std::string(stage_id) + "' not found in workflow '" + name() + "'");
    }
    return *stage;
}

std::optional<std::string> WorkflowStateMachine::get_next_stage(std::string_view current, const Value& context) const {
    return require_stage(current).get_next_state(context);
}

// Any missing link gives nullopt rather than an exception: an unknown number, no transition for
// the context, or a target id without a stage. The result is the target's own stage_num, so a move
// from stage 2 may give 1 just as well as 3.
std::optional<int> WorkflowStateMachine::get_next_stage_num(int current_num, const Value& context) const {
    const StageDefinition* stage = get_stage_by_num(current_num);
    if (stage == nullptr) return std::nullopt;
    std::optional<std::string> next_id = stage->get_next_state(context);
    if (!next_id) return std::nullopt;
    const StageDefinition* next = get_stage(*next_id);
    if (next == nullptr) return std::nullopt;
    return next->stage_num;
}

std::vector<GuardFailure> WorkflowStateMachine::validate_guards(std::string_view stage_id, const Value& context) const {
    return require_stage(stage_id).validate_guards(context);
}

ExecutionCheck WorkflowStateMachine::can_execute(std::string_view stage_id, const Value& context) const {
    std::vector<GuardFailure> failures = validate_guards(stage_id, context);
    // Execution is allowed exactly when no guard failed. The failures pass through in the order
    // validate_guards reports them.
    const bool ok = failures.empty();
    return {ok, std::move(failures)};
}

std::vector<std::string> WorkflowStateMachine::validate_transition(std::string_view from_id, std::string_view to_id,
                                                                   const Value& context) const {
    std::vector<std::string> errors;
    const StageDefinition* source = get_stage(from_id);
    // The source is checked before the target, so an unknown source hides an unknown target. Each
    // early return leaves exactly one message.
    if (source == nullptr) {
        errors.push_back("Source stage '" + std::string(from_id) + "' not found");
        return errors;
    }
    if (get_stage(to_id) == nullptr) {
        errors.push_back("Target stage '" + std::string(to_id) + "' not found");
        return errors;
    }
    // The target chosen for this context is accepted at once. Otherwise any declared target is
    // still accepted, whatever its key.
    if (source->get_next_state(context) == to_id) return errors;

    Value valid_targets = Value::array();
    bool declared = false;
    // Collects every declared target, duplicates included, for the error text; two keys leading to
    // the same stage list it twice.
    for (const auto& [key, target] : source->next_states) {
        valid_targets.push_back(target);
        declared = declared || target == to_id;
    }
    if (declared) return errors;
    // The targets are rendered by support::text_form of the array, which gives a bracketed quoted
    // list, or [] when the stage declares nothing.
    errors.push_back("Invalid transition: '" + std::string(from_id) + "' cannot transition to '" + std::string(to_id) +
                     "'. Valid targets: " + support::text_form(valid_targets));
    return errors;
}

// This and the flag queries below return false for an unknown id instead of throwing, unlike
// require_stage.
bool WorkflowStateMachine::is_terminal(std::string_view stage_id) const {
    const StageDefinition* stage = get_stage(stage_id);
    return stage != nullptr && stage->is_terminal;
}

bool WorkflowStateMachine::is_chunked(std::string_view stage_id) const {
    const StageDefinition* stage = get_stage(stage_id);
    return stage != nullptr && stage->is_chunked();
}

bool WorkflowStateMachine::requires_folder(std::string_view stage_id) const {
    const StageDefinition* stage = get_stage(stage_id);
    return stage != nullptr && stage->requires_folder;
}

bool WorkflowStateMachine::creates_folder(std::string_view stage_id) const {
    const StageDefinition* stage = get_stage(stage_id);
    return stage != nullptr && stage->creates_folder;
}

const ChunkMap* WorkflowStateMachine::get_chunks(std::string_view stage_id, std::string_view scope) const {
    const StageDefinition* stage = get_stage(stage_id);
    // Only an unknown stage id is handled here; choosing by scope is left to the stage.
    return stage == nullptr ? nullptr : stage->get_chunks(scope);
}

OrderedMap<std::string, std::vector<std::string>> WorkflowStateMachine::get_all_transitions() const {
    return config.get_all_transitions();
}

std::string WorkflowStateMachine::get_workflow_graph() const {
    std::vector<std::string> lines;
    lines.push_back("Workflow: " + name());
    // The underline width counts code points of the name, not bytes, plus 10 for "Workflow: ". For
    // example, a four-letter name gives 14 '='.
    lines.push_back(std::string(support::cp_length(name()) + 10, '='));
    lines.emplace_back();

    for (const StageDefinition& stage : config.stages) {
        // [INIT] is decided by comparing ids, so every stage that shares the initial id gets the
        // marker.
        const std::string prefix = stage.id == initial_stage() ? "[INIT] " : "";
        const std::string chunk_info = stage.is_chunked() ? " (chunked)" : "";
        const std::string suffix = stage.is_terminal ? " [TERMINAL]" : "";
        lines.push_back(prefix + std::to_string(stage.stage_num) + ". " + stage.id + chunk_info + suffix);
        lines.push_back("   Title: " + stage.title);
        if (!stage.guards.empty()) {
            std::string guards_str;
            for (const Guard& guard : stage.guards) {
                // Comparing against the first guard's address puts a separator before every guard
                // except the first.
                if (&guard != &stage.guards.front()) guards_str += ", ";
                guards_str += guard.name;
            }
            lines.push_back("   Guards: " + guards_str);
        }
        for (const auto& [key, target] : stage.next_states) {
            lines.push_back("   -> [" + key + "] " + target);
        }
        // A stage without transitions shows (end) even when it is not terminal. A terminal stage
        // that declares transitions still lists them.
        if (stage.next_states.empty()) lines.push_back("   -> (end)");
        // The blank entry after each stage, joined below, is what makes the text end in a single
        // line feed.
        lines.emplace_back();
    }

    std::string text;
    // Line feeds go only between entries, so the trailing empty entry becomes the final line feed.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace norvane::workflow
