/*
 * Client side of a request and reply exchange with a local daemon, over a Unix socket path or a
 * TCP port on localhost. A tool call becomes a JSON-RPC "tools/call" request, which is framed with
 * pack_frame, written within a deadline and answered by one framed reply. That reply is read with
 * separate limits for header and body, parsed as JSON, and unwrapped by tool_payload down to the
 * JSON held in the text of its first content item. Listings repeat tool calls with a growing
 * offset and join the pages. Transport failures and timeouts all become MCPConnectionError through
 * raise_transport, and on Unix sockets the peer's user id is checked before any request is sent.
 */
#include "norvane/codmap/mcp_wire.hpp"

#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"
#include "norvane/support/log.hpp"
#include "norvane/support/unicode.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace norvane::codmap {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Marked maybe_unused because only the branch without local socket support refers to it.
[[maybe_unused]] constexpr std::string_view UNIX_UNSUPPORTED =
    "Unix sockets not supported on this platform. Expected TCP connection for Windows.";

// ---- transport steps ----------------------------------------------------------------------------

struct Ignore {
    template <class T>
    void operator()(T&&) const {}
};

// Runs a deferred operation against `deadline`. Returns its error code, or timed_out when the
// deadline came first (the operation is then cancelled). `keep` receives the operation's second
// result (bytes moved, resolved endpoints) when it has one.
template <class Op, class Keep = Ignore>
asio::awaitable<asio::error_code> within(Op op, Clock::time_point deadline, Keep keep = {}) {
    // The timer expires at the absolute deadline, so several steps given the same deadline share
    // one time budget.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // With wait_for_one, whichever finishes first cancels the other. The results are the
    // completion order, then the operation's results, then the timer's error code.
    auto results =
        co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Order index 1 is the timer: it finished before the operation did.
    if (std::get<0>(results)[0] == 1) co_return asio::error::timed_out;
    // The tuple has four elements only when the operation completes with a second value after its
    // error code, such as a byte count or resolver results.
    if constexpr (std::tuple_size_v<decltype(results)> == 4) keep(std::move(std::get<2>(results)));
    co_return std::get<1>(results);
}

// A timed_out code becomes timeout_error; every other code becomes connection_error, with the
// system message.
[[noreturn]] void raise_transport(const asio::error_code& ec, const std::string& endpoint) {
    if (ec == asio::error::timed_out) throw mcp_wire::detail::timeout_error(endpoint);
    throw mcp_wire::detail::connection_error(endpoint, ec);
}

// Writes on a connected socket: first what it takes at once, without a timer or a wait (a small
// request is taken whole), then the rest within `deadline`.
template <class Socket>
asio::awaitable<asio::error_code> write_within(Socket& socket, asio::const_buffer buffer, Clock::time_point deadline) {
    asio::error_code ec;
    std::size_t done = 0;
    while (done < buffer.size() && !ec) done += send_now(socket.native_handle(), buffer + done, ec);
    // Only would_block goes on to the waiting write. Success, with the whole buffer taken, and any
    // other error return straight away.
    if (ec != asio::error::would_block) co_return ec;
    // `buffer + done` skips the bytes the loop already sent.
    co_return co_await within(asio::async_write(socket, buffer + done, asio::experimental::deferred), deadline);
}

// Reads one reply frame within `limit` for the header and again for the body, from the moment the
// header is whole. What has arrived is taken without a timer or a wait (a usual reply comes whole
// with its header in one receive); only when nothing is there is the socket read within the
// deadline. The deadline is looked at before each further receive, so that a peer that sends
// without pause is cut off in time too.
template <class Socket>
asio::awaitable<FrameReader> read_reply_on(Socket& socket, std::chrono::milliseconds limit,
                                           const std::string& endpoint) {
    FrameReader reply(REPLY_FIRST_READ);
    // This first deadline covers the header only; it is set again once the header is whole.
    auto deadline = Clock::now() + limit;
    bool header_seen = false;
    for (;;) {
        asio::error_code ec;
        const FrameReader::Status status = reply.read_now(socket.native_handle(), ec);
        // Only a still-waiting frame on an empty socket leads to a waiting read. Any other status
        // or error goes straight to the checks below.
        if (status == FrameReader::Status::waiting && ec == asio::error::would_block) {
            std::size_t got = 0;
            ec = co_await within(socket.async_read_some(reply.room(), asio::experimental::deferred), deadline,
                                 [&](std::size_t n) { got = n; });
            // On a timeout the callback never runs, so `got` stays 0 and nothing is added.
            reply.advance(got);
        }
        // Completion is checked before errors, so a reply whose last bytes arrive together with
        // end of stream is still returned.
        if (reply.complete()) co_return reply;
        // End of stream before the frame is whole throws whatever error the reader builds for a
        // cut-off frame.
        if (ec == asio::error::eof) throw reply.incomplete();
        if (ec) raise_transport(ec, endpoint);
        // Either read may complete the header: the body's limit starts after the one that did.
        if (!header_seen && reply.has_header()) {
            header_seen = true;
            // For example, with a 5 s limit and the header whole after 3 s, the body has until 8 s
            // from the start.
            deadline = Clock::now() + limit;
        } else if (Clock::now() >= deadline) {
            raise_transport(asio::error::timed_out, endpoint);
        }
    }
}

// Writes the request and reads the reply on a connected socket, then closes it.
template <class Socket>
asio::awaitable<Value> exchange(Socket& socket, const Value& request, const TransportTimeouts& limits,
                                const std::string& endpoint) {
    // The frame is a local that lives until both the write and the read are done, so the buffer
    // stays valid while it is in use.
    const std::string frame = pack_frame(support::dump_wire(request));

    // The same read_write limit bounds the write, and then bounds the read on its own.
    asio::error_code ec = co_await write_within(socket, asio::buffer(frame), Clock::now() + limits.read_write);
    if (ec) raise_transport(ec, endpoint);

    const FrameReader reply = co_await read_reply_on(socket, limits.read_write, endpoint);

    // A failure to close is raised too, and the reply already read is then dropped.
    socket.close(ec);
    if (ec) raise_transport(ec, endpoint);

    // Parsing happens only after the socket is closed.
    co_return mcp_wire::detail::reply_document(reply.body());
}

// Page size of a listing: a positive whole number.
std::int64_t page_size(const Value& limit) {
    // Anything that is not an integer, such as 2.5 or a string, and any integer of 0 or less is
    // rejected.
    if (!limit.is_number_integer() || limit.get<std::int64_t>() <= 0)
        throw support::ValueError("Page size must be a positive whole number, not " + support::text_form(limit));
    return limit.get<std::int64_t>();
}

// A value shown as a whole number in a log line.
std::string whole_number_text(const Value& value) {
    // Floats are truncated toward zero: 3.9 shows as "3" and -2.7 as "-2". True shows as "1", and
    // NaN, infinities and other values take their text form.
    if (value.is_number_integer()) return value.dump();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return fmt::format("{:.0f}", std::trunc(value.get<double>()));
    return support::text_form(value);
}

}  // namespace

// ---- client: construction and transport ---------------------------------------------------------

MCPClient::MCPClient(std::optional<fs::path> repo_root, int file_limit, int symbol_limit, TransportTimeouts timeouts)
    : repo_root_(repo_root ? std::move(*repo_root) : find_repo_root()),
      socket_path_(daemon_endpoint(repo_root_)),
      file_limit_(file_limit),
      symbol_limit_(symbol_limit),
      timeouts_(timeouts) {}

// Uses the endpoint exactly as given, with the default file and symbol limits, and does no search
// for a repository root.
MCPClient::MCPClient(EndpointTag, fs::path repo_root, std::string endpoint, TransportTimeouts timeouts)
    : repo_root_(std::move(repo_root)),
      socket_path_(std::move(endpoint)),
      file_limit_(DEFAULT_FILE_LIMIT),
      symbol_limit_(DEFAULT_SYMBOL_LIMIT),
      timeouts_(timeouts) {}

// Builds a client through the tag constructor, so `endpoint` is not derived by daemon_endpoint.
MCPClient make_client_for_endpoint(fs::path repo_root, std::string endpoint, TransportTimeouts timeouts) {
    return MCPClient(MCPClient::EndpointTag{}, std::move(repo_root), std::move(endpoint), timeouts);
}

asio::awaitable<Value> MCPClient::send_request(Value request) {
    // Any endpoint without the TCP prefix is taken as a Unix socket path.
    if (socket_path_.starts_with(TCP_ENDPOINT_PREFIX)) co_return co_await send_tcp(request);
    co_return co_await send_unix(request);
}

asio::awaitable<Value> MCPClient::send_unix(const Value& request) {
#if defined(ASIO_HAS_LOCAL_SOCKETS)
    using Protocol = asio::local::stream_protocol;
    const std::string endpoint = socket_path_;
    Protocol::socket socket(co_await asio::this_coro::executor);
    asio::error_code ec;
    try {
        Protocol::endpoint target(endpoint);
        // The connect is bounded by the connect timeout.
        ec = co_await within(socket.async_connect(target, asio::experimental::deferred),
                             Clock::now() + timeouts_.connect);
    } catch (const asio::system_error& error) {  // a path too long for a socket address
        ec = error.code();
    }
    if (ec) raise_transport(ec, endpoint);

    // The socket folder is shared with other users: talk only to a daemon of our own user.
    uid_t peer = 0;
    try {
        // A failing credential query surfaces as a connection error that carries the errno text.
        peer = mcp_wire::detail::peer_uid(socket.native_handle());
    } catch (const asio::system_error& error) {
        raise_transport(error.code(), endpoint);
    }
    mcp_wire::detail::check_peer_owner(peer, geteuid(), endpoint);

    co_return co_await exchange(socket, request, timeouts_, endpoint);
#else
    (void)request;
    throw MCPConnectionError(std::string(UNIX_UNSUPPORTED));
#endif
}

asio::awaitable<Value> MCPClient::send_tcp(const Value& request) {
    using asio::ip::tcp;
    const std::string endpoint = socket_path_;
    // The port is the text after the last ':'. With no colon, rfind gives npos, and npos + 1 wraps
    // to 0, so the whole endpoint is parsed as the port.
    const std::string port_text = endpoint.substr(endpoint.rfind(':') + 1);
    unsigned port = 0;
    const auto [end, parse_ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Rejects an empty port, leading signs or non-digits, trailing text such as "80x",
    // out-of-range values from from_chars, and anything above 65535.
    if (port_text.empty() || parse_ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        throw support::ValueError("Invalid port in daemon endpoint: " + support::quoted_text(port_text));

    const auto executor = co_await asio::this_coro::executor;
    // One deadline covers both the name lookup and the connect.
    const auto deadline = Clock::now() + timeouts_.connect;
    tcp::resolver resolver(executor);
    tcp::resolver::results_type addresses;
    // Always resolves "localhost"; only the port is taken from the endpoint.
    auto ec = co_await within(resolver.async_resolve("localhost", std::to_string(port), asio::experimental::deferred),
                              deadline, [&](tcp::resolver::results_type found) { addresses = std::move(found); });
    if (ec) raise_transport(ec, endpoint);
    tcp::socket socket(executor);
    // The range form of async_connect tries each resolved address in turn until one connects.
    ec = co_await within(asio::async_connect(socket, addresses, asio::experimental::deferred), deadline);
    if (ec) raise_transport(ec, endpoint);

    co_return co_await exchange(socket, request, timeouts_, endpoint);
}

// ---- client: tool calls and listings ------------------------------------------------------------

asio::awaitable<Value> MCPClient::call_tool(std::string tool_name, Value params) {
    // Falsy params, such as null, become an empty object, so "arguments" is never left falsy.
    if (!support::truthy(params)) params = Value::object();
    Value request = Value::object();
    request["jsonrpc"] = "2.0";
    request["id"] = next_request_id();
    request["method"] = "tools/call";
    request["params"] = Value::object();
    request["params"]["name"] = std::move(tool_name);
    request["params"]["arguments"] = std::move(params);

    // tool_payload turns the raw reply into the tool's own JSON result or throws.
    co_return mcp_wire::detail::tool_payload(co_await send_request(std::move(request)));
}

namespace mcp_wire::detail {

// Exposes the frame reader for the local socket type without making the template public.
asio::awaitable<FrameReader> read_reply(asio::local::stream_protocol::socket& socket, std::chrono::milliseconds limit,
                                        const std::string& endpoint) {
    co_return co_await read_reply_on(socket, limit, endpoint);
}

Value reply_document(std::string_view body) {
    try {
        // Valid UTF-8 is checked only after a parse failure. Valid text that is bad JSON rethrows
        // the parser's own error.
        return support::parse_json(body);
    } catch (const support::JSONDecodeError&) {
        // Bytes that are no text at all are named as such; the reader checks UTF-8 as it reads.
        if (!support::is_valid_utf8(body)) throw support::JSONDecodeError("Daemon reply is not valid UTF-8");
        throw;
    }
}

Value tool_payload(Value reply) {
    // Checks run in order: the reply is an object, there is no "error" key, "result" is an object,
    // and the content is well formed.
    if (!reply.is_object()) throw support::TypeError("Daemon reply is not a map: " + support::text_form(reply));
    if (reply.contains("error")) throw MCPToolError("MCP error: " + support::text_form(reply["error"]));

    // The reply is ours: look into it in place and move the payload text out.
    Value no_result = Value::object();
    const auto result_at = reply.find("result");
    // A missing "result" counts as an empty object, which has no content, so the call yields {}
    // unless isError is set.
    Value& result = result_at != reply.end() ? *result_at : no_result;
    if (!result.is_object()) throw support::TypeError("Daemon result is not a map: " + support::text_form(result));
    const auto content_at = result.find("content");
    Value* first = nullptr;
    // Falsy content is skipped, and only the first content item is ever looked at.
    if (content_at != result.end() && support::truthy(*content_at)) {
        if (!content_at->is_array())
            throw support::TypeError("Daemon content is not a list: " + support::text_form(*content_at));
        first = &content_at->front();
        if (!first->is_object())
            throw support::TypeError("Daemon content item is not a map: " + support::text_form(*first));
    }

    // isError is examined after the content checks, so malformed content raises TypeError rather
    // than the tool error.
    if (const auto is_error = result.find("isError"); is_error != result.end() && support::truthy(*is_error)) {
        const bool has_text = first != nullptr && first->contains("text");
        throw MCPToolError("Tool error: " + (has_text ? support::text_form((*first)["text"]) : "Unknown error"));
    }
    // No content, or a first item whose type is not "text", gives an empty object rather than an
    // error.
    if (first == nullptr) return Value::object();
    const auto type = first->find("type");
    if (type == first->end() || *type != "text") return Value::object();
    const auto text = first->find("text");
    // A "text" item that lacks its text key raises KeyError.
    if (text == first->end()) throw support::KeyError(support::quoted_text("text"));
    if (!text->is_string()) throw support::TypeError("Tool payload is not a text: " + support::text_form(*text));
    // The text is moved out of the reply and is itself parsed as a JSON document.
    const std::string payload = std::move(text->get_ref<std::string&>());
    return support::parse_json(payload);
}

}  // namespace mcp_wire::detail

// Reports false on any MCPClientError, and also when the status is not an object or has no
// "status" key. Other exceptions propagate.
asio::awaitable<bool> MCPClient::is_daemon_running() {
    try {
        const Value status = co_await call_tool("index_status");
        co_return status.is_object() && status.contains("status");
    } catch (const MCPClientError&) {
        co_return false;
    }
}

asio::awaitable<Value> MCPClient::get_index_status() { co_return co_await call_tool("index_status"); }

asio::awaitable<Value> MCPClient::list_files_all(Value options) {
    // The tool name doubles as the log prefix.
    co_return co_await paged("list_files", "files", "list_files", Value::object(), std::move(options), file_limit_);
}

asio::awaitable<Value> MCPClient::search_symbols_all(std::string query, Value options) {
    // The query is put into the log prefix so that debug lines tell searches apart.
    std::string log_prefix = fmt::format("search_symbols({})", query);
    Value leading = Value::object();
    leading["query"] = std::move(query);
    co_return co_await paged("search_symbols", "symbols", std::move(log_prefix), std::move(leading), std::move(options),
                             symbol_limit_);
}

// Pages through `tool`, advancing the offset by the page size, until "has_more" is false. A caller's
// "offset" is where the listing starts (sent on every page it would repeat one request forever).
asio::awaitable<Value> MCPClient::paged(std::string tool, std::string items_key, std::string log_prefix, Value leading,
                                        Value options, int default_limit) {
    if (!options.is_object()) throw support::TypeError("Listing options must be a map: " + support::text_form(options));
    // The caller's limit replaces the default and is taken out of options, so the option copy
    // below does not apply it again.
    Value limit = default_limit;
    if (const auto it = options.find("limit"); it != options.end()) {
        limit = *it;
        options.erase(it);
    }
    // Validated once: a bad limit throws before any request is sent.
    const std::int64_t step = page_size(limit);
    std::int64_t start = 0;
    if (const auto it = options.find("offset"); it != options.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
            throw support::ValueError("Listing offset must be a whole number from 0, not " + support::text_form(*it));
        // Offsets below 0 and non-integers throw ValueError. Without an offset, listing starts at
        // 0.
        start = it->get<std::int64_t>();
        options.erase(it);
    }
    auto& log = support::logger(LOGGER_NAME);

    Value all = Value::array();
    // For example, start 10 and step 50 request offsets 10, 60, 110 and so on, until a page says
    // no more.
    for (std::int64_t offset = start;; offset += step) {
        // A fresh copy of the leading arguments for each page, since the arguments are moved into
        // the call.
        Value arguments = leading;
        arguments["limit"] = limit;
        arguments["offset"] = offset;
        // Remaining options are written last, so they override a leading key of the same name,
        // such as "query".
        for (const auto& [key, value] : options.items()) arguments[key] = value;

        Value page = co_await call_tool(tool, std::move(arguments));
        if (!page.is_object()) throw support::TypeError("Page is not a map: " + support::text_form(page));
        // A page without the items key counts as empty; the loop still follows its "has_more".
        Value items = page.contains(items_key) ? std::move(page[items_key]) : Value::array();
        if (!items.is_array())
            throw support::TypeError(
                fmt::format("Page \"{}\" is not a list: {}", items_key, support::text_form(items)));
        for (auto& item : items) all.push_back(std::move(item));

        // A missing "has_more" becomes null, which is not truthy, so the loop ends.
        const Value has_more = page.contains("has_more") ? page["has_more"] : Value();
        // The log line is formatted only when debug output is enabled.
        if (log.should_log(spdlog::level::debug)) {
            // A missing "total_count" is logged as 0.
            const std::string total = whole_number_text(page.contains("total_count") ? page["total_count"] : Value(0));
            log.debug(fmt::format("{}: got {} {} (offset={}, total={}, has_more={})", log_prefix, items.size(),
                                  items_key, offset, total, support::text_form(has_more)));
        }
        if (!support::truthy(has_more)) break;
    }
    // Items from all pages, joined in the order they arrived.
    co_return all;
}

// ---- test settings and helpers ------------------------------------------------------------------

namespace mcp_wire::detail {

// Uses SO_PEERCRED where it is defined and getpeereid otherwise. Either way a failure is thrown as
// a system error built from errno.
uid_t peer_uid(int socket_fd) {
#if defined(SO_PEERCRED)
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        throw asio::system_error(asio::error_code(errno, asio::system_category()));
    return credentials.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (getpeereid(socket_fd, &uid, &gid) != 0)
        throw asio::system_error(asio::error_code(errno, asio::system_category()));
    return uid;
#endif
}

// Any mismatch between the peer's user id and our own refuses the connection.
void check_peer_owner(uid_t peer, uid_t self, const std::string& endpoint) {
    if (peer != self)
        throw MCPConnectionError("Cannot connect to vantor-codmap daemon at " + endpoint +
                                 ": socket owned by another user");
}

std::string system_error_text(const asio::error_code& ec) {
    // System-category errors show as "[Errno N] message"; all others show only the message.
    if (ec.category() == asio::system_category()) return fmt::format("[Errno {}] {}", ec.value(), ec.message());
    return ec.message();
}

MCPConnectionError connection_error(const std::string& endpoint, const asio::error_code& ec) {
    return MCPConnectionError("Cannot connect to vantor-codmap daemon at " + endpoint + ": " + system_error_text(ec));
}

// The message carries no error code, only the endpoint.
MCPConnectionError timeout_error(const std::string& endpoint) {
    return MCPConnectionError("Connection to vantor-codmap daemon timed out at " + endpoint);
}

}  // namespace mcp_wire::detail

}  // namespace norvane::codmap
