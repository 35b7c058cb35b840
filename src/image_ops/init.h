#pragma once

#include "utils/error.h"

namespace tesvani::image_ops {

//! Sets up the image libraries (libvips, the EXIF reader's XMP parser and warning output) once
//! per process. Call before threads use any image operation; later calls do nothing.
utils::Result<void> init();

}  // namespace tesvani::image_ops
