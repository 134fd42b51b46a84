/*
 * Checks the workflow definitions through table-driven gtest cases: OrderedMap ordering and
 * equality, how Guard::validate turns a check's result or exception into a GuardResult, how a
 * stage picks its next state and chunk table, and how WorkflowConfig validates its stages and
 * answers lookups. The helpers fill in predictable derived fields, so expected messages can be
 * written out literally. Most tests loop over a local Case table and stream each row's label into
 * its expectation, so a failure names the row that broke.
 */
#include "norvane/workflow/definitions.hpp"

#include "norvane/support/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace norvane::workflow {
namespace {

// Fragment is the id and title is "Stage " + id. Guards, folder flags, chunk tables, terminal flag
// and priority keep their defaults, so each test changes only the field it studies.
StageDefinition stage(std::string id, int num, TransitionMap next = {}) {
    return StageDefinition{
        .id = id, .stage_num = num, .fragment = id, .title = "Stage " + id, .next_states = std::move(next)};
}

// error_message is "Message " + name, which is why a falsy guard "g" is expected to report
// "Message g". recovery_cmd is fixed so that the equality test can change just that field.
Guard guard(std::string name, GuardCheck check) {
    return Guard{.name = name,
                 .check = std::move(check),
                 .error_type = "Type " + name,
                 .error_message = "Message " + name,
                 .recovery_cmd = "norvex fix"};
}

// Turns lent stage pointers into ids so results compare as plain strings; the pointers must still
// point into a live workflow.
std::vector<std::string> ids_of(const std::vector<const StageDefinition*>& stages) {
    std::vector<std::string> ids;
    for (const StageDefinition* s : stages) ids.push_back(s->id);
    return ids;
}

// The scope may be any Value, which lets cases pass numbers or null as the scope.
Value scope_ctx(const Value& scope) { return Value{{"scope", scope}}; }

// ---- OrderedMap ---------------------------------------------------------------------------------

TEST(OrderedMap, KeepsInsertionOrderAndLaterDuplicatesReplaceInPlace) {
    // Trace: "b"→"1" and "a"→"2" are added, then the duplicate "b" replaces "1" with "3" in b's
    // first position. insert_or_assign appends c, and operator[] on the existing "a" assigns in
    // place. The final order is b=3, a=5, c=4.
    TransitionMap map{{"b", "1"}, {"a", "2"}, {"b", "3"}};
    map.insert_or_assign("c", "4");
    map["a"] = "5";
    std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"b", "3"}, {"a", "5"}, {"c", "4"}}));
    // get takes any key type that compares with std::string, here a string_view and below a string
    // literal.
    ASSERT_NE(map.get(std::string_view("c")), nullptr);
    EXPECT_EQ(*map.get(std::string_view("c")), "4");
    EXPECT_EQ(map.get("z"), nullptr);
    EXPECT_TRUE(map.contains("a"));
}

TEST(OrderedMap, EqualityComparesEntriesNotOrder) {
    // The same entries in another order are equal; a different value or a different size makes the
    // maps unequal.
    EXPECT_EQ((TransitionMap{{"a", "1"}, {"b", "2"}}), (TransitionMap{{"b", "2"}, {"a", "1"}}));
    EXPECT_NE((TransitionMap{{"a", "1"}}), (TransitionMap{{"a", "2"}}));
    EXPECT_NE((TransitionMap{{"a", "1"}}), (TransitionMap{{"a", "1"}, {"b", "2"}}));
}

// ---- Guard --------------------------------------------------------------------------------------

TEST(Guard, ValidateTestsTheResultForTruthAndCatchesErrors) {
    struct Case {
        const char* label;
        GuardCheck check;
        GuardResult expected;
    };
    // Truthy results pass: true, non-empty text, a list with an item. Falsy ones fail with
    // error_message: false, "", 0.0, null, an empty map. Any std::exception, whether a project
    // error, an exception with empty text, or the one Value::at throws for a missing key, becomes
    // "Guard check failed: " + what(). An empty GuardCheck is reported through the same path.
    const std::vector<Case> cases = {
        {"true", [](const Value&) { return true; }, {true, std::nullopt}},
        {"non-empty text", [](const Value&) { return Value("x"); }, {true, std::nullopt}},
        {"list with an item", [](const Value&) { return Value::array({0}); }, {true, std::nullopt}},
        {"false", [](const Value&) { return false; }, {false, "Message g"}},
        {"empty text", [](const Value&) { return Value(""); }, {false, "Message g"}},
        {"zero", [](const Value&) { return Value(0.0); }, {false, "Message g"}},
        {"null", [](const Value&) { return Value(); }, {false, "Message g"}},
        {"empty map", [](const Value&) { return Value::object(); }, {false, "Message g"}},
        {"throws",
         [](const Value&) -> Value { throw std::runtime_error("disk on fire"); },
         {false, "Guard check failed: disk on fire"}},
        {"throws a project error",
         [](const Value&) -> Value { throw support::KeyError("'feature'"); },
         {false, "Guard check failed: 'feature'"}},
        {"throws without text",
         [](const Value&) -> Value { throw std::runtime_error(""); },
         {false, "Guard check failed: "}},
        {"reads a missing key",
         [](const Value& ctx) { return ctx.at("feature"); },
         {false, "Guard check failed: [json.exception.out_of_range.403] key 'feature' not found"}},
        {"no callable", GuardCheck{}, {false, "Guard check failed: guard check is not callable"}},
    };
    // Every row runs against an empty map, so only the check itself decides the result.
    for (const Case& c : cases) {
        EXPECT_EQ(guard("g", c.check).validate(Value::object()), c.expected) << c.label;
    }
}

TEST(Guard, CheckReceivesTheContext) {
    // ctx.value falls back to "" when "feature" is missing, and the empty text then fails the
    // guard.
    Guard g = guard("g", [](const Value& ctx) { return ctx.value("feature", ""); });
    EXPECT_EQ(g.validate(Value{{"feature", "001-x"}}), (GuardResult{true, std::nullopt}));
    EXPECT_EQ(g.validate(Value{{"feature", ""}}), (GuardResult{false, "Message g"}));
}

TEST(Guard, EqualOnlyWithTheVerySameCallable) {
    // Equality goes by callable identity. The copy shares the same shared callable, while building
    // the guard again from the same lambda makes a new one, so the guards differ even though every
    // field reads the same.
    auto fn = [](const Value&) { return true; };
    Guard a = guard("g", fn);
    Guard copy = a;
    Guard same_code = guard("g", fn);
    EXPECT_EQ(a, copy);
    EXPECT_NE(a, same_code);

    // Handing one shared_ptr to two guards makes them share a callable, so they compare equal.
    auto shared = std::make_shared<const CheckFn>(fn);
    EXPECT_EQ(guard("g", shared), guard("g", shared));
    // The other fields still take part: changing only recovery_cmd breaks equality.
    Guard renamed = copy;
    renamed.recovery_cmd = "other";
    EXPECT_NE(a, renamed);
}

// ---- StageDefinition ----------------------------------------------------------------------------

TEST(StageDefinition, DefaultsAreFreshAndAbsent) {
    // Both stages come from the helper. Pushing onto a's guards must leave b empty, which shows
    // each stage owns its own vectors.
    StageDefinition a = stage("01-a", 1);
    StageDefinition b = stage("01-a", 1);
    a.guards.push_back(guard("g", [](const Value&) { return true; }));
    EXPECT_TRUE(b.guards.empty());
    EXPECT_FALSE(b.requires_folder);
    EXPECT_FALSE(b.creates_folder);
    EXPECT_FALSE(b.chunks.has_value());
    EXPECT_FALSE(b.chunk_scope_map.has_value());
    EXPECT_FALSE(b.is_terminal);
    EXPECT_EQ(b.priority, "P1");
}

TEST(StageDefinition, EqualityComparesEveryFieldAndAbsentDiffersFromEmpty) {
    StageDefinition base = stage("01-a", 1, {{"default", "02-b"}});
    StageDefinition same = stage("01-a", 1, {{"default", "02-b"}});
    EXPECT_EQ(base, same);

    // An absent table (nullopt) and a present, empty ChunkMap are different values.
    StageDefinition empty_chunks = base;
    empty_chunks.chunks = ChunkMap{};
    EXPECT_NE(base, empty_chunks);

    StageDefinition other_priority = base;
    other_priority.priority = "P2";
    EXPECT_NE(base, other_priority);
}

TEST(StageDefinition, NextStateChoosesByScope) {
    // by_scope has no "default" entry. default_and_b lacks scope_A. only_b has only scope_B.
    // only_other holds just an unrecognised key. The terminal stage still carries a transition.
    const StageDefinition by_scope = stage("s", 1, {{"scope_A", "a"}, {"scope_B", "b"}, {"other", "o"}});
    const StageDefinition default_and_b = stage("s", 1, {{"default", "d"}, {"scope_B", "b"}});
    const StageDefinition only_b = stage("s", 1, {{"scope_B", "b"}});
    const StageDefinition only_other = stage("s", 1, {{"next", "n"}});
    const StageDefinition none = stage("s", 1);
    StageDefinition terminal = stage("s", 1, {{"default", "d"}});
    terminal.is_terminal = true;

    struct Case {
        const char* label;
        const StageDefinition& stage;
        Value context;
        std::optional<std::string> expected;
    };
    // Only the exact text "B" selects scope_B; "b", "", "C", a number, null, a missing key or a
    // non-map context all resolve to scope_A. Without scope_A the "default" entry is used. With
    // neither, the result is none. A key such as "next" is never chosen, and a terminal stage
    // yields none despite its transitions.
    const std::vector<Case> cases = {
        {"B", by_scope, scope_ctx("B"), "b"},
        {"A", by_scope, scope_ctx("A"), "a"},
        {"lower-case b", by_scope, scope_ctx("b"), "a"},
        {"empty scope", by_scope, scope_ctx(""), "a"},
        {"other scope", by_scope, scope_ctx("C"), "a"},
        {"scope not a text", by_scope, scope_ctx(2), "a"},
        {"null scope", by_scope, scope_ctx(nullptr), "a"},
        {"no scope key", by_scope, Value::object(), "a"},
        {"context not a map", by_scope, Value(), "a"},
        {"default beside B, scope B", default_and_b, scope_ctx("B"), "b"},
        {"default beside B, scope A", default_and_b, scope_ctx("A"), "d"},
        {"only B, scope A", only_b, scope_ctx("A"), std::nullopt},
        {"unknown key is never chosen", only_other, scope_ctx("A"), std::nullopt},
        {"no transitions", none, scope_ctx("B"), std::nullopt},
        {"terminal with transitions", terminal, Value::object(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.stage.get_next_state(c.context), c.expected) << c.label;
}

TEST(StageDefinition, ChunkLookupByScope) {
    // Tables with different contents let each expectation show which table was returned.
    const ChunkMap a_table{{1, "a1"}, {2, "a2"}};
    const ChunkMap b_table{{1, "b1"}};
    const ChunkMap plain{{1, "p1"}};

    // Passing nullopt leaves a table absent; an empty map makes it present but empty.
    auto with = [](std::optional<ChunkMap> chunks, std::optional<ChunkScopeMap> scoped) {
        StageDefinition s = stage("s", 1);
        s.chunks = std::move(chunks);
        s.chunk_scope_map = std::move(scoped);
        return s;
    };
    struct Case {
        const char* label;
        StageDefinition stage;
        std::string scope;
        std::optional<ChunkMap> expected;
        bool chunked;
    };
    // A non-empty scope map takes priority over the plain table. Scope "B" picks its B entry and
    // otherwise falls back to the A entry; any other scope picks A, or null when there is no A
    // entry, even if a plain table exists. An absent or empty scope map falls through to the plain
    // table, which may be null. is_chunked is true whenever either table is present, even empty.
    const std::vector<Case> cases = {
        {"both absent", with(std::nullopt, std::nullopt), "A", std::nullopt, false},
        {"plain table", with(plain, std::nullopt), "B", plain, true},
        {"empty plain table", with(ChunkMap{}, std::nullopt), "A", ChunkMap{}, true},
        {"empty scope map, plain table", with(plain, ChunkScopeMap{}), "B", plain, true},
        {"empty scope map, no plain table", with(std::nullopt, ChunkScopeMap{}), "A", std::nullopt, true},
        {"A and B tables, scope B", with(plain, ChunkScopeMap{{"A", a_table}, {"B", b_table}}), "B", b_table, true},
        {"A and B tables, lower-case b", with(std::nullopt, ChunkScopeMap{{"A", a_table}, {"B", b_table}}), "b",
         a_table, true},
        {"A and B tables, empty scope", with(std::nullopt, ChunkScopeMap{{"A", a_table}, {"B", b_table}}), "", a_table,
         true},
        {"only A, scope B", with(std::nullopt, ChunkScopeMap{{"A", a_table}}), "B", a_table, true},
        {"only B, scope A", with(plain, ChunkScopeMap{{"B", b_table}}), "A", std::nullopt, true},
        {"only B, scope B", with(std::nullopt, ChunkScopeMap{{"B", b_table}}), "B", b_table, true},
    };
    for (const Case& c : cases) {
        const ChunkMap* got = c.stage.get_chunks(c.scope);
        // The returned table is copied into an optional so that null and "no table" compare
        // against the same expected form.
        EXPECT_EQ(got ? std::optional<ChunkMap>(*got) : std::nullopt, c.expected) << c.label;
        EXPECT_EQ(c.stage.is_chunked(), c.chunked) << c.label;
    }
}

TEST(StageDefinition, ChunkTableIsLentNotCopiedAndScopeDefaultsToA) {
    StageDefinition s = stage("s", 1);
    // B is inserted before A, so the A table sits at index 1. Matching its address proves the
    // default scope is "A", that lookup goes by key rather than position, and that the stage's own
    // entry is lent, not a copy.
    s.chunk_scope_map = ChunkScopeMap{{"B", {{1, "b1"}}}, {"A", {{1, "a1"}}}};
    EXPECT_EQ(s.get_chunks(), &s.chunk_scope_map->begin()[1].second);
}

TEST(StageDefinition, ValidateGuardsRunsEveryGuardAndReportsFailuresInOrder) {
    int calls = 0;
    StageDefinition s = stage("s", 1);
    // The first guard fails, the second passes and the third throws. The counter shows that all
    // three run even after a failure.
    s.guards = {
        guard("first",
              [&calls](const Value&) {
                  ++calls;
                  return false;
              }),
        guard("second",
              [&calls](const Value&) {
                  ++calls;
                  return true;
              }),
        guard("third",
              [&calls](const Value&) -> Value {
                  ++calls;
                  throw std::runtime_error("bad");
              }),
    };
    // The failures point at elements of s.guards, so s must not be changed between building this
    // list and the comparison.
    const std::vector<GuardFailure> expected = {
        {&s.guards[0], "Message first"},
        {&s.guards[2], "Guard check failed: bad"},
    };
    EXPECT_EQ(s.validate_guards(Value::object()), expected);
    EXPECT_EQ(calls, 3);
    // A stage without guards reports no failures.
    EXPECT_TRUE(stage("none", 1).validate_guards(Value::object()).empty());
}

// ---- WorkflowConfig -----------------------------------------------------------------------------

TEST(WorkflowConfig, ConstructionReportsTheFirstProblem) {
    struct Case {
        const char* label;
        std::string initial;
        std::vector<StageDefinition> stages;
        std::string message;
    };
    // The initial stage is checked before any transition, so "00-x" is reported although a bad
    // target also exists. Stages are then checked in list order and each transition map in
    // insertion order, which is why "08-x" under scope_B wins over "09-y". Every key is checked,
    // not only the scope and default keys, and terminal stages are checked too.
    const std::vector<Case> cases = {
        {"no stages", "01-a", {}, "Initial stage '01-a' not found in stages"},
        {"initial missing before a bad transition",
         "00-x",
         {stage("01-a", 1, {{"default", "09-missing"}})},
         "Initial stage '00-x' not found in stages"},
        {"earlier stage reported first",
         "01-a",
         {stage("01-a", 1, {{"default", "02-b"}}), stage("02-b", 2, {{"default", "08-x"}}),
          stage("03-c", 3, {{"default", "09-y"}})},
         "Stage '02-b' has transition to unknown stage '08-x'"},
        {"earlier entry reported first",
         "01-a",
         {stage("01-a", 1, {{"scope_B", "08-x"}, {"default", "01-a"}, {"scope_A", "09-y"}})},
         "Stage '01-a' has transition to unknown stage '08-x'"},
        {"any key is checked",
         "01-a",
         {stage("01-a", 1, {{"whatever", "07-z"}})},
         "Stage '01-a' has transition to unknown stage '07-z'"},
        {"terminal stages are checked",
         "01-a",
         {[] {
             StageDefinition s = stage("01-a", 1, {{"default", "02-gone"}});
             s.is_terminal = true;
             return s;
         }()},
         "Stage '01-a' has transition to unknown stage '02-gone'"},
    };
    for (const Case& c : cases) {
        try {
            // A ValueError's text is compared. Any other exception escapes the loop and fails the
            // test.
            WorkflowConfig("wf", c.initial, c.stages);  // NOLINT(bugprone-unused-raii): construction throws
            ADD_FAILURE() << c.label << ": no error";
        } catch (const support::ValueError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.label;
        }
    }
}

TEST(WorkflowConfig, AcceptsWhatItDoesNotValidate) {
    // A repeated stage number, an unknown priority, a fragment with no matching file name, a
    // self-loop under "retry" and an orphan numbered 0 are all accepted. Only the initial id and
    // the transition targets are validated.
    StageDefinition odd = stage("01-a", 7, {{"retry", "01-a"}, {"default", "02-b"}});
    odd.priority = "urgent";
    odd.fragment = "no-such-fragment";
    const WorkflowConfig wf("wf", "01-a", {odd, stage("02-b", 7), stage("99-orphan", 0)});
    EXPECT_EQ(wf.total_stages(), 3);
    EXPECT_EQ(wf.description, "");
    // The empty context has no scope, and "retry" is never chosen, so the "default" target "02-b"
    // is returned.
    EXPECT_EQ(wf.get_stage("01-a")->get_next_state(Value::object()), "02-b");
}

TEST(WorkflowConfig, DuplicateIdsLaterStageWinsLookups) {
    // "01-a" appears at index 0 and index 3. get_stage returns the later one, while total_stages
    // and get_stage_order still count both entries.
    const WorkflowConfig wf("wf", "01-a",
                            {stage("01-a", 1, {{"default", "02-b"}}), stage("02-b", 2, {{"default", "03-c"}}),
                             stage("03-c", 3), stage("01-a", 4, {{"x", "03-c"}, {"y", "02-b"}, {"z", "03-c"}})});
    ASSERT_NE(wf.get_stage("01-a"), nullptr);
    EXPECT_EQ(wf.get_stage("01-a"), &wf.stages[3]);
    EXPECT_EQ(wf.get_stage("nope"), nullptr);
    EXPECT_EQ(wf.total_stages(), 4);
    EXPECT_EQ(wf.get_stage_order(), (std::vector<std::string>{"01-a", "02-b", "03-c", "01-a"}));

    // "01-a" keeps the position of its first stage but takes the targets of stages[3]: x→03-c,
    // y→02-b, z→03-c, which deduplicate to [03-c, 02-b]. "03-c" has no transitions and gets an
    // empty list. The repeated id gives one entry, so three entries remain.
    const OrderedMap<std::string, std::vector<std::string>> transitions = wf.get_all_transitions();
    std::vector<std::pair<std::string, std::vector<std::string>>> entries(transitions.begin(), transitions.end());
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"01-a", {"03-c", "02-b"}},
        {"02-b", {"03-c"}},
        {"03-c", {}},
    };
    EXPECT_EQ(entries, expected);
}

TEST(WorkflowConfig, LookupsByNumberAndOrder) {
    // The sort by number is stable: "first" and "third" (both 2) keep list order after "second"
    // (1). get_stage_by_num(2) returns the earlier "first".
    const WorkflowConfig wf("wf", "first", {stage("first", 2), stage("second", 1), stage("third", 2)});
    EXPECT_EQ(wf.get_stage_order(), (std::vector<std::string>{"second", "first", "third"}));
    EXPECT_EQ(wf.get_stage_by_num(2), &wf.stages[0]);
    EXPECT_EQ(wf.get_stage_by_num(1), &wf.stages[1]);
    EXPECT_EQ(wf.get_stage_by_num(3), nullptr);
}

TEST(WorkflowConfig, TerminalStagesInListOrder) {
    // Terminal stages come back in list order. A terminal stage that still has transitions is
    // included.
    StageDefinition last = stage("03-c", 3);
    last.is_terminal = true;
    StageDefinition early = stage("01-a", 1, {{"default", "03-c"}});
    early.is_terminal = true;
    const WorkflowConfig wf("wf", "01-a", {early, stage("02-b", 2), last});
    EXPECT_EQ(ids_of(wf.terminal_stages()), (std::vector<std::string>{"01-a", "03-c"}));
}

TEST(WorkflowConfig, PriorityFilterIsCumulative) {
    auto with_priority = [](std::string id, std::string priority) {
        StageDefinition s = stage(std::move(id), 1);
        s.priority = std::move(priority);
        return s;
    };
    // "lower" uses a lower-case "p3" and "empty" has no priority, so the table below covers
    // priorities outside P1 to P3.
    const WorkflowConfig wf("wf", "p1",
                            {with_priority("p1", "P1"), with_priority("p3", "P3"), with_priority("p2", "P2"),
                             with_priority("lower", "p3"), with_priority("empty", "")});
    struct Case {
        std::string request;
        std::vector<std::string> expected;
    };
    // Per this table, the requests "p1" and "p2" behave like "P1" and "P2", while "", " P1" and
    // "P4" admit every stage. The stages "lower" and "empty" appear at every level, and results
    // always keep list order.
    const std::vector<Case> cases = {
        {"P1", {"p1", "lower", "empty"}},
        {"p1", {"p1", "lower", "empty"}},
        {"P2", {"p1", "p2", "lower", "empty"}},
        {"p2", {"p1", "p2", "lower", "empty"}},
        {"P3", {"p1", "p3", "p2", "lower", "empty"}},
        {"", {"p1", "p3", "p2", "lower", "empty"}},
        {" P1", {"p1", "p3", "p2", "lower", "empty"}},
        {"P4", {"p1", "p3", "p2", "lower", "empty"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(wf.get_stages_by_priority(c.request)), c.expected) << "request '" << c.request << "'";
    }
}

TEST(WorkflowConfig, EqualityIgnoresTheIdMapAndCopiesStayUsable) {
    const WorkflowConfig a("wf", "01-a", {stage("01-a", 1, {{"default", "02-b"}}), stage("02-b", 2)}, "desc");
    // The copy's get_stage points into the copy's own stages, which shows the id map holds indices
    // rather than pointers into the source.
    WorkflowConfig copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(copy.get_stage("02-b"), &copy.stages[1]);
    // Only the description differs, and it still breaks equality.
    EXPECT_NE(a, WorkflowConfig("wf", "01-a", {stage("01-a", 1, {{"default", "02-b"}}), stage("02-b", 2)}));
}

TEST(WorkflowConfig, CatalogueStyleDeclarationCompiles) {
    // Builds nested designated initialisers (a guard, transitions, a plain table and a scope
    // table) in one declaration, as a catalogue would.
    const WorkflowConfig wf{
        "demo",
        "01-start",
        {
            StageDefinition{
                .id = "01-start",
                .stage_num = 1,
                .fragment = "01-start",
                .title = "Start",
                .guards = {guard("requires_feature", [](const Value& ctx) { return ctx.contains("feature"); })},
                .next_states = {{"scope_A", "02-a"}, {"scope_B", "02-b"}},
                .chunks = ChunkMap{{1, "01-start-1"}, {2, "01-start-2"}}},
            StageDefinition{
                .id = "02-a", .stage_num = 2, .fragment = "02-a", .title = "A", .next_states = {{"default", "03-end"}}},
            StageDefinition{.id = "02-b",
                            .stage_num = 2,
                            .fragment = "02-b",
                            .title = "B",
                            .next_states = {{"default", "03-end"}},
                            .chunk_scope_map = ChunkScopeMap{{"B", {{1, "02-b-1"}}}}},
            StageDefinition{.id = "03-end", .stage_num = 3, .fragment = "03-end", .title = "End", .is_terminal = true},
        },
        "A small workflow"};
    EXPECT_EQ(wf.get_stage("01-start")->get_next_state(scope_ctx("B")), "02-b");
    // "02-b" has only a B scope table and no plain table, so scope "A" finds nothing.
    EXPECT_EQ(wf.get_stage("02-b")->get_chunks("A"), nullptr);
}

}  // namespace
}  // namespace norvane::workflow
