#include "norvane/workflow/state.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/file_read.hpp"
#include "norvane/support/log.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/syscall_answers.hpp"
#include "norvane/testing/temp_dir.hpp"
#include "norvane/testing/traced_writer.hpp"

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
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvane::workflow {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::mode_of;
using testing::Outcome;
using testing::own;
using testing::plain_create_mode;
using testing::replaced;
using testing::run_as;
using testing::ScopedCwd;
using testing::status_of;
using testing::TempDir;
using testing::UNPRIVILEGED_ID;
using testing::Writer;
using Names = std::vector<std::string>;

const std::string STATE_LOGGER = "norvane.core.state";

TEST(FeatureStateManager, UpdatePromptRecordsStatusAndKeepsOtherMembers) {
    TempDir tmp;
    const FeatureStateManager manager(tmp / "feature");
    EXPECT_FALSE(manager.exists());
    manager.update_prompt("plan", "01-initialization", "in_progress");
    EXPECT_TRUE(manager.exists());
    EXPECT_EQ(tmp.read("feature/.state/state.json"), R"({
  "plan": {
    "status": "in_progress",
    "current_stage": "01-initialization",
    "stages": {
      "01-initialization": {
        "status": "in_progress"
      }
    }
  }
})");

    tmp.write("feature/.state/state.json", R"({"feature": "Login", "plan": {"status": "in_progress",
        "current_stage": "01-initialization", "stages": {"01-initialization": {"status": "in_progress",
        "context": {"k": 1}}}, "owner": "me"}, "implement": {"status": "completed"}})");
    manager.update_prompt("plan", "02-setup", "completed");
    EXPECT_EQ(Value::parse(tmp.read("feature/.state/state.json")), Value::parse(R"({"feature": "Login",
        "plan": {"status": "completed", "current_stage": "02-setup", "stages": {
          "01-initialization": {"status": "in_progress", "context": {"k": 1}},
          "02-setup": {"status": "completed"}}, "owner": "me"},
        "implement": {"status": "completed"}})"));

    const FeatureState state = manager.load();
    ASSERT_NE(state.record("plan"), nullptr);
    EXPECT_EQ(*state.record("plan"), (FeatureRecord{"completed", "02-setup"}));
    EXPECT_EQ(*state.record("implement"), (FeatureRecord{"completed", std::nullopt}));
    EXPECT_EQ(state.record("feature"), nullptr);  // not a map: no record
    EXPECT_EQ(state.record("tasks"), nullptr);
}

TEST(FeatureStateManager, ReplacingTheFileKeepsItsPermissionsAndLeavesNoTemporaryFile) {
    TempDir tmp;
    const fs::path file = tmp.write("feature/.state/state.json", "{}");
    ::chmod(file.c_str(), 0640);
    FeatureStateManager(tmp / "feature").update_prompt("plan", "02-setup", "in_progress");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp / "feature/.state")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".state.json.lock", "state.json"}));
}

TEST(FeatureStateManager, PromptContextOfTheStage) {
    TempDir tmp;
    tmp.write("f/.state/state.json", R"({"plan": {"stages": {"02-setup": {"context": {"b": 2, "a": [1]}},
        "03-research": {"status": "pending"}}}, "tasks": null})");
    const FeatureStateManager manager(tmp / "f");
    EXPECT_EQ(manager.get_prompt_context("plan", "02-setup").dump(), R"({"b":2,"a":[1]})");
    for (const auto& [command, stage] : std::vector<std::pair<std::string, std::string>>{
             {"plan", "03-research"}, {"plan", "04-design"}, {"tasks", "01-initialization"}, {"review", "01-review"}})
        EXPECT_EQ(manager.get_prompt_context(command, stage), Value::object()) << command << " " << stage;
}

TEST(FeatureStateManager, DamagedFileFailsAsJsonDecodingAndIsLeftAsItWas) {
    struct Case {
        std::string content;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"{not json", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{\"plan\": " + std::string(30000, '[') + std::string(30000, ']') + "}",
         "Document nested deeper than 1000 levels: line 1 column 1009 (char 1008)"},
        {"[1, 2]", "the state is not a JSON object"},
        {R"({"plan": {"status": 3}})", "'plan.status' is not text"},
        {R"({"plan": {"current_stage": ["x"]}})", "'plan.current_stage' is not text"},
        {R"({"plan": {"stages": [1]}})", "'plan.stages' is not a JSON object"},
        {"{\"plan\": \"\xff\"}", "Invalid UTF-8 byte 0xff at: line 1 column 11 (char 10)"},
    };
    const std::vector<std::pair<std::string, std::function<void(const FeatureStateManager&)>>> operations = {
        {"load", [](const FeatureStateManager& m) { m.load(); }},
        {"update_prompt", [](const FeatureStateManager& m) { m.update_prompt("plan", "02-setup", "in_progress"); }},
    };
    for (const Case& c : cases) {
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name + " on " + c.content);
            TempDir tmp;
            tmp.write("f/.state/state.json", c.content);
            try {
                operation(FeatureStateManager(tmp / "f"));
                ADD_FAILURE() << "no failure";
            } catch (const support::JSONDecodeError& error) {
                EXPECT_TRUE(std::string(error.what()).starts_with(c.message_start)) << error.what();
            }
            EXPECT_EQ(tmp.read("f/.state/state.json"), c.content);
        }
    }
    TempDir tmp;
    tmp.write("f/.state/state.json", R"({"plan": {"stages": {"02-setup": {"context": [1]}}}})");
    EXPECT_THROW(FeatureStateManager(tmp / "f").get_prompt_context("plan", "02-setup"), support::JSONDecodeError);
    // Members that are no record read as none, yet are never overwritten.
    for (const std::string content : {R"({"plan": "notes"})", R"({"plan": {"stages": {"02-setup": 1}}})"}) {
        tmp.write("g/.state/state.json", content);
        const FeatureStateManager manager(tmp / "g");
        EXPECT_THROW(manager.update_prompt("plan", "02-setup", "completed"), support::JSONDecodeError) << content;
        EXPECT_EQ(tmp.read("g/.state/state.json"), content);
    }
    EXPECT_EQ(FeatureStateManager(tmp / "g").load().record("plan")->current_stage, std::nullopt);
}

TEST(FeatureStateManager, MissingOrUnreadableFile) {
    TempDir tmp;
    const FeatureStateManager missing(tmp / "f");
    EXPECT_THROW(missing.load(), support::FileNotFoundError);
    try {
        missing.get_prompt_context("plan", "01-initialization");
        ADD_FAILURE() << "no failure";
    } catch (const support::FileNotFoundError& error) {
        EXPECT_EQ(error.what(), "State file not found: " + (tmp / "f/.state/state.json").string());
    }
    tmp.mkdir("g/.state/state.json");
    const FeatureStateManager folder(tmp / "g");
    EXPECT_FALSE(folder.exists());
    EXPECT_THROW(folder.load(), support::OSError);
}

// A manager reuses the document it read or wrote only while the file is still that one: changes by
// other writers (another manager, an edit in place) are read, never overwritten.
TEST(FeatureStateManager, ChangesByOthersAreReadBeforeTheNextWrite) {
    TempDir tmp;
    const FeatureStateManager first(tmp / "f");
    const FeatureStateManager second(tmp / "f");
    first.update_prompt("plan", "01-initialization", "in_progress");
    EXPECT_EQ(first.load().record("plan")->status, "in_progress");
    second.update_prompt("tasks", "01-initialization", "in_progress");
    first.update_prompt("plan", "01-initialization", "completed");
    EXPECT_NE(first.load().record("tasks"), nullptr);

    const std::string edited = R"({"review": {"status": "completed", "current_stage": "01-review"}})";
    tmp.write("f/.state/state.json", edited);
    EXPECT_EQ(first.load().records.size(), 1U);
    first.update_prompt("plan", "02-setup", "in_progress");
    const FeatureState state = second.load();
    EXPECT_EQ(*state.record("review"), (FeatureRecord{"completed", "01-review"}));
    EXPECT_EQ(*state.record("plan"), (FeatureRecord{"in_progress", "02-setup"}));
    EXPECT_EQ(state.record("tasks"), nullptr);
}

// A state file that is a symbolic link stays one: writes replace the file it names, in that
// file's folder, where the lock lives too.
TEST(StateManagers, WriteThroughALinkedStateFile) {
    struct Case {
        std::string name;
        fs::path link;
        std::function<void(const fs::path& dir)> write;
    };
    const std::vector<Case> cases = {
        {"feature", ".state/state.json",
         [](const fs::path& dir) { FeatureStateManager(dir).update_prompt("plan", "02-setup", "in_progress"); }},
        {"wiki", "state.json", [](const fs::path& dir) { WikiStateManager(dir).complete_workflow(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path target = tmp.write("shared/state.json", R"({"kept": 1})");
        const fs::path link = tmp / "dir" / c.link;
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
        c.write(tmp / "dir");
        EXPECT_TRUE(fs::is_symlink(link));
        const Value document = Value::parse(tmp.read("shared/state.json"));
        EXPECT_EQ(document["kept"], 1);
        EXPECT_EQ(document.size(), 2U);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp / "shared")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".state.json.lock", "state.json"}));
    }
}

// The locks of an update, as the child that made it took them: the lock file beside the state and
// the state file itself. Locks on the temporary files of the replacement are left out.
std::vector<std::pair<std::string, int>> locks_taken(const Outcome& outcome) {
    std::vector<std::pair<std::string, int>> locks;
    for (const testing::LockedFile& lock : outcome.locked) {
        const std::string name = fs::path(lock.path).filename().string();
        if (name.starts_with('#') || name.ends_with(".tmp")) continue;
        locks.emplace_back(lock.path, lock.access);
    }
    return locks;
}

// Runs `action` as `writer` (testing::run_as) and also returns what the child logged on the state
// logger.
std::pair<Outcome, std::vector<std::string>> run_logged(Writer writer, const std::function<void()>& action) {
    int log[2];
    EXPECT_EQ(::pipe(log), 0);
    Outcome outcome = run_as(writer, [&] {
        ::close(log[0]);
        const support::LogCapture capture(STATE_LOGGER);
        const auto report = [&] {
            for (std::string line : capture.messages()) {
                line += '\n';
                (void)!::write(log[1], line.data(), line.size());
            }
        };
        try {
            action();
        } catch (...) {
            report();
            throw;
        }
        report();
    });
    ::close(log[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(log[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(log[0]);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return {std::move(outcome), std::move(lines)};
}

// A lock that cannot be had never fails a write that a plain write would make: the update takes
// the lock file beside the state where it can (for writing where allowed), the state file itself
// where it exists, and goes on with whatever it got. A lock file is never taken through a link
// and nothing is made where a planted one points. A state link into a missing folder fails as a
// plain write would, making no folder.
TEST(StateManagers, LocksThatCannotBeHadNeverFailTheWrite) {
    const std::string previous = R"({"feature": "Login", "plan": {"status": "pending", "owner": "me"}})";
    const std::string updated = R"({"feature": "Login", "plan": {"status": "in_progress", "owner": "me",
        "current_stage": "02-setup", "stages": {"02-setup": {"status": "in_progress"}}}})";
    const std::string fresh = R"({"plan": {"status": "in_progress", "current_stage": "02-setup",
        "stages": {"02-setup": {"status": "in_progress"}}}})";
    // Locked paths are relative to the fixture's "f/.state"; <state> stands for that folder in texts.
    struct Case {
        std::string name;
        std::vector<Writer> writers;
        std::function<void(const TempDir&)> set_up;
        std::vector<std::pair<std::string, int>> locked;
        std::vector<std::string> log;
        std::string failure;    // "" when the update succeeds
        std::string written;    // the document the update leaves
        bool in_place = false;  // whether the state file keeps its inode
        std::function<void(const TempDir&)> also = nullptr;
    };
    const auto lock_file = [](uid_t owner, mode_t mode) {
        return [owner, mode](const TempDir& tmp) {
            tmp.write("f/.state/.state.json.lock", "");
            own(tmp / "f/.state/.state.json.lock", owner, mode);
        };
    };
    const auto planted_link = [](const TempDir& tmp) {
        own(tmp.mkdir("outside"), 0, 0777);
        fs::create_symlink(tmp / "outside/x", tmp / "f/.state/.state.json.lock");
    };
    const auto link_kept = [](const TempDir& tmp) {
        EXPECT_TRUE(fs::is_symlink(tmp / "f/.state/.state.json.lock"));
        EXPECT_EQ(fs::read_symlink(tmp / "f/.state/.state.json.lock"), tmp / "outside/x");
    };
    const std::string refused = "Cannot lock <state>/.state.json.lock: Permission denied; going on without that lock";
    const std::string link_refused =
        "Cannot lock <state>/.state.json.lock: Too many levels of symbolic links; going on without that lock";
    const std::vector<Case> cases = {
        {"a folder that takes no new file",
         {Writer::unprivileged},
         [](const TempDir& tmp) { own(tmp / "f/.state", UNPRIVILEGED_ID, 0555); },
         {{"state.json", O_RDWR}},
         {refused},
         "",
         updated,
         true,
         [](const TempDir& tmp) { EXPECT_EQ(entries(tmp / "f/.state"), (Names{"state.json"})); }},
        {"another user's private lock file",
         {Writer::unprivileged},
         lock_file(0, 0600),
         {{"state.json", O_RDWR}},
         {refused},
         "",
         updated},
        {"another user's lock file without permissions",
         {Writer::unprivileged},
         lock_file(0, 0000),
         {{"state.json", O_RDWR}},
         {refused},
         "",
         updated},
        {"another user's FIFO",
         {Writer::unprivileged},
         [](const TempDir& tmp) {
             EXPECT_EQ(::mkfifo((tmp / "f/.state/.state.json.lock").c_str(), 0600), 0);
             own(tmp / "f/.state/.state.json.lock", 0, 0600);
         },
         {{"state.json", O_RDWR}},
         {refused},
         "",
         updated},
        {"another user's readable lock file",
         {Writer::unprivileged},
         lock_file(0, 0644),
         {{".state.json.lock", O_RDONLY}, {"state.json", O_RDWR}},
         {},
         "",
         updated},
        {"the writer's own folder",
         {Writer::unprivileged},
         [](const TempDir&) {},
         {{".state.json.lock", O_RDWR}, {"state.json", O_RDWR}},
         {},
         "",
         updated,
         false,
         [](const TempDir& tmp) {
             EXPECT_EQ(status_of(tmp / "f/.state/.state.json.lock").st_uid, UNPRIVILEGED_ID);
             EXPECT_EQ(mode_of(tmp / "f/.state/.state.json.lock"), plain_create_mode());
         }},
        {"no state file yet and another user's private lock file",
         {Writer::unprivileged},
         [&](const TempDir& tmp) {
             fs::remove(tmp / "f/.state/state.json");
             lock_file(0, 0600)(tmp);
         },
         {},
         {refused, "No lock can be had for <state>/state.json; writing it unlocked"},
         "",
         fresh},
        {"a planted link to a missing file",
         {Writer::unprivileged, Writer::root},
         planted_link,
         {{"state.json", O_RDWR}},
         {link_refused},
         "",
         updated,
         false,
         [&](const TempDir& tmp) {
             link_kept(tmp);
             EXPECT_EQ(entries(tmp / "outside"), Names{});
         }},
        {"a planted link to another user's file",
         {Writer::unprivileged, Writer::root},
         [&](const TempDir& tmp) {
             own(tmp.write("outside/x", "kept"), 0, 0666);
             planted_link(tmp);
         },
         {{"state.json", O_RDWR}},
         {link_refused},
         "",
         updated,
         false,
         [&](const TempDir& tmp) {
             link_kept(tmp);
             EXPECT_EQ(tmp.read("outside/x"), "kept");
             EXPECT_EQ(entries(tmp / "outside"), Names{"x"});
         }},
        {"a state link into a missing folder",
         {Writer::root, Writer::unprivileged},
         [](const TempDir& tmp) {
             fs::remove(tmp / "f/.state/state.json");
             fs::create_symlink("../elsewhere/sub/state.json", tmp / "f/.state/state.json");
         },
         {},
         {"Cannot follow <state>/state.json: No such file or directory; going on without that lock",
          "No lock can be had for <state>/state.json; writing it unlocked"},
         "FileNotFoundError: Cannot write <state>/state.json: No such file or directory",
         "",
         false,
         [](const TempDir& tmp) {
             EXPECT_FALSE(fs::exists(tmp / "f/elsewhere"));
             EXPECT_EQ(entries(tmp / "f/.state"), Names{"state.json"});
         }},
    };
    for (const Case& c : cases) {
        for (const Writer writer : c.writers) {
            SCOPED_TRACE(c.name + (writer == Writer::root ? " (root)" : " (unprivileged)"));
            TempDir tmp;
            own(tmp.path(), 0, 0755);
            own(tmp.mkdir("f"), UNPRIVILEGED_ID, 0755);
            own(tmp.mkdir("f/.state"), UNPRIVILEGED_ID, 0755);
            own(tmp.write("f/.state/state.json", previous), UNPRIVILEGED_ID, 0644);
            c.set_up(tmp);
            const fs::path state_dir = tmp / "f/.state";
            const fs::path state = state_dir / "state.json";
            const ino_t inode = fs::exists(state) ? status_of(state).st_ino : 0;

            const auto [outcome, log] = run_logged(
                writer, [&] { FeatureStateManager(tmp / "f").update_prompt("plan", "02-setup", "in_progress"); });
            ASSERT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.failure, replaced(c.failure, "<state>", state_dir.string()));
            std::vector<std::pair<std::string, int>> locked;
            for (const auto& [name, access] : c.locked) locked.emplace_back((state_dir / name).string(), access);
            EXPECT_EQ(locks_taken(outcome), locked);
            std::vector<std::string> expected_log;
            for (const std::string& line : c.log) expected_log.push_back(replaced(line, "<state>", state_dir.string()));
            EXPECT_EQ(log, expected_log);
            if (c.failure.empty()) {
                EXPECT_EQ(Value::parse(tmp.read("f/.state/state.json")), Value::parse(c.written));
                EXPECT_FALSE(fs::is_symlink(state));
                if (inode != 0) {
                    EXPECT_EQ(status_of(state).st_ino == inode, c.in_place);
                }
            }
            if (c.also) c.also(tmp);
        }
    }
}

// A lock file that is a second link to the state file is the state file's lock already: the write
// takes it once and goes on.
TEST(StateManagers, LockFileLinkedToTheStateFileIsTakenOnce) {
    TempDir tmp;
    const fs::path state = tmp.write("f/.state/state.json", R"({"kept": 1})");
    ASSERT_EQ(::link(state.c_str(), (tmp / "f/.state/.state.json.lock").c_str()), 0);
    const int status = testing::run_in_child([&] {
        ::alarm(10);  // a write waiting for its own lock ends here
        FeatureStateManager(tmp / "f").update_prompt("plan", "02-setup", "in_progress");
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Value::parse(tmp.read("f/.state/state.json"))["plan"]["status"], "in_progress");
}

// A read waits while another process holds the state file's exclusive flock, then reads what that
// writer left: a file rewritten in place is never read half-written, and a file replaced while the
// lock was awaited is opened again. The reader, an ordinary user, may only read the file: it locks
// a descriptor open for reading.
TEST(StateFile, ReadWaitsForAWriterAndReadsWhatItLeft) {
    const std::string before = R"({"plan": {"status": "pending", "current_stage": "01-initialization"}})";
    const std::string after = R"({"plan": {"status": "in_progress"}})";
    struct Case {
        std::string name;
        std::function<void(int fd)> start;                         // under the lock, before the read
        std::function<void(const fs::path& file, int fd)> finish;  // while the read waits
    };
    const std::vector<Case> cases = {
        {"rewritten in place",
         [&](int fd) {  // the new document, followed by the old one's tail
             (void)!::pwrite(fd, after.data(), after.size(), 0);
         },
         [&](const fs::path&, int fd) { (void)!::ftruncate(fd, static_cast<off_t>(after.size())); }},
        {"replaced", [](int) {},
         [&](const fs::path& file, int) {
             testing::write_file(file.parent_path() / "new", after);
             fs::rename(file.parent_path() / "new", file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        own(tmp.path(), 0, 0755);
        const fs::path file = tmp.write("f/.state/state.json", before);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t writer = testing::start_child([&] {
            const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
            c.start(fd);
            (void)!::write(ready[1], "", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            c.finish(file, fd);
            return 0;  // the lock ends with the process
        });
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);

        const Outcome outcome = run_as(Writer::unprivileged, [&] {
            const detail::StateFile state(file);
            const Value& document = state.read();
            if (document != Value::parse(after)) throw support::OSError("read " + document.dump());
        });
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.failure, "");
        EXPECT_FALSE(outcome.locked.empty());
        for (const testing::LockedFile& lock : outcome.locked) EXPECT_EQ(lock.access, O_RDONLY) << lock.path;
        EXPECT_EQ(testing::wait_child(writer), 0);
    }
}

// A writer that keeps its lock past the time-out fails the read with a message naming the file.
// Where the file system has no flocks, the read goes on unlocked at once, as writers write there.
TEST(StateFile, ReadWhileAWriterKeepsItsLock) {
    struct Case {
        std::string name;
        bool flocks;
        std::string failure;  // <file> stands for the state file
    };
    const std::vector<Case> cases = {
        {"a file system with flocks", true,
         "OSError: Cannot read state file <file>: timed out waiting for a writer's lock"},
        {"a file system without flocks", false, ""},
    };
    TempDir tmp;
    const fs::path file = tmp.write("f/.state/state.json", R"({"plan": {}})");
    const pid_t writer = testing::start_holding_child([&] {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run_as(Writer::root, [&] {
            if (!c.flocks && !testing::refuse_system_call(SYS_flock, ENOLCK))
                throw support::OSError("cannot refuse flocks here");
            const detail::StateFile state(file, std::chrono::milliseconds(200));
            const Value& document = state.read();
            if (document != Value::parse(R"({"plan": {}})")) throw support::OSError("read " + document.dump());
        });
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.failure, replaced(c.failure, "<file>", file.string()));
    }
    ::kill(writer, SIGKILL);
    testing::wait_child(writer);
}

// A lock that another process keeps is awaited until the write's time-out, one for all the locks of
// the cycle; then the write fails naming the state file and leaves it as it was. A lock released
// before then is taken and the write goes on. The other process is an ordinary user who may only
// read the files, as any reader may: it holds a flock of the state file (a reader's shared one, or
// an exclusive one that a descriptor open for reading takes as well) or of the lock file beside it.
TEST(StateFile, WriteAwaitsAHeldLockUntilItsTimeOut) {
    using std::chrono::steady_clock;
    struct Case {
        std::string name;
        std::string held;  // in the state folder
        int operation;     // the flock the other process holds
    };
    const std::vector<Case> cases = {
        {"a reader's shared flock of the state file", "state.json", LOCK_SH},
        {"an exclusive flock of the state file", "state.json", LOCK_EX},
        {"a shared flock of the lock file", ".state.json.lock", LOCK_SH},
        {"an exclusive flock of the lock file", ".state.json.lock", LOCK_EX},
    };
    constexpr auto TIME_OUT = std::chrono::milliseconds(300);
    constexpr auto LONG_TIME_OUT = std::chrono::seconds(30);  // far beyond a wait for a lock released at once
    const std::string before = R"({"plan": {"status": "pending", "current_stage": "01-initialization"}})";
    for (const Case& c : cases) {
        for (const bool released : {false, true}) {
            SCOPED_TRACE(c.name + (released ? ", released while awaited" : ", kept"));
            TempDir tmp;
            own(tmp.path(), 0, 0755);
            const fs::path file = tmp.write("f/.state/state.json", before);
            own(tmp.write("f/.state/.state.json.lock", ""), 0, 0644);
            const fs::path held = tmp / "f/.state" / c.held;
            pid_t holder = testing::start_holding_child([&] {
                const int fd = testing::drop_privileges() ? ::open(held.c_str(), O_RDONLY | O_CLOEXEC) : -1;
                if (fd < 0 || ::flock(fd, c.operation | LOCK_NB) != 0) ::_exit(1);
            });
            // The holder lets go at the writer's first system call after its first flock of the held
            // file: that attempt has failed by then.
            bool tried = false;
            const auto let_go = [&](const testing::SystemCall& call) {
                if (!released || holder < 0) return;
                if (tried) {
                    ::kill(holder, SIGKILL);
                    testing::wait_child(holder);
                    holder = -1;
                    return;
                }
                tried = call.number == SYS_flock && (call.args[1] & LOCK_UN) == 0 &&
                        testing::descriptor_path(call.pid, static_cast<int>(call.args[0])) == held.string();
            };
            int report[2];
            ASSERT_EQ(::pipe(report), 0);
            const auto start = steady_clock::now();
            const int status = testing::run_traced(
                [&] {
                    ::close(report[0]);
                    ::alarm(40);  // a wait without end ends here
                    try {
                        detail::StateFile(file, released ? LONG_TIME_OUT : TIME_OUT).update([](Value& document) {
                            document["plan"]["status"] = "in_progress";
                        });
                    } catch (const support::OSError& error) {
                        (void)!::write(report[1], error.what(), std::strlen(error.what()));
                    }
                    return 0;
                },
                let_go);
            const auto took = steady_clock::now() - start;
            ::close(report[1]);
            const std::string failure = support::read_to_end(report[0], "Cannot read", "the writer's report");
            ::close(report[0]);
            const bool let_go_while_awaited = holder < 0;
            if (holder > 0) {
                ::kill(holder, SIGKILL);
                testing::wait_child(holder);
            }

            EXPECT_EQ(status, 0);
            if (released) {
                EXPECT_TRUE(let_go_while_awaited);
                EXPECT_EQ(failure, "");
                EXPECT_EQ(Value::parse(tmp.read("f/.state/state.json"))["plan"]["status"], "in_progress");
            } else {
                EXPECT_EQ(failure, "Cannot write state file " + file.string() +
                                       ": timed out waiting for another process's lock");
                EXPECT_EQ(tmp.read("f/.state/state.json"), before);
                EXPECT_GE(took, TIME_OUT);
                EXPECT_LT(took, LONG_TIME_OUT / 3);
            }
            EXPECT_EQ(entries(tmp / "f/.state"), (Names{".state.json.lock", "state.json"}));
        }
    }
}

// Concurrent read-change-write cycles lose no change, whether they share the lock file beside the
// state or, in a folder that takes no new file, only the state file itself, rewritten in place; or
// both kinds of writer at once: root takes the lock file and replaces the file by a rename, the
// others lock the file itself and follow it to each replacement.
TEST(StateManagers, ConcurrentUpdatesLoseNoChange) {
    constexpr int WRITERS = 4;
    constexpr int UPDATES = 50;
    struct Case {
        std::string name;
        mode_t folder_mode;  // of the root-owned folder that holds the state file
        int root_writers;    // of the writers; the others are unprivileged
        Names names;         // in that folder afterwards
        bool in_place;       // whether the state file was only ever rewritten in place
    };
    const std::vector<Case> cases = {
        {"only the state file itself can be locked", 0555, 0, {"state.json"}, true},
        {"the lock file beside the state", 0777, 0, {".state.json.lock", "state.json"}, false},
        {"root with the lock file, the others with the file itself",
         0555,
         2,
         {".state.json.lock", "state.json"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        own(tmp.path(), 0, 0755);
        const fs::path state = tmp.write("f/.state/state.json", R"({"kept": "yes", "count": 0})");
        own(state, UNPRIVILEGED_ID, 0644);
        own(tmp / "f/.state", 0, c.folder_mode);
        const ino_t inode = status_of(state).st_ino;

        // The writers start together once the last one is forked.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<pid_t> writers;
        for (int i = 0; i < WRITERS; ++i) {
            writers.push_back(testing::start_child([&] {
                ::close(start[1]);
                if (i >= c.root_writers && !testing::drop_privileges()) return testing::STILL_ROOT;
                char byte = 0;
                (void)!::read(start[0], &byte, 1);
                const detail::StateFile file(state);
                for (int update = 0; update < UPDATES; ++update)
                    file.update([](Value& document) { document["count"] = document["count"].get<int>() + 1; });
                return 0;
            }));
        }
        ::close(start[0]);
        ::close(start[1]);
        for (const pid_t pid : writers) EXPECT_EQ(testing::wait_child(pid), 0);

        EXPECT_EQ(Value::parse(tmp.read("f/.state/state.json")),
                  Value::parse(R"({"kept": "yes", "count": )" + std::to_string(WRITERS * UPDATES) + "}"));
        EXPECT_EQ(entries(tmp / "f/.state"), c.names);
        // A replaced file may get its first inode back after a few replacements: only a rewrite in
        // place is told by it.
        if (c.in_place) {
            EXPECT_EQ(status_of(state).st_ino, inode);
        }
        EXPECT_EQ(status_of(state).st_uid, UNPRIVILEGED_ID);
    }
}

// A same-size rewrite in place within one tick of the file system's clock leaves size and times as
// they were (on ramfs every change within a tick of the kernel's coarse clock does): it is read
// all the same, and an update keeps it.
TEST(StateManagers, SameSizeRewriteWithinOneClockTickIsRead) {
    TempDir tmp;
    const testing::ScratchMount ramfs(tmp / "ram", "ramfs");
    if (!ramfs.mounted()) GTEST_SKIP() << "cannot mount a ramfs here";
    const fs::path file = tmp / "ram/f/.state/state.json";
    const FeatureStateManager manager(tmp / "ram/f");
    const auto rewrite_in_place = [&](const std::string& content) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        ::close(fd);
    };
    constexpr int ROUNDS = 50;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tmp.write("ram/f/.state/state.json", R"({"plan": {"status": "pending"}})");
        ASSERT_EQ(manager.load().record("plan")->status, "pending");
        rewrite_in_place(R"({"plan": {"status": "started"}})");
        EXPECT_EQ(manager.load().record("plan")->status, "started");

        rewrite_in_place(R"({"plan": {"status": "editor"}} )");
        manager.update_prompt("tasks", "01-initialization", "in_progress");
        const FeatureState state = FeatureStateManager(tmp / "ram/f").load();
        EXPECT_EQ(state.record("plan")->status, "editor");
        EXPECT_NE(state.record("tasks"), nullptr);
    }
}

TEST(WikiStateManager, LoadsMembersWithDefaults) {
    struct Case {
        std::string content;
        WikiState expected;
    };
    const std::vector<Case> cases = {
        {"{}", {}},
        {R"({"workflow_complete": 1, "stages_complete": ["01-discovery", "x"], "current_stage": "03-modules",
             "current_status": "pending", "extra": true})",
         {true, {"01-discovery", "x"}, "03-modules", "pending"}},
        {R"({"workflow_complete": "", "stages_complete": null, "current_stage": null})", {}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        tmp.write("docs/state.json", c.content);
        EXPECT_EQ(WikiStateManager(tmp / "docs").load(), c.expected) << c.content;
    }
    for (const std::string damaged :
         {R"({"stages_complete": "01"})", R"({"stages_complete": [1]})", R"({"current_status": 2})", "[]", "{"}) {
        TempDir tmp;
        tmp.write("docs/state.json", damaged);
        EXPECT_THROW(WikiStateManager(tmp / "docs").load(), support::JSONDecodeError) << damaged;
    }
}

TEST(WikiStateManager, DefaultFolderAndCompleteWorkflow) {
    TempDir tmp;
    ScopedCwd cwd(tmp.path());
    const WikiStateManager manager;
    EXPECT_EQ(manager.state_file(), fs::path("wiki/state.json"));
    EXPECT_FALSE(manager.exists());
    tmp.write("wiki/state.json", R"({"stages_complete": ["01-discovery"], "workflow_complete": false})");
    EXPECT_TRUE(manager.exists());
    manager.complete_workflow();
    EXPECT_EQ(tmp.read("wiki/state.json"), R"({
  "stages_complete": [
    "01-discovery"
  ],
  "workflow_complete": true
})");
}

TEST(ResolveFeatureFolder, NameUnderSpecsOrPath) {
    TempDir tmp;
    tmp.mkdir("specs/001-login");
    tmp.mkdir("elsewhere/002-x");
    tmp.write("specs/003-file", "");
    ScopedCwd cwd(tmp.path());
    struct Case {
        std::string named;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"001-login", tmp / "specs/001-login"},
        {"specs/001-login", tmp / "specs/001-login"},
        {"./specs/001-login/", tmp / "specs/001-login/"},
        {"elsewhere/002-x", tmp / "elsewhere/002-x"},
        {(tmp / "elsewhere/002-x").string(), tmp / "elsewhere/002-x"},
        {"002-x", std::nullopt},
        {"003-file", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.expected) {
            EXPECT_EQ(resolve_feature_folder(c.named, "specs"), *c.expected) << c.named;
            continue;
        }
        try {
            resolve_feature_folder(c.named, "specs");
            ADD_FAILURE() << "no failure for " << c.named;
        } catch (const support::FileNotFoundError& error) {
            EXPECT_EQ(error.what(), "Feature directory not found: " + c.named);
        }
    }
}

}  // namespace
}  // namespace norvane::workflow
