/*
 * Checks Index::parse and Index::load from the outside. One sample document is checked for what
 * the index derives from it: component ownership, counts, line order, relation lists and lookups.
 * An empty document is checked for its defaults. A table of broken documents is checked for the
 * exact error text of each. Load is checked for putting the file path into its errors. The helpers
 * turn position lists into paths or fqns, so each expectation reads as plain names in the order
 * the index keeps them.
 */
#include "codmap_index.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace codmap_tool {
namespace {

// Keeps the order of `files`, so a comparison also checks the order the relation stores.
std::vector<std::string> paths(const Index& index, std::span<const std::size_t> files) {
    std::vector<std::string> out;
    for (std::size_t f : files) out.push_back(index.files[f].path);
    return out;
}

// Like paths(), for symbol positions; used for file_symbols, kind and name lookups, derived, bases
// and dead_code.
std::vector<std::string> fqns(const Index& index, std::span<const std::size_t> symbols) {
    std::vector<std::string> out;
    for (std::size_t s : symbols) out.push_back(index.symbols[s].fqn);
    return out;
}

// Several parts of this sample are there on purpose. Symbols come before files, and one key is
// unknown. The "api" folder has a trailing slash, "" catches the remaining files, and a reference
// has no kind. The import list repeats a target and names a non-file module, and dead_code repeats
// an fqn. Each of these is checked in the first test.
const char* const SMALL = R"({
  "status": "indexing", "health": "degraded", "comment": "unknown keys are ignored",
  "symbols": [
    {"name": "run", "fqn": "api.app.run", "file": "svc/api/app.py", "line": 30, "kind": "function"},
    {"name": "App", "fqn": "api.app.App", "file": "svc/api/app.py", "line": 3, "kind": "class"},
    {"name": "_helper", "fqn": "api.app._helper", "file": "svc/api/app.py", "line": 12, "kind": "function", "visibility": "private"},
    {"name": "Store", "fqn": "core.Store", "file": "svc/core/store.py", "line": 1, "kind": "class"}
  ],
  "files": [
    {"path": "svc/api/app.py", "language": "python", "change_ages": [1, 40]},
    {"path": "svc/api/sub/deep.py", "language": "python"},
    {"path": "svc/core/store.py", "language": "python"},
    {"path": "README.md", "language": "markdown"},
    {"path": "tests/test_app.py"}
  ],
  "components": [{"name": "api", "path": "svc/api/"}, {"name": "core", "path": "svc/core"}, {"name": "root", "path": ""}],
  "references": [{"from": "api.app.run", "to": "core.Store", "line": 31}, {"from": "api.app.App", "to": "core.Store", "kind": "type"}],
  "inheritance": [{"type": "api.app.App", "base": "core.Store"}],
  "tests": [{"test": "tests/test_app.py", "covers": ["svc/api/app.py", "svc/core/store.py"]}],
  "imports": [{"file": "svc/api/app.py", "imports": ["svc/core/store.py", "json", "svc/core/store.py"]}],
  "endpoints": [{"method": "GET", "path": "/run", "handler": "api.app.run"}],
  "dead_code": ["api.app._helper", "api.app._helper"]
})";

// Expectations follow SMALL's record order: files 0..4 as listed, and symbols run, App, _helper,
// Store at positions 0..3.
TEST(Index, DerivesCountsComponentsAndRelations) {
    const Index index = Index::parse(SMALL);
    EXPECT_EQ(index.status, "indexing");
    EXPECT_EQ(index.health, "degraded");
    ASSERT_EQ(index.files.size(), 5u);
    ASSERT_EQ(index.symbols.size(), 4u);

    // Nearest enclosing component folder; "" catches the rest.
    std::vector<std::string> owners;
    // svc/api/sub/deep.py lands in "api" because svc/api is its nearest component folder, while
    // README.md and tests/test_app.py fall to the "" component.
    for (const FileRecord& file : index.files) owners.push_back(index.components[file.component].name);
    EXPECT_EQ(owners, (std::vector<std::string>{"api", "api", "core", "root", "root"}));
    // The "svc/api/" written in the document is stored without its trailing slash.
    EXPECT_EQ(index.components[0].path, "svc/api");
    EXPECT_EQ(index.components[0].file_count, 2u);
    // All three symbols of svc/api/app.py count, and deep.py adds none, so the component total
    // equals the file's own count.
    EXPECT_EQ(index.components[0].symbol_count, 3u);
    EXPECT_EQ(index.files[0].symbol_count, 3u);
    EXPECT_EQ(index.files[0].change_ages, (std::vector<int>{1, 40}));
    EXPECT_EQ(index.files[4].language, "");

    // Ordered by line (App at 3, _helper at 12, run at 30), not by the document order run, App,
    // _helper.
    EXPECT_EQ(fqns(index, index.file_symbols[0]),
              (std::vector<std::string>{"api.app.App", "api.app._helper", "api.app.run"}));
    EXPECT_TRUE(index.symbols[2].is_private);
    // symbols_of_kind keeps index order: run is symbol 0 and _helper is symbol 2.
    EXPECT_EQ(fqns(index, index.symbols_of_kind("function")),
              (std::vector<std::string>{"api.app.run", "api.app._helper"}));
    EXPECT_EQ(fqns(index, index.symbols_named("Store")), (std::vector<std::string>{"core.Store"}));
    EXPECT_TRUE(index.symbols_of_kind("enum").empty());

    // The first reference carries no "kind", so it defaults to "call". references_to lists both
    // references in document order.
    const auto store = *index.find_symbol("core.Store");
    ASSERT_EQ(index.references_to[store].size(), 2u);
    EXPECT_EQ(index.references[index.references_to[store][0]].kind, "call");
    EXPECT_EQ(index.references[index.references_to[store][1]].kind, "type");
    EXPECT_EQ(fqns(index, index.derived[store]), (std::vector<std::string>{"api.app.App"}));
    EXPECT_EQ(fqns(index, index.bases[*index.find_symbol("api.app.App")]), (std::vector<std::string>{"core.Store"}));

    EXPECT_EQ(paths(index, index.tests_of[2]), (std::vector<std::string>{"tests/test_app.py"}));
    EXPECT_EQ(paths(index, index.covered_by[4]), (std::vector<std::string>{"svc/api/app.py", "svc/core/store.py"}));
    // Imports keep what was written; the internal edges are de-duplicated.
    EXPECT_EQ(index.imports[0], (std::vector<std::string>{"svc/core/store.py", "json", "svc/core/store.py"}));
    EXPECT_EQ(paths(index, index.internal_imports[0]), (std::vector<std::string>{"svc/core/store.py"}));
    EXPECT_EQ(paths(index, index.imported_by[2]), (std::vector<std::string>{"svc/api/app.py"}));
    // The fqn listed twice in dead_code appears once.
    EXPECT_EQ(fqns(index, index.dead_code), (std::vector<std::string>{"api.app._helper"}));
    EXPECT_EQ(index.endpoints.size(), 1u);
}

// Absent members give the default texts and empty lists. Indexing an Adjacency of an empty index
// still yields an empty span.
TEST(Index, EmptyDocumentIsAReadyEmptyIndex) {
    const Index index = Index::parse("{}");
    EXPECT_EQ(index.status, "ready");
    EXPECT_EQ(index.health, "healthy");
    EXPECT_TRUE(index.files.empty());
    EXPECT_TRUE(index.internal_imports[0].empty());
    EXPECT_FALSE(index.find_file("a"));
}

// Each document must throw IndexError with exactly this text. A fault in one record is prefixed
// "name[i]:", a list of the wrong shape names the member alone, and a bad top-level text is
// prefixed "index:".
TEST(Index, RejectsMalformedDocumentsNamingTheRecord) {
    const std::string file = R"({"path": "a.py"})";
    const std::string symbol = R"({"name": "A", "fqn": "a.A", "file": "a.py", "kind": "class"})";
    struct Case {
        std::string document;
        std::string message;
    };
    // The "s" and "s/" case shows that a trailing slash is trimmed before folders are compared.
    // The reference case shows that an unknown "to" is reported by its fqn.
    const std::vector<Case> cases{
        {"[]", "the index must be a JSON object"},
        {R"({"files": {}})", "\"files\" must be a list"},
        {R"({"files": ["a.py"]})", "\"files\" must hold maps only"},
        {R"({"imports": {}})", "\"imports\" must be a list"},
        {R"({"imports": [{"file": "x.py", "imports": [""]}]})", "imports[0]: \"imports\" must hold non-empty texts"},
        {R"({"files": [{"language": "go"}]})", "files[0]: \"path\" is missing"},
        {R"({"files": [{"path": ""}]})", "files[0]: \"path\" must be a non-empty text"},
        {R"({"files": [{"path": 3}]})", "files[0]: \"path\" must be a non-empty text"},
        {R"({"files": [{"path": "a", "change_ages": [-1]}]})",
         "files[0]: \"change_ages\" must hold whole numbers of days"},
        {"{\"files\": [" + file + ", " + file + "]}", "files[1]: duplicate path \"a.py\""},
        {"{\"files\": [" + file + "], \"symbols\": [" + symbol + ", " + symbol + "]}",
         "symbols[1]: duplicate fqn \"a.A\""},
        {"{\"symbols\": [" + symbol + "]}", "symbols[0]: unknown file \"a.py\""},
        {R"({"files": [{"path": "a.py"}], "symbols": [{"name": "A", "fqn": "a.A", "file": "a.py", "kind": "class", "line": "7"}]})",
         "symbols[0]: \"line\" must be a whole number"},
        {"{\"files\": [" + file + "], \"symbols\": [" + symbol +
             "], \"references\": [{\"from\": \"a.A\", \"to\": \"b.B\"}]}",
         "references[0]: unknown symbol \"b.B\""},
        {"{\"files\": [" + file + "], \"symbols\": [" + symbol + "], \"dead_code\": [\"a.A\", 5]}",
         "dead_code[1]: must be a symbol fqn"},
        {R"({"files": [{"path": "a.py"}], "tests": [{"test": "a.py", "covers": ["b.py"]}]})",
         "tests[0]: unknown file \"b.py\""},
        {R"({"imports": [{"file": "x.py", "imports": ["a"]}]})", "imports[0]: unknown file \"x.py\""},
        {R"({"components": [{"name": "a", "path": "s"}, {"name": "b", "path": "s/"}]})",
         "components[1]: another component already has the folder \"s\""},
        {R"({"components": [{"name": "a", "path": "s"}, {"name": "a", "path": "t"}]})",
         "components[1]: duplicate component \"a\""},
        {R"({"endpoints": [1]})", "\"endpoints\" must hold maps only"},
        {R"({"status": 1})", "index: \"status\" must be a non-empty text"},
    };
    // Any document that parses counts as a failure. An exception other than IndexError escapes the
    // loop and fails the test.
    for (const Case& c : cases) {
        try {
            Index::parse(c.document);
            ADD_FAILURE() << "accepted " << c.document;
        } catch (const IndexError& error) {
            EXPECT_EQ(error.what(), c.message) << c.document;
        }
    }
}

// Only the prefix of the JSON error is checked, since the parser's own detail follows it. A
// missing file gives the path alone, after "cannot read index".
TEST(Index, LoadNamesTheFileInItsErrors) {
    norvane::testing::TempDir dir;
    EXPECT_EQ(Index::load(dir.write("ok.json", SMALL)).files.size(), 5u);
    try {
        Index::load(dir.write("bad.json", "{\"files\": [}"));
        ADD_FAILURE();
    } catch (const IndexError& error) {
        EXPECT_TRUE(std::string(error.what())
                        .starts_with("invalid index " + (dir / "bad.json").string() + ": not valid JSON: "))
            << error.what();
    }
    try {
        Index::load(dir / "missing.json");
        ADD_FAILURE();
    } catch (const IndexError& error) {
        EXPECT_EQ(error.what(), "cannot read index " + (dir / "missing.json").string());
    }
}

}  // namespace
}  // namespace codmap_tool
