#include "codmap_daemon.hpp"

#include "codmap_tools.hpp"

#include "norvane/codmap/protocol.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/file_write.hpp"
#include "norvane/support/json_read.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>
#include <thread>

namespace codmap_tool {

namespace {

using stream = asio::local::stream_protocol;

// Room for a reply frame of a page of 100 symbols, so that it is not grown as it is written.
constexpr std::size_t REPLY_RESERVE = std::size_t{32} << 10;

Value rpc_error(const Value& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Value tool_result(const Value& id, const std::string& text, bool is_error) {
    Value result{{"content", Value::array({Value{{"type", "text"}, {"text", text}}})}};
    if (is_error) result["isError"] = true;
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The reply frame for one request body, appended to `frame`: the envelope and the tool's answer
// are written in one pass into the frame, whose length header is filled in at the end.
void write_reply_frame(std::string& frame, const Index& index, const std::filesystem::path& root,
                       std::string_view body) {
    const std::size_t start = frame.size();
    frame.append(norvane::codmap::HEADER_SIZE, '\0');
    const auto reply = [&](const Value& value) {
        frame += answer_text(value);
        norvane::codmap::patch_frame_length(frame, start);
    };
    Value request;
    try {
        request = norvane::support::parse_json(body);
    } catch (const norvane::support::JSONDecodeError&) {
        return reply(rpc_error(nullptr, -32700, "Parse error"));
    }
    if (!request.is_object()) return reply(rpc_error(nullptr, -32600, "Invalid Request"));
    const Value id = request.value("id", Value());
    if (request.value("method", Value()) != "tools/call") return reply(rpc_error(id, -32601, "Method not found"));
    const auto params = request.find("params");
    if (params == request.end() || !params->is_object() || !params->value("name", Value()).is_string())
        return reply(rpc_error(id, -32602, "Invalid params: a tool name is required"));
    const std::string& name = (*params)["name"].get_ref<const std::string&>();
    if (find_tool(name) == nullptr) return reply(rpc_error(id, -32602, "Unknown tool: " + name));
    static const Value no_arguments;
    const auto arguments_at = params->find("arguments");
    const Value& arguments = arguments_at == params->end() ? no_arguments : *arguments_at;
    const std::size_t envelope = frame.size();
    try {
        frame += R"({"jsonrpc":"2.0","id":)";
        frame += answer_text(id);
        frame += R"(,"result":{"content":[{"type":"text","text":")";
        EmbeddedJsonWriter out(frame);
        write_answer(out, index, root, name, arguments);
        frame += R"("}]}})";
        norvane::codmap::patch_frame_length(frame, start);
    } catch (const UsageError& error) {
        frame.resize(envelope);
        reply(tool_result(id, error.what(), true));
    } catch (const LookupError& error) {
        frame.resize(envelope);
        reply(tool_result(id, error.what(), true));
    }
}

// "<what>: <the text of errno>".
std::string failure(const std::string& what) { return what + ": " + norvane::support::errno_text(errno); }

// Unlinks `path` when it is a socket file of this user; true when nothing is left there.
bool remove_own_socket(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) return false;
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Sends what it can of `reply` from `sent` on without waiting; false when the peer is gone.
bool send_some(int fd, const std::string& reply, std::size_t& sent) {
    asio::error_code ec;
    while (sent < reply.size() && !ec) sent += norvane::codmap::send_now(fd, asio::buffer(reply) + sent, ec);
    return !ec || ec == asio::error::would_block;
}

}  // namespace

PidFile::PidFile(std::string path, const std::function<void()>& opened) : path_(std::move(path)) {
    for (int attempt = 0; attempt < PID_FILE_TRIES; ++attempt) {
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error(failure("cannot open " + path_));
        if (opened) opened();
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
            close(fd);
            throw std::runtime_error("refusing to use " + path_ + ": not a regular file of this user");
        }
        const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        // A file no longer at the path was removed or replaced meanwhile: its lock, held or not,
        // says nothing about the daemon of the path.
        if (!norvane::support::names_open_file(path_, fd)) {
            close(fd);
            continue;
        }
        if (!locked) {
            close(fd);
            throw std::runtime_error("another daemon holds " + path_);
        }
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
            const std::string message = failure("cannot write " + path_);
            close(fd);
            throw std::runtime_error(message);
        }
        fd_ = fd;
        return;
    }
    throw std::runtime_error("cannot lock " + path_ + ": it keeps being replaced");
}

PidFile::~PidFile() {
    // Still locked, so no other daemon can have taken the file at the path.
    if (norvane::support::names_open_file(path_, fd_)) unlink(path_.c_str());
    close(fd_);
}

std::string handle_request(const Index& index, const std::filesystem::path& root, std::string_view body) {
    std::string frame;
    write_reply_frame(frame, index, root, body);
    return frame.substr(norvane::codmap::HEADER_SIZE);
}

DaemonPaths daemon_paths(const std::filesystem::path& root) {
    DaemonPaths paths;
    paths.socket = norvane::codmap::daemon_endpoint(root);
    if (paths.socket.starts_with(norvane::codmap::TCP_ENDPOINT_PREFIX))
        throw std::runtime_error("the daemon serves Unix-domain sockets only, not " + paths.socket);
    paths.pid_file = paths.socket.substr(0, paths.socket.size() - std::string_view(".sock").size()) + ".pid";
    return paths;
}

// Pauses after a failed accept (out of descriptors or memory), doubling up to the longest.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_FIRST{10};
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_LONGEST{1000};

// How often connections are checked against their deadlines.
constexpr std::chrono::milliseconds SWEEP_INTERVAL{250};

struct Server::State {
    using clock = std::chrono::steady_clock;

    // A connection whose request or reply did not pass in one go, served as the peer goes on.
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io) {}
        stream::socket socket;
        clock::time_point first_byte;  // of the request, once it came
        clock::time_point deadline;    // closed by the sweeper from then on
    };

    State(const Index& index, std::filesystem::path root, ServerLimits limits)
        : index(index), root(std::move(root)), limits(limits) {}
    const Index& index;
    std::filesystem::path root;
    ServerLimits limits;
    std::string socket_path;
    asio::io_context io;
    stream::acceptor acceptor{io};
    asio::signal_set signals{io};
    // Cancelled whenever a connection ends, to wake an accept loop that waits for a free slot or
    // for descriptors.
    asio::steady_timer connection_ended{io};
    // The connections being served in the background, at most MAX_CONNECTIONS; the sweeper runs
    // while there are any.
    std::list<Connection> pending;
    asio::steady_timer sweeper{io};
    bool sweeping = false;

    // Waits until `deadline` at most, less when a connection ends meanwhile.
    asio::awaitable<void> wait_for_a_connection_to_end(clock::time_point deadline) {
        connection_ended.expires_at(deadline);
        co_await connection_ended.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

    // Accepts while connections are waiting, then waits for the listening socket to be readable.
    asio::awaitable<void> accept() {
        constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
        auto backoff = ACCEPT_BACKOFF_FIRST;
        while (acceptor.is_open()) {
            if (pending.size() >= MAX_CONNECTIONS) {
                co_await wait_for_a_connection_to_end(clock::time_point::max());
                continue;
            }
            const int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                backoff = ACCEPT_BACKOFF_FIRST;
                serve(fd);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const auto [ec] = co_await acceptor.async_wait(stream::acceptor::wait_read, as_tuple);
                if (ec == asio::error::operation_aborted) break;
                continue;
            }
            // Out of descriptors or memory: the pending connection stays in the backlog, and
            // retrying at once would spin.
            co_await wait_for_a_connection_to_end(clock::now() + backoff);
            backoff = std::min(backoff * 2, ACCEPT_BACKOFF_LONGEST);
        }
    }

    // Answers the connection at once when its request comes in one receive and its reply fits the
    // socket's buffer, which is the usual case; otherwise goes on with it in the background.
    void serve(int fd) {
        norvane::codmap::FrameReader request;
        std::string reply;
        std::size_t sent = 0;
        bool done = true;  // answered, or nothing to answer
        asio::error_code ec;
        try {
            const auto status = request.read_now(fd, ec);
            if (status == norvane::codmap::FrameReader::Status::waiting) {
                done = false;
            } else if (status == norvane::codmap::FrameReader::Status::complete) {
                write_reply(request, reply);
                done = !send_some(fd, reply, sent) || sent == reply.size();
            }
        } catch (const std::exception&) {
            done = true;
        }
        if (done) {
            close(fd);
            return;
        }
        auto connection = pending.emplace(pending.end(), io);
        connection->socket.assign(stream(), fd, ec);
        if (ec) {
            close(fd);
            pending.erase(connection);
            return;
        }
        const auto now = clock::now();
        connection->deadline = now + limits.idle;
        if (request.started()) begin_request(*connection, now);
        if (!reply.empty()) connection->deadline = connection->first_byte + limits.connection;
        asio::co_spawn(io, finish(connection, std::move(request), std::move(reply), sent), asio::detached);
        if (!sweeping) {
            sweeping = true;
            asio::co_spawn(io, sweep(), asio::detached);
        }
    }

    // From the request's first byte, the request has to be whole by its deadline.
    void begin_request(Connection& connection, clock::time_point now) const {
        connection.first_byte = now;
        connection.deadline = now + limits.request;
    }

    void write_reply(const norvane::codmap::FrameReader& request, std::string& reply) {
        reply.reserve(REPLY_RESERVE);
        write_reply_frame(reply, index, root, request.body());
    }

    // Reads the rest of the request, one receive per wait, then writes the rest of the reply; the
    // sweeper closes the socket when the connection outlives its deadline, however fast the peer
    // sends.
    asio::awaitable<void> finish(std::list<Connection>::iterator connection, norvane::codmap::FrameReader request,
                                 std::string reply, std::size_t sent) {
        using Status = norvane::codmap::FrameReader::Status;
        stream::socket& socket = connection->socket;
        try {
            if (reply.empty()) {
                for (;;) {
                    co_await socket.async_wait(stream::socket::wait_read, asio::use_awaitable);
                    const bool started = request.started();
                    asio::error_code ec;
                    const auto status = request.read_now(socket.native_handle(), ec);
                    if (status == Status::ended) throw std::runtime_error("the peer left");
                    if (!started && request.started()) begin_request(*connection, clock::now());
                    if (status == Status::complete) break;
                }
                // The reply has until the connection's limit.
                connection->deadline = connection->first_byte + limits.connection;
                write_reply(request, reply);
            }
            co_await asio::async_write(socket, asio::buffer(reply.data() + sent, reply.size() - sent),
                                       asio::use_awaitable);
        } catch (const std::exception&) {
            // The peer left, sent a short frame or ran out of time: nothing to answer.
        }
        asio::error_code ignored;
        socket.close(ignored);
        pending.erase(connection);
        connection_ended.cancel();
    }

    // Closes the connections past their deadlines, every SWEEP_INTERVAL while there are any.
    asio::awaitable<void> sweep() {
        while (!pending.empty()) {
            sweeper.expires_after(SWEEP_INTERVAL);
            const auto [ec] = co_await sweeper.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) break;
            const auto now = clock::now();
            for (Connection& connection : pending) {
                asio::error_code ignored;
                if (connection.deadline <= now) connection.socket.close(ignored);
            }
        }
        sweeping = false;
    }
};

Server::Server(const Index& index, std::filesystem::path root, const std::string& socket_path, ServerLimits limits)
    : state_(std::make_unique<State>(index, std::move(root), limits)) {
    if (!remove_own_socket(socket_path))
        throw std::runtime_error("refusing to replace " + socket_path + ": not a socket of this user");
    const mode_t previous = umask(0077);
    asio::error_code ec;
    state_->acceptor.open(stream(), ec);
    if (!ec) state_->acceptor.bind(stream::endpoint(socket_path), ec);
    umask(previous);
    if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) state_->acceptor.non_blocking(true, ec);  // accepted until none is left
    if (ec) {
        remove_own_socket(socket_path);
        throw std::runtime_error("cannot listen at " + socket_path + ": " + ec.message());
    }
    state_->socket_path = socket_path;
    asio::co_spawn(state_->io, state_->accept(), asio::detached);
}

Server::~Server() {
    asio::error_code ignored;
    state_->acceptor.close(ignored);
    remove_own_socket(state_->socket_path);
}

void Server::run() { state_->io.run(); }

void Server::stop() {
    asio::post(state_->io, [state = state_.get()] {
        asio::error_code ignored;
        state->acceptor.close(ignored);
        state->signals.cancel(ignored);
        state->io.stop();
    });
}

void Server::handle_signals() {
    state_->signals.add(SIGTERM);
    state_->signals.add(SIGINT);
    state_->signals.add(SIGHUP);
    state_->signals.async_wait([this](const asio::error_code& ec, int) {
        if (!ec) stop();
    });
}

std::optional<pid_t> running_daemon(const DaemonPaths& paths) {
    const int fd = open(paths.pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        const ssize_t got = read(fd, text, sizeof text - 1);
        const long value = got > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (value > 0) pid = static_cast<pid_t>(value);
    }
    close(fd);
    return pid;
}

namespace {

// Removes what a daemon that did not end cleanly left behind.
void remove_leftovers(const DaemonPaths& paths) {
    if (running_daemon(paths)) return;
    remove_own_socket(paths.socket);
    struct stat info {};
    if (lstat(paths.pid_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid())
        unlink(paths.pid_file.c_str());
}

bool wait_until_gone(const DaemonPaths& paths, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running_daemon(paths)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The daemon process itself: lock the pid file, listen, report readiness on `ready_fd`, serve.
int run_daemon(const Index& index, const std::filesystem::path& root, const DaemonPaths& paths, int ready_fd) {
    auto report = [&](const std::string& message) {
        if (ready_fd < 0) return;
        [[maybe_unused]] const ssize_t written = write(ready_fd, message.data(), message.size());
        close(ready_fd);
        ready_fd = -1;
    };
    try {
        PidFile pid_file(paths.pid_file);
        Server server(index, root, paths.socket);
        server.handle_signals();
        report("ready");
        server.run();
        return 0;
    } catch (const std::exception& error) {
        report(error.what());
        return 1;
    }
}

}  // namespace

int daemon_start(const std::filesystem::path& root, const std::filesystem::path& index_file, std::ostream& out,
                 std::ostream& err) {
    const DaemonPaths paths = daemon_paths(root);
    if (auto pid = running_daemon(paths)) {
        out << "vantor-codmap daemon already running (pid " << *pid << ", socket " << paths.socket << ")\n";
        return 0;
    }
    const Index index = Index::load(index_file);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(failure("cannot create a pipe"));
    out.flush();
    err.flush();
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(failure("cannot fork"));
    if (child == 0) {
        // Detach from the terminal and the caller's session; the grandchild is the daemon.
        close(ready[0]);
        setsid();
        const pid_t daemon = fork();
        if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
        // Keep nothing of the caller's but the readiness pipe (as fd 3): an inherited pipe would
        // keep whoever reads it waiting for as long as the daemon runs.
        const int null = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null, fd);
        if (ready[1] != 3) dup2(ready[1], 3);
        close_range(4, ~0U, 0);
        ready[1] = 3;
        if (chdir("/") != 0) _exit(1);
        signal(SIGPIPE, SIG_IGN);
        umask(0077);
        return run_daemon(index, root, paths, ready[1]);
    }
    close(ready[1]);
    int status = 0;
    waitpid(child, &status, 0);
    std::string message;
    char buffer[512];
    for (ssize_t got; (got = read(ready[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        message.append(buffer, static_cast<std::size_t>(got));
    }
    close(ready[0]);
    if (message != "ready") {
        err << "vantor-codmap: the daemon did not start: " << (message.empty() ? "it ended before listening" : message)
            << "\n";
        return 1;
    }
    const auto pid = running_daemon(paths);
    out << "vantor-codmap daemon started (pid " << (pid ? *pid : 0) << ", socket " << paths.socket << ")\n";
    return 0;
}

int daemon_stop(const std::filesystem::path& root, std::ostream& out, std::ostream& err) {
    const DaemonPaths paths = daemon_paths(root);
    const auto pid = running_daemon(paths);
    if (!pid) {
        remove_leftovers(paths);
        err << "vantor-codmap: no daemon running for " << root.string() << "\n";
        return 1;
    }
    kill(*pid, SIGTERM);
    if (!wait_until_gone(paths, STOP_WAIT)) {
        kill(*pid, SIGKILL);
        if (!wait_until_gone(paths, STOP_WAIT)) {
            err << "vantor-codmap: daemon (pid " << *pid << ") did not stop\n";
            return 1;
        }
    }
    remove_leftovers(paths);
    out << "vantor-codmap daemon stopped (pid " << *pid << ")\n";
    return 0;
}

int daemon_status(const std::filesystem::path& root, std::ostream& out) {
    const DaemonPaths paths = daemon_paths(root);
    if (auto pid = running_daemon(paths)) {
        out << "vantor-codmap daemon running (pid " << *pid << ", socket " << paths.socket << ")\n";
        return 0;
    }
    out << "vantor-codmap daemon not running\n";
    return 1;
}

}  // namespace codmap_tool
