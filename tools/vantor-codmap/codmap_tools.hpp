#pragma once
// The tools the index answers (index_status, list_files, search_symbols, ...): their arguments,
// the checks applied to them, and the queries themselves. Paged tools take "limit" and "offset"
// and answer their items with "total_count" and "has_more".

#include "codmap_index.hpp"
#include "embedded_json.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace codmap_tool {

// A request the tool cannot run: unknown tool or argument, or an argument of the wrong type or
// out of range.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request names a file, symbol or component that the index does not hold.
class LookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ArgType { Text, Integer, Boolean, TextList };

struct Param {
    std::string name;
    ArgType type;
    bool required = false;
    Value fallback = nullptr;  // the value when the argument is absent (null: none)
};

struct ToolSignature {
    std::string name;       // snake_case, as the daemon knows it
    std::string items_key;  // the list of a paged tool; empty for a single answer
    std::vector<Param> args;
};

inline constexpr int DEFAULT_PAGE_SIZE = 100;

// Every tool, in a fixed order.
const std::vector<ToolSignature>& tool_signatures();
// The tool of that snake_case name, or null.
const ToolSignature* find_tool(std::string_view name);

// The value of an argument given as command-line text: integers in decimal, booleans as
// "true"/"false", lists comma-separated (the empty text is the empty list). Throws UsageError.
Value parse_argument(const Param& arg, std::string_view text);

// Runs the tool `name` with `arguments` (a map, or null for none) against the index of the project
// in `root`. Throws UsageError and LookupError.
Value run_tool(const Index& index, const std::filesystem::path& root, std::string_view name, const Value& arguments);

// Writes the answer of the tool `name` through `out`: the text answer_text(run_tool(...)) gives, embedded
// in a JSON string. Pages of files and symbols and the index status are written straight from the
// records. Throws as run_tool, before anything is written when the arguments are refused; a
// lookup that fails later may leave part of the answer written.
void write_answer(EmbeddedJsonWriter& out, const Index& index, const std::filesystem::path& root, std::string_view name,
                  const Value& arguments);

// Compact JSON text of an answer; text that is not valid UTF-8 is replaced, never rejected.
std::string answer_text(const Value& answer, int indent = -1);

namespace detail {

// Glob over "/"-separated paths: "*" and "?" stay inside one segment, a "**" segment matches any
// number of segments (none included).
bool glob_match(std::string_view pattern, std::string_view path);

// Symbol-name pattern: "%" matches any run of characters, everything else itself (case-sensitive).
bool name_match(std::string_view pattern, std::string_view name);

// Days in a window such as "30d", "2w", "3m" (30 days) or "1y" (365 days); nullopt otherwise.
std::optional<int> window_days(std::string_view since);

}  // namespace detail

}  // namespace codmap_tool
