/*
 * Drives one staged command from its name to an executed stage. run_stage resolves the executor
 * and the stage list, and looks up the feature folder once into a FeatureFolder. It then picks the
 * stage when none is given, merges the named fields with the saved and caller context, and marks
 * the saved record around the executor call. Each expected failure is thrown as a Refusal, which
 * only run_staged_command catches and turns into one error box; every other exception passes to
 * the caller. Detection reads either the per-feature state through FeatureStateManager or the wiki
 * state through WikiStateManager, and the detail functions offer the same detection and the
 * recovery path on their own.
 */
#include "norvane/workflow/stages.hpp"

#include "norvane/common/check_cmd.hpp"
#include "norvane/common/utils.hpp"
#include "norvane/support/console.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"
#include "norvane/workflow/configs/deepwiki.hpp"
#include "norvane/workflow/emit.hpp"
#include "norvane/workflow/executor.hpp"
#include "norvane/workflow/prompts.hpp"
#include "norvane/workflow/state.hpp"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <system_error>

namespace norvane::workflow {

namespace fs = std::filesystem;
using support::JSONDecodeError;
using workflow::ExecutionContext;

namespace {

// Used by build_state_path when no folder text was given, so the recovery command names this
// placeholder rather than a real path.
constexpr std::string_view FEATURE_DIR_PLACEHOLDER_PATH = "specs/<feature-dir>/.state/state.json";
// The warning for an unknown saved stage lists at most this many ids, then "..." when more exist:
// seven ids show five.
constexpr std::size_t AVAILABLE_STAGES_SHOWN = 5;

template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& commands, std::string_view command) {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

bool truthy(const std::optional<std::string>& text) { return text && !text->empty(); }

// Returns a reference, so an absent key yields the one static null Value instead of a temporary;
// callers see a missing key the same as an explicit null.
const Value& lookup(const Value& map, std::string_view key) {
    static const Value none;
    auto it = map.find(key);
    return it == map.end() ? none : *it;
}

// A value of the caller's context that must be text when given.
std::optional<std::string> text_or_none(const Value& value, std::string_view key) {
    // Null and absent both mean no value; an empty string passes through as "", which truthy later
    // treats as not given, but which still counts as a given priority in emit_deepwiki_completion.
    if (value.is_null()) return std::nullopt;
    if (!value.is_string())
        throw support::TypeError("'" + std::string(key) + "' must be text, not " + support::quoted_form(value));
    return value.get<std::string>();
}

// An absent or empty folder gives nullopt and leaves the choice of folder to WikiStateManager; the
// tests find that folder as wiki under the working directory.
std::optional<fs::path> wiki_folder(const std::optional<std::string>& wiki_dir) {
    return truthy(wiki_dir) ? std::optional<fs::path>(*wiki_dir) : std::nullopt;
}

// `text` as one shell word: unchanged when it holds only characters that need no quoting, else
// between single quotes.
std::string shell_quote(std::string_view text) {
    // Any character outside this set, or an empty text, forces quoting:
    // "specs/001-login/.state/state.json" stays bare, while "specs/my login/.state/state.json" is
    // wrapped.
    constexpr std::string_view safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-";
    if (!text.empty() && text.find_first_not_of(safe) == std::string_view::npos) return std::string(text);
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each ' closes the quote, adds a
    // double-quoted ', and reopens: a'b becomes 'a'"'"'b'.
    for (char c : text) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return quoted + "'";
}

// The keyword arguments of the execution context, joined in order; a key given twice fails as a
// repeated keyword argument would.
Value join_keywords(std::initializer_list<const Value*> parts) {
    Value joined = Value::object();
    for (const Value* part : parts) {
        for (const auto& [key, value] : part->items()) {
            // Later parts never overwrite earlier ones; the first repeat of any key throws before
            // the context is built.
            if (joined.contains(key))
                throw support::TypeError("ExecutionContext() got multiple values for keyword argument '" + key + "'");
            joined[key] = value;
        }
    }
    return joined;
}

// `map` without `dropped` keys and without the keys of `also_dropped`.
Value without(const Value& map, std::initializer_list<std::string_view> dropped,
              const Value& also_dropped = Value::object()) {
    Value kept = Value::object();
    for (const auto& [key, value] : map.items()) {
        // A key is dropped when it is in the list or present in also_dropped, whatever its value
        // there.
        if (std::find(dropped.begin(), dropped.end(), key) != dropped.end() || also_dropped.contains(key)) continue;
        kept[key] = value;
    }
    return kept;
}

void emit_deepwiki_completion(const Value& priority_value, const std::optional<std::string>& wiki_dir,
                              std::ostream& out) {
    const std::optional<std::string> priority = text_or_none(priority_value, "priority");
    // Only a missing priority, or P3 in any case, counts as the full run: "p3" qualifies, while a
    // given but empty priority does not.
    const bool full_workflow = !priority || support::to_upper(*priority) == "P3";
    // Tests truthy rather than presence, so an empty priority adds no text: "All stages have been
    // completed." paired with the higher-priority step.
    const std::string priority_desc = truthy(priority) ? " (priority " + *priority + ")" : "";
    const std::vector<std::string> next_steps = {
        "Review generated documentation in wiki/",
        full_workflow ? "Start new wiki: rm wiki/state.json && norvex deepwiki"
                      : "Run with higher priority to generate more docs (e.g., --priority=P3)"};
    emit_complete("DeepWiki Complete", "All" + priority_desc + " stages have been completed.", next_steps, std::nullopt,
                  out);
    // Only a full run marks the wiki workflow complete, and only when its state file exists; after
    // that, detection returns none at once.
    if (full_workflow) {
        const WikiStateManager manager(wiki_folder(wiki_dir));
        if (manager.exists()) manager.complete_workflow();
    }
}

// The stage after the command's last started stage, from the feature state that `manager` reads
// (see stages::detail::auto_detect_stage).
int detect_feature_stage(std::string_view command, const FeatureStateManager& manager,
                         const std::vector<std::string>& stages, std::ostream& out) {
    // No state file means nothing has started, so the answer is stage 1.
    if (!manager.exists()) return 1;
    FeatureState state;
    // Attribute, key and missing-file errors from load restart at stage 1; a JSONDecodeError is
    // not caught here and reaches the caller.
    try {
        state = manager.load();
    } catch (const support::AttributeError&) {
        return 1;
    } catch (const support::KeyError&) {
        return 1;
    } catch (const support::FileNotFoundError&) {
        return 1;
    }

    const FeatureRecord* record = state.record(command);
    if (record == nullptr) return 1;
    const int count = static_cast<int>(stages.size());
    // A completed command answers its last stage, so that stage runs again instead of going past
    // the end.
    if (record->status == "completed") return count;
    if (!record->current_stage || record->current_stage->empty()) return 1;

    const std::string& current = *record->current_stage;
    auto it = std::find(stages.begin(), stages.end(), current);
    // Index i is stage i+1, so the next stage is i+2, capped at the count. With four ids, "02-b"
    // at index 1 gives 3 and "04-d" at index 3 gives min(5, 4) = 4. Only "completed" is checked;
    // any other status, pending included, advances the same way.
    if (it != stages.end()) return std::min(static_cast<int>(it - stages.begin()) + 2, count);

    // The saved id is not in the order: list up to AVAILABLE_STAGES_SHOWN ids and restart. For
    // example, seven ids print "s1, s2, s3, s4, s5...".
    std::string available;
    for (std::size_t i = 0; i < std::min(stages.size(), AVAILABLE_STAGES_SHOWN); ++i)
        available += (i == 0 ? "" : ", ") + stages[i];
    if (stages.size() > AVAILABLE_STAGES_SHOWN) available += "...";
    const support::Console console(out);
    console.print("[yellow]Warning:[/yellow] Stage '" + current + "' not found in available stages");
    console.print("  Available stages: " + available);
    console.print("  Restarting workflow from stage 1");
    return 1;
}

// A refused run: the error box to print.
struct Refusal {
    std::string error_type;
    std::string message;
    std::string recovery_cmd;
};

std::string retry_command(std::string_view command) { return "norvex " + std::string(command) + " --stage=1"; }

// The feature folder of a run and what is known of it, computed once.
struct FeatureFolder {
    std::optional<fs::path> path;
    std::optional<FeatureStateManager> state_manager;
    bool folder_exists = false;
    bool state_exists = false;

    // Existence is checked with an error_code, so a filesystem error reads as absent instead of
    // throwing. The manager is created whenever a path is given, even for a folder that does not
    // exist, and state_exists is taken from it once here.
    explicit FeatureFolder(std::optional<fs::path> folder = std::nullopt) : path(std::move(folder)) {
        if (!path) return;
        std::error_code ec;
        folder_exists = fs::exists(*path, ec);
        state_manager.emplace(*path);
        state_exists = state_manager->exists();
    }

    // Only a tracked run reads saved context or writes progress marks; a folder without a state
    // file gets neither.
    bool tracked() const { return state_manager.has_value() && state_exists; }
};

// The named feature folder, else the one of the current branch; none for a branch-agnostic
// command on a branch without one.
FeatureFolder find_feature_folder(std::string_view command, const std::optional<std::string>& feature_dir) {
    // The repo root is looked up even when a folder is named. When resolve_feature_folder fails
    // for a missing named folder, that failure is not caught and reaches the caller without a box.
    const fs::path repo_root = common::find_repo_root();
    const fs::path specs_dir = "specs";
    if (truthy(feature_dir)) return FeatureFolder(resolve_feature_folder(*feature_dir, specs_dir));
    if (auto found = common::find_feature_dir(repo_root)) return FeatureFolder(std::move(found));
    // A branch-agnostic command goes on with an empty FeatureFolder: no path and no manager, so no
    // state is read or written.
    if (is_member(BRANCH_AGNOSTIC_COMMANDS, command)) return FeatureFolder();
    throw Refusal{"No feature branch detected",
                  "You must be on a feature branch to run this command. The current branch does not match any "
                  "feature directory in specs/.",
                  "norvex create-feature 'your feature'  OR  git checkout <feature-branch>"};
}

// The stage detected from the saved state; none when a finished deepwiki run has printed its
// completion box.
std::optional<int> detect_stage(std::string_view command, bool is_standalone, const FeatureFolder& feature,
                                const std::optional<std::string>& feature_dir, const std::vector<std::string>& stages,
                                const Value& ctx, const std::optional<std::string>& wiki_dir, std::ostream& out) {
    // Deepwiki is handled before the standalone check, because it is standalone yet detects its
    // stage from the wiki state.
    if (command == "deepwiki") {
        std::optional<int> detected;
        try {
            detected =
                stages::detail::auto_detect_deepwiki_stage(stages, lookup(ctx, "priority"), lookup(ctx, "wiki_dir"));
        } catch (const JSONDecodeError& error) {
            throw Refusal{"Corrupted state file", std::string("Wiki state file is corrupted: ") + error.what(),
                          "rm wiki/state.json && norvex deepwiki --stage=1"};
        }
        // A finished selection prints the completion box here and returns none, which makes
        // run_stage stop without running any stage.
        if (!detected) emit_deepwiki_completion(lookup(ctx, "priority"), wiki_dir, out);
        return detected;
    }
    // Other standalone commands always start at stage 1 without reading any state.
    if (is_standalone) return 1;
    try {
        // The run's own manager, so that the state file is read once for the whole run.
        return feature.state_manager ? detect_feature_stage(command, *feature.state_manager, stages, out) : 1;
    } catch (const JSONDecodeError& error) {
        // The path is built from the given folder text, not from the resolved folder. With no text
        // it is the placeholder, which is left unquoted.
        const std::string state_path = stages::detail::build_state_path(feature_dir);
        // The folder is the user's text: quoted, so that the recovery command removes that file only.
        throw Refusal{
            "Corrupted state file", std::string("Feature state file is corrupted: ") + error.what(),
            "rm " + (truthy(feature_dir) ? shell_quote(state_path) : state_path) + " && " + retry_command(command)};
    }
}

Value saved_prompt_context(const FeatureFolder& feature, std::string_view command, const std::string& stage_id) {
    // Untracked runs use an empty saved context.
    if (!feature.tracked()) return Value::object();
    try {
        return feature.state_manager->get_prompt_context(command, stage_id);
    } catch (const support::FileNotFoundError& error) {
        throw Refusal{"State file error", error.what(), "norvex create-feature 'your feature description'"};
    } catch (const JSONDecodeError& error) {
        throw Refusal{"State file error", error.what(), "norvex create-feature 'your feature description'"};
    }
}

// The named fields, then the saved context without the keys the caller gives or that the
// runner sets, then the caller's context without "feature", "jira" and "scope".
ExecutionContext build_execution_context(std::string_view command, int stage, int total_stages,
                                         const FeatureFolder& feature, const std::optional<std::string>& feature_dir,
                                         const Value& state_context, const Value& ctx) {
    // Gives the caller's value whenever the key is present, even when that value is null;
    // otherwise it gives the fallback.
    const auto field = [&](std::string_view key, const Value& fallback) {
        auto it = ctx.find(key);
        return it == ctx.end() ? fallback : *it;
    };
    // feature_dir is the resolved folder path when there is one, else the caller's text, else
    // empty; scope falls back to "A".
    const Value named = {
        {"command", command},
        {"stage_num", stage},
        {"total_stages", total_stages},
        {"feature_dir", feature.path ? feature.path->string() : feature_dir.value_or("")},
        {"feature", field("feature", "")},
        {"jira", field("jira", "")},
        {"scope", field("scope", "A")},
        {"folder_exists", feature.folder_exists},
        {"state_exists", feature.state_exists},
    };
    // The three named keys leave the caller's map because named already holds them.
    const Value extra_context = without(ctx, {"feature", "jira", "scope"});
    // The saved values also lose feature_dir and every key the caller gives, so the caller wins: a
    // saved iterations of 99 gives way to a caller's iterations of 0. Keys such as command or
    // stage_num are not removed, so a saved or caller copy of them throws in join_keywords.
    const Value state_context_filtered =
        without(state_context, {"feature", "jira", "scope", "feature_dir"}, extra_context);
    // After the filtering above, the only possible repeats are named fields given again by the
    // saved or caller context, and join_keywords throws on them.
    return ExecutionContext::from_keywords(join_keywords({&named, &state_context_filtered, &extra_context}));
}

void run_stage(std::string_view command, std::optional<int> stage, const std::optional<std::string>& feature_dir,
               const Value& context, std::ostream& out) {
    // The executor is created first, so an unknown command is refused before any folder or state
    // is looked at.
    const auto executor = workflow::create_executor(command, out);
    if (!executor)
        throw Refusal{"Unknown workflow", "No workflow configuration found for command: " + std::string(command),
                      "norvex --help"};
    // The stage ids come from the workflow configuration, while the count used for the range check
    // comes from the executor.
    const std::vector<std::string> stages = get_stage_order(command);
    if (stages.empty())
        throw Refusal{"No fragments found", "No prompt fragments found for command: " + std::string(command),
                      retry_command(command)};
    const int total_stages = executor->total_stages();
    const bool is_standalone = is_member(STANDALONE_COMMANDS, command);
    // A context that is neither null nor a map raises a TypeError, which passes through
    // run_staged_command instead of becoming an error box.
    if (!context.is_null() && !context.is_object()) throw support::TypeError("the context must be a map");
    const Value ctx = context.is_null() ? Value::object() : context;

    // Standalone commands never resolve a folder, so any given feature_dir is ignored for them.
    FeatureFolder feature = is_standalone ? FeatureFolder() : find_feature_folder(command, feature_dir);
    std::optional<std::string> wiki_dir;
    if (command == "deepwiki") {
        wiki_dir = text_or_none(lookup(ctx, "wiki_dir"), "wiki_dir");
        // For deepwiki, state_exists in the execution context reports the wiki state file instead;
        // the run still has no manager, so it is never tracked.
        feature.state_exists = WikiStateManager(wiki_folder(wiki_dir)).exists();
    }

    // An explicit stage skips detection entirely, so a damaged state file is not read in that
    // case.
    if (!stage) {
        stage = detect_stage(command, is_standalone, feature, feature_dir, stages, ctx, wiki_dir, out);
        // None means the completion box has already been printed, and the run ends normally.
        if (!stage) return;
    }
    const std::string stage_text = std::to_string(*stage);
    // The check applies to given and detected stages alike: with four stages, 0, -1 and 5 are all
    // refused.
    if (*stage < 1 || *stage > total_stages)
        throw Refusal{"Invalid stage",
                      "Stage " + stage_text + " is not valid. Command '" + std::string(command) + "' has " +
                          std::to_string(total_stages) + " stages.",
                      retry_command(command)};
    const workflow::StageDefinition* stage_def = executor->get_stage_by_num(*stage);
    if (stage_def == nullptr)
        throw Refusal{"Stage not found", "Stage " + stage_text + " not found in workflow configuration",
                      retry_command(command)};
    const std::string stage_id = stage_def->id;

    // The saved context and the merged context are both built before any mark, so a refusal or a
    // repeated key leaves the state file as it was.
    const Value state_context = saved_prompt_context(feature, command, stage_id);
    const ExecutionContext exec_context =
        build_execution_context(command, *stage, total_stages, feature, feature_dir, state_context, ctx);

    // in_progress is written before execution, so a stage whose executor then fails still counts
    // as started, and the next detection moves past it.
    if (feature.tracked()) feature.state_manager->update_prompt(command, stage_id, "in_progress");
    const workflow::StageResult result = executor->execute_stage(stage_id, exec_context);
    // completed needs success, a tracked folder and a terminal stage; every other stage stays
    // in_progress.
    if (result.success && feature.tracked() && result.is_terminal)
        feature.state_manager->update_prompt(command, stage_id, "completed");
}

}  // namespace

// Only Refusal is caught; other exceptions, such as a TypeError or a missing named folder, reach
// the caller after any output already written.
void run_staged_command(std::string_view command, std::optional<int> stage,
                        const std::optional<std::string>& /*path: has no effect*/,
                        const std::optional<std::string>& feature_dir, const Value& context, std::ostream& out) {
    try {
        run_stage(command, stage, feature_dir, context, out);
    } catch (const Refusal& refusal) {
        emit_error(refusal.error_type, refusal.message, refusal.recovery_cmd, std::nullopt, out);
    }
}

}  // namespace norvane::workflow

namespace norvane::workflow::stages::detail {

// Unlike the runner, a named folder that cannot be resolved gives 1 here instead of passing the
// failure on.
int auto_detect_stage(std::string_view command, const std::optional<std::string>& feature_dir,
                      const std::vector<std::string>& stages, std::ostream& out) {
    const fs::path specs_dir = "specs";
    std::optional<fs::path> folder;
    if (truthy(feature_dir)) {
        try {
            folder = resolve_feature_folder(*feature_dir, specs_dir);
        } catch (const support::FileNotFoundError&) {
            return 1;
        }
    } else {
        // With no name, the current branch's folder is used, if it has one.
        folder = common::find_feature_dir(common::find_repo_root());
    }
    if (!folder) return 1;

    // Uses a fresh manager, so this call alone reads the state file.
    return detect_feature_stage(command, FeatureStateManager(*folder), stages, out);
}

std::optional<int> auto_detect_deepwiki_stage(const std::vector<std::string>& /*stages: order comes from the workflow*/,
                                              const Value& priority_value, const Value& wiki_dir_value) {
    // Both values are type-checked before the state is opened, so a non-text priority throws
    // TypeError even when the state file is damaged.
    const std::optional<std::string> priority = text_or_none(priority_value, "priority");
    const std::optional<std::string> wiki_dir = text_or_none(wiki_dir_value, "wiki_dir");
    const workflow::WorkflowConfig& deepwiki = workflow::configs::DEEPWIKI_WORKFLOW;

    std::vector<const workflow::StageDefinition*> stage_defs;
    // A non-empty priority narrows the candidates to that priority's stages; without one, every
    // stage of the workflow takes part.
    if (truthy(priority)) {
        stage_defs = deepwiki.get_stages_by_priority(*priority);
    } else {
        for (const workflow::StageDefinition& stage : deepwiki.stages) stage_defs.push_back(&stage);
    }
    // Positions below are indexes into this selection, not stage numbers; first_stage is the first
    // selected stage's number, or 1 when the priority selects nothing.
    const int first_stage = stage_defs.empty() ? 1 : stage_defs.front()->stage_num;
    const auto position = [&](const std::string& id) -> std::optional<int> {
        auto it = std::find_if(stage_defs.begin(), stage_defs.end(),
                               [&](const workflow::StageDefinition* stage) { return stage->id == id; });
        if (it == stage_defs.end()) return std::nullopt;
        return static_cast<int>(it - stage_defs.begin());
    };

    const WikiStateManager manager(wiki_folder(wiki_dir));
    // A missing state file, or a load that fails with one of these errors, starts at the first
    // selected stage; a JSONDecodeError is left to the caller.
    if (!manager.exists()) return first_stage;
    WikiState state;
    try {
        state = manager.load();
    } catch (const support::AttributeError&) {
        return first_stage;
    } catch (const support::KeyError&) {
        return first_stage;
    } catch (const support::FileNotFoundError&) {
        return first_stage;
    }
    // An explicit completion flag ends the workflow whatever the selection.
    if (state.workflow_complete) return std::nullopt;

    int highest_completed_idx = -1;
    // Ids outside the selection, unknown ones included, are ignored; the order of the list does
    // not matter, only the highest position found.
    for (const std::string& id : state.stages_complete) {
        if (auto p = position(id)) highest_completed_idx = std::max(highest_completed_idx, *p);
    }
    if (state.current_stage && !state.current_stage->empty()) {
        const auto c = position(*state.current_stage);
        const auto& done = state.stages_complete;
        // The current stage counts only when it is selected and not already listed as complete.
        if (c && std::find(done.begin(), done.end(), *state.current_stage) == done.end()) {
            const std::string status = state.current_status.value_or("");
            // A pending current stage runs again even when later stages are done: with
            // 04-data-flows complete and 02-architecture pending, the answer is 2.
            if (status == "pending") return stage_defs[static_cast<std::size_t>(*c)]->stage_num;
            // In progress, or no status at all, counts as done: with 01-discovery complete and
            // 03-modules in progress, the answer is 4. Any other status, "completed" included,
            // leaves the current stage out: the same state with "completed" gives 2.
            if (status == "in_progress" || status.empty()) highest_completed_idx = std::max(highest_completed_idx, *c);
        }
    }
    const auto next_idx = static_cast<std::size_t>(highest_completed_idx + 1);
    // An index past the last selected stage means nothing is left: a completed or in-progress
    // 07-index gives none. An empty selection also ends here once a state file loads.
    if (next_idx >= stage_defs.size()) return std::nullopt;
    // Returns the stage's own number rather than its position, so P1 after 01 and 02 jumps to 7.
    return stage_defs[next_idx]->stage_num;
}

std::string build_state_path(const std::optional<std::string>& feature_dir) {
    // Absent or empty text gives the placeholder path.
    if (!truthy(feature_dir)) return std::string(FEATURE_DIR_PLACEHOLDER_PATH);
    const std::string& dir = *feature_dir;
    // A path counts as absolute when it starts with a slash or a double backslash, or when its
    // second code point, as cp_substr counts them, is a colon, as in C:\f.
    const bool is_absolute = dir.starts_with('/') || dir.starts_with("\\\\") || support::cp_substr(dir, 1, 1) == ":";
    // Paths already under specs, with either separator, are kept and get "/.state/state.json"
    // appended with a forward slash, even after backslashes. "./specs/001-login" does not match,
    // so it becomes "specs/./specs/001-login/.state/state.json".
    if (is_absolute || dir.starts_with("specs/") || dir.starts_with("specs\\")) return dir + "/.state/state.json";
    return "specs/" + dir + "/.state/state.json";
}

}  // namespace norvane::workflow::stages::detail
