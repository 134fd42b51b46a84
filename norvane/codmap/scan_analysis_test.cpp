/*
 * Table tests for the scan summaries, comparing whole JSON dumps so that key order and entry order
 * are checked along with the values. File records are built from `path:language` texts and symbol
 * records from names. The cases cover tie-breaking, the case rules, the caps on each list, the
 * build-file indicators, malformed input, the prefix rule and the score and grade bounds.
 */
#include "norvane/codmap/scan_analysis.hpp"

#include "norvane/support/errors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norvane::codmap::scan_analysis {
namespace {

Value json(const std::string& text) { return Value::parse(text); }

// File records from "path" or "path:language" texts.
Value files_of(const std::vector<std::string>& specs) {
    Value files = Value::array();
    for (const auto& spec : specs) {
        const auto colon = spec.find(':');
        if (colon == std::string::npos) {
            files.push_back({{"path", spec}});
        } else {
            files.push_back({{"path", spec.substr(0, colon)}, {"language", spec.substr(colon + 1)}});
        }
    }
    return files;
}

TEST(TechStack, Cases) {
    struct Case {
        const char* name;
        Value files;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"empty", Value::array(),
         R"J({"languages": [], "primary_language": "unknown", "frameworks": {"backend": [], "frontend": []},
             "build_tools": [], "indicators_found": [], "extension_counts": {}, "language_counts": {}})J"},
        {"markup only", files_of({"README.md:markdown", "a.json:json", "b.json:json"}),
         R"J({"languages": ["markdown", "json"], "primary_language": "unknown",
             "frameworks": {"backend": [], "frontend": []}, "build_tools": [], "indicators_found": [],
             "extension_counts": {".json": 2, ".md": 1}, "language_counts": {"json": 2, "markdown": 1}})J"},
        {"first seen wins a tie, languages keep first-seen order",
         files_of({"a.rb:ruby", "x.md:markdown", "b.go:go", "c.go:go", "d.rs:rust", "e.rs:rust"}),
         R"J({"languages": ["ruby", "go", "rust"], "primary_language": "go",
             "frameworks": {"backend": ["Go"], "frontend": []}, "build_tools": [], "indicators_found": [],
             "extension_counts": {".go": 2, ".rs": 2, ".rb": 1, ".md": 1},
             "language_counts": {"go": 2, "rust": 2, "ruby": 1, "markdown": 1}})J"},
        {"build files",
         files_of({"src/Package.JSON", "web/package.json", "api/MyApp.Api.csproj", "setup.py", "tools/pyproject.toml",
                   "Cargo.toml", "svc/go.mod", "Dockerfile", "deploy/Dockerfile.prod", "pom.xml", "app/build.gradle"}),
         R"J({"languages": [], "primary_language": "unknown",
             "frameworks": {"backend": ["Python"], "frontend": []}, "build_tools": [],
             "indicators_found": ["package.json (Node.js)", "myapp.api.csproj (.NET)", "setup.py (Python)",
                                  "pyproject.toml (Python)", "Cargo.toml (Rust)", "go.mod (Go)",
                                  "Dockerfile (Docker)", "pom.xml (Java/Maven)", "build.gradle (Java/Gradle)"],
             "extension_counts": {".json": 2, ".toml": 2, ".csproj": 1, ".py": 1, ".mod": 1, ".prod": 1,
                                  ".xml": 1, ".gradle": 1},
             "language_counts": {}})J"},
        {"typescript language without .tsx", files_of({"a.ts:typescript", "b.ts:typescript", "c.vue", "d.svelte"}),
         R"J({"languages": ["typescript"], "primary_language": "typescript",
             "frameworks": {"backend": [], "frontend": ["TypeScript/React", "Vue.js", "Svelte"]},
             "build_tools": [], "indicators_found": [],
             "extension_counts": {".ts": 2, ".vue": 1, ".svelte": 1}, "language_counts": {"typescript": 2}})J"},
        {".ts without the language", files_of({"a.ts", "B.CS", "C.Java:Java", "d.py:Python", ".env", "name."}),
         R"J({"languages": ["Java", "Python"], "primary_language": "Java",
             "frameworks": {"backend": [".NET", "Java", "Python", "TypeScript"], "frontend": []},
             "build_tools": [], "indicators_found": [],
             "extension_counts": {".ts": 1, ".cs": 1, ".java": 1, ".py": 1},
             "language_counts": {"Java": 1, "Python": 1}})J"},
        {"language case matters; no .py file", files_of({"a.txt:Python"}),
         R"J({"languages": ["Python"], "primary_language": "Python",
             "frameworks": {"backend": [], "frontend": []}, "build_tools": [], "indicators_found": [],
             "extension_counts": {".txt": 1}, "language_counts": {"Python": 1}})J"},
        {"records without keys and with null language",
         json(R"J([{}, {"path": null, "language": null}, {"path": "a.go", "language": "", "symbol_count": 3}])J"),
         R"J({"languages": [], "primary_language": "unknown", "frameworks": {"backend": ["Go"], "frontend": []},
             "build_tools": [], "indicators_found": [], "extension_counts": {".go": 1}, "language_counts": {}})J"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_tech_stack(c.files).dump(), json(c.expected).dump()) << c.name;
    }
}

TEST(TechStack, CountsAreCappedAndExtensionsLowerCased) {
    std::vector<std::string> specs;
    // 25 distinct extensions `.ax` to `.yx`, with languages lang0 to lang11 repeating. lang0 gets
    // i = 0, 12 and 24 and lang1 to lang11 get two each. With the extra file lang0 reaches 4.
    for (int i = 0; i < 25; ++i) specs.push_back(fmt::format("f.{}x:lang{}", static_cast<char>('A' + i), i % 12));
    specs.push_back("again.AX:lang0");  // .ax now counts 2 and leads
    const Value files = files_of(specs);

    const Value stack = extract_tech_stack(files);
    const Value patterns = detect_file_extension_patterns(files);
    // The 25 extensions are cut to 20 and the 12 languages to 10. Tied entries keep first-seen
    // order, so lang10 and lang11 drop out.
    ASSERT_EQ(stack["extension_counts"].size(), 20u);
    ASSERT_EQ(stack["language_counts"].size(), 10u);
    EXPECT_EQ(stack["extension_counts"].begin().key(), ".ax");
    EXPECT_EQ(stack["extension_counts"][".ax"], 2);
    EXPECT_EQ(stack["extension_counts"].items().begin().value(), 2);
    EXPECT_EQ((++stack["extension_counts"].begin()).key(), ".bx");
    EXPECT_EQ(stack["language_counts"].dump(),
              R"({"lang0":4,"lang1":2,"lang2":2,"lang3":2,"lang4":2,"lang5":2,"lang6":2,"lang7":2,"lang8":2,)"
              R"("lang9":2})");
    EXPECT_EQ(stack["languages"].size(), 12u);
    EXPECT_EQ(stack["primary_language"], "lang0");

    // Both entry points must agree on the counts, and on an empty list both maps are empty.
    EXPECT_EQ(patterns["extensions"], stack["extension_counts"]);
    EXPECT_EQ(patterns["languages"], stack["language_counts"]);
    EXPECT_EQ(detect_file_extension_patterns(Value::array()).dump(), R"({"extensions":{},"languages":{}})");
}

TEST(TechStack, IndicatorsAreCappedAtTwenty) {
    std::vector<std::string> specs;
    // Each of the 25 paths has a distinct project name, so de-duplication removes nothing and only
    // the cap applies.
    for (int i = 0; i < 25; ++i) specs.push_back(fmt::format("p{0}/App{0}.csproj", i));
    const Value found = extract_tech_stack(files_of(specs))["indicators_found"];
    ASSERT_EQ(found.size(), 20u);
    EXPECT_EQ(found[0], "app0.csproj (.NET)");
    EXPECT_EQ(found[19], "app19.csproj (.NET)");
}

TEST(TechStack, MalformedInputIsATypeError) {
    // The inputs are a non-array, a record that is not a map, a numeric path and a numeric
    // language; each must raise `TypeError`.
    for (const char* input :
         {R"({"path": "a"})", R"([["a.py"]])", R"([{"path": 3}])", R"([{"path": "a", "language": 1}])"})
        EXPECT_THROW(extract_tech_stack(json(input)), support::TypeError) << input;
}

TEST(ComponentPatterns, ScansKeepLongPrefixesAndMoreCounts) {
    // At 21 characters the word is one longer than `MAX_PATTERN_LENGTH`: it can be a prefix but
    // never a suffix.
    const std::string long_word = "Abcdefghijklmnopqrstu";  // 21 characters
    Value symbols = Value::array();
    for (const char* name : {"UserService", "OrderService", "IUserRepository", "IOrderRepository", "Db", "Foo"})
        symbols.push_back({{"name", name}});
    symbols.push_back({{"name", long_word + "Thing"}});
    symbols.push_back({{"name", long_word + "Other"}});
    symbols.push_back(Value::object());
    // `suffixes` and `prefixes` list only patterns seen at least twice, and `Db` is too short for
    // a prefix.
    EXPECT_EQ(detect_component_patterns(symbols).dump(),
              json(R"({"suffixes": ["Service", "Repository"], "prefixes": ["I", ")" + long_word + R"("],
                       "suffix_counts": {"Service": 2, "Repository": 2, "Thing": 1, "Other": 1},
                       "prefix_counts": {"I": 2, ")" +
                   long_word + R"(": 2, "User": 1, "Order": 1},
                       "total_analyzed": 7})")
                  .dump());

    Value many = Value::array();
    for (int i = 0; i < 40; ++i) {
        // Tags run from `Aaxx` to `Nbxx`, 40 in all, so each tag occurs once while `End` and `Pre`
        // occur 40 times. The tags overflow both caps, and the frequent pattern leads each map.
        const std::string tag = fmt::format("{}{}xx", static_cast<char>('A' + i % 26), static_cast<char>('a' + i / 26));
        many.push_back({{"name", fmt::format("Pre{0}MidSuf{0}", tag)}});
        many.push_back({{"name", fmt::format("{}MidEnd", tag)}});
    }
    const Value result = detect_component_patterns(many);
    EXPECT_EQ(result["suffix_counts"].size(), 30u);
    EXPECT_EQ(result["suffix_counts"].begin().key(), "End");
    EXPECT_EQ(result["prefix_counts"].size(), 20u);
    EXPECT_EQ(result["prefix_counts"].begin().key(), "Pre");
    EXPECT_EQ(result["total_analyzed"], 80);
}

TEST(ComponentPatterns, PrefixRule) {
    // A one-letter prefix counts only when it is upper case, as in `I`. Shorter words such as `Db`
    // are rejected, as are a single word, a lower-case or digit start and the empty name. Digits
    // end a word, and a 26-letter first word shows there is no upper length bound.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"IUserService", "I"},
        {"DbContext", std::nullopt},
        {"aUser", std::nullopt},
        {"UserId", "User"},
        {"Handler123", "Handler"},
        {"Service", std::nullopt},
        {"AbcdefghijklmnopqrstuvwxyzThing", "Abcdefghijklmnopqrstuvwxyz"},
        {"1Thing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(extract_prefix(name), expected) << name;
}

TEST(QualityScore, Table) {
    struct Case {
        std::int64_t cycles;
        std::int64_t dead_code;
        int score;
        const char* grade;
    };
    // These cases sit on the edges: 9 dead symbols cost nothing, 10 cost 1, cycles cap at 30 and
    // dead code at 20. Scores of 90, 80, 70 and 60 still get the higher grade, and 69 and 59 drop
    // a grade.
    const std::vector<Case> cases = {
        {0, 0, 100, "A"},  {1, 0, 90, "A"},   {2, 0, 80, "B"},    {3, 0, 70, "C"},   {7, 0, 70, "C"},
        {0, 9, 100, "A"},  {0, 10, 99, "A"},  {1, 15, 89, "B"},   {2, 105, 70, "C"}, {2, 115, 69, "D"},
        {3, 100, 60, "D"}, {3, 110, 59, "F"}, {3, 1000, 50, "F"},
    };
    for (const auto& c : cases) {
        const Value expected = {{"score", c.score},
                                {"grade", c.grade},
                                {"issues", {{"circular_dependencies", c.cycles}, {"dead_code", c.dead_code}}}};
        EXPECT_EQ(calculate_quality_score(c.cycles, c.dead_code).dump(), expected.dump())
            << c.cycles << " cycles, " << c.dead_code << " dead";
    }
}

}  // namespace
}  // namespace norvane::codmap::scan_analysis
