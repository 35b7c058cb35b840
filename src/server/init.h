#pragma once

#include "utils/error.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The server's start-up hook: its database connections, the folder watcher, the configuration
// load and the two background tasks.
namespace tesvani::server {

struct DatabaseConnectionExt;

namespace init {

//! Opens and migrates the database and opens the server's read-only pool. Blocks.
utils::Result<std::unique_ptr<DatabaseConnectionExt>> open_database();

//! Steps of the start-up that belong to other subsystems. An empty step is skipped; a failing
//! one is dropped without a record.
struct Hooks {
    //! Sets up the folder watcher (skipped when TESVANI_DISABLE_WATCH is true).
    std::function<utils::Result<void>()> start_watcher;
    //! Loads the settings record into the process-wide configuration.
    std::function<utils::Result<void>()> load_config;
    //! Rebuilds the vector store from the database when their counts disagree.
    std::function<utils::Result<void>(const database::Connection& read_only)> rebuild_vectors;
    //! Reads the library folder trees into the key/value table and logs the file counts.
    std::function<utils::Result<void>()> pre_read_dir_trees;
};

//! The hooks of the subsystems built so far.
Hooks default_hooks();

//! The background tasks started by `on_init`; destroying it waits for them.
class BackgroundTasks {
public:
    BackgroundTasks() = default;
    BackgroundTasks(BackgroundTasks&&) = default;
    BackgroundTasks& operator=(BackgroundTasks&&) = default;
    ~BackgroundTasks();
    void add(std::jthread thread) { threads_.push_back(std::move(thread)); }

private:
    std::vector<std::jthread> threads_;
};

}  // namespace init

//! Runs the watcher set-up and the configuration load, then starts the vector-store task
//! (metadata hashes, then the rebuild check) and the directory-tree task. Never fails.
init::BackgroundTasks on_init(const init::Hooks& hooks);

}  // namespace tesvani::server
