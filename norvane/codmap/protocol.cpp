/*
 * Derives the endpoint a repository's daemon listens at and moves length-prefixed frames through
 * single non-blocking socket calls. For the endpoint, the repository root is made canonical and
 * hashed to 16 hex digits, then placed in a Unix socket file name together with a sanitized user
 * name, or on Windows turned into a localhost TCP port through a second digest. A frame is a
 * 4-byte big-endian length followed by the body. Writers reserve the header and fill it with
 * patch_frame_length. FrameReader collects one frame, either through room() and advance() or
 * through read_now, which calls receive_now.
 */
#include "norvane/codmap/protocol.hpp"

#include "norvane/support/unicode.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace norvane::codmap {

namespace fs = std::filesystem;

namespace {

std::array<unsigned char, 32> sha256(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    // The size check makes sure all 32 bytes were written before any of them are hex-encoded.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size())
        throw support::Error("SHA-256 digest failed");
    return digest;
}

bool replaced_in_user(char32_t cp) {
    switch (cp) {
        // Each of these characters becomes '_', so the user part stays inside one file-name
        // component of the socket path.
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case '.':
            return true;
        default:
            return support::is_unicode_space(cp);
    }
}

// File-system failures while locating or resolving the repository root.
[[noreturn]] void rethrow_fs(const fs::filesystem_error& error) {
    // A missing path becomes FileNotFoundError; every other file-system error becomes OSError.
    if (error.code() == std::errc::no_such_file_or_directory) throw support::FileNotFoundError(error.what());
    throw support::OSError(error.what());
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------------

IncompleteReadError::IncompleteReadError(std::size_t received, std::size_t expected)
    : support::Error(fmt::format("Unexpected end of stream: {} bytes read of {} expected", received, expected)),
      received_(received),
      expected_(expected) {}

// ---- endpoint derivation ------------------------------------------------------------------------

fs::path find_repo_root() {
    try {
        const fs::path cwd = fs::current_path();
        // The loop stops where parent_path() returns the path itself, so "/" is never tested.
        // Errors from exists() go into ec and count as absent, so the walk goes on upward.
        for (fs::path current = cwd; current != current.parent_path(); current = current.parent_path()) {
            std::error_code ec;
            if (fs::exists(current / ".git", ec)) return current;
        }
        return fs::current_path();
    } catch (const fs::filesystem_error& error) {
        rethrow_fs(error);
    }
}

std::string canonical_repo_path(const fs::path& repo_root) {
    try {
        // An empty root means the working directory. weakly_canonical resolves the part of the
        // path that exists and keeps the rest as written.
        std::string text = fs::weakly_canonical(fs::absolute(repo_root.empty() ? fs::path(".") : repo_root)).string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    } catch (const fs::filesystem_error& error) {
        rethrow_fs(error);
    }
}

std::string short_digest(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto digest = sha256(text);
    std::string out;
    // Only the first 8 of the 32 digest bytes are encoded; byte 0x3f gives "3" from its high
    // nibble and "f" from its low one.
    for (std::size_t i = 0; i < 8; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

std::string repo_hash(const fs::path& repo_root) { return short_digest(canonical_repo_path(repo_root)); }

std::string socket_user() {
    if (const char* user = std::getenv("USER")) return user;
    if (const char* user = std::getenv("USERNAME")) return user;
    return "default";
}

std::string safe_user(std::string_view user) {
    // Each undecodable byte counts as one character and is kept as it is.
    std::string out;
    std::size_t pos = 0;
    // The limit counts decoded characters, not bytes, so the result can exceed 32 bytes when kept
    // characters are multi-byte.
    for (std::size_t chars = 0; pos < user.size() && chars < SAFE_USER_MAX_CHARS; ++chars) {
        char32_t cp;
        const std::size_t used = support::decode_utf8(user, pos, cp);
        if (replaced_in_user(cp))
            out += '_';
        else
            out.append(user, pos, used);
        pos += used;
    }
    return out;
}

std::string unix_socket_path(std::string_view hash, std::string_view user) {
    return fmt::format("{}{}-{}.sock", SOCKET_PATH_PREFIX, safe_user(user), hash);
}

int tcp_port_for_digest(std::uint8_t first, std::uint8_t second) {
    // The bytes are promoted to int. For example, 0x12 and 0x34 give 18*256+52 = 4660, which stays
    // 4660 mod 7000, so the port is 34660. Ports span 30000 to 36999.
    return TCP_PORT_BASE + (first * 256 + second) % TCP_PORT_RANGE;
}

int tcp_port(std::string_view hash) {
    const auto digest = sha256(std::string(TCP_SOCKET_ID_PREFIX) + std::string(hash));
    return tcp_port_for_digest(digest[0], digest[1]);
}

std::string tcp_endpoint(std::string_view hash) { return fmt::format("tcp://localhost:{}", tcp_port(hash)); }

std::string daemon_endpoint(const fs::path& repo_root) {
    const std::string hash = repo_hash(repo_root);
#ifdef _WIN32
    return tcp_endpoint(hash);
#else
    return unix_socket_path(hash, socket_user());
#endif
}

// ---- framing ------------------------------------------------------------------------------------

std::string pack_frame(std::string_view body) {
    std::string frame;
    frame.reserve(HEADER_SIZE + body.size());
    // The zero-filled header space is overwritten by patch_frame_length once the body is in place.
    frame.resize(HEADER_SIZE);
    frame += body;
    patch_frame_length(frame);
    return frame;
}

void patch_frame_length(std::string& frame, std::size_t start) {
    // The frame must already hold at least start + HEADER_SIZE bytes, or this subtraction wraps.
    const std::size_t size = frame.size() - start - HEADER_SIZE;
    if (size > 0xFFFFFFFFu)
        throw support::ValueError(fmt::format("Frame body of {} bytes exceeds the 4-byte length header", size));
    for (std::size_t i = 0; i < HEADER_SIZE; ++i)
        frame[start + i] = static_cast<char>((size >> (8 * (HEADER_SIZE - 1 - i))) & 0xFF);
}

std::uint32_t frame_length(std::string_view header) {
    if (header.size() != HEADER_SIZE)
        throw support::ValueError(fmt::format("Frame header must be {} bytes, got {}", HEADER_SIZE, header.size()));
    std::uint32_t size = 0;
    // Reverses patch_frame_length: 00 00 01 2C reads back as 300.
    for (const char byte : header) size = (size << 8) | static_cast<unsigned char>(byte);
    return size;
}

namespace {

asio::error_code last_socket_error() {
    // EAGAIN and EWOULDBLOCK may be distinct values; both become would_block.
    return errno == EAGAIN || errno == EWOULDBLOCK ? asio::error_code(asio::error::would_block)
                                                   : asio::error_code(errno, asio::error::get_system_category());
}

}  // namespace

std::size_t receive_now(int fd, asio::mutable_buffer buffer, asio::error_code& ec) {
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket.
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            ec = {};
            return static_cast<std::size_t>(got);
        }
        // On a stream, 0 means an orderly close. A zero-length buffer would also return 0, which
        // read_now avoids by checking complete() before it receives.
        if (got == 0) {
            ec = asio::error::eof;
            return 0;
        }
        // A call interrupted by a signal is retried.
        if (errno == EINTR) continue;
        ec = last_socket_error();
        return 0;
    }
}

std::size_t send_now(int fd, asio::const_buffer buffer, asio::error_code& ec) {
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error. The count sent may be short, and
        // the caller must send the rest.
        const ssize_t sent = ::send(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            ec = {};
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) continue;
        ec = last_socket_error();
        return 0;
    }
}

// ---- frame reader -------------------------------------------------------------------------------

asio::mutable_buffer FrameReader::room() {
    // The first buffer holds at least the header, even when first_read_ is smaller.
    if (!data_) grow(std::max(first_read_, HEADER_SIZE));
    if (!has_header()) return asio::buffer(data_.get() + received_, size_ - received_);
    const std::size_t total = HEADER_SIZE + length();
    if (received_ >= total) return {};
    // Growth doubles up to the frame's size. With a 4096-byte first read and a header announcing
    // 1,000,000 bytes, the buffer becomes 8192, 16384 and so on, capped at 1,000,004.
    if (received_ == size_) grow(std::min(total, 2 * received_));
    // Once the header is known, the space offered never reaches past the frame's end.
    return asio::buffer(data_.get() + received_, std::min(size_, total) - received_);
}

void FrameReader::grow(std::size_t size) {
    auto larger = std::make_unique_for_overwrite<char[]>(size);
    if (received_ > 0) std::memcpy(larger.get(), data_.get(), received_);
    data_ = std::move(larger);
    size_ = size;
}

bool FrameReader::advance(std::size_t count) {
    // Nothing checks count against the space lent by room(); the caller must keep within it.
    received_ += count;
    return complete();
}

FrameReader::Status FrameReader::read_now(int fd, asio::error_code& ec) {
    ec = {};
    if (complete()) return Status::complete;
    // room() is not empty here, because the frame is not complete.
    received_ += receive_now(fd, room(), ec);
    if (complete()) return Status::complete;
    return !ec || ec == asio::error::would_block ? Status::waiting : Status::ended;
}

IncompleteReadError FrameReader::incomplete() const {
    if (!has_header()) return IncompleteReadError(received_, HEADER_SIZE);
    // Once the header has arrived, only body bytes are counted against the announced length.
    return IncompleteReadError(received_ - HEADER_SIZE, length());
}

}  // namespace norvane::codmap
