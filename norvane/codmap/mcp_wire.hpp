#pragma once
// Client of the per-repository code-index daemon: length-framed JSON-RPC 2.0 "tools/call"
// requests (one connection per request) to the endpoint derived from the repository root, and
// paged listings.

#include "norvane/codmap/protocol.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/value.hpp"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace norvane::codmap {

// ---- constants ----------------------------------------------------------------------------------

inline constexpr int DEFAULT_FILE_LIMIT = 200;
inline constexpr int DEFAULT_SYMBOL_LIMIT = 100;

inline constexpr const char* LOGGER_NAME = "norvane.core.mcp_wire";

// ---- errors -------------------------------------------------------------------------------------

// Base of every error the client itself throws; callers catch this one.
class MCPClientError : public support::Error {
public:
    using support::Error::Error;
};

// The daemon cannot be reached or does not answer in time.
class MCPConnectionError : public MCPClientError {
public:
    using MCPClientError::MCPClientError;
};

// The daemon answered with a JSON-RPC error or a failed tool result.
class MCPToolError : public MCPClientError {
public:
    using MCPClientError::MCPClientError;
};

// ---- client -------------------------------------------------------------------------------------

// One request per connection; no connection or event-loop state is kept between calls, so
// successive calls may run on different io_contexts. Not for use from several threads.
class MCPClient {
public:
    // Without `repo_root`, find_repo_root() is used. The endpoint is derived once, here.
    explicit MCPClient(std::optional<std::filesystem::path> repo_root = std::nullopt,
                       int file_limit = DEFAULT_FILE_LIMIT, int symbol_limit = DEFAULT_SYMBOL_LIMIT,
                       TransportTimeouts timeouts = {});

    const std::filesystem::path& repo_root() const { return repo_root_; }
    const std::string& socket_path() const { return socket_path_; }
    int file_limit() const { return file_limit_; }
    int symbol_limit() const { return symbol_limit_; }
    const TransportTimeouts& timeouts() const { return timeouts_; }

    // Sends a "tools/call" request and returns the tool's decoded JSON payload (an empty map
    // when the reply carries no text payload). A null or empty `params` sends an empty map.
    // Throws MCPConnectionError, MCPToolError ("MCP error: ...", "Tool error: ..."), and lets
    // other failures (early end of stream, undecodable reply or payload) pass unchanged.
    asio::awaitable<Value> call_tool(std::string tool_name, Value params = Value());

    // True when "index_status" answers with a map holding "status"; false on any MCPClientError.
    asio::awaitable<bool> is_daemon_running();

    // The "index_status" payload, unchanged.
    asio::awaitable<Value> get_index_status();

    // Every item of every "list_files" page (an array). `options` is an ordered map of further
    // arguments; its "limit" sets the page size (default file_limit()), the rest is passed on.
    asio::awaitable<Value> list_files_all(Value options = Value::object());

    // Every item of every "search_symbols" page for `query` ("%" is the wildcard).
    asio::awaitable<Value> search_symbols_all(std::string query, Value options = Value::object());

    // The id for the next request: 1, 2, 3, ...
    std::int64_t next_request_id() { return ++request_id_; }

    // Sends one request map over a fresh connection and returns the parsed reply.
    asio::awaitable<Value> send_request(Value request);

private:
    friend MCPClient make_client_for_endpoint(std::filesystem::path, std::string, TransportTimeouts);
    struct EndpointTag {};
    MCPClient(EndpointTag, std::filesystem::path repo_root, std::string endpoint, TransportTimeouts timeouts);

    asio::awaitable<Value> send_unix(const Value& request);
    asio::awaitable<Value> send_tcp(const Value& request);
    asio::awaitable<Value> paged(std::string tool, std::string items_key, std::string log_prefix, Value leading,
                                 Value options, int default_limit);

    std::filesystem::path repo_root_;
    std::string socket_path_;
    std::int64_t request_id_ = 0;
    int file_limit_;
    int symbol_limit_;
    TransportTimeouts timeouts_;
};

// Test seam: a client bound to an explicit endpoint (a socket path or "tcp://host:port").
MCPClient make_client_for_endpoint(std::filesystem::path repo_root, std::string endpoint,
                                   TransportTimeouts timeouts = {});

namespace mcp_wire::detail {

// The client's receive path: one reply frame read from a connected socket within `limit` for its
// header and again for its body. Throws IncompleteReadError when the peer closes first and
// MCPConnectionError (naming `endpoint`) on a time-out or any other failure.
asio::awaitable<FrameReader> read_reply(asio::local::stream_protocol::socket& socket, std::chrono::milliseconds limit,
                                        const std::string& endpoint);

// The body of a reply frame as a document; JSONDecodeError unless it is UTF-8 JSON text.
Value reply_document(std::string_view body);

// What call_tool answers for a daemon reply: the tool's payload parsed, or the failure the reply
// names (MCPToolError, or TypeError / KeyError / JSONDecodeError for a malformed reply).
Value tool_payload(Value reply);

// The user id of the process at the other end of a connected Unix-domain socket.
uid_t peer_uid(int socket_fd);

// Throws MCPConnectionError "... socket owned by another user" unless `peer` is `self`.
void check_peer_owner(uid_t peer, uid_t self, const std::string& endpoint);

// "Cannot connect to vantor-codmap daemon at <endpoint>: <system text>" or, for a time-out,
// "Connection to vantor-codmap daemon timed out at <endpoint>".
MCPConnectionError connection_error(const std::string& endpoint, const asio::error_code& ec);
MCPConnectionError timeout_error(const std::string& endpoint);

// The system text of an error: "[Errno N] description" for operating-system errors.
std::string system_error_text(const asio::error_code& ec);

}  // namespace mcp_wire::detail

}  // namespace norvane::codmap
