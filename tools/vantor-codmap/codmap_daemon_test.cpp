/*
 * Exercises the daemon in three layers. First handle_request alone: against fixed replies, and
 * byte for byte against reply_built_as_values, a reference that builds each reply as a JSON value
 * and writes it out again. Then a live Server, either on a thread of the ServedWith fixtures or in
 * a child process with few descriptors, reached through raw sockets or the MCP client to test
 * framing, idle and request deadlines, the connection limit, and whether slow, stalled or endless
 * peers hold up others. Finally socket replacement, daemon_paths, running_daemon, and PidFile
 * locking when the path changes between open and lock.
 */
#include "codmap_daemon.hpp"

#include "codmap_tools.hpp"

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/codmap/protocol.hpp"
#include "norvane/support/async.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace codmap_tool {
namespace {

using norvane::codmap::MCPClient;
using norvane::codmap::MCPToolError;
using norvane::support::run_sync;
using norvane::testing::TempDir;

// The smallest index the tests use: one file and three classes. index_status therefore reports 1
// file and 3 symbols, and paging by two gives pages of 2 and then 1.
const char* const INDEX = R"({
  "files": [{"path": "a.py", "language": "python"}],
  "symbols": [{"name": "A", "fqn": "a.A", "file": "a.py", "line": 1, "kind": "class"},
              {"name": "B", "fqn": "a.B", "file": "a.py", "line": 5, "kind": "class"},
              {"name": "C", "fqn": "a.C", "file": "a.py", "line": 9, "kind": "class"}]
})";

// One frame read from a blocking socket with the shared reader.
std::string read_frame(asio::local::stream_protocol::socket& socket) {
    // room() is the buffer space to fill next, and advance(got) reports whether a whole frame is
    // in. A frame spread over several reads, such as a multi-megabyte reply, takes several passes
    // of the loop.
    norvane::codmap::FrameReader frame;
    for (;;) {
        asio::error_code ec;
        const std::size_t got = socket.read_some(frame.room(), ec);
        // An end of stream before the frame is whole is thrown as the reader's own
        // incomplete-frame error. Callers treat that as "no reply", not as an empty body.
        if (ec == asio::error::eof) throw frame.incomplete();
        if (ec) throw asio::system_error(ec);
        if (frame.advance(got)) return std::string(frame.body());
    }
}

// A connected client socket, not yet wrapped.
int connect_to(const std::string& path) {
    // A raw descriptor rather than an asio socket, so tests can set SO_RCVTIMEO or SO_SNDBUF and
    // call send/recv with flags directly. SOCK_CLOEXEC keeps it from passing through an exec.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sun_path's size minus one is copied, so the zeroed address always keeps a
    // terminating NUL.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // Both a failed socket() and a failed connect() end in one system_error carrying errno and the
    // path.
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "connect " + path);
    return fd;
}

// Carries no "arguments" key. The table below shows that a tool call without arguments is
// answered, so this body is used whole or trickled out byte by byte.
const std::string STATUS_REQUEST =
    R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "index_status"}})";

// Each request must produce exactly these reply bytes. A missing "jsonrpc" is still answered with
// "2.0". The id is echoed as given, string or number. A failing tool gives a result with
// "isError". An unknown or missing tool name gives -32602, and any other method gives -32601. A
// non-object gives -32600. An empty body, a 100000-deep nesting or a byte that is not UTF-8 gives
// -32700. The last three have id null because no request was parsed.
TEST(Requests, EveryRequestGetsAReply) {
    const Index index = Index::parse(INDEX);
    struct Case {
        std::string request, reply;
    };
    const std::vector<Case> cases{
        {R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "index_status", "arguments": {}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"status\":\"ready\",\"files_indexed\":1,\"symbols_indexed\":3,\"health\":\"healthy\"}"}]}})"},
        {R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "search_symbols", "arguments": {"query": "B"}}})",
         R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"symbols\":[{\"name\":\"B\",\"fqn\":\"a.B\",\"file\":\"a.py\",\"line\":5,\"kind\":\"class\"}],\"total_count\":1,\"has_more\":false}"}]}})"},
        {R"({"id": "x", "method": "tools/call", "params": {"name": "get_components"}})",
         R"({"jsonrpc":"2.0","id":"x","result":{"content":[{"type":"text","text":"{\"components\":[]}"}]}})"},
        {R"({"id": 3, "method": "tools/call", "params": {"name": "get_callers", "arguments": {"fqn": "a.Z"}}})",
         R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Symbol not found: a.Z"}],"isError":true}})"},
        {R"({"id": 4, "method": "tools/call", "params": {"name": "list_files", "arguments": {"limit": "5"}}})",
         R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"argument 'limit' must be a whole number"}],"isError":true}})"},
        {R"({"id": 5, "method": "tools/call", "params": {"name": "list_files", "arguments": [1]}})",
         R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"the arguments must be a map"}],"isError":true}})"},
        {R"({"id": 6, "method": "tools/call", "params": {"name": "drop_index"}})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: drop_index"}})"},
        {R"({"id": 7, "method": "tools/call", "params": {"arguments": {}}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: a tool name is required"}})"},
        {R"({"id": 8, "method": "initialize"})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
        {"[1, 2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {R"({"id": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"{\"id\": 9, \"method\": \"tools/call\", \"params\": {\"name\": \"search_symbols\", \"arguments\": "
         "{\"query\": \"\xff\"}}}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
    };
    // The request is streamed with any failure so the failing case is named. The table's tools are
    // given "." as root.
    for (const Case& c : cases) EXPECT_EQ(handle_request(index, ".", c.request), c.reply) << c.request;
}

// ---- replies written straight into the frame ----------------------------------------------------

// How replies were made before they were written in one pass: the reply built as values, the
// tool's answer written as text, then the whole reply written again.
std::string reply_built_as_values(const Index& index, const std::filesystem::path& root, std::string_view body) {
    // Builds the JSON-RPC error object. It is used for every failure that happens before a tool
    // runs.
    const auto rpc_error = [](const Value& id, int code, const std::string& message) {
        return Value{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    };
    // Wraps tool text as the single text item of "content". "isError" is added only on failure, so
    // successful replies carry no such key.
    const auto tool_result = [](const Value& id, const std::string& text, bool is_error) {
        Value result{{"content", Value::array({Value{{"type", "text"}, {"text", text}}})}};
        if (is_error) result["isError"] = true;
        return Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    };
    // The checks run in a fixed order: parse, object, method, tool name, known tool, then run. An
    // earlier failure wins, so a request with a wrong method and no params reports -32601, not
    // -32602.
    const auto reply = [&]() -> Value {
        Value request;
        try {
            request = norvane::support::parse_json(body);
        } catch (const norvane::support::JSONDecodeError&) {
            return rpc_error(nullptr, -32700, "Parse error");
        }
        if (!request.is_object()) return rpc_error(nullptr, -32600, "Invalid Request");
        // An absent id becomes null. Every reply after a successful parse echoes the id, even an
        // error reply.
        const Value id = request.value("id", Value());
        // Compared as a JSON value. A missing or non-string method fails the comparison and gets
        // -32601.
        if (request.value("method", Value()) != "tools/call") return rpc_error(id, -32601, "Method not found");
        const Value params = request.value("params", Value());
        if (!params.is_object() || !params.value("name", Value()).is_string())
            return rpc_error(id, -32602, "Invalid params: a tool name is required");
        const std::string name = params["name"].get<std::string>();
        // Unknown tools are a protocol error (-32602), not a tool result with "isError".
        // handle_request has to keep this distinction.
        if (find_tool(name) == nullptr) return rpc_error(id, -32602, "Unknown tool: " + name);
        // The arguments are passed as given, whether null, an array or an object. run_tool decides
        // what to refuse: a UsageError ("the arguments must be a map") or a LookupError ("Symbol
        // not found") becomes an error result carrying the message.
        try {
            return tool_result(id, answer_text(run_tool(index, root, name, params.value("arguments", Value()))), false);
        } catch (const UsageError& error) {
            return tool_result(id, error.what(), true);
        } catch (const LookupError& error) {
            return tool_result(id, error.what(), true);
        }
    };
    // The second full write of the reply. Its text is the reference that handle_request, which
    // writes straight into the frame, must reproduce byte for byte.
    return answer_text(reply());
}

// Every tool over an index: answers, pages, refused arguments and failed lookups.
struct ToolCall {
    std::string tool;
    std::string arguments;  // JSON text of the "arguments" map
};

// Every call is sent with five ids: an integer, a string with an escaped quote, a fraction, null
// and an object. The reply must echo each JSON type with the same spelling and escaping as the
// reference.
void expect_replies_as_before(const Index& index, const std::filesystem::path& root,
                              const std::vector<ToolCall>& calls) {
    std::set<std::string> called;
    for (const auto& [tool, arguments] : calls) {
        called.insert(tool);
        // The ids are raw JSON text, inserted into the request as they stand.
        for (const std::string id : {"1", "\"a\\\"b\"", "2.5", "null", "{\"k\": [1]}"}) {
            const std::string request = R"({"jsonrpc": "2.0", "id": )" + id +
                                        R"(, "method": "tools/call", "params": {"name": ")" + tool +
                                        R"(", "arguments": )" + arguments + "}}";
            // The reference is built from the same request text, so only the way the reply is
            // written differs.
            const std::string expected = reply_built_as_values(index, root, request);
            EXPECT_EQ(handle_request(index, root, request), expected) << request;
        }
    }
    // Every tool in tool_signatures must appear in the calls. A tool added without a case here
    // fails this check instead of going untested.
    for (const ToolSignature& signature : tool_signatures())
        EXPECT_TRUE(called.count(signature.name)) << signature.name;
}

// Runs against the index of the example project, covering pages, zero limits, negative and
// out-of-range offsets, mistyped and non-map arguments, unknown kinds and extra keys, and failed
// lookups. Whatever each tool answers, the two ways of writing the reply must agree.
TEST(Replies, ByteForByteAsBuiltFromValuesOverTheExample) {
    // CODMAP_EXAMPLE names the example project whose ".vantor-codmap/index.json" is loaded below.
    // The files read by tools such as search_code come from this same root.
    const std::filesystem::path root = CODMAP_EXAMPLE;
    const Index index = Index::load(root / ".vantor-codmap/index.json");
    // Already-quoted JSON strings, spliced directly into argument text.
    const std::string order = R"("services.storage.models.Order")";
    const std::string orders = R"("services.core.order_service.OrderService.orders_of")";
    expect_replies_as_before(
        index, root,
        {
            {"index_status", "{}"},
            {"index_status", R"({"extra": 1})"},
            {"list_files", "{}"},
            {"list_files", R"({"limit": 7, "offset": 3, "include_stats": false})"},
            {"list_files", R"({"pattern": "**/*.py", "limit": 2, "offset": 1})"},
            {"list_files", R"({"path": "services/", "component": "core"})"},
            {"list_files", R"({"component": "nowhere"})"},
            {"list_files", R"({"limit": 0})"},
            {"list_files", R"({"offset": -1})"},
            {"list_files", R"({"offset": 1000})"},
            {"list_files", R"({"limit": "5"})"},
            {"list_files", "[1]"},
            {"list_files", "null"},
            {"search_symbols", R"({"query": "%"})"},
            {"search_symbols", R"({"query": "%", "kind": "class", "limit": 3, "offset": 2})"},
            {"search_symbols", R"({"query": "%", "kind": "no-such-kind"})"},
            {"search_symbols", R"({"query": "Order%", "limit": 2})"},
            {"search_symbols", R"({"query": "%Service", "kind": "class"})"},
            {"search_symbols", R"({"query": "create_app"})"},
            {"search_symbols", R"({"query": "create_app", "kind": "class"})"},
            {"search_symbols", R"({"query": ""})"},
            {"search_symbols", "{}"},
            {"search_symbols", R"({"query": "%", "unknown": true})"},
            {"get_file_symbols", R"({"path": "services/core/order_service.py"})"},
            {"get_file_symbols", R"({"path": "services/core/order_service.py", "kinds": ["method"]})"},
            {"get_file_symbols", R"({"path": "missing.py"})"},
            {"get_components", "{}"},
            {"get_dependencies", "{}"},
            {"get_dependencies", R"({"component": "api"})"},
            {"get_api_endpoints", R"({"kind": "rest", "limit": 2})"},
            {"get_callers", R"({"fqn": )" + orders + "}"},
            {"get_callers", R"({"fqn": "nope"})"},
            {"get_references", R"({"fqn": )" + orders + "}"},
            {"analyze_impact", R"({"fqn": )" + orders + R"(, "depth": 2})"},
            {"analyze_impact", R"({"fqn": )" + orders + R"(, "depth": 0})"},
            {"get_type_hierarchy", R"({"fqn": )" + order + "}"},
            {"get_type_hierarchy", R"({"fqn": )" + order + R"(, "direction": "sideways"})"},
            {"get_tests_for", R"({"path": "services/core/order_service.py"})"},
            {"get_code_for_test", R"({"path": "tests/test_order_service.py"})"},
            {"find_circular_dependencies", "{}"},
            {"find_circular_dependencies", R"({"level": "file"})"},
            {"get_dead_code", "{}"},
            {"get_hotspots", R"({"since": "1y", "group_by": "component"})"},
            {"get_hotspots", R"({"since": "soon"})"},
            {"search_code", R"({"query": "def ", "limit": 3})"},
            {"search_code", R"({"query": "(", "is_regex": true})"},
            {"get_related_files", R"({"path": "services/core/order_service.py"})"},
            {"get_file_imports", R"({"path": "services/api/app.py"})"},
        });
}

// Checks that strings with quotes, backslashes, control characters, non-ASCII and invalid UTF-8
// are escaped identically by both ways of writing.
TEST(Replies, ByteForByteAsBuiltFromValuesWithEscapesAndNonAscii) {
    TempDir dir;
    // Names with quotes, backslashes, control characters and non-ASCII; a source file whose lines
    // hold control characters and bytes that are not UTF-8 (search_code answers them).
    dir.write("src/caf\xc3\xa9.py", "x = \"q\" \\ end\n\tcontrol \x01\x1f \x7f line\nbad \xff\xfe byte \xe2\x82\n");
    // Beyond escaped names, this index holds a surrogate pair, a negative line number and an
    // unused kind. Its endpoint has -0.0, 1e300, a fraction and nested values, so number
    // formatting must also match the reference.
    const Index index = Index::parse(R"({
      "status": "ready \"quoted\"",
      "files": [{"path": "src/caf\u00e9.py", "language": "py\\thon"}, {"path": "tab\there.txt"}],
      "components": [{"name": "k\u00f6rn", "path": "src"}],
      "symbols": [
        {"name": "Q\"uote", "fqn": "m.Q\"uote", "file": "src/caf\u00e9.py", "line": 1, "kind": "class"},
        {"name": "back\\slash", "fqn": "m.back\\slash", "file": "src/caf\u00e9.py", "line": 2, "kind": "class"},
        {"name": "\u65e5\u672c\ud83d\ude00", "fqn": "m.nihon", "file": "tab\there.txt", "line": 3, "kind": "class"},
        {"name": "ctl\u0001\n", "fqn": "m.ctl", "file": "tab\there.txt", "line": -4, "kind": "k\u00efnd"}
      ],
      "references": [{"from": "m.nihon", "to": "m.Q\"uote", "line": 9}],
      "inheritance": [{"type": "m.nihon", "base": "m.Q\"uote"}],
      "endpoints": [{"kind": "r\u00e9st", "weight": 0.1, "big": 1e300, "nested": {"list": [1.5, -0.0, null, "\u00e9"]}}],
      "dead_code": ["m.ctl"]
    })");
    // A shorter list than the example's, but again covering every tool, as
    // expect_replies_as_before requires.
    expect_replies_as_before(index, dir.path(),
                             {
                                 {"index_status", "{}"},
                                 {"list_files", "{}"},
                                 {"list_files", R"({"pattern": "src/*"})"},
                                 {"list_files", R"({"component": "k\u00f6rn"})"},
                                 {"search_symbols", R"({"query": "%"})"},
                                 {"search_symbols", R"({"query": "%", "kind": "k\u00efnd"})"},
                                 {"search_symbols", R"({"query": "Q\"uote"})"},
                                 {"search_symbols", R"({"query": "\u65e5%"})"},
                                 {"get_file_symbols", R"({"path": "tab\there.txt"})"},
                                 {"get_file_symbols", R"({"path": "caf\u00e9 \"missing\" \\ \u0001"})"},
                                 {"get_components", "{}"},
                                 {"get_dependencies", "{}"},
                                 {"get_api_endpoints", "{}"},
                                 {"get_callers", R"({"fqn": "m.Q\"uote"})"},
                                 {"get_references", R"({"fqn": "m.Q\"uote"})"},
                                 {"analyze_impact", R"({"fqn": "m.Q\"uote"})"},
                                 {"get_type_hierarchy", R"({"fqn": "m.nihon"})"},
                                 {"get_tests_for", R"({"path": "src/caf\u00e9.py"})"},
                                 {"get_code_for_test", R"({"path": "src/caf\u00e9.py"})"},
                                 {"find_circular_dependencies", "{}"},
                                 {"get_dead_code", "{}"},
                                 {"get_hotspots", "{}"},
                                 {"search_code", R"({"query": "e"})"},
                                 {"search_code", R"({"query": "\\x01|\\xff", "is_regex": true})"},
                                 {"get_related_files", R"({"path": "src/caf\u00e9.py"})"},
                                 {"get_file_imports", R"({"path": "src/caf\u00e9.py"})"},
                             });
}

// A server on a socket in a temporary folder, served by a thread of its own.
class ServedWith : public ::testing::Test {
protected:
    // Members are initialised in declaration order: dir, index, socket_path, server, thread. The
    // server needs the first three already made. It binds and listens in its constructor, so
    // clients can connect as soon as this constructor returns.
    explicit ServedWith(ServerLimits limits)
        : index(Index::parse(INDEX)),
          socket_path((dir / "d.sock").string()),
          server(index, dir.path(), socket_path, limits) {
        // run() blocks, so it gets a thread of its own and the test body drives clients from the
        // main thread.
        thread = std::thread([this] { server.run(); });
    }
    // Stops the server before joining. Without stop() the join would wait forever on run().
    ~ServedWith() override {
        server.stop();
        thread.join();
    }

    // Uses the client's own endpoint path, given this fixture's socket. Default timeouts unless a
    // test passes others.
    MCPClient client(norvane::codmap::TransportTimeouts timeouts = {}) {
        return norvane::codmap::make_client_for_endpoint(dir.path(), socket_path, timeouts);
    }

    // The index status a client gets, or its failure, with time limits far beyond a brief request
    // deadline and far below the connection limit.
    std::string index_status() {
        // The 10 second timeouts let a request wait behind senders that are cut off at the 500 ms
        // brief deadline without the client giving up first.
        MCPClient mcp = client({std::chrono::seconds(10), std::chrono::seconds(10)});
        try {
            // Failures come back as text, so an EXPECT_EQ mismatch shows the client's error
            // instead of the exception ending the test.
            return run_sync(mcp.get_index_status()).dump();
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Declared first, so it is created before the server and destroyed after it. The server's
    // destructor can then remove its socket from a folder that still exists.
    TempDir dir;
    Index index;
    std::string socket_path;
    Server server;
    std::thread thread;
};

class Served : public ServedWith {
protected:
    // The default limits: 3 s idle, 5 s per request, 30 s per connection.
    Served() : ServedWith({}) {}
};

// A short request deadline; the other limits far beyond any test run.
constexpr ServerLimits BRIEF_REQUESTS{std::chrono::minutes(1), std::chrono::milliseconds(500), std::chrono::minutes(1)};

class ServedBriefly : public ServedWith {
protected:
    // A request deadline of 500 ms. The idle and connection limits are a minute, beyond any test
    // here.
    ServedBriefly() : ServedWith(BRIEF_REQUESTS) {}
};

// Goes through the real MCP client: framing, the tool result, paging, and how tool errors and
// protocol errors surface.
TEST_F(Served, AnswersTheDaemonClient) {
    MCPClient mcp = client();
    EXPECT_EQ(run_sync(mcp.get_index_status()).dump(),
              R"({"status":"ready","files_indexed":1,"symbols_indexed":3,"health":"healthy"})");
    EXPECT_TRUE(run_sync(mcp.is_daemon_running()));
    // The client's own pager: pages of two until the server has no more.
    const Value all = run_sync(mcp.search_symbols_all("%", Value{{"kind", "class"}, {"limit", 2}}));
    // Three classes in pages of two: the client asks again after a page of 2 and stops after the
    // page of 1.
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["fqn"], "a.C");
    // A result marked "isError" reaches the caller as MCPToolError, with "Tool error: " in front
    // of the tool's text.
    try {
        run_sync(mcp.call_tool("get_references", Value{{"fqn", "a.Z"}}));
        ADD_FAILURE();
    } catch (const MCPToolError& error) {
        EXPECT_STREQ(error.what(), "Tool error: Symbol not found: a.Z");
    }
    // A JSON-RPC error object also reaches the caller as MCPToolError, with "MCP error: " and the
    // error object.
    try {
        run_sync(mcp.call_tool("drop_index"));
        ADD_FAILURE();
    } catch (const MCPToolError& error) {
        EXPECT_STREQ(error.what(), "MCP error: {'code': -32602, 'message': 'Unknown tool: drop_index'}");
    }
}

// One peer leaves a request half sent and another breaks off mid-header. Neither may keep the next
// client from an answer.
TEST_F(Served, ABrokenOrStalledClientDoesNotHoldUpOthers) {
    asio::io_context io;
    asio::local::stream_protocol::socket stalled(io), broken(io);
    stalled.connect(socket_path);
    asio::write(stalled, asio::buffer(std::string("\0\0\0\x10{", 5)));  // announces 16 bytes, sends 1
    broken.connect(socket_path);
    // Two of the four header bytes, then a close. The server meets an end of stream inside the
    // header.
    asio::write(broken, asio::buffer(std::string("\0\0", 2)));
    broken.close();

    MCPClient mcp = client();
    // Answered while the stalled peer still has most of its request outstanding.
    EXPECT_TRUE(run_sync(mcp.is_daemon_running()));
    // A frame that is not a request is answered with an error, then the connection ends.
    asio::local::stream_protocol::socket raw(io);
    raw.connect(socket_path);
    // A well-framed body that is not JSON. The framing is accepted, and the JSON-RPC layer reports
    // the parse error.
    asio::write(raw, asio::buffer(norvane::codmap::pack_frame("nonsense")));
    EXPECT_EQ(read_frame(raw), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    char byte;
    asio::error_code ec;
    // One request per connection: after the reply, the server closes, so the next read is an end
    // of stream.
    asio::read(raw, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

// The request may come in pieces, be larger than one read, and have a reply larger than the
// socket's buffer; the reply is the same as when everything passes in one go.
TEST_F(Served, AnswersRequestsThatComeInPiecesOrDoNotFitOneRead) {
    // The id is a string, so its length sets the size of both the request and the echoing reply.
    const auto request = [](const std::string& id) {
        return R"({"jsonrpc": "2.0", "id": ")" + id +
               R"(", "method": "tools/call", "params": {"name": "index_status"}})";
    };
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::size_t> pieces;  // sizes sent with a pause between them; the rest last
        std::chrono::milliseconds before_reading;
    };
    // The 20000-byte id is sent as the 4-byte header, 3000 body bytes, then the rest, with pauses
    // between. The 4 MiB id comes back in a reply larger than the socket buffer. The client waits
    // 100 ms before reading, so the server must hold a partly written reply.
    const std::vector<Case> cases{
        {"at once", request("1"), {}, {}},
        {"header, then body", request("2"), {4}, {}},
        {"byte by byte", request("3"), std::vector<std::size_t>(12, 1), {}},
        {"larger than one read", request(std::string(20000, 'x')), {4, 3000}, {}},
        {"reply larger than the socket buffer", request(std::string(4 << 20, 'y')), {}, std::chrono::milliseconds(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::local::stream_protocol::socket peer(io);
        peer.connect(socket_path);
        const std::string frame = norvane::codmap::pack_frame(c.body);
        std::size_t at = 0;
        // The 20 ms pause between pieces makes the server see them as separate reads, not one
        // coalesced read.
        for (const std::size_t size : c.pieces) {
            asio::write(peer, asio::buffer(frame.data() + at, size));
            at += size;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        asio::write(peer, asio::buffer(frame.data() + at, frame.size() - at));
        std::this_thread::sleep_for(c.before_reading);
        // The served reply must equal an in-process handle_request of the same body. Transport
        // must not change it.
        EXPECT_EQ(read_frame(peer), handle_request(index, dir.path(), c.body));
        char byte;
        asio::error_code ec;
        // Here too the server ends the connection after its single reply.
        asio::read(peer, asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

// The socket grants no access beyond its owner.
TEST_F(Served, TheSocketIsTheOwnersAlone) {
    struct stat info {};
    // lstat, so a symbolic link at the path would show as a link and fail the S_ISSOCK check.
    ASSERT_EQ(lstat(socket_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);  // no access for group or others
}

// A client that connects and sends nothing must be closed by the 3 s idle limit.
TEST_F(Served, ClosesAConnectionThatSendsNothing) {
    const int fd = connect_to(socket_path);
    // Well before the limit of a connection that is being served.
    const timeval patience{CONNECTION_LIMIT.count() / 2, 0};
    // With the timeout, a kept-open connection makes recv return -1 after 15 s instead of blocking
    // forever. Only a return of 0, an orderly close, passes.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the idle connection was kept open";
    close(fd);
}

// True when the server has closed the connection `fd` (an end of stream, or a reset when bytes
// sent were left unread), waiting for that up to `patience`.
bool closed_by_server(int fd, std::chrono::seconds patience) {
    const timeval limit{patience.count(), 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    // A reset counts as closed too: the server may close with trickled bytes still unread in its
    // receive buffer.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// A request has to be whole by its deadline, counted from its first byte; once it is, its reply
// has the connection's limit, however slowly the peer takes it.
TEST_F(ServedBriefly, ARequestHasADeadlineAndItsReplyTheConnectionsLimit) {
    using std::chrono::milliseconds;
    // A reply larger than the socket's buffer, so that the server has to wait for the reader.
    const std::string large_request = R"({"jsonrpc": "2.0", "id": ")" + std::string(320 << 10, 'y') +
                                      R"(", "method": "tools/call", "params": {"name": "index_status"}})";
    // One way of sending and reading, and the outcome expected from it.
    struct Case {
        const char* name;
        std::string body;
        std::size_t piece;  // bytes sent at a time, `pause` apart
        milliseconds pause;
        milliseconds before_reading;
        const char* expected;
    };
    // In the second case, piece npos sends the whole frame in one write. The reply is read 2 s
    // later (4 × 500 ms), after the request deadline but well inside the minute-long connection
    // limit.
    const std::vector<Case> cases{
        // More than two seconds of sending against a deadline of half a second.
        {"trickling past the deadline", STATUS_REQUEST, 1, milliseconds(25), milliseconds(0),
         "closed while the request was sent"},
        {"whole at once, the reply taken long after the deadline", large_request, std::string::npos, milliseconds(0),
         BRIEF_REQUESTS.request * 4, "answered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::local::stream_protocol::socket peer(io);
        peer.assign(asio::local::stream_protocol(), connect_to(socket_path));
        const std::string frame = norvane::codmap::pack_frame(c.body);
        std::string outcome;
        asio::error_code ec;
        // The loop stops at the first write error. For piece npos, one write sends everything, and
        // at += npos reaches npos, which ends the loop.
        for (std::size_t at = 0; at < frame.size() && !ec; at += c.piece) {
            if (at > 0) std::this_thread::sleep_for(c.pause);
            asio::write(peer, asio::buffer(frame.data() + at, std::min(c.piece, frame.size() - at)), ec);
        }
        // A write error means the server closed the connection before the request was whole.
        if (ec) {
            outcome = "closed while the request was sent";
        } else {
            std::this_thread::sleep_for(c.before_reading);
            try {
                // A reply is only "answered" if it equals handle_request's reply. A wrong or cut
                // reply gets its own outcome text, so a mismatch names what happened.
                outcome = read_frame(peer) == handle_request(index, dir.path(), c.body) ? "answered" : "a wrong reply";
            } catch (const std::exception& error) {
                outcome = std::string("no reply: ") + error.what();
            }
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// More senders than the server serves at once, each trickling a request that would take minutes:
// a request that comes after them is answered once their deadlines have passed, and each of them
// is cut off.
TEST_F(ServedBriefly, TricklingSendersDoNotHoldUpOthers) {
    std::vector<int> senders;
    for (std::size_t i = 0; i < MAX_CONNECTIONS + 20; ++i) senders.push_back(connect_to(socket_path));
    std::atomic<bool> trickling{true};
    std::thread feed([&] {
        // Leading spaces are valid JSON whitespace. They lengthen the trickle, and the request
        // would still parse if it were ever finished.
        const std::string frame = norvane::codmap::pack_frame(std::string(2000, ' ') + STATUS_REQUEST);
        for (std::size_t at = 0; trickling && at < frame.size(); ++at) {
            // MSG_DONTWAIT keeps a full socket from stalling the feed. MSG_NOSIGNAL turns a write
            // to a closed connection into an error instead of SIGPIPE. Both results are ignored.
            for (const int fd : senders) (void)!send(fd, frame.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // This client's connection sits behind the senders. It is answered once their 500 ms deadlines
    // free connection slots, within its 10 s timeout.
    const std::string outcome = index_status();
    // Stops the feed, so the closed_by_server checks below see what the server did, not new bytes.
    trickling = false;
    feed.join();
    EXPECT_EQ(outcome, R"({"status":"ready","files_indexed":1,"symbols_indexed":3,"health":"healthy"})");
    std::size_t cut_off = 0;
    for (const int fd : senders) {
        // Each sender must find its connection ended within 10 s. One left open shows as a count
        // short of 276.
        cut_off += closed_by_server(fd, std::chrono::seconds(10)) ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(cut_off, senders.size());
}

// A sender that announces the largest request and sends it without pause is cut off at the
// request deadline, and another client is answered meanwhile. The sender stops on its own well
// after the deadline, so that a server that reads on shows as a missing cut, not a hang.
TEST_F(ServedBriefly, ASenderThatNeverPausesIsCutOffAtTheDeadline) {
    using Clock = std::chrono::steady_clock;
    // The margin allowed past the 500 ms deadline for the cut to show at the sender.
    constexpr auto slack = std::chrono::seconds(2);
    const int fd = connect_to(socket_path);
    // A send buffer far larger than one receive: bytes are waiting at every receive.
    const int buffer = 4 << 20;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> cut;
    std::thread sender([&] {
        // Sent in 64 KiB chunks, so the server has bytes to read at every receive and never waits
        // on the peer.
        const std::string bytes(std::size_t{64} << 10, 'x');
        // A header with all four bytes set announces the largest length it can state. The request
        // can never become whole in the test's time.
        if (send(fd, "\xff\xff\xff\xff", 4, MSG_NOSIGNAL) != 4) return;
        // The loop ends on its own 4.5 s after start (500 ms + 2 × 2 s), so a server that reads on
        // fails with "never cut off" instead of hanging the test.
        while (Clock::now() < start + BRIEF_REQUESTS.request + 2 * slack) {
            // A failed send means the server has closed the connection. The time is recorded as
            // the cut. It is read only after join(), which orders the write before the read.
            if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) {
                cut = Clock::now();
                return;
            }
        }
    });
    // Waits 100 ms, a fifth of the deadline, so the endless request is under way before the other
    // client connects.
    std::this_thread::sleep_for(BRIEF_REQUESTS.request / 5);
    const std::string outcome = index_status();
    const Clock::time_point answered = Clock::now();
    sender.join();
    close(fd);
    EXPECT_EQ(outcome, R"({"status":"ready","files_indexed":1,"symbols_indexed":3,"health":"healthy"})");
    ASSERT_TRUE(cut) << "the sender was never cut off";
    // The client must be answered before the sender is cut. The server therefore serves it
    // alongside the endless sender, not after it.
    EXPECT_LT(answered, *cut);
    // The cut must come within 2.5 s of the start: the 500 ms deadline plus the slack.
    EXPECT_LT(*cut - start, BRIEF_REQUESTS.request + slack);
}

// CPU time (user and system, in clock ticks) that process `pid` has used so far.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (in parentheses): state is the 3rd, utime the 14th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Skips fields 3 through 13, eleven in all, leaving utime (14) and stime (15) to be read next.
    for (int i = 3; i < 14; ++i) fields >> field;
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

std::size_t open_descriptors(pid_t pid) {
    // Each entry of /proc/<pid>/fd is one open descriptor of the process.
    const auto listing = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(listing), end(listing)));
}

// A server in a child process with at most `descriptors` open files; its pid, once it listens.
pid_t start_limited_server(const Index& index, const std::filesystem::path& root, const std::string& path,
                           rlim_t descriptors, ServerLimits limits = {}) {
    // A pipe through which the child reports that it is listening. The parent blocks on it instead
    // of polling the socket path.
    int ready[2];
    if (pipe(ready) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t daemon = norvane::testing::start_child([&] {
        // Soft and hard limits are both set, so the server cannot raise its own limit back.
        const rlimit limit{descriptors, descriptors};
        // A failed setrlimit exits the child with status 1 before it writes anything, and the
        // parent then reports that the server did not start.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        close(ready[0]);
        // The Server binds and listens in its constructor. The byte written after it tells the
        // parent that clients can connect.
        Server server(index, root, path, limits);
        (void)!write(ready[1], "r", 1);
        close(ready[1]);
        // Never returns in these tests. The parent ends the child with SIGKILL.
        server.run();
        return 0;
    });
    // The parent closes its write end, so a child that exits without writing makes read() return 0
    // instead of blocking.
    close(ready[1]);
    char byte = 0;
    const bool listening = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!listening) throw std::runtime_error("the server did not start");
    return daemon;
}

// Far below both the 100 clients below and MAX_CONNECTIONS, so the descriptor limit is reached
// before the connection cap.
constexpr rlim_t DESCRIPTOR_LIMIT = 64;

// Out of descriptors with connections still waiting, the server pauses instead of retrying the
// accept at once, and serves again once descriptors are free.
TEST(Server, AtItsDescriptorLimitWaitsWithoutSpinning) {
    constexpr int IDLE_CLIENTS = 100;
    constexpr long MOST_TICKS = 10;  // of about 100 a second for a busy loop
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime probes memory through a pipe of its own and reports false faults when
    // no descriptor is left.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    TempDir dir;
    const Index index = Index::parse(INDEX);
    const std::string path = (dir / "d.sock").string();
    // Default limits here: the 3 s idle limit, with no request deadline involved, since the
    // clients send nothing.
    const pid_t daemon = start_limited_server(index, dir.path(), path, DESCRIPTOR_LIMIT);

    std::vector<int> clients;
    // 100 clients, more than the 64 descriptors allow, so connections are still waiting when
    // accept() runs out.
    for (int i = 0; i < IDLE_CLIENTS; ++i) clients.push_back(connect_to(path));
    // Waits until the server holds all 64 descriptors. The waitpid check fails at once if the
    // server died instead.
    while (open_descriptors(daemon) < DESCRIPTOR_LIMIT) {
        ASSERT_EQ(waitpid(daemon, nullptr, WNOHANG), 0) << "the server ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // CPU used over one second at the limit must stay at or below 10 ticks, against about 100 for
    // a loop retrying accept() without pause.
    const long before = cpu_ticks(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(cpu_ticks(daemon) - before, MOST_TICKS);

    // Closing the clients frees the server's descriptors. A fresh client must then be served, so
    // the pause does not become a stop.
    for (int fd : clients) close(fd);
    MCPClient mcp = norvane::codmap::make_client_for_endpoint(dir.path(), path);
    EXPECT_TRUE(run_sync(mcp.is_daemon_running()));
    kill(daemon, SIGKILL);
    // wait_child reports a child ended by a signal as that signal's negated number.
    EXPECT_EQ(norvane::testing::wait_child(daemon), -SIGKILL);
}

// Out of descriptors, all of them held by senders whose requests never become whole, the server
// answers a request that comes after them once their deadlines have passed.
TEST(Server, AtItsDescriptorLimitTricklingSendersDoNotHoldUpOthers) {
    // 100 senders, enough to take every descriptor the 64-descriptor server can spare.
    constexpr int SENDERS = 100;
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs a build without sanitizers";  // as above
#endif
    TempDir dir;
    const Index index = Index::parse(INDEX);
    const std::string path = (dir / "d.sock").string();
    // With BRIEF_REQUESTS, each sender's 500 ms deadline frees its descriptor long before the
    // client's 10 s timeout.
    const pid_t daemon = start_limited_server(index, dir.path(), path, DESCRIPTOR_LIMIT, BRIEF_REQUESTS);

    std::vector<int> senders;
    for (int i = 0; i < SENDERS; ++i) {
        senders.push_back(connect_to(path));
        // One byte each starts every request's deadline, and none of the requests is ever
        // finished.
        ASSERT_EQ(send(senders.back(), "\0", 1, MSG_NOSIGNAL), 1);
    }
    // Time limits far beyond the request deadline, far below the connection limit.
    MCPClient mcp = norvane::codmap::make_client_for_endpoint(dir.path(), path,
                                                              {std::chrono::seconds(10), std::chrono::seconds(10)});
    // Succeeds only if the server, still out of descriptors, cuts the senders and then accepts the
    // waiting client.
    EXPECT_TRUE(run_sync(mcp.is_daemon_running()));
    for (int fd : senders) close(fd);
    kill(daemon, SIGKILL);
    EXPECT_EQ(norvane::testing::wait_child(daemon), -SIGKILL);
}

TEST(Server, ReplacesItsOwnStaleSocketAndRefusesOtherFiles) {
    TempDir dir;
    const Index index = Index::parse(INDEX);
    const std::string path = (dir / "d.sock").string();
    { Server first(index, dir.path(), path); }  // removes its socket
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        // A socket file left behind (no one listening) is replaced.
        asio::io_context io;
        asio::local::stream_protocol::acceptor leftover(io, asio::local::stream_protocol::endpoint(path));
        leftover.release();
    }
    // The socket file outlives the acceptor, leaving a socket at the path that this user owns.
    ASSERT_TRUE(std::filesystem::exists(path));
    {
        // Binding over this user's own socket file succeeds, and the new server accepts
        // connections.
        Server second(index, dir.path(), path);
        asio::io_context io;
        asio::local::stream_protocol::socket probe(io);
        EXPECT_NO_THROW(probe.connect(path));
    }
    dir.write("d.sock", "not a socket");
    try {
        // A regular file at the path makes the Server constructor throw instead of removing it.
        Server third(index, dir.path(), path);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "refusing to replace " + path + ": not a socket of this user");
    }
    // The refused file keeps its contents.
    EXPECT_EQ(dir.read("d.sock"), "not a socket");
}

TEST(Daemon, PathsFollowTheClientsEndpoint) {
    // USER is set for the scope, so the endpoint's user part is predictable.
    norvane::testing::ScopedEnv user("USER", "tester");
    const DaemonPaths paths = daemon_paths("/srv/project");
    EXPECT_EQ(paths.socket, norvane::codmap::daemon_endpoint("/srv/project"));
    EXPECT_TRUE(paths.socket.starts_with("/tmp/vantor-codmap-tester-")) << paths.socket;
    // The pid file drops the five characters of ".sock" and appends ".pid": "/tmp/x.sock" becomes
    // "/tmp/x.pid".
    EXPECT_EQ(paths.pid_file, paths.socket.substr(0, paths.socket.size() - 5) + ".pid");
}

TEST(Daemon, OnlyALockedPidFileMeansRunning) {
    TempDir dir;
    const DaemonPaths paths{(dir / "d.sock").string(), (dir / "d.pid").string()};
    // No pid file means no daemon.
    EXPECT_EQ(running_daemon(paths), std::nullopt);
    dir.write("d.pid", "4242\n");
    EXPECT_EQ(running_daemon(paths), std::nullopt);  // left behind by a daemon that died
    // The test process takes the lock itself. That is enough for running_daemon to read the pid
    // from the file.
    const int fd = open(paths.pid_file.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(running_daemon(paths), 4242);
    // Closing the descriptor drops the lock, and the same file no longer counts as a running
    // daemon.
    close(fd);
    EXPECT_EQ(running_daemon(paths), std::nullopt);
}

// Whatever happens to the path between the open of the pid file and its lock, the file locked is
// the one at the path: a daemon holds it or is refused, and a second daemon is refused.
TEST(Daemon, ThePidFileLockedIsTheOneAtThePath) {
    TempDir dir;
    const DaemonPaths paths{(dir / "d.sock").string(), (dir / "d.pid").string()};
    const std::string& path = paths.pid_file;
    // Descriptors opened and locked by the test, standing in for other daemons' locks.
    std::vector<int> held;  // files held locked by other daemons
    const auto hold = [&](const std::string& text) {
        dir.write("d.pid", text);
        held.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
    };
    // rename() swaps a new file in at the path in one step, so the path names a different file
    // than the one already opened.
    const auto replace = [&](const std::string& text) {
        dir.write("new.pid", text);
        std::filesystem::rename(dir / "new.pid", path);
    };
    struct Case {
        const char* name;
        // Each case disturbs the path at one moment. opened counts the daemon's opens, so n == 1
        // acts only on the first attempt and lets the retry find a steady path.
        std::function<void()> before;      // before the daemon opens the pid file
        std::function<void(int)> opened;   // after its open number 1, 2, ..., before the lock
        std::function<void()> while_held;  // once it holds the pid file
        std::string expected;
    };
    // What PidFile writes: this process's pid and a newline.
    const std::string pid = std::to_string(getpid()) + "\n";
    // The expected start of a successful case: the lock is visible through running_daemon, and a
    // second PidFile is refused with the other-daemon message.
    const std::string ours = "held by this daemon, a second refused: another daemon holds " + path;
    const std::vector<Case> cases{
        {"nothing in the way", {}, {}, {}, ours + "; left: nothing"},
        {"removed by a daemon that ended",
         {},
         [&](int n) {
             if (n == 1) unlink(path.c_str());
         },
         {},
         ours + "; left: nothing"},
        {"removed by a daemon that is ending and still holds it",
         [&] { hold("4242\n"); },
         [&](int n) {
             if (n == 1) unlink(path.c_str());
         },
         {},
         ours + "; left: nothing"},
        {"replaced by a file nobody holds",
         {},
         [&](int n) {
             if (n == 1) replace("stale\n");
         },
         {},
         ours + "; left: nothing"},
        {"replaced by a daemon that starts and holds it",
         {},
         [&](int n) {
             if (n != 1) return;
             unlink(path.c_str());
             hold("4242\n");
         },
         {},
         "another daemon holds " + path + "; left: 4242\n"},
        {"held by another daemon", [&] { hold("4242\n"); }, {}, {}, "another daemon holds " + path + "; left: 4242\n"},
        {"replaced at every open",
         {},
         [&](int) { unlink(path.c_str()); },
         {},
         "cannot lock " + path + ": it keeps being replaced; left: nothing"},
        {"replaced while held", {}, {}, [&] { replace("other\n"); }, ours + "; left: other\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file at the path. Locks from the previous case are released at
        // the end of the loop body.
        std::filesystem::remove(path);
        if (c.before) c.before();
        int opens = 0;
        std::string outcome;
        try {
            // Wraps the case's hook with the open counter. Without a hook, the callback does
            // nothing.
            PidFile pid_file(path, [&] {
                if (c.opened) c.opened(++opens);
            });
            // Held means both that running_daemon finds this process's pid through the lock and
            // that the file at the path holds that pid. A lock on a file no longer at the path
            // fails this.
            outcome = running_daemon(paths) == getpid() && dir.read("d.pid") == pid ? "held by this daemon"
                                                                                    : "not held at the path";
            try {
                // A second PidFile in the same process must be refused. flock locks belong to an
                // open file description, so its own open conflicts with the first one's lock.
                PidFile second(path);
                outcome += ", a second one too";
            } catch (const std::runtime_error& error) {
                outcome += std::string(", a second refused: ") + error.what();
            }
            // Runs while the first PidFile is still alive. For "replaced while held", its
            // destructor then finds another file at the path and leaves "other\n" in place.
            if (c.while_held) c.while_held();
        } catch (const std::runtime_error& error) {
            // Refusals of the first PidFile: another daemon's lock, or giving up after
            // PID_FILE_TRIES opens that each found the file replaced.
            outcome = error.what();
        }
        // What the path holds after the PidFile is gone. "nothing" means its destructor removed
        // its own file.
        outcome += "; left: " + (std::filesystem::exists(path) ? dir.read("d.pid") : std::string("nothing"));
        EXPECT_EQ(outcome, c.expected);
        for (const int fd : held) close(fd);
        held.clear();
    }
}

}  // namespace
}  // namespace codmap_tool
