#pragma once

// Private to image_ops: JPEG decoding reduced while it decodes, read through libjpeg directly.
#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace tesvani::image_ops::jpeg_shrink {

//! An opened JPEG whose header has been read. Only plain photos are taken: 8-bit samples, grey,
//! YCbCr or RGB, no embedded colour profile; anything else is left to the general decoder.
class Reader {
public:
    //! The reader of the file at `path`, or none when the file holds a JPEG of another kind.
    //! Fails when the file cannot be read or its header is damaged.
    static utils::Result<std::optional<Reader>> open(const std::filesystem::path& path);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    std::uint32_t width() const;
    std::uint32_t height() const;

    //! The picture reduced by `shrink` (1, 2, 4 or 8; each side rounded up), as L8 or Rgb8.
    //! A truncated or damaged file fails. Call once.
    utils::Result<Image> decode(std::uint32_t shrink);

    struct State;

private:
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tesvani::image_ops::jpeg_shrink
