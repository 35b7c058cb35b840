#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// A separable resampler over interleaved 8-bit pixels with one, three or four channels.
namespace tesvani::image_merge::resample {

//! Resampling kernels with their support radius: box 0.5, triangle 1, Mitchell 2, Lanczos-3 3.
enum class Filter : std::uint8_t { Box, Triangle, Mitchell, Lanczos3 };

//! How the kernel follows the scale factor.
enum class Support : std::uint8_t {
    Fixed,     // the kernel keeps its own support at every scale (samples a reduction)
    Widened,   // the support grows with the reduction factor (averages a reduction)
};

//! Resamples `width` x `height` pixels of `channels` (1, 3, or 4 with alpha premultiplied while
//! filtering) to `out_width` x `out_height`. Absent when the target cannot be allocated.
std::optional<std::vector<std::uint8_t>> resample(const std::uint8_t* pixels, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t channels,
                                                  std::uint32_t out_width, std::uint32_t out_height,
                                                  Filter filter, Support support);

//! The same resampling fed one source row at a time, top to bottom, so that a picture being
//! decoded never has to be held whole: a source row is filtered across as it comes and added to
//! the output rows it reaches, which are finished as soon as their last source row went by. The
//! result is byte for byte that of `resample`.
class Rows {
public:
    //! Absent when the target cannot be allocated (as `resample` refuses it).
    static std::optional<Rows> create(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                      std::uint32_t out_width, std::uint32_t out_height, Filter filter,
                                      Support support);
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    //! The next source row: `width` x `channels` bytes.
    void push(const std::uint8_t* row);
    //! The output once every source row was pushed (zero bytes where rows are missing).
    std::vector<std::uint8_t> finish();

private:
    struct State;
    explicit Rows(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tesvani::image_merge::resample
