#pragma once

#include <cstdint>
#include <vector>

// Small files whose headers promise enormous pictures ("decode bombs"), made byte by byte so
// that no encoder has to hold the pixels they claim. Shared by the tests and the benchmarks.
namespace tesvani::bombs {

//! A PNG of one 8-bit grey channel whose header declares `width` x `height`; its compressed
//! rows are all zero and complete, so a decoder that accepts the size decodes every pixel.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height);

//! A baseline JPEG `jpeg` (any small one) with its frame header changed to declare
//! `width` x `height` (each at most 65535).
std::vector<std::uint8_t> jpeg_claiming(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height);

//! A GIF of `width` x `height` with `frames` frames, each a single pixel.
std::vector<std::uint8_t> gif(std::uint16_t width, std::uint16_t height, std::uint32_t frames);

}  // namespace tesvani::bombs
