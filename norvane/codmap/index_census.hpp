#pragma once
// Whole-index census through the code-index daemon: file patterns (extensions, languages,
// test-file naming), component naming patterns (frequent PascalCase suffixes and prefixes of type
// names) and statistics.
//
// The word splitter, the suffix and prefix rules, the component-pattern counter and the path
// helpers are pure functions shared with the repository scans, which pass limits of their own.

#include "norvane/support/counter.hpp"
#include "norvane/support/value.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::codmap {

// ---- settings -----------------------------------------------------------------------------------

inline constexpr const char* CENSUS_LOGGER_NAME = "norvane.core.index_census";

inline constexpr std::size_t MIN_PATTERN_OCCURRENCES = 2;
inline constexpr std::size_t MIN_PATTERN_LENGTH = 3;
inline constexpr std::size_t MAX_PATTERN_LENGTH = 20;
// Census result sizes of the suffix and prefix count maps.
inline constexpr std::size_t CENSUS_SUFFIX_COUNTS = 20;
inline constexpr std::size_t CENSUS_PREFIX_COUNTS = 10;

// The symbol kinds the census fetches, in fetch order.
inline constexpr std::array<std::string_view, 3> PATTERN_SYMBOL_KINDS = {"class", "interface", "type"};

// Extension to language name, in table order. ".R" is unreachable through lower-cased lookups.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 37> EXT_TO_LANG = {{
    {".py", "python"},
    {".pyx", "python"},
    {".pyi", "python"},
    {".ts", "typescript"},
    {".tsx", "typescript"},
    {".js", "javascript"},
    {".jsx", "javascript"},
    {".mjs", "javascript"},
    {".go", "go"},
    {".rs", "rust"},
    {".java", "java"},
    {".kt", "kotlin"},
    {".kts", "kotlin"},
    {".scala", "scala"},
    {".cs", "csharp"},
    {".cpp", "cpp"},
    {".cc", "cpp"},
    {".cxx", "cpp"},
    {".hpp", "cpp"},
    {".h", "c"},
    {".c", "c"},
    {".rb", "ruby"},
    {".php", "php"},
    {".swift", "swift"},
    {".ex", "elixir"},
    {".exs", "elixir"},
    {".erl", "erlang"},
    {".hs", "haskell"},
    {".lua", "lua"},
    {".r", "r"},
    {".R", "r"},
    {".sh", "shell"},
    {".bash", "shell"},
    {".zsh", "shell"},
    {".sql", "sql"},
    {".vue", "vue"},
    {".svelte", "svelte"},
}};

// Extensions that are not source code (sorted).
inline constexpr std::array<std::string_view, 28> NON_SOURCE_EXTS = {
    ".adoc",      ".css",  ".dockerignore", ".editorconfig", ".env", ".gif",  ".gitattributes",
    ".gitignore", ".html", ".ico",          ".jpeg",         ".jpg", ".json", ".less",
    ".lock",      ".md",   ".mod",          ".png",          ".rst", ".sass", ".scss",
    ".sum",       ".svg",  ".toml",         ".txt",          ".xml", ".yaml", ".yml",
};

// Wildcard patterns of test-file names; the first five are the default test patterns.
inline constexpr std::array<std::string_view, 20> TEST_PATTERNS = {
    "test_*.py",   "*_test.py",  "tests.py",   "*.test.ts",  "*.spec.ts", "*.test.tsx", "*.spec.tsx",
    "*.test.js",   "*.spec.js",  "*.test.jsx", "*.spec.jsx", "*_test.go", "*_test.rs",  "*Test.java",
    "*Tests.java", "*Spec.java", "*Test.cs",   "*Tests.cs",  "*_spec.rb", "*_test.rb",
};
inline constexpr std::size_t DEFAULT_TEST_PATTERN_COUNT = 5;

// ---- shared pure helpers ------------------------------------------------------------------------

// The words of a type name: the matches, left to right, of
//   [A-Z]?[a-z]+ | [A-Z]+(?=[A-Z][a-z]|\d|\W|$) | \d+
// with ASCII letters, Unicode decimal digits, \W = neither a Unicode letter, number nor "_",
// and $ also before a final line feed. Uncovered characters are dropped.
// "HTTPClient" -> HTTP, Client; "OAuth2Client" -> O, Auth, 2, Client; "HTTP_Client" -> Client.
std::vector<std::string> split_pascal_case(std::string_view name);

// The last word of a name of at least two words, when its length in code points lies within
// [min_length, max_length]; none otherwise.
std::optional<std::string> extract_suffix(std::string_view name, std::size_t min_length = MIN_PATTERN_LENGTH,
                                          std::size_t max_length = MAX_PATTERN_LENGTH);

// The first word of a name of at least two words: a single character only when it is A-Z, else at
// least `min_length` code points and, when `max_length` is given, at most that many; none otherwise.
// The defaults are the census rule; the scans pass no upper bound.
std::optional<std::string> extract_prefix(std::string_view name, std::size_t min_length = MIN_PATTERN_LENGTH,
                                          std::optional<std::size_t> max_length = MAX_PATTERN_LENGTH);

// Limits of the component-pattern counter; the defaults are the census's.
struct ComponentPatternLimits {
    std::size_t min_occurrences = MIN_PATTERN_OCCURRENCES;
    std::size_t min_length = MIN_PATTERN_LENGTH;
    std::size_t max_suffix_length = MAX_PATTERN_LENGTH;
    std::optional<std::size_t> max_prefix_length = MAX_PATTERN_LENGTH;  // none: unbounded
    std::size_t suffix_counts = CENSUS_SUFFIX_COUNTS;
    std::size_t prefix_counts = CENSUS_PREFIX_COUNTS;
};

// Counts suffixes and prefixes of the "name" of each symbol record (names shorter than 3 code
// points, absent or null are skipped) into {"suffixes", "prefixes", "suffix_counts",
// "prefix_counts", "total_analyzed"}. Throws TypeError for a record that is not a map or a name
// that is not text.
Value count_component_patterns(const Value& symbols, const ComponentPatternLimits& limits = {});

// The last component of a "/"-separated path (empty and "." components dropped); "" when none.
std::string file_name_of(std::string_view path);

// The extension of the path's file name, from its last "." when that dot is neither the first nor
// the last character of the name; "" otherwise. Case is kept.
std::string extension_of(std::string_view path);

// Shell-style wildcard match of the whole text, by code point: "*" any run, "?" one character,
// "[set]" / "[!set]" one character in / outside the set (ranges such as a-z allowed); a "[" without
// a closing "]" is literal. Case-sensitive.
bool wildcard_match(std::string_view text, std::string_view pattern);

// ---- census -------------------------------------------------------------------------------------

// Enumerates the whole index of `repo_root` (none: the client finds the repository root) into
// {"success": true, "file_patterns", "component_patterns", "stats"}, or {"success": false,
// "error"} for a daemon that is not running or any failure during the enumeration.
asio::awaitable<Value> enumerate_index(std::optional<std::filesystem::path> repo_root = std::nullopt);

namespace index_census::detail {

// The census's file patterns of a list of file records ("path", "language").
Value extract_file_patterns(const Value& files);

// Languages map from index language counts (name to file count).
Value detect_languages_from_index(const support::Counter& lang_counts);

// Languages map from extension counts (extension to file count).
Value detect_all_languages(const support::Counter& ext_counts);

// Whether a file name matches one of TEST_PATTERNS.
bool is_test_file(std::string_view filename);

// The sorted naming patterns that a list of test-file paths shows.
std::vector<std::string> detect_test_patterns(const std::vector<std::string>& test_files);

// The census's component patterns (census limits).
Value extract_component_patterns(const Value& symbols);

}  // namespace index_census::detail

}  // namespace norvane::codmap
