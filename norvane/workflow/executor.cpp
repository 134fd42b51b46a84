/*
 * Checks a keyword map field by field and builds an ExecutionContext from it, keeping unknown keys
 * in extra; to_context flattens it back into one map for the state machine.
 * WorkflowExecutor::execute_stage asks the machine whether a stage may run, then writes either an
 * error box for the first failed guard or a stage box naming the stage's fragment and the next
 * command. A fixed list of configs is searched by name to find a workflow, and create_executor
 * returns null when the name matches none of them.
 */
#include "norvane/workflow/executor.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/workflow/configs/deepwiki.hpp"
#include "norvane/workflow/configs/feature_flows.hpp"
#include "norvane/workflow/configs/modernize_flow.hpp"
#include "norvane/workflow/emit.hpp"

#include <array>
#include <limits>
#include <optional>

namespace norvane::workflow {

namespace {

// Prefix of every TypeError message below, so that each one names the type being built.
constexpr std::string_view TYPE_NAME = "ExecutionContext()";

// Returns a reference into `keywords`, so the caller must not outlive the map it passed in.
const Value& required(const Value& keywords, std::string_view key) {
    auto it = keywords.find(key);
    if (it == keywords.end())
        throw support::TypeError(std::string(TYPE_NAME) + " missing required keyword argument '" + std::string(key) +
                                 "'");
    return *it;
}

[[noreturn]] void wrong_kind(std::string_view key, std::string_view expected, const Value& value) {
    throw support::TypeError(std::string(TYPE_NAME) + " keyword argument '" + std::string(key) + "' must be " +
                             std::string(expected) + ", not " + support::quoted_form(value));
}

std::string text_field(const Value& keywords, std::string_view key) {
    const Value& value = required(keywords, key);
    if (!value.is_string()) wrong_kind(key, "text", value);
    return value.get<std::string>();
}

// A whole number that does not fit in int is rejected with the same TypeError shape as a wrong
// kind, worded "an integer in range".
int int_field(const Value& keywords, std::string_view key) {
    const Value& value = required(keywords, key);
    if (!value.is_number_integer()) wrong_kind(key, "an integer", value);
    const auto number = value.get<long long>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        wrong_kind(key, "an integer in range", value);
    return static_cast<int>(number);
}

bool bool_field(const Value& keywords, std::string_view key) {
    const Value& value = required(keywords, key);
    if (!value.is_boolean()) wrong_kind(key, "a truth value", value);
    return value.get<bool>();
}

// Keys consumed by the named members; every other key is copied into extra.
constexpr std::array<std::string_view, 9> NAMED_FIELDS = {
    "command", "stage_num", "total_stages", "feature_dir", "feature", "jira", "scope", "folder_exists", "state_exists"};

bool is_named(std::string_view key) {
    for (std::string_view name : NAMED_FIELDS)
        if (name == key) return true;
    return false;
}

}  // namespace

// Braced initializers run left to right, so when several fields are wrong the first one in this
// order is reported. feature, jira and scope are copied as any Value, without a kind check.
ExecutionContext ExecutionContext::from_keywords(const Value& keywords) {
    if (!keywords.is_object()) throw support::TypeError(std::string(TYPE_NAME) + " takes keyword arguments only");
    ExecutionContext context{.command = text_field(keywords, "command"),
                             .stage_num = int_field(keywords, "stage_num"),
                             .total_stages = int_field(keywords, "total_stages"),
                             .feature_dir = text_field(keywords, "feature_dir"),
                             .feature = required(keywords, "feature"),
                             .jira = required(keywords, "jira"),
                             .scope = required(keywords, "scope"),
                             .folder_exists = bool_field(keywords, "folder_exists"),
                             .state_exists = bool_field(keywords, "state_exists")};
    for (const auto& [key, value] : keywords.items())
        if (!is_named(key)) context.extra[key] = value;
    return context;
}

Value ExecutionContext::to_context() const {
    Value context = {{"command", command},
                     {"stage_num", stage_num},
                     {"total_stages", total_stages},
                     {"feature_dir", feature_dir},
                     {"feature", feature},
                     {"jira", jira},
                     {"scope", scope},
                     {"folder_exists", folder_exists},
                     {"state_exists", state_exists}};
    // Extra entries are written after the named ones, so an extra key with a named field's name
    // would replace that field's value.
    for (const auto& [key, value] : extra.items()) context[key] = value;
    return context;
}

WorkflowExecutor::WorkflowExecutor(const WorkflowConfig& config, std::ostream& out) : machine_(config), out_(out) {}

// Guards see the whole flattened context, extra keys included.
StageResult WorkflowExecutor::execute_stage(std::string_view stage_id, const ExecutionContext& context) const {
    const Value ctx = context.to_context();
    const ExecutionCheck check = machine_.can_execute(stage_id, ctx);
    const StageDefinition& stage = *machine_.get_stage(stage_id);
    if (!check.can_execute) {
        // Only the first failed guard is reported, along with its error type and recovery command,
        // even when several fail.
        const GuardFailure& failure = check.failures.front();
        emit_error(failure.guard->error_type, failure.message, failure.guard->recovery_cmd, std::nullopt, out_);
        return {.success = false, .is_terminal = stage.is_terminal};
    }

    std::optional<std::string> next_cmd;
    // The next command is only built for a non-terminal stage that the machine gives a next number
    // for; otherwise emit_stage writes its default NEXT text. For command "plan" and next stage 3
    // it reads "norvex plan --stage=3".
    if (!stage.is_terminal) {
        if (auto next = machine_.get_next_stage_num(stage.stage_num, ctx))
            next_cmd = "norvex " + context.command + " --stage=" + std::to_string(*next);
    }
    const std::string content = "Load the prompt fragment '" + stage.fragment + "' and follow its instructions.";
    // The stage count comes from the machine, not from context.total_stages, and an empty context
    // means no Context block is written.
    emit_stage(stage.stage_num, machine_.total_stages(), stage.title, content, next_cmd, std::nullopt, Value(), out_);
    return {.success = true, .is_terminal = stage.is_terminal};
}

std::vector<const WorkflowConfig*> executable_workflows() {
    using namespace configs;
    // The first config whose name matches wins, so the order of this list decides any duplicate
    // name.
    return {&CLARIFY_WORKFLOW, &PLAN_WORKFLOW,   &TASKS_WORKFLOW, &IMPLEMENT_WORKFLOW,      &CHECKLIST_WORKFLOW,
            &ANALYZE_WORKFLOW, &REVIEW_WORKFLOW, &TESTS_WORKFLOW, &MODERNIZE_FLOW_WORKFLOW, &DEEPWIKI_WORKFLOW};
}

const WorkflowConfig* find_workflow(std::string_view command) {
    for (const WorkflowConfig* config : executable_workflows())
        if (config->name == command) return config;
    return nullptr;
}

std::unique_ptr<WorkflowExecutor> create_executor(std::string_view command, std::ostream& out) {
    const WorkflowConfig* config = find_workflow(command);
    // Returns null for an unknown command rather than throwing; the caller must check before use.
    return config ? std::make_unique<WorkflowExecutor>(*config, out) : nullptr;
}

}  // namespace norvane::workflow
