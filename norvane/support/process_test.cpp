/*
 * Tests run_process against small shell scripts written into a temporary folder whose "bin" comes
 * first on PATH, so a bare name such as "tool" resolves to the script a test has just written.
 * script() overwrites that script, so one test can run several bodies in turn under the same name.
 * The tests cover captured streams and exit status, arguments passed without a shell, draining
 * both pipes at once, UTF-8 rejection, which exception each start failure raises, and a time limit
 * that also ends a backgrounded grandchild, which process_gone detects through /proc.
 */
#include "norvane/support/process.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace norvane::support {
namespace {

namespace fs = std::filesystem;
using norvane::testing::ScopedEnv;
using norvane::testing::TempDir;
using namespace std::chrono_literals;

// A temporary folder whose "bin" holds scripts and is the only search path besides /bin and /usr/bin.
class ProcessTest : public ::testing::Test {
protected:
    fs::path script(const std::string& name, const std::string& body) {
        fs::path file = dir.write("bin/" + name, "#!/bin/sh\n" + body);
        // Replaces every permission bit with read, write and execute for the owner alone, which
        // the script needs in order to be run through PATH.
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }

    TempDir dir;
    // Declared after `dir`, so the folder already exists when its path is built; the script folder
    // comes first, so a script wins over a system program of the same name.
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(ProcessTest, CapturesBothStreamsAndTheExitStatus) {
    struct Case {
        std::string body;
        ProcessResult expected;
    };
    // In the second case "\r\r\n" turns into two newlines: the lone "\r", then the pair. In the
    // fourth the shell sends itself SIGTERM (15), so the status is -15 and the output written
    // before the signal is still kept.
    const std::vector<Case> cases = {
        {"printf 'out\\n'; printf 'err\\n' >&2\n", {0, "out\n", "err\n"}},
        {"printf 'a\\r\\nb\\rc\\r\\r\\n'; printf 'x\\r' >&2; exit 3\n", {3, "a\nb\nc\n\n", "x\n"}},
        {"printf 'caf\\303\\251'\n", {0, "caf\xc3\xa9", ""}},
        {"printf partial; kill -TERM $$\n", {-15, "partial", ""}},
        // Standard input is empty: a read ends at once instead of waiting on a terminal.
        {"cat; printf 'read [%s]' \"$(cat)\"\n", {0, "read []", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        script("tool", c.body);
        const ProcessResult result = run_process({"tool"}, dir.path(), 10s);
        EXPECT_EQ(result.exit_status, c.expected.exit_status);
        EXPECT_EQ(result.standard_output, c.expected.standard_output);
        EXPECT_EQ(result.standard_error, c.expected.standard_error);
    }
}

TEST_F(ProcessTest, PassesArgumentsUnchangedWithoutAShellInTheWorkingDirectory) {
    script("tool", "pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    const fs::path work = dir.mkdir("work dir");
    // Every argument comes back verbatim: no variable expansion, no globbing, no command
    // separator, and the empty string still arrives as an argument of its own; pwd shows the
    // folder whose name contains a space.
    const ProcessResult result = run_process({"tool", "two words", "$HOME", "; ls", "*", ""}, work);
    EXPECT_EQ(result.standard_output, work.string() + "\n[two words]\n[$HOME]\n[; ls]\n[*]\n[]\n");
}

TEST_F(ProcessTest, DrainsLargeOutputOnBothStreams) {
    // Eight megabytes to standard error before anything reaches standard output: a reader that
    // waited on one stream alone would leave the child blocked on a full pipe.
    script("tool",
           "head -c 8000000 /dev/zero | tr '\\0' e >&2\n"
           "head -c 8000000 /dev/zero | tr '\\0' o\n");
    const ProcessResult result = run_process({"tool"}, dir.path(), 60s);
    EXPECT_EQ(result.standard_error, std::string(8'000'000, 'e'));
    EXPECT_EQ(result.standard_output, std::string(8'000'000, 'o'));
}

TEST_F(ProcessTest, InvalidUtf8OnEitherStreamFails) {
    // The same invalid byte goes once to standard output and once, through the redirect, to
    // standard error.
    for (const std::string redirect : {"", " >&2"}) {
        script("tool", "printf 'ok \\377'" + redirect + "\n");
        EXPECT_THROW(run_process({"tool"}, dir.path()), ValueError) << redirect;
    }
}

TEST_F(ProcessTest, TellsMissingProgramAndFolderFromOtherFailures) {
    script("tool", "exit 0\n");
    dir.write("bin/not-executable", "#!/bin/sh\n");
    // The file exists and is found, but without its execute bit it cannot start, so the failure
    // must be OSError rather than FileNotFoundError.
    fs::permissions(dir / "bin/not-executable", fs::perms::owner_read | fs::perms::owner_write);

    try {
        run_process({"no-such-tool"}, dir.path());
        ADD_FAILURE() << "no exception";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "No such program: 'no-such-tool'");
    }
    try {
        run_process({"tool"}, dir / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "No such working directory: '" + (dir / "missing").string() + "'");
    }
    try {
        run_process({"not-executable"}, dir.path());
        ADD_FAILURE() << "no exception";
    } catch (const FileNotFoundError&) {
        ADD_FAILURE() << "a program that may not run is not a missing one";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("not-executable"), std::string::npos) << e.what();
    }
}

// Counts a process as gone when its /proc entry is missing or its state is 'Z', a zombie that has
// ended and only waits to be reaped.
bool process_gone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state follows the last ')' because the command name in parentheses may itself hold
    // spaces or ')': in "1234 (sleep) S 1", close is 11 and line[13] is 'S'.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroup) {
    // The grandchild keeps standard output open after the child has exited, so the run cannot end
    // before the limit; once it has, nothing of the group may survive.
    const fs::path pid_file = dir / "grandchild.pid";
    // The script backgrounds sleep, writes its pid ($!) to the file and exits; the sleep keeps the
    // inherited standard output open.
    script("tool", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nprintf started\n");
    EXPECT_THROW(run_process({"tool"}, dir.path(), 300ms), ProcessTimeout);

    std::string pid = norvane::testing::read_file(pid_file);
    // Drops the newline that echo appended after the pid.
    pid.erase(pid.find_last_not_of('\n') + 1);
    // Polls up to 500 times, 10 ms apart (about five seconds), since the killed grandchild may
    // take a moment to end and be reaped.
    for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(pid)) << "grandchild " << pid << " survived";
}

// An empty vector has no program name to look up.
TEST_F(ProcessTest, EmptyArgumentVectorIsRejected) { EXPECT_THROW(run_process({}, dir.path()), ValueError); }

}  // namespace
}  // namespace norvane::support
