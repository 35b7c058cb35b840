/*
 * Tests the preparation of detected regions for the recogniser: grouping them by row and column,
 * choosing separators from the gaps, cropping, resizing to 48 rows, and batching by width bucket.
 * The early tests take one step at a time with small handmade inputs. The last one sends a mixed
 * list of findings through the whole path and then compares eager batches with batches that keep
 * only crops. Gradient images make misplaced rows or columns visible in the values.
 */
#include "nn/ocr/ocr_recognition_prep.h"

#include <gtest/gtest.h>

#include <map>

namespace tesvani::nn::ocr::ocr_recognition_prep {
namespace {

Points rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Fills only the points, row and column, which are what the grouping tests need; the rest keeps
// its default.
InputPrep prep(Points points, size_t row, size_t col) {
    InputPrep p;
    p.extra.points = std::move(points);
    p.extra.row = row;
    p.extra.col = col;
    return p;
}

// An 8-bit RGB image whose pixel (x, y) is (x, y, 7) modulo 256.
image_ops::Image gradient(uint32_t width, uint32_t height) {
    image_ops::Image image{width, height, image_ops::PixelLayout::Rgb8, {}};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The conversion to 8 bits wraps, so column 256 looks like column 0. The constant blue
            // of 7 survives resizing, which allows an exact check of the value scaling.
            image.data.insert(image.data.end(), {uint8_t(x), uint8_t(y), 7});
        }
    }
    return image;
}

float at(const inference::FloatArray& t, int64_t n, int64_t c, int64_t y, int64_t x) {
    return t.data[size_t(((n * t.shape[1] + c) * t.shape[2] + y) * t.shape[3] + x)];
}

TEST(NnOcrRecognitionPrep, SeparatorsFollowTheGapAgainstTheSmallerHeight) {
    // Heights 20 and 16: threshold trunc(16 x 0.75) = 12.
    struct Case {
        const char* name;
        int32_t gap;
        Separator separator;
    };
    // The limit itself still counts as a space, and a negative gap from overlapping boxes does
    // too.
    const Case cases[] = {{"gap 12", 12, Separator::Space},
                          {"gap 13", 13, Separator::Tab},
                          {"overlap", -5, Separator::Space}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<InputPrep> inputs;
        inputs.push_back(prep(rect(0, 0, 100, 20), 0, 0));
        inputs.push_back(prep(rect(100 + c.gap, 2, 200 + c.gap, 18), 0, 1));
        const auto rows = group_by_row_and_col(std::move(inputs));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].extra.separator, c.separator);
        EXPECT_EQ(rows[0][1].extra.separator, std::nullopt) << "the last piece of a row has none";
    }
}

TEST(NnOcrRecognitionPrep, GroupingOrdersRowsAndColumnsAndKeepsTheLaterDuplicate) {
    EXPECT_TRUE(group_by_row_and_col({}).empty());
    std::vector<InputPrep> inputs;
    // Input order is deliberately mixed, and the last two entries share row 1, column 0 but have
    // different sizes.
    inputs.push_back(prep(rect(50, 40, 60, 50), 3, 1));
    inputs.push_back(prep(rect(0, 40, 10, 50), 3, 0));
    inputs.push_back(prep(rect(0, 0, 10, 10), 1, 0));
    inputs.push_back(prep(rect(0, 0, 12, 12), 1, 0));
    const auto rows = group_by_row_and_col(std::move(inputs));
    // Unused row numbers make no empty groups: rows 1 and 3 become entries 0 and 1.
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 1u);
    EXPECT_EQ(rows[0][0].extra.points, rect(0, 0, 12, 12));
    EXPECT_EQ(rows[0][0].extra.separator, std::nullopt);
    ASSERT_EQ(rows[1].size(), 2u);
    EXPECT_EQ(rows[1][0].extra.col, 0u);
    // The gap of 40 is well over trunc(10 x 0.75) = 7.
    EXPECT_EQ(rows[1][0].extra.separator, Separator::Tab);
}

TEST(NnOcrRecognitionPrep, WidthBuckets) {
    struct Case {
        uint32_t width;
        uint32_t height;
        size_t key;
        uint32_t pad;
    };
    // The bucket follows the width after scaling to 48 rows, so 100 x 50 counts as 96. Width 191
    // is still in bucket 1 and 192 opens bucket 2. A zero height gives bucket 0 instead of a
    // division by zero.
    const Case cases[] = {{100, 50, 0, 128}, {128, 48, 1, 192}, {191, 48, 1, 192},
                          {192, 48, 2, 256}, {320, 48, 4, 384}, {40, 0, 0, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_EQ(bucket_key(c.width, c.height), c.key);
        EXPECT_EQ(pad_width(bucket_key(c.width, c.height)), c.pad);
    }
}

TEST(NnOcrRecognitionPrep, RegionIsPaddedWithItsEdges) {
    // 100 x 50 resizes to 96 x 48, is padded to 128 with its last column, in a 320 tensor.
    auto tensor = region_tensor(gradient(100, 50), pad_width(0), TARGET_HEIGHT);
    ASSERT_TRUE(tensor.has_value()) << tensor.error().describe();
    EXPECT_EQ(tensor->shape, (std::vector<int64_t>{1, 3, 48, 320}));
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y : {0, 20, 47}) {
            for (int64_t x : {96, 110, 127})
                EXPECT_EQ(at(*tensor, 0, c, y, x), at(*tensor, 0, c, y, 95));
            // Beyond the pad width the tensor holds zeros, not repeated edge pixels.
            for (int64_t x : {128, 319}) EXPECT_EQ(at(*tensor, 0, c, y, x), 0.0f);
        }
    }
    EXPECT_EQ(at(*tensor, 0, 2, 10, 10), 7.0f / 255.0f) << "values are v / 255";

    // A 37-pixel crop resizes to 47 rows; row 47 repeats row 46.
    auto short_crop = region_tensor(gradient(60, 37), pad_width(0), TARGET_HEIGHT);
    ASSERT_TRUE(short_crop.has_value());
    for (int64_t x : {0, 30, 100}) {
        EXPECT_EQ(at(*short_crop, 0, 1, 47, x), at(*short_crop, 0, 1, 46, x));
        // Row 40 differs in the green channel, which shows that the match of rows 46 and 47 comes
        // from padding and not from a flat image.
        EXPECT_NE(at(*short_crop, 0, 1, 46, x), at(*short_crop, 0, 1, 40, x));
    }

    auto empty = region_tensor(gradient(30, 0), pad_width(0), TARGET_HEIGHT);
    ASSERT_TRUE(empty.has_error());
    EXPECT_EQ(empty.error().message(), "Image height cannot be zero");
    EXPECT_TRUE(region_tensor(gradient(0, 30), pad_width(0), TARGET_HEIGHT).has_error());
}

TEST(NnOcrRecognitionPrep, RegionWiderThanItsBucketIsCutToThePadWidth) {
    // Cut short at the bottom edge, the crop is wider than its points' bucket suggests.
    auto tensor = region_tensor(gradient(600, 30), pad_width(4), TARGET_HEIGHT);
    ASSERT_TRUE(tensor.has_value());
    // At 48 rows the crop would be 960 columns wide, but bucket 4 allows 384.
    EXPECT_EQ(tensor->shape, (std::vector<int64_t>{1, 3, 48, 384}));
}

TEST(NnOcrRecognitionPrep, BatchesPerBucketInWidthOrder) {
    const image_ops::Image image = gradient(800, 300);
    std::vector<ocr_detect_ppocr::DetectFinding> findings = {
        {rect(0, 0, 200, 48), 0, 0, 0.9f},       // bucket 2
        {rect(200, 0, 300, 50), 0, 1, 0.9f},     // bucket 0
        {rect(0, 60, 128, 108), 1, 0, 0.9f},     // bucket 1
        {rect(200, 60, 280, 110), 1, 1, 0.9f},   // bucket 0, narrower than the first one
        {rect(0, 120, 500, 120), 2, 0, 0.9f},    // no height: left out, and its bucket with it
        {{}, 3, 0, 0.9f},                        // no points
        {rect(790, 290, 900, 340), 4, 0, 0.9f},  // cut at the image corner: 10 x 10
    };
    const auto batches = batchs_input(findings, image, TARGET_HEIGHT, BASE_WIDTH);
    std::map<std::pair<size_t, size_t>, std::optional<Separator>> seen;
    size_t bucket0 = batches.size();
    // The order of the batches is not assumed. Bucket 0 is found as the only one with three
    // regions.
    for (size_t i = 0; i < batches.size(); ++i) {
        const auto& batch = batches[i];
        ASSERT_EQ(size_t(batch.tensor.shape[0]), batch.extras.size());
        EXPECT_EQ(batch.tensor.shape[3], 320) << "buckets 0 to 3 are 320 columns wide";
        for (const auto& extra : batch.extras) seen[{extra.row, extra.col}] = extra.separator;
        if (batch.extras.size() == 3) bucket0 = i;
    }
    EXPECT_EQ(batches.size(), 3u) << "each bucket is its own batch";
    // Separators are set before batching: touching pieces get a space, a wide gap a tab.
    using Key = std::pair<size_t, size_t>;
    // Row 1 has a gap of 200 - 128 = 72 against a limit of trunc(48 x 0.75) = 36, hence the tab.
    // Neighbours here land in different buckets, so separators could not be worked out from one
    // batch alone.
    EXPECT_EQ(seen, (std::map<Key, std::optional<Separator>>{{{0, 0}, Separator::Space},
                                                             {{0, 1}, std::nullopt},
                                                             {{1, 0}, Separator::Tab},
                                                             {{1, 1}, std::nullopt},
                                                             {{4, 0}, std::nullopt}}));
    // `bucket0` starts at the number of batches, meaning not found; this stops the test before it
    // indexes out of range.
    ASSERT_LT(bucket0, batches.size());
    // Bucket 0 in ascending width of the points: 80, 100, then the corner region (110).
    const auto& extras = batches[bucket0].extras;
    EXPECT_EQ(extras[0].row, 1u);
    EXPECT_EQ(extras[1].row, 0u);
    EXPECT_EQ(extras[2].row, 4u);

    // Left as crops, the same batches give each region, or a cut of its columns, the values
    // of its place in the whole tensor.
    const auto crops = batchs_of_crops(findings, image, TARGET_HEIGHT, BASE_WIDTH);
    ASSERT_EQ(crops.size(), batches.size());
    for (size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE(b);
        const Batch& whole = batches[b];
        ASSERT_EQ(crops[b].tensor.shape, whole.tensor.shape);
        ASSERT_EQ(crops[b].crops.size(), whole.extras.size());
        // The shape is already set while the values are missing; `regions_tensor` makes them from
        // the crops when asked.
        EXPECT_TRUE(crops[b].tensor.data.empty());
        EXPECT_EQ(crops[b].widths, whole.widths);
        const size_t n = whole.extras.size();
        // Width 104 is below even the smallest pad width of 128, so the cut passes through columns
        // that hold image or edge values, not just zeros.
        for (const size_t width : {size_t(whole.tensor.shape[3]), size_t(104)}) {
            auto from_crops = regions_tensor(crops[b], 0, n, width);
            auto from_whole = regions_tensor(whole, 0, n, width);
            ASSERT_TRUE(from_crops.has_value() && from_whole.has_value());
            EXPECT_EQ(from_crops->shape, (std::vector<int64_t>{int64_t(n), 3, 48, int64_t(width)}));
            EXPECT_EQ(from_crops->shape, from_whole->shape);
            EXPECT_EQ(from_crops->data, from_whole->data);
        }
        auto last = regions_tensor(crops[b], n - 1, 1, 1000);
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->shape[3], whole.tensor.shape[3]) << "a cut is at most the batch's width";
        // Regions lie one after another at equal size, so the last starts at (n - 1) x
        // `per_region`.
        const size_t per_region = whole.tensor.data.size() / n;
        EXPECT_TRUE(std::equal(last->data.begin(), last->data.end(),
                               whole.tensor.data.begin() + std::ptrdiff_t((n - 1) * per_region)));
        // Starting at n is one past the last region and gives an error, not an empty tensor.
        EXPECT_TRUE(regions_tensor(crops[b], n, 1, 320).has_error());
    }
}

}  // namespace
}  // namespace tesvani::nn::ocr::ocr_recognition_prep
