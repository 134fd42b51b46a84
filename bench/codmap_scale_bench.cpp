// Whole-process scale runs against a project whose daemon is running (see bench/run): the daemon
// client's uncapped listings (one symbol kind, all files), the facade's capped search through the daemon and
// through the command line (one child process per page), and the cost of single daemon requests.
//
// usage: codmap_scale_bench <project> [--kind K] [--requests N] [--skip-cli]

#include "norvane/codmap/codmap_discovery.hpp"
#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/support/async.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

using norvane::Value;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t pages(std::size_t items, std::size_t page_size) {
    return std::max<std::size_t>(1, (items + page_size - 1) / page_size);
}

void row(const std::string& what, std::size_t items, std::size_t requests, double seconds) {
    std::printf("| %-68s | %9zu | %8zu | %9.2f s | %9.3f ms |\n", what.c_str(), items, requests, seconds,
                requests ? 1000.0 * seconds / static_cast<double>(requests) : 0.0);
    std::fflush(stdout);
}

// Mean, median and 99th percentile of `count` runs of `request`, in milliseconds.
template <class Request>
void latency(const std::string& what, int count, Request request) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        request(i);
        ms.push_back(1000.0 * seconds_since(start));
    }
    std::sort(ms.begin(), ms.end());
    double total = 0;
    for (double m : ms) total += m;
    std::printf("| %-68s | %9d | %8.3f ms | %8.3f ms | %8.3f ms |\n", what.c_str(), count, total / count,
                ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: codmap_scale_bench <project> [--kind K] [--requests N] [--skip-cli]\n";
        return 2;
    }
    const std::filesystem::path project = std::filesystem::canonical(argv[1]);
    std::string kind = "method";
    int requests = 1000;
    bool skip_cli = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--kind" && i + 1 < argc)
            kind = argv[++i];
        else if (option == "--requests" && i + 1 < argc)
            requests = std::stoi(argv[++i]);
        else if (option == "--skip-cli")
            skip_cli = true;
        else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    using norvane::support::run_sync;
    norvane::codmap::MCPClient client(project);
    if (!run_sync(client.is_daemon_running())) {
        std::cerr << "no daemon answers for " << project << " (start it with: vantor-codmap daemon start)\n";
        return 1;
    }
    const Value status = run_sync(client.get_index_status());
    std::printf("index: %s files, %s symbols\n\n", status["files_indexed"].dump().c_str(),
                status["symbols_indexed"].dump().c_str());
    std::printf("| %-68s | %9s | %8s | %11s | %12s |\n", "run", "items", "requests", "wall time", "per request");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(70, '-').c_str(), std::string(11, '-').c_str(),
                std::string(10, '-').c_str(), std::string(13, '-').c_str(), std::string(14, '-').c_str());

    auto start = Clock::now();
    const Value all = run_sync(client.search_symbols_all("%", Value{{"kind", kind}}));
    row("MCPClient::search_symbols_all(\"%\", kind=" + kind + "), 100/page", all.size(), pages(all.size(), 100),
        seconds_since(start));

    start = Clock::now();
    const Value files = run_sync(client.list_files_all(Value{{"include_stats", true}}));
    row("MCPClient::list_files_all(include_stats=true), 200/page", files.size(), pages(files.size(), 200),
        seconds_since(start));

    for (const std::string mode : {"mcp", "cli"}) {
        if (mode == "cli" && skip_cli) continue;
        norvane::codmap::CodmapDiscovery discovery(project, 120, mode);
        start = Clock::now();
        const Value found = discovery.search_symbols("%", kind);
        const double took = seconds_since(start);
        if (found["success"] != true) {
            std::cerr << mode << " search failed: " << found["error"] << "\n";
            return 1;
        }
        const auto fetched = found["data"]["fetched_count"].get<std::size_t>();
        row("CodmapDiscovery(" + mode + ").search_symbols(\"%\", " + kind + "), 500/page, capped", fetched,
            pages(fetched, norvane::codmap::DEFAULT_LIMIT), took);
    }
    std::printf("\n| %-68s | %9s | %11s | %11s | %11s |\n", "one daemon request (a connection each)", "requests",
                "mean", "p50", "p99");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(70, '-').c_str(), std::string(11, '-').c_str(),
                std::string(13, '-').c_str(), std::string(13, '-').c_str(), std::string(13, '-').c_str());
    latency("index_status", requests, [&](int) { run_sync(client.get_index_status()); });
    const auto total = static_cast<int>(all.size());
    latency("search_symbols page of 100 (" + kind + ", offsets spread)", requests, [&](int i) {
        const int offset = total > 100 ? (i * 7919 * 100) % (total - 100) : 0;
        run_sync(client.call_tool("search_symbols",
                                  Value{{"query", "%"}, {"kind", kind}, {"limit", 100}, {"offset", offset}}));
    });
    return 0;
}
