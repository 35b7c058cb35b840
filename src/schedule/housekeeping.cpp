/*
 * Deletes aged files from one folder without entering its subfolders. housekeeping_job calls
 * remove_old_files, which supplies the cache folder and the current time to remove_old_files_in.
 * No state is kept between runs, so a file left behind is simply examined again.
 */
#include "schedule/housekeeping.h"

#include "utils/dir.h"

#include <system_error>

#include <sys/stat.h>

namespace tesvani::schedule {
namespace fs = std::filesystem;
namespace {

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
        // stat follows links, so a link is judged by the age of its target, while remove deletes
        // the link itself.
        if (::stat(path.c_str(), &st) != 0) {
            return utils::Error(std::error_code(errno, std::generic_category()).message())
                .context("read metadata of " + path.string());
        }
        const auto modified = modification_time(st);
        if (modified > now) continue;
        if (now - modified > MAX_TEMP_AGE) fs::remove(path, ec);  // retried at the next run
    }
    // A failed increment makes the iterator equal to the end, so the loop stops and the error is
    // reported here. A successful increment clears ec, so a failed remove does not show up as a
    // listing error.
    if (ec) return utils::Error(ec.message()).context("list " + folder.string());
    return utils::ok();
}

void housekeeping_job() {
    if (auto r = remove_old_files(); !r) return;  // nothing is reported; the next slot retries
}

}  // namespace tesvani::schedule
