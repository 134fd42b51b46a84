/*
 * Maps a workflow command name to a fixed list of follow-up suggestions, or to a two-item default
 * when there is no match. get_next_steps searches a function-local static table of name and
 * step-list pairs in declaration order. It copies the matching views into new strings, so each
 * caller gets a list that shares nothing with the table.
 */
#include "norvane/workflow/helpers.hpp"

#include <utility>

namespace norvane::workflow {
namespace {

using StepList = std::vector<std::string_view>;

// Built on first use, so callers running during static initialisation see the whole table.
const std::vector<std::pair<std::string_view, StepList>>& next_steps_table() {
    // Each step is a string_view into a string literal, and literals last for the whole program,
    // so the table cannot dangle. List order is the order callers receive.
    static const std::vector<std::pair<std::string_view, StepList>> table = {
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
    return table;
}

// The iterator-pair constructor copies each view into an owned string and keeps the order; for
// example, the two "plan" views become two strings.
std::vector<std::string> to_list(const StepList& steps) { return {steps.begin(), steps.end()}; }

}  // namespace

std::vector<std::string> get_next_steps(std::optional<std::string_view> command) {
    // A nullopt command skips the search and takes the default.
    if (command) {
        // This is an exact, case-sensitive string_view comparison, so "Implement" or " implement"
        // does not match. Table names are distinct, so at most one entry can match.
        for (const auto& [name, steps] : next_steps_table())
            if (name == *command) return to_list(steps);
    }
    // The default list is built anew on each call, so appending to a returned default does not
    // change later results.
    return {"Review output", "Continue to next command"};
}

}  // namespace norvane::workflow
