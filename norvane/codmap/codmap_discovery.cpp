/*
 * Queries an external code index either by running its program as a command (PROGRAM query <tool>
 * --option value …) or through a daemon client (MCPClient), and returns every answer as a result
 * map holding "success" plus "data" or "error". Each public query builds an argument map and
 * passes it to dispatch, which picks the transport through should_use_mcp and moves from the
 * daemon to the command line when the daemon's error reads as a connection failure. Paginated
 * queries go through the shared paginate loop, which joins each page's items under one result key.
 * effective_mode_ is state shared by these paths: it starts as the configured mode, is resolved
 * once when that mode is "auto", and becomes "cli" for good after a fallback.
 */
#include "norvane/codmap/codmap_discovery.hpp"

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/support/async.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/log.hpp"
#include "norvane/support/process.hpp"
#include "norvane/support/unicode.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

namespace norvane::codmap {

namespace {

using support::truthy;

constexpr const char* LOGGER_NAME = "norvane.core.codmap_discovery";
constexpr const char* PROGRAM = "vantor-codmap";
// Appended to the failure message when the program cannot be found.
constexpr const char* INSTALL_HINT = "apt-get install vantor-codmap";

// The constructor replaces any configured mode outside these three with "cli".
constexpr std::array<std::string_view, 3> MODES = {"cli", "mcp", "auto"};

// Phrases that mark a daemon failure as an unreachable daemon, tested in this order.
constexpr std::array<std::string_view, 8> CONNECTION_INDICATORS = {
    "connection refused",        "daemon not running", "connect failed", "socket error", "connection error", "timeout",
    "no such file or directory", "cannot connect",
};

spdlog::logger& module_logger() { return support::logger(LOGGER_NAME); }

// The failure shape every transport and the pager return: success false plus the message under
// "error".
Value failure(std::string error) {
    Value result = Value::object();
    result["success"] = false;
    result["error"] = std::move(error);
    return result;
}

// The success shape: success true plus the answer under "data", which callers and paginate read
// back.
Value success(Value data) {
    Value result = Value::object();
    result["success"] = true;
    result["data"] = std::move(data);
    return result;
}

// Keeps the program's standard output under "raw", even when it failed to parse, so callers can
// inspect it.
Value with_raw(Value result, std::string raw) {
    result["raw"] = std::move(raw);
    return result;
}

// A command-line option value: booleans as true/false, lists comma-joined, anything else as
// its text form (a text unchanged, an integer in decimal).
std::string option_text(const Value& value) {
    // Example: true gives "true", ["a","b"] gives "a,b", 7 gives "7".
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_array()) {
        std::string joined;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) joined += ',';
            joined += support::text_form(value[i]);
        }
        return joined;
    }
    return support::text_form(value);
}

// Example: tool "search-code" with {"file_pattern": "*.c", "is_regex": false} gives PROGRAM query
// search-code --file-pattern *.c --is-regex false, in the order items() yields the keys. Null
// values are dropped, and a non-object args adds no options at all.
std::vector<std::string> command_line(const std::string& tool, const Value& args) {
    std::vector<std::string> argv = {PROGRAM, "query", tool};
    if (!args.is_object()) return argv;
    for (const auto& [key, value] : args.items()) {
        if (value.is_null()) continue;
        std::string option = "--" + key;
        // Starts after the leading "--", so only underscores inside the key become hyphens.
        std::replace(option.begin() + 2, option.end(), '_', '-');
        argv.push_back(std::move(option));
        argv.push_back(option_text(value));
    }
    return argv;
}

// A copy of `args` (a fresh map when none or empty) for the daemon or the pager.
Value argument_copy(const Value& args) { return args.is_object() && !args.empty() ? args : Value::object(); }

// The page loop shared by both transports. `fetch` answers one page as a result map; a failed
// page is answered unchanged. Offsets advance by the items received.
Value paginate(const Value& args, int limit, const std::string& result_key,
               const std::function<Value(const Value&)>& fetch) {
    // Example: limit 100 and pages of 100, 100 and 30 items with has_more true, true, false fetch
    // offsets 0, 100 and 200 and return fetched_count 230.
    Value all_results = Value::array();
    Value total_count = 0;
    Value base_args = argument_copy(args);
    // limit and offset are written over any keys of the same name the caller passed.
    base_args["limit"] = limit;
    std::size_t offset = 0;
    // MAX_PAGES caps the number of fetches, so fetched_count can stay below total_count when the
    // cap is hit.
    for (int page = 0; page < MAX_PAGES; ++page) {
        base_args["offset"] = offset;
        Value result = fetch(base_args);
        // A failed page is returned as it came and the items gathered so far are dropped.
        if (!truthy(result["success"])) return result;
        const Value& data = result["data"];
        if (!data.is_object()) return failure("Invalid page response: the answer is not a JSON object");
        const auto items = data.find(result_key);
        if (items != data.end() && !items->is_array())
            return failure("Invalid page response: '" + result_key + "' is not a list");
        // A page that lacks the result key counts as zero items rather than as an error.
        const std::size_t received = items == data.end() ? 0 : items->size();
        if (received > 0) all_results.insert(all_results.end(), items->begin(), items->end());
        const auto reported = data.find("total_count");
        // Only the last page's total_count is kept; without one, the count of items on that page
        // stands in.
        total_count = reported != data.end() ? *reported : Value(received);
        const auto has_more = data.find("has_more");
        // Stopping on an empty page ends the loop even when the answer still claims has_more,
        // which would otherwise request the same offset again.
        if (has_more == data.end() || !truthy(*has_more) || received == 0) break;
        offset += received;
    }
    const std::size_t fetched_count = all_results.size();
    Value page_data = Value::object();
    page_data[result_key] = std::move(all_results);
    page_data["total_count"] = std::move(total_count);
    page_data["fetched_count"] = fetched_count;
    return success(std::move(page_data));
}

}  // namespace

CodmapDiscovery::CodmapDiscovery(std::filesystem::path project_path, int timeout, CodmapMode mode,
                                 TransportTimeouts daemon_timeouts)
    : project_path(std::move(project_path)),
      timeout(timeout),
      mode(std::move(mode)),
      daemon_timeouts_(daemon_timeouts) {
    // An unknown mode is not an error: it is logged and treated as "cli".
    if (std::find(MODES.begin(), MODES.end(), this->mode) == MODES.end()) {
        module_logger().warn("Invalid codmap_mode '" + this->mode + "', defaulting to 'cli'");
        this->mode = "cli";
    }
    // A configured "auto" stays unresolved here; the first should_use_mcp call settles it.
    effective_mode_ = this->mode;
}

CodmapDiscovery::~CodmapDiscovery() = default;
CodmapDiscovery::CodmapDiscovery(CodmapDiscovery&&) noexcept = default;
CodmapDiscovery& CodmapDiscovery::operator=(CodmapDiscovery&&) noexcept = default;

// Prints the configured mode, not effective_mode_, so a fallback does not show here.
std::ostream& operator<<(std::ostream& out, const CodmapDiscovery& discovery) {
    return out << "CodmapDiscovery(project_path=" << support::quoted_text(discovery.project_path.string())
               << ", timeout=" << discovery.timeout << ", mode=" << support::quoted_text(discovery.mode) << ")";
}

// ---- command-line transport ---------------------------------------------------------------------

Value CodmapDiscovery::run_query(const std::string& tool, const Value& args, std::optional<int> timeout_seconds) {
    const std::vector<std::string> argv = command_line(tool, args);
    // A missing or zero timeout_seconds uses the member timeout; for example 5 gives a five-second
    // limit and 0 falls back to timeout.
    const int limit = timeout_seconds && *timeout_seconds != 0 ? *timeout_seconds : timeout;
    try {
        support::ProcessResult run = support::run_process(argv, project_path, std::chrono::seconds(limit));
        // With a non-zero exit the stripped standard error becomes the message, or a generic one
        // naming the code when that is empty.
        if (run.exit_status != 0) {
            std::string error = support::strip_unicode_space(run.standard_error);
            if (error.empty()) error = "Command failed with code " + std::to_string(run.exit_status);
            return with_raw(failure(std::move(error)), std::move(run.standard_output));
        }
        Value data;
        try {
            // Standard output must be JSON even on success; text that does not parse becomes a
            // failure that still carries the raw output.
            data = support::parse_json(run.standard_output);
        } catch (const support::JSONDecodeError& e) {
            return with_raw(failure(std::string("Invalid JSON response: ") + e.what()), std::move(run.standard_output));
        }
        return with_raw(success(std::move(data)), std::move(run.standard_output));
    } catch (const support::FileNotFoundError&) {
        return failure(std::string(PROGRAM) + " not found. Install with: " + INSTALL_HINT);
    } catch (const support::ProcessTimeout&) {
        // Names the limit actually applied, which may be the member timeout.
        return failure("Command timed out after " + std::to_string(limit) + "s");
    } catch (const support::Error& e) {
        // Caught after the two more specific errors, so only other library errors get this prefix.
        return failure(std::string("Command execution failed: ") + e.what());
    }
}

Value CodmapDiscovery::paginate_query(const std::string& tool, const Value& args, int limit,
                                      const std::string& result_key) {
    // The lambda holds tool by reference; this is sound because paginate calls it only before it
    // returns.
    return paginate(args, limit, result_key, [&](const Value& page_args) { return run_query(tool, page_args); });
}

// ---- daemon transport ---------------------------------------------------------------------------

bool CodmapDiscovery::should_use_mcp() {
    if (effective_mode_ == "mcp") return true;
    if (effective_mode_ == "cli") return false;
    // Only a configured "auto" reaches the probe; once it is resolved, effective_mode_ answers at
    // the first two checks and the probe never runs again.
    if (mode != "auto") return false;
    try {
        const bool running = support::run_sync(get_mcp_wire().is_daemon_running());
        effective_mode_ = running ? "mcp" : "cli";
        module_logger().debug("Auto mode resolved to: " + effective_mode_);
        return running;
    } catch (const std::exception&) {
        effective_mode_ = "cli";
        return false;
    }
}

MCPClient& CodmapDiscovery::get_mcp_wire() {
    // The client is created on first use and kept for the object's lifetime, so every later daemon
    // call reuses it.
    if (!mcp_wire_)
        mcp_wire_ =
            std::make_unique<MCPClient>(project_path, DEFAULT_FILE_LIMIT, DEFAULT_SYMBOL_LIMIT, daemon_timeouts_);
    return *mcp_wire_;
}

// The client's own errors are reported bare, anything else it lets through with a prefix.
Value CodmapDiscovery::run_mcp_query(const std::string& tool, const Value& args) {
    try {
        // run_sync blocks until the client's asynchronous call finishes, so this method stays
        // synchronous like run_query.
        return success(support::run_sync(get_mcp_wire().call_tool(tool, argument_copy(args))));
    } catch (const MCPClientError& e) {
        return failure(e.what());
    } catch (const std::exception& e) {
        return failure(std::string("MCP call failed: ") + e.what());
    }
}

// A daemon client that cannot be created fails the first page as a result map, as it fails a
// single query, rather than escaping to the caller.
Value CodmapDiscovery::paginate_mcp_query(const std::string& tool, const Value& args, int limit,
                                          const std::string& result_key) {
    return paginate(args, limit, result_key, [&](const Value& page_args) { return run_mcp_query(tool, page_args); });
}

bool CodmapDiscovery::is_connection_error(std::string_view error_msg) {
    // Matching ignores case, for example "Connection Refused by host" matches "connection
    // refused".
    const std::string lowered = support::to_lower(error_msg);
    return std::any_of(CONNECTION_INDICATORS.begin(), CONNECTION_INDICATORS.end(),
                       [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

Value CodmapDiscovery::dispatch(const std::function<Value()>& mcp_call, const std::function<Value()>& cli_call) {
    // The command-line path has no fallback: its failures are returned as they are.
    if (!should_use_mcp()) return cli_call();
    Value result = mcp_call();
    if (truthy(result["success"])) return result;
    const auto error = result.find("error");
    // A missing or non-text error counts as empty text, which matches no indicator, so the
    // daemon's result is returned.
    const std::string text = error != result.end() && error->is_string() ? error->get<std::string>() : "";
    // Daemon errors that do not look like connection failures are passed through without trying
    // the command line.
    if (!is_connection_error(text)) return result;
    module_logger().warn("MCP daemon unavailable, falling back to CLI mode: " + text);
    // This overwrites even a configured "mcp", so every later call on this object uses the command
    // line.
    effective_mode_ = "cli";
    return cli_call();
}

Value CodmapDiscovery::dispatch_query(const std::string& cli_tool, const std::string& mcp_tool, const Value& args) {
    // Both lambdas hold their arguments by reference and are called before dispatch returns.
    return dispatch([&] { return run_mcp_query(mcp_tool, args); }, [&] { return run_query(cli_tool, args); });
}

Value CodmapDiscovery::dispatch_paginated_query(const std::string& cli_tool, const std::string& mcp_tool,
                                                const Value& args, int limit, const std::string& result_key) {
    return dispatch([&] { return paginate_mcp_query(mcp_tool, args, limit, result_key); },
                    [&] { return paginate_query(cli_tool, args, limit, result_key); });
}

// ---- queries ------------------------------------------------------------------------------------

namespace {

// Adds `key` only when the text or list holds something.
void put_if_set(Value& args, const char* key, const std::optional<std::string>& text) {
    // An empty text is treated like no value, so the option is not sent at all.
    if (text && !text->empty()) args[key] = *text;
}

void put_if_set(Value& args, const char* key, const std::optional<std::vector<std::string>>& list) {
    if (list && !list->empty()) args[key] = *list;
}

}  // namespace

Value CodmapDiscovery::index_status() {
    // Does not go through dispatch, so a connection error here is returned rather than retried on
    // the command line.
    return should_use_mcp() ? run_mcp_query("index_status") : run_query("index-status");
}

Value CodmapDiscovery::get_index_status() { return index_status(); }

Value CodmapDiscovery::check_availability() {
    Value status_result = index_status();
    Value result = Value::object();
    if (!truthy(status_result["success"])) {
        const auto error = status_result.find("error");
        result["success"] = false;
        result["available"] = false;
        result["ready"] = false;
        // Reports effective_mode_, which index_status may just have resolved from "auto".
        result["mode"] = effective_mode_;
        result["error"] = error != status_result.end() ? *error : Value("Unknown error");
        return result;
    }
    const Value& data = status_result["data"];
    const auto field = [&](const char* key, Value fallback) {
        // A key missing from the data, or data that is not a map, yields the fallback value.
        return data.is_object() && data.contains(key) ? data[key] : fallback;
    };
    const Value status = field("status", "unknown");
    const Value files = field("files_indexed", 0);
    const Value symbols = field("symbols_indexed", 0);
    result["success"] = true;
    result["available"] = true;
    // Example: status "ready" with files_indexed 0 gives ready false, as does a files_indexed that
    // is not a number.
    result["ready"] = status == "ready" && files.is_number() && files > 0;
    result["status"] = status;
    result["files_indexed"] = files;
    result["symbols_indexed"] = symbols;
    result["mode"] = effective_mode_;
    return result;
}

Value CodmapDiscovery::list_files(const std::optional<std::string>& pattern, const std::optional<std::string>& path,
                                  const std::optional<std::string>& component, bool include_stats, int limit) {
    Value args = Value::object();
    // Sent even when false, unlike the optional filters below.
    args["include_stats"] = include_stats;
    put_if_set(args, "pattern", pattern);
    put_if_set(args, "path", path);
    put_if_set(args, "component", component);
    return dispatch_paginated_query("list-files", "list_files", args, limit, "files");
}

Value CodmapDiscovery::search_symbols(const std::string& query, const std::optional<std::string>& kind, int limit) {
    Value args = Value::object();
    args["query"] = query;
    put_if_set(args, "kind", kind);
    return dispatch_paginated_query("search-symbols", "search_symbols", args, limit, "symbols");
}

Value CodmapDiscovery::get_file_symbols(const std::string& path, const std::optional<std::vector<std::string>>& kinds,
                                        bool include_private) {
    Value args = Value::object();
    args["path"] = path;
    args["include_private"] = include_private;
    put_if_set(args, "kinds", kinds);
    return dispatch_query("get-file-symbols", "get_file_symbols", args);
}

Value CodmapDiscovery::get_components() { return dispatch_query("get-components", "get_components"); }

Value CodmapDiscovery::get_dependencies(const std::optional<std::string>& component) {
    Value args;  // no map at all unless a component is named
    // When args stays null, command_line adds no options and argument_copy hands the daemon an
    // empty map.
    if (component && !component->empty()) args["component"] = *component;
    return dispatch_query("get-dependencies", "get_dependencies", args);
}

Value CodmapDiscovery::get_api_endpoints(const std::optional<std::string>& kind, int limit) {
    Value args = Value::object();
    put_if_set(args, "kind", kind);
    return dispatch_paginated_query("get-api-endpoints", "get_api_endpoints", args, limit, "endpoints");
}

Value CodmapDiscovery::get_callers(const std::string& fqn, int depth, int limit) {
    Value args = Value::object();
    args["fqn"] = fqn;
    // depth goes to the tool as an option, while limit only sets the page size through paginate.
    args["depth"] = depth;
    return dispatch_paginated_query("get-callers", "get_callers", args, limit, "callers");
}

Value CodmapDiscovery::get_references(const std::string& fqn, int limit) {
    Value args = Value::object();
    args["fqn"] = fqn;
    return dispatch_paginated_query("get-references", "get_references", args, limit, "references");
}

Value CodmapDiscovery::analyze_impact(const std::string& fqn, int depth, bool include_tests) {
    Value args = Value::object();
    args["fqn"] = fqn;
    args["depth"] = depth;
    args["include_tests"] = include_tests;
    return dispatch_query("analyze-impact", "analyze_impact", args);
}

Value CodmapDiscovery::get_type_hierarchy(const std::string& fqn, const std::string& direction, int depth) {
    Value args = Value::object();
    args["fqn"] = fqn;
    args["direction"] = direction;
    args["depth"] = depth;
    return dispatch_query("get-type-hierarchy", "get_type_hierarchy", args);
}

Value CodmapDiscovery::get_tests_for(const std::string& path, bool include_indirect) {
    Value args = Value::object();
    args["path"] = path;
    args["include_indirect"] = include_indirect;
    return dispatch_query("get-tests-for", "get_tests_for", args);
}

Value CodmapDiscovery::get_code_for_test(const std::string& path) {
    Value args = Value::object();
    args["path"] = path;
    return dispatch_query("get-code-for-test", "get_code_for_test", args);
}

Value CodmapDiscovery::find_circular_dependencies(const std::string& level) {
    Value args = Value::object();
    args["level"] = level;
    return dispatch_query("find-circular-dependencies", "find_circular_dependencies", args);
}

Value CodmapDiscovery::get_dead_code(const std::optional<std::string>& component, int limit) {
    Value args = Value::object();
    put_if_set(args, "component", component);
    // Shares the "symbols" result key with search_symbols, so both answers have the same shape.
    return dispatch_paginated_query("get-dead-code", "get_dead_code", args, limit, "symbols");
}

Value CodmapDiscovery::get_hotspots(const std::string& since, const std::string& group_by, int limit) {
    Value args = Value::object();
    args["since"] = since;
    args["group_by"] = group_by;
    return dispatch_paginated_query("get-hotspots", "get_hotspots", args, limit, "hotspots");
}

Value CodmapDiscovery::search_code(const std::string& query, bool is_regex,
                                   const std::optional<std::string>& file_pattern, bool source_only, int limit) {
    Value args = Value::object();
    args["query"] = query;
    // Both flags are sent on every call, even when false.
    args["is_regex"] = is_regex;
    args["source_only"] = source_only;
    put_if_set(args, "file_pattern", file_pattern);
    return dispatch_paginated_query("search-code", "search_code", args, limit, "matches");
}

Value CodmapDiscovery::get_related_files(const std::string& path,
                                         const std::optional<std::vector<std::string>>& relationship_types) {
    Value args = Value::object();
    args["path"] = path;
    put_if_set(args, "relationship_types", relationship_types);
    return dispatch_query("get-related-files", "get_related_files", args);
}

Value CodmapDiscovery::get_file_imports(const std::string& path) {
    Value args = Value::object();
    args["path"] = path;
    return dispatch_query("get-file-imports", "get_file_imports", args);
}

}  // namespace norvane::codmap
