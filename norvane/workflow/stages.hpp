#pragma once
// The entry of every staged command: finds the feature folder and its saved state, chooses the
// stage (given, or detected from the saved feature or wiki state), builds the execution context
// and hands the stage to the command's executor. Every refusal is an error box on standard
// output; the runner returns normally after it.

#include "norvane/support/value.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::workflow {

// Commands of the feature workflows.
inline constexpr std::array<std::string_view, 9> FEATURE_FLOWS_COMMANDS = {
    "specify", "clarify", "plan", "tasks", "implement", "analyze", "checklist", "review", "tests"};
// Commands without a feature folder.
inline constexpr std::array<std::string_view, 3> STANDALONE_COMMANDS = {"analyze-project", "generate-guidelines",
                                                                        "deepwiki"};
// Commands that may run when no feature folder belongs to the current branch.
inline constexpr std::array<std::string_view, 3> BRANCH_AGNOSTIC_COMMANDS = {"specify", "review", "tests"};

// Runs one stage of `command`: stage `stage` (counting from 1), or the stage detected from the
// saved state when none is given. `feature_dir` names the feature folder (a name under "specs" or
// a path); none or empty means the folder of the current git branch. `context` (a map, or null)
// supplies "feature", "jira" and "scope" (default "A") and any further keys for the executor;
// "priority" and "wiki_dir" also steer the deepwiki command. `path` is accepted and has no effect.
// Boxes and warnings go to `out`.
//
// Failures other than the refusals pass to the caller, among them support::TypeError
// "ExecutionContext() got multiple values for keyword argument '<key>'" when the saved or the
// caller's context repeats a named field of the execution context.
void run_staged_command(std::string_view command, std::optional<int> stage = std::nullopt,
                        const std::optional<std::string>& path = std::nullopt,
                        const std::optional<std::string>& feature_dir = std::nullopt, const Value& context = nullptr,
                        std::ostream& out = std::cout);

}  // namespace norvane::workflow

namespace norvane::workflow::stages::detail {

// The stage after the command's last started stage (the last stage when the command is
// complete), counting from 1; 1 when nothing usable is saved. A saved stage missing from
// `stages` prints three warning lines to `out` and gives 1. Throws support::JSONDecodeError for a
// damaged state file.
int auto_detect_stage(std::string_view command, const std::optional<std::string>& feature_dir,
                      const std::vector<std::string>& stages, std::ostream& out = std::cout);

// The number of the deepwiki stage after the highest one done among those that `priority`
// selects; none when no selected stage is left. `stages` is not read. Throws
// support::JSONDecodeError for a damaged wiki state, support::TypeError when `priority` or
// `wiki_dir` is neither null nor text.
std::optional<int> auto_detect_deepwiki_stage(const std::vector<std::string>& stages, const Value& priority = nullptr,
                                              const Value& wiki_dir = nullptr);

// The state-file path shown in the recovery command for a damaged feature state.
std::string build_state_path(const std::optional<std::string>& feature_dir);

}  // namespace norvane::workflow::stages::detail
