/*
 * Moves face boxes between their JSON and float forms, cuts regions out of images, and reads the
 * face settings from the environment. The croppers work out their edges in floats, convert them to
 * whole pixels and hand them to `copy_region`, which does the final clipping, so a crop may come
 * out smaller than asked or empty. Reading a box from text adds a check for repeated keys and then
 * follows the same path as reading a parsed value. Settings that cannot be read leave the defaults
 * in place.
 */
#include "nn/face/utils.h"

#include "utils/env.h"
#include "utils/json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

namespace tesvani::nn::face::utils {

namespace {

using tesvani::utils::Error;
using tesvani::utils::Result;

// This order is shared by `from_values`, the values in `to_json` and the array form of a box, so
// they must change together.
constexpr std::array<const char*, 5> KEYS = {"x1", "y1", "x2", "y2", "confidence"};

//! How a value that does not fit is described in the reader's errors.
std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// Takes numbers alone: a boolean, a null or a number in quotes is refused. Large integers lose
// precision in a float, so 16777217 is read as 16777216.
Result<float> read_number(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: return float(value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return float(value.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return float(value.get<double>());
        default:
            return Error(fmt::format("invalid type: {}, expected f32", describe_value(value)));
    }
}

Bbox from_values(const std::array<float, 5>& v) { return Bbox{v[0], v[1], v[2], v[3], v[4]}; }

//! Clips (x, y, w, h) to a W x H image as the crops do.
std::array<uint32_t, 4> clip(uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint32_t w,
                             uint32_t h) {
    // The origin is limited first, so `width - x` cannot wrap. In a width of 100, x = 90 with w =
    // 30 leaves 10, and x = 150 becomes 100 with nothing left.
    x = std::min(x, width);
    y = std::min(y, height);
    return {x, y, std::min(w, width - x), std::min(h, height - y)};
}

}  // namespace

image_ops::Image Bbox::crop(const image_ops::Image& image) const {
    const float width = float(image.width);
    const float height = float(image.height);
    // fmax/fmin take the other operand when one is NaN: a missing edge falls back to the border.
    const float x = std::fmax(x1, 0.0f);
    const float y = std::fmax(y1, 0.0f);
    // The width is measured from the clipped left edge, and a reversed box or one outside the
    // image gives 0 rather than a negative size.
    const float w = std::fmax(std::fmin(x2, width) - x, 0.0f);
    const float h = std::fmax(std::fmin(y2, height) - y, 0.0f);
    return copy_region(image, saturate_u32(x), saturate_u32(y), saturate_u32(w), saturate_u32(h));
}

nlohmann::ordered_json to_json(const Bbox& box) {
    const std::array<float, 5> values = {box.x1, box.y1, box.x2, box.y2, box.confidence};
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (size_t i = 0; i < KEYS.size(); ++i) {
        // JSON has no NaN or infinity, so null stands in for them. A box written that way does not
        // read back, because `read_number` refuses null.
        if (std::isfinite(values[i])) {
            // Widening to double is exact, so 0.1f is written as 0.10000000149011612.
            out[KEYS[i]] = double(values[i]);
        } else {
            out[KEYS[i]] = nullptr;
        }
    }
    return out;
}

std::string to_json_text(const Bbox& box) { return to_json(box).dump(); }

Result<Bbox> from_json(const nlohmann::json& value) {
    std::array<float, 5> values{};
    if (value.is_object()) {
        // Fields are looked up in the order of `KEYS`, which decides the error reported when
        // several are wrong. Keys outside that list are ignored.
        for (size_t i = 0; i < KEYS.size(); ++i) {
            auto it = value.find(KEYS[i]);
            if (it == value.end()) return Error(fmt::format("missing field `{}`", KEYS[i]));
            auto number = read_number(*it);
            if (!number) return std::move(number).error();
            values[i] = *number;
        }
        return from_values(values);
    }
    if (value.is_array()) {
        if (value.size() < 5) {
            return Error(fmt::format("invalid length {}, expected struct Bbox with 5 elements",
                                     value.size()));
        }
        if (value.size() > 5) {
            return Error(fmt::format("invalid length {}, expected fewer elements in array",
                                     value.size()));
        }
        for (size_t i = 0; i < 5; ++i) {
            auto number = read_number(value[i]);
            if (!number) return std::move(number).error();
            values[i] = *number;
        }
        return from_values(values);
    }
    return Error(fmt::format("invalid type: {}, expected struct Bbox", describe_value(value)));
}

Result<Bbox> from_json_text(std::string_view text) {
    std::set<std::string> repeated;
    // A parsed object holds one value per key, so repeats have to be noted while parsing;
    // afterwards they can no longer be seen.
    auto parsed = tesvani::utils::json::parse_noting_repeats(text, repeated);
    if (!parsed) return std::move(parsed).error();
    if (parsed->is_object()) {
        // A repeat matters just for the five known keys, and it is reported before any missing
        // field or wrong type.
        for (const char* key : KEYS) {
            if (repeated.count(key) != 0) return Error(fmt::format("duplicate field `{}`", key));
        }
    }
    return from_json(*parsed);
}

RgbImage copy_region(const RgbImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const auto [cx, cy, cw, ch] = clip(image.width, image.height, x, y, w, h);
    RgbImage out = RgbImage::black(cw, ch);
    // With no columns there is nothing to copy, and the origin may lie at the image's right
    // border, where no pixel exists to point at.
    if (cw == 0) return out;
    for (uint32_t row = 0; row < ch; ++row) {
        std::memcpy(out.at(0, row), image.at(cx, cy + row), size_t(cw) * 3);
    }
    return out;
}

image_ops::Image copy_region(const image_ops::Image& image, uint32_t x, uint32_t y, uint32_t w,
                             uint32_t h) {
    const auto [cx, cy, cw, ch] = clip(image.width, image.height, x, y, w, h);
    const size_t pixel = image.pixel_bytes();
    image_ops::Image out{cw, ch, image.layout, std::vector<uint8_t>(size_t(cw) * ch * pixel)};
    if (cw == 0) return out;
    for (uint32_t row = 0; row < ch; ++row) {
        // The offset is computed in size_t, so a large image does not overflow 32 bits. Counting
        // in pixel bytes lets one loop serve whatever layout the image has.
        const size_t from = (size_t(cy + row) * image.width + cx) * pixel;
        std::memcpy(out.data.data() + size_t(row) * cw * pixel, image.data.data() + from, cw * pixel);
    }
    return out;
}

RgbImage to_rgb(const image_ops::Image& image) {
    if (image.layout == image_ops::PixelLayout::Rgb8) {
        return RgbImage{image.width, image.height, image.data};
    }
    image_ops::Image rgb = image_ops::to_rgb8(image);
    return RgbImage{rgb.width, rgb.height, std::move(rgb.data)};
}

// Takes the pixel buffer over instead of copying it, so a caller that still needs its image must
// pass a copy.
image_ops::Image to_image(RgbImage&& image) {
    return image_ops::Image{image.width, image.height, image_ops::PixelLayout::Rgb8,
                            std::move(image.pixels)};
}

std::optional<float> parse_f32(std::string_view text) {
    // A leading "+" is a valid sign in the settings; from_chars only takes "-".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-1" would lose its plus and be read as -1.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "0.5x" and "0.5 " are refused, as is a value outside
    // the float range. "nan" and "inf" do parse, so callers have to deal with them.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps the part after the decimal point: 1.5 gives 0.5, and a whole number gives 0.
float FaceSettings::decoder_threshold() const { return score_thr - std::trunc(score_thr); }

FaceSettings read_settings() {
    FaceSettings settings;
    if (auto text = tesvani::utils::env::get("TESVANI_FACE_SCORE_THR")) {
        // "nan" or "inf" would leave no fractional part to compare with: every face would be
        // dropped without a word, so they act like an unreadable value.
        if (auto value = parse_f32(*text); value && std::isfinite(*value)) settings.score_thr = *value;
    }
    if (auto text = tesvani::utils::env::get("TESVANI_FACE_BBOX_SCALE")) {
        if (auto value = parse_f32(*text)) {
            // NaN is handled apart because clamping would pass it through. An infinite value ends
            // at 3 and a value below 1 at 1, so the box is never shrunk.
            settings.bbox_scale = std::isnan(*value) ? 1.0f : std::clamp(*value, 1.0f, 3.0f);
        }
    }
    if (auto text = tesvani::utils::env::get("TESVANI_FACE_BBOX_SQUARE")) {
        std::string lower = *text;
        // The cast to unsigned char is needed because `tolower` is undefined for negative values,
        // which bytes above 127 can be.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        // A variable that is set but empty counts as off, like the three words; other text turns
        // the option on.
        settings.bbox_square = !(lower.empty() || lower == "0" || lower == "no" || lower == "false");
    }
    return settings;
}

RgbImage expanded_crop(const RgbImage& image, float x1, float y1, float x2, float y2, float k,
                       bool square) {
    const float width = float(image.width);
    const float height = float(image.height);
    const float w = x2 - x1;
    const float h = y2 - y1;
    const float cx = x1 + w * 0.5f;
    const float cy = y1 + h * 0.5f;
    // The box grows about its centre: 100 to 200 with k = 1.5 has a half width of 75 and becomes
    // 75 to 225.
    const float hw = (k * w) * 0.5f;
    const float hh = (k * h) * 0.5f;
    float left = std::fmax(0.0f, cx - hw);
    float top = std::fmax(0.0f, cy - hh);
    float right = cx + hw;
    float bottom = cy + hh;
    // The longer side sets the square. A region of 150 x 75 centred at y = 125 grows to run from
    // 50 to 200 vertically.
    if (square) {
        const float sw = right - left;
        const float sh = bottom - top;
        const float side = std::fmax(sw, sh);
        const float mx = left + sw * 0.5f;
        const float my = top + sh * 0.5f;
        left = std::fmax(0.0f, mx - side * 0.5f);
        top = std::fmax(0.0f, my - side * 0.5f);
        // The far edges are counted from the clipped near ones, so a square that would begin at
        // -10 with side 100 moves to 0 to 100 and keeps its size.
        right = left + side;
        bottom = top + side;
    }
    // The right and bottom limits come last and do shorten the region, so a crop near those
    // borders may not be square.
    right = std::fmin(right, width);
    bottom = std::fmin(bottom, height);
    const float crop_w = std::fmax(0.0f, right - left);
    const float crop_h = std::fmax(0.0f, bottom - top);
    return copy_region(image, saturate_u32(left), saturate_u32(top), saturate_u32(crop_w),
                       saturate_u32(crop_h));
}

RgbImage square_crop(const RgbImage& image, float x1, float y1, float x2, float y2) {
    const float w = x2 - x1;
    const float h = y2 - y1;
    const float side = std::fmax(w, h);
    // Half the missing length goes to either side: a box 20 wide and 40 high with x1 = 10 starts
    // at 0 and keeps its top. Near the right or bottom border `copy_region` cuts the square short.
    const float left = x1 - (side - w) * 0.5f;
    const float top = y1 - (side - h) * 0.5f;
    const uint32_t s = saturate_u32(side);
    return copy_region(image, saturate_u32(left), saturate_u32(top), s, s);
}

}  // namespace tesvani::nn::face::utils
