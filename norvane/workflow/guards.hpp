#pragma once
// The standard pre-conditions of workflow stages. Every factory call builds a new guard with a
// check of its own; checks read the context map and, for paths, the file system at every
// evaluation and keep nothing between evaluations.
//
// A truthy "folder_exists", "state_exists" or "implement_completed" lets its guard pass without
// touching the file system. A check that meets a value of the wrong kind (a non-text "feature",
// a path that is neither text nor falsy, a non-numeric "iterations", a state file that is not
// UTF-8 or not shaped as expected) throws, which Guard::validate reports as
// "Guard check failed: ...".

#include "norvane/workflow/definitions.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace norvane::workflow {

// "feature", stripped of white space, is not empty.
Guard requires_feature();
// "jira", stripped of white space, is not empty.
Guard requires_jira();
// "scope" (default "A") is exactly "A" or "B".
Guard requires_scope();
// "feature_dir" names an existing folder.
Guard requires_folder_exists();
// "feature_dir"/.state/state.json exists (any kind of entry).
Guard requires_state_exists();
// The feature state file records the implement workflow as "completed".
Guard requires_implement_completed();
// "iterations" (falsy counts as 0) is below workflows.max_iterations, read afresh from the
// configuration at every evaluation; 10 when the configuration cannot be had.
Guard requires_max_iterations_not_exceeded(std::string_view workflow);
// "analysis_dir" names an existing folder.
Guard requires_analysis_dir();
// "project_path" names an existing folder.
Guard requires_project_path();
// The value under `key` is truthy. A non-empty `message` replaces the default message.
Guard requires_context_key(std::string_view key, std::optional<std::string_view> message = std::nullopt);
// A guard made of the given parts, unchanged.
Guard custom_guard(std::string name, GuardCheck check, std::string error_type, std::string error_message,
                   std::string recovery_cmd);

}  // namespace norvane::workflow
