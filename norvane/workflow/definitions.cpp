/*
 * Implements the workflow model: guards that wrap a check callable, stages with transitions and
 * chunk tables, and a WorkflowConfig that indexes its stages by id. Scope follows one rule
 * throughout: only the exact string "B" counts as scope B and every other value counts as A. That
 * rule drives both chunk selection and the scope-keyed transitions. The WorkflowConfig constructor
 * builds the id index, storing each stage's position in the vector, and throws ValueError on an
 * unknown initial stage or transition target. The lookups then read through that index.
 */
#include "norvane/workflow/definitions.hpp"

#include "norvane/support/errors.hpp"

#include <cctype>
#include <numeric>

namespace norvane::workflow {

namespace {

// Level of a priority text; nullopt for anything that is not exactly P1, P2 or P3.
std::optional<int> priority_level(std::string_view priority) {
    // Case-sensitive: "p1" gives nullopt here, which is why requested priorities are uppercased
    // before this is called.
    if (priority == "P1") return 1;
    if (priority == "P2") return 2;
    if (priority == "P3") return 3;
    return std::nullopt;
}

// Each char is cast to unsigned char before toupper, because passing a negative char value is
// undefined behaviour.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "B" only for exactly "B"; every other scope is "A".
std::string_view effective_scope(std::string_view scope) { return scope == "B" ? "B" : "A"; }

// A non-object context, a missing scope, or a scope that is not a string (for example null or a
// number) all count as A.
std::string_view context_scope(const Value& context) {
    if (!context.is_object()) return "A";
    auto it = context.find("scope");
    if (it == context.end() || !it->is_string()) return "A";
    return effective_scope(it->get_ref<const std::string&>());
}

}  // namespace

// ---- GuardCheck / Guard -------------------------------------------------------------------------

Value GuardCheck::operator()(const Value& ctx) const {
    // Throws TypeError when no callable is held.
    if (!*this) throw support::TypeError("guard check is not callable");
    return (*fn_)(ctx);
}

// Passes when the check's result is truthy, and otherwise returns the guard's own message. A
// std::exception from the check becomes a failure whose message starts with "Guard check failed:
// ".
GuardResult Guard::validate(const Value& context) const {
    try {
        if (support::truthy(check(context))) return {true, std::nullopt};
        return {false, error_message};
    } catch (const std::exception& error) {
        return {false, std::string("Guard check failed: ") + error.what()};
    }
}

// ---- StageDefinition ----------------------------------------------------------------------------

bool StageDefinition::is_chunked() const { return chunks.has_value() || chunk_scope_map.has_value(); }

// A non-empty chunk_scope_map takes precedence over chunks. If it has no table for the effective
// scope, the A table is used, and if A is absent too the result is nullptr. An empty scope map
// falls through to chunks. Example: a map with only "A", asked for "B", returns the A table.
const ChunkMap* StageDefinition::get_chunks(std::string_view scope) const {
    if (chunk_scope_map && !chunk_scope_map->empty()) {
        if (const ChunkMap* table = chunk_scope_map->get(effective_scope(scope))) return table;
        return chunk_scope_map->get(std::string_view("A"));
    }
    return chunks ? &*chunks : nullptr;
}

// A terminal stage, or one with no transitions, has no next state. Otherwise the key is "scope_A"
// or "scope_B", with "default" as the fallback. Example: the scope "b" builds "scope_A".
std::optional<std::string> StageDefinition::get_next_state(const Value& context) const {
    if (is_terminal || next_states.empty()) return std::nullopt;
    const std::string scope_key = "scope_" + std::string(context_scope(context));
    if (const std::string* target = next_states.get(scope_key)) return *target;
    if (const std::string* target = next_states.get(std::string_view("default"))) return *target;
    return std::nullopt;
}

// Every guard runs, and failures keep the guard order. Each failure points into this stage's
// guards vector, so it is valid only while the stage lives unchanged. A failure without a message
// gets "".
std::vector<GuardFailure> StageDefinition::validate_guards(const Value& context) const {
    std::vector<GuardFailure> failures;
    for (const Guard& guard : guards) {
        GuardResult result = guard.validate(context);
        if (!result.passed) failures.push_back({&guard, result.message.value_or("")});
    }
    return failures;
}

// ---- WorkflowConfig -----------------------------------------------------------------------------

WorkflowConfig::WorkflowConfig(std::string name_, std::string initial_stage_, std::vector<StageDefinition> stages_,
                               std::string description_)
    : name(std::move(name_)),
      initial_stage(std::move(initial_stage_)),
      stages(std::move(stages_)),
      description(std::move(description_)) {
    // insert_or_assign makes a later duplicate id overwrite the earlier position, so get_stage
    // returns the last stage with that id.
    for (std::size_t i = 0; i < stages.size(); ++i) stage_map_.insert_or_assign(stages[i].id, i);

    // Only the ids are checked; stage numbers may repeat or have gaps.
    if (!stage_map_.contains(initial_stage)) {
        throw support::ValueError("Initial stage '" + initial_stage + "' not found in stages");
    }
    for (const StageDefinition& stage : stages) {
        // Stages and their transitions are checked in listing order, and the first unknown target
        // found is the one reported.
        for (const auto& [key, target] : stage.next_states) {
            if (!stage_map_.contains(target)) {
                throw support::ValueError("Stage '" + stage.id + "' has transition to unknown stage '" + target + "'");
            }
        }
    }
}

const StageDefinition* WorkflowConfig::get_stage(std::string_view stage_id) const {
    auto it = stage_map_.find(stage_id);
    // The position is checked against the vector size, so a stale index entry gives nullptr rather
    // than an out-of-range read.
    if (it == stage_map_.end() || it->second >= stages.size()) return nullptr;
    return &stages[it->second];
}

// A linear scan that returns the first stage in listing order with that number, or nullptr.
const StageDefinition* WorkflowConfig::get_stage_by_num(int stage_num) const {
    auto it = std::find_if(stages.begin(), stages.end(),
                           [&](const StageDefinition& stage) { return stage.stage_num == stage_num; });
    return it == stages.end() ? nullptr : &*it;
}

int WorkflowConfig::total_stages() const { return static_cast<int>(stages.size()); }

// Returned in listing order; a cycling workflow gives an empty list.
std::vector<const StageDefinition*> WorkflowConfig::terminal_stages() const {
    std::vector<const StageDefinition*> result;
    for (const StageDefinition& stage : stages) {
        if (stage.is_terminal) result.push_back(&stage);
    }
    return result;
}

std::vector<std::string> WorkflowConfig::get_stage_order() const {
    std::vector<std::size_t> order(stages.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps listing order among stages that share a number.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return stages[a].stage_num < stages[b].stage_num; });
    std::vector<std::string> ids;
    ids.reserve(order.size());
    for (std::size_t i : order) ids.push_back(stages[i].id);
    return ids;
}

// Maps each stage id to its distinct targets, in first-seen order; for example "scope_A" and
// "default" both naming 03a-full-app give one entry. A duplicate id keeps its first key, but its
// targets come from get_stage, which is the last stage with that id.
OrderedMap<std::string, std::vector<std::string>> WorkflowConfig::get_all_transitions() const {
    OrderedMap<std::string, std::vector<std::string>> result;
    for (const StageDefinition& listed : stages) {
        if (result.contains(listed.id)) continue;
        const StageDefinition* stage = get_stage(listed.id);
        if (stage == nullptr) stage = &listed;
        std::vector<std::string>& targets = result[listed.id];
        for (const auto& [key, target] : stage->next_states) {
            if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
                targets.push_back(target);
            }
        }
    }
    return result;
}

std::vector<const StageDefinition*> WorkflowConfig::get_stages_by_priority(std::string_view priority) const {
    // The request is uppercased, and an unrecognised request gives limit 3, which selects every
    // stage. A stage with an unrecognised priority counts as level 1, so it is always selected.
    // Example: "p2" gives limit 2 and selects the P1 and P2 stages in listing order.
    const int limit = priority_level(ascii_upper(priority)).value_or(3);
    std::vector<const StageDefinition*> selected;
    for (const StageDefinition& stage : stages) {
        if (priority_level(stage.priority).value_or(1) <= limit) selected.push_back(&stage);
    }
    return selected;
}

}  // namespace norvane::workflow
