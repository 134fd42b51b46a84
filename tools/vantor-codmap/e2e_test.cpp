// The discovery facade against the real tool: the command line as a child process per query, the
// daemon as a background process on its socket, both serving a copy of the bundled example.

#include "codmap_daemon.hpp"

#include "norvane/codmap/codmap_discovery.hpp"
#include "norvane/support/process.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace {

namespace fs = std::filesystem;
using norvane::Value;
using norvane::codmap::CodmapDiscovery;
using norvane::support::ProcessResult;
using norvane::testing::ScopedEnv;
using norvane::testing::TempDir;

// Builds a PATH with the directory of the built tool placed first, joined to the current PATH by
// ":"; for example a binary at /b/vantor-codmap with PATH=/usr/bin gives "/b:/usr/bin". If PATH is
// unset, the result is the directory alone, with no trailing colon.
std::string path_with_tool() {
    const char* path = std::getenv("PATH");
    return fs::path(CODMAP_BINARY).parent_path().string() + (path ? std::string(":") + path : std::string());
}

// Each test gets its own temporary copy of the bundled example and sets USER and PATH for its
// lifetime. The destructor body runs before the members are destroyed, so a daemon still running
// is stopped before the directory is removed and the environment restored.
class EndToEnd : public ::testing::Test {
protected:
    // The member initializers run first, so the copy and the daemon paths are made in the body,
    // once the temporary project directory exists.
    EndToEnd() : user("USER", "codmap-e2e"), path("PATH", path_with_tool()) {
        fs::copy(CODMAP_EXAMPLE, project.path(), fs::copy_options::recursive);
        paths = codmap_tool::daemon_paths(project.path());
    }
    ~EndToEnd() override {
        if (codmap_tool::running_daemon(paths)) tool({"daemon", "stop"});
    }

    // Runs the tool binary with the given arguments, using the project copy as its working
    // directory and a 60 second timeout, and returns its exit status and captured output.
    ProcessResult tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{CODMAP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return norvane::support::run_process(argv, project.path(), std::chrono::seconds(60));
    }

    // On a failed start, ASSERT_EQ returns only from this helper and not from the calling test,
    // which then goes on with no daemon.
    void start_daemon() {
        const ProcessResult started = tool({"daemon", "start"});
        ASSERT_EQ(started.exit_status, 0) << started.standard_error;
    }

    // The mode string picks the transport: "cli", "mcp" or "auto"; the 60 is the same figure the
    // tool runner uses as its timeout in seconds.
    CodmapDiscovery facade(const std::string& mode) { return CodmapDiscovery(project.path(), 60, mode); }

    TempDir project;
    ScopedEnv user, path;
    codmap_tool::DaemonPaths paths;
};

// Command-line answers carry a "raw" field that daemon answers lack (compare the two failures
// below), so it is dropped before comparing; the argument is taken by value, so the caller's Value
// is untouched.
Value without_raw(Value result) {
    result.erase("raw");
    return result;
}

// Every query of the facade, with arguments that exercise filters, paging and both kinds of answer.
const std::vector<std::pair<std::string, std::function<Value(CodmapDiscovery&)>>> QUERIES{
    {"get_index_status", [](auto& d) { return d.get_index_status(); }},
    {"list_files", [](auto& d) { return d.list_files(); }},
    {"list_files python", [](auto& d) { return d.list_files("**/*.py"); }},
    {"list_files under web/src", [](auto& d) { return d.list_files(std::nullopt, "web/src"); }},
    {"list_files core pages of 3", [](auto& d) { return d.list_files(std::nullopt, std::nullopt, "core", false, 3); }},
    {"search_symbols classes", [](auto& d) { return d.search_symbols("%", "class"); }},
    {"search_symbols pages of 2", [](auto& d) { return d.search_symbols("%Service", std::nullopt, 2); }},
    {"search_symbols prefix", [](auto& d) { return d.search_symbols("Order%"); }},
    {"get_file_symbols",
     [](auto& d) { return d.get_file_symbols("services/core/order_service.py", {{"method"}}, false); }},
    {"get_components", [](auto& d) { return d.get_components(); }},
    {"get_dependencies", [](auto& d) { return d.get_dependencies(); }},
    {"get_dependencies core", [](auto& d) { return d.get_dependencies("core"); }},
    {"get_api_endpoints", [](auto& d) { return d.get_api_endpoints(); }},
    {"get_callers", [](auto& d) { return d.get_callers("services.storage.db.Database.select", 3); }},
    {"get_references", [](auto& d) { return d.get_references("web.src.types.IUser"); }},
    {"analyze_impact", [](auto& d) { return d.analyze_impact("services.core.pricing.price_of"); }},
    {"get_type_hierarchy",
     [](auto& d) { return d.get_type_hierarchy("services.storage.models.Entity", "descendants"); }},
    {"get_tests_for", [](auto& d) { return d.get_tests_for("services/core/pricing.py"); }},
    {"get_code_for_test", [](auto& d) { return d.get_code_for_test("tests/test_order_service.py"); }},
    {"find_circular_dependencies", [](auto& d) { return d.find_circular_dependencies(); }},
    {"find_circular_dependencies files", [](auto& d) { return d.find_circular_dependencies("file"); }},
    {"get_dead_code", [](auto& d) { return d.get_dead_code(); }},
    {"get_hotspots", [](auto& d) { return d.get_hotspots("30d", "file", 2); }},
    {"get_hotspots components", [](auto& d) { return d.get_hotspots("90d", "component"); }},
    {"search_code", [](auto& d) { return d.search_code("VAT"); }},
    {"search_code regex", [](auto& d) { return d.search_code("def (orders_of|place_order)", true, "services/**"); }},
    {"get_related_files",
     [](auto& d) {
         return d.get_related_files("services/core/pricing.py", {{"test", "config"}});
     }},
    {"get_file_imports", [](auto& d) { return d.get_file_imports("services/core/order_service.py"); }},
};

// Runs every query through all three modes against one running daemon. It requires each one to
// succeed on the command line and give the identical dump through the daemon.
TEST_F(EndToEnd, BothTransportsGiveTheSameData) {
    start_daemon();
    CodmapDiscovery cli = facade("cli"), mcp = facade("mcp"), automatic = facade("auto");
    for (const auto& [name, query] : QUERIES) {
        const Value by_cli = query(cli);
        EXPECT_EQ(by_cli["success"], true) << name << ": " << by_cli.dump();
        // The != demands that exactly one of the two holds: an answer either has "raw" or has data
        // with "fetched_count", never both and never neither.
        EXPECT_TRUE(by_cli.contains("raw") != by_cli["data"].contains("fetched_count")) << name;  // single answers only
        // Comparing dump() strings checks key order and number formatting too, not just equal
        // values.
        EXPECT_EQ(query(mcp).dump(), without_raw(by_cli).dump()) << name;
        EXPECT_EQ(query(automatic).dump(), without_raw(by_cli).dump()) << name;
    }
    // Nothing fell back to the command line on the way.
    EXPECT_EQ(mcp.effective_mode(), "mcp");
    // With the daemon up, "auto" settled on the daemon for every query.
    EXPECT_EQ(automatic.effective_mode(), "mcp");
    EXPECT_EQ(cli.effective_mode(), "cli");
}

// The counts and the availability JSON are pinned to the bundled example's contents, so any change
// to the example means updating these figures.
TEST_F(EndToEnd, TheExampleAnswersWhatTheScansLookFor) {
    start_daemon();
    CodmapDiscovery mcp = facade("mcp");
    EXPECT_EQ(
        mcp.check_availability().dump(),
        R"({"success":true,"available":true,"ready":true,"status":"ready","files_indexed":30,"symbols_indexed":51,"mode":"mcp"})");
    // The only cycle found is between the components api and core, of size 2.
    EXPECT_EQ(mcp.find_circular_dependencies()["data"]["cycles"].dump(), R"([{"nodes":["api","core"],"size":2}])");
    EXPECT_EQ(mcp.get_dead_code()["data"]["fetched_count"], 3);
    EXPECT_EQ(mcp.search_symbols("%Controller", "class")["data"]["total_count"], 2);
    EXPECT_EQ(mcp.list_files("**/tests/**")["data"]["total_count"], 3);
    EXPECT_EQ(mcp.list_files("**/__tests__/**")["data"]["total_count"], 2);
    EXPECT_EQ(mcp.list_files("**/*.json")["data"]["total_count"], 3);
    EXPECT_EQ(mcp.search_code("config|settings|configuration", true)["data"]["total_count"], 1);
    EXPECT_EQ(mcp.get_api_endpoints()["data"]["total_count"], 3);
}

// The same missing symbol fails through both transports, but the wording differs. The daemon's
// message has a "Tool error: " prefix, and the command line's answer adds an empty "raw".
TEST_F(EndToEnd, FailuresReadTheSameThroughBothTransports) {
    start_daemon();
    CodmapDiscovery cli = facade("cli"), mcp = facade("mcp");
    const Value by_cli = cli.get_callers("no.such.symbol");
    const Value by_mcp = mcp.get_callers("no.such.symbol");
    EXPECT_EQ(by_cli.dump(), R"({"success":false,"error":"Symbol not found: no.such.symbol","raw":""})");
    EXPECT_EQ(by_mcp.dump(), R"({"success":false,"error":"Tool error: Symbol not found: no.such.symbol"})");
    // A tool error is not a connection error: the daemon stays in use.
    EXPECT_EQ(mcp.effective_mode(), "mcp");
}

// No daemon has been started yet, so "auto" reports the command line.
TEST_F(EndToEnd, WithoutADaemonTheFacadeUsesTheCommandLine) {
    CodmapDiscovery automatic = facade("auto");
    EXPECT_EQ(automatic.check_availability()["mode"], "cli");

    // Mode "mcp" with the daemon gone: the query falls back and the facade stays on the command line.
    start_daemon();
    CodmapDiscovery mcp = facade("mcp");
    EXPECT_EQ(mcp.get_components()["success"], true);
    // Stops the daemon under a facade already bound to it; the next query must recover by itself.
    ASSERT_EQ(tool({"daemon", "stop"}).exit_status, 0);
    const Value after = mcp.get_components();
    EXPECT_EQ(after["success"], true);
    // The "raw" field shows this answer came from the command line.
    EXPECT_TRUE(after.contains("raw"));
    // After one fallback the facade stays on the command line instead of switching back.
    EXPECT_EQ(mcp.effective_mode(), "cli");
}

// Checks exit codes and the exact text of each daemon subcommand, each as "<status>
// <stdout><stderr>".
TEST_F(EndToEnd, DaemonStartStopAndStatus) {
    auto outcome = [&](const std::vector<std::string>& args) {
        const ProcessResult r = tool(args);
        return std::to_string(r.exit_status) + " " + r.standard_output + r.standard_error;
    };
    const std::string not_running = "1 vantor-codmap daemon not running\n";
    EXPECT_EQ(outcome({"daemon", "status"}), not_running);
    // Stopping with no daemon fails with status 1 and names the project directory.
    EXPECT_EQ(outcome({"daemon", "stop"}), "1 vantor-codmap: no daemon running for " + project.path().string() + "\n");

    const ProcessResult started = tool({"daemon", "start"});
    ASSERT_EQ(started.exit_status, 0);
    // running_daemon gives the pid of a live daemon, or an empty value when there is none.
    const auto pid = codmap_tool::running_daemon(paths);
    ASSERT_TRUE(pid);
    const std::string where = "(pid " + std::to_string(*pid) + ", socket " + paths.socket + ")\n";
    EXPECT_EQ(started.standard_output, "vantor-codmap daemon started " + where);
    EXPECT_TRUE(fs::exists(paths.socket));
    EXPECT_EQ(outcome({"daemon", "status"}), "0 vantor-codmap daemon running " + where);
    // Starting again while running succeeds with status 0 and reports the existing daemon rather
    // than starting a second one.
    EXPECT_EQ(outcome({"daemon", "start"}), "0 vantor-codmap daemon already running " + where);

    EXPECT_EQ(outcome({"daemon", "stop"}), "0 vantor-codmap daemon stopped (pid " + std::to_string(*pid) + ")\n");
    // A clean stop removes both the socket and the pid file.
    EXPECT_FALSE(fs::exists(paths.socket));
    EXPECT_FALSE(fs::exists(paths.pid_file));
    EXPECT_EQ(outcome({"daemon", "status"}), not_running);
}

// SIGKILL gives the daemon no chance to clean up, which leaves a stale socket behind.
TEST_F(EndToEnd, ADaemonThatDiedLeavesNothingInTheWay) {
    start_daemon();
    const auto pid = codmap_tool::running_daemon(paths);
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    // Polls every 10 ms, up to 500 times (about 5 seconds), until the killed process no longer
    // counts as running.
    for (int i = 0; i < 500 && codmap_tool::running_daemon(paths); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(paths.socket));  // left behind
    // The leftover socket alone does not count as a running daemon.
    EXPECT_EQ(tool({"daemon", "status"}).exit_status, 1);
    // A new start must succeed despite the stale socket, and the facade must then reach it.
    start_daemon();
    CodmapDiscovery mcp = facade("mcp");
    EXPECT_EQ(mcp.get_index_status()["success"], true);
    EXPECT_EQ(mcp.effective_mode(), "mcp");
}

TEST_F(EndToEnd, ABrokenIndexIsReportedAndNothingIsStarted) {
    // The two entries share the path "a", so validation rejects the index at the second entry,
    // files[1].
    norvane::testing::write_file(project / ".vantor-codmap/index.json", R"({"files": [{"path": "a"}, {"path": "a"}]})");
    const ProcessResult started = tool({"daemon", "start"});
    EXPECT_EQ(started.exit_status, 1);
    EXPECT_EQ(started.standard_error, "vantor-codmap: invalid index " +
                                          (project / ".vantor-codmap/index.json").string() +
                                          ": files[1]: duplicate path \"a\"\n");
    // A rejected index leaves neither a socket nor a pid file behind.
    EXPECT_FALSE(fs::exists(paths.socket));
    EXPECT_FALSE(fs::exists(paths.pid_file));
}

}  // namespace
