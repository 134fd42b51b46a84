/*
 * Exercises the repository scans end to end by putting a shell script named like the index tool
 * first on PATH; it answers each run from a tab-separated reply table in the project folder and
 * logs the run's arguments. Each test scripts replies, runs a scan, then compares the returned
 * map, the exact text of the JSON file written and the logged command lines. ScanTest owns the
 * temporary folder, the reply table and the log. DaemonScanTest answers tool calls from a socket
 * server at the project's daemon endpoint instead. DeepDiveTest pre-scripts per-file and
 * per-symbol replies to check merging, locking and unreadable stored data.
 */
#include "norvane/codmap/codmap_scans.hpp"

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"
#include "norvane/support/log.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/socket_server.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::codmap {
namespace {

namespace fs = std::filesystem;
using norvane::testing::ScopedCwd;
using norvane::testing::ScopedEnv;
using norvane::testing::SocketBehaviour;
using norvane::testing::SocketServer;
using norvane::testing::TempDir;

// NOT_READY is the refusal every scan but codmap_scan answers. FAILED is the stderr line the
// script prints for a "!fail" row, which codmap_scan passes on as its error text.
constexpr const char* NOT_READY = "vantor-codmap not available or index not ready";
constexpr const char* FAILED = "failed on purpose";

// Shorthand used throughout to build expected maps from JSON literals.
Value json(const std::string& text) { return Value::parse(text); }

// A stand-in "vantor-codmap" that answers from replies.tsv in its working directory. Each run
// appends its arguments after "query" to calls.log as "[tool][--option][value]...", then prints
// the reply of the first table row whose first column is a prefix of that line. A reply of
// "!fail" fails the run; a line that no row matches fails it too.
const char* const TABLE_TOOL = R"(#!/bin/sh
shift
line=""
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> calls.log
reply=$(LINE="$line" awk -F '\t' 'BEGIN { line = ENVIRON["LINE"] }
  index(line, $1) == 1 { print substr($0, length($1) + 2); exit }' replies.tsv 2>/dev/null)
if [ -z "$reply" ]; then printf 'no reply for %s\n' "$line" >&2; exit 1; fi
if [ "$reply" = "!fail" ]; then printf 'failed on purpose\n' >&2; exit 2; fi
printf '%s\n' "$reply"
)";

class ScanTest : public ::testing::Test {
protected:
    // The data folder is only named here, not created, so refusal tests can check that a scan
    // never made it.
    ScanTest() {
        project = dir.mkdir("project");
        data = dir / "data";
        // owner_all makes the script executable; without it the scans could not run the tool from
        // PATH.
        const fs::path tool = dir.write("bin/vantor-codmap", TABLE_TOOL);
        fs::permissions(tool, fs::perms::owner_all);
    }

    // Answers every command line that starts with `prefix` with `payload` (earlier rows win).
    void reply(const std::string& prefix, const Value& payload) { add_row(prefix, payload.dump()); }
    // A "!fail" reply makes the script print FAILED to stderr and exit with status 2, which the
    // scans count as a failed query.
    void fail(const std::string& prefix) { add_row(prefix, "!fail"); }
    // Rows accumulate and the first matching row wins, so a test that needs a different answer for
    // a prefix must clear the table first.
    void clear_replies() { add_row_text(""); }
    // The file count must be non-zero: a "ready" status with zero files is refused like an index
    // that is still indexing.
    void ready(int files = 3, int symbols = 40) {
        reply("[index-status]", {{"status", "ready"}, {"files_indexed", files}, {"symbols_indexed", symbols}});
    }

    // The recorded command lines, one per run, and clears them.
    std::vector<std::string> calls() {
        // Each entry is one tool run, written as its arguments after "query", each in brackets,
        // for example "[get-components]".
        std::vector<std::string> lines;
        // No log means the tool was never run since the last read.
        if (!fs::exists(project / "calls.log")) return lines;
        std::istringstream in(dir.read("project/calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Removing the log makes the next read return only the runs made after this one.
        fs::remove(project / "calls.log");
        return lines;
    }

    // Reads relative to the temporary folder, so callers pass only the file name inside the data
    // folder.
    std::string data_file(const std::string& name) const { return dir.read("data/" + name); }
    // The path string the scans report under "output": the data folder joined with the file name,
    // unnormalised.
    std::string output(const std::string& name) const { return (data / name).string(); }

    TempDir dir;
    fs::path project;
    fs::path data;
    // The system folders stay on PATH so the script still finds sh and awk.
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};

private:
    // The tab separates prefix from reply: the script's awk takes everything after the first
    // column plus one character as the reply text.
    void add_row(const std::string& prefix, const std::string& text) {
        add_row_text(table_ + prefix + "\t" + text + "\n");
    }
    // The whole table is rewritten on every change, so the file always holds every row added since
    // the last clear, in order.
    void add_row_text(const std::string& table) {
        table_ = table;
        dir.write("project/replies.tsv", table_);
    }
    std::string table_;
};

// Expected analysis-file text of a JSON literal.
std::string layout(const std::string& text) { return support::dump_analysis(json(text)); }

using Scan = std::function<Value(const fs::path& project, const fs::path& data)>;

// Pairs a scan with a name so failure messages say which scan broke.
struct NamedScan {
    const char* name;
    Scan run;
};

// The six scans that share the plain refusal map. codmap_scan is left out because its refusals
// carry "mode" and a reason-specific error. The order must match the cases table in
// EveryQueryFailingStillWritesTheFile, which indexes both lists in step.
const std::vector<NamedScan>& frame_scans() {
    static const std::vector<NamedScan> scans = {
        {"category_scan", [](auto& p, auto& d) { return category_scan(p, d); }},
        {"category_patterns_scan", [](auto& p, auto& d) { return category_patterns_scan(p, d); }},
        {"deep_dive_scan",
         [](auto& p, auto& d) {
             // One file and one symbol are requested, so the deep-dive file gets entries even when
             // every query fails.
             return deep_dive_scan(p, d, std::vector<std::string>{"a.py"}, std::vector<std::string>{"a.A"});
         }},
        {"config_scan", [](auto& p, auto& d) { return config_scan(p, d); }},
        {"run_test_scan", [](auto& p, auto& d) { return run_test_scan(p, d); }},
        {"quality_scan", [](auto& p, auto& d) { return quality_scan(p, d); }},
    };
    return scans;
}

// ---- availability -------------------------------------------------------------------------------

TEST_F(ScanTest, ScansRefuseAnIndexThatCannotBeUsed) {
    // Three ways the status check can refuse: a failing query, a status other than ready, and
    // ready with zero files.
    const std::vector<std::pair<const char*, std::function<void()>>> outcomes = {
        {"status query fails", [&] { fail("[index-status]"); }},
        {"still indexing",
         [&] {
             reply("[index-status]", {{"status", "indexing"}, {"files_indexed", 4}});
         }},
        {"ready without files",
         [&] {
             reply("[index-status]", {{"status", "ready"}, {"files_indexed", 0}});
         }},
    };
    // Each outcome adds its own status row, then every scan is run against it.
    for (const auto& [outcome, script] : outcomes) {
        script();
        for (const auto& scan : frame_scans()) {
            // Whatever the reason, these scans answer the same two-key map without a "mode".
            EXPECT_EQ(scan.run(project, data), Value({{"success", false}, {"error", NOT_READY}}))
                << scan.name << ": " << outcome;
            // Only the status query is run; a refusal stops the scan before any other query.
            EXPECT_EQ(calls(), std::vector<std::string>{"[index-status]"}) << scan.name << ": " << outcome;
            // A refused scan creates no data folder at all.
            EXPECT_FALSE(fs::exists(data)) << scan.name << ": " << outcome;
        }
        // Earlier rows win, so without clearing, the first outcome's status row would answer every
        // later outcome.
        clear_replies();
    }
}

// Only the status row exists, so every other query fails and counts as an empty answer. Each scan
// must still succeed and write its file in the empty shape.
TEST_F(ScanTest, EveryQueryFailingStillWritesTheFile) {
    ready();
    // The twelve category names of CATEGORY_PATTERNS, in table order, as both category scans list
    // them.
    const std::string categories = R"("controllers", "services", "repositories", "models", "utils", "middleware",
        "validators", "exceptions", "interfaces", "factories", "providers", "guards")";
    struct Case {
        std::string file;
        Value result;
        std::string text;
    };
    // In the same order as frame_scans(). An empty quality scan scores 100 with grade A. The deep
    // dive records the requested file and symbol with only "path" or "fqn" when all their queries
    // fail.
    const std::vector<Case> cases = {
        {"category-patterns.json",
         {{"success", true}, {"categories_found", 0}, {"total_symbols", 0}, {"components", 0}},
         R"({"categories": {}, "total_symbols": 0, "components": [], "dependencies": [],
             "patterns_searched": [)" +
             categories + "]}"},
        {"category-patterns.json",
         {{"success", true},
          {"patterns_discovered", 0},
          {"categories_found", 0},
          {"total_symbols", 0},
          {"components", 0}},
         R"({"pattern_discovery": {"mode": "generic", "total_symbols_analyzed": 0, "suffixes": [], "prefixes": [],
                                   "suffix_counts": {}, "prefix_counts": {}},
             "file_patterns": {"extensions": {}, "languages": {}}, "categories": {}, "total_category_symbols": 0,
             "components": [], "dependencies": [], "default_patterns_searched": [)" +
             categories + R"(],
             "discovered_patterns_searched": []})"},
        {"deep-dive-patterns.json",
         {{"success", true},
          {"files_analyzed", 1},
          {"symbols_analyzed", 1},
          {"files_merged", 0},
          {"symbols_merged", 0}},
         R"({"files": {"a.py": {"path": "a.py"}}, "symbols": {"a.A": {"fqn": "a.A"}}})"},
        {"config-analysis.json",
         {{"success", true}, {"config_files_found", 0}, {"categories", 0}},
         R"({"config_files": {}, "total_files": 0, "config_references": [],
             "patterns_searched": ["**/*.json", "**/*.yaml", "**/*.yml", "**/*.toml", "**/*.env*", "**/*.ini",
                                   "**/*.cfg", "**/*.config", "**/config/**", "**/settings/**"]})"},
        {"test-audit.json",
         {{"success", true}, {"test_files_found", 0}, {"test_classes_found", 0}, {"coverage_mappings", 0}},
         R"({"test_files": [], "total_test_files": 0, "test_classes": [], "coverage_mapping": [],
             "patterns_searched": ["**/test_*.py", "**/*_test.py", "**/*.test.ts", "**/*.spec.ts", "**/*.test.js",
                                   "**/*.spec.js", "**/*Test.java", "**/*Tests.java", "**/*Test.cs", "**/*Tests.cs",
                                   "**/*_test.go", "**/*_test.rs", "**/tests/**", "**/test/**", "**/__tests__/**"]})"},
        {"quality-gates.json",
         {{"success", true},
          {"circular_dependencies", 0},
          {"dead_code_symbols", 0},
          {"hotspots", 0},
          {"quality_score", json(R"({"score": 100, "grade": "A",
                                     "issues": {"circular_dependencies": 0, "dead_code": 0}})")}},
         R"({"circular_dependencies": {"count": 0, "cycles": []}, "dead_code": {"count": 0, "symbols": []},
             "hotspots": {"files": [], "components": []},
             "quality_score": {"score": 100, "grade": "A", "issues": {"circular_dependencies": 0, "dead_code": 0}}})"},
    };
    // Guards the index-for-index pairing of cases with scans below.
    ASSERT_EQ(cases.size(), frame_scans().size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Value expected = cases[i].result;
        // Every success map ends with "output", the path of the file written.
        expected["output"] = output(cases[i].file);
        EXPECT_EQ(frame_scans()[i].run(project, data), expected) << frame_scans()[i].name;
        EXPECT_EQ(data_file(cases[i].file), layout(cases[i].text)) << frame_scans()[i].name;
        // The deep dive's lock file must be gone after every run, so leftovers never leak into the
        // next scan.
        EXPECT_FALSE(fs::exists(data / "deep-dive-patterns.lock"));
    }
}

// ---- codmap_scan --------------------------------------------------------------------------------

TEST_F(ScanTest, StatusScanRefusals) {
    // Unlike the other scans, codmap_scan names the reason it refuses and adds "mode" "none".
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"status query fails", [&] { fail("[index-status]"); }, FAILED},
        {"still indexing",
         [&] {
             reply("[index-status]", {{"status", "indexing"}, {"files_indexed", 4}});
         },
         "Index not ready. Status: indexing"},
        {"ready without files",
         [&] {
             reply("[index-status]", {{"status", "ready"}, {"files_indexed", 0}});
         },
         "Index not ready. Status: ready"},
        {"no status",
         [&] {
             // A missing status is reported as "unknown".
             reply("[index-status]", {{"files_indexed", 4}});
         },
         "Index not ready. Status: unknown"},
        {"null status",
         [&] {
             // A null status is reported as "None", not as "unknown".
             reply("[index-status]", {{"status", nullptr}, {"files_indexed", 4}});
         },
         "Index not ready. Status: None"},
    };
    for (const auto& c : cases) {
        // Cleared first so each case's status row is the one that answers.
        clear_replies();
        c.script();
        EXPECT_EQ(codmap_scan(project, data), Value({{"success", false}, {"error", c.error}, {"mode", "none"}}))
            << c.name;
        // The refusal comes after the single status query.
        EXPECT_EQ(calls(), std::vector<std::string>{"[index-status]"}) << c.name;
        EXPECT_FALSE(fs::exists(data)) << c.name;
    }

    // Without the script's folder on PATH the tool cannot be found. The error then starts with a
    // "not found" sentence and install hint, checked as a prefix only, and mode is still "none".
    ScopedEnv no_tool{"PATH", "/usr/bin:/bin"};
    const Value missing = codmap_scan(project, data);
    EXPECT_EQ(missing["mode"], "none");
    // rfind with position 0 returns 0 only when the error starts with the given text.
    EXPECT_EQ(missing["error"].get<std::string>().rfind("vantor-codmap not found. Install with: ", 0), 0u) << missing;
}

// A full status scan. The second component has no name and appears as "" in the status file, yet
// still counts toward components_detected 2.
TEST_F(ScanTest, StatusScanWritesItsThreeFiles) {
    ready(5, 77);
    reply("[get-components]", json(R"({"components": [{"name": "api", "path": "src/api"}, {"path": "lib"}]})"));
    // The listing carries five entries, including an empty map. The manifest keeps path, language
    // and symbol_count only, so "size" is dropped; a missing symbol_count becomes 0, a missing
    // path "" and a missing language null.
    reply("[list-files][--include-stats][true]", json(R"({"files": [
        {"path": "src/api/app.py", "language": "python", "symbol_count": 12, "size": 900},
        {"path": "src/api/models.py", "language": "python", "symbol_count": 4},
        {"path": "web/main.ts", "language": "typescript"},
        {"path": "package.json", "language": "json", "symbol_count": 0},
        {}], "total_count": 5})"));
    // Three endpoints give api_endpoints_count 3 in the discovery cache.
    reply("[get-api-endpoints]", json(R"({"endpoints": [{"path": "/a"}, {"path": "/b"}, {"path": "/c"}]})"));

    // A relative project and a data folder in a loose form, from the temporary folder.
    ScopedCwd cwd(dir.path());
    // The project is relative with a ".." step and the data folder has "./" and a trailing slash.
    // The reported outputs come back normalised as "out/data/...", the nested folder is created,
    // and the manifest's project_path is the canonical absolute path.
    const Value result = codmap_scan("project/../project", "out/./data/");
    EXPECT_EQ(result,
              Value({{"success", true},
                     {"mode", "cli"},
                     {"files_enumerated", 5},
                     {"components_detected", 2},
                     {"primary_language", "python"},
                     {"outputs",
                      {"out/data/codmap-status.json", "out/data/file-manifest.json", "out/data/tech-stack.json"}}}));
    // Paging options are added by the scan: the listing asks for 500 entries and the endpoints for
    // 100, each from offset 0.
    EXPECT_EQ(calls(), (std::vector<std::string>{"[index-status]", "[get-components]",
                                                 "[list-files][--include-stats][true][--limit][500][--offset][0]",
                                                 "[get-api-endpoints][--limit][100][--offset][0]"}));

    EXPECT_EQ(dir.read("out/data/codmap-status.json"), layout(R"({
        "mode": "cli", "indexed_files": 5, "indexed_symbols": 77, "components": ["api", ""],
        "discovery_cache": {"components": [{"name": "api", "path": "src/api"}, {"path": "lib"}],
                            "file_count": 5, "api_endpoints_count": 3}})"));
    // canonical resolves the ".." and the relative form, matching what the scan stores.
    const std::string project_text = fs::canonical(project).string();
    EXPECT_EQ(dir.read("out/data/file-manifest.json"), layout(R"({"project_path": ")" + project_text + R"(",
        "total_files": 5, "files": [
          {"path": "src/api/app.py", "language": "python", "symbol_count": 12},
          {"path": "src/api/models.py", "language": "python", "symbol_count": 4},
          {"path": "web/main.ts", "language": "typescript", "symbol_count": 0},
          {"path": "package.json", "language": "json", "symbol_count": 0},
          {"path": "", "language": null, "symbol_count": 0}],
        "source": "vantor-codmap"})"));
    // python is primary with two files against one. json is counted in both count maps but is not
    // listed as a language, and package.json gives the Node.js indicator. The empty-path entry
    // adds to neither count map.
    EXPECT_EQ(dir.read("out/data/tech-stack.json"), layout(R"J({"languages": ["python", "typescript"],
        "primary_language": "python", "frameworks": {"backend": ["Python"], "frontend": ["TypeScript/React"]},
        "build_tools": [], "indicators_found": ["package.json (Node.js)"],
        "extension_counts": {".py": 2, ".ts": 1, ".json": 1},
        "language_counts": {"python": 2, "typescript": 1, "json": 1}})J"));
}

// An empty project path means the working directory, stored in the manifest in canonical form.
TEST_F(ScanTest, StatusScanOfTheWorkingDirectory) {
    ready();
    // No total_count in the reply; files_enumerated still comes out as 1.
    reply("[list-files]", json(R"({"files": [{"path": "a.go", "language": "go"}]})"));
    ScopedCwd cwd(project);
    const Value result = codmap_scan("", data);
    EXPECT_EQ(result["success"], true) << result;
    EXPECT_EQ(result["files_enumerated"], 1) << result;
    EXPECT_EQ(json(data_file("file-manifest.json"))["project_path"], fs::canonical(project).string());
}

// A failing file listing fails codmap_scan outright with the query's error text. mode is "cli"
// because the index was usable, and no file is written.
TEST_F(ScanTest, StatusScanFailedQueries) {
    ready();
    fail("[list-files]");
    EXPECT_EQ(codmap_scan(project, data, "cli"), Value({{"success", false}, {"error", FAILED}, {"mode", "cli"}}));
    EXPECT_FALSE(fs::exists(data));

    // Components and endpoints that fail are empty answers.
    clear_replies();
    // Cleared and re-scripted, since the failing listing row above would otherwise keep winning.
    ready();
    fail("[get-components]");
    reply("[list-files]", json(R"({"files": []})"));
    const Value result = codmap_scan(project, data);
    EXPECT_EQ(result["files_enumerated"], 0);
    // With no files listed, the primary language is "unknown".
    EXPECT_EQ(result["primary_language"], "unknown");
    // The failed components query leaves both the name list and the cached components empty.
    EXPECT_EQ(data_file("codmap-status.json"), layout(R"({"mode": "cli", "indexed_files": 3, "indexed_symbols": 40,
        "components": [], "discovery_cache": {"components": [], "file_count": 0, "api_endpoints_count": 0}})"));
}

// The daemon of the test project, answering each tool from a table.
class DaemonScanTest : public ScanTest {
protected:
    // Removes any socket file left at the endpoint, so the server can bind and a "no daemon" test
    // really finds none.
    DaemonScanTest() { remove_endpoint(); }
    ~DaemonScanTest() override {
        // The server is stopped before its socket file is removed.
        server.reset();
        remove_endpoint();
    }

    // The handler looks the tool up by params.name. An unknown tool gets a JSON-RPC result flagged
    // isError, which the scans count as a failed query; get_api_endpoints relies on this below.
    void serve(std::map<std::string, Value> payloads) {
        server = std::make_unique<SocketServer>(endpoint);
        server->set_handler([payloads = std::move(payloads)](const std::string& request) {
            const Value call = json(request);
            const auto found = payloads.find(call["params"]["name"].get<std::string>());
            if (found != payloads.end()) return SocketBehaviour::tool_result(found->second);
            return SocketBehaviour::json(
                {{"jsonrpc", "2.0"},
                 {"id", call["id"]},
                 {"result", {{"content", {{{"type", "text"}, {"text", "unknown tool"}}}}, {"isError", true}}}});
        });
    }
    std::vector<std::string> tools_called() const {
        std::vector<std::string> names;
        // The tool name of every request the server received, in arrival order.
        for (const auto& request : server->request_values()) names.push_back(request["params"]["name"]);
        return names;
    }
    void remove_endpoint() {
        std::error_code ignored;
        fs::remove(endpoint, ignored);
    }

    // Declared before endpoint, so USER is already set when daemon_endpoint runs; members
    // initialise in declaration order.
    ScopedEnv user{"USER", "norvane-scans-test"};
    std::string endpoint = daemon_endpoint(project);
    std::unique_ptr<SocketServer> server;
};

// Over the daemon, tool names use underscores. The same four queries run in the same order as on
// the command line.
TEST_F(DaemonScanTest, StatusScanThroughTheDaemon) {
    serve({{"index_status", json(R"({"status": "ready", "files_indexed": 2, "symbols_indexed": 9})")},
           {"get_components", json(R"({"components": [{"name": "core"}]})")},
           {"list_files", json(R"({"files": [{"path": "main.go", "language": "go", "symbol_count": 3}]})")}});
    const Value result = codmap_scan(project, data, "mcp");
    EXPECT_EQ(
        result,
        Value({{"success", true},
               {"mode", "mcp"},
               {"files_enumerated", 1},
               {"components_detected", 1},
               {"primary_language", "go"},
               {"outputs", {output("codmap-status.json"), output("file-manifest.json"), output("tech-stack.json")}}}));
    EXPECT_EQ(tools_called(),
              (std::vector<std::string>{"index_status", "get_components", "list_files", "get_api_endpoints"}));
    // The script is never run when the mcp transport is chosen.
    EXPECT_TRUE(calls().empty());
    // get_api_endpoints was answered with an error, so the endpoint count is 0 while the scan
    // still succeeds.
    EXPECT_EQ(data_file("codmap-status.json"), layout(R"({"mode": "mcp", "indexed_files": 2, "indexed_symbols": 9,
        "components": ["core"], "discovery_cache": {"components": [{"name": "core"}], "file_count": 1,
                                                     "api_endpoints_count": 0}})"));
}

// A ready command-line index does not help in mcp mode: with no server at the endpoint, the scans
// refuse and the script is never run.
TEST_F(DaemonScanTest, NoDaemonStopsAtTheAvailabilityCheck) {
    ready();
    // The expected text comes from the transport's own error builder for a missing socket
    // (ENOENT), so the test does not repeat its wording.
    const std::string reason =
        mcp_wire::detail::connection_error(endpoint, asio::error_code(ENOENT, asio::system_category())).what();
    EXPECT_EQ(codmap_scan(project, data, "mcp"), Value({{"success", false}, {"error", reason}, {"mode", "none"}}));
    // The other scans give the generic refusal, not the connection error.
    EXPECT_EQ(quality_scan(project, data, "mcp"), Value({{"success", false}, {"error", NOT_READY}}));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(data));
}

// ---- category scans -----------------------------------------------------------------------------

Value symbol(const char* name, const char* fqn, const char* file) {
    Value record = {{"name", name}, {"kind", "class"}, {"line", 3}};
    if (fqn != nullptr) record["fqn"] = fqn;
    if (file != nullptr) record["file"] = file;
    return record;
}

// Wraps records in the reply shape the symbol search answers.
Value symbols_reply(const std::vector<Value>& records) { return {{"symbols", records}}; }

// Queries whose row is absent or "!fail" count as empty. ServiceManager and the repeated
// UserService are kept once within services, so symbols repeated across a category's patterns
// count once. IUserService still shows up in both services and interfaces. ErrA and ErrB both lack
// an fqn, and only ErrA is kept. total_symbols 7 is the sum of the four category counts. Only
// categories with symbols appear.
TEST_F(ScanTest, CategoryScan) {
    ready();
    reply("[search-symbols][--query][%Service]",
          symbols_reply({symbol("UserService", "app.UserService", "src/user.py"),
                         symbol("ServiceManager", "app.ServiceManager", "src/m.py"),
                         symbol("IUserService", "app.IUserService", "src/i.py"),
                         symbol("UserService", "app.UserService", "src/user.py")}));
    reply("[search-symbols][--query][%Manager]",
          symbols_reply({symbol("ServiceManager", "app.ServiceManager", "src/m.py"),
                         symbol("DataManager", "app.DataManager", nullptr)}));
    reply("[search-symbols][--query][I%]", symbols_reply({symbol("IUserService", "app.IUserService", "src/i.py")}));
    reply("[search-symbols][--query][%Error]",
          symbols_reply({symbol("ErrA", nullptr, "e.py"), symbol("ErrB", nullptr, "f.py")}));
    // The failing %Dto query leaves models with only the %DTO answer.
    fail("[search-symbols][--query][%Dto]");
    reply("[search-symbols][--query][%DTO]", symbols_reply({symbol("OrderDTO", "app.OrderDTO", "src/o.py")}));
    reply("[get-components]", json(R"({"components": [{"name": "api"}, {"name": "core"}]})"));

    EXPECT_EQ(category_scan(project, data), Value({{"success", true},
                                                   {"categories_found", 4},
                                                   {"total_symbols", 7},
                                                   {"components", 2},
                                                   {"output", output("category-patterns.json")}}));
    EXPECT_EQ(data_file("category-patterns.json"), layout(R"({
      "categories": {
        "services": {"count": 4, "symbols": [
            {"name": "UserService", "fqn": "app.UserService", "file": "src/user.py", "line": 3, "kind": "class"},
            {"name": "ServiceManager", "fqn": "app.ServiceManager", "file": "src/m.py", "line": 3, "kind": "class"},
            {"name": "IUserService", "fqn": "app.IUserService", "file": "src/i.py", "line": 3, "kind": "class"},
            {"name": "DataManager", "fqn": "app.DataManager", "file": null, "line": 3, "kind": "class"}],
          "files": ["src/user.py", "src/m.py", "src/i.py", null]},
        "models": {"count": 1, "symbols": [
            {"name": "OrderDTO", "fqn": "app.OrderDTO", "file": "src/o.py", "line": 3, "kind": "class"}],
          "files": ["src/o.py"]},
        "exceptions": {"count": 1, "symbols": [
            {"name": "ErrA", "fqn": null, "file": "e.py", "line": 3, "kind": "class"}], "files": ["e.py"]},
        "interfaces": {"count": 1, "symbols": [
            {"name": "IUserService", "fqn": "app.IUserService", "file": "src/i.py", "line": 3, "kind": "class"}],
          "files": ["src/i.py"]}},
      "total_symbols": 7,
      "components": [{"name": "api"}, {"name": "core"}],
      "dependencies": [],
      "patterns_searched": ["controllers", "services", "repositories", "models", "utils", "middleware",
                            "validators", "exceptions", "interfaces", "factories", "providers", "guards"]})"));

    // Every pattern of CATEGORY_PATTERNS is queried once, in table order, as a class search with
    // limit 100. Dependencies are asked before components here; category_patterns_scan asks them
    // in the other order.
    std::vector<std::string> expected_calls = {"[index-status]"};
    for (const auto& [name, patterns] : codmap_scans::CATEGORY_PATTERNS)
        for (const auto& pattern : patterns)
            expected_calls.push_back(
                fmt::format("[search-symbols][--query][{}][--kind][class][--limit][100][--offset][0]", pattern));
    expected_calls.push_back("[get-dependencies]");
    expected_calls.push_back("[get-components]");
    EXPECT_EQ(calls(), expected_calls);
}

// 120 symbols spread over 60 files (i % 60). The stored entry keeps the count of 120, the first 50
// symbols in answer order, and every distinct file in first-seen order, so the last file is
// f59.py.
TEST_F(ScanTest, CategoryEntriesKeepFiftySymbolsAndEveryFile) {
    ready();
    Value records = Value::array();
    for (int i = 0; i < 120; ++i) {
        const std::string name = fmt::format("C{}Controller", i);
        const std::string file = fmt::format("f{}.py", i % 60);
        records.push_back(symbol(name.c_str(), fmt::format("app.{}", name).c_str(), file.c_str()));
    }
    reply("[search-symbols][--query][%Controller]", {{"symbols", records}});
    category_scan(project, data);
    const Value entry = json(data_file("category-patterns.json"))["categories"]["controllers"];
    EXPECT_EQ(entry["count"], 120);
    ASSERT_EQ(entry["symbols"].size(), 50u);
    EXPECT_EQ(entry["symbols"][49]["name"], "C49Controller");
    ASSERT_EQ(entry["files"].size(), 60u);
    EXPECT_EQ(entry["files"][59], "f59.py");
}

// Discovery reads all classes, interfaces and types; the type query fails, so 8 symbols are
// analysed. The names split into suffixes Service, Dto, DTO and Repo, two each, and prefixes User,
// Order and I, two each, plus Admin and Payment, once each. Only prefixes seen twice are listed,
// giving patterns_discovered 4 + 3 = 7.
TEST_F(ScanTest, CategoryPatternsScan) {
    ready();
    reply("[search-symbols][--query][%][--kind][class]",
          symbols_reply({symbol("UserService", "a.UserService", "a.py"), symbol("OrderService", "a.OrderService", ""),
                         symbol("AdminDto", "a.AdminDto", nullptr), symbol("OrderDto", "a.OrderDto", "d.py"),
                         symbol("UserDTO", "a.UserDTO", "d.py"), symbol("PaymentDTO", "a.PaymentDTO", "p.py")}));
    reply("[search-symbols][--query][%][--kind][interface]",
          symbols_reply({symbol("IUserRepo", "a.IUserRepo", "r.py"), symbol("IOrderRepo", "a.IOrderRepo", "r.py")}));
    // A failed kind query adds nothing to the symbols analysed.
    fail("[search-symbols][--query][%][--kind][type]");
    reply("[search-symbols][--query][%Service]", symbols_reply({symbol("UserService", "a.UserService", "a.py"),
                                                                symbol("OrderService", "a.OrderService", "")}));
    reply("[search-symbols][--query][%Dto]",
          symbols_reply({symbol("AdminDto", "a.AdminDto", nullptr), symbol("OrderDto", "a.OrderDto", "d.py")}));
    reply("[search-symbols][--query][%DTO]",
          symbols_reply({symbol("UserDTO", "a.UserDTO", "d.py"), symbol("PaymentDTO", "a.PaymentDTO", "p.py")}));
    // The failing %Repo query leaves discovered_repo empty, so it is searched but missing from
    // categories.
    fail("[search-symbols][--query][%Repo]");
    reply("[list-files][--include-stats][true]", json(R"({"files": [{"path": "a.py", "language": "python"},
        {"path": "b.py", "language": "python"}, {"path": "c.ts", "language": "typescript"},
        {"path": "README.md", "language": "markdown"}]})"));
    // Components fail and count 0, while dependencies still come through.
    fail("[get-components]");
    reply("[get-dependencies]", json(R"({"dependencies": [{"from": "api", "to": "core"}]})"));

    EXPECT_EQ(category_patterns_scan(project, data), Value({{"success", true},
                                                            {"patterns_discovered", 7},
                                                            {"categories_found", 4},
                                                            {"total_symbols", 10},
                                                            {"components", 0},
                                                            {"output", output("category-patterns.json")}}));
    // Builds the exact record text, with file given as raw JSON so null and "" can be passed.
    const auto rec = [](const char* name, const char* file) {
        return std::string(R"({"name": ")") + name + R"(", "fqn": "a.)" + name + R"(", "file": )" + file +
               R"(, "line": 3, "kind": "class"})";
    };
    // Unlike category_scan, this scan leaves both an empty file and a null file out of the files
    // list.
    const std::string services = R"({"count": 2, "symbols": [)" + rec("UserService", R"("a.py")") + ", " +
                                 rec("OrderService", R"("")") + R"(], "files": ["a.py"]})";
    const std::string dtos = rec("AdminDto", "null") + ", " + rec("OrderDto", R"("d.py")");
    // total_category_symbols 10 is 2 + 4 + 2 + 2. Dto and DTO both lowercase to discovered_dto,
    // which is listed twice but queried once, with %Dto, so it holds only AdminDto and OrderDto.
    EXPECT_EQ(data_file("category-patterns.json"), layout(R"({
      "pattern_discovery": {"mode": "generic", "total_symbols_analyzed": 8,
        "suffixes": ["Service", "Dto", "DTO", "Repo"], "prefixes": ["User", "Order", "I"],
        "suffix_counts": {"Service": 2, "Dto": 2, "DTO": 2, "Repo": 2},
        "prefix_counts": {"User": 2, "Order": 2, "I": 2, "Admin": 1, "Payment": 1}},
      "file_patterns": {"extensions": {".py": 2, ".ts": 1, ".md": 1},
                        "languages": {"python": 2, "typescript": 1, "markdown": 1}},
      "categories": {
        "services": )" + services + R"(,
        "models": {"count": 4, "symbols": [)" + dtos + ", " +
                                                          rec("UserDTO", R"("d.py")") + ", " +
                                                          rec("PaymentDTO", R"("p.py")") + R"(],
                   "files": ["d.py", "p.py"]},
        "discovered_service": )" + services + R"(,
        "discovered_dto": {"count": 2, "symbols": [)" + dtos +
                                                          R"(], "files": ["d.py"]}},
      "total_category_symbols": 10,
      "components": [],
      "dependencies": [{"from": "api", "to": "core"}],
      "default_patterns_searched": ["controllers", "services", "repositories", "models", "utils", "middleware",
                                    "validators", "exceptions", "interfaces", "factories", "providers", "guards"],
      "discovered_patterns_searched": ["discovered_service", "discovered_dto", "discovered_dto",
                                       "discovered_repo"]})"));

    const std::vector<std::string> lines = calls();
    // One status query, three discovery kinds, one listing, the 39 default patterns, three suffix
    // queries, then components and dependencies.
    ASSERT_EQ(lines.size(), 1u + 3u + 1u + 39u + 3u + 2u);
    // Discovery queries page by 500 rather than the 100 of the category queries.
    EXPECT_EQ(lines[1], "[search-symbols][--query][%][--kind][class][--limit][500][--offset][0]");
    EXPECT_EQ(lines[4], "[list-files][--include-stats][true][--limit][500][--offset][0]");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{"[search-symbols][--query][%Service][--kind][class][--limit][100][--offset][0]",
                                        "[search-symbols][--query][%Dto][--kind][class][--limit][100][--offset][0]",
                                        "[search-symbols][--query][%Repo][--kind][class][--limit][100][--offset][0]",
                                        "[get-components]", "[get-dependencies]"}));
}

// Twenty suffixes, each used by two names, and two prefixes, each used by twenty, give 22
// discovered patterns. Only the first 15 suffixes, in answer order, become categories: the letters
// a through o.
TEST_F(ScanTest, OnlyFifteenSuffixesBecomeCategories) {
    ready();
    Value records = Value::array();
    for (char letter = 'a'; letter < 'a' + 20; ++letter) {
        const std::string suffix(3, letter);
        for (const char* prefix : {"One", "Two"}) records.push_back({{"name", fmt::format("{}K{}", prefix, suffix)}});
    }
    reply("[search-symbols][--query][%][--kind][class]", {{"symbols", records}});
    const Value result = category_patterns_scan(project, data);
    EXPECT_EQ(result["patterns_discovered"], 22);
    const Value searched = json(data_file("category-patterns.json"))["discovered_patterns_searched"];
    ASSERT_EQ(searched.size(), 15u);
    EXPECT_EQ(searched[0], "discovered_kaaa");
    EXPECT_EQ(searched[14], "discovered_kooo");
}

// ---- deep_dive_scan -----------------------------------------------------------------------------

class DeepDiveTest : public ScanTest {
protected:
    // Pre-scripts src/a.py fully except its tests, and src/b.py with symbols and tests only. For
    // app.A the script answers callers, impact and hierarchy; get-references has no row and fails.
    // Other queries fail.
    DeepDiveTest() {
        ready();
        reply("[get-file-symbols][--path][src/a.py]", json(R"({"path": "src/a.py", "symbols": [{"name": "A"}]})"));
        reply("[get-file-imports][--path][src/a.py]", json(R"({"imports": ["os"]})"));
        reply("[get-related-files][--path][src/a.py]", json(R"({"related": []})"));
        reply("[get-file-symbols][--path][src/b.py]", json(R"({"path": "src/b.py"})"));
        reply("[get-tests-for][--path][src/b.py]", json(R"({"tests": []})"));
        reply("[get-callers][--fqn][app.A]", json(R"({"callers": [{"fqn": "app.main"}], "total_count": 1})"));
        reply("[analyze-impact][--fqn][app.A]", json(R"({"impacted": 2})"));
        reply("[get-type-hierarchy][--fqn][app.A]", json(R"({"ancestors": []})"));
    }

    // Runs the deep dive over the command line with a 5-second lock timeout unless a test shortens
    // it.
    DeepDiveScanResult scan(std::vector<std::string> files, std::vector<std::string> fqns, double timeout = 5) {
        return deep_dive_scan(project, data, std::move(files), std::move(fqns), "cli", timeout);
    }
    // files_analyzed and symbols_analyzed are the totals in the file written; the merged counts
    // are requested entries that were already stored.
    Value success(int files, int symbols, int files_merged, int symbols_merged) const {
        return {{"success", true},
                {"files_analyzed", files},
                {"symbols_analyzed", symbols},
                {"files_merged", files_merged},
                {"symbols_merged", symbols_merged},
                {"output", output("deep-dive-patterns.json")}};
    }
    // The lock sits beside the data file; tests check it is removed after each run.
    const fs::path lock = data / "deep-dive-patterns.lock";
};

// src/a.py is requested twice. It is queried both times but stored once, so files_analyzed is 2.
// The symbols reply is spread into the file entry, and a missing "symbols" becomes []. Imports,
// related files and tests are stored as whole replies, and a failed query leaves its key out.
// Callers keep only the reply's list.
TEST_F(DeepDiveTest, FreshAnalysis) {
    reply("[get-tests-for][--path][src/a.py]", json(R"({"tests": ["t1.py"]})"));
    EXPECT_EQ(scan({"src/a.py", "src/b.py", "src/a.py"}, {"app.A"}), success(2, 1, 0, 0));
    EXPECT_EQ(data_file("deep-dive-patterns.json"), layout(R"({
      "files": {
        "src/a.py": {"path": "src/a.py", "symbols": [{"name": "A"}], "imports": {"imports": ["os"]},
                     "related": {"related": []}, "tests": {"tests": ["t1.py"]}},
        "src/b.py": {"path": "src/b.py", "symbols": [], "tests": {"tests": []}}},
      "symbols": {
        "app.A": {"fqn": "app.A", "callers": [{"fqn": "app.main"}], "impact": {"impacted": 2},
                  "hierarchy": {"ancestors": []}}}})"));
    EXPECT_FALSE(fs::exists(lock));

    // Fixed options each per-file query carries; "%s" is replaced by the file.
    const std::vector<std::string> per_file = {"[get-file-symbols][--path][%s][--include-private][true]",
                                               "[get-file-imports][--path][%s]", "[get-related-files][--path][%s]",
                                               "[get-tests-for][--path][%s][--include-indirect][true]"};
    std::vector<std::string> expected = {"[index-status]"};
    for (const char* file : {"src/a.py", "src/b.py", "src/a.py"}) {
        for (std::string line : per_file) expected.push_back(line.replace(line.find("%s"), 2, file));
    }
    // get-references is queried even though it fails, and its key is then left out of the symbol.
    for (const char* line : {"[get-callers][--fqn][app.A][--depth][2][--limit][100][--offset][0]",
                             "[get-references][--fqn][app.A][--limit][100][--offset][0]",
                             "[analyze-impact][--fqn][app.A][--depth][3][--include-tests][true]",
                             "[get-type-hierarchy][--fqn][app.A][--direction][both][--depth][5]"})
        expected.push_back(line);
    EXPECT_EQ(calls(), expected);
}

// Only "files" and "symbols" survive from stored data, so "meta" is dropped. Entries not requested
// stay as stored. For a requested entry, stored keys are kept in place and new keys appended. A
// map value is merged key by key ("stale" survives), a list is replaced, and a failed query keeps
// the stored value. Counts: 3 files and 2 symbols in total, of which src/a.py and app.A were
// stored before.
TEST_F(DeepDiveTest, MergesIntoStoredData) {
    fail("[get-tests-for][--path][src/a.py]");
    dir.write("data/deep-dive-patterns.json", R"({
      "meta": "dropped",
      "files": {"src/old.py": {"path": "src/old.py", "tests": {"tests": ["t0.py"]}},
                "src/a.py": {"path": "src/a.py", "tests": {"tests": ["kept.py"]}, "note": {"k": 1},
                             "symbols": [{"name": "Old"}], "imports": {"imports": ["sys"], "stale": true}}},
      "symbols": {"app.A": {"fqn": "app.A", "references": [{"file": "r.py"}]}, "app.B": {"fqn": "app.B"}}})");
    EXPECT_EQ(scan({"src/a.py", "src/new.py"}, {"app.A"}), success(3, 2, 1, 1));
    EXPECT_EQ(data_file("deep-dive-patterns.json"), layout(R"({
      "files": {
        "src/old.py": {"path": "src/old.py", "tests": {"tests": ["t0.py"]}},
        "src/a.py": {"path": "src/a.py", "tests": {"tests": ["kept.py"]}, "note": {"k": 1},
                     "symbols": [{"name": "A"}], "imports": {"imports": ["os"], "stale": true},
                     "related": {"related": []}},
        "src/new.py": {"path": "src/new.py"}},
      "symbols": {
        "app.A": {"fqn": "app.A", "references": [{"file": "r.py"}], "callers": [{"fqn": "app.main"}],
                  "impact": {"impacted": 2}, "hierarchy": {"ancestors": []}},
        "app.B": {"fqn": "app.B"}}})"));
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(DeepDiveTest, NothingToAnalyseStillRewritesTheFile) {
    // With nothing stored and nothing requested, the file is still written: two-space indent, no
    // trailing newline.
    EXPECT_EQ(scan({}, {}), success(0, 0, 0, 0));
    EXPECT_EQ(data_file("deep-dive-patterns.json"), "{\n  \"files\": {},\n  \"symbols\": {}\n}");

    dir.write("data/deep-dive-patterns.json", R"({"symbols": {"x.Y": {"fqn": "x.Y"}}, "version": 2})");
    // Without file or symbol lists only the status is queried. Stored keys other than files and
    // symbols are dropped, and a missing "files" becomes an empty map.
    EXPECT_EQ(deep_dive_scan(project, data), success(0, 1, 0, 0));
    EXPECT_EQ(data_file("deep-dive-patterns.json"), layout(R"({"files": {}, "symbols": {"x.Y": {"fqn": "x.Y"}}})"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"[index-status]", "[index-status]"}));
}

// Each content is valid UTF-8 but not a JSON object: truncated, malformed, a valid non-object, or
// empty. Each is logged once at debug level and replaced by fresh data.
TEST_F(DeepDiveTest, UnreadableStoredDataStartsFresh) {
    // UTF-8 text that is no JSON object (non-ASCII and a byte-order mark included), or nothing at all.
    const std::vector<std::string> contents = {
        "", "{\"files\": ", "{\"files\": {\"caf\xC3\xA9\": }}", "\xEF\xBB\xBF{\"files\"", "[1, 2]", "null"};
    for (const auto& content : contents) {
        dir.write("data/deep-dive-patterns.json", content);
        support::LogCapture capture("norvane.core.codmap_scans");
        EXPECT_EQ(scan({"src/b.py"}, {}), success(1, 0, 0, 0)) << content;
        EXPECT_EQ(data_file("deep-dive-patterns.json"),
                  layout(R"({"files": {"src/b.py": {"path": "src/b.py", "symbols": [], "tests": {"tests": []}}},
                             "symbols": {}})"))
            << content;
        ASSERT_EQ(capture.records().size(), 1u) << content;
        EXPECT_EQ(capture.records()[0].level, spdlog::level::debug);
        EXPECT_EQ(capture.records()[0].message, "Existing deep-dive data corrupted or unreadable, starting fresh");
    }
}

// A leading byte-order mark is skipped, and NaN and out-of-range numbers are accepted. 1e400
// overflows a double and is written back as Infinity.
TEST_F(DeepDiveTest, StoredDataWithAMarkOrNonFiniteNumbersIsKept) {
    dir.write("data/deep-dive-patterns.json",
              "\xEF\xBB\xBF"
              R"({"files": {"old.py": {"score": NaN, "big": 1e400}}, "symbols": {}})");
    EXPECT_EQ(scan({}, {}), success(1, 0, 0, 0));
    EXPECT_EQ(data_file("deep-dive-patterns.json"), R"({
  "files": {
    "old.py": {
      "score": NaN,
      "big": Infinity
    }
  },
  "symbols": {}
})");
}

// Lone surrogate escapes are valid JSON: stored entries holding them are kept and written back as
// the same escapes (a pair stays a pair), and the file written reads back as it is.
TEST_F(DeepDiveTest, StoredLoneSurrogatesAreKeptAsTheSameEscapes) {
    dir.write("data/deep-dive-patterns.json", R"({
      "files": {"old\ud800.py": {"path": "old\ud800.py", "note": "\udc00 \ud800\u0041\udc00 \uD83D\uDE00 \u00e9"},
                "src/b.py": {"doc": "\udfff", "tests": {"tests": ["t\udbff.py"]}}},
      "symbols": {"x.\udbff": {"fqn": "x.\udbff"}}})");
    support::LogCapture capture("norvane.core.codmap_scans");
    EXPECT_EQ(scan({"src/b.py"}, {}), success(2, 1, 1, 0));
    const std::string expected = R"({
  "files": {
    "old\ud800.py": {
      "path": "old\ud800.py",
      "note": "\udc00 \ud800A\udc00 \ud83d\ude00 \u00e9"
    },
    "src/b.py": {
      "doc": "\udfff",
      "tests": {
        "tests": []
      },
      "path": "src/b.py",
      "symbols": []
    }
  },
  "symbols": {
    "x.\udbff": {
      "fqn": "x.\udbff"
    }
  }
})";
    EXPECT_EQ(data_file("deep-dive-patterns.json"), expected);
    // A second run with nothing requested gives the same bytes, so written data reads back
    // unchanged.
    EXPECT_EQ(scan({}, {}), success(2, 1, 0, 0));
    EXPECT_EQ(data_file("deep-dive-patterns.json"), expected);
    EXPECT_TRUE(capture.records().empty());
}

// Stored bytes that are not UTF-8 text, or data nested too deeply to read, are no reason to replace
// the data: the reader's failure propagates, the file stays byte for byte and the lock is released.
TEST_F(DeepDiveTest, StoredDataThatCannotBeReadFailsTheScanAndStaysUntouched) {
    struct Case {
        const char* name;
        std::string stored;
        std::string expected;
    };
    // MAX_JSON_DEPTH brackets inside the two enclosing braces exceed the limit. The prefix is 19
    // characters at depth 2, so level 1001 is bracket 999 at index 19 + 998 = 1017, column 1018.
    const std::string deep = std::string(support::MAX_JSON_DEPTH, '[') + std::string(support::MAX_JSON_DEPTH, ']');
    // Positions count bytes from the start of the file. In the first case, the 13 characters
    // before the raw byte put it at index 13, column 14.
    const std::vector<Case> cases = {
        {"a surrogate as raw bytes", "{\"files\": {\"a\xED\xA0\x80.py\": {}}, \"symbols\": {}}",
         "JSONDecodeError: Invalid UTF-8 byte 0xed at: line 1 column 14 (char 13)"},
        {"a surrogate pair as two 3-byte forms", "{\"files\": {}, \"symbols\": {\"x.\xED\xA0\xBD\xED\xB8\x80\": {}}}",
         "JSONDecodeError: Invalid UTF-8 byte 0xed at: line 1 column 30 (char 29)"},
        {"an invalid lead byte", "{\"files\": {\"caf\xff\": {}}}",
         "JSONDecodeError: Invalid UTF-8 byte 0xff at: line 1 column 16 (char 15)"},
        {"ill-formed after a byte-order mark", "\xEF\xBB\xBF{\"files\": {\"\xC3\": {}}}",
         "JSONDecodeError: Invalid UTF-8 byte 0xc3 at: line 1 column 13 (char 12)"},
        {"no JSON either", std::string("\xFF\xFE{\0\"", 5),
         "JSONDecodeError: Invalid UTF-8 byte 0xff at: line 1 column 1 (char 0)"},
        {"nested too deeply", R"({"files": {"a.py": )" + deep + "}}",
         "JSONNestingError: Document nested deeper than 1000 levels: line 1 column 1018 (char 1017)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("data/deep-dive-patterns.json", c.stored);
        support::LogCapture capture("norvane.core.codmap_scans");
        std::string outcome = "no failure";
        try {
            // Only the two reader errors are caught; anything else fails the test.
            scan({"src/b.py"}, {});
        } catch (const support::JSONNestingError& e) {
            outcome = std::string("JSONNestingError: ") + e.what();
        } catch (const support::JSONDecodeError& e) {
            outcome = std::string("JSONDecodeError: ") + e.what();
        }
        EXPECT_EQ(outcome, c.expected);
        // The stored bytes must survive unchanged, unlike the fresh start for text that is not a
        // JSON object.
        EXPECT_EQ(data_file("deep-dive-patterns.json"), c.stored);
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_TRUE(capture.records().empty());  // no fresh start
    }
}

// The lock file was just written, so it is not stale. With a 0.3-second timeout the scan gives up,
// writes nothing and leaves the other holder's lock file as it is.
TEST_F(DeepDiveTest, HeldLockTimesOut) {
    const std::string stored = R"({"files": {}, "symbols": {}})";
    dir.write("data/deep-dive-patterns.json", stored);
    dir.write("data/deep-dive-patterns.lock", "1700000000.5");
    EXPECT_EQ(scan({"src/a.py"}, {}, 0.3),
              Value({{"success", false},
                     {"error", "Could not acquire lock on " + lock.string() +
                                   " within 0.3s. Another process may be running deep_dive_scan."}}));
    EXPECT_EQ(data_file("deep-dive-patterns.json"), stored);
    EXPECT_EQ(data_file("deep-dive-patterns.lock"), "1700000000.5");  // the holder's lock stays
}

// The lock's modification time is pushed back twice the stale threshold. Even with a zero timeout
// the scan takes it over, succeeds and removes it afterwards.
TEST_F(DeepDiveTest, StaleLockIsTakenOver) {
    dir.write("data/deep-dive-patterns.lock", "1.0");
    const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::duration<double>(common::STALE_LOCK_THRESHOLD_SECONDS * 2));
    fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
    EXPECT_EQ(scan({"src/b.py"}, {}, 0), success(1, 0, 0, 0));
    EXPECT_FALSE(fs::exists(lock));
}

// A folder where the data file should be makes the write fail with OSError; the lock is still
// released.
TEST_F(DeepDiveTest, WriteFailurePropagatesAndReleasesTheLock) {
    dir.mkdir("data/deep-dive-patterns.json");
    support::LogCapture capture("norvane.core.codmap_scans");
    EXPECT_THROW(scan({"src/b.py"}, {}), support::OSError);
    EXPECT_FALSE(fs::exists(lock));
}

// A process of the same user holding the lock file's flock past the release's wait (a taker
// stopped part way through a takeover): the data is written, but the scan fails instead of
// reporting success, and the lock file stays to that process. The scan runs in a traced child; the
// test takes the flock as soon as the lock file is there.
TEST_F(DeepDiveTest, ReleaseHeldUpFailsTheScan) {
    // run_traced runs the scan in a child and calls the second function on each traced system
    // call. As soon as the lock file appears, another child takes its flock and keeps it. alarm
    // bounds the traced child to ten seconds. Exit code 0 means success, 1 an OSError, 2 a failure
    // map.
    std::optional<pid_t> blocker;
    const int status = norvane::testing::run_traced(
        [&] {
            ::alarm(10);
            try {
                return scan({"src/b.py"}, {}).value("success", false) ? 0 : 2;
            } catch (const support::OSError&) {
                return 1;
            }
        },
        [&](const norvane::testing::SystemCall&) {
            // Only one holder is started, and only once the lock file exists to open.
            if (blocker || !fs::exists(lock)) return;
            blocker = norvane::testing::start_holding_child([&] {
                const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
                if (fd >= 0) ::flock(fd, LOCK_EX);
            });
        });
    ASSERT_TRUE(blocker.has_value());
    ::kill(*blocker, SIGKILL);
    norvane::testing::wait_child(*blocker);
    // The release fails with OSError after the data file was already written, and the lock file
    // remains.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(data_file("deep-dive-patterns.json"),
              layout(R"({"files": {"src/b.py": {"path": "src/b.py", "symbols": [], "tests": {"tests": []}}},
                         "symbols": {}})"));
    EXPECT_TRUE(fs::exists(lock));
}

// ---- configuration, test and quality scans ------------------------------------------------------

TEST_F(ScanTest, ConfigScan) {
    ready();
    const std::string listing = "[list-files][--include-stats][true][--pattern]";
    reply(listing + "[**/*.json]", json(R"({"files": [
        {"path": "config/app.json", "language": "json", "symbol_count": 0}, {"path": "package.json"}]})"));
    fail(listing + "[**/*.yaml]");
    reply(listing + "[**/*.yml]", json(R"({"files": []})"));
    reply(listing + "[**/*.env*]", json(R"({"files": [{"language": "dotenv"}]})"));
    reply(listing + "[**/config/**]", json(R"({"files": [{"path": "config/app.json", "language": "json"}]})"));
    // 25 matches are answered; only the first 20 are stored as config_references.
    Value matches = Value::array();
    for (int i = 0; i < 25; ++i) matches.push_back({{"file", fmt::format("m{}.py", i)}, {"line", i}});
    reply("[search-code]", {{"matches", matches}});

    EXPECT_EQ(config_scan(project, data), Value({{"success", true},
                                                 {"config_files_found", 4},
                                                 {"categories", 3},
                                                 {"output", output("config-analysis.json")}}));
    Value expected = json(R"({
      "config_files": {
        "*.json": [{"path": "config/app.json", "language": "json"}, {"path": "package.json", "language": null}],
        "*.env*": [{"path": null, "language": "dotenv"}],
        "config": [{"path": "config/app.json", "language": "json"}]},
      "total_files": 4})");
    Value references = Value::array();
    for (int i = 0; i < 20; ++i) references.push_back(matches[static_cast<std::size_t>(i)]);
    expected["config_references"] = references;
    expected["patterns_searched"] = codmap_scans::CONFIG_PATTERNS;
    EXPECT_EQ(data_file("config-analysis.json"), support::dump_analysis(expected));

    std::vector<std::string> expected_calls = {"[index-status]"};
    for (const auto pattern : codmap_scans::CONFIG_PATTERNS)
        expected_calls.push_back(listing + "[" + std::string(pattern) + "][--limit][100][--offset][0]");
    expected_calls.push_back(
        "[search-code][--query][config|settings|configuration][--is-regex][true][--source-only][true]"
        "[--limit][50][--offset][0]");
    EXPECT_EQ(calls(), expected_calls);
}

std::string test_path(int i) { return fmt::format("tests/test_{}.py", i); }

// Entries without a path, or with an empty one, are skipped. A path listed again keeps its first
// entry, so tests/test_0.py stays python. This leaves 25 + 1 = 26 test files. helper.py has no
// language or count, stored as null and 0.
TEST_F(ScanTest, RunTestScan) {
    ready();
    const std::string listing = "[list-files][--include-stats][true][--pattern]";
    Value listed = json(R"([{"language": "python"}, {"path": ""}])");
    for (int i = 0; i < 25; ++i)
        listed.push_back({{"path", test_path(i)}, {"language", "python"}, {"symbol_count", i}});
    reply(listing + "[**/test_*.py]", {{"files", listed}});
    reply(listing + "[**/tests/**]", json(R"({"files": [{"path": "tests/test_0.py", "language": "other"},
                                                         {"path": "tests/helper.py"}]})"));
    // Failing rows come before the catch-all row because the first matching row wins.
    for (int i : {1, 2, 3}) fail("[get-code-for-test][--path][" + test_path(i) + "]");
    reply("[get-code-for-test]", json(R"({"covers": ["src/app.py"]})"));
    // Test classes keep name, file and fqn, with null for missing fields and line dropped. The
    // repeated TestA is kept, giving 3.
    reply("[search-symbols][--query][%Test%]",
          json(R"({"symbols": [{"name": "TestA", "file": "t.py", "fqn": "t.TestA", "line": 1}, {"name": "TestB"},
                               {"name": "TestA", "file": "t.py", "fqn": "t.TestA"}]})"));

    EXPECT_EQ(run_test_scan(project, data), Value({{"success", true},
                                                   {"test_files_found", 26},
                                                   {"test_classes_found", 3},
                                                   {"coverage_mappings", 17},
                                                   {"output", output("test-audit.json")}}));
    Value expected = Value::object();
    Value& test_files = expected["test_files"] = Value::array();
    for (int i = 0; i < 25; ++i)
        test_files.push_back({{"path", test_path(i)}, {"language", "python"}, {"symbol_count", i}});
    test_files.push_back({{"path", "tests/helper.py"}, {"language", nullptr}, {"symbol_count", 0}});
    expected["total_test_files"] = 26;
    expected["test_classes"] = json(R"([{"name": "TestA", "file": "t.py", "fqn": "t.TestA"},
        {"name": "TestB", "file": null, "fqn": null}, {"name": "TestA", "file": "t.py", "fqn": "t.TestA"}])");
    Value& coverage = expected["coverage_mapping"] = Value::array();
    // Coverage is asked for the first 20 test files only. Files 1 to 3 fail and are skipped,
    // leaving 17 mappings, each holding the whole reply.
    for (int i = 0; i < 20; ++i) {
        if (i < 1 || i > 3) coverage.push_back({{"test_file", test_path(i)}, {"covers", {{"covers", {"src/app.py"}}}}});
    }
    expected["patterns_searched"] = codmap_scans::TEST_PATTERNS;
    EXPECT_EQ(data_file("test-audit.json"), support::dump_analysis(expected));

    const std::vector<std::string> lines = calls();
    // Status, 15 test patterns, 20 coverage queries and one class search.
    ASSERT_EQ(lines.size(), 1u + 15u + 20u + 1u);
    EXPECT_EQ(lines[1], listing + "[**/test_*.py][--limit][200][--offset][0]");
    EXPECT_EQ(lines[16], "[get-code-for-test][--path][tests/test_0.py]");
    EXPECT_EQ(lines[35], "[get-code-for-test][--path][tests/test_19.py]");
    EXPECT_EQ(lines[36], "[search-symbols][--query][%Test%][--kind][class][--limit][100][--offset][0]");
}

// 25 cycles, 15 dead symbols and 35 file hotspots. Counts are taken over whole replies, and files
// keep the first 20 cycles and the first 30 file hotspots. The hotspot count covers file hotspots
// only. This mix scores 69, grade D.
TEST_F(ScanTest, QualityScan) {
    ready();
    Value cycles = Value::array();
    for (int i = 0; i < 25; ++i) cycles.push_back({{"components", {fmt::format("c{}", i), "core"}}});
    reply("[find-circular-dependencies]", {{"cycles", cycles}});
    Value dead = json(R"([{"fqn": "x.gone"}])");
    for (int i = 1; i < 15; ++i)
        dead.push_back({{"name", fmt::format("f{}", i)},
                        {"file", "d.py"},
                        {"fqn", fmt::format("d.f{}", i)},
                        {"kind", "function"},
                        {"line", i}});
    reply("[get-dead-code]", {{"symbols", dead}});
    Value file_hotspots = Value::array();
    for (int i = 0; i < 35; ++i) file_hotspots.push_back({{"file", fmt::format("h{}.py", i)}, {"changes", 40 - i}});
    reply("[get-hotspots][--since][30d][--group-by][file]", {{"hotspots", file_hotspots}});
    reply("[get-hotspots][--since][30d][--group-by][component]", json(R"({"hotspots": [{"component": "core"}]})"));

    const Value score = {{"score", 69}, {"grade", "D"}, {"issues", {{"circular_dependencies", 25}, {"dead_code", 15}}}};
    EXPECT_EQ(quality_scan(project, data), Value({{"success", true},
                                                  {"circular_dependencies", 25},
                                                  {"dead_code_symbols", 15},
                                                  {"hotspots", 35},
                                                  {"quality_score", score},
                                                  {"output", output("quality-gates.json")}}));
    Value expected = Value::object();
    expected["circular_dependencies"] = {{"count", 25}, {"cycles", Value(cycles.begin(), cycles.begin() + 20)}};
    // Dead-code entries keep name, file, fqn and kind, null when missing; line is dropped.
    Value reduced = json(R"([{"name": null, "file": null, "fqn": "x.gone", "kind": null}])");
    for (int i = 1; i < 15; ++i)
        reduced.push_back({{"name", fmt::format("f{}", i)},
                           {"file", "d.py"},
                           {"fqn", fmt::format("d.f{}", i)},
                           {"kind", "function"}});
    expected["dead_code"] = {{"count", 15}, {"symbols", reduced}};
    expected["hotspots"] = {{"files", Value(file_hotspots.begin(), file_hotspots.begin() + 30)},
                            {"components", json(R"([{"component": "core"}])")}};
    expected["quality_score"] = score;
    EXPECT_EQ(data_file("quality-gates.json"), support::dump_analysis(expected));

    // Cycles are asked at component level. Hotspots are asked over 30 days, 30 per file and 20 per
    // component.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "[index-status]", "[find-circular-dependencies][--level][component]",
                           "[get-dead-code][--limit][100][--offset][0]",
                           "[get-hotspots][--since][30d][--group-by][file][--limit][30][--offset][0]",
                           "[get-hotspots][--since][30d][--group-by][component][--limit][20][--offset][0]"}));
}

// A reply of the wrong shape is not an empty answer: the TypeError reaches the caller and no data
// folder is created.
TEST_F(ScanTest, MalformedAnswersPropagate) {
    ready();
    reply("[find-circular-dependencies]", json(R"({"cycles": {"not": "a list"}})"));
    EXPECT_THROW(quality_scan(project, data), support::TypeError);
    // Cleared so the bad cycles row no longer answers, leaving the bad dead-code row as the only
    // fault.
    clear_replies();
    ready();
    reply("[get-dead-code]", json(R"({"symbols": ["not a map"]})"));
    EXPECT_THROW(quality_scan(project, data), support::TypeError);
    EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace norvane::codmap
