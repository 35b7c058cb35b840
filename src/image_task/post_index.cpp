/*
 * Carries a pass through its finishing steps in a fixed order: album members, grouping,
 * embeddings, metadata, and status::on_done last. A failed step does not hold up the following
 * ones. The stop token is checked between the main steps, so a step under way runs to its end.
 */
#include "image_task/post_index.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/images.h"
#include "database/items/virtual_files.h"
#include "image_task/classification/classification.h"
#include "image_task/status.h"
#include "utils/log.h"
#include "vector/image_embedding.h"

namespace tesvani::image_task::post_index {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::status";

}  // namespace

void run(std::stop_token stop) {
    utils::log::info(LOG_TARGET, "后续任务线程开始");

    // Album members of photos that came back (their folder added again, or moved) follow them.
    if (auto conn = database::writeable()) {
        // Skipped without a log line when no writable connection can be had; the grouping below
        // runs either way.
        if (auto reattached = database::items::virtual_files::VirtualFile::reattach(*conn); !reattached) {
            utils::log::error(LOG_TARGET, "{}", reattached.error().describe());
        }
    }

    utils::log::info(LOG_TARGET, "开始执行分类任务");
    if (auto grouped = classification::classification(); !grouped) {
        utils::log::error(LOG_TARGET, "数据分类任务失败:{}", grouped.error().message());
    }
    utils::log::info(LOG_TARGET, "分类任务完成");
    // Returning at this or a later check leaves out on_done, which would otherwise clear the
    // stored running mark.
    if (stop.stop_requested()) return;

    utils::log::info(LOG_TARGET, "开始执行向量化任务");
    if (auto read_only = database::readonly(); !read_only) {
        utils::log::error(LOG_TARGET, "获取只读数据库连接失败");
    } else {
        if (auto rebuilt = vector::image_embedding::rebuild(*read_only); !rebuilt) {
            utils::log::error(LOG_TARGET, "数据向量化任务失败:{}", rebuilt.error().message());
        }
        // Called after a failed rebuild too, and before the read-only connection that the rebuild
        // used is closed.
        vector::image_embedding::stop();
        utils::log::info(LOG_TARGET, "向量化任务完成");
        (void)read_only->close();
    }
    if (stop.stop_requested()) return;

    utils::log::info(LOG_TARGET, "开始执行更新元数据任务");
    if (auto conn = database::writeable(); !conn) {
        utils::log::error(LOG_TARGET, "获取可写数据库连接失败");
    } else {
        (void)database::items::images::Image::update_meta(*conn);
        utils::log::info(LOG_TARGET, "更新元数据任务完成");
    }
    if (stop.stop_requested()) return;

    // Reached only when no stop was seen at the last check; on_done's own error is dropped here.
    utils::log::info(LOG_TARGET, "执行最终清理");
    (void)status::on_done();
    utils::log::info(LOG_TARGET, "数据分类任务完成!");
    utils::log::info(LOG_TARGET, "后续任务线程结束");
}

}  // namespace tesvani::image_task::post_index
