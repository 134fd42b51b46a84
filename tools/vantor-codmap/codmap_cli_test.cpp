/*
 * Drives run_cli end to end inside a temporary project directory whose index holds two Python
 * files and two symbols, capturing status, standard output and standard error as one Outcome. Each
 * test gets a fresh fixture that makes the temporary directory the working directory and clears
 * the index environment variable, so the default index path applies unless a test sets it. The
 * tests cover JSON answers and option handling, the status and first error line of each failure,
 * where the index is found, the all-or-nothing output of generate, and the help text.
 */
#include "codmap_cli.hpp"

#include "codmap_index.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace codmap_tool {
namespace {

using norvane::testing::ScopedCwd;
using norvane::testing::ScopedEnv;
using norvane::testing::TempDir;

// Two files and two symbols in a.py, one class and one function, so each kind filter picks out
// exactly one symbol.
const char* const INDEX = R"({
  "files": [{"path": "a.py", "language": "python"}, {"path": "b.py", "language": "python"}],
  "symbols": [{"name": "A", "fqn": "a.A", "file": "a.py", "line": 1, "kind": "class"},
              {"name": "run", "fqn": "a.run", "file": "a.py", "line": 9, "kind": "function"}]
})";

// Defaulted equality lets a whole run be compared in one EXPECT_EQ.
struct Outcome {
    int status;
    std::string out, err;
    bool operator==(const Outcome&) const = default;
};

// Lets gtest print all three parts when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "status " << o.status << "\nout: " << o.out << "\nerr: " << o.err;
}

class CommandLine : public ::testing::Test {
protected:
    // Members are built in declaration order, so project exists before cwd enters it, and on
    // teardown the environment and working directory are restored before the directory is removed.
    CommandLine() : cwd(project.path()), no_override(INDEX_ENV, std::nullopt) {
        project.write(INDEX_RELATIVE_PATH, INDEX);
    }

    // Static because it uses no fixture member; run_cli sees only the working directory and
    // environment the fixture set up.
    static Outcome run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        const int status = run_cli(args, out, err);
        return {status, out.str(), err.str()};
    }

    TempDir project;
    ScopedCwd cwd;
    ScopedEnv no_override;
};

// With "%" matching every name, the function filter leaves only "run", so total_count is 1 and
// has_more is false.
TEST_F(CommandLine, QueryPrintsTheAnswerAsJson) {
    EXPECT_EQ(run({"query", "search-symbols", "--query", "%", "--kind", "function", "--limit", "5"}),
              (Outcome{0,
                       "{\n"
                       "  \"symbols\": [\n"
                       "    {\n"
                       "      \"name\": \"run\",\n"
                       "      \"fqn\": \"a.run\",\n"
                       "      \"file\": \"a.py\",\n"
                       "      \"line\": 9,\n"
                       "      \"kind\": \"function\"\n"
                       "    }\n"
                       "  ],\n"
                       "  \"total_count\": 1,\n"
                       "  \"has_more\": false\n"
                       "}\n",
                       ""}));
    // Options as the discovery facade writes them: every value a separate item, lists comma-joined.
    const Outcome symbols =
        run({"query", "get-file-symbols", "--path", "a.py", "--include-private", "true", "--kinds", "class,method"});
    EXPECT_EQ(symbols.status, 0) << symbols;
    // Of the kinds class and method only class A exists, so one symbol comes back.
    EXPECT_EQ(Value::parse(symbols.out)["symbols"].size(), 1u);
    // A repeated option takes its last value.
    const Outcome files =
        run({"query", "list-files", "--limit", "1", "--offset", "0", "--offset", "1", "--include-stats", "false"});
    // The second --offset wins: offset 1 with limit 1 yields b.py alone, and has_more is false as
    // offset 1 plus one file reaches total_count 2.
    EXPECT_EQ(Value::parse(files.out).dump(),
              R"({"files":[{"path":"b.py","language":"python"}],"total_count":2,"has_more":false})");
}

TEST_F(CommandLine, FailuresGoToStandardErrorWithTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;  // of standard error
    };
    // Status 2 marks command-line mistakes and 1 failed requests; query option errors carry the
    // "vantor-codmap query <tool>: " prefix while lookup failures do not.
    const std::vector<Case> cases{
        {{}, 2, "vantor-codmap: a command is needed"},
        {{"frobnicate"}, 2, "vantor-codmap: unknown command 'frobnicate'"},
        {{"query"}, 2, "vantor-codmap: query needs a tool name"},
        {{"query", "list_files"}, 2, "vantor-codmap: unknown tool 'list_files'"},
        {{"query", "list-file"}, 2, "vantor-codmap: unknown tool 'list-file'"},
        {{"query", "list-files", "--patern", "*"}, 2, "vantor-codmap query list-files: unknown option --patern"},
        {{"query", "list-files", "pattern", "*"},
         2,
         "vantor-codmap query list-files: expected an option, got 'pattern'"},
        {{"query", "list-files", "--", "*"}, 2, "vantor-codmap query list-files: expected an option, got '--'"},
        {{"query", "list-files", "--limit"}, 2, "vantor-codmap query list-files: option --limit needs a value"},
        {{"query", "list-files", "--limit", "ten"},
         2,
         "vantor-codmap query list-files: argument 'limit' must be a whole number, not 'ten'"},
        {{"query", "list-files", "--include-stats", "yes"},
         2,
         "vantor-codmap query list-files: argument 'include_stats' must be true or false, not 'yes'"},
        {{"query", "list-files", "--limit", "0"}, 2, "vantor-codmap query list-files: 'limit' must be at least 1"},
        {{"query", "search-symbols"}, 2, "vantor-codmap query search-symbols: missing argument 'query'"},
        {{"query", "get-callers", "--fqn", "x.y"}, 1, "Symbol not found: x.y"},
        {{"query", "get-code-for-test", "--path", "t.py"}, 1, "File not found in index: t.py"},
        {{"daemon"}, 2, "vantor-codmap: daemon needs one of start, stop, status"},
        {{"daemon", "restart"}, 2, "vantor-codmap: daemon needs one of start, stop, status"},
        {{"generate", "--files", "10"}, 2, "vantor-codmap generate: option --output is required"},
        {{"generate", "--files", "-1", "--output", "x"},
         2,
         "vantor-codmap generate: option --files needs a whole number, not '-1'"},
        {{"generate", "--size", "1", "--output", "x"}, 2, "vantor-codmap generate: unknown option --size"},
        {{"generate", "--files", "2", "--symbols", "5", "--output", "x.json"},
         1,
         "vantor-codmap generate: symbols need at least one source file (at least 3 files)"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, c.status) << outcome;
        EXPECT_EQ(outcome.out, "") << outcome;
        // Only the first line is compared, since usage may follow; with no newline find yields
        // npos and the whole text is kept.
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.first_line) << outcome;
    }
}

TEST_F(CommandLine, TheIndexComesFromTheProjectOrTheEnvironment) {
    const std::string expected_path = (project / INDEX_RELATIVE_PATH).string();
    // Without the index file the query fails with status 1 and names the default path under the
    // project.
    std::filesystem::remove(project / INDEX_RELATIVE_PATH);
    EXPECT_EQ(run({"query", "index-status"}),
              (Outcome{1, "", "vantor-codmap: cannot read index " + expected_path + "\n"}));

    project.write("elsewhere/index.json", R"({"status": "indexing"})");
    // A relative override is resolved against the working directory, which the fixture set to the
    // project.
    ScopedEnv index(INDEX_ENV, "elsewhere/index.json");
    // Counts absent from the index read as 0, and the health comes out as healthy.
    EXPECT_EQ(Value::parse(run({"query", "index-status"}).out).dump(),
              R"({"status":"indexing","files_indexed":0,"symbols_indexed":0,"health":"healthy"})");

    project.write("elsewhere/index.json", R"({"files": [{"path": ""}]})");
    // The error names the index path as it was given in the environment, not resolved.
    EXPECT_EQ(
        run({"query", "index-status"}),
        (Outcome{1, "",
                 "vantor-codmap: invalid index elsewhere/index.json: files[0]: \"path\" must be a non-empty text\n"}));
}

TEST_F(CommandLine, GenerateWritesALoadableIndex) {
    // Sizes given on the command line come back exactly when the output is loaded.
    EXPECT_EQ(run({"generate", "--files", "40", "--symbols", "300", "--seed", "7", "--output", "out/index.json"}),
              (Outcome{0, "wrote out/index.json (40 files, 300 symbols)\n", ""}));
    const Index index = Index::load(project / "out/index.json");
    EXPECT_EQ(index.files.size(), 40u);
    EXPECT_EQ(index.symbols.size(), 300u);

    // A failed run leaves the earlier file as it was and nothing beside it.
    const std::string before = project.read("out/index.json");
    // Two files are too few for five symbols, so this run fails after its options are accepted and
    // the earlier output must survive.
    EXPECT_EQ(run({"generate", "--files", "2", "--symbols", "5", "--output", "out/index.json"}).status, 1);
    EXPECT_EQ(project.read("out/index.json"), before);
    // The staged .partial file is removed on failure.
    EXPECT_FALSE(std::filesystem::exists(project / "out/index.json.partial"));
}

TEST_F(CommandLine, HelpListsEveryTool) {
    const Outcome help = run({"help"});
    EXPECT_EQ(help.status, 0);
    // Exact lines pin the usage format: kebab-case names, required options bare and optional ones
    // bracketed with their type hints.
    EXPECT_NE(help.out.find("  get-callers --fqn TEXT [--depth N] [--limit N] [--offset N]\n"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("  get-file-symbols --path TEXT [--kinds A,B,...] [--include-private true|false]\n"),
              std::string::npos);
    EXPECT_EQ(run({"--help"}), help);
    // An unknown command prints its message followed by the same usage that help writes.
    EXPECT_EQ(run({"frobnicate"}).err, "vantor-codmap: unknown command 'frobnicate'\n" + help.out);
}

}  // namespace
}  // namespace codmap_tool
