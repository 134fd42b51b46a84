#include "norvane/codmap/protocol.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvane::codmap {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// ---- endpoint derivation ------------------------------------------------------------------------

TEST(FindRepoRoot, NearestFolderWithGitEntryElseWorkingDirectory) {
    TempDir dir;
    dir.mkdir("plain/sub");
    dir.mkdir("folder-repo/.git");
    dir.mkdir("folder-repo/a/b");
    dir.write("file-repo/.git", "gitdir: elsewhere\n");
    dir.mkdir("file-repo/src");
    const fs::path base = fs::canonical(dir.path());
    struct Case {
        fs::path cwd;
        fs::path root;
    };
    for (const auto& [cwd, root] : std::vector<Case>{
             {base / "plain/sub", base / "plain/sub"},
             {base / "folder-repo/a/b", base / "folder-repo"},
             {base / "folder-repo", base / "folder-repo"},
             {base / "file-repo/src", base / "file-repo"},
         }) {
        ScopedCwd in(cwd);
        EXPECT_EQ(find_repo_root(), root) << cwd;
    }
}

TEST(DaemonEndpoint, SocketPathIsByteExact) {
    ScopedEnv user("USER", "dev");
    // Canonical text "/nonexistent-norvane-root/repo": missing paths are accepted, ".." and the
    // trailing separator removed.
    EXPECT_EQ(daemon_endpoint("/nonexistent-norvane-root/repo/../repo/"),
              "/tmp/vantor-codmap-dev-b37bc26d89b0a396.sock");
    EXPECT_EQ(tcp_endpoint("b37bc26d89b0a396"), "tcp://localhost:33630");
}

TEST(DaemonEndpoint, SameRepositoryGivesOneEndpoint) {
    ScopedEnv user("USER", "dev");
    TempDir dir;
    dir.mkdir("real/repo");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const fs::path real = fs::canonical(dir / "real/repo");
    const std::string expected = daemon_endpoint(real);

    ScopedCwd in(real);
    for (const fs::path& alias : {fs::path("."), fs::path(""), dir / "link/repo", dir / "link/repo/",
                                  dir / "real/repo/sub/..", fs::path("../repo")})
        EXPECT_EQ(daemon_endpoint(alias), expected) << alias;
    EXPECT_EQ(expected, unix_socket_path(short_digest(real.string()), "dev"));
}

TEST(DaemonEndpoint, UserComesFromUserThenUsernameThenDefault) {
    struct Case {
        std::optional<std::string> user, username;
        std::string expected;
    };
    for (const auto& [user, username, expected] : std::vector<Case>{
             {"alice", "bob", "alice"},
             {"", "bob", ""},
             {std::nullopt, "ana", "ana"},
             {std::nullopt, "", ""},
             {std::nullopt, std::nullopt, "default"},
         }) {
        ScopedEnv set_user("USER", user);
        ScopedEnv set_username("USERNAME", username);
        EXPECT_EQ(socket_user(), expected);
        EXPECT_EQ(daemon_endpoint("/nonexistent-norvane-root/repo"),
                  "/tmp/vantor-codmap-" + expected + "-b37bc26d89b0a396.sock");
    }
}

TEST(DaemonEndpoint, SafeUserReplacesThenCutsTo32Characters) {
    struct Case {
        std::string user, expected;
    };
    const std::string e_acute = "\xc3\xa9";
    std::string forty_e, thirty_two_e;
    for (int i = 0; i < 40; ++i) forty_e += e_acute;
    for (int i = 0; i < 32; ++i) thirty_two_e += e_acute;
    for (const auto& [user, expected] : std::vector<Case>{
             {"dev", "dev"},
             {"j.doe smith", "j_doe_smith"},
             {"a\tb\nc\vd\fe\rf", "a_b_c_d_e_f"},
             {"/\\:*?\"<>|.", "__________"},
             {"x\xc2\xa0y\xe3\x80\x80z\xe2\x80\xa8w\x1f", "x_y_z_w_"},  // Unicode white space
             {"ren\xc3\xa9-o'k_1", "ren\xc3\xa9-o'k_1"},
             {std::string(40, 'a'), std::string(32, 'a')},
             {std::string(31, 'a') + ".bcd", std::string(31, 'a') + "_"},
             {forty_e, thirty_two_e},
             {"ab\xff"
              "cd",
              "ab\xff"
              "cd"},  // an undecodable byte is one character, kept
         })
        EXPECT_EQ(safe_user(user), expected) << user;
    EXPECT_EQ(unix_socket_path("0123456789abcdef", "j.doe smith"),
              "/tmp/vantor-codmap-j_doe_smith-0123456789abcdef.sock");
}

TEST(DaemonEndpoint, WindowsPortRule) {
    struct Case {
        std::uint8_t first, second;
        int port;
    };
    for (const auto& [first, second, port] : std::vector<Case>{
             {0x12, 0x34, 34660}, {0xFF, 0xFF, 32535}, {0x00, 0x00, 30000}, {0x1B, 0x58, 30000}, {0x1B, 0x57, 36999}})
        EXPECT_EQ(tcp_port_for_digest(first, second), port);
}

// ---- framing ------------------------------------------------------------------------------------

// Runs a frame read on the io_context of the socket it reads.
std::string run_on(asio::io_context& io, asio::awaitable<std::string> read) {
    std::string body;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(read), [&](std::exception_ptr e, std::string got) {
        error = e;
        body = std::move(got);
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return body;
}

// "ok: <body>" or "IncompleteReadError: <message>" for one frame read.
std::string outcome(const std::function<std::string()>& read) {
    try {
        return "ok: " + read();
    } catch (const IncompleteReadError& e) {
        return std::string("IncompleteReadError: ") + e.what();
    }
}

TEST(Framing, PackAndPatchHeaders) {
    EXPECT_EQ(pack_frame(""), std::string("\0\0\0\0", 4));
    EXPECT_EQ(pack_frame("{}"), std::string("\0\0\0\x02{}", 6));
    EXPECT_EQ(pack_frame(std::string(0x0304, 'x')).substr(0, 4), std::string("\0\0\x03\x04", 4));
    EXPECT_EQ(frame_length(std::string("\x01\x02\x03\x04", 4)), 0x01020304u);
    EXPECT_EQ(frame_length("\xff\xff\xff\xff"), 0xFFFFFFFFu);
    EXPECT_THROW(frame_length("abc"), support::ValueError);

    // A writer that keeps the header free and patches it at the end, behind earlier bytes.
    std::string frames = pack_frame("first");
    const std::size_t start = frames.size();
    frames.append(HEADER_SIZE, '?');
    frames += std::string(300, 'y');
    patch_frame_length(frames, start);
    EXPECT_EQ(frames, pack_frame("first") + pack_frame(std::string(300, 'y')));
}

TEST(Framing, BodySpaceGrowsWithWhatArrives) {
    struct Case {
        std::size_t received, expected, size_after;
    };
    for (const auto& [received, expected, size_after] : std::vector<Case>{
             {0, 0, 0},
             {0, 10, 10},
             {0, 0xFFFFFFFF, BODY_RESERVE_LIMIT},
             {BODY_RESERVE_LIMIT, 0xFFFFFFFF, 2 * BODY_RESERVE_LIMIT},
             {BODY_RESERVE_LIMIT, BODY_RESERVE_LIMIT + 5, BODY_RESERVE_LIMIT + 5},
         }) {
        std::string body(received, 'x');
        const auto room = grow_body(body, received, expected);
        EXPECT_EQ(body.size(), size_after) << received << " of " << expected;
        EXPECT_EQ(room.size(), size_after - received);
        EXPECT_EQ(static_cast<const char*>(room.data()), body.data() + received);
    }
}

TEST(Framing, ReadBackOverASocketPairSyncAndAsync) {
    // Larger than the first reservation, so the body space grows while it is read.
    std::string body(BODY_RESERVE_LIMIT * 2 + 12345, 'x');
    body.back() = 'z';
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        asio::io_context io;
        // Each stream ends early once: in a body, or in a header.
        asio::local::stream_protocol::socket writer(io), reader(io), short_writer(io), short_reader(io);
        asio::local::connect_pair(writer, reader);
        asio::local::connect_pair(short_writer, short_reader);
        std::thread feed([&] {
            asio::write(writer, asio::buffer(pack_frame(body) + pack_frame("") + pack_frame("{\"a\": 1}")));
            asio::write(writer, asio::buffer(std::string("\0\0\0\x09partial", 11)));
            writer.close();
            asio::write(short_writer, asio::buffer(std::string("\0\0", 2)));
            short_writer.close();
        });
        const auto read_from = [&](asio::local::stream_protocol::socket& socket) {
            return [&] { return async ? run_on(io, async_read_frame(socket)) : read_frame(socket); };
        };
        const auto read = read_from(reader);
        EXPECT_EQ(read(), body);
        EXPECT_EQ(read(), "");
        EXPECT_EQ(read(), "{\"a\": 1}");
        EXPECT_EQ(outcome(read), "IncompleteReadError: Unexpected end of stream: 7 bytes read of 9 expected");
        EXPECT_EQ(outcome(read_from(short_reader)),
                  "IncompleteReadError: Unexpected end of stream: 2 bytes read of 4 expected");
        feed.join();
    }
}

// Moving bytes without waiting, on a blocking socket pair: nothing there yet, bytes, the peer's
// close; a send to a closed peer is an error, not a SIGPIPE.
TEST(Framing, BytesMoveAtOnceOrSayWhyNot) {
    asio::io_context io;
    asio::local::stream_protocol::socket one(io), two(io);
    asio::local::connect_pair(one, two);
    char room[8];
    asio::error_code ec;
    EXPECT_EQ(receive_now(two.native_handle(), asio::buffer(room), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    EXPECT_EQ(send_now(one.native_handle(), asio::buffer(std::string_view("abc")), ec), 3u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(receive_now(two.native_handle(), asio::buffer(room), ec), 3u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string_view(room, 3), "abc");

    one.close();
    EXPECT_EQ(receive_now(two.native_handle(), asio::buffer(room), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(send_now(two.native_handle(), asio::buffer(std::string_view("x")), ec), 0u);
    EXPECT_EQ(ec, asio::error_code(EPIPE, asio::error::get_system_category()));
}

}  // namespace
}  // namespace norvane::codmap
