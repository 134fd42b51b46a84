/*
 * Builds the JSON summaries the repository scans report from index listings. Each file record's
 * lower-cased extension and its language, as written, go into two counters. The technology stack,
 * the extension patterns and the framework guesses are all read off those counters. The file name
 * also yields build-file indicators, which are de-duplicated and capped. Component patterns and
 * prefixes pass this module's limits to the shared counter, and the quality score is plain
 * arithmetic over two counts.
 */
#include "norvane/codmap/scan_analysis.hpp"

#include "norvane/codmap/index_census.hpp"
#include "norvane/codmap/scan_frame.hpp"
#include "norvane/support/counter.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

namespace norvane::codmap::scan_analysis {

namespace {

using support::Counter;

// Index languages that are data or markup rather than programming languages.
constexpr std::array<std::string_view, 5> NON_PROGRAMMING = {"json", "yaml", "markdown", "html", "css"};

// A language counts as a programming language unless it is exactly one of the listed lower-case
// names, so `"JSON"` would count as one.
bool is_programming_language(std::string_view language) {
    return std::find(NON_PROGRAMMING.begin(), NON_PROGRAMMING.end(), language) == NON_PROGRAMMING.end();
}

// Only checks that the input is an array. Each record inside is checked by `text_field` as it is
// read.
const Value& file_list(const Value& files) {
    if (!files.is_array())
        throw support::TypeError(std::string("the file list is not a list but ") + files.type_name());
    return files;
}

struct FileCounts {
    Counter extensions;  // lower-cased, non-empty
    Counter languages;   // as the index names them
};

// Counts the extension and the language of one file record; returns its path.
std::string count_file(const Value& record, FileCounts& counts) {
    std::string path = scan_frame::text_field(record, "path");
    const std::string extension = support::to_lower(extension_of(path));
    if (!extension.empty()) counts.extensions.add(extension);
    const std::string language = scan_frame::text_field(record, "language");
    if (!language.empty()) counts.languages.add(language);
    return path;
}

// The build-file indicator of a lower-cased file name, if it names one.
std::optional<std::string> build_indicator(const std::string& name) {
    if (name == "package.json") return "package.json (Node.js)";
    if (name.ends_with(".csproj")) return name + " (.NET)";
    if (name == "pom.xml") return "pom.xml (Java/Maven)";
    if (name == "build.gradle") return "build.gradle (Java/Gradle)";
    if (name == "pyproject.toml" || name == "setup.py") return name + " (Python)";
    if (name == "cargo.toml") return "Cargo.toml (Rust)";
    if (name == "go.mod") return "go.mod (Go)";
    if (name == "dockerfile") return "Dockerfile (Docker)";
    return std::nullopt;
}

// Language names are compared case-sensitively, while extensions are already lower-cased, so
// `Python` as a language alone adds nothing. A `.py` file does add Python.
Value detect_frameworks(const FileCounts& counts) {
    const auto has_language = [&](std::string_view name) { return counts.languages.count(name) > 0; };
    const auto has_extension = [&](std::string_view ext) { return counts.extensions.count(ext) > 0; };
    Value backend = Value::array();
    Value frontend = Value::array();
    if (has_language("csharp") || has_extension(".cs")) backend.push_back(".NET");
    if (has_language("java") || has_extension(".java")) backend.push_back("Java");
    if (has_language("python") || has_extension(".py")) backend.push_back("Python");
    if (has_language("go") || has_extension(".go")) backend.push_back("Go");
    // The `typescript` language or any `.tsx` file means a React frontend. Only `.ts` files
    // without either are reported as a backend TypeScript.
    if (has_language("typescript") || has_extension(".tsx")) {
        frontend.push_back("TypeScript/React");
    } else if (has_extension(".ts")) {
        backend.push_back("TypeScript");
    }
    if (has_extension(".vue")) frontend.push_back("Vue.js");
    if (has_extension(".svelte")) frontend.push_back("Svelte");
    return {{"backend", std::move(backend)}, {"frontend", std::move(frontend)}};
}

}  // namespace

Value extract_tech_stack(const Value& files) {
    FileCounts counts;
    // The set makes an indicator from many paths, such as two `package.json` files, appear once.
    // The vector keeps first-seen order.
    std::vector<std::string> indicators;  // distinct, in order of first appearance
    std::unordered_set<std::string> seen_indicators;
    for (const Value& record : file_list(files)) {
        const std::string path = count_file(record, counts);
        auto indicator = build_indicator(support::to_lower(file_name_of(path)));
        if (indicator && seen_indicators.insert(*indicator).second) indicators.push_back(std::move(*indicator));
    }

    Value languages = Value::array();
    const Counter::Entry* primary = nullptr;
    // Counter entries come in first-seen order and only a strictly greater count replaces
    // `primary`. So on a tie the first-seen language wins, as go over rust with 2 each.
    for (const auto& entry : counts.languages.entries()) {
        if (!is_programming_language(entry.first)) continue;
        languages.push_back(entry.first);
        if (primary == nullptr || entry.second > primary->second) primary = &entry;
    }
    // If only markup or data languages were seen, they are listed as languages anyway, but
    // `primary` stays null and the primary language is reported as `"unknown"`.
    if (languages.empty())
        for (const auto& entry : counts.languages.entries()) languages.push_back(entry.first);

    Value indicators_found = Value::array();
    // The cap applies after de-duplication, so 25 distinct `.csproj` names give the first 20 of
    // them.
    for (std::size_t i = 0; i < std::min(indicators.size(), MAX_INDICATORS); ++i)
        indicators_found.push_back(indicators[i]);

    Value stack = Value::object();
    stack["languages"] = std::move(languages);
    stack["primary_language"] = primary != nullptr ? primary->first : std::string("unknown");
    stack["frameworks"] = detect_frameworks(counts);
    stack["build_tools"] = Value::array();
    stack["indicators_found"] = std::move(indicators_found);
    // `most_common` orders by count, and the second argument caps how many entries are emitted.
    stack["extension_counts"] = support::entries_to_value(counts.extensions.most_common(), EXTENSION_COUNTS);
    stack["language_counts"] = support::entries_to_value(counts.languages.most_common(), LANGUAGE_COUNTS);
    return stack;
}

Value detect_file_extension_patterns(const Value& files) {
    FileCounts counts;
    for (const Value& record : file_list(files)) count_file(record, counts);
    Value patterns = Value::object();
    patterns["extensions"] = support::entries_to_value(counts.extensions.most_common(), EXTENSION_COUNTS);
    patterns["languages"] = support::entries_to_value(counts.languages.most_common(), LANGUAGE_COUNTS);
    return patterns;
}

Value detect_component_patterns(const Value& symbols) {
    ComponentPatternLimits limits;
    limits.min_occurrences = MIN_PATTERN_OCCURRENCES;
    limits.min_length = MIN_PATTERN_LENGTH;
    limits.max_suffix_length = MAX_PATTERN_LENGTH;
    // No upper bound on the prefix length, so a 21-character first word is kept as a prefix, while
    // suffixes stay bounded by `MAX_PATTERN_LENGTH`.
    limits.max_prefix_length = std::nullopt;
    limits.suffix_counts = SUFFIX_COUNTS;
    limits.prefix_counts = PREFIX_COUNTS;
    return count_component_patterns(symbols, limits);
}

std::optional<std::string> extract_prefix(std::string_view name) {
    return codmap::extract_prefix(name, MIN_PATTERN_LENGTH, std::nullopt);
}

Value calculate_quality_score(std::int64_t circular_deps_count, std::int64_t dead_code_count) {
    // Integer division ignores partial tens of dead code. For example, 2 cycles and 115 dead
    // symbols give 100 − 20 − 11 = 69, grade D, while 7 cycles still cost only 30.
    const std::int64_t score =
        100 - std::min<std::int64_t>(10 * circular_deps_count, 30) - std::min<std::int64_t>(dead_code_count / 10, 20);
    const char* grade = score >= 90 ? "A" : score >= 80 ? "B" : score >= 70 ? "C" : score >= 60 ? "D" : "F";
    return {{"score", score},
            {"grade", grade},
            {"issues", {{"circular_dependencies", circular_deps_count}, {"dead_code", dead_code_count}}}};
}

}  // namespace norvane::codmap::scan_analysis
