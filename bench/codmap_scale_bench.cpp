// Whole-process scale runs against a project whose daemon is running (see bench/run): the daemon
// client's uncapped listings (one symbol kind, all files), the facade's capped search through the daemon and
// through the command line (one child process per page), and the cost of single daemon requests.
//
// It also reports what CPU the daemon client and the daemon spend on pages of symbols: the
// client's own CPU time over the whole listing, the daemon's (from /proc, with its pid from its pid
// file) per page, and, as the yardstick for the daemon, the CPU of writing one page's payload
// once with the wire writer. Of the client's CPU, it shows the JSON reader's share: reading one
// page's reply and its payload text, in process, on a reply taken from the daemon.
//
// usage: codmap_scale_bench <project> [--kind K] [--requests N] [--skip-cli]

#include "norvane/codmap/codmap_discovery.hpp"
#include "norvane/codmap/mcp_wire.hpp"
#include "norvane/codmap/protocol.hpp"
#include "norvane/support/async.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using norvane::Value;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs of the uncapped listing; CPU figures come from the cheapest.
constexpr int LISTING_RUNS = 3;

// CPU time of this process, in seconds.
double own_cpu() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of process `pid` (the daemon: one thread) so far, in seconds, from the scheduler's
// nanosecond count; negative when unknown.
double process_cpu(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = -1e9;
    if (pid > 0) in >> nanoseconds;
    return nanoseconds / 1e9;
}

// The daemon's pid from the pid file beside its socket; 0 when unknown.
long daemon_pid(const std::string& socket_path) {
    std::ifstream in(socket_path.substr(0, socket_path.size() - std::string(".sock").size()) + ".pid");
    long pid = 0;
    in >> pid;
    return pid;
}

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

    const long daemon = daemon_pid(client.socket_path());
    // The listing LISTING_RUNS times; the CPU figures are those of the cheapest run, the least
    // disturbed by the rest of the machine.
    auto start = Clock::now();
    double cpu_start = 0;
    double client_cpu = 0;
    double listing_daemon_cpu = 0;
    double listing_wall = 0;
    Value all;
    for (int run = 0; run < LISTING_RUNS; ++run) {
        start = Clock::now();
        cpu_start = own_cpu();
        const double daemon_start = process_cpu(daemon);
        all = run_sync(client.search_symbols_all("%", Value{{"kind", kind}}));
        const double cpu = own_cpu() - cpu_start;
        if (run == 0 || cpu < client_cpu) {
            client_cpu = cpu;
            listing_daemon_cpu = process_cpu(daemon) - daemon_start;
            listing_wall = seconds_since(start);
        }
    }
    const std::size_t listing_pages = pages(all.size(), 100);
    const auto page_count = static_cast<double>(listing_pages);
    row("MCPClient::search_symbols_all(\"%\", kind=" + kind + "), 100/page", all.size(), listing_pages, listing_wall);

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
    const auto page_arguments = [&](int i) {
        const int offset = total > 100 ? static_cast<int>((i * 7919LL * 100) % (total - 100)) : 0;
        return Value{{"query", "%"}, {"kind", kind}, {"limit", 100}, {"offset", offset}};
    };
    const double daemon_start = process_cpu(daemon);
    latency("search_symbols page of 100 (" + kind + ", offsets spread)", requests,
            [&](int i) { run_sync(client.call_tool("search_symbols", page_arguments(i))); });
    const double page_daemon_cpu = (process_cpu(daemon) - daemon_start) / requests;

    // The yardstick: one page's payload written once with the wire writer.
    const Value payload = run_sync(client.call_tool("search_symbols", page_arguments(requests / 2)));
    std::size_t written = 0;
    const int writes = 20000;
    cpu_start = own_cpu();
    for (int i = 0; i < writes; ++i) written += norvane::support::dump_wire(payload).size();
    const double dump_cpu = (own_cpu() - cpu_start) / writes;

    // The reader's share of the client: one page's reply, as the daemon sends it, read as the
    // client reads it (the reply, then the payload text it carries).
    Value request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}};
    request["params"] = Value{{"name", "search_symbols"}, {"arguments", page_arguments(requests / 2)}};
    asio::io_context io;
    asio::local::stream_protocol::socket raw(io);
    raw.connect(client.socket_path());
    asio::write(raw, asio::buffer(norvane::codmap::pack_frame(norvane::support::dump_wire(request))));
    norvane::codmap::FrameReader frame;
    while (!frame.advance(raw.read_some(frame.room()))) {}
    const std::string reply(frame.body());
    raw.close();
    const int reads = 2000;
    std::size_t items = 0;
    cpu_start = own_cpu();
    for (int i = 0; i < reads; ++i) {
        const Value envelope = norvane::support::parse_json(reply);
        const auto& text = envelope["result"]["content"][0]["text"].get_ref<const std::string&>();
        items += norvane::support::parse_json(text)["symbols"].size();
    }
    const double reader_cpu = (own_cpu() - cpu_start) / reads;

    std::printf("\n| %-68s | %15s |\n", ("CPU (" + kind + ", pages of 100)").c_str(), "");
    std::printf("|%s|%s|\n", std::string(70, '-').c_str(), std::string(17, '-').c_str());
    std::printf("| %-68s | %13.3f s |\n", "client: MCPClient::search_symbols_all, whole listing", client_cpu);
    std::printf("| %-68s | %12.1f us |\n", "client: per page", 1e6 * client_cpu / page_count);
    std::printf("| %-68s | %12.1f us |\n", "client: the JSON reader's share of a page (reply, then payload)",
                1e6 * reader_cpu);
    std::printf("| %-68s | %12.1f us |\n", "client: per page without the reader's share",
                1e6 * (client_cpu / page_count - reader_cpu));
    if (daemon > 0 && listing_daemon_cpu >= 0) {
        std::printf("| %-68s | %12.1f us |\n", "daemon: per page, during the whole listing",
                    1e6 * listing_daemon_cpu / page_count);
        std::printf("| %-68s | %12.1f us |\n", "daemon: per page, offsets spread", 1e6 * page_daemon_cpu);
    } else {
        std::printf("| %-68s | %15s |\n", "daemon: (no pid file beside the socket)", "-");
    }
    std::printf("| %-68s | %12.1f us |\n", "support::dump_wire of one page's payload", 1e6 * dump_cpu);
    if (daemon > 0 && page_daemon_cpu >= 0)
        std::printf("| %-68s | %14.2fx |\n", "daemon per page / dump_wire of its payload", page_daemon_cpu / dump_cpu);
    std::printf("\nclient_cpu_seconds=%.6f\n", client_cpu);
    std::printf("client_reader_cpu_seconds=%.6f\n", reader_cpu * page_count);
    std::fflush(stdout);
    return written > 0 && items > 0 ? 0 : 1;
}
