/*
 * Tests the settings schema and the `Config` manager. Schema tests build `NorvaneConfig` from
 * parsed JSON and compare the serialized dump with expected text assembled from per-section
 * default fragments, so both values and key order are checked. Manager tests run inside the
 * `ConfigTest` fixture: a fresh temporary working directory, the read variables unset and standard
 * error captured. They then construct `Config` and check its accessors, `to_dict`, `get` and the
 * exact warning text. Search-order and file-system cases build their own repository layouts in
 * extra temporary folders and enter them for the length of one case.
 */
#include "norvane/workflow/config.hpp"

#include "norvane/common/utils.hpp"
#include "norvane/support/errors.hpp"
#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Exact default dump of each section, in field order; expected strings splice these so a case
// spells out only the section it changes.
const std::string WORKFLOWS = R"("workflows":{"max_iterations":10})";
const std::string ARTIFACTORY =
    R"("artifactory":{"enabled":null,"url":"","repos":"","api_key_env":"ARTIFACTORY_API_KEY","log_level":null})";
const std::string GIT = R"("git":{"check_timeout":5,"list_timeout":60})";
// No extra keys follow the three sections when nothing else was parsed.
const std::string DEFAULTS = "{" + WORKFLOWS + "," + ARTIFACTORY + "," + GIT + "}";

// ---- schema --------------------------------------------------------------------------------------

TEST(NorvaneConfig, DefaultsDump) {
    // Default construction and an empty object must give identical text.
    EXPECT_EQ(NorvaneConfig().dump().dump(), DEFAULTS);
    EXPECT_EQ(NorvaneConfig(Value::object()).dump().dump(), DEFAULTS);
}

TEST(NorvaneConfig, ValidInputDumpsByFieldName) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Besides aliases, these cases show that values are not range-checked (zero and -1 are kept)
    // and that unknown keys inside a section vanish from the dump.
    const std::vector<Case> cases = {
        {R"({"workflows":{},"artifactory":{},"git":{}})", DEFAULTS},
        {R"({"git":{"checkTimeout":30}})",
         "{" + WORKFLOWS + "," + ARTIFACTORY + R"(,"git":{"check_timeout":30,"list_timeout":60}})"},
        {R"({"git":{"check_timeout":0,"listTimeout":600,"retries":3}})",
         "{" + WORKFLOWS + "," + ARTIFACTORY + R"(,"git":{"check_timeout":0,"list_timeout":600}})"},
        // No alias for max_iterations; unknown section keys are dropped.
        {R"({"workflows":{"maxIterations":3}})", DEFAULTS},
        {R"({"workflows":{"max_iterations":-1}})",
         R"({"workflows":{"max_iterations":-1},)" + ARTIFACTORY + "," + GIT + "}"},
        // The alias wins over the field name.
        {R"({"git":{"check_timeout":1,"checkTimeout":2}})",
         "{" + WORKFLOWS + "," + ARTIFACTORY + R"(,"git":{"check_timeout":2,"list_timeout":60}})"},
        {R"({"artifactory":{"enabled":true,"url":"https://repo.example","repos":"pypi-remote,npm-remote",)"
         R"("apiKeyEnv":"MY_KEY","logLevel":"debug"}})",
         "{" + WORKFLOWS +
             R"(,"artifactory":{"enabled":true,"url":"https://repo.example","repos":"pypi-remote,npm-remote",)"
             R"("api_key_env":"MY_KEY","log_level":"debug"},)" +
             GIT + "}"},
        {R"({"artifactory":{"enabled":null,"log_level":null,"api_key_env":""}})",
         "{" + WORKFLOWS + R"(,"artifactory":{"enabled":null,"url":"","repos":"","api_key_env":"","log_level":null},)" +
             GIT + "}"},
        // Extra top-level keys follow the sections in file order; keys are case-sensitive.
        {R"({"theme":{"dark":true},"workflows":{"max_iterations":4},"checkTimeout":9,"Git":{"check_timeout":1},"n":null})",
         R"({"workflows":{"max_iterations":4},)" + ARTIFACTORY + "," + GIT +
             R"(,"theme":{"dark":true},"checkTimeout":9,"Git":{"check_timeout":1},"n":null})"},
    };
    // Comparing serialized text rather than values also pins the key order of the dump.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(NorvaneConfig(Value::parse(c.input)).dump().dump(), c.expected);
    }
}

// Extra entries set by hand may be named like a section: the entry replaces the section in place.
TEST(NorvaneConfig, ExtraKeyNamedLikeASectionReplacesItInPlace) {
    NorvaneConfig config;
    // Dump trace: "workflows" becomes 2 and "git" becomes "mine" in their section slots,
    // artifactory keeps its defaults, then "z" and "a" follow in insertion order.
    config.extra = {{"z", 1}, {"git", "mine"}, {"a", nullptr}, {"workflows", 2}};
    EXPECT_EQ(config.dump().dump(), R"({"workflows":2,)" + ARTIFACTORY + R"(,"git":"mine","z":1,"a":null})");
}

TEST(NorvaneConfig, InvalidInputFailsAsAWholeNamingEachField) {
    struct Case {
        std::string input;
        std::string message;
    };
    // The message starts with the error count and uses "error" or "errors" to match it.
    const std::vector<Case> cases = {
        {R"({"git":null})", "1 validation error for NorvaneConfig: git: Input should be an object (got null)"},
        {R"({"workflows":[]})",
         "1 validation error for NorvaneConfig: workflows: Input should be an object (got array)"},
        {R"({"artifactory":{"url":null}})",
         "1 validation error for NorvaneConfig: artifactory.url: Input should be a valid string (got null)"},
        {R"({"workflows":{"max_iterations":[3]}})",
         "1 validation error for NorvaneConfig: workflows.max_iterations: Input should be a valid integer (got array)"},
        {R"({"workflows":{"max_iterations":2.5}})",
         "1 validation error for NorvaneConfig: workflows.max_iterations: Input should be a valid integer (got real "
         "number)"},
        {R"({"git":{"list_timeout":18446744073709551615}})",
         "1 validation error for NorvaneConfig: git.list_timeout: Input should be an integer in the 64-bit range (got "
         "integer)"},
        {R"({"artifactory":{"enabled":"yes"}})",
         "1 validation error for NorvaneConfig: artifactory.enabled: Input should be a valid boolean or null (got "
         "string)"},
        // Every failure is reported, in field order, whatever the order in the file; a failing
        // alias is named by its field.
        {R"({"git":{"checkTimeout":"30","list_timeout":true},"artifactory":{"logLevel":5,"repos":["a"],"apiKeyEnv":1},)"
         R"("workflows":{"max_iterations":{}}})",
         "6 validation errors for NorvaneConfig: "
         "workflows.max_iterations: Input should be a valid integer (got object); "
         "artifactory.repos: Input should be a valid string (got array); "
         "artifactory.api_key_env: Input should be a valid string (got integer); "
         "artifactory.log_level: Input should be a valid string or null (got integer); "
         "git.check_timeout: Input should be a valid integer (got string); "
         "git.list_timeout: Input should be a valid integer (got boolean)"},
    };
    // Only `ValueError` is caught, so a `TypeError` or any other exception ends the case as an
    // unexpected throw.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            NorvaneConfig config(Value::parse(c.input));
            // Reached only if the constructor accepted the input; the dump shows what it produced.
            ADD_FAILURE() << "accepted: " << config.dump().dump();
        } catch (const support::ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(NorvaneConfig, NonObjectIsATypeFailure) {
    // Every top-level JSON kind other than an object fails with `TypeError` instead of a
    // field-level `ValueError`.
    for (const char* input : {"[]", "null", "\"text\"", "3", "true"}) {
        SCOPED_TRACE(input);
        EXPECT_THROW(NorvaneConfig{Value::parse(input)}, support::TypeError);
    }
}

// ---- manager -------------------------------------------------------------------------------------

// Collects what is written to std::cerr while it lives.
class CapturedStderr {
public:
    // `buffer_` is declared before `previous_`, so it already exists when `std::cerr` is pointed
    // at it; the old buffer is kept so the destructor can restore it.
    CapturedStderr() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    ~CapturedStderr() { std::cerr.rdbuf(previous_); }
    // A copy would restore the same saved buffer a second time, after the original might have
    // already put it back.
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Emptying the buffer after reading lets each check see only what was written since the
    // previous `take`.
    std::string take() {
        std::string text = buffer_.str();
        buffer_.str({});
        return text;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Each test runs in its own temporary working directory, outside any repository, with the
// variables the configuration reads unset; all of it is restored afterwards.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The members are built before `SetUp`, so this checks from inside the temporary folder; a
        // repository around it would add a search candidate the tests do not control.
        if (common::get_repo_root()) GTEST_SKIP() << "the temporary folder lies inside a repository";
    }

    std::string take_stderr() { return err_.take(); }

    // Declaration order matters: the folder exists before `cwd_` enters it, and destruction runs
    // in reverse, so the old directory is restored before the folder is removed.
    TempDir tmp_;
    ScopedCwd cwd_{tmp_.path()};
    // A `nullopt` value unsets the variable for the test and restores it afterwards.
    ScopedEnv check_{"NORVANE_CHECK_ARTIFACTORY", std::nullopt};
    ScopedEnv url_{"NORVANE_ARTIFACTORY_URL", std::nullopt};
    ScopedEnv key_{"ARTIFACTORY_API_KEY", std::nullopt};
    CapturedStderr err_;
};

// Exact warning line, newline included, that a malformed file produces.
std::string warning(const std::string& text) {
    return "Warning: Config file malformed (" + text + "), using defaults\n";
}

TEST_F(ConfigTest, DefaultsWithoutAFile) {
    const Config config;
    EXPECT_FALSE(config.check_artifactory());
    EXPECT_EQ(config.max_iterations(), 10);
    EXPECT_EQ(config.artifactory_url(), "");
    EXPECT_EQ(config.artifactory_repos(), "");
    EXPECT_EQ(config.artifactory_log_level(), std::nullopt);
    EXPECT_EQ(config.git_check_timeout(), 5);
    EXPECT_EQ(config.git_list_timeout(), 60);
    EXPECT_EQ(config.artifactory_api_key(), std::nullopt);
    EXPECT_EQ(config.to_dict().dump(), DEFAULTS);
    EXPECT_EQ(take_stderr(), "");
    // Loading with no file creates nothing in the working directory.
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ConfigTest, ReadsTheFileInForce) {
    // Mixes aliases ("logLevel", "checkTimeout") with field names and adds an extra top-level key,
    // which `to_dict` keeps after the sections.
    tmp_.write("memory/config.json", R"({
  "workflows": {"max_iterations": 3},
  "artifactory": {"enabled": true, "url": "https://repo.example", "repos": "a,b", "logLevel": "debug"},
  "git": {"checkTimeout": 7, "list_timeout": 90},
  "theme": "dark"
})");
    const Config config;
    EXPECT_TRUE(config.check_artifactory());
    EXPECT_EQ(config.max_iterations(), 3);
    EXPECT_EQ(config.artifactory_url(), "https://repo.example");
    EXPECT_EQ(config.artifactory_repos(), "a,b");
    EXPECT_EQ(config.artifactory_log_level(), "debug");
    EXPECT_EQ(config.git_check_timeout(), 7);
    EXPECT_EQ(config.git_list_timeout(), 90);
    EXPECT_EQ(config.to_dict().dump(),
              R"({"workflows":{"max_iterations":3},"artifactory":{"enabled":true,"url":"https://repo.example",)"
              R"("repos":"a,b","api_key_env":"ARTIFACTORY_API_KEY","log_level":"debug"},)"
              R"("git":{"check_timeout":7,"list_timeout":90},"theme":"dark"})");
    EXPECT_EQ(take_stderr(), "");
}

TEST_F(ConfigTest, SearchOrder) {
    // Each file sets max_iterations to its own number; 10 means no file was read.
    struct Case {
        std::string name;
        bool repo;  // "repo" holds .git
        std::vector<std::string> files;
        std::string cwd;
        std::int64_t expected;
    };
    // Files outside this map are written with 99, so reading any unexpected candidate shows up as
    // 99 instead of the expected number.
    const std::map<std::string, int> numbers = {
        {"repo/memory/config.json", 1}, {"repo/work/memory/config.json", 2}, {"repo/work/config.json", 3}};
    const std::vector<Case> cases = {
        {"repository file first",
         true,
         {"repo/memory/config.json", "repo/work/memory/config.json", "repo/work/config.json"},
         "repo/work",
         1},
        {"working directory's memory folder next",
         true,
         {"repo/work/memory/config.json", "repo/work/config.json"},
         "repo/work",
         2},
        {"outside a repository: memory folder first",
         false,
         {"repo/work/memory/config.json", "repo/work/config.json"},
         "repo/work",
         2},
        {"outside a repository: plain config.json last", false, {"repo/work/config.json"}, "repo/work", 3},
        {"repository root is the working directory", true, {"repo/memory/config.json", "repo/config.json"}, "repo", 1},
        {"nothing found", true, {"repo/other/config.json"}, "repo/work", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // A `.git` folder makes "repo" the repository root; without it the same layout is searched
        // only from the working directory.
        if (c.repo) tmp.mkdir("repo/.git");
        tmp.mkdir(c.cwd);
        for (const std::string& file : c.files) {
            const auto found = numbers.find(file);
            const int number = found == numbers.end() ? 99 : found->second;
            tmp.write(file, R"({"workflows": {"max_iterations": )" + std::to_string(number) + "}}");
        }
        // Declared after `tmp`, so the directory change is undone before that folder is removed.
        ScopedCwd cwd(tmp / c.cwd);
        EXPECT_EQ(Config().max_iterations(), c.expected);
    }
    EXPECT_EQ(take_stderr(), "");
}

TEST_F(ConfigTest, GivenPathIsNeverSearchedAround) {
    tmp_.write("memory/config.json", R"({"workflows": {"max_iterations": 1}})");
    tmp_.write("custom.json", R"({"workflows": {"max_iterations": 2}})");
    // Relative paths resolve against the working directory, which the fixture set to `tmp_`.
    EXPECT_EQ(Config(tmp_ / "custom.json").max_iterations(), 2);
    EXPECT_EQ(Config("custom.json").max_iterations(), 2);
    // A given path that does not exist yields the defaults; memory/config.json, holding 1, is not
    // tried instead.
    EXPECT_EQ(Config(tmp_ / "missing.json").max_iterations(), 10);
    // A NUL byte ends no path: the name is not taken for "custom.json".
    EXPECT_EQ(Config(tmp_ / std::string("custom.json\0x", 13)).max_iterations(), 10);
    EXPECT_EQ(take_stderr(), "");
}

TEST_F(ConfigTest, MalformedFileWarnsAndKeepsEveryDefault) {
    struct Case {
        std::string content;
        std::string text;  // the failure's text inside the warning
    };
    // Positions in the parse messages are 1-based lines and columns plus a 0-based character
    // offset.
    const std::vector<Case> cases = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {R"({"git": {"check_timeout": 1,})",
         "Expecting property name enclosed in double quotes: line 1 column 29 (char 28)"},
        {R"({"workflows": {}, "deep": )" + std::string(1001, '[') + std::string(1001, ']') + "}",
         "Document nested deeper than 1000 levels: line 1 column 1026 (char 1025)"},
        {"[1, 2]", "Config must be a JSON object, not array"},
        {"null", "Config must be a JSON object, not null"},
        {"\"text\"", "Config must be a JSON object, not string"},
        {"{\"theme\": \"caf\xe9\"}", "file is not valid UTF-8 text"},
        // Valid settings of a file that fails elsewhere are not used either.
        {R"({"git": {"check_timeout": 30}, "workflows": {"max_iterations": [1]}})",
         "1 validation error for NorvaneConfig: workflows.max_iterations: Input should be a valid integer (got array)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        tmp_.write("memory/config.json", c.content);
        const Config config;
        EXPECT_EQ(take_stderr(), warning(c.text));
        EXPECT_EQ(config.to_dict().dump(), DEFAULTS);
    }
    // Every construction warns again.
    Config first, second;
    // Both constructions read the file again and warn again; nothing is cached between instances.
    EXPECT_EQ(take_stderr(), warning(cases.back().text) + warning(cases.back().text));
}

TEST_F(ConfigTest, FileSystemFailuresPropagate) {
    // A folder where the file is expected, at each search candidate and as a given path.
    for (const std::string folder :
         {"repo/memory/config.json", "repo/work/memory/config.json", "repo/work/config.json"}) {
        SCOPED_TRACE(folder);
        TempDir tmp;
        tmp.mkdir("repo/.git");
        tmp.mkdir("repo/work");
        tmp.mkdir(folder);
        ScopedCwd cwd(tmp / "repo/work");
        try {
            Config config;
            ADD_FAILURE() << "constructed";
        } catch (const support::OSError& e) {
            EXPECT_EQ(e.what(), "Cannot read '" + (tmp / folder).string() + "': Is a directory");
        }
        // A folder passed as the given path fails the same way.
        EXPECT_THROW(Config{tmp / folder}, support::OSError);
    }
    // Root can read files regardless of their permission bits, so the unreadable-file check runs
    // only for other users.
    if (::geteuid() != 0) {
        const fs::path file = tmp_.write("config.json", "{}");
        fs::permissions(file, fs::perms::none);
        // No memory folder and no repository exist here, so ./config.json is the candidate chosen
        // and its read fails.
        EXPECT_THROW(Config{}, support::OSError);
    }
    EXPECT_EQ(take_stderr(), "");
}

TEST_F(ConfigTest, EnvironmentOverrides) {
    struct Case {
        std::string file;  // empty: no file
        std::optional<std::string> check;
        std::optional<std::string> url;
        Value enabled;  // `enabled` in force
        std::string artifactory_url;
    };
    const std::string enabled_file = R"({"artifactory": {"enabled": true, "url": "https://file.example"}})";
    // These cases show that any set value of the check variable replaces `enabled`: "true", "yes"
    // and "1" in any case give true, and every other text, including "" and untrimmed " true",
    // gives false. An empty URL keeps the file's value; any other URL is used untrimmed.
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt, nullptr, ""},
        {enabled_file, std::nullopt, std::nullopt, true, "https://file.example"},
        {"", "true", "https://env.example", true, "https://env.example"},
        {"", "TRUE", std::nullopt, true, ""},
        {"", "Yes", std::nullopt, true, ""},
        {"", "1", std::nullopt, true, ""},
        {enabled_file, "", "", false, "https://file.example"},
        {enabled_file, " true", " https://env.example ", false, " https://env.example "},
        {enabled_file, "on", std::nullopt, false, "https://file.example"},
        {enabled_file, "0", std::nullopt, false, "https://file.example"},
        // Overrides apply to the defaults of a malformed file.
        {"[]", "yes", "https://env.example", true, "https://env.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " / " + c.check.value_or("<unset>") + " / " + c.url.value_or("<unset>"));
        TempDir tmp;
        if (!c.file.empty()) tmp.write("config.json", c.file);
        ScopedCwd cwd(tmp.path());
        ScopedEnv check("NORVANE_CHECK_ARTIFACTORY", c.check);
        ScopedEnv url("NORVANE_ARTIFACTORY_URL", c.url);
        const Config config;
        // A null `Value` compares unequal to `true`, so an unset `enabled` expects false.
        EXPECT_EQ(config.check_artifactory(), c.enabled == true);
        EXPECT_EQ(config.artifactory_url(), c.artifactory_url);
        EXPECT_EQ(config.get("artifactory.enabled", "absent"), c.enabled);
        EXPECT_EQ(config.get("artifactory.url", "absent"), c.artifactory_url);
    }
    // Discards the warning written by the "[]" case.
    take_stderr();
}

TEST_F(ConfigTest, SettingsAreFixedAtConstruction) {
    tmp_.write("config.json", R"({"workflows": {"max_iterations": 4}})");
    ScopedEnv check("NORVANE_CHECK_ARTIFACTORY", "yes");
    const Config config;
    // Rewriting the file and changing the variable after construction must not touch `config`;
    // fresh instances below see both changes, and "no" reads as false.
    tmp_.write("config.json", R"({"workflows": {"max_iterations": 5}})");
    ::setenv("NORVANE_CHECK_ARTIFACTORY", "no", 1);
    EXPECT_EQ(config.max_iterations(), 4);
    EXPECT_TRUE(config.check_artifactory());
    EXPECT_EQ(Config().max_iterations(), 5);
    EXPECT_FALSE(Config().check_artifactory());
}

TEST_F(ConfigTest, ApiKeyIsReadAtEveryAccessAndNeverDumped) {
    const std::string secret = "s3cr3t-token";
    tmp_.write("config.json", R"({"artifactory": {"apiKeyEnv": "NORVANE_TEST_KEY"}})");
    ScopedEnv key("NORVANE_TEST_KEY", secret);
    ScopedEnv default_key("ARTIFACTORY_API_KEY", "default-key");
    const Config config;
    EXPECT_EQ(config.artifactory_api_key(), secret);
    ::setenv("NORVANE_TEST_KEY", "rotated", 1);
    EXPECT_EQ(config.artifactory_api_key(), "rotated");
    ::setenv("NORVANE_TEST_KEY", "", 1);
    // A variable set to empty yields an empty string, unlike an unset one.
    EXPECT_EQ(config.artifactory_api_key(), "");
    ::unsetenv("NORVANE_TEST_KEY");
    EXPECT_EQ(config.artifactory_api_key(), std::nullopt);

    ::setenv("NORVANE_TEST_KEY", secret.c_str(), 1);
    const std::string dumped = config.to_dict().dump();
    EXPECT_EQ(dumped.find(secret), std::string::npos);
    EXPECT_NE(dumped.find(R"("api_key_env":"NORVANE_TEST_KEY")"), std::string::npos);

    // A new instance reads the same apiKeyEnv from the unchanged file.
    EXPECT_EQ(Config().artifactory_api_key(), secret);
    tmp_.write("config.json", R"({"artifactory": {"api_key_env": ""}})");
    // An empty variable name gives no key even though the default variable is set.
    EXPECT_EQ(Config().artifactory_api_key(), std::nullopt);
    tmp_.write("config.json", "{}");
    // With no name in the file the default name applies, so the default variable's value is
    // returned.
    EXPECT_EQ(Config().artifactory_api_key(), "default-key");

    // A name holding NUL or "=" names no variable, not one that its first part happens to match.
    ScopedEnv prefix("NORVANE_TEST", "KEY=leaked");
    for (const char* name : {R"(NORVANE_TEST_KEY\u0000x)", "NORVANE_TEST=KEY"}) {
        SCOPED_TRACE(name);
        tmp_.write("config.json", std::string(R"({"artifactory": {"api_key_env": ")") + name + "\"}}");
        EXPECT_EQ(Config().artifactory_api_key(), std::nullopt);
    }
    EXPECT_EQ(take_stderr(), "");
}

TEST_F(ConfigTest, GetWalksDottedFieldNames) {
    tmp_.write("config.json", R"({"theme": {"colors": {"bg": "black"}, "sizes": [1, 2], "none": null}})");
    const Config config;
    struct Case {
        std::string key;
        Value default_value;
        Value expected;
    };
    // The walk uses field names only (the alias "checkTimeout" gives the default); a null setting
    // returns null instead of the default; stepping into a string, null or array, or through an
    // empty segment, gives the default.
    const std::vector<Case> cases = {
        {"git.check_timeout", nullptr, 5},
        {"git.checkTimeout", 7, 7},
        {"artifactory.enabled", false, nullptr},
        {"workflows", nullptr, Value::parse(R"({"max_iterations": 10})")},
        {"workflows.max_iterations.deeper", "d", "d"},
        {"theme.colors.bg", nullptr, "black"},
        {"theme.colors", nullptr, Value::parse(R"({"bg": "black"})")},
        {"theme.sizes", nullptr, Value::parse("[1, 2]")},
        {"theme.sizes.0", "d", "d"},
        {"theme.none", "d", nullptr},
        {"theme.none.x", "d", "d"},
        {"artifactory.url.x", "d", "d"},
        {"missing", nullptr, nullptr},
        {"", "d", "d"},
        {"git.", "d", "d"},
        {".git", "d", "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(config.get(c.key, c.default_value).dump(), c.expected.dump());
    }
    // Without a default argument, a missing path returns null.
    EXPECT_EQ(config.get("missing").dump(), "null");
}

}  // namespace
}  // namespace norvane::workflow
