/*
 * Implements a single-precision three-dimensional affine map, kept as a row-major 3x3 matrix plus
 * a translation. Points go through operator(), maps are chained with operator*, and invert()
 * either overwrites the object with its inverse or leaves it as it was when the determinant is
 * unusable. The two stream operators print framed blocks for inspection.
 */
#include "preprocessing/LinearMap.h"

#include <cmath>
#include <iomanip>
#include <iostream>

// Zeroes all twelve values, so a default map sends every point to the origin.
LinearMap::LinearMap()
{
    for (float& m : matrix)
        m = 0.0f;
    for (float& t : translation)
        t = 0.0f;
}

std::vector<float> LinearMap::operator()(const std::vector<float>& v) const
{
    std::vector<float> r(3);
    for (int i = 0; i < 3; ++i)
        r[i] = matrix[3 * i] * v[0] + matrix[3 * i + 1] * v[1] + matrix[3 * i + 2] * v[2] + translation[i];
    return r;
}

// Example: with this = scaling by 2 and b = shift by (1, 0, 0), r sends (0, 0, 0) to (2, 0, 0), so
// the shift is applied before the scaling.
LinearMap LinearMap::operator*(const LinearMap& b) const
{
    LinearMap r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            r.matrix[3 * i + j] = matrix[3 * i] * b.matrix[j] + matrix[3 * i + 1] * b.matrix[3 + j] +
                                  matrix[3 * i + 2] * b.matrix[6 + j];
        r.translation[i] = matrix[3 * i] * b.translation[0] + matrix[3 * i + 1] * b.translation[1] +
                           matrix[3 * i + 2] * b.translation[2] + translation[i];
    }
    return r;
}

LinearMap LinearMap::invert(bool* inverted)
{
    const float* m = matrix;
    // Cofactors of the first row give the determinant by expansion.
    const float c00 = m[4] * m[8] - m[5] * m[7];
    const float c01 = m[5] * m[6] - m[3] * m[8];
    const float c02 = m[3] * m[7] - m[4] * m[6];
    const float det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    // The reciprocal is taken in double and then rounded. A determinant near 1e-40 gives an
    // infinite float reciprocal, and a huge one gives zero; the test below refuses both.
    const float inv = static_cast<float>(1.0 / static_cast<double>(det));
    if (det == 0.0f || !std::isfinite(det) || !std::isfinite(inv) || inv == 0.0f) {
        std::cerr << "LinearMap::invert: the matrix has no usable inverse (determinant " << det
                  << "); map left unchanged" << std::endl;
        if (inverted)
            *inverted = false;
        return *this;
    }

    // Inverse = adjugate / det; the adjugate is the transposed cofactor matrix.
    float r[9];
    r[0] = c00 * inv;
    r[3] = c01 * inv;
    r[6] = c02 * inv;
    r[1] = (m[2] * m[7] - m[1] * m[8]) * inv;
    r[4] = (m[0] * m[8] - m[2] * m[6]) * inv;
    r[7] = (m[1] * m[6] - m[0] * m[7]) * inv;
    r[2] = (m[1] * m[5] - m[2] * m[4]) * inv;
    r[5] = (m[2] * m[3] - m[0] * m[5]) * inv;
    r[8] = (m[0] * m[4] - m[1] * m[3]) * inv;

    // The old translation is saved first because the new one, -(inverse * old t), is computed
    // after matrix is overwritten. For example, diag(2,2,2) with t = (2,0,0) becomes
    // diag(0.5,0.5,0.5) with t = (-1,0,0).
    const float t[3] = {translation[0], translation[1], translation[2]};
    for (int i = 0; i < 9; ++i)
        matrix[i] = r[i];
    for (int i = 0; i < 3; ++i)
        translation[i] = -(r[3 * i] * t[0] + r[3 * i + 1] * t[1] + r[3 * i + 2] * t[2]);
    if (inverted)
        *inverted = true;
    return *this;
}

std::ostream& operator<<(std::ostream& os, const LinearMap& map)
{
    // std::right stays set on the stream after use, so the caller's format flags are saved here
    // and restored before returning.
    const std::ios_base::fmtflags flags = os.flags();
    os << "--- start ---" << std::endl;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            os << std::right << std::setw(10) << map.matrix[3 * i + j];
        os << std::right << std::setw(10) << map.translation[i] << std::endl;
    }
    os << "--- end ---" << std::endl;
    os.flags(flags);
    return os;
}

std::ostream& operator<<(std::ostream& os, const std::vector<float>& v)
{
    os << "--- start ---" << std::endl;
    for (float x : v)
        os << x << std::endl;
    os << "--- end ---" << std::endl;
    return os;
}
