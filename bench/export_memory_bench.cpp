// Memory of exports running side by side under the exports' memory budget (512 MiB, as the shared
// albums' exports have it): four threads, as four callers would, each export every JPEG of a
// folder with one set of options, and the same again with no budget. The anchor is the resident
// memory before each round (idle, after giving freed memory back); the figure the highest
// resident memory sampled while the round runs; also the most the budget had handed out at once.
// Goal: peak - idle < 512 MiB in every round with the budget. bench/export_bounds.sh runs it on
// its 96-megapixel photos; the LAN callers there cannot run two exports at once on this machine.
// The WebP rounds encode losslessly (quality 100), whose encoder holds the most per pixel. With
// ROUND, only the rounds whose label holds it run.
//   export_memory_bench FOLDER [ROUND]
#include "image_ops/init.h"
#include "utils/export.h"

#include <fmt/core.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tesvani::utils::export_;

constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::uint64_t BUDGET = 512 * MIB;

double rss_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
    }
    return 0;
}

struct Round {
    const char* label;
    ExportOption option;
    bool budget;
};

ExportOption option_of(std::uint32_t width, std::uint32_t height, ExportMode mode, const char* format) {
    ExportOption option;
    if (width != 0) option.size = ExportSize{width, height};
    option.mode = mode;
    option.format = format;
    return option;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fmt::print(stderr, "usage: export_memory_bench FOLDER [ROUND]\n");
        return 2;
    }
    if (!tesvani::image_ops::init()) return 1;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(argv[1])) {
        if (entry.path().extension() == ".jpg") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    const fs::path out = fs::path(argv[1]) / "archives";
    const Round rounds[] = {
        {"originals", ExportOption{}, true},
        {"8000x8000 JPEG", option_of(8000, 8000, ExportMode::Fill, "jpeg"), true},
        {"8000x8000 JPEG, no budget", option_of(8000, 8000, ExportMode::Fill, "jpeg"), false},
        {"4800x4800 PNG", option_of(4800, 4800, ExportMode::Fill, "png"), true},
        {"4800x4800 PNG, no budget", option_of(4800, 4800, ExportMode::Fill, "png"), false},
        {"2000x1500 PNG", option_of(2000, 1500, ExportMode::Contain, "png"), true},
        {"3000x3000 WebP", option_of(3000, 3000, ExportMode::Fill, "webp"), true},
        {"3000x3000 WebP, no budget", option_of(3000, 3000, ExportMode::Fill, "webp"), false},
    };
    const std::string only = argc == 3 ? argv[2] : "";
    constexpr int callers = 4;
    fmt::print("{} photos, {} callers at once, budget {} MiB\n", files.size(), callers, BUDGET / MIB);
    fmt::print("{:<28} {:>10} {:>10} {:>10} {:>7} {:>12} {:>8}  {}\n", "round", "idle (MiB)", "peak (MiB)",
               "peak-idle", "x idle", "budget peak", "seconds", "goal < 512 MiB");
    for (const auto& round : rounds) {
        if (std::string(round.label).find(only) == std::string::npos) continue;
        MemoryBudget memory(BUDGET);
        malloc_trim(0);
        const double idle = rss_mib();
        std::atomic<bool> done{false};
        double peak = idle;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, rss_mib());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int caller = 0; caller < callers; ++caller) {
            threads.emplace_back([&, caller] {
                auto archive = copy_files_to_zip(files, fmt::format("c{}", caller), out, round.option,
                                                 round.budget ? &memory : nullptr);
                if (!archive) {
                    fmt::print(stderr, "{}: {}\n", round.label, archive.error().describe());
                    ++failed;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
        sampler.join();
        std::error_code ignored;
        fs::remove_all(out, ignored);
        const double above = peak - idle;
        fmt::print("{:<28} {:>10.0f} {:>10.0f} {:>10.0f} {:>7.2f} {:>12} {:>8.1f}  {}{}\n", round.label, idle, peak,
                   above, peak / idle, round.budget ? fmt::format("{:.0f}", double(memory.peak()) / MIB) : "-",
                   seconds, above < double(BUDGET / MIB) ? "met" : "missed",
                   failed ? fmt::format(" ({} failed)", failed.load()) : "");
    }
    return 0;
}
