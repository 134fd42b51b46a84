/*
 * Builds the deepwiki workflow once, when the namespace-scope constant is initialized, from a
 * table of rows. Each row becomes a stage numbered from 1 in table order and linked by a "default"
 * transition to the next row; the last row is the single terminal stage, and the workflow starts
 * at the first row.
 */
#include "norvane/workflow/configs/deepwiki.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::workflow::configs {
namespace {

// Views of string literals, copied into owned strings when the stages are built.
struct StageRow {
    std::string_view id;
    std::string_view title;
    std::string_view priority;
};

WorkflowConfig build_deepwiki() {
    const std::vector<StageRow> rows = {
        {"01-discovery", "Repository Discovery", "P1"},
        {"02-architecture", "Architecture Overview", "P1"},
        {"03-modules", "Module Pages", "P2"},
        {"04-data-flows", "Data Flows", "P2"},
        {"05-api-reference", "API Reference", "P3"},
        {"06-glossary", "Glossary", "P3"},
        {"07-index", "Wiki Index", "P1"},
    };
    std::vector<StageDefinition> stages;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The id doubles as the fragment; numbering follows table order, so row index 0 is stage
        // 1.
        StageDefinition stage{.id = std::string(rows[i].id),
                              .stage_num = static_cast<int>(i + 1),
                              .fragment = std::string(rows[i].id),
                              .title = std::string(rows[i].title),
                              .priority = std::string(rows[i].priority)};
        // For example, i = 2 ("03-modules") moves to "04-data-flows", while i = 6, the last row,
        // gets no transition and is marked terminal.
        if (i + 1 < rows.size())
            stage.next_states = {{"default", std::string(rows[i + 1].id)}};
        else
            stage.is_terminal = true;
        stages.push_back(std::move(stage));
    }
    return WorkflowConfig("deepwiki", std::string(rows.front().id), std::move(stages),
                          "Generate repository documentation as a wiki");
}

}  // namespace

const WorkflowConfig DEEPWIKI_WORKFLOW = build_deepwiki();

}  // namespace norvane::workflow::configs
