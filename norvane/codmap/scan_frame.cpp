#include "norvane/codmap/scan_frame.hpp"

#include "norvane/support/file_lock.hpp"
#include "norvane/support/file_write.hpp"
#include "norvane/support/json_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace norvane::codmap::scan_frame {

namespace fs = std::filesystem;
using support::members_of;
using support::OSError;
using support::TypeError;

namespace {

using Members = Value::object_t::Container;

void require_map(const Value& record) {
    if (!record.is_object())
        throw TypeError(std::string("a record of the code index is not a map but ") + record.type_name());
}

// Merges the map `updates` into the map `target` (see deep_merge); returns how many keys of
// `updates` were already present. Keys are found through a hash index, so a merge of n entries
// into m entries costs O(n + m).
std::size_t merge_into(Value& target, const Value& updates) {
    Members& members = members_of(target);
    const Members& incoming = members_of(updates);
    // No reallocation below, so the views into the keys stay valid.
    members.reserve(members.size() + incoming.size());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(members.size() + incoming.size());
    for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);

    std::size_t present = 0;
    for (const auto& [key, value] : incoming) {
        const auto found = index.find(key);
        if (found == index.end()) {
            members.emplace_back(key, value);
            index.emplace(members.back().first, members.size() - 1);
            continue;
        }
        ++present;
        Value& current = members[found->second].second;
        if (current.is_object() && value.is_object()) {
            merge_into(current, value);
        } else {
            current = value;
        }
    }
    return present;
}

const Value* member(const Value& map, std::string_view key) {
    if (!map.is_object()) return nullptr;
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The time-out as the message shows it: a whole number without a fraction.
std::string seconds_text(double seconds) {
    if (std::isfinite(seconds) && std::trunc(seconds) == seconds && std::fabs(seconds) < 1e15)
        return std::to_string(static_cast<long long>(seconds));
    return support::format_float(seconds);
}

// How long a release waits for the flock of its lock file, which a taker that judged the lock
// stale holds while it removes the file.
constexpr double RELEASE_WAIT_SECONDS = 1;

double modified_seconds(const struct stat& info) {
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Creates the lock file exclusively (never through a link) and writes the current time into it.
// The file is private: only its owner, and root, can open it for an flock, so nobody who may not
// write the folder can hold up a release or a takeover. The created file, held open so that its
// inode is not reused while the lock is held; none when the path already exists. Throws OSError
// for any other failure.
std::optional<support::UniqueFd> try_create(const fs::path& lock_path) {
    support::create_folders(lock_path.parent_path());
    support::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int error = errno;
        if (error == EEXIST) return std::nullopt;
        support::throw_os_error("Cannot create lock file", lock_path.string(), error);
    }
    const std::string stamp = support::format_float(wall_clock_seconds());
    if (::write(fd.get(), stamp.data(), stamp.size()) != static_cast<ssize_t>(stamp.size())) {
        const int error = errno;
        // The file is ours: leave no half-written lock behind to block others.
        ::unlink(lock_path.c_str());
        support::throw_os_error("Cannot write lock file", lock_path.string(), error);
    }
    return fd;
}

// Seconds since the lock file was last modified; none when it is gone. The file itself is
// examined, not what a link names.
std::optional<double> lock_age(const fs::path& lock_path) {
    struct stat info {};
    if (::lstat(lock_path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        support::throw_os_error("Cannot inspect lock file", lock_path.string(), error);
    }
    return wall_clock_seconds() - modified_seconds(info);
}

// Removes the lock file; one already gone is no error.
void remove_lock_file(const fs::path& lock_path) {
    if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
        support::throw_os_error("Cannot remove lock file", lock_path.string(), errno);
}

// The lock file is removed only under its own flock, taken by the remover on the very file it
// means to remove, and only while the path still names that file: a taker (which judged that file
// stale) and a releasing holder (which created it). So a remover never removes a fresh lock file
// that replaced the one it examined, and of several takers of one stale lock only the first
// removes it; the others find the fresh lock it went on to take. A remover that cannot take the
// flock (another user's lock file, a link at the lock path, a file system without flock) only
// checks that the path still names that file right before the removal.

// Removes the lock file, under the flock of the file open as `lock` (taken by `deadline`), while
// the path still names that file; one already gone is no error. False when another held that flock
// until the deadline.
bool remove_under_its_flock(const fs::path& lock_path, int lock, std::chrono::steady_clock::time_point deadline) {
    try {
        if (!support::lock_until(lock, deadline, lock_path)) return false;
    } catch (const OSError&) {
        // No flock here: the check below is all there is.
    }
    struct stat now {};
    if (::lstat(lock_path.c_str(), &now) != 0) {
        if (errno == ENOENT) return true;
        support::throw_os_error("Cannot remove lock file", lock_path.string(), errno);
    }
    // Taken over meanwhile: the file there now is another holder's.
    struct stat own {};
    if (::fstat(lock, &own) == 0 && support::same_inode(now, own)) remove_lock_file(lock_path);
    return true;
}

// Clears a lock file found stale: true when it is gone, removed here or by another. False when the
// file is fresh after all (replaced meanwhile, or attributes that disagree) or another held its
// flock until `deadline`.
bool clear_stale_lock(const fs::path& lock_path, std::chrono::steady_clock::time_point deadline) {
    support::UniqueFd lock;
    try {
        lock = support::open_for_locking(AT_FDCWD, lock_path.string(), lock_path);
    } catch (const OSError&) {
        // Another user's private lock file, or a link: examined without reading it, never locked.
        lock.reset(::open(lock_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!lock && errno != ENOENT) support::throw_os_error("Cannot inspect lock file", lock_path.string(), errno);
    }
    if (!lock) return true;  // gone meanwhile
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0) support::throw_os_error("Cannot inspect lock file", lock_path.string(), errno);
    if (wall_clock_seconds() - modified_seconds(info) <= common::STALE_LOCK_THRESHOLD_SECONDS) return false;
    return remove_under_its_flock(lock_path, lock.get(), deadline);
}

}  // namespace

// ---- query replies ------------------------------------------------------------------------------

Value reply_list(Value reply, std::string_view key) {
    if (!support::truthy(get(reply, "success", false))) return Value::array();
    Value* data = reply.is_object() && reply.contains("data") ? &reply["data"] : nullptr;
    if (data == nullptr || !data->is_object()) throw TypeError("the answer of the code index is not a map");
    const auto found = data->find(key);
    if (found == data->end()) return Value::array();
    if (!found->is_array()) throw TypeError("the answer's '" + std::string(key) + "' is not a list");
    return std::move(*found);
}

Value get(const Value& record, std::string_view key, Value fallback) {
    require_map(record);
    const auto found = record.find(key);
    return found == record.end() ? std::move(fallback) : *found;
}

std::string text_field(const Value& record, std::string_view key) {
    require_map(record);
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return {};
    if (!found->is_string()) throw TypeError("'" + std::string(key) + "' is not text but " + found->type_name());
    return found->get<std::string>();
}

Value first_n(const Value& list, std::size_t count) {
    Value out = Value::array();
    const std::size_t n = std::min(count, list.size());
    out.get_ref<Value::array_t&>().reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(list[i]);
    return out;
}

// ---- files --------------------------------------------------------------------------------------

std::string path_text(const fs::path& path) {
    const std::string& text = path.native();
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == '/') ++pos;
    // A path starting with exactly two separators keeps them; one or three and more become one.
    if (pos == 2) {
        out = "//";
    } else if (pos > 0) {
        out = "/";
    }
    const std::size_t root = out.size();
    while (pos < text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view segment(text.data() + pos, end - pos);
        if (!segment.empty() && segment != ".") {
            if (out.size() > root) out += '/';
            out += segment;
        }
        pos = end + 1;
    }
    return out.empty() ? "." : out;
}

void write_json(const Value& data, const fs::path& path) { support::replace_file(path, support::dump_analysis(data)); }

// ---- merges -------------------------------------------------------------------------------------

Value deep_merge(const Value& base, const Value& updates) {
    if (!base.is_object() || !updates.is_object()) throw TypeError("deep_merge needs two maps");
    Value merged = base;
    merge_into(merged, updates);
    return merged;
}

std::pair<Value, std::size_t> merge_dict_section(const Value& existing, const Value& new_data,
                                                 std::string_view section_key) {
    const Value* stored = member(existing, section_key);
    const Value* incoming = member(new_data, section_key);
    Value fresh = incoming != nullptr ? *incoming : Value::object();
    // A stored section that is not a map holds nothing to keep.
    if (stored == nullptr || !stored->is_object() || !fresh.is_object()) return {std::move(fresh), 0};
    Value merged = *stored;
    const std::size_t present = merge_into(merged, fresh);
    return {std::move(merged), present};
}

// ---- lock ---------------------------------------------------------------------------------------

FileLock::FileLock(fs::path lock_path, double timeout) : lock_path_(std::move(lock_path)) {
    const auto deadline = support::deadline_after(timeout);
    bool retried_at_once = false;
    for (;;) {
        if (std::optional<support::UniqueFd> created = try_create(lock_path_)) {
            file_ = std::move(*created);
            break;
        }
        const std::optional<double> age = lock_age(lock_path_);
        // Released meanwhile, or found stale and cleared: try again at once, though never twice in a
        // row, so that a lock whose age and identity disagree (cached attributes) cannot spin.
        const bool gone =
            !age || (*age > common::STALE_LOCK_THRESHOLD_SECONDS && clear_stale_lock(lock_path_, deadline));
        retried_at_once = gone && !retried_at_once;
        if (retried_at_once) continue;
        if (std::chrono::steady_clock::now() > deadline)
            throw LockTimeoutError("Could not acquire lock on " + path_text(lock_path_) + " within " +
                                   seconds_text(timeout) + "s. Another process may be running deep_dive_scan.");
        std::this_thread::sleep_for(std::chrono::duration<double>(common::LOCK_RETRY_INTERVAL_SECONDS));
    }
    held_ = true;
}

FileLock::~FileLock() {
    try {
        release();
    } catch (const OSError&) {
        // A destructor cannot report; callers that must know call release() themselves.
    }
}

void FileLock::release() {
    if (!held_) return;
    held_ = false;
    const support::UniqueFd file = std::move(file_);
    if (!remove_under_its_flock(lock_path_, file.get(), support::deadline_after(RELEASE_WAIT_SECONDS)))
        support::throw_os_error("Cannot remove lock file", lock_path_.string(), EWOULDBLOCK);
}

}  // namespace norvane::codmap::scan_frame
