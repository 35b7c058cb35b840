#include "schedule/housekeeping.h"

#include "utils/dir.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

namespace tesvani::schedule {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t SLOT_SECONDS = 600;

std::chrono::system_clock::time_point modification_time(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

utils::Result<void> remove_old_files() {
    return remove_old_files_in(utils::dir::cache("./temp"), std::chrono::system_clock::now());
}

utils::Result<void> remove_old_files_in(const fs::path& folder,
                                        std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return utils::Error(ec.message()).context("list " + folder.string());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return utils::Error(ec.message()).context("list " + folder.string());
        const auto& path = it->path();
        if (!fs::is_regular_file(path, ec)) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return utils::Error(std::error_code(errno, std::generic_category()).message())
                .context("read metadata of " + path.string());
        }
        const auto modified = modification_time(st);
        if (modified > now) continue;
        if (now - modified > MAX_TEMP_AGE) fs::remove(path, ec);  // retried at the next run
    }
    if (ec) return utils::Error(ec.message()).context("list " + folder.string());
    return utils::ok();
}

std::chrono::system_clock::time_point next_housekeeping_slot(
    std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    const auto offset = seconds(local.tm_gmtoff);
    const auto local_seconds = duration_cast<seconds>((now + offset).time_since_epoch()).count();
    // Floor division, so a time before 1970 still lands on a slot boundary.
    std::int64_t slot = local_seconds / SLOT_SECONDS;
    if (local_seconds % SLOT_SECONDS < 0) --slot;
    return system_clock::time_point(seconds((slot + 1) * SLOT_SECONDS)) - offset;
}

void housekeeping_job(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        const auto slot = next_housekeeping_slot(std::chrono::system_clock::now());
        {
            std::unique_lock lock(mutex);
            // Nothing notifies `wake`: it returns at the slot or when a stop is requested.
            (void)wake.wait_until(lock, stop, slot, [] { return false; });
            if (stop.stop_requested()) break;
        }
        (void)remove_old_files();  // every error only ends this run
    }
}

}  // namespace tesvani::schedule
