#pragma once
// Actions suggested to the user after a workflow command has completed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::workflow {

// The suggestions for `command` (exact, case-sensitive name), or the default pair for any other
// value, none included. Every call returns a list of its own.
std::vector<std::string> get_next_steps(std::optional<std::string_view> command);

}  // namespace norvane::workflow
