#pragma once
// The prompt loader's view of a command: the ids of its prompt fragments in stage order.

#include <string>
#include <string_view>
#include <vector>

namespace norvane::workflow {

// The stage ids of the command's workflow, ordered by stage number; empty when the command has
// no workflow.
std::vector<std::string> get_stage_order(std::string_view command);

}  // namespace norvane::workflow
