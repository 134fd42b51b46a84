/*
 * Builds the standard stage guards, each a name, a check callable and three texts: error type,
 * message and recovery command. Every check reads the context through lookup, which treats a
 * context that is not a map as empty. Path checks turn a value into a path only when it is truthy
 * text, then ask the file system with links followed and treat any error as absence. A truthy flag
 * key lets a check pass before it touches the disk. The implement check reads and parses the state
 * file. The iteration check builds a fresh Config at each call and falls back to a fixed limit
 * when that throws.
 */
#include "norvane/workflow/guards.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/file_read.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/unicode.hpp"
#include "norvane/support/value.hpp"
#include "norvane/workflow/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace norvane::workflow {
namespace {

namespace fs = std::filesystem;
using support::truthy;

// The limit when the configuration cannot be read.
inline constexpr std::int64_t FALLBACK_MAX_ITERATIONS = 10;
// A state file that starts with these bytes counts as not completed and is never parsed.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The value under `key`, or null when the key is absent (a context that is no map has no keys).
const Value* lookup(const Value& ctx, std::string_view key) {
    // Because a context that is not a map yields null here, the scope guard passes on a null
    // context.
    if (!ctx.is_object()) return nullptr;
    auto it = ctx.find(key);
    return it == ctx.end() ? nullptr : &*it;
}

// Absent counts as false, and truthiness comes from support::truthy. The test shows that the text
// "false" is truthy, so {"folder_exists": "false"} passes.
bool flag_set(const Value& ctx, std::string_view key) {
    const Value* value = lookup(ctx, key);
    return value != nullptr && truthy(*value);
}

// The text under `key` ("" when absent) without surrounding white space is not empty.
bool has_text(const Value& ctx, std::string_view key) {
    // Absent counts as false. Present values that are not text throw rather than fail, so null, 5
    // or an array give "Guard check failed".
    const Value* value = lookup(ctx, key);
    if (value == nullptr) return false;
    if (!value->is_string())
        throw support::TypeError("'" + std::string(key) + "' must be text, not " + value->type_name());
    // White space is stripped first, so " \t\n " fails and "  add login  " passes.
    return !support::strip_unicode_space(value->get_ref<const std::string&>()).empty();
}

// The path under `key`; none when it is absent or falsy.
std::optional<fs::path> path_value(const Value& ctx, std::string_view key) {
    const Value* value = lookup(ctx, key);
    // Falsy values (null, 0, "") give no path before the kind is checked. So {"feature_dir": 0}
    // fails quietly, while 3 or true throws.
    if (value == nullptr || !truthy(*value)) return std::nullopt;
    if (!value->is_string())
        throw support::TypeError("'" + std::string(key) + "' must be a path, not " + value->type_name());
    return fs::path(value->get<std::string>());
}

// Links followed; an entry that cannot be inspected counts as absent. A path holding a NUL byte
// names nothing (the system call would see only the part before it).
fs::file_type entry_type(const fs::path& path) {
    // Treats the path as naming nothing before any system call is made.
    if (path.native().find('\0') != std::string::npos) return fs::file_type::not_found;
    std::error_code ec;
    // The error_code overload reports failures instead of throwing. fs::status follows links, so a
    // link to a folder counts as a folder.
    const fs::file_status status = fs::status(path, ec);
    return ec ? fs::file_type::not_found : status.type();
}

bool entry_exists(const fs::path& path) { return entry_type(path) != fs::file_type::not_found; }

// No path, for an absent or falsy value, is never a folder.
bool is_folder(const std::optional<fs::path>& path) { return path && entry_type(*path) == fs::file_type::directory; }

// Three checks derive the same location from this: state, implement and the folder-in-place case
// in the tests.
fs::path state_file(const fs::path& feature_dir) { return feature_dir / ".state" / "state.json"; }

bool check_folder(const Value& ctx) {
    // Only a truthy flag short-circuits. A falsy flag such as 0 falls through to the file system,
    // so an existing folder still passes.
    if (flag_set(ctx, "folder_exists")) return true;
    return is_folder(path_value(ctx, "feature_dir"));
}

bool check_state(const Value& ctx) {
    if (flag_set(ctx, "state_exists")) return true;
    const auto feature_dir = path_value(ctx, "feature_dir");
    // Any kind of entry counts, so a folder sitting where state.json belongs passes.
    return feature_dir && entry_exists(state_file(*feature_dir));
}

bool check_implement_completed(const Value& ctx) {
    // Order: flag, then path, then existence. Each quiet failure returns false before the file is
    // read.
    if (flag_set(ctx, "implement_completed")) return true;
    const auto feature_dir = path_value(ctx, "feature_dir");
    if (!feature_dir) return false;
    const fs::path path = state_file(*feature_dir);
    if (!entry_exists(path)) return false;

    // Unreadable or unparsable (a byte-order mark included): not completed. A file that is no
    // UTF-8 text or is not shaped as a state file is an error.
    const auto bytes = support::read_whole_file(path);
    // A file that cannot be read, such as one with no permissions or a folder in its place, counts
    // as not completed.
    if (!bytes) return false;
    // Validity is checked before the UTF8_BOM test and before parsing. Invalid bytes therefore
    // throw even when the text would record completion.
    if (!support::is_valid_utf8(*bytes)) throw support::ValueError("State file is not valid UTF-8: " + path.string());
    if (bytes->starts_with(UTF8_BOM)) return false;
    Value state;
    try {
        // Only support::JSONDecodeError is caught. Empty or truncated text returns false, and any
        // other exception propagates.
        state = support::parse_json(*bytes);
    } catch (const support::JSONDecodeError&) {
        return false;
    }
    // Valid JSON of the wrong shape, such as an array or a bare string, throws instead of
    // returning false.
    if (!state.is_object())
        throw support::TypeError("State file must hold an object, not " + std::string(state.type_name()));

    const Value* implement = lookup(state, "implement");
    // Absent "implement" is quiet, but null or a string under that key throws in the check below.
    if (implement == nullptr) return false;  // no record: still pending
    if (!implement->is_object())
        throw support::TypeError("State record 'implement' must be an object, not " +
                                 std::string(implement->type_name()));
    const Value* status = lookup(*implement, "status");
    // The match is exact: "Completed", "in_progress" or the number 1 all fail.
    return status != nullptr && *status == "completed";
}

std::int64_t configured_max_iterations() {
    try {
        // A new Config each call means an edited configuration file takes effect at the next
        // evaluation.
        return Config().max_iterations();
    } catch (const std::exception&) {
        // Any std::exception from building or reading the configuration gives the limit 10.
        return FALLBACK_MAX_ITERATIONS;
    }
}

// count < limit for a numeric count; a truth value counts as 0 or 1.
bool below_limit(const Value& count, std::int64_t limit) {
    // Compares by the stored kind, so no value is converted in a way that could lose its sign.
    switch (count.type()) {
        case Value::value_t::boolean:
            // true counts as 1 and false as 0. For example, true against limit 10 gives 1 < 10,
            // which passes.
            return (count.get<bool>() ? 1 : 0) < limit;
        case Value::value_t::number_integer:
            return count.get<std::int64_t>() < limit;
        case Value::value_t::number_unsigned:
            // limit > 0 is tested first, because casting a negative limit to unsigned would wrap
            // it into a huge bound. With limit 0 or less, no unsigned count is below it.
            return limit > 0 && count.get<std::uint64_t>() < static_cast<std::uint64_t>(limit);
        case Value::value_t::number_float:
            // 9.5 < 10 passes and 10.0 fails, so fractional counts compare as they stand.
            return count.get<double>() < static_cast<double>(limit);
        default:
            // Only truthy non-numbers reach this point, such as "3" or [1]. Falsy ones were
            // already replaced by 0.
            throw support::TypeError(std::string("'iterations' must be a number, not ") + count.type_name());
    }
}

bool check_max_iterations(const Value& ctx) {
    const Value* iterations = lookup(ctx, "iterations");
    // Absent or falsy values, including null, "", false and 0, become 0. So "" passes under a
    // positive limit, while a limit of 0 fails every context.
    const Value count = iterations != nullptr && truthy(*iterations) ? *iterations : Value(0);
    return below_limit(count, configured_max_iterations());
}

bool check_analysis_dir(const Value& ctx) { return is_folder(path_value(ctx, "analysis_dir")); }

bool check_project_path(const Value& ctx) { return is_folder(path_value(ctx, "project_path")); }

// Moves every part into the Guard unchanged.
Guard make_guard(std::string name, GuardCheck check, std::string error_type, std::string error_message,
                 std::string recovery_cmd) {
    return Guard{.name = std::move(name),
                 .check = std::move(check),
                 .error_type = std::move(error_type),
                 .error_message = std::move(error_message),
                 .recovery_cmd = std::move(recovery_cmd)};
}

// Wraps a plain check so that every guard gets a callable of its own.
GuardCheck new_check(bool (*check)(const Value&)) {
    // Turns the bool result into a Value, the return type GuardCheck expects.
    return [check](const Value& ctx) { return Value(check(ctx)); };
}

// Shared as the recovery command of both the folder guard and the state guard.
inline constexpr std::string_view CREATE_FEATURE_CMD = "norvex create-feature 'feature description'";

}  // namespace

Guard requires_feature() {
    return make_guard("requires_feature", new_check([](const Value& ctx) { return has_text(ctx, "feature"); }),
                      "Missing --feature",
                      "This stage requires --feature parameter. The feature description should have been "
                      "collected in the previous stage.",
                      "norvex specify --feature='your feature description'");
}

Guard requires_jira() {
    return make_guard("requires_jira", new_check([](const Value& ctx) { return has_text(ctx, "jira"); }),
                      "Missing --jira", "This stage requires --jira parameter.", "norvex specify --jira='PROJ-123'");
}

Guard requires_scope() {
    return make_guard("requires_scope", new_check([](const Value& ctx) {
                          const Value* scope = lookup(ctx, "scope");
                          // An absent scope passes. A present one must equal "A" or "B" exactly,
                          // so "a", " A", "" and null fail.
                          return scope == nullptr || *scope == "A" || *scope == "B";
                      }),
                      "Invalid scope", "Scope must be 'A' (full application) or 'B' (cross-cutting concern).",
                      "norvex analyze-project --scope=A");
}

Guard requires_folder_exists() {
    return make_guard("requires_folder_exists", new_check(check_folder), "Feature folder not found",
                      "Feature folder must exist before this stage can run.", std::string(CREATE_FEATURE_CMD));
}

Guard requires_state_exists() {
    return make_guard("requires_state_exists", new_check(check_state), "State not initialized",
                      "State file not found. The feature workflow has not been initialized.",
                      std::string(CREATE_FEATURE_CMD));
}

Guard requires_implement_completed() {
    return make_guard("requires_implement_completed", new_check(check_implement_completed),
                      "Implementation not completed",
                      "The implement workflow must be completed before running this workflow. This workflow "
                      "operates on implemented code changes.",
                      "norvex implement");
}

// `workflow` only appears in the message text; the check does not use it.
Guard requires_max_iterations_not_exceeded(std::string_view workflow) {
    return make_guard("requires_max_iterations_not_exceeded", new_check(check_max_iterations),
                      "Maximum iterations exceeded",
                      "The " + std::string(workflow) +
                          " workflow has reached its maximum iteration limit. This prevents infinite loops. "
                          "Increase workflows.max_iterations in config.json if needed, or investigate why the "
                          "workflow is not completing.",
                      "Check memory/config.json for workflows.max_iterations setting");
}

Guard requires_analysis_dir() {
    return make_guard("requires_analysis_dir", new_check(check_analysis_dir), "Analysis directory not found",
                      "No analysis directory found. Start a new analysis or specify --analysis-dir.",
                      "norvex analyze-project --path=/project/path");
}

Guard requires_project_path() {
    return make_guard("requires_project_path", new_check(check_project_path), "Project path not found",
                      "The specified project path does not exist or is not a directory.",
                      "norvex analyze-project --path=/valid/project/path");
}

Guard requires_context_key(std::string_view key, std::optional<std::string_view> message) {
    // name is copied so that the lambda below owns it after the caller's string_view is gone.
    std::string name(key);
    std::string option(key);
    // The recovery option swaps underscores for hyphens: "a_b_c" gives "--a-b-c".
    for (char& c : option)
        if (c == '_') c = '-';
    // A missing or empty message gives the default text.
    std::string error_message = message && !message->empty()
                                    ? std::string(*message)
                                    : "This stage requires '" + name + "' to be set in context.";
    return make_guard(
        "requires_" + name, [name](const Value& ctx) { return Value(flag_set(ctx, name)); }, "Missing " + name,
        std::move(error_message), "Provide --" + option + " parameter");
}

Guard custom_guard(std::string name, GuardCheck check, std::string error_type, std::string error_message,
                   std::string recovery_cmd) {
    // Unlike the other factories, this keeps the caller's check callable as it is.
    return make_guard(std::move(name), std::move(check), std::move(error_type), std::move(error_message),
                      std::move(recovery_cmd));
}

}  // namespace norvane::workflow
