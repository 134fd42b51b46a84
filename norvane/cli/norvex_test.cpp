// Black-box tests of the norvex program, run as a child process in temporary git repositories.

#include "norvane/support/file_read.hpp"
#include "norvane/support/process.hpp"
#include "norvane/support/value.hpp"
#include "norvane/testing/file_faults.hpp"
#include "norvane/testing/temp_dir.hpp"
#include "norvane/testing/traced_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using norvane::support::ProcessResult;
using norvane::support::run_process;
using norvane::testing::TempDir;
using norvane::testing::UNPRIVILEGED_ID;

// The program is built next to this test.
fs::path norvex() { return fs::read_symlink("/proc/self/exe").parent_path() / "norvex"; }

// Runs the program (or a copy of it at `program`) with `args` in `dir`.
ProcessResult run_norvex(const std::vector<std::string>& args, const fs::path& dir,
                         const fs::path& program = norvex()) {
    // argv[0] is the program path itself; the caller's arguments follow it unchanged.
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, dir);
}

// A repository on branch 001-demo whose feature folder holds an empty state.
class NorvexTest : public ::testing::Test {
protected:
    NorvexTest() {
        // The branch name matches the folder specs/001-demo, which is how runs without
        // --feature-dir find the feature. A failed init throws, so the test fails before its body
        // runs.
        const auto init = run_process({"git", "init", "-q", "-b", "001-demo", "."}, tmp.path());
        if (init.exit_status != 0) throw std::runtime_error(init.standard_error);
        // Every test starts from an empty JSON object; the tests compare against it or overwrite
        // it.
        tmp.write("specs/001-demo/.state/state.json", "{}");
    }
    TempDir tmp;
};

// Four plain runs with no --stage: each one detects its stage from the state the previous run
// saved, so run n prints box n.
TEST_F(NorvexTest, FullPlanRunFollowsTheSavedState) {
    const std::vector<std::string> boxes = {
        R"(+------------------------------------------------------------------+
| STAGE: 1/4 - Initialization                                      |
|                                                                  |
| Load the prompt fragment '01-initialization' and follow its      |
| instructions.                                                    |
|                                                                  |
| NEXT: norvex plan --stage=2                                      |
+------------------------------------------------------------------+
)",
        R"(+------------------------------------------------------------------+
| STAGE: 2/4 - Setup                                               |
|                                                                  |
| Load the prompt fragment '02-setup' and follow its instructions. |
|                                                                  |
| NEXT: norvex plan --stage=3                                      |
+------------------------------------------------------------------+
)",
        R"(+------------------------------------------------------------------+
| STAGE: 3/4 - Research & Initial Plan                             |
|                                                                  |
| Load the prompt fragment '03-research' and follow its            |
| instructions.                                                    |
|                                                                  |
| NEXT: norvex plan --stage=4                                      |
+------------------------------------------------------------------+
)",
        R"(+------------------------------------------------------------------+
| STAGE: 4/4 - Design                                              |
|                                                                  |
| Load the prompt fragment '04-design' and follow its              |
| instructions.                                                    |
|                                                                  |
| NEXT: Workflow stage complete                                    |
+------------------------------------------------------------------+
)",
    };
    // Order matters: each iteration relies on the state file written by the one before it.
    for (const std::string& box : boxes) {
        const ProcessResult result = run_norvex({"plan"}, tmp.path());
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.standard_output, box);
        EXPECT_EQ(result.standard_error, "");
    }
    // Comparing the exact text also checks key order and two-space indentation. Earlier stages
    // stay in_progress; only the last is marked completed, along with the command.
    EXPECT_EQ(tmp.read("specs/001-demo/.state/state.json"), R"({
  "plan": {
    "status": "completed",
    "current_stage": "04-design",
    "stages": {
      "01-initialization": {
        "status": "in_progress"
      },
      "02-setup": {
        "status": "in_progress"
      },
      "03-research": {
        "status": "in_progress"
      },
      "04-design": {
        "status": "completed"
      }
    }
  }
})");
}

TEST_F(NorvexTest, ExitStatusAndStreams) {
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string standard_output;
        std::string standard_error;
    };
    // An invalid stage prints an error box on standard output with status 0, while a feature
    // folder that does not exist is an exception that run() reports on standard error with status
    // 1.
    const std::vector<Case> cases = {
        {{"plan", "--stage=9", "--feature-dir", "001-demo"},
         0,
         R"(+------------------------------------------------------------------+
| ERROR: Invalid stage                                             |
|                                                                  |
| Stage 9 is not valid. Command 'plan' has 4 stages.               |
|                                                                  |
| RECOVERY: norvex plan --stage=1                                  |
+------------------------------------------------------------------+
)",
         ""},
        {{"plan", "--feature-dir=missing"}, 1, "", "Error: Feature directory not found: missing\n"},
        {{"review", "--stage=1", "--jira", "X-1", "--scope", "B", "--iterations", "0"},
         0,
         R"(+------------------------------------------------------------------+
| STAGE: 1/2 - Deep Review                                         |
|                                                                  |
| Load the prompt fragment '01-review' and follow its              |
| instructions.                                                    |
|                                                                  |
| NEXT: norvex review --stage=2                                    |
+------------------------------------------------------------------+
)",
         ""},
    };
    for (const Case& c : cases) {
        // The label joins the first and last argument, for example "plan 001-demo".
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const ProcessResult result = run_norvex(c.args, tmp.path());
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.standard_output, c.standard_output);
        EXPECT_EQ(result.standard_error, c.standard_error);
    }
    // The review run saved its record, and "review" is the first key in the file.
    EXPECT_EQ(tmp.read("specs/001-demo/.state/state.json").substr(0, 14), "{\n  \"review\": ");
}

TEST_F(NorvexTest, DeeplyNestedStateIsRefusedAsCorrupted) {
    // The prefix {"plan": takes characters 0 to 8, so '[' number 1000 sits at character 1008.
    // Counting the outer object, that bracket is at depth 1001, the first value past the
    // 1000-level limit, which gives column 1009 (char 1008) in the message.
    const std::string state = R"({"plan": )" + std::string(30000, '[') + std::string(30000, ']') + "}";
    tmp.write("specs/001-demo/.state/state.json", state);
    const ProcessResult result = run_norvex({"plan"}, tmp.path());
    // A corrupted state is answered with an error box and status 0, not with a failed run.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output, R"(+------------------------------------------------------------------+
| ERROR: Corrupted state file                                      |
|                                                                  |
| Feature state file is corrupted: Document nested deeper than     |
| 1000 levels: line 1 column 1009 (char 1008)                      |
|                                                                  |
| RECOVERY: rm specs/<feature-dir>/.state/state.json && norvex plan --stage=1 |
+------------------------------------------------------------------+
)");
    EXPECT_EQ(result.standard_error, "");
    // The refused file is left byte for byte as it was, not reset.
    EXPECT_EQ(tmp.read("specs/001-demo/.state/state.json"), state);
}

TEST_F(NorvexTest, UnwritableOutputFailsTheRun) {
    const ProcessResult result =
        run_process({"sh", "-c", "exec \"$0\" plan --stage=1 > /dev/full", norvex().string()}, tmp.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error, "Error: cannot write to standard output\n");
}

// A state write that fails ends the run with its message on standard error and exit status 1, the
// state left as it was. A file-size limit of zero fails the write at once, where a lock that
// another process keeps fails it only after common::LOCK_TIMEOUT_SECONDS.
TEST_F(NorvexTest, FailedStateWriteEndsTheRun) {
    const ProcessResult result =
        run_process({"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" plan", norvex().string()}, tmp.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "Error: Cannot write " + (tmp / "specs/001-demo/.state/state.json").string() + ": File too large\n");
    // The failed write leaves the earlier "{}" in place.
    EXPECT_EQ(tmp.read("specs/001-demo/.state/state.json"), "{}");
}

TEST_F(NorvexTest, HelpListsTheCommandsAndUsageErrorsExitWithTwo) {
    // Help is printed to standard output and exits with 0, because run() passes a zero status from
    // app.exit through.
    const ProcessResult help = run_norvex({"--help"}, tmp.path());
    EXPECT_EQ(help.exit_status, 0);
    for (const std::string line :
         {"\n  plan             Create implementation plan for a feature\n",
          "\n  deepwiki         Generate repository documentation as a wiki\n", "\n  --project-path,--path TEXT"})
        EXPECT_NE(help.standard_output.find(line), std::string::npos) << line;

    // No command at all (the required positional is missing), a stage that is not a number, and
    // one positional too many.
    const std::vector<std::vector<std::string>> usage_errors = {{}, {"plan", "--stage=x"}, {"plan", "extra"}};
    for (const std::vector<std::string>& args : usage_errors) {
        const ProcessResult result = run_norvex(args, tmp.path());
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_NE(result.standard_error, "");
    }
}

// Eight different commands started at once on one feature: each run's "in_progress" record
// survives the others' writes. The records must equal those of the same runs one after another.
TEST_F(NorvexTest, ConcurrentCommandsKeepEveryRecord) {
    // The rounds repeat the race to give lost updates more chances to show.
    constexpr int ROUNDS = 5;
    const std::vector<std::string> commands = {"clarify",   "plan",    "tasks",  "implement",
                                               "checklist", "analyze", "review", "tests"};
    const fs::path state_file = tmp / "specs/001-demo/.state/state.json";
    // The expected records come from running the commands one after another; each command adds
    // exactly one top-level key.
    for (const std::string& command : commands) ASSERT_EQ(run_norvex({command}, tmp.path()).exit_status, 0);
    const auto expected = norvane::Value::parse(tmp.read("specs/001-demo/.state/state.json"));
    ASSERT_EQ(expected.size(), commands.size());

    for (int round = 0; round < ROUNDS; ++round) {
        // Resetting the state each round makes every run start from its first stage again.
        tmp.write("specs/001-demo/.state/state.json", "{}");
        std::vector<ProcessResult> results(commands.size());
        std::vector<std::thread> runs;
        for (std::size_t i = 0; i < commands.size(); ++i)
            runs.emplace_back([&, i] { results[i] = run_norvex({commands[i]}, tmp.path()); });
        for (std::thread& run : runs) run.join();
        for (std::size_t i = 0; i < commands.size(); ++i)
            EXPECT_EQ(results[i].exit_status, 0) << commands[i] << ": " << results[i].standard_error;

        const auto state = norvane::Value::parse(tmp.read("specs/001-demo/.state/state.json"));
        for (const std::string& command : commands) {
            // A missing key means one run's write replaced the state without another run's record.
            ASSERT_TRUE(state.contains(command)) << "round " << round << " lost " << command << ": " << state.dump();
            EXPECT_EQ(state[command], expected[command]) << "round " << round;
        }
        EXPECT_EQ(state.size(), commands.size());
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(state_file.parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        // Only the state file and its lock file may remain: no temporary files are left behind.
        EXPECT_EQ(names, (std::vector<std::string>{".state.json.lock", "state.json"}));
    }
}

// The stage a run's box shows, "STAGE: <stage>/<stages>"; none for any other output.
std::optional<std::pair<int, int>> printed_stage(const std::string& output) {
    constexpr std::string_view MARK = "| STAGE: ";
    const auto at = output.find(MARK);
    // Output must open with a box frame and contain the stage line, otherwise it is not a stage
    // box.
    if (!output.starts_with("+-") || at == std::string::npos) return std::nullopt;
    const char* const end = output.data() + output.size();
    std::pair<int, int> shown;
    // from_chars stops at the first non-digit, which must be '/'. For example "| STAGE: 3/4 -
    // Research" gives {3, 4}.
    const auto [slash, bad_stage] = std::from_chars(output.data() + at + MARK.size(), end, shown.first);
    if (bad_stage != std::errc() || slash == end || *slash != '/') return std::nullopt;
    // Text after the second number is allowed, since the title follows it.
    if (std::from_chars(slash + 1, end, shown.second).ec != std::errc()) return std::nullopt;
    return shown;
}

// Four commands run over and over at once by an ordinary user in a state folder it may not add
// to, so that every write rewrites the state file in place: no run reads it half-written. Each
// command starts again with --stage=1 every fourth run; every other run prints the stage after its
// own previous run's (the last one again once the command is complete), never an error box.
TEST_F(NorvexTest, ConcurrentRunsNeverReadAStateRewrittenInPlace) {
    constexpr int RUNS = 40;
    const std::vector<std::string> commands = {"plan", "tasks", "implement", "clarify"};
    // The user runs a copy of the program: the build folder may lie where only root can reach it.
    TempDir programs;
    // The copy and its folder are set to id 0 with mode 0755, so the unprivileged runners can run
    // it but not change it.
    norvane::testing::own(programs.path(), 0, 0755);
    const fs::path program = programs / "norvex";
    fs::copy_file(norvex(), program);
    norvane::testing::own(program, 0, 0755);
    // lchown changes every entry itself rather than what a link names, handing the whole tree to
    // the ordinary user.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
    norvane::testing::own(tmp.path(), UNPRIVILEGED_ID, 0755);
    norvane::testing::own(tmp / "specs/001-demo/.state/state.json", UNPRIVILEGED_ID, 0666);
    // Mode 0555 on the state folder stops the user from creating files in it, so a writer cannot
    // write a new file and rename it; it must rewrite the 0666 state.json in place.
    norvane::testing::own(tmp / "specs/001-demo/.state", UNPRIVILEGED_ID, 0555);

    // The runners start together once the last one is forked and report each wrong run as a line.
    int start[2];
    int report[2];
    // start holds the runners until the parent closes its write end; report carries one line per
    // wrong run back to the parent.
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> runners;
    for (const std::string& command : commands) {
        // The lambda runs in a forked child, and its return value is the status that wait_child
        // later checks against 0.
        runners.push_back(norvane::testing::start_child([&] {
            ::close(start[1]);
            ::close(report[0]);
            // Privileges are dropped before waiting on start, so that every run happens as the
            // ordinary user.
            if (!norvane::testing::drop_privileges()) return 1;
            char byte = 0;
            (void)!::read(start[0], &byte, 1);
            int previous = 0;
            int stages = 0;  // of the command, once a box showed them
            for (int run = 0; run < RUNS; ++run) {
                // Runs 0, 4, 8 … restart the command with --stage=1.
                const bool restart = run % 4 == 0;
                const ProcessResult result =
                    run_norvex(restart ? std::vector<std::string>{command, "--stage=1"} : std::vector{command},
                               tmp.path(), program);
                const auto printed = printed_stage(result.standard_output);
                if (printed) stages = printed->second;
                // Example with plan's four stages: runs 0 to 3 want 1, 2, 3, 4 and run 4 wants 1
                // again; once the count is known, min keeps a finished command at its last stage.
                // Before any box has shown the count, no cap applies.
                const int wanted = restart ? 1 : stages > 0 ? std::min(previous + 1, stages) : previous + 1;
                // A wrong stage, a missing box, a non-zero exit or any error text is reported as a
                // failure.
                if (!printed || printed->first != wanted || result.exit_status != 0 || !result.standard_error.empty()) {
                    const std::string line = command + " run " + std::to_string(run) + ": wanted stage " +
                                             std::to_string(wanted) + ", got " + result.standard_output +
                                             result.standard_error + "\n";
                    (void)!::write(report[1], line.data(), line.size());
                }
                // previous follows what was printed even after a wrong run, so one wrong run does
                // not make every later one look wrong too.
                if (printed) previous = printed->first;
            }
            return 0;
        }));
    }
    ::close(start[0]);
    ::close(start[1]);
    ::close(report[1]);
    // Reading ends only when every write end of report is closed, that is once the parent has
    // closed its own and every runner has exited.
    const std::string wrong = norvane::support::read_to_end(report[0], "Cannot read", "the runners' reports");
    ::close(report[0]);
    for (const pid_t pid : runners) EXPECT_EQ(norvane::testing::wait_child(pid), 0);
    EXPECT_EQ(wrong, "");
    // No lock or temporary file could be created in the read-only folder, so state.json must be
    // the only entry.
    EXPECT_EQ(norvane::testing::entries(tmp / "specs/001-demo/.state"), std::vector<std::string>{"state.json"});
}

// A state file that is a symbolic link keeps being one; the runs write to the file it names.
TEST_F(NorvexTest, LinkedStateFileStaysALink) {
    tmp.write("shared/state.json", "{}");
    const fs::path link = tmp / "specs/001-demo/.state/state.json";
    fs::remove(link);
    // The relative target is resolved from the .state folder, so three steps up reach the
    // temporary root.
    fs::create_symlink("../../../shared/state.json", link);
    ASSERT_EQ(run_norvex({"plan"}, tmp.path()).exit_status, 0);
    ASSERT_EQ(run_norvex({"plan"}, tmp.path()).exit_status, 0);
    // The writer must write through the link rather than replace it with a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    const auto state = norvane::Value::parse(tmp.read("shared/state.json"));
    // After two plain runs the shared file records the second stage.
    EXPECT_EQ(state["plan"]["current_stage"], "02-setup");
}

}  // namespace
