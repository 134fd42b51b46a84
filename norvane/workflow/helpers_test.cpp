/*
 * Tests get_next_steps. Every table entry must give its exact list in order, and near-miss names
 * and an absent command must get the default pair. Mutating a returned list must leave later
 * results unchanged.
 */
#include "norvane/workflow/helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

using Steps = std::vector<std::string>;

// Must equal the fallback list in get_next_steps, or every default-path expectation below fails.
const Steps DEFAULT_STEPS = {"Review output", "Continue to next command"};

TEST(GetNextSteps, EveryCommandHasItsSuggestionsInOrder) {
    // Restates the production table rather than reading it, so a change to either side's wording
    // or order shows up as a failure.
    const std::vector<std::pair<std::string, Steps>> cases = {
        {"constitution", {"Review memory/constitution.md", "Run /norvex.specify to create feature specifications"}},
        {"specify",
         {"Review spec.md for accuracy", "Run /norvex.clarify if clarifications remain",
          "Run /norvex.plan to create implementation plan"}},
        {"clarify", {"Review updated spec", "Run /norvex.plan to create implementation plan"}},
        {"plan", {"Review design artifacts", "Run /norvex.tasks to generate task breakdown"}},
        {"tasks", {"Review tasks.md", "Run /norvex.implement to execute tasks"}},
        {"implement", {"Review code changes", "Run full test suite", "Create pull request"}},
        {"checklist", {"Review checklist items", "Complete checklist before implementation"}},
        {"analyze", {"Review analysis findings", "Address identified issues"}},
        {"analyze-project", {"Review analysis report", "Use insights for modernization planning"}},
        {"generate-guidelines",
         {"Review generated guidelines", "Commit guidelines to repository",
          "Run /norvex.specify to use guidelines in workflow"}},
        {"deepwiki",
         {"Review generated wiki/ documentation", "Verify diagrams render correctly", "Commit wiki to repository",
          "Run /norvex.deepwiki --update after code changes"}},
        {"review",
         {"Review code changes are ready for merge", "Run /norvex.tests for coverage improvement",
          "Create pull request"}},
        {"tests", {"Review test coverage report", "Run /norvex.review for code quality", "Create pull request"}},
    };
    // Streaming the command labels which entry failed, since every case runs inside one test.
    for (const auto& [command, expected] : cases) EXPECT_EQ(get_next_steps(command), expected) << command;
}

TEST(GetNextSteps, AnythingButAnExactCommandNameGetsTheDefault) {
    // Case variants, leading and trailing spaces, an unknown name, the empty string and nullopt
    // must all miss, which pins the match to exact equality.
    const std::vector<std::optional<std::string>> commands = {
        "Implement", "IMPLEMENT", " implement", "implement ", "deploy", "", std::nullopt,
    };
    for (const auto& command : commands)
        EXPECT_EQ(get_next_steps(command), DEFAULT_STEPS) << command.value_or("<none>");
}

TEST(GetNextSteps, CallersOwnTheirLists) {
    // The test appends to the first result and overwrites an element, then queries again.
    // Unchanged output shows the list shares no storage with the table.
    auto plan = get_next_steps("plan");
    plan.push_back("extra");
    plan[0] = "changed";
    EXPECT_EQ(get_next_steps("plan"),
              (Steps{"Review design artifacts", "Run /norvex.tasks to generate task breakdown"}));

    // The default is checked separately because it comes from a different branch than table hits.
    auto fallback = get_next_steps("unknown");
    fallback.push_back("extra");
    EXPECT_EQ(get_next_steps("unknown"), DEFAULT_STEPS);
}

}  // namespace
}  // namespace norvane::workflow
