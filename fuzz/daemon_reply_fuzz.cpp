// libFuzzer target of the daemon client's reply path: the bytes a daemon sends back, read as a
// frame (4-byte length, then the body), the body read as a document, the document judged as
// call_tool judges it. Only the failures the client documents may escape; nothing may crash.

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/codmap/protocol.hpp"
#include "norvane/support/errors.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace codmap = norvane::codmap;
namespace support = norvane::support;

// A stream that reads the fuzz input and then reports the end of the stream.
class MemoryStream {
public:
    explicit MemoryStream(std::string_view bytes) : rest_(bytes) {}

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, asio::error_code& ec) {
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        ec = {};
        const std::size_t copied = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
        rest_.remove_prefix(copied);
        return copied;
    }

private:
    std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const std::string body = codmap::read_frame(stream);
        (void)codmap::mcp_wire::detail::tool_payload(codmap::mcp_wire::detail::reply_document(body));
    } catch (const codmap::IncompleteReadError&) {
    } catch (const codmap::MCPToolError&) {
    } catch (const support::JSONDecodeError&) {
    } catch (const support::TypeError&) {
    } catch (const support::KeyError&) {}
    return 0;
}
