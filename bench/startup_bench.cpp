// Start-up times of whole programs, side by side: every round runs each command once (the order
// rotating from round to round), with standard output and error sent to /dev/null, and times it
// from spawn to reaped exit. Prints each command's median and quartiles and its median as a
// multiple of the first command's median. A command runs in the current folder, or in the folder
// given after its label.
//
// usage: startup_bench [--rounds N] [--warmup N] -- <label> [--chdir DIR] <program> [args...] [-- ...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Command {
    std::string label;
    const char* folder = nullptr;  // null: the current folder
    std::vector<char*> argv;       // null-terminated
    std::vector<double> ms;
    posix_spawn_file_actions_t actions{};
};

// Runs `command` once; returns the wall time in milliseconds, or a negative value when it fails.
double run_once(const Command& command) {
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, command.argv[0], &command.actions, nullptr, command.argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(q * static_cast<double>(values.size() - 1)));
    return values[index];
}

int usage() {
    std::fprintf(stderr,
                 "usage: startup_bench [--rounds N] [--warmup N] -- <label> [--chdir DIR] <program> [args...] "
                 "[-- ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 500;
    int warmup = 20;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) {
            warmup = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    std::vector<Command> commands;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            commands.emplace_back();
            continue;
        }
        Command& command = commands.back();
        if (command.label.empty()) {
            command.label = argv[i];
        } else if (command.argv.empty() && command.folder == nullptr && std::strcmp(argv[i], "--chdir") == 0) {
            if (++i == argc) return usage();
            command.folder = argv[i];
        } else {
            command.argv.push_back(argv[i]);
        }
    }
    if (rounds < 1 || commands.empty()) return usage();
    for (const Command& command : commands) {
        if (command.argv.empty()) return usage();
    }
    for (Command& command : commands) {
        command.argv.push_back(nullptr);
        posix_spawn_file_actions_t& actions = command.actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (command.folder != nullptr) posix_spawn_file_actions_addchdir_np(&actions, command.folder);
    }

    const std::size_t n = commands.size();
    const Command* failed = nullptr;
    for (int round = -warmup; round < rounds && failed == nullptr; ++round) {
        for (std::size_t k = 0; k < n && failed == nullptr; ++k) {
            Command& command = commands[(k + static_cast<std::size_t>(round + warmup)) % n];
            const double ms = run_once(command);
            if (ms < 0)
                failed = &command;
            else if (round >= 0)
                command.ms.push_back(ms);
        }
    }
    for (Command& command : commands) posix_spawn_file_actions_destroy(&command.actions);
    if (failed != nullptr) {
        std::fprintf(stderr, "startup_bench: %s failed\n", failed->label.c_str());
        return 1;
    }

    const double reference = quantile(commands.front().ms, 0.5);
    const std::string ratio_header = "x " + commands.front().label;
    std::printf("| %-20s | %11s | %11s | %11s | %12s |\n", "command", "p25", "median", "p75", ratio_header.c_str());
    std::printf("|----------------------|-------------|-------------|-------------|--------------|\n");
    for (const Command& command : commands) {
        const double median = quantile(command.ms, 0.5);
        std::printf("| %-20s | %8.3f ms | %8.3f ms | %8.3f ms | %11.2fx |\n", command.label.c_str(),
                    quantile(command.ms, 0.25), median, quantile(command.ms, 0.75), median / reference);
    }
    return 0;
}
