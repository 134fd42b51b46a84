/*
 * Checks the census helpers declared in index_census.hpp and the daemon-backed enumerate_index,
 * mostly as tables of inputs paired with the exact values or wire text they must produce. The pure
 * parts are called directly: word splitting, suffix and prefix rules, component-pattern counting,
 * path and wildcard helpers, and the file-pattern map. The census tests put a SocketServer at the
 * daemon endpoint of a temporary repository. There, FakeIndex answers each tool call by paging
 * fixed lists, or scripted replies are pushed one per request. Each census case must call serve or
 * listen before census, then checks the result map, the ordered requests the server received and
 * the census logger's lines.
 */
#include "norvane/codmap/index_census.hpp"

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/support/async.hpp"
#include "norvane/support/counter.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/json_write.hpp"
#include "norvane/support/log.hpp"
#include "norvane/testing/socket_server.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvane::codmap {
namespace {

namespace detail = index_census::detail;
using support::dump_wire;
using testing::ScopedEnv;
using testing::SocketBehaviour;
using testing::SocketServer;
using testing::TempDir;
using Words = std::vector<std::string>;

// Symbol records {"name": ...} for each name.
Value named(const std::vector<std::string>& names) {
    // Only "name" is set; the component-pattern cases need nothing more, and these records carry
    // no "fqn".
    Value symbols = Value::array();
    for (const auto& name : names) symbols.push_back({{"name", name}});
    return symbols;
}

// File records {"path": ...} for each path.
Value paths(const std::vector<std::string>& list) {
    // Records carry no "language", so extract_file_patterns takes languages from extensions for
    // these lists, as the WholeMaps rows show.
    Value files = Value::array();
    for (const auto& path : list) files.push_back({{"path", path}});
    return files;
}

// "<kind>: <message>" of what `action` throws, or "ok".
std::string failure_of(const std::function<void()>& action) {
    // Only support::TypeError is turned into text; any other exception leaves this helper and
    // fails the calling test, and a normal return yields "ok".
    try {
        action();
        return "ok";
    } catch (const support::TypeError& e) {
        return std::string("TypeError: ") + e.what();
    }
}

// ---- word splitter and rules --------------------------------------------------------------------

TEST(SplitPascalCase, Words) {
    struct Case {
        std::string name;
        Words words;
    };
    // Trace for "HTTPs": the lower-case branch fails at H, and the capital run first takes HTTP,
    // but "s" satisfies none of its lookaheads. It backs off to HTT, whose lookahead sees "Ps",
    // and "Ps" then matches [A-Z]?[a-z]+. In "ABC²" no capital run can end at all: ² is a number,
    // so not \W, yet not a decimal digit.
    const std::vector<Case> cases{
        {"UserService", {"User", "Service"}},
        {"IUserRepository", {"I", "User", "Repository"}},
        {"HTTPClient", {"HTTP", "Client"}},
        {"userAccountDTO", {"user", "Account", "DTO"}},
        {"XMLHttpRequest", {"XML", "Http", "Request"}},
        {"IOError", {"IO", "Error"}},
        {"OAuth2Client", {"O", "Auth", "2", "Client"}},
        {"Base64Encoder", {"Base", "64", "Encoder"}},
        {"user_service", {"user", "service"}},
        {"HTTP_Client", {"Client"}},
        {"FOO_BAR", {"BAR"}},
        {"HTTPs", {"HTT", "Ps"}},
        {"ABc", {"A", "Bc"}},
        {"List<T>", {"List", "T"}},
        {"Café", {"Caf"}},
        {"", {}},
        {"__", {}},
        // Letters outside A-Z/a-z are dropped; a capital run before one is dropped with it.
        {"HTTPéClient", {"Client"}},
        {"ÀBc", {"Bc"}},
        {"Straße", {"Stra", "e"}},
        // Decimal digits of any script; other numerals are word characters but no digits.
        {"Handler١٢٣", {"Handler", "١٢٣"}},
        {"ABC١٢", {"ABC", "١٢"}},
        {"ABC²", {}},
        {"Item²x", {"Item", "x"}},
        // A letter of another script is a word character, so it does not end a capital run.
        {"ABC中", {}},
        {"ABC-x", {"ABC", "x"}},
        {"ABC\u00a0Def", {"ABC", "Def"}},
        // $ matches at the end and before a final line feed only.
        {"ABC\n", {"ABC"}},
        {"ABC\nD", {"ABC", "D"}},
        {"A", {"A"}},
        // Ill-formed UTF-8 reads as U+FFFD, a non-word character.
        {"AB\xff", {"AB"}},
        {"Foo\xc3(Bar", {"Foo", "Bar"}},
    };
    // Streaming the name into the failure message tells which row failed, since every row runs
    // inside one test.
    for (const auto& c : cases) EXPECT_EQ(split_pascal_case(c.name), c.words) << c.name;
}

// Each row checks three rules on one name: the suffix with the census bounds 3..20, the prefix
// with the census bounds, and the prefix with no upper bound as the scans call it. Lengths are in
// code points: "Handler١٢٣" gives a three-digit suffix while "Handler١٢" gives none, though each
// of those digits takes two bytes in UTF-8.
TEST(NamingRules, SuffixAndPrefix) {
    // One past MAX_PATTERN_LENGTH, so as a first word it passes only the unbounded prefix rule.
    const std::string first21 = "Abcdefghijklmnopqrstu";  // 21 characters
    const std::string last20 = "Abcdefghijklmnopqrst";    // 20 characters
    struct Case {
        std::string name;
        std::optional<std::string> suffix;
        std::optional<std::string> prefix;        // census rule
        std::optional<std::string> scans_prefix;  // no upper bound
    };
    // Traces: "DbContext" has no census prefix because "Db" is two characters and not a single
    // A-Z. "aUser" has none because a lone lower-case letter is not allowed, and "1Abc" has none
    // because "1" is not A-Z. "ÉtatService" loses É in the splitter, leaving "tat" as its first
    // word.
    const std::vector<Case> cases{
        {"IUserService", "Service", "I", "I"},
        {"DbContext", "Context", std::nullopt, std::nullopt},
        {"aUser", "User", std::nullopt, std::nullopt},
        {"UserId", std::nullopt, "User", "User"},
        {"Handler123", "123", "Handler", "Handler"},
        {"Service", std::nullopt, std::nullopt, std::nullopt},
        {"1Abc", "Abc", std::nullopt, std::nullopt},
        {"UserDto", "Dto", "User", "User"},
        {"User" + last20, last20, "User", "User"},
        {"User" + last20 + "u", std::nullopt, "User", "User"},
        {first21 + "Service", "Service", std::nullopt, first21},
        {"Handler١٢٣", "١٢٣", "Handler", "Handler"},
        {"Handler١٢", std::nullopt, "Handler", "Handler"},
        {"ÉtatService", "Service", "tat", "tat"},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_suffix(c.name), c.suffix);
        EXPECT_EQ(extract_prefix(c.name), c.prefix);
        // MIN_PATTERN_LENGTH is passed only to reach the third parameter; std::nullopt removes the
        // upper bound.
        EXPECT_EQ(extract_prefix(c.name, MIN_PATTERN_LENGTH, std::nullopt), c.scans_prefix);
    }
    // Limits are parameters.
    EXPECT_EQ(extract_suffix("UserId", 2, 20), "Id");
    // With an upper bound of 6, "Service" (7 characters) is out of range, so there is no suffix.
    EXPECT_EQ(extract_suffix("UserService", 3, 6), std::nullopt);
    // A lower bound of 2 admits "Db", which the default bound of 3 rejects.
    EXPECT_EQ(extract_prefix("DbContext", 2), "Db");
}

// ---- component patterns -------------------------------------------------------------------------

TEST(ComponentPatterns, Counts) {
    // XWorda through XWordy each split into "X" and a distinct last word, giving 25 suffixes of
    // count 1, while "X" is the prefix of every name.
    std::vector<std::string> many_suffixes;
    for (char c = 'a'; c < 'a' + 25; ++c) many_suffixes.push_back(std::string("X") + "Word" + c);
    // PreaX through PrelX give 12 distinct prefixes; their last word "X" is too short to be a
    // suffix.
    std::vector<std::string> many_prefixes;
    for (char c = 'a'; c < 'a' + 12; ++c) many_prefixes.push_back(std::string("Pre") + c + "X");

    struct Case {
        std::string name;
        Value symbols;
        std::string expected;
    };
    // In the second row only "Foo" and "é-é" reach three code points, so total_analyzed is 2.
    // Still, "Foo" is a single word and "é-é" splits into no words, so neither adds a count. false
    // is skipped like null, unlike the number in RecordsOutsideTheContractFail. In the third row
    // "Dto" and "DTO" stay separate keys. Only counts of at least MIN_PATTERN_OCCURRENCES (2)
    // reach the suffixes and prefixes lists, with ties in first-seen order.
    const std::vector<Case> cases{
        {"empty", Value::array(),
         R"({"suffixes": [], "prefixes": [], "suffix_counts": {}, "prefix_counts": {}, "total_analyzed": 0})"},
        {"short, absent and false names are skipped; Foo counts without words",
         Value::array({{{"name", "IO"}},
                       {{"name", "Db"}},
                       {{"fqn", "x.Y"}},
                       {{"name", nullptr}},
                       {{"name", ""}},
                       {{"name", false}},
                       {{"name", "Foo"}},
                       {{"name", "é-é"}}}),
         R"({"suffixes": [], "prefixes": [], "suffix_counts": {}, "prefix_counts": {}, "total_analyzed": 2})"},
        {"ties keep first-seen order; a count of 1 is listed in the counts only",
         named({"UserRepository", "UserService", "OrderService", "OrderRepository", "UserDto", "OrderDTO"}),
         R"({"suffixes": ["Repository", "Service"], "prefixes": ["User", "Order"], )"
         R"("suffix_counts": {"Repository": 2, "Service": 2, "Dto": 1, "DTO": 1}, )"
         R"("prefix_counts": {"User": 3, "Order": 3}, "total_analyzed": 6})"},
        {"greatest count first; duplicates count again",
         named({"IUserService", "IOrderService", "AppConfig", "IUserService"}),
         R"({"suffixes": ["Service"], "prefixes": ["I"], "suffix_counts": {"Service": 3, "Config": 1}, )"
         R"("prefix_counts": {"I": 3, "App": 1}, "total_analyzed": 4})"},
        {"a first word of 21 characters gives no prefix",
         named({"AbcdefghijklmnopqrstuService", "AbcdefghijklmnopqrstuService"}),
         R"({"suffixes": ["Service"], "prefixes": [], "suffix_counts": {"Service": 2}, "prefix_counts": {}, )"
         R"("total_analyzed": 2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // dump_wire text is compared whole, so the key order inside each count map is part of what
        // is checked.
        EXPECT_EQ(dump_wire(detail::extract_component_patterns(c.symbols)), c.expected);
    }

    // The count maps are cut to 20 suffixes and 10 prefixes.
    const Value cut = detail::extract_component_patterns(named(many_suffixes));
    EXPECT_EQ(cut["suffix_counts"].size(), 20u);
    // With 25 distinct suffixes of count 1, the map keeps the first 20 seen, starting at "Worda";
    // total_analyzed still counts all 25 names.
    EXPECT_EQ(cut["suffix_counts"].begin().key(), "Worda");
    EXPECT_EQ(cut["total_analyzed"], 25);
    // The 12 distinct prefixes are cut to CENSUS_PREFIX_COUNTS, which is ten.
    EXPECT_EQ(detail::extract_component_patterns(named(many_prefixes))["prefix_counts"].size(), 10u);
}

// Scan limits: prefixes have no upper bound, and the maps hold up to 30 suffixes and 20 prefixes.
// The 25 names give suffixes Worda..Wordy and prefixes Prea..Prey, and the two long names add
// Service and a 21-character prefix. The 26 suffixes fit under 30, while the 26 prefixes are cut
// to 20. Only the long prefix reaches count 2, so it alone is listed.
TEST(ComponentPatterns, ScansLimits) {
    const ComponentPatternLimits scans{.max_prefix_length = std::nullopt, .suffix_counts = 30, .prefix_counts = 20};
    std::vector<std::string> names;
    for (char c = 'a'; c < 'a' + 25; ++c) names.push_back(std::string("Pre") + c + "Word" + c);
    names.push_back("AbcdefghijklmnopqrstuService");
    names.push_back("AbcdefghijklmnopqrstuService");
    const Value result = count_component_patterns(named(names), scans);
    EXPECT_EQ(result["suffix_counts"].size(), 26u);
    EXPECT_EQ(result["prefix_counts"].size(), 20u);
    EXPECT_EQ(dump_wire(result["prefixes"]), R"(["Abcdefghijklmnopqrstu"])");
}

// Records outside the header's shape throw support::TypeError naming the offending value, rather
// than being skipped like null or absent names.
TEST(ComponentPatterns, RecordsOutsideTheContractFail) {
    EXPECT_EQ(failure_of([] { detail::extract_component_patterns(Value::array({5})); }),
              "TypeError: symbol record is not a map: 5");
    EXPECT_EQ(failure_of([] {
                  detail::extract_component_patterns(Value::array({{{"name", 12345}}}));
              }),
              "TypeError: symbol name is not text: 12345");
}

TEST(Counter, MostCommonIsStableAndLookupsAreByKey) {
    support::Counter counter;
    for (const char* word : {"b", "a", "c", "a", "b", "d"}) counter.add(std::string(word));
    // Adding 0 to an existing key leaves "d" at 1. entries() keeps first-insertion order (b, a, c,
    // d). most_common orders by count and keeps ties in that first-seen order, and
    // entries_to_value's second argument cuts the result to three entries.
    counter.add(std::string_view("d"), 0);
    EXPECT_EQ(counter.count(std::string_view("a")), 2);
    EXPECT_EQ(counter.count(std::string_view("zz")), 0);
    EXPECT_EQ(dump_wire(support::entries_to_value(counter.entries())), R"({"b": 2, "a": 2, "c": 1, "d": 1})");
    EXPECT_EQ(dump_wire(support::entries_to_value(counter.most_common(), 3)), R"({"b": 2, "a": 2, "c": 1})");
}

// ---- paths and wildcards ------------------------------------------------------------------------

TEST(PathRules, FileNameAndExtension) {
    struct Case {
        std::string path;
        std::string name;
        std::string extension;
    };
    // Traces: "a/./b.c/." drops its "." components, so the name is "b.c". ".." is kept as a name,
    // and its last dot is its last character, so there is no extension. In "...y" the last dot is
    // neither first nor last, giving ".y". A backslash is no separator, so "dir\\file.txt" is one
    // name.
    const std::vector<Case> cases{
        {"src/main.py", "main.py", ".py"},
        {"src/app/", "app", ""},
        {"archive.tar.gz", "archive.tar.gz", ".gz"},
        {"a/.gitignore", ".gitignore", ""},
        {"Makefile", "Makefile", ""},
        {"notes.", "notes.", ""},
        {"src/App.TSX", "App.TSX", ".TSX"},
        {"a/./b.c/.", "b.c", ".c"},
        {"a/..", "..", ""},
        {"x/...y", "...y", ".y"},
        {"", "", ""},
        {".", "", ""},
        {"/", "", ""},
        {"dir\\file.txt", "dir\\file.txt", ".txt"},
        {"données/café.ÉXT", "café.ÉXT", ".ÉXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name_of(c.path), c.name);
        EXPECT_EQ(extension_of(c.path), c.extension);
    }
}

TEST(PathRules, WildcardMatch) {
    struct Case {
        std::string text;
        std::string pattern;
        bool match;
    };
    // Traces: "é.py" matches "?.py" because ? takes one code point, though é is two bytes. In
    // "[]]" a "]" right after "[" is a set member, and "[.py" has no closing bracket, so its "["
    // is literal. For "abcabd" against "*ab?", the star must cover "abc", not nothing.
    // "a.test.ts.bak" fails because the whole text must match.
    const std::vector<Case> cases{
        {"test_api.py", "test_*.py", true},
        {"test_.py", "test_*.py", true},
        {"Test_api.py", "test_*.py", false},
        {"tests.py", "tests.py", true},
        {"a.test.ts.bak", "*.test.ts", false},
        {"x.test.test.ts", "*.test.ts", true},
        {"FooTest.java", "*Test.java", true},
        {"é.py", "?.py", true},
        {"ab.py", "?.py", false},
        {"a.py", "[abc].py", true},
        {"d.py", "[!abc].py", true},
        {"a.py", "[!abc].py", false},
        {"m.py", "[a-z].py", true},
        {"[.py", "[.py", true},
        {"]", "[]]", true},
        {"", "*", true},
        {"", "?", false},
        {"abcabd", "*ab?", true},
        {"abcabe", "*abd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(FilePatterns, TestFiles) {
    struct Case {
        std::string name;
        bool test;
    };
    // Matching is case-sensitive, so "Test_api.py" and "FOO_TEST.PY" fail. "a.test.py",
    // "a.spec.mjs" and "FooSpec.cs" match none of TEST_PATTERNS, which cover .test. and .spec.
    // only for ts, tsx, js and jsx, and only Test and Tests for C#.
    const std::vector<Case> cases{
        {"test_api.py", true},  {"api_test.py", true},     {"tests.py", true},     {"a.spec.tsx", true},
        {"a.test.jsx", true},   {"handler_test.go", true}, {"lib_test.rs", true},  {"FooTests.java", true},
        {"FooSpec.java", true}, {"FooTest.cs", true},      {"user_spec.rb", true}, {"user_test.rb", true},
        {"Test_api.py", false}, {"FOO_TEST.PY", false},    {"fixtures.py", false}, {"a.test.py", false},
        {"a.spec.mjs", false},  {"FooSpec.cs", false},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::is_test_file(c.name), c.test) << c.name;

    struct PatternCase {
        std::vector<std::string> files;
        Words patterns;
    };
    // Results come back sorted by byte and without repeats, so rows starting with "*" precede
    // "test_*.py". The detected patterns are not limited to TEST_PATTERNS: "test_api.test.py"
    // yields "*.test.py" as well as "test_*.py". Meanwhile "app/tests.py" yields no pattern at
    // all.
    const std::vector<PatternCase> pattern_cases{
        {{"tests/test_api.py", "web/Button.test.tsx", "web/api.spec.ts", "src/FooTests.java"},
         {"*.spec.ts", "*.test.tsx", "*Tests.java", "test_*.py"}},
        {{"test_api.test.py"}, {"*.test.py", "test_*.py"}},
        {{"app/tests.py"}, {}},
        {{"a/x_test.go", "b/y_test.rs", "c/ZSpec.java", "d/ZTest.cs", "e/z_spec.rb", "f/z_test.rb", "g/z_test.py"},
         {"*Spec.java", "*Test.cs", "*_spec.rb", "*_test.go", "*_test.py", "*_test.rb", "*_test.rs"}},
        // Within a group the first rule wins: ".test." before ".spec.", "Test.java" before "Spec.java".
        {{"a.test.spec.js", "ATestSpec.java"}, {"*.test.js", "*Spec.java"}},
    };
    // The row's first path labels a failing row in the message.
    for (const auto& c : pattern_cases) EXPECT_EQ(detail::detect_test_patterns(c.files), c.patterns) << c.files[0];
}

TEST(FilePatterns, WholeMaps) {
    const auto with_language = [](const std::vector<std::pair<std::string, std::string>>& list) {
        Value files = Value::array();
        for (const auto& [path, language] : list) files.push_back({{"path", path}, {"language", language}});
        return files;
    };
    // The first DEFAULT_TEST_PATTERN_COUNT entries of TEST_PATTERNS, reported whenever no test
    // file shows a pattern; `unknown` below is the languages map when nothing yields a language.
    const std::string defaults = R"("test_patterns": ["test_*.py", "*_test.py", "tests.py", "*.test.ts", "*.spec.ts"])";
    const std::string unknown = R"("languages": {"primary": "unknown", "detected": [], "distribution": {}})";
    struct Case {
        std::string name;
        Value files;
        std::string expected;
    };
    // A record whose path is empty, null or absent adds nothing, not even its language, so "go" in
    // the second row is ignored. ".dart" has no EXT_TO_LANG entry, so it stays in source_only but
    // adds no language. Index languages replace extension languages once any counted record has
    // one. Markdown is dropped even when it outnumbers Kotlin five to three, unless every index
    // language is non-programming.
    const std::vector<Case> cases{
        {"empty", Value::array(),
         R"({"extensions": [], "source_only": [], )" + unknown + ", " + defaults + R"(, "test_file_count": 0})"},
        {"extensions are lower-cased; dot files, names ending in a dot and paths that are false add nothing",
         Value::array({{{"path", "src/App.TSX"}},
                       {{"path", ".gitignore"}},
                       {{"path", "Dockerfile"}},
                       {{"path", "odd."}},
                       {{"path", ""}},
                       {{"path", nullptr}},
                       {{"language", "go"}}}),
         R"({"extensions": [".tsx"], "source_only": [".tsx"], )"
         R"("languages": {"primary": "typescript", "detected": ["typescript"], "distribution": {"typescript": 1}}, )" +
             defaults + R"(, "test_file_count": 0})"},
        {"non-source extensions stay out of source_only", paths({"docs/README.md", "src/a.py", "go.sum", "local.env"}),
         R"({"extensions": [".env", ".md", ".py", ".sum"], "source_only": [".py"], )"
         R"("languages": {"primary": "python", "detected": ["python"], "distribution": {"python": 1}}, )" +
             defaults + R"(, "test_file_count": 0})"},
        {"languages from extensions, counted per file", paths({"a.ts", "b.tsx", "c.js", "x.dart"}),
         R"({"extensions": [".dart", ".js", ".ts", ".tsx"], "source_only": [".dart", ".js", ".ts", ".tsx"], )"
         R"("languages": {"primary": "typescript", "detected": ["typescript", "javascript"], )"
         R"("distribution": {"typescript": 2, "javascript": 1}}, )" +
             defaults + R"(, "test_file_count": 0})"},
        {"only non-source extensions", paths({"a.md", "b.json"}),
         R"({"extensions": [".json", ".md"], "source_only": [], )" + unknown + ", " + defaults +
             R"(, "test_file_count": 0})"},
        {"index languages win over extensions; non-programming ones are dropped",
         with_language({{"a.kt", "Kotlin"},
                        {"b.kt", "Kotlin"},
                        {"c.kt", "Kotlin"},
                        {"r1.md", "Markdown"},
                        {"r2.md", "Markdown"},
                        {"r3.md", "Markdown"},
                        {"r4.md", "Markdown"},
                        {"r5.md", "Markdown"}}),
         R"({"extensions": [".kt", ".md"], "source_only": [".kt"], )"
         R"("languages": {"primary": "Kotlin", "detected": ["Kotlin"], "distribution": {"Kotlin": 3}}, )" +
             defaults + R"(, "test_file_count": 0})"},
        {"only non-programming index languages are all kept",
         with_language({{"a.json", "JSON"}, {"b.yaml", "YAML"}, {"c.json", "JSON"}}),
         R"({"extensions": [".json", ".yaml"], "source_only": [], )"
         R"("languages": {"primary": "JSON", "detected": ["JSON", "YAML"], "distribution": {"JSON": 2, "YAML": 1}}, )" +
             defaults + R"(, "test_file_count": 0})"},
        {"equal counts keep first-seen order; one record with a language ignores the others' extensions",
         Value::array({{{"path", "a.go"}, {"language", "Go"}},
                       {{"path", "b.lua"}, {"language", "Lua"}},
                       {{"path", "c.lua"}, {"language", "Lua"}},
                       {{"path", "d.go"}, {"language", "Go"}},
                       {{"path", "e.py"}, {"language", nullptr}},
                       {{"path", "f.py"}}}),
         R"({"extensions": [".go", ".lua", ".py"], "source_only": [".go", ".lua", ".py"], )"
         R"("languages": {"primary": "Go", "detected": ["Go", "Lua"], "distribution": {"Go": 2, "Lua": 2}}, )" +
             defaults + R"(, "test_file_count": 0})"},
        {"test files: the same path twice counts twice, patterns once; folder names do not count",
         paths({"tests/test_api.py", "tests/test_api.py", "tests/fixtures.py", "web/Button.test.tsx"}),
         R"({"extensions": [".py", ".tsx"], "source_only": [".py", ".tsx"], )"
         R"("languages": {"primary": "python", "detected": ["python", "typescript"], )"
         R"("distribution": {"python": 3, "typescript": 1}}, )"
         R"("test_patterns": ["*.test.tsx", "test_*.py"], "test_file_count": 3})"},
        {"a test file that shows no pattern keeps the defaults", paths({"app/tests.py"}),
         R"({"extensions": [".py"], "source_only": [".py"], )"
         R"("languages": {"primary": "python", "detected": ["python"], "distribution": {"python": 1}}, )" +
             defaults + R"(, "test_file_count": 1})"},
    };
    // In the test-file row the count is 3: test_api.py twice plus Button.test.tsx. fixtures.py
    // does not count though it sits under tests/, because only file names are matched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dump_wire(detail::extract_file_patterns(c.files)), c.expected);
    }
}

// One file per EXT_TO_LANG extension. ".R" is lower-cased to ".r" before lookup, so it still
// reaches "r" and r counts 2. ".h" maps to c, so cpp counts the other four C++ extensions. The
// distribution runs by count, ties in first-seen order.
TEST(FilePatterns, EveryExtensionHasItsLanguage) {
    std::vector<std::string> list;
    for (const char* ext :
         {".py",    ".pyx", ".pyi", ".ts", ".tsx", ".js",  ".jsx",  ".mjs", ".go",  ".rs",  ".java",  ".kt", ".kts",
          ".scala", ".cs",  ".cpp", ".cc", ".cxx", ".hpp", ".h",    ".c",   ".rb",  ".php", ".swift", ".ex", ".exs",
          ".erl",   ".hs",  ".lua", ".r",  ".R",   ".sh",  ".bash", ".zsh", ".sql", ".vue", ".svelte"})
        list.push_back(std::string("f") + ext);
    EXPECT_EQ(dump_wire(detail::extract_file_patterns(paths(list))["languages"]["distribution"]),
              R"({"cpp": 4, "python": 3, "javascript": 3, "shell": 3, "typescript": 2, "kotlin": 2, "c": 2, )"
              R"("elixir": 2, "r": 2, "go": 1, "rust": 1, "java": 1, "scala": 1, "csharp": 1, "ruby": 1, )"
              R"("php": 1, "swift": 1, "erlang": 1, "haskell": 1, "lua": 1, "sql": 1, "vue": 1, "svelte": 1})");
}

// Each breach throws support::TypeError with the offending value in its message: a record that is
// not a map, a path that is not text, or a language that is not text.
TEST(FilePatterns, RecordsOutsideTheContractFail) {
    EXPECT_EQ(failure_of([] { detail::extract_file_patterns(Value::array({"a.py"})); }),
              R"(TypeError: file record is not a map: a.py)");
    EXPECT_EQ(failure_of([] {
                  detail::extract_file_patterns(Value::array({{{"path", 7}}}));
              }),
              "TypeError: file path is not text: 7");
    EXPECT_EQ(failure_of([] {
                  detail::extract_file_patterns(Value::array({{{"path", "a.py"}, {"language", true}}}));
              }),
              "TypeError: file language is not text: True");
}

// ---- the census against a scripted daemon -------------------------------------------------------

// Answers the daemon's tools from fixed lists, paging them by the request's limit and offset.
struct FakeIndex {
    // Reply to every index_status request; the census reads "status" from it, and the census tests
    // also set the file and symbol counts and "health".
    Value status = {{"status", "ready"}};
    Value files = Value::array();
    // A kind with no entry is answered as an empty list.
    std::map<std::string, Value> symbols;  // by kind
    // A request (tool and offset) answered with a tool error.
    std::optional<std::pair<std::string, int>> fail_at;

    // index_status returns `status` whatever its arguments. list_files and search_symbols return
    // the slice [offset, offset + limit) of their list, with total_count and has_more set for a
    // paging client.
    SocketBehaviour answer(const std::string& body) const {
        const Value request = Value::parse(body);
        const std::string tool = request["params"]["name"];
        const Value& arguments = request["params"]["arguments"];
        if (tool == "index_status") return SocketBehaviour::tool_result(status);
        // Offset and limit are read for every tool but index_status; the request lines checked in
        // the census tests show the census always sends both.
        const int offset = arguments["offset"];
        const int limit = arguments["limit"];
        // fail_at matches tool and offset only, not kind, so {"search_symbols", 100} hits the
        // first symbol listing that reaches offset 100.
        if (fail_at && fail_at->first == tool && fail_at->second == offset)
            return SocketBehaviour::frame(
                R"({"result": {"isError": true, "content": [{"type": "text", "text": "index locked"}]}})");
        const bool listing_files = tool == "list_files";
        const Value empty = Value::array();
        // list_files requests carry no "kind", which reads as "" and finds no entry; that lookup
        // is unused on that path.
        const auto kind = symbols.find(arguments.value("kind", ""));
        const Value& all = listing_files ? files : kind == symbols.end() ? empty : kind->second;
        Value items = Value::array();
        // Trace: 450 files with limit 200 are served at offsets 0, 200 and 400, and the last page
        // holds 50 items.
        for (int i = offset; i < offset + limit && i < static_cast<int>(all.size()); ++i) items.push_back(all[i]);
        Value page = Value::object();
        page[listing_files ? "files" : "symbols"] = std::move(items);
        page["total_count"] = all.size();
        // has_more turns false once offset + limit reaches the size. For 450 files, 400 + 200 =
        // 600 ends paging; for exactly 100 types, the first page (0 + 100) already does.
        page["has_more"] = offset + limit < static_cast<int>(all.size());
        return SocketBehaviour::tool_result(page);
    }
};

// Members are initialised in declaration order, so USER already holds its per-process value when a
// test body calls listen.
class CensusTest : public ::testing::Test {
protected:
    TempDir repo;
    ScopedEnv user{"USER", "norvane-census-" + std::to_string(getpid())};
    std::unique_ptr<SocketServer> server;

    // A fresh server (the old one removes its socket file when it goes).
    void listen() {
        // Resetting first destroys the old server, and its socket file with it, before the new one
        // binds. Assigning directly would build the new server first, and the old one's teardown
        // could then remove the file at the same endpoint.
        server.reset();
        server = std::make_unique<SocketServer>(daemon_endpoint(repo.path()));
    }
    void serve(const FakeIndex& index) {
        listen();
        // The handler captures a copy of `index`, so it stays valid after the caller's local
        // FakeIndex goes out of scope.
        server->set_handler([index](const std::string& body) { return index.answer(body); });
    }
    // run_sync waits for the coroutine's result, so each census call is one blocking step of the
    // test.
    Value census() { return support::run_sync(enumerate_index(repo.path())); }
    // One "<tool> <arguments>" line per request received.
    std::vector<std::string> requests() const {
        // Needs a server from listen or serve. Arguments are rendered with dump_wire, so their key
        // order is part of each line.
        std::vector<std::string> out;
        for (const auto& request : server->request_values())
            out.push_back(request["params"]["name"].get<std::string>() + " " +
                          dump_wire(request["params"]["arguments"]));
        return out;
    }
};

TEST_F(CensusTest, DaemonNotRunning) {
    const std::string not_running =
        R"({"success": false, "error": "vantor-codmap daemon not running. Start with: vantor-codmap daemon start"})";
    {
        // With no server listening, the census must return the not-running map and write no log
        // record.
        support::LogCapture log(CENSUS_LOGGER_NAME);
        EXPECT_EQ(dump_wire(census()), not_running);  // nothing listens
        EXPECT_TRUE(log.records().empty());
    }
    {
        // A status reply without "status" means the same; nothing else is requested.
        FakeIndex index;
        // A reply lacking "status" counts as a daemon that is not running, so the single
        // index_status check is the only request.
        index.status = {{"health", "ok"}};
        serve(index);
        support::LogCapture log(CENSUS_LOGGER_NAME);
        EXPECT_EQ(dump_wire(census()), not_running);
        EXPECT_EQ(requests(), Words{"index_status {}"});
        EXPECT_TRUE(log.records().empty());
    }
}

TEST_F(CensusTest, WholeSuccessMapAndLogLines) {
    FakeIndex index;
    index.status = {{"status", "ready"}, {"files_indexed", 5}, {"symbols_indexed", 7}, {"health", "good"}};
    index.files = Value::array({{{"path", "src/user_service.py"}, {"language", "python"}, {"lines", 40}},
                                {{"path", "src/order_service.py"}, {"language", "python"}},
                                {{"path", "tests/test_user.py"}, {"language", "python"}},
                                {{"path", "README.md"}, {"language", "markdown"}},
                                {{"path", ""}}});
    index.symbols["class"] = Value::array({{{"name", "UserService"}, {"fqn", "app.UserService"}},
                                           {{"name", "OrderService"}, {"fqn", "app.OrderService"}},
                                           {{"name", "UserRepository"}, {"fqn", "app.UserRepository"}}});
    index.symbols["interface"] =
        Value::array({{{"name", "IUserService"}, {"fqn", "app.IUserService"}}, {{"name", "IOrderService"}}});
    index.symbols["type"] = Value::array({{{"name", "UserService"}, {"fqn", "app.UserService"}},
                                          {{"name", "Id"}},
                                          {{"name", "OrderId"}, {"fqn", nullptr}}});
    serve(index);
    support::LogCapture log(CENSUS_LOGGER_NAME);

    // Traces: the empty path adds nothing and lower-case "markdown" is dropped, so python counts
    // 3. "Id" is under three characters, so 7 of the 8 symbols are analysed: Service appears 5
    // times, and the prefixes are User 3, Order 2 (OrderService, OrderId) and I 2. unique_symbols
    // 6 fits distinct fqn keys with all absent fqns sharing one key and null another: four fqns,
    // absent and null.
    EXPECT_EQ(dump_wire(census()),
              R"({"success": true, )"
              R"("file_patterns": {"extensions": [".md", ".py"], "source_only": [".py"], )"
              R"("languages": {"primary": "python", "detected": ["python"], "distribution": {"python": 3}}, )"
              R"("test_patterns": ["test_*.py"], "test_file_count": 1}, )"
              R"("component_patterns": {"suffixes": ["Service"], "prefixes": ["User", "Order", "I"], )"
              R"("suffix_counts": {"Service": 5, "Repository": 1}, )"
              R"("prefix_counts": {"User": 3, "Order": 2, "I": 2}, "total_analyzed": 7}, )"
              R"("stats": {"total_files": 5, "symbols_searched": 8, "unique_symbols": 6, "extension_count": 2, )"
              R"("language_count": 1, "index_status": "ready", "index_health": "good"}})");
    // Two index_status requests come first: the liveness check, then the status read. list_files
    // then pages by 200 with include_stats, and search_symbols pages by 100 with query "%" for
    // each kind in PATTERN_SYMBOL_KINDS order.
    EXPECT_EQ(requests(), (Words{
                              "index_status {}",
                              "index_status {}",
                              R"(list_files {"limit": 200, "offset": 0, "include_stats": true})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 0, "kind": "class"})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 0, "kind": "interface"})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 0, "kind": "type"})",
                          }));
    // The total line sums the kinds, 3 + 2 + 3 = 8, before any de-duplication.
    EXPECT_EQ(log.messages(), (Words{
                                  "Index status: ready, files=5, symbols=7",
                                  "Enumerating all files...",
                                  "Enumerated 5 files",
                                  "Fetching all type symbols for pattern discovery...",
                                  "Kind class: found 3 symbols",
                                  "Kind interface: found 2 symbols",
                                  "Kind type: found 3 symbols",
                                  "Found 8 total type symbols",
                              }));
    // Five of the eight lines are logged at info; messages() without a level returned all eight.
    EXPECT_EQ(log.messages(spdlog::level::info).size(), 5u);
}

// A status other than "ready" does not stop the census. Absent counts are logged as 0, and an
// absent "health" gives index_health null.
TEST_F(CensusTest, IndexNotReadyStillEnumerates) {
    FakeIndex index;
    index.status = {{"status", "indexing"}};
    serve(index);
    support::LogCapture log(CENSUS_LOGGER_NAME);
    EXPECT_EQ(dump_wire(census()),
              R"({"success": true, "file_patterns": {"extensions": [], "source_only": [], )"
              R"("languages": {"primary": "unknown", "detected": [], "distribution": {}}, )"
              R"("test_patterns": ["test_*.py", "*_test.py", "tests.py", "*.test.ts", "*.spec.ts"], )"
              R"("test_file_count": 0}, "component_patterns": {"suffixes": [], "prefixes": [], "suffix_counts": {}, )"
              R"("prefix_counts": {}, "total_analyzed": 0}, "stats": {"total_files": 0, "symbols_searched": 0, )"
              R"("unique_symbols": 0, "extension_count": 0, "language_count": 0, "index_status": "indexing", )"
              R"("index_health": null}})");
    EXPECT_EQ(log.messages(spdlog::level::info).front(), "Index status: indexing, files=0, symbols=0");
}

// Status counts are logged as whole numbers whatever their JSON type: 1e20 prints all its digits,
// -0.5 and 12.9 are cut toward zero to 0 and 12, and true counts as 1.
TEST_F(CensusTest, StatusCountsAreLoggedAsWholeNumbers) {
    struct Case {
        Value status;
        std::string line;
    };
    const std::vector<Case> cases{
        {{{"status", "ready"}, {"files_indexed", 1e20}, {"symbols_indexed", -0.5}},
         "Index status: ready, files=100000000000000000000, symbols=0"},
        {{{"status", "ready"}, {"files_indexed", 12.9}, {"symbols_indexed", true}},
         "Index status: ready, files=12, symbols=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakeIndex index;
        index.status = c.status;
        serve(index);
        support::LogCapture log(CENSUS_LOGGER_NAME);
        EXPECT_EQ(census()["success"], true);
        EXPECT_EQ(log.messages(spdlog::level::info).front(), c.line);
    }
}

// Sizes sit just past page boundaries: 201 classes take three pages of 100, 101 interfaces two,
// and exactly 100 types one. Every name ends in "Handler", so its count 402 equals
// symbols_searched, 201 + 101 + 100. unique_symbols 202 is the 201 class fqns (which the types
// repeat) plus one shared key for the interfaces without fqn.
TEST_F(CensusTest, PagesThroughEveryListing) {
    FakeIndex index;
    for (int i = 0; i < 450; ++i) index.files.push_back({{"path", fmt::format("src/m{}.go", i)}});
    for (int i = 0; i < 201; ++i)
        index.symbols["class"].push_back(
            {{"name", fmt::format("Class{}Handler", i)}, {"fqn", fmt::format("pkg.C{}", i)}});
    for (int i = 0; i < 101; ++i) index.symbols["interface"].push_back({{"name", fmt::format("I{}Handler", i)}});
    for (int i = 0; i < 100; ++i)
        index.symbols["type"].push_back({{"name", fmt::format("Type{}Handler", i)},
                                         {"fqn", fmt::format("pkg.C{}", i)}});  // fqns shared with classes
    serve(index);

    const Value result = census();
    EXPECT_EQ(dump_wire(result["stats"]),
              R"({"total_files": 450, "symbols_searched": 402, "unique_symbols": 202, "extension_count": 1, )"
              R"("language_count": 1, "index_status": "ready", "index_health": null})");
    EXPECT_EQ(dump_wire(result["component_patterns"]["suffix_counts"]), R"({"Handler": 402})");
    EXPECT_EQ(requests(), (Words{
                              "index_status {}",
                              "index_status {}",
                              R"(list_files {"limit": 200, "offset": 0, "include_stats": true})",
                              R"(list_files {"limit": 200, "offset": 200, "include_stats": true})",
                              R"(list_files {"limit": 200, "offset": 400, "include_stats": true})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 0, "kind": "class"})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 100, "kind": "class"})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 200, "kind": "class"})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 0, "kind": "interface"})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 100, "kind": "interface"})",
                              R"(search_symbols {"query": "%", "limit": 100, "offset": 0, "kind": "type"})",
                          }));
}

// Tool errors and JSON-RPC errors come back as the "MCP error during enumeration" map, with
// nothing logged at warn and no request after the failing one. Trace of the first row: status,
// status, list_files, class at 0, interface at 0, then interface at 100 fails, six requests in
// all. A failing file listing stops at three requests.
TEST_F(CensusTest, ClientErrorsBecomeResultMapsWithoutLogging) {
    const std::string locked =
        R"({"success": false, "error": "MCP error during enumeration: Tool error: index locked"})";
    struct Case {
        std::string name;
        std::pair<std::string, int> fail_at;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"a later page of the interface listing", {"search_symbols", 100}, 6},
        {"the file listing", {"list_files", 0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIndex index;
        index.symbols["class"] = named({"UserService"});
        for (int i = 0; i < 150; ++i) index.symbols["interface"].push_back({{"name", "IThing"}});
        index.fail_at = c.fail_at;
        serve(index);
        support::LogCapture log(CENSUS_LOGGER_NAME);
        EXPECT_EQ(dump_wire(census()), locked);
        EXPECT_EQ(requests().size(), c.requests);
        EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
    }

    // The status read itself fails after a successful check.
    listen();
    // listen installs no handler, so replies come from this queue in request order. The first
    // answers the liveness check; the second turns the status read into a JSON-RPC error, whose
    // object is quoted in the message.
    server->push(SocketBehaviour::tool_result({{"status", "ready"}}));
    server->push(SocketBehaviour::json({{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"message", "not ready"}}}}));
    support::LogCapture log(CENSUS_LOGGER_NAME);
    EXPECT_EQ(dump_wire(census()),
              R"({"success": false, "error": "MCP error during enumeration: MCP error: {'message': 'not ready'}"})");
    EXPECT_TRUE(log.records().empty());
}

// Failures other than the client's own errors become "Unexpected error" maps. Each is logged once
// at error level, as a fixed first line followed by the exception kind and message.
TEST_F(CensusTest, UnexpectedFailuresAreLoggedOnce) {
    {
        // A file record that is not a map: nothing after the file listing is requested.
        FakeIndex index;
        // The second record is the number 5. It is rejected after the single list_files page, so
        // no symbol listing is requested: three requests in all.
        index.files = Value::array({{{"path", "a.py"}}, 5});
        serve(index);
        support::LogCapture log(CENSUS_LOGGER_NAME);
        EXPECT_EQ(dump_wire(census()),
                  R"({"success": false, "error": "Unexpected error: file record is not a map: 5"})");
        EXPECT_EQ(log.messages(spdlog::level::err),
                  Words{"Unexpected error during enumeration\nTypeError: file record is not a map: 5"});
        EXPECT_EQ(requests().size(), 3u);
    }
    {
        // The reply stream ends early: not a client error.
        listen();
        server->push(SocketBehaviour::tool_result({{"status", "ready"}}));
        // The second reply is cut off mid-frame. Its body {"result": {}} is 14 bytes, which the
        // resulting IncompleteReadError reports as the expected count.
        server->push(SocketBehaviour::close_after(R"({"result": {}})", 6));
        support::LogCapture log(CENSUS_LOGGER_NAME);
        EXPECT_EQ(
            dump_wire(census()),
            R"({"success": false, "error": "Unexpected error: Unexpected end of stream: 2 bytes read of 14 expected"})");
        EXPECT_EQ(log.messages(spdlog::level::err),
                  Words{"Unexpected error during enumeration\n"
                        "IncompleteReadError: Unexpected end of stream: 2 bytes read of 14 expected"});
    }
}

}  // namespace
}  // namespace norvane::codmap
