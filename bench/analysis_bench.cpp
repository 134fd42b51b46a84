// In-process hot paths of the index census, of the repository scans' analysis helpers and of the
// JSON reader, on synthetic records built in memory at 10^4, 10^5 and 10^6 records. Each
// benchmark reports its fitted growth (Complexity) over the three sizes.

#include "norvane/codmap/index_census.hpp"
#include "norvane/codmap/scan_analysis.hpp"
#include "norvane/codmap/scan_frame.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"
#include "tools/vantor-codmap/random.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using norvane::Value;
namespace codmap = norvane::codmap;

// ---- synthetic records --------------------------------------------------------------------------

using Rng = codmap_tool::Random;

constexpr std::array<std::string_view, 30> TYPE_SUFFIXES = {
    "Service",   "Controller", "Repository", "Handler",   "Factory",    "Manager",    "Provider", "Client",
    "Config",    "Options",    "Builder",    "Validator", "Mapper",     "Dto",        "Model",    "View",
    "Exception", "Error",      "Event",      "Listener",  "Adapter",    "Strategy",   "Helper",   "Util",
    "Request",   "Response",   "Store",      "Resolver",  "Serializer", "Middleware",
};
constexpr std::array<std::string_view, 14> TYPE_PREFIXES = {
    "Abstract", "Base", "Default", "I",      "Mock",   "Fake",   "Async",
    "HTTP",     "Json", "Sql",     "Cached", "Legacy", "Remote", "OAuth2",
};
constexpr std::array<std::string_view, 40> DOMAIN_WORDS = {
    "Order",  "User",    "Account",  "Payment", "Invoice", "Product",  "Cart",     "Shipment", "Customer", "Inventory",
    "Report", "Session", "Token",    "Auth",    "Message", "Queue",    "Cache",    "Search",   "Index",    "Schema",
    "Metric", "Audit",   "Tenant",   "Billing", "Catalog", "Price",    "Discount", "Coupon",   "Address",  "Profile",
    "Email",  "Upload",  "Document", "Job",     "Task",    "Workflow", "Pipeline", "Webhook",  "Role",     "Permission",
};
// Syllables of coined domain words ("Kalomir"), so that the counters also meet many distinct words.
constexpr std::array<std::string_view, 20> SYLLABLES = {
    "ka", "lo",  "mir", "ze",  "ta", "ven", "dra", "qui", "so",  "nel",
    "bo", "rix", "ul",  "fen", "pa", "gor", "thi", "an",  "cus", "el",
};

// Joins 2 + rng.below(2) syllables and upper-cases the first letter. Every syllable is non-empty,
// so word[0] always exists.
std::string coined_word(Rng& rng) {
    std::string word;
    const std::size_t syllables = 2 + rng.below(2);
    for (std::size_t i = 0; i < syllables; ++i) word += rng.pick(SYLLABLES);
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

// Uses a fixed domain word 70 times in a hundred and a coined one otherwise. Repeated fixed words
// give the counters heavy hitters; coined words give a long tail.
std::string domain_word(Rng& rng) { return rng.chance(70) ? std::string(rng.pick(DOMAIN_WORDS)) : coined_word(rng); }

// prefix + decimal number + suffix.
std::string numbered(std::string_view prefix, std::size_t number, std::string_view suffix = "") {
    // Example: numbered("src/m", 7, ".py") gives "src/m7.py". deep_dive_files relies on this for
    // distinct keys.
    std::string text(prefix);
    text += std::to_string(number);
    text += suffix;
    return text;
}

// A PascalCase type name: an optional prefix, one or two domain words, usually a common suffix.
std::string type_name(Rng& rng) {
    std::string name;
    // Prefixes like "I", "HTTP" and "OAuth2" test how splitters treat single capitals, runs of
    // capitals and digits.
    if (rng.chance(20)) name += rng.pick(TYPE_PREFIXES);
    name += domain_word(rng);
    if (rng.chance(35)) name += domain_word(rng);
    if (rng.chance(5)) name += numbered("V", 2 + rng.below(3));
    if (rng.chance(90)) name += rng.pick(TYPE_SUFFIXES);
    return name;
}

// Lower-cases each letter and puts '_' before a capital only when the previous character is not a
// capital, so runs of capitals stay one word. "OrderService" becomes "order_service",
// "HTTPOrderService" becomes "httporder_service" and "OrderV2Service" becomes "order_v2_service".
std::string snake_case(std::string_view pascal) {
    std::string out;
    for (std::size_t i = 0; i < pascal.size(); ++i) {
        const auto c = static_cast<unsigned char>(pascal[i]);
        if (std::isupper(c) && i > 0 && !std::isupper(static_cast<unsigned char>(pascal[i - 1]))) out += '_';
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// Builds one file record with members "path" and "language"; the language may be empty, as for
// "go.mod" below.
Value file_record(std::string path, std::string_view language) {
    return Value{{"path", std::move(path)}, {"language", language}};
}

// A file record in one of several languages; about a fifth are test files, a few are build,
// configuration and documentation files.
Value file_of(Rng& rng, std::size_t i) {
    const std::string type = type_name(rng);
    const std::string module = snake_case(type);
    // The i % 97 suffix spreads records over at most 97 packages per domain word. For example, i =
    // 200 with "Order" gives "order6".
    const std::string pkg = snake_case(std::string(rng.pick(DOMAIN_WORDS))) + std::to_string(i % 97);
    const bool test = rng.chance(20);
    // Twenty buckets weight the languages: values 0–5 are Python, 6–10 TypeScript, 11–13 Java,
    // 14–15 Go, and one value each is C#, Markdown and config. The default catches every other
    // value as a build file.
    switch (rng.below(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            // Python tests move to a tests/ tree and take a "test_" prefix; other languages mark
            // tests by a suffix.
            return file_record(test ? "tests/" + pkg + "/test_" + module + ".py" : "src/" + pkg + "/" + module + ".py",
                               "python");
        case 6:
        case 7:
        case 8:
        case 9:
            // TSX files keep the PascalCase type name, while the .ts case below uses the
            // snake_case module name.
            return file_record("web/src/" + pkg + "/" + type + (test ? ".test.tsx" : ".tsx"), "typescript");
        case 10:
            return file_record("web/src/" + pkg + "/" + module + (test ? ".spec.ts" : ".ts"), "typescript");
        case 11:
        case 12:
        case 13:
            // The test flag chooses both the src/test versus src/main directory and the
            // "Test.java" suffix.
            return file_record("services/" + pkg + "/src/" + (test ? "test" : "main") + "/java/com/acme/" + pkg + "/" +
                                   type + (test ? "Test.java" : ".java"),
                               "java");
        case 14:
        case 15:
            return file_record("pkg/" + pkg + "/" + module + (test ? "_test.go" : ".go"), "go");
        case 16:
            return file_record(test ? "tests/Acme.Tests/" + type + "Tests.cs" : "src/Acme/" + type + ".cs", "csharp");
        case 17:
            return file_record("docs/" + pkg + "/" + module + ".md", "markdown");
        case 18: {
            const bool yaml = rng.chance(50);
            return file_record("config/" + pkg + "/" + module + (yaml ? ".yaml" : ".json"), yaml ? "yaml" : "json");
        }
        default: {
            static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> build_files = {{
                {"package.json", "json"},
                {"pom.xml", "xml"},
                {"Dockerfile", "dockerfile"},
                {"go.mod", ""},
                {"pyproject.toml", "toml"},
                {"Acme.csproj", "xml"},
            }};
            // The bound names refer into the static array, so the string_views outlive this call.
            // The test flag is not used for build files.
            const auto& [name, language] = rng.pick(build_files);
            return file_record(pkg + "/" + std::string(name), language);
        }
    }
}

Value file_records(std::size_t n) {
    // A fixed seed gives identical records for a given n on every run and in every benchmark that
    // calls this. The census and scan benchmarks therefore measure the same input.
    Rng rng(0xF11E5);
    Value files = Value::array();
    for (std::size_t i = 0; i < n; ++i) files.push_back(file_of(rng, i));
    return files;
}

constexpr std::array<std::string_view, 3> SYMBOL_KINDS = {"class", "interface", "type"};

// Uses its own seed, independent of file_records. Each symbol's file path is derived from its
// name, and lines fall in 1 + rng.below(800).
Value symbol_records(std::size_t n) {
    Rng rng(0x5EB0);
    Value symbols = Value::array();
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = type_name(rng);
        std::string file = "src/" + snake_case(name) + ".py";
        symbols.push_back(Value{{"name", std::move(name)},
                                {"kind", rng.pick(SYMBOL_KINDS)},
                                {"file", std::move(file)},
                                {"line", 1 + rng.below(800)}});
    }
    return symbols;
}

std::vector<std::string> type_names(std::size_t n) {
    // Uses a separate seed, so the splitter benchmark sees names unrelated to symbol_records.
    Rng rng(0x7A3E);
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) names.push_back(type_name(rng));
    return names;
}

// The "files" section of deep-dive data: one analysis per path, keys
// "src/m<first>.py" .. "src/m<first + n - 1>.py".
Value deep_dive_files(std::size_t first, std::size_t n) {
    Value section = Value::object();
    // Members are appended straight to the object's member container after reserving n slots. Keys
    // come from distinct i values, so they never repeat.
    auto& members = section.get_ref<Value::object_t&>();
    members.reserve(n);
    // For n = 0 the loop does nothing and the section is an empty object.
    for (std::size_t i = first; i < first + n; ++i) {
        std::string path = numbered("src/m", i, ".py");
        Value analysis = {{"path", path},
                          {"symbols", Value::array({Value{{"name", numbered("M", i)}, {"line", i % 500}}})},
                          {"tests", {{"tests", Value::array({numbered("tests/test_m", i, ".py")})}}}};
        members.emplace_back(std::move(path), std::move(analysis));
    }
    return section;
}

// Stored data of n files, and new data of n/2 files of which half are already stored.
struct DeepDiveData {
    // Holds n file analyses keyed "src/m0.py" onward.
    Value stored;
    // Holds n/2 analyses starting at index n - n/4.
    Value fresh;
};

DeepDiveData deep_dive_data(std::size_t n) {
    DeepDiveData data;
    data.stored = {{"files", deep_dive_files(0, n)}, {"symbols", Value::object()}};
    // For n = 10000, stored holds m0..m9999 and fresh holds m7500..m12499. The 2500 overlapping
    // keys are half of fresh, so half are merged and half are new.
    data.fresh = {{"files", deep_dive_files(n - n / 4, n / 2)}, {"symbols", Value::object()}};
    return data;
}

// ---- benchmarks ---------------------------------------------------------------------------------

void finish(benchmark::State& state) {
    // Passes n to the growth fit and reports items as iterations times n, giving records per
    // second.
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// 10^4, 10^5 and 10^6 records, with the growth fitted over them.
void sizes(benchmark::internal::Benchmark* bench) {
    // Multiplier 10 over [10000, 1000000] yields exactly the three sizes 10^4, 10^5 and 10^6.
    bench->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond)->Complexity();
}

// Index census: extensions, languages and test-file naming of every file record.
void BM_CensusFilePatterns(benchmark::State& state) {
    // Records are built before the timed loop, so only the extraction is measured.
    const Value files = file_records(static_cast<std::size_t>(state.range(0)));
    // DoNotOptimize keeps each result alive so the call cannot be optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(codmap::index_census::detail::extract_file_patterns(files));
    finish(state);
}
BENCHMARK(BM_CensusFilePatterns)->Apply(sizes);

// Index census: suffix and prefix counts of every type name.
void BM_CensusComponentPatterns(benchmark::State& state) {
    const Value symbols = symbol_records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(codmap::index_census::detail::extract_component_patterns(symbols));
    finish(state);
}
BENCHMARK(BM_CensusComponentPatterns)->Apply(sizes);

// The word splitter alone, once per name.
void BM_SplitPascalCase(benchmark::State& state) {
    const std::vector<std::string> names = type_names(static_cast<std::size_t>(state.range(0)));
    // Each iteration splits all n names, which matches the n items finish reports per iteration.
    for (auto _ : state)
        for (const std::string& name : names) benchmark::DoNotOptimize(codmap::split_pascal_case(name));
    finish(state);
}
BENCHMARK(BM_SplitPascalCase)->Apply(sizes);

// Scans: the technology stack of every file record.
void BM_ScanTechStack(benchmark::State& state) {
    const Value files = file_records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(codmap::scan_analysis::extract_tech_stack(files));
    finish(state);
}
BENCHMARK(BM_ScanTechStack)->Apply(sizes);

void BM_ScanFileExtensionPatterns(benchmark::State& state) {
    const Value files = file_records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(codmap::scan_analysis::detect_file_extension_patterns(files));
    finish(state);
}
BENCHMARK(BM_ScanFileExtensionPatterns)->Apply(sizes);

// Scans: naming patterns (prefixes without an upper length bound).
void BM_ScanNamingPatterns(benchmark::State& state) {
    const Value symbols = symbol_records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(codmap::scan_analysis::detect_component_patterns(symbols));
    finish(state);
}
BENCHMARK(BM_ScanNamingPatterns)->Apply(sizes);

// Deep-dive data: n stored file analyses, n/2 new ones of which half are merged into stored ones.
void BM_MergeDictSection(benchmark::State& state) {
    // Input is built once per size; each iteration merges the same stored and fresh data.
    const DeepDiveData data = deep_dive_data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(codmap::scan_frame::merge_dict_section(data.stored, data.fresh, "files"));
    finish(state);
}
BENCHMARK(BM_MergeDictSection)->Apply(sizes);

void BM_DeepMerge(benchmark::State& state) {
    const DeepDiveData data = deep_dive_data(static_cast<std::size_t>(state.range(0)));
    // Merges whole documents, so the empty "symbols" objects are visited as well as "files".
    for (auto _ : state) benchmark::DoNotOptimize(codmap::scan_frame::deep_merge(data.stored, data.fresh));
    finish(state);
}
BENCHMARK(BM_DeepMerge)->Apply(sizes);

// Reading stored deep-dive data of n file analyses, in the layout the scans write.
void BM_ParseJson(benchmark::State& state) {
    // The text is written once, outside the timed loop, from the stored half only.
    const std::string text =
        norvane::support::dump_analysis(deep_dive_data(static_cast<std::size_t>(state.range(0))).stored);
    for (auto _ : state) benchmark::DoNotOptimize(norvane::support::parse_json(text));
    finish(state);
    // Byte throughput is added on top of the item count, since parse cost tracks text length more
    // than record count.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseJson)->Apply(sizes);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
