#pragma once

#include "image_task/pool/parallel/data_processing.h"

#include <string>
#include <string_view>

// When an image row counts as analysed: its analysis committed (`colors` is set) and it holds
// the result of every model that has weights now. A model added later makes the rows lacking
// its result unanalysed again, so the next pass queues them.
namespace tesvani::image_task::pool::analysed {

//! The SQL condition (no parameters) on the `images` columns of `table`.
std::string condition(const parallel::data_processing::Presence& presence, std::string_view table = "images");

//! `condition` with the models present now.
std::string condition_now(std::string_view table = "images");

}  // namespace tesvani::image_task::pool::analysed
