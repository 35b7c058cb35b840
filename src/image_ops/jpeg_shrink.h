#pragma once

// Private to image_ops: plain JPEG photos decoded through libjpeg directly, reduced while they
// decode where asked.
#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace tesvani::image_ops::jpeg_shrink {

//! An opened JPEG whose header has been read. Only plain photos are taken: 8-bit samples, grey,
//! YCbCr or RGB (from a file, without an embedded colour profile); anything else is left to the
//! general decoder.
class Reader {
public:
    //! The reader of the file at `path`, or none when the file holds a JPEG of another kind.
    //! Fails when the file cannot be read or its header is damaged.
    static utils::Result<std::optional<Reader>> open(const std::filesystem::path& path);
    //! The reader of JPEG bytes in memory, which must outlive it. An embedded colour profile is
    //! taken too: the samples come out as stored, as libvips' loader gives them.
    static utils::Result<std::optional<Reader>> open_bytes(std::span<const std::uint8_t> bytes);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    std::uint32_t width() const;
    std::uint32_t height() const;
    //! L8 for grey pictures, else Rgb8.
    PixelLayout layout() const;

    //! The picture reduced by `shrink` (1, 2, 4 or 8; each side rounded up), as L8 or Rgb8.
    //! A truncated or damaged file fails. Call once.
    utils::Result<Image> decode(std::uint32_t shrink);
    //! The picture at full size handed to `row` one row at a time, top to bottom (width x
    //! pixel bytes, valid during the call); never held whole. Fails as `decode`. Call once.
    utils::Result<void> each_row(const std::function<void(const std::uint8_t*)>& row);

    struct State;

private:
    explicit Reader(std::unique_ptr<State> state);
    static utils::Result<std::optional<Reader>> from_header(std::unique_ptr<State> state, bool take_profiled);
    std::unique_ptr<State> state_;
};

}  // namespace tesvani::image_ops::jpeg_shrink
