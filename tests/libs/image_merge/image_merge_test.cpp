/*
 * Checks the picture joining from single resampling steps up to whole grids, mostly with plain
 * coloured pictures so that one pixel tells which region it belongs to. The layout tests pass
 * `open_by_size` as the opener, which makes a picture from a name such as "800x600", so no image
 * files are needed. `layout::grid` takes a request and that opener and returns either a picture or
 * a `GridError`. Expected sizes follow from cell sizes, gaps and borders, so a change in rounding
 * shows up as a different number.
 */
#include <image_merge/layout/layout.h>
#include <image_merge/layout/waterfall.h>
#include <image_merge/resample.h>
#include <image_merge/resize.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>

namespace tesvani::image_merge {
namespace {

// `channels` must be at most 4, as that many values are taken from the front of `colour`; with the
// default of 3 its alpha is ignored.
Picture solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> colour, std::uint32_t channels = 3) {
    Picture picture{width, height, channels, {}};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
        picture.data.insert(picture.data.end(), colour.begin(), colour.begin() + channels);
    return picture;
}

std::array<std::uint8_t, 4> at(const Picture& picture, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = picture.data.data() + (std::size_t{y} * picture.width + x) * picture.channels;
    // Pictures without an alpha channel read as opaque, so expected colours can be written with
    // four values in either case.
    return {p[0], p[1], p[2], picture.channels == 4 ? p[3] : std::uint8_t{255}};
}

// Opens "W x H" names as grey pictures of that size; any other name fails.
Expected<Picture, std::string> open_by_size(const std::string& path) {
    unsigned w = 0, h = 0;
    // Both numbers must be read, so "missing.jpg" fails at the first and gives the text that a
    // test later expects as the error's source.
    if (std::sscanf(path.c_str(), "%ux%u", &w, &h) != 2) return std::string("No such file or directory");
    return solid(w, h, {90, 90, 90, 255});
}

layout::GridConfig config(std::vector<std::string> images, std::uint32_t columns) {
    layout::GridConfig c;
    c.images = std::move(images);
    c.columns = columns;
    return c;
}

// A box kernel that samples or enlarges takes each output pixel whole from one source pixel, and
// colour pictures are then copied rather than filtered: the bytes stay those of the filtering,
// which opaque pictures with alpha still go through (premultiplying by an alpha of 255 is exact).
TEST(ImageMergeResample, BoxSamplingCopiesWhatFilteringGives) {
    // The fixed seed makes the noise the same in each run, so a failure can be repeated.
    std::mt19937 random(7);
    struct Case {
        std::uint32_t width, height, out_width, out_height;
        resample::Support support;
    };
    const Case cases[] = {
        {643, 306, 672, 320, resample::Support::Fixed},   // a little larger
        {668, 378, 672, 384, resample::Support::Fixed},
        {97, 41, 300, 200, resample::Support::Widened},   // much larger: both supports agree
        {1000, 700, 333, 222, resample::Support::Fixed},  // sampled down
        {5, 3, 1, 1, resample::Support::Fixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " to " << c.out_width << "x"
                                          << c.out_height);
        std::vector<std::uint8_t> rgb(std::size_t{c.width} * c.height * 3);
        std::vector<std::uint8_t> rgba;
        for (std::size_t i = 0; i < rgb.size(); i += 3) {
            for (std::size_t k = 0; k < 3; ++k) rgb[i + k] = std::uint8_t(random());
            rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
        }
        const auto copied = resample::resample(rgb.data(), c.width, c.height, 3, c.out_width, c.out_height,
                                               resample::Filter::Box, c.support);
        const auto filtered = resample::resample(rgba.data(), c.width, c.height, 4, c.out_width, c.out_height,
                                                 resample::Filter::Box, c.support);
        ASSERT_TRUE(copied && filtered);
        // The buffers have three and four bytes per pixel, so pixel counts are compared; this also
        // keeps the loop below within both buffers.
        ASSERT_EQ(copied->size() / 3, filtered->size() / 4);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < copied->size() / 3; ++i) {
            // Differences are counted instead of checked byte by byte, so a mismatch gives one
            // number and not thousands of failures.
            for (std::size_t k = 0; k < 3; ++k) differing += (*copied)[i * 3 + k] != (*filtered)[i * 4 + k];
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST(ImageMergeResize, ScalesToTheBoxByCoverOrFit) {
    struct Case {
        const char* name;
        std::uint32_t w, h, box_w, box_h;
        bool cover;
    };
    const Case cases[] = {
        {"cover", 800, 600, 400, 400, true},
        {"fit with bands", 800, 600, 400, 400, false},
        {"fit tall", 600, 800, 390, 320, false},
        {"fit exact", 800, 600, 400, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = resize::resize(solid(c.w, c.h, {200, 10, 10, 255}), c.box_w, c.box_h, c.cover);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width, c.box_w);
        EXPECT_EQ(out->height, c.box_h);
        EXPECT_EQ(at(*out, c.box_w / 2, c.box_h / 2), (std::array<std::uint8_t, 4>{200, 10, 10, 255}));
    }
    // Fitting 800x600 into 400x400 halves it to 400x300 and leaves (400 - 300) / 2 = 50 rows above
    // and below. Row 0 is thus in the band and row 50 is the first row of the picture. Bands are
    // white without an alpha channel and transparent with one.
    auto banded = resize::resize(solid(800, 600, {200, 10, 10, 255}), 400, 400, false);
    EXPECT_EQ(at(*banded, 0, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(*banded, 0, 50), (std::array<std::uint8_t, 4>{200, 10, 10, 255}));
    auto transparent = resize::resize(solid(800, 600, {200, 10, 10, 255}, 4), 400, 400, false);
    EXPECT_EQ(at(*transparent, 0, 0)[3], 0);

    auto fixed_width = resize::resize_fixed_width(solid(1000, 750, {1, 2, 3, 255}), 390);
    ASSERT_TRUE(fixed_width);
    // The exact height is 750 * 390 / 1000 = 292.5, so this fixes rounding to the nearest number
    // with halves going up.
    EXPECT_EQ(fixed_width->height, 293u);
    auto fixed_height = resize::resize_fixed_height(solid(600, 800, {1, 2, 3, 255}), 320);
    EXPECT_EQ(fixed_height->width, 240u);
    auto dot = resize::resize_fixed_width(solid(1, 1, {1, 2, 3, 255}), 300);
    EXPECT_EQ(dot->height, 300u);

    for (auto zero : {resize::resize_fixed_width(solid(4, 4, {}), 0), resize::resize_fixed_height(solid(4, 4, {}), 0),
                      resize::resize(solid(4, 4, {}), 0, 5, true)}) {
        ASSERT_FALSE(zero);
        EXPECT_EQ(zero.error().message(), "Width and height must be greater than 0");
    }
    // To cover a width of 100000, a picture 1 pixel wide must grow 100000 times, which would make
    // its height 100,000,000. Such a size must come back as an error value.
    auto huge = resize::resize(solid(1, 1000, {}), 100000, 1, true);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), GridError::Kind::ResizeError);
}

TEST(ImageMergeLayout, GridShapeAndCellSize) {
    using layout::get_cols_and_rows;
    // The arguments are image count, columns and rows, where 0 leaves a side to be derived: 5
    // images in 3 columns need 2 rows. Surplus rows or columns are cut, as in 3x3 becoming 3x2,
    // but a 2x2 grid stays as asked even though it holds only 4 of the 5 images.
    EXPECT_EQ(get_cols_and_rows(5, 3, 0), std::pair(3u, 2u));
    EXPECT_EQ(get_cols_and_rows(5, 3, 3), std::pair(3u, 2u));
    EXPECT_EQ(get_cols_and_rows(5, 2, 2), std::pair(2u, 2u));
    EXPECT_EQ(get_cols_and_rows(5, 0, 2), std::pair(3u, 2u));
    EXPECT_EQ(get_cols_and_rows(5, 4000000000u, 0), std::pair(5u, 1u));
    EXPECT_EQ(get_cols_and_rows(0, 3, 3), std::pair(0u, 0u));
    // Two borders of 5 and two gaps of 10 leave 1200 - 30 = 1170, or 390 for each of three
    // columns. The height keeps the reference shape: 646 * 390 / 788 = 319.7, rounded to 320.
    EXPECT_EQ(layout::get_cell_size(3, 2, 788, 646, 10, 5, 1200u, std::nullopt), std::pair(390u, 320u));
    EXPECT_EQ(layout::get_cell_size(3, 2, 100, 100, 10, 5, std::nullopt, std::nullopt), std::pair(100u, 100u));

    std::vector<Picture> pictures;
    pictures.push_back(solid(800, 600, {}));
    pictures.push_back(solid(600, 800, {}));
    // Width and height are chosen separately, so "min" gives 600x600, a size neither picture has.
    // With no mode set, the averages are used: (800 + 600) / 2 = 700.
    EXPECT_EQ(layout::reference_size(pictures, "min"), std::pair(600u, 600u));
    EXPECT_EQ(layout::reference_size(pictures, "max"), std::pair(800u, 800u));
    EXPECT_EQ(layout::reference_size(pictures, std::nullopt), std::pair(700u, 700u));
}

TEST(ImageMergeLayout, GridFollowsTheWorkedExample) {
    // The average size of these five pictures is 788x646, which with a width limit of 1200 gives
    // cells of 390x320. The total height is then 2 * 320 + 10 + 2 * 5 = 660.
    auto c = config({"800x600", "1000x750", "600x800", "900x600", "640x480"}, 3);
    c.gap = 10;
    c.border_width = 5;
    c.max_width = 1200;
    c.border_color = "red";
    auto out = layout::grid(c, open_by_size);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 1200u);
    EXPECT_EQ(out->height, 660u);
    EXPECT_EQ(at(*out, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(*out, 5 + 390 + 5, 5 + 100), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    // The second row starts at y = 5 + 320 + 10 = 335 and the second column at x = 405. Grey only
    // 10 pixels into the cell means the picture covers it: 640x480 fitted into 390x320 would leave
    // bands of about 13 rows. The next check falls in the sixth cell, which has no picture and
    // stays transparent.
    EXPECT_EQ(at(*out, 405 + 10, 335 + 10), (std::array<std::uint8_t, 4>{90, 90, 90, 255}));
    EXPECT_EQ(at(*out, 805 + 10, 335 + 10), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(ImageMergeLayout, RequestsAreCheckedBeforeOpening) {
    int opened = 0;
    const Opener counting = [&](const std::string& path) {
        ++opened;
        return open_by_size(path);
    };
    struct Case {
        const char* name;
        layout::GridConfig config;
        GridError::Kind kind;
        const char* message;
    };
    auto no_columns = config({"10x10"}, 0);
    auto missing_columns = config({"10x10"}, 0);
    missing_columns.columns.reset();
    // These pictures all open, so the error can only come from working out the size, after the
    // checks on the request have passed.
    auto no_room = config({"10x10", "10x10", "10x10", "10x10"}, 2);
    no_room.max_width = 0;
    const Case cases[] = {
        {"no images", config({}, 3), GridError::Kind::NoImages, "必须指定至少一张图片"},
        {"columns 0", no_columns, GridError::Kind::NoColumns, "必须指定列数"},
        {"columns absent", missing_columns, GridError::Kind::NoColumns, "必须指定列数"},
        {"one fails to open", config({"10x10", "missing.jpg", "10x10"}, 2), GridError::Kind::OpenError,
         "open image error"},
        {"no room", no_room, GridError::Kind::SizeError, "Width and height must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened = 0;
        auto out = layout::grid(c.config, counting);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), c.kind);
        EXPECT_EQ(out.error().message(), c.message);
        // Only these two kinds can be found from the request alone; the other cases have to open
        // pictures before they fail.
        if (c.kind == GridError::Kind::NoImages || c.kind == GridError::Kind::NoColumns) {
            EXPECT_EQ(opened, 0);
        }
    }
    auto failed = layout::grid(config({"10x10", "missing.jpg", "10x10"}, 2), counting);
    // The message stays general, while the opener's own text is kept as the source.
    EXPECT_EQ(failed.error().source(), std::optional<std::string>("No such file or directory"));
}

TEST(ImageMergeLayout, SingleLinesAndBackgrounds) {
    auto column = config({"100x50", "100x100"}, 1);
    auto out = layout::grid(column, open_by_size);
    ASSERT_TRUE(out);
    // A single column keeps each picture's own height, 50 + 100 = 150, and does not force both
    // into one cell size.
    EXPECT_EQ(out->width, 100u);
    EXPECT_EQ(out->height, 150u);

    auto row = config({"100x50", "100x100"}, 2);
    // With both limits set, the result fills the whole 100x100 box, although the two pictures side
    // by side are wider than they are high.
    row.max_width = 100;
    row.max_height = 100;
    auto fitted = layout::grid(row, open_by_size);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->width, 100u);
    EXPECT_EQ(fitted->height, 100u);
    EXPECT_EQ(at(*fitted, 50, 0)[3], 0);  // transparent padding above and below

    auto coloured = config({"10x10", "10x10", "10x10", "10x10"}, 2);
    coloured.gap = 4;
    coloured.bg_color = "#00ff00";
    auto green = layout::grid(coloured, open_by_size);
    ASSERT_TRUE(green);
    // Cells are 10 pixels wide with a gap of 4, so pixels 10 to 13 are gap in both directions and
    // (11, 11) shows only background.
    EXPECT_EQ(at(*green, 11, 11), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));

    coloured.bg_image = "40x40";
    coloured.bg_image_opacity = 50;
    coloured.bg_image_blur = 2;
    auto faded = layout::grid(coloured, open_by_size);
    ASSERT_TRUE(faded);
    // The background picture takes the place of the green, which is still set. Blurring even grey
    // leaves it at 90, and 50 percent of 255 is 127.5, cut to 127.
    EXPECT_EQ(at(*faded, 11, 11), (std::array<std::uint8_t, 4>{90, 90, 90, 127}));
    coloured.bg_image = "missing";
    auto plain = layout::grid(coloured, open_by_size);
    // A background picture that fails to open does not fail the grid, and the colour is not used
    // in its stead: the gap is transparent.
    EXPECT_EQ(at(*plain, 11, 11)[3], 0);
}

TEST(ImageMergeWaterfall, PlacesInTheShortestColumn) {
    layout::waterfall::Waterfall placement(2, 10);
    // Results are x, y and column. Each item adds its height and the gap to its column, so after
    // two items both stand at 60 and the tie goes to the first column. The container height of 120
    // still includes the gap after the last item.
    EXPECT_EQ(placement.place_item(100, 50), std::make_tuple(0u, 0u, std::size_t{0}));
    EXPECT_EQ(placement.place_item(100, 50), std::make_tuple(110u, 0u, std::size_t{1}));
    EXPECT_EQ(placement.place_item(100, 50), std::make_tuple(0u, 60u, std::size_t{0}));
    EXPECT_EQ(placement.get_container_height(), 120u);
}

TEST(ImageMergeWaterfall, AlignsColumnsUnlessWidthIsFixed) {
    auto c = config({"1000x750", "800x1200", "600x600"}, 2);
    c.gap = 10;
    c.border_width = 5;
    c.waterfall = true;
    auto aligned = layout::grid(c, open_by_size);
    ASSERT_TRUE(aligned);
    // Both modes start from the average width, 800. The first and third pictures become 600 and
    // 800 high and share a column of 600 + 10 + 800 = 1410; the second is 1200 high. Aligning
    // scales that column to 1410, which widens it to 940, so the total is 800 + 940 + 10 + 10 =
    // 1760. With fixed width it stays 800, giving 1620.
    EXPECT_EQ(aligned->width, 1760u);
    EXPECT_EQ(aligned->height, 1420u);
    c.waterfall_fixed_width = true;
    auto fixed = layout::grid(c, open_by_size);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->width, 1620u);
    EXPECT_EQ(fixed->height, 1420u);
    EXPECT_EQ(at(*fixed, 815 + 100, 1300)[3], 0);  // below the shorter column

    auto wide = config({"300x200", "300x200", "300x200"}, 3);
    wide.waterfall = true;
    wide.max_width = 1000;
    wide.gap = 10;
    wide.border_width = 5;
    auto limited = layout::grid(wide, open_by_size);
    ASSERT_TRUE(limited);
    // Borders and gaps leave 970 pixels, which three columns cannot share evenly, yet the result
    // must be exactly as wide as the limit.
    EXPECT_EQ(limited->width, 1000u);

    auto no_room = wide;
    // The two borders alone use up the 10 pixels, so nothing is left for the columns.
    no_room.max_width = 10;
    auto failed = layout::grid(no_room, open_by_size);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), GridError::Kind::SizeError);
}

TEST(ImageMergeLayout, ColoursAndRequests) {
    struct Case {
        const char* text;
        std::optional<std::array<std::uint8_t, 4>> rgba;
    };
    // Short hex digits are doubled, so the last 8 in "#0f08" becomes 0x88 = 136. An alpha of 0.5
    // gives 127.5 and rounds up to 128, unlike the background opacity, which is cut to 127.
    const Case cases[] = {
        {"red", std::array<std::uint8_t, 4>{255, 0, 0, 255}},
        {"#0f08", std::array<std::uint8_t, 4>{0, 255, 0, 136}},
        {"#123456", std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 255}},
        {"rgba(10, 20, 30, 0.5)", std::array<std::uint8_t, 4>{10, 20, 30, 128}},
        {"hsl(120, 100%, 50%)", std::array<std::uint8_t, 4>{0, 255, 0, 255}},
        {"transparent", std::array<std::uint8_t, 4>{0, 0, 0, 0}},
        {"not a colour", std::nullopt},
        {"#12", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(layout::parse_color(c.text), c.rgba);
    }
    // A null counts as not given and an unknown key is ignored. A missing image list, or a column
    // count that is negative or fractional, refuses the whole request.
    auto read = layout::read_grid_config(nlohmann::json::parse(
        R"({"images":["a"],"columns":3,"gap":null,"waterfall":true,"route_key":"x"})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->columns, 3u);
    EXPECT_FALSE(read->gap);
    EXPECT_EQ(read->waterfall, true);
    EXPECT_FALSE(layout::read_grid_config(nlohmann::json::parse(R"({"columns":3})")));
    EXPECT_FALSE(layout::read_grid_config(nlohmann::json::parse(R"({"images":[],"columns":-1})")));
    EXPECT_FALSE(layout::read_grid_config(nlohmann::json::parse(R"({"images":[],"columns":1.5})")));
}

}  // namespace
}  // namespace tesvani::image_merge
