// Feature state updates as runs make them (see bench/README.md, "State updates beside a reference
// build"): each run takes a fresh FeatureStateManager on the feature folder and records one stage
// twice, in progress and then completed, as a `norvex` run does; the runs go round the stages of
// three commands, so the document changes from update to update as it does in real use. One full
// round of the stages is made first and not timed: the timed updates then all see a document of
// its final size.
//
// usage: state_bench <feature-folder> [--updates N]   (N: 100, even)
//
// Figures, one "<name> <value>" line each, per timed update: cpu_us (user + system, getrusage),
// user_us, sys_us, wall_us, minflt (minor page faults), brk_growths (moves of the program break
// upwards, seen at each allocation and release through operator new), allocations and alloc_kib
// (through operator new). It calls nothing but FeatureStateManager(folder) and
// update_prompt(command, stage, status), so it builds against earlier trees too (bench/state_run).

#include "norvane/workflow/state.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <new>
#include <string_view>

namespace {

std::size_t allocations = 0;
std::size_t allocated_bytes = 0;
std::size_t break_growths = 0;
void* last_break = nullptr;

// Counts the times the program break has moved up since the last look (sbrk(0) makes no system
// call): the allocator grew the heap for an allocation, or trimmed it at a release and grew it
// again.
void look_at_break() {
    void* const now = sbrk(0);
    if (now > last_break && last_break != nullptr) ++break_growths;
    last_break = now;
}

void* counted_allocation(std::size_t size) {
    ++allocations;
    allocated_bytes += size;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    look_at_break();
    return block;
}

void release(void* block) noexcept {
    std::free(block);
    look_at_break();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace {

using Clock = std::chrono::steady_clock;

struct Stage {
    std::string_view command;
    std::string_view id;
};

// The stages of three feature commands, as their workflows name them.
constexpr Stage STAGES[] = {
    {"plan", "01-initialization"},    {"plan", "02-setup"},      {"plan", "03-research"},    {"plan", "04-design"},
    {"tasks", "01-initialization"},   {"tasks", "02-setup"},     {"tasks", "03-generate"},   {"tasks", "04-complete"},
    {"clarify", "01-initialization"}, {"clarify", "02-analyze"}, {"clarify", "03-complete"},
};
constexpr std::size_t STAGE_COUNT = std::size(STAGES);

// Makes `runs` runs, going round the stages from the first: two updates each.
void run(const std::filesystem::path& folder, std::size_t runs) {
    for (std::size_t i = 0; i < runs; ++i) {
        const Stage& stage = STAGES[i % STAGE_COUNT];
        const norvane::workflow::FeatureStateManager manager(folder);
        manager.update_prompt(stage.command, stage.id, "in_progress");
        manager.update_prompt(stage.command, stage.id, "completed");
    }
}

double microseconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

int usage() {
    std::fprintf(stderr, "usage: state_bench <feature-folder> [--updates N]   (N even, at least 2)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--updates") == 0)) return usage();
    const long updates = argc == 4 ? std::atol(argv[3]) : 100;
    if (updates < 2 || updates % 2 != 0) return usage();
    const std::filesystem::path folder = argv[1];
    const auto runs = static_cast<std::size_t>(updates / 2);

    try {
        run(folder, STAGE_COUNT);

        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const std::size_t allocations_before = allocations;
        const std::size_t bytes_before = allocated_bytes;
        const std::size_t growths_before = break_growths;
        const auto start = Clock::now();
        run(folder, runs);
        const auto wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);

        const double n = static_cast<double>(updates);
        const double user = (microseconds(after.ru_utime) - microseconds(before.ru_utime)) / n;
        const double sys = (microseconds(after.ru_stime) - microseconds(before.ru_stime)) / n;
        std::printf("updates %ld\n", updates);
        std::printf("cpu_us %.2f\nuser_us %.2f\nsys_us %.2f\nwall_us %.2f\n", user + sys, user, sys, wall / n);
        std::printf("minflt %.2f\n", static_cast<double>(after.ru_minflt - before.ru_minflt) / n);
        std::printf("brk_growths %.2f\n", static_cast<double>(break_growths - growths_before) / n);
        std::printf("allocations %.2f\n", static_cast<double>(allocations - allocations_before) / n);
        std::printf("alloc_kib %.2f\n", static_cast<double>(allocated_bytes - bytes_before) / 1024.0 / n);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "state_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
