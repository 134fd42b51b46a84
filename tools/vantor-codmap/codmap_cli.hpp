#pragma once
// The command line of the tool:
//   vantor-codmap query <tool> [--option value]...   one tool call, JSON on standard output
//   vantor-codmap daemon start|stop|status           the project's background daemon
//   vantor-codmap generate --files N --symbols M --output PATH [--components C] [--seed S]
// The project is the working directory; its index is .vantor-codmap/index.json there, or the
// file named by VANTOR_CODMAP_INDEX.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace codmap_tool {

inline constexpr const char* INDEX_ENV = "VANTOR_CODMAP_INDEX";
inline constexpr const char* INDEX_RELATIVE_PATH = ".vantor-codmap/index.json";

// Exit statuses: success, a failed request (unreadable index, unknown file or symbol, daemon
// trouble), and a malformed command line.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// The index file of the project in `root`.
std::filesystem::path index_file(const std::filesystem::path& root);

// Runs the command line `args` (without the program name).
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace codmap_tool
