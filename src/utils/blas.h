#pragma once

#include <cstddef>

// Dense products through OpenBLAS (its OpenMP build). Calls are serialised process-wide: the
// OpenMP build shares its work buffers between callers, so two threads must not be inside it
// at once; each call is itself spread over all cores.
namespace tesvani::utils::blas {

//! y = M x for a `rows` x `columns` row-major float matrix M. Blocks.
void matrix_vector(const float* matrix, std::size_t rows, std::size_t columns, const float* x, float* y);

//! C = A Bᵀ for row-major doubles: A is m x k, B is n x k, C is m x n (leading dimension
//! `c_stride`). Blocks.
void multiply_transposed(const double* a, std::size_t m, const double* b, std::size_t n, std::size_t k,
                         double* c, std::size_t c_stride);

//! The threading of the loaded OpenBLAS: 0 sequential, 1 pthreads, 2 OpenMP.
int threading();

}  // namespace tesvani::utils::blas
