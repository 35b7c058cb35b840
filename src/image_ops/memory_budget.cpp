/*
 * Bounds the memory of pictures decoded side by side by handing out byte shares from one
 * process-wide counter. A take draws a ticket and sleeps until its number is up and its bytes fit.
 * The Share it returns gives the bytes back on destruction, which wakes the waiters. The budget is
 * worked out at first use from the setting, the cgroup files and the available memory, and one
 * mutex guards all of this state.
 */
#include "image_ops/memory_budget.h"

#include "image_ops/header_size.h"
#include "utils/block_file.h"
#include "utils/env.h"
#include "utils/log.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/sysinfo.h>
#include <unistd.h>

namespace tesvani::image_ops::memory_budget {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_ops::memory_budget";
constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::uint64_t FLOOR = 256 * MIB;

// The whole text has to be digits once trailing newlines and spaces are cut: "512\n" gives 512,
// while "max", "2 GB", empty text and values beyond 64 bits give none.
std::optional<std::uint64_t> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t available_memory() {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("MemAvailable:")) continue;
        std::string_view rest(line);
        rest.remove_prefix(13);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // What is left looks like "16384 kB"; cutting at the space leaves 16384, which times 1024
        // is 16777216 bytes.
        const auto space = rest.find(' ');
        if (auto kib = number(rest.substr(0, space))) return *kib * 1024;
    }
    // Without a MemAvailable line the free memory has to do. It leaves out cache the kernel could
    // reclaim, so it tends to come out lower.
    struct sysinfo info {};
    if (::sysinfo(&info) == 0) return static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
    return 0;
}

// The process's resident size now.
std::uint64_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(in >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A share beside the process's other memory is taken only while the process stays this far
// (in percent) within what it may use.
constexpr std::uint64_t USABLE_PERCENT = 85;

class Budget {
public:
    Share take(std::uint64_t bytes) {
        std::unique_lock hold(mutex_);
        ensure_budget();
        const auto ticket = next_ticket_++;
        // Only the ticket being served may pass, so a small request cannot overtake a large one
        // that came first. With nothing held, even a share above the budget goes through, as it
        // would otherwise wait forever.
        free_.wait(hold, [&] { return ticket == serving_ && (held_ == 0 || fits(bytes)); });
        ++serving_;
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        hold.unlock();
        // The next in line may fit as well.
        free_.notify_all();
        return Share(bytes);
    }

    void give(std::uint64_t bytes) {
        {
            std::lock_guard hold(mutex_);
            // Clamped because the counter is unsigned and would wrap to a huge value below zero.
            held_ -= std::min(held_, bytes);
        }
        // All are woken since just one waiter has the ticket being served; waking a single one
        // could pick another, which would go back to sleep.
        free_.notify_all();
    }

    std::uint64_t budget() {
        std::lock_guard hold(mutex_);
        ensure_budget();
        return budget_;
    }
    std::uint64_t held() {
        std::lock_guard hold(mutex_);
        return held_;
    }
    std::uint64_t peak() {
        std::lock_guard hold(mutex_);
        return peak_;
    }
    std::size_t waiting() {
        std::lock_guard hold(mutex_);
        // Each take draws one ticket and advances the serving number once, so with 5 drawn and 3
        // served, 2 are waiting.
        return static_cast<std::size_t>(next_ticket_ - serving_);
    }
    void reset(std::optional<std::uint64_t> bytes) {
        std::lock_guard hold(mutex_);
        budget_ = bytes.value_or(0);
        usable_ = 0;
        peak_ = held_;
    }

private:
    // Whether `bytes` fit beside the shares held, and beside what the process holds besides
    // (models, caches) within the memory it may use. Called under `mutex_`.
    bool fits(std::uint64_t bytes) const {
        if (held_ + bytes > budget_) return false;
        // The resident size already includes what running decodes have filled, so the held shares
        // are not added again. With 1000 MiB usable, a share passes while it and the resident size
        // stay within about 850 MiB.
        return usable_ == 0 || resident_bytes() + bytes <= usable_ / 100 * USABLE_PERCENT;
    }

    // Called under `mutex_`.
    void ensure_budget() {
        // Zero marks a budget not yet worked out, which is how a reset without a value brings on a
        // new calculation.
        if (budget_ != 0) return;
        std::optional<std::uint64_t> setting;
        if (auto text = utils::env::get("TESVANI_DECODE_MEMORY_MB")) setting = number(*text);
        const auto limit = cgroup_limit();
        // Available memory leaves out what this process already occupies, so that is added back: 6
        // GiB available and 2 GiB resident make 8 GiB.
        const auto available = available_memory() + resident_bytes();
        budget_ = budget_for(limit, available, setting);
        // Worked out even when the setting fixes the budget, so a generous setting is still held
        // back by the resident size check.
        usable_ = limit ? std::min(*limit, available) : available;
        utils::log::info(LOG_TARGET, "pictures decoded at once hold at most {} MiB together (the process may use {} MiB)",
                         budget_ / MIB, usable_ / MIB);
    }

    // guards everything below
    std::mutex mutex_;
    std::condition_variable free_;
    std::uint64_t budget_ = 0;
    // What the process may use; 0 when not watched (a budget set by a test).
    std::uint64_t usable_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

Budget& BUDGET() {
    static Budget budget;
    return budget;
}

}  // namespace

std::uint64_t budget_for(std::optional<std::uint64_t> cgroup_limit, std::uint64_t available,
                         std::optional<std::uint64_t> setting_mb) {
    // A setting is taken as it stands, even below the floor: 64 gives 64 MiB. Zero counts as not
    // set.
    if (setting_mb && *setting_mb > 0) return *setting_mb * MIB;
    // An available size of 0 means unknown, and the cgroup limit then counts alone.
    const std::uint64_t usable = cgroup_limit ? std::min(*cgroup_limit, available ? available : *cgroup_limit) : available;
    // A limit of 2 GiB with 8 GiB available gives 1 GiB; 300 MiB usable would give 150 and is
    // raised to 256.
    return std::max(FLOOR, usable / 2);
}

std::optional<std::uint64_t> cgroup_limit(const fs::path& root, const fs::path& membership) {
    // Limits above this stand for none (version 1 writes "no limit" as the largest page multiple).
    constexpr std::uint64_t UNLIMITED = 1ull << 60;
    std::optional<std::uint64_t> smallest;
    const auto smallest_up = [&](const fs::path& top, const std::string& own, std::string_view file) {
        // The leading slash has to go, as joining an absolute path would replace `top`. For "/a/b"
        // the folders read are a/b, a and `top` itself, because a parent's limit binds its
        // children too.
        for (fs::path folder = top / fs::path(own).relative_path();; folder = folder.parent_path()) {
            std::ifstream limit(folder / file);
            std::string text;
            if (limit && std::getline(limit, text)) {
                if (auto value = number(text); value && *value < UNLIMITED) {
                    smallest = smallest ? std::min(*smallest, *value) : *value;
                }
            }
            // The last two conditions end the walk where `top` is never met, such as at the
            // filesystem root, which is its own parent.
            if (folder == top || folder.parent_path() == folder || !folder.string().starts_with(top.string())) break;
        }
    };
    std::ifstream in(membership);
    for (std::string line; std::getline(in, line);) {
        // "0::/path" for the unified hierarchy, "N:memory:/path" (controllers joined by commas)
        // for the memory controller of version 1.
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // Commas at both ends let ",memory," match a whole name anywhere in the list, as in
        // "cpu,memory", but not part of a longer name.
        const auto controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const auto own = line.substr(second + 1);
        if (line.starts_with("0::")) {
            smallest_up(root, own, "memory.max");
        } else if (controllers.find(",memory,") != std::string::npos) {
            smallest_up(root / "memory", own, "memory.limit_in_bytes");
        }
    }
    return smallest;
}

std::uint64_t budget() { return BUDGET().budget(); }

std::uint64_t estimate(const fs::path& path) {
    auto file = utils::BlockFile::open(path);
    if (!file) return UNKNOWN_SIZE_BYTES;
    // The header reader works on the file's first block, read here.
    std::vector<std::uint8_t> head(64 * 1024);
    if (!file->read_block(0, head)) return UNKNOWN_SIZE_BYTES;
    auto size = read_header_size(path, *file);
    if (!size) return UNKNOWN_SIZE_BYTES;
    // Widened before multiplying so the product is formed in 64 bits: 4000 x 3000 pixels count for
    // 72000000 bytes.
    return static_cast<std::uint64_t>(size->first) * size->second * BYTES_PER_PIXEL;
}

Share& Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The share held so far goes back first; clearing the other one then ensures that the
        // moved bytes are given back once.
        if (bytes_ != 0) BUDGET().give(bytes_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

Share::~Share() {
    if (bytes_ != 0) BUDGET().give(bytes_);
}

Share take(std::uint64_t bytes) { return BUDGET().take(bytes); }

std::uint64_t held() { return BUDGET().held(); }
std::uint64_t peak() { return BUDGET().peak(); }
std::size_t waiting() { return BUDGET().waiting(); }

void reset(std::optional<std::uint64_t> budget_bytes) { BUDGET().reset(budget_bytes); }

}  // namespace tesvani::image_ops::memory_budget
