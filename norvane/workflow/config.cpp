/*
 * Loads the workflow configuration from a JSON file and the environment. NorvaneConfig's
 * constructor checks a parsed JSON object section by section with SectionReader, gathers every
 * field error before throwing a single ValueError, and keeps keys outside the three sections in
 * extra; dump turns it back into JSON. Config uses the given path or searches for a file, keeps
 * defaults when the content is malformed, and then applies environment overrides. get walks a
 * dotted key through the dumped JSON.
 */
#include "norvane/workflow/config.hpp"

#include "norvane/common/utils.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/support/file_read.hpp"
#include "norvane/support/file_write.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/unicode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace norvane::workflow {

namespace fs = std::filesystem;

namespace {

// Kind of a JSON value as the validation messages name it.
std::string kind_of(const Value& value) {
    // Signed and unsigned JSON integers are both named "integer", so messages never tell them
    // apart.
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "boolean";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer";
        case Value::value_t::number_float:
            return "real number";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        default:
            return "other";
    }
}

// Reads the fields of one section, collecting a message per failing field.
class SectionReader {
public:
    // A missing section is not an error: section_ stays null and every reader keeps its default. A
    // section that is not an object records one error and is then treated as missing.
    SectionReader(const Value& members, std::string name, std::vector<std::string>& errors)
        : name_(std::move(name)), errors_(errors) {
        const auto it = members.find(name_);
        if (it == members.end()) return;
        if (it->is_object())
            section_ = &*it;
        else
            fail(name_, "Input should be an object", *it);
    }

    void integer(std::int64_t& out, std::string_view field, std::string_view alias = {}) {
        const Value* value = lookup(field, alias);
        if (value == nullptr) return;
        // An unsigned JSON integer above INT64_MAX, such as 9223372036854775808, does not fit the
        // field, so it is reported instead of read. Reals such as 3.0 fail is_number_integer and
        // get the "valid integer" message.
        if (value->is_number_integer() && value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(path(field), "Input should be an integer in the 64-bit range", *value);
        else if (value->is_number_integer())
            out = value->get<std::int64_t>();
        else
            fail(path(field), "Input should be a valid integer", *value);
    }

    void text(std::string& out, std::string_view field, std::string_view alias = {}) {
        const Value* value = lookup(field, alias);
        if (value == nullptr) return;
        // Here null is an error, unlike in optional_text, where null clears the field.
        if (value->is_string())
            out = value->get<std::string>();
        else
            fail(path(field), "Input should be a valid string", *value);
    }

    void optional_text(std::optional<std::string>& out, std::string_view field, std::string_view alias = {}) {
        const Value* value = lookup(field, alias);
        if (value == nullptr) return;
        // Null resets the optional to empty. An absent field keeps the default instead.
        if (value->is_null())
            out.reset();
        else if (value->is_string())
            out = value->get<std::string>();
        else
            fail(path(field), "Input should be a valid string or null", *value);
    }

    void optional_boolean(std::optional<bool>& out, std::string_view field) {
        const Value* value = lookup(field, {});
        if (value == nullptr) return;
        if (value->is_null())
            out.reset();
        else if (value->is_boolean())
            out = value->get<bool>();
        else
            fail(path(field), "Input should be a valid boolean or null", *value);
    }

private:
    // The value under the alias, else under the field name; null pointer when neither is given.
    const Value* lookup(std::string_view field, std::string_view alias) const {
        if (section_ == nullptr) return nullptr;
        // The alias is tried before the field name, so when both "logLevel" and "log_level" are
        // present the alias wins. An empty alias is skipped.
        for (const std::string_view key : {alias, field}) {
            if (key.empty()) continue;
            const auto it = section_->find(key);
            if (it != section_->end()) return &*it;
        }
        return nullptr;
    }

    std::string path(std::string_view field) const { return name_ + "." + std::string(field); }

    // Names the field and the kind of value found, never the value itself.
    void fail(const std::string& where, std::string_view what, const Value& value) {
        // For example: "git.check_timeout: Input should be a valid integer (got string)".
        errors_.push_back(where + ": " + std::string(what) + " (got " + kind_of(value) + ")");
    }

    std::string name_;
    std::vector<std::string>& errors_;
    const Value* section_ = nullptr;
};

// These keys are read by SectionReader and are never copied into extra. dump merges extra keys
// with these names into the sections instead of appending them.
constexpr std::array<std::string_view, 3> SECTION_KEYS = {"workflows", "artifactory", "git"};

bool is_section_key(std::string_view key) {
    for (const std::string_view section : SECTION_KEYS)
        if (key == section) return true;
    return false;
}

// The whole file; a failure is "Cannot read '<path>': <reason>".
std::string read_bytes(const fs::path& path) {
    const std::string what = support::quoted_text(path.string());
    // UniqueFd closes the descriptor on every way out, including a throw from read_to_end.
    const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) support::throw_os_error("Cannot read", what, errno);
    return support::read_to_end(fd.get(), "Cannot read", what);
}

// Existence of any kind of entry; a failure other than "not found" propagates. A path holding a
// NUL byte names nothing (the system call would see only the part before it).
bool entry_exists(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return false;
    std::error_code ec;
    // With an error code, a path that is not found gives false and no error. Other failures, such
    // as permission denied, set ec and become an OSError that load does not catch.
    const bool found = fs::exists(path, ec);
    if (ec) throw support::OSError("Cannot inspect " + support::quoted_text(path.string()) + ": " + ec.message());
    return found;
}

Value parse_json(const std::string& text) {
    // Invalid UTF-8 becomes a ValueError, so load treats the file as malformed instead of failing.
    if (!support::is_valid_utf8(text)) throw support::ValueError("file is not valid UTF-8 text");
    return support::parse_json(text);
}

void warn_malformed(const std::exception& failure) {
    std::cerr << "Warning: Config file malformed (" << failure.what() << "), using defaults" << std::endl;
}

// No variable name holds "=" or NUL: getenv would answer for a truncated or split name instead.
std::optional<std::string> env(std::string_view name) {
    // The two-character view holds '=' and NUL. A view built from the literal alone would stop at
    // the NUL.
    if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
}

}  // namespace

// ---- schema --------------------------------------------------------------------------------------

NorvaneConfig::NorvaneConfig(const Value& members) {
    // A top level that is not an object throws TypeError, which load catches and treats as a
    // malformed file.
    if (!members.is_object()) throw support::TypeError("Config must be a JSON object, not " + kind_of(members));

    std::vector<std::string> errors;
    // Fields are read into a fresh default object. *this is assigned only after every check has
    // passed.
    NorvaneConfig parsed;

    SectionReader workflows(members, "workflows", errors);
    workflows.integer(parsed.workflows.max_iterations, "max_iterations");

    SectionReader artifactory(members, "artifactory", errors);
    artifactory.optional_boolean(parsed.artifactory.enabled, "enabled");
    artifactory.text(parsed.artifactory.url, "url");
    artifactory.text(parsed.artifactory.repos, "repos");
    artifactory.text(parsed.artifactory.api_key_env, "api_key_env", "apiKeyEnv");
    artifactory.optional_text(parsed.artifactory.log_level, "log_level", "logLevel");

    SectionReader git(members, "git", errors);
    git.integer(parsed.git.check_timeout, "check_timeout", "checkTimeout");
    git.integer(parsed.git.list_timeout, "list_timeout", "listTimeout");

    // The keys of a map are distinct: appended without looking them up.
    auto& extra = support::members_of(parsed.extra);
    extra.reserve(members.size());
    for (const auto& [key, value] : support::members_of(members))
        if (!is_section_key(key)) extra.emplace_back(key, value);

    // For example, two failures give "2 validation errors for NorvaneConfig: git.check_timeout:
    // ...; git.list_timeout: ...".
    if (!errors.empty()) {
        std::string message = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") +
                              " for NorvaneConfig";
        for (std::size_t i = 0; i < errors.size(); ++i) message += (i == 0 ? ": " : "; ") + errors[i];
        throw support::ValueError(message);
    }
    *this = std::move(parsed);
}

Value NorvaneConfig::dump() const {
    Value wf = Value::object();
    wf["max_iterations"] = workflows.max_iterations;

    Value af = Value::object();
    // An empty optional is written as JSON null, so the key is always present in the output.
    af["enabled"] = artifactory.enabled ? Value(*artifactory.enabled) : Value();
    af["url"] = artifactory.url;
    af["repos"] = artifactory.repos;
    af["api_key_env"] = artifactory.api_key_env;
    af["log_level"] = artifactory.log_level ? Value(*artifactory.log_level) : Value();

    Value gt = Value::object();
    gt["check_timeout"] = git.check_timeout;
    gt["list_timeout"] = git.list_timeout;

    Value out = Value::object();
    out["workflows"] = std::move(wf);
    out["artifactory"] = std::move(af);
    out["git"] = std::move(gt);
    // An extra key named like a section replaces it in place; the others are new to `out`.
    auto& members = support::members_of(out);
    members.reserve(members.size() + extra.size());
    for (const auto& [key, value] : extra.items()) {
        if (is_section_key(key))
            out[key] = value;
        else
            members.emplace_back(key, value);
    }
    return out;
}

// ---- manager -------------------------------------------------------------------------------------

Config::Config(std::optional<fs::path> config_path) : config_path_(std::move(config_path)) { load(); }

void Config::load() {
    // A search happens only when no path was given. The first candidate that exists, of any kind,
    // is made absolute so that a later change of working folder does not change it.
    if (!config_path_) {
        std::vector<fs::path> candidates;
        if (const auto repo_root = find_repo_root()) candidates.push_back(*repo_root / "memory" / "config.json");
        candidates.push_back(fs::path("memory") / "config.json");
        candidates.push_back("config.json");
        for (const fs::path& candidate : candidates) {
            if (entry_exists(candidate)) {
                config_path_ = fs::absolute(candidate);
                break;
            }
        }
    }

    // A path that does not exist is not an error: the defaults stay and only the environment
    // overrides apply.
    if (config_path_ && entry_exists(*config_path_)) {
        // Read failures are not caught: an OSError from read_bytes leaves load, unlike parse or
        // validation errors.
        const std::string text = read_bytes(*config_path_);
        // A malformed file leaves every default in force.
        try {
            // config_ is assigned only when parsing and validation both succeed, so after a caught
            // error it keeps its previous value.
            config_ = NorvaneConfig(parse_json(text));
        } catch (const support::ValueError& e) {  // also JSONDecodeError
            warn_malformed(e);
        } catch (const support::TypeError& e) {
            warn_malformed(e);
        } catch (const support::KeyError& e) {
            warn_malformed(e);
        }
    }

    // Overrides run whether or not a file was read, so they apply on top of defaults too.
    apply_env_overrides();
}

std::optional<fs::path> Config::find_repo_root() { return common::get_repo_root(); }

void Config::apply_env_overrides() {
    // A set value other than true, 1 or yes (in any case) turns the check off, so "on" gives
    // false. An unset variable leaves the file's setting alone.
    if (const auto check = env("NORVANE_CHECK_ARTIFACTORY")) {
        const std::string lowered = support::to_lower(*check);
        config_.artifactory.enabled = lowered == "true" || lowered == "1" || lowered == "yes";
    }
    // An empty URL variable is ignored rather than clearing the configured url.
    if (const auto url = env("NORVANE_ARTIFACTORY_URL"); url && !url->empty()) config_.artifactory.url = *url;
}

// An enabled field that is unset, whether null in the file or absent, counts as false.
bool Config::check_artifactory() const { return config_.artifactory.enabled.value_or(false); }
std::int64_t Config::max_iterations() const { return config_.workflows.max_iterations; }
std::string Config::artifactory_url() const { return config_.artifactory.url; }
std::string Config::artifactory_repos() const { return config_.artifactory.repos; }
std::optional<std::string> Config::artifactory_log_level() const { return config_.artifactory.log_level; }
std::int64_t Config::git_check_timeout() const { return config_.git.check_timeout; }
std::int64_t Config::git_list_timeout() const { return config_.git.list_timeout; }

// api_key_env holds the name of a variable, and that variable's value is the key. An empty name
// means there is no key.
std::optional<std::string> Config::artifactory_api_key() const {
    const std::string& name = config_.artifactory.api_key_env;
    if (name.empty()) return std::nullopt;
    return env(name);
}

// "git.check_timeout" is looked up as "git" and then "check_timeout". The default comes back when
// any part is missing or a step lands on a value that is not an object.
Value Config::get(std::string_view key, const Value& default_value) const {
    Value current = to_dict();
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        const std::string_view part =
            key.substr(start, dot == std::string_view::npos ? key.size() - start : dot - start);
        if (!current.is_object()) return default_value;
        auto it = current.find(part);
        if (it == current.end()) return default_value;
        // The element is moved into a temporary before current is replaced, because *it points
        // into current.
        Value next = std::move(*it);
        current = std::move(next);
        if (dot == std::string_view::npos) return current;
        start = dot + 1;
    }
}

// get works on the dumped form, so it also reaches extra keys and sees the environment overrides.
Value Config::to_dict() const { return config_.dump(); }

}  // namespace norvane::workflow
