/*
 * Warps a face onto a template by fitting an affine transform to landmark pairs and sampling the
 * source image through it. `build_landmark_lut` fits source to template, inverts the result and
 * stores, for each output pixel, the source position and four blending weights.
 * `apply_landmark_lut` then produces the pixels with integer arithmetic alone. The table belongs
 * to the source size it was built for, so the same width and height should be passed to both
 * steps.
 */
#include "nn/face/landmark/affine.h"

#include "nn/face/utils.h"

#include <Eigen/Dense>
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace tesvani::nn::face::landmark::affine {

namespace {

using tesvani::utils::Error;
using tesvani::utils::Result;

constexpr const char* SINGULAR_QR = "Singular matrix in QR solve";
//! Below this ratio of the centred points' singular values the points are taken as collinear.
constexpr float COLLINEAR_RATIO = 1e-3f;

//! A float in plain decimal notation, no exponent: the shortest digits that read back the same.
std::string plain_decimal(float value) {
    // Formatting may give an exponent, which is undone by moving the decimal point through the
    // digits. "1.5e-11" has the digits "15" with the point after 1; adding -11 gives -10, so ten
    // zeros follow "0." and the text is "0.000000000015".
    std::string text = fmt::format("{}", value);
    const auto e = text.find('e');
    if (e == std::string::npos) return text;
    const int exponent = std::stoi(text.substr(e + 1));
    std::string mantissa = text.substr(0, e);
    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    const auto dot = mantissa.find('.');
    std::string digits = mantissa;
    int point = int(mantissa.size());
    if (dot != std::string::npos) {
        digits.erase(dot, 1);
        point = int(dot);
    }
    point += exponent;
    if (point <= 0) return sign + "0." + std::string(size_t(-point), '0') + digits;
    if (point >= int(digits.size())) return sign + digits + std::string(size_t(point) - digits.size(), '0');
    return sign + digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
}

//! Whether the points span two dimensions: the smaller singular value of the centred points must
//! exceed a small fraction of the larger. Collinear points in f32 pass the QR's absolute pivot
//! test (its smallest pivot lands near 3e-7), so this is checked first.
bool spans_plane(const Eigen::MatrixXf& points) {
    // NaN coordinates are no fit error: the table then marks every pixel invalid.
    if (!points.allFinite()) return true;
    // Squaring coordinates in single precision would lose the small differences this test depends
    // on, so it works in double.
    const Eigen::MatrixXd p = points.cast<double>();
    const Eigen::RowVector2d mean = p.colwise().mean();
    const Eigen::MatrixXd centred = p.rowwise() - mean;
    const Eigen::Matrix2d scatter = centred.transpose() * centred;
    // Eigenvalues of the scatter are the squared singular values of the centred points.
    const double half_trace = 0.5 * (scatter(0, 0) + scatter(1, 1));
    const double det = scatter(0, 0) * scatter(1, 1) - scatter(0, 1) * scatter(1, 0);
    // The eigenvalues of a symmetric 2 x 2 matrix are half the trace plus and minus this gap. For
    // a diagonal of 4 and 1, half the trace is 2.5 and the determinant 4, so the gap is 1.5 and
    // the values are 4 and 1. The clamp keeps rounding from putting a negative number under the
    // root.
    const double gap = std::sqrt(std::max(0.0, half_trace * half_trace - det));
    const double larger = half_trace + gap;
    const double smaller = std::max(0.0, half_trace - gap);
    const double ratio = double(COLLINEAR_RATIO);
    // The ratio is squared because the eigenvalues are squared singular values. The strict
    // comparison also rejects points that all coincide, where both sides are 0.
    return smaller > ratio * ratio * larger;
}

}  // namespace

Result<Eigen::MatrixXf> estimate_affine_transform(const Eigen::MatrixXf& src,
                                                  const Eigen::MatrixXf& dst) {
    if (src.rows() != dst.rows() || src.cols() != dst.cols()) {
        return Error("Landmark shapes do not match");
    }
    if (src.cols() != 2) {
        return Error(fmt::format("landmarks have {} coordinates, expected 2", src.cols()));
    }
    const Eigen::Index n = src.rows();
    // Each pair gives two equations and the transform has six unknowns, so three pairs are the
    // minimum; more are fitted by least squares.
    if (n < 3) return Error(fmt::format("an affine fit needs 3 point pairs or more, got {}", n));
    if (!spans_plane(src)) return Error(SINGULAR_QR);

    // Each pair fills two rows, one for the target x using unknowns 0 to 2 and one for the target
    // y using 3 to 5. Five pairs give a 10 x 6 system.
    Eigen::MatrixXf a = Eigen::MatrixXf::Zero(2 * n, 6);
    Eigen::VectorXf b(2 * n);
    for (Eigen::Index i = 0; i < n; ++i) {
        a(2 * i, 0) = src(i, 0);
        a(2 * i, 1) = src(i, 1);
        a(2 * i, 2) = 1.0f;
        a(2 * i + 1, 3) = src(i, 0);
        a(2 * i + 1, 4) = src(i, 1);
        a(2 * i + 1, 5) = 1.0f;
        b(2 * i) = dst(i, 0);
        b(2 * i + 1) = dst(i, 1);
    }
    const Eigen::HouseholderQR<Eigen::MatrixXf> qr(a);
    const Eigen::MatrixXf& packed = qr.matrixQR();
    // After multiplying by the transposed Q, the first six values and the upper triangle of
    // `packed` form a triangular system. It is solved from the last unknown upwards, since each
    // row needs the ones after it.
    const Eigen::VectorXf c = (qr.householderQ().transpose() * b).head(6);
    Eigen::VectorXf p(6);
    for (int i = 5; i >= 0; --i) {
        const float pivot = packed(i, i);
        if (std::fabs(pivot) < 1e-10f) return Error(SINGULAR_QR);
        float sum = c(i);
        for (int j = i + 1; j < 6; ++j) sum -= packed(i, j) * p(j);
        p(i) = sum / pivot;
    }
    Eigen::MatrixXf m(2, 3);
    m << p(0), p(1), p(2), p(3), p(4), p(5);
    return m;
}

Result<Eigen::MatrixXf> invert_affine_transform(const Eigen::MatrixXf& m) {
    if (m.rows() != 2 || m.cols() != 3) {
        return Error(fmt::format("Invalid affine matrix shape: [{}, {}]", m.rows(), m.cols()));
    }
    const float a = m(0, 0), b = m(0, 1), c = m(0, 2);
    const float d = m(1, 0), e = m(1, 1), f = m(1, 2);
    const float det = a * e - b * d;
    if (std::fabs(det) < 1e-10f) {
        return Error(fmt::format("Singular matrix, cannot invert (det = {})", plain_decimal(det)));
    }
    const float r = 1.0f / det;
    // Inverts the 2 x 2 part, then carries the shift through it. For x' = 2x + 10 and y' = 2y the
    // determinant is 4, `i00` is 0.5 and the new x shift is -5, so 12 maps back to 1.
    const float i00 = e * r, i01 = -b * r, i10 = -d * r, i11 = a * r;
    Eigen::MatrixXf inv(2, 3);
    inv << i00, i01, -(i00 * c + i01 * f), i10, i11, -(i10 * c + i11 * f);
    return inv;
}

Result<LandmarkLut> build_landmark_lut(const Eigen::MatrixXf& src, const Eigen::MatrixXf& dst,
                                       uint32_t source_width, uint32_t source_height,
                                       uint32_t output_width, uint32_t output_height) {
    auto forward = estimate_affine_transform(src, dst);
    if (!forward) return std::move(forward).error();
    // Sampling runs from output to source, so each output pixel gets one position to read and the
    // warp leaves no holes.
    auto inverse = invert_affine_transform(*forward);
    if (!inverse) return std::move(inverse).error();
    const Eigen::MatrixXf& m = *inverse;
    const float last_x = float(source_width) - 1.0f;
    const float last_y = float(source_height) - 1.0f;
    LandmarkLut table(size_t(output_width) * output_height);
    size_t index = 0;
    for (uint32_t v = 0; v < output_height; ++v) {
        for (uint32_t u = 0; u < output_width; ++u, ++index) {
            const float fu = float(u);
            const float fv = float(v);
            const float sx = (m(0, 0) * fu + m(0, 1) * fv) + m(0, 2);
            const float sy = (m(1, 0) * fu + m(1, 1) * fv) + m(1, 2);
            // The upper bounds are strict so that the neighbours at x0 + 1 and y0 + 1 exist.
            // Writing the test as a negation also skips NaN positions, whose entries stay invalid.
            if (!(sx >= 0.0f && sx < last_x && sy >= 0.0f && sy < last_y)) continue;
            LandmarkLutEntry& entry = table[index];
            entry.valid = true;
            entry.x0 = utils::saturate_u32(std::floor(sx));
            entry.y0 = utils::saturate_u32(std::floor(sy));
            const float fx = sx - float(entry.x0);
            const float fy = sy - float(entry.y0);
            // The weights are the four neighbours' area shares scaled to 65535. With fx = 0.25 and
            // fy = 0.5 the shares are 0.375, 0.125, 0.375 and 0.125.
            entry.w00 = utils::saturate_u32((1.0f - fx) * (1.0f - fy) * 65535.0f);
            entry.w10 = utils::saturate_u32(fx * (1.0f - fy) * 65535.0f);
            entry.w01 = utils::saturate_u32((1.0f - fx) * fy * 65535.0f);
            entry.w11 = utils::saturate_u32(fx * fy * 65535.0f);
        }
    }
    return table;
}

std::vector<uint8_t> apply_landmark_lut(const LandmarkLut& table, const std::vector<uint8_t>& source,
                                        uint32_t source_width, uint32_t source_height) {
    std::vector<uint8_t> out;
    out.reserve(table.size() * 3);
    // An index past the end reads as 0, so a buffer shorter than its stated size darkens pixels
    // instead of being overrun.
    const auto byte = [&](size_t index) -> uint32_t {
        return index < source.size() ? source[index] : 0u;
    };
    for (const auto& e : table) {
        // Skipped pixels still write three black bytes, which keeps the output at three bytes per
        // table entry and in step with the template. The bounds are tested again because the size
        // is passed in separately from the table.
        if (!e.valid || e.x0 + 1 >= source_width || e.y0 + 1 >= source_height) {
            out.insert(out.end(), {0, 0, 0});
            continue;
        }
        const size_t row = size_t(source_width) * 3;
        const size_t p00 = size_t(e.y0) * row + size_t(e.x0) * 3;
        const size_t p10 = p00 + 3;
        const size_t p01 = p00 + row;
        const size_t p11 = p01 + 3;
        for (size_t ch = 0; ch < 3; ++ch) {
            // The weights add up to about 65535, so the sum stays near 255 * 65535 at most, well
            // within 32 bits, and the shift by 16 brings it back to byte range.
            const uint32_t sum = byte(p00 + ch) * e.w00 + byte(p10 + ch) * e.w10 +
                                 byte(p01 + ch) * e.w01 + byte(p11 + ch) * e.w11;
            out.push_back(uint8_t(std::min<uint32_t>(sum >> 16, 255)));
        }
    }
    return out;
}

}  // namespace tesvani::nn::face::landmark::affine
