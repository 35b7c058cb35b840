#include "image_merge/resample.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace tesvani::image_merge::resample {
namespace {

// Targets above this many bytes are refused rather than attempted.
constexpr std::uint64_t MAX_TARGET_BYTES = std::uint64_t{1} << 32;

double radius(Filter filter) {
    switch (filter) {
        case Filter::Box: return 0.5;
        case Filter::Triangle: return 1.0;
        case Filter::Mitchell: return 2.0;
        case Filter::Lanczos3: return 3.0;
    }
    return 1.0;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

double kernel(Filter filter, double x) {
    const double ax = std::fabs(x);
    switch (filter) {
        case Filter::Box: return (x >= -0.5 && x < 0.5) ? 1.0 : 0.0;
        case Filter::Triangle: return ax < 1.0 ? 1.0 - ax : 0.0;
        case Filter::Mitchell: {
            constexpr double b = 1.0 / 3.0, c = 1.0 / 3.0;
            if (ax < 1.0)
                return ((12 - 9 * b - 6 * c) * ax * ax * ax + (-18 + 12 * b + 6 * c) * ax * ax + (6 - 2 * b)) / 6.0;
            if (ax < 2.0)
                return ((-b - 6 * c) * ax * ax * ax + (6 * b + 30 * c) * ax * ax + (-12 * b - 48 * c) * ax +
                        (8 * b + 24 * c)) / 6.0;
            return 0.0;
        }
        case Filter::Lanczos3: return ax < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    }
    return 0.0;
}

// For each output coordinate: the first source index and the normalised weights.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;
    std::vector<float> weights;
};

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter filter, Support support) {
    Taps taps;
    taps.first.resize(out);
    taps.count.resize(out);
    taps.offset.resize(out);
    const double scale = static_cast<double>(in) / out;
    const double filter_scale = support == Support::Widened ? std::max(scale, 1.0) : 1.0;
    const double reach = radius(filter) * filter_scale;
    std::vector<double> local;
    for (std::uint32_t i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        const auto left = static_cast<std::int64_t>(std::max(0.0, std::floor(center - reach)));
        const auto right = static_cast<std::int64_t>(std::min<double>(in, std::ceil(center + reach)));
        local.clear();
        double sum = 0.0;
        for (std::int64_t j = left; j < right; ++j) {
            const double w = kernel(filter, (j + 0.5 - center) / filter_scale);
            local.push_back(w);
            sum += w;
        }
        taps.offset[i] = static_cast<std::uint32_t>(taps.weights.size());
        if (sum == 0.0 || local.empty()) {
            // The kernel missed every sample (a box narrower than the spacing): take the nearest.
            const auto nearest = std::min<std::int64_t>(in - 1, static_cast<std::int64_t>(center));
            taps.first[i] = static_cast<std::uint32_t>(nearest);
            taps.count[i] = 1;
            taps.weights.push_back(1.0f);
            continue;
        }
        taps.first[i] = static_cast<std::uint32_t>(left);
        taps.count[i] = static_cast<std::uint32_t>(local.size());
        for (double w : local) taps.weights.push_back(static_cast<float>(w / sum));
    }
    return taps;
}

std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> resample(const std::uint8_t* pixels, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t channels,
                                                  std::uint32_t out_width, std::uint32_t out_height,
                                                  Filter filter, Support support) {
    const std::uint64_t out_bytes = std::uint64_t{out_width} * out_height * channels;
    const std::uint64_t mid_bytes = std::uint64_t{out_width} * height * channels * sizeof(float);
    if (out_bytes > MAX_TARGET_BYTES || mid_bytes > 4 * MAX_TARGET_BYTES) return std::nullopt;
    if (out_width == 0 || out_height == 0 || width == 0 || height == 0)
        return std::vector<std::uint8_t>(out_bytes, 0);
    try {
        const Taps horizontal = make_taps(width, out_width, filter, support);
        const Taps vertical = make_taps(height, out_height, filter, support);
        const bool alpha = channels == 4;
        std::vector<float> mid(static_cast<std::size_t>(out_width) * height * channels);
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * width * channels;
            float* out_row = mid.data() + static_cast<std::size_t>(y) * out_width * channels;
            for (std::uint32_t x = 0; x < out_width; ++x) {
                float acc[4] = {0, 0, 0, 0};
                const float* w = horizontal.weights.data() + horizontal.offset[x];
                const std::uint8_t* p = row + static_cast<std::size_t>(horizontal.first[x]) * channels;
                for (std::uint32_t k = 0; k < horizontal.count[x]; ++k, p += channels) {
                    if (alpha) {
                        const float a = p[3] * (1.0f / 255.0f);
                        acc[0] += w[k] * p[0] * a;
                        acc[1] += w[k] * p[1] * a;
                        acc[2] += w[k] * p[2] * a;
                        acc[3] += w[k] * p[3];
                    } else if (channels == 1) {
                        acc[0] += w[k] * p[0];
                    } else {
                        acc[0] += w[k] * p[0];
                        acc[1] += w[k] * p[1];
                        acc[2] += w[k] * p[2];
                    }
                }
                for (std::uint32_t c = 0; c < channels; ++c) out_row[x * channels + c] = acc[c];
            }
        }
        std::vector<std::uint8_t> out(out_bytes);
        const std::size_t mid_stride = static_cast<std::size_t>(out_width) * channels;
        std::vector<float> acc(mid_stride);
        for (std::uint32_t y = 0; y < out_height; ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float* w = vertical.weights.data() + vertical.offset[y];
            for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
                const float* src = mid.data() + (vertical.first[y] + k) * mid_stride;
                const float wk = w[k];
                for (std::size_t i = 0; i < mid_stride; ++i) acc[i] += wk * src[i];
            }
            std::uint8_t* dst = out.data() + y * mid_stride;
            for (std::uint32_t x = 0; x < out_width; ++x) {
                float* px = acc.data() + static_cast<std::size_t>(x) * channels;
                if (alpha) {
                    const float a = px[3];
                    const float un = a > 0.0f ? 255.0f / a : 0.0f;
                    dst[x * 4 + 0] = to_byte(px[0] * un);
                    dst[x * 4 + 1] = to_byte(px[1] * un);
                    dst[x * 4 + 2] = to_byte(px[2] * un);
                    dst[x * 4 + 3] = to_byte(a);
                } else {
                    for (std::uint32_t c = 0; c < channels; ++c) dst[x * channels + c] = to_byte(px[c]);
                }
            }
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace tesvani::image_merge::resample
