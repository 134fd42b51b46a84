#pragma once
// Summaries the repository scans derive from index listings: the technology stack and the
// extension patterns of a file list, the naming patterns of type names, and the quality score.
// Pure functions; a record that is not a map, or a "path", "language" or "name" that is neither
// text nor absent or null, throws TypeError.

#include "norvane/support/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::codmap::scan_analysis {

inline constexpr std::size_t MIN_PATTERN_OCCURRENCES = 2;  // least count of a listed suffix or prefix
inline constexpr std::size_t MIN_PATTERN_LENGTH = 3;       // least length of a suffix or a long prefix
inline constexpr std::size_t MAX_PATTERN_LENGTH = 20;      // greatest length of a suffix

inline constexpr std::size_t SUFFIX_COUNTS = 30;     // entries of "suffix_counts"
inline constexpr std::size_t PREFIX_COUNTS = 20;     // entries of "prefix_counts"
inline constexpr std::size_t EXTENSION_COUNTS = 20;  // entries of the extension counts
inline constexpr std::size_t LANGUAGE_COUNTS = 10;   // entries of the language counts
inline constexpr std::size_t MAX_INDICATORS = 20;    // entries of "indicators_found"

// {"languages", "primary_language", "frameworks": {"backend", "frontend"}, "build_tools",
// "indicators_found", "extension_counts", "language_counts"} of file records ("path", "language").
Value extract_tech_stack(const Value& files);

// {"extensions", "languages"}: the most frequent lower-cased extensions and index languages.
Value detect_file_extension_patterns(const Value& files);

// The component-pattern counter over the "name" of symbol records, with this module's prefix
// rule and result sizes.
Value detect_component_patterns(const Value& symbols);

// The first word of a name of at least two words: a single character only when it is A-Z, else
// at least MIN_PATTERN_LENGTH code points, without an upper bound.
std::optional<std::string> extract_prefix(std::string_view name);

// {"score", "grade", "issues": {"circular_dependencies", "dead_code"}}: 100 minus 10 per cycle
// (at most 30) minus 1 per full ten dead-code symbols (at most 20); grades A/B/C/D from 90/80/70/60.
Value calculate_quality_score(std::int64_t circular_deps_count, std::int64_t dead_code_count);

}  // namespace norvane::codmap::scan_analysis
