/*
 * Looks up the workflow for a command and returns its stage order; an unknown command yields an
 * empty list.
 */
#include "norvane/core/prompts.hpp"

#include "norvane/core/workflow/executor.hpp"

namespace norvane::core {

std::vector<std::string> get_stage_order(std::string_view command) {
    const workflow::WorkflowConfig* config = workflow::find_workflow(command);
    return config ? config->get_stage_order() : std::vector<std::string>{};
}

}  // namespace norvane::core
