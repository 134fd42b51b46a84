/*
 * Tests MCPClient against scripted socket servers: endpoint derivation, byte-exact request frames
 * and id counting, how call_tool judges each reply shape, connection failures and time-outs, paged
 * listings, the reply reader's time limits, the peer-owner check and the TCP endpoint. A replaced
 * global operator new records the largest single allocation, so tests can bound what a reply costs
 * in memory. Each DaemonTest gets a fresh temporary repository, its own USER value, a client, and
 * a SocketServer listening on that client's socket path. outcome() turns each result or exception
 * into one comparable string.
 */
#include "norvane/codmap/mcp_wire.hpp"

#include "norvane/support/async.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"
#include "norvane/support/log.hpp"
#include "norvane/testing/socket_server.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The largest single allocation of the process, to show what a reply costs in memory.
namespace {
// Raised by every operator new below and reset to 0 by a test just before the step it measures.
// Relaxed ordering is enough because only the running maximum matters, not its order against other
// memory.
std::atomic<std::size_t> largest_allocation{0};
}

// Out of line, so the optimiser does not pair the malloc inside with a caller's sized delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads `seen`, so the loop ends once the stored value is
    // at least `size`, even with allocations from the peer thread. Example: stored 10, size 40
    // stores 40; size 5 never enters the loop.
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {}
    // malloc(0) may return null, so a zero-size request asks for one byte; operator new must
    // return a distinct non-null pointer.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// Nothrow allocations go through the counting operator new too, so they are measured; bad_alloc
// becomes nullptr.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Every replaced new hands out malloc memory, so each delete form, sized or nothrow, releases it
// with free.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace norvane::codmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::SocketBehaviour;
using testing::SocketServer;
using testing::TempDir;

// Hands the awaitable to support::run_sync and returns its value, so tests call the client's
// coroutines like ordinary functions.
template <class T>
T run(asio::awaitable<T> operation) {
    return support::run_sync(std::move(operation));
}

// "<kind>: <message>" for the exception `action` throws, or "ok: <result>" in one-line JSON.
// `depth` lists, one inside the other, around an empty one ("[[]]" for 2).
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Derived errors are caught before MCPClientError so each reports its own class name.
// JSONDecodeError and TypeError are reported without their text, so expectations do not depend on
// the reader's wording. Any other exception escapes and fails the test.
std::string outcome(const std::function<Value()>& action) {
    try {
        // dump_wire writes one line with ", " and ": " separators, which is why expectations read
        // like {"status": "ready"}.
        return "ok: " + support::dump_wire(action());
    } catch (const MCPToolError& e) {
        return std::string("MCPToolError: ") + e.what();
    } catch (const MCPConnectionError& e) {
        return std::string("MCPConnectionError: ") + e.what();
    } catch (const MCPClientError& e) {
        return std::string("MCPClientError: ") + e.what();
    } catch (const IncompleteReadError& e) {
        return std::string("IncompleteReadError: ") + e.what();
    } catch (const support::JSONDecodeError&) {
        return "JSONDecodeError";  // the reader's own wording
    } catch (const support::KeyError& e) {
        return std::string("KeyError: ") + e.what();
    } catch (const support::TypeError&) {
        return "TypeError";
    } catch (const support::ValueError& e) {
        return std::string("ValueError: ") + e.what();
    }
}

// ---- construction ------------------------------------------------------------------------------

TEST(MCPClientConstruction, KeepsTheRootAndDerivesTheEndpointOnce) {
    // USER is fixed before any endpoint is derived; it is changed later only to show the stored
    // endpoint does not follow it.
    ScopedEnv user("USER", "dev");
    TempDir dir;
    dir.mkdir("repo/.git");
    dir.mkdir("repo/src");
    // canonical resolves symlinks in the temporary path, so it compares equal to the root that
    // find_repo_root() reports.
    const fs::path root = fs::canonical(dir / "repo");
    ScopedCwd in(root / "src");
    // From repo/src the default constructor finds the directory holding .git.
    EXPECT_EQ(MCPClient().repo_root(), root);
    // An explicit root is kept verbatim, "." unresolved, but its endpoint equals the one derived
    // from the directory "." names now.
    const MCPClient dot(fs::path("."));
    EXPECT_EQ(dot.repo_root(), ".");
    const std::string endpoint = daemon_endpoint(root / "src");
    EXPECT_EQ(dot.socket_path(), endpoint);
    // Changing USER after construction leaves socket_path() untouched: it was computed once, in
    // the constructor.
    ScopedEnv later("USER", "someone-else");
    EXPECT_EQ(dot.socket_path(), endpoint);
    // Default-constructed TransportTimeouts carry CONNECTION_TIMEOUT and READ_WRITE_TIMEOUT.
    EXPECT_EQ(dot.timeouts().connect, CONNECTION_TIMEOUT);
    EXPECT_EQ(dot.timeouts().read_write, READ_WRITE_TIMEOUT);
}

// ---- the exchange with a scripted daemon --------------------------------------------------------

class DaemonTest : public ::testing::Test {
protected:
    // Members initialise in declaration order: the repository and USER exist before the client
    // derives its endpoint, and the server is then created on exactly that endpoint. Reordering
    // them would point the server and the client at different paths.
    TempDir repo;
    ScopedEnv user{"USER", "norvane-wire-" + std::to_string(getpid())};
    MCPClient client{repo.path()};
    std::unique_ptr<SocketServer> server = std::make_unique<SocketServer>(client.socket_path());

    // A null `params` reaches call_tool unchanged, which sends it as an empty map.
    std::string call(const std::string& tool, const Value& params = Value()) {
        return outcome([&] { return run(client.call_tool(tool, params)); });
    }
    // The "arguments" of every request received.
    std::vector<std::string> arguments() const {
        // Each request's params.arguments as one-line JSON, in arrival order, so the paging tests
        // can compare what every page asked for.
        std::vector<std::string> out;
        for (const auto& request : server->request_values())
            out.push_back(support::dump_wire(request["params"]["arguments"]));
        return out;
    }
};

TEST_F(DaemonTest, RequestFramesAreByteExactAndIdsCountFromOne) {
    // One queued behaviour per call, used in push order.
    server->push(SocketBehaviour::tool_result({{"status", "ready"}}));
    server->push(SocketBehaviour::tool_result({{"ok", true}}));
    EXPECT_EQ(call("index_status"), R"(ok: {"status": "ready"})");
    EXPECT_EQ(call("search_symbols", {{"query", "caf\xc3\xa9"}, {"limit", 5}}), R"(ok: {"ok": true})");

    const std::string first =
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "index_status", "arguments": {}}})";
    // The first frame's header is spelled out byte by byte, pinning the header format
    // independently of pack_frame; asserting the body length keeps that literal header in step
    // with the JSON text.
    ASSERT_EQ(first.size(), 104u);
    const std::string second =
        R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "search_symbols", )"
        R"("arguments": {"query": "caf\u00e9", "limit": 5}}})";
    // frames() are the raw bytes received, so key order, spacing and the ids 1 and 2 are all
    // compared exactly.
    EXPECT_EQ(server->frames(), (std::vector<std::string>{std::string("\0\0\0\x68", 4) + first, pack_frame(second)}));

    // A second client of the same repository starts again at 1.
    server->push(SocketBehaviour::tool_result({{"status", "ready"}}));
    // The counter belongs to each client object, so a new client of the same repository sends id 1
    // again.
    MCPClient again(repo.path());
    run(again.call_tool("index_status", Value::object()));
    EXPECT_EQ(server->request_values().back()["id"], 1);
}

TEST_F(DaemonTest, CallToolJudgesReplies) {
    // Wraps hand-written JSON text in a frame, so malformed replies can be sent that tool_result
    // could not produce.
    const auto reply = [](const std::string& json) { return SocketBehaviour::frame(json); };
    struct Case {
        SocketBehaviour behaviour;
        std::string expected;
    };
    // Each case is one connection. The table pins call_tool's rules: an "error" key wins even when
    // null or next to a result, and is rendered Python-style (single quotes, None); isError counts
    // by truthiness, so 1 and "yes" fail while 0 passes; a tool error takes the first content
    // item's text whatever its type, else "Unknown error"; success parses the first item whose
    // type is "text", and a missing payload gives {}. Depth: {"result": {"x": nested(M-1)}} is M+1
    // levels, one past the reader's limit M.
    const std::vector<Case> cases{
        {reply(R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found"}})"),
         "MCPToolError: MCP error: {'code': -32601, 'message': 'Method not found'}"},
        {reply(R"({"error": null, "result": {"content": [{"type": "text", "text": "{}"}]}})"),
         "MCPToolError: MCP error: None"},
        {reply(R"({"error": "it's \"bad\""})"), "MCPToolError: MCP error: it's \"bad\""},
        {reply(R"({"result": {"isError": true}})"), "MCPToolError: Tool error: Unknown error"},
        {reply(R"({"result": {"isError": true, "content": []}})"), "MCPToolError: Tool error: Unknown error"},
        {reply(R"({"result": {"isError": "yes", "content": [{"type": "image", "text": "boom"}]}})"),
         "MCPToolError: Tool error: boom"},
        {reply(R"({"result": {"isError": 1, "content": [{"type": "text"}]}})"),
         "MCPToolError: Tool error: Unknown error"},
        {reply(R"({"result": {"isError": 0, "content": [{"type": "text", "text": "{\"a\": 1}"}]}})"),
         R"(ok: {"a": 1})"},
        {reply(R"({"result": {"content": [{"type": "image", "data": "x"}, {"type": "text", "text": "{}"}]}})"),
         "ok: {}"},
        {reply(R"({"result": {"content": [{"type": "text", "text": "[]"}]}})"), "ok: []"},
        {reply(R"({"result": {"content": [{"type": "text", "text": " \"caf\u00e9\" "}]}})"), R"(ok: "caf\u00e9")"},
        {reply(R"({"result": {}})"), "ok: {}"},
        {reply(R"({"jsonrpc": "2.0", "id": 7})"), "ok: {}"},
        // Failures that pass through unconverted.
        {reply(R"({"result": {"content": [{"type": "text", "text": "not json"}]}})"), "JSONDecodeError"},
        {reply(R"({"result": {"content": [{"type": "text"}]}})"), "KeyError: 'text'"},
        {reply(R"([1, 2])"), "TypeError"},
        {reply(R"({"result": [1]})"), "TypeError"},
        {reply(R"({"result": {"content": ["text"]}})"), "TypeError"},
        {reply(""), "JSONDecodeError"},
        {reply("{\"a\": \"\xff\"}"), "JSONDecodeError"},
        // Nested one level deeper than the reader takes, in the reply and in its payload.
        {reply(R"({"result": {"x": )" + nested(support::MAX_JSON_DEPTH - 1) + "}}"), "JSONDecodeError"},
        {reply(R"({"error": )" + nested(support::MAX_JSON_DEPTH) + "}"), "JSONDecodeError"},
        {reply(R"({"result": {"content": [{"type": "text", "text": ")" + nested(support::MAX_JSON_DEPTH + 1) +
               R"("}]}})"),
         "JSONDecodeError"},
        // At the limit the payload is a value like any other.
        {reply(R"({"result": {"content": [{"type": "text", "text": ")" + nested(support::MAX_JSON_DEPTH) + R"("}]}})"),
         "ok: " + nested(support::MAX_JSON_DEPTH)},
        {SocketBehaviour::close_after(R"({"result": {}})", 2),
         "IncompleteReadError: Unexpected end of stream: 2 bytes read of 4 expected"},
        {SocketBehaviour::close_after(R"({"result": {}})", 10),
         "IncompleteReadError: Unexpected end of stream: 6 bytes read of 14 expected"},
        {SocketBehaviour::huge_length(),
         "IncompleteReadError: Unexpected end of stream: 0 bytes read of 4294967295 expected"},
        // A peer that is no daemon: "HTTP" read as a length of about 1.2 GB, then the rest.
        {SocketBehaviour::raw("HTTP/1.1 400 Bad Request\r\n\r\n"),
         "IncompleteReadError: Unexpected end of stream: 24 bytes read of 1213486160 expected"},
    };
    // All behaviours are queued before the first call; the server serves them one per connection
    // in push order, so call i meets case i.
    for (const auto& c : cases) server->push(c.behaviour);
    // Example of a short read: close_after(body, 10) sends the 4 header bytes and 6 of the 14
    // bytes of {"result": {}}, so the read stops at 6 of 14.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(call("index_status"), cases[i].expected) << i;
    // Every call, failed or not, opened exactly one connection.
    EXPECT_EQ(server->connections(), cases.size());
}

TEST_F(DaemonTest, ReplySpaceFollowsWhatArrives) {
    // A reply larger than the first read is read whole.
    const Value big = {{"text", std::string(3 * REPLY_FIRST_READ, 'b')}};
    server->push(SocketBehaviour::tool_result(big));
    EXPECT_EQ(run(client.call_tool("index_status")), big);

    // A header that announces 4 GB costs about what was sent.
    const std::string sent(100000, 'x');
    // This header announces 4294967295 bytes, as the expected error shows, but only 100000 bytes
    // follow before the peer closes.
    server->push(SocketBehaviour::raw(std::string("\xff\xff\xff\xff") + sent));
    // Reset just before the call, so only this reply's allocations count; staying under 1 MiB
    // shows space grows with what arrives, not with the announced length.
    largest_allocation = 0;
    EXPECT_EQ(call("index_status"),
              "IncompleteReadError: Unexpected end of stream: 100000 bytes read of 4294967295 expected");
    EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20);
}

TEST_F(DaemonTest, UnreachableDaemonFailsAtOnceWithTheSystemReason) {
    server.reset();  // no socket file at all
    // Time limits far beyond any test run: a refusal must not wait for them.
    client = MCPClient(repo.path(), DEFAULT_FILE_LIMIT, DEFAULT_SYMBOL_LIMIT, {24h, 24h});
    const std::string prefix = "MCPConnectionError: Cannot connect to vantor-codmap daemon at " + client.socket_path();
    // With no socket file at all the connect fails with ENOENT, reported as "[Errno 2] ...", and
    // it fails at once despite the 24-hour limits.
    EXPECT_EQ(call("index_status"), prefix + ": [Errno 2] No such file or directory");

    // A socket file with nothing accepting on it is refused with "[Errno 111]".
    testing::make_refusing_socket(client.socket_path());
    EXPECT_EQ(call("index_status"), prefix + ": [Errno 111] Connection refused");
    fs::remove(client.socket_path());
    EXPECT_EQ(client.next_request_id(), 3);  // each failed call used up its id
}

TEST_F(DaemonTest, SilentDaemonTimesOutAndClientStaysUsable) {
    // A 200 ms read/write limit lets the silent peer time the call out quickly, well inside the 2
    // s connect limit.
    client = MCPClient(repo.path(), DEFAULT_FILE_LIMIT, DEFAULT_SYMBOL_LIMIT, {2s, 200ms});
    server->push(SocketBehaviour::never_answer());
    server->push(SocketBehaviour::tool_result({{"status", "ready"}}));
    EXPECT_EQ(call("index_status"),
              "MCPConnectionError: Connection to vantor-codmap daemon timed out at " + client.socket_path());
    // The time-out leaves no state behind: the next call opens its own connection and succeeds.
    EXPECT_EQ(call("index_status"), R"(ok: {"status": "ready"})");
    const auto requests = server->request_values();
    ASSERT_EQ(requests.size(), 2u);
    // The timed-out request was still received and used id 1, so the next one carries 2.
    EXPECT_EQ(requests[1]["id"], 2);
}

TEST_F(DaemonTest, IsDaemonRunningAndIndexStatus) {
    struct Case {
        SocketBehaviour behaviour;
        std::string expected;
    };
    // is_daemon_running is true only for a map holding "status", even when its value is null; an
    // array containing "status" and tool or MCP errors give false. JSONDecodeError and
    // IncompleteReadError are not MCPClientErrors, so they escape it.
    const std::vector<Case> cases{
        {SocketBehaviour::tool_result({{"status", nullptr}}), "ok: true"},
        {SocketBehaviour::tool_result({{"files_indexed", 3}}), "ok: false"},
        {SocketBehaviour::tool_result(Value::array({"status"})), "ok: false"},
        {SocketBehaviour::frame(R"({"result": {"isError": true}})"), "ok: false"},
        {SocketBehaviour::frame(R"({"error": {"code": 1}})"), "ok: false"},
        {SocketBehaviour::frame(R"({"result": {"content": [{"type": "text", "text": "{"}]}})"), "JSONDecodeError"},
        {SocketBehaviour::close_after("{}", 1),
         "IncompleteReadError: Unexpected end of stream: 1 bytes read of 4 expected"},
    };
    for (const auto& c : cases) server->push(c.behaviour);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcome([&] { return Value(run(client.is_daemon_running())); }), cases[i].expected) << i;
    // Every probe sent index_status with empty arguments.
    for (const auto& arguments : arguments()) EXPECT_EQ(arguments, "{}");

    const Value status = {{"status", "ready"}, {"health", "ok"}, {"files_indexed", 2}, {"symbols_indexed", 9}};
    server->push(SocketBehaviour::tool_result(status));
    EXPECT_EQ(run(client.get_index_status()), status);

    server.reset();
    // With no listener the connection error is turned into false, while get_index_status lets the
    // same MCPConnectionError through; rfind(prefix, 0) == 0 is a prefix test.
    EXPECT_FALSE(run(client.is_daemon_running()));
    EXPECT_EQ(outcome([&] { return run(client.get_index_status()); }).rfind("MCPConnectionError: Cannot connect", 0),
              0u);
}

// ---- listings -----------------------------------------------------------------------------------

Value page(const std::string& key, int items, const Value& extra = Value::object()) {
    Value payload = Value::object();
    payload[key] = Value::array();
    // Item paths are the key plus a running index, so every page names its items from 0 again,
    // e.g. symbols0, symbols1.
    for (int i = 0; i < items; ++i) payload[key].push_back({{"path", key + std::to_string(payload[key].size())}});
    // Extra fields such as has_more and total_count are copied onto the payload beside the items.
    for (const auto& [name, value] : extra.items()) payload[name] = value;
    return payload;
}

TEST_F(DaemonTest, ListFilesPagesByLimitUntilHasMoreIsFalse) {
    struct Case {
        std::string name;
        Value options;
        std::vector<Value> pages;
        std::vector<std::string> arguments;
        std::vector<std::string> debug;
        std::size_t items;
    };
    // The table pins paging: limit and offset come first in the arguments, then the caller's other
    // options in order; a caller's offset moves the start but keeps its place after limit; offset
    // grows by limit, not by items received (3 items, next offset 50); has_more continues on any
    // true value (1, "yes"), stops when false or missing; a missing total logs 0 and 2.0 logs 2;
    // flags log as True, False and None.
    const std::vector<Case> cases{
        {"defaults",
         Value::object(),
         {page("files", 2, {{"total_count", 4}, {"has_more", true}}), page("files", 2, {{"has_more", false}})},
         {R"({"limit": 200, "offset": 0})", R"({"limit": 200, "offset": 200})"},
         {"list_files: got 2 files (offset=0, total=4, has_more=True)",
          "list_files: got 2 files (offset=200, total=0, has_more=False)"},
         4},
        {"census options",
         {{"include_stats", true}},
         {page("files", 1)},
         {R"({"limit": 200, "offset": 0, "include_stats": true})"},
         {"list_files: got 1 files (offset=0, total=0, has_more=None)"},
         1},
        {"limit advances the offset, not the items received; an empty page with more goes on",
         {{"pattern", "**/*.json"}, {"limit", 50}},
         {page("files", 3, {{"has_more", 1}}), page("files", 0, {{"has_more", "yes"}}), page("files", 1)},
         {R"({"limit": 50, "offset": 0, "pattern": "**/*.json"})",
          R"({"limit": 50, "offset": 50, "pattern": "**/*.json"})",
          R"({"limit": 50, "offset": 100, "pattern": "**/*.json"})"},
         {"list_files: got 3 files (offset=0, total=0, has_more=1)",
          "list_files: got 0 files (offset=50, total=0, has_more=yes)",
          "list_files: got 1 files (offset=100, total=0, has_more=None)"},
         4},
        {"a caller's offset is where the listing starts",
         {{"offset", 10}, {"limit", 5}},
         {page("files", 5, {{"has_more", true}}), page("files", 1, {{"has_more", false}})},
         {R"({"limit": 5, "offset": 10})", R"({"limit": 5, "offset": 15})"},
         {"list_files: got 5 files (offset=10, total=0, has_more=True)",
          "list_files: got 1 files (offset=15, total=0, has_more=False)"},
         6},
        {"no files key",
         Value::object(),
         {Value{{"has_more", nullptr}, {"total_count", 2.0}}},
         {R"({"limit": 200, "offset": 0})"},
         {"list_files: got 0 files (offset=0, total=2, has_more=None)"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case starts with an empty queue and request log; the client keeps its
        // id counter across cases, which these checks do not inspect.
        server.reset();
        server = std::make_unique<SocketServer>(client.socket_path());
        for (const auto& payload : c.pages) server->push(SocketBehaviour::tool_result(payload));
        // Captures only messages from the LOGGER_NAME logger while this case runs.
        support::LogCapture log(LOGGER_NAME);
        const Value files = run(client.list_files_all(c.options));
        // Items of all pages are joined, e.g. 3 + 0 + 1 = 4 in the third case.
        EXPECT_EQ(files.size(), c.items);
        EXPECT_EQ(arguments(), c.arguments);
        EXPECT_EQ(log.messages(spdlog::level::debug), c.debug);
        for (const auto& request : server->request_values()) EXPECT_EQ(request["params"]["name"], "list_files");
    }
}

TEST_F(DaemonTest, SearchSymbolsPagesWithQueryFirst) {
    // A symbol limit of 2 sets the page size, so the second page asks from offset 2.
    MCPClient small(repo.path(), DEFAULT_FILE_LIMIT, 2);
    server->push(SocketBehaviour::tool_result(page("symbols", 2, {{"has_more", true}, {"total_count", 3}})));
    server->push(SocketBehaviour::tool_result(page("symbols", 1, {{"has_more", false}, {"total_count", 3}})));
    support::LogCapture log(LOGGER_NAME);
    const Value symbols = run(small.search_symbols_all("%", {{"kind", "class"}}));
    // Pages are concatenated as they come, without removing duplicates, so symbols0 appears once
    // per page.
    EXPECT_EQ(support::dump_wire(symbols), R"([{"path": "symbols0"}, {"path": "symbols1"}, {"path": "symbols0"}])");
    // The query leads the arguments, before limit, offset and the caller's options.
    EXPECT_EQ(arguments(), (std::vector<std::string>{R"({"query": "%", "limit": 2, "offset": 0, "kind": "class"})",
                                                     R"({"query": "%", "limit": 2, "offset": 2, "kind": "class"})"}));
    EXPECT_EQ(log.messages(spdlog::level::debug),
              (std::vector<std::string>{"search_symbols(%): got 2 symbols (offset=0, total=3, has_more=True)",
                                        "search_symbols(%): got 1 symbols (offset=2, total=3, has_more=False)"}));

    server.reset();
    server = std::make_unique<SocketServer>(client.socket_path());
    // The default client pages by DEFAULT_SYMBOL_LIMIT, and a page without has_more ends the
    // listing after one request.
    server->push(SocketBehaviour::tool_result(page("symbols", 0)));
    run(client.search_symbols_all("Foo%", {{"kind", "class"}}));
    EXPECT_EQ(arguments(),
              std::vector<std::string>{R"({"query": "Foo%", "limit": 100, "offset": 0, "kind": "class"})"});
}

TEST_F(DaemonTest, ListingFailuresDropEarlierPages) {
    server->push(SocketBehaviour::tool_result(page("files", 2, {{"has_more", true}})));
    server->push(SocketBehaviour::tool_result(page("files", 2, {{"has_more", true}})));
    server->push(
        SocketBehaviour::frame(R"({"result": {"isError": true, "content": [{"type": "text", "text": "gone"}]}})"));
    // The third page's tool error fails the whole call; the four items already received are not
    // returned.
    EXPECT_EQ(outcome([&] { return run(client.list_files_all()); }), "MCPToolError: Tool error: gone");

    // "files" as a map instead of an array makes the listing throw TypeError.
    server->push(SocketBehaviour::tool_result({{"files", {{"a", 1}}}}));
    EXPECT_EQ(outcome([&] { return run(client.list_files_all()); }), "TypeError");
    // Three pages plus this one request: four connections so far.
    EXPECT_EQ(server->connections(), 4u);

    // A page size that cannot advance is refused before anything is sent.
    for (const Value& limit : {Value(0), Value(-5), Value("50"), Value(2.5)})
        EXPECT_EQ(outcome([&] {
                      return run(client.list_files_all({{"limit", limit}}));
                  }).rfind("ValueError: Page size must be a positive whole number", 0),
                  0u)
            << limit;
    // Negative and string offsets are refused the same way.
    for (const Value& offset : {Value(-1), Value("10")})
        EXPECT_EQ(outcome([&] {
                      return run(client.list_files_all({{"offset", offset}}));
                  }).rfind("ValueError: Listing offset must be a whole number from 0", 0),
                  0u)
            << offset;
    // Limits given to the constructor are checked only when a listing runs, so this client builds
    // without error.
    MCPClient zero(repo.path(), 0, 0);
    EXPECT_EQ(outcome([&] { return run(zero.search_symbols_all("%")); }),
              "ValueError: Page size must be a positive whole number, not 0");
    // Still four: every refused listing was rejected before connecting.
    EXPECT_EQ(server->connections(), 4u);
}

// ---- the reply's time limits --------------------------------------------------------------------

// outcome() of a reply read that ended with `error`, or with a frame.
std::string read_outcome(const std::exception_ptr& error) {
    // Rethrows to reuse outcome's naming; a finished read shows as "a frame", since a FrameReader
    // is not a Value.
    return outcome([&] {
        if (error) std::rethrow_exception(error);
        return Value("a frame");
    });
}

// The body has a time limit of its own from the moment the header is whole, whichever read took
// the header's last byte: the read that waits for bytes, or the read of what is already there when
// the client comes back from a wait. The daemon sends no body, so the reply times out; a timer
// never fires early, so the time-out comes at least one limit after that last byte was sent.
TEST(DaemonReply, BodyLimitStartsWhenTheHeaderIsWhole) {
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = 600ms;
    // Each case builds its own io_context and connected socket pair, so no state passes between
    // them.
    const std::string endpoint = "daemon.sock";  // outlives the reads, which keep a reference to it
    struct Case {
        const char* name;
        bool client_waits_again;  // whether the client is back in its wait when the last header byte comes
    };
    for (const Case& c : {Case{"the waiting read takes it", true}, Case{"the next read takes it at once", false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::local::stream_protocol::socket client(io), daemon(io);
        asio::local::connect_pair(client, daemon);
        std::exception_ptr error;
        std::optional<Clock::time_point> ended;
        // The completion handler records the error, if any, and when the read ended.
        asio::co_spawn(io, mcp_wire::detail::read_reply(client, limit, endpoint),
                       [&](std::exception_ptr e, FrameReader) {
                           error = e;
                           ended = Clock::now();
                       });
        // A third of the header's limit passes before the header starts to arrive.
        io.run_for(200ms);
        // The header's own limit has not run out yet.
        ASSERT_FALSE(ended);

        // Three bytes of a header announcing 2 bytes; run the client just until its read took them:
        // the client is then between its reads, or with a poll back in its wait.
        asio::write(daemon, asio::buffer(std::string_view("\0\0\0", 3)));
        const auto waiting = [&] {
            // FIONREAD gives the bytes still in the client's receive queue; 0 means its read has
            // taken all three.
            int count = 0;
            return ioctl(client.native_handle(), FIONREAD, &count) == 0 ? count : -1;
        };
        while (waiting() > 0) ASSERT_EQ(io.run_one_for(1s), 1u);
        ASSERT_EQ(waiting(), 0);
        // poll runs the handlers that are ready, which puts the client back into its wait; without
        // it the next read finds the last byte at once.
        if (c.client_waits_again) io.poll();

        asio::write(daemon, asio::buffer(std::string_view("\x02", 1)));
        // Taken after the write, so it is no earlier than the last byte's arrival. If the body
        // shared the header's deadline, the time-out would come about 400 ms after this point and
        // fail the check below.
        const Clock::time_point header_whole = Clock::now();
        // No body ever arrives, so run() returns only when the read times out.
        io.run();
        ASSERT_TRUE(ended);
        EXPECT_EQ(read_outcome(error),
                  "MCPConnectionError: Connection to vantor-codmap daemon timed out at daemon.sock");
        EXPECT_GE(*ended - header_whole, limit);
    }
}

// A peer that announces the largest body and sends it without pause is cut off at the body's
// limit, and the client's space by then follows what was sent. The peer stops on its own well
// after the limit, so that a client that reads on shows as a late end instead of filling memory.
TEST(DaemonReply, BodyLimitHoldsWhileBytesKeepComing) {
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = 50ms;
    constexpr auto slack = 1s;
    // Sent 64 KiB at a time, so a send still under way adds at most one piece to what has arrived.
    constexpr std::size_t piece = std::size_t{64} << 10;
    const std::string endpoint = "daemon.sock";
    const std::string bytes(piece, 'x');
    asio::io_context io;
    asio::local::stream_protocol::socket client(io), daemon(io);
    asio::local::connect_pair(client, daemon);
    // A send buffer far larger than one receive: bytes are waiting at every receive.
    daemon.set_option(asio::socket_base::send_buffer_size(4 << 20));
    std::atomic<std::size_t> sent{0};
    // Reset before the peer starts, so every allocation of the reply read is measured.
    largest_allocation = 0;
    const Clock::time_point start = Clock::now();
    // The peer writes on its own thread with plain send on the descriptor; MSG_NOSIGNAL turns a
    // closed client end into an error return instead of SIGPIPE.
    std::thread peer([&, fd = daemon.native_handle()] {
        // This header announces the largest body, so the read can end only by its time limit.
        if (send(fd, "\xff\xff\xff\xff", HEADER_SIZE, MSG_NOSIGNAL) != static_cast<ssize_t>(HEADER_SIZE)) return;
        // The peer keeps sending until limit plus twice the slack, beyond the limit plus slack the
        // client is allowed to take.
        while (Clock::now() < start + limit + 2 * slack) {
            const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the client has closed its end
            sent += static_cast<std::size_t>(n);
        }
    });
    std::exception_ptr error;
    std::optional<Clock::time_point> ended;
    std::size_t sent_by_then = 0;
    asio::co_spawn(io, mcp_wire::detail::read_reply(client, limit, endpoint), [&](std::exception_ptr e, FrameReader) {
        error = e;
        ended = Clock::now();
        // Snapshot of the bytes sent when the read ended, used to bound its memory.
        sent_by_then = sent;
    });
    io.run();
    // Closing the client end makes the peer's next send fail, so the thread stops and join
    // returns.
    client.close();
    peer.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(read_outcome(error), "MCPConnectionError: Connection to vantor-codmap daemon timed out at daemon.sock");
    // Bytes arriving without pause must not postpone the body's deadline.
    EXPECT_LT(*ended - start, limit + slack);
    // What arrived may include most of a send still under way; the space is at most twice that.
    EXPECT_LE(largest_allocation.load(), 2 * (sent_by_then + piece) + REPLY_FIRST_READ);
}

// ---- the peer's owner ---------------------------------------------------------------------------

TEST(DaemonPeer, OwnerCheck) {
    // Equal user ids pass without throwing.
    EXPECT_NO_THROW(mcp_wire::detail::check_peer_owner(1000, 1000, "/tmp/x.sock"));
    EXPECT_EQ(outcome([] {
                  mcp_wire::detail::check_peer_owner(0, 1000, "/tmp/x.sock");
                  return Value();
              }),
              "MCPConnectionError: Cannot connect to vantor-codmap daemon at /tmp/x.sock: "
              "socket owned by another user");

    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // Both ends of a socket pair belong to this process, so the peer is the effective user itself.
    EXPECT_EQ(mcp_wire::detail::peer_uid(a.native_handle()), geteuid());
}

TEST(DaemonPeer, RefusesADaemonRunByAnotherUser) {
    // Only root can switch the child to another user id.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir repo;
    ScopedEnv user("USER", "norvane-peer-" + std::to_string(getpid()));
    MCPClient client(repo.path());
    const std::string path = client.socket_path();
    // Removes any socket file left at the path, so bind can create it.
    fs::remove(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int ready[2];
    // The child reports over this pipe whether it is listening before the client connects.
    ASSERT_EQ(pipe(ready), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // a listener owned by "nobody"
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // setgid comes before setuid, because after giving up root the group can no longer be
        // changed.
        const bool ok = setgid(65534) == 0 && setuid(65534) == 0 && fd >= 0 &&
                        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                        listen(fd, 4) == 0;
        if (write(ready[1], ok ? "y" : "n", 1) != 1) _exit(1);
        // Keeps the listener open until the parent kills it.
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    // Connects only when the child is listening; otherwise the result stays empty and the
    // assertion below reports it.
    const std::string result = answer == 'y' ? outcome([&] { return run(client.call_tool("index_status")); }) : "";
    // Cleanup runs before any assertion, since a failing ASSERT returns at once and would leave
    // the child running and the socket file behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    fs::remove(path);
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(result, "MCPConnectionError: Cannot connect to vantor-codmap daemon at " + path +
                          ": socket owned by another user");
}

// ---- TCP transport ------------------------------------------------------------------------------

TEST(DaemonTcp, ExchangeOverLocalhost) {
    auto server = SocketServer::tcp();
    server->push(SocketBehaviour::tool_result({{"status", "ready"}}));
    MCPClient client = make_client_for_endpoint(".", server->endpoint());
    EXPECT_EQ(run(client.get_index_status()), Value({{"status", "ready"}}));
    EXPECT_EQ(server->request_values().at(0)["params"]["name"], "index_status");

    const std::string endpoint = server->endpoint();
    // Once the server is gone its port refuses connections, reported with the system reason like a
    // Unix socket.
    server.reset();
    MCPClient refused = make_client_for_endpoint(".", endpoint);
    EXPECT_EQ(outcome([&] { return run(refused.call_tool("index_status")); }),
              "MCPConnectionError: Cannot connect to vantor-codmap daemon at " + endpoint +
                  ": [Errno 111] Connection refused");

    // An empty, named or out-of-range port builds a client without error and fails only when a
    // call is made, with ValueError "Invalid port".
    for (const std::string bad : {"tcp://localhost:", "tcp://localhost:http", "tcp://localhost:70000"}) {
        MCPClient broken = make_client_for_endpoint(".", bad);
        EXPECT_EQ(outcome([&] { return run(broken.call_tool("index_status")); }).rfind("ValueError: Invalid port", 0),
                  0u)
            << bad;
    }
}

}  // namespace
}  // namespace norvane::codmap
