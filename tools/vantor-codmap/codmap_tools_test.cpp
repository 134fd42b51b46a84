/*
 * Checks every tool against one fixed index parsed from FIXTURE and a temporary project directory
 * holding a few real files. The Tools fixture builds both for each test; run turns JSON argument
 * text into a Value, calls run_tool and returns the compact dump, while error turns the two
 * exception types into prefixed messages so refusals compare as plain strings. expect_all drives
 * tables of Case rows through either member. The free tests cover parse_argument, the glob and
 * name matchers, window_days and answer_text without any index.
 */
#include "codmap_tools.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace codmap_tool {
namespace {

// api imports core and core imports api back (a cycle at both levels); one test, one document,
// one configuration file per level, private and dead symbols, a small type hierarchy.
const char* const FIXTURE = R"({
  "files": [
    {"path": "src/api/app.py", "language": "python", "change_ages": [1, 10, 45]},
    {"path": "src/api/routes.py", "language": "python", "change_ages": [5]},
    {"path": "src/core/service.py", "language": "python", "change_ages": [2, 3]},
    {"path": "src/core/model.py", "language": "python"},
    {"path": "src/core/config/settings.yaml", "language": "yaml"},
    {"path": "src/api/.env"},
    {"path": "tests/test_service.py", "language": "python", "change_ages": [1]},
    {"path": "docs/guide.md", "language": "markdown"},
    {"path": "web/main.ts", "language": "typescript", "change_ages": [100]},
    {"path": "../outside.py", "language": "python"}
  ],
  "components": [{"name": "api", "path": "src/api"}, {"name": "core", "path": "src/core"}, {"name": "web", "path": "web"}],
  "symbols": [
    {"name": "create_app", "fqn": "app.create_app", "file": "src/api/app.py", "line": 5, "kind": "function"},
    {"name": "App", "fqn": "app.App", "file": "src/api/app.py", "line": 12, "kind": "class"},
    {"name": "OrderController", "fqn": "routes.OrderController", "file": "src/api/routes.py", "line": 3, "kind": "class"},
    {"name": "list", "fqn": "routes.OrderController.list", "file": "src/api/routes.py", "line": 8, "kind": "method"},
    {"name": "OrderService", "fqn": "service.OrderService", "file": "src/core/service.py", "line": 4, "kind": "class"},
    {"name": "place", "fqn": "service.OrderService.place", "file": "src/core/service.py", "line": 10, "kind": "method"},
    {"name": "_audit", "fqn": "service._audit", "file": "src/core/service.py", "line": 30, "kind": "function", "visibility": "private"},
    {"name": "BaseModel", "fqn": "model.BaseModel", "file": "src/core/model.py", "line": 1, "kind": "class"},
    {"name": "Order", "fqn": "model.Order", "file": "src/core/model.py", "line": 9, "kind": "class"},
    {"name": "IOrder", "fqn": "model.IOrder", "file": "src/core/model.py", "line": 20, "kind": "interface"},
    {"name": "main", "fqn": "web.main", "file": "web/main.ts", "line": 1, "kind": "function"}
  ],
  "references": [
    {"from": "routes.OrderController.list", "to": "service.OrderService.place", "line": 9},
    {"from": "app.create_app", "to": "routes.OrderController.list", "line": 6},
    {"from": "service.OrderService.place", "to": "model.Order", "kind": "type", "line": 11},
    {"from": "service.OrderService.place", "to": "service._audit", "line": 12}
  ],
  "inheritance": [{"type": "model.Order", "base": "model.BaseModel"}, {"type": "model.BaseModel", "base": "model.IOrder"}],
  "tests": [{"test": "tests/test_service.py", "covers": ["src/core/service.py"]}],
  "imports": [
    {"file": "src/api/app.py", "imports": ["src/api/routes.py", "flask"]},
    {"file": "src/api/routes.py", "imports": ["src/core/service.py"]},
    {"file": "src/core/service.py", "imports": ["src/core/model.py", "src/api/app.py"]}
  ],
  "endpoints": [
    {"method": "GET", "path": "/orders", "handler": "routes.OrderController.list", "kind": "rest"},
    {"method": "Query", "path": "orders", "kind": "graphql"}
  ],
  "dead_code": ["web.main", "app.App"]
})";

// gtest builds a fresh fixture for each TEST_F, so no test sees files or state left by another.
class Tools : public ::testing::Test {
protected:
    // Only four project files get content; every other indexed path has no file on disk, so
    // search_code can find nothing in them. app.py ends its last line in "\r\n", and the expected
    // match text has no "\r". outside.py is written one level above the temporary directory so
    // search_code can be shown not to read an indexed path that leaves the root.
    Tools() : index(Index::parse(FIXTURE)) {
        dir.write("src/api/app.py", "from flask import Flask\n\ndef create_app():\n    config = load_config()\r\n");
        dir.write("src/core/service.py", "class OrderService:\n    # settings come from config\n");
        dir.write("docs/guide.md", "Set the config first.\n");
        dir.write("web/main.ts", "const configuration = {};\n");
        dir.write("../outside.py", "config outside the project\n");
    }
    // outside.py lies beside the temporary directory rather than inside it, so it is removed here
    // by hand.
    ~Tools() override { std::filesystem::remove(dir / "../outside.py"); }

public:
    // The arguments are parsed as JSON before run_tool sees them, so "[]" arrives as a list and
    // can trip the map check. Comparing dump text fixes every expectation exactly, key order and
    // spacing included.
    std::string run(const std::string& tool, const std::string& arguments = "{}") {
        return run_tool(index, dir.path(), tool, Value::parse(arguments)).dump();
    }

    // Only UsageError and LookupError are caught; any other exception escapes and fails the test.
    // A call that succeeds yields "no error", so a request that should have been refused shows up
    // as a mismatch.
    std::string error(const std::string& tool, const std::string& arguments) {
        try {
            run(tool, arguments);
        } catch (const UsageError& e) {
            return std::string("usage: ") + e.what();
        } catch (const LookupError& e) {
            return std::string("lookup: ") + e.what();
        }
        return "no error";
    }

protected:
    norvane::testing::TempDir dir;
    Index index;
};

// One table row: the tool name, its JSON argument text, and the text expected from whichever
// member expect_all is given.
struct Case {
    std::string tool;
    std::string arguments;
    std::string expected;
};

// Calling through a member pointer lets one table form serve both run and error; the streamed tool
// and arguments name the failing row.
void expect_all(Tools& fixture, const std::vector<Case>& cases,
                std::string (Tools::*call)(const std::string&, const std::string&)) {
    for (const Case& c : cases)
        EXPECT_EQ((fixture.*call)(c.tool, c.arguments), c.expected) << c.tool << " " << c.arguments;
}

// The counts take in every FIXTURE entry: ten files, including "../outside.py" and ".env" without
// a language, and eleven symbols.
TEST_F(Tools, StatusCountsTheIndex) {
    EXPECT_EQ(run("index_status"), R"({"status":"ready","files_indexed":10,"symbols_indexed":11,"health":"healthy"})");
}

TEST_F(Tools, ListFilesFiltersAndPages) {
    expect_all(
        *this,
        {
            {"list_files", R"({"pattern": "**/*.py", "include_stats": false, "limit": 2})",
             R"({"files":[{"path":"src/api/app.py","language":"python"},{"path":"src/api/routes.py","language":"python"}],"total_count":6,"has_more":true})"},
            {"list_files", R"({"pattern": "**/*.py", "limit": 2, "offset": 4})",
             R"({"files":[{"path":"tests/test_service.py","language":"python","symbol_count":0},{"path":"../outside.py","language":"python","symbol_count":0}],"total_count":6,"has_more":false})"},
            {"list_files", R"({"path": "src/api/", "pattern": "**/.env*"})",
             R"({"files":[{"path":"src/api/.env","language":null,"symbol_count":0}],"total_count":1,"has_more":false})"},
            {"list_files", R"({"component": "core", "pattern": "**/config/**"})",
             R"({"files":[{"path":"src/core/config/settings.yaml","language":"yaml","symbol_count":0}],"total_count":1,"has_more":false})"},
            {"list_files", R"({"path": "src/co"})", R"({"files":[],"total_count":0,"has_more":false})"},
            {"list_files", R"({"offset": 50})", R"({"files":[],"total_count":10,"has_more":false})"},
            // Empty filters are no filters.
            {"list_files", R"({"pattern": "", "path": "", "limit": 1})",
             R"({"files":[{"path":"src/api/app.py","language":"python","symbol_count":2}],"total_count":10,"has_more":true})"},
        },
        &Tools::run);
}

// names writes each returned name followed by a space and ends with total_count, so "0" alone
// means no match. Names come out in index order. In the paged row, offset 4 over the five classes
// leaves only Order, and has_more is false because 4 + 1 reaches 5.
TEST_F(Tools, SearchSymbolsByPatternAndKind) {
    auto names = [&](const std::string& arguments) {
        std::string out;
        const Value answer = Value::parse(run("search_symbols", arguments));
        for (const Value& symbol : answer["symbols"]) out += symbol["name"].get<std::string>() + " ";
        return out + std::to_string(answer["total_count"].get<int>());
    };
    EXPECT_EQ(names(R"({"query": "%", "kind": "class"})"), "App OrderController OrderService BaseModel Order 5");
    EXPECT_EQ(names(R"({"query": "%%"})"),
              "create_app App OrderController list OrderService place _audit BaseModel Order IOrder main 11");
    EXPECT_EQ(names(R"({"query": "Order%"})"), "OrderController OrderService Order 3");
    EXPECT_EQ(names(R"({"query": "%o%", "kind": "method"})"), "0");  // case-sensitive: "list", "place"
    EXPECT_EQ(names(R"({"query": "%Service"})"), "OrderService 1");
    EXPECT_EQ(names(R"({"query": "I%", "kind": "interface"})"), "IOrder 1");
    EXPECT_EQ(names(R"({"query": "Order"})"), "Order 1");
    EXPECT_EQ(names(R"({"query": "order"})"), "0");
    EXPECT_EQ(names(R"({"query": "%", "kind": "enum"})"), "0");
    EXPECT_EQ(
        run("search_symbols", R"({"query": "%", "kind": "class", "limit": 1, "offset": 4})"),
        R"({"symbols":[{"name":"Order","fqn":"model.Order","file":"src/core/model.py","line":9,"kind":"class"}],"total_count":5,"has_more":false})");
}

TEST_F(Tools, SingleAnswerQueries) {
    // A hierarchy asked for descendants only leaves out the ancestors key, and depth numbers each
    // step, so IOrder sits at depth 2 above Order. analyze_impact follows references of any kind:
    // model.Order reaches place through a type reference. affected_files start with the symbol's
    // own file, and affected_tests come from test_service.py covering service.py.
    expect_all(
        *this,
        {
            {"get_file_symbols", R"({"path": "src/core/service.py", "include_private": false, "kinds": []})",
             R"({"path":"src/core/service.py","symbols":[{"name":"OrderService","fqn":"service.OrderService","file":"src/core/service.py","line":4,"kind":"class"},{"name":"place","fqn":"service.OrderService.place","file":"src/core/service.py","line":10,"kind":"method"}]})"},
            {"get_file_symbols", R"({"path": "src/core/service.py", "kinds": ["function"]})",
             R"({"path":"src/core/service.py","symbols":[{"name":"_audit","fqn":"service._audit","file":"src/core/service.py","line":30,"kind":"function"}]})"},
            {"get_components", "{}",
             R"({"components":[{"name":"api","path":"src/api","file_count":3,"symbol_count":4},{"name":"core","path":"src/core","file_count":3,"symbol_count":6},{"name":"web","path":"web","file_count":1,"symbol_count":1}]})"},
            {"get_dependencies", "{}",
             R"({"dependencies":[{"from":"api","to":"core","weight":1},{"from":"core","to":"api","weight":1}]})"},
            {"get_dependencies", R"({"component": "web"})", R"({"dependencies":[]})"},
            {"find_circular_dependencies", "{}",
             R"({"level":"component","cycles":[{"nodes":["api","core"],"size":2}]})"},
            {"find_circular_dependencies", R"({"level": "file"})",
             R"({"level":"file","cycles":[{"nodes":["src/api/app.py","src/api/routes.py","src/core/service.py"],"size":3}]})"},
            {"get_file_imports", R"({"path": "src/api/app.py"})",
             R"({"path":"src/api/app.py","imports":["src/api/routes.py","flask"],"imported_by":["src/core/service.py"]})"},
            {"get_file_imports", R"({"path": "web/main.ts"})",
             R"({"path":"web/main.ts","imports":[],"imported_by":[]})"},
            {"get_tests_for", R"({"path": "src/core/service.py"})",
             R"({"path":"src/core/service.py","tests":[{"path":"tests/test_service.py","relation":"direct"}]})"},
            {"get_tests_for", R"({"path": "src/api/routes.py"})", R"({"path":"src/api/routes.py","tests":[]})"},
            // model.py is imported by service.py, whose test reaches it indirectly.
            {"get_tests_for", R"({"path": "src/core/model.py"})",
             R"({"path":"src/core/model.py","tests":[{"path":"tests/test_service.py","relation":"indirect"}]})"},
            {"get_tests_for", R"({"path": "src/core/model.py", "include_indirect": false})",
             R"({"path":"src/core/model.py","tests":[]})"},
            {"get_code_for_test", R"({"path": "tests/test_service.py"})",
             R"({"path":"tests/test_service.py","covers":["src/core/service.py"]})"},
            {"get_related_files", R"({"path": "src/core/service.py"})",
             R"({"path":"src/core/service.py","related":[{"path":"tests/test_service.py","relationship":"test"},{"path":"src/core/model.py","relationship":"imports"},{"path":"src/api/app.py","relationship":"imports"},{"path":"src/api/routes.py","relationship":"imported_by"}]})"},
            {"get_related_files", R"({"path": "src/core/config/settings.yaml", "relationship_types": ["config"]})",
             R"({"path":"src/core/config/settings.yaml","related":[]})"},
            {"get_related_files", R"({"path": "src/api/app.py", "relationship_types": ["config", "test"]})",
             R"({"path":"src/api/app.py","related":[{"path":"src/api/.env","relationship":"config"}]})"},
            {"get_type_hierarchy", R"({"fqn": "model.Order"})",
             R"({"fqn":"model.Order","name":"Order","kind":"class","ancestors":[{"name":"BaseModel","fqn":"model.BaseModel","file":"src/core/model.py","line":1,"kind":"class","depth":1},{"name":"IOrder","fqn":"model.IOrder","file":"src/core/model.py","line":20,"kind":"interface","depth":2}],"descendants":[]})"},
            {"get_type_hierarchy", R"({"fqn": "model.IOrder", "direction": "descendants", "depth": 1})",
             R"({"fqn":"model.IOrder","name":"IOrder","kind":"interface","descendants":[{"name":"BaseModel","fqn":"model.BaseModel","file":"src/core/model.py","line":1,"kind":"class","depth":1}]})"},
            {"analyze_impact", R"({"fqn": "service.OrderService.place"})",
             R"({"fqn":"service.OrderService.place","depth":3,"total_affected":2,"affected_symbols":[{"name":"list","fqn":"routes.OrderController.list","file":"src/api/routes.py","depth":1},{"name":"create_app","fqn":"app.create_app","file":"src/api/app.py","depth":2}],"affected_files":["src/core/service.py","src/api/routes.py","src/api/app.py"],"affected_tests":["tests/test_service.py"]})"},
            {"analyze_impact", R"({"fqn": "model.Order", "depth": 1, "include_tests": false})",
             R"({"fqn":"model.Order","depth":1,"total_affected":1,"affected_symbols":[{"name":"place","fqn":"service.OrderService.place","file":"src/core/service.py","depth":1}],"affected_files":["src/core/model.py","src/core/service.py"]})"},
        },
        &Tools::run);
}

TEST_F(Tools, PagedRelationQueries) {
    // In the component rows, files counts the files with at least one change in the window, so
    // core's two changes in service.py give files 1. api and core tie at two changes under "7d"
    // and stay in index order.
    expect_all(
        *this,
        {
            // Callers follow calls only, each caller once at its nearest depth.
            {"get_callers", R"({"fqn": "service._audit"})",
             R"({"callers":[{"name":"place","fqn":"service.OrderService.place","file":"src/core/service.py","line":12,"kind":"method","depth":1},{"name":"list","fqn":"routes.OrderController.list","file":"src/api/routes.py","line":9,"kind":"method","depth":2}],"total_count":2,"has_more":false})"},
            {"get_callers", R"({"fqn": "service._audit", "depth": 1})",
             R"({"callers":[{"name":"place","fqn":"service.OrderService.place","file":"src/core/service.py","line":12,"kind":"method","depth":1}],"total_count":1,"has_more":false})"},
            {"get_callers", R"({"fqn": "model.Order"})", R"({"callers":[],"total_count":0,"has_more":false})"},
            {"get_references", R"({"fqn": "model.Order"})",
             R"({"references":[{"name":"place","fqn":"service.OrderService.place","file":"src/core/service.py","line":11,"kind":"type"}],"total_count":1,"has_more":false})"},
            {"get_api_endpoints", R"({"kind": "graphql"})",
             R"({"endpoints":[{"method":"Query","path":"orders","kind":"graphql"}],"total_count":1,"has_more":false})"},
            {"get_api_endpoints", R"({"limit": 1})",
             R"({"endpoints":[{"method":"GET","path":"/orders","handler":"routes.OrderController.list","kind":"rest"}],"total_count":2,"has_more":true})"},
            {"get_dead_code", "{}",
             R"({"symbols":[{"name":"main","fqn":"web.main","file":"web/main.ts","line":1,"kind":"function"},{"name":"App","fqn":"app.App","file":"src/api/app.py","line":12,"kind":"class"}],"total_count":2,"has_more":false})"},
            {"get_dead_code", R"({"component": "api"})",
             R"({"symbols":[{"name":"App","fqn":"app.App","file":"src/api/app.py","line":12,"kind":"class"}],"total_count":1,"has_more":false})"},
            // Changes within the window, most first; equal counts keep index order.
            {"get_hotspots", "{}",
             R"({"hotspots":[{"path":"src/api/app.py","component":"api","changes":2,"symbol_count":2},{"path":"src/core/service.py","component":"core","changes":2,"symbol_count":3},{"path":"src/api/routes.py","component":"api","changes":1,"symbol_count":2},{"path":"tests/test_service.py","component":null,"changes":1,"symbol_count":0}],"total_count":4,"has_more":false})"},
            {"get_hotspots", R"({"since": "7d", "group_by": "component"})",
             R"({"hotspots":[{"component":"api","changes":2,"files":2},{"component":"core","changes":2,"files":1}],"total_count":2,"has_more":false})"},
            {"get_hotspots", R"({"since": "1y", "group_by": "component", "limit": 1})",
             R"({"hotspots":[{"component":"api","changes":4,"files":2}],"total_count":3,"has_more":true})"},
        },
        &Tools::run);
}

// By default docs/guide.md is skipped, and outside.py is never read although it contains "config".
// "configuration" in main.ts matches as a substring. Line numbers start at 1, and the regex's "^"
// anchors at each line's start. With is_regex false, "config|settings" is searched as literal text
// and finds nothing.
TEST_F(Tools, SearchCodeReadsProjectFiles) {
    expect_all(
        *this,
        {
            // Documentation is skipped by default; a file outside the project is never read.
            {"search_code", R"({"query": "config"})",
             R"j({"matches":[{"path":"src/api/app.py","line":4,"text":"    config = load_config()"},{"path":"src/core/service.py","line":2,"text":"    # settings come from config"},{"path":"web/main.ts","line":1,"text":"const configuration = {};"}],"total_count":3,"has_more":false})j"},
            {"search_code", R"({"query": "config", "source_only": false, "file_pattern": "docs/*", "limit": 5})",
             R"({"matches":[{"path":"docs/guide.md","line":1,"text":"Set the config first."}],"total_count":1,"has_more":false})"},
            {"search_code", R"({"query": "^(class|const) \\w+", "is_regex": true})",
             R"({"matches":[{"path":"src/core/service.py","line":1,"text":"class OrderService:"},{"path":"web/main.ts","line":1,"text":"const configuration = {};"}],"total_count":2,"has_more":false})"},
            {"search_code", R"({"query": "config|settings", "is_regex": false})",
             R"({"matches":[],"total_count":0,"has_more":false})"},
        },
        &Tools::run);
}

// Messages must match exactly. A hyphenated name is unknown because tools go by snake_case. A null
// query counts as missing. The string "true" and the number 2.5 are refused rather than converted.
// limit and depth must be at least 1 and offset at least 0. Names absent from the index raise
// LookupError, not UsageError. A bad regular expression reports its offset.
TEST_F(Tools, RejectsBadRequests) {
    expect_all(
        *this,
        {
            {"list-files", "{}", "usage: unknown tool 'list-files'"},
            {"list_files", "[]", "usage: the arguments must be a map"},
            {"list_files", R"({"patern": "*"})", "usage: unknown argument 'patern'"},
            {"list_files", R"({"include_stats": "true"})", "usage: argument 'include_stats' must be true or false"},
            {"list_files", R"({"limit": 2.5})", "usage: argument 'limit' must be a whole number"},
            {"list_files", R"({"limit": 0})", "usage: 'limit' must be at least 1"},
            {"list_files", R"({"offset": -1})", "usage: 'offset' must be at least 0"},
            {"list_files", R"({"component": "nope"})", "lookup: Component not found: nope"},
            {"search_symbols", "{}", "usage: missing argument 'query'"},
            {"search_symbols", R"({"query": null})", "usage: missing argument 'query'"},
            {"get_file_symbols", R"({"path": "a.py", "kinds": ["class", 1]})",
             "usage: argument 'kinds' must be a list of texts"},
            {"get_file_symbols", R"({"path": "a.py"})", "lookup: File not found in index: a.py"},
            {"get_callers", R"({"fqn": "no.such"})", "lookup: Symbol not found: no.such"},
            {"get_callers", R"({"fqn": "model.Order", "depth": 0})", "usage: 'depth' must be at least 1"},
            {"get_type_hierarchy", R"({"fqn": "model.Order", "direction": "up"})",
             "usage: 'direction' must be one of ancestors, descendants, both, not 'up'"},
            {"find_circular_dependencies", R"({"level": "module"})",
             "usage: 'level' must be one of component, file, not 'module'"},
            {"get_hotspots", R"({"since": "30"})",
             "usage: 'since' must be a number of days, weeks, months or years such as 30d, 2w, 3m or 1y, not '30'"},
            {"get_hotspots", R"({"group_by": "author"})",
             "usage: 'group_by' must be one of file, component, not 'author'"},
            {"get_related_files", R"({"path": "web/main.ts", "relationship_types": ["calls"]})",
             "usage: unknown relationship type 'calls' (known: test, imports, imported_by, config)"},
            {"search_code", R"({"query": "(", "is_regex": true})",
             "usage: invalid regular expression at offset 1: missing closing parenthesis"},
        },
        &Tools::error);
}

// parse_argument checks only form: "--x" stays plain text, and "-3" is accepted although run_tool
// would refuse it as an offset. The empty text gives the empty list, and "a,,b" keeps the empty
// item between the commas.
TEST(ToolArguments, CommandLineTextBecomesTypedValues) {
    const Param text{"path", ArgType::Text}, number{"limit", ArgType::Integer}, flag{"is_regex", ArgType::Boolean},
        texts{"kinds", ArgType::TextList};
    EXPECT_EQ(parse_argument(text, "--x"), "--x");
    EXPECT_EQ(parse_argument(number, "-3"), -3);
    EXPECT_EQ(parse_argument(flag, "false"), false);
    EXPECT_EQ(parse_argument(texts, "function,class").dump(), R"(["function","class"])");
    EXPECT_EQ(parse_argument(texts, "").dump(), "[]");
    EXPECT_EQ(parse_argument(texts, "a,,b").dump(), R"(["a","","b"])");
    // Bad holds its Param by reference; the four Params above live until the end of the test,
    // longer than the vector.
    struct Bad {
        const Param& param;
        std::string text, message;
    };
    for (const Bad& bad : std::vector<Bad>{
             {number, "", "argument 'limit' must be a whole number, not ''"},
             {number, "12x", "argument 'limit' must be a whole number, not '12x'"},
             {number, "99999999999999999999", "argument 'limit' must be a whole number, not '99999999999999999999'"},
             {flag, "True", "argument 'is_regex' must be true or false, not 'True'"},
             {flag, "1", "argument 'is_regex' must be true or false, not '1'"}}) {
        // ADD_FAILURE runs only when parse_argument returns, so text that is wrongly accepted
        // fails the test and names that text. The message itself is compared in full, the rejected
        // text included. Booleans are case-sensitive, "1" is not a boolean, and a number beyond
        // the integer range is refused like "12x".
        try {
            parse_argument(bad.param, bad.text);
            ADD_FAILURE() << bad.text;
        } catch (const UsageError& error) {
            EXPECT_EQ(error.what(), bad.message);
        }
    }
}

TEST(Matching, GlobOverPathSegments) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    for (const Case& c : std::vector<Case>{
             {"**/*.json", "package.json", true},
             {"**/*.json", "web/config/app.json", true},
             {"**/*.json", "app.json.bak", false},
             {"*.json", "web/app.json", false},
             {"**/tests/**", "tests/test_a.py", true},
             {"**/tests/**", "svc/tests/unit/test_a.py", true},
             {"**/tests/**", "svc/contests/a.py", false},
             {"**/*.env*", ".env", true},
             {"**/*.env*", "deploy/.env.local", true},
             {"**/test_*.py", "a/test_x.py", true},
             {"**/test_*.py", "a/test_x.pyc", false},
             {"src/?.py", "src/a.py", true},
             {"src/?.py", "src/ab.py", false},
             {"src/*", "src/a/b.py", false},
             {"**", "any/thing", true},
             {"a/**/b", "a/b", true},
             {"a/**/b", "a/x/y/b", true},
             {"**/*Test.java", "src/OrderServiceTest.java", true},
             {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
         })
        EXPECT_EQ(detail::glob_match(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

// "%" may match the empty name, and only "%" is special: "_" and "*" are plain characters. A
// pattern must cover the whole name, so "%Controller" misses a name that only begins with
// "Controller". A month counts 30 days, so "3m" gives 90. A missing count or unit, an unknown
// unit, a sign, a fraction and the oversized count all give nullopt.
TEST(Matching, NamePatternsAndWindows) {
    EXPECT_TRUE(detail::name_match("%", ""));
    EXPECT_TRUE(detail::name_match("%Test%", "OrderTests"));
    EXPECT_TRUE(detail::name_match("I%", "IOrder"));
    EXPECT_FALSE(detail::name_match("%Controller", "ControllerBase"));
    EXPECT_TRUE(detail::name_match("user_%", "user_id"));  // "_" is a plain character
    EXPECT_FALSE(detail::name_match("user_%", "username"));
    EXPECT_FALSE(detail::name_match("a*", "ab"));

    EXPECT_EQ(detail::window_days("30d"), 30);
    EXPECT_EQ(detail::window_days("2w"), 14);
    EXPECT_EQ(detail::window_days("3m"), 90);
    EXPECT_EQ(detail::window_days("1y"), 365);
    for (const char* bad : {"", "d", "30", "30x", "-1d", "1.5d", "999999999d"})
        EXPECT_EQ(detail::window_days(bad), std::nullopt) << bad;
}

// The literal is split after "\xff" so that "b" is not read as a further hex digit of the escape.
// The byte 0xff cannot occur in UTF-8, so it becomes the replacement character U+FFFD, written as
// bytes EF BF BD, and the "a" and "b" around it are kept.
TEST(Answers, TextThatIsNotUtf8IsReplaced) {
    EXPECT_EQ(answer_text(Value{{"text", std::string("a\xff"
                                                     "b")}}),
              "{\"text\":\"a\xef\xbf\xbd"
              "b\"}");
}

}  // namespace
}  // namespace codmap_tool
