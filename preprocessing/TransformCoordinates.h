#pragma once

#include <cstdint>
#include <string>

// Rotation between the scanner's device coordinates (DCS) and the patient
// coordinates (PCS) for the patient-position codes of the protocol ("HFS",
// "FFP", ...). All operations are static; nothing is kept between calls.
// Failures are one line on standard output and a false return.
class TransformCoordinates
{
public:
    // 3 x 3 integer matrix, row-major; entries 0, +1 or -1.
    struct LROTMAT
    {
        int64_t m[3][3];
    };

    // An object with an empty name and a zero matrix.
    TransformCoordinates();

    // headFeet -1 (head first) or +1 (feet first) and patientOrientation 1
    // supine, 2 prone, 3 decubitus right, 4 decubitus left for one of the
    // sixteen codes (compared case-sensitively, whole text).
    static bool validatePatPos(const std::string& code, int& headFeet, int& patientOrientation);
    // Device-to-patient matrix of a (headFeet, patientOrientation) pair; *out is
    // zeroed first, so a pair outside the table leaves it all zero.
    static bool fGSLCalcPLAMatrix(long headFeet, long patientOrientation, LROTMAT* out);
    // Device-to-patient matrix of a code; an unknown code leaves out untouched.
    static bool calcMatrixDCSToPCS(LROTMAT& out, const std::string& code);
    // Patient to device coordinates: the inverse of the device-to-patient
    // matrix (its transpose, the matrix being a rotation or reflection)
    // applied in double precision. Outputs untouched on failure.
    static bool transformPCSToDCS(const double& x, const double& y, const double& z, double& x2, double& y2,
                                  double& z2, const std::string& code);

    const std::string& name() const { return m_name; }
    const LROTMAT& matrix() const { return m_matrix; }

private:
    // Shared by calcMatrixDCSToPCS and transformPCSToDCS; caller names the
    // reporting method.
    static bool matrixOfCode(LROTMAT& out, const std::string& code, const char* caller);

    std::string m_name;
    LROTMAT m_matrix;
};
