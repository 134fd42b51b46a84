/*
 * Looks up the command's workflow configuration and returns its stage ids, or an empty list when
 * no workflow is found.
 */
#include "norvane/workflow/prompts.hpp"

#include "norvane/workflow/executor.hpp"

namespace norvane::workflow {

std::vector<std::string> get_stage_order(std::string_view command) {
    const workflow::WorkflowConfig* config = workflow::find_workflow(command);
    return config ? config->get_stage_order() : std::vector<std::string>{};
}

}  // namespace norvane::workflow
