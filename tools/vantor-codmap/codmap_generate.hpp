#pragma once
// A synthetic index of a chosen size for benchmarks: components, source, configuration and test
// files, symbols of several kinds with PascalCase type names, calls, inheritance, imports (with
// cycles), endpoints, dead code and change history. The same options give the same document.

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace codmap_tool {

struct GenerateOptions {
    std::size_t files = 1000;
    std::size_t symbols = 10000;
    std::size_t components = 0;  // 0: one per 2000 files, between 1 and 50
    std::uint64_t seed = 1;
};

// Writes the index document to `out`. Throws std::invalid_argument when symbols are asked for
// but the files leave no source file to hold them.
void write_synthetic_index(std::ostream& out, const GenerateOptions& options);

}  // namespace codmap_tool
