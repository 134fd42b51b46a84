#pragma once
// Child processes: a program found on the search path, started with an argument vector and no
// shell, its standard output and standard error captured as text, bounded by a time limit.

#include "norvane/support/errors.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvane::support {

// The time limit of a run passed; the program and its process group were killed and reaped.
class ProcessTimeout : public Error {
public:
    using Error::Error;
};

struct ProcessResult {
    int exit_status = 0;  // the exit code, or minus the signal number when a signal ended it
    std::string standard_output;
    std::string standard_error;
};

// Runs `argv[0]`, looked up on PATH, with `argv` as its arguments, in `working_dir`. The child
// inherits the environment and standard input and leads a process group of its own. Both output
// streams are drained together while it runs, then decoded as UTF-8 with "\r\n" and "\r" turned
// into "\n". With a `timeout`, the whole run (including the end of both streams) must finish
// within it, else the process group is killed and its output dropped.
//
// Throws FileNotFoundError when the program or the working directory does not exist,
// ProcessTimeout when the time limit passes, ValueError when an output stream is not valid UTF-8,
// and OSError for every other failure to start or run the program.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace norvane::support
