#pragma once

#include "utils/error.h"

#include <string>
#include <vector>

namespace tesvani::image_ops {

//! Sets up the image libraries (libvips, the EXIF reader's XMP parser and warning output) once
//! per process. Call before threads use any image operation; later calls do nothing.
utils::Result<void> init();

//! Collects the warnings and errors the EXIF reader reports on this thread while it lives (they
//! are still printed). Needs `init`; nests, the inner one collecting alone.
class ExifWarnings {
public:
    ExifWarnings();
    ~ExifWarnings();
    ExifWarnings(const ExifWarnings&) = delete;
    ExifWarnings& operator=(const ExifWarnings&) = delete;

    const std::vector<std::string>& messages() const { return messages_; }
    //! Whether the reader's reports reach the collector at all (false before `init`).
    bool listening() const;

private:
    std::vector<std::string> messages_;
    std::vector<std::string>* outer_;
};

}  // namespace tesvani::image_ops
