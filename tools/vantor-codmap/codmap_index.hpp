#pragma once
// The code index the tool serves: files, symbols, components and the relations between them,
// read from one JSON document. Records refer to each other by position; lookups by path, fqn,
// component name, kind and symbol name go through hash maps. An index is read by one thread at a
// time (the name lookup is built on first use).
//
// The document is a map; every member is optional:
//   "status", "health"  texts ("ready", "healthy" when absent)
//   "files"        [{"path", "language"?, "change_ages"?: [days since each change]}]
//   "components"   [{"name", "path"?: folder}]  a file belongs to its nearest enclosing folder's
//   "symbols"      [{"name", "fqn", "file", "line"?, "kind", "visibility"?: "private"}]
//   "references"   [{"from": fqn, "to": fqn, "kind"?: "call" (default), "type", ..., "line"?}]
//   "inheritance"  [{"type": fqn, "base": fqn}]
//   "imports"      [{"file", "imports": [file paths of the index, or any other module name]}]
//   "tests"        [{"test": file, "covers": [files]}]
//   "endpoints"    [{...}]  kept as written; "kind" is the filter key
//   "dead_code"    [fqn]
// Symbol counts, component membership and dependencies between components (imports that cross
// components) are derived, not stored.

#include "norvane/support/value.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace codmap_tool {

using norvane::Value;

// The index document cannot be read or does not have the expected shape.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t NO_COMPONENT = static_cast<std::size_t>(-1);

struct FileRecord {
    std::string path;              // relative to the project root, "/"-separated
    std::string language;          // empty when unknown
    std::vector<int> change_ages;  // age in days of each recorded change
    std::size_t component = NO_COMPONENT;
    std::size_t symbol_count = 0;
};

struct SymbolRecord {
    std::string name;
    std::string fqn;
    std::size_t file = 0;
    std::int64_t line = 0;
    std::string kind;
    bool is_private = false;
};

struct Component {
    std::string name;
    std::string path;  // folder that holds its files ("" for the whole project)
    std::size_t file_count = 0;
    std::size_t symbol_count = 0;
};

// `from` refers to `to` at `line` of from's file.
struct Reference {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string kind;  // "call", "type", ...
    std::int64_t line = 0;
};

// Items grouped by key, each key's items in the order they were added (compressed rows).
class Adjacency {
public:
    Adjacency() = default;
    static Adjacency build(std::size_t keys, const std::vector<std::pair<std::size_t, std::size_t>>& edges);
    std::span<const std::size_t> operator[](std::size_t key) const;
    // Reorders the items of every key by `less` (stable).
    template <class Less>
    void sort_each(Less less) {
        for (std::size_t key = 0; key + 1 < start_.size(); ++key)
            std::stable_sort(items_.begin() + static_cast<std::ptrdiff_t>(start_[key]),
                             items_.begin() + static_cast<std::ptrdiff_t>(start_[key + 1]), less);
    }

private:
    std::vector<std::size_t> start_;
    std::vector<std::size_t> items_;
};

class Index {
public:
    // Reads the index document; throws IndexError naming the file and the faulty record.
    static Index load(const std::filesystem::path& file);
    static Index parse(std::string_view text);

    Index() = default;
    Index(Index&&) = default;
    Index& operator=(Index&&) = default;
    Index(const Index&) = delete;  // the lookup maps view into the records
    Index& operator=(const Index&) = delete;

    std::string status = "ready";
    std::string health = "healthy";
    std::vector<FileRecord> files;
    std::vector<SymbolRecord> symbols;
    std::vector<Component> components;
    std::vector<Reference> references;
    std::vector<Value> endpoints;        // kept as written
    std::vector<std::size_t> dead_code;  // symbols

    std::vector<std::vector<std::string>> imports;  // per file, targets as written (paths or modules)
    Adjacency internal_imports;                     // file -> files it imports
    Adjacency imported_by;                          // file -> files importing it
    Adjacency file_symbols;                         // file -> its symbols, by line
    Adjacency tests_of;                             // code file -> test files covering it
    Adjacency covered_by;                           // test file -> code files it covers
    Adjacency references_to;                        // symbol -> references (positions in `references`)
    Adjacency bases;                                // type -> the types it extends
    Adjacency derived;                              // type -> the types extending it

    std::optional<std::size_t> find_file(std::string_view path) const;
    std::optional<std::size_t> find_symbol(std::string_view fqn) const;
    std::optional<std::size_t> find_component(std::string_view name) const;
    // Symbols of one kind, or of one exact name, in index order (empty when none).
    std::span<const std::size_t> symbols_of_kind(std::string_view kind) const;
    std::span<const std::size_t> symbols_named(std::string_view name) const;

private:
    class Builder;
    class Reader;

    std::unordered_map<std::string_view, std::size_t> file_by_path_;
    std::unordered_map<std::string_view, std::size_t> symbol_by_fqn_;
    std::unordered_map<std::string_view, std::size_t> component_by_name_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> symbols_by_kind_;
    mutable std::unordered_map<std::string_view, std::vector<std::size_t>> symbols_by_name_;
    mutable bool names_indexed_ = false;
};

// Folder of a "/"-separated path ("" at the top).
std::string_view parent_folder(std::string_view path);

}  // namespace codmap_tool
