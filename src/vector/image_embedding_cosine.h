#pragma once

#include <span>

// The one cosine similarity of the system: the vector store's filter, the feature clustering
// and the smart-album matching all compare vectors with it.
namespace tesvani::vector::image_embedding {

//! Cosine similarity of two vectors. Equal lengths: 1 minus the cosine distance, where two
//! all-zero (or empty) vectors are identical (1), a dot product of exactly 0 gives 0 and the
//! distance is never below 0, so the result lies in [-1, 1]. Unequal lengths: the dot product
//! over the common leading elements divided by both whole norms, 0 when a norm is 0. A NaN in
//! either vector gives NaN, which passes no threshold. Pure; any thread.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

//! The equal-length rule applied to sums already computed in double precision: the dot product
//! and both squared norms.
float cosine_from_sums(double dot, double aa, double bb);
//! The sums `cosine_similarity` forms for two vectors of equal length, each on its own, so a
//! vector compared many times sums its squares once:
//! cosine_from_sums(dot_sum(a, b), squares_sum(a), squares_sum(b)) equals
//! cosine_similarity(a, b) to the bit. Pure; any thread.
double dot_sum(std::span<const float> a, std::span<const float> b);
double squares_sum(std::span<const float> a);
//! `dot_sum` of `a` with several vectors at once, each of `a`'s length: `out[k]` is
//! dot_sum(a, {bs[k], a.size()}) to the bit; `out` holds as many as `bs`. Pure; any thread.
void dot_sums(std::span<const float> a, std::span<const float* const> bs, std::span<double> out);

}  // namespace tesvani::vector::image_embedding
