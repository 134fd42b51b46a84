// Runs the repository scans and the index census on one project, printing each result map and
// the analysis files written. Used by `make demo`.
//
//   scan-tour <project> <analysis-dir> <mode> [census]

#include "norvane/codmap/codmap_scans.hpp"
#include "norvane/codmap/command_aids.hpp"
#include "norvane/codmap/index_census.hpp"
#include "norvane/support/async.hpp"
#include "norvane/support/console.hpp"
#include "norvane/support/json_write.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace norvane;

namespace {

// Prints one result under a "-- title" header, in the compact form dump_wire gives.
void show(const std::string& title, const Value& result) {
    std::cout << "\n-- " << title << "\n" << support::dump_wire(result) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // With fewer than three arguments it prints the usage to standard error and exits with status
    // 2, before anything is validated or scanned.
    if (argc < 4) {
        std::cerr << "usage: scan-tour <project> <analysis-dir> <mode> [census]\n";
        return 2;
    }
    // The console writes to standard error, so the validation messages stay apart from the results
    // on standard output.
    const support::Console console(std::cerr);
    const fs::path project = codmap::validate_project_path(argv[1], &console);
    const fs::path data_dir =
        codmap::resolve_output_dir(std::string(argv[2]), std::nullopt, "analysis", false, &console);
    const codmap::CodmapMode mode = codmap::validate_codmap_mode(argv[3], &console);

    // The seven scans run in this order, each on the same project, analysis folder and mode; the
    // folder's files are listed after the last one.
    show("codmap_scan", codmap::codmap_scan(project, data_dir, mode));
    show("category_scan", codmap::category_scan(project, data_dir, mode));
    show("category_patterns_scan", codmap::category_patterns_scan(project, data_dir, mode));
    // The deep dive is given one fixed path inside the project, and no value for its fourth
    // argument.
    show("deep_dive_scan",
         codmap::deep_dive_scan(project, data_dir, std::vector<std::string>{"services/core/order_service.py"},
                                std::nullopt, mode));
    show("config_scan", codmap::config_scan(project, data_dir, mode));
    show("run_test_scan", codmap::run_test_scan(project, data_dir, mode));
    show("quality_scan", codmap::quality_scan(project, data_dir, mode));

    std::vector<std::string> written;
    // Only the names of the folder's direct entries are kept, and they are sorted so the listing
    // does not follow directory iteration order.
    for (const auto& entry : fs::directory_iterator(data_dir)) written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    std::cout << "\n-- analysis files in " << data_dir.string() << "\n";
    for (const auto& name : written) std::cout << "   " << name << "\n";

    // The census runs only when the fourth argument is exactly "census"; run_sync waits for
    // enumerate_index, and the result is printed with dump_analysis, not dump_wire.
    if (argc > 4 && std::string(argv[4]) == "census") {
        const Value census = support::run_sync(codmap::enumerate_index(project));
        std::cout << "\n-- enumerate_index\n" << support::dump_analysis(census) << "\n";
    }
    return 0;
}
