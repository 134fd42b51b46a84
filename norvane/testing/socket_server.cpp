/*
 * A fake server that speaks frames with a 4-byte big-endian length prefix, over a Unix socket or
 * loopback TCP. An asio io_context on its own thread runs the accept coroutine, which spawns one
 * serve coroutine per connection. Each connection reads one frame, records it, and answers with
 * the next scripted behaviour or the handler's reply, then closes. The recorded frames, script,
 * handler and connection count are shared with the test thread under mutex_.
 */
#include "norvane/testing/socket_server.hpp"

#include "norvane/support/json_write.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace norvane::testing {

namespace fs = std::filesystem;
using Socket = asio::generic::stream_protocol::socket;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

std::string header_for(std::size_t length) {
    std::string header;
    // Big-endian: a length of 300 gives the bytes 00 00 01 2C; bits above 32 are dropped.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
    return header;
}

// Inverse of header_for over however many bytes the header holds.
std::uint32_t length_of(const std::string& header) {
    std::uint32_t length = 0;
    for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
    return length;
}

}  // namespace

// ---- behaviours ---------------------------------------------------------------------------------

SocketBehaviour SocketBehaviour::frame(const std::string& body) { return raw(header_for(body.size()) + body); }

SocketBehaviour SocketBehaviour::json(const Value& reply) { return frame(support::dump_wire(reply)); }

// A JSON-RPC reply with id 1 whose result.content holds one text item, the payload serialised as
// JSON text.
SocketBehaviour SocketBehaviour::tool_result(const Value& payload) {
    Value item = Value::object();
    item["type"] = "text";
    item["text"] = support::dump_wire(payload);
    Value reply = Value::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = 1;
    reply["result"] = Value::object();
    reply["result"]["content"] = Value::array({item});
    return json(reply);
}

SocketBehaviour SocketBehaviour::raw(std::string bytes) {
    SocketBehaviour behaviour;
    behaviour.bytes_ = std::move(bytes);
    return behaviour;
}

// Sends only the first `count` bytes of the framed body, then closes; a count of 2 cuts the header
// in half.
SocketBehaviour SocketBehaviour::close_after(const std::string& body, std::size_t count) {
    return raw((header_for(body.size()) + body).substr(0, count));
}

// A header announcing `length` bytes, with no body after it.
SocketBehaviour SocketBehaviour::huge_length(std::uint32_t length) { return raw(header_for(length)); }

// Holds no bytes, so serve never replies and waits for the peer to close.
SocketBehaviour SocketBehaviour::never_answer() { return SocketBehaviour(); }

// ---- server -------------------------------------------------------------------------------------

struct Session {
    static asio::awaitable<void> accept_loop(SocketServer& server) {
        for (;;) {
            // Ends on any accept error, including when the io_context is stopped.
            auto [ec, socket] = co_await server.acceptor_.async_accept(as_tuple);
            if (ec) co_return;
            {
                std::lock_guard lock(server.mutex_);
                // Counted on accept, before any frame is read.
                ++server.connections_;
            }
            asio::co_spawn(server.io_, serve(server, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(SocketServer& server, Socket socket) {
        std::string received;
        auto [ec, got] =
            co_await asio::async_read(socket, asio::dynamic_buffer(received, 4), asio::transfer_exactly(4), as_tuple);
        if (!ec) {
            const std::size_t length = length_of(received);
            std::tie(ec, got) = co_await asio::async_read(socket, asio::dynamic_buffer(received, 4 + length),
                                                          asio::transfer_exactly(length), as_tuple);
        }
        {
            std::lock_guard lock(server.mutex_);
            // Recorded even when a read failed, so a truncated frame still shows up in frames().
            server.frames_.push_back(received);
        }
        if (ec) co_return;

        const SocketBehaviour behaviour = server.next_behaviour(received.substr(4));
        // Without bytes to send, the connection is drained one byte at a time until the peer
        // closes or an error occurs.
        if (!behaviour.bytes()) {
            char byte;
            for (;;) {
                auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), as_tuple);
                if (read_ec) co_return;
            }
        }
        // The write result is ignored; the socket is closed either way.
        co_await asio::async_write(socket, asio::buffer(*behaviour.bytes()), as_tuple);
        asio::error_code ignored;
        socket.close(ignored);
    }
};

SocketServer::SocketServer(fs::path path) : acceptor_(io_), path_(std::move(path)) {
    std::error_code ignored;
    // bind fails on an existing path, so a stale socket file is removed first.
    fs::remove(*path_, ignored);
    const asio::generic::stream_protocol::endpoint endpoint(asio::local::stream_protocol::endpoint(path_->string()));
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    start();
}

SocketServer::SocketServer(TcpTag) : acceptor_(io_) {
    const asio::generic::stream_protocol::endpoint endpoint(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    start();
}

std::unique_ptr<SocketServer> SocketServer::tcp() { return std::unique_ptr<SocketServer>(new SocketServer(TcpTag{})); }

void SocketServer::start() {
    // The accept loop is spawned before run(), so the io_context has work and does not return at
    // once.
    asio::co_spawn(io_, Session::accept_loop(*this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

SocketServer::~SocketServer() {
    // The thread is joined before the socket file is removed.
    io_.stop();
    thread_.join();
    if (path_) {
        std::error_code ignored;
        fs::remove(*path_, ignored);
    }
}

std::string SocketServer::endpoint() const {
    if (path_) return path_->string();
    const auto local = acceptor_.local_endpoint();
    sockaddr_in address{};
    // Only the TCP constructor reaches this point, so the endpoint holds a sockaddr_in.
    std::memcpy(&address, local.data(), sizeof address);
    return "tcp://localhost:" + std::to_string(ntohs(address.sin_port));
}

void SocketServer::push(SocketBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(behaviour));
}

void SocketServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Scripted behaviours are used first, in push order; after that the handler, copied under the lock
// and called after it is released; with neither, an empty reply.
SocketBehaviour SocketServer::next_behaviour(const std::string& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
            SocketBehaviour next = std::move(script_.front());
            script_.pop_front();
            return next;
        }
        handler = handler_;
    }
    return handler ? handler(request) : SocketBehaviour::raw("");
}

std::vector<std::string> SocketServer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::string> SocketServer::requests() const {
    std::vector<std::string> bodies;
    // A frame of four bytes or fewer yields an empty body.
    for (const auto& frame : frames()) bodies.push_back(frame.size() > 4 ? frame.substr(4) : std::string());
    return bodies;
}

std::vector<Value> SocketServer::request_values() const {
    std::vector<Value> values;
    // With exceptions off, a body that is not valid JSON parses to a discarded value.
    for (const auto& body : requests()) values.push_back(Value::parse(body, nullptr, false));
    return values;
}

std::size_t SocketServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Leaves a bound Unix socket file with no listener behind it, so a connect to the path is refused.
void make_refusing_socket(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path and its terminating null must fit in sun_path.
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is saved before close(), which may overwrite it.
    const int bind_errno = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(bind_errno, std::system_category(), "bind " + text);
}

}  // namespace norvane::testing
