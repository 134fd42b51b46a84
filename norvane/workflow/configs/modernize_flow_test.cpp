/*
 * Checks the analyze-project workflow against an independent table of its sixteen stages, then
 * walks its transitions and probes its guards. Each row gives the expected guards, transitions,
 * chunk tables per scope and an optional fragment override. The table test compares every stage
 * field and asks get_chunks for several scopes. The walk follows get_next_state from the initial
 * stage, showing that scope "B" takes stage 10, every other scope takes stage 9, and both rejoin
 * at 11. Further tests check guard outcomes and messages on the first stage and the gate stage,
 * and that no guard check is shared.
 */
#include "norvane/workflow/configs/modernize_flow.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvane::workflow::configs {
namespace {

// A reference to the real constant, so the pointer comparisons below address its own stages.
const WorkflowConfig& wf = MODERNIZE_FLOW_WORKFLOW;

const std::vector<std::string> ANALYSIS = {"requires_analysis_dir"};

// Expected chunk tables, written out separately so that a change in the builder shows up as a
// mismatch.
const ChunkMap FULL_APP_CHUNKS = {{1, "03a1-questions-part1"},
                                  {2, "03a2-questions-part2"},
                                  {3, "03a3-validation-scoring"},
                                  {4, "03a4-recommendations"}};
const ChunkMap CROSS_CUTTING_CHUNKS = {
    {1, "03b1-abstraction-assessment"}, {2, "03b2-migration-strategy"}, {3, "03b3-effort-success"}};
const ChunkMap ARTIFACTS_A = {{1, "06a1-functional-spec-legacy-part1"},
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
                              {13, "06d-stage-prompts"}};
const ChunkMap ARTIFACTS_B = {{1, "06e-cross-cutting-artifacts"}};

// A row with no chunk tables expects get_chunks to return nullopt for every scope.
struct Row {
    std::string id;
    std::string title;
    std::vector<std::string> guards;
    TransitionMap next_states;
    std::optional<ChunkMap> chunks_a{};  // also the table for any scope other than "B"
    // The expected table for the exact scope "B"; for the two branch stages it equals chunks_a,
    // because their chunks do not depend on scope.
    std::optional<ChunkMap> chunks_b{};
    std::optional<std::string> fragment{};  // none: the id
};

// A function-local static, built on first use and shared by every later call.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"01a-initialization", "Setup & Scope", {"requires_project_path"}, {{"default", "01b-input-collection"}}},
        {"01b-input-collection", "Input Collection", ANALYSIS, {{"default", "01c-script-execution"}}},
        {"01c-script-execution", "Script Execution", ANALYSIS, {{"default", "02a-category-scan"}}},
        {"02a-category-scan", "Category Scan", ANALYSIS, {{"default", "02b-deep-dive"}}},
        {"02b-deep-dive", "Deep Dive Analysis", ANALYSIS, {{"default", "02c-config-analysis"}}},
        {"02c-config-analysis", "Configuration Analysis", ANALYSIS, {{"default", "02d-test-audit"}}},
        {"02d-test-audit", "Test Audit", ANALYSIS, {{"default", "02e-quality-gates"}}},
        {"02e-quality-gates",
         "Quality Gates",
         {"requires_analysis_dir", "requires_scope"},
         {{"scope_A", "03a-full-app"}, {"scope_B", "03b-cross-cutting"}, {"default", "03a-full-app"}}},
        {"03a-full-app",
         "Full Application Analysis",
         ANALYSIS,
         {{"default", "04a-report-chunks-1-3"}},
         FULL_APP_CHUNKS,
         FULL_APP_CHUNKS},
        {"03b-cross-cutting",
         "Cross-Cutting Concern Analysis",
         ANALYSIS,
         {{"default", "04a-report-chunks-1-3"}},
         CROSS_CUTTING_CHUNKS,
         CROSS_CUTTING_CHUNKS},
        {"04a-report-chunks-1-3", "Report Generation (Chunks 1-3)", ANALYSIS, {{"default", "04b-report-chunks-4-6"}}},
        {"04b-report-chunks-4-6", "Report Generation (Chunks 4-6)", ANALYSIS, {{"default", "04c-report-chunks-7-9"}}},
        {"04c-report-chunks-7-9", "Report Generation (Chunks 7-9)", ANALYSIS, {{"default", "04d-report-verification"}}},
        {"04d-report-verification", "Report Verification", ANALYSIS, {{"default", "05a-executive-summary"}}},
        {"05a-executive-summary", "Executive Summary", ANALYSIS, {{"default", "06-artifacts"}}},
        {"06-artifacts",
         "Generate Final Artifacts",
         ANALYSIS,
         {},
         ARTIFACTS_A,
         ARTIFACTS_B,
         "06a1-functional-spec-legacy-part1"},
    };
    return table;
}

// Copies the table pointed to into an optional, so EXPECT_EQ compares contents; an unchunked stage
// gives nullopt.
std::optional<ChunkMap> chunks(const StageDefinition& stage, std::string_view scope) {
    const ChunkMap* table = stage.get_chunks(scope);
    return table ? std::optional<ChunkMap>(*table) : std::nullopt;
}

std::vector<std::string> guard_names(const StageDefinition& stage) {
    std::vector<std::string> names;
    for (const Guard& guard : stage.guards) names.push_back(guard.name);
    return names;
}

TEST(ModernizeFlow, MatchesItsTable) {
    EXPECT_EQ(wf.name, "analyze-project");
    EXPECT_EQ(wf.description, "Analyze a codebase for modernization with scope-based branching");
    EXPECT_EQ(wf.initial_stage, "01a-initialization");
    // ASSERT, so that the loop below cannot index past the stages when the count is wrong.
    ASSERT_EQ(wf.total_stages(), 16);

    std::vector<std::string> ids;
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const Row& row = rows()[i];
        SCOPED_TRACE(row.id);
        ids.push_back(row.id);
        const StageDefinition& stage = wf.stages[i];
        EXPECT_EQ(wf.get_stage_by_num(static_cast<int>(i + 1)), &stage);
        EXPECT_EQ(stage.id, row.id);
        EXPECT_EQ(stage.stage_num, static_cast<int>(i + 1));
        // Only 06-artifacts overrides its fragment; every other stage expects its id.
        EXPECT_EQ(stage.fragment, row.fragment.value_or(row.id));
        EXPECT_EQ(stage.title, row.title);
        EXPECT_EQ(guard_names(stage), row.guards);
        EXPECT_EQ(stage.next_states, row.next_states);
        // Exactly the stage with no transitions is terminal, which is only the last row.
        EXPECT_EQ(stage.is_terminal, row.next_states.empty());
        // is_chunked is true for the two branch stages and the final stage, whichever of the two
        // chunk fields they use.
        EXPECT_EQ(stage.is_chunked(), row.chunks_a.has_value());
        // "A", empty, lowercase "a" and unknown "C" all fall to the A table, because only the
        // exact "B" selects the B table.
        for (const char* scope : {"A", "", "a", "C"}) EXPECT_EQ(chunks(stage, scope), row.chunks_a) << scope;
        EXPECT_EQ(chunks(stage, "B"), row.chunks_b);
        EXPECT_FALSE(stage.requires_folder);
        EXPECT_FALSE(stage.creates_folder);
        EXPECT_EQ(stage.priority, "P1");
    }
    EXPECT_EQ(wf.get_stage_order(), ids);
    ASSERT_EQ(wf.terminal_stages().size(), 1u);
    EXPECT_EQ(wf.terminal_stages()[0]->id, "06-artifacts");
}

// Stage numbers visited from the initial stage, following the transitions for the context.
std::vector<int> walk(const Value& ctx) {
    std::vector<int> visited;
    std::optional<std::string> id = wf.initial_stage;
    while (id) {
        const StageDefinition* stage = wf.get_stage(*id);
        // Stops on an unknown id, or once more than sixteen stages have been visited, so that a
        // cycle cannot loop forever.
        if (stage == nullptr || visited.size() > 16) break;
        visited.push_back(stage->stage_num);
        // nullopt from the terminal stage ends the loop.
        id = stage->get_next_state(ctx);
    }
    return visited;
}

TEST(ModernizeFlow, TheScopeChoosesOneOfTwoBranchesThatRejoin) {
    // Both paths have fifteen stages: A skips stage 10, B skips stage 9, and from stage 11 on they
    // are identical.
    const std::vector<int> scope_a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16};
    const std::vector<int> scope_b = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(walk({{"scope", "B"}}), scope_b);
    // An empty context, an empty string, lowercase "b" and a null scope all go down branch A. A
    // missing or non-string scope counts as A, and so does any string that is not exactly "B".
    for (const Value& ctx : {Value{{"scope", "A"}}, Value::object(), Value{{"scope", ""}}, Value{{"scope", "b"}},
                             Value{{"scope", nullptr}}})
        EXPECT_EQ(walk(ctx), scope_a) << ctx.dump();
}

TEST(ModernizeFlow, GuardsNeedTheProjectFirstThenTheAnalysisFolderAndAValidScope) {
    testing::TempDir tmp;
    const std::string dir = tmp.path().string();
    const StageDefinition& first = *wf.get_stage("01a-initialization");
    const StageDefinition& gates = *wf.get_stage("02e-quality-gates");

    EXPECT_TRUE(first.validate_guards({{"project_path", dir}}).empty());
    // With no scope at all the gate stage passes, so only a scope that is present but invalid
    // fails requires_scope.
    EXPECT_TRUE(gates.validate_guards({{"analysis_dir", dir}}).empty());
    EXPECT_TRUE(gates.validate_guards({{"analysis_dir", dir}, {"scope", "B"}}).empty());

    // An empty string, lowercase "b" and unknown "C" each fail the scope guard alone, because
    // analysis_dir is present.
    for (const Value& scope : {Value(""), Value("b"), Value("C")}) {
        const auto failures = gates.validate_guards({{"analysis_dir", dir}, {"scope", scope}});
        ASSERT_EQ(failures.size(), 1u) << scope.dump();
        EXPECT_EQ(failures[0].guard->name, "requires_scope");
    }
    // With no analysis_dir and an invalid scope both guards fail, reported in guard order: the
    // folder first, then the scope.
    const auto failures = gates.validate_guards({{"scope", "x"}});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].message, "No analysis directory found. Start a new analysis or specify --analysis-dir.");
    EXPECT_EQ(failures[1].message, "Scope must be 'A' (full application) or 'B' (cross-cutting concern).");
}

TEST(ModernizeFlow, NoTwoStagesShareAGuard) {
    std::set<const void*> checks;
    std::size_t guards = 0;
    for (const StageDefinition& stage : wf.stages)
        for (const Guard& guard : stage.guards) {
            checks.insert(guard.check.target().get());
            ++guards;
        }
    // Fifteen stages with one guard each, plus two on the quality-gates stage: 17.
    EXPECT_EQ(guards, 17u);
    EXPECT_EQ(checks.size(), guards);
}

}  // namespace
}  // namespace norvane::workflow::configs
