#pragma once
// The per-project daemon: serves the index over a Unix-domain socket, one length-framed
// JSON-RPC 2.0 "tools/call" request per connection, answered with an MCP tool result. It runs in
// the background, holds a locked pid file beside its socket, and is started, stopped and asked
// about by the command line.

#include "codmap_index.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace codmap_tool {

// A connection that has sent nothing by then is closed.
inline constexpr std::chrono::seconds IDLE_LIMIT{3};
// A request that is not whole by then, counted from its first byte, is dropped: a peer whose bytes
// trickle in holds a connection no longer than this.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{5};
// A connection that has not delivered its request and taken its reply by then, counted from the
// request's first byte, is dropped.
inline constexpr std::chrono::seconds CONNECTION_LIMIT{30};
// Connections served at once; more wait in the listen backlog.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// How long `stop` waits for the daemon to end after asking it to, and again after killing it.
inline constexpr std::chrono::seconds STOP_WAIT{10};

// The reply frame body for one request frame body. Never throws: malformed requests get a
// JSON-RPC error, failed tool calls a tool result marked "isError".
std::string handle_request(const Index& index, const std::filesystem::path& root, std::string_view body);

struct DaemonPaths {
    std::string socket;    // the endpoint the client derives for the project
    std::string pid_file;  // the socket path with ".pid" in place of ".sock"
};
DaemonPaths daemon_paths(const std::filesystem::path& root);

// The time limits of a Server's connections.
struct ServerLimits {
    std::chrono::milliseconds idle = IDLE_LIMIT;
    std::chrono::milliseconds request = REQUEST_DEADLINE;
    std::chrono::milliseconds connection = CONNECTION_LIMIT;
};

// Serves `index` on `socket_path` (owner-only access) until stop(). Binding replaces a socket
// file left behind by this user; any other file at the path is refused.
class Server {
public:
    Server(const Index& index, std::filesystem::path root, const std::string& socket_path, ServerLimits limits = {});
    ~Server();  // removes the socket file
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void run();   // blocks until stop() or, with handle_signals, SIGTERM/SIGINT/SIGHUP
    void stop();  // may be called from any thread
    void handle_signals();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens of a pid file that keeps being replaced, before PidFile gives up.
inline constexpr int PID_FILE_TRIES = 5;

// The daemon's pid file, opened without following links and locked for the daemon's life; the
// lock is what tells a running daemon (running_daemon). Throws std::runtime_error when another
// daemon holds it or it is not a regular file of this user. A file that stops being the one at
// the path while it is being locked (removed or replaced by a daemon that ends or starts) is let
// go and the path opened again. `opened` runs after each open, before the lock (for tests).
class PidFile {
public:
    explicit PidFile(std::string path, const std::function<void()>& opened = {});
    ~PidFile();  // removes the file, when the path still names it
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

// The pid of the running daemon of the project, from its locked pid file; nullopt when none.
std::optional<pid_t> running_daemon(const DaemonPaths& paths);

// The three commands; each returns the process exit status (0 success, 1 failure).
int daemon_start(const std::filesystem::path& root, const std::filesystem::path& index_file, std::ostream& out,
                 std::ostream& err);
int daemon_stop(const std::filesystem::path& root, std::ostream& out, std::ostream& err);
int daemon_status(const std::filesystem::path& root, std::ostream& out);

}  // namespace codmap_tool
