#pragma once
// What the repository scans share: reading query replies, the path text of the files they
// write, the analysis-file writer, the merge of new analyses into stored ones, and the lock file
// that serialises read-merge-write cycles of the deep-dive data file between processes.

#include "norvane/common/constants.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/file_write.hpp"
#include "norvane/support/value.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace norvane::codmap::scan_frame {

// ---- query replies ------------------------------------------------------------------------------

// The list under `key` in the "data" of a facade reply; empty when the reply failed or the key is
// absent. Throws TypeError when "data" is not a map or the entry is not a list.
Value reply_list(Value reply, std::string_view key);

// The value of `key` in a record, or `fallback` when the key is absent. Throws TypeError when the
// record is not a map.
Value get(const Value& record, std::string_view key, Value fallback = nullptr);

// The text under `key`; "" when the key is absent or null. Throws TypeError for any other kind.
std::string text_field(const Value& record, std::string_view key);

// The first `count` items of a list.
Value first_n(const Value& list, std::size_t count);

// ---- files --------------------------------------------------------------------------------------

// The path as the scans report it: repeated and trailing separators and "." segments dropped,
// ".." kept, never made absolute. "data/./x.json" -> "data/x.json"; "./x.json" -> "x.json".
std::string path_text(const std::filesystem::path& path);

// Writes `data` in the analysis-file layout to `path`, creating missing parent folders and
// replacing an existing file whole (support::replace_file): on failure the old file stays and no
// temporary file is left. Throws OSError when a folder or the file cannot be written.
void write_json(const Value& data, const std::filesystem::path& path);

// ---- merges -------------------------------------------------------------------------------------

// `base` with `updates` merged in: maps present on both sides merge recursively, every other value
// (lists included) is replaced; present keys keep their place, new keys are appended. Throws
// TypeError unless both are maps.
Value deep_merge(const Value& base, const Value& updates);

// Merges the map under `section_key` of `new_data` into that of `existing`: stored entries keep
// their order, an entry present on both sides is deep-merged, new entries are appended. Returns
// the merged section and how many of its keys were present on both sides. When `existing` holds
// no map under the key, the new section (an empty map when absent) comes back with the count 0.
std::pair<Value, std::size_t> merge_dict_section(const Value& existing, const Value& new_data,
                                                 std::string_view section_key);

// ---- lock ---------------------------------------------------------------------------------------

// The lock could not be taken within its time-out.
class LockTimeoutError : public support::OSError {
public:
    using OSError::OSError;
};

// An exclusive lock between processes: held while the file `lock_path` exists. Taking it creates
// the lock file exclusively (never through a link), private to its owner (mode 0600), retries
// every common::LOCK_RETRY_INTERVAL_SECONDS, takes over a lock file older than
// common::STALE_LOCK_THRESHOLD_SECONDS and throws LockTimeoutError once more than `timeout`
// seconds have passed; the first attempt is always made, and no wait, a takeover's included,
// outlasts the time-out. After it cleared a stale lock or found the lock file gone it tries again
// at once, though never twice in a row. A taker or a releasing holder removes the lock file only
// under that file's own flock and while the path still names it, so that none removes a fresh
// lock that replaced the one it examined, and of several processes taking over one stale lock at
// once exactly one removes it. Only the owner of the lock file (and root) can open it for an
// flock, so nobody who may not write the folder can hold up a release or a takeover. Where a
// remover cannot take that flock (another user's lock file, a link at the lock path, a file system
// without flock), it checks that the path still names the file it judged stale (or created) and
// removes it: a fresh lock made in the instant between that check and the removal is then removed,
// and two processes hold the lock. Any other failure throws OSError. Not re-entrant.
class FileLock {
public:
    explicit FileLock(std::filesystem::path lock_path, double timeout = common::LOCK_TIMEOUT_SECONDS);
    // Removes the lock file if still held; a failure to do so is swallowed here.
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Removes the lock file under its flock, while the path still names the file this lock
    // created: one already gone, or replaced by another holder's after a takeover, is no error and
    // stays. Throws OSError when another (a taker that judged the lock stale) still holds the flock
    // after a wait of a second, the file then staying, and for any other failure. Later calls do
    // nothing.
    void release();

private:
    std::filesystem::path lock_path_;
    bool held_ = false;
    support::UniqueFd file_;  // the lock file created, open while held
};

}  // namespace norvane::codmap::scan_frame
