// Text recognition over rendered pages (or the pages of TESVANI_BENCH_OCR_PAGES) next to the
// tesseract command on the same files, one process over the page list, limited to two threads
// like our two intra-op threads.
#include "image_ops/init.h"
#include "image_ops/open.h"
#include "nn/inference/runtime.h"
#include "nn/ocr/ocr.h"
#include "support/text_pages.h"
#include "utils/cmd.h"
#include "utils/env.h"

#include "run.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tesvani;

struct Page {
    std::string name;
    fs::path file;
    image_ops::Image image;
    std::string expected;
    size_t lines = 0;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The pages of the folder given in TESVANI_BENCH_OCR_PAGES (NAME.png or NAME.jpg with NAME.txt),
// else the rendered test pages written as PNG files into a temporary folder.
const std::vector<Page>& pages() {
    static const std::vector<Page> list = [] {
        std::vector<Page> out;
        const std::string folder = utils::env::get_or("TESVANI_BENCH_OCR_PAGES", "");
        if (!folder.empty()) {
            if (!image_ops::init()) std::abort();
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(folder)) {
                const auto ext = entry.path().extension();
                if (ext == ".png" || ext == ".jpg") files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                auto image = image_ops::image_open(file);
                if (!image) {
                    std::fprintf(stderr, "%s: %s\n", file.c_str(),
                                 image.error().describe().c_str());
                    continue;
                }
                fs::path expected = file;
                expected.replace_extension(".txt");
                const std::string text = read_text(expected);
                out.push_back(
                    {file.stem().string(), file, std::move(*image), text, test::line_count(text)});
            }
            return out;
        }
        const fs::path dir = fs::temp_directory_path() / "tesvani-bench-ocr";
        fs::create_directories(dir);
        for (auto& page : test::standard_pages()) {
            const fs::path file = dir / (page.name + ".png");
            if (!test::write_png(page.image, file)) std::abort();
            out.push_back({page.name, file, std::move(page.image), page.text, page.lines});
        }
        return out;
    }();
    return list;
}

size_t total_lines() {
    size_t lines = 0;
    for (const auto& page : pages()) lines += page.lines;
    return lines;
}

// Lines per second of each side, for the ratio printed after the run.
std::optional<double> tesvani_rate;
std::optional<double> tesseract_rate;

const nn::ocr::OCR& engine() {
    static const nn::ocr::OCR ocr = [] {
        auto api = nn::inference::runtime::load(TESVANI_BENCH_ORT_LIBRARY);
        if (!api) {
            std::fprintf(stderr, "%s\n", api.error().describe().c_str());
            std::abort();
        }
        return nn::ocr::OCR::create();
    }();
    return ocr;
}

void BM_Tesvani(benchmark::State& state) {
    const auto& ocr = engine();
    // What was read, written once before timing (NAME.out.txt beside a page of a given folder).
    double accuracy = 0.0;
    for (const auto& page : pages()) {
        auto text = ocr.inference(page.image);
        if (!text) {
            state.SkipWithError(text.error().describe().c_str());
            return;
        }
        if (page.file.parent_path() != fs::temp_directory_path() / "tesvani-bench-ocr") {
            fs::path out = page.file;
            out.replace_extension(".out.txt");
            write_text(out, *text);
        }
        accuracy += test::char_accuracy(page.expected, *text);
    }
    nn::ocr::RunTimes times;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& page : pages())
            benchmark::DoNotOptimize(ocr.inference(page.image, &times));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double lines = double(total_lines() * state.iterations());
    tesvani_rate = lines / seconds;
    state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    state.counters["char_accuracy"] = accuracy / double(pages().size());
    state.counters["own_work_share"] = 1.0 - times.session_seconds / seconds;
}
BENCHMARK(BM_Tesvani)
    ->Name("ocr/tesvani")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

void BM_Tesseract(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "tesvani-bench-ocr-tesseract";
    fs::create_directories(dir);
    std::string list;
    for (const auto& page : pages()) list += page.file.string() + "\n";
    write_text(dir / "pages.txt", list);
    const std::vector<std::string> arguments = {
        "OMP_THREAD_LIMIT=2",   "tesseract", (dir / "pages.txt").string(),
        (dir / "out").string(), "-l",        "chi_sim+eng"};
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto status = utils::cmd::execute_command_hidden("env", arguments, std::nullopt);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!status || *status != 0) {
            state.SkipWithError("tesseract failed");
            return;
        }
    }
    // One text per page, pages separated by form feeds.
    const std::string all = read_text(dir / "out.txt");
    double accuracy = 0.0;
    size_t start = 0;
    for (const auto& page : pages()) {
        const size_t end = std::min(all.find('\f', start), all.size());
        accuracy +=
            test::char_accuracy(page.expected, std::string_view(all).substr(start, end - start));
        start = std::min(end + 1, all.size());
    }
    const double lines = double(total_lines() * state.iterations());
    tesseract_rate = lines / seconds;
    state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    state.counters["char_accuracy"] = accuracy / double(pages().size());
}
BENCHMARK(BM_Tesseract)
    ->Name("ocr/tesseract")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
    if (int status = tesvani::bench::run_benchmarks(argc, argv); status != 0) return status;
    if (tesvani_rate && tesseract_rate) {
        std::printf("lines/s: tesvani %.2f, tesseract %.2f, ratio %.2f (goal >= 1.0)\n",
                    *tesvani_rate, *tesseract_rate, *tesvani_rate / *tesseract_rate);
    }
    return 0;
}
