#pragma once

// Spoke-angle orderings of the 2-D radial trajectory.
enum RADIAL_TRAJECTORY_2D {
    RT2D_INTERLEAVED8_ALT = 0,        // 8 interleaves, odd interleaves turned by pi
    RT2D_INTERLEAVED16_BITREV = 1,    // 16 interleaves, offsets in bit-reversed order
    RT2D_INTERLEAVED8 = 2,            // 8 interleaves
    RT2D_GOLDEN = 3,                  // golden-angle increments, wrapped below 2 pi
    RT2D_LIVEVIEW = 4,                // five blocks of two halves, step 10 pi / n
    RT2D_HALFSTEP_2PI = 5,            // step 4 pi / n, second half offset by half a step
    RT2D_LINEAR = 6,                  // k pi / n
    RT2D_LINEAR_ALT = 7,              // k pi / n, odd spokes turned by pi
    RT2D_INTERLEAVED8_ALT_SORTED = 8, // ordering 0 sorted ascending
    RT2D_GOLDEN_SORTED = 9,           // ordering 3 sorted ascending
    RT2D_GOLDEN_ALT = 10              // golden angle, odd spokes turned by pi
};

class RadialTrajectory {
public:
    // Fills angles[0 .. n-1] (radians) with the spoke angles of one ordering.
    // Computed in double, stored as float. Positions that the interleaved and
    // block orderings do not reach (n not a multiple of the interleave or block
    // count) get the linear ordering's value i * pi / n, so the whole array is
    // always defined. A type outside 0 .. 10 writes nothing.
    static void computeAngles(float* angles, int n, RADIAL_TRAJECTORY_2D type);
};
