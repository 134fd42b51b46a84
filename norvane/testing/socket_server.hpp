#pragma once
// A scripted stream-socket server for daemon tests. It listens on a Unix-domain socket file (or on
// a TCP port of 127.0.0.1), serves each connection on its own thread's io_context, and records
// what it received. On each connection it first reads one length-framed request (4-byte
// big-endian length, then the body), then acts out the next scripted behaviour.

#include "norvane/support/value.hpp"

#include <asio/basic_socket_acceptor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvane::testing {

// What the server does on one connection after reading the request.
class SocketBehaviour {
public:
    // One frame holding `body`, then close.
    static SocketBehaviour frame(const std::string& body);
    // One frame holding `reply` in one-line JSON, then close.
    static SocketBehaviour json(const Value& reply);
    // A successful tool result whose text payload is `payload` in JSON.
    static SocketBehaviour tool_result(const Value& payload);
    // Exactly these bytes, then close.
    static SocketBehaviour raw(std::string bytes);
    // The first `count` bytes of a frame holding `body`, then close.
    static SocketBehaviour close_after(const std::string& body, std::size_t count);
    // A header announcing `length` bytes, then close.
    static SocketBehaviour huge_length(std::uint32_t length = 0xFFFFFFFFu);
    // Nothing; the connection stays open until the client closes it or the server stops.
    static SocketBehaviour never_answer();

    const std::optional<std::string>& bytes() const { return bytes_; }

private:
    std::optional<std::string> bytes_;  // nullopt: never answer
};

class SocketServer {
public:
    // Decides the behaviour for a request body when the script is used up.
    using Handler = std::function<SocketBehaviour(const std::string& request)>;

    // Listens on the socket file `path` (an existing file there is replaced).
    explicit SocketServer(std::filesystem::path path);
    // Listens on an ephemeral TCP port of 127.0.0.1.
    static std::unique_ptr<SocketServer> tcp();
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // The socket file path, or "tcp://localhost:<port>".
    std::string endpoint() const;

    // Behaviours for the next connections, in order. When they run out, the handler decides;
    // without one the connection is closed without an answer.
    void push(SocketBehaviour behaviour);
    void set_handler(Handler handler);

    // Request bodies received so far, one per connection, in order of arrival.
    std::vector<std::string> requests() const;
    // The same requests with their headers, byte for byte as received.
    std::vector<std::string> frames() const;
    // Request bodies parsed as JSON.
    std::vector<Value> request_values() const;
    std::size_t connections() const;

private:
    struct TcpTag {};
    explicit SocketServer(TcpTag);
    void start();
    SocketBehaviour next_behaviour(const std::string& request);

    asio::io_context io_;
    asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor_;
    std::optional<std::filesystem::path> path_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::deque<SocketBehaviour> script_;
    Handler handler_;
    std::vector<std::string> frames_;
    std::size_t connections_ = 0;

    friend struct Session;
};

// Leaves a socket file at `path` that nothing listens on: connecting to it is refused.
void make_refusing_socket(const std::filesystem::path& path);

}  // namespace norvane::testing
