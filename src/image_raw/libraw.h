#pragma once

#include "utils/error.h"

#include <libraw/libraw.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A small wrapper over LibRaw's C interface.
namespace tesvani::image_raw::libraw {

//! The nonzero return code of the LibRaw call that failed.
struct Error {
    std::int32_t code = 0;

    //! "libraw error: <code>".
    std::string display() const;
    //! "Error { code: <code> }".
    std::string debug() const;
};

//! A raw decoding failure: a LibRaw code, or a rendering without three 8-bit samples per pixel.
struct RawFailure {
    std::optional<Error> libraw;  // absent for the length check

    //! The display text ("libraw error: -2" or "Invalid data length").
    std::string display() const;
    //! The debug text (Error { code: -2 } or "Invalid data length" in quotes).
    std::string debug() const;
};

//! Packed 8-bit RGB pixels, rows top to bottom.
struct RawPixels {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

//! Owns one LibRaw handle; closes it on release. Used by one thread at a time.
class Processor {
public:
    //! A new handle (libraw_init with flags 0).
    Processor();
    ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    //! The handle, for setting parameters and further LibRaw calls.
    libraw_data_t* handle() const { return handle_; }
    //! Loads the bytes and unpacks them; the error of the first failing call, none on success.
    //! The bytes must outlive the handle's use of them.
    [[nodiscard]] std::optional<Error> open(std::span<const std::uint8_t> bytes);

private:
    libraw_data_t* handle_;
};

//! Decodes camera raw bytes to 8-bit RGB with LibRaw's defaults (output 8 bits per sample).
utils::Result<RawPixels, RawFailure> raw_rgb8(std::span<const std::uint8_t> bytes);

//! The width and height that `raw_rgb8` renders a camera raw file at, from LibRaw's reading of
//! the file's metadata alone (no pixel is unpacked). Fails as `raw_rgb8` does for content that
//! LibRaw does not take, and with the length check for sensors that render without three colours.
utils::Result<std::pair<std::uint32_t, std::uint32_t>, RawFailure> raw_size(const std::filesystem::path& path);

}  // namespace tesvani::image_raw::libraw
