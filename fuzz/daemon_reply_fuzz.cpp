// libFuzzer target of the daemon client's reply path: the bytes a daemon sends back, written into
// one end of a socket pair that then closes, read from the other end by the client's own receive
// path (a frame: 4-byte length, then the body), the body read as a document, the document judged
// as call_tool judges it. Only the failures the client documents may escape; nothing may crash.

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/codmap/protocol.hpp"
#include "norvane/support/errors.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace {

namespace codmap = norvane::codmap;
namespace support = norvane::support;
using stream = asio::local::stream_protocol;

// The daemon's side: the input, then the end of the stream. A reader that stops early ends the
// write with a broken pipe.
asio::awaitable<void> send_reply(stream::socket& daemon, std::string_view bytes) {
    co_await asio::async_write(daemon, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
    daemon.close();
}

asio::awaitable<void> receive_reply(stream::socket& client) {
    try {
        const codmap::FrameReader reply =
            co_await codmap::mcp_wire::detail::read_reply(client, std::chrono::minutes(1), "fuzz");
        (void)codmap::mcp_wire::detail::tool_payload(codmap::mcp_wire::detail::reply_document(reply.body()));
    } catch (const codmap::IncompleteReadError&) {
    } catch (const codmap::MCPToolError&) {
    } catch (const support::JSONDecodeError&) {
    } catch (const support::TypeError&) {
    } catch (const support::KeyError&) {}
    client.close();
}

// Anything else that escapes a side ends the run as a finding.
void rethrow(const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    stream::socket daemon(io), client(io);
    asio::local::connect_pair(daemon, client);
    asio::co_spawn(io, send_reply(daemon, std::string_view(reinterpret_cast<const char*>(data), size)), rethrow);
    asio::co_spawn(io, receive_reply(client), rethrow);
    io.run();
    return 0;
}
