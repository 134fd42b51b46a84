#pragma once
// Checks and small derivations shared by the analysis and wiki commands. A failed check is
// reported once, as "[red]Error:[/red] <message>" on the given console or else as an error-level
// line of the logger "norvane.core.command_aids", and then ends the process with exit status 1.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::support {
class Console;
}

namespace norvane::codmap {

// How the code index is reached: "cli", "mcp" or "auto".
using CodmapMode = std::string;
inline constexpr std::string_view CODMAP_MODE_CLI = "cli";
inline constexpr std::string_view CODMAP_MODE_MCP = "mcp";
inline constexpr std::string_view CODMAP_MODE_AUTO = "auto";

// The kind of output folder: "wiki" selects the wiki folder, any other text the analysis data.
using OutputDirType = std::string;

// `project_path` made absolute against the working directory, with links, "." and ".." resolved;
// fails unless it names an existing folder.
std::filesystem::path validate_project_path(const std::filesystem::path& project_path,
                                            const support::Console* console = nullptr);

// The output folder, by the first rule that applies: for "wiki", `wiki_dir` or "wiki"; a given
// `analysis_dir` joined with "data"; with `auto_detect`, ".analysis/<folder>/data" for the folder
// of the current analysis branch. Fails when none applies. The path is neither resolved nor
// tested on disk.
std::filesystem::path resolve_output_dir(const std::optional<std::string>& analysis_dir = std::nullopt,
                                         const std::optional<std::string>& wiki_dir = std::nullopt,
                                         const OutputDirType& output_type = "analysis", bool auto_detect = true,
                                         const support::Console* console = nullptr);

// The language counted most often among `source_extensions` (".py", ".ts", ...; compared
// lower-cased), the first counted on a tie; "unknown" when none is known.
std::string detect_primary_language(const std::vector<std::string>& source_extensions);

// `mode` unchanged when it is exactly "cli", "mcp" or "auto"; fails otherwise.
CodmapMode validate_codmap_mode(const std::string& mode, const support::Console* console = nullptr);

namespace detail {

// ".analysis/<folder>/data" for the current analysis branch, asking `on_analysis_branch` and then
// `folder_name`; fails when the branch is not an analysis branch or names no folder.
std::filesystem::path data_dir_from_branch(const std::function<bool()>& on_analysis_branch,
                                           const std::function<std::string()>& folder_name,
                                           const support::Console* console);

}  // namespace detail

}  // namespace norvane::codmap
