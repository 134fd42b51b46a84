/*
 * Writes a synthetic code-index JSON object to a stream, with components, files, symbols,
 * references, inheritance, imports, tests, endpoints and dead code, all drawn from a `Random`
 * seeded with `options.seed`. It first lays out the file list in memory, then streams each section
 * through a scoped `ListWriter`. Later sections index into the `fqns`, `classes`, `sources` and
 * `sources_of` vectors built earlier, so the order of the blocks must be kept. Because every
 * section draws from the one `random`, reordering or adding draws also changes the values of every
 * later section.
 */
#include "codmap_generate.hpp"

#include "random.hpp"

#include "norvane/support/value.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace codmap_tool {

namespace {

using norvane::Value;

constexpr std::array<const char*, 24> NOUNS{"User",    "Order",   "Payment", "Invoice",  "Product",  "Cart",
                                            "Account", "Session", "Report",  "Message",  "Customer", "Shipment",
                                            "Ledger",  "Price",   "Stock",   "Review",   "Coupon",   "Address",
                                            "Token",   "Audit",   "Policy",  "Schedule", "Ticket",   "Channel"};
constexpr std::array<const char*, 12> SUFFIXES{"Service", "Controller", "Repository", "Model",   "Handler",  "Manager",
                                               "Factory", "Validator",  "Client",     "Builder", "Provider", "Dto"};
constexpr std::array<const char*, 8> VERBS{"get", "find", "create", "update", "delete", "load", "save", "handle"};
constexpr std::array<const char*, 12> AREAS{"billing",  "catalog",  "orders",  "users",   "payments", "search",
                                            "shipping", "accounts", "reports", "gateway", "audit",    "notify"};

struct Language {
    const char* name;
    const char* extension;
};
// The language is picked by `(i / component_count) % 4`, so it advances once per full round of
// components.
constexpr std::array<Language, 4> SOURCE_LANGUAGES{
    {{"python", ".py"}, {"typescript", ".ts"}, {"go", ".go"}, {"java", ".java"}}};

enum class Role { Source, Config, Test };

// `component` indexes `components`, and `language` holds either a source language name or
// "json"/"yaml" for config files.
struct File {
    std::string path;
    std::size_t component;
    Role role;
    const char* language;
};

// Kinds by weight: methods dominate, then classes and functions, then interfaces and types.
const char* pick_kind(Random& random) {
    // With `roll` in [0,100), the split is 15% class, 5% interface, 5% type, 15% function and 60%
    // method.
    const std::size_t roll = random.below(100);
    if (roll < 15) return "class";
    if (roll < 20) return "interface";
    if (roll < 25) return "type";
    if (roll < 40) return "function";
    return "method";
}

std::string type_name(Random& random, const char* kind) {
    std::string name = std::string(NOUNS[random.below(NOUNS.size())]) + SUFFIXES[random.below(SUFFIXES.size())];
    // Interfaces get an "I" prefix, e.g. "IUserService"; classes and types keep the bare
    // noun-suffix name.
    return std::string(kind) == "interface" ? "I" + name : name;
}

std::string function_name(Random& random) {
    return std::string(VERBS[random.below(VERBS.size())]) + NOUNS[random.below(NOUNS.size())];
}

// Writes `[item, item, ...]` under `key`, one record per line.
class ListWriter {
public:
    // Only the first list in the object passes `first`, so it alone lacks the ",\n" separator
    // after the opening brace.
    ListWriter(std::ostream& out, const char* key, bool first = false) : out_(out) {
        out_ << (first ? "" : ",\n") << '"' << key << "\": [";
    }
    // Closing the list in the destructor is why each section below sits in its own block: the list
    // must close before the next one opens.
    ~ListWriter() { out_ << (count_ ? "\n]" : "]"); }
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;
    // The post-increment puts "\n" before the first item and ",\n" before each later one.
    void add(const Value& item) { out_ << (count_++ ? ",\n" : "\n") << item.dump(); }

private:
    std::ostream& out_;
    std::size_t count_ = 0;
};

}  // namespace

void write_synthetic_index(std::ostream& out, const GenerateOptions& options) {
    Random random(options.seed);
    // When no count is given, it is one per 2000 files, clamped to 1..50, e.g. 10000 files give 5
    // and 500 files give 1.
    const std::size_t component_count =
        options.components ? options.components : std::clamp<std::size_t>(options.files / 2000, 1, 50);

    std::vector<std::string> components;
    // Names cycle through `AREAS` and gain a round number once they run out: c=12 gives "billing1"
    // and c=25 gives "catalog2".
    for (std::size_t c = 0; c < component_count; ++c)
        components.push_back(AREAS[c % AREAS.size()] +
                             (c < AREAS.size() ? std::string() : std::to_string(c / AREAS.size())));

    // Every twentieth file is configuration, the next a test, the rest source.
    std::vector<File> files;
    std::vector<std::size_t> sources;
    std::vector<std::vector<std::size_t>> sources_of(component_count);
    for (std::size_t i = 0; i < options.files; ++i) {
        // Files are dealt round-robin across components, so each component gets every
        // `component_count`-th file.
        const std::size_t c = i % component_count;
        const std::string folder = "src/" + components[c] + "/";
        const Language& language = SOURCE_LANGUAGES[(i / component_count) % SOURCE_LANGUAGES.size()];
        // Configs alternate between JSON (i=0, 40, …) and YAML (i=20, 60, …), and i%20==1 gives
        // the tests. Because file 2 is the first source, at least three files are needed before
        // any symbol can exist.
        if (i % 20 == 0) {
            const bool json = i % 40 == 0;
            files.push_back({folder + "config/settings_" + std::to_string(i) + (json ? ".json" : ".yaml"), c,
                             Role::Config, json ? "json" : "yaml"});
        } else if (i % 20 == 1) {
            files.push_back(
                {folder + "tests/test_module_" + std::to_string(i) + language.extension, c, Role::Test, language.name});
        } else {
            files.push_back(
                {folder + "module_" + std::to_string(i) + language.extension, c, Role::Source, language.name});
            sources.push_back(i);
            sources_of[c].push_back(i);
        }
    }
    // The symbol, endpoint and import loops take indexes modulo `sources.size()`, which would be a
    // division by zero without this check.
    if (options.symbols > 0 && sources.empty())
        throw std::invalid_argument("symbols need at least one source file (at least 3 files)");

    out << "{\"status\": \"ready\",\n\"health\": \"healthy\",\n";
    {
        ListWriter list(out, "components", true);
        for (const std::string& name : components) list.add({{"name", name}, {"path", "src/" + name}});
    }
    {
        ListWriter list(out, "files");
        for (const File& file : files) {
            Value ages = Value::array();
            // Each file gets 0 to 3 change ages, each in [0,120).
            for (std::size_t n = random.below(4); n > 0; --n) ages.push_back(random.below(120));
            list.add({{"path", file.path}, {"language", file.language}, {"change_ages", ages}});
        }
    }

    std::vector<std::string> fqns;
    std::vector<std::size_t> classes;
    std::vector<std::size_t> per_file(files.size(), 0);
    fqns.reserve(options.symbols);
    {
        ListWriter list(out, "symbols");
        for (std::size_t j = 0; j < options.symbols; ++j) {
            // Symbols are spread round-robin over the source files.
            const std::size_t f = sources[j % sources.size()];
            const char* kind = pick_kind(random);
            const bool is_type =
                std::string(kind) == "class" || std::string(kind) == "interface" || std::string(kind) == "type";
            const std::string name = is_type ? type_name(random, kind) : function_name(random);
            const std::string& path = files[f].path;
            // The module is the file name without its directory or extension:
            // "src/billing/module_2.py" gives "module_2".
            const std::string module = path.substr(path.rfind('/') + 1, path.rfind('.') - path.rfind('/') - 1);
            const std::size_t k = per_file[f]++;
            // For example, this gives "billing.module_2.getUser_0".
            fqns.push_back(components[files[f].component] + "." + module + "." + name + "_" + std::to_string(k));
            if (std::string(kind) == "class") classes.push_back(j);
            Value symbol{{"name", name}, {"fqn", fqns.back()}, {"file", path}, {"line", k * 12 + 1}, {"kind", kind}};
            if (random.chance(10)) symbol["visibility"] = "private";
            list.add(symbol);
        }
    }
    {
        ListWriter list(out, "references");
        // Each reference points only to an earlier symbol, because `below(j)` needs j ≥ 1; about
        // half of the symbols get one.
        for (std::size_t j = 1; j < options.symbols; ++j)
            if (random.chance(50))
                list.add({{"from", fqns[j]},
                          {"to", fqns[random.below(j)]},
                          {"kind", "call"},
                          {"line", 2 + random.below(400)}});
    }
    {
        ListWriter list(out, "inheritance");
        // A class can only inherit from a class listed before it, so inheritance links never form
        // cycles.
        for (std::size_t i = 1; i < classes.size(); ++i)
            if (random.chance(10)) list.add({{"type", fqns[classes[i]]}, {"base", fqns[classes[random.below(i)]]}});
    }
    {
        ListWriter list(out, "imports");
        for (std::size_t f : sources) {
            Value targets = Value::array();
            const auto& local = sources_of[files[f].component];
            // `local` always holds at least `f` itself, so this pick is always valid. The second
            // import comes from any component 30% of the time.
            targets.push_back(files[local[random.below(local.size())]].path);
            targets.push_back(random.chance(30) ? files[sources[random.below(sources.size())]].path
                                                : files[local[random.below(local.size())]].path);
            if (random.chance(20)) targets.push_back("stdlib/logging");
            list.add({{"file", files[f].path}, {"imports", targets}});
        }
    }
    {
        ListWriter list(out, "tests");
        for (std::size_t f = 0; f < files.size(); ++f) {
            const auto& local = sources_of[files[f].component];
            // A test in a component without source files has nothing to cover, so it is skipped.
            if (files[f].role != Role::Test || local.empty()) continue;
            Value covers = Value::array();
            for (std::size_t n = 1 + random.below(3); n > 0; --n)
                covers.push_back(files[local[random.below(local.size())]].path);
            list.add({{"test", files[f].path}, {"covers", covers}});
        }
    }
    {
        ListWriter list(out, "endpoints");
        // An endpoint is made for every 50th symbol (0, 50, 100, …), using that symbol as its
        // handler.
        for (std::size_t j = 0; j < options.symbols; j += 50) {
            const std::size_t f = sources[j % sources.size()];
            list.add({{"method", random.chance(60) ? "GET" : "POST"},
                      {"path", "/api/" + components[files[f].component] + "/" + std::to_string(j)},
                      {"handler", fqns[j]},
                      {"file", files[f].path},
                      {"kind", "rest"}});
        }
    }
    {
        ListWriter list(out, "dead_code");
        // Dead code lists symbols 7, 107, 207, …
        for (std::size_t j = 7; j < options.symbols; j += 100) list.add(fqns[j]);
    }
    // This closes the top-level object opened before the components list.
    out << "\n}\n";
}

}  // namespace codmap_tool
