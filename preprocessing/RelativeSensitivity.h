#pragma once

#include "preprocessing/SenseAlgorithm.h"

// Coil sensitivities as low-pass filtered channel images divided by a
// low-pass root-sum-of-squares image (or by a given, filtered reference).
// The low-pass keeps a centred m_refCols x m_refLines Fourier block under a
// radial Hann window (the inscribed ellipse of the block).
//
// Unless the skip flag is set, each channel is first masked and transformed
// forward (centred 2-D FFT); with the flag set, the input is taken as images.
class RelativeSensitivity : public SenseAlgorithm
{
public:
    // (reference image or null, block columns, block lines, skip flag); the
    // reference is not owned and must have one channel and the output's L0,
    // L1 and L3.
    RelativeSensitivity(Data* reference, int refCols, int refLines, bool skipMaskAndFft);
    ~RelativeSensitivity() override {}

    void setVerbose(bool verbose) { m_verbose = verbose; }

    // Copies both views; the block is clamped to 2 .. L0 columns and
    // 2 .. L1 lines.
    void init(Data* in, Data* out) override;
    // Writes the maps into the output's buffer. Where the reference is zero
    // the maps are zero. False when init has not run, the output's lengths
    // differ from the input's or the reference does not fit.
    bool estimateProfile() override;

    // Low-pass of every channel of d's current partition: backward centred
    // FFT, Hann-windowed central block (zero outside), forward centred FFT.
    void applyHannFilter(Data* d);

    // out(c) = (arg in(c) - arg in(ref), 0) per pixel and partition, ref the
    // channel of largest energy (its own map stays zero).
    void computeRelPhase(Data& out, Data& in);
    // a := |a|^2 (cos t, sin t), t the real part of the matching phase value.
    void normalizePhase(Data& a, Data& phase);

private:
    int m_refCols;
    int m_refLines;
    Data* m_reference;
    bool m_verbose;
    bool m_skipMaskAndFft;
    bool m_initialised;
};
