#pragma once

#include <iosfwd>
#include <vector>

// A three-dimensional affine map in single precision, v -> matrix * v +
// translation. A value type: maps are combined by composition and inverted in
// place; nothing is kept between calls.
class LinearMap
{
public:
    // The zero map (all twelve values 0), not the identity: callers set the
    // diagonal themselves.
    LinearMap();

    // matrix * v + translation as three floats; v holds at least three values.
    std::vector<float> operator()(const std::vector<float>& v) const;

    // This map after b: matrix = this.matrix * b.matrix, translation =
    // this.matrix * b.translation + this.translation.
    LinearMap operator*(const LinearMap& b) const;

    // Replaces the map by its inverse and returns a copy of the result: the
    // adjugate times the reciprocal of the determinant (taken in double,
    // rounded to float), translation -(new matrix * old translation).
    // A matrix whose determinant or reciprocal determinant is zero or not
    // finite has no usable inverse: the map stays as it was, one line goes to
    // standard error, *inverted (when given) is set false and the unchanged
    // map is returned.
    LinearMap invert(bool* inverted = nullptr);

    float matrix[9];      // row-major
    float translation[3];
};

// "--- start ---", one line per row (three matrix entries and the translation
// entry, each right-aligned in 10 characters), "--- end ---".
std::ostream& operator<<(std::ostream& os, const LinearMap& map);
// "--- start ---", one value per line, "--- end ---".
std::ostream& operator<<(std::ostream& os, const std::vector<float>& v);
