/*
 * Tests how the codmap daemon's endpoint is derived and how its length-prefixed frames are built
 * and read. The endpoint tests cover finding the repository root, the socket path, cleaning up the
 * user name and the port rule. The framing tests cover packing and patching the 4-byte big-endian
 * header, how `FrameReader` sizes each read, and the non-blocking send and receive helpers. Each
 * case sets the working directory or environment through scoped helpers, so nothing leaks into the
 * next case. Socket cases connect a local stream pair, and some feed it from a second thread.
 */
#include "norvane/codmap/protocol.hpp"

#include "norvane/testing/temp_dir.hpp"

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
    // A `.git` folder marks a repository, and so does the `.git` file written just below, so both
    // forms are covered.
    dir.mkdir("folder-repo/.git");
    dir.mkdir("folder-repo/a/b");
    dir.write("file-repo/.git", "gitdir: elsewhere\n");
    dir.mkdir("file-repo/src");
    // The expected roots are built from the canonical temp path, so they are compared in resolved
    // form.
    const fs::path base = fs::canonical(dir.path());
    struct Case {
        fs::path cwd;
        fs::path root;
    };
    // The cases cover a tree with no `.git` anywhere, which falls back to the working directory
    // itself, a nested start two levels below the root, a start at the root, and a `.git` that is
    // a file.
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
    // Fixing `USER` pins the user part of the socket path, so the expected text below stays exact.
    ScopedEnv user("USER", "dev");
    // Canonical text "/nonexistent-norvane-root/repo": missing paths are accepted, ".." and the
    // trailing separator removed.
    EXPECT_EQ(daemon_endpoint("/nonexistent-norvane-root/repo/../repo/"),
              "/tmp/vantor-codmap-dev-b37bc26d89b0a396.sock");
    // The TCP endpoint takes the same digest as the socket name, rendered as a localhost port.
    EXPECT_EQ(tcp_endpoint("b37bc26d89b0a396"), "tcp://localhost:33630");
}

TEST(DaemonEndpoint, SameRepositoryGivesOneEndpoint) {
    ScopedEnv user("USER", "dev");
    TempDir dir;
    dir.mkdir("real/repo");
    // The symlink gives a second spelling of the same repository, which must reduce to the same
    // endpoint.
    fs::create_directory_symlink(dir / "real", dir / "link");
    const fs::path real = fs::canonical(dir / "real/repo");
    const std::string expected = daemon_endpoint(real);

    // The relative aliases `.`, the empty path and `../repo` resolve against this working
    // directory.
    ScopedCwd in(real);
    // The aliases are a symlinked path, one with a trailing separator, one through a `sub/..` that
    // does not exist, and relative spellings.
    for (const fs::path& alias : {fs::path("."), fs::path(""), dir / "link/repo", dir / "link/repo/",
                                  dir / "real/repo/sub/..", fs::path("../repo")})
        EXPECT_EQ(daemon_endpoint(alias), expected) << alias;
    // Ties the endpoint to its parts: the short digest of the canonical path text plus the user
    // name.
    EXPECT_EQ(expected, unix_socket_path(short_digest(real.string()), "dev"));
}

TEST(DaemonEndpoint, UserComesFromUserThenUsernameThenDefault) {
    struct Case {
        std::optional<std::string> user, username;
        std::string expected;
    };
    // An empty but set variable is used as it is and does not fall through to the next one. That
    // is why `USER=""` gives the empty user and a socket name with two dashes in a row.
    for (const auto& [user, username, expected] : std::vector<Case>{
             {"alice", "bob", "alice"},
             {"", "bob", ""},
             {std::nullopt, "ana", "ana"},
             {std::nullopt, "", ""},
             {std::nullopt, std::nullopt, "default"},
         }) {
        // A `nullopt` in the table is passed straight to `ScopedEnv` for the unset case.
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
    // The length cut counts characters, not bytes, so a two-byte character checks that 40 of them
    // are cut to 32 characters, which is 64 bytes.
    const std::string e_acute = "\xc3\xa9";
    std::string forty_e, thirty_two_e;
    for (int i = 0; i < 40; ++i) forty_e += e_acute;
    for (int i = 0; i < 32; ++i) thirty_two_e += e_acute;
    // The 31 `a` + `.bcd` case shows the order: the dot is replaced first, giving 35 characters,
    // then the cut to 32 keeps 31 `a` and one `_`.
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
    // `unix_socket_path` cleans the user itself, so callers can pass a raw name.
    EXPECT_EQ(unix_socket_path("0123456789abcdef", "j.doe smith"),
              "/tmp/vantor-codmap-j_doe_smith-0123456789abcdef.sock");
}

TEST(DaemonEndpoint, WindowsPortRule) {
    struct Case {
        std::uint8_t first, second;
        int port;
    };
    // Every case fits 30000 plus the two bytes read big-endian, modulo 7000. For example 0x1234 =
    // 4660 gives 34660, 0x1B58 = 7000 wraps to 30000, and 0xFFFF = 65535 gives 32535.
    for (const auto& [first, second, port] : std::vector<Case>{
             {0x12, 0x34, 34660}, {0xFF, 0xFF, 32535}, {0x00, 0x00, 30000}, {0x1B, 0x58, 30000}, {0x1B, 0x57, 36999}})
        EXPECT_EQ(tcp_port_for_digest(first, second), port);
}

// ---- framing ------------------------------------------------------------------------------------

TEST(Framing, PackAndPatchHeaders) {
    // The header is the body length as 4 big-endian bytes, so an empty body packs to four zero
    // bytes.
    EXPECT_EQ(pack_frame(""), std::string("\0\0\0\0", 4));
    EXPECT_EQ(pack_frame("{}"), std::string("\0\0\0\x02{}", 6));
    EXPECT_EQ(pack_frame(std::string(0x0304, 'x')).substr(0, 4), std::string("\0\0\x03\x04", 4));
    EXPECT_EQ(frame_length(std::string("\x01\x02\x03\x04", 4)), 0x01020304u);
    EXPECT_EQ(frame_length("\xff\xff\xff\xff"), 0xFFFFFFFFu);
    // A text shorter than the header cannot hold a length and is rejected.
    EXPECT_THROW(frame_length("abc"), support::ValueError);

    // A writer that keeps the header free and patches it at the end, behind earlier bytes.
    std::string frames = pack_frame("first");
    const std::size_t start = frames.size();
    // The `?` bytes only reserve header room. `patch_frame_length` then writes the count of bytes
    // after them (300 = 0x012C) into the header at `start`, leaving the earlier frame untouched.
    frames.append(HEADER_SIZE, '?');
    frames += std::string(300, 'y');
    patch_frame_length(frames, start);
    EXPECT_EQ(frames, pack_frame("first") + pack_frame(std::string(300, 'y')));
}

// The space lent for each read as the bytes of a frame come in the given pieces (0: as much as
// the room takes).
TEST(FrameReader, SpaceGrowsWithWhatArrives) {
    constexpr std::size_t FIRST = REQUEST_FIRST_READ;
    const std::string huge_header("\xff\xff\xff\xff", 4);
    struct Case {
        const char* name;
        std::size_t first_read;
        std::string bytes;
        std::vector<std::size_t> pieces;
        std::vector<std::size_t> rooms;  // before each piece, then once the frame is whole
    };
    // While the header is incomplete the room is what is left of the first read. Once the length
    // is known the room grows to twice what has arrived, capped by the rest of the frame. A
    // complete frame lends no room at all.
    const std::vector<Case> cases{
        {"header and body in the first read", FIRST, pack_frame("{}"), {6}, {FIRST, 0}},
        {"an empty body", FIRST, pack_frame(""), {4}, {FIRST, 0}},
        {"the header in pieces, then only the rest of the frame",
         FIRST,
         pack_frame(std::string(10, 'x')),
         {1, 2, 1, 10},
         {FIRST, FIRST - 1, FIRST - 3, 10, 0}},
        {"twice what arrived, then what is left",
         FIRST,
         pack_frame(std::string(20000, 'x')),
         {0, 0, 0, 0},
         {FIRST, FIRST, 2 * FIRST, 20004 - 4 * FIRST, 0}},
        {"an announcement of 4 GB costs what arrives",
         FIRST,
         huge_header + std::string(10000, 'x'),
         {0, 0, 1808},
         {FIRST, FIRST, 2 * FIRST}},
        {"a larger first read", REPLY_FIRST_READ, pack_frame(std::string(20000, 'x')), {20004}, {REPLY_FIRST_READ, 0}},
        {"a first read smaller than the header", 2, pack_frame("abc"), {0, 0}, {HEADER_SIZE, 3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(c.first_read);
        std::size_t at = 0;
        std::vector<std::size_t> rooms;
        for (const std::size_t piece : c.pieces) {
            const auto room = reader.room();
            rooms.push_back(room.size());
            // A piece of 0 means filling the whole room, which is how the doubling is exercised.
            const std::size_t count = piece == 0 ? room.size() : piece;
            ASSERT_LE(count, room.size());
            c.bytes.copy(static_cast<char*>(room.data()), count, at);
            at += count;
            reader.advance(count);
        }
        // The room after completion is recorded only for frames that finish, which is why the 4 GB
        // case has one room fewer.
        if (reader.complete()) {
            rooms.push_back(reader.room().size());
            EXPECT_EQ(reader.body(), std::string_view(c.bytes).substr(HEADER_SIZE));
        }
        EXPECT_EQ(rooms, c.rooms);
    }
}

// What read_now makes of a socket's bytes: a whole frame (bytes after it left alone), or an early
// end in the header or in the body.
TEST(FrameReader, ReadsASocketAsItsBytesArrive) {
    std::string large(REPLY_FIRST_READ * 2 + 12345, 'x');
    large.back() = 'z';
    struct Case {
        const char* name;
        // The pauses make the reader see the frame in separate receives rather than in one.
        std::vector<std::string> pieces;  // written with a pause between them, then the writer closes
        std::string expected;
    };
    const std::vector<Case> cases{
        {"at once", {pack_frame("{\"a\": 1}")}, "ok: {\"a\": 1}"},
        {"in pieces", {std::string("\0\0", 2), std::string("\0\x03", 2) + "ab", "c"}, "ok: abc"},
        {"followed by more", {pack_frame("one") + pack_frame("two")}, "ok: one"},
        {"empty", {pack_frame("")}, "ok: "},
        {"larger than the first read", {pack_frame(large)}, "ok: " + large},
        {"ends in the header",
         {std::string("\0\0", 2)},
         "IncompleteReadError: Unexpected end of stream: 2 bytes read of 4 expected"},
        {"ends in the body",
         {std::string("\0\0\0\x09partial", 11)},
         "IncompleteReadError: Unexpected end of stream: 7 bytes read of 9 expected"},
        {"ends at once", {}, "IncompleteReadError: Unexpected end of stream: 0 bytes read of 4 expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::local::stream_protocol::socket writer(io), reader(io);
        asio::local::connect_pair(writer, reader);
        // The writer runs on its own thread so the reader's loop below can block in `wait` while
        // bytes are still to come.
        std::thread feed([&] {
            for (const std::string& piece : c.pieces) {
                asio::write(writer, asio::buffer(piece));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            writer.close();
        });
        // `REPLY_FIRST_READ` is the first-read size, and the `large` case is built to need more
        // than two doublings of it.
        FrameReader frame(REPLY_FIRST_READ);
        std::string outcome;
        // `read_now` reports either a complete frame, the end of the stream, or progress. Progress
        // with no error means bytes were taken, so the loop reads again. Progress with
        // `would_block` means nothing was waiting, so the loop blocks until the socket is
        // readable.
        for (;;) {
            asio::error_code ec;
            const auto status = frame.read_now(reader.native_handle(), ec);
            if (status == FrameReader::Status::complete) {
                EXPECT_FALSE(ec);
                outcome = "ok: " + std::string(frame.body());
                break;
            }
            if (status == FrameReader::Status::ended) {
                // Reaching `ended` comes with `eof` in `ec`, and `incomplete()` then describes the
                // shortfall.
                EXPECT_EQ(ec, asio::error::eof);
                outcome = std::string("IncompleteReadError: ") + frame.incomplete().what();
                break;
            }
            if (!ec) continue;  // took some bytes; more may be there
            EXPECT_EQ(ec, asio::error::would_block);
            reader.wait(asio::socket_base::wait_read);
        }
        // The thread is joined before checking, so the writer has finished and closed in every
        // case.
        feed.join();
        EXPECT_EQ(outcome, c.expected);
    }
}

// read_now takes one receive per call, however much is waiting, so that its caller can look at a
// deadline between receives.
TEST(FrameReader, ReadsOneReceivePerCall) {
    asio::io_context io;
    asio::local::stream_protocol::socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    // The frame totals exactly 3·REQUEST_FIRST_READ bytes, header included, and all of it is
    // written before any read.
    const std::string frame = pack_frame(std::string(3 * REQUEST_FIRST_READ - HEADER_SIZE, 'x'));
    asio::write(writer, asio::buffer(frame));

    // Each receive fills the space lent for it: the first read, then what arrived, then the rest.
    FrameReader request(REQUEST_FIRST_READ);
    std::vector<std::string> calls;
    for (int call = 0; call < 4; ++call) {
        asio::error_code ec;
        const auto status = request.read_now(reader.native_handle(), ec);
        // Indexing by the enum value relies on `waiting`, `complete` and `ended` having the values
        // 0, 1 and 2.
        static constexpr const char* STATUS[] = {"waiting", "complete", "ended"};
        calls.push_back(STATUS[static_cast<int>(status)] + (ec ? ": " + ec.message() : std::string()));
    }
    // Call 1 fills FIRST bytes and call 2 fills another FIRST, the doubled room minus what
    // arrived. Call 3 takes the last FIRST, capped by the frame, and completes. Call 4 on a
    // finished reader reports `complete` again with no error.
    EXPECT_EQ(calls, (std::vector<std::string>{"waiting", "waiting", "complete", "complete"}));
    EXPECT_EQ(request.body(), std::string_view(frame).substr(HEADER_SIZE));
}

// Moving bytes without waiting, on a blocking socket pair: nothing there yet, bytes, the peer's
// close; a send to a closed peer is an error, not a SIGPIPE.
TEST(Framing, BytesMoveAtOnceOrSayWhyNot) {
    asio::io_context io;
    asio::local::stream_protocol::socket one(io), two(io);
    asio::local::connect_pair(one, two);
    char room[8];
    asio::error_code ec;
    // Nothing has been sent yet, so the receive returns 0 with `would_block` rather than blocking
    // the test.
    EXPECT_EQ(receive_now(two.native_handle(), asio::buffer(room), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    EXPECT_EQ(send_now(one.native_handle(), asio::buffer(std::string_view("abc")), ec), 3u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(receive_now(two.native_handle(), asio::buffer(room), ec), 3u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string_view(room, 3), "abc");

    one.close();
    // After the peer closes, a receive of 0 bytes carries `eof`, which tells it apart from
    // `would_block`.
    EXPECT_EQ(receive_now(two.native_handle(), asio::buffer(room), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(send_now(two.native_handle(), asio::buffer(std::string_view("x")), ec), 0u);
    // The send to the closed peer comes back as an `EPIPE` error code, and the process keeps
    // running.
    EXPECT_EQ(ec, asio::error_code(EPIPE, asio::error::get_system_category()));
}

}  // namespace
}  // namespace norvane::codmap
