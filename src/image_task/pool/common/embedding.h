#pragma once

#include "database/items/images.h"
#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The embedding backfill: image embeddings for every library image that has none, computed
// outside the index passes by a few scanner threads, each with its own model.
namespace tesvani::image_task::pool::common::embedding {

//! Starts the backfill thread unless it runs.
void run();
//! Quit: stops the backfill thread; its scanners stop with the other indexing threads.
void stop();

//! Starts a backfill unless one runs, an index pass has images left or no backfill thread runs;
//! the number of images of the backfill under way (0 when none was started). The count is set
//! only once the list is handed over; a refused hand-over fails and leaves it 0.
utils::Result<std::int32_t> start(const database::Connection& conn);

//! Hands a list to the backfill thread; an empty list stops the scanners. A list sent before
//! `run` waits for it; fails with "图片信息发送失败" once the thread was stopped.
utils::Result<void> send(std::vector<database::items::images::Image> images);

//! The images of the running backfill not yet handled.
std::int32_t remaining();

//! The scanners of a machine: 0.6 of its physical cores, rounded, at least 1.
std::size_t scanner_count(std::uint32_t physical_cores);
//! The scanners over the cores the calling thread may use (`cpu_counts`).
std::size_t scanner_count();

//! How a list of `images` is cut for `scanners`: consecutive chunks of ceil(images / scanners),
//! chunk i going to scanner i; each (first image, image count).
std::vector<std::pair<std::size_t, std::size_t>> split(std::size_t images, std::size_t scanners);

//! Gives the unanalysed rows of a content the results of an analysed row when two or more are
//! analysed. Never removes a row.
utils::Result<void> update_same_file_hash(const database::Connection& conn, const std::string& file_hash);

}  // namespace tesvani::image_task::pool::common::embedding
