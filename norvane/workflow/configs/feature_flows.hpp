#pragma once
// The workflows that work on one feature, each named after the command that runs it. The first
// six need the feature folder and its state file at every stage; review and tests are two-stage
// cycles bounded only by the configured iteration limit.

#include "norvane/workflow/definitions.hpp"

namespace norvane::workflow::configs {

extern const WorkflowConfig CLARIFY_WORKFLOW;
extern const WorkflowConfig PLAN_WORKFLOW;
extern const WorkflowConfig TASKS_WORKFLOW;
extern const WorkflowConfig IMPLEMENT_WORKFLOW;
extern const WorkflowConfig CHECKLIST_WORKFLOW;
extern const WorkflowConfig ANALYZE_WORKFLOW;
extern const WorkflowConfig REVIEW_WORKFLOW;
extern const WorkflowConfig TESTS_WORKFLOW;

}  // namespace norvane::workflow::configs
