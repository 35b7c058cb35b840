#include "image_task/pool/colors.h"

#include "image_meta/color.h"
#include "image_ops/image.h"
#include "image_ops/resize.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace tesvani::image_task::pool::colors {
namespace {

// Edge of the copy the colours are counted on: enough for the shares, cheap to snap.
constexpr std::uint32_t SAMPLE_EDGE = 64;
// A colour must cover this share of the pixels to be listed (noise of edges and compression).
constexpr double MIN_SHARE = 0.02;

}  // namespace

std::vector<std::string> image_colors(const image_ops::Image& image) {
    if (image.width == 0 || image.height == 0) return {};
    image_ops::Image small;
    if (image.width > SAMPLE_EDGE || image.height > SAMPLE_EDGE) {
        auto resized = image_ops::resize_image_opts(image, SAMPLE_EDGE, SAMPLE_EDGE,
                                                    image_ops::ResizeMode::Fit, 1, true);
        small = resized ? image_ops::to_rgb8(*resized) : image_ops::to_rgb8(image);
    } else {
        small = image_ops::to_rgb8(image);
    }

    // Snapping goes through a colour-space round trip: do it once per distinct pixel value.
    std::unordered_map<std::uint32_t, std::string> snapped;
    std::unordered_map<std::string, std::size_t> counts;
    const std::size_t pixels = std::size_t(small.width) * small.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = small.data.data() + i * 3;
        const std::uint32_t key = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        auto it = snapped.find(key);
        if (it == snapped.end()) {
            it = snapped
                     .emplace(key, image_meta::color::hex_color(
                                       fmt::format("#{:02X}{:02X}{:02X}", p[0], p[1], p[2]))
                                       .first)
                     .first;
        }
        ++counts[it->second];
    }

    std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::string> out;
    for (const auto& [hex, count] : ranked) {
        if (out.size() == MAX_COLORS) break;
        if (!out.empty() && double(count) < MIN_SHARE * double(pixels)) break;
        out.push_back(hex);
    }
    return out;
}

}  // namespace tesvani::image_task::pool::colors
