#pragma once

#include "database/value.h"
#include "image_ops/image.h"
#include "image_task/micro_task/worker.h"
#include "utils/error.h"

namespace tesvani::database {
class Connection;
}

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The per-item work shared by the micro tasks over content hashes: one picture per hash is
// analysed and its value stored on every row of that hash.
namespace tesvani::image_task::micro_task::hash_task {

//! The value to store for a picture; none skips the item silently (a failing model).
using Analyse = std::function<std::optional<database::Value>(const image_ops::Image&)>;

//! One step: takes a hash, opens the first row's picture, stores the value in `column` of every
//! row of the hash (soft-deleted ones too). Stop when the queue is empty.
utils::Result<worker::Step> execute(worker::Worker<std::string>& worker, std::string_view column,
                                    const Analyse& analyse);

//! The start: appends to a running worker, else starts one with 1 or 3 tasks, each building
//! its own model with `make_task`'s step. Fails, queueing nothing, when no thread can start.
utils::Result<void> run(worker::Worker<std::string>& worker, std::vector<std::string> hashes,
                        std::string_view log_target,
                        std::function<std::function<utils::Result<worker::Step>()>()> make_task);

//! Every distinct content hash of the images table, soft-deleted rows included.
utils::Result<std::vector<std::string>> all_hashes(const database::Connection& connection);

}  // namespace tesvani::image_task::micro_task::hash_task
