#include "norvane/codmap/scan_frame.hpp"

#include "norvane/common/constants.hpp"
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
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace norvane::codmap::scan_frame {
namespace {

namespace fs = std::filesystem;
using norvane::testing::TempDir;
using namespace std::chrono_literals;

Value json(const char* text) { return Value::parse(text); }

// ---- query replies ------------------------------------------------------------------------------

TEST(ScanFrame, ReplyListReadsOnlySuccessfulReplies) {
    struct Case {
        const char* reply;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"({"success": true, "data": {"files": [{"path": "a"}], "total_count": 1}})", R"([{"path": "a"}])"},
        {R"({"success": true, "data": {"total_count": 0}})", "[]"},
        {R"({"success": false, "error": "boom", "data": {"files": [1]}})", "[]"},
        {R"({"error": "no success key"})", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_list(json(c.reply), "files"), json(c.expected)) << c.reply;

    for (const char* malformed :
         {R"({"success": true, "data": [1]})", R"({"success": true})", R"({"success": true, "data": {"files": null}})",
          R"({"success": true, "data": {"files": {"a": 1}}})"}) {
        EXPECT_THROW(reply_list(json(malformed), "files"), support::TypeError) << malformed;
    }
}

TEST(ScanFrame, RecordFields) {
    const Value record = json(R"({"path": "a.py", "language": null, "count": 3})");
    EXPECT_EQ(get(record, "count"), 3);
    EXPECT_EQ(get(record, "language", "fallback"), nullptr);  // present null stays null
    EXPECT_EQ(get(record, "missing"), nullptr);
    EXPECT_EQ(get(record, "missing", 0), 0);
    EXPECT_EQ(text_field(record, "path"), "a.py");
    EXPECT_EQ(text_field(record, "language"), "");
    EXPECT_EQ(text_field(record, "missing"), "");
    EXPECT_THROW(text_field(record, "count"), support::TypeError);
    EXPECT_THROW(get(json("[1]"), "path"), support::TypeError);
    EXPECT_THROW(text_field(json("\"text\""), "path"), support::TypeError);

    EXPECT_EQ(first_n(json("[1, 2, 3]"), 2), json("[1, 2]"));
    EXPECT_EQ(first_n(json("[1]"), 5), json("[1]"));
}

// ---- files --------------------------------------------------------------------------------------

TEST(ScanFrame, PathTextKeepsTheFolderAsGiven) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data/x.json", "data/x.json"},
        {"data//sub/./x.json", "data/sub/x.json"},
        {"./x.json", "x.json"},
        {"x.json", "x.json"},
        {"../up/x.json", "../up/x.json"},
        {"a/../b/x.json", "a/../b/x.json"},
        {"/abs/dir//x.json", "/abs/dir/x.json"},
        {"///abs/x.json", "/abs/x.json"},
        {"//host/x.json", "//host/x.json"},
        {"data/", "data"},
        {"", "."},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(path_text(given), expected) << given;
    EXPECT_EQ(path_text(fs::path("") / "x.json"), "x.json");
    EXPECT_EQ(path_text(fs::path(".") / "x.json"), "x.json");
    EXPECT_EQ(path_text(fs::path("out/") / "x.json"), "out/x.json");
    EXPECT_EQ(path_text(fs::path("/") / "x.json"), "/x.json");
}

TEST(ScanFrame, WriteJsonLayout) {
    TempDir dir;
    struct Case {
        Value data;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Value::object(), "{}"},
        {json(R"({"files": {}, "symbols": {}})"), "{\n  \"files\": {},\n  \"symbols\": {}\n}"},
        {json(R"({"b": [1, 2.0, null], "a": {"t": true}, "e": []})"),
         "{\n  \"b\": [\n    1,\n    2.0,\n    null\n  ],\n  \"a\": {\n    \"t\": true\n  },\n  \"e\": []\n}"},
        {Value{{"text", "caf\u00e9\x7f\t/\"\\\U0001F600"}},
         "{\n  \"text\": \"caf\\u00e9\\u007f\\t/\\\"\\\\\\ud83d\\ude00\"\n}"},
        {Value{{"small", 1e-05}, {"big", 1.5e16}}, "{\n  \"small\": 1e-05,\n  \"big\": 1.5e+16\n}"},
    };
    const fs::path file = dir / "deep/er/out.json";
    // An existing longer file is truncated.
    norvane::testing::write_file(dir.mkdir("deep/er") / "out.json", std::string(500, 'x'));
    for (const auto& c : cases) {
        write_json(c.data, file);
        EXPECT_EQ(norvane::testing::read_file(file), c.text);
    }
}

TEST(ScanFrame, WriteJsonCreatesFoldersAndReportsFailures) {
    TempDir dir;
    write_json(Value::object(), dir / "a/b/c/out.json");
    EXPECT_EQ(dir.read("a/b/c/out.json"), "{}");

    dir.write("plain", "a file, not a folder");
    EXPECT_THROW(write_json(Value::object(), dir / "plain/out.json"), support::OSError);
    dir.mkdir("folder.json");
    EXPECT_THROW(write_json(Value::object(), dir / "folder.json"), support::OSError);
}

// The writer replaces the file whole: a write that fails part way (a full disk, a file-size limit)
// leaves the old file byte for byte and no temporary file.
TEST(ScanFrame, WriteJsonFailingHalfWayKeepsTheOldFile) {
    TempDir dir;
    Value entries = Value::object();
    for (int i = 0; i < 1201; ++i) entries["src/module_" + std::to_string(i) + ".py"] = {{"patterns", {"a", "b"}}};
    const Value old_data = {{"files", entries}, {"symbols", Value::object()}};
    Value new_data = old_data;
    for (int i = 0; i < 2000; ++i) new_data["symbols"]["pkg.Class" + std::to_string(i)] = {{"calls", i}};
    const auto check = [](const fs::path& folder, const std::string& old_text, const std::string& why) {
        EXPECT_EQ(norvane::testing::read_file(folder / "deep-dive-patterns.json"), old_text) << why;
        EXPECT_EQ(norvane::testing::entries(folder), std::vector<std::string>{"deep-dive-patterns.json"}) << why;
    };

    write_json(old_data, dir / "limited/deep-dive-patterns.json");
    const std::string old_text = dir.read("limited/deep-dive-patterns.json");
    const int status = norvane::testing::run_in_child(
        [&] {
            try {
                write_json(new_data, dir / "limited/deep-dive-patterns.json");
            } catch (const support::OSError&) {
                return 0;
            }
            return 1;
        },
        old_text.size() + 4096);
    EXPECT_EQ(status, 0);
    check(dir / "limited", old_text, "file-size limit");

    const norvane::testing::SmallTmpfs disk(dir / "disk", std::size_t{256} * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_json(old_data, dir / "disk/deep-dive-patterns.json");
    EXPECT_THROW(write_json(new_data, dir / "disk/deep-dive-patterns.json"), support::OSError);
    check(dir / "disk", old_text, "full disk");
}

// ---- merges -------------------------------------------------------------------------------------

TEST(ScanFrame, DeepMerge) {
    struct Case {
        const char* base;
        const char* updates;
        const char* merged;
    };
    const std::vector<Case> cases = {
        {R"({"a": {"x": 1, "y": 2}, "l": [1, 2]})", R"({"a": {"y": 3, "z": 4}, "l": [3]})",
         R"({"a": {"x": 1, "y": 3, "z": 4}, "l": [3]})"},
        {R"({"a": [1], "b": 1})", R"({"a": {"k": 1}})", R"({"a": {"k": 1}, "b": 1})"},
        {R"({"a": {"k": 1}, "b": 1})", R"({"a": "text"})", R"({"a": "text", "b": 1})"},
        {R"({"n": {"d": {"x": 1}}, "k": 0})", R"({"new": 1, "n": {"d": {"y": 2}}})",
         R"({"n": {"d": {"x": 1, "y": 2}}, "k": 0, "new": 1})"},
        {"{}", R"({"a": null})", R"({"a": null})"},
    };
    for (const auto& c : cases) {
        const Value base = json(c.base);
        const Value updates = json(c.updates);
        const Value merged = deep_merge(base, updates);
        EXPECT_EQ(merged.dump(), json(c.merged).dump()) << c.base << " + " << c.updates;
        EXPECT_EQ(base, json(c.base));
        EXPECT_EQ(updates, json(c.updates));
    }
    EXPECT_THROW(deep_merge(json("[]"), json("{}")), support::TypeError);
}

TEST(ScanFrame, MergeDictSection) {
    struct Case {
        const char* existing;
        const char* new_data;
        const char* merged;
        std::size_t present;
    };
    const std::vector<Case> cases = {
        {R"({"files": {"p": 1, "q": {"a": 1, "b": [1]}}})", R"({"files": {"q": {"b": [2], "c": 3}, "r": 4}})",
         R"({"p": 1, "q": {"a": 1, "b": [2], "c": 3}, "r": 4})", 1},
        {R"({"symbols": {"s": 1}})", R"({"files": {"q": 1, "r": 2}})", R"({"q": 1, "r": 2})", 0},
        {R"({"files": {"p": 1}})", R"({"symbols": {}})", R"({"p": 1})", 0},
        {R"({})", R"({})", R"({})", 0},
        // Stored content of another shape holds nothing to keep, and a stored entry that is not a
        // map gives way to the new analysis.
        {R"({"files": [1, 2]})", R"({"files": {"q": 1}})", R"({"q": 1})", 0},
        {R"({"files": {"q": "old", "p": {"x": 1}}})", R"({"files": {"q": {"x": 2}, "p": 7}})",
         R"({"q": {"x": 2}, "p": 7})", 2},
    };
    for (const auto& c : cases) {
        const auto [merged, present] = merge_dict_section(json(c.existing), json(c.new_data), "files");
        EXPECT_EQ(merged.dump(), json(c.merged).dump()) << c.existing << " + " << c.new_data;
        EXPECT_EQ(present, c.present) << c.existing << " + " << c.new_data;
    }
}

TEST(ScanFrame, MergeDictSectionOverManyEntries) {
    using Members = Value::object_t::Container;
    const auto section = [](int from, int to, int step, const char* field) {
        Value entries = Value::object();
        auto& members = static_cast<Members&>(entries.get_ref<Value::object_t&>());
        for (int i = from; i != to; i += step) members.emplace_back(std::to_string(i), Value{{field, i}});
        return Value{{"files", std::move(entries)}};
    };
    constexpr int n = 20000;
    // Stored 0..19999; new 29999 down to 10000, half of them stored already.
    const auto [merged, present] =
        merge_dict_section(section(0, n, 1, "old"), section(n + n / 2 - 1, n / 2 - 1, -1, "new"), "files");
    EXPECT_EQ(present, static_cast<std::size_t>(n / 2));
    ASSERT_EQ(merged.size(), static_cast<std::size_t>(n + n / 2));
    const auto& members = static_cast<const Members&>(merged.get_ref<const Value::object_t&>());
    EXPECT_EQ(members.front().first, "0");
    EXPECT_EQ(members[n - 1].first, "19999");
    EXPECT_EQ(members[n - 1].second.dump(), R"({"old":19999,"new":19999})");
    EXPECT_EQ(members[n].first, "29999");  // new keys follow in their own order
    EXPECT_EQ(members.back().first, "20000");
}

// ---- lock ---------------------------------------------------------------------------------------

std::string held_message(const fs::path& lock, const std::string& seconds) {
    return "Could not acquire lock on " + lock.string() + " within " + seconds +
           "s. Another process may be running deep_dive_scan.";
}

TEST(FileLock, HoldsTheFileWhileInScope) {
    TempDir dir;
    const fs::path lock = dir / "new/folder/data.lock";
    {
        FileLock guard(lock);
        ASSERT_TRUE(fs::exists(lock));
        const std::string stamp = dir.read("new/folder/data.lock");
        const double written = std::stod(stamp);
        EXPECT_GT(written, 1.6e9) << stamp;
        EXPECT_NE(stamp.find('.'), std::string::npos) << stamp;
        EXPECT_EQ(stamp.find('\n'), std::string::npos) << stamp;
    }
    EXPECT_FALSE(fs::exists(lock));
}

TEST(FileLock, ReleasedOnEveryExit) {
    TempDir dir;
    const fs::path lock = dir / "data.lock";
    EXPECT_THROW(
        {
            FileLock guard(lock);
            throw std::runtime_error("scope failed");
        },
        std::runtime_error);
    EXPECT_FALSE(fs::exists(lock));

    // Removed by someone else during the scope: no error at release.
    FileLock guard(lock);
    fs::remove(lock);
    EXPECT_NO_THROW(guard.release());
    EXPECT_NO_THROW(guard.release());
}

TEST(FileLock, HeldByAnotherTimesOut) {
    TempDir dir;
    const fs::path lock = dir.write("data.lock", "1.5");
    struct Case {
        double timeout;
        std::string seconds;
    };
    for (const auto& c : std::vector<Case>{{0, "0"}, {0.25, "0.25"}}) {
        try {
            FileLock guard(lock, c.timeout);
            ADD_FAILURE() << "the lock was taken from its holder";
        } catch (const LockTimeoutError& error) {
            EXPECT_EQ(error.what(), held_message(lock, c.seconds));
        }
        EXPECT_EQ(dir.read("data.lock"), "1.5");  // the holder's file stays
    }
}

TEST(FileLock, WaitsForTheHolder) {
    TempDir dir;
    const fs::path lock = dir / "data.lock";
    auto holder = std::make_unique<FileLock>(lock);
    std::thread releaser([&] {
        std::this_thread::sleep_for(150ms);
        holder.reset();
    });
    FileLock waiter(lock, 60);
    releaser.join();
    EXPECT_TRUE(fs::exists(lock));
}

TEST(FileLock, StaleLockIsTakenOver) {
    TempDir dir;
    const fs::path lock = dir.write("data.lock", "stale");
    const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::duration<double>(common::STALE_LOCK_THRESHOLD_SECONDS + 60));
    fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
    {
        FileLock guard(lock, 0);
        EXPECT_NE(dir.read("data.lock"), "stale");
    }
    EXPECT_FALSE(fs::exists(lock));
}

// Several processes finding one stale lock at once: exactly one of them takes it, the others see
// a fresh lock and time out.
TEST(FileLock, StaleLockTakenOverByOneOfSeveralProcesses) {
    constexpr int ROUNDS = 40;
    constexpr int PROCESSES = 4;
    TempDir dir;
    const fs::path lock = dir / "data.lock";
    const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::duration<double>(common::STALE_LOCK_THRESHOLD_SECONDS + 60));
    for (int round = 0; round < ROUNDS; ++round) {
        dir.write("data.lock", "stale");
        fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
        int start[2], outcome[2], release[2];
        ASSERT_EQ(::pipe(start), 0);
        ASSERT_EQ(::pipe(outcome), 0);
        ASSERT_EQ(::pipe(release), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < PROCESSES; ++i) {
            children.push_back(norvane::testing::start_child([&] {
                ::close(start[1]);
                ::close(release[1]);
                char byte = 0;
                (void)!::read(start[0], &byte, 1);  // all start when the parent closes its end
                char result = 'e';
                std::optional<FileLock> guard;
                try {
                    guard.emplace(lock, 0);
                    result = 'g';
                } catch (const LockTimeoutError&) {
                    result = 't';
                }
                (void)!::write(outcome[1], &result, 1);
                (void)!::read(release[0], &byte, 1);  // hold until every outcome is in
                return 0;
            }));
        }
        ::close(start[0]);
        ::close(start[1]);
        std::string outcomes(PROCESSES, ' ');
        for (char& result : outcomes) ASSERT_EQ(::read(outcome[0], &result, 1), 1);
        ::close(release[1]);
        for (pid_t child : children) EXPECT_EQ(norvane::testing::wait_child(child), 0);
        for (int fd : {outcome[0], outcome[1], release[0]}) ::close(fd);

        std::sort(outcomes.begin(), outcomes.end());
        ASSERT_EQ(outcomes, "g" + std::string(PROCESSES - 1, 't')) << "round " << round;
        EXPECT_EQ(norvane::testing::entries(dir.path()), std::vector<std::string>{}) << "round " << round;
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes the lock file look left behind by a dead process.
void make_stale(const fs::path& lock) {
    const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::duration<double>(common::STALE_LOCK_THRESHOLD_SECONDS + 60));
    fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
}

// No wait outlasts the time-out: a process holding an flock on the data folder does not delay a
// takeover, and a takeover held up by another taker (which holds the flock of the stale lock file
// itself) ends at the time-out with the usual failure.
TEST(FileLock, StaleLockTakeoverKeepsTheTimeOut) {
    struct Case {
        const char* name;
        const char* held;  // what another process holds an flock on, relative to the data folder
        double timeout;
        bool acquired;
    };
    const std::vector<Case> cases = {
        {"the data folder held", ".", 1, true},
        {"another takeover under way", "data.lock", 0.3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path lock = dir.write("data.lock", "stale");
        make_stale(lock);
        const fs::path held = dir / c.held;
        if (!fs::exists(held)) norvane::testing::write_file(held, "");
        const pid_t holder = norvane::testing::start_holding_child([&] {
            const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
            ::flock(fd, LOCK_EX);
        });
        const auto start = std::chrono::steady_clock::now();
        // A taker that waited without limit would hang the test: the child gives up after 10 s.
        const int status = norvane::testing::run_in_child([&] {
            ::alarm(10);
            try {
                FileLock guard(lock, c.timeout);
                return 0;
            } catch (const LockTimeoutError& error) {
                return error.what() == held_message(lock, c.timeout == 1 ? "1" : "0.3") ? 1 : 2;
            }
        });
        const double waited = seconds_since(start);
        ::kill(holder, SIGKILL);
        norvane::testing::wait_child(holder);
        EXPECT_EQ(status, c.acquired ? 0 : 1);
        EXPECT_LT(waited, c.timeout + 1);
        if (!c.acquired) {
            EXPECT_GE(waited, c.timeout);
            EXPECT_EQ(dir.read("data.lock"), "stale");
        }
    }
}

// A holder whose lock was taken over as stale releases without touching the taker's lock file.
TEST(FileLock, ReleaseAfterATakeoverLeavesTheTakersLock) {
    TempDir dir;
    const fs::path lock = dir / "data.lock";
    auto slow = std::make_unique<FileLock>(lock);
    make_stale(lock);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t taker = norvane::testing::start_child([&] {
        FileLock guard(lock, 5);
        char byte = 0;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(done[0], &byte, 1);
        return 0;
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    slow->release();
    EXPECT_TRUE(fs::exists(lock)) << "the taker's lock file was removed";
    EXPECT_THROW(FileLock(lock, 0), LockTimeoutError);
    (void)!::write(done[1], &byte, 1);
    EXPECT_EQ(norvane::testing::wait_child(taker), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    EXPECT_EQ(norvane::testing::entries(dir.path()), std::vector<std::string>{});
}

// The inode the path itself names; 0 when nothing is there.
ino_t inode_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A process that takes the lock, makes it look stale and holds it until told to release it.
class StaleHolder {
public:
    explicit StaleHolder(const fs::path& lock) {
        if (::pipe(reply_) != 0 || ::pipe(go_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        pid_ = norvane::testing::start_child([&] {
            ::alarm(10);  // a release that waited without limit would hang the test
            FileLock guard(lock);
            make_stale(lock);
            char byte = 0;
            (void)!::write(reply_[1], &byte, 1);
            if (::read(go_[0], &byte, 1) != 1) return 1;
            const auto start = std::chrono::steady_clock::now();
            Release outcome;
            try {
                guard.release();
                outcome.released = true;
            } catch (const support::OSError&) {}
            outcome.seconds = seconds_since(start);
            (void)!::write(reply_[1], &outcome, sizeof outcome);
            return 0;
        });
        ::close(reply_[1]);
        ::close(go_[0]);
        char byte = 0;
        if (::read(reply_[0], &byte, 1) != 1) throw std::runtime_error("the holder did not take the lock");
    }
    ~StaleHolder() {
        ::close(go_[1]);
        ::close(reply_[0]);
        norvane::testing::wait_child(pid_);
    }
    StaleHolder(const StaleHolder&) = delete;
    StaleHolder& operator=(const StaleHolder&) = delete;

    struct Release {
        bool released = false;  // else it failed
        double seconds = 0;     // how long it took
    };

    // Has the holder release the lock; none when the holder never answered.
    std::optional<Release> release() {
        const char byte = 0;
        (void)!::write(go_[1], &byte, 1);
        Release outcome;
        if (::read(reply_[0], &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome)) return std::nullopt;
        return outcome;
    }

private:
    int reply_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    pid_t pid_ = 0;
};

// A taker stopped part way through its takeover of a stale lock: the holder's release meanwhile
// fails after a bounded wait for the flock the taker holds, leaving the stale lock file to that
// taker, and a taker that resumes after the lock was released and taken afresh leaves the fresh
// lock alone. The real taker runs in a traced child, stopped on entering the first of `stalled_at`.
TEST(FileLock, StalledTakeoverNeverRemovesAFreshLock) {
    struct Case {
        const char* name;
        std::vector<long> stalled_at;  // system calls
        bool fresh_holder;             // whether the holder's release works and a new holder gets the
                                       // lock while the taker is stopped
    };
    const std::vector<Case> cases = {
        {"stopped between its staleness test and its flock", {SYS_flock}, true},
        {"stopped between its flock and its unlink",
         {
#ifdef SYS_unlink
             SYS_unlink,
#endif
             SYS_unlinkat},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path lock = dir / "data.lock";
        StaleHolder holder(lock);
        const ino_t stale = inode_at(lock);
        std::optional<FileLock> fresh;
        ino_t fresh_file = 0;
        bool stalled = false;
        const int taker = norvane::testing::run_traced(
            [&] {
                ::alarm(10);
                try {
                    FileLock guard(lock, c.fresh_holder ? 0.3 : 5);
                    return 0;
                } catch (const LockTimeoutError&) {
                    return 1;
                }
            },
            [&](const norvane::testing::SystemCall& call) {
                if (stalled || std::find(c.stalled_at.begin(), c.stalled_at.end(), call.number) == c.stalled_at.end())
                    return;
                stalled = true;
                const std::optional<StaleHolder::Release> release = holder.release();
                ASSERT_TRUE(release.has_value()) << "the holder did not answer";
                EXPECT_EQ(release->released, c.fresh_holder);
                EXPECT_LT(release->seconds, c.fresh_holder ? 0.5 : 1.5);
                if (!c.fresh_holder) {
                    EXPECT_GE(release->seconds, 1);
                }
                try {
                    fresh.emplace(lock, 0);
                    fresh_file = inode_at(lock);
                } catch (const LockTimeoutError&) {}
                EXPECT_EQ(fresh.has_value(), c.fresh_holder);
                if (!fresh) {
                    EXPECT_EQ(inode_at(lock), stale) << "the stale lock file was removed under its taker";
                }
            });
        EXPECT_TRUE(stalled) << "the taker never made the call";
        // Its takeover done, the taker holds the lock; with a fresh holder in its place it times out.
        EXPECT_EQ(taker, c.fresh_holder ? 1 : 0);
        if (fresh) {
            EXPECT_EQ(inode_at(lock), fresh_file) << "the taker removed the fresh holder's lock file";
            fresh.reset();
        }
        EXPECT_EQ(norvane::testing::entries(dir.path()), std::vector<std::string>{});
    }
}

// What one process of a stress test saw.
struct Tally {
    int failures = 0;  // locks not taken
    int overlaps = 0;  // stays inside the lock that met another holder's
    int strays = 0;    // stays that found files other than the lock file and the marker
};

// Holders that make their own lock look stale once done with it, and release it a moment later,
// while others wait: takeovers and releases interleave in every order, yet no two processes are
// ever inside the lock at once (each marks its stay with a file only one can create), every taker
// gets the lock within its time-out (no lock file is left that nobody holds), no file but the lock
// file is kept beside it and nothing stays behind.
TEST(FileLock, TakeoversLeaveNoLockThatNobodyHolds) {
    constexpr int PROCESSES = 4;
    constexpr int ROUNDS = 16;
    TempDir dir;
    const fs::path lock = dir / "data.lock";
    const fs::path marker = dir / "holder";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < PROCESSES; ++i) {
        children.push_back(norvane::testing::start_child([&, i] {
            ::close(report[0]);
            Tally tally;
            for (int round = 0; round < ROUNDS; ++round) {
                try {
                    FileLock guard(lock, 20);
                    const int inside = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (inside < 0) {
                        ++tally.overlaps;
                    } else {
                        ::close(inside);
                        if (norvane::testing::entries(dir.path()) != std::vector<std::string>{"data.lock", "holder"})
                            ++tally.strays;
                        std::this_thread::sleep_for(1ms);
                        if (::unlink(marker.c_str()) != 0) ++tally.overlaps;
                    }
                    if ((round + i) % 2 == 0) {
                        std::error_code ec;
                        const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(
                            std::chrono::duration<double>(common::STALE_LOCK_THRESHOLD_SECONDS + 60));
                        fs::last_write_time(lock, fs::file_time_type::clock::now() - age, ec);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 3));
                } catch (const support::OSError&) {
                    ++tally.failures;
                }
            }
            return ::write(report[1], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally) ? 0 : 1;
        }));
    }
    ::close(report[1]);
    for (pid_t child : children) EXPECT_EQ(norvane::testing::wait_child(child), 0);
    Tally total;
    int reports = 0;
    for (Tally tally; ::read(report[0], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally); ++reports) {
        total.failures += tally.failures;
        total.overlaps += tally.overlaps;
        total.strays += tally.strays;
    }
    ::close(report[0]);
    EXPECT_EQ(reports, PROCESSES);
    EXPECT_EQ(total.failures, 0);
    EXPECT_EQ(total.overlaps, 0) << "two holders inside the lock at once";
    EXPECT_EQ(total.strays, 0);
    EXPECT_EQ(norvane::testing::entries(dir.path()), std::vector<std::string>{});
}

// Who can hold up a release or a takeover by holding the lock file's flock: not another user, who
// may read the folder but cannot open the private lock file, so the release removes it and a stale
// one is taken over at once; a process of the holder's own user that holds it past the release's
// wait (as a taker stopped part way would) makes the release fail rather than pass for done, and
// the file stays.
TEST(FileLock, OnlyTheOwnerCanHoldUpAReleaseOrATakeover) {
    enum class Step { release, takeover };
    struct Case {
        const char* name;
        bool another_user;  // who tries to hold the lock file's flock
        Step step;
        bool done;  // the release or the takeover went through at once
    };
    const std::vector<Case> cases = {
        {"another user at a release", true, Step::release, true},
        {"another user at a takeover", true, Step::takeover, true},
        {"the owner at a release", false, Step::release, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path lock = dir / "data.lock";
        std::optional<FileLock> holder;
        if (c.step == Step::release) {
            holder.emplace(lock);
        } else {
            norvane::testing::run_in_child([&] {
                FileLock guard(lock);
                ::raise(SIGKILL);  // dies holding it
                return 0;
            });
            make_stale(lock);
        }
        const std::string held = dir.read("data.lock");  // its time stamp
        const pid_t blocker = norvane::testing::start_holding_child([&] {
            if (c.another_user && !norvane::testing::drop_privileges()) return;
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::flock(fd, LOCK_EX);
        });
        const auto start = std::chrono::steady_clock::now();
        std::string failure;
        std::optional<FileLock> taker;
        try {
            if (c.step == Step::release) {
                holder->release();
            } else {
                taker.emplace(lock, 0);
            }
        } catch (const support::OSError& error) {
            failure = error.what();
        }
        const double waited = seconds_since(start);
        ::kill(blocker, SIGKILL);
        norvane::testing::wait_child(blocker);
        if (c.done) {
            EXPECT_EQ(failure, "");
            EXPECT_LT(waited, 0.5);
        } else {
            EXPECT_EQ(failure, "Cannot remove lock file " + lock.string() + ": Resource temporarily unavailable");
            EXPECT_GE(waited, 1);
            EXPECT_LT(waited, 1.5);
        }
        EXPECT_EQ(fs::exists(lock) && dir.read("data.lock") == held, !c.done) << "the lock file there";
        taker.reset();
        holder.reset();  // after a failed release, nothing more happens
        EXPECT_EQ(norvane::testing::entries(dir.path()),
                  c.done ? std::vector<std::string>{} : std::vector<std::string>{"data.lock"});
    }
}

// Attributes that disagree about the lock file, as cached ones on a network file system may: the
// path says the lock is stale while the file opened there is fresh, or creating says the file
// exists while the path says it is gone. No pass then finds a lock to clear or a free path, and
// the wait ends at the time-out as it does for any holder, without spinning: at most two attempts
// between pauses, and no pause once the time-out has passed. A traced child takes the lock while the
// test changes the file at its calls as the disagreement has it, and counts its attempts and pauses.
TEST(FileLock, AttributesThatDisagreeEndAtTheTimeOut) {
    using norvane::testing::SystemCall;
    const auto set_age = [](const fs::path& lock, double seconds) {
        const auto age =
            std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(seconds));
        fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
    };
    const auto creating = [](const SystemCall& call) {
        return call.number == SYS_openat && (call.args[2] & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    };
    const auto opening = [](const SystemCall& call) {
        return call.number == SYS_openat && (call.args[2] & (O_CREAT | O_NOFOLLOW)) == O_NOFOLLOW;
    };
    struct Case {
        const char* name;
        // Changes the lock file on entry of a call of the child (the previous call given too); counts
        // each of the two changes it makes.
        std::function<void(const fs::path&, const SystemCall&, const SystemCall&, int[2])> play;
    };
    const std::vector<Case> cases = {
        {"stale at the path, fresh once opened",
         [&](const fs::path& lock, const SystemCall& call, const SystemCall&, int changes[2]) {
             if (creating(call)) {
                 set_age(lock, common::STALE_LOCK_THRESHOLD_SECONDS + 60);
                 ++changes[0];
             } else if (opening(call)) {
                 set_age(lock, 0);
                 ++changes[1];
             }
         }},
        {"there when created, gone from the path",
         [&](const fs::path& lock, const SystemCall& call, const SystemCall& previous, int changes[2]) {
             if (creating(call)) {
                 norvane::testing::write_file(lock, "1.5");
                 ++changes[0];
             } else if (creating(previous)) {
                 fs::remove(lock);
                 ++changes[1];
             }
         }},
    };
    // Long enough for more than one pass of a traced child on a busy machine.
    constexpr double TIMEOUT = 2;
    // Pauses of the retry interval that fit in the time-out, and one more begun right at its end.
    const int most_pauses = static_cast<int>(std::ceil(TIMEOUT / common::LOCK_RETRY_INTERVAL_SECONDS)) + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path lock = dir.write("data.lock", "1.5");
        int changes[2] = {0, 0};  // the first at each attempt to create the lock file
        int pauses = 0;
        SystemCall previous;
        const auto start = std::chrono::steady_clock::now();
        const int status = norvane::testing::run_traced(
            [&] {
                ::alarm(10);  // a wait that never ends, or one of another order, ends here
                try {
                    FileLock guard(lock, TIMEOUT);
                    return 0;
                } catch (const LockTimeoutError& error) {
                    return error.what() == held_message(lock, "2") ? 1 : 2;
                }
            },
            [&](const SystemCall& call) {
                c.play(lock, call, previous, changes);
                if (call.number == SYS_clock_nanosleep || call.number == SYS_nanosleep) ++pauses;
                previous = call;
            });
        EXPECT_EQ(status, 1);
        EXPECT_GT(changes[0], 1);
        EXPECT_GT(changes[1], 1);
        EXPECT_GE(seconds_since(start), TIMEOUT);
        EXPECT_LE(changes[0], 2 * (pauses + 1)) << pauses << " pauses";
        EXPECT_LE(pauses, most_pauses);
    }
}

// A stale lock file another user left private (created under umask 077), or a link at the lock
// path: the taker cannot open it for an flock, yet it examines and removes it.
TEST(FileLock, StaleLockTheTakerCannotOpenIsTakenOver) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "private file");
        TempDir dir;
        ::chmod(dir.path().c_str(), 0777);
        const fs::path lock = dir / "data.lock";
        if (link) {
            fs::create_symlink("elsewhere", lock);
        } else {
            dir.write("data.lock", "stale");
            ::chmod(lock.c_str(), 0600);
        }
        const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
        const int status = norvane::testing::run_in_child([&] {
            if (!norvane::testing::drop_privileges()) return 2;
            FileLock guard(lock, 0);
            return fs::is_regular_file(lock) && !fs::is_symlink(lock) ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(norvane::testing::entries(dir.path()), std::vector<std::string>{});
    }
}

TEST(FileLock, FailuresOtherThanAHolderPropagate) {
    TempDir dir;
    dir.write("plain", "a file where the data folder should be");
    try {
        FileLock guard(dir / "plain/data.lock", 0);
        ADD_FAILURE() << "lock taken under a regular file";
    } catch (const LockTimeoutError&) {
        ADD_FAILURE() << "reported as a time-out";
    } catch (const support::OSError&) {}
    EXPECT_FALSE(fs::exists(dir / "plain/data.lock"));
}

}  // namespace
}  // namespace norvane::codmap::scan_frame
