#include "norvane/workflow/state.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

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

// The lock file is opened read-only and never through a link: another user's lock file does not
// stop a writer that may write the state, and a planted link is refused without a file made where
// it points. A state link into a missing folder fails as a plain write would, making no folder.
TEST(StateManagers, LockFilesAndLinksAreTakenAsThePlainFileSystemWould) {
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path state = tmp.write("foreign/.state/state.json", R"({"kept": 1})");
    const fs::path lock = tmp.write("foreign/.state/.state.json.lock", "");
    ::chmod(lock.c_str(), 0644);
    for (const fs::path& path : {state.parent_path(), state}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const int status = testing::run_in_child([&] {
        if (!testing::drop_privileges()) return 2;
        FeatureStateManager(tmp / "foreign").update_prompt("plan", "02-setup", "in_progress");
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Value::parse(tmp.read("foreign/.state/state.json"))["plan"]["status"], "in_progress");

    const fs::path planted = tmp.write("planted/.state/state.json", "{}");
    fs::create_symlink(tmp / "outside/lock", planted.parent_path() / ".state.json.lock");
    try {
        FeatureStateManager(tmp / "planted").update_prompt("plan", "02-setup", "in_progress");
        ADD_FAILURE() << "locked through a planted link";
    } catch (const support::OSError& error) {
        EXPECT_EQ(error.what(), "Cannot lock " + (planted.parent_path() / ".state.json.lock").string() +
                                    ": Too many levels of symbolic links");
    }
    EXPECT_FALSE(fs::exists(tmp / "outside"));
    EXPECT_EQ(tmp.read("planted/.state/state.json"), "{}");

    const fs::path dangling = tmp.mkdir("dangling") / "state.json";
    fs::create_symlink("../elsewhere/sub/state.json", dangling);
    try {
        WikiStateManager(tmp / "dangling").complete_workflow();
        ADD_FAILURE() << "written through a link into a missing folder";
    } catch (const support::FileNotFoundError& error) {
        EXPECT_EQ(error.what(), "Cannot write " + dangling.string() + ": No such file or directory");
    }
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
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
