#pragma once

#include "database/items/images.h"
#include "image_task/pool/file_image.h"
#include "utils/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Preprocessing: folder lists in, image rows written and images queued for analysis out. One
// thread takes one list at a time and runs its pass to the end (end step and pool close done)
// before it takes the next; the chunk tasks of a pass run on a few worker threads.
namespace tesvani::image_task::pool::common::preprocessing {

//! Starts the preprocessing thread unless it runs. Lists sent before wait for it.
void run();
//! Quit: stops the thread and its workers and joins them; a pass under way is left for the next
//! start to resume.
void stop();
//! Drops the lists no pass has taken (tests): what one case queued while the thread did not run
//! is not indexed in the next.
void reset();
//! Queues a folder list. Fails with "文件夹转发失败" once the stage was stopped.
utils::Result<void> send(std::vector<std::string> dirs);

//! Waits until every list sent so far has had its pass ended, or `timeout` passes; true then.
bool wait_quiet(std::chrono::milliseconds timeout);

//! The passes' own connection pool, kept while the process's pool and database stay the same:
//! it reads the hash caches and writes the "task_tracking" marks, whose commits never count as
//! a change of what its last read saw; nothing else may write through it. Fails with
//! "connection error" without a database.
utils::Result<database::Connection> pass_connection();

//! Whether the metadata-hash cache holds `meta_hash`, and whether its row was written after
//! `changed`, the time the file's status last changed (seconds since 1970).
enum class MetaHashState { Unknown, Known, Rewritten };
MetaHashState meta_hash_state(const std::string& meta_hash, double changed);
//! The passes' own connection pool, kept while the process's pool and database stay the same:
//! it reads the hash caches and writes the "task_tracking" marks, whose commits never count as
//! a change of what its last read saw; nothing else may write through it. Fails with
//! "connection error" without a database.
utils::Result<database::Connection> pass_connection();

//! Whether the metadata-hash cache holds any hash.
bool has_meta_hashes();
//! The file hash the file-hash cache holds for `path`, if any.
std::optional<std::string> cached_file_hash(const std::string& path);
//! Adds the analysed rows read through `read_only` to both caches.
utils::Result<void> load_hash_caches(const database::Connection& read_only);
//! Empties both caches.
void clear_hash_caches();

//! Runs chunk tasks on a fixed set of threads. Destroying it drops the tasks not begun (their
//! futures report a broken promise) and joins the threads.
class ChunkWorkers {
public:
    explicit ChunkWorkers(std::size_t threads);
    ~ChunkWorkers();
    ChunkWorkers(const ChunkWorkers&) = delete;
    ChunkWorkers& operator=(const ChunkWorkers&) = delete;

    //! Queues `task`; its result or failure arrives through the future.
    std::future<std::vector<FileImage>> submit(std::function<std::vector<FileImage>()> task);
    //! The number of worker threads.
    std::size_t size() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

//! The workers of a machine: a quarter of the larger of its physical and logical processor
//! counts, rounded up, from 1 to 4.
std::size_t worker_count(std::uint32_t physical, std::uint32_t logical);
//! The workers over the processors the calling thread may use (`cpu_counts`).
std::size_t worker_count();

//! Where a pass hands its batches for analysis; empty is the parallel executor's queue.
using HandOver = std::function<utils::Result<void>(std::vector<FileImage>)>;

//! The pass over one folder list: caches loaded, folders walked, rows written and thumbnails made
//! by chunk tasks on `workers`, missing files removed when TESVANI_DELETE_MISSING is on, the new
//! contents counted into the open pass and, once every chunk is done, handed to analysis
//! (`hand_over`) in batches of 200; a pass that queued nothing is ended here. Fails (leaving the
//! ending to the caller) when the database cannot be used; a stop request returns early. Blocks.
utils::Result<void> process_images(const std::vector<std::string>& dirs, ChunkWorkers& workers,
                                   std::stop_token stop = {}, const HandOver& hand_over = {});

}  // namespace tesvani::image_task::pool::common::preprocessing
