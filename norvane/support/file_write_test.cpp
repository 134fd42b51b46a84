#include "norvane/support/file_write.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvane::support {
namespace {

namespace fs = std::filesystem;
using norvane::testing::entries;
using norvane::testing::TempDir;
using Names = std::vector<std::string>;

// A child's exit status when it may not change its root folder.
constexpr int NOT_ROOTED = 3;

TEST(ReplaceFile, ReplacesWholeKeepsPermissionsAndLeavesNothingElse) {
    TempDir tmp;
    const fs::path file = tmp.write("data.json", std::string(5000, 'x'));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    replace_file(file, "{}");
    EXPECT_EQ(tmp.read("data.json"), "{}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entries(tmp.path()), Names{"data.json"});

    replace_file(tmp / "new/folder/data.json", "[1]");
    EXPECT_EQ(tmp.read("new/folder/data.json"), "[1]");

    // Without /proc (inside a chroot, where allowed) the temporary file has a name from the start.
    const int rooted = testing::run_in_child([&] {
        if (::chroot(tmp.path().c_str()) != 0 || ::chdir("/") != 0) return NOT_ROOTED;
        replace_file("/data.json", "[2]");
        return 0;
    });
    if (rooted != NOT_ROOTED) {
        EXPECT_EQ(rooted, 0);
        EXPECT_EQ(tmp.read("data.json"), "[2]");
        EXPECT_EQ(entries(tmp.path()), (Names{"data.json", "new"}));
    }
}

TEST(ReplaceFile, FailureHalfWayKeepsTheOldFileAndLeavesNoTemporaryFile) {
    TempDir tmp;
    const std::string old_content = "{\"kept\": " + std::string(2000, '1') + "}";
    const std::string new_content(200'000, 'n');
    const auto check = [&](const fs::path& dir, const std::string& why) {
        EXPECT_EQ(testing::read_file(dir / "data.json"), old_content) << why;
        EXPECT_EQ(entries(dir), Names{"data.json"}) << why;
    };

    // A file-size limit makes the write fail part way (EFBIG).
    tmp.write("limited/data.json", old_content);
    const int status = testing::run_in_child(
        [&] {
            try {
                replace_file(tmp / "limited/data.json", new_content);
            } catch (const OSError& error) {
                return std::string(error.what()).starts_with("Cannot write " + (tmp / "limited/data.json").string())
                           ? 0
                           : 2;
            }
            return 1;
        },
        64 * 1024);
    EXPECT_EQ(status, 0);
    check(tmp / "limited", "file-size limit");

    // Without /proc (inside a chroot, where allowed) the temporary file has a name from the start.
    tmp.write("rooted/data.json", old_content);
    const int rooted = testing::run_in_child(
        [&] {
            if (::chroot((tmp / "rooted").c_str()) != 0 || ::chdir("/") != 0) return NOT_ROOTED;
            try {
                replace_file("/data.json", new_content);
            } catch (const OSError&) {
                return 0;
            }
            return 1;
        },
        64 * 1024);
    if (rooted != NOT_ROOTED) {
        EXPECT_EQ(rooted, 0);
        check(tmp / "rooted", "named temporary file");
    }

    // A full disk (ENOSPC), where mounting a small tmpfs is allowed.
    const testing::SmallTmpfs disk(tmp / "disk", std::size_t{64} * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    tmp.write("disk/data.json", old_content);
    EXPECT_THROW(replace_file(tmp / "disk/data.json", new_content), OSError);
    check(tmp / "disk", "full disk");
}

TEST(ReplaceFile, WritesThroughSymbolicLinks) {
    struct Case {
        const char* name;
        fs::path link_text;  // the link's content, relative to its folder or absolute
        bool target_exists;
    };
    TempDir tmp;
    const std::vector<Case> cases = {
        {"relative", "../shared/a.json", true},
        {"absolute", tmp / "shared/b.json", true},
        {"dangling", "../shared/c.json", false},
    };
    for (const Case& c : cases) {
        const fs::path link = tmp / "state" / (std::string(c.name) + ".json");
        const fs::path target = (tmp / "state" / c.link_text).lexically_normal();
        if (c.target_exists) tmp.write(target.lexically_relative(tmp.path()), "old");
        fs::create_directories(link.parent_path());
        fs::create_symlink(c.link_text, link);

        replace_file(link, "new");
        EXPECT_TRUE(fs::is_symlink(link)) << c.name;
        EXPECT_EQ(fs::read_symlink(link), c.link_text) << c.name;
        EXPECT_EQ(testing::read_file(target), "new") << c.name;
        EXPECT_EQ(link_target(link), tmp / "state" / c.link_text) << c.name;
    }
    EXPECT_EQ(entries(tmp / "state"), (Names{"absolute.json", "dangling.json", "relative.json"}));
    EXPECT_EQ(entries(tmp / "shared"), (Names{"a.json", "b.json", "c.json"}));

    fs::create_symlink("loop.json", tmp / "state/loop.json");
    EXPECT_THROW(replace_file(tmp / "state/loop.json", "x"), OSError);
}

// Temporary files left by writers that no longer run are removed by the next write; those of a
// running writer stay.
TEST(ReplaceFile, SweepsTemporaryFilesOfWritersThatAreGone) {
    TempDir tmp;
    const fs::path file = tmp.write("state.json", "{}");
    // A writer killed between creating its named temporary file and renaming it.
    const auto leave_temporary = [&] {
        std::string name = file_write::detail::temporary_name("state.json", ::getpid(), 0);
        testing::write_file(tmp / name, "partial");
        return name;
    };
    const int status = testing::run_in_child([&] {
        leave_temporary();
        ::kill(::getpid(), SIGKILL);
        return 0;
    });
    ASSERT_EQ(status, -SIGKILL);

    const pid_t live = testing::start_holding_child([&] { leave_temporary(); });
    ASSERT_EQ(entries(tmp.path()).size(), 3U);

    const std::string live_name = file_write::detail::temporary_name("state.json", live, 0);
    replace_file(file, "[]");
    EXPECT_EQ(entries(tmp.path()), (Names{live_name, "state.json"}));

    ::kill(live, SIGKILL);
    EXPECT_EQ(testing::wait_child(live), -SIGKILL);
    replace_file(file, "[1]");
    EXPECT_EQ(entries(tmp.path()), Names{"state.json"});
}

// kill -9 of a writer at an arbitrary point: the file is the old or the new document and nothing
// else stays after the next write.
TEST(ReplaceFile, KilledWriterLeavesAWholeFileAndNoTemporaryFile) {
    TempDir tmp;
    const std::string first(2 << 20, 'a');
    const std::string second(2 << 20, 'b');
    const fs::path file = tmp.write("state.json", first);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t writer = testing::start_child([&] {
        for (int round = 0;; ++round) {
            replace_file(file, round % 2 == 0 ? second : first);
            if (round == 1) {
                char byte = 0;
                (void)!::write(started[1], &byte, 1);
            }
        }
        return 0;
    });
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::kill(writer, SIGKILL);
    EXPECT_EQ(testing::wait_child(writer), -SIGKILL);
    ::close(started[0]);
    ::close(started[1]);

    const std::string content = tmp.read("state.json");
    EXPECT_TRUE(content == first || content == second);
    replace_file(file, "{}");
    EXPECT_EQ(entries(tmp.path()), Names{"state.json"});
}

TEST(PinnedFile, TellsWhetherThePathStillNamesTheFileUnchanged) {
    TempDir tmp;
    const fs::path file = tmp / "state.json";
    PinnedFile pinned(replace_file(file, "one"));
    EXPECT_TRUE(pinned.still_at(file));

    replace_file(file, "one");  // same content, another file
    EXPECT_FALSE(pinned.still_at(file));

    PinnedFile reread(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_TRUE(reread.still_at(file));
    testing::write_file(file, "changed in place");
    EXPECT_FALSE(reread.still_at(file));
    fs::remove(file);
    EXPECT_FALSE(reread.still_at(file));
    EXPECT_FALSE(PinnedFile().still_at(file));
}

TEST(AdvisoryLock, ExcludesOthersUntilTheHolderEndsOrDies) {
    TempDir tmp;
    const fs::path lock_file = tmp / "sub/.state.json.lock";
    const auto held_elsewhere = [&] {
        const UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
        return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    };
    {
        const AdvisoryLock lock(lock_file);
        EXPECT_TRUE(held_elsewhere());
    }
    EXPECT_FALSE(held_elsewhere());

    // The child's lock stays held until the child is killed.
    std::optional<AdvisoryLock> child_lock;
    const pid_t holder = testing::start_holding_child([&] { child_lock.emplace(lock_file); });
    EXPECT_TRUE(held_elsewhere());
    ::kill(holder, SIGKILL);
    testing::wait_child(holder);
    EXPECT_FALSE(held_elsewhere());
    { const AdvisoryLock lock(lock_file); }
    EXPECT_TRUE(fs::exists(lock_file));

    testing::write_file(tmp / "file", "");
    EXPECT_THROW(AdvisoryLock(tmp / "file/lock"), OSError);
}

}  // namespace
}  // namespace norvane::support
