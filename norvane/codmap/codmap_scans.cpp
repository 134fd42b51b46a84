/*
 * Runs scans of a project through a code index, each writing one JSON document into the data
 * directory and returning a small summary map with "success". Every scan builds its own
 * CodmapDiscovery, stops first if the index is unavailable or not ready, queries it, and then
 * writes its output. category_scan and category_patterns_scan group class symbols by name pattern
 * through collect_categories. deep_dive_scan analyses the requested files and symbols, then holds
 * a file lock while it merges them into the stored data and writes it back. Query failures mostly
 * leave a section empty; unresolvable paths and unreadable stored data throw instead.
 */
#include "norvane/codmap/codmap_scans.hpp"

#include "norvane/codmap/scan_analysis.hpp"
#include "norvane/codmap/scan_frame.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/file_read.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/log.hpp"
#include "norvane/support/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace norvane::codmap {

namespace codmap_scans {

// Each row is a category name and the patterns handed unchanged to the class-symbol search;
// collect_categories and category_names walk the rows in table order.
const CategoryTable CATEGORY_PATTERNS = {
    {"controllers", {"%Controller", "%Controllers", "%Handler", "%Handlers"}},
    {"services", {"%Service", "%Services", "%Manager", "%Managers"}},
    {"repositories", {"%Repository", "%Repositories", "%Repo", "%Store", "%Dao"}},
    {"models", {"%Model", "%Entity", "%Dto", "%DTO"}},
    {"utils", {"%Util", "%Utils", "%Helper", "%Helpers"}},
    {"middleware", {"%Middleware", "%Filter", "%Interceptor"}},
    {"validators", {"%Validator", "%Validators", "%Schema"}},
    {"exceptions", {"%Exception", "%Error", "%Errors"}},
    {"interfaces", {"I%", "%Interface", "%Contract"}},
    {"factories", {"%Factory", "%Builder"}},
    {"providers", {"%Provider", "%Providers"}},
    {"guards", {"%Guard", "%Guards"}},
};

}  // namespace codmap_scans

namespace {

namespace fs = std::filesystem;
using codmap_scans::CATEGORY_PATTERNS;
using codmap_scans::CategoryTable;
using scan_frame::first_n;
using scan_frame::get;
using scan_frame::path_text;
using scan_frame::reply_list;
using scan_frame::write_json;

// The logger name is used only for the message about unreadable deep-dive data.
constexpr const char* LOGGER_NAME = "norvane.core.codmap_scans";
// The same text covers both an index that cannot be reached and one that is not ready.
constexpr const char* NOT_READY = "vantor-codmap not available or index not ready";

// Each category lists at most 50 symbols, while its "count" still covers all of them.
constexpr std::size_t CATEGORY_SYMBOLS_KEPT = 50;
// At most this many discovered suffixes become extra categories, although patterns_discovered
// counts every suffix.
constexpr std::size_t DISCOVERED_CATEGORIES = 15;
constexpr std::size_t CONFIG_REFERENCES_KEPT = 20;
// Only the first 20 test files, in order of discovery, get a coverage query.
constexpr std::size_t COVERAGE_QUERIES = 20;
// These caps only shorten the lists that are written; the "count" fields and the quality score use
// the full reply sizes.
constexpr std::size_t CYCLES_KEPT = 20;
constexpr std::size_t DEAD_CODE_KEPT = 50;
constexpr std::size_t FILE_HOTSPOTS_KEPT = 30;
constexpr std::size_t COMPONENT_HOTSPOTS_KEPT = 20;

// The reply shape every scan returns when it refuses or cannot take the lock.
Value failure(const std::string& error) { return {{"success", false}, {"error", error}}; }

// A reply with no "success" key counts as failed, because the default is false.
bool succeeded(const Value& reply) { return support::truthy(get(reply, "success", false)); }

// The refusal map when the index is unavailable or not ready; none when it can be used.
std::optional<Value> refusal(CodmapDiscovery& discovery) {
    const Value availability = discovery.check_availability();
    // Unlike codmap_scan, both failure cases give the same message and no "mode" key.
    if (!succeeded(availability) || !support::truthy(get(availability, "ready", false))) return failure(NOT_READY);
    return std::nullopt;
}

// The record with only `keys`, each null when absent.
Value pick(const Value& record, std::initializer_list<const char*> keys) {
    Value picked = Value::object();
    for (const char* key : keys) picked[key] = get(record, key);
    return picked;
}

// A listed file as the manifests show it: its path, language and symbol count.
Value file_entry(const Value& record, Value path) {
    // The caller supplies the path: codmap_scan defaults it to "" and run_test_scan has already
    // read it as text.
    return {{"path", std::move(path)},
            {"language", get(record, "language")},
            {"symbol_count", get(record, "symbol_count", 0)}};
}

// Applies pick to each record of an array, keeping their order.
Value pick_each(const Value& records, std::initializer_list<const char*> keys) {
    Value picked = Value::array();
    for (const Value& record : records) picked.push_back(pick(record, keys));
    return picked;
}

std::string erase_all(std::string text, std::string_view from) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) text.erase(pos, from.size());
    return text;
}

// Appends or replaces `key` in an object whose keys are indexed by `index`.
void put_entry(Value& object, std::unordered_map<std::string, std::size_t>& index, const std::string& key,
               Value value) {
    // The index maps each key to its position in the member list, so a lookup does not scan the
    // object.
    auto& members = support::members_of(object);
    // members.size() is taken before the push, which makes it the position of the new entry; e.g.
    // keys a, b, a give members [a, b], with a holding the second value in its first slot.
    const auto [found, inserted] = index.try_emplace(key, members.size());
    if (inserted) {
        members.emplace_back(key, std::move(value));
    } else {
        members[found->second].second = std::move(value);
    }
}

// ---- categories ---------------------------------------------------------------------------------

struct Categories {
    // Only categories with at least one match get an entry.
    Value entries = Value::object();  // category name -> {"count", "symbols", "files"}
    // The sum of the category counts, so a symbol that matches two categories is counted twice.
    std::int64_t total = 0;
};

// Searches the class symbols of every pattern of `table`, one category at a time. A symbol is
// collected once per category (by "fqn"); "files" keeps the distinct file values in order of first
// appearance, null or empty ones only when `keep_empty_files`.
Categories collect_categories(CodmapDiscovery& discovery, const CategoryTable& table, bool keep_empty_files) {
    Categories result;
    for (const auto& [name, patterns] : table) {
        Value records = Value::array();
        std::unordered_set<std::string> fqns;
        for (const std::string& pattern : patterns) {
            // Each pattern asks for at most 100 class symbols; results from every pattern of a
            // category go into one list.
            for (const Value& symbol : reply_list(discovery.search_symbols(pattern, "class", 100), "symbols")) {
                // Symbols are deduplicated by the serialized fqn, so all symbols without an fqn
                // collapse into the first one (all serialize as null).
                if (fqns.insert(get(symbol, "fqn").dump()).second)
                    records.push_back(pick(symbol, {"name", "fqn", "file", "line", "kind"}));
            }
        }
        // Skipping empty categories keeps them out of "categories" and out of categories_found.
        if (records.empty()) continue;

        Value files = Value::array();
        std::unordered_set<std::string> seen_files;
        for (const Value& record : records) {
            const Value& file = record["file"];
            // With keep_empty_files false, file values that support::truthy rejects are dropped
            // before deduplication.
            if (!keep_empty_files && !support::truthy(file)) continue;
            // Comparison uses the serialized form, so null and "" stay distinct when both are
            // kept.
            if (seen_files.insert(file.dump()).second) files.push_back(file);
        }
        // The count is taken before the symbol list is cut to CATEGORY_SYMBOLS_KEPT.
        const std::size_t count = records.size();
        result.entries[name] = {
            {"count", count}, {"symbols", first_n(records, CATEGORY_SYMBOLS_KEPT)}, {"files", std::move(files)}};
        result.total += static_cast<std::int64_t>(count);
    }
    return result;
}

// The category names in table order, written as the list of patterns searched.
Value category_names(const CategoryTable& table) {
    Value names = Value::array();
    for (const auto& row : table) names.push_back(row.first);
    return names;
}

// ---- deep dive ----------------------------------------------------------------------------------

Value analyse_file(CodmapDiscovery& discovery, const std::string& path) {
    // Each query is independent: a failed reply leaves its key out instead of recording an error,
    // so an analysis may hold only "path".
    Value analysis = {{"path", path}};
    if (Value reply = discovery.get_file_symbols(path); succeeded(reply))
        analysis["symbols"] = reply_list(std::move(reply), "symbols");
    if (Value reply = discovery.get_file_imports(path); succeeded(reply)) analysis["imports"] = get(reply, "data");
    if (Value reply = discovery.get_related_files(path); succeeded(reply)) analysis["related"] = get(reply, "data");
    if (Value reply = discovery.get_tests_for(path); succeeded(reply)) analysis["tests"] = get(reply, "data");
    return analysis;
}

// The same approach as analyse_file: the symbol's callers, references, impact and hierarchy, each
// kept only when its query succeeds.
Value analyse_symbol(CodmapDiscovery& discovery, const std::string& fqn) {
    Value analysis = {{"fqn", fqn}};
    if (Value reply = discovery.get_callers(fqn, 2); succeeded(reply))
        analysis["callers"] = reply_list(std::move(reply), "callers");
    if (Value reply = discovery.get_references(fqn); succeeded(reply))
        analysis["references"] = reply_list(std::move(reply), "references");
    if (Value reply = discovery.analyze_impact(fqn); succeeded(reply)) analysis["impact"] = get(reply, "data");
    if (Value reply = discovery.get_type_hierarchy(fqn); succeeded(reply)) analysis["hierarchy"] = get(reply, "data");
    return analysis;
}

// One analysis per distinct key, in order of first appearance; a repeated key keeps the later one.
Value analyse_each(const std::optional<std::vector<std::string>>& keys,
                   const std::function<Value(const std::string&)>& analyse) {
    Value section = Value::object();
    // An absent key list gives the same empty section as an empty one.
    if (!keys) return section;
    std::unordered_map<std::string, std::size_t> index;
    // analyse runs for every key, repeats included, so a repeated key is queried again and its
    // later result replaces the earlier one through put_entry.
    for (const std::string& key : *keys) put_entry(section, index, key, analyse(key));
    return section;
}

// The stored deep-dive data, or none when the file cannot be read, holds UTF-8 text that is not
// JSON, or is not a JSON object. A leading byte-order mark is skipped; lone surrogate escapes are
// kept (in generalized UTF-8), and the data file's writer writes them back as the same escapes:
// such strings go nowhere else. Two failures are no reason to replace the data and propagate, the
// scan failing with the file untouched: bytes that are not UTF-8 (the reader's JSONDecodeError,
// "Invalid UTF-8 byte 0xed at: line 1 column 12 (char 11)") and data nested too deeply to read
// (JSONNestingError).
std::optional<Value> read_stored(const fs::path& data_file) {
    // A file that cannot be read skips the parse and falls through to the log line and an empty
    // result.
    if (const std::optional<std::string> text = support::read_whole_file(data_file)) {
        try {
            Value stored = support::parse_json(*text, {.skip_byte_order_mark = true, .keep_lone_surrogates = true});
            // Valid JSON that is not an object also falls through, and the scan starts fresh.
            if (stored.is_object()) return stored;
        } catch (const support::JSONNestingError&) {
            throw;
        } catch (const support::JSONDecodeError&) {
            // Ill-formed UTF-8 is what the reader reports first, wherever it is: that failure propagates.
            if (!support::is_valid_utf8(*text)) throw;
        }
    }
    // Reached for unreadable files, non-object JSON and decode errors on valid UTF-8 text.
    support::logger(LOGGER_NAME).debug("Existing deep-dive data corrupted or unreadable, starting fresh");
    return std::nullopt;
}

}  // namespace

// ---- codmap_scan --------------------------------------------------------------------------------

Value codmap_scan(const fs::path& project_path, const fs::path& data_dir, const CodmapMode& mode) {
    // Unlike the other scans, this one tells "not available" apart from "not ready" and tags both
    // with "mode": "none".
    CodmapDiscovery discovery(project_path, DEFAULT_TIMEOUT, mode);
    const Value availability = discovery.check_availability();
    if (!succeeded(availability))
        return {
            {"success", false}, {"error", get(availability, "error", "vantor-codmap not available")}, {"mode", "none"}};
    if (!support::truthy(get(availability, "ready", false))) {
        // The status value is shown in its text form, whatever type it has.
        return {{"success", false},
                {"error", "Index not ready. Status: " + support::text_form(get(availability, "status"))},
                {"mode", "none"}};
    }

    const Value components = reply_list(discovery.get_components(), "components");
    Value names = Value::array();
    // A component with no name is listed as "", so names stays as long as components.
    for (const Value& component : components) names.push_back(get(component, "name", ""));

    Value listing = discovery.list_files(std::nullopt, std::nullopt, std::nullopt, true);
    if (!succeeded(listing))
        return {{"success", false}, {"error", get(listing, "error", "Failed to list files")}, {"mode", "cli"}};
    const Value files = reply_list(std::move(listing), "files");
    // Only the number of endpoints is kept, from a request for at most 100.
    const std::size_t endpoints = reply_list(discovery.get_api_endpoints(std::nullopt, 100), "endpoints").size();

    Value tech_stack = scan_analysis::extract_tech_stack(files);
    // The mode the discovery reports is used in both the status file and the reply.
    const std::string effective_mode = discovery.effective_mode();

    Value status = Value::object();
    status["mode"] = effective_mode;
    status["indexed_files"] = get(availability, "files_indexed", 0);
    status["indexed_symbols"] = get(availability, "symbols_indexed", 0);
    status["components"] = names;
    status["discovery_cache"] = {
        {"components", components}, {"file_count", files.size()}, {"api_endpoints_count", endpoints}};

    std::error_code ec;
    // An empty path names the working directory, where the program ran.
    fs::path resolved = fs::absolute(project_path.empty() ? fs::path(".") : project_path, ec);
    if (!ec) resolved = fs::weakly_canonical(resolved, ec);
    // A resolution error throws instead of returning a failure map; it comes before any output is
    // written.
    if (ec) throw support::OSError("Cannot resolve " + project_path.string() + ": " + ec.message());
    Value manifest_files = Value::array();
    // A file record with no path gets "" in the manifest.
    for (const Value& file : files) manifest_files.push_back(file_entry(file, get(file, "path", "")));
    Value manifest = Value::object();
    manifest["project_path"] = path_text(resolved);
    manifest["total_files"] = files.size();
    manifest["files"] = std::move(manifest_files);
    manifest["source"] = "vantor-codmap";

    const fs::path status_path = data_dir / "codmap-status.json";
    const fs::path manifest_path = data_dir / "file-manifest.json";
    const fs::path tech_stack_path = data_dir / "tech-stack.json";
    // The three files are written in the same order as they appear in "outputs".
    write_json(status, status_path);
    write_json(manifest, manifest_path);
    write_json(tech_stack, tech_stack_path);

    Value result = Value::object();
    result["success"] = true;
    result["mode"] = effective_mode;
    result["files_enumerated"] = files.size();
    result["components_detected"] = names.size();
    result["primary_language"] = tech_stack["primary_language"];
    result["outputs"] = {path_text(status_path), path_text(manifest_path), path_text(tech_stack_path)};
    return result;
}

// ---- category scans -----------------------------------------------------------------------------

Value category_scan(const fs::path& project_path, const fs::path& data_dir, const CodmapMode& mode) {
    CodmapDiscovery discovery(project_path, DEFAULT_TIMEOUT, mode);
    // The checks and queries below use the same discovery object, so a refusal stops the scan
    // before any file is written.
    if (auto refused = refusal(discovery)) return *refused;

    // Here null or empty file values stay in each category's "files" list.
    Categories categories = collect_categories(discovery, CATEGORY_PATTERNS, true);
    Value dependencies = reply_list(discovery.get_dependencies(), "dependencies");
    Value components = reply_list(discovery.get_components(), "components");
    // The counts are taken before components and entries are moved into the document.
    const std::size_t component_count = components.size();
    const std::size_t categories_found = categories.entries.size();

    Value document = Value::object();
    document["categories"] = std::move(categories.entries);
    document["total_symbols"] = categories.total;
    document["components"] = std::move(components);
    document["dependencies"] = std::move(dependencies);
    document["patterns_searched"] = category_names(CATEGORY_PATTERNS);
    const fs::path output = data_dir / "category-patterns.json";
    // This scan and category_patterns_scan write the same file, so the later run replaces the
    // earlier document.
    write_json(document, output);

    return {{"success", true},
            {"categories_found", categories_found},
            {"total_symbols", categories.total},
            {"components", component_count},
            {"output", path_text(output)}};
}

Value category_patterns_scan(const fs::path& project_path, const fs::path& data_dir, const CodmapMode& mode) {
    CodmapDiscovery discovery(project_path, DEFAULT_TIMEOUT, mode);
    if (auto refused = refusal(discovery)) return *refused;

    Value symbols = Value::array();
    // Class, interface and type symbols, each kind capped at 500, are joined into one list for
    // pattern detection.
    for (const char* kind : {"class", "interface", "type"}) {
        for (Value& symbol : reply_list(discovery.search_symbols("%", kind, 500), "symbols"))
            symbols.push_back(std::move(symbol));
    }
    Value component_patterns = scan_analysis::detect_component_patterns(symbols);
    Value file_patterns = scan_analysis::detect_file_extension_patterns(
        reply_list(discovery.list_files(std::nullopt, std::nullopt, std::nullopt, true), "files"));

    // The fixed categories, then one per frequent suffix ("Service" -> "discovered_service").
    CategoryTable table = CATEGORY_PATTERNS;
    std::unordered_set<std::string> table_names;
    for (const auto& row : table) table_names.insert(row.first);
    Value discovered = Value::array();
    const Value& suffixes = component_patterns["suffixes"];
    // Only the first DISCOVERED_CATEGORIES suffixes are used; each must be a string, since get_ref
    // accepts nothing else.
    for (std::size_t i = 0; i < std::min(suffixes.size(), DISCOVERED_CATEGORIES); ++i) {
        const std::string& suffix = suffixes[i].get_ref<const std::string&>();
        // Lowercasing can merge suffixes: "Service" and "SERVICE" both give "discovered_service".
        std::string name = "discovered_" + support::to_lower(suffix);
        // Every name is listed in "discovered_patterns_searched", even one that merges with an
        // earlier suffix's name.
        discovered.push_back(name);
        // Only the first suffix for a name adds a row, so in the example above only "%Service" is
        // searched.
        if (table_names.insert(name).second)
            table.emplace_back(std::move(name), std::vector<std::string>{"%" + suffix});
    }

    // Discovered categories skip null or empty file values, unlike category_scan.
    Categories categories = collect_categories(discovery, table, false);
    Value components = reply_list(discovery.get_components(), "components");
    Value dependencies = reply_list(discovery.get_dependencies(), "dependencies");
    const std::size_t component_count = components.size();
    const std::size_t categories_found = categories.entries.size();
    // Counts every suffix and prefix that was detected, including suffixes beyond the first 15.
    const std::size_t patterns_discovered = suffixes.size() + component_patterns["prefixes"].size();

    Value discovery_section = Value::object();
    discovery_section["mode"] = "generic";
    discovery_section["total_symbols_analyzed"] = component_patterns["total_analyzed"];
    for (const char* key : {"suffixes", "prefixes", "suffix_counts", "prefix_counts"})
        discovery_section[key] = component_patterns[key];

    Value document = Value::object();
    document["pattern_discovery"] = std::move(discovery_section);
    // Only the extension and language parts of the file patterns are kept.
    document["file_patterns"] = {{"extensions", file_patterns["extensions"]},
                                 {"languages", file_patterns["languages"]}};
    document["categories"] = std::move(categories.entries);
    document["total_category_symbols"] = categories.total;
    document["components"] = std::move(components);
    document["dependencies"] = std::move(dependencies);
    document["default_patterns_searched"] = category_names(CATEGORY_PATTERNS);
    document["discovered_patterns_searched"] = std::move(discovered);
    const fs::path output = data_dir / "category-patterns.json";
    write_json(document, output);

    return {{"success", true},
            {"patterns_discovered", patterns_discovered},
            {"categories_found", categories_found},
            {"total_symbols", categories.total},
            {"components", component_count},
            {"output", path_text(output)}};
}

// ---- deep_dive_scan -----------------------------------------------------------------------------

DeepDiveScanResult deep_dive_scan(const fs::path& project_path, const fs::path& data_dir,
                                  const std::optional<std::vector<std::string>>& files,
                                  const std::optional<std::vector<std::string>>& fqns, const CodmapMode& mode,
                                  double lock_timeout) {
    CodmapDiscovery discovery(project_path, DEFAULT_TIMEOUT, mode);
    // The queries run only after the index is found ready, so a refusal leaves the stored data
    // untouched.
    if (auto refused = refusal(discovery)) return *refused;

    // The queries run before the lock, which covers one read, merge and write of the data file.
    Value results = Value::object();
    // Both sections always exist, even when no files or symbols were asked for, so the merge below
    // always has two objects to work on.
    results["files"] = analyse_each(files, [&](const std::string& path) { return analyse_file(discovery, path); });
    results["symbols"] = analyse_each(fqns, [&](const std::string& fqn) { return analyse_symbol(discovery, fqn); });

    const fs::path data_file = data_dir / "deep-dive-patterns.json";
    // The lock lives in an optional so it can be built inside the try block and still be held
    // afterwards.
    std::optional<scan_frame::FileLock> lock;
    try {
        lock.emplace(data_dir / "deep-dive-patterns.lock", lock_timeout);
    } catch (const scan_frame::LockTimeoutError& error) {
        // Only a lock timeout becomes a failure map; the analyses above are dropped and the data
        // file is left as it was.
        return failure(error.what());
    }

    std::size_t files_merged = 0;
    std::size_t symbols_merged = 0;
    std::error_code ec;
    // An error while checking for the file throws, rather than counting as a missing file and
    // overwriting the data.
    const bool stored_exists = fs::exists(data_file, ec);
    if (ec) throw support::OSError("Cannot inspect " + data_file.string() + ": " + ec.message());
    if (stored_exists) {
        if (const std::optional<Value> stored = read_stored(data_file)) {
            // Each section is replaced by the merged result, and the count comes back with it.
            std::tie(results["files"], files_merged) = scan_frame::merge_dict_section(*stored, results, "files");
            std::tie(results["symbols"], symbols_merged) = scan_frame::merge_dict_section(*stored, results, "symbols");
        }
    }
    // The write happens while the lock is still held, so no other run can write the file between
    // this read and this write.
    write_json(results, data_file);
    lock->release();

    return {{"success", true},
            {"files_analyzed", results["files"].size()},
            {"symbols_analyzed", results["symbols"].size()},
            {"files_merged", files_merged},
            {"symbols_merged", symbols_merged},
            {"output", path_text(data_file)}};
}

// ---- configuration, test and quality scans ------------------------------------------------------

Value config_scan(const fs::path& project_path, const fs::path& data_dir, const CodmapMode& mode) {
    CodmapDiscovery discovery(project_path, DEFAULT_TIMEOUT, mode);
    if (auto refused = refusal(discovery)) return *refused;

    // Patterns that reduce to the same key share one group.
    Value groups = Value::object();  // "**/*.json" -> "*.json", "**/config/**" -> "config"
    std::int64_t total = 0;
    for (std::string_view pattern : codmap_scans::CONFIG_PATTERNS) {
        const Value listed =
            reply_list(discovery.list_files(std::string(pattern), std::nullopt, std::nullopt, true, 100), "files");
        // Patterns with no matches create no group, so "categories" counts only non-empty groups.
        if (listed.empty()) continue;
        Value& group = groups[erase_all(erase_all(std::string(pattern), "**/"), "/**")];
        // A newly made group comes back null and is turned into an array before the first push.
        if (group.is_null()) group = Value::array();
        for (const Value& record : listed) group.push_back(pick(record, {"path", "language"}));
        // Files are not deduplicated across patterns, so a file matched twice adds two to the
        // total.
        total += static_cast<std::int64_t>(listed.size());
    }
    const Value references =
        reply_list(discovery.search_code("config|settings|configuration", true, std::nullopt, true, 50), "matches");
    const std::size_t group_count = groups.size();

    Value document = Value::object();
    document["config_files"] = std::move(groups);
    document["total_files"] = total;
    // Only the first CONFIG_REFERENCES_KEPT matches of the code search are kept.
    document["config_references"] = first_n(references, CONFIG_REFERENCES_KEPT);
    document["patterns_searched"] = codmap_scans::CONFIG_PATTERNS;
    const fs::path output = data_dir / "config-analysis.json";
    write_json(document, output);

    return {
        {"success", true}, {"config_files_found", total}, {"categories", group_count}, {"output", path_text(output)}};
}

Value run_test_scan(const fs::path& project_path, const fs::path& data_dir, const CodmapMode& mode) {
    CodmapDiscovery discovery(project_path, DEFAULT_TIMEOUT, mode);
    if (auto refused = refusal(discovery)) return *refused;

    Value test_files = Value::array();
    std::unordered_set<std::string> seen;
    // Each pattern lists up to 200 files; results are joined in pattern order.
    for (std::string_view pattern : codmap_scans::TEST_PATTERNS) {
        const Value listed =
            reply_list(discovery.list_files(std::string(pattern), std::nullopt, std::nullopt, true, 200), "files");
        for (const Value& record : listed) {
            std::string path = scan_frame::text_field(record, "path");
            // Files with an empty path are skipped, and a path seen under an earlier pattern is
            // kept only once.
            if (path.empty() || !seen.insert(path).second) continue;
            test_files.push_back(file_entry(record, std::move(path)));
        }
    }

    Value coverage = Value::array();
    for (std::size_t i = 0; i < std::min(test_files.size(), COVERAGE_QUERIES); ++i) {
        // The path is always a string here, because file_entry stored it from text_field.
        const std::string& path = test_files[i]["path"].get_ref<const std::string&>();
        Value reply = discovery.get_code_for_test(path);
        // A failed coverage query leaves that test file out of the mapping.
        if (succeeded(reply)) coverage.push_back({{"test_file", path}, {"covers", get(reply, "data")}});
    }
    // Separate from the file listing: class symbols matching "%Test%", at most 100.
    Value test_classes =
        pick_each(reply_list(discovery.search_symbols("%Test%", "class", 100), "symbols"), {"name", "file", "fqn"});

    const std::size_t file_count = test_files.size();
    const std::size_t class_count = test_classes.size();
    const std::size_t coverage_count = coverage.size();
    Value document = Value::object();
    document["test_files"] = std::move(test_files);
    document["total_test_files"] = file_count;
    document["test_classes"] = std::move(test_classes);
    document["coverage_mapping"] = std::move(coverage);
    document["patterns_searched"] = codmap_scans::TEST_PATTERNS;
    const fs::path output = data_dir / "test-audit.json";
    write_json(document, output);

    return {{"success", true},
            {"test_files_found", file_count},
            {"test_classes_found", class_count},
            {"coverage_mappings", coverage_count},
            {"output", path_text(output)}};
}

Value quality_scan(const fs::path& project_path, const fs::path& data_dir, const CodmapMode& mode) {
    CodmapDiscovery discovery(project_path, DEFAULT_TIMEOUT, mode);
    if (auto refused = refusal(discovery)) return *refused;

    // Cycles between components only, kept whole for the count and the score.
    const Value cycles = reply_list(discovery.find_circular_dependencies("component"), "cycles");
    const Value dead_code =
        pick_each(reply_list(discovery.get_dead_code(std::nullopt, 100), "symbols"), {"name", "file", "fqn", "kind"});
    // File and component hotspots over a "30d" window, at most 30 and 20 requested.
    const Value file_hotspots = reply_list(discovery.get_hotspots("30d", "file", 30), "hotspots");
    const Value component_hotspots = reply_list(discovery.get_hotspots("30d", "component", 20), "hotspots");
    // The score uses the full number of cycles and dead-code symbols, before the lists are
    // shortened.
    const Value score = scan_analysis::calculate_quality_score(static_cast<std::int64_t>(cycles.size()),
                                                               static_cast<std::int64_t>(dead_code.size()));

    Value document = Value::object();
    document["circular_dependencies"] = {{"count", cycles.size()}, {"cycles", first_n(cycles, CYCLES_KEPT)}};
    document["dead_code"] = {{"count", dead_code.size()}, {"symbols", first_n(dead_code, DEAD_CODE_KEPT)}};
    document["hotspots"] = {{"files", first_n(file_hotspots, FILE_HOTSPOTS_KEPT)},
                            {"components", first_n(component_hotspots, COMPONENT_HOTSPOTS_KEPT)}};
    document["quality_score"] = score;
    const fs::path output = data_dir / "quality-gates.json";
    write_json(document, output);

    return {{"success", true},
            {"circular_dependencies", cycles.size()},
            {"dead_code_symbols", dead_code.size()},
            {"hotspots", file_hotspots.size()},
            {"quality_score", score},
            {"output", path_text(output)}};
}

}  // namespace norvane::codmap
