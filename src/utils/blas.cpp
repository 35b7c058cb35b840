/*
 * Wraps two OpenBLAS products behind plain pointers and sizes. Both take the same mutex before
 * entering the library, and sizes that need no library work return before locking. Results go
 * straight into the caller's memory.
 */
#include "utils/blas.h"

#include <cblas.h>

#include <mutex>

namespace tesvani::utils::blas {
namespace {

std::mutex& BLAS_MUTEX() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void matrix_vector(const float* matrix, std::size_t rows, std::size_t columns, const float* x, float* y) {
    if (rows == 0) return;
    std::lock_guard lock(BLAS_MUTEX());
    // With a zero beta, the old contents of y do not contribute to the result.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(rows), static_cast<blasint>(columns), 1.0F,
                matrix, static_cast<blasint>(columns), x, 1, 0.0F, y, 1);
}

void multiply_transposed(const double* a, std::size_t m, const double* b, std::size_t n, std::size_t k,
                         double* c, std::size_t c_stride) {
    if (m == 0 || n == 0) return;
    // An empty sum is zero. BLAS refuses a leading dimension of 0, so the zeros are written here,
    // leaving any gap between rows untouched.
    if (k == 0) {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) c[i * c_stride + j] = 0;
        }
        return;
    }
    std::lock_guard lock(BLAS_MUTEX());
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), 1.0, a, static_cast<blasint>(k), b, static_cast<blasint>(k), 0.0, c,
                static_cast<blasint>(c_stride));
}

int threading() { return openblas_get_parallel(); }

}  // namespace tesvani::utils::blas
