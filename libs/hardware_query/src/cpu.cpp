/*
 * Builds the processor record from text files under /proc and /sys, read through SystemAccess so
 * that another root can stand in for the machine. query() first lists the processors and fails if
 * there are none; after that, a missing or malformed figure becomes a fallback, a zero or an empty
 * value. The helpers read /proc/cpuinfo anew on each call, so values that change, such as clock
 * rates, can differ between the steps of one query. trim() and parse_u32() do the shared text
 * parsing, and trim() is also used by the accelerator detection.
 */
#include "hardware_query/cpu.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace tesvani::hardware_query::cpu {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> cpuinfo_lines(const SystemAccess& system) {
    auto text = system.read("/proc/cpuinfo");
    if (!text) return {};
    return output_lines(*text);
}

// The value of a taken line: after its first ":" up to the next ":" or the end, trimmed.
std::optional<std::string> line_value(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const size_t next = line.find(':', colon + 1);
    return std::string(trim(std::string_view(line).substr(
        colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1)));
}

// Keys match as prefixes, so "model" would also take the "model name" line, whose value is no
// number; that one case is excluded.
bool takes(const std::string& line, std::string_view key) {
    if (line.rfind(key, 0) != 0) return false;
    return !(key == "model" && line.rfind("model name", 0) == 0);
}

// The first taken line with a ":" decides.
std::optional<std::string> first_value(const SystemAccess& system, std::string_view key) {
    for (const auto& line : cpuinfo_lines(system)) {
        if (!takes(line, key)) continue;
        if (auto value = line_value(line)) return value;
    }
    return std::nullopt;
}

// The first value decides even if it is not a number: the result is then nothing, and later
// processors are not tried.
std::optional<uint32_t> first_number(const SystemAccess& system, std::string_view key) {
    auto value = first_value(system, key);
    if (!value) return std::nullopt;
    return parse_u32(*value);
}

// Converting a double outside the range of uint32_t is undefined, so values are clamped first. The
// negated comparison also sends NaN to 0. The fraction is cut, not rounded: 3399.9 gives 3399.
uint32_t truncate_u32(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 4294967295u;
    return uint32_t(value);
}

// The size file holds text such as "32K", which becomes 32. A missing file or other text, such as
// "8M", gives the fallback.
uint32_t cache_kb(const SystemAccess& system, int index, uint32_t fallback) {
    auto text = system.read("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
    if (!text) return fallback;
    std::string_view value = trim(*text);
    while (!value.empty() && value.back() == 'K') value.remove_suffix(1);
    return parse_u32(value).value_or(fallback);
}

struct Processor {
    std::string brand;
    std::optional<double> mhz;
};

// A "processor" line opens a new entry and the lines after it fill that entry. Model or clock
// lines before the first one are ignored, because there is no entry to hold them.
std::vector<Processor> processors(const SystemAccess& system) {
    std::vector<Processor> list;
    for (const auto& line : cpuinfo_lines(system)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key(trim(std::string_view(line).substr(0, colon)));
        const std::string value(trim(std::string_view(line).substr(colon + 1)));
        if (key == "processor") {
            list.emplace_back();
        } else if (!list.empty() && key == "model name") {
            list.back().brand = value;
        } else if (!list.empty() && key == "cpu MHz") {
            double mhz = 0;
            // A number at the start of the value is enough here; text after it is ignored.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mhz);
            if (ec == std::errc()) list.back().mhz = mhz;
        }
    }
    return list;
}

// Busy share of each processor since boot, from the "cpuN" lines of /proc/stat.
std::vector<float> read_core_usage(const SystemAccess& system) {
    std::vector<float> usage;
    auto text = system.read("/proc/stat");
    if (!text) return usage;
    for (const auto& line : output_lines(*text)) {
        // The fourth character must be a digit, which skips the "cpu " line with the totals of all
        // processors and keeps "cpu0", "cpu1" and so on.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) {
            continue;
        }
        std::istringstream in(line.substr(line.find(' ')));
        std::vector<unsigned long long> fields;
        for (unsigned long long v; in >> v;) fields.push_back(v);
        unsigned long long total = 0;
        for (auto v : fields) total += v;
        // The fourth and fifth fields are idle time and time waiting for input or output, and both
        // count as not busy. Shorter lines count the absent fields as 0.
        const unsigned long long idle = (fields.size() > 3 ? fields[3] : 0) + (fields.size() > 4 ? fields[4] : 0);
        // Fields 100 0 50 800 50 add up to 1000 with 850 idle, giving 15 percent. The zero check
        // avoids dividing by zero when a line has no counts.
        usage.push_back(total == 0 ? 0.0f : float(double(total - idle) / double(total) * 100.0));
    }
    return usage;
}

}  // namespace

// The result points into the caller's text, which must outlive it; callers that keep the value
// copy it into a string.
std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Accepts one leading "+" and then decimal digits only, so a sign, space or unit makes the result
// nothing. Callers trim first.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a value beyond 32 bits as an error, so "4294967296" gives nothing rather
    // than wrapping to 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Looks for the words in the lower-cased brand in table order, so the first row wins if several
// occur. Without a match the brand is kept in its original case as the text of Other.
CPUVendor CPUInfo::detect_vendor(const std::string& brand) {
    std::string lower = brand;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::pair<const char*, CPUVendorKind> words[] = {
        {"intel", CPUVendorKind::Intel}, {"amd", CPUVendorKind::AMD},
        {"arm", CPUVendorKind::ARM}, {"apple", CPUVendorKind::Apple}};
    for (const auto& [word, kind] : words) {
        if (lower.find(word) != std::string::npos) return {kind, {}};
    }
    return {CPUVendorKind::Other, brand};
}

std::vector<CPUFeature> CPUInfo::detect_features(const SystemAccess& system) {
    static const std::pair<std::string_view, CPUFeature> table[] = {
        {"avx", CPUFeature::AVX},       {"avx2", CPUFeature::AVX2},     {"avx512f", CPUFeature::AVX512F},
        {"sse", CPUFeature::SSE},       {"sse2", CPUFeature::SSE2},     {"sse3", CPUFeature::SSE3},
        {"sse4_1", CPUFeature::SSE4_1}, {"sse4_2", CPUFeature::SSE4_2}, {"fma", CPUFeature::FMA},
        {"aes", CPUFeature::AES},       {"sha_ni", CPUFeature::SHA},    {"bmi1", CPUFeature::BMI1},
        {"bmi2", CPUFeature::BMI2},     {"rdrand", CPUFeature::RDRAND}, {"rdseed", CPUFeature::RDSEED},
        {"popcnt", CPUFeature::POPCNT}, {"lzcnt", CPUFeature::LZCNT},
    };
    std::vector<CPUFeature> features;
    for (const auto& line : cpuinfo_lines(system)) {
        if (line.rfind("flags", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 1));
        for (std::string word; words >> word;) {
            for (const auto& [flag, feature] : table) {
                // Whole words are compared, so "avx2" does not also count as "avx". Features come
                // out in the order of the flags line, not of the table.
                if (word == flag) features.push_back(feature);
            }
        }
        // The first flags line with a colon stands for all processors; reading on would add the
        // same features again for each one.
        break;
    }
    return features;
}

std::optional<uint32_t> CPUInfo::detect_stepping(const SystemAccess& system) {
    return first_number(system, "stepping");
}
std::optional<uint32_t> CPUInfo::detect_family(const SystemAccess& system) {
    return first_number(system, "cpu family");
}
std::optional<uint32_t> CPUInfo::detect_model(const SystemAccess& system) {
    return first_number(system, "model");
}
std::optional<std::string> CPUInfo::detect_microcode(const SystemAccess& system) {
    return first_value(system, "microcode");
}

// Each file in the folder is named after one weakness and holds its status. Entries look like
// "spectre_v2: Vulnerable", in whatever order the folder is listed; a missing folder gives an
// empty list.
std::vector<std::string> CPUInfo::detect_vulnerabilities(const SystemAccess& system) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(system.path("/sys/devices/system/cpu/vulnerabilities"), ec);
    if (ec) return found;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path());
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        const std::string status(trim(text.str()));
        if (status.rfind("Not affected", 0) == 0 || status.rfind("Mitigation", 0) == 0) continue;
        found.push_back(name + ": " + status);
    }
    return found;
}

std::string CPUInfo::detect_architecture() { return "x86_64"; }

error::Result<CPUInfo> CPUInfo::query(const SystemAccess& system) {
    const auto list = processors(system);
    if (list.empty()) {
        return error::HardwareQueryError{error::ErrorKind::SystemInfoUnavailable,
                                         "No CPU information available"};
    }
    CPUInfo info;
    info.brand = list.front().brand;
    info.vendor = detect_vendor(info.brand);
    // Cuts the clock rate off a brand such as "Example CPU @ 3.60GHz", leaving "Example CPU".
    // Without "@", find returns npos and the whole brand is kept.
    info.model_name = std::string(trim(std::string_view(info.brand).substr(0, info.brand.find('@'))));
    std::set<uint32_t> core_ids;
    for (const auto& line : cpuinfo_lines(system)) {
        if (line.rfind("core id", 0) != 0) continue;
        if (auto value = line_value(line)) {
            if (auto id = parse_u32(*value)) core_ids.insert(*id);
        }
    }
    // Threads of one core repeat its id, so ids 0, 0, 1, 1 count as two cores. Without any id,
    // half the usable processors is taken, and available_parallelism must then be set.
    info.physical_cores = core_ids.empty() ? system.available_parallelism() / 2 : uint32_t(core_ids.size());
    info.logical_cores = uint32_t(list.size());
    if (auto current = system.read("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
        // The file gives kHz, so 2400000 becomes 2400. Once it can be read it decides alone: text
        // that is no number gives 0, without turning to /proc/cpuinfo.
        info.base_frequency_mhz = parse_u32(trim(*current)).value_or(0) / 1000;
    } else {
        info.base_frequency_mhz = truncate_u32(list.front().mhz.value_or(0));
    }
    // Stays in force only if neither a "cpu MHz" line nor scaling_max_freq below yields a number.
    info.max_frequency_mhz = 3000;
    bool from_cpuinfo = false;
    for (const auto& line : cpuinfo_lines(system)) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        auto value = line_value(line);
        if (!value) continue;
        float mhz = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), mhz);
        // The whole value must be a number here; otherwise the next "cpu MHz" line is tried.
        if (ec != std::errc() || end != value->data() + value->size()) continue;
        info.max_frequency_mhz = truncate_u32(double(mhz));
        from_cpuinfo = true;
        break;
    }
    if (!from_cpuinfo) {
        if (auto max = system.read("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq")) {
            if (auto khz = parse_u32(trim(*max))) info.max_frequency_mhz = *khz / 1000;
        }
    }
    info.l1_cache_kb = cache_kb(system, 0, 32);
    info.l2_cache_kb = cache_kb(system, 1, 256);
    info.l3_cache_kb = cache_kb(system, 2, 8192);
    info.features = detect_features(system);
    info.architecture = detect_architecture();
    info.core_usage = read_core_usage(system);
    info.stepping = detect_stepping(system);
    info.family = detect_family(system);
    info.model_number = detect_model(system);
    info.microcode = detect_microcode(system);
    info.vulnerabilities = detect_vulnerabilities(system);
    return info;
}

}  // namespace tesvani::hardware_query::cpu
