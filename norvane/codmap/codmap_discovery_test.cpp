/*
 * Exercises CodmapDiscovery from construction to transport choice. For the command line, a script
 * installed as the first "vantor-codmap" on PATH appends each run's arguments to calls.log in the
 * project folder and prints reply files from that folder; calls() reads and clears that log. For
 * the daemon, a SocketServer listens at the endpoint daemon_endpoint derives from the project path
 * (with USER pinned), answers with queued or computed behaviours, and keeps the requests it
 * received. Probe lifts the protected steps into reach, and LogCapture on LOGGER checks which
 * warnings the facade writes.
 */
#include "norvane/codmap/codmap_discovery.hpp"

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/support/log.hpp"
#include "norvane/testing/socket_server.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::codmap {
namespace {

namespace fs = std::filesystem;
using norvane::testing::ScopedEnv;
using norvane::testing::SocketBehaviour;
using norvane::testing::SocketServer;
using norvane::testing::TempDir;
using namespace std::chrono_literals;

// Logger name the facade writes to; LogCapture listens here for the invalid-mode, fallback and
// auto-resolution messages.
constexpr const char* LOGGER = "norvane.core.codmap_discovery";
// Expected error both when the program cannot be found on PATH and when the project folder cannot
// be entered as the working directory.
const std::string NOT_FOUND = "vantor-codmap not found. Install with: apt-get install vantor-codmap";

// Opens the facade's internal steps to the tests.
struct Probe : CodmapDiscovery {
    using CodmapDiscovery::CodmapDiscovery;
    using CodmapDiscovery::dispatch_query;
    using CodmapDiscovery::has_mcp_wire;
    using CodmapDiscovery::is_connection_error;
    using CodmapDiscovery::paginate_mcp_query;
    using CodmapDiscovery::paginate_query;
    using CodmapDiscovery::run_query;
    using CodmapDiscovery::should_use_mcp;
};

// Lets inputs and expected maps be written as JSON literals.
Value json(const char* text) { return Value::parse(text); }

// A stand-in "vantor-codmap" on a PATH of its own. Each run appends its arguments to calls.log in
// the working directory, as "[arg][arg]...", and prints page-<offset>.json when an --offset
// option is given, else reply.json; a missing page file fails with exit status 4.
const char* const RECORDING_TOOL = R"(#!/bin/sh
line=""
offset=""
prev=""
for a in "$@"; do
  line="$line[$a]"
  [ "$prev" = "--offset" ] && offset="$a"
  prev="$a"
done
printf '%s\n' "$line" >> calls.log
if [ -n "$offset" ]; then file="page-$offset.json"; else file="reply.json"; fi
if [ ! -f "$file" ]; then printf 'no page at %s\n' "$offset" >&2; exit 4; fi
cat "$file"
)";

// Each test gets a fresh temporary tree: a "project" folder used as the program's working
// directory and a "bin" folder put first on PATH.
class CliTest : public ::testing::Test {
protected:
    // Done in the body because it needs `dir`, which is constructed before the body runs.
    CliTest() { project = dir.mkdir("project"); }

    void install_tool(const std::string& script) {
        // Writes to bin/vantor-codmap, the name the facade runs, so this script shadows any other
        // copy on PATH.
        const fs::path file = dir.write("bin/vantor-codmap", script);
        // Replaces every permission bit with the owner's read, write and execute; without the
        // execute bit the run fails, as the refused case below relies on.
        fs::permissions(file, fs::perms::owner_all);
    }
    // Prepends the shebang so cases give only the shell commands.
    void tool_body(const std::string& body) { install_tool("#!/bin/sh\n" + body); }
    // Files go into the project folder because the script reads reply.json and page-N.json
    // relative to its working directory.
    void reply(const std::string& name, const std::string& content) { dir.write("project/" + name, content); }

    // The recorded command lines, one per run, and clears them.
    std::vector<std::string> calls() {
        // One entry per run, each "[arg][arg]..." as the script wrote it.
        std::vector<std::string> lines;
        // No log file means no run happened since the last call.
        if (!fs::exists(project / "calls.log")) return lines;
        std::istringstream in(dir.read("project/calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Deleting the log makes the next calls() report only later runs, so each case in a loop
        // is checked on its own.
        fs::remove(project / "calls.log");
        return lines;
    }

    // Declared before `path` so it is built first; the PATH value below reads its folder.
    TempDir dir;
    fs::path project;
    // Puts the test's bin first, then the system folders, and restores the old PATH when the
    // fixture ends.
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
};

// ---- construction -------------------------------------------------------------------------------

TEST(CodmapDiscovery, ConstructionNormalisesTheModeAndWarnsOnce) {
    // `given` is the mode passed in, `mode` the normalised one, `warnings` the exact log lines
    // expected.
    struct Case {
        std::string given;
        std::string mode;
        std::vector<std::string> warnings;
    };
    // Only the three exact lowercase spellings pass; "CLI" shows the check is case-sensitive and
    // "" shows an empty mode is replaced too, each with a single warning.
    const std::vector<Case> cases = {
        {"cli", "cli", {}},
        {"mcp", "mcp", {}},
        {"auto", "auto", {}},
        {"CLI", "cli", {"Invalid codmap_mode 'CLI', defaulting to 'cli'"}},
        {"", "cli", {"Invalid codmap_mode '', defaulting to 'cli'"}},
    };
    for (const auto& c : cases) {
        // A fresh capture per case so each case's warnings are counted alone.
        support::LogCapture capture(LOGGER);
        // The relative folder need not exist, since construction touches nothing.
        CodmapDiscovery discovery("relative/dir", 7, c.given);
        EXPECT_EQ(discovery.mode, c.mode) << c.given;
        // Before any query the transport in force equals the normalised mode, so "auto" stays
        // "auto" here.
        EXPECT_EQ(discovery.effective_mode(), c.mode) << c.given;
        EXPECT_EQ(capture.messages(), c.warnings) << c.given;
    }
}

// Checks the default arguments and the text form together.
TEST(CodmapDiscovery, DefaultsAndTextForm) {
    CodmapDiscovery discovery;
    // The default folder is the working directory at the time of construction.
    EXPECT_EQ(discovery.project_path, fs::current_path());
    std::ostringstream text;
    // The path is printed as given, relative and unresolved, with the default timeout 60 and mode
    // 'cli'.
    text << CodmapDiscovery("some/dir");
    EXPECT_EQ(text.str(), "CodmapDiscovery(project_path='some/dir', timeout=60, mode='cli')");
}

// ---- command-line transport ---------------------------------------------------------------------

TEST_F(CliTest, ArgumentVectorRules) {
    // reply.json holds "{}" so every run succeeds and only the recorded command line varies.
    install_tool(RECORDING_TOOL);
    reply("reply.json", "{}");
    struct Case {
        Value args;
        std::string line;
    };
    // Null and empty maps add nothing after the tool name. A null value drops its option
    // ("pattern"), while 0 and "" are still sent. Booleans become "true"/"false", and arrays are
    // joined by commas, so [] gives one empty argument. Underscores turn into hyphens with case
    // kept: "Mixed_Case__key" becomes "--Mixed-Case--key". Options follow the map's insertion
    // order, not sorted order.
    const std::vector<Case> cases = {
        {Value(), "[query][index-status]"},
        {Value::object(), "[query][index-status]"},
        {json(R"({"include_stats": true, "pattern": null, "limit": 0, "kinds": ["class", "method"], "path": ""})"),
         "[query][index-status][--include-stats][true][--limit][0][--kinds][class,method][--path][]"},
        {json(R"({"kinds": [], "include_private": false, "Mixed_Case__key": "two words"})"),
         "[query][index-status][--kinds][][--include-private][false][--Mixed-Case--key][two words]"},
    };
    // One facade serves all cases; calls() clears the log between them.
    Probe discovery(project);
    for (const auto& c : cases) {
        const Value result = discovery.run_query("index-status", c.args);
        EXPECT_TRUE(result["success"].get<bool>()) << result.dump();
        EXPECT_EQ(calls(), std::vector<std::string>{c.line}) << c.args.dump();
    }
}

TEST_F(CliTest, OutcomesBecomeResultMaps) {
    struct Case {
        std::string body;
        Value expected;
    };
    // Stdout is parsed as JSON and kept as "raw" with carriage returns turned into plain newlines.
    // Empty or cut JSON gives a parser message with position, e.g. column 7 (char 6) after
    // "{\"a\": ". A non-zero exit wins over parsing: trimmed stderr becomes the error, or "Command
    // failed with code N" when stderr is blank, and a signal appears as its negated number (-9).
    // Nesting past 1000 levels is refused. Invalid UTF-8 on either stream fails with no "raw".
    const std::vector<Case> cases = {
        {"printf '{\"a\": [1, \"x\"]}\\n'",
         {{"success", true}, {"data", {{"a", {1, "x"}}}}, {"raw", "{\"a\": [1, \"x\"]}\n"}}},
        {"printf ' [1,\\r\\n2]\\r\\n'", {{"success", true}, {"data", {1, 2}}, {"raw", " [1,\n2]\n"}}},
        {"printf 'warning only' >&2",
         {{"success", false},
          {"error", "Invalid JSON response: Expecting value: line 1 column 1 (char 0)"},
          {"raw", ""}}},
        {"printf '{\"a\": '",
         {{"success", false},
          {"error", "Invalid JSON response: Expecting value: line 1 column 7 (char 6)"},
          {"raw", "{\"a\": "}}},
        {"printf '{\"partial\": 1}'; printf '  \\n  index locked \\n\\n' >&2; exit 2",
         {{"success", false}, {"error", "index locked"}, {"raw", "{\"partial\": 1}"}}},
        {"printf out; printf ' \\n\\t' >&2; exit 3",
         {{"success", false}, {"error", "Command failed with code 3"}, {"raw", "out"}}},
        {"kill -9 $$", {{"success", false}, {"error", "Command failed with code -9"}, {"raw", ""}}},
        {"head -c 100000 /dev/zero | tr '\\0' '['",
         {{"success", false},
          {"error", "Invalid JSON response: Document nested deeper than 1000 levels: line 1 column 1001 (char 1000)"},
          {"raw", std::string(100000, '[')}}},
        {"printf '\"caf\\377\"'",
         {{"success", false}, {"error", "Command execution failed: standard output is not valid UTF-8"}}},
        {"printf '\\377' >&2; exit 1",
         {{"success", false}, {"error", "Command execution failed: standard error is not valid UTF-8"}}},
    };
    // The script body is rewritten per case; the same facade runs each one.
    Probe discovery(project);
    for (const auto& c : cases) {
        tool_body(c.body + "\n");
        EXPECT_EQ(discovery.run_query("index-status"), c.expected) << c.body;
    }
}

TEST_F(CliTest, MissingProgramOrFolderIsNotFound) {
    // No script has been installed yet, so the program cannot be found on this PATH.
    const Value not_found = {{"success", false}, {"error", NOT_FOUND}};
    EXPECT_EQ(Probe(project).run_query("index-status"), not_found);

    tool_body("printf '{}'\n");
    // With the program present, a project folder that does not exist gives the same not-found
    // error.
    EXPECT_EQ(Probe(project / "missing").run_query("index-status"), not_found);

    // A program that exists but may not run is another failure.
    fs::permissions(dir / "bin/vantor-codmap", fs::perms::owner_read | fs::perms::owner_write);
    // Dropping the execute bit makes the start itself fail, which is reported under the "Command
    // execution failed: " prefix.
    const Value refused = Probe(project).run_query("index-status");
    EXPECT_EQ(refused["error"].get<std::string>().rfind("Command execution failed: ", 0), 0u) << refused.dump();
    // No "raw", because the program never ran to an end.
    EXPECT_FALSE(refused.contains("raw"));
}

TEST_F(CliTest, RelativeProjectPathIsTakenFromTheWorkingDirectory) {
    install_tool(RECORDING_TOOL);
    reply("reply.json", "{\"here\": true}");
    // The temporary root becomes the working directory, so the relative "project" names the
    // project folder.
    norvane::testing::ScopedCwd cwd(dir.path());
    Probe discovery("project");
    // The path is stored as given, not made absolute.
    EXPECT_EQ(discovery.project_path, fs::path("project"));
    // The answer is reply.json's content, which is only found when the run happens inside the
    // project folder.
    EXPECT_EQ(discovery.run_query("index-status")["data"], json(R"({"here": true})"));
}

TEST_F(CliTest, TimeLimitKillsTheProgram) {
    // exec replaces the shell with sleep, so the one-second limit must stop the sleeping process;
    // the "{}" already printed is dropped.
    tool_body("printf '{}'\nexec sleep 30\n");
    Probe discovery(project, 1);
    // Goes through a public query; the time-out answer has neither "data" nor "raw".
    EXPECT_EQ(discovery.get_components(), (Value{{"success", false}, {"error", "Command timed out after 1s"}}));
}

// A pipe buffer holds far less than 8 MiB, so this only finishes if both streams are read while
// the program runs.
TEST_F(CliTest, FiftyMegabytesOfOutput) {
    // Standard error fills up first, then fifty megabytes reach standard output; the output is not
    // JSON, so the whole of it comes back under "raw".
    tool_body(
        "head -c 8388608 /dev/zero | tr '\\0' e >&2\n"
        "head -c 52428800 /dev/zero | tr '\\0' x\n");
    // Any tool name works; the script ignores its arguments.
    const Value result = Probe(project).run_query("get-file-imports");
    ASSERT_FALSE(result["success"].get<bool>());
    EXPECT_EQ(result["error"].get<std::string>().rfind("Invalid JSON response: ", 0), 0u) << result["error"];
    // Compared inside EXPECT_TRUE so a failure does not print fifty megabytes.
    EXPECT_TRUE(result["raw"] == std::string(52428800, 'x'));  // NOLINT(bugprone-string-constructor): 50 MiB
}

// ---- command-line paging ------------------------------------------------------------------------

std::string items_page(int count, const char* tail, int first = 0) {
    // Builds a page of consecutive numbers; items_page(2, ", \"has_more\": false", 5) gives
    // {"files": [5, 6], "has_more": false}.
    std::string text = "{\"files\": [";
    for (int i = 0; i < count; ++i) text += (i ? ", " : "") + std::to_string(first + i);
    return text + "]" + tail + "}";
}

// 0 to count-1, the items that pages starting at 0 add up to.
Value numbers(int count) {
    Value list = Value::array();
    for (int i = 0; i < count; ++i) list.push_back(i);
    return list;
}

// Shape of a finished paged query: all items under the result key, "total_count", and
// "fetched_count" as the number of items gathered.
Value paged(const Value& items, const Value& total_count) {
    return {{"success", true},
            {"data", {{"files", items}, {"total_count", total_count}, {"fetched_count", items.size()}}}};
}

// The script answers a run with --offset N from page-N.json.
TEST_F(CliTest, PagingAdvancesByItemsReceivedAndStops) {
    install_tool(RECORDING_TOOL);
    struct Case {
        std::string name;
        std::vector<std::pair<int, std::string>> pages;  // offset -> page text
        std::vector<std::string> offsets;                // offsets asked for, in order
        Value expected;
    };
    // Offsets advance by the items received, not by the limit: 5 items lead to offset 5, and a
    // short page of 3 still leads to offset 3 when "has_more" is true. Paging ends on a false
    // "has_more" (false, 0, absent), an empty page, or no "files" key at all, while a non-empty
    // text such as "yes" counts as true. "total_count" comes from the last page; when it lacks
    // one, the last page's item count is used (2, 1 or 0 in these cases), never the 99 given
    // earlier.
    const std::vector<Case> cases = {
        {"full page then last page",
         {{0, items_page(5, ", \"has_more\": true, \"total_count\": 99")},
          {5, items_page(2, ", \"has_more\": false, \"total_count\": 7", 5)}},
         {"0", "5"},
         paged(numbers(7), 7)},
        {"last page without total_count",
         {{0, items_page(5, ", \"has_more\": true, \"total_count\": 99")}, {5, items_page(2, "", 5)}},
         {"0", "5"},
         paged(numbers(7), 2)},
        {"short page with more to come",
         {{0, items_page(3, ", \"has_more\": true")}, {3, items_page(1, ", \"has_more\": 0", 3)}},
         {"0", "3"},
         paged(numbers(4), 1)},
        {"has_more true but empty", {{0, items_page(0, ", \"has_more\": true")}}, {"0"}, paged(Value::array(), 0)},
        {"has_more a non-empty text",
         {{0, items_page(2, ", \"has_more\": \"yes\"")}, {2, items_page(0, "")}},
         {"0", "2"},
         paged(numbers(2), 0)},
        {"no files key", {{0, "{\"has_more\": true, \"total_count\": 3}"}}, {"0"}, paged(Value::array(), 3)},
    };
    Probe discovery(project);
    for (const auto& c : cases) {
        // Empties the project folder, including calls.log and the previous case's pages.
        for (const auto& entry : fs::directory_iterator(project)) fs::remove(entry.path());
        for (const auto& [offset, text] : c.pages) reply("page-" + std::to_string(offset) + ".json", text);
        // Page size 5, with items read from "files".
        EXPECT_EQ(discovery.paginate_query("list-files", Value(), 5, "files"), c.expected) << c.name;
        std::vector<std::string> expected_calls;
        for (const auto& offset : c.offsets)
            expected_calls.push_back("[query][list-files][--limit][5][--offset][" + offset + "]");
        EXPECT_EQ(calls(), expected_calls) << c.name;
    }
}

TEST_F(CliTest, PagingStopsSilentlyAfterTwentyPages) {
    install_tool(RECORDING_TOOL);
    // Writes 22 pages of 3 items each, at offsets 0 to 63, each claiming more to come.
    for (int page = 0; page <= 21; ++page)
        reply("page-" + std::to_string(page * 3) + ".json",
              items_page(3, ", \"has_more\": true, \"total_count\": 1000", page * 3));
    support::LogCapture capture(LOGGER);
    // Only 20 pages are read: 20 x 3 = 60 items, with total_count 1000 taken from the 20th page.
    EXPECT_EQ(Probe(project).paginate_query("list-files", Value(), 3, "files"), paged(numbers(60), 1000));
    EXPECT_EQ(calls().size(), 20u);
    // Reaching the page cap logs nothing.
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(CliTest, FailedPageIsAnsweredUnchanged) {
    install_tool(RECORDING_TOOL);
    // Five items with more to come lead to a request at offset 5, which has no file, so the script
    // exits 4 with "no page at 5".
    reply("page-0.json", items_page(5, ", \"has_more\": true"));
    // The failed page's map is the whole answer, "raw" included; the five items already read are
    // dropped.
    EXPECT_EQ(Probe(project).paginate_query("list-files", Value(), 5, "files"),
              (Value{{"success", false}, {"error", "no page at 5"}, {"raw", ""}}));
}

TEST_F(CliTest, PagingOverwritesCallerLimitAndOffsetInPlace) {
    install_tool(RECORDING_TOOL);
    reply("page-0.json", items_page(2, ", \"has_more\": true"));
    reply("page-2.json", items_page(1, "", 2));
    // The caller's map already holds "offset" and "limit", around "query".
    const Value args = json(R"({"offset": 9, "query": "%", "limit": 7})");
    const Value result = Probe(project).paginate_query("search-symbols", args, 2, "files");
    EXPECT_EQ(result, paged(numbers(3), 1));
    // Both keys keep their places, first and last, with values replaced: page size 2 instead of 7,
    // offsets 0 and 2 instead of 9.
    EXPECT_EQ(calls(), (std::vector<std::string>{"[query][search-symbols][--offset][0][--query][%][--limit][2]",
                                                 "[query][search-symbols][--offset][2][--query][%][--limit][2]"}));
    // The caller's map is unchanged, so paging works on its own copy.
    EXPECT_EQ(args, json(R"({"offset": 9, "query": "%", "limit": 7})"));
}

TEST_F(CliTest, PageOfTheWrongShapeIsAFailure) {
    install_tool(RECORDING_TOOL);
    Probe discovery(project);
    // A top-level array is rejected with no "raw".
    reply("page-0.json", "[1, 2]");
    EXPECT_EQ(discovery.paginate_query("list-files", Value(), 5, "files"),
              (Value{{"success", false}, {"error", "Invalid page response: the answer is not a JSON object"}}));
    // An explicit null under the result key is an error, unlike an absent key, which counts as an
    // empty page.
    reply("page-0.json", "{\"files\": null, \"has_more\": true}");
    EXPECT_EQ(discovery.paginate_query("list-files", Value(), 5, "files"),
              (Value{{"success", false}, {"error", "Invalid page response: 'files' is not a list"}}));
}

// ---- queries through the command line -----------------------------------------------------------

TEST_F(CliTest, QueriesSendTheirArgumentsInOrder) {
    // reply.json answers the unpaged queries.
    install_tool(RECORDING_TOOL);
    reply("reply.json", "{\"answer\": 1}");
    // An empty page, with no "files" or "symbols" key, ends every paged query after one run.
    reply("page-0.json", "{}");
    using Query = std::function<Value(CodmapDiscovery&)>;
    struct Case {
        Query query;
        std::string line;
    };
    // Captured by reference in the get_file_symbols case.
    const std::vector<std::string> function_class = {"function", "class"};
    // Each query's fixed option order is recorded, with null and empty optional values left out:
    // the "" pattern, the "" kind and the empty kinds list send nothing. That differs from raw
    // argument maps, where "" and [] are sent. include_stats, include_private, is_regex and
    // source_only are always sent. Paged queries end with --limit and --offset 0, while
    // get_file_symbols, analyze_impact, get_type_hierarchy and the other unpaged ones carry
    // neither.
    const std::vector<Case> cases = {
        {[](auto& d) { return d.list_files(); }, "[list-files][--include-stats][true][--limit][500][--offset][0]"},
        {[](auto& d) { return d.list_files("", std::nullopt, "core", false, 10); },
         "[list-files][--include-stats][false][--component][core][--limit][10][--offset][0]"},
        {[](auto& d) { return d.list_files("**/*.json", "src/"); },
         "[list-files][--include-stats][true][--pattern][**/*.json][--path][src/][--limit][500][--offset][0]"},
        {[](auto& d) { return d.search_symbols("%", "class"); },
         "[search-symbols][--query][%][--kind][class][--limit][500][--offset][0]"},
        {[](auto& d) { return d.search_symbols("Foo", ""); },
         "[search-symbols][--query][Foo][--limit][500][--offset][0]"},
        {[&](auto& d) { return d.get_file_symbols("a.py", function_class); },
         "[get-file-symbols][--path][a.py][--include-private][true][--kinds][function,class]"},
        {[](auto& d) { return d.get_file_symbols("a.py", std::vector<std::string>{}, false); },
         "[get-file-symbols][--path][a.py][--include-private][false]"},
        {[](auto& d) { return d.get_components(); }, "[get-components]"},
        {[](auto& d) { return d.get_dependencies(); }, "[get-dependencies]"},
        {[](auto& d) { return d.get_dependencies("api"); }, "[get-dependencies][--component][api]"},
        {[](auto& d) { return d.get_api_endpoints(); }, "[get-api-endpoints][--limit][200][--offset][0]"},
        {[](auto& d) { return d.get_api_endpoints("rest", 5); },
         "[get-api-endpoints][--kind][rest][--limit][5][--offset][0]"},
        {[](auto& d) { return d.get_callers("a.b"); },
         "[get-callers][--fqn][a.b][--depth][2][--limit][100][--offset][0]"},
        {[](auto& d) { return d.get_references("a.b"); }, "[get-references][--fqn][a.b][--limit][100][--offset][0]"},
        {[](auto& d) { return d.analyze_impact("a.b"); },
         "[analyze-impact][--fqn][a.b][--depth][3][--include-tests][true]"},
        {[](auto& d) { return d.get_type_hierarchy("a.B"); },
         "[get-type-hierarchy][--fqn][a.B][--direction][both][--depth][5]"},
        {[](auto& d) { return d.get_tests_for("src/a.py"); },
         "[get-tests-for][--path][src/a.py][--include-indirect][true]"},
        {[](auto& d) { return d.get_code_for_test("tests/t.py"); }, "[get-code-for-test][--path][tests/t.py]"},
        {[](auto& d) { return d.find_circular_dependencies(); }, "[find-circular-dependencies][--level][component]"},
        {[](auto& d) { return d.get_dead_code(); }, "[get-dead-code][--limit][200][--offset][0]"},
        {[](auto& d) { return d.get_dead_code("core"); },
         "[get-dead-code][--component][core][--limit][200][--offset][0]"},
        {[](auto& d) { return d.get_hotspots(); },
         "[get-hotspots][--since][30d][--group-by][file][--limit][50][--offset][0]"},
        {[](auto& d) { return d.search_code("TODO"); },
         "[search-code][--query][TODO][--is-regex][false][--source-only][true][--limit][100][--offset][0]"},
        {[](auto& d) { return d.search_code("a+", true, "*.py", false, 9); },
         "[search-code][--query][a+][--is-regex][true][--source-only][false][--file-pattern][*.py][--limit][9]"
         "[--offset][0]"},
        {[](auto& d) {
             return d.get_related_files("a.py", std::vector<std::string>{"test", "config"});
         },
         "[get-related-files][--path][a.py][--relationship-types][test,config]"},
        {[](auto& d) { return d.get_file_imports("a.py"); }, "[get-file-imports][--path][a.py]"},
    };
    // Only public methods are used, in the default mode "cli".
    CodmapDiscovery discovery(project);
    for (const auto& c : cases) {
        const Value result = c.query(discovery);
        EXPECT_TRUE(result["success"].get<bool>()) << c.line << " " << result.dump();
        // Exactly one run per query, because the single page is empty.
        EXPECT_EQ(calls(), std::vector<std::string>{"[query]" + c.line});
    }
    // An unpaged query passes the program's output on with "raw", unlike the rebuilt map of a
    // paged one.
    EXPECT_EQ(discovery.get_components(),
              json(R"({"success": true, "data": {"answer": 1}, "raw": "{\"answer\": 1}"})"));
}

TEST_F(CliTest, CheckAvailabilityReadsTheStatus) {
    install_tool(RECORDING_TOOL);
    struct Case {
        std::string status;
        Value expected;
    };
    // Builds a successful availability map; "mode" is the transport in force.
    const auto ok = [](bool ready, Value status, Value files, Value symbols) {
        return Value{{"success", true},        {"available", true},          {"ready", ready}, {"status", status},
                     {"files_indexed", files}, {"symbols_indexed", symbols}, {"mode", "cli"}};
    };
    // "ready" is true only when the status is "ready" and files_indexed is a number above zero: 0
    // and the text "12" both give false. Counts are copied as found, including the text "12".
    // Absent fields default to "unknown" and 0, and extra fields such as "health" are not copied.
    const std::vector<Case> cases = {
        {R"({"status": "ready", "files_indexed": 12, "symbols_indexed": 340, "health": "ok"})",
         ok(true, "ready", 12, 340)},
        {R"({"status": "ready", "files_indexed": 0, "symbols_indexed": 5})", ok(false, "ready", 0, 5)},
        {R"({"status": "indexing", "files_indexed": 12, "symbols_indexed": 340})", ok(false, "indexing", 12, 340)},
        {R"({"status": "ready", "files_indexed": "12"})", ok(false, "ready", "12", 0)},
        {"{}", ok(false, "unknown", 0, 0)},
    };
    CodmapDiscovery discovery(project);
    for (const auto& c : cases) {
        reply("reply.json", c.status);
        EXPECT_EQ(discovery.check_availability(), c.expected) << c.status;
        // Each check is one index-status run with no options.
        EXPECT_EQ(calls(), std::vector<std::string>{"[query][index-status]"});
    }

    // With the program gone the check fails: "available" and "ready" are false, and there are no
    // status or count fields.
    fs::remove(dir / "bin/vantor-codmap");
    EXPECT_EQ(
        discovery.check_availability(),
        (Value{{"success", false}, {"available", false}, {"ready", false}, {"mode", "cli"}, {"error", NOT_FOUND}}));
}

TEST_F(CliTest, CliModeNeverCreatesADaemonClient) {
    install_tool(RECORDING_TOOL);
    reply("reply.json", "{\"status\": \"ready\"}");
    Probe discovery(project);
    // In mode "cli" the decision needs no probe.
    EXPECT_FALSE(discovery.should_use_mcp());
    EXPECT_EQ(discovery.get_index_status()["data"], json(R"({"status": "ready"})"));
    // Neither the decision nor the status query creates the daemon client.
    EXPECT_FALSE(discovery.has_mcp_wire());
}

// ---- daemon transport ---------------------------------------------------------------------------

// The connection phrases match anywhere, in any case; the client's time-out text and the text for
// a platform without Unix-domain sockets are not connection errors.
TEST(CodmapDiscovery, ConnectionErrorPhrases) {
    // These cases show matches anywhere in any case on phrases such as "cannot connect",
    // "connection refused", "daemon not running", "connect failed", "socket error", "connection
    // error", "timeout" and "no such file or directory". "timed out" is not among them, so the
    // client's time-out text stays a plain failure.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Cannot connect to vantor-codmap daemon at /tmp/x.sock: [Errno 2] No such file or directory", true},
        {"MCP error: CONNECTION REFUSED", true},
        {"Tool error: daemon not running", true},
        {"MCP call failed: Connect Failed", true},
        {"socket error 5", true},
        {"Connection error", true},
        {"Tool error: index Timeout while loading", true},
        {"no such file or directory", true},
        {"cannot connect", true},
        {"Connection to vantor-codmap daemon timed out at /tmp/x.sock", false},
        {"Unix sockets not supported on this platform. Expected TCP connection for Windows.", false},
        {"Tool error: symbol a.b does not exist", false},
        {"", false},
    };
    // Static, so it is called on the class with no facade.
    for (const auto& [text, expected] : cases) EXPECT_EQ(Probe::is_connection_error(text), expected) << text;
}

// A JSON-RPC reply whose tool result is one text item flagged isError; the facade reports it as
// "Tool error: <text>".
Value tool_error(const std::string& text) {
    return {{"jsonrpc", "2.0"},
            {"id", 1},
            {"result", {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}}}};
}

// The daemon of the test project listens at the endpoint derived from the project path and USER.
class DiscoveryDaemonTest : public CliTest {
protected:
    // Command-line answers that name their source, so a fallback's result can be told apart from a
    // daemon reply.
    DiscoveryDaemonTest() {
        install_tool(RECORDING_TOOL);
        reply("reply.json", "{\"from\": \"cli\"}");
        reply("page-0.json", "{\"files\": [\"cli.txt\"]}");
        // The error_code form makes removing a socket file that is not there a no-op instead of a
        // throw.
        std::error_code ignored;
        fs::remove(endpoint, ignored);
    }
    ~DiscoveryDaemonTest() override {
        // Stops the server before removing its socket file.
        server.reset();
        std::error_code ignored;
        fs::remove(endpoint, ignored);
    }

    SocketServer& start_server() {
        // Replaces any earlier server, which closes as the pointer is reset.
        server = std::make_unique<SocketServer>(endpoint);
        return *server;
    }

    // Tool names and "arguments" of the requests the daemon received.
    std::vector<std::string> tools_called() const {
        std::vector<std::string> names;
        // Reads the JSON-RPC "params.name" of every request received, in order.
        for (const auto& request : server->request_values()) names.push_back(request["params"]["name"]);
        return names;
    }
    std::vector<Value> arguments_sent() const {
        std::vector<Value> arguments;
        // The "arguments" objects the facade sent, in request order.
        for (const auto& request : server->request_values()) arguments.push_back(request["params"]["arguments"]);
        return arguments;
    }

    // Declared before `endpoint`, so the endpoint is derived with this USER; `project` is ready
    // because the base fixture is fully built first.
    ScopedEnv user{"USER", "norvane-discovery-test"};
    std::string endpoint = daemon_endpoint(project);
    std::unique_ptr<SocketServer> server;
    // What an unpaged query answers after falling back: reply.json's data with "raw".
    const Value cli_reply = {{"success", true}, {"data", {{"from", "cli"}}}, {"raw", "{\"from\": \"cli\"}"}};
};

TEST_F(DiscoveryDaemonTest, ReplyOutcomesBecomeResultMaps) {
    struct Case {
        std::string name;
        SocketBehaviour behaviour;
        Value expected;
    };
    // A full reply used to cut the connection after two bytes of the four-byte length header,
    // giving IncompleteReadError(2, 4).
    const std::string body = R"({"jsonrpc": "2.0", "id": 1, "result": {}})";
    // Payloads come back as "data" without "raw". A JSON-RPC error object is printed in a Python
    // dict style. Short reads show up under "MCP call failed: ", including a 0xFFFFFFFF-byte
    // length followed by closing, which reads 0 of that many bytes. None of these names a
    // connection problem, so none switches transport.
    const std::vector<Case> cases = {
        {"payload",
         SocketBehaviour::tool_result({{"components", {"api", "core"}}}),
         {{"success", true}, {"data", {{"components", {"api", "core"}}}}}},
        {"json-rpc error",
         SocketBehaviour::json(
             {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}),
         {{"success", false}, {"error", "MCP error: {'code': -32601, 'message': 'Method not found'}"}}},
        {"isError",
         SocketBehaviour::json(tool_error("no such component")),
         {{"success", false}, {"error", "Tool error: no such component"}}},
        {"closed after two header bytes",
         SocketBehaviour::close_after(body, 2),
         {{"success", false}, {"error", std::string("MCP call failed: ") + IncompleteReadError(2, 4).what()}}},
        {"4 GB announced, then closed",
         SocketBehaviour::huge_length(),
         {{"success", false},
          {"error", std::string("MCP call failed: ") + IncompleteReadError(0, 0xFFFFFFFFu).what()}}},
    };
    SocketServer& daemon = start_server();
    // Mode "mcp" is used directly, with no probe.
    Probe discovery(project, DEFAULT_TIMEOUT, "mcp");
    for (const auto& c : cases) {
        daemon.push(c.behaviour);
        EXPECT_EQ(discovery.dispatch_query("get-components", "get_components"), c.expected) << c.name;
        EXPECT_EQ(discovery.effective_mode(), "mcp") << c.name;
    }
    // A call with no arguments still sends an empty "arguments" object.
    EXPECT_EQ(arguments_sent(), std::vector<Value>(cases.size(), Value::object()));
    // No command-line run happened.
    EXPECT_TRUE(calls().empty());
}

TEST_F(DiscoveryDaemonTest, UndecodablePayloadIsAFailureWithoutFallback) {
    SocketServer& daemon = start_server();
    daemon.push(
        SocketBehaviour::frame("{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"content\": "
                               "[{\"type\": \"text\", \"text\": \"not json\"}]}}"));
    Probe discovery(project, DEFAULT_TIMEOUT, "mcp");
    const Value result = discovery.dispatch_query("get-components", "get_components");
    EXPECT_FALSE(result["success"].get<bool>());
    // Failing to decode the payload is a call failure, not a connection error, so the facade stays
    // on the daemon.
    EXPECT_EQ(result["error"].get<std::string>().rfind("MCP call failed: ", 0), 0u) << result["error"];
    EXPECT_EQ(discovery.effective_mode(), "mcp");
}

TEST_F(DiscoveryDaemonTest, QueriesSendTheirArgumentMaps) {
    using Query = std::function<Value(CodmapDiscovery&)>;
    struct Case {
        Query query;
        std::string tool;
        Value arguments;
    };
    // The daemon gets the same values and order as the command line, as an object, under
    // underscore tool names. Null and empty optional values are left out ("" pattern), and paged
    // queries carry "limit" and "offset" 0 on their first request.
    const std::vector<Case> cases = {
        {[](auto& d) { return d.list_files(); }, "list_files",
         json(R"({"include_stats": true, "limit": 500, "offset": 0})")},
        {[](auto& d) { return d.list_files("", std::nullopt, "core"); }, "list_files",
         json(R"({"include_stats": true, "component": "core", "limit": 500, "offset": 0})")},
        {[](auto& d) { return d.search_symbols("%", "class"); }, "search_symbols",
         json(R"({"query": "%", "kind": "class", "limit": 500, "offset": 0})")},
        {[](auto& d) { return d.get_dead_code(); }, "get_dead_code", json(R"({"limit": 200, "offset": 0})")},
        {[](auto& d) { return d.search_code("TODO"); }, "search_code",
         json(R"({"query": "TODO", "is_regex": false, "source_only": true, "limit": 100, "offset": 0})")},
        {[](auto& d) { return d.get_dependencies(); }, "get_dependencies", Value::object()},
        {[](auto& d) { return d.get_dependencies("api"); }, "get_dependencies", json(R"({"component": "api"})")},
        {[](auto& d) {
             return d.get_file_symbols("a.py", std::vector<std::string>{"function", "class"});
         },
         "get_file_symbols", json(R"({"path": "a.py", "include_private": true, "kinds": ["function", "class"]})")},
        {[](auto& d) { return d.get_callers("a.b"); }, "get_callers",
         json(R"({"fqn": "a.b", "depth": 2, "limit": 100, "offset": 0})")},
    };
    SocketServer& daemon = start_server();
    // Every request gets an empty object, so paged queries end after one page with no items.
    daemon.set_handler([](const std::string&) { return SocketBehaviour::tool_result(Value::object()); });
    CodmapDiscovery discovery(project, DEFAULT_TIMEOUT, "mcp");
    for (const auto& c : cases) {
        EXPECT_TRUE(c.query(discovery)["success"].get<bool>()) << c.tool;
        // The latest request is the one the query just sent.
        const Value request = daemon.request_values().back();
        EXPECT_EQ(request["params"]["name"], c.tool);
        EXPECT_EQ(request["params"]["arguments"], c.arguments) << c.tool;
    }
}

// Serves "list_files" pages of `limit` numbered items from `pages` (offset -> item count and
// "has_more"), failing with a tool error at an offset that has no page.
SocketServer::Handler page_server(std::map<int, std::pair<int, bool>> pages, int total_count) {
    // Items start at the requested offset, so pages 0, 5 and 10 joined give numbers(12).
    return [pages = std::move(pages), total_count](const std::string& body) {
        const int offset = Value::parse(body)["params"]["arguments"]["offset"];
        const auto page = pages.find(offset);
        // "page lost" is not a connection phrase, so the failure is final.
        if (page == pages.end()) return SocketBehaviour::json(tool_error("page lost"));
        Value payload = {{"files", Value::array()}, {"has_more", page->second.second}, {"total_count", total_count}};
        for (int i = 0; i < page->second.first; ++i) payload["files"].push_back(offset + i);
        return SocketBehaviour::tool_result(payload);
    };
}

TEST_F(DiscoveryDaemonTest, PagingThroughTheDaemon) {
    SocketServer& daemon = start_server();
    Probe discovery(project, DEFAULT_TIMEOUT, "mcp");

    // Pages of 5, 5 and 2 items, the last with no more to come.
    daemon.set_handler(page_server({{0, {5, true}}, {5, {5, true}}, {10, {2, false}}}, 12));
    EXPECT_EQ(discovery.paginate_mcp_query("list_files", Value(), 5, "files"), paged(numbers(12), 12));
    const auto offsets = [&] {
        std::vector<int> seen;
        for (const auto& arguments : arguments_sent()) seen.push_back(arguments["offset"]);
        return seen;
    };
    // The offset grows by the items received.
    EXPECT_EQ(offsets(), (std::vector<int>{0, 5, 10}));

    // A daemon that always has more: exactly twenty requests, and the cut is silent.
    std::map<int, std::pair<int, bool>> endless;
    // 21 pages exist at offsets 0 to 100, but the cap stops after 20: 100 items.
    for (int offset = 0; offset <= 100; offset += 5) endless[offset] = {5, true};
    daemon.set_handler(page_server(endless, 500));
    EXPECT_EQ(discovery.paginate_mcp_query("list_files", Value(), 5, "files"), paged(numbers(100), 500));
    // One connection per request: three from the first run plus twenty.
    EXPECT_EQ(daemon.connections(), 3u + 20u);

    // A failure on the third page is the answer; the items of the first two are dropped.
    daemon.set_handler(page_server({{0, {5, true}}, {5, {5, true}}}, 12));
    EXPECT_EQ(discovery.paginate_mcp_query("list_files", Value(), 5, "files"),
              (Value{{"success", false}, {"error", "Tool error: page lost"}}));

    // A caller's "limit" keeps its place and takes the page size; the caller's map is untouched.
    daemon.set_handler(page_server({{0, {1, false}}}, 1));
    const Value args = json(R"({"limit": 7, "query": "%"})");
    EXPECT_EQ(discovery.paginate_mcp_query("search_symbols", args, 5, "files"), paged(numbers(1), 1));
    // "limit" keeps its first place with the page size 5, and "offset" is appended because the
    // caller's map had none.
    EXPECT_EQ(arguments_sent().back(), json(R"({"limit": 5, "query": "%", "offset": 0})"));
    EXPECT_EQ(args, json(R"({"limit": 7, "query": "%"})"));
    EXPECT_EQ(discovery.effective_mode(), "mcp");
}

TEST_F(DiscoveryDaemonTest, ConnectionErrorInAPagedQueryRerunsItOnTheCommandLine) {
    SocketServer& daemon = start_server();
    daemon.set_handler([](const std::string& body) {
        const int offset = Value::parse(body)["params"]["arguments"]["offset"];
        // The first page says more is coming; the request at offset 500 fails with a phrase that
        // counts as a connection error.
        if (offset > 0) return SocketBehaviour::json(tool_error("socket error while reading the index"));
        return SocketBehaviour::tool_result({{"files", {"daemon.txt"}}, {"has_more", true}});
    });
    support::LogCapture capture(LOGGER);
    CodmapDiscovery discovery(project, DEFAULT_TIMEOUT, "mcp");
    // The whole query reruns on the command line from offset 0, and the daemon's "daemon.txt" is
    // dropped; the answer has page-0.json's single item.
    EXPECT_EQ(discovery.list_files(), paged(Value{"cli.txt"}, 1));
    EXPECT_EQ(calls(),
              std::vector<std::string>{"[query][list-files][--include-stats][true][--limit][500][--offset][0]"});
    // Exactly one warning names the daemon's failure text.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"MCP daemon unavailable, falling back to CLI mode: "
                                                           "Tool error: socket error while reading the index"});
    EXPECT_EQ(discovery.effective_mode(), "cli");
}

TEST_F(DiscoveryDaemonTest, ToolErrorsFallBackOnlyWhenTheyNameAConnectionProblem) {
    struct Case {
        std::string text;
        bool falls_back;
    };
    const std::vector<Case> cases = {
        {"symbol a.b does not exist", false},
        {"index TIMEOUT while loading", true},
        {"Connection Refused by the indexer", true},
    };
    SocketServer& daemon = start_server();
    // A new facade per case, so a fallback in one case does not carry into the next.
    for (const auto& c : cases) {
        daemon.push(SocketBehaviour::json(tool_error(c.text)));
        support::LogCapture capture(LOGGER);
        CodmapDiscovery discovery(project, DEFAULT_TIMEOUT, "mcp");
        const Value result = discovery.get_components();
        if (c.falls_back) {
            EXPECT_EQ(result, cli_reply) << c.text;
            EXPECT_EQ(
                capture.messages(spdlog::level::warn),
                std::vector<std::string>{"MCP daemon unavailable, falling back to CLI mode: Tool error: " + c.text});
            EXPECT_EQ(discovery.effective_mode(), "cli");
            EXPECT_EQ(calls(), std::vector<std::string>{"[query][get-components]"});
        } else {
            // A plain tool error is passed on as is, with no warning and no command-line run.
            EXPECT_EQ(result, (Value{{"success", false}, {"error", "Tool error: " + c.text}})) << c.text;
            EXPECT_TRUE(capture.messages().empty());
            EXPECT_EQ(discovery.effective_mode(), "mcp");
            EXPECT_TRUE(calls().empty());
        }
    }
}

TEST_F(DiscoveryDaemonTest, TimedOutDaemonIsReportedAndTriedAgain) {
    SocketServer& daemon = start_server();
    daemon.push(SocketBehaviour::never_answer());
    daemon.push(SocketBehaviour::never_answer());
    support::LogCapture capture(LOGGER);
    // Both client time-outs are 200 ms, so the unanswered requests end quickly.
    CodmapDiscovery discovery(project, DEFAULT_TIMEOUT, "mcp", {200ms, 200ms});
    const Value timed_out = {{"success", false},
                             {"error", "Connection to vantor-codmap daemon timed out at " + endpoint}};
    EXPECT_EQ(discovery.get_components(), timed_out);
    EXPECT_EQ(discovery.effective_mode(), "mcp");
    // The second query tries the daemon again: two connections in all.
    EXPECT_EQ(discovery.get_components(), timed_out);
    EXPECT_EQ(daemon.connections(), 2u);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(DiscoveryDaemonTest, McpModeWithoutADaemonFallsBackForGood) {
    // The client's own error texts for no socket file (ENOENT) and a socket file nobody accepts on
    // (ECONNREFUSED).
    const std::string missing =
        mcp_wire::detail::connection_error(endpoint, asio::error_code(ENOENT, asio::system_category())).what();
    const std::string refused =
        mcp_wire::detail::connection_error(endpoint, asio::error_code(ECONNREFUSED, asio::system_category())).what();
    for (const bool refusing_socket : {false, true}) {
        SCOPED_TRACE(refusing_socket ? "refusing socket" : "no socket");
        // Leaves a socket file at the endpoint that refuses connections.
        if (refusing_socket) norvane::testing::make_refusing_socket(endpoint);
        const std::string daemon_error = refusing_socket ? refused : missing;
        support::LogCapture capture(LOGGER);
        CodmapDiscovery discovery(project, DEFAULT_TIMEOUT, "mcp");

        // The status check reports the daemon's failure and does not fall back.
        EXPECT_EQ(
            discovery.check_availability(),
            (Value{
                {"success", false}, {"available", false}, {"ready", false}, {"mode", "mcp"}, {"error", daemon_error}}));
        EXPECT_EQ(discovery.effective_mode(), "mcp");
        EXPECT_TRUE(capture.messages().empty());

        // The first query falls back, logs once and switches to "cli" for good.
        EXPECT_EQ(discovery.get_components(), cli_reply);
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"MCP daemon unavailable, falling back to CLI mode: " + daemon_error});
        EXPECT_EQ(discovery.effective_mode(), "cli");
        EXPECT_EQ(calls(), std::vector<std::string>{"[query][get-components]"});

        // A daemon that comes up later is not asked again.
        SocketServer& daemon = start_server();
        // A daemon started later at the same endpoint is never contacted, and the status check now
        // reports "cli".
        EXPECT_EQ(discovery.get_components(), cli_reply);
        EXPECT_EQ(discovery.check_availability()["mode"], "cli");
        EXPECT_EQ(daemon.connections(), 0u);
        // Stops the server and clears the log before the next round.
        server.reset();
        calls();
    }
}

// With the working directory gone, a relative project path has no daemon endpoint: the client
// cannot be created. Paged or not, the query answers a result map (here, after the fallback, the
// command line's) instead of throwing.
TEST_F(CliTest, DaemonClientThatCannotBeCreatedFailsTheQuery) {
    install_tool(RECORDING_TOOL);
    // Entering a folder and then deleting it leaves no working directory to resolve the relative
    // "project" against.
    const fs::path gone = dir.mkdir("gone");
    norvane::testing::ScopedCwd cwd(gone);
    fs::remove(gone);
    using Query = std::function<Value(CodmapDiscovery&)>;
    for (const Query& query :
         {Query([](auto& d) { return d.get_components(); }), Query([](auto& d) { return d.list_files(); })}) {
        support::LogCapture capture(LOGGER);
        // Mode "mcp" makes the query try to create the daemon client, which cannot be built here.
        CodmapDiscovery discovery("project", DEFAULT_TIMEOUT, "mcp");
        Value result;
        ASSERT_NO_THROW(result = query(discovery));
        // After falling back, the command line cannot enter the relative folder either, so the
        // answer is the not-found map.
        EXPECT_EQ(result, (Value{{"success", false}, {"error", NOT_FOUND}}));
        // A failed client creation switches the facade to the command line just as a connection
        // error does.
        EXPECT_EQ(discovery.effective_mode(), "cli");
    }
}

TEST_F(DiscoveryDaemonTest, AutoModeWithoutADaemonResolvesToCliOnce) {
    support::LogCapture capture(LOGGER);
    Probe discovery(project, DEFAULT_TIMEOUT, "auto");
    // Undecided until the first query.
    EXPECT_EQ(discovery.effective_mode(), "auto");
    EXPECT_EQ(discovery.get_components(), cli_reply);
    EXPECT_EQ(discovery.effective_mode(), "cli");
    // The probe created the client, and it is kept although the command line is used.
    EXPECT_TRUE(discovery.has_mcp_wire());
    // The decision is logged once.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Auto mode resolved to: cli"});

    SocketServer& daemon = start_server();
    // A daemon that appears after the decision gets no connections and adds no log line.
    EXPECT_EQ(discovery.get_components(), cli_reply);
    EXPECT_EQ(daemon.connections(), 0u);
    EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(DiscoveryDaemonTest, AutoModeWithADaemonProbesOnceAndStaysOnIt) {
    SocketServer& daemon = start_server();
    daemon.set_handler([](const std::string& body) {
        if (Value::parse(body)["params"]["name"] == "index_status")
            return SocketBehaviour::tool_result({{"status", "ready"}, {"files_indexed", 3}, {"symbols_indexed", 9}});
        return SocketBehaviour::tool_result({{"components", {"core"}}});
    });
    support::LogCapture capture(LOGGER);
    Probe discovery(project, DEFAULT_TIMEOUT, "auto");
    // The auto probe sends one index_status and the availability check sends its own, hence the
    // two index_status requests below; files_indexed 3 makes "ready" true.
    EXPECT_EQ(discovery.check_availability(), (Value{{"success", true},
                                                     {"available", true},
                                                     {"ready", true},
                                                     {"status", "ready"},
                                                     {"files_indexed", 3},
                                                     {"symbols_indexed", 9},
                                                     {"mode", "mcp"}}));
    EXPECT_TRUE(discovery.has_mcp_wire());
    // Daemon answers carry no "raw".
    EXPECT_EQ(discovery.get_components(), json(R"({"success": true, "data": {"components": ["core"]}})"));
    EXPECT_EQ(tools_called(), (std::vector<std::string>{"index_status", "index_status", "get_components"}));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Auto mode resolved to: mcp"});
    // Nothing ran on the command line.
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace norvane::codmap
