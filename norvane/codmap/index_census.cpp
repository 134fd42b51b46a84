/*
 * Builds a census of a code index reached through an MCP client. enumerate_index first checks that
 * the daemon runs, and census then fetches the index status, every file record and every symbol of
 * the pattern kinds. It condenses them into file patterns (extensions, languages, test-file
 * patterns) and component patterns (frequent name suffixes and prefixes). Names are split into
 * words by one PCRE2 pattern compiled once per process, with match data kept per thread, and test
 * files are recognised by a glob matcher over code points that supports "*", "?" and bracket sets.
 * Records of the wrong JSON type raise TypeError, while MCP and other errors, except cancellation,
 * become a result with "success" false and an "error" text.
 */
#include "norvane/codmap/index_census.hpp"

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/log.hpp"
#include "norvane/support/unicode.hpp"

// Must come before the header, because it selects the 8-bit, UTF-8 code-unit API behind the
// unsuffixed pcre2_ names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace norvane::codmap {

namespace {

// ---- word splitter ------------------------------------------------------------------------------

// Letters are ASCII only; \d is any Unicode decimal digit; a non-word character is anything but a
// Unicode letter, number or "_". Written out so that the classes do not follow the library's \w.
constexpr std::string_view WORD_PATTERN = R"([A-Z]?[a-z]+|[A-Z]+(?=[A-Z][a-z]|\p{Nd}|[^\p{L}\p{N}_]|$)|\p{Nd}+)";

// Owns the compiled pattern. Copying is deleted, so the single static instance frees it exactly
// once.
class WordPattern {
public:
    WordPattern() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UTF reads the subject as UTF-8, and PCRE2_UCP makes the \p classes Unicode-aware.
        // A compile failure is a programming error, so it throws logic_error with the library's
        // message.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(WORD_PATTERN.data()), WORD_PATTERN.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        if (code_ == nullptr) {
            PCRE2_UCHAR text[256];
            pcre2_get_error_message(error, text, sizeof text);
            throw std::logic_error("word pattern does not compile: " + std::string(reinterpret_cast<char*>(text)));
        }
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter serves
    }
    ~WordPattern() { pcre2_code_free(code_); }
    WordPattern(const WordPattern&) = delete;
    WordPattern& operator=(const WordPattern&) = delete;

    const pcre2_code* code() const { return code_; }

private:
    pcre2_code* code_;
};

// Compiled on first use. Initialisation of the function-local static is thread-safe.
const WordPattern& word_pattern() {
    static const WordPattern pattern;
    return pattern;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Each thread gets its own match-data block, sized from the pattern, because pcre2_match writes
// its results into the block. It is freed at thread exit.
pcre2_match_data* match_data() {
    thread_local const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(word_pattern().code(), nullptr));
    // A failed allocation leaves this thread's pointer null, so every later call on the same
    // thread throws as well.
    if (!data) throw std::bad_alloc();
    return data.get();
}

std::vector<std::string> words_of(std::string_view name) {
    // Ill-formed UTF-8 reads as U+FFFD, as everywhere else in the system.
    std::string repaired;
    // Invalid UTF-8 is replaced before matching because the match passes PCRE2_NO_UTF_CHECK, which
    // requires valid input.
    if (!support::is_valid_utf8(name)) {
        repaired = support::to_utf8(support::code_points(name));
        name = repaired;
    }
    std::vector<std::string> words;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(name.data());
    pcre2_match_data* data = match_data();
    PCRE2_SIZE start = 0;
    // Each match starts where the last one ended, and text between matches, such as separators, is
    // skipped. For "HTTPServer2Go" the all-capitals branch backs off from "HTTPS" to "HTTP"
    // because "Se" follows, giving "HTTP", "Server", "2" and "Go".
    while (start < name.size()) {
        const int rc =
            pcre2_match(word_pattern().code(), subject, name.size(), start, PCRE2_NO_UTF_CHECK, data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        // Other negative codes, such as a hit resource limit, throw rather than return a partial
        // list.
        if (rc < 0) throw std::runtime_error("word pattern match failed with code " + std::to_string(rc));
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        words.emplace_back(name.substr(ovector[0], ovector[1] - ovector[0]));
        start = ovector[1];  // no alternative matches the empty text, so this always advances
    }
    return words;
}

// ---- suffix and prefix rules over split words ---------------------------------------------------

std::optional<std::string> suffix_of(const std::vector<std::string>& words, std::size_t min_length,
                                     std::size_t max_length) {
    // A single word yields no suffix. The last word's length in code points must lie within
    // [min_length, max_length], so "UserService" gives "Service" (7 code points) when 7 is in
    // range.
    if (words.size() < 2) return std::nullopt;
    const std::size_t length = support::cp_length(words.back());
    if (length < min_length || length > max_length) return std::nullopt;
    return words.back();
}

std::optional<std::string> prefix_of(const std::vector<std::string>& words, std::size_t min_length,
                                     std::optional<std::size_t> max_length) {
    if (words.size() < 2) return std::nullopt;
    const std::string& first = words.front();
    const std::size_t length = support::cp_length(first);
    if (max_length && length > *max_length) return std::nullopt;
    // A one-letter first word is kept only when it is an ASCII capital, whatever min_length is. So
    // "IRepository", split as "I" and "Repository", gives "I", unless max_length is 0.
    if (length == 1) {
        if (first[0] >= 'A' && first[0] <= 'Z') return first;
        return std::nullopt;
    }
    if (length < min_length) return std::nullopt;
    return first;
}

// ---- small value helpers ------------------------------------------------------------------------

Value text_list(const std::vector<std::string>& texts) {
    Value out = Value::array();
    for (const auto& text : texts) out.push_back(text);
    return out;
}

// The member `key` of `record`, or nullptr when absent.
const Value* member(const Value& record, std::string_view key) {
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

// The shape returned when no language was counted.
Value unknown_languages() {
    return Value{{"primary", "unknown"}, {"detected", Value::array()}, {"distribution", Value::object()}};
}

// `ordered` must already be sorted by count, largest first. Its first entry becomes "primary", and
// the order carries into "detected" and "distribution".
Value languages_map(const std::vector<support::Counter::Entry>& ordered) {
    if (ordered.empty()) return unknown_languages();
    Value detected = Value::array();
    for (const auto& entry : ordered) detected.push_back(entry.first);
    return Value{{"primary", ordered.front().first},
                 {"detected", std::move(detected)},
                 {"distribution", support::entries_to_value(ordered)}};
}

// binary_search needs NON_SOURCE_EXTS sorted ascending. The comparison is case-sensitive.
bool is_non_source(std::string_view ext) {
    return std::binary_search(NON_SOURCE_EXTS.begin(), NON_SOURCE_EXTS.end(), ext);
}

// Built once from EXT_TO_LANG. emplace keeps the first pair when a key repeats.
std::optional<std::string_view> language_of_extension(std::string_view ext) {
    static const auto table = [] {
        std::unordered_map<std::string_view, std::string_view> map;
        for (const auto& [extension, language] : EXT_TO_LANG) map.emplace(extension, language);
        return map;
    }();
    const auto found = table.find(ext);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// ---- wildcard matching --------------------------------------------------------------------------

// The index behind the bracket expression that starts at pattern[i] == '[', or npos when it is not
// closed (then the "[" is literal). A "]" right after "[" or "[!" belongs to the set.
std::size_t bracket_end(std::u32string_view pattern, std::size_t i) {
    // For "[!]a]" at 0, j skips the "!" and the leading "]", stops at the "]" at index 4, and
    // returns 5.
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == U'!') ++j;
    if (j < pattern.size() && pattern[j] == U']') ++j;
    while (j < pattern.size() && pattern[j] != U']') ++j;
    return j < pattern.size() ? j + 1 : std::u32string_view::npos;
}

bool bracket_matches(std::u32string_view set, char32_t c) {
    bool negate = false;
    if (!set.empty() && set.front() == U'!') {
        negate = true;
        set.remove_prefix(1);
    }
    bool found = false;
    for (std::size_t k = 0; k < set.size() && !found; ++k) {
        // A "-" between two members makes an inclusive code-point range, so "a-c" matches "b". A
        // "-" in first or last place is literal.
        if (k + 2 < set.size() && set[k + 1] == U'-') {
            found = set[k] <= c && c <= set[k + 2];
            k += 2;
        } else {
            found = set[k] == c;
        }
    }
    // With a leading "!", a character matches only when it is not in the set.
    return found != negate;
}

// One character of the pattern at pi matches c; advances pi behind the pattern element.
bool element_matches(std::u32string_view pattern, std::size_t& pi, char32_t c) {
    // An unclosed "[" falls through and is compared as a literal character.
    const char32_t p = pattern[pi];
    if (p == U'[') {
        const std::size_t end = bracket_end(pattern, pi);
        if (end != std::u32string_view::npos) {
            // The slice excludes both brackets: for "[abc]" at 0, end is 5 and the set is "abc".
            const bool ok = bracket_matches(pattern.substr(pi + 1, end - pi - 2), c);
            pi = end;
            return ok;
        }
    }
    ++pi;
    return p == U'?' || p == c;
}

// Greedy matching with backtracking to the last "*". On a mismatch, the star absorbs one more text
// character and matching resumes just behind it. For "x_test.py" against "*_test.py", "x" fails
// against "_", the star takes "x", and the rest then matches.
bool wildcard_match_cp(std::u32string_view text, std::u32string_view pattern) {
    std::size_t ti = 0;
    std::size_t pi = 0;
    std::size_t star_pi = std::u32string_view::npos;  // pattern index behind the last "*"
    std::size_t star_ti = 0;                          // text index that "*" extends to next
    while (ti < text.size()) {
        if (pi < pattern.size() && pattern[pi] == U'*') {
            star_pi = ++pi;
            star_ti = ti;
            continue;
        }
        std::size_t next = pi;
        if (pi < pattern.size() && element_matches(pattern, next, text[ti])) {
            pi = next;
            ++ti;
            continue;
        }
        if (star_pi == std::u32string_view::npos) return false;
        pi = star_pi;
        ti = ++star_ti;
    }
    while (pi < pattern.size() && pattern[pi] == U'*') ++pi;
    return pi == pattern.size();
}

// ---- census helpers -----------------------------------------------------------------------------

constexpr std::string_view DAEMON_NOT_RUNNING =
    "vantor-codmap daemon not running. Start with: vantor-codmap daemon start";

Value failure(std::string message) { return Value{{"success", false}, {"error", std::move(message)}}; }

// A count for a log line: whole numbers as such, other finite numbers cut to whole ones (in
// full, however large), anything else in its text form.
std::string count_text(const Value& value) {
    // Booleans log as 1 or 0. A value of 12.9 logs "12", -0.4 logs "0", and NaN or infinity use
    // the text form.
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) return support::text_form(value);
        return fmt::format("{:.0f}", std::trunc(number) + 0.0);  // + 0.0 turns -0 into 0
    }
    return support::text_form(value);
}

// The unqualified, demangled type name of an exception.
std::string kind_of(const std::exception& error) {
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If demangling
    // fails, the mangled name is used. The part after the last "::" is kept, so
    // "asio::system_error" gives "system_error".
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

// Symbols found under several kinds count once here, which gives stats.unique_symbols. A record
// that is not a map throws.
std::size_t unique_fqn_count(const Value& symbols) {
    std::unordered_set<std::string> seen;
    seen.reserve(symbols.size());
    for (const Value& symbol : symbols) {
        if (!symbol.is_object()) throw support::TypeError("symbol record is not a map: " + support::text_form(symbol));
        const Value* fqn = member(symbol, "fqn");
        // Keyed by the JSON form, so that null, a missing "fqn" ("") and texts stay apart.
        seen.insert(fqn ? fqn->dump() : std::string(R"("")"));
    }
    return seen.size();
}

// Argument maps, built outside the coroutine (g++ 12 rejects brace-initialised maps in one).
Value single_option(const char* key, Value value) {
    Value options = Value::object();
    options[key] = std::move(value);
    return options;
}

// Calls the client in a fixed order: the status, then all files, then one search per pattern kind.
asio::awaitable<Value> census(MCPClient& client, spdlog::logger& log) {
    const Value status = co_await client.get_index_status();
    if (!status.is_object()) throw support::TypeError("index status is not a map: " + support::text_form(status));
    const Value* state = member(status, "status");
    const Value* files_indexed = member(status, "files_indexed");
    const Value* symbols_indexed = member(status, "symbols_indexed");
    // Absent status fields log as None and 0 instead of failing.
    log.info("Index status: {}, files={}, symbols={}", state ? support::text_form(*state) : "None",
             files_indexed ? count_text(*files_indexed) : "0", symbols_indexed ? count_text(*symbols_indexed) : "0");

    log.info("Enumerating all files...");
    const Value files = co_await client.list_files_all(single_option("include_stats", true));
    log.info("Enumerated {} files", files.size());
    // Throws TypeError when the file result is not a list.
    Value file_patterns = index_census::detail::extract_file_patterns(files);

    log.info("Fetching all type symbols for pattern discovery...");
    Value symbols = Value::array();
    for (const std::string_view kind : PATTERN_SYMBOL_KINDS) {
        // Each kind is searched with the same "%" query and its own kind option.
        Value found = co_await client.search_symbols_all("%", single_option("kind", kind));
        log.debug("Kind {}: found {} symbols", kind, found.size());
        // Moves each kind's records onto the combined list instead of copying them, keeping kind
        // order.
        auto& all = symbols.get_ref<Value::array_t&>();
        auto& more = found.get_ref<Value::array_t&>();
        all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    log.info("Found {} total type symbols", symbols.size());
    Value component_patterns = index_census::detail::extract_component_patterns(symbols);

    Value stats = Value::object();
    stats["total_files"] = files.size();
    stats["symbols_searched"] = symbols.size();
    stats["unique_symbols"] = unique_fqn_count(symbols);
    // Counts every distinct extension, including non-source ones.
    stats["extension_count"] = file_patterns["extensions"].size();
    stats["language_count"] = file_patterns["languages"]["detected"].size();
    // A missing status or health becomes JSON null.
    stats["index_status"] = state ? *state : Value();
    const Value* health = member(status, "health");
    stats["index_health"] = health ? *health : Value();

    Value result = Value::object();
    result["success"] = true;
    result["file_patterns"] = std::move(file_patterns);
    result["component_patterns"] = std::move(component_patterns);
    result["stats"] = std::move(stats);
    co_return result;
}

}  // namespace

// ---- public pure helpers ------------------------------------------------------------------------

std::vector<std::string> split_pascal_case(std::string_view name) { return words_of(name); }

// Splits on each call. count_component_patterns calls suffix_of and prefix_of directly, so one
// split serves both rules.
std::optional<std::string> extract_suffix(std::string_view name, std::size_t min_length, std::size_t max_length) {
    return suffix_of(words_of(name), min_length, max_length);
}

std::optional<std::string> extract_prefix(std::string_view name, std::size_t min_length,
                                          std::optional<std::size_t> max_length) {
    return prefix_of(words_of(name), min_length, max_length);
}

// Records with no "name", or with an empty or falsy name, are skipped, as are names under 3 code
// points. None of these count in total_analyzed.
Value count_component_patterns(const Value& symbols, const ComponentPatternLimits& limits) {
    if (!symbols.is_array()) throw support::TypeError("symbol list is not a list: " + support::text_form(symbols));
    support::Counter suffixes;
    support::Counter prefixes;
    std::int64_t analyzed = 0;
    for (const Value& symbol : symbols) {
        if (!symbol.is_object()) throw support::TypeError("symbol record is not a map: " + support::text_form(symbol));
        const Value* name = member(symbol, "name");
        if (name == nullptr || !support::truthy(*name)) continue;
        if (!name->is_string()) throw support::TypeError("symbol name is not text: " + support::text_form(*name));
        const auto& text = name->get_ref<const std::string&>();
        if (support::cp_length(text) < 3) continue;
        ++analyzed;
        // One split serves both rules.
        const std::vector<std::string> words = words_of(text);
        if (auto suffix = suffix_of(words, limits.min_length, limits.max_suffix_length))
            suffixes.add(std::move(*suffix));
        if (auto prefix = prefix_of(words, limits.min_length, limits.max_prefix_length))
            prefixes.add(std::move(*prefix));
    }

    // Keeps words in most_common order when their count reaches min_occurrences.
    const auto frequent = [&](const std::vector<support::Counter::Entry>& ordered) {
        Value out = Value::array();
        for (const auto& [word, count] : ordered)
            if (count >= static_cast<std::int64_t>(limits.min_occurrences)) out.push_back(word);
        return out;
    };
    const auto ordered_suffixes = suffixes.most_common();
    const auto ordered_prefixes = prefixes.most_common();
    Value result = Value::object();
    result["suffixes"] = frequent(ordered_suffixes);
    result["prefixes"] = frequent(ordered_prefixes);
    result["suffix_counts"] = support::entries_to_value(ordered_suffixes, limits.suffix_counts);
    result["prefix_counts"] = support::entries_to_value(ordered_prefixes, limits.prefix_counts);
    result["total_analyzed"] = analyzed;
    return result;
}

// Returns the last component that is neither empty nor ".", and ".." counts as a name.
// "src/app/./" gives "app" and "a/b/.." gives "..". On Windows a backslash also separates.
std::string file_name_of(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
#ifdef _WIN32
        std::size_t end = path.find_first_of("/\\", start);
#else
        std::size_t end = path.find('/', start);
#endif
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    return std::string(last);
}

// The extension runs from the last dot of the file name, dot included. A leading dot, as in
// ".gitignore", or a trailing dot gives none, and "a/b.tar.gz" gives ".gz".
std::string extension_of(std::string_view path) {
    const std::string name = file_name_of(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

// Matching runs on code points, so "?" and a bracket set each take one character, not one byte.
bool wildcard_match(std::string_view text, std::string_view pattern) {
    return wildcard_match_cp(support::code_points(text), support::code_points(pattern));
}

// ---- census -------------------------------------------------------------------------------------

asio::awaitable<Value> enumerate_index(std::optional<std::filesystem::path> repo_root) {
    // The client is made per call. A stopped daemon gives a failure result instead of an
    // exception.
    MCPClient client(std::move(repo_root));
    if (!co_await client.is_daemon_running()) co_return failure(std::string(DAEMON_NOT_RUNNING));

    auto& log = support::logger(CENSUS_LOGGER_NAME);
    try {
        co_return co_await census(client, log);
    } catch (const MCPClientError& error) {
        // MCP errors are returned without being logged.
        co_return failure(std::string("MCP error during enumeration: ") + error.what());
    } catch (const asio::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;  // cancellation is not a census failure
        // Other system errors are logged with their demangled kind and returned as a failure.
        log.error("Unexpected error during enumeration\n{}: {}", kind_of(error), error.what());
        co_return failure(std::string("Unexpected error: ") + error.what());
    } catch (const std::exception& error) {
        log.error("Unexpected error during enumeration\n{}: {}", kind_of(error), error.what());
        co_return failure(std::string("Unexpected error: ") + error.what());
    }
}

namespace index_census::detail {

Value extract_file_patterns(const Value& files) {
    if (!files.is_array()) throw support::TypeError("file list is not a list: " + support::text_form(files));
    std::unordered_set<std::string> extensions;
    support::Counter ext_counts;
    support::Counter lang_counts;
    std::vector<std::string> test_files;
    for (const Value& record : files) {
        if (!record.is_object()) throw support::TypeError("file record is not a map: " + support::text_form(record));
        const Value* path = member(record, "path");
        // Records without a truthy path are skipped entirely, including their language.
        if (path == nullptr || !support::truthy(*path)) continue;
        if (!path->is_string()) throw support::TypeError("file path is not text: " + support::text_form(*path));
        const auto& path_text = path->get_ref<const std::string&>();

        // Lower-casing makes ".PY" and ".py" count as one extension.
        if (std::string ext = support::to_lower(extension_of(path_text)); !ext.empty()) {
            ext_counts.add(ext);
            extensions.insert(std::move(ext));
        }
        const Value* language = member(record, "language");
        if (language != nullptr && support::truthy(*language)) {
            if (!language->is_string())
                throw support::TypeError("file language is not text: " + support::text_form(*language));
            lang_counts.add(language->get_ref<const std::string&>());
        }
        // Test files are chosen by file name alone, but their full paths are collected.
        if (is_test_file(file_name_of(path_text))) test_files.push_back(path_text);
    }

    std::vector<std::string> sorted(extensions.begin(), extensions.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> source_only;
    std::copy_if(sorted.begin(), sorted.end(), std::back_inserter(source_only),
                 [](const std::string& ext) { return !is_non_source(ext); });

    // Languages reported by the index win. Only when no record carries one are languages inferred
    // from the extension counts.
    Value languages = lang_counts.empty() ? detect_all_languages(ext_counts) : detect_languages_from_index(lang_counts);
    Value test_patterns = text_list(detect_test_patterns(test_files));
    // With no recognised test file, the first DEFAULT_TEST_PATTERN_COUNT entries of TEST_PATTERNS
    // stand in as the patterns.
    if (test_patterns.empty())
        for (std::size_t i = 0; i < DEFAULT_TEST_PATTERN_COUNT; ++i) test_patterns.push_back(TEST_PATTERNS[i]);

    Value result = Value::object();
    result["extensions"] = text_list(sorted);
    result["source_only"] = text_list(source_only);
    result["languages"] = std::move(languages);
    result["test_patterns"] = std::move(test_patterns);
    result["test_file_count"] = test_files.size();
    return result;
}

Value detect_languages_from_index(const support::Counter& lang_counts) {
    // Names are compared lower-cased, so "JSON" is filtered out as well.
    static const std::unordered_set<std::string_view> non_prog = {
        "css",      "dockerfile", "gitattributes", "gitignore", "html", "ini", "json",
        "makefile", "markdown",   "properties",    "toml",      "xml",  "yaml"};
    std::vector<support::Counter::Entry> selected;
    for (const auto& entry : lang_counts.entries())
        if (!non_prog.contains(support::to_lower(entry.first))) selected.push_back(entry);
    // When every language is a non-programming one, all are kept rather than reporting unknown.
    if (selected.empty()) selected = lang_counts.entries();
    // stable_sort keeps the counter's own order among equal counts, so a tie goes to the language
    // listed first.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return languages_map(selected);
}

Value detect_all_languages(const support::Counter& ext_counts) {
    support::Counter languages;
    for (const auto& [ext, count] : ext_counts.entries()) {
        if (is_non_source(ext)) continue;
        // Inferred languages are weighted by file count: two ".ts" files add 2 to typescript.
        if (const auto language = language_of_extension(support::to_lower(ext))) languages.add(*language, count);
    }
    return languages_map(languages.most_common());
}

bool is_test_file(std::string_view filename) {
    // File names compare without case on Windows.
    const auto comparable = [](std::string_view text) {
#ifdef _WIN32
        return support::code_points(support::to_lower(text));
#else
        return support::code_points(text);
#endif
    };
    // Built once from TEST_PATTERNS on the first call and reused afterwards.
    static const auto patterns = [&] {
        std::vector<std::u32string> out;
        for (const auto pattern : TEST_PATTERNS) out.push_back(comparable(pattern));
        return out;
    }();
    const std::u32string name = comparable(filename);
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::u32string& pattern) { return wildcard_match_cp(name, pattern); });
}

std::vector<std::string> detect_test_patterns(const std::vector<std::string>& test_files) {
    std::unordered_set<std::string> patterns;
    for (const std::string& path : test_files) {
        const std::string name = file_name_of(path);
        const std::string_view n = name;
        // Patterns come from fixed rules on the file name, not from TEST_PATTERNS. A set removes
        // repeats, and the result is sorted.
        if (n.starts_with("test_") && n.ends_with(".py"))
            patterns.insert("test_*.py");
        else if (n.ends_with("_test.py"))
            patterns.insert("*_test.py");

        // The text after the last dot becomes the pattern's extension, so "app.test.tsx" gives
        // "*.test.tsx".
        const auto after_last_dot = [&] { return name.substr(name.rfind('.') + 1); };
        if (n.find(".test.") != std::string_view::npos)
            patterns.insert("*.test." + after_last_dot());
        else if (n.find(".spec.") != std::string_view::npos)
            patterns.insert("*.spec." + after_last_dot());

        if (n.ends_with("_test.go")) patterns.insert("*_test.go");
        if (n.ends_with("_test.rs")) patterns.insert("*_test.rs");

        // Only the first matching rule in each chain applies. "FooTests.java" does not end with
        // "Test.java", so it reaches the second rule.
        if (n.ends_with("Test.java"))
            patterns.insert("*Test.java");
        else if (n.ends_with("Tests.java"))
            patterns.insert("*Tests.java");
        else if (n.ends_with("Spec.java"))
            patterns.insert("*Spec.java");

        if (n.ends_with("Test.cs"))
            patterns.insert("*Test.cs");
        else if (n.ends_with("Tests.cs"))
            patterns.insert("*Tests.cs");

        if (n.ends_with("_spec.rb"))
            patterns.insert("*_spec.rb");
        else if (n.ends_with("_test.rb"))
            patterns.insert("*_test.rb");
    }
    std::vector<std::string> sorted(patterns.begin(), patterns.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Runs with the default ComponentPatternLimits.
Value extract_component_patterns(const Value& symbols) { return count_component_patterns(symbols); }

}  // namespace index_census::detail

}  // namespace norvane::codmap
