/*
 * Builds a collage: grid() checks the request, opens the pictures, derives a common cell size from
 * them, scales them and pastes them onto an RGBA canvas. read_grid_config produces the config that
 * grid() takes; colours stay plain text in it until parse_color reads them. Painting order
 * matters, as each layer covers the one before: background, cell fills and pictures, then the
 * border. A waterfall request branches off right after the checks. A collage picture that cannot
 * be opened ends the request with an error, whereas an unusable background or colour is simply not
 * drawn.
 */
#include "image_merge/layout/layout.h"

#include "image_merge/layout/waterfall.h"
#include "image_merge/resize.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

namespace tesvani::image_merge::layout {
namespace {

using resize::ceil_saturated;

// Longest canvas side that get_cell_size plans for. It applies without a requested maximum and
// also caps a larger one.
constexpr std::uint32_t DEFAULT_LIMIT = 32768;
// Kernels wider than this are cut: the blur then costs at most 2 x 513 taps per sample.
constexpr int MAX_BLUR_RADIUS = 256;

std::uint32_t round_saturated(float value) {
    // Written as a negated comparison so that NaN lands here too, along with zero and negatives.
    if (!(value > 0.0f)) return 0;
    const float r = std::round(value);
    // Converting a float of 2^32 or more to 32 bits is undefined, so the maximum is returned
    // before the cast.
    if (r >= 4294967296.0f) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

// Maps 0..1 to 0..255, rounding halves up and clamping what lies outside: 0.5 gives floor(127.5 +
// 0.5) = 128, and 1.2 gives 255.
std::uint8_t unit_to_byte(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(v * 255.0 + 0.5), 0.0, 255.0));
}

// A colour packed as 0xRRGGBB; parse_color unpacks it and adds an alpha of 255.
struct Named {
    const char* name;
    std::uint32_t rgb;
};
// Names must be in lower case, because parse_color lowers its input and then compares for
// equality.
constexpr Named NAMED_COLOURS[] = {
    {"black", 0x000000}, {"silver", 0xc0c0c0}, {"gray", 0x808080},   {"grey", 0x808080},   {"white", 0xffffff},
    {"maroon", 0x800000}, {"red", 0xff0000},   {"purple", 0x800080}, {"fuchsia", 0xff00ff}, {"magenta", 0xff00ff},
    {"green", 0x008000}, {"lime", 0x00ff00},   {"olive", 0x808000}, {"yellow", 0xffff00}, {"navy", 0x000080},
    {"blue", 0x0000ff},  {"teal", 0x008080},   {"aqua", 0x00ffff},  {"cyan", 0x00ffff},   {"orange", 0xffa500},
    {"pink", 0xffc0cb},  {"brown", 0xa52a2a},  {"gold", 0xffd700},  {"indigo", 0x4b0082}, {"violet", 0xee82ee},
    {"beige", 0xf5f5dc}, {"ivory", 0xfffff0},  {"khaki", 0xf0e68c}, {"coral", 0xff7f50},  {"salmon", 0xfa8072},
    {"tomato", 0xff6347}, {"crimson", 0xdc143c}, {"skyblue", 0x87ceeb}, {"lightgray", 0xd3d3d3},
    {"lightgrey", 0xd3d3d3}, {"darkgray", 0xa9a9a9}, {"darkgrey", 0xa9a9a9}, {"whitesmoke", 0xf5f5f5},
    {"rebeccapurple", 0x663399},
};

// Knows lower-case digits only, which is enough after parse_color has lowered the text; -1 marks
// anything else.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The numbers inside "name(...)", separated by commas, blanks or "/"; "%" marks percentages.
std::optional<std::vector<std::pair<double, bool>>> arguments(const std::string& body) {
    std::vector<std::pair<double, bool>> out;
    std::string token;
    const auto flush = [&]() -> bool {
        // An empty token is no error, so the comma and blank in "1, 2" act as one separator.
        if (token.empty()) return true;
        bool percent = false;
        if (token.back() == '%') {
            percent = true;
            token.pop_back();
        }
        // The unit is dropped without converting anything. A bare "deg" is too short to be cut and
        // then fails as a number.
        if (token.size() > 3 && token.compare(token.size() - 3, 3, "deg") == 0) token.resize(token.size() - 3);
        char* end = nullptr;
        const double v = std::strtod(token.c_str(), &end);
        // The whole token must be one finite number: "12px" stops before its end and "inf" is not
        // finite, so either rejects the full argument list.
        if (end == token.c_str() || *end != '\0' || !std::isfinite(v)) return false;
        out.emplace_back(v, percent);
        token.clear();
        return true;
    };
    for (char c : body) {
        if (c == ',' || c == ' ' || c == '/') {
            if (!flush()) return std::nullopt;
        } else {
            token += c;
        }
    }
    // The last number has no separator after it and must be flushed here.
    if (!flush()) return std::nullopt;
    return out;
}

// One channel of an HSL colour, with t as its position on the hue circle in turns. The value
// climbs from p to q over the first sixth, stays at q until one half, falls back to p by two
// thirds and remains there.
double hue_to_rgb(double p, double q, double t) {
    // One step in either direction is enough, since the caller passes a hue in [0, 1) shifted by
    // at most a third.
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

// Gaussian blur, horizontal then vertical, each pass stored as 8-bit samples with edges repeated.
void blur(Picture& picture, std::uint32_t sigma_value) {
    const double sigma = sigma_value;
    // Two sigmas on each side: a sigma of 3 gives radius 6 and 13 weights. The caller must not
    // pass 0, which would divide by zero in the weights.
    const int radius = std::min<int>(static_cast<int>(std::ceil(2.0 * sigma)), MAX_BLUR_RADIUS);
    std::vector<double> weights(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0.0;
    for (int k = -radius; k <= radius; ++k) sum += weights[k + radius] = std::exp(-(k * k) / (2.0 * sigma * sigma));
    // Scaled to sum to 1, so that the blur keeps the overall brightness.
    for (double& w : weights) w /= sum;
    const std::int64_t w = picture.width, h = picture.height, ch = picture.channels;
    std::vector<std::uint8_t> pass(picture.data.size());
    for (int direction = 0; direction < 2; ++direction) {
        for (std::int64_t y = 0; y < h; ++y) {
            for (std::int64_t x = 0; x < w; ++x) {
                for (std::int64_t c = 0; c < ch; ++c) {
                    double acc = 0.0;
                    for (int k = -radius; k <= radius; ++k) {
                        // Clamping the index repeats the edge sample, so the weights still add up
                        // to 1 at the borders. Only the axis of the current pass moves.
                        const std::int64_t sx = direction == 0 ? std::clamp<std::int64_t>(x + k, 0, w - 1) : x;
                        const std::int64_t sy = direction == 1 ? std::clamp<std::int64_t>(y + k, 0, h - 1) : y;
                        acc += weights[k + radius] * picture.data[(sy * w + sx) * ch + c];
                    }
                    // The cast drops the fraction, so each pass rounds down.
                    pass[(y * w + x) * ch + c] = static_cast<std::uint8_t>(std::clamp(acc, 0.0, 255.0));
                }
            }
        }
        // The second pass has to read the result of the first; after two swaps the finished
        // samples are back in the picture.
        picture.data.swap(pass);
    }
}

// Reads one optional key. A missing or null key succeeds and leaves `out` unset; a value of the
// wrong type returns false and describes it in `error`. The branch is picked at compile time from
// T, and every type other than u32 and bool is treated as a string.
template <typename T>
bool optional_field(const nlohmann::json& object, const char* key, std::optional<T>& out, std::string& error) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        // The value is compared at 64 bits before it is narrowed, so 4294967296 is refused rather
        // than wrapped to 0. Negative numbers and fractions are not unsigned integers and fail as
        // well.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
            out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
            return true;
        }
        error = fmt::format("{}: expected u32, got {}", key, it->dump());
        return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) {
            out = it->get<bool>();
            return true;
        }
        error = fmt::format("{}: expected a boolean, got {}", key, it->dump());
        return false;
    } else {
        if (it->is_string()) {
            out = it->get<std::string>();
            return true;
        }
        error = fmt::format("{}: expected a string, got {}", key, it->dump());
        return false;
    }
}

}  // namespace

// Accepts "transparent", a listed name, "#" with 3, 4, 6 or 8 hex digits, and rgb(), rgba(), hsl()
// or hsla(), ignoring case and outer blanks. The result is R, G, B, A with alpha not
// premultiplied; anything else gives an empty optional, which the drawing code takes as "do not
// paint".
std::optional<std::array<std::uint8_t, 4>> parse_color(const std::string& input) {
    std::string text;
    for (char c : input) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // A string of blanks is already empty here, so the npos returned by the search erases nothing.
    text.erase(0, text.find_first_not_of(" \t\n"));
    if (text.empty()) return std::nullopt;
    if (text == "transparent") return std::array<std::uint8_t, 4>{0, 0, 0, 0};
    for (const Named& named : NAMED_COLOURS) {
        if (text == named.name)
            return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(named.rgb >> 16),
                                               static_cast<std::uint8_t>(named.rgb >> 8),
                                               static_cast<std::uint8_t>(named.rgb), 255};
    }
    if (text.front() == '#') {
        const std::string hex = text.substr(1);
        for (char c : hex)
            if (hex_value(c) < 0) return std::nullopt;
        std::array<std::uint8_t, 4> rgba{0, 0, 0, 255};
        if (hex.size() == 3 || hex.size() == 4) {
            // Multiplying by 17 doubles the digit: "8" becomes 8 * 17 = 136 = 0x88, and "f"
            // becomes 255. With three digits the alpha keeps its preset 255.
            for (std::size_t i = 0; i < hex.size(); ++i) rgba[i] = static_cast<std::uint8_t>(hex_value(hex[i]) * 17);
            return rgba;
        }
        if (hex.size() == 6 || hex.size() == 8) {
            for (std::size_t i = 0; i < hex.size() / 2; ++i)
                rgba[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
            return rgba;
        }
        return std::nullopt;
    }
    const std::size_t open = text.find('(');
    // With ")" as the last character and "(" found before it, the size is at least open + 2, so
    // the length computed for the body below cannot go negative: "rgb(1,2,3)" gives 10 - 3 - 2 = 5
    // characters.
    if (open == std::string::npos || text.back() != ')') return std::nullopt;
    const std::string name = text.substr(0, open);
    const auto args = arguments(text.substr(open + 1, text.size() - open - 2));
    if (!args || (args->size() != 3 && args->size() != 4)) return std::nullopt;
    // Alpha is a fraction unless marked as a percentage, so 0.5 and 50% mean the same; without a
    // fourth argument the colour is opaque.
    const double alpha = args->size() == 4 ? ((*args)[3].second ? (*args)[3].first / 100.0 : (*args)[3].first) : 1.0;
    if (name == "rgb" || name == "rgba") {
        std::array<std::uint8_t, 4> rgba{};
        for (int i = 0; i < 3; ++i) {
            const auto [v, percent] = (*args)[i];
            // Percentages count against 100 and plain numbers against 255, and the two may be
            // mixed in one colour. Values out of range are clamped: 300 becomes 255.
            rgba[i] = unit_to_byte(percent ? v / 100.0 : v / 255.0);
        }
        rgba[3] = unit_to_byte(alpha);
        return rgba;
    }
    if (name == "hsl" || name == "hsla") {
        // fmod keeps the sign of its input, so a turn is added and the remainder taken again: -120
        // becomes 240, or two thirds of a turn.
        const double hue = std::fmod(std::fmod((*args)[0].first, 360.0) + 360.0, 360.0) / 360.0;
        // Saturation and lightness are divided by 100 whether or not they carried a percent sign.
        const double s = std::clamp((*args)[1].first / 100.0, 0.0, 1.0);
        const double l = std::clamp((*args)[2].first / 100.0, 0.0, 1.0);
        // q is the highest and p the lowest channel value. For hsl(120, 100%, 50%) q is 1 and p is
        // 0; red and blue come out as p and green as q, giving 0, 255, 0.
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
        const double p = 2 * l - q;
        return std::array<std::uint8_t, 4>{unit_to_byte(hue_to_rgb(p, q, hue + 1.0 / 3)), unit_to_byte(hue_to_rgb(p, q, hue)),
                                           unit_to_byte(hue_to_rgb(p, q, hue - 1.0 / 3)), unit_to_byte(alpha)};
    }
    return std::nullopt;
}

// Only `images` is required, and unknown keys are ignored. This checks types, not meaning: an
// empty image list or a missing column count passes here and is refused by grid(). A returned
// string is the error.
Expected<GridConfig, std::string> read_grid_config(const nlohmann::json& value) {
    if (!value.is_object()) return std::string("invalid type: expected struct GridConfig");
    GridConfig config;
    const auto images = value.find("images");
    if (images == value.end()) return std::string("missing field `images`");
    if (!images->is_array()) return std::string("images: expected a sequence");
    for (const auto& image : *images) {
        if (!image.is_string()) return std::string("images: expected a sequence of strings");
        config.images.push_back(image.get<std::string>());
    }
    std::string error;
    // The chain stops at the first field that fails, so `error` describes that one.
    const bool ok =
        optional_field(value, "columns", config.columns, error) && optional_field(value, "rows", config.rows, error) &&
        optional_field(value, "gap", config.gap, error) && optional_field(value, "bg_image", config.bg_image, error) &&
        optional_field(value, "bg_image_blur", config.bg_image_blur, error) &&
        optional_field(value, "bg_image_opacity", config.bg_image_opacity, error) &&
        optional_field(value, "bg_color", config.bg_color, error) &&
        optional_field(value, "cell_color", config.cell_color, error) &&
        optional_field(value, "border_color", config.border_color, error) &&
        optional_field(value, "border_width", config.border_width, error) &&
        optional_field(value, "max_width", config.max_width, error) &&
        optional_field(value, "max_height", config.max_height, error) &&
        optional_field(value, "resize_mode", config.resize_mode, error) &&
        optional_field(value, "reference_size", config.reference_size, error) &&
        optional_field(value, "waterfall", config.waterfall, error) &&
        optional_field(value, "waterfall_fixed_width", config.waterfall_fixed_width, error);
    if (!ok) return error;
    return config;
}

// Returns the column and row counts used to size the cells. Given 10 pictures in 3 columns and 2
// rows, the 6 cells are too few and the request is returned as it is; grid() then adds lines. With
// enough cells the rows are recomputed from the columns: 5 pictures in 3 columns and 4 rows give 3
// by 2.
std::pair<std::uint32_t, std::uint32_t> get_cols_and_rows(std::uint32_t n, std::uint32_t columns, std::uint32_t rows) {
    if (n == 0 || (columns == 0 && rows == 0)) return {0, 0};
    if (columns != 0 && rows != 0 && static_cast<std::uint32_t>(columns * rows) < n) return {columns, rows};
    if (columns != 0) {
        // No more columns than pictures, so 2 pictures in 5 columns become one row of 2.
        columns = std::min(columns, n);
        return {columns, ceil_saturated(static_cast<float>(n) / static_cast<float>(columns))};
    }
    rows = std::min(rows, n);
    return {ceil_saturated(static_cast<float>(n) / static_cast<float>(rows)), rows};
}

// Shrinks the cell, keeping its aspect, until the grid fits the limits; a grid that already fits
// keeps its cell size. Columns and rows must be at least 1, because the gap count is one less than
// each. Four columns and two rows of 1000x500 with gap 10 and border 5 measure 4040x1020; under a
// maximum width of 2040 the cell width is (2040 - 30 - 10) / 4 = 500, the scale 0.5 and the cell
// 500x250.
std::pair<std::uint32_t, std::uint32_t> get_cell_size(std::uint32_t columns, std::uint32_t rows,
                                                      std::uint32_t cell_width, std::uint32_t cell_height,
                                                      std::uint32_t gap, std::uint32_t b,
                                                      std::optional<std::uint32_t> max_width,
                                                      std::optional<std::uint32_t> max_height) {
    const std::uint32_t width_limit = max_width ? std::min(*max_width, DEFAULT_LIMIT) : DEFAULT_LIMIT;
    const std::uint32_t height_limit = max_height ? std::min(*max_height, DEFAULT_LIMIT) : DEFAULT_LIMIT;
    const std::uint32_t total_width = columns * cell_width + (columns - 1) * gap + 2 * b;
    const std::uint32_t total_height = rows * cell_height + (rows - 1) * gap + 2 * b;
    if (total_width <= width_limit && total_height <= height_limit) return {cell_width, cell_height};
    // Gaps and borders keep their size and only the cells shrink. If they alone exceed the limit,
    // the value is negative and saturates to 0.
    const float fit_width = static_cast<float>(ceil_saturated(
        (static_cast<float>(std::min(total_width, width_limit)) - static_cast<float>(columns - 1) * gap - 2.0f * b) /
        static_cast<float>(columns)));
    const float fit_height = static_cast<float>(ceil_saturated(
        (static_cast<float>(std::min(total_height, height_limit)) - static_cast<float>(rows - 1) * gap - 2.0f * b) /
        static_cast<float>(rows)));
    // The tighter side sets the scale for both, which preserves the aspect.
    const float s = std::fmin(fit_width / static_cast<float>(cell_width), fit_height / static_cast<float>(cell_height));
    return {ceil_saturated(s * static_cast<float>(cell_width)), ceil_saturated(s * static_cast<float>(cell_height))};
}

// Width and height are worked out independently, so the result may match no picture: 100x400 and
// 300x200 give 100x200 for "min", 300x400 for "max" and 200x300 for the mean. An absent mode or
// any other text selects the mean.
std::pair<std::uint32_t, std::uint32_t> reference_size(const std::vector<Picture>& pictures,
                                                       const std::optional<std::string>& mode) {
    if (pictures.empty()) return {0, 0};
    std::uint32_t width = pictures.front().width, height = pictures.front().height;
    if (mode == "min" || mode == "max") {
        const bool min = mode == "min";
        for (const Picture& p : pictures) {
            width = min ? std::min(width, p.width) : std::max(width, p.width);
            height = min ? std::min(height, p.height) : std::max(height, p.height);
        }
        return {width, height};
    }
    float sum_w = 0.0f, sum_h = 0.0f;
    for (const Picture& p : pictures) {
        sum_w += static_cast<float>(p.width);
        sum_h += static_cast<float>(p.height);
    }
    const float n = static_cast<float>(pictures.size());
    return {round_saturated(sum_w / n), round_saturated(sum_h / n)};
}

// Paints an RGBA canvas before anything else is placed on it. An image takes precedence over the
// colour, and the colour is not a fallback: if the image cannot be opened or scaled, the canvas
// stays as it was and no error is reported.
void draw_background(Picture& canvas, const std::optional<std::string>& bg_image,
                     std::optional<std::uint32_t> bg_image_blur, std::optional<std::uint32_t> bg_image_opacity,
                     const std::optional<std::string>& bg_color, const Opener& opener) {
    if (canvas.width == 0 || canvas.height == 0) return;
    if (bg_image) {
        auto opened = opener(*bg_image);
        if (!opened) return;
        auto covered = resize::resize(std::move(*opened), canvas.width, canvas.height, true);
        if (!covered) return;
        Picture picture = covered->to_rgba();
        // A blur of 0 has no kernel; it leaves the picture sharp.
        if (bg_image_blur && *bg_image_blur >= 1) blur(picture, *bg_image_blur);
        if (bg_image_opacity) {
            // Opacity is a percentage that replaces the alpha of every pixel, including those that
            // were transparent in the image. 50 gives floor(127.5) = 127, and values above 100 act
            // as 100.
            const auto alpha = static_cast<std::uint8_t>(
                std::clamp(std::floor(static_cast<double>(*bg_image_opacity) / 100.0 * 255.0), 0.0, 255.0));
            for (std::size_t i = 3; i < picture.data.size(); i += 4) picture.data[i] = alpha;
        }
        resize::composite(canvas, picture, 0, 0);
        return;
    }
    if (!bg_color) return;
    const auto colour = parse_color(*bg_color);
    if (!colour) return;
    // Copies the colour rather than blending it, so a translucent background keeps its own alpha
    // in the result.
    for (std::size_t i = 0; i < canvas.data.size(); i += 4) std::copy(colour->begin(), colour->end(), canvas.data.begin() + i);
}

// Paints four bands of thickness `w` along the inside of the canvas edges. Without a usable colour
// nothing is drawn, though grid() has still reserved the margin.
void draw_border(Picture& canvas, std::uint32_t w, const std::string& border_color) {
    if (w == 0 || border_color.empty()) return;
    const auto colour = parse_color(border_color);
    if (!colour) return;
    const auto fill = [&](std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
        // Clipping in signed 64 bits lets a border thicker than the canvas start at a negative
        // position without wrapping; it then fills the canvas.
        const std::int64_t x0 = std::max<std::int64_t>(0, x), y0 = std::max<std::int64_t>(0, y);
        const std::int64_t x1 = std::min<std::int64_t>(canvas.width, x + width);
        const std::int64_t y1 = std::min<std::int64_t>(canvas.height, y + height);
        for (std::int64_t yy = y0; yy < y1; ++yy)
            for (std::int64_t xx = x0; xx < x1; ++xx)
                std::copy(colour->begin(), colour->end(), canvas.data.begin() + (yy * canvas.width + xx) * 4);
    };
    const std::int64_t W = canvas.width, H = canvas.height;
    // The bands overlap in the corners. As fill copies instead of blending, a translucent colour
    // does not become denser there.
    fill(0, 0, W, w);
    fill(0, H - w, W, w);
    fill(0, 0, w, H);
    fill(W - w, 0, w, H);
}

Expected<Picture> grid(GridConfig config, const Opener& opener) {
    if (config.images.empty()) return GridError(GridError::Kind::NoImages);
    if (!config.columns || *config.columns == 0) return GridError(GridError::Kind::NoColumns);
    // Must follow the two checks above, since the waterfall layout relies on images being present
    // and columns being at least 1.
    if (config.waterfall.value_or(false)) return waterfall::waterfall(config, opener);

    const std::uint32_t gap = config.gap.value_or(0);
    const std::uint32_t b = config.border_width.value_or(0);
    const std::string border_color = config.border_color.value_or("");
    const auto cell_colour = config.cell_color ? parse_color(*config.cell_color) : std::nullopt;

    std::vector<Picture> pictures;
    // Everything is opened before anything is scaled, because the reference size depends on all
    // the pictures.
    for (const std::string& path : config.images) {
        auto opened = opener(path);
        if (!opened) return GridError(GridError::Kind::OpenError, opened.error());
        pictures.push_back(std::move(*opened));
    }
    const auto [ref_w, ref_h] = reference_size(pictures, config.reference_size);
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(pictures.size(), 0xffffffffu));
    const auto [columns, rows] = get_cols_and_rows(n, *config.columns, config.rows.value_or(0));
    const auto [cell_w, cell_h] =
        get_cell_size(columns, rows, ref_w, ref_h, gap, b, config.max_width, config.max_height);
    // Tested after the columns were cut to the picture count, so a lone picture counts as a single
    // line whatever was requested.
    const bool single_line = columns == 1 || rows == 1;
    // Cover is the default; any other text fits the picture inside its cell.
    const bool cover = !config.resize_mode || *config.resize_mode == "cover";

    for (Picture& picture : pictures) {
        // Fitting adds white bands to RGB but transparent ones to RGBA, so the conversion has to
        // come before scaling for the cell colour to show through the bands.
        if (cell_colour && picture.channels != 4) picture = picture.to_rgba();
        // In one column the pictures share a width and keep their own heights; in one row they
        // share a height. Otherwise each one takes exactly the cell size. The column test comes
        // first, so a lone picture is scaled by width.
        Expected<Picture> scaled = columns == 1 ? resize::resize_fixed_width(std::move(picture), cell_w)
                                   : rows == 1  ? resize::resize_fixed_height(std::move(picture), cell_h)
                                                : resize::resize(std::move(picture), cell_w, cell_h, cover);
        if (!scaled) return scaled.error();
        picture = std::move(*scaled);
    }

    // Rows are made as needed, so every picture is placed whatever the row count.
    std::vector<std::vector<const Picture*>> lines;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (i % columns == 0) lines.emplace_back();
        // These pointers refer to elements of `pictures`, which must not grow or be reordered from
        // here on.
        lines.back().push_back(&pictures[i]);
    }
    std::uint64_t width = 0, height = 0;
    for (std::size_t r = 0; r < lines.size(); ++r) {
        std::uint64_t line_width = 0, line_height = 0;
        for (std::size_t j = 0; j < lines[r].size(); ++j) {
            line_width += lines[r][j]->width + (j > 0 ? gap : 0);
            line_height = std::max<std::uint64_t>(line_height, lines[r][j]->height);
        }
        // The canvas is as wide as its widest line, while line heights and the gaps between them
        // add up.
        width = std::max(width, line_width);
        height += line_height + (r > 0 ? gap : 0);
    }
    width += 2ull * b;
    height += 2ull * b;
    // Cell sizes are rounded up, so a grid can pass its maximum by a few pixels: three cells of
    // 334 make 1002 for a limit of 1000. The canvas is cut to the limit and the excess is clipped
    // on pasting. A single line is not cut here but scaled down at the end.
    if (!single_line) {
        if (config.max_width) width = std::min<std::uint64_t>(width, *config.max_width);
        if (config.max_height) height = std::min<std::uint64_t>(height, *config.max_height);
    }
    // Both sides are tested first, so the product of two 32-bit values fits in 64 bits. Refusing
    // here keeps an oversized canvas from being allocated.
    if (width > 0xffffffffu || height > 0xffffffffu || width * height > MAX_PICTURE_PIXELS) {
        return GridError(GridError::Kind::ResizeError,
                         fmt::format("a collage of {}x{} pixels is too large", width, height));
    }
    // Four channels are required, as the background and border code step through the data four
    // bytes at a time.
    Picture canvas = Picture::blank(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 4);
    draw_background(canvas, config.bg_image, config.bg_image_blur, config.bg_image_opacity, config.bg_color, opener);

    // In a single line the pictures vary in width or height, so no common cell size exists to
    // fill.
    const bool fill_cells = cell_colour && !single_line;
    Picture cell;
    if (fill_cells) {
        cell = Picture::blank(cell_w, cell_h, 4);
        for (std::size_t i = 0; i < cell.data.size(); i += 4)
            std::copy(cell_colour->begin(), cell_colour->end(), cell.data.begin() + i);
    }
    std::int64_t y = b;
    for (std::size_t r = 0; r < lines.size(); ++r) {
        std::int64_t x = b;
        std::int64_t line_height = 0;
        for (std::size_t j = 0; j < lines[r].size(); ++j) {
            if (fill_cells) {
                // Cells sit on a fixed pitch: with border 5, cell width 100 and gap 10, column 2
                // starts at 5 + 2 * 110 = 225. The cell goes down before its picture, and places
                // left empty in the last line get no fill.
                resize::composite(canvas, cell, b + static_cast<std::int64_t>(j) * (cell_w + gap),
                                  b + static_cast<std::int64_t>(r) * (cell_h + gap));
            }
            resize::composite(canvas, *lines[r][j], x, y);
            // Pictures advance by their own size rather than the cell's, which is what lets a
            // single line hold pictures of differing widths or heights.
            x += lines[r][j]->width + gap;
            line_height = std::max<std::int64_t>(line_height, lines[r][j]->height);
        }
        y += line_height + gap;
    }
    // Drawn after the pictures, so it covers any that reach into the margin of a cut canvas, and
    // before the final scaling, which therefore shrinks the border too.
    draw_border(canvas, b, border_color);

    const std::uint32_t W = canvas.width, H = canvas.height;
    // Only a single line can still exceed a maximum here, as other grids were cut above. With both
    // limits set, the result has exactly that size, with transparent bands where the aspect
    // differs; with one limit, the other side follows the aspect.
    if (config.max_width && config.max_height && (W > *config.max_width || H > *config.max_height))
        return resize::resize(std::move(canvas), *config.max_width, *config.max_height, false);
    if (config.max_width && !config.max_height && W > *config.max_width)
        return resize::resize_fixed_width(std::move(canvas), *config.max_width);
    if (config.max_height && !config.max_width && H > *config.max_height)
        return resize::resize_fixed_height(std::move(canvas), *config.max_height);
    return canvas;
}

}  // namespace tesvani::image_merge::layout
