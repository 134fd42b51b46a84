#pragma once
// CodmapDiscovery: the synchronous facade over the vantor-codmap code index. Every query answers
// a result map ("success", then "data" or "error"); nothing is thrown for a failed tool call.
// The index is reached through the command-line program (one child process per query or page)
// or through the per-repository daemon, with a permanent fallback to the command line once the
// daemon turns out to be unreachable.

#include "norvane/codmap/protocol.hpp"
#include "norvane/support/value.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::codmap {

class MCPClient;

inline constexpr int DEFAULT_TIMEOUT = 60;  // seconds per run of the command-line program
inline constexpr int DEFAULT_LIMIT = 500;   // default page size of a paged query
inline constexpr int MAX_PAGES = 20;        // most pages one paged query fetches

// How the code index is reached: "cli" (the command-line program), "mcp" (the daemon) or "auto"
// (the daemon when it answers, else the command line).
using CodmapMode = std::string;

class CodmapDiscovery {
public:
    // A `mode` other than "cli", "mcp" or "auto" (case-sensitive) logs a warning and becomes
    // "cli". Nothing is started or contacted here. `daemon_timeouts` bound each exchange of the
    // daemon client.
    explicit CodmapDiscovery(std::filesystem::path project_path = std::filesystem::current_path(),
                             int timeout = DEFAULT_TIMEOUT, CodmapMode mode = "cli",
                             TransportTimeouts daemon_timeouts = {});
    ~CodmapDiscovery();
    CodmapDiscovery(CodmapDiscovery&&) noexcept;
    CodmapDiscovery& operator=(CodmapDiscovery&&) noexcept;
    CodmapDiscovery(const CodmapDiscovery&) = delete;
    CodmapDiscovery& operator=(const CodmapDiscovery&) = delete;

    std::filesystem::path project_path;  // working directory of the program, root for the daemon
    int timeout;                         // seconds, bounds each run of the command-line program
    CodmapMode mode;

    // The transport in force: "cli" or "mcp"; "auto" until a facade in mode "auto" first decides.
    const std::string& effective_mode() const { return effective_mode_; }

    // ---- index status (never falls back) ----

    // "success", "available", "ready", "status", "files_indexed", "symbols_indexed", "mode" on
    // success; "success", "available", "ready", "mode", "error" on failure.
    Value check_availability();
    Value get_index_status();

    // ---- queries ----

    Value list_files(const std::optional<std::string>& pattern = std::nullopt,
                     const std::optional<std::string>& path = std::nullopt,
                     const std::optional<std::string>& component = std::nullopt, bool include_stats = true,
                     int limit = DEFAULT_LIMIT);
    Value search_symbols(const std::string& query, const std::optional<std::string>& kind = std::nullopt,
                         int limit = DEFAULT_LIMIT);
    Value get_file_symbols(const std::string& path, const std::optional<std::vector<std::string>>& kinds = std::nullopt,
                           bool include_private = true);
    Value get_components();
    Value get_dependencies(const std::optional<std::string>& component = std::nullopt);
    Value get_api_endpoints(const std::optional<std::string>& kind = std::nullopt, int limit = 200);
    Value get_callers(const std::string& fqn, int depth = 2, int limit = 100);
    Value get_references(const std::string& fqn, int limit = 100);
    Value analyze_impact(const std::string& fqn, int depth = 3, bool include_tests = true);
    Value get_type_hierarchy(const std::string& fqn, const std::string& direction = "both", int depth = 5);
    Value get_tests_for(const std::string& path, bool include_indirect = true);
    Value get_code_for_test(const std::string& path);
    Value find_circular_dependencies(const std::string& level = "component");
    Value get_dead_code(const std::optional<std::string>& component = std::nullopt, int limit = 200);
    Value get_hotspots(const std::string& since = "30d", const std::string& group_by = "file", int limit = 50);
    Value search_code(const std::string& query, bool is_regex = false,
                      const std::optional<std::string>& file_pattern = std::nullopt, bool source_only = true,
                      int limit = 100);
    Value get_related_files(const std::string& path,
                            const std::optional<std::vector<std::string>>& relationship_types = std::nullopt);
    Value get_file_imports(const std::string& path);

    // Diagnostic text: CodmapDiscovery(project_path='...', timeout=60, mode='cli').
    friend std::ostream& operator<<(std::ostream& out, const CodmapDiscovery& discovery);

protected:
    // An argument map is a Value object (or null for none) whose entries become "--key value"
    // options in insertion order and the daemon's "arguments" object.

    // Runs "vantor-codmap query <tool> ..." once; `timeout_seconds` (when given and not 0)
    // replaces the field `timeout`. Command-line result maps carry "raw" when the program ended.
    Value run_query(const std::string& tool, const Value& args = Value(),
                    std::optional<int> timeout_seconds = std::nullopt);
    // Fetches pages of `limit` items until the index has no more, a page is empty or MAX_PAGES
    // pages were read.
    Value paginate_query(const std::string& tool, const Value& args = Value(), int limit = DEFAULT_LIMIT,
                         const std::string& result_key = "symbols");

    // The transport decision; in mode "auto" the first call probes the daemon once.
    bool should_use_mcp();
    // The facade's daemon client, created on first use.
    MCPClient& get_mcp_wire();
    Value run_mcp_query(const std::string& tool, const Value& args = Value());
    Value paginate_mcp_query(const std::string& tool, const Value& args = Value(), int limit = DEFAULT_LIMIT,
                             const std::string& result_key = "symbols");
    // True when a daemon failure text (any case) names an unreachable daemon.
    static bool is_connection_error(std::string_view error_msg);

    // Run a query on the daemon or the command line; a connection failure of the daemon
    // switches the facade to the command line for good and reruns the query there.
    Value dispatch_query(const std::string& cli_tool, const std::string& mcp_tool, const Value& args = Value());
    Value dispatch_paginated_query(const std::string& cli_tool, const std::string& mcp_tool,
                                   const Value& args = Value(), int limit = DEFAULT_LIMIT,
                                   const std::string& result_key = "symbols");

    bool has_mcp_wire() const { return mcp_wire_ != nullptr; }

private:
    Value index_status();
    Value dispatch(const std::function<Value()>& mcp_call, const std::function<Value()>& cli_call);

    std::string effective_mode_;
    TransportTimeouts daemon_timeouts_;
    std::unique_ptr<MCPClient> mcp_wire_;
};

}  // namespace norvane::codmap
