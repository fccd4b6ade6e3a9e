/*
 * Maps the sixteen patient-position codes to a head/feet sign and an orientation from 1 to 4. That
 * pair then selects a fixed 3 x 3 device-to-patient matrix, and the matrix's transpose carries a
 * point from patient to device coordinates. validatePatPos feeds fGSLCalcPLAMatrix through
 * matrixOfCode, which both public matrix users call, so a bad code fails before any matrix lookup.
 * The tables are constant and no call writes shared state.
 */
#include "preprocessing/TransformCoordinates.h"

#include <iostream>

namespace {

struct PositionCode
{
    const char* code;
    int headFeet;
    int orientation;
};

// In the order they are compared. The second eight give the same pairs as the
// first eight.
const PositionCode kPositions[] = {
    {"HFP", -1, 2},  {"HFS", -1, 1},  {"HFDR", -1, 3}, {"HFDL", -1, 4}, {"FFDR", 1, 3}, {"FFDL", 1, 4},
    {"FFP", 1, 2},   {"FFS", 1, 1},   {"HLP", -1, 2},  {"HLS", -1, 1},  {"HLDR", -1, 3}, {"HLDL", -1, 4},
    {"FLDR", 1, 3},  {"FLDL", 1, 4},  {"FLP", 1, 2},   {"FLS", 1, 1},
};

// Device-to-patient matrices by head/feet (0: head first, 1: feet first) and
// orientation 1..4 (supine, prone, decubitus right, decubitus left).
const int kMatrices[2][4][3][3] = {
    {
        {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
        {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}},
    },
    {
        {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
        {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
    },
};

} // namespace

TransformCoordinates::TransformCoordinates()
    : m_matrix()
{
}

bool TransformCoordinates::validatePatPos(const std::string& code, int& headFeet, int& patientOrientation)
{
    // Linear scan in table order where the first exact match wins, so "FFDR" yields headFeet 1 and
    // orientation 3.
    for (const PositionCode& p : kPositions)
        if (code == p.code) {
            headFeet = p.headFeet;
            patientOrientation = p.orientation;
            return true;
        }
    std::cout << "TransformCoordinates::validatePatPos" << ": ERROR: invalid input patient position" << code
              << std::endl;
    return false;
}

bool TransformCoordinates::fGSLCalcPLAMatrix(long headFeet, long patientOrientation, LROTMAT* out)
{
    if (!out) {
        std::cout << "TransformCoordinates::fGSLCalcPLAMatrix: ERROR: no output matrix" << std::endl;
        return false;
    }
    *out = LROTMAT();
    // out was zeroed just above, so a rejected pair returns an all-zero matrix rather than stale
    // entries.
    if ((headFeet != -1 && headFeet != 1) || patientOrientation < 1 || patientOrientation > 4) {
        std::cout << "TransformCoordinates::fGSLCalcPLAMatrix: ERROR: unknown pat position" << patientOrientation
                  << std::endl;
        return false;
    }
    // headFeet -1 selects table half 0 and +1 half 1, and orientation is shifted to a 0-based
    // index. Example: (1, 3) picks {{0,-1,0},{1,0,0},{0,0,1}}.
    const int (&src)[3][3] = kMatrices[headFeet == 1 ? 1 : 0][patientOrientation - 1];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out->m[i][j] = src[i][j];
    return true;
}

bool TransformCoordinates::matrixOfCode(LROTMAT& out, const std::string& code, const char* caller)
{
    int headFeet = 0, orientation = 0;
    if (!validatePatPos(code, headFeet, orientation)) {
        std::cout << caller << ": ERROR: validatePatPos failed!" << std::endl;
        return false;
    }
    if (!fGSLCalcPLAMatrix(headFeet, orientation, &out)) {
        std::cout << caller << ": ERROR: fGSLCalcPLAMatrix failed!" << std::endl;
        return false;
    }
    return true;
}

bool TransformCoordinates::calcMatrixDCSToPCS(LROTMAT& out, const std::string& code)
{
    return matrixOfCode(out, code, "TransformCoordinates::calcMatrixDCSToPCS");
}

bool TransformCoordinates::transformPCSToDCS(const double& x, const double& y, const double& z, double& x2,
                                             double& y2, double& z2, const std::string& code)
{
    LROTMAT m = LROTMAT();
    if (!matrixOfCode(m, code, "TransformCoordinates::transformPCSToDCS"))
        return false;
    // The device-to-patient matrix is orthogonal: its inverse is its
    // transpose. (Only the decubitus feet-first matrices are not symmetric.)
    const double p[3] = {x, y, z};
    double r[3];
    // Column i of m dotted with p, i.e. the transpose times p. Example with "FFDR": r = (y, -x,
    // z), and applying the matrix to that gives back (x, y, z).
    for (int i = 0; i < 3; ++i)
        r[i] = double(m.m[0][i]) * p[0] + double(m.m[1][i]) * p[1] + double(m.m[2][i]) * p[2];
    x2 = r[0];
    y2 = r[1];
    z2 = r[2];
    return true;
}
