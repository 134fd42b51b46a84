// libFuzzer target of the configuration loader: any file content gives a configuration (the
// defaults and one warning line for a malformed file), whose settings read, print and write.

#include "norvane/support/json_write.hpp"
#include "norvane/support/value.hpp"
#include "norvane/workflow/config.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path& config_file() {
    static const fs::path path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
               ("norvane-config-fuzz-" + std::to_string(::getpid()) + ".json");
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The warning lines of malformed files would drown the fuzzer's own output.
    static std::ostringstream warnings;
    std::cerr.rdbuf(warnings.rdbuf());
    std::atexit([] { std::filesystem::remove(config_file()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const norvane::workflow::Config config(config_file());
    const norvane::Value settings = config.to_dict();
    (void)norvane::support::dump_analysis(settings);
    (void)norvane::support::text_form(config.get("workflows.max_iterations"));
    (void)config.max_iterations();
    return 0;
}
