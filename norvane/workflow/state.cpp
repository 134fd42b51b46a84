#include "norvane/workflow/state.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace norvane::workflow {

namespace fs = std::filesystem;
using support::JSONDecodeError;

namespace {

std::string errno_text() { return std::generic_category().message(errno); }

// The reader's message without its "[json.exception.parse_error.101] " tag.
Value read_document(const fs::path& file) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) throw support::FileNotFoundError("State file not found: " + file.string());
    if (fs::is_directory(status)) throw support::OSError("State file is a directory: " + file.string());
    std::ifstream in(file, std::ios::binary);
    if (!in) throw support::OSError("Cannot read state file " + file.string() + ": " + errno_text());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw support::OSError("Cannot read state file " + file.string());
    Value document;
    try {
        document = support::parse_json(text.str());
    } catch (const JSONDecodeError& error) {
        throw JSONDecodeError(support::untagged_message(error.what()));
    }
    if (!document.is_object()) throw JSONDecodeError("the state is not a JSON object");
    return document;
}

Value read_or_new(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) ? read_document(file) : Value::object();
}

// Replaces `file` by way of a temporary file in the same folder, so that a crash leaves either
// the old or the new content. An existing file keeps its permissions.
void write_document(const fs::path& file, const Value& document) {
    const std::string text = support::dump_analysis(document);
    const fs::path dir = file.parent_path();
    std::error_code ec;
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) throw support::OSError("Cannot create " + dir.string() + ": " + ec.message());
    }
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        std::string name = file.filename().string();
        name.insert(0, 1, '.').append(".").append(std::to_string(::getpid()));
        name.append(".").append(std::to_string(attempt)).append(".tmp");
        temporary = dir / name;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            throw support::OSError("Cannot write " + file.string() + ": " + errno_text());
    }
    struct stat existing {};
    if (::stat(file.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);

    std::string failure;
    for (std::string_view rest = text; failure.empty() && !rest.empty();) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written > 0)
            rest.remove_prefix(static_cast<std::size_t>(written));
        else if (written == 0 || errno != EINTR)
            failure = written == 0 ? "nothing written" : errno_text();
    }
    if (failure.empty() && ::fsync(fd) != 0) failure = errno_text();
    if (::close(fd) != 0 && failure.empty()) failure = errno_text();
    if (failure.empty() && ::rename(temporary.c_str(), file.c_str()) != 0) failure = errno_text();
    if (failure.empty()) return;
    ::unlink(temporary.c_str());
    throw support::OSError("Cannot write " + file.string() + ": " + failure);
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

const FeatureRecord* FeatureState::record(std::string_view command) const {
    auto it = records.find(command);
    return it == records.end() ? nullptr : &it->second;
}

FeatureStateManager::FeatureStateManager(fs::path feature_dir)
    : state_file_(std::move(feature_dir) / ".state" / "state.json") {}

bool FeatureStateManager::exists() const {
    std::error_code ec;
    return fs::is_regular_file(state_file_, ec);
}

FeatureState FeatureStateManager::load() const {
    const Value document = read_document(state_file_);
    FeatureState state;
    for (const auto& [command, value] : document.items()) {
        if (value.is_object()) state.records.emplace(command, read_record(value, command));
    }
    return state;
}

Value FeatureStateManager::get_prompt_context(std::string_view command, std::string_view stage_id) const {
    const Value document = read_document(state_file_);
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
    Value document = read_or_new(state_file_);
    const std::string command(prompt);
    const std::string stage_id(stage);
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
    write_document(state_file_, document);
}

WikiStateManager::WikiStateManager(std::optional<fs::path> wiki_dir)
    : state_file_(wiki_dir.value_or("wiki") / "state.json") {}

bool WikiStateManager::exists() const {
    std::error_code ec;
    return fs::is_regular_file(state_file_, ec);
}

WikiState WikiStateManager::load() const {
    const Value document = read_document(state_file_);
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
    Value document = read_or_new(state_file_);
    document["workflow_complete"] = true;
    write_document(state_file_, document);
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
