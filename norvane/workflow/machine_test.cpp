/*
 * Tests WorkflowStateMachine against a branching workflow built fresh for each fixture test, plus
 * small workflows for numbering, target escaping and graph output. Helpers derive a stage's
 * fragment and title from its id, mark stages terminal, and make guards whose checks return a
 * fixed result. The cases cover delegation to the config, and which methods throw on an unknown id
 * while others answer false or null. They also cover scope-driven next stages, guard failure
 * order, transition messages with their quoting, chunk lookup by scope, and the exact rendered
 * graph.
 */
#include "norvane/workflow/machine.hpp"

#include "norvane/support/errors.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norvane::workflow {
namespace {

// The title "Stage " plus the id appears verbatim in the expected graph text; the fragment copies
// the id.
StageDefinition stage(std::string id, int num, TransitionMap next = {}) {
    return StageDefinition{
        .id = id, .stage_num = num, .fragment = id, .title = "Stage " + id, .next_states = std::move(next)};
}

// Takes the stage by value and returns the changed copy, so calls can be nested around stage(...).
StageDefinition terminal(StageDefinition s) {
    s.is_terminal = true;
    return s;
}

// The check ignores the context and returns passes. "Message <name>" is the text the guard tests
// expect in each GuardFailure.
Guard guard(std::string name, bool passes) {
    return Guard{.name = name,
                 .check = [passes](const Value&) { return passes; },
                 .error_type = "Type",
                 .error_message = "Message " + name,
                 .recovery_cmd = "norvex fix"};
}

// A context object with only a scope key, the one context field these tests vary.
Value scope_ctx(const char* scope) { return Value{{"scope", scope}}; }

// 01-start branches by scope, 02-a loops back, 02-b jumps ahead, 04-end is terminal but still
// declares a transition, 05-dead has no transitions.
WorkflowConfig branching_workflow() {
    StageDefinition start = stage("01-start", 1, {{"scope_A", "02-a"}, {"scope_B", "02-b"}});
    // One passing guard before two failing ones lets the tests check that only failures are
    // reported, in declaration order.
    start.guards = {guard("passes", true), guard("fails_one", false), guard("fails_two", false)};
    StageDefinition a = stage("02-a", 2, {{"default", "03-mid"}, {"retry", "01-start"}});
    a.requires_folder = true;
    a.chunks = ChunkMap{{1, "02-a-1"}};
    // 02-a has both a plain chunk map and a scoped map, with B listed before A. FlagsAndChunks
    // expects the scoped entries to be returned.
    a.chunk_scope_map = ChunkScopeMap{{"B", {{1, "02-a-b1"}}}, {"A", {{1, "02-a-a1"}, {2, "02-a-a2"}}}};
    // Both keys lead to 04-end, so the listed valid targets show a duplicate.
    StageDefinition b = stage("02-b", 2, {{"default", "04-end"}, {"scope_A", "04-end"}});
    b.creates_folder = true;
    // 02-a and 02-b share number 2. The tests expect get_stage_by_num(2) to give 02-a, the earlier
    // stage in the list.
    return WorkflowConfig("branching", "01-start",
                          {start, a, b, stage("03-mid", 3, {{"default", "05-dead"}}),
                           terminal(stage("04-end", 4, {{"default", "01-start"}})), stage("05-dead", 5)});
}

class MachineTest : public ::testing::Test {
protected:
    // Each test gets a new machine built from a freshly made workflow.
    WorkflowStateMachine machine{branching_workflow()};
};

TEST_F(MachineTest, ForwardsTheWorkflowsAttributesAndLookups) {
    EXPECT_EQ(machine.name(), "branching");
    EXPECT_EQ(machine.initial_stage(), "01-start");
    EXPECT_EQ(machine.total_stages(), 6);
    // Pointers into machine.config.stages show that lookups return the machine's own stored
    // stages.
    EXPECT_EQ(machine.get_stage("02-b"), &machine.config.stages[2]);
    EXPECT_EQ(machine.get_stage_by_num(2), &machine.config.stages[1]);
    EXPECT_EQ(machine.get_stage_by_num(9), nullptr);
    EXPECT_EQ(machine.get_stage_order(),
              (std::vector<std::string>{"01-start", "02-a", "02-b", "03-mid", "04-end", "05-dead"}));
    EXPECT_EQ(machine.get_all_transitions(), machine.config.get_all_transitions());
}

TEST_F(MachineTest, SharesChecksWithTheWorkflowItWraps) {
    const WorkflowConfig original = branching_workflow();
    // The machine's stored copy must compare equal to the workflow it was built from.
    EXPECT_EQ(WorkflowStateMachine(original).config, original);
}

TEST_F(MachineTest, UnknownStageIdFailsOnlyWhereItMust) {
    const std::string message = "Stage 'nope' not found in workflow 'branching'";
    // Only these three go through require_stage and must throw with this exact message. The
    // queries after the loop must answer without throwing.
    const std::vector<std::pair<const char*, std::function<void()>>> failing = {
        {"get_next_stage", [&] { machine.get_next_stage("nope", Value::object()); }},
        {"validate_guards", [&] { machine.validate_guards("nope", Value::object()); }},
        {"can_execute", [&] { machine.can_execute("nope", Value::object()); }},
    };
    for (const auto& [label, call] : failing) {
        try {
            call();
            // Reached only if the call returned normally.
            ADD_FAILURE() << label << ": no error";
        } catch (const support::ValueError& error) {
            EXPECT_EQ(std::string(error.what()), message) << label;
        }
    }
    EXPECT_EQ(machine.get_stage("nope"), nullptr);
    EXPECT_EQ(machine.get_chunks("nope"), nullptr);
    EXPECT_FALSE(machine.is_terminal("nope"));
    EXPECT_FALSE(machine.is_chunked("nope"));
    EXPECT_FALSE(machine.requires_folder("nope"));
    EXPECT_FALSE(machine.creates_folder("nope"));
}

TEST_F(MachineTest, NextStageFollowsTheTransitionForTheScope) {
    EXPECT_EQ(machine.get_next_stage("01-start", scope_ctx("B")), "02-b");
    // Scope matching is case-sensitive: lower-case b does not select scope_B, and the result is
    // 02-a.
    EXPECT_EQ(machine.get_next_stage("01-start", scope_ctx("b")), "02-a");
    // Terminal 04-end gives no next stage despite its declared default; 05-dead gives none because
    // it declares nothing.
    EXPECT_EQ(machine.get_next_stage("04-end", Value::object()), std::nullopt);
    EXPECT_EQ(machine.get_next_stage("05-dead", Value::object()), std::nullopt);
}

TEST_F(MachineTest, NextStageNumberFollowsTransitionsNotArithmetic) {
    const WorkflowStateMachine back(
        WorkflowConfig("back", "01-a",
                       {stage("01-a", 1, {{"default", "02-b"}}), stage("02-b", 2, {{"default", "01-a"}}),
                        stage("03-c", 3, {{"scope_B", "01-a"}})}));
    // Holding the machine by reference lets one table mix the local workflow with the fixture.
    struct Case {
        const char* label;
        const WorkflowStateMachine& machine;
        int current;
        Value context;
        std::optional<int> expected;
    };
    // In the fixture, number 2 resolves to 02-a, whose default leads to 03-mid, so the expected
    // result is 3, not 4 via 02-b.
    const std::vector<Case> cases = {
        {"forward", back, 1, Value::object(), 2},
        {"back to an earlier stage", back, 2, Value::object(), 1},
        {"no entry for the scope and no default", back, 3, scope_ctx("A"), std::nullopt},
        {"scope entry", back, 3, scope_ctx("B"), 1},
        {"unknown number", back, 7, Value::object(), std::nullopt},
        {"jump ahead (first stage numbered 2)", machine, 2, Value::object(), 3},
        {"terminal stage", machine, 4, Value::object(), std::nullopt},
        {"stage without transitions", machine, 5, Value::object(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.machine.get_next_stage_num(c.current, c.context), c.expected) << c.label;
}

TEST_F(MachineTest, GuardsReportEveryFailureInOrder) {
    const StageDefinition& start = *machine.get_stage("01-start");
    // Failures point at guard objects inside the machine's own stage, so their addresses are taken
    // from the machine rather than a new workflow.
    const std::vector<GuardFailure> failures = {{&start.guards[1], "Message fails_one"},
                                                {&start.guards[2], "Message fails_two"}};
    EXPECT_EQ(machine.validate_guards("01-start", Value::object()), failures);
    EXPECT_EQ(machine.can_execute("01-start", Value::object()), (ExecutionCheck{false, failures}));
    // 02-a has no guards, so it may execute with an empty failure list.
    EXPECT_EQ(machine.can_execute("02-a", Value::object()), (ExecutionCheck{true, {}}));
}

TEST_F(MachineTest, TransitionChecks) {
    struct Case {
        const char* label;
        std::string from;
        std::string to;
        Value context;
        std::vector<std::string> expected;
    };
    // The second and third cases are rejected as the context's choice but accepted because the
    // target is declared. For an unknown source, only the source message appears, even when the
    // target is unknown too.
    const std::vector<Case> cases = {
        {"expected next", "01-start", "02-b", scope_ctx("B"), {}},
        {"declared under the other scope", "01-start", "02-b", scope_ctx("A"), {}},
        {"declared under an unknown key", "02-a", "01-start", Value::object(), {}},
        {"terminal stage still allows its targets", "04-end", "01-start", Value::object(), {}},
        {"unknown source, unknown target", "x", "y", Value::object(), {"Source stage 'x' not found"}},
        {"unknown source, known target", "x", "02-a", Value::object(), {"Source stage 'x' not found"}},
        {"unknown target", "01-start", "y", Value::object(), {"Target stage 'y' not found"}},
        {"not declared",
         "01-start",
         "05-dead",
         scope_ctx("B"),
         {"Invalid transition: '01-start' cannot transition to '05-dead'. Valid targets: ['02-a', '02-b']"}},
        {"duplicate targets listed twice",
         "02-b",
         "05-dead",
         Value::object(),
         {"Invalid transition: '02-b' cannot transition to '05-dead'. Valid targets: ['04-end', '04-end']"}},
        {"no transitions",
         "05-dead",
         "01-start",
         Value::object(),
         {"Invalid transition: '05-dead' cannot transition to '01-start'. Valid targets: []"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(machine.validate_transition(c.from, c.to, c.context), c.expected) << c.label;
    }
}

// The valid targets are the text form of a list of stage ids, whatever characters they hold.
TEST(MachineTransitionText, ValidTargetsUseTheTextFormOfAList) {
    struct Case {
        std::string target;
        std::string rendered;
    };
    // Quoting prefers single quotes, switching to double when the id has a single quote but no
    // double quote. With both, single quotes stay and the inner one is escaped. Backslash, line
    // feed and tab are escaped, and non-ASCII UTF-8 bytes pass through unescaped.
    const std::vector<Case> cases = {
        {"02-b", "['02-b']"},
        {"it's", "[\"it's\"]"},
        {"say \"hi\" it's", "['say \"hi\" it\\'s']"},
        {"back\\slash", "['back\\\\slash']"},
        {"line\nfeed", "['line\\nfeed']"},
        {"tab\there", "['tab\\there']"},
        {"caf\xc3\xa9", "['caf\xc3\xa9']"},
        {"", "['']"},
    };
    for (const Case& c : cases) {
        // The target id gets its own stage so validation gets past the not-found checks. 03-c is
        // never declared, so the invalid-transition message is produced.
        const WorkflowStateMachine m(WorkflowConfig(
            "t", "01-a", {stage("01-a", 1, {{"default", c.target}}), stage(c.target, 2), stage("03-c", 3)}));
        EXPECT_EQ(m.validate_transition("01-a", "03-c", Value::object()),
                  (std::vector<std::string>{"Invalid transition: '01-a' cannot transition to '03-c'. Valid targets: " +
                                            c.rendered}))
            << c.target;
    }
}

TEST_F(MachineTest, FlagsAndChunks) {
    EXPECT_TRUE(machine.is_terminal("04-end"));
    EXPECT_FALSE(machine.is_terminal("05-dead"));
    EXPECT_TRUE(machine.is_chunked("02-a"));
    EXPECT_FALSE(machine.is_chunked("02-b"));
    EXPECT_TRUE(machine.requires_folder("02-a"));
    EXPECT_FALSE(machine.requires_folder("02-b"));
    EXPECT_TRUE(machine.creates_folder("02-b"));
    EXPECT_FALSE(machine.creates_folder("02-a"));

    // The scoped map is what get_chunks returns for 02-a: scope A by default, and A's entries
    // again for the unknown scope x.
    const ChunkScopeMap& scoped = *machine.get_stage("02-a")->chunk_scope_map;
    EXPECT_EQ(machine.get_chunks("02-a"), scoped.get("A"));
    EXPECT_EQ(machine.get_chunks("02-a", "B"), scoped.get("B"));
    EXPECT_EQ(machine.get_chunks("02-a", "x"), scoped.get("A"));
    // 02-b exists but has no chunks, so the result is null.
    EXPECT_EQ(machine.get_chunks("02-b"), nullptr);
}

TEST(MachineGraph, RendersEveryStageInListOrder) {
    // The initial stage is listed first with number 2, showing the graph follows list order rather
    // than stage numbers.
    StageDefinition init = stage("02-init", 2, {{"scope_A", "01-back"}, {"default", "03-last"}});
    init.guards = {guard("requires_feature", true), guard("requires_scope", true)};
    StageDefinition back = stage("01-back", 1);
    // An empty plain chunk map still counts as chunked in the graph.
    back.chunks = ChunkMap{};
    StageDefinition last = terminal(stage("03-last", 3, {{"default", "02-init"}}));
    StageDefinition chunked_end = terminal(stage("04-end", 4));
    // A stage with only scoped chunks is also marked chunked, and it can be terminal at the same
    // time.
    chunked_end.chunk_scope_map = ChunkScopeMap{{"A", {{1, "04-end-1"}}}};
    // A second stage reusing the initial id also gets [INIT], because the marker compares ids.
    StageDefinition init_again = stage("02-init", 5, {{"default", "04-end"}});
    init_again.title = "Again";

    // The underline below has 14 '=' for a five-byte name, showing that its width counts code
    // points, not bytes.
    const WorkflowStateMachine m(WorkflowConfig("d\xc3\xa9mo", "02-init", {init, back, last, chunked_end, init_again}));
    const std::string expected =
        "Workflow: d\xc3\xa9mo\n"
        "==============\n"
        "\n"
        "[INIT] 2. 02-init\n"
        "   Title: Stage 02-init\n"
        "   Guards: requires_feature, requires_scope\n"
        "   -> [scope_A] 01-back\n"
        "   -> [default] 03-last\n"
        "\n"
        "1. 01-back (chunked)\n"
        "   Title: Stage 01-back\n"
        "   -> (end)\n"
        "\n"
        "3. 03-last [TERMINAL]\n"
        "   Title: Stage 03-last\n"
        "   -> [default] 02-init\n"
        "\n"
        "4. 04-end (chunked) [TERMINAL]\n"
        "   Title: Stage 04-end\n"
        "   -> (end)\n"
        "\n"
        "[INIT] 5. 02-init\n"
        "   Title: Again\n"
        "   -> [default] 04-end\n";
    // Equality with the whole string also checks the single trailing line feed.
    EXPECT_EQ(m.get_workflow_graph(), expected);
    // Lookups by the shared id see the later stage.
    EXPECT_EQ(m.get_next_stage("02-init", Value::object()), "04-end");
}

}  // namespace
}  // namespace norvane::workflow
