/*
 * Checks that priority selection of the deepwiki workflow is cumulative and always ends with the
 * index stage, and that the index is the single terminal stage.
 */
#include "norvane/workflow/configs/deepwiki.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::workflow::configs {
namespace {

TEST(DeepwikiWorkflow, PriorityLevelsSelectCumulativelyAndEndAtTheIndex) {
    struct Case {
        std::string priority;
        std::vector<int> numbers;
    };
    // "p2" gives the same stages as "P2", so matching ignores case; an unknown level such as
    // "none" selects every stage.
    const std::vector<Case> cases = {
        {"P1", {1, 2, 7}},
        {"p2", {1, 2, 3, 4, 7}},
        {"P3", {1, 2, 3, 4, 5, 6, 7}},
        {"none", {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        std::vector<int> numbers;
        for (const StageDefinition* stage : DEEPWIKI_WORKFLOW.get_stages_by_priority(c.priority))
            numbers.push_back(stage->stage_num);
        EXPECT_EQ(numbers, c.numbers) << c.priority;
    }
    const auto terminal = DEEPWIKI_WORKFLOW.terminal_stages();
    ASSERT_EQ(terminal.size(), 1u);
    EXPECT_EQ(terminal.front()->id, "07-index");
    // Being "P1", the index is in every selection, including the narrowest one.
    EXPECT_EQ(DEEPWIKI_WORKFLOW.stages.back().priority, "P1");
}

}  // namespace
}  // namespace norvane::workflow::configs
