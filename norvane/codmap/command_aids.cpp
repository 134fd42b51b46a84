/*
 * Checks command inputs and derives a project path, an output folder and a primary language for
 * the analysis and wiki commands. validate_project_path makes a path absolute and walks it segment
 * by segment through resolve_links, so links and ".." apply in the order the filesystem sees them,
 * and only then tests the result on disk. resolve_output_dir picks a folder by fixed precedence
 * and only tidies it lexically with normal_form, reaching git through detail::data_dir_from_branch
 * as the last rule. Every failed check goes through fail, which prints or logs the message once
 * and then exits.
 */
#include "norvane/codmap/command_aids.hpp"

#include "norvane/common/git.hpp"
#include "norvane/support/console.hpp"
#include "norvane/support/counter.hpp"
#include "norvane/support/log.hpp"
#include "norvane/support/unicode.hpp"

#include <array>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace norvane::codmap {

namespace fs = std::filesystem;

namespace {

// Receives failure messages only when fail is called without a console.
const std::string LOGGER_NAME = "norvane.core.command_aids";

// Symbolic links followed in one resolution before the rest is taken literally (a loop).
constexpr int MAX_LINK_HOPS = 40;

// Keys compare exactly. detect_primary_language lower-cases its input before the lookup. The
// declared size has to match the entries listed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 46> EXT_TO_LANG{{
    {".py", "python"},
    {".pyx", "python"},
    {".pyi", "python"},
    {".ts", "typescript"},
    {".tsx", "typescript"},
    {".js", "javascript"},
    {".jsx", "javascript"},
    {".mjs", "javascript"},
    {".cjs", "javascript"},
    {".go", "go"},
    {".rs", "rust"},
    {".java", "java"},
    {".kt", "kotlin"},
    {".kts", "kotlin"},
    {".scala", "scala"},
    {".c", "c"},
    {".h", "c"},
    {".cpp", "cpp"},
    {".cc", "cpp"},
    {".cxx", "cpp"},
    {".hpp", "cpp"},
    {".cs", "csharp"},
    {".rb", "ruby"},
    {".php", "php"},
    {".swift", "swift"},
    {".dart", "dart"},
    {".ex", "elixir"},
    {".exs", "elixir"},
    {".erl", "erlang"},
    {".hs", "haskell"},
    {".ml", "ocaml"},
    {".fs", "fsharp"},
    {".fsx", "fsharp"},
    {".clj", "clojure"},
    {".cljs", "clojure"},
    {".lua", "lua"},
    {".r", "r"},
    {".R", "r"},
    {".jl", "julia"},
    {".nim", "nim"},
    {".zig", "zig"},
    {".v", "vlang"},
    {".cr", "crystal"},
    {".sh", "shell"},
    {".bash", "shell"},
    {".zsh", "shell"},
}};

// Built once, on first call. The string_view keys and values point at literals in static storage,
// so they stay valid for the life of the program.
const std::unordered_map<std::string_view, std::string_view>& language_by_extension() {
    static const std::unordered_map<std::string_view, std::string_view> table(EXT_TO_LANG.begin(), EXT_TO_LANG.end());
    return table;
}

// Reports a failed check and ends the process.
[[noreturn]] void fail(const std::string& message, const support::Console* console) {
    // The console renders the markup tags itself. Without a console the bare message goes to the
    // logger at error level.
    if (console != nullptr)
        console->print("[red]Error:[/red] " + message);
    else
        support::logger(LOGGER_NAME).error(message);
    // Exit status 1 is what the tests assert. std::exit does not unwind the stack, so destructors
    // of callers' locals do not run.
    std::exit(1);
}

// `path` with repeated separators, a trailing separator and "." segments dropped; ".." kept.
fs::path normal_form(const fs::path& path) {
    // Only a root directory is kept, not a root name. For "./reports//x/./" the loop sees ".",
    // "reports", "x", "." and an empty trailing element, and builds "reports/x".
    fs::path out = path.has_root_directory() ? fs::path("/") : fs::path();
    for (const fs::path& part : path.relative_path())
        if (!part.empty() && part != ".") out /= part;
    // An empty input, or one made only of "." segments, becomes "." rather than an empty path.
    return out.empty() ? fs::path(".") : out;
}

// The absolute `path` with every link followed and "." and ".." applied in order. Where the path
// stops existing, the rest is appended as written.
fs::path resolve_links(const fs::path& path) {
    // Callers pass an absolute path, so walking its relative part from "/" covers all of it.
    const fs::path relative = path.relative_path();
    // A deque lets a link's target segments be pushed at the front, so they are walked before the
    // rest of the original path.
    std::deque<fs::path> pending(relative.begin(), relative.end());
    fs::path done = "/";
    int hops = 0;
    while (!pending.empty()) {
        const fs::path part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." drops the last resolved segment after any link in it has already been replaced
            // by its target. For "to-deep/../other", to-deep first becomes deep/proj, ".." then
            // gives deep, and the result is deep/other. The parent of "/" is "/".
            done = done.parent_path();
            continue;
        }
        fs::path next = done / part;
        std::error_code ec;
        // Once MAX_LINK_HOPS links have been followed, further links are appended as written. For
        // loop-a and loop-b pointing at each other, the 40th hop pushes "loop-a", which is then
        // kept literally and later reported missing. A missing entry gives no symlink status, so
        // it is appended as written.
        if (hops < MAX_LINK_HOPS && fs::is_symlink(fs::symlink_status(next, ec))) {
            // A relative target is read against `done`, the folder holding the link, because the
            // link's own name is never appended.
            const fs::path target = fs::read_symlink(next, ec);
            if (!ec) {
                ++hops;
                // An absolute target restarts the walk from the root.
                if (target.has_root_directory()) done = "/";
                const fs::path target_parts = target.relative_path();
                pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
                continue;
            }
        }
        // The segment is kept as written when it is not a link, when the link cannot be read, or
        // when the hop limit is reached. After one missing segment, later ones are also kept as
        // written, so "notes.txt/sub" stays tmp/notes.txt/sub.
        done = std::move(next);
    }
    return done;
}

}  // namespace

fs::path validate_project_path(const fs::path& project_path, const support::Console* console) {
    // An empty `project_path` gives the working directory with a trailing separator, which
    // resolve_links drops.
    const fs::path absolute = project_path.is_absolute() ? project_path : fs::current_path() / project_path;
    fs::path resolved = resolve_links(absolute);

    std::error_code ec;
    // The error code only prevents a throw. Any failed status reads as "not existing" and is
    // reported by the first check.
    const fs::file_status status = fs::status(resolved, ec);
    if (!fs::exists(status)) fail("Project path does not exist: " + resolved.string(), console);
    if (!fs::is_directory(status)) fail("Project path is not a directory: " + resolved.string(), console);
    return resolved;
}

fs::path resolve_output_dir(const std::optional<std::string>& analysis_dir, const std::optional<std::string>& wiki_dir,
                            const OutputDirType& output_type, bool auto_detect, const support::Console* console) {
    // Absent and empty options count alike, so "" falls through to the next rule.
    const auto given = [](const std::optional<std::string>& text) { return text && !text->empty(); };

    // Only the exact text "wiki" selects this rule, so "Wiki" takes the analysis rules and ignores
    // `wiki_dir`. The default "wiki" is returned unnormalised.
    if (output_type == "wiki") return given(wiki_dir) ? normal_form(*wiki_dir) : fs::path("wiki");
    // normal_form removes "." segments and doubled separators but keeps "..", so "/srv/a/../b/"
    // gives "/srv/a/../b/data".
    if (given(analysis_dir)) return normal_form(fs::path(*analysis_dir) / "data");
    if (!auto_detect) fail("Analysis directory required. Use --analysis-dir to specify.", console);
    // Git is consulted only here, through two callables that data_dir_from_branch calls in order.
    return detail::data_dir_from_branch(common::is_on_analysis_branch, common::get_folder_name_from_branch, console);
}

std::string detect_primary_language(const std::vector<std::string>& source_extensions) {
    const auto& table = language_by_extension();
    support::Counter counts;
    for (const std::string& extension : source_extensions) {
        // Lower-casing makes ".PY" count as python. Entries without the leading dot never match.
        const auto found = table.find(support::to_lower(extension));
        if (found != table.end()) counts.add(found->second);
    }
    if (counts.empty()) return "unknown";
    // The tests expect a tie to go to the language counted first, which relies on the order
    // most_common returns.
    return counts.most_common().front().first;
}

CodmapMode validate_codmap_mode(const std::string& mode, const support::Console* console) {
    // The comparison is exact, so case variants, surrounding whitespace and the empty text all
    // fail.
    if (mode != CODMAP_MODE_CLI && mode != CODMAP_MODE_MCP && mode != CODMAP_MODE_AUTO)
        fail("Invalid mode '" + mode + "'. Use: cli, mcp, or auto", console);
    return mode;
}

namespace detail {

fs::path data_dir_from_branch(const std::function<bool()>& on_analysis_branch,
                              const std::function<std::string()>& folder_name, const support::Console* console) {
    // The branch test runs before the folder name is asked for, so a non-analysis branch reports
    // this message even when a folder name exists.
    if (!on_analysis_branch()) fail("Not on analysis branch. Use --analysis-dir to specify.", console);
    const std::string folder = folder_name();
    if (folder.empty()) fail("Could not detect analysis folder from branch", console);
    // Folder "team/proj-002" gives ".analysis/team/proj-002/data". The path stays relative and is
    // not tested on disk.
    return normal_form(fs::path(".analysis") / folder / "data");
}

}  // namespace detail

}  // namespace norvane::codmap
