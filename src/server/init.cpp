#include "server/init.h"

#include "config/config.h"
#include "database/database.h"
#include "database/items/images_meta.h"
#include "image_task/tracker.h"
#include "image_task/watch.h"
#include "native/task/library.h"
#include "native_bridge/fs.h"
#include "server/database_ext.h"
#include "server/error.h"
#include "server/server.h"
#include "utils/dir.h"
#include "utils/log.h"
#include "utils/private_folder.h"
#include "vector/image_embedding.h"

#include <fmt/core.h>

#include <chrono>

namespace tesvani::server {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server";

// Completes missing metadata hashes, then lets the vector store catch up with the database.
void vector_store_task(const init::Hooks& hooks) {
    if (auto pool = database::writeable()) {
        // Failures of this step only end the step; the rebuild check still runs.
        (void)database::items::images::update_meta_hash(*pool);
    }
    if (!hooks.rebuild_vectors) return;
    auto read_only = database::readonly();
    if (!read_only) return;
    auto rebuilt = hooks.rebuild_vectors(*read_only);
    if (rebuilt) {
        utils::log::info(LOG_TARGET, "image_embedding.rebuild.success");
    } else {
        utils::log::error(LOG_TARGET, "image_embedding.rebuild.error:{}", error::report(rebuilt.error()));
    }
}

void dir_tree_task(const init::Hooks& hooks) {
    if (!hooks.pre_read_dir_trees) return;
    auto started = std::chrono::steady_clock::now();
    auto done = hooks.pre_read_dir_trees();
    if (!done) {
        utils::log::error(LOG_TARGET, "pre_read_dir_trees.error:{}", error::report(done.error()));
        return;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    utils::log::info(LOG_TARGET, "pre_read_dir_trees.success, take: {:.3f}s", took.count());
}

}  // namespace

utils::Result<const DatabaseConnectionExt*, error::Error> database_of(const Request& request) {
    if (request.db == nullptr) return error::status(500, "Database connection is not initialized");
    return request.db;
}

namespace init {

utils::Result<std::unique_ptr<DatabaseConnectionExt>> open_database() {
    auto read_write = database::init();
    if (!read_write) return std::move(read_write).error();
    // File moves the program was killed in are settled against the rows before anything can
    // start new ones.
    {
        const auto notes = native::task::notes_folder(utils::dir::data());
        native::task::LibraryStore store(*read_write, notes);
        native::task::recover(notes, store);
    }
    // A database made just now has the mode of the umask.
    utils::dir::make_private(utils::dir::data());
    // Before the server takes a request that could begin a pass and set the same mark.
    image_task::tracker::read_resume_mark();
    auto read_only = database::readonly();
    if (!read_only) return std::move(read_only).error();
    return std::make_unique<DatabaseConnectionExt>(
        DatabaseConnectionExt{std::move(*read_write), std::move(*read_only)});
}

Hooks default_hooks() {
    Hooks hooks;
    // Changed folders become scan targets and a request that the next tick turns into a pass.
    hooks.start_watcher = [] {
        return image_task::watch::run(
            [](std::vector<std::string> changed) { (void)image_task::tracker::check_and_update(changed); });
    };
    hooks.load_config = [] { return config::Config::load(); };
    hooks.rebuild_vectors = [](const database::Connection& read_only) {
        return vector::image_embedding::try_rebuild(read_only);
    };
    hooks.pre_read_dir_trees = [] { return native_bridge::fs::pre_read_dir_trees(); };
    return hooks;
}

BackgroundTasks::~BackgroundTasks() = default;

}  // namespace init

init::BackgroundTasks on_init(const init::Hooks& hooks) {
    if (hooks.start_watcher && !env_flag("TESVANI_DISABLE_WATCH")) (void)hooks.start_watcher();
    if (hooks.load_config) (void)hooks.load_config();
    init::BackgroundTasks tasks;
    tasks.add(std::jthread([hooks] { vector_store_task(hooks); }));
    tasks.add(std::jthread([hooks] { dir_tree_task(hooks); }));
    return tasks;
}

}  // namespace tesvani::server
