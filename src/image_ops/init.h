#pragma once

#include "utils/error.h"

#include <string_view>

namespace tesvani::image_ops {

//! Names the file whose metadata the calling thread reads in the EXIF reader's warning lines,
//! for one scope ("Warning: <file>: <text>"); `file` must outlive the scope.
class ExifWarningSubject {
public:
    explicit ExifWarningSubject(std::string_view file);
    ~ExifWarningSubject();
    ExifWarningSubject(const ExifWarningSubject&) = delete;
    ExifWarningSubject& operator=(const ExifWarningSubject&) = delete;

private:
    std::string_view previous_;
};

//! Sets up the image libraries (libvips, the EXIF reader's XMP parser and warning output) once
//! per process. Call before threads use any image operation; later calls do nothing.
utils::Result<void> init();

}  // namespace tesvani::image_ops
