#pragma once

#include <image_merge/image_merge.h>

namespace tesvani::image_ops {

//! The opener the collage composer takes: `image_open`, as 8-bit RGBA for an RGBA 8-bit image
//! and 8-bit RGB for every other layout; a failure carries `image_open`'s error text.
image_merge::Opener collage_opener();

}  // namespace tesvani::image_ops
