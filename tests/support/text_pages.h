#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Pages of rendered text for the text-recognition tests and benchmark, drawn with libvips in
// Noto Sans CJK SC (fonts-noto-cjk), and the measure the recognised text is judged by.
namespace tesvani::test {

//! A rendered page and the text it shows, one line per row.
struct TextPage {
    std::string name;
    image_ops::Image image;
    std::string text;
    size_t lines = 0;
};

//! Black lines of `font_px`-pixel text on white with a margin, 8-bit RGB. Sets up libvips once.
TextPage render_lines(const std::string& name, const std::vector<std::string>& lines, int font_px);

//! A table of cells on white, columns `column_step` pixels apart; the text joins cells with tabs.
TextPage render_table(const std::string& name, const std::vector<std::vector<std::string>>& cells,
                      int font_px, uint32_t column_step);

//! Writes 8-bit pixels as a PNG file.
utils::Result<void> write_png(const image_ops::Image& image, const std::filesystem::path& path);

//! A white page without text.
TextPage blank_page(uint32_t width, uint32_t height);

//! The same pixels turned a quarter turn counter-clockwise: what a camera stores for a photo it
//! marks with EXIF orientation 6.
image_ops::Image rotate_counter_clockwise(const image_ops::Image& image);

//! An 8-bit RGB page turned by `angle` degrees (positive turns clockwise) on white, grown to
//! hold its corners.
image_ops::Image turn(const image_ops::Image& image, double angle);

//! The pages the text-recognition tests and benchmark read: eight mixed Chinese and English lines
//! at 16, 24 and 40 pixels, and a 2 x 3 table with wide gaps.
std::vector<TextPage> standard_pages();

//! How a photo of the sign is taken: turned by `angle` degrees (positive turns clockwise) on its
//! own background, dark blue on cream or grey on grey, with sensor noise and as a JPEG of
//! quality 60 when asked.
struct SignStyle {
    double angle = 0.0;
    bool colour = true;
    bool noise = false;
    bool jpeg = false;
};

//! The three-line sign of mixed English and Chinese at 32 pixels; 8-bit RGB in colour, 8-bit
//! grey otherwise.
TextPage sign_page(const SignStyle& style);

//! 1 - edit distance / expected length over code points, whitespace removed from both (1 when
//! both are empty, 0 when only the expected text is).
double char_accuracy(std::string_view expected, std::string_view actual);

//! Number of lines of a text: line feeds + 1, 0 for an empty text.
size_t line_count(std::string_view text);

}  // namespace tesvani::test
