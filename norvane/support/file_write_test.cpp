#include "norvane/support/file_write.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvane::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvane::testing::entries;
using norvane::testing::TempDir;
using norvane::testing::UNPRIVILEGED_ID;
using Names = std::vector<std::string>;

// A child's exit status when it may not change its root folder.
constexpr int NOT_ROOTED = 3;
// A child's exit status when it cannot give up root.
constexpr int STILL_ROOT = 4;
// A user who is neither root nor the unprivileged writer: the owner of planted links.
constexpr uid_t OTHER_ID = UNPRIVILEGED_ID - 1;

struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t mode_of(const fs::path& path) { return status_of(path).st_mode & 07777; }

// The mode a plain open gives a new file.
mode_t plain_create_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void own(const fs::path& path, uid_t id, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), id, id), 0) << path;
    if (!fs::is_symlink(path)) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

enum class Writer { root, unprivileged };

// What an action run in a traced child did.
struct Outcome {
    int status = 0;                    // the child's exit status
    std::string failure;               // "" when it succeeded; else the kind and the message
    std::vector<std::string> flushed;  // what each fsync flushed, in order
    std::set<mode_t> temporary_modes;  // the modes of named temporary files while they were written
};

// Runs `action` in a traced child as `writer`, inside `root` when given (then without /proc).
Outcome run_as(Writer writer, const std::function<void()>& action, const fs::path& root = {}) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    Outcome outcome;
    outcome.status = testing::run_traced(
        [&] {
            ::close(report[0]);
            if (!root.empty() && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)) return NOT_ROOTED;
            if (writer == Writer::unprivileged && !testing::drop_privileges()) return STILL_ROOT;
            std::string failure;
            try {
                action();
            } catch (const FileNotFoundError& error) {
                failure = std::string("FileNotFoundError: ") + error.what();
            } catch (const OSError& error) {
                failure = std::string("OSError: ") + error.what();
            }
            (void)!::write(report[1], failure.data(), failure.size());
            return 0;
        },
        [&](const testing::SystemCall& call) {
            const int fd = static_cast<int>(call.args[0]);
            if (call.number == SYS_fsync || call.number == SYS_fdatasync) {
                outcome.flushed.push_back(testing::descriptor_path(call.pid, fd));
            } else if (call.number == SYS_write || call.number == SYS_pwrite64) {
                const std::string name = fs::path(testing::descriptor_path(call.pid, fd)).filename().string();
                const std::string open_file = "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(fd);
                struct stat st {};
                if (name.starts_with('.') && name.ends_with(".tmp") && ::stat(open_file.c_str(), &st) == 0)
                    outcome.temporary_modes.insert(st.st_mode & 07777);
            }
        });
    ::close(report[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        outcome.failure.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    return outcome;
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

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
        replace_file("/fresh.json", "[3]");
        return 0;
    });
    if (rooted != NOT_ROOTED) {
        EXPECT_EQ(rooted, 0);
        EXPECT_EQ(tmp.read("data.json"), "[2]");
        EXPECT_EQ(tmp.read("fresh.json"), "[3]");
        EXPECT_EQ(mode_of(tmp / "fresh.json"), plain_create_mode());
        EXPECT_EQ(entries(tmp.path()), (Names{"data.json", "fresh.json", "new"}));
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

    // A full disk (ENOSPC), where mounting a small tmpfs is allowed: by rename, and in place in a
    // folder the writer may not add to, where the reservation fails before a byte changes.
    const testing::SmallTmpfs disk(tmp / "disk", std::size_t{64} * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    tmp.write("disk/data.json", old_content);
    EXPECT_THROW(replace_file(tmp / "disk/data.json", new_content), OSError);
    check(tmp / "disk", "full disk");

    const fs::path read_only = tmp.mkdir("disk/read-only");
    const fs::path file = tmp.write("disk/read-only/data.json", old_content);
    own(file, 0, 0666);
    own(read_only, 0, 0555);
    own(tmp / "disk", 0, 0755);
    own(tmp.path(), 0, 0755);
    const Outcome outcome = run_as(Writer::unprivileged, [&] { replace_file(file, new_content); });
    EXPECT_EQ(outcome.failure, "OSError: Cannot write " + file.string() + ": No space left on device");
    check(read_only, "full disk, in place");

    // Through a dangling link, whose target the write creates: nothing is left there.
    fs::create_symlink(tmp / "disk/new.json", tmp / "link.json");
    EXPECT_THROW(replace_file(tmp / "link.json", new_content), OSError);
    EXPECT_FALSE(fs::exists(tmp / "disk/new.json"));
    EXPECT_EQ(entries(tmp / "disk"), (Names{"data.json", "read-only"}));
}

// A replacement keeps every promise of a plain open-for-writing: the kernel's permission checks,
// its rules for following links, the owner and mode of the file, and durable new folders. Each
// case runs on real files in a child as root or as an ordinary user; its outcome is the failure
// (with <path> for the path written), or the new content in `file` with nothing else left in its
// folder.
TEST(ReplaceFile, KeepsThePromisesOfAPlainWrite) {
    struct Fixture {
        fs::path path;  // the path written
        fs::path file;  // the file that takes the content; none for a FIFO or a device
    };
    struct Case {
        std::string name;
        Writer writer;
        std::function<Fixture(const TempDir&)> set_up;
        std::string failure;  // "" when written
        bool in_place = false;
        std::function<void(const TempDir&, const Fixture&, const Outcome&)> also = nullptr;
        std::optional<std::string> protected_symlinks = std::nullopt;  // the kernel setting for the case
        fs::path root = {};                                            // a chroot folder, relative to the fixture
    };
    const std::string old_content = "old content";
    const std::string new_content = "new content, longer than the old";
    const auto folder_of = [&](const TempDir& tmp, const char* name, uid_t owner, mode_t mode) {
        fs::path dir = tmp.mkdir(name);
        own(dir, owner, mode);
        return dir;
    };
    const auto file_in = [&](const fs::path& dir, const char* name, uid_t owner, mode_t mode) {
        fs::path file = dir / name;
        testing::write_file(file, old_content);
        own(file, owner, mode);
        return file;
    };
    const auto link_stays = [](const char* text) {
        return [text](const TempDir&, const Fixture& fixture, const Outcome&) {
            EXPECT_TRUE(fs::is_symlink(fixture.path));
            EXPECT_EQ(fs::read_symlink(fixture.path), fs::path(text));
        };
    };
    const auto kept_as = [](uid_t owner, mode_t mode) {
        return [owner, mode](const TempDir&, const Fixture& fixture, const Outcome&) {
            EXPECT_EQ(status_of(fixture.file).st_uid, owner);
            EXPECT_EQ(status_of(fixture.file).st_gid, owner);
            EXPECT_EQ(mode_of(fixture.file), mode);
        };
    };
    // A planted link in a sticky, world-writable folder, owned by neither the writer nor the folder's owner.
    const auto foreign_link = [&](const TempDir& tmp) {
        const fs::path sticky = folder_of(tmp, "sticky", 0, 01777);
        const fs::path target = file_in(folder_of(tmp, "shared", 0, 0755), "data.json", 0, 0666);
        fs::create_symlink(target, sticky / "data.json");
        own(sticky / "data.json", OTHER_ID, 0);
        return Fixture{sticky / "data.json", target};
    };

    const std::vector<Case> cases = {
        {"write-protected file", Writer::unprivileged,
         [&](const TempDir& tmp) {
             const fs::path file =
                 file_in(folder_of(tmp, "own", UNPRIVILEGED_ID, 0755), "data.json", UNPRIVILEGED_ID, 0444);
             return Fixture{file, file};
         },
         "OSError: Cannot write <path>: Permission denied"},
        {"another user's file in the writer's folder", Writer::unprivileged,
         [&](const TempDir& tmp) {
             const fs::path file = file_in(folder_of(tmp, "own", UNPRIVILEGED_ID, 0755), "data.json", 0, 0644);
             return Fixture{file, file};
         },
         "OSError: Cannot write <path>: Permission denied", false, kept_as(0, 0644)},
        {"writable file in a read-only folder", Writer::unprivileged,
         [&](const TempDir& tmp) {
             const fs::path dir = tmp.mkdir("read-only");
             const fs::path file = file_in(dir, "data.json", 0, 0666);
             own(dir, 0, 0555);
             return Fixture{file, file};
         },
         "", true, kept_as(0, 0666)},
        {"another user's writable file in a sticky folder", Writer::unprivileged,
         [&](const TempDir& tmp) {
             const fs::path file = file_in(folder_of(tmp, "sticky", 0, 01777), "data.json", 0, 0666);
             return Fixture{file, file};
         },
         "", true, kept_as(0, 0666)},
        {"root replacing another user's file", Writer::root,
         [&](const TempDir& tmp) {
             const fs::path file =
                 file_in(folder_of(tmp, "theirs", UNPRIVILEGED_ID, 0755), "data.json", UNPRIVILEGED_ID, 0640);
             return Fixture{file, file};
         },
         "", false, kept_as(UNPRIVILEGED_ID, 0640)},
        {"relative link", Writer::root,
         [&](const TempDir& tmp) {
             const fs::path target = file_in(folder_of(tmp, "shared", 0, 0755), "a.json", 0, 0600);
             fs::create_symlink("../shared/a.json", folder_of(tmp, "state", 0, 0755) / "a.json");
             return Fixture{tmp / "state/a.json", target};
         },
         "", false, link_stays("../shared/a.json")},
        {"absolute link", Writer::root,
         [&](const TempDir& tmp) {
             const fs::path target = file_in(folder_of(tmp, "shared", 0, 0755), "b.json", 0, 0600);
             fs::create_symlink(target, folder_of(tmp, "state", 0, 0755) / "b.json");
             return Fixture{tmp / "state/b.json", target};
         },
         "", false,
         [](const TempDir& tmp, const Fixture& fixture, const Outcome&) {
             EXPECT_EQ(fs::read_symlink(fixture.path), tmp / "shared/b.json");
         }},
        {"dangling link", Writer::root,
         [&](const TempDir& tmp) {
             folder_of(tmp, "shared", 0, 0755);
             fs::create_symlink("../shared/c.json", folder_of(tmp, "state", 0, 0755) / "c.json");
             return Fixture{tmp / "state/c.json", tmp / "shared/c.json"};
         },
         "", false,
         [&](const TempDir& tmp, const Fixture& fixture, const Outcome& outcome) {
             link_stays("../shared/c.json")(tmp, fixture, outcome);
             EXPECT_EQ(mode_of(fixture.file), plain_create_mode());
         }},
        {"dangling link into a missing folder", Writer::root,
         [&](const TempDir& tmp) {
             folder_of(tmp, "other", 0, 0755);
             fs::create_symlink("../other/sub/deeper/data.json", folder_of(tmp, "data", 0, 0755) / "data.json");
             return Fixture{tmp / "data/data.json", {}};
         },
         "FileNotFoundError: Cannot write <path>: No such file or directory", false,
         [](const TempDir& tmp, const Fixture&, const Outcome&) { EXPECT_EQ(entries(tmp / "other"), Names{}); }},
        {"link loop", Writer::root,
         [&](const TempDir& tmp) {
             fs::create_symlink("loop.json", folder_of(tmp, "state", 0, 0755) / "loop.json");
             return Fixture{tmp / "state/loop.json", {}};
         },
         "OSError: Cannot write <path>: Too many levels of symbolic links"},
        {"foreign link in a sticky folder, links unprotected", Writer::unprivileged, foreign_link, "", true, nullptr,
         "0"},
        {"foreign link in a sticky folder, links protected", Writer::unprivileged, foreign_link,
         "OSError: Cannot write <path>: Permission denied", false, nullptr, "1"},
        {"FIFO without a reader", Writer::root,
         [&](const TempDir& tmp) {
             EXPECT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0666), 0);
             return Fixture{tmp / "fifo.json", {}};
         },
         "OSError: Cannot write <path>: No such device or address"},
        {"link to a device", Writer::root,
         [&](const TempDir& tmp) {
             fs::create_symlink("/dev/null", tmp / "null.json");
             return Fixture{tmp / "null.json", {}};
         },
         "", false,
         [](const TempDir&, const Fixture&, const Outcome&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
        {"new folders", Writer::root,
         [&](const TempDir& tmp) {
             return Fixture{tmp / "new/folder/data.json", tmp / "new/folder/data.json"};
         },
         "", false,
         [](const TempDir& tmp, const Fixture& fixture, const Outcome& outcome) {
             EXPECT_EQ(mode_of(fixture.file), plain_create_mode());
             // Each new folder's parent, then the file before its folder.
             std::vector<std::string> folders;
             for (const std::string& flushed : outcome.flushed)
                 if (fs::is_directory(flushed)) folders.push_back(flushed);
             EXPECT_EQ(folders, (Names{tmp.path(), tmp / "new", tmp / "new/folder"}));
             ASSERT_GE(outcome.flushed.size(), 2U);
             EXPECT_TRUE(outcome.flushed[outcome.flushed.size() - 2].starts_with((tmp / "new/folder/").string()));
         }},
        {"named temporary file", Writer::root,
         [&](const TempDir& tmp) {
             file_in(folder_of(tmp, "rooted", 0, 0755), "data.json", 0, 0640);
             return Fixture{"/data.json", tmp / "rooted/data.json"};
         },
         "", false,
         [](const TempDir&, const Fixture& fixture, const Outcome& outcome) {
             EXPECT_EQ(outcome.temporary_modes, std::set<mode_t>{0600});
             EXPECT_EQ(mode_of(fixture.file), 0640U);
         },
         std::nullopt, "rooted"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        own(tmp.path(), 0, 0755);
        const Fixture fixture = c.set_up(tmp);
        std::optional<testing::ScopedKernelSetting> setting;
        if (c.protected_symlinks) {
            setting.emplace("fs/protected_symlinks", *c.protected_symlinks);
            if (!setting->applied()) {
                std::cout << "[  SKIPPED ] " << c.name << ": cannot set fs.protected_symlinks\n";
                continue;
            }
            // The kernel's own answer: a link it refuses to follow for reading it refuses for writing too.
            const int opened = testing::run_in_child([&] {
                if (!testing::drop_privileges()) return STILL_ROOT;
                const int fd = ::open(fixture.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 ? 0 : 1;
            });
            EXPECT_EQ(opened == 0, c.failure.empty()) << "the kernel decides otherwise";
        }
        std::optional<struct stat> before;
        Names names_before;
        if (!fixture.file.empty()) {
            if (fs::exists(fixture.file)) before = status_of(fixture.file);
            if (fs::exists(fixture.file.parent_path())) names_before = entries(fixture.file.parent_path());
        }

        const fs::path root = c.root.empty() ? fs::path() : tmp / c.root;
        const Outcome outcome = run_as(
            c.writer, [&] { replace_file(fixture.path, new_content); }, root);
        if (outcome.status == NOT_ROOTED) {
            std::cout << "[  SKIPPED ] " << c.name << ": cannot change the root folder\n";
            continue;
        }
        ASSERT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.failure, replaced(c.failure, "<path>", fixture.path.string()));
        EXPECT_TRUE(outcome.temporary_modes.empty() || outcome.temporary_modes == std::set<mode_t>{0600});

        if (!fixture.file.empty()) {
            Names names_after = names_before;
            if (c.failure.empty() && !before) {
                names_after.push_back(fixture.file.filename());
                std::sort(names_after.begin(), names_after.end());
            }
            EXPECT_EQ(entries(fixture.file.parent_path()), names_after) << "no temporary file is left";
            if (c.failure.empty()) {
                EXPECT_EQ(testing::read_file(fixture.file), new_content);
                if (before) {
                    EXPECT_EQ(status_of(fixture.file).st_ino == before->st_ino, c.in_place);
                }
            } else if (before) {
                EXPECT_EQ(testing::read_file(fixture.file), old_content);
                EXPECT_EQ(status_of(fixture.file).st_ino, before->st_ino);
            }
        }
        if (c.also) c.also(tmp, fixture, outcome);
    }
}

// A writer holds an flock on its temporary file until the rename; the sweep removes only files
// nobody holds, whatever pid their name carries.
TEST(ReplaceFile, SweepRemovesOnlyTemporaryFilesNoWriterHolds) {
    TempDir tmp;
    const fs::path file = tmp.write("state.json", "{}");
    const pid_t gone = testing::start_child([] { return 0; });
    testing::wait_child(gone);
    struct Case {
        const char* name;
        pid_t pid;  // in the file's name
        bool held;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"leftover of a writer that died", gone, false, true},
        {"leftover whose pid now names another process", ::getppid(), false, true},
        {"leftover carrying this process's pid", ::getpid(), false, true},
        {"live writer in another pid namespace", 99'999'999, true, false},
        {"live writer here", ::getpid(), true, false},
    };
    std::vector<fs::path> held;
    Names kept;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = file_write::detail::temporary_name("state.json", cases[i].pid, static_cast<int>(i));
        testing::write_file(tmp / name, "partial");
        if (cases[i].held) held.push_back(tmp / name);
        if (!cases[i].removed) kept.push_back(name);
    }
    // Not regular files: never opened through, never removed.
    const std::string link = file_write::detail::temporary_name("state.json", gone, 90);
    const std::string fifo = file_write::detail::temporary_name("state.json", gone, 91);
    fs::create_symlink("state.json", tmp / link);
    ASSERT_EQ(::mkfifo((tmp / fifo).c_str(), 0600), 0);
    kept.insert(kept.end(), {link, fifo, "state.json"});
    std::sort(kept.begin(), kept.end());

    std::vector<UniqueFd> locks;
    const pid_t holder = testing::start_holding_child([&] {
        for (const fs::path& path : held) {
            locks.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ::flock(locks.back().get(), LOCK_EX);
        }
    });
    replace_file(file, "[]");
    EXPECT_EQ(entries(tmp.path()), kept);
    EXPECT_EQ(tmp.read("state.json"), "[]");

    ::kill(holder, SIGKILL);
    EXPECT_EQ(testing::wait_child(holder), -SIGKILL);
    replace_file(file, "[1]");
    EXPECT_EQ(entries(tmp.path()), (Names{link, fifo, "state.json"}));
}

// Writers in several processes, with unnamed and (inside a chroot) named temporary files, sweep
// each other's folders all the time: none of them ever fails, and no temporary file is left.
TEST(ReplaceFile, ConcurrentWritersNeverFail) {
    constexpr int WRITERS = 4;
    constexpr int WRITES = 100;
    TempDir tmp;
    tmp.write("state.json", "{}");
    std::vector<pid_t> writers;
    for (int i = 0; i < WRITERS; ++i) {
        writers.push_back(testing::start_child([&, i] {
            const bool rooted = i % 2 == 1 && ::chroot(tmp.path().c_str()) == 0 && ::chdir("/") == 0;
            const fs::path file = rooted ? fs::path("/state.json") : tmp / "state.json";
            int failures = 0;
            for (int n = 0; n < WRITES; ++n) {
                std::string document = "[";
                document.append(std::to_string(i)).append(",").append(std::to_string(n)).append("]");
                try {
                    replace_file(file, document);
                } catch (const OSError&) {
                    ++failures;
                }
            }
            return failures;
        }));
    }
    for (const pid_t writer : writers) EXPECT_EQ(testing::wait_child(writer), 0);
    EXPECT_EQ(entries(tmp.path()), Names{"state.json"});
    EXPECT_TRUE(tmp.read("state.json").ends_with("," + std::to_string(WRITES - 1) + "]"));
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

TEST(WriteTarget, TheFileAWriteReaches) {
    TempDir tmp;
    const fs::path file = tmp.write("shared/a.json", "{}");
    tmp.mkdir("state");
    fs::create_symlink("../shared/a.json", tmp / "state/a.json");
    fs::create_symlink("../shared/missing.json", tmp / "state/dangling.json");
    fs::create_symlink("dangling.json", tmp / "state/chain.json");
    fs::create_symlink("loop.json", tmp / "state/loop.json");
    fs::create_symlink("shared", tmp / "linked-folder");
    struct Case {
        fs::path path;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {file, file},
        {tmp / "state/a.json", file},
        {tmp / "linked-folder/a.json", file},
        {tmp / "state/dangling.json", tmp / "shared/missing.json"},
        {tmp / "state/chain.json", tmp / "shared/missing.json"},
        {tmp / "linked-folder/new.json", tmp / "shared/new.json"},
        {tmp / "no/such/folder.json", tmp / "no/such/folder.json"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_target(c.path), c.expected) << c.path;
    EXPECT_THROW(write_target(tmp / "state/loop.json"), OSError);
}

TEST(CreateFolders, MakesMissingFoldersOnlyWhereTheNameIsFree) {
    TempDir tmp;
    create_folders(tmp / "a/b/c");
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    create_folders(tmp / "a/b");
    tmp.write("file", "");
    fs::create_symlink("elsewhere/dir", tmp / "dangling");
    struct Case {
        fs::path dir;
        std::string message;
    };
    const std::vector<Case> cases = {
        {tmp / "file", "Cannot create " + (tmp / "file").string() + ": File exists"},
        {tmp / "file/sub", "Cannot create " + (tmp / "file/sub").string() + ": Not a directory"},
        {tmp / "dangling/sub", "Cannot create " + (tmp / "dangling").string() + ": File exists"},
    };
    for (const Case& c : cases) {
        try {
            create_folders(c.dir);
            ADD_FAILURE() << "created " << c.dir;
        } catch (const OSError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(PinnedFile, TellsWhetherThePathStillNamesTheFileUnchanged) {
    TempDir tmp;
    const fs::path file = tmp / "state.json";
    // Pinned long after its last change: its times vouch for it.
    const auto later = PinnedFile::Clock::now() + 1h;
    const auto reopen = [&] { return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); };
    PinnedFile pinned(replace_file(file, "one"), later);
    EXPECT_TRUE(pinned.still_at(file));

    replace_file(file, "one");  // same content, another file
    EXPECT_FALSE(pinned.still_at(file));

    PinnedFile reread(reopen(), later);
    EXPECT_TRUE(reread.still_at(file));
    testing::write_file(file, "changed in place");
    EXPECT_FALSE(reread.still_at(file));
    fs::remove(file);
    EXPECT_FALSE(reread.still_at(file));
    EXPECT_FALSE(PinnedFile().still_at(file));

    // Pinned now, right after a change: a change in the same clock tick would leave the times as
    // they are, so nothing vouches for the content yet.
    testing::write_file(file, "fresh");
    EXPECT_FALSE(PinnedFile(reopen()).still_at(file));
    // A modification time set back does not help: the change time is the kernel's own.
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    EXPECT_FALSE(PinnedFile(reopen()).still_at(file));
}

TEST(AdvisoryLock, ExcludesOthersUntilTheHolderEndsOrDies) {
    TempDir tmp;
    const fs::path lock_file = tmp.mkdir("sub") / ".state.json.lock";
    const auto held_elsewhere = [&] {
        const UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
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
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(AdvisoryLock::try_until(lock_file, start + 200ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
    ::kill(holder, SIGKILL);
    testing::wait_child(holder);
    EXPECT_FALSE(held_elsewhere());
    EXPECT_TRUE(AdvisoryLock::try_until(lock_file, std::chrono::steady_clock::now()));
    { const AdvisoryLock lock(lock_file); }
    EXPECT_TRUE(fs::exists(lock_file));

    testing::write_file(tmp / "file", "");
    EXPECT_THROW(AdvisoryLock(tmp / "file/lock"), OSError);
}

// A lock file its holder removes on release: a waiter that opened the removed file finds out once
// it has the flock and locks the lock file that is there now.
TEST(AdvisoryLock, LockFileRemovedOnRelease) {
    TempDir tmp;
    const fs::path lock_file = tmp / "data.lock.takeover";
    constexpr auto removal = AdvisoryLock::Removal::remove_file;
    { const AdvisoryLock lock(lock_file, removal); }
    EXPECT_EQ(entries(tmp.path()), Names{});

    auto first = std::make_unique<AdvisoryLock>(lock_file, removal);
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        first.reset();
    });
    std::optional<AdvisoryLock> second =
        AdvisoryLock::try_until(lock_file, std::chrono::steady_clock::now() + 5s, removal);
    releaser.join();
    ASSERT_TRUE(second);
    ASSERT_TRUE(fs::exists(lock_file));
    EXPECT_FALSE(AdvisoryLock::try_until(lock_file, std::chrono::steady_clock::now()));
    second.reset();
    EXPECT_EQ(entries(tmp.path()), Names{});
}

// Lock files are opened read-only and never through a link; no folder is made for them.
TEST(AdvisoryLock, LockFilesAreReadOnlyAndNeverFollowed) {
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> set_up;
        fs::path lock;        // relative to the fixture
        std::string failure;  // "" when locked; <path> stands for the lock file
        std::function<void(const TempDir&)> also = nullptr;
    };
    const auto planted_link = [](const char* target) {
        return [target](const TempDir& tmp) { fs::create_symlink(tmp / target, tmp / "d/.state.json.lock"); };
    };
    const std::vector<Case> cases = {
        {"another user's lock file",
         [](const TempDir& tmp) {
             tmp.write("d/.state.json.lock", "");
             own(tmp / "d/.state.json.lock", 0, 0644);
         },
         "d/.state.json.lock", "",
         [](const TempDir& tmp) { EXPECT_EQ(status_of(tmp / "d/.state.json.lock").st_uid, 0U); }},
        {"missing lock file", [](const TempDir&) {}, "d/.state.json.lock", "",
         [](const TempDir& tmp) {
             EXPECT_EQ(status_of(tmp / "d/.state.json.lock").st_uid, UNPRIVILEGED_ID);
             EXPECT_EQ(mode_of(tmp / "d/.state.json.lock"), plain_create_mode());
         }},
        {"existing folder", [](const TempDir& tmp) { tmp.mkdir("d/.state.json.lock"); }, "d/.state.json.lock", ""},
        {"planted link to a missing file", planted_link("outside/x"), "d/.state.json.lock",
         "OSError: Cannot lock <path>: Too many levels of symbolic links",
         [](const TempDir& tmp) { EXPECT_FALSE(fs::exists(tmp / "outside")); }},
        {"planted link to a file",
         [&](const TempDir& tmp) {
             tmp.write("outside/x", "kept");
             own(tmp / "outside/x", 0, 0666);
             planted_link("outside/x")(tmp);
         },
         "d/.state.json.lock", "OSError: Cannot lock <path>: Too many levels of symbolic links",
         [](const TempDir& tmp) { EXPECT_EQ(tmp.read("outside/x"), "kept"); }},
        {"missing folder", [](const TempDir&) {}, "none/.state.json.lock",
         "FileNotFoundError: Cannot lock <path>: No such file or directory",
         [](const TempDir& tmp) { EXPECT_FALSE(fs::exists(tmp / "none")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        own(tmp.path(), 0, 0755);
        own(tmp.mkdir("d"), UNPRIVILEGED_ID, 0755);
        c.set_up(tmp);
        const fs::path lock = tmp / c.lock;
        const Outcome outcome = run_as(Writer::unprivileged, [&] { const AdvisoryLock held(lock); });
        ASSERT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.failure, replaced(c.failure, "<path>", lock.string()));
        if (c.also) c.also(tmp);
    }
}

}  // namespace
}  // namespace norvane::support
