/*
 * Checks get_stage_order against the built-in workflows: full id lists for plan and deepwiki, and
 * for analyze-project the count and the two lettered ids at positions 8 and 9.
 */
#include "norvane/workflow/prompts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

TEST(GetStageOrder, StageIdsOfTheCommandsWorkflow) {
    using Ids = std::vector<std::string>;
    EXPECT_EQ(get_stage_order("plan"), (Ids{"01-initialization", "02-setup", "03-research", "04-design"}));
    EXPECT_EQ(get_stage_order("deepwiki"), (Ids{"01-discovery", "02-architecture", "03-modules", "04-data-flows",
                                                "05-api-reference", "06-glossary", "07-index"}));
    const Ids analysis = get_stage_order("analyze-project");
    ASSERT_EQ(analysis.size(), 16u);
    // The lettered ids 03a and 03b sit next to each other in the middle of the order.
    EXPECT_EQ(analysis[8], "03a-full-app");
    EXPECT_EQ(analysis[9], "03b-cross-cutting");
    // Both specify and generate-guidelines get the same empty list as a name with no workflow at
    // all.
    for (const std::string command : {"specify", "generate-guidelines", "unknown"})
        EXPECT_EQ(get_stage_order(command), Ids{}) << command;
}

}  // namespace
}  // namespace norvane::workflow
