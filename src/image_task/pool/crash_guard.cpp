#include "image_task/pool/crash_guard.h"

#include "utils/dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tesvani::image_task::pool::crash_guard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::crash_guard";
constexpr std::string_view NOTE_PREFIX = "analysing-";
constexpr std::string_view THUMBNAIL_NOTE_PREFIX = "thumbnailing-";
constexpr std::string_view REFUSED = "refused";
// Files under suspicion, one line each: the step, the deaths it was alone at, the path.
constexpr std::string_view SUSPECTS = "suspects";
// Written by the fatal-signal handler: the file of the thread the signal struck (may be empty).
// Only this record is evidence: a death without it (the user's kill, the out-of-memory killer, a
// power cut) says nothing about the files in flight, however often it lands on one of them.
constexpr std::string_view CRASHED = "crashed";

fs::path folder() { return utils::dir::data() / "analysis"; }

int index_of(Step step) { return step == Step::Analysis ? 0 : 1; }

// Where the handler writes; set once the folder is known, before any file is noted.
char RECORD_PATH[4096];
std::atomic<bool> RECORD_SET{false};
// The calling thread's file while it is in a step; plain storage, so that the handler can read it.
thread_local char IN_FLIGHT[4096];
thread_local std::size_t IN_FLIGHT_LENGTH = 0;

// One file under suspicion in a step at a time, and no other file in a step meanwhile. A lone
// turn that waits keeps new shared turns out, so that it is not starved.
class Gate {
public:
    void enter(bool alone) {
        std::unique_lock hold(mutex_);
        if (alone) {
            ++waiting_alone_;
            free_.wait(hold, [&] { return !alone_ && shared_ == 0; });
            --waiting_alone_;
            alone_ = true;
        } else {
            free_.wait(hold, [&] { return !alone_ && waiting_alone_ == 0; });
            ++shared_;
        }
    }
    void leave(bool alone) {
        {
            std::lock_guard hold(mutex_);
            if (alone) {
                alone_ = false;
            } else {
                --shared_;
            }
        }
        free_.notify_all();
    }

private:
    // guards the counts below
    std::mutex mutex_;
    std::condition_variable free_;
    int shared_ = 0;
    int waiting_alone_ = 0;
    bool alone_ = false;
};

// The refused list, the suspects and whether this process has weighed the last run's notes.
class Guard {
public:
    bool is_refused(const std::string& path) {
        std::lock_guard hold(mutex_);
        load();
        return refused_.contains(path);
    }

    //! Whether `path` is under suspicion in `step`.
    bool suspected(const std::string& path, Step step) {
        std::lock_guard hold(mutex_);
        load();
        return suspects_[index_of(step)].contains(path);
    }

    //! `path` came through `step`: no longer under suspicion there.
    void cleared(const std::string& path, Step step) {
        std::lock_guard hold(mutex_);
        if (suspects_[index_of(step)].erase(path) > 0) save_suspects();
    }

    std::vector<std::string> refused() {
        std::lock_guard hold(mutex_);
        load();
        return {refused_.begin(), refused_.end()};
    }

    std::size_t retry(const std::vector<std::string>& paths) {
        std::lock_guard hold(mutex_);
        load();
        std::vector<std::string> taken;
        if (paths.empty()) {
            taken.assign(refused_.begin(), refused_.end());
        } else {
            for (const auto& path : paths) {
                if (refused_.contains(path)) taken.push_back(path);
            }
        }
        if (taken.empty()) return 0;
        for (const auto& path : taken) {
            refused_.erase(path);
            for (auto& step : suspects_) step.try_emplace(path, 0);
        }
        save_refused();
        save_suspects();
        for (const auto& path : taken) utils::log::info(LOG_TARGET, "{} is tried again, on its own", path);
        return taken.size();
    }

    void reset() {
        std::lock_guard hold(mutex_);
        loaded_ = false;
        refused_.clear();
        for (auto& step : suspects_) step.clear();
    }

private:
    // Reads the lists, then weighs the notes of a run that ended while files were in a step and
    // clears them. Called under `mutex_`.
    void load() {
        if (loaded_) return;
        loaded_ = true;
        const auto dir = folder();
        std::error_code ec;
        fs::create_directories(dir, ec);
        const auto record = (dir / CRASHED).string();
        RECORD_SET.store(false);
        if (record.size() < sizeof RECORD_PATH) {
            std::memcpy(RECORD_PATH, record.c_str(), record.size() + 1);
            RECORD_SET.store(true);
        }
        {
            std::ifstream in(dir / REFUSED);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty()) refused_.insert(line);
            }
        }
        {
            std::ifstream in(dir / SUSPECTS);
            for (std::string line; std::getline(in, line);) {
                const auto first = line.find('\t');
                const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
                if (second == std::string::npos || second + 1 >= line.size()) continue;
                const int step = line.compare(0, first, "thumbnail") == 0 ? 1 : 0;
                suspects_[step][line.substr(second + 1)] = std::atoi(line.c_str() + first + 1);
            }
        }
        std::optional<std::string> crashed;
        if (std::ifstream in(dir / CRASHED); in) {
            std::string line;
            std::getline(in, line);
            crashed = line;
        }
        // The files in flight at the end, with the steps they were in.
        std::map<std::string, std::set<int>> in_flight;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const auto name = entry.path().filename().string();
            const bool analysis = name.starts_with(NOTE_PREFIX);
            if (!analysis && !name.starts_with(THUMBNAIL_NOTE_PREFIX)) continue;
            std::string path;
            {
                std::ifstream in(entry.path());
                std::getline(in, path);
            }
            if (!path.empty()) in_flight[path].insert(analysis ? 0 : 1);
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
        std::error_code ignored;
        fs::remove(dir / CRASHED, ignored);
        weigh(crashed, in_flight);
    }

    // Refuses the files the evidence points at and puts the other files in flight under
    // suspicion. Called under `mutex_`.
    void weigh(const std::optional<std::string>& crashed, const std::map<std::string, std::set<int>>& in_flight) {
        std::vector<std::string> refuse;
        std::vector<std::string> suspect;
        if (crashed && !crashed->empty()) {
            // The signal struck the thread of this file; the others were only beside it.
            refuse.push_back(*crashed);
        } else if (crashed && in_flight.size() == 1) {
            // A crash of our own in a thread of no file (a decoder's helper) with one file in
            // flight points at that file.
            refuse.push_back(in_flight.begin()->first);
        } else if (in_flight.size() == 1) {
            const auto& [path, steps] = *in_flight.begin();
            for (const int step : steps) ++suspects_[step][path];
            suspect.push_back(path);
        } else if (!in_flight.empty()) {
            for (const auto& [path, steps] : in_flight) {
                for (const int step : steps) suspects_[step].try_emplace(path, 0);
                suspect.push_back(path);
            }
        }
        std::vector<std::string> added;
        for (const auto& path : refuse) {
            for (auto& step : suspects_) step.erase(path);
            if (refused_.insert(path).second) added.push_back(path);
        }
        if (!added.empty()) {
            std::ofstream out(folder() / REFUSED, std::ios::app);
            for (const auto& path : added) out << path << '\n';
        }
        if (!refuse.empty() || !suspect.empty()) save_suspects();
        for (const auto& path : added) {
            utils::log::warn(LOG_TARGET,
                             "{} was being analysed when the program last ended; it is left out from now on "
                             "(the status offers to try it again)",
                             path);
        }
        for (const auto& path : suspect) {
            if (refused_.contains(path)) continue;
            utils::log::warn(LOG_TARGET,
                             "{} was being analysed when the program last ended; it is tried again on its own", path);
        }
    }

    // Rewrites a list whole: written beside and moved over, so that a death leaves one or the other.
    static void replace(std::string_view name, const std::string& text) {
        const auto target = folder() / name;
        const auto beside = folder() / (std::string(name) + ".new");
        {
            std::ofstream out(beside, std::ios::trunc);
            out << text;
            if (!out) return;
        }
        std::error_code ignored;
        fs::rename(beside, target, ignored);
    }

    void save_refused() const {
        std::string text;
        for (const auto& path : refused_) text += path + '\n';
        replace(REFUSED, text);
    }

    void save_suspects() const {
        std::string text;
        for (int step = 0; step < 2; ++step) {
            for (const auto& [path, deaths] : suspects_[step]) {
                text += (step == 0 ? "analysis\t" : "thumbnail\t") + std::to_string(deaths) + '\t' + path + '\n';
            }
        }
        replace(SUSPECTS, text);
    }

    // guards everything below
    std::mutex mutex_;
    bool loaded_ = false;
    std::set<std::string> refused_;
    // Per step: path -> deaths without a crash record it was alone in flight at (a note only).
    std::map<std::string, int> suspects_[2];
};

Guard& GUARD() {
    static Guard guard;
    return guard;
}

Gate& GATE() {
    static Gate gate;
    return gate;
}

// The calling thread's note file of a step: one per thread and step, never shared.
const fs::path& note(Step step) {
    static std::atomic<unsigned> next{0};
    const auto prefix = step == Step::Analysis ? NOTE_PREFIX : THUMBNAIL_NOTE_PREFIX;
    thread_local std::optional<fs::path> paths[2];
    auto& path = paths[index_of(step)];
    if (!path) path = folder() / (std::string(prefix) + std::to_string(next++));
    return *path;
}

// What the calling thread began last; `end` closes it.
struct Current {
    Step step = Step::Analysis;
    std::string path;
    bool alone = false;
};
thread_local Current CURRENT;

// For tests of the guard in a real run: the analysis of this file ends the program by a fatal
// signal of its own.
const std::optional<std::string>& crash_on() {
    static const auto path = utils::env::get("TESVANI_TEST_CRASH_ON");
    return path;
}

struct sigaction PREVIOUS[NSIG];
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_fatal(int signal, siginfo_t* info, void* context) {
    record_fatal();
    const auto& previous = PREVIOUS[signal];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

bool is_refused(const std::string& path) { return GUARD().is_refused(path); }

void begin(const std::string& path, Step step) {
    const bool alone = GUARD().suspected(path, step);
    GATE().enter(alone);
    CURRENT = {step, path, alone};
    // Not flushed to the disk: the note must outlive the process, not the machine.
    {
        std::ofstream out(note(step), std::ios::trunc);
        out << path << '\n';
    }
    const auto length = std::min(path.size(), sizeof IN_FLIGHT);
    std::memcpy(IN_FLIGHT, path.data(), length);
    IN_FLIGHT_LENGTH = length;
    if (step == Step::Analysis && crash_on() && *crash_on() == path) std::abort();
}

void end() {
    IN_FLIGHT_LENGTH = 0;
    std::error_code ignored;
    fs::remove(note(CURRENT.step), ignored);
    GATE().leave(CURRENT.alone);
    if (CURRENT.alone) GUARD().cleared(CURRENT.path, CURRENT.step);
    CURRENT = {};
}

std::vector<std::string> refused() { return GUARD().refused(); }

std::size_t retry(const std::vector<std::string>& paths) { return GUARD().retry(paths); }

void record_fatal() noexcept {
    if (!RECORD_SET.load()) return;
    const int fd = ::open(RECORD_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (IN_FLIGHT_LENGTH > 0) (void)!::write(fd, IN_FLIGHT, IN_FLIGHT_LENGTH);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
}

void install_fatal_record() {
    // Installed twice, the handler would find itself as the one before and call itself.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : FATAL_SIGNALS) {
            struct sigaction action {};
            action.sa_sigaction = on_fatal;
            action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
            sigemptyset(&action.sa_mask);
            (void)::sigaction(signal, &action, &PREVIOUS[signal]);
        }
    });
}

void reset() { GUARD().reset(); }

}  // namespace tesvani::image_task::pool::crash_guard
