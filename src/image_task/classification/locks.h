#pragma once

#include <mutex>

// One lock per classification kind: runs of a kind never overlap, whether the post-index stage
// or an interactive run starts them.
namespace tesvani::image_task::classification::locks {

std::mutex& geo();
std::mutex& face();
std::mutex& image();

}  // namespace tesvani::image_task::classification::locks
