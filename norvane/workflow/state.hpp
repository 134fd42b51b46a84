#pragma once
// Saved progress of a feature and of the wiki, as JSON files.
//
// Feature state, "<feature folder>/.state/state.json": one record per command,
//   {"plan": {"status": "in_progress", "current_stage": "02-setup",
//             "stages": {"02-setup": {"status": "in_progress", "context": {...}}}}, ...}
// Wiki state, "<wiki folder>/state.json":
//   {"workflow_complete": false, "stages_complete": ["01-discovery"],
//    "current_stage": "02-architecture", "current_status": "in_progress"}
//
// Reading: a missing file throws support::FileNotFoundError, a file that cannot be read
// support::OSError, and a damaged one (not JSON, or not shaped as above) support::JSONDecodeError
// carrying the reader's message. Writing holds advisory locks across the read, the change and the
// write: the lock file ".<name>.lock" beside the file that a write to the state file reaches
// (through links as the kernel follows them; the lock file is never opened through a link) and
// the state file itself, each where this writer can take it; with neither it writes unlocked, as a
// plain write would. A lock in reach that another process holds (a writer's lock, or a reader's
// shared flock of the state file) is awaited, all of a cycle's locks together at most
// common::LOCK_TIMEOUT_SECONDS; then the write fails with support::OSError "Cannot write state file
// <file>: timed out waiting for another process's lock" and the file is left as it was. It
// replaces the whole file (support::replace_file: atomically, or by a rewrite in place where no
// new file can take its place) and keeps members it does not know. The state file's own missing
// folders are created; a link's target folder never is. Reading opens the file read-only and
// holds a shared flock of it while it reads, so that it never sees a rewrite in place under way:
// it waits for a writer's lock at most common::LOCK_TIMEOUT_SECONDS, then fails with
// support::OSError "Cannot read state file <file>: timed out waiting for a writer's lock", and
// reads the file that the path reaches once the lock is held (a file replaced meanwhile is opened
// again). Where the file system has no flocks it reads unlocked, as writers write there; a write
// cycle reads under its own locks, within its deadline. A manager keeps the document it last read
// or wrote and reads the file again when the file on disk is no longer that one, or when the
// file's times are too recent to vouch for its content (a same-size rewrite within one tick of a
// coarse file-system clock leaves them as they were).

#include "norvane/common/constants.hpp"
#include "norvane/support/file_write.hpp"
#include "norvane/support/value.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::workflow {

namespace detail {

// One state file: its document, read again whenever the file may have changed since this object
// last read or wrote it (see support::PinnedFile), and locked read-change-write cycles.
class StateFile {
public:
    // A read waits at most `lock_timeout` for a writer's lock; a read-change-write cycle waits as
    // long for all the locks it takes.
    explicit StateFile(std::filesystem::path file, std::chrono::duration<double> lock_timeout =
                                                       std::chrono::duration<double>(common::LOCK_TIMEOUT_SECONDS));

    // The document; fails as described above. Valid until the next call.
    const Value& read() const;
    // Under the lock: `change` gets the current document (an empty map when the file does not
    // exist), then the result replaces the file. Nothing is written when `change` throws.
    void update(const std::function<void(Value&)>& change) const;

private:
    // As read(), awaiting a writer's lock until `deadline`, and without the shared lock on a file
    // that this process holds an flock on through one of `held`: a second lock through another
    // descriptor would wait for it.
    const Value& read(std::span<const int> held, std::chrono::steady_clock::time_point deadline) const;

    std::filesystem::path file_;
    std::chrono::duration<double> lock_timeout_;
    mutable Value document_;
    mutable support::PinnedFile pinned_;
};

}  // namespace detail

struct FeatureRecord {
    std::string status = "pending";
    std::optional<std::string> current_stage;  // nullopt when no stage was started

    bool operator==(const FeatureRecord&) const = default;
};

struct FeatureState {
    // Keyed by command; a member that is null or not a map is no record.
    std::map<std::string, FeatureRecord, std::less<>> records;

    // The command's record, or null.
    const FeatureRecord* record(std::string_view command) const;
};

class FeatureStateManager {
public:
    explicit FeatureStateManager(std::filesystem::path feature_dir);

    const std::filesystem::path& state_file() const { return state_file_; }

    bool exists() const;
    FeatureState load() const;
    // The context saved for the command's stage; empty when none was saved.
    Value get_prompt_context(std::string_view command, std::string_view stage_id) const;
    // Records `status` for the stage and makes it the command's current stage and status. Creates
    // the file (and its folder) when it does not exist yet.
    void update_prompt(std::string_view prompt, std::string_view stage, std::string_view status) const;

private:
    std::filesystem::path state_file_;
    detail::StateFile file_;
};

struct WikiState {
    bool workflow_complete = false;
    std::vector<std::string> stages_complete;
    std::optional<std::string> current_stage;
    std::optional<std::string> current_status;

    bool operator==(const WikiState&) const = default;
};

class WikiStateManager {
public:
    // `wiki_dir` defaults to "wiki".
    explicit WikiStateManager(std::optional<std::filesystem::path> wiki_dir = std::nullopt);

    const std::filesystem::path& state_file() const { return state_file_; }

    bool exists() const;
    WikiState load() const;
    // Marks the whole wiki workflow complete.
    void complete_workflow() const;

private:
    std::filesystem::path state_file_;
    detail::StateFile file_;
};

// The feature folder the user named: "<specs_dir>/<name>" when that is a folder, else the name
// itself taken as a path; absolute. Throws support::FileNotFoundError when neither is a folder.
std::filesystem::path resolve_feature_folder(std::string_view feature_dir, const std::filesystem::path& specs_dir);

}  // namespace norvane::workflow
