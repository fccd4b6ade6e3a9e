/*
 * Fills spoke-angle arrays for the orderings of RADIAL_TRAJECTORY_2D. computeAngles dispatches on
 * the type, either to helpers for the interleaved and golden-angle orderings or to inline code.
 * fillLinearTail supplies i pi / n where a group ordering falls short of n. The sorted orderings
 * run an unsorted one and then rewrite it with its distinct values.
 */
#include "nufft/RadialTrajectory.h"

#include <iostream>
#include <set>

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
const double kGolden = 1.9416110387254664; // pi * (sqrt(5) - 1) / 2
const double kFourPi = 12.566370614359172;

// Positions from..n-1 that an ordering leaves out get the linear angle.
void fillLinearTail(float* angles, int from, int n)
{
    for (int i = from < 0 ? 0 : from; i < n; ++i)
        angles[i] = (float)((i * kPi) / n);
}

void interleaved8(float* angles, int n, bool turnOdd)
{
    // There are m spokes per interleave with step pi/m, and interleave j is offset by j eighths of
    // a step; for n = 16, m = 2 and step = pi/2, so interleave 1 holds pi/16 and 9pi/16 (plus pi
    // when turnOdd).
    const int m = n / 8;
    if (m > 0) {
        const double step = kPi / m;
        for (int j = 0; j < 8; ++j) {
            double offset = j * (0.125 * step);
            if (turnOdd && (j & 1))
                offset += kPi;
            for (int k = 0; k < m; ++k)
                angles[j * m + k] = (float)(k * step + offset);
        }
    }
    fillLinearTail(angles, 8 * m, n);
}

void golden(float* angles, int n, bool turnOdd)
{
    std::cout << "Golden angle ordering" << std::endl;
    for (int k = 0; k < n; ++k) {
        double a = k * kGolden;
        if (turnOdd && (k & 1))
            a += kPi;
        // Repeated subtraction keeps the exact values of the original
        // ordering (a value of exactly 2 pi stays).
        while (a > kTwoPi)
            a -= kTwoPi;
        angles[k] = (float)a;
    }
}

} // namespace

void RadialTrajectory::computeAngles(float* angles, int n, RADIAL_TRAJECTORY_2D type)
{
    if (angles == nullptr)
        return;
    switch (type) {
    case RT2D_INTERLEAVED8_ALT:
        interleaved8(angles, n, true);
        break;
    case RT2D_INTERLEAVED8:
        interleaved8(angles, n, false);
        break;
    case RT2D_INTERLEAVED16_BITREV: {
        const int m = n / 16;
        if (m > 0) {
            const double step = kPi / m;
            for (int j = 0; j < 16; ++j) {
                // four-bit reversal of j
                const int rev = ((j & 1) << 3) | ((j & 2) << 1) | ((j & 4) >> 1) | ((j & 8) >> 3);
                for (int k = 0; k < m; ++k)
                    angles[j * m + k] = (float)(k * step + rev * 0.0625 * step);
            }
        }
        fillLinearTail(angles, 16 * m, n);
        break;
    }
    case RT2D_GOLDEN:
        golden(angles, n, false);
        break;
    case RT2D_GOLDEN_ALT:
        golden(angles, n, true);
        break;
    case RT2D_LIVEVIEW: {
        if (n % 2 != 0)
            std::cerr << "RadialGridding2D::computeAngles: Warning: expecting even number of nAngles for LiveView data. "
                      << std::endl;
        // Five blocks of e = n/5 spokes, each in two halves of h = e/2 spokes advancing by g = 10
        // pi / n. Even blocks start at b pi/n, then (b+5) pi/n + pi; odd blocks the other way
        // round. An odd e gives the second half the extra spoke.
        const int e = n / 5;
        const int h = e / 2;
        const double step = kPi / n;
        const float g = (float)(10 * step);
        for (int b = 0; b < 5 && e > 0; ++b) {
            const bool odd = (b & 1) != 0;
            float a = (float)(odd ? (b + 5) * step : b * step);
            for (int k = 0; k < h; ++k) {
                angles[b * e + k] = a;
                a += g;
            }
            a = (float)(odd ? b * step + kPi : (b + 5) * step + kPi);
            for (int k = h; k < e; ++k) {
                angles[b * e + k] = a;
                a += g;
            }
        }
        fillLinearTail(angles, 5 * e, n);
        break;
    }
    case RT2D_HALFSTEP_2PI: {
        const int h = n / 2;
        // Step d = 4 pi / n spans 2 pi over the first half; the second half adds d/2 before
        // wrapping. For n = 8, d = pi/2, so spoke 4 is 2 pi + pi/4 and wraps to pi/4.
        const double d = kFourPi / n;
        for (int k = 0; k < n; ++k) {
            double a = k < h ? k * d : k * d + 0.5 * d;
            while (a > kTwoPi)
                a -= kTwoPi;
            angles[k] = (float)a;
        }
        break;
    }
    case RT2D_LINEAR:
        for (int k = 0; k < n; ++k)
            angles[k] = (float)((k * kPi) / n);
        break;
    case RT2D_LINEAR_ALT: {
        if (n < 1)
            break;
        // Here the products k * s are formed in single precision, and odd spokes add the float
        // value of pi.
        const float s = (float)(kPi / n);
        angles[0] = 0.0f;
        for (int k = 1; k < n; ++k) {
            float a = (float)k * s;
            if (k & 1)
                a += 3.1415927f;
            angles[k] = a;
        }
        break;
    }
    case RT2D_INTERLEAVED8_ALT_SORTED:
    case RT2D_GOLDEN_SORTED: {
        if (type == RT2D_INTERLEAVED8_ALT_SORTED)
            interleaved8(angles, n, true);
        else
            golden(angles, n, false);
        // Distinct values in ascending order; equal values collapse, so the
        // positions after the last distinct value keep the unsorted ones.
        std::set<float> distinct(angles, angles + (n > 0 ? n : 0));
        int i = 0;
        for (float a : distinct)
            angles[i++] = a;
        break;
    }
    default:
        break;
    }
}
