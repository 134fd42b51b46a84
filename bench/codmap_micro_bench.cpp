// In-process hot paths of the code-index tool on a synthetic index of 10^5 files and 10^6 symbols:
// query pages, the JSON-RPC round of one request, and one request over the daemon's socket.

#include "codmap_daemon.hpp"
#include "codmap_generate.hpp"
#include "codmap_index.hpp"
#include "codmap_tools.hpp"

#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/support/async.hpp"

#include <benchmark/benchmark.h>

#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using codmap_tool::Index;
using norvane::Value;

std::string synthetic(std::size_t files, std::size_t symbols) {
    std::ostringstream out;
    codmap_tool::write_synthetic_index(out, {.files = files, .symbols = symbols, .components = 0, .seed = 1});
    return out.str();
}

const Index& big_index() {
    static const Index index = Index::parse(synthetic(100000, 1000000));
    return index;
}

Value run(const char* tool, const Value& arguments) { return codmap_tool::run_tool(big_index(), ".", tool, arguments); }

void BM_ParseIndex(benchmark::State& state) {
    const std::string text = synthetic(10000, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Index::parse(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseIndex)->Arg(100000)->Unit(benchmark::kMillisecond);

// One page of every symbol of a kind: the same cost at any offset.
void BM_SearchSymbolsPage(benchmark::State& state) {
    const Value arguments{{"query", "%"}, {"kind", "method"}, {"limit", 100}, {"offset", state.range(0)}};
    big_index();  // built before the timed iterations
    for (auto _ : state) benchmark::DoNotOptimize(run("search_symbols", arguments));
}
BENCHMARK(BM_SearchSymbolsPage)->Arg(0)->Arg(500000)->Unit(benchmark::kMicrosecond);

// A name pattern scans the symbols of the kind once per page.
void BM_SearchSymbolsPattern(benchmark::State& state) {
    const Value arguments{{"query", "%Service"}, {"kind", "class"}, {"limit", 100}};
    big_index();  // built before the timed iterations
    for (auto _ : state) benchmark::DoNotOptimize(run("search_symbols", arguments));
}
BENCHMARK(BM_SearchSymbolsPattern)->Unit(benchmark::kMillisecond);

void BM_ListFilesGlob(benchmark::State& state) {
    const Value arguments{{"pattern", "**/tests/**"}, {"limit", 100}};
    big_index();  // built before the timed iterations
    for (auto _ : state) benchmark::DoNotOptimize(run("list_files", arguments));
}
BENCHMARK(BM_ListFilesGlob)->Unit(benchmark::kMillisecond);

void BM_Callers(benchmark::State& state) {
    const Value arguments{{"fqn", big_index().symbols[10].fqn}, {"depth", 3}};
    for (auto _ : state) benchmark::DoNotOptimize(run("get_callers", arguments));
}
BENCHMARK(BM_Callers)->Unit(benchmark::kMicrosecond);

void BM_FileCycles(benchmark::State& state) {
    const Value arguments{{"level", "file"}};
    big_index();  // built before the timed iterations
    for (auto _ : state) benchmark::DoNotOptimize(run("find_circular_dependencies", arguments));
}
BENCHMARK(BM_FileCycles)->Unit(benchmark::kMillisecond);

// Request text in, reply text out: parsing, the query and the two JSON writes.
void BM_HandleRequest(benchmark::State& state) {
    const std::string request =
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "search_symbols", "arguments": {"query": "%", "kind": "class", "limit": 100, "offset": 1000}}})";
    big_index();  // built before the timed iterations
    for (auto _ : state) benchmark::DoNotOptimize(codmap_tool::handle_request(big_index(), ".", request));
}
BENCHMARK(BM_HandleRequest)->Unit(benchmark::kMicrosecond);

// One request through the daemon client over a fresh connection to an in-process server.
void BM_DaemonRequest(benchmark::State& state) {
    const std::string socket = "/tmp/codmap-bench-" + std::to_string(getpid()) + ".sock";
    codmap_tool::Server server(big_index(), ".", socket);
    std::thread serving([&] { server.run(); });
    norvane::codmap::MCPClient client = norvane::codmap::make_client_for_endpoint(".", socket);
    const Value page{{"query", "%"}, {"kind", "class"}, {"limit", state.range(0)}, {"offset", 0}};
    for (auto _ : state)
        benchmark::DoNotOptimize(state.range(0) == 0
                                     ? norvane::support::run_sync(client.get_index_status())
                                     : norvane::support::run_sync(client.call_tool("search_symbols", page)));
    server.stop();
    serving.join();
}
BENCHMARK(BM_DaemonRequest)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_GlobMatch(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            codmap_tool::detail::glob_match("**/tests/**/*_test.py", "src/orders/tests/unit/order_test.py"));
}
BENCHMARK(BM_GlobMatch);

}  // namespace

BENCHMARK_MAIN();
