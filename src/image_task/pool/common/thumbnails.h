#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

// The thumbnails of the photos a chunk has just written, made before any of them is handed to
// the model steps, so that a new folder shows whole while its analysis is still to come.
namespace tesvani::image_task::pool::common::thumbnails {

//! Makes the cached default-size thumbnail of each file that has none yet, on `utils::allowed_cpus()`
//! threads. Concurrent calls take turns, so no more decodes than cores are held at once. A file
//! on the crash guard's refused list is left out; each file is noted with the crash guard while
//! it is decoded. A file that fails is logged at debug only: its analysis tries again and warns.
//! Returns early once `stop` is requested. Blocking.
void make(const std::vector<std::string>& paths, std::stop_token stop = {});

}  // namespace tesvani::image_task::pool::common::thumbnails
