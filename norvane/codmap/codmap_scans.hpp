#pragma once
// The repository scans: each builds one discovery facade over the project, refuses when the code
// index is unavailable or not ready, runs its queries one after another, writes its JSON analysis
// files into the data folder and answers a result map ("success" true with its counts and
// "output", or "success" false with "error"). A failed query counts as an empty answer. Failures
// to write a file, and anything the facade throws, propagate to the caller.
//
// Files written into the data folder:
//   codmap_scan              codmap-status.json, file-manifest.json, tech-stack.json
//   category_scan            category-patterns.json (the smaller shape)
//   category_patterns_scan   category-patterns.json (the larger shape)
//   deep_dive_scan           deep-dive-patterns.json, merged under deep-dive-patterns.lock
//   config_scan              config-analysis.json
//   run_test_scan            test-audit.json
//   quality_scan             quality-gates.json

#include "norvane/codmap/codmap_discovery.hpp"
#include "norvane/common/constants.hpp"
#include "norvane/support/value.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::codmap {

// The deep-dive result map: "success", then on success "files_analyzed", "symbols_analyzed",
// "files_merged", "symbols_merged" and "output", on failure "error".
using DeepDiveScanResult = Value;

// Index status, component list, file manifest and technology stack. Its maps carry "mode": the
// transport that served the queries, "none" when the index is unavailable or not ready.
Value codmap_scan(const std::filesystem::path& project_path, const std::filesystem::path& data_dir,
                  const CodmapMode& mode = "cli");

// Class symbols sorted into the categories of CATEGORY_PATTERNS, with components and dependencies.
Value category_scan(const std::filesystem::path& project_path, const std::filesystem::path& data_dir,
                    const CodmapMode& mode = "cli");

// Naming and file patterns learnt from the whole index, then the categories of CATEGORY_PATTERNS
// plus one discovered category per frequent name suffix.
Value category_patterns_scan(const std::filesystem::path& project_path, const std::filesystem::path& data_dir,
                             const CodmapMode& mode = "cli");

// Symbols, imports, related files and tests of each file; callers, references, impact and type
// hierarchy of each symbol. The results are merged into the stored data file while holding the
// lock file; when the lock is not had within `lock_timeout` seconds nothing is written.
DeepDiveScanResult deep_dive_scan(const std::filesystem::path& project_path, const std::filesystem::path& data_dir,
                                  const std::optional<std::vector<std::string>>& files = std::nullopt,
                                  const std::optional<std::vector<std::string>>& fqns = std::nullopt,
                                  const CodmapMode& mode = "cli", double lock_timeout = common::LOCK_TIMEOUT_SECONDS);

// Configuration files grouped by CONFIG_PATTERNS, and code lines that mention configuration.
Value config_scan(const std::filesystem::path& project_path, const std::filesystem::path& data_dir,
                  const CodmapMode& mode = "cli");

// Test files found by TEST_PATTERNS, the code the first 20 of them cover, and the test classes.
Value run_test_scan(const std::filesystem::path& project_path, const std::filesystem::path& data_dir,
                    const CodmapMode& mode = "cli");

// Dependency cycles, dead code, hotspots of the last 30 days and the quality score.
Value quality_scan(const std::filesystem::path& project_path, const std::filesystem::path& data_dir,
                   const CodmapMode& mode = "cli");

// The scans' pattern tables. They live in a namespace of their own because the census keeps a
// different table of test-file patterns under the name TEST_PATTERNS.
namespace codmap_scans {

// Category name and its symbol-name patterns ("%" matches any run of characters).
using CategoryTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

extern const CategoryTable CATEGORY_PATTERNS;

// Path globs of configuration files.
inline constexpr std::array<std::string_view, 10> CONFIG_PATTERNS = {
    "**/*.json", "**/*.yaml", "**/*.yml",    "**/*.toml",    "**/*.env*",
    "**/*.ini",  "**/*.cfg",  "**/*.config", "**/config/**", "**/settings/**",
};

// Path globs of test files.
inline constexpr std::array<std::string_view, 15> TEST_PATTERNS = {
    "**/test_*.py", "**/*_test.py",  "**/*.test.ts",   "**/*.spec.ts", "**/*.test.js",
    "**/*.spec.js", "**/*Test.java", "**/*Tests.java", "**/*Test.cs",  "**/*Tests.cs",
    "**/*_test.go", "**/*_test.rs",  "**/tests/**",    "**/test/**",   "**/__tests__/**",
};

}  // namespace codmap_scans

}  // namespace norvane::codmap
