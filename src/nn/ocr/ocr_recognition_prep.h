#pragma once

#include "image_ops/image.h"
#include "nn/inference/float_array.h"
#include "nn/ocr/ocr_detect_ppocr.h"
#include "nn/ocr/point.h"
#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Laid-out text regions into recogniser inputs: crops, reading order, separators and
// width-bucketed batch tensors.
namespace tesvani::nn::ocr::ocr_recognition_prep {

//! What follows a piece of text inside its row.
enum class Separator { Tab, Space };

//! A region's side data; it rides with the region from the layout to the final text.
struct InputExtra {
    Points points;
    size_t row = 0;
    size_t col = 0;
    float score = 0.0f;
    //! Set by `group_by_row_and_col`; absent for the last piece of a row.
    std::optional<Separator> separator;
};

//! One region: its crop of the input image (in the image's layout) and its side data.
struct InputPrep {
    image_ops::Image image;
    InputExtra extra;
};

//! One recogniser run: a (n, 3, 48, width) tensor of values in [0, 1] and the n regions' data.
struct Batch {
    inference::FloatArray tensor;
    std::vector<InputExtra> extras;
    //! Per region, the columns its own pixels fill; the rest of its row repeats its edge.
    std::vector<uint32_t> widths;
    //! Set instead of the tensor's values (its shape stays): the regions' crops, each made into
    //! its tensor by `region_tensor` with `pad` where it is read.
    std::vector<image_ops::Image> crops;
    uint32_t pad = 0;
};

//! Recogniser input height; the detection pass passes it to `batchs_input`.
inline constexpr uint32_t TARGET_HEIGHT = 48;
//! Base pad width of the narrowest bucket.
inline constexpr uint32_t BASE_WIDTH = 128;
//! Narrower region tensors are placed in a tensor of this width.
inline constexpr uint32_t MIN_TENSOR_WIDTH = 320;

//! Width and height of a region: of its bounding rectangle for an upright box, of its longer
//! opposite sides for a slanted one (the size its level crop gets).
struct Extent {
    uint32_t width = 0;
    uint32_t height = 0;
};
Extent extent(const Points& points);

//! The rows in ascending `row`, each in ascending `col`, with the separators set: `Space` after
//! a piece whose gap to the next is at most 0.75 of the smaller height, `Tab` after a wider gap.
//! A later input with the same (row, col) replaces an earlier one.
std::vector<std::vector<InputPrep>> group_by_row_and_col(std::vector<InputPrep> inputs);

//! The width bucket of a region of points spanning `width` x `height` pixels: regions whose
//! width scaled to `target_height` falls in one step of half the base width share a bucket.
size_t bucket_key(uint32_t width, uint32_t height, uint32_t target_height = TARGET_HEIGHT,
                  uint32_t base_width = BASE_WIDTH);
//! The width every region of bucket `key` is padded to, the upper end of its range.
uint32_t pad_width(size_t key, uint32_t base_width = BASE_WIDTH);

//! A region's tensor (1, 3, target height, max(pad width, 320)): resized to the target height,
//! padded by repeating its right and bottom edges, values v / 255. Fails for a crop of height 0
//! ("Image height cannot be zero"), a failed resize or a crop that resizes to no columns.
utils::Result<inference::FloatArray> region_tensor(const image_ops::Image& crop, uint32_t pad,
                                                   uint32_t target_height);

//! Cuts the findings out of `image` (a slanted box along its rotated rectangle, turned level),
//! orders them and forms one batch per width bucket, each in ascending region width. Regions that cannot be prepared are left out; never fails as a whole.
std::vector<Batch> batchs_input(const std::vector<ocr_detect_ppocr::DetectFinding>& findings,
                                const image_ops::Image& image, uint32_t target_height,
                                uint32_t base_width);
//! The batches of `batchs_input` with their regions still crops (see `Batch::crops`), for runs
//! that make each region's tensor themselves, side by side.
std::vector<Batch> batchs_of_crops(const std::vector<ocr_detect_ppocr::DetectFinding>& findings,
                                   const image_ops::Image& image, uint32_t target_height,
                                   uint32_t base_width);
//! Regions [start, start + count) of the batch as one (count, 3, 48, width) tensor, each
//! region's first `width` columns (at most the batch tensor's width).
utils::Result<inference::FloatArray> regions_tensor(const Batch& batch, size_t start, size_t count,
                                                    size_t width);

}  // namespace tesvani::nn::ocr::ocr_recognition_prep
