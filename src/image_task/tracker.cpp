#include "image_task/tracker.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/folders.h"
#include "database/items/kv.h"
#include "image_task/scan.h"
#include "image_task/scaner.h"
#include "schedule/housekeeping.h"
#include "utils/env.h"
#include "utils/env_switch.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>

namespace tesvani::image_task::tracker {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::tracker";
constexpr std::string_view LOCKED = "TESVANI_TASK_TRACKER_LOCKED";
constexpr std::string_view CURRENT = "TESVANI_TASK_TRACKER_CURRENT";
constexpr std::string_view LATEST = "TESVANI_TASK_TRACKER_LATEST";

// One lock over the three variables: they stay in the environment (other components and the
// tests read them there), but a step that reads and writes them is one step.
std::mutex& MUTEX() {
    static std::mutex mutex;
    return mutex;
}

// The stored "pass open" mark as the start of this run found it. A pass this run begins sets
// the same mark, so a later read could not tell it from an interrupted one.
class ResumeMark {
public:
    void set(bool interrupted) {
        std::lock_guard hold(mutex_);
        interrupted_ = interrupted;
    }
    //! The mark read at start-up, once; false afterwards.
    bool take() {
        std::lock_guard hold(mutex_);
        return std::exchange(interrupted_, false);
    }

private:
    std::mutex mutex_;
    bool interrupted_ = false;  // guarded by mutex_
};

ResumeMark& RESUME_MARK() {
    static ResumeMark mark;
    return mark;
}

State read() {
    return State{utils::env::is_on(LOCKED, true), utils::env::integer(CURRENT),
                 utils::env::integer(LATEST)};
}

// A library folder path claims a changed folder equal to it or below it.
bool is_under(const std::string& changed, std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (changed == folder) return true;
    if (folder == "/") return changed.starts_with('/');
    return changed.size() > folder.size() && changed.starts_with(folder) &&
           changed[folder.size()] == '/';
}

}  // namespace

State state() {
    std::lock_guard hold(MUTEX());
    return read();
}

bool try_take() {
    std::lock_guard hold(MUTEX());
    const State now = read();
    if (now.locked) return false;
    utils::env::set(CURRENT, std::to_string(now.latest));
    utils::env::set(LOCKED, "true");
    return true;
}

void reset_tracker(bool unlock) {
    std::lock_guard hold(MUTEX());
    utils::env::set(CURRENT, "0");
    utils::env::set(LATEST, "0");
    if (unlock) utils::env::set(LOCKED, "false");
}

void request() {
    std::lock_guard hold(MUTEX());
    const State now = read();
    if (now.locked && now.current == now.latest) utils::env::set(LOCKED, "false");
    utils::env::set(LATEST, std::to_string(now.latest + 1));
}

utils::Result<void> check_and_update(const std::vector<std::string>& changed_folders) {
    if (!utils::env::is_on("TESVANI_AUTO_REFRESH_INDEX") || changed_folders.empty()) {
        return utils::ok();
    }
    auto pool = database::readonly();
    if (!pool) return std::move(pool).error();
    auto lease = pool->acquire();
    if (!lease) return std::move(lease).error();
    auto folders = database::items::folders::Folder::live_paths(*lease);
    if (!folders) return std::move(folders).error();

    std::vector<std::string> targets;
    for (const auto& changed : changed_folders) {
        for (const auto& folder : *folders) {
            if (is_under(changed, folder)) {
                targets.push_back(changed);
                break;
            }
        }
    }
    if (targets.empty()) return utils::ok();
    scaner::set(targets);
    request();
    return utils::ok();
}

void read_resume_mark() {
    auto tracking = database::items::kv::get("task_tracking");
    RESUME_MARK().set(tracking && tracking->is_boolean() && tracking->get<bool>());
}

void tick() {
    if (utils::env::is_on("TESVANI_AUTO_REFRESH_INDEX")) {
        scan(false);
        (void)schedule::remove_old_files();
    }
    if (utils::env::is_on("TESVANI_AUTO_RESUME_INDEX") && !utils::env::is_on("_TEMP_INNER_INITED_")) {
        utils::env::set("_TEMP_INNER_INITED_", "true");
        if (!RESUME_MARK().take()) return;
        utils::log::info(LOG_TARGET, "正在恢复索引任务");
        reset_tracker(true);
        scan(true);
    }
}

}  // namespace tesvani::image_task::tracker
