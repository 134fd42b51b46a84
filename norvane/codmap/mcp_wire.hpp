#pragma once
// Client of the per-repository code-index daemon: endpoint derivation, length-framed JSON-RPC 2.0
// "tools/call" requests (one connection per request) and paged listings.
//
// The endpoint and frame helpers are public so that the daemon side derives the very same
// endpoint and speaks the very same framing.

#include "norvane/support/errors.hpp"
#include "norvane/support/value.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

namespace norvane::codmap {

// ---- constants ----------------------------------------------------------------------------------

inline constexpr std::size_t HEADER_SIZE = 4;  // unsigned 32-bit body length, big-endian
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds READ_WRITE_TIMEOUT{30000};
inline constexpr int DEFAULT_FILE_LIMIT = 200;
inline constexpr int DEFAULT_SYMBOL_LIMIT = 100;

inline constexpr std::string_view SOCKET_PATH_PREFIX = "/tmp/vantor-codmap-";
inline constexpr std::string_view TCP_ENDPOINT_PREFIX = "tcp://";
inline constexpr std::string_view TCP_SOCKET_ID_PREFIX = "vantor-codmap-";
inline constexpr int TCP_PORT_BASE = 30000;
inline constexpr int TCP_PORT_RANGE = 7000;
inline constexpr std::size_t SAFE_USER_MAX_CHARS = 32;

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

// The peer closed the stream before a whole header or body arrived. Not an MCPClientError.
class IncompleteReadError : public support::Error {
public:
    IncompleteReadError(std::size_t received, std::size_t expected);
    std::size_t received() const { return received_; }
    std::size_t expected() const { return expected_; }

private:
    std::size_t received_;
    std::size_t expected_;
};

// ---- endpoint derivation ------------------------------------------------------------------------

// The nearest folder at or above the working directory holding ".git" (the file-system root is
// never tested), else the working directory.
std::filesystem::path find_repo_root();

// `repo_root` made absolute, symbolic links followed as far as the path exists, "." and ".."
// removed, no trailing separator. A path that does not exist is accepted.
std::string canonical_repo_path(const std::filesystem::path& repo_root);

// First 16 lower-case hex digits of the SHA-256 digest of `text`.
std::string short_digest(std::string_view text);

// short_digest(canonical_repo_path(repo_root)).
std::string repo_hash(const std::filesystem::path& repo_root);

// USER when set (even empty), else USERNAME when set (even empty), else "default".
std::string socket_user();

// `user` with each of / \ : * ? " < > | . and every Unicode white-space character replaced by "_",
// then cut to its first 32 characters.
std::string safe_user(std::string_view user);

// "/tmp/vantor-codmap-" + safe_user(user) + "-" + hash + ".sock".
std::string unix_socket_path(std::string_view hash, std::string_view user);

// 30000 + ((first * 256 + second) mod 7000): the port for digest bytes `first`, `second`.
int tcp_port_for_digest(std::uint8_t first, std::uint8_t second);

// The port for a repository hash: digest of "vantor-codmap-" + hash, through tcp_port_for_digest.
int tcp_port(std::string_view hash);

// "tcp://localhost:" + tcp_port(hash).
std::string tcp_endpoint(std::string_view hash);

// The endpoint the daemon of `repo_root` listens at: the TCP form on Windows, the socket file
// (with the user from socket_user()) elsewhere.
std::string daemon_endpoint(const std::filesystem::path& repo_root);

// ---- framing ------------------------------------------------------------------------------------

// The 4-byte big-endian length header followed by `body`. Throws ValueError when the body does
// not fit the 32-bit header.
std::string pack_frame(std::string_view body);

// The body length announced by a 4-byte header.
std::uint32_t frame_length(std::string_view header);

// Turns the outcome of reading `expected` bytes into an exception: IncompleteReadError on an early
// end of stream, asio::system_error for any other failure; nothing when `ec` is clear.
void check_read(const asio::error_code& ec, std::size_t received, std::size_t expected);

// Reads one frame and returns its body. The body is collected as it arrives, so a header that
// announces more than the peer sends costs only what was sent. Throws as check_read.
template <class SyncReadStream>
std::string read_frame(SyncReadStream& stream) {
    std::string header;
    asio::error_code ec;
    std::size_t got =
        asio::read(stream, asio::dynamic_buffer(header, HEADER_SIZE), asio::transfer_exactly(HEADER_SIZE), ec);
    check_read(ec, got, HEADER_SIZE);
    const std::size_t length = frame_length(header);
    std::string body;
    got = asio::read(stream, asio::dynamic_buffer(body, length), asio::transfer_exactly(length), ec);
    check_read(ec, got, length);
    return body;
}

// Asynchronous read_frame, without time limits.
template <class AsyncReadStream>
asio::awaitable<std::string> async_read_frame(AsyncReadStream& stream) {
    std::string header;
    auto [ec, got] = co_await asio::async_read(stream, asio::dynamic_buffer(header, HEADER_SIZE),
                                               asio::transfer_exactly(HEADER_SIZE),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    check_read(ec, got, HEADER_SIZE);
    const std::size_t length = frame_length(header);
    std::string body;
    std::tie(ec, got) =
        co_await asio::async_read(stream, asio::dynamic_buffer(body, length), asio::transfer_exactly(length),
                                  asio::experimental::as_tuple(asio::use_awaitable));
    check_read(ec, got, length);
    co_return body;
}

// ---- client -------------------------------------------------------------------------------------

// One request per connection; no connection or event-loop state is kept between calls, so
// successive calls may run on different io_contexts. Not for use from several threads.
class MCPClient {
public:
    // Without `repo_root`, find_repo_root() is used. The endpoint is derived once, here.
    explicit MCPClient(std::optional<std::filesystem::path> repo_root = std::nullopt,
                       int file_limit = DEFAULT_FILE_LIMIT, int symbol_limit = DEFAULT_SYMBOL_LIMIT);

    const std::filesystem::path& repo_root() const { return repo_root_; }
    const std::string& socket_path() const { return socket_path_; }
    int file_limit() const { return file_limit_; }
    int symbol_limit() const { return symbol_limit_; }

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
    friend MCPClient make_client_for_endpoint(std::filesystem::path, std::string);
    struct EndpointTag {};
    MCPClient(EndpointTag, std::filesystem::path repo_root, std::string endpoint);

    asio::awaitable<Value> send_unix(const Value& request);
    asio::awaitable<Value> send_tcp(const Value& request);
    asio::awaitable<Value> paged(std::string tool, std::string items_key, std::string log_prefix, Value leading,
                                 Value options, int default_limit);

    std::filesystem::path repo_root_;
    std::string socket_path_;
    std::int64_t request_id_ = 0;
    int file_limit_;
    int symbol_limit_;
};

// Test seam: a client bound to an explicit endpoint (a socket path or "tcp://host:port").
MCPClient make_client_for_endpoint(std::filesystem::path repo_root, std::string endpoint);

namespace mcp_wire::detail {

// Time limits of the transport; tests shorten them with ScopedTimeouts.
struct Timeouts {
    std::chrono::milliseconds connect = CONNECTION_TIMEOUT;
    std::chrono::milliseconds read_write = READ_WRITE_TIMEOUT;
};
const Timeouts& timeouts();

class ScopedTimeouts {
public:
    explicit ScopedTimeouts(Timeouts shortened);
    ~ScopedTimeouts();
    ScopedTimeouts(const ScopedTimeouts&) = delete;
    ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

private:
    Timeouts previous_;
};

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
