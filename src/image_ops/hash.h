#pragma once

#include "image_ops/image.h"

#include <string>

namespace tesvani::image_ops {

//! The pixel hash of a decoded image: its sample bytes as they lie in memory, in 128 KiB pieces,
//! after their byte count; 16 upper-case hexadecimal digits. Never fails.
std::string image_hash(const Image& image);

}  // namespace tesvani::image_ops
