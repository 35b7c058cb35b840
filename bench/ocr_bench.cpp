// Text recognition next to the tesseract command on the same files, one process over each page
// list, both held to the same two cores (this process's affinity, which tesseract inherits) and
// tesseract to two threads like our two intra-op threads, both warm and both cold. Three sets: the rendered pages (or
// the pages of TESVANI_BENCH_OCR_PAGES), the sign turned from -10 to +10 degrees in every way
// of taking it, and photos without text (lines invented per photo).
#include "entry/shutdown.h"
#include "image_ops/init.h"
#include "image_ops/open.h"
#include "nn/inference/runtime.h"
#include "nn/ocr/ocr.h"
#include "support/text_pages.h"
#include "utils/cmd.h"
#include "utils/env.h"


#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

struct PageSet {
    std::string name;
    std::vector<Page> pages;
    //! Pages of a given folder get what was read written beside them.
    bool write_out = false;
    //! Photos without text: judged by the lines read, not by accuracy.
    bool textless = false;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Lines with anything but whitespace on them.
size_t text_lines(std::string_view text) {
    size_t lines = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const auto line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r\f") != std::string_view::npos) ++lines;
        start = end + 1;
    }
    return lines;
}

// Rendered pages written as PNG files into a temporary folder of the set.
PageSet rendered(const std::string& name, std::vector<test::TextPage> source) {
    PageSet set{name, {}, false, false};
    const fs::path dir = fs::temp_directory_path() / ("tesvani-bench-ocr-" + name);
    fs::create_directories(dir);
    for (auto& page : source) {
        std::string stem = page.name;
        std::replace_if(stem.begin(), stem.end(), [](char c) { return !std::isalnum(uint8_t(c)) && c != '-'; }, '_');
        const fs::path file = dir / (stem + ".png");
        if (!test::write_png(page.image, file)) std::abort();
        set.pages.push_back({page.name, file, std::move(page.image), page.text, page.lines});
    }
    return set;
}

// The pages of TESVANI_BENCH_OCR_PAGES (NAME.png or NAME.jpg with NAME.txt), else the rendered
// test pages.
PageSet standard_set() {
    if (!image_ops::init()) std::abort();
    const std::string folder = utils::env::get_or("TESVANI_BENCH_OCR_PAGES", "");
    if (folder.empty()) return rendered("pages", test::standard_pages());
    PageSet set{"pages", {}, true, false};
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto ext = entry.path().extension();
        if (ext == ".png" || ext == ".jpg") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto image = image_ops::image_open(file);
        if (!image) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), image.error().describe().c_str());
            continue;
        }
        fs::path expected = file;
        expected.replace_extension(".txt");
        const std::string text = read_text(expected);
        set.pages.push_back(
            {file.stem().string(), file, std::move(*image), text, test::line_count(text)});
    }
    return set;
}

// The sign at every degree from -10 to +10, in colour and grey, clean and with noise and JPEG.
PageSet turned_set() {
    std::vector<test::TextPage> pages;
    for (int angle = -10; angle <= 10; ++angle) {
        for (const bool colour : {true, false}) {
            for (const bool rough : {false, true}) {
                pages.push_back(test::sign_page({double(angle), colour, rough, rough}));
            }
        }
    }
    return rendered("turned", std::move(pages));
}

// A smooth two-way colour gradient and four flat colour blocks: pictures with edges but no text.
image_ops::Image plain_picture(uint32_t width, uint32_t height, bool blocks) {
    image_ops::Image image{width, height, image_ops::PixelLayout::Rgb8, {}};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const bool right = x * 2 >= width;
            const bool low = y * 2 >= height;
            const uint8_t rgb[3] = {
                uint8_t(blocks ? (right && !low ? 0 : 230) : x * 255 / width),
                uint8_t(blocks ? (right != low ? 200 : 30) : y * 255 / height),
                uint8_t(blocks ? (low ? 220 : 40) : 128)};
            image.data.insert(image.data.end(), rgb, rgb + 3);
        }
    }
    return image;
}

// The scikit-image photos and plain pictures: no line is there to read.
PageSet photo_set() {
    PageSet set = rendered("photos", {});
    set.textless = true;
    if (!image_ops::init()) std::abort();
    for (const char* name : {"astronaut.png", "camera.png", "coins.png", "chelsea.png", "coffee.png"}) {
        const fs::path file = fs::path(TESVANI_SOURCE_DIR) / "third_party" / "test-photos" / name;
        auto image = image_ops::image_open(file);
        if (!image) std::abort();
        set.pages.push_back({name, file, std::move(*image), "", 0});
    }
    std::vector<test::TextPage> plain;
    plain.push_back(test::blank_page(800, 600));
    plain.push_back({"gradient", plain_picture(640, 480, false), "", 0});
    plain.push_back({"blocks", plain_picture(640, 480, true), "", 0});
    for (auto& page : rendered("photos", std::move(plain)).pages) set.pages.push_back(std::move(page));
    return set;
}

const std::vector<PageSet>& sets() {
    static const std::vector<PageSet> list = [] {
        std::vector<PageSet> out;
        out.push_back(standard_set());
        out.push_back(turned_set());
        out.push_back(photo_set());
        return out;
    }();
    return list;
}

size_t total_lines(const PageSet& set) {
    size_t lines = 0;
    for (const auto& page : set.pages) lines += page.lines;
    return lines;
}

// Per set, lines per second (or photos per second) of each side, warm and cold, for the ratios
// printed after the run.
struct Rates {
    double tesvani_warm = 0, tesvani_cold = 0, tesseract_warm = 0, tesseract_cold = 0;
    double engine_seconds = 0, tesseract_start_seconds = 0;
};
std::map<std::string, Rates> rates;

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

// Accuracy over the pages (or lines invented per photo) of what a side read, as counters.
void judge(benchmark::State& state, const std::string& side, const PageSet& set,
           const std::vector<std::string>& texts) {
    double accuracy = 0.0;
    size_t invented = 0;
    for (size_t i = 0; i < set.pages.size(); ++i) {
        accuracy += test::char_accuracy(set.pages[i].expected, texts[i]);
        invented += text_lines(texts[i]);
    }
    if (set.textless) {
        state.counters[side + "_lines_per_photo"] = double(invented) / double(set.pages.size());
    } else {
        state.counters[side + "_char_accuracy"] = accuracy / double(set.pages.size());
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool run_tesseract(const fs::path& list, const fs::path& out) {
    const std::vector<std::string> arguments = {"OMP_THREAD_LIMIT=2", "tesseract", list.string(),
                                                out.string(),         "-l",        "chi_sim+eng"};
    auto status = utils::cmd::execute_command_hidden("env", arguments, std::nullopt);
    return status && *status == 0;
}

// Our engine and the tesseract command over the same page files, taking turns in every round.
// Warm: our engine built once, each page opened from its file and read; tesseract's time over
// the page list less its time over a list of one blank page (its start and language load).
// Cold: our engine built anew (the models loaded) plus the warm read; the whole command.
void BM_Recognition(benchmark::State& state, const PageSet* set) {
    const auto& ocr = engine();
    const fs::path dir = fs::temp_directory_path() / ("tesvani-bench-ocr-tesseract-" + set->name);
    fs::create_directories(dir);
    std::string list;
    for (const auto& page : set->pages) list += page.file.string() + "\n";
    write_text(dir / "pages.list", list);
    const fs::path blank = dir / "blank.png";
    if (!test::write_png(test::blank_page(64, 64).image, blank)) std::abort();
    // Not NAME.txt: tesseract writes its text there.
    write_text(dir / "blank.list", blank.string() + "\n");

    // What was read, written once before timing (NAME.out.txt beside a page of a given folder).
    std::vector<std::string> texts;
    for (const auto& page : set->pages) {
        auto text = ocr.inference(page.image);
        if (!text) {
            state.SkipWithError(text.error().describe().c_str());
            return;
        }
        if (set->write_out) {
            fs::path out = page.file;
            out.replace_extension(".out.txt");
            write_text(out, *text);
        }
        texts.push_back(std::move(*text));
    }
    nn::ocr::RunTimes times;
    double ours = 0.0, engine_seconds = 0.0, theirs = 0.0, start_only = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            auto fresh = nn::ocr::OCR::create();
            benchmark::DoNotOptimize(fresh);
        }
        engine_seconds += seconds_since(start);
        start = std::chrono::steady_clock::now();
        for (const auto& page : set->pages) {
            auto image = image_ops::image_open(page.file);
            if (!image) {
                state.SkipWithError(image.error().describe().c_str());
                return;
            }
            benchmark::DoNotOptimize(ocr.inference(*image, &times));
        }
        ours += seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!run_tesseract(dir / "blank.list", dir / "blank")) state.SkipWithError("tesseract failed");
        start_only += seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!run_tesseract(dir / "pages.list", dir / "out")) state.SkipWithError("tesseract failed");
        theirs += seconds_since(start);
    }
    // One text per page, pages separated by form feeds.
    const std::string all = read_text(dir / "out.txt");
    std::vector<std::string> theirs_texts;
    size_t from = 0;
    for (size_t i = 0; i < set->pages.size(); ++i) {
        const size_t end = std::min(all.find('\f', from), all.size());
        theirs_texts.push_back(all.substr(from, end - from));
        from = std::min(end + 1, all.size());
    }
    judge(state, "tesvani", *set, texts);
    judge(state, "tesseract", *set, theirs_texts);

    const double rounds = double(state.iterations());
    const double units = double(set->textless ? set->pages.size() : total_lines(*set)) * rounds;
    Rates& r = rates[set->name];
    r.tesvani_warm = units / ours;
    r.tesvani_cold = units / (ours + engine_seconds);
    r.tesseract_warm = units / std::max(theirs - start_only, 1e-9);
    r.tesseract_cold = units / theirs;
    r.engine_seconds = engine_seconds / rounds;
    r.tesseract_start_seconds = start_only / rounds;
    state.counters["warm_ratio"] = r.tesvani_warm / r.tesseract_warm;
    state.counters["cold_ratio"] = r.tesvani_cold / r.tesseract_cold;
    state.counters["own_work_share"] = 1.0 - times.session_seconds / ours;
}

// Cores both engines share.
constexpr int SHARED_CORES = 2;

// Holds this process, and so every thread and command it starts later, to the first
// SHARED_CORES of its allowed processors; returns their list for the report.
std::string hold_to_shared_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "unknown";
    cpu_set_t held;
    CPU_ZERO(&held);
    std::string list;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < SHARED_CORES; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &held);
        list += (taken++ ? "," : "") + std::to_string(cpu);
    }
    if (sched_setaffinity(0, sizeof held, &held) != 0) return "unknown";
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Before any thread starts: the engine's threads and tesseract's run on the same cores.
    const std::string cores = hold_to_shared_cores();
    std::printf("both engines held to processors %s\n", cores.c_str());
    // Pages are opened from their files, a given folder's among them.
    if (!image_ops::init()) return 1;
    for (const auto& set : sets()) {
        benchmark::RegisterBenchmark(("ocr/" + set.name).c_str(), BM_Recognition, &set)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tesvani::entry::shutdown::run();
    for (const auto& set : sets()) {
        const auto found = rates.find(set.name);
        if (found == rates.end()) continue;
        const Rates& r = found->second;
        const char* unit = set.textless ? "photos/s" : "lines/s";
        std::printf("%s %s warm: tesvani %.2f, tesseract %.2f, ratio %.2f (goal >= 1.0)\n", set.name.c_str(), unit,
                    r.tesvani_warm, r.tesseract_warm, r.tesvani_warm / r.tesseract_warm);
        std::printf("%s %s cold: tesvani %.2f (engine built in %.3f s), tesseract %.2f (start %.3f s), ratio %.2f\n",
                    set.name.c_str(), unit, r.tesvani_cold, r.engine_seconds, r.tesseract_cold,
                    r.tesseract_start_seconds, r.tesvani_cold / r.tesseract_cold);
    }
    return 0;
}
