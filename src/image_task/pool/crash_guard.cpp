#include "image_task/pool/crash_guard.h"

#include "utils/dir.h"
#include "utils/log.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

namespace tesvani::image_task::pool::crash_guard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::crash_guard";
constexpr std::string_view NOTE_PREFIX = "analysing-";
constexpr std::string_view THUMBNAIL_NOTE_PREFIX = "thumbnailing-";

fs::path folder() { return utils::dir::data() / "analysis"; }

// The refused list and whether this process has read it; one per process.
class Guard {
public:
    bool is_refused(const std::string& path) {
        std::vector<std::string> found;
        bool refused = false;
        {
            std::lock_guard hold(mutex_);
            if (!loaded_) found = load();
            refused = refused_.contains(path);
        }
        for (const auto& file : found) {
            utils::log::warn(LOG_TARGET,
                             "{} was being analysed when the program last ended; it is left out from now on "
                             "(remove its line from {} to try it again)",
                             file, (folder() / "refused").string());
        }
        return refused;
    }

    void reset() {
        std::lock_guard hold(mutex_);
        loaded_ = false;
        refused_.clear();
    }

private:
    // Reads the list, then adds the files of the notes left by a run that ended during an
    // analysis, and clears those notes; returns the files added. Called under `mutex_`.
    std::vector<std::string> load() {
        loaded_ = true;
        const auto dir = folder();
        std::error_code ec;
        fs::create_directories(dir, ec);
        {
            std::ifstream in(dir / "refused");
            for (std::string line; std::getline(in, line);) {
                if (!line.empty()) refused_.insert(line);
            }
        }
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with(NOTE_PREFIX) && !name.starts_with(THUMBNAIL_NOTE_PREFIX)) continue;
            std::string path;
            {
                std::ifstream in(entry.path());
                std::getline(in, path);
            }
            if (!path.empty() && !refused_.contains(path)) found.push_back(path);
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
        if (found.empty()) return found;
        std::ofstream out(dir / "refused", std::ios::app);
        for (const auto& path : found) {
            refused_.insert(path);
            out << path << '\n';
        }
        return found;
    }

    // guards loaded_ and refused_
    std::mutex mutex_;
    bool loaded_ = false;
    std::set<std::string> refused_;
};

Guard& GUARD() {
    static Guard guard;
    return guard;
}

// The calling thread's note file of a step: one per thread and step, never shared.
const fs::path& note(Step step) {
    static std::atomic<unsigned> next{0};
    const auto prefix = step == Step::Analysis ? NOTE_PREFIX : THUMBNAIL_NOTE_PREFIX;
    thread_local std::optional<fs::path> paths[2];
    auto& path = paths[step == Step::Analysis ? 0 : 1];
    if (!path) path = folder() / (std::string(prefix) + std::to_string(next++));
    return *path;
}

// The note the calling thread wrote last; `end` clears it.
thread_local Step CURRENT_STEP = Step::Analysis;

}  // namespace

bool is_refused(const std::string& path) { return GUARD().is_refused(path); }

void begin(const std::string& path, Step step) {
    CURRENT_STEP = step;
    // Not flushed to the disk: the note must outlive the process, not the machine.
    std::ofstream out(note(step), std::ios::trunc);
    out << path << '\n';
}

void end() {
    std::error_code ignored;
    fs::remove(note(CURRENT_STEP), ignored);
}

void reset() { GUARD().reset(); }

}  // namespace tesvani::image_task::pool::crash_guard
