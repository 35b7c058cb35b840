#pragma once

// Private to image_ops: the meeting point with libvips. Include only from image_ops .cpp files.
#include "image_ops/image.h"
#include "utils/error.h"

#include <vips/vips8>

#include <string>

namespace tesvani::image_ops::vips_bridge {

//! The message of a caught libvips error; clears libvips's process-wide error buffer.
utils::Error error_of(const vips::VError& error);

//! Copies a libvips image into a decoded image, keeping its sample depth where a layout has it.
utils::Result<Image> to_image(vips::VImage image);

//! Wraps a decoded image as a libvips image; the image must outlive the returned one.
vips::VImage borrow(const Image& image);

}  // namespace tesvani::image_ops::vips_bridge
