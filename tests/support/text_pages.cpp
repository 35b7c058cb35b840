/*
 * Draws text pages with libvips and scores how closely a recognised text matches the expected one.
 * The renderers build the expected text along with a one-band ink mask, turn the mask into page
 * pixels and copy those into an Image that owns its bytes. Functions that call libvips set it up
 * first; blank_page, rotate_counter_clockwise and the scoring work on plain bytes and need no
 * set-up. libvips can refer to a caller's memory without copying it, so a source buffer has to
 * outlive the evaluation of its image.
 */
#include "support/text_pages.h"

#include "image_ops/init.h"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tesvani::test {
namespace {

constexpr const char* FONT = "Noto Sans CJK SC";
constexpr int MARGIN = 40;

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] { (void)image_ops::init(); });
}

// The text mask of libvips (255 = ink), one band.
vips::VImage text_mask(const std::string& text, int font_px) {
    // At 72 dpi a point is one pixel, so the number in the font string is a size in pixels. The
    // line spacing grows with the font.
    return vips::VImage::text(
        text.c_str(), vips::VImage::option()
                          ->set("font", (std::string(FONT) + " " + std::to_string(font_px)).c_str())
                          ->set("dpi", 72)
                          ->set("spacing", font_px));
}

// Ink (255 in the mask) as black on white, three bands.
// 8-bit pixels of a one- or three-band image.
image_ops::Image pixels_of(vips::VImage image) {
    // The cast clips values to 0..255, and copy_memory evaluates the pipeline into one contiguous
    // block that can be copied by its total size. Images with more than one band are labelled
    // Rgb8, so they must have exactly three.
    image = image.cast(VIPS_FORMAT_UCHAR).copy_memory();
    const auto* data = static_cast<const uint8_t*>(image.data());
    const size_t size = VIPS_IMAGE_SIZEOF_IMAGE(image.get_image());
    image_ops::Image out{uint32_t(image.width()), uint32_t(image.height()),
                         image.bands() == 1 ? image_ops::PixelLayout::L8
                                            : image_ops::PixelLayout::Rgb8,
                         {}};
    out.data.assign(data, data + size);
    return out;
}

image_ops::Image to_image(const vips::VImage& mask) {
    // Subtracting from 255 makes ink 0 and background 255. The arithmetic widens the pixel format,
    // hence the cast back to bytes before the grey band is repeated three times.
    const vips::VImage grey = (255 - mask).cast(VIPS_FORMAT_UCHAR);
    vips::VImage page = grey.bandjoin(grey).bandjoin(grey).copy_memory();
    const auto* data = static_cast<const uint8_t*>(page.data());
    const size_t size = VIPS_IMAGE_SIZEOF_IMAGE(page.get_image());
    image_ops::Image image{
        uint32_t(page.width()), uint32_t(page.height()), image_ops::PixelLayout::Rgb8, {}};
    image.data.assign(data, data + size);
    return image;
}

// Decodes UTF-8 and drops whitespace, including the ideographic space U+3000, so that layout
// differences do not count as recognition errors. The input is expected to be valid UTF-8; a
// sequence cut off at the end stops at the last byte.
std::vector<uint32_t> code_points(std::string_view text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The shift keeps the payload bits of the lead byte. For 你 (E4 BD A0) the length is 3 and
        // the mask 0x0F, giving 4; the two continuation bytes then make 0x13D and 0x4F60.
        uint32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
        for (size_t k = 1; k < length && i + k < text.size(); ++k)
            cp = (cp << 6) | (uint8_t(text[i + k]) & 0x3F);
        i += length;
        if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x3000) continue;
        out.push_back(cp);
    }
    return out;
}

}  // namespace

TextPage render_lines(const std::string& name, const std::vector<std::string>& lines, int font_px) {
    ensure_vips();
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    const vips::VImage mask = text_mask(text, font_px);
    // embed places the mask at (MARGIN, MARGIN) and fills the border with 0, which to_image turns
    // into white.
    const vips::VImage page =
        mask.embed(MARGIN, MARGIN, mask.width() + 2 * MARGIN, mask.height() + 2 * MARGIN);
    return {name, to_image(page), text, lines.size()};
}

TextPage render_table(const std::string& name, const std::vector<std::vector<std::string>>& cells,
                      int font_px, uint32_t column_step) {
    ensure_vips();
    size_t columns = 0;
    // Rows may differ in length; the longest one sets the page width.
    for (const auto& row : cells) columns = std::max(columns, row.size());
    const int row_step = font_px * 3;
    // For the 2 x 3 table of standard_pages (24 px, step 260) this gives 80 + 780 = 860 by 80 +
    // 144 = 224 pixels, with cells starting at x 40, 300 and 560 and y 40 and 112.
    vips::VImage page = vips::VImage::black(int(MARGIN * 2 + column_step * columns),
                                            int(MARGIN * 2 + row_step * int(cells.size())));
    std::string text;
    for (size_t r = 0; r < cells.size(); ++r) {
        if (r > 0) text += "\n";
        for (size_t c = 0; c < cells[r].size(); ++c) {
            if (c > 0) text += "\t";
            text += cells[r][c];
            // insert keeps the page size, so text running past the edge is cut, and a cell wider
            // than column_step is overdrawn by the next one.
            page = page.insert(text_mask(cells[r][c], font_px), MARGIN + int(c * column_step),
                               MARGIN + int(r) * row_step);
        }
    }
    return {name, to_image(page), text, cells.size()};
}

utils::Result<void> write_png(const image_ops::Image& image, const std::filesystem::path& path) {
    ensure_vips();
    try {
        // The image only refers to the caller's pixels; pngsave reads them before the statement
        // ends. The bytes per pixel serve as the band count, which holds for 8-bit layouts.
        vips::VImage::new_from_memory(const_cast<uint8_t*>(image.data.data()), image.data.size(),
                                      int(image.width), int(image.height), int(image.pixel_bytes()),
                                      VIPS_FORMAT_UCHAR)
            .pngsave(path.c_str());
    } catch (const vips::VError& e) {
        // The exception already carries the text, and clearing the libvips error buffer keeps it
        // out of later messages.
        vips_error_clear();
        return utils::Error(e.what()).context("write " + path.string());
    }
    return utils::ok();
}

TextPage blank_page(uint32_t width, uint32_t height) {
    image_ops::Image image{width, height, image_ops::PixelLayout::Rgb8, {}};
    // Widening the first factor makes the whole product size_t, so large pages do not overflow 32
    // bits.
    image.data.assign(size_t(width) * height * 3, 255);
    return {"blank", std::move(image), "", 0};
}

image_ops::Image rotate_counter_clockwise(const image_ops::Image& image) {
    const size_t pixel = image.pixel_bytes();
    image_ops::Image out{image.height, image.width, image.layout, {}};
    out.data.resize(image.data.size());
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            // (x, y) goes to (y, width - 1 - x).
            const size_t from = (size_t(y) * image.width + x) * pixel;
            // In a 3 x 2 image the top left pixel (0, 0) goes to (0, 2), the bottom left of the 2
            // x 3 result, at pixel index 2 * 2 + 0 = 4.
            const size_t to = (size_t(image.width - 1 - x) * out.width + y) * pixel;
            std::copy_n(image.data.begin() + std::ptrdiff_t(from), pixel,
                        out.data.begin() + std::ptrdiff_t(to));
        }
    }
    return out;
}

image_ops::Image turn(const image_ops::Image& image, double angle) {
    ensure_vips();
    // Three bands are fixed here, so the input must be Rgb8. The pixels are not copied at this
    // point; pixels_of evaluates the rotation while the caller's image is still alive.
    const vips::VImage page = vips::VImage::new_from_memory(
        const_cast<uint8_t*>(image.data.data()), image.data.size(), int(image.width),
        int(image.height), 3, VIPS_FORMAT_UCHAR);
    return pixels_of(page.rotate(angle, vips::VImage::option()->set(
                                            "background", std::vector<double>{255, 255, 255})));
}

std::vector<TextPage> standard_pages() {
    const std::vector<std::string> lines = {
        "今天天气很好我们去公园散步", "Automatic classification finished",
        "图像识别技术正在快速发展",   "Photo library version 2024",
        "北京上海广州深圳杭州",       "Meeting at 10:30 in room 204",
        "欢迎使用本地相册管理软件",   "Text recognition works offline",
    };
    return {
        render_lines("lines_16px", lines, 16),
        render_lines("lines_24px", lines, 24),
        render_lines("lines_40px", lines, 40),
        render_table("table", {{"名称", "数量", "价格"}, {"苹果", "12", "3.50"}}, 24, 260),
    };
}

TextPage sign_page(const SignStyle& style) {
    ensure_vips();
    const std::vector<std::string> lines = {"Invoice 2024-03-17 total 1234.50 EUR",
                                            "你好世界，照片库测试", "Meeting room B at 3pm"};
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    vips::VImage mask = text_mask(text, 32);
    // Dividing by 255 turns the mask into ink coverage from 0 to 1, which the linear blend below
    // relies on.
    mask = mask.embed(MARGIN, MARGIN, mask.width() + 2 * MARGIN, mask.height() + 2 * MARGIN) /
           255.0;
    const std::vector<double> ink = style.colour ? std::vector<double>{25, 45, 110}
                                                 : std::vector<double>{45};
    const std::vector<double> paper = style.colour ? std::vector<double>{245, 232, 190}
                                                   : std::vector<double>{205};
    std::vector<double> step(ink.size());
    for (size_t i = 0; i < ink.size(); ++i) step[i] = ink[i] - paper[i];
    // Each band becomes coverage * (ink - paper) + paper. The red band in colour is 245 where
    // there is no ink, 245 - 220 = 25 where it is full, and 135 at half coverage. The length of
    // the vectors turns the one-band mask into three bands in colour and leaves one in grey.
    vips::VImage page = mask.linear(step, paper);
    if (style.angle != 0.0) {
        // The corners uncovered by the turn get the paper colour, so no edge shows around the
        // sign.
        page = page.rotate(style.angle, vips::VImage::option()->set("background", paper));
    }
    if (style.noise) {
        // One noise band is added to all bands of the page, so it changes brightness rather than
        // hue. It comes before the cast to bytes, which clips sums outside 0..255.
        page = page + vips::VImage::gaussnoise(page.width(), page.height(),
                                               vips::VImage::option()->set("sigma", 12.0)->set(
                                                   "mean", 0.0));
    }
    page = page.cast(VIPS_FORMAT_UCHAR);
    if (style.jpeg) {
        vips::VImage encoded = page.copy(vips::VImage::option()->set(
            "interpretation",
            style.colour ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
        void* buffer = nullptr;
        size_t size = 0;
        encoded.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", 60));
        // The loaded image refers to the encoded buffer, so copy_memory has to decode it fully
        // before g_free releases the buffer.
        page = vips::VImage::new_from_buffer(buffer, size, "").copy_memory();
        g_free(buffer);
    }
    // The angle is rounded for the name only, for example "colour+noise+q60 5°" for 5.2 degrees,
    // so close angles can share a name.
    const std::string name = std::string(style.colour ? "colour" : "grey") +
                             (style.noise ? "+noise" : "") + (style.jpeg ? "+q60" : "") + " " +
                             std::to_string(int(std::lround(style.angle))) + "°";
    return {name, pixels_of(page), text, lines.size()};
}

// Computes the edit distance with two rows instead of a full table: previous[j] is the cost of
// turning the code points of expected handled so far into the first j of actual. "abcd" against
// "abxd" has distance 1 and scores 1 - 1/4 = 0.75.
double char_accuracy(std::string_view expected, std::string_view actual) {
    const auto a = code_points(expected);
    const auto b = code_points(actual);
    if (a.empty()) return b.empty() ? 1.0 : 0.0;
    std::vector<size_t> previous(b.size() + 1);
    std::vector<size_t> current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The three candidates are a missing code point, an extra one, and a match or
            // substitution.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    // After the last swap the finished row is in previous. A long wrong answer can cost more than
    // the expected length: "a" against "xyz" gives 1 - 3 = -2, which is raised to 0.
    return std::max(0.0, 1.0 - double(previous[b.size()]) / double(a.size()));
}

size_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    // A final line feed counts as starting another line, so "a\n" has two lines, like "a\nb".
    return size_t(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace tesvani::test
