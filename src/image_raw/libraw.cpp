/*
 * Decodes camera raw bytes to packed RGB through LibRaw, or asks only for the size such a
 * rendering would have. `raw_rgb8` opens, unpacks and processes the data, then copies the
 * rendering out of LibRaw's memory; `raw_size` stops after the metadata. Both make a Processor of
 * their own per call, so no state is shared between calls.
 */
#include "image_raw/libraw.h"

#include <fmt/core.h>

#include <cstring>

namespace tesvani::image_raw::libraw {

std::string Error::display() const { return fmt::format("libraw error: {}", code); }
// Doubled braces are fmt's escape for literal ones: code -2 gives "Error { code: -2 }".
std::string Error::debug() const { return fmt::format("Error {{ code: {} }}", code); }

std::string RawFailure::display() const {
    return libraw ? libraw->display() : std::string("Invalid data length");
}
std::string RawFailure::debug() const {
    return libraw ? libraw->debug() : std::string("\"Invalid data length\"");
}

// libraw_init returns null when it cannot allocate, and a constructor has no result to report that
// with, so users of the class test `handle()` first.
Processor::Processor() : handle_(libraw_init(0)) {}
Processor::~Processor() {
    if (handle_) libraw_close(handle_);
}

std::optional<Error> Processor::open(std::span<const std::uint8_t> bytes) {
    if (!handle_) return Error{LIBRAW_UNSUFFICIENT_MEMORY};
    // LibRaw takes a non-const pointer but only reads the buffer.
    int rc = libraw_open_buffer(handle_, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (rc != LIBRAW_SUCCESS) return Error{rc};
    // Unpacking needs a successful open, hence the early return above.
    rc = libraw_unpack(handle_);
    if (rc != LIBRAW_SUCCESS) return Error{rc};
    return std::nullopt;
}

utils::Result<RawPixels, RawFailure> raw_rgb8(std::span<const std::uint8_t> bytes) {
    libraw_processed_image_t* processed = nullptr;
    {
        Processor processor;
        if (!processor.handle()) return RawFailure{Error{LIBRAW_UNSUFFICIENT_MEMORY}};
        // Must be set before processing, which renders at this depth; the check further down
        // accepts 8 bits only.
        processor.handle()->params.output_bps = 8;
        if (auto failed = processor.open(bytes)) return RawFailure{*failed};
        int rc = libraw_dcraw_process(processor.handle());
        if (rc != LIBRAW_SUCCESS) return RawFailure{Error{rc}};
        int slot = 0;
        processed = libraw_dcraw_make_mem_image(processor.handle(), &slot);
        if (slot != 0 || !processed) {
            // An error code can come with an image, which would leak if it were not freed here.
            if (processed) libraw_dcraw_clear_mem(processed);
            return RawFailure{Error{slot != 0 ? slot : LIBRAW_UNSUFFICIENT_MEMORY}};
        }
        // The handle closes here; the processed image lives on by itself.
    }
    RawPixels out;
    out.width = processed->width;
    out.height = processed->height;
    // Three bytes per pixel without row padding: 6000 x 4000 gives 72000000.
    const std::uint32_t expected = static_cast<std::uint32_t>(processed->width) * processed->height * 3u;
    const bool ok = processed->data_size == expected && processed->colors == 3 && processed->bits == 8;
    // Copied before the next call frees LibRaw's block, which happens whether or not the check
    // passed.
    if (ok) out.pixels.assign(processed->data, processed->data + processed->data_size);
    libraw_dcraw_clear_mem(processed);
    // No LibRaw code exists for this case; the absent value is what makes the texts read "Invalid
    // data length".
    if (!ok) return RawFailure{std::nullopt};
    return out;
}

utils::Result<std::pair<std::uint32_t, std::uint32_t>, RawFailure> raw_size(const std::filesystem::path& path) {
    Processor processor;
    if (!processor.handle()) return RawFailure{Error{LIBRAW_UNSUFFICIENT_MEMORY}};
    // The size query below reports this setting back as `bits`, so the check for 8 depends on it.
    processor.handle()->params.output_bps = 8;
    const int rc = libraw_open_file(processor.handle(), path.c_str());
    if (rc != LIBRAW_SUCCESS) return RawFailure{Error{rc}};
    int width = 0, height = 0, colors = 0, bits = 0;
    // Before processing, LibRaw answers with the size the rendering will have: pixel aspect,
    // rotated sensors and the orientation applied.
    static_cast<const LibRaw*>(processor.handle()->parent_class)->get_mem_image_format(&width, &height, &colors, &bits);
    // The rendering turns four-colour sensors into RGB; one-colour sensors stay grey.
    if (colors == 4) colors = 3;
    if (colors != 3 || bits != 8 || width <= 0 || height <= 0) return RawFailure{std::nullopt};
    return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace tesvani::image_raw::libraw
