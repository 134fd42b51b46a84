/*
 * Tests read_whole_file on a large file, an empty file, a folder, a missing path and a /proc file
 * whose announced size says nothing. It also checks that read_to_end reports a failed read as
 * "<verb> <what>: <reason>".
 */
#include "norvane/support/file_read.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/file_write.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

namespace norvane::support {
namespace {

namespace fs = std::filesystem;
using norvane::testing::TempDir;

TEST(ReadWholeFile, ReadsToTheEndOrTellsItCannot) {
    TempDir tmp;
    std::string large(300'000, 'x');
    // 300,000 bytes is far past the first read. The distinct last byte shows the tail was read.
    large.back() = 'y';
    struct Case {
        fs::path path;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {tmp.write("large", large), large},
        {tmp.write("empty", ""), std::string()},
        {tmp.mkdir("folder"), std::nullopt},
        {tmp / "missing", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_whole_file(c.path), c.expected) << c.path;
    // A file whose size says nothing of its content.
    const std::optional<std::string> status = read_whole_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\nUmask:\t"), std::string::npos);
}

TEST(ReadToEnd, NamesAFailedRead) {
    TempDir tmp;
    const UniqueFd folder(::open(tmp.mkdir("folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
        // A folder opens read-only, but reading it fails with EISDIR, which gives "Is a
        // directory".
        read_to_end(folder.get(), "Cannot read state file", "folder");
        ADD_FAILURE() << "read a folder";
    } catch (const OSError& error) {
        EXPECT_STREQ(error.what(), "Cannot read state file folder: Is a directory");
    }
}

}  // namespace
}  // namespace norvane::support
