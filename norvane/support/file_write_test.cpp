#include "norvane/support/file_write.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/file_read.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/syscall_answers.hpp"
#include "norvane/testing/temp_dir.hpp"
#include "norvane/testing/traced_writer.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvane::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvane::testing::entries;
using norvane::testing::mode_of;
using norvane::testing::NOT_ROOTED;
using norvane::testing::Outcome;
using norvane::testing::own;
using norvane::testing::plain_create_mode;
using norvane::testing::replaced;
using norvane::testing::run_as;
using norvane::testing::status_of;
using norvane::testing::STILL_ROOT;
using norvane::testing::TempDir;
using norvane::testing::UNPRIVILEGED_ID;
using norvane::testing::Writer;
using Names = std::vector<std::string>;

// A user who is neither root nor the unprivileged writer: the owner of planted links.
constexpr uid_t OTHER_ID = UNPRIVILEGED_ID - 1;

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

    // In place, in a folder the writer may not add to: a file-size limit below the new length
    // refuses the write before a byte changes.
    const fs::path fixed = tmp.mkdir("fixed");
    const fs::path fixed_file = tmp.write("fixed/data.json", old_content);
    own(fixed_file, 0, 0666);
    own(fixed, 0, 0555);
    own(tmp.path(), 0, 0755);
    const Outcome limited = run_as(Writer::unprivileged, [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {rlim_t{64} * 1024, rlim_t{64} * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        replace_file(fixed_file, new_content);
    });
    EXPECT_EQ(limited.failure, "OSError: Cannot write " + fixed_file.string() + ": File too large");
    check(fixed, "file-size limit, in place");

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
        // Whether the kernel refuses to follow the planted link (fs.protected_symlinks); where its
        // setting here says otherwise, the writer's opens through the link are answered that way.
        std::optional<bool> links_protected = std::nullopt;
        fs::path root = {};  // a chroot folder, relative to the fixture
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
    // Answers the opens that follow the link at `fixture.path` as a kernel does that refuses to
    // follow it (`refused`) or follows it to `fixture.file`.
    const auto link_followed_unless = [](const Fixture& fixture, bool refused) {
        return [fixture, refused](const testing::SystemCall& call) {
            const auto flags = static_cast<int>(call.args[2]);
            const int folder = static_cast<int>(call.args[0]);
            fs::path named = testing::text_argument(call, 1);
            if (named.is_relative()) {
                std::error_code ignored;
                named = (folder == AT_FDCWD ? fs::current_path(ignored)
                                            : fs::path(testing::descriptor_path(::getpid(), folder))) /
                        named;
            }
            const bool follows = (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
            if (!follows || named.lexically_normal() != fixture.path) return testing::Answer::proceed();
            if (refused) return testing::Answer::fail(EACCES);
            const int fd = ::open(fixture.file.c_str(), flags, static_cast<mode_t>(call.args[3]));
            return fd >= 0 ? testing::Answer::result(fd) : testing::Answer::fail(errno);
        };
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
         false},
        {"foreign link in a sticky folder, links protected", Writer::unprivileged, foreign_link,
         "OSError: Cannot write <path>: Permission denied", false, nullptr, true},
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
        {"writable file in a write-only folder", Writer::unprivileged,
         [&](const TempDir& tmp) {
             const fs::path dir = tmp.mkdir("write-only");
             const fs::path file = file_in(dir, "data.json", UNPRIVILEGED_ID, 0644);
             own(dir, UNPRIVILEGED_ID, 0300);
             return Fixture{file, file};
         },
         "", false, kept_as(UNPRIVILEGED_ID, 0644)},
        {"another user's set-id file, group-writable", Writer::unprivileged,
         [&](const TempDir& tmp) {
             const fs::path file =
                 file_in(folder_of(tmp, "own", UNPRIVILEGED_ID, 0755), "data.json", UNPRIVILEGED_ID, 0644);
             EXPECT_EQ(::chown(file.c_str(), 0, UNPRIVILEGED_ID), 0);
             EXPECT_EQ(::chmod(file.c_str(), 06775), 0);
             return Fixture{file, file};
         },
         "", false, kept_as(UNPRIVILEGED_ID, 0775)},
        {"root keeps another user's set-id file", Writer::root,
         [&](const TempDir& tmp) {
             const fs::path file =
                 file_in(folder_of(tmp, "theirs", UNPRIVILEGED_ID, 0755), "data.json", UNPRIVILEGED_ID, 06775);
             return Fixture{file, file};
         },
         "", false, kept_as(UNPRIVILEGED_ID, 06775)},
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
        bool links_answered = false;
        if (c.links_protected) {
            // The kernel's own rule here, as the writer meets it: a link it refuses to follow for
            // reading it refuses for writing too.
            const int opened = testing::run_in_child([&] {
                if (!testing::drop_privileges()) return STILL_ROOT;
                const int fd = ::open(fixture.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
            });
            ASSERT_TRUE(opened == 0 || opened == 1) << "the link cannot be examined: " << opened;
            links_answered = (opened == 1) != *c.links_protected;
        }
        std::optional<struct stat> before;
        Names names_before;
        if (!fixture.file.empty()) {
            if (fs::exists(fixture.file)) before = status_of(fixture.file);
            if (fs::exists(fixture.file.parent_path())) names_before = entries(fixture.file.parent_path());
        }

        const fs::path root = c.root.empty() ? fs::path() : tmp / c.root;
        const Outcome outcome = run_as(
            c.writer,
            [&] {
                if (links_answered &&
                    !testing::answer_system_calls({SYS_openat}, link_followed_unless(fixture, *c.links_protected)))
                    throw OSError("cannot answer system calls here");
                replace_file(fixture.path, new_content);
            },
            root);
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

// Whatever a plain open takes, a replacement takes: a 250-byte file name (its temporary file's
// name is cut short), and a file whose absolute path outgrows PATH_MAX written through a short
// relative path; as root and as an ordinary user, new and existing files alike.
TEST(ReplaceFile, TakesThePathsAndNamesAPlainOpenTakes) {
    TempDir tmp;
    own(tmp.path(), UNPRIVILEGED_ID, 0755);
    // Folders nested deeper than PATH_MAX, made one level at a time from the folder above.
    const std::string level(200, 'd');
    int deep = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deep, 0);
    for (std::size_t depth = 0; depth * (level.size() + 1) <= PATH_MAX; ++depth) {
        ASSERT_EQ(::mkdirat(deep, level.c_str(), 0755), 0);
        ASSERT_EQ(::fchownat(deep, level.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID, 0), 0);
        const int next = ::openat(deep, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(deep);
        deep = next;
        ASSERT_GE(deep, 0);
    }
    const UniqueFd deepest(deep);
    const std::string long_name = std::string(245, 'n') + ".json";
    // The ordinary user first: root may then rewrite what that user made.
    for (const Writer writer : {Writer::unprivileged, Writer::root}) {
        SCOPED_TRACE(writer == Writer::root ? "root" : "unprivileged");
        const Outcome outcome = run_as(writer, [&] {
            ::fchdir(deepest.get());
            for (const fs::path& path : {fs::path("data.json"), fs::path("sub") / long_name}) {
                replace_file(path, "[1]");
                replace_file(path, "[2]");
            }
            replace_file(tmp / long_name, "[3]");
            replace_file(tmp / long_name, "[4]");
        });
        ASSERT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.failure, "");
        const auto read_deep = [&](const std::string& path) {
            const UniqueFd fd(::openat(deepest.get(), path.c_str(), O_RDONLY | O_CLOEXEC));
            std::string text(16, '\0');
            text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd.get(), text.data(), text.size()))));
            return text;
        };
        EXPECT_EQ(read_deep("data.json"), "[2]");
        EXPECT_EQ(read_deep("sub/" + long_name), "[2]");
        EXPECT_EQ(tmp.read(long_name), "[4]");
        EXPECT_EQ(entries(tmp.path()), (Names{level, long_name}));
        // Nothing but the files themselves in the deepest folders.
        const UniqueFd sub(::openat(deepest.get(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const int folder : {deepest.get(), sub.get()}) {
            std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(::dup(folder)), ::closedir);
            ASSERT_TRUE(listing);
            ::rewinddir(listing.get());  // the copy shares its position with the first listing's
            Names names;
            while (const dirent* entry = ::readdir(listing.get())) {
                if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
                    names.emplace_back(entry->d_name);
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, folder == sub.get() ? Names{long_name} : (Names{"data.json", "sub"}));
        }
    }
}

// Names swapped back and forth while an ordinary user writes "a/data.json" again and again: the
// folders a/ (a writable file, or nothing) and b/ (a write-protected file), or the last name
// itself, a link to a writable file one moment and a writable file the next. Each write reaches
// the file the kernel opened and works inside the folder that holds it: a write fails only where a
// plain open fails (the protected file), never as a missing file or a vanished link, and the
// protected file is never replaced. (A name swapped in the instant between the check and the
// rename is replaced: the link here, now and then.)
TEST(ReplaceFile, StaysInTheFolderThatHoldsTheOpenedFile) {
    constexpr int WRITES = 2000;
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> set_up;
        const char* swapped;  // exchanged with "a" (a folder) or "a/data.json"
        Names in_a;           // what a/ holds in the end
    };
    const auto file_of = [](const TempDir& tmp, const char* name, const char* content, mode_t mode) {
        own(tmp.write(name, content), UNPRIVILEGED_ID, mode);
    };
    const std::vector<Case> cases = {
        {"existing files",
         [&](const TempDir& tmp) {
             file_of(tmp, "a/data.json", "writable", 0644);
             file_of(tmp, "b/data.json", "protected", 0444);
         },
         "b", Names{"data.json"}},
        {"a new file", [&](const TempDir& tmp) { file_of(tmp, "b/data.json", "protected", 0444); }, "b",
         Names{"data.json"}},
        {"a name that is a link, then a file",
         [&](const TempDir& tmp) {
             file_of(tmp, "a/target.json", "writable", 0644);
             file_of(tmp, "a/spare.json", "writable", 0644);
             fs::create_symlink("target.json", tmp / "a/data.json");
             ASSERT_EQ(::lchown((tmp / "a/data.json").c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
         },
         "a/spare.json", Names{"data.json", "spare.json", "target.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        own(tmp.path(), UNPRIVILEGED_ID, 0755);
        own(tmp.mkdir("a"), UNPRIVILEGED_ID, 0755);
        own(tmp.mkdir("b"), UNPRIVILEGED_ID, 0755);
        c.set_up(tmp);
        const bool names = std::string_view(c.swapped).starts_with("a/");
        const fs::path one = names ? tmp / "a/data.json" : tmp / "a";

        const pid_t swapper = testing::start_child([&] {
            for (;;) {
                ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, (tmp / c.swapped).c_str(), RENAME_EXCHANGE);
                ::usleep(300);
            }
            return 0;
        });
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const int status = testing::run_in_child([&] {
            if (!testing::drop_privileges() || ::chdir(tmp.path().c_str()) != 0) return STILL_ROOT;
            std::string unexpected;
            for (int n = 0; n < WRITES; ++n) {
                try {
                    replace_file("a/data.json", "new " + std::to_string(n));
                } catch (const OSError& error) {
                    const std::string what = error.what();
                    if (what != "Cannot write a/data.json: Permission denied" && unexpected.size() < 4096)
                        unexpected += what + "\n";
                }
            }
            (void)!::write(report[1], unexpected.data(), unexpected.size());
            return 0;
        });
        ::kill(swapper, SIGKILL);
        testing::wait_child(swapper);
        ::close(report[1]);
        std::string unexpected(4096, '\0');
        unexpected.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(report[0], unexpected.data(), 4096))));
        ::close(report[0]);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(unexpected, "");

        if (!names) {
            const fs::path protected_file =
                mode_of(tmp / "a/data.json") == 0444 ? tmp / "a/data.json" : tmp / "b/data.json";
            EXPECT_EQ(mode_of(protected_file), 0444U);
            EXPECT_EQ(testing::read_file(protected_file), "protected");
            const fs::path written = protected_file == tmp / "a/data.json" ? tmp / "b/data.json" : tmp / "a/data.json";
            EXPECT_TRUE(testing::read_file(written).starts_with("new ")) << testing::read_file(written);
            EXPECT_EQ(entries(tmp / "b"), Names{"data.json"});
        }
        EXPECT_EQ(entries(tmp / "a"), c.in_a);
    }
}

// A writer holds an flock on its temporary file until the rename; the sweep removes only files
// nobody holds, whatever their random part.
TEST(ReplaceFile, SweepRemovesOnlyTemporaryFilesNoWriterHolds) {
    TempDir tmp;
    const fs::path file = tmp.write("state.json", "{}");
    struct Case {
        std::string name;
        bool held;
        bool removed;
    };
    const std::vector<Case> cases = {
        {file_write::detail::temporary_name("state.json", 1), false, true},
        {file_write::detail::temporary_name("state.json", 0xfedcba9876543210), false, true},
        {".state.json.12345.0.tmp", false, true},  // as earlier writers named them
        {file_write::detail::temporary_name("state.json", 2), true, false},
        {".state.json.12345.1.tmp", true, false},
        {".state.json.not-ours.tmp", false, false},
        {".other.json.0000000000000003.tmp", false, false},
    };
    std::vector<fs::path> held;
    Names kept;
    for (const Case& c : cases) {
        testing::write_file(tmp / c.name, "partial");
        if (c.held) held.push_back(tmp / c.name);
        if (!c.removed) kept.push_back(c.name);
    }
    // Not regular files: never opened through, never removed.
    const std::string link = file_write::detail::temporary_name("state.json", 90);
    const std::string fifo = file_write::detail::temporary_name("state.json", 91);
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
    // Leftovers are opened for writing (an exclusive flock over NFS needs that) and closed before
    // they are removed.
    const Outcome swept = run_as(Writer::root, [&] { replace_file(file, "[]"); });
    EXPECT_EQ(swept.failure, "");
    EXPECT_EQ(entries(tmp.path()), kept);
    EXPECT_EQ(tmp.read("state.json"), "[]");
    for (const Case& c : cases) {
        const auto it = std::find_if(swept.locked.begin(), swept.locked.end(), [&](const testing::LockedFile& locked) {
            return locked.path == (tmp / c.name).string();
        });
        if (c.removed || c.held) {
            ASSERT_NE(it, swept.locked.end()) << c.name;
            EXPECT_EQ(it->access, O_RDWR) << c.name;
        }
    }

    ::kill(holder, SIGKILL);
    EXPECT_EQ(testing::wait_child(holder), -SIGKILL);
    replace_file(file, "[1]");
    Names unheld;
    for (const Case& c : cases)
        if (!c.held && !c.removed) unheld.push_back(c.name);
    unheld.insert(unheld.end(), {link, fifo, "state.json"});
    std::sort(unheld.begin(), unheld.end());
    EXPECT_EQ(entries(tmp.path()), unheld);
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

// Gives `dir` the default ACL u::rw,g::rw,o::- (files made in it get mode 0660 whatever the umask);
// false where the file system has no ACLs.
bool give_default_acl(const fs::path& dir) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t ANYONE = ~std::uint32_t{0};
    const struct {
        std::uint32_t version;
        Entry entries[3];
    } acl{2, {{0x01, 6, ANYONE}, {0x04, 6, ANYONE}, {0x20, 0, ANYONE}}};
    return ::setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

// A replacement of data.json in a folder: the file missing, or there with the old content, a mode
// and an owner, and a hard link link.json beside it.
struct ReplacedFile {
    static inline const std::string OLD_CONTENT = "old content";
    static inline const std::string NEW_CONTENT = "new content, longer than the old";

    // Probes the mode a plain open gives a new file in `folder` (umask 022); then, with `mode`,
    // makes the file there, owned by `owner`.
    ReplacedFile(fs::path folder, std::optional<mode_t> mode, uid_t owner = 0) : dir(std::move(folder)) {
        ::umask(022);
        const fs::path probe = dir / "probe";
        const int probe_fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        EXPECT_GE(probe_fd, 0);
        ::close(probe_fd);
        plain_mode = mode_of(probe);
        fs::remove(probe);
        if (!mode) return;
        testing::write_file(file, OLD_CONTENT);
        own(file, owner, *mode);
        EXPECT_EQ(::link(file.c_str(), (dir / "link.json").c_str()), 0);
        before = status_of(file);
    }

    // The new content is in place with nothing else left in the folder. A new file has the mode a
    // plain open gives it; an existing one keeps its mode and owner, and is the same file only
    // where it was rewritten in place (the link then reads the new content, else the old).
    void expect_written(bool in_place) const {
        EXPECT_EQ(testing::read_file(file), NEW_CONTENT);
        if (!before) {
            EXPECT_EQ(mode_of(file), plain_mode);
            EXPECT_EQ(entries(dir), Names{"data.json"});
            return;
        }
        const struct stat now = status_of(file);
        EXPECT_EQ(now.st_mode & 07777, before->st_mode & 07777);
        EXPECT_EQ(now.st_uid, before->st_uid);
        EXPECT_EQ(now.st_gid, before->st_gid);
        EXPECT_EQ(now.st_ino == before->st_ino, in_place);
        EXPECT_EQ(testing::read_file(dir / "link.json"), in_place ? NEW_CONTENT : OLD_CONTENT);
        EXPECT_EQ(entries(dir), (Names{"data.json", "link.json"}));
    }

    fs::path dir;
    fs::path file = dir / "data.json";
    mode_t plain_mode = 0;
    std::optional<struct stat> before;  // the file, where it was there
};

// What file systems without some calls answer, as their drivers answer them: a FUSE file system
// on the high-level library refuses rename flags (EINVAL), has no O_TMPFILE and, without link
// support, refuses links (EPERM); without /proc an unnamed file has no path to link it by
// (ENOENT); remote mounts refuse renames (EXDEV, EPERM); a folder's fsync can fail (EROFS).
enum Refuses : unsigned {
    RENAME_FLAGS = 1U << 0,
    LINKS = 1U << 1,
    UNNAMED_FILES = 1U << 2,
    PROC = 1U << 3,
    RENAMES_EXDEV = 1U << 4,
    RENAMES_EPERM = 1U << 5,
    FOLDER_FLUSH = 1U << 6,
    DISK_FULL = 1U << 7,
    FUSE_TYPE = 1U << 8,  // not a refusal: the file system says it is FUSE
};
constexpr unsigned FUSE = FUSE_TYPE | RENAME_FLAGS | LINKS | UNNAMED_FILES;

// The calls that such file systems answer differently.
const std::vector<long> FILE_SYSTEM_CALLS = {SYS_openat,   SYS_linkat,    SYS_link,      SYS_renameat2,
                                             SYS_renameat, SYS_rename,    SYS_fsync,     SYS_newfstatat,
                                             SYS_fstatfs,  SYS_faccessat, SYS_faccessat2};

// The status of descriptor `fd` of this process; none when it is not open.
std::optional<struct stat> open_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st;
}

// Answers calls as a file system that refuses `refuses` does; `watch` sees every call first.
testing::Answerer answering_as(unsigned refuses, std::function<void(const testing::SystemCall&)> watch = {}) {
    return [refuses, watch = std::move(watch)](const testing::SystemCall& call) {
        if (watch) watch(call);
        const auto refused = [&](unsigned what) { return (refuses & what) != 0; };
        const bool at_proc = (call.number == SYS_openat || call.number == SYS_linkat || call.number == SYS_newfstatat ||
                              call.number == SYS_faccessat || call.number == SYS_faccessat2) &&
                             std::string_view(testing::text_argument(call, 1)).starts_with("/proc/");
        if (refused(PROC) && at_proc) return testing::Answer::fail(ENOENT);
        switch (call.number) {
            case SYS_openat:
                if (refused(UNNAMED_FILES) && (call.args[2] & O_TMPFILE) == O_TMPFILE)
                    return testing::Answer::fail(EOPNOTSUPP);
                break;
            case SYS_fstatfs: {
                if (!refused(FUSE_TYPE)) break;
                auto* answer = reinterpret_cast<struct statfs*>(call.args[1]);  // NOLINT(performance-no-int-to-ptr)
                if (::fstatfs(static_cast<int>(call.args[0]), answer) != 0) return testing::Answer::fail(errno);
                answer->f_type = FUSE_SUPER_MAGIC;
                return testing::Answer::result(0);
            }
            case SYS_linkat:
            case SYS_link:
                if (refused(LINKS)) return testing::Answer::fail(EPERM);
                break;
            case SYS_renameat2:
                if (refused(RENAME_FLAGS) && call.args[4] != 0) return testing::Answer::fail(EINVAL);
                [[fallthrough]];
            case SYS_renameat:
            case SYS_rename:
                if (refused(RENAMES_EXDEV)) return testing::Answer::fail(EXDEV);
                if (refused(RENAMES_EPERM)) return testing::Answer::fail(EPERM);
                break;
            case SYS_fsync: {
                const std::optional<struct stat> st = open_status(static_cast<int>(call.args[0]));
                if (refused(FOLDER_FLUSH) && st && S_ISDIR(st->st_mode)) return testing::Answer::fail(EROFS);
                break;
            }
            case SYS_fallocate:
                if (refused(DISK_FULL)) return testing::Answer::fail(ENOSPC);
                break;
            default:
                break;
        }
        return testing::Answer::proceed();
    };
}

// Runs `body` in a child whose `calls` go to `answer` first; what `body` returns, followed by the
// child's exit status where it is not 0.
std::string answered_run(const std::vector<long>& calls, const testing::Answerer& answer,
                         const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const int status = testing::run_answering(calls, answer, [&] {
        const std::string text = body();
        (void)!::write(report[1], text.data(), text.size());
        return 0;
    });
    ::close(report[1]);
    std::string text = read_to_end(report[0], "Cannot read", "the child's report");
    ::close(report[0]);
    if (status != 0) text += "; exit status " + std::to_string(status);
    return text;
}

// "" when a replacement of `file` succeeds, else "OSError: <message>".
std::string failure_of_write(const fs::path& file, const std::string& content) {
    try {
        replace_file(file, content);
        return "";
    } catch (const OSError& error) {
        return std::string("OSError: ") + error.what();
    }
}

// What `file` shows a reader: its content in quotes, or nothing.
std::string shown(const fs::path& file) {
    std::error_code error;
    return fs::exists(fs::symlink_status(file, error)) ? '"' + testing::read_file(file) + '"' : "nothing";
}

// On each file system a new file is made wherever a plain open makes it, with the mode a plain
// open gives it (here a default ACL decides); an existing one is replaced, or rewritten in place
// where renames are refused. The content is written and flushed once: again only where it is
// rewritten in place, or where a file system that makes unnamed files (and says it is not FUSE)
// then refuses to link them. A reader who looks at the name when it is first flushed finds the
// old file or nothing, never an empty file. Nothing else is left in the folder, and no file is removed
// while this process holds it open (a FUSE file system without hard_remove would keep it); a hard
// link to an existing file keeps the old content unless the file was rewritten in place.
TEST(ReplaceFile, WritesOnFileSystemsWithoutRenameFlagsLinksOrUnnamedFiles) {
    struct Case {
        const char* name;
        unsigned refuses;
        bool in_place = false;      // an existing file is rewritten in place
        bool new_in_place = false;  // so is a new one, in the name reserved for it
        std::string failure{};      // with <path> for the path written; the content is new all the same
        int refills = 0;            // the content written again after a refusal the folder did not show
    };
    const std::string read_only = "OSError: Cannot write <path>: Read-only file system";
    const std::vector<Case> cases = {
        {"everything offered", 0},
        {"no rename flags", RENAME_FLAGS},
        {"no unnamed files", UNNAMED_FILES},
        {"no /proc", PROC},
        {"FUSE without links", FUSE},
        {"FUSE with unnamed files, without links", FUSE_TYPE | RENAME_FLAGS | LINKS},
        {"unnamed files refused a name, not on FUSE", LINKS, false, false, "", 1},
        {"renames across file systems", FUSE | RENAMES_EXDEV, true, true},
        {"renames not permitted", RENAMES_EPERM, true},
        {"FUSE, renames not permitted", FUSE | RENAMES_EPERM, true, true},
        {"folder flush fails", FOLDER_FLUSH, false, false, read_only},
        {"FUSE, folder flush fails", FUSE | FOLDER_FLUSH, false, false, read_only},
    };
    // Whether this process holds the file `st` describes open (a descriptor open only as a place
    // is no open file to a FUSE file system).
    const auto open_here = [](const struct stat& st) {
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            struct stat held {};
            const std::string info = testing::read_file("/proc/self/fdinfo" / fd.path().filename());
            const auto flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
            if ((flags & O_PATH) == 0 && ::stat(fd.path().c_str(), &held) == 0 && same_inode(held, st)) return true;
        }
        return false;
    };
    std::vector<long> calls = FILE_SYSTEM_CALLS;
    calls.push_back(SYS_unlinkat);

    for (const Case& c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", existing file" : ", new file"));
            TempDir tmp;
            const fs::path dir = tmp.mkdir("data");
            give_default_acl(dir);
            const ReplacedFile target(dir, existing ? std::optional<mode_t>(0640) : std::nullopt);

            int flushes = 0;
            std::string at_first_flush;
            int removed_while_open = 0;
            const auto watch = [&](const testing::SystemCall& call) {
                if (call.number == SYS_unlinkat) {
                    struct stat st {};
                    if (::fstatat(static_cast<int>(call.args[0]), testing::text_argument(call, 1), &st,
                                  AT_SYMLINK_NOFOLLOW) == 0 &&
                        open_here(st))
                        ++removed_while_open;
                }
                const std::optional<struct stat> st = open_status(static_cast<int>(call.args[0]));
                if (call.number == SYS_fsync && st && S_ISREG(st->st_mode) && flushes++ == 0)
                    at_first_flush = shown(target.file);
            };
            const std::string report = answered_run(calls, answering_as(c.refuses, watch), [&] {
                const std::string failure = failure_of_write(target.file, ReplacedFile::NEW_CONTENT);
                return std::to_string(flushes) + " flushes; at the first, the name shows " + at_first_flush + "; " +
                       std::to_string(removed_while_open) + " removed while open; " + failure;
            });

            const bool in_place = existing ? c.in_place : c.new_in_place;
            EXPECT_EQ(report, std::to_string(1 + c.refills + (in_place ? 1 : 0)) +
                                  " flushes; at the first, the name shows " +
                                  (existing ? '"' + ReplacedFile::OLD_CONTENT + '"' : "nothing") +
                                  "; 0 removed while open; " + replaced(c.failure, "<path>", target.file.string()));
            target.expect_written(in_place);
        }
    }
}

// A file put at the name while the new content is written, the writer's own file moved aside, at
// the last step before the rename or link (the flush of the temporary file, or the look at the
// name this write reserved): no path of the write replaces it unless the kernel opens it for the
// writer, as a new write would. Another user's read-only file stays, and the write fails as a
// plain open fails; a file the writer may write (another writer's replacement) is replaced, keeps
// its own mode, and the content is not written again.
TEST(ReplaceFile, NeverReplacesAFilePutAtTheNameDuringTheWrite) {
    struct Case {
        const char* name;
        unsigned refuses;
        std::optional<std::string> old_content;  // the file there before the write, where there is one
        std::string aside;                       // what the file moved aside holds, if any
        bool writable = false;                   // the file put there is the writer's own (mode 0600)
    };
    const std::vector<Case> cases = {
        {"existing file, unnamed temporary", 0, "old", "\"old\""},
        {"existing file, named temporary", UNNAMED_FILES, "old", "\"old\""},
        {"new file linked to its name", 0, std::nullopt, "nothing"},
        {"new file, reserved name", FUSE, std::nullopt, "\"\""},
        {"existing file, the writer's own file put there", 0, "old", "\"old\"", true},
    };
    std::vector<long> calls = FILE_SYSTEM_CALLS;
    calls.push_back(SYS_newfstatat);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        own(tmp.path(), UNPRIVILEGED_ID, 0755);
        const fs::path dir = tmp.mkdir("data");
        own(dir, UNPRIVILEGED_ID, 0755);
        own(tmp.mkdir("spare"), UNPRIVILEGED_ID, 0755);
        if (c.writable)
            own(tmp.write("spare/foreign.json", "foreign"), UNPRIVILEGED_ID, 0600);
        else
            own(tmp.write("spare/foreign.json", "foreign"), OTHER_ID, 0444);
        const fs::path file = dir / "data.json";
        if (c.old_content) own(tmp.write("data/data.json", *c.old_content), UNPRIVILEGED_ID, 0644);

        bool moved = false;
        int flushes = 0;
        const auto move = [&] {
            moved = true;
            (void)::rename(file.c_str(), (dir / "aside.json").c_str());
            (void)::rename((tmp / "spare/foreign.json").c_str(), file.c_str());
        };
        const auto watch = [&](const testing::SystemCall& call) {
            const std::optional<struct stat> st = open_status(static_cast<int>(call.args[0]));
            if (call.number == SYS_fsync && st && S_ISREG(st->st_mode)) ++flushes;
            if (moved || !st || !S_ISREG(st->st_mode)) return;
            // The reserved name: an empty file that the name holds, examined through its descriptor.
            struct stat named {};
            const bool reserved = call.number == SYS_newfstatat && (call.args[3] & AT_EMPTY_PATH) != 0 &&
                                  st->st_size == 0 && ::lstat(file.c_str(), &named) == 0 && same_inode(named, *st);
            if (call.number == SYS_fsync ? (c.refuses & LINKS) == 0 : reserved) move();
        };
        const std::string failure = answered_run(calls, answering_as(c.refuses, watch), [&]() -> std::string {
            if (!testing::drop_privileges()) return "still root";
            const std::string failure = failure_of_write(file, "new");
            return failure.empty() ? std::to_string(flushes) + " flushes" : failure;
        });

        // The one flush of the content, and one of the mode it takes on.
        EXPECT_EQ(failure, c.writable ? "2 flushes" : "OSError: Cannot write " + file.string() + ": Permission denied");
        EXPECT_EQ(testing::read_file(file), c.writable ? "new" : "foreign");
        EXPECT_EQ(status_of(file).st_uid, c.writable ? UNPRIVILEGED_ID : OTHER_ID);
        EXPECT_EQ(mode_of(file), c.writable ? 0600U : 0444U);
        EXPECT_EQ(shown(dir / "aside.json"), c.aside);
        EXPECT_EQ(entries(dir), (c.aside == "nothing" ? Names{"data.json"} : Names{"aside.json", "data.json"}));
    }
}

// The same on a real FUSE file system (bindfs): it offers links but no rename flags, no O_TMPFILE
// and no fallocate, and keeps a file renamed over or removed while open as .fuse_hidden* until it
// is closed. An ordinary user replaces files in a folder of theirs and rewrites another user's
// writable file in place in a folder they may not add to.
TEST(ReplaceFile, WritesOnAFuseMount) {
    struct Case {
        const char* name;
        Writer writer;
        std::optional<mode_t> existing;  // the file's mode, where it is there
        uid_t owner = 0;                 // of the folder and the file
        bool in_place = false;
    };
    const std::vector<Case> cases = {
        {"new file", Writer::root, std::nullopt},
        {"existing file", Writer::root, 0640},
        {"new file, ordinary user", Writer::unprivileged, std::nullopt, UNPRIVILEGED_ID},
        {"existing file, ordinary user", Writer::unprivileged, 0640, UNPRIVILEGED_ID},
        {"another user's writable file in a read-only folder", Writer::unprivileged, 0666, 0, true},
    };
    TempDir tmp;
    own(tmp.path(), 0, 0755);
    const testing::FuseMount mount(tmp.mkdir("source"), tmp / "mount");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount bindfs here";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp.mkdir(fs::path("mount") / std::to_string(i));
        own(dir, c.owner, 0755);
        const ReplacedFile target(dir, c.existing, c.owner);
        // The writer holds the file it wrote open, as callers do, while the folder is checked:
        // nothing left open in it may linger as .fuse_hidden*.
        pid_t writer = -1;
        ASSERT_NO_THROW(writer = testing::start_holding_child([&] {
                            if (c.writer == Writer::unprivileged && !testing::drop_privileges())
                                throw std::runtime_error("still root");
                            try {
                                (void)replace_file(target.file, ReplacedFile::NEW_CONTENT).release();
                            } catch (const OSError& error) {
                                std::cerr << error.what() << '\n';
                                throw;
                            }
                        }));
        target.expect_written(c.in_place);
        ::kill(writer, SIGKILL);
        testing::wait_child(writer);
    }
}

// A failed write of a new file removes the empty file it made, never a file another process made
// at that name meanwhile. The write goes through a dangling link on a file system without links or
// renames, so that it makes the name itself and then writes it in place, and the disk is full;
// "another process" makes the target right before this write's creating open of that name.
TEST(ReplaceFile, FailedWriteRemovesOnlyTheEmptyFileItMade) {
    for (const bool another_makes_it : {false, true}) {
        SCOPED_TRACE(another_makes_it ? "another process makes the file first" : "nobody else");
        TempDir tmp;
        const fs::path shared = tmp.mkdir("shared");
        fs::create_symlink("../shared/c.json", tmp.mkdir("state") / "c.json");
        bool made = false;
        const auto watch = [&](const testing::SystemCall& call) {
            if (call.number == SYS_openat && (call.args[2] & O_CREAT) != 0 &&
                std::string_view(testing::text_argument(call, 1)) == "c.json" && another_makes_it && !made) {
                made = true;
                testing::write_file(shared / "c.json", "");
            }
        };
        std::vector<long> calls = FILE_SYSTEM_CALLS;
        calls.push_back(SYS_fallocate);
        const std::string failure = answered_run(calls, answering_as(FUSE | RENAMES_EXDEV | DISK_FULL, watch), [&] {
            return failure_of_write(tmp / "state/c.json", std::string(100, 'x'));
        });
        EXPECT_EQ(failure, "OSError: Cannot write " + (tmp / "state/c.json").string() + ": No space left on device");
        EXPECT_EQ(entries(shared), another_makes_it ? Names{"c.json"} : Names{});
        EXPECT_TRUE(fs::is_symlink(tmp / "state/c.json"));
    }
}

TEST(LocateWriteTarget, ThePlaceAWriteReaches) {
    TempDir tmp;
    const fs::path file = tmp.write("shared/a.json", "{}");
    tmp.mkdir("state");
    fs::create_symlink("../shared/a.json", tmp / "state/a.json");
    fs::create_symlink("../shared/missing.json", tmp / "state/dangling.json");
    fs::create_symlink("dangling.json", tmp / "state/chain.json");
    fs::create_symlink("loop.json", tmp / "state/loop.json");
    fs::create_symlink("shared", tmp / "linked-folder");
    fs::create_symlink("../none/x.json", tmp / "state/into-missing.json");
    struct Case {
        fs::path path;
        fs::path expected;  // the folder and the name; empty for a failure
        std::string failure{};
    };
    const std::vector<Case> cases = {
        {file, file},
        {tmp / "state/a.json", file},
        {tmp / "linked-folder/a.json", file},
        {tmp / "state/dangling.json", tmp / "shared/missing.json"},
        {tmp / "state/chain.json", tmp / "shared/missing.json"},
        {tmp / "linked-folder/new.json", tmp / "shared/new.json"},
        {tmp / "state/loop.json", {}, "OSError: Too many levels of symbolic links"},
        {tmp / "state/into-missing.json", {}, "FileNotFoundError: No such file or directory"},
        {tmp / "no/such/folder.json", {}, "FileNotFoundError: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            const FolderEntry entry = locate_write_target(c.path);
            struct stat folder {};
            ASSERT_EQ(::fstat(entry.folder.get(), &folder), 0);
            EXPECT_EQ(folder.st_ino, status_of(c.expected.parent_path()).st_ino);
            EXPECT_EQ(entry.name, c.expected.filename());
            EXPECT_TRUE(entry.listable);
            EXPECT_EQ(c.failure, "");
        } catch (const OSError& error) {
            const bool missing = dynamic_cast<const FileNotFoundError*>(&error) != nullptr;
            EXPECT_EQ(std::string(missing ? "FileNotFoundError: " : "OSError: ") + error.what(),
                      replaced(c.failure, ": ", ": Cannot follow " + c.path.string() + ": "));
        }
    }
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

}  // namespace
}  // namespace norvane::support
