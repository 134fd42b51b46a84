/*
 * Builds the analyze-project workflow once, as a namespace-scope constant, from sixteen stages
 * appended in stage-number order. Two helpers fill in the common fields, and the fragment defaults
 * to the stage id. Most stages need the analysis folder and have a single default transition to
 * the next stage. Stage 8 routes by scope key, the two analysis stages that follow carry fixed
 * chunk tables, and the terminal stage chooses its chunk table by scope.
 */
#include "norvane/workflow/configs/modernize_flow.hpp"

#include "norvane/workflow/guards.hpp"

#include <string>
#include <utility>
#include <vector>

namespace norvane::workflow::configs {
namespace {

// next_states defaults to empty, which leaves a stage with no way on unless the caller passes
// transitions.
StageDefinition stage(int stage_num, std::string id, std::string title, std::vector<Guard> guards,
                      TransitionMap next_states = {}) {
    // The fragment is copied from id before id is moved into the aggregate, so it never reads a
    // moved-from string.
    std::string fragment = id;
    return StageDefinition{.id = std::move(id),
                           .stage_num = stage_num,
                           .fragment = std::move(fragment),
                           .title = std::move(title),
                           .guards = std::move(guards),
                           .next_states = std::move(next_states)};
}

// The common stage: needs the analysis folder and has one way on.
StageDefinition analysis_stage(int stage_num, std::string id, std::string title, std::string next) {
    // One analysis-folder guard and a single "default" transition to next; the constructor rejects
    // a next id that no stage has.
    return stage(stage_num, std::move(id), std::move(title), {requires_analysis_dir()}, {{"default", std::move(next)}});
}

WorkflowConfig build() {
    std::vector<StageDefinition> stages;
    // Only the first stage checks the project path; every later stage checks the analysis folder
    // instead.
    stages.push_back(stage(1, "01a-initialization", "Setup & Scope", {requires_project_path()},
                           {{"default", "01b-input-collection"}}));
    stages.push_back(analysis_stage(2, "01b-input-collection", "Input Collection", "01c-script-execution"));
    stages.push_back(analysis_stage(3, "01c-script-execution", "Script Execution", "02a-category-scan"));
    stages.push_back(analysis_stage(4, "02a-category-scan", "Category Scan", "02b-deep-dive"));
    stages.push_back(analysis_stage(5, "02b-deep-dive", "Deep Dive Analysis", "02c-config-analysis"));
    stages.push_back(analysis_stage(6, "02c-config-analysis", "Configuration Analysis", "02d-test-audit"));
    stages.push_back(analysis_stage(7, "02d-test-audit", "Test Audit", "02e-quality-gates"));
    // get_next_state looks up "scope_B" only for the exact scope "B", which goes to
    // 03b-cross-cutting; every other scope looks up "scope_A", which goes to 03a-full-app.
    // "default" also names 03a-full-app.
    stages.push_back(
        stage(8, "02e-quality-gates", "Quality Gates", {requires_analysis_dir(), requires_scope()},
              {{"scope_A", "03a-full-app"}, {"scope_B", "03b-cross-cutting"}, {"default", "03a-full-app"}}));

    // This table is in chunks rather than chunk_scope_map, so get_chunks returns it whatever the
    // scope. Both branch stages lead to 04a, where the branches rejoin.
    StageDefinition full_app = analysis_stage(9, "03a-full-app", "Full Application Analysis", "04a-report-chunks-1-3");
    full_app.chunks = ChunkMap{{1, "03a1-questions-part1"},
                               {2, "03a2-questions-part2"},
                               {3, "03a3-validation-scoring"},
                               {4, "03a4-recommendations"}};
    stages.push_back(std::move(full_app));

    StageDefinition cross_cutting =
        analysis_stage(10, "03b-cross-cutting", "Cross-Cutting Concern Analysis", "04a-report-chunks-1-3");
    // Three chunks; like the full-app table, the same table is returned for every scope.
    cross_cutting.chunks =
        ChunkMap{{1, "03b1-abstraction-assessment"}, {2, "03b2-migration-strategy"}, {3, "03b3-effort-success"}};
    stages.push_back(std::move(cross_cutting));

    // Stages 11 to 15 form a plain chain into the final stage.
    stages.push_back(
        analysis_stage(11, "04a-report-chunks-1-3", "Report Generation (Chunks 1-3)", "04b-report-chunks-4-6"));
    stages.push_back(
        analysis_stage(12, "04b-report-chunks-4-6", "Report Generation (Chunks 4-6)", "04c-report-chunks-7-9"));
    stages.push_back(
        analysis_stage(13, "04c-report-chunks-7-9", "Report Generation (Chunks 7-9)", "04d-report-verification"));
    stages.push_back(analysis_stage(14, "04d-report-verification", "Report Verification", "05a-executive-summary"));
    stages.push_back(analysis_stage(15, "05a-executive-summary", "Executive Summary", "06-artifacts"));

    // The final stage opens with the first scope-A chunk.
    StageDefinition artifacts = stage(16, "06-artifacts", "Generate Final Artifacts", {requires_analysis_dir()});
    artifacts.fragment = "06a1-functional-spec-legacy-part1";
    // Terminal with no transitions, so get_next_state returns nullopt here and the walk ends.
    artifacts.is_terminal = true;
    // get_chunks gives the single-chunk table for the exact scope "B", and the thirteen-chunk A
    // table for every other scope.
    artifacts.chunk_scope_map = ChunkScopeMap{
        {"A", ChunkMap{{1, "06a1-functional-spec-legacy-part1"},
                       {2, "06a2-functional-spec-legacy-part2"},
                       {3, "06a3-functional-spec-legacy-part3"},
                       {4, "06b1-functional-spec-target-part1"},
                       {5, "06b2-functional-spec-target-part2"},
                       {6, "06b3-functional-spec-target-part3"},
                       {7, "06c1a-technical-spec-legacy-part1"},
                       {8, "06c1b-technical-spec-legacy-part2"},
                       {9, "06c1c-technical-spec-legacy-part3"},
                       {10, "06c2a-technical-spec-target-part1"},
                       {11, "06c2b-technical-spec-target-part2"},
                       {12, "06c2c-technical-spec-target-part3"},
                       {13, "06d-stage-prompts"}}},
        {"B", ChunkMap{{1, "06e-cross-cutting-artifacts"}}},
    };
    stages.push_back(std::move(artifacts));

    // The initial id must match stage 1's id exactly, or the constructor throws ValueError while
    // the constant is initialized.
    return WorkflowConfig("analyze-project", "01a-initialization", std::move(stages),
                          "Analyze a codebase for modernization with scope-based branching");
}

}  // namespace

const WorkflowConfig MODERNIZE_FLOW_WORKFLOW = build();

}  // namespace norvane::workflow::configs
