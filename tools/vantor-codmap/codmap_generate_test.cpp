/*
 * Checks the synthetic index generator against the index reader and tools. One set of options
 * always yields the same text, and a different seed yields a different one. A parsed document
 * holds every kind of record the tools read. The default component count and the error for symbols
 * without a source file behave as the header states.
 */
#include "codmap_generate.hpp"

#include "codmap_index.hpp"
#include "codmap_tools.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace codmap_tool {
namespace {

// Renders into a string so that whole documents can be compared as text.
std::string generate(const GenerateOptions& options) {
    std::ostringstream out;
    write_synthetic_index(out, options);
    return out.str();
}

TEST(Generate, SameOptionsSameDocument) {
    const GenerateOptions options{.files = 200, .symbols = 1500, .components = 0, .seed = 3};
    EXPECT_EQ(generate(options), generate(options));
    // Only the seed differs here, so the two documents must differ.
    EXPECT_NE(generate(options), generate({.files = 200, .symbols = 1500, .components = 0, .seed = 4}));
}

TEST(Generate, HasEveryKindOfRecordTheToolsRead) {
    // Four components are asked for explicitly, so the default rule plays no part in this count.
    const Index index = Index::parse(generate({.files = 400, .symbols = 4000, .components = 4, .seed = 1}));
    EXPECT_EQ(index.files.size(), 400u);
    EXPECT_EQ(index.symbols.size(), 4000u);
    EXPECT_EQ(index.components.size(), 4u);
    for (const char* kind : {"class", "interface", "type", "function", "method"})
        EXPECT_FALSE(index.symbols_of_kind(kind).empty()) << kind;
    // Kinds are weighted: methods are the largest share.
    EXPECT_GT(index.symbols_of_kind("method").size(), index.symbols_of_kind("class").size());
    EXPECT_FALSE(index.references.empty());
    EXPECT_FALSE(index.dead_code.empty());
    EXPECT_FALSE(index.endpoints.empty());

    const std::filesystem::path root = ".";
    auto total = [&](const char* tool, const char* arguments) {
        return run_tool(index, root, tool, Value::parse(arguments))["total_count"].get<std::size_t>();
    };
    EXPECT_EQ(total("list_files", R"({"pattern": "**/tests/**"})"), 20u);
    EXPECT_EQ(total("list_files", R"({"pattern": "**/config/**"})"), 20u);
    EXPECT_GT(total("get_hotspots", "{}"), 0u);
    EXPECT_FALSE(run_tool(index, root, "find_circular_dependencies", Value())["cycles"].empty());

    // Type names end in the usual suffixes, so naming patterns have something to find.
    std::set<std::string> suffixes;
    for (std::size_t id : index.symbols_of_kind("class")) {
        const std::string& name = index.symbols[id].name;
        for (const char* suffix : {"Service", "Controller", "Repository"})
            if (name.ends_with(suffix)) suffixes.insert(suffix);
    }
    EXPECT_EQ(suffixes.size(), 3u);
}

TEST(Generate, DefaultComponentCountFollowsTheSize) {
    // 30 files fall short of one component per 2000 files, and the count is never below 1.
    EXPECT_EQ(Index::parse(generate({.files = 30, .symbols = 10})).components.size(), 1u);
    // 9000 / 2000 is 4.5, and the expected 4 shows that the count is rounded down.
    EXPECT_EQ(Index::parse(generate({.files = 9000, .symbols = 0})).components.size(), 4u);
    EXPECT_EQ(Index::parse(generate({.files = 0, .symbols = 0})).files.size(), 0u);
    // Two files leave no source file for the single symbol, so generation throws.
    EXPECT_THROW(generate({.files = 2, .symbols = 1}), std::invalid_argument);
}

}  // namespace
}  // namespace codmap_tool
