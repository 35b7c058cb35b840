#include "vector/image_embedding_cosine.h"

#include <cmath>
#include <cstddef>

namespace tesvani::vector::image_embedding {

float cosine_from_sums(double dot, double aa, double bb) {
    if (aa == 0 && bb == 0) return 1.0F;
    if (dot == 0) return 0.0F;
    double distance = 1.0 - dot / (std::sqrt(aa) * std::sqrt(bb));
    // A NaN distance stays NaN: a vector holding NaN must not look identical to everything.
    if (distance <= 0) distance = 0;
    // The distance is narrowed before the subtraction, so near-identical vectors give exactly 1.
    return 1.0F - static_cast<float>(distance);
}

double dot_sum(std::span<const float> a, std::span<const float> b) {
    // The lanes and their order are those of cosine_similarity's loop.
    double dot[4] = {0, 0, 0, 0};
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t l = 0; l < 4; ++l) {
            dot[l] += static_cast<double>(a[i + l]) * static_cast<double>(b[i + l]);
        }
    }
    for (; i < n; ++i) dot[0] += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return (dot[0] + dot[1]) + (dot[2] + dot[3]);
}

double squares_sum(std::span<const float> a) { return dot_sum(a, a); }

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() == b.size()) {
        // Four independent sums per quantity keep the adds pipelined; products of floats are
        // exact in double.
        double dot[4] = {0, 0, 0, 0};
        double aa[4] = {0, 0, 0, 0};
        double bb[4] = {0, 0, 0, 0};
        const std::size_t n = a.size();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (std::size_t l = 0; l < 4; ++l) {
                const double x = a[i + l];
                const double y = b[i + l];
                dot[l] += x * y;
                aa[l] += x * x;
                bb[l] += y * y;
            }
        }
        for (; i < n; ++i) {
            const double x = a[i];
            const double y = b[i];
            dot[0] += x * y;
            aa[0] += x * x;
            bb[0] += y * y;
        }
        return cosine_from_sums((dot[0] + dot[1]) + (dot[2] + dot[3]), (aa[0] + aa[1]) + (aa[2] + aa[3]),
                                (bb[0] + bb[1]) + (bb[2] + bb[3]));
    }
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    float dot = 0;
    for (std::size_t i = 0; i < common; ++i) dot += a[i] * b[i];
    float aa = 0;
    for (const float x : a) aa += x * x;
    float bb = 0;
    for (const float y : b) bb += y * y;
    const float na = std::sqrt(aa);
    const float nb = std::sqrt(bb);
    if (na == 0 || nb == 0) return 0.0F;
    return dot / (na * nb);
}

}  // namespace tesvani::vector::image_embedding
