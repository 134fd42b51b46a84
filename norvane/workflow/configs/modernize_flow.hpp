#pragma once
// The sixteen-stage codebase-analysis workflow "analyze-project". After the quality gates it
// branches on the scope: "A" analyses the full application, "B" one cross-cutting concern; both
// branches rejoin at report generation.

#include "norvane/workflow/definitions.hpp"

namespace norvane::workflow::configs {

extern const WorkflowConfig MODERNIZE_FLOW_WORKFLOW;

}  // namespace norvane::workflow::configs
