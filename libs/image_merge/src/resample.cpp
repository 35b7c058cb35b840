#include "image_merge/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

// The source index each output takes whole when every output of `taps` has one weight of 1 and
// the rest 0 (a box kernel that samples, or enlarges): the filtered sum is then that sample to
// the bit. Empty otherwise, or when the indices would not come in source order.
std::vector<std::uint32_t> single_sources(const Taps& taps) {
    std::vector<std::uint32_t> sources;
    sources.reserve(taps.first.size());
    for (std::size_t i = 0; i < taps.first.size(); ++i) {
        std::optional<std::uint32_t> source;
        for (std::uint32_t k = 0; k < taps.count[i]; ++k) {
            const float w = taps.weights[taps.offset[i] + k];
            if (w == 0.0f) continue;
            if (w != 1.0f || source) return {};
            source = taps.first[i] + k;
        }
        if (!source || (!sources.empty() && *source < sources.back())) return {};
        sources.push_back(*source);
    }
    return sources;
}

std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

// One source row, its samples as floats (exact), filtered across into `out`: for each output
// column its taps in order, the channel count fixed where it is known (C), the alpha case
// premultiplied. Each sum takes the same products in the same order on every path, so the
// vector paths give the same bytes as the plain one.
template <std::uint32_t C>
void across(const float* row, const Taps& taps, std::uint32_t out_width, std::uint32_t channels, float* out) {
    const std::uint32_t step = C ? C : channels;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    if constexpr (C == 3 || C == 4) {
        // Four lanes from each pixel (the row has room for the fourth past its last one); for
        // three channels the fourth lane is the next pixel's and is never stored. Four columns
        // are summed side by side, each in its own taps' order, so that no sum waits on another.
        [[maybe_unused]] const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
        const auto tap = [&](__m128 acc, float w, const float* p) {
            const __m128 v = _mm_loadu_ps(p);
            __m128 t = _mm_mul_ps(_mm_set1_ps(w), v);
            if constexpr (C == 4) {
                const __m128 a = _mm_mul_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)), _mm_set1_ps(1.0f / 255.0f));
                t = _mm_or_ps(_mm_and_ps(colour, _mm_mul_ps(t, a)), _mm_andnot_ps(colour, t));
            }
            return _mm_add_ps(acc, t);
        };
        const auto store = [&](std::uint32_t column, __m128 acc) {
            alignas(16) float sums[4];
            _mm_store_ps(sums, acc);
            for (std::uint32_t c = 0; c < C; ++c) out[column * C + c] = sums[c];
        };
        constexpr std::uint32_t LANES = 4;
        for (; x + LANES <= out_width; x += LANES) {
            const float* w[LANES];
            const float* p[LANES];
            std::uint32_t n[LANES];
            __m128 acc[LANES];
            std::uint32_t common = ~0u;
            for (std::uint32_t i = 0; i < LANES; ++i) {
                w[i] = taps.weights.data() + taps.offset[x + i];
                p[i] = row + static_cast<std::size_t>(taps.first[x + i]) * C;
                n[i] = taps.count[x + i];
                acc[i] = _mm_setzero_ps();
                common = std::min(common, n[i]);
            }
            for (std::uint32_t k = 0; k < common; ++k) {
                for (std::uint32_t i = 0; i < LANES; ++i) acc[i] = tap(acc[i], w[i][k], p[i] + k * C);
            }
            for (std::uint32_t i = 0; i < LANES; ++i) {
                for (std::uint32_t k = common; k < n[i]; ++k) acc[i] = tap(acc[i], w[i][k], p[i] + k * C);
                store(x + i, acc[i]);
            }
        }
        for (; x < out_width; ++x) {
            const float* w = taps.weights.data() + taps.offset[x];
            const float* p = row + static_cast<std::size_t>(taps.first[x]) * C;
            __m128 acc = _mm_setzero_ps();
            for (std::uint32_t k = 0; k < taps.count[x]; ++k) acc = tap(acc, w[k], p + k * C);
            store(x, acc);
        }
        return;
    }
#endif
    for (; x < out_width; ++x) {
        const float* w = taps.weights.data() + taps.offset[x];
        const float* p = row + static_cast<std::size_t>(taps.first[x]) * step;
        float acc[4] = {0, 0, 0, 0};
        for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += step) {
            if constexpr (C == 4) {
                const float a = p[3] * (1.0f / 255.0f);
                acc[0] += w[k] * p[0] * a;
                acc[1] += w[k] * p[1] * a;
                acc[2] += w[k] * p[2] * a;
                acc[3] += w[k] * p[3];
            } else if constexpr (C == 1) {
                acc[0] += w[k] * p[0];
            } else {
                acc[0] += w[k] * p[0];
                acc[1] += w[k] * p[1];
                acc[2] += w[k] * p[2];
            }
        }
        for (std::uint32_t c = 0; c < step; ++c) out[x * step + c] = acc[c];
    }
}

}  // namespace

struct Rows::State {
    std::uint32_t width = 0, height = 0, channels = 0, out_width = 0, out_height = 0;
    Taps horizontal, vertical;
    // The source row being pushed, as floats (with room for one more pixel), then filtered across.
    std::vector<float> samples;
    std::vector<float> mid;
    // The sums of the output rows that have started and not ended: rows lo to hi - 1. A window
    // starts and ends no earlier than the one before it, as the kernel centres only move down.
    std::deque<std::vector<float>> open;
    std::vector<std::vector<float>> spare;
    std::uint32_t pushed = 0, lo = 0, hi = 0;
    std::vector<std::uint8_t> out;
    // Set when each output pixel is one source pixel (see `single_sources`): rows and columns
    // are then copied, not filtered. Not for alpha, which is premultiplied and divided back.
    std::vector<std::uint32_t> source_columns, source_rows;
    std::uint32_t next_row = 0;

    // The output rows made of source row r, copied column by column.
    void copy_from(std::uint32_t r, const std::uint8_t* row) {
        for (; next_row < out_height && source_rows[next_row] == r; ++next_row) {
            std::uint8_t* dst = out.data() + static_cast<std::size_t>(next_row) * out_width * channels;
            if (channels == 3) {
                for (std::uint32_t x = 0; x < out_width; ++x) {
                    std::memcpy(dst + x * 3, row + static_cast<std::size_t>(source_columns[x]) * 3, 3);
                }
            } else {
                for (std::uint32_t x = 0; x < out_width; ++x) dst[x] = row[source_columns[x]];
            }
        }
    }

    std::uint32_t end(std::uint32_t y) const { return vertical.first[y] + vertical.count[y]; }

    void write(std::uint32_t y, const std::vector<float>& acc) {
        std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * out_width * channels;
        for (std::uint32_t x = 0; x < out_width; ++x) {
            const float* px = acc.data() + static_cast<std::size_t>(x) * channels;
            if (channels == 4) {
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

    void close_front() {
        write(lo, open.front());
        spare.push_back(std::move(open.front()));
        open.pop_front();
        ++lo;
    }
};

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

std::optional<Rows> Rows::create(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                 std::uint32_t out_width, std::uint32_t out_height, Filter filter, Support support) {
    const std::uint64_t out_bytes = std::uint64_t{out_width} * out_height * channels;
    const std::uint64_t mid_bytes = std::uint64_t{out_width} * height * channels * sizeof(float);
    if (out_bytes > MAX_TARGET_BYTES || mid_bytes > 4 * MAX_TARGET_BYTES) return std::nullopt;
    try {
        auto state = std::make_unique<State>();
        state->out.assign(out_bytes, 0);
        if (out_width == 0 || out_height == 0 || width == 0 || height == 0) return Rows(std::move(state));
        state->width = width;
        state->height = height;
        state->channels = channels;
        state->out_width = out_width;
        state->out_height = out_height;
        state->horizontal = make_taps(width, out_width, filter, support);
        state->vertical = make_taps(height, out_height, filter, support);
        if (channels == 1 || channels == 3) {
            state->source_columns = single_sources(state->horizontal);
            state->source_rows = single_sources(state->vertical);
            if (state->source_columns.empty() || state->source_rows.empty()) {
                state->source_columns.clear();
                state->source_rows.clear();
            }
        }
        state->samples.resize((static_cast<std::size_t>(width) + 1) * channels + 4);
        state->mid.resize(static_cast<std::size_t>(out_width) * channels);
        return Rows(std::move(state));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void Rows::push(const std::uint8_t* row) {
    State& s = *state_;
    if (s.pushed >= s.height) return;
    const std::uint32_t r = s.pushed++;
    if (!s.source_rows.empty()) {
        s.copy_from(r, row);
        return;
    }
    while (s.hi < s.out_height && s.vertical.first[s.hi] <= r) {
        if (s.spare.empty()) {
            s.open.emplace_back(s.mid.size(), 0.0f);
        } else {
            s.open.push_back(std::move(s.spare.back()));
            s.spare.pop_back();
            std::fill(s.open.back().begin(), s.open.back().end(), 0.0f);
        }
        ++s.hi;
    }
    // A row no output window reaches is not filtered at all (a reduction that samples).
    if (s.lo == s.hi) return;
    const std::size_t count = static_cast<std::size_t>(s.width) * s.channels;
    float* samples = s.samples.data();
    for (std::size_t i = 0; i < count; ++i) samples[i] = row[i];
    switch (s.channels) {
        case 1: across<1>(samples, s.horizontal, s.out_width, s.channels, s.mid.data()); break;
        case 3: across<3>(samples, s.horizontal, s.out_width, s.channels, s.mid.data()); break;
        case 4: across<4>(samples, s.horizontal, s.out_width, s.channels, s.mid.data()); break;
        default: across<0>(samples, s.horizontal, s.out_width, s.channels, s.mid.data()); break;
    }
    for (std::uint32_t y = s.lo; y < s.hi; ++y) {
        if (r >= s.end(y)) continue;
        const float wk = s.vertical.weights[s.vertical.offset[y] + (r - s.vertical.first[y])];
        float* acc = s.open[y - s.lo].data();
        const float* src = s.mid.data();
        for (std::size_t i = 0; i < s.mid.size(); ++i) acc[i] += wk * src[i];
    }
    while (s.lo < s.hi && s.end(s.lo) <= r + 1) s.close_front();
}

std::vector<std::uint8_t> Rows::finish() {
    State& s = *state_;
    while (s.lo < s.hi) s.close_front();
    return std::move(s.out);
}

std::optional<std::vector<std::uint8_t>> resample(const std::uint8_t* pixels, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t channels,
                                                  std::uint32_t out_width, std::uint32_t out_height,
                                                  Filter filter, Support support) {
    try {
        auto rows = Rows::create(width, height, channels, out_width, out_height, filter, support);
        if (!rows) return std::nullopt;
        if (out_width == 0 || out_height == 0) return rows->finish();
        const std::size_t stride = static_cast<std::size_t>(width) * channels;
        for (std::uint32_t y = 0; y < height; ++y) rows->push(pixels + y * stride);
        return rows->finish();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace tesvani::image_merge::resample
