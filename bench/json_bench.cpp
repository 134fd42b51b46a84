// The JSON reader and the two writers on whole files (see bench/README.md, "JSON reader and
// writers"). bench/json_run times Python's json module (bench/json_bench.py) on the same files in
// the same run.
//
//   json_bench deep-dive <file> [entries]   writes stored deep-dive data of `entries` (100000) file
//                                            analyses in the analysis-file layout
//   json_bench time <file> [repeats]         best of `repeats` (3) runs of parse_json, dump_analysis
//                                            and dump_wire on the file, one line each
//   json_bench peak <file>                   reads and parses the file once, in a fresh process
//                                            (memory never used before); prints the time of that
//                                            parse and the peak resident memory of the process
//
// Figures: "<operation> <bytes> <seconds>" and "peak_rss_mb <MB>", for bench/json_run to compare.

#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using norvane::Value;
using Clock = std::chrono::steady_clock;

std::string numbered(std::string_view prefix, std::size_t number, std::string_view suffix = "") {
    std::string text(prefix);
    text += std::to_string(number);
    text += suffix;
    return text;
}

// The stored deep-dive data of bench/analysis_bench.cpp (deep_dive_data(n).stored): n file
// analyses in one object, keys "src/m0.py" .. "src/m<n-1>.py".
Value deep_dive_data(std::size_t n) {
    Value section = Value::object();
    auto& members = section.get_ref<Value::object_t&>();
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string path = numbered("src/m", i, ".py");
        Value analysis = {{"path", path},
                          {"symbols", Value::array({Value{{"name", numbered("M", i)}, {"line", i % 500}}})},
                          {"tests", {{"tests", Value::array({numbered("tests/test_m", i, ".py")})}}}};
        members.emplace_back(std::move(path), std::move(analysis));
    }
    return {{"files", std::move(section)}, {"symbols", Value::object()}};
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "json_bench: cannot read " << path << "\n";
        std::exit(2);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

template <class Operation>
double best_seconds(int repeats, Operation operation) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        operation();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

int usage() {
    std::cerr << "usage: json_bench deep-dive <file> [entries] | time <file> [repeats] | peak <file>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    if (command == "deep-dive") {
        const std::size_t n = argc > 3 ? std::stoul(argv[3]) : 100000;
        std::ofstream(argv[2], std::ios::binary) << norvane::support::dump_analysis(deep_dive_data(n));
        return 0;
    }
    if (command == "peak") {
        const std::string text = read_file(argv[2]);
        const auto start = Clock::now();
        const Value document = norvane::support::parse_json(text);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("first_parse %zu %.6f\n", text.size(), seconds);
        std::printf("peak_rss_mb %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
        return document.is_discarded() ? 1 : 0;
    }
    if (command == "time") {
        const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
        const std::string text = read_file(argv[2]);
        // Best of `repeats` parses; each previous document is freed outside the timed part.
        Value document;
        double parse = 1e300;
        for (int i = 0; i < repeats; ++i) {
            document = Value();
            const auto start = Clock::now();
            document = norvane::support::parse_json(text);
            parse = std::min(parse, std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::size_t analysis_size = 0;
        const double analysis =
            best_seconds(repeats, [&] { analysis_size = norvane::support::dump_analysis(document).size(); });
        std::size_t wire_size = 0;
        const double wire = best_seconds(repeats, [&] { wire_size = norvane::support::dump_wire(document).size(); });
        std::printf("parse_json %zu %.6f\n", text.size(), parse);
        std::printf("dump_analysis %zu %.6f\n", analysis_size, analysis);
        std::printf("dump_wire %zu %.6f\n", wire_size, wire);
        return 0;
    }
    return usage();
}
