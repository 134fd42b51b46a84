/*
 * Tests the guard factories by running each guard's validate on context maps and turning the
 * outcome into text. A pass reads "pass", a failed check reads "fail: " plus the guard's message,
 * and a check that threw reads "fail: Guard check failed: " plus its error. The tests cover the
 * texts of every factory, a fresh check per call, the text, scope, path and context-key guards,
 * and the implement status read from a state file. They also cover the iteration limit as read
 * from the configuration. Tests that touch the disk run in a temporary folder made the working
 * folder.
 */
#include "norvane/workflow/guards.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

// Outcomes of Guard::validate as text, so that a mismatch reads well.
const std::string PASS = "pass";

// The expected text for a check that returned false.
std::string fail(const Guard& guard) { return "fail: " + guard.error_message; }
// The expected text when a check threw, prefixed the way validate reports it.
std::string check_failed(const std::string& what) { return "fail: Guard check failed: " + what; }

std::string run(const Guard& guard, const Value& ctx) {
    const GuardResult result = guard.validate(ctx);
    if (result.passed) return result.message ? "pass with message: " + *result.message : PASS;
    return "fail: " + result.message.value_or("<none>");
}

// Runs in a temporary folder that is its own repository root, so that the configuration search
// of the max-iterations check sees only what a test writes there.
class GuardsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so tmp_ exists before cwd_ moves into it. On
    // destruction, cwd_ restores the old folder before tmp_ is removed.
    GuardsTest() : cwd_(tmp_.path()) { tmp_.mkdir(".git"); }

    TempDir tmp_;
    ScopedCwd cwd_;
};

// Gathers the four texts of a guard so one comparison checks them all. The defaulted == compares
// them in order.
struct Texts {
    std::string name, error_type, error_message, recovery_cmd;
    bool operator==(const Texts&) const = default;
};

Texts texts_of(const Guard& guard) { return {guard.name, guard.error_type, guard.error_message, guard.recovery_cmd}; }

// googletest finds this by lookup in the type's namespace and prints it when texts differ, instead
// of raw bytes.
void PrintTo(const Texts& t, std::ostream* os) {
    *os << t.name << " | " << t.error_type << " | " << t.error_message << " | " << t.recovery_cmd;
}

// An empty message to requires_context_key gives the default text. Underscores in the key become
// hyphens only in the recovery option.
TEST(GuardFactories, BuildTheirNamesAndTexts) {
    const std::vector<std::pair<Guard, Texts>> cases = {
        {requires_feature(),
         {"requires_feature", "Missing --feature",
          "This stage requires --feature parameter. The feature description should have been collected "
          "in the previous stage.",
          "norvex specify --feature='your feature description'"}},
        {requires_jira(),
         {"requires_jira", "Missing --jira", "This stage requires --jira parameter.",
          "norvex specify --jira='PROJ-123'"}},
        {requires_scope(),
         {"requires_scope", "Invalid scope", "Scope must be 'A' (full application) or 'B' (cross-cutting concern).",
          "norvex analyze-project --scope=A"}},
        {requires_folder_exists(),
         {"requires_folder_exists", "Feature folder not found", "Feature folder must exist before this stage can run.",
          "norvex create-feature 'feature description'"}},
        {requires_state_exists(),
         {"requires_state_exists", "State not initialized",
          "State file not found. The feature workflow has not been initialized.",
          "norvex create-feature 'feature description'"}},
        {requires_implement_completed(),
         {"requires_implement_completed", "Implementation not completed",
          "The implement workflow must be completed before running this workflow. This workflow operates on "
          "implemented code changes.",
          "norvex implement"}},
        {requires_max_iterations_not_exceeded("review"),
         {"requires_max_iterations_not_exceeded", "Maximum iterations exceeded",
          "The review workflow has reached its maximum iteration limit. This prevents infinite loops. "
          "Increase workflows.max_iterations in config.json if needed, or investigate why the workflow "
          "is not completing.",
          "Check memory/config.json for workflows.max_iterations setting"}},
        {requires_analysis_dir(),
         {"requires_analysis_dir", "Analysis directory not found",
          "No analysis directory found. Start a new analysis or specify --analysis-dir.",
          "norvex analyze-project --path=/project/path"}},
        {requires_project_path(),
         {"requires_project_path", "Project path not found",
          "The specified project path does not exist or is not a directory.",
          "norvex analyze-project --path=/valid/project/path"}},
        {requires_context_key("ticket_id"),
         {"requires_ticket_id", "Missing ticket_id", "This stage requires 'ticket_id' to be set in context.",
          "Provide --ticket-id parameter"}},
        {requires_context_key("ticket_id", ""),
         {"requires_ticket_id", "Missing ticket_id", "This stage requires 'ticket_id' to be set in context.",
          "Provide --ticket-id parameter"}},
        {requires_context_key("a_b_c", "Give the ticket."),
         {"requires_a_b_c", "Missing a_b_c", "Give the ticket.", "Provide --a-b-c parameter"}},
        {custom_guard(
             "my_guard", [](const Value&) { return Value(true); }, "Type", "Message", "Recover"),
         {"my_guard", "Type", "Message", "Recover"}},
    };
    for (const auto& [guard, expected] : cases) EXPECT_EQ(texts_of(guard), expected);
}

// Calling a factory twice must give checks that compare unequal, while custom_guard keeps the very
// check it was given.
TEST(GuardFactories, EveryCallBuildsItsOwnCheckAndCustomGuardsKeepTheirs) {
    const std::vector<std::function<Guard()>> factories = {
        requires_feature,
        requires_jira,
        requires_scope,
        requires_folder_exists,
        requires_state_exists,
        requires_implement_completed,
        requires_analysis_dir,
        requires_project_path,
        [] { return requires_max_iterations_not_exceeded("tests"); },
        [] { return requires_context_key("k"); },
    };
    for (const auto& factory : factories) {
        const Guard first = factory();
        EXPECT_NE(first.check, factory().check) << first.name;
    }

    // The result is taken straight from "ok", defaulting to false. The test expects the text "yes"
    // to pass, so validate judges the returned Value by truthiness.
    const GuardCheck check = [](const Value& ctx) { return ctx.value("ok", Value(false)); };
    const Guard custom = custom_guard("custom", check, "T", "M", "R");
    EXPECT_EQ(custom.check, check);
    EXPECT_EQ(run(custom, {{"ok", "yes"}}), PASS);
    EXPECT_EQ(run(custom, Value::object()), fail(custom));
}

TEST(TextGuards, PassOnTextThatIsNotBlankAndRejectOtherKinds) {
    struct Case {
        // A discarded value marks a case whose key is left out of the context.
        Value value;                         // discarded: the key is absent
        std::optional<std::string> failure;  // none: passes; "": the guard's message; else the error text
    };
    const std::vector<Case> cases = {
        {Value(Value::value_t::discarded), ""},
        {"", ""},
        {" \t\n ", ""},
        {"\u3000\u00a0\x1c", ""},  // Unicode white space and separators only
        {"  add login  ", std::nullopt},
        {"x", std::nullopt},
        {nullptr, "must be text, not null"},
        {5, "must be text, not number"},
        {Value::array({"a"}), "must be text, not array"},
    };
    // Both text guards share one table. The thrown text names the key under test, so it is built
    // per key.
    for (const std::string key : {"feature", "jira"}) {
        const Guard guard = key == "feature" ? requires_feature() : requires_jira();
        for (const auto& c : cases) {
            Value ctx = Value::object();
            if (!c.value.is_discarded()) ctx[key] = c.value;
            const std::string expected = !c.failure           ? PASS
                                         : c.failure->empty() ? fail(guard)
                                                              : check_failed("'" + key + "' " + *c.failure);
            EXPECT_EQ(run(guard, ctx), expected) << key << " = " << ctx.dump();
        }
    }
}

TEST(ScopeGuard, AcceptsExactlyAOrBAndAnAbsentScope) {
    const Guard guard = requires_scope();
    EXPECT_EQ(run(guard, Value::object()), PASS);
    // A context that is not a map has no scope, and an absent scope passes.
    EXPECT_EQ(run(guard, nullptr), PASS);  // a context that is no map has no scope
    for (const char* scope : {"A", "B"}) EXPECT_EQ(run(guard, {{"scope", scope}}), PASS) << scope;
    // Lower case, empty, a leading space, another letter and null all fail, so the match is exact.
    for (const Value& scope : {Value("a"), Value("b"), Value(""), Value(" A"), Value("C"), Value(nullptr)})
        EXPECT_EQ(run(guard, {{"scope", scope}}), fail(guard)) << scope.dump();
}

// Builds a feature folder with its state file, a bare folder, a folder where state.json belongs, a
// plain file, and a link to the feature folder.
TEST_F(GuardsTest, PathGuardsTestTheFileSystemUnlessAFlagSaysSo) {
    tmp_.write("feature/.state/state.json", "{}");
    tmp_.mkdir("bare");
    tmp_.mkdir("odd/.state/state.json");  // a folder where the state file belongs
    tmp_.write("file.txt", "text");
    fs::create_directory_symlink(tmp_ / "feature", tmp_ / "link");
    const std::string feature = (tmp_ / "feature").string();
    const std::string missing = (tmp_ / "missing").string();

    struct Case {
        std::function<Guard()> factory;
        Value ctx;
        std::optional<std::string> failure;  // none: passes; "": the guard's message; else the error text
    };
    // Three rules show here. The flags decide by truthiness alone: "false" passes and false falls
    // through to the disk. Falsy paths such as null, 0 and "" fail quietly while true or 3 throw.
    // The analysis and project guards ignore folder_exists.
    const std::vector<Case> cases = {
        // folder
        {requires_folder_exists, {{"feature_dir", feature}}, std::nullopt},
        {requires_folder_exists, {{"feature_dir", "feature"}}, std::nullopt},  // relative to the working folder
        {requires_folder_exists, {{"feature_dir", (tmp_ / "link").string()}}, std::nullopt},
        {requires_folder_exists, {{"feature_dir", (tmp_ / "file.txt").string()}}, ""},
        {requires_folder_exists, {{"feature_dir", missing}}, ""},
        {requires_folder_exists, {{"feature_dir", feature + std::string(1, '\0') + "x"}}, ""},
        {requires_folder_exists, Value::object(), ""},
        {requires_folder_exists, {{"feature_dir", nullptr}}, ""},
        {requires_folder_exists, {{"feature_dir", 0}}, ""},
        {requires_folder_exists, {{"folder_exists", "false"}, {"feature_dir", missing}}, std::nullopt},
        {requires_folder_exists, {{"folder_exists", 1}}, std::nullopt},
        {requires_folder_exists, {{"folder_exists", false}, {"feature_dir", missing}}, ""},
        {requires_folder_exists, {{"folder_exists", 0}, {"feature_dir", feature}}, std::nullopt},
        {requires_folder_exists, {{"feature_dir", true}}, "'feature_dir' must be a path, not boolean"},
        {requires_folder_exists, {{"feature_dir", 3}}, "'feature_dir' must be a path, not number"},
        // state file
        {requires_state_exists, {{"feature_dir", feature}}, std::nullopt},
        {requires_state_exists, {{"feature_dir", (tmp_ / "odd").string()}}, std::nullopt},
        {requires_state_exists, {{"feature_dir", (tmp_ / "bare").string()}}, ""},
        {requires_state_exists, {{"feature_dir", (tmp_ / "file.txt").string()}}, ""},
        {requires_state_exists, {{"feature_dir", ""}}, ""},
        {requires_state_exists, {{"state_exists", "no"}}, std::nullopt},
        {requires_state_exists, {{"state_exists", nullptr}, {"feature_dir", (tmp_ / "bare").string()}}, ""},
        {requires_state_exists, {{"feature_dir", Value::array({"x"})}}, "'feature_dir' must be a path, not array"},
        // analysis folder and project path: no flag
        {requires_analysis_dir, {{"analysis_dir", feature}}, std::nullopt},
        {requires_analysis_dir, {{"analysis_dir", (tmp_ / "file.txt").string()}}, ""},
        {requires_analysis_dir, {{"analysis_dir", missing}, {"folder_exists", true}}, ""},
        {requires_analysis_dir, Value::object(), ""},
        {requires_analysis_dir, {{"analysis_dir", 1.5}}, "'analysis_dir' must be a path, not number"},
        {requires_project_path, {{"project_path", "bare"}}, std::nullopt},
        {requires_project_path, {{"project_path", (tmp_ / "file.txt").string()}}, ""},
        {requires_project_path, {{"project_path", ""}}, ""},
        {requires_project_path, {{"project_path", true}}, "'project_path' must be a path, not boolean"},
    };
    // Builds a fresh guard for each case and labels failures with the guard name and the context.
    for (const auto& c : cases) {
        const Guard guard = c.factory();
        // No failure text means pass, an empty one means the guard's message, and anything else
        // means a thrown check.
        const std::string expected = !c.failure ? PASS : c.failure->empty() ? fail(guard) : check_failed(*c.failure);
        EXPECT_EQ(run(guard, c.ctx), expected) << guard.name << " " << c.ctx.dump();
    }
}

TEST_F(GuardsTest, ImplementGuardReadsTheImplementStatus) {
    const Guard guard = requires_implement_completed();
    // Every case rewrites this one file, so each run sees only its own content.
    const fs::path state = tmp_ / "f" / ".state" / "state.json";
    const Value ctx = {{"feature_dir", (tmp_ / "f").string()}};

    struct Case {
        std::string content;
        std::optional<std::string> failure;  // none: passes; "": the guard's message; else the error text
    };
    // Only an exact "completed" under an "implement" map passes. Empty, truncated or marked text
    // fails quietly, while valid JSON of the wrong shape or invalid UTF-8 throws.
    const std::vector<Case> cases = {
        {R"({"plan": {"status": "completed"}, "implement": {"status": "completed"}})", std::nullopt},
        {R"({"implement": {"status": "Completed"}})", ""},
        {R"({"implement": {"status": "in_progress"}})", ""},
        {R"({"implement": {"current_stage": "05-complete"}})", ""},
        {R"({"implement": {"status": 1}})", ""},
        {R"({})", ""},
        {"", ""},
        {"{\"implement\": ", ""},
        {"\xEF\xBB\xBF{\"implement\": {\"status\": \"completed\"}}", ""},  // byte-order mark
        {"[]", "State file must hold an object, not array"},
        {"\"completed\"", "State file must hold an object, not string"},
        {R"({"implement": null})", "State record 'implement' must be an object, not null"},
        {R"({"implement": "completed"})", "State record 'implement' must be an object, not string"},
        {"{\"implement\": {\"status\": \"completed\", \"note\": \"\xff\"}}",
         "State file is not valid UTF-8: " + state.string()},
    };
    for (const auto& c : cases) {
        // tmp_.write takes a path under the temporary folder, so the absolute state path is made
        // relative to it first.
        tmp_.write(state.lexically_relative(tmp_.path()), c.content);
        const std::string expected = !c.failure ? PASS : c.failure->empty() ? fail(guard) : check_failed(*c.failure);
        EXPECT_EQ(run(guard, ctx), expected) << c.content;
    }
}

TEST_F(GuardsTest, ImplementGuardFailsQuietlyWithoutAReadableStateFile) {
    const Guard guard = requires_implement_completed();
    tmp_.mkdir("no-state");
    tmp_.mkdir("folder/.state/state.json");
    // The state file records completion, but permissions none make it unreadable below.
    const std::string locked = tmp_.write("locked/.state/state.json", R"({"implement": {"status": "completed"}})");
    fs::permissions(locked, fs::perms::none);

    // The truthy text "no" passes without any file system access.
    EXPECT_EQ(run(guard, {{"implement_completed", "no"}}), PASS);
    // A false flag with no feature_dir leaves no path to read, so the guard fails.
    EXPECT_EQ(run(guard, {{"implement_completed", false}}), fail(guard));
    EXPECT_EQ(run(guard, {{"feature_dir", (tmp_ / "no-state").string()}}), fail(guard));
    // A folder named state.json exists but cannot be read as a file, so the guard fails quietly.
    EXPECT_EQ(run(guard, {{"feature_dir", (tmp_ / "folder").string()}}), fail(guard));
    if (::geteuid() != 0) {  // permissions do not bind the superuser
        EXPECT_EQ(run(guard, {{"feature_dir", (tmp_ / "locked").string()}}), fail(guard));
    }
    // true is truthy but not text, so path_value throws instead of failing.
    EXPECT_EQ(run(guard, {{"feature_dir", true}}), check_failed("'feature_dir' must be a path, not boolean"));
}

// No configuration file is written, and the test expects a limit of 10. true counts as 1, and -4,
// 9 and 9.5 all pass. 10, 10.0 and a very large unsigned count fail. Truthy non-numbers throw.
TEST_F(GuardsTest, MaxIterationsGuardComparesTheCountWithTheDefaultLimit) {
    const Guard guard = requires_max_iterations_not_exceeded("tests");
    struct Case {
        Value iterations;  // discarded: the key is absent
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {Value(Value::value_t::discarded), std::nullopt},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {false, std::nullopt},
        {true, std::nullopt},
        {-4, std::nullopt},
        {9, std::nullopt},
        {9.5, std::nullopt},
        {10, ""},
        {10.0, ""},
        {18446744073709551615u, ""},
        {"3", "'iterations' must be a number, not string"},
        {Value::array({1}), "'iterations' must be a number, not array"},
    };
    for (const auto& c : cases) {
        Value ctx = Value::object();
        if (!c.iterations.is_discarded()) ctx["iterations"] = c.iterations;
        const std::string expected = !c.failure ? PASS : c.failure->empty() ? fail(guard) : check_failed(*c.failure);
        EXPECT_EQ(run(guard, ctx), expected) << ctx.dump();
    }
}

TEST_F(GuardsTest, MaxIterationsGuardReadsTheConfigurationAtEveryEvaluation) {
    const Guard guard = requires_max_iterations_not_exceeded("review");
    const Value none = Value::object();
    const Value five = {{"iterations", 5}};

    // With a limit of 0, even an absent count fails (0 < 0). It is checked twice to show that the
    // result repeats.
    tmp_.write("memory/config.json", R"({"workflows": {"max_iterations": 0}})");
    EXPECT_EQ(run(guard, none), fail(guard));
    EXPECT_EQ(run(guard, none), fail(guard));

    // The same guard sees each rewrite: 5 < 6 passes, then 5 < 5 fails.
    tmp_.write("memory/config.json", R"({"workflows": {"max_iterations": 6}})");
    EXPECT_EQ(run(guard, five), PASS);
    tmp_.write("memory/config.json", R"({"workflows": {"max_iterations": 5}})");
    EXPECT_EQ(run(guard, five), fail(guard));
}

TEST_F(GuardsTest, MaxIterationsGuardFallsBackToTenWhenTheConfigurationCannotBeHad) {
    const Guard guard = requires_max_iterations_not_exceeded("review");

    // A folder where the configuration file is looked for makes the configuration fail.
    tmp_.mkdir("memory/config.json");
    EXPECT_EQ(run(guard, {{"iterations", 9}}), PASS);
    EXPECT_EQ(run(guard, {{"iterations", 10}}), fail(guard));
    // Clears the folder so that the malformed-file case can write a real file in its place.
    fs::remove(tmp_ / "memory/config.json");

    // A malformed file warns at every evaluation and leaves the default limit.
    tmp_.write("memory/config.json", R"({"workflows": {"max_iterations": [3]}})");
    ::testing::internal::CaptureStderr();
    const std::string at_nine = run(guard, {{"iterations", 9}});
    const std::string at_ten = run(guard, {{"iterations", 10}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The malformed value still leaves 10 as the limit: 9 passes and 10 fails.
    EXPECT_EQ(at_nine, PASS);
    EXPECT_EQ(at_ten, fail(guard));
    std::size_t warnings = 0;
    // Each match moves the search one character on, so every occurrence is counted once.
    for (std::size_t pos = 0; (pos = err.find("Warning: Config file malformed (", pos)) != std::string::npos; ++pos)
        ++warnings;
    // Two evaluations are expected to give two warnings, since the configuration is read again
    // each time.
    EXPECT_EQ(warnings, 2u) << err;
}

TEST(ContextKeyGuard, PassesOnATruthyValue) {
    const Guard guard = requires_context_key("ticket_id");
    EXPECT_EQ(run(guard, {{"ticket_id", "T-1"}}), PASS);
    // A non-empty array is truthy even when it holds only 0.
    EXPECT_EQ(run(guard, {{"ticket_id", Value::array({0})}}), PASS);
    // Zero, the empty string, null and an empty map are falsy and fail.
    for (const Value& value : {Value(0), Value(""), Value(nullptr), Value::object()})
        EXPECT_EQ(run(guard, {{"ticket_id", value}}), fail(guard)) << value.dump();
    // The hyphenated spelling is a different key, so the guard fails.
    EXPECT_EQ(run(guard, {{"ticket-id", "T-1"}}), fail(guard));
    EXPECT_EQ(run(guard, Value::object()), fail(guard));
}

}  // namespace
}  // namespace norvane::workflow
