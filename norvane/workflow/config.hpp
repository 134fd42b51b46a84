#pragma once
// Toolkit settings: the typed schema of the configuration file and `Config`, which finds, reads
// and validates that file and applies the environment overrides. Settings come from the
// defaults, then the file, then the environment.

#include "norvane/support/value.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::workflow {

// Workflow configuration options for iterative workflows.
struct WorkflowsConfig {
    // Max iterations for iterative workflows. Prevents infinite loops.
    std::int64_t max_iterations = 10;
};

// Artifactory integration configuration for corporate package validation.
struct ArtifactoryConfig {
    std::optional<bool> enabled;  // unset reads as false
    std::string url;
    std::string repos;  // kept as one text, never split
    // Environment variable name for API key (input alias "apiKeyEnv").
    std::string api_key_env = "ARTIFACTORY_API_KEY";
    // Set to 'debug' for request/response logging (input alias "logLevel").
    std::optional<std::string> log_level;
};

// Git command configuration for project enumeration.
struct GitConfig {
    // Timeout in seconds for git repository check (input alias "checkTimeout").
    std::int64_t check_timeout = 5;
    // Timeout in seconds for git ls-files (large repos may need more) (input alias "listTimeout").
    std::int64_t list_timeout = 60;
};

// Main configuration schema.
struct NorvaneConfig {
    WorkflowsConfig workflows;
    ArtifactoryConfig artifactory;
    GitConfig git;
    // Top-level keys other than the three sections, as parsed and in file order.
    Value extra = Value::object();

    // All defaults.
    NorvaneConfig() = default;

    // Validates the members of a parsed JSON object. Throws TypeError when `members` is not an
    // object, and ValueError naming every failing field ("git.check_timeout: ...") when any
    // field is invalid; nothing of the input is used then.
    explicit NorvaneConfig(const Value& members);

    // A fresh map keyed by field names: "workflows", "artifactory", "git" with every field, then
    // the extra entries.
    Value dump() const;
};

class Config {
public:
    // Reads `config_path`, or when none is given the first existing of <repo root>/memory/config.json,
    // ./memory/config.json and ./config.json. A malformed file gives one warning line on standard
    // error and all defaults; a missing one gives the defaults silently. Other file-system failures
    // (a folder where the file should be, no read permission) throw OSError.
    explicit Config(std::optional<std::filesystem::path> config_path = std::nullopt);

    bool check_artifactory() const;
    std::int64_t max_iterations() const;
    std::string artifactory_url() const;
    std::string artifactory_repos() const;
    // Read from the variable named by `api_key_env` at every call; nullopt when the name is empty
    // or the variable is unset.
    std::optional<std::string> artifactory_api_key() const;
    std::optional<std::string> artifactory_log_level() const;
    std::int64_t git_check_timeout() const;
    std::int64_t git_list_timeout() const;

    // Walks `to_dict()` along the dot-separated field names of `key`; `default_value` when the
    // path leads nowhere. A null setting gives null.
    Value get(std::string_view key, const Value& default_value = nullptr) const;

    // The settings in force (overrides included) as a fresh map; holds the API key's variable
    // name, never the key.
    Value to_dict() const;

private:
    void load();
    static std::optional<std::filesystem::path> find_repo_root();
    void apply_env_overrides();

    std::optional<std::filesystem::path> config_path_;
    NorvaneConfig config_;
};

}  // namespace norvane::workflow
