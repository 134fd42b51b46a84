#pragma once
// The deepwiki workflow: documentation of the repository as a wiki, in stages of three priority
// levels. "P1" stages give the essential pages, "P2" and "P3" add depth; the final index stage is
// "P1" so that every selection ends with it.

#include "norvane/workflow/definitions.hpp"

namespace norvane::workflow::configs {

extern const WorkflowConfig DEEPWIKI_WORKFLOW;

}  // namespace norvane::workflow::configs
