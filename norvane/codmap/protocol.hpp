#pragma once
// What the daemon client and the daemon share: the endpoint a repository's daemon listens at
// (derived from the repository root and the user name), the length-prefixed frames both sides
// exchange, and the time limits of one exchange.

#include "norvane/support/errors.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

namespace norvane::codmap {

// ---- constants ----------------------------------------------------------------------------------

inline constexpr std::size_t HEADER_SIZE = 4;  // unsigned 32-bit body length, big-endian
// A body is read into at most this much space at first, then into space doubled as bytes arrive.
inline constexpr std::size_t BODY_RESERVE_LIMIT = std::size_t{256} << 10;

inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds READ_WRITE_TIMEOUT{30000};

inline constexpr std::string_view SOCKET_PATH_PREFIX = "/tmp/vantor-codmap-";
inline constexpr std::string_view TCP_ENDPOINT_PREFIX = "tcp://";
inline constexpr std::string_view TCP_SOCKET_ID_PREFIX = "vantor-codmap-";
inline constexpr int TCP_PORT_BASE = 30000;
inline constexpr int TCP_PORT_RANGE = 7000;
inline constexpr std::size_t SAFE_USER_MAX_CHARS = 32;

// Limits of one exchange: opening the connection, and each of writing the request, reading the
// reply header and reading the reply body.
struct TransportTimeouts {
    std::chrono::milliseconds connect = CONNECTION_TIMEOUT;
    std::chrono::milliseconds read_write = READ_WRITE_TIMEOUT;
};

// ---- errors -------------------------------------------------------------------------------------

// The peer closed the stream before a whole header or body arrived.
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

// Writes the length header of the frame that `frame` holds from `start` on: the HEADER_SIZE bytes
// at `start`, kept free by the writer, get the length of everything after them. Throws ValueError
// when that does not fit the 32-bit header.
void patch_frame_length(std::string& frame, std::size_t start = 0);

// The body length announced by a 4-byte header.
std::uint32_t frame_length(std::string_view header);

// Makes room in `body`, which holds `received` of `expected` bytes, for the next read and returns
// that room: min(expected, BODY_RESERVE_LIMIT) bytes at first, then twice as much each time it is
// full, never more than `expected`. A peer that announces more than it sends costs only about
// what it sent.
asio::mutable_buffer grow_body(std::string& body, std::size_t received, std::size_t expected);

// Turns the outcome of reading `expected` bytes into an exception: IncompleteReadError on an early
// end of stream, asio::system_error for any other failure; nothing when `ec` is clear.
void check_read(const asio::error_code& ec, std::size_t received, std::size_t expected);

// What the connected socket `fd` holds (receive_now) or takes (send_now) right now, without waiting
// and whatever the socket's blocking mode: the bytes moved, with `ec` clear; or 0 with `ec` set to
// would_block when nothing can move yet, eof when the peer has closed (receiving), or the system
// error. A send never raises SIGPIPE.
std::size_t receive_now(int fd, asio::mutable_buffer buffer, asio::error_code& ec);
std::size_t send_now(int fd, asio::const_buffer buffer, asio::error_code& ec);

// Reads one frame and returns its body. Throws as check_read.
template <class SyncReadStream>
std::string read_frame(SyncReadStream& stream) {
    char header[HEADER_SIZE];
    asio::error_code ec;
    const std::size_t got = asio::read(stream, asio::buffer(header), ec);
    check_read(ec, got, HEADER_SIZE);
    const std::size_t length = frame_length(std::string_view(header, HEADER_SIZE));
    std::string body;
    for (std::size_t received = 0; received < length;) {
        received += asio::read(stream, grow_body(body, received, length), ec);
        if (ec) body.resize(received);
        check_read(ec, received, length);
    }
    return body;
}

// Asynchronous read_frame, without time limits.
template <class AsyncReadStream>
asio::awaitable<std::string> async_read_frame(AsyncReadStream& stream) {
    constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    char header[HEADER_SIZE];
    auto [ec, got] = co_await asio::async_read(stream, asio::buffer(header), as_tuple);
    check_read(ec, got, HEADER_SIZE);
    const std::size_t length = frame_length(std::string_view(header, HEADER_SIZE));
    std::string body;
    for (std::size_t received = 0; received < length;) {
        std::tie(ec, got) = co_await asio::async_read(stream, grow_body(body, received, length), as_tuple);
        received += got;
        if (ec) body.resize(received);
        check_read(ec, received, length);
    }
    co_return body;
}

}  // namespace norvane::codmap
