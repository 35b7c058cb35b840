/*
 * Turns detected text regions of an image into recogniser batches grouped by width.
 * `batchs_of_crops` cuts the regions out, puts them in reading order to settle their separators,
 * then sorts them by width and splits them into buckets; its batches carry crops and a tensor
 * shape without values. `batchs_input` goes one step further and fills in the values through
 * `regions_tensor`, which makes them with `region_tensor`. `regions_tensor` accepts a batch in
 * either state and tells them apart by whether `crops` is empty. Bucket and order come from the
 * extent of the points, which can be larger than the crop where the image border cuts a region.
 */
#include "nn/ocr/ocr_recognition_prep.h"

#include "image_ops/resize.h"
#include "nn/ocr/saturate.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

namespace tesvani::nn::ocr::ocr_recognition_prep {
namespace {

// The bounds are 64-bit so that the difference of two 32-bit corners, or a margin added to one,
// cannot overflow.
struct Span {
    int64_t min_x = 0;
    int64_t max_x = 0;
    int64_t min_y = 0;
    int64_t max_y = 0;
};

// Starts from the first point rather than from zero, so a region far from the origin doesn't
// stretch back to it. No points give an all-zero span, hence an extent of 0 x 0.
Span span_of(const Points& points) {
    Span s;
    if (points.empty()) return s;
    s.min_x = s.max_x = points.front().x;
    s.min_y = s.max_y = points.front().y;
    for (const auto& p : points) {
        s.min_x = std::min<int64_t>(s.min_x, p.x);
        s.max_x = std::max<int64_t>(s.max_x, p.x);
        s.min_y = std::min<int64_t>(s.min_y, p.y);
        s.max_y = std::max<int64_t>(s.max_y, p.y);
    }
    return s;
}

// The test is exact and depends on the corner order: one corner a pixel off, or a level box listed
// from another corner, counts as slanted and goes through the warp instead of the plain copy.
bool upright(const Points& p) {
    return p.size() == 4 && p[0].y == p[1].y && p[2].y == p[3].y && p[0].x == p[3].x &&
           p[1].x == p[2].x;
}

// The region's pixels turned level: the quadrilateral mapped onto an upright rectangle of its
// own side lengths, edges repeated beyond the image.
image_ops::Image level_crop(const image_ops::Image& image, const Points& points) {
    const Extent size = extent(points);
    image_ops::Image out{size.width, size.height, image_ops::PixelLayout::Rgb8, {}};
    // An empty image has to leave here, since `image.width - 1` below would wrap around. The 0 x 0
    // result is later dropped by `resizes_to_pixels`.
    if (size.width == 0 || size.height == 0 || image.width == 0 || image.height == 0) {
        out.width = out.height = 0;
        return out;
    }
    // Only the quadrilateral's bounding rectangle (and a pixel around it) is converted.
    Span s = span_of(points);
    const auto clamp = [](int64_t v, uint32_t size) {
        return uint32_t(std::clamp<int64_t>(v, 0, int64_t(size)));
    };
    // The start is clamped to the last column and row, the end to the width and height, because
    // the end is exclusive: `max_x + 2` keeps column `max_x` and one beyond it. Corners spanning x
    // 10 to 50 in a 200-column image take columns 9 to 51, so `x0` = 9 and `x1` = 52.
    const uint32_t x0 = clamp(s.min_x - 1, image.width - 1);
    const uint32_t y0 = clamp(s.min_y - 1, image.height - 1);
    const uint32_t x1 = clamp(s.max_x + 2, image.width);
    const uint32_t y1 = clamp(s.max_y + 2, image.height);
    image_ops::Image part{x1 - x0, y1 - y0, image.layout, {}};
    const size_t pixel = image.pixel_bytes();
    part.data.resize(size_t(part.width) * part.height * pixel);
    for (uint32_t row = 0; row < part.height; ++row) {
        const uint8_t* source = image.data.data() + ((size_t(y0) + row) * image.width + x0) * pixel;
        std::memcpy(part.data.data() + size_t(row) * part.width * pixel, source,
                    size_t(part.width) * pixel);
    }
    if (part.layout != image_ops::PixelLayout::Rgb8) part = image_ops::to_rgb8(part);
    image_ops::Image& rgb = part;
    // The matrix wraps the pixels of `part` without copying them, so `part` has to stay alive and
    // unresized until the warp is done.
    const cv::Mat source(int(rgb.height), int(rgb.width), CV_8UC3, rgb.data.data());
    cv::Point2f from[4];
    for (size_t i = 0; i < 4; ++i) {
        // The corners are moved into the coordinates of the cut-out part, whose origin is (`x0`,
        // `y0`) of the image.
        from[i] = cv::Point2f(float(points[i].x) - float(x0), float(points[i].y) - float(y0));
    }
    const float w = float(size.width);
    const float h = float(size.height);
    // Same order as the region's corners: top-left, top-right, bottom-right, bottom-left. Another
    // order would turn or mirror the text.
    const cv::Point2f to[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    out.data.resize(size_t(size.width) * size.height * 3);
    // `out.data` must have its full size before this line: the warp writes straight into it, as
    // the matrix already has the size and type that the warp asks for.
    cv::Mat target(int(size.height), int(size.width), CV_8UC3, out.data.data());
    cv::warpPerspective(source, target, cv::getPerspectiveTransform(from, to), target.size(),
                        cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// The region's rectangle, from its first point, limited to the image. Coordinates are taken
// as unsigned, so a negative one lies beyond the image.
image_ops::Image crop(const image_ops::Image& image, const Points& points) {
    const Span s = span_of(points);
    const uint32_t x = std::min(uint32_t(points.front().x), image.width);
    const uint32_t y = std::min(uint32_t(points.front().y), image.height);
    // The span is cut at the right border: a region starting at x = 90 and spanning 30 in a
    // 100-column image gives 10 columns. Its extent stays 30, so it is still bucketed as the wider
    // region.
    const uint32_t w = std::min(uint32_t(std::abs(s.max_x - s.min_x)), image.width - x);
    const uint32_t h = std::min(uint32_t(std::abs(s.max_y - s.min_y)), image.height - y);
    image_ops::Image out;
    out.width = w;
    out.height = h;
    out.layout = image.layout;
    const size_t pixel = image.pixel_bytes();
    out.data.resize(size_t(w) * h * pixel);
    for (uint32_t row = 0; row < h; ++row) {
        const uint8_t* source = image.data.data() + ((size_t(y) + row) * image.width + x) * pixel;
        std::memcpy(out.data.data() + size_t(row) * w * pixel, source, size_t(w) * pixel);
    }
    return out;
}

}  // namespace

// For corners (0,0), (40,30), (34,38), (-6,8) the opposite sides measure 50 and 10, so the extent
// is 50 x 10, where the bounding rectangle would be 46 x 38. Fractions of a side's length are cut
// off.
Extent extent(const Points& points) {
    const Span s = span_of(points);
    if (points.size() != 4 || upright(points)) {
        return {uint32_t(std::abs(s.max_x - s.min_x)), uint32_t(std::abs(s.max_y - s.min_y))};
    }
    const auto length = [&](size_t a, size_t b) {
        return std::hypot(double(points[a].x) - points[b].x, double(points[a].y) - points[b].y);
    };
    return {saturate_cast<uint32_t>(std::max(length(0, 1), length(2, 3))),
            saturate_cast<uint32_t>(std::max(length(0, 3), length(1, 2)))};
}

std::vector<std::vector<InputPrep>> group_by_row_and_col(std::vector<InputPrep> inputs) {
    // Nested ordered maps do the sorting: walking them yields rows, and columns within a row, in
    // ascending order, whatever the order of the inputs and however many indices are skipped.
    std::map<size_t, std::map<size_t, InputPrep>> table;
    for (auto& input : inputs) {
        const size_t row = input.extra.row;
        const size_t col = input.extra.col;
        table[row].insert_or_assign(col, std::move(input));
    }
    std::vector<std::vector<InputPrep>> rows;
    for (auto& [row_index, cols] : table) {
        std::vector<InputPrep> row;
        for (auto& [col_index, input] : cols) row.push_back(std::move(input));
        for (size_t i = 1; i < row.size(); ++i) {
            const auto height = [](const InputPrep& p) -> int64_t {
                // A piece without points counts as one pixel high, which makes the threshold 0.
                if (p.extra.points.empty()) return 1;
                return extent(p.extra.points).height;
            };
            InputExtra& prev = row[i - 1].extra;
            const InputExtra& cur = row[i].extra;
            const int64_t smaller =
                std::min(std::abs(height(row[i - 1])), std::abs(height(row[i])));
            // With heights 20 and 30 the threshold is 20 * 0.75 = 15: a gap of 15 gives a space,
            // 16 a tab. Overlapping pieces have a negative gap and get a space.
            const int64_t threshold = saturate_cast<int32_t>(float(smaller) * 0.75f);
            const int64_t gap = span_of(cur.points).min_x - span_of(prev.points).max_x;
            prev.separator = gap <= threshold ? Separator::Space : Separator::Tab;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Up to the base width the ratio itself is floored, above it the steps are half a base width. With
// the defaults, 300 x 30 scales to 480 columns, a ratio of 3.75, and (3.75 - 0.5) * 2 = 6.5 gives
// key 6. A scaled width of 100 gives key 0, exactly 128 gives key 1. A height of 0 leaves the
// width unscaled.
size_t bucket_key(uint32_t width, uint32_t height, uint32_t target_height, uint32_t base_width) {
    const uint32_t scaled = height != 0 ? uint32_t(width * target_height) / height : width;
    const float ratio = float(scaled) / float(base_width);
    const float key = ratio <= 1.0f ? std::floor(ratio) : std::floor((ratio - 0.5f) * 2.0f);
    return saturate_cast<size_t>(key);
}

// Must stay in step with `bucket_key`: key 6 gives 128 + 6 * 128 / 2 = 512, the first width that
// no longer belongs to that bucket, so its scaled widths of 448 to 511 fit. Multiplying before
// halving keeps the half steps of odd keys: key 1 gives 192.
uint32_t pad_width(size_t key, uint32_t base_width) {
    return base_width + uint32_t(uint32_t(key) * base_width) / 2;
}

namespace {

// The box a crop is resized into: the target height, or the error of a crop without pixels.
utils::Result<image_ops::TargetSize> resize_box(const image_ops::Image& crop,
                                                uint32_t target_height) {
    if (crop.height == 0) return utils::Error("Image height cannot be zero");
    if (crop.width == 0) return utils::Error("text region has no columns");
    // One scale serves both sides, which keeps the proportions: a 300 x 30 crop has scale 1.6 and
    // a box of 480 x 48. The products are truncated, so a very narrow, tall crop can end up with a
    // width of 0.
    const float scale = float(target_height) / float(crop.height);
    return image_ops::TargetSize{saturate_cast<uint32_t>(float(crop.width) * scale),
                                 saturate_cast<uint32_t>(scale * float(crop.height)), 0, 0};
}

// Whether `region_tensor` has a size to give the crop: a crop that resizes to no columns or
// rows is left out before any batch is formed.
bool resizes_to_pixels(const image_ops::Image& crop, uint32_t target_height) {
    const auto box = resize_box(crop, target_height);
    if (!box) return false;
    // The box, mode and last flag have to match those `region_tensor` resizes with. A crop let
    // through here that fails there would fail the whole slice in `regions_tensor`.
    const auto size = image_ops::get_size(image_ops::ResizeMode::FixedHeight, crop.width,
                                          crop.height, box->width, box->height, false);
    return size.width != 0 && size.height != 0;
}

}  // namespace

utils::Result<inference::FloatArray> region_tensor(const image_ops::Image& crop, uint32_t pad,
                                                   uint32_t target_height) {
    const auto box = resize_box(crop, target_height);
    if (!box) return std::move(box).error();
    auto resized = image_ops::resize_image_opts(crop, box->width, box->height,
                                                image_ops::ResizeMode::FixedHeight, 1, false);
    if (!resized) return std::move(resized).error();
    // Beyond reporting the failure, this guards the padding below, where `rw - 1` and `rh - 1`
    // would wrap around for a size of 0.
    if (resized->width == 0 || resized->height == 0) {
        return utils::Error("text region resized to nothing");
    }
    // Conversion comes after the resize, so it handles just the resized pixels. The optional keeps
    // the converted image alive for the reference `rgb`.
    std::optional<image_ops::Image> converted;
    if (resized->layout != image_ops::PixelLayout::Rgb8) converted = image_ops::to_rgb8(*resized);
    const image_ops::Image& rgb = converted ? *converted : *resized;
    const uint32_t rw = rgb.width;
    const uint32_t rh = rgb.height;
    // Short regions repeat their right column and bottom row up to the pad size; a region
    // wider than its bucket (a crop cut short at the image border) is cut to the pad width so
    // that its bucket still forms one tensor.
    const uint32_t tensor_width = std::max(pad, MIN_TENSOR_WIDTH);
    inference::FloatArray tensor;
    tensor.shape = {1, 3, int64_t(target_height), int64_t(tensor_width)};
    // Columns from `pad` up to the tensor width keep this zero. With a pad of 192 and a region
    // resized to 150 columns, columns 150 to 191 repeat column 149 and columns 192 to 319 stay 0.
    tensor.data.assign(size_t(3) * target_height * tensor_width, 0.0f);
    for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t y = 0; y < target_height; ++y) {
            const uint8_t* source = rgb.data.data() + size_t(std::min(y, rh - 1)) * rw * 3;
            // Pixels are interleaved in the source but the tensor is planar: all rows of the first
            // channel, then the second, then the third.
            float* out = tensor.data.data() + (size_t(c) * target_height + y) * tensor_width;
            for (uint32_t x = 0; x < pad; ++x) {
                out[x] = float(source[size_t(std::min(x, rw - 1)) * 3 + c]) / 255.0f;
            }
        }
    }
    return tensor;
}

std::vector<Batch> batchs_of_crops(const std::vector<ocr_detect_ppocr::DetectFinding>& findings,
                                   const image_ops::Image& image, uint32_t target_height,
                                   uint32_t base_width) {
    std::vector<InputPrep> preps;
    for (const auto& finding : findings) {
        if (finding.points.empty()) continue;
        preps.push_back({upright(finding.points) ? crop(image, finding.points)
                                                 : level_crop(image, finding.points),
                         {finding.points, finding.row, finding.col, finding.score, std::nullopt}});
    }
    std::vector<InputPrep> ordered;
    // Grouping has to come before the sort by width, because separators depend on the neighbours
    // in a row, which the sort pulls apart.
    for (auto& row : group_by_row_and_col(std::move(preps))) {
        for (auto& prep : row) ordered.push_back(std::move(prep));
    }
    const auto width_of = [](const InputPrep& p) { return extent(p.extra.points).width; };
    // The sort is stable, so regions of equal width keep their reading order. The buckets are
    // filled in this order and thus are ascending in width too.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const InputPrep& a, const InputPrep& b) {
        return width_of(a) < width_of(b);
    });

    std::map<size_t, std::vector<InputPrep>> buckets;
    for (auto& prep : ordered) {
        const Extent size = extent(prep.extra.points);
        const size_t key = bucket_key(size.width, size.height, target_height, base_width);
        buckets[key].push_back(std::move(prep));
    }

    std::vector<Batch> batches;
    for (auto& [key, regions] : buckets) {
        Batch batch;
        batch.pad = pad_width(key, base_width);
        // The region count starts at 0 and grows with each region kept. `extras`, `widths` and
        // `crops` grow along with it, so one index means the same region in all of them.
        batch.tensor.shape = {0, 3, int64_t(target_height),
                              int64_t(std::max(batch.pad, MIN_TENSOR_WIDTH))};
        for (auto& region : regions) {
            if (!resizes_to_pixels(region.image, target_height)) continue;
            batch.tensor.shape[0] += 1;
            batch.extras.push_back(std::move(region.extra));
            // Measured on the crop rather than the points, so a region cut at the border counts
            // the columns it really has. A partial column counts as a whole one: 101 x 30 gives
            // 161.6, stored as 162, unless the pad width is smaller.
            const double scaled = double(target_height) * region.image.width /
                                  std::max<uint32_t>(region.image.height, 1);
            batch.widths.push_back(std::min(batch.pad, saturate_cast<uint32_t>(std::ceil(scaled))));
            batch.crops.push_back(std::move(region.image));
        }
        // A bucket whose regions were all left out makes no batch.
        if (!batch.extras.empty()) batches.push_back(std::move(batch));
    }
    return batches;
}

std::vector<Batch> batchs_input(const std::vector<ocr_detect_ppocr::DetectFinding>& findings,
                                const image_ops::Image& image, uint32_t target_height,
                                uint32_t base_width) {
    std::vector<Batch> batches;
    for (auto& batch : batchs_of_crops(findings, image, target_height, base_width)) {
        auto tensor = regions_tensor(batch, 0, batch.crops.size(), size_t(batch.tensor.shape[3]));
        // Only a tensor that cannot be allocated fails here; its bucket is left out.
        if (!tensor) continue;
        batch.tensor = std::move(*tensor);
        // Emptying `crops` marks the batch as holding values: from here on `regions_tensor` copies
        // from the tensor instead of making the regions anew.
        batch.crops.clear();
        batches.push_back(std::move(batch));
    }
    return batches;
}

utils::Result<inference::FloatArray> regions_tensor(const Batch& batch, size_t start, size_t count,
                                                    size_t width) {
    const inference::FloatArray& tensor = batch.tensor;
    inference::FloatArray out;
    // The order of the checks matters: the dimension count makes `shape[0]` readable, and the sign
    // test comes before its conversion to an unsigned type.
    if (tensor.ndim() != 4 || tensor.shape[0] < 0 || start + count > size_t(tensor.shape[0])) {
        return utils::Error("regions beyond the batch");
    }
    out.shape = tensor.shape;
    out.shape[0] = int64_t(count);
    const auto full = size_t(tensor.shape[3]);
    width = std::min(width, full);
    out.shape[3] = int64_t(width);
    // Channels and heights are treated as one run of rows, 3 * 48 = 144 per region at the usual
    // height, since each is a contiguous stretch of `full` values.
    const size_t rows = size_t(std::max<int64_t>(tensor.shape[1] * tensor.shape[2], 0));
    // With crops there must be one per region; without them the tensor has to hold every value its
    // shape promises. Either way the reads below stay in bounds.
    if (batch.crops.empty() ? tensor.data.size() < size_t(tensor.shape[0]) * rows * full
                            : batch.crops.size() != size_t(tensor.shape[0])) {
        return utils::Error("the batch holds fewer values than its shape");
    }
    out.data.resize(count * rows * width);
    for (size_t i = 0; i < count; ++i) {
        const float* from = nullptr;
        // Declared outside the branch because `from` may point into its data, which the copy below
        // still reads.
        utils::Result<inference::FloatArray> made = inference::FloatArray{};
        if (batch.crops.empty()) {
            from = tensor.data.data() + (start + i) * rows * full;
        } else {
            // The tensor made here is max(`pad`, 320) columns wide, the width `batchs_of_crops`
            // put into the shape. The row stride `full` relies on the two being equal.
            made = region_tensor(batch.crops[start + i], batch.pad, uint32_t(tensor.shape[2]));
            if (!made) return std::move(made).error();
            from = made->data.data();
        }
        float* to = out.data.data() + i * rows * width;
        for (size_t row = 0; row < rows; ++row) {
            // Cutting columns leaves gaps in the source, so rows are copied one by one: with
            // `full` 512 and `width` 320, the source advances by 512 values per row and the target
            // by 320.
            std::copy(from + row * full, from + row * full + width, to + row * width);
        }
    }
    return out;
}

}  // namespace tesvani::nn::ocr::ocr_recognition_prep
