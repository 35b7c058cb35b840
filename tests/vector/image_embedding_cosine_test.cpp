/*
 * Checks cosine similarity of float vectors at three levels: the one-call result against known
 * values, the same result assembled from separately computed sums, and dot products of one vector
 * with many taken in a batch. The first uses a small tolerance for its table, while the other two
 * demand exact equality, so a change in rounding or order of addition can fail them.
 */
#include "vector/image_embedding_cosine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tesvani::vector::image_embedding {
namespace {

TEST(VectorCosine, PairRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float expected;
    };
    // Unequal lengths multiply only the shared prefix but keep both full norms: {3, 4} with {3}
    // gives 3*3 = 9 over 5*3 = 15.
    const Case cases[] = {
        {"same direction", {1, 2, 3}, {2, 4, 6}, 1.0F},
        {"identical never exceeds 1", {0.1F, 0.7F, 0.3F}, {0.1F, 0.7F, 0.3F}, 1.0F},
        {"orthogonal", {1, 0}, {0, 5}, 0.0F},
        {"opposite", {1, 0}, {-1, 0}, -1.0F},
        {"one zero vector", {0, 0}, {1, 0}, 0.0F},
        {"both zero", {0, 0}, {0, 0}, 1.0F},
        {"both empty", {}, {}, 1.0F},
        {"3-4-5", {3, 4}, {4, 3}, 24.0F / 25.0F},
        {"shorter second: common prefix over whole norms", {3, 4}, {3}, 9.0F / 15.0F},
        {"shorter first", {1}, {1, 1}, static_cast<float>(1 / std::sqrt(2.0))},
        {"zero of another length", {0, 0, 0}, {1}, 0.0F},
        {"empty against non-empty", {}, {1}, 0.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-6);
        // Swapping the arguments must give the identical float, with no tolerance.
        EXPECT_EQ(cosine_similarity(c.a, c.b), cosine_similarity(c.b, c.a));
    }
    const std::vector<float> v = {0.1F, 0.7F, 0.3F};
    // Exact on purpose: the table's 1e-6 tolerance would let through the next float above 1, about
    // 1.00000012.
    EXPECT_EQ(cosine_similarity(v, v), 1.0F);
    // NaN passes no threshold instead of looking identical.
    EXPECT_TRUE(std::isnan(cosine_similarity(std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
}

TEST(VectorCosine, SumsTakenApartGiveTheSameBits) {
    // A vector compared with many others sums its squares once; the result must not move.
    std::vector<std::vector<float>> vectors;
    for (int n : {0, 1, 3, 4, 7, 512, 513}) {
        for (int seed = 0; seed < 4; ++seed) {
            std::vector<float> v(n);
            // Seed 0 starts at sin(0) = 0, so its one-element vector is {0} and brings a zero norm
            // into the comparison.
            for (int i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(seed * 1.7 + i * 0.31) * (1 + seed));
            vectors.push_back(std::move(v));
        }
    }
    for (const auto& a : vectors) {
        for (const auto& b : vectors) {
            if (a.size() != b.size()) continue;
            const float apart = cosine_from_sums(dot_sum(a, b), squares_sum(a), squares_sum(b));
            const float whole = cosine_similarity(a, b);
            // NaN never equals itself, so two NaN results need their own clause to count as
            // agreement.
            EXPECT_TRUE(apart == whole || (std::isnan(apart) && std::isnan(whole)))
                << a.size() << ": " << apart << " vs " << whole;
        }
    }
}

TEST(VectorCosine, SumsOfManyAtOnceGiveTheBitsOfEachAlone) {
    // Lengths around the four-value lanes, counts around the blocks of vectors taken together.
    for (std::size_t n : {0, 1, 3, 4, 5, 8, 767, 768, 769}) {
        std::vector<std::vector<float>> bs;
        for (int k = 0; k < 21; ++k) {
            std::vector<float> b(n);
            for (std::size_t i = 0; i < n; ++i)
                b[i] = static_cast<float>(std::sin(k * 2.3 + i * 0.71) * (1 + k % 5));
            bs.push_back(std::move(b));
        }
        std::vector<float> a(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<float>(std::cos(i * 1.37) * 3.1);
        // No count may exceed the 21 vectors built above, since bs is indexed up to count - 1.
        for (std::size_t count : {0, 1, 3, 4, 7, 8, 9, 12, 13, 20, 21}) {
            SCOPED_TRACE(testing::Message() << n << " values, " << count << " vectors");
            std::vector<const float*> pointers;
            // Raw pointers carry no length, so each vector must hold as many values as a.
            for (std::size_t k = 0; k < count; ++k) pointers.push_back(bs[k].data());
            // The -1 fill exposes a slot left unwritten, which a zero could hide when the true sum
            // is 0.
            std::vector<double> out(count, -1);
            dot_sums(a, pointers, out);
            for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(out[k], dot_sum(a, bs[k])) << k;
        }
    }
}

}  // namespace
}  // namespace tesvani::vector::image_embedding
