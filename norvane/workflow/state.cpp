#include "norvane/workflow/state.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/file_lock.hpp"
#include "norvane/support/file_read.hpp"
#include "norvane/support/file_write.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"
#include "norvane/support/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <tuple>
#include <utility>

namespace norvane::workflow {

namespace fs = std::filesystem;
using support::JSONDecodeError;

namespace {

// Times the lock of a state file is taken again when the file moved while the lock was awaited.
constexpr int MAX_LOCK_ATTEMPTS = 3;

const char* const LOGGER_NAME = "norvane.core.state";

using Deadline = std::chrono::steady_clock::time_point;

// Whether this process holds an flock on the file `st` describes through one of `held`.
bool locked_here(const struct stat& st, std::span<const int> held) {
    return std::any_of(held.begin(), held.end(), [&](int fd) {
        struct stat locked {};
        return ::fstat(fd, &locked) == 0 && support::same_inode(st, locked);
    });
}

// Takes a shared flock on the state file open as `fd` by `deadline`; false where the file system
// has no flocks (writers go on unlocked there too). A writer's lock still held at the deadline
// fails the read.
bool lock_for_reading(int fd, const fs::path& file, Deadline deadline) {
    try {
        if (support::lock_until(fd, deadline, file, support::LockKind::shared)) return true;
    } catch (const support::OSError& failure) {
        support::logger(LOGGER_NAME).debug("{}; reading it unlocked", failure.what());
        return false;
    }
    throw support::OSError("Cannot read state file " + file.string() + ": timed out waiting for a writer's lock");
}

// The document of `file` and the file it was read from, held open and pinned before it is read,
// so that a change during the read shows at the next look. The read holds a shared flock of the
// file, awaited until `deadline`, so that no rewrite in place is under way; the file that the path
// reaches once the lock is held is the one read. The lock is left out on a file that this process
// holds an flock on through one of `held` (its own write cycle). A damaged document fails with the
// reader's message.
std::pair<Value, support::PinnedFile> read_document(const fs::path& file, Deadline deadline,
                                                    std::span<const int> held) {
    for (int attempt = 0;; ++attempt) {
        support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            const int error = errno;
            if (error == ENOENT) throw support::FileNotFoundError("State file not found: " + file.string());
            throw support::OSError("Cannot read state file " + file.string() + ": " + support::errno_text(error));
        }
        support::PinnedFile pinned(std::move(fd));
        if (S_ISDIR(pinned.status().st_mode)) throw support::OSError("State file is a directory: " + file.string());
        const bool locked = !locked_here(pinned.status(), held) && lock_for_reading(pinned.get(), file, deadline);
        // Replaced while the lock was awaited: the file there now is the state. Past the last
        // attempt, the locked file serves: it is whole.
        if (locked && attempt < MAX_LOCK_ATTEMPTS && !support::reaches_open_file(file, pinned.get())) continue;
        const std::string text = support::read_to_end(pinned.get(), "Cannot read state file", file.string());
        // The file stays open, pinned: the lock must not.
        if (locked) ::flock(pinned.get(), LOCK_UN);
        Value document = support::parse_json(text);
        if (!document.is_object()) throw JSONDecodeError("the state is not a JSON object");
        return {std::move(document), std::move(pinned)};
    }
}

// The locks of a state file for a read-change-write cycle: the lock file ".<name>.lock" beside the
// file that a write to the state file reaches, and the state file itself where it exists (held
// after the lock file, never waited for before it). Either may be out of this writer's reach (a
// folder it may not add to, another user's lock file, a planted link or FIFO, a file system
// without locks); the other then still excludes every writer that can take it, and with neither
// the cycle goes on unlocked, as a plain write would. A lock in reach that another process holds
// is awaited until one deadline for both, then the cycle fails. Nothing is followed through a link
// or created outside the target's folder.
struct StateLocks {
    std::optional<support::AdvisoryLock> beside;
    std::optional<support::AdvisoryLock> itself;
};

// Runs `take`; a lock it cannot take at all is logged and left out, one that another process
// still holds at the deadline fails the write of `file`.
template <class Take>
void take_if_possible(std::optional<support::AdvisoryLock>& lock, const fs::path& file, Take take) {
    try {
        lock = take();
    } catch (const support::OSError& failure) {
        support::logger(LOGGER_NAME).debug("{}; going on without that lock", failure.what());
        return;
    }
    if (!lock)
        throw support::OSError("Cannot write state file " + file.string() +
                               ": timed out waiting for another process's lock");
}

// The state file's own missing folders are created first; a link's target folder never is.
StateLocks lock_state(const fs::path& file, Deadline deadline) {
    support::create_folders(file.parent_path());
    // The file a link reaches may change while the locks are awaited: the lock file held must be
    // the one beside the file as it is once the locks are held.
    for (int attempt = 0;; ++attempt) {
        StateLocks locks;
        std::optional<support::FolderEntry> target;
        take_if_possible(locks.beside, file, [&] {
            target.emplace(support::locate_write_target(file));
            const std::string name = "." + target->name + ".lock";
            return support::AdvisoryLock::take(target->folder.get(), name, target->shown / name, deadline);
        });
        // A lock file that is the state file itself (a second link to it) is held already: waiting
        // for it again through another descriptor would wait for this very lock until the deadline.
        const bool held_already = locks.beside && support::reaches_open_file(file, locks.beside->get());
        if (std::error_code ec; fs::exists(file, ec) && !held_already)
            take_if_possible(locks.itself, file, [&] { return support::AdvisoryLock::file_itself(file, deadline); });
        if (!locks.beside && !locks.itself)
            support::logger(LOGGER_NAME).debug("No lock can be had for {}; writing it unlocked", file.string());
        if (!locks.beside || attempt == MAX_LOCK_ATTEMPTS) return locks;
        try {
            if (support::locate_write_target(file).same_place(*target)) return locks;
        } catch (const support::OSError&) {
            return locks;  // the write reports it
        }
    }
}

// The member `key` of `parent` as a map: null when absent or null; damaged when of another kind.
const Value* map_member(const Value& parent, std::string_view key, const std::string& where) {
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw JSONDecodeError("'" + where + "' is not a JSON object");
    return &*it;
}

std::optional<std::string> optional_text(const Value& parent, std::string_view key, const std::string& where) {
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw JSONDecodeError("'" + where + "' is not text");
    return it->get<std::string>();
}

// The record of `command` in the feature state, checked: texts where texts belong, a map of stages.
FeatureRecord read_record(const Value& record, const std::string& command) {
    FeatureRecord result;
    if (auto status = optional_text(record, "status", command + ".status")) result.status = *status;
    result.current_stage = optional_text(record, "current_stage", command + ".current_stage");
    map_member(record, "stages", command + ".stages");
    return result;
}

// `slot` as a map, made one when it is null.
Value& as_map(Value& slot) {
    if (slot.is_null()) slot = Value::object();
    return slot;
}

}  // namespace

namespace detail {

StateFile::StateFile(fs::path file, std::chrono::duration<double> lock_timeout)
    : file_(std::move(file)), lock_timeout_(lock_timeout) {}

const Value& StateFile::read() const { return read({}, support::deadline_after(lock_timeout_.count())); }

const Value& StateFile::read(std::span<const int> held, std::chrono::steady_clock::time_point deadline) const {
    if (!pinned_.still_at(file_)) {
        pinned_ = {};
        std::tie(document_, pinned_) = read_document(file_, deadline, held);
    }
    return document_;
}

void StateFile::update(const std::function<void(Value&)>& change) const {
    // One deadline for every lock the cycle awaits.
    const Deadline deadline = support::deadline_after(lock_timeout_.count());
    const StateLocks locks = lock_state(file_, deadline);
    std::vector<int> held;
    for (const auto* lock : {&locks.beside, &locks.itself})
        if (*lock) held.push_back((*lock)->get());
    std::error_code ec;
    Value document = pinned_.still_at(file_) ? document_
                     : fs::exists(file_, ec) ? read(held, deadline)
                                             : Value::object();
    change(document);
    pinned_ = support::PinnedFile(support::replace_file(file_, support::dump_analysis(document)));
    document_ = std::move(document);
}

}  // namespace detail

const FeatureRecord* FeatureState::record(std::string_view command) const {
    auto it = records.find(command);
    return it == records.end() ? nullptr : &it->second;
}

FeatureStateManager::FeatureStateManager(fs::path feature_dir)
    : state_file_(std::move(feature_dir) / ".state" / "state.json"), file_(state_file_) {}

bool FeatureStateManager::exists() const {
    std::error_code ec;
    return fs::is_regular_file(state_file_, ec);
}

FeatureState FeatureStateManager::load() const {
    const Value& document = file_.read();
    FeatureState state;
    for (const auto& [command, value] : document.items()) {
        if (value.is_object()) state.records.emplace(command, read_record(value, command));
    }
    return state;
}

Value FeatureStateManager::get_prompt_context(std::string_view command, std::string_view stage_id) const {
    const Value& document = file_.read();
    auto record = document.find(command);
    if (record == document.end() || !record->is_object()) return Value::object();
    // The path of each member, for the message of a damaged one: "<command>.stages.<stage>.context".
    std::string where(command);
    const Value* stages = map_member(*record, "stages", where.append(".stages"));
    if (stages == nullptr) return Value::object();
    const Value* stage = map_member(*stages, stage_id, where.append(".").append(stage_id));
    if (stage == nullptr) return Value::object();
    const Value* context = map_member(*stage, "context", where.append(".context"));
    return context ? *context : Value::object();
}

void FeatureStateManager::update_prompt(std::string_view prompt, std::string_view stage,
                                        std::string_view status) const {
    const std::string command(prompt);
    const std::string stage_id(stage);
    file_.update([&](Value& document) {
        // A member of another kind is refused rather than overwritten.
        if (const Value* existing = map_member(document, command, command)) {
            read_record(*existing, command);
            if (const Value* stages = map_member(*existing, "stages", command + ".stages"))
                map_member(*stages, stage_id, command + ".stages." + stage_id);
        }
        Value& record = as_map(document[command]);
        record["status"] = status;
        record["current_stage"] = stage;
        as_map(as_map(record["stages"])[stage_id])["status"] = status;
    });
}

WikiStateManager::WikiStateManager(std::optional<fs::path> wiki_dir)
    : state_file_(wiki_dir.value_or("wiki") / "state.json"), file_(state_file_) {}

bool WikiStateManager::exists() const {
    std::error_code ec;
    return fs::is_regular_file(state_file_, ec);
}

WikiState WikiStateManager::load() const {
    const Value& document = file_.read();
    WikiState state;
    if (auto it = document.find("workflow_complete"); it != document.end())
        state.workflow_complete = support::truthy(*it);
    if (auto it = document.find("stages_complete"); it != document.end() && !it->is_null()) {
        if (!it->is_array()) throw JSONDecodeError("'stages_complete' is not a JSON array");
        for (const Value& id : *it) {
            if (!id.is_string()) throw JSONDecodeError("'stages_complete' holds a value that is not text");
            state.stages_complete.push_back(id.get<std::string>());
        }
    }
    state.current_stage = optional_text(document, "current_stage", "current_stage");
    state.current_status = optional_text(document, "current_status", "current_status");
    return state;
}

void WikiStateManager::complete_workflow() const {
    file_.update([](Value& document) { document["workflow_complete"] = true; });
}

fs::path resolve_feature_folder(std::string_view feature_dir, const fs::path& specs_dir) {
    if (!feature_dir.empty()) {
        const fs::path named{std::string(feature_dir)};
        for (const fs::path& candidate : {specs_dir / named, named}) {
            std::error_code ec;
            if (fs::is_directory(candidate, ec)) return fs::absolute(candidate).lexically_normal();
        }
    }
    throw support::FileNotFoundError("Feature directory not found: " + std::string(feature_dir));
}

}  // namespace norvane::workflow
