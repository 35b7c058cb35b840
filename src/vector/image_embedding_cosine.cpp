#include "vector/image_embedding_cosine.h"

#include <cmath>
#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tesvani::vector::image_embedding {
namespace {

// dot_sum's four lanes for K vectors side by side: K times as many independent sums keep the
// adds pipelined, and `a` is read once for all of them. Each lane adds the same exact products
// in the same order as dot_sum, so each result has its bits.
template <std::size_t K>
[[gnu::always_inline]] inline void dot_block(const float* a, std::size_t n, const float* const* b,
                                             double* out) {
    double dot[K][4] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t l = 0; l < 4; ++l) {
                dot[k][l] += static_cast<double>(a[i + l]) * static_cast<double>(b[k][i + l]);
            }
        }
    }
    for (; i < n; ++i) {
        for (std::size_t k = 0; k < K; ++k)
            dot[k][0] += static_cast<double>(a[i]) * static_cast<double>(b[k][i]);
    }
    for (std::size_t k = 0; k < K; ++k) out[k] = (dot[k][0] + dot[k][1]) + (dot[k][2] + dot[k][3]);
}

[[gnu::always_inline]] inline void dot_sums_in_blocks(const float* a, std::size_t n,
                                                      const float* const* b, std::size_t count,
                                                      double* out) {
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) dot_block<8>(a, n, b + k, out + k);
    for (; k + 4 <= count; k += 4) dot_block<4>(a, n, b + k, out + k);
    for (; k < count; ++k) dot_block<1>(a, n, b + k, out + k);
}

void dot_sums_portable(const float* a, std::size_t n, const float* const* b, std::size_t count,
                       double* out) {
    dot_sums_in_blocks(a, n, b, count, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same lanes in one 256-bit register per vector: lane l of each sum takes the elements at
// l mod 4, in order. A fused multiply-add rounds once, like the add after the multiplication:
// a product of two floats is exact in double.
template <std::size_t K>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void dot_block_avx2(const float* a,
                                                                           std::size_t n,
                                                                           const float* const* b,
                                                                           double* out) {
    __m256d dot[K];
    for (std::size_t k = 0; k < K; ++k) dot[k] = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + i));
        for (std::size_t k = 0; k < K; ++k)
            dot[k] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(b[k] + i)), dot[k]);
    }
    for (std::size_t k = 0; k < K; ++k) {
        alignas(32) double lane[4];
        _mm256_store_pd(lane, dot[k]);
        for (std::size_t j = i; j < n; ++j)
            lane[0] += static_cast<double>(a[j]) * static_cast<double>(b[k][j]);
        out[k] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
}

[[gnu::target("avx2,fma")]] void dot_sums_avx2(const float* a, std::size_t n, const float* const* b,
                                               std::size_t count, double* out) {
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) dot_block_avx2<8>(a, n, b + k, out + k);
    for (; k + 4 <= count; k += 4) dot_block_avx2<4>(a, n, b + k, out + k);
    for (; k < count; ++k) dot_block_avx2<1>(a, n, b + k, out + k);
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}
#endif

}  // namespace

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

void dot_sums(std::span<const float> a, std::span<const float* const> bs, std::span<double> out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) {
        dot_sums_avx2(a.data(), a.size(), bs.data(), bs.size(), out.data());
        return;
    }
#endif
    dot_sums_portable(a.data(), a.size(), bs.data(), bs.size(), out.data());
}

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
