#pragma once
// What the daemon client and the daemon share: the endpoint a repository's daemon listens at
// (derived from the repository root and the user name), the length-prefixed frames both sides
// exchange, and the time limits of one exchange.

#include "norvane/support/errors.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvane::codmap {

// ---- constants ----------------------------------------------------------------------------------

inline constexpr std::size_t HEADER_SIZE = 4;  // unsigned 32-bit body length, big-endian
// Space for the first read of a frame (FrameReader), enough for its header and a usual body: a
// request to the daemon, or a reply to the client (a page of a listing).
inline constexpr std::size_t REQUEST_FIRST_READ = 4096;
inline constexpr std::size_t REPLY_FIRST_READ = std::size_t{64} << 10;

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

// What the connected socket `fd` holds (receive_now) or takes (send_now) right now, without waiting
// and whatever the socket's blocking mode: the bytes moved, with `ec` clear; or 0 with `ec` set to
// would_block when nothing can move yet, eof when the peer has closed (receiving), or the system
// error. A send never raises SIGPIPE.
std::size_t receive_now(int fd, asio::mutable_buffer buffer, asio::error_code& ec);
std::size_t send_now(int fd, asio::const_buffer buffer, asio::error_code& ec);

// One frame taken in as its bytes arrive, from any source: room() lends the space for the next
// bytes and advance() counts those that came. The first read takes up to `first_read` bytes, so
// that the header and a usual body come in one call; bytes that come in it after the frame's end
// are ignored. Once the header is known, the space never exceeds what the frame needs and, each
// time it is full, grows to twice what has arrived: a peer that announces more than it sends
// costs about what it sent.
class FrameReader {
public:
    enum class Status { waiting, complete, ended };

    explicit FrameReader(std::size_t first_read = REQUEST_FIRST_READ) : first_read_(first_read) {}

    // Space for the next bytes; empty once the frame is whole.
    asio::mutable_buffer room();
    // Counts `count` bytes written into the last room(); true once the frame is whole.
    bool advance(std::size_t count);

    // One receive (receive_now) of what the connected socket `fd` holds right now, so that a
    // caller can look at its deadline between receives, however fast the peer sends: `complete`
    // once the frame is whole (`ec` clear), `waiting` when more is needed (`ec` clear when bytes
    // came, and more may be there already; would_block when nothing was there), `ended` when the
    // peer closed first (`ec` eof) or the read failed (`ec` the system error).
    Status read_now(int fd, asio::error_code& ec);

    bool started() const { return received_ > 0; }
    bool has_header() const { return received_ >= HEADER_SIZE; }
    bool complete() const { return has_header() && received_ - HEADER_SIZE >= length(); }

    // The frame's body; only once complete().
    std::string_view body() const { return std::string_view(data_.get() + HEADER_SIZE, length()); }

    // The failure of a stream that ends now: how many bytes of the header, or of the body once
    // the header is known, arrived of how many expected.
    IncompleteReadError incomplete() const;

private:
    std::size_t length() const { return frame_length(std::string_view(data_.get(), HEADER_SIZE)); }
    void grow(std::size_t size);

    std::unique_ptr<char[]> data_;  // the header, then the body; what has not arrived is not set
    std::size_t size_ = 0;
    std::size_t received_ = 0;
    std::size_t first_read_;
};

}  // namespace norvane::codmap
