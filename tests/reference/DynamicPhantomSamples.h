#ifndef TRELK_TESTS_REFERENCE_DYNAMICPHANTOMSAMPLES_H
#define TRELK_TESTS_REFERENCE_DYNAMICPHANTOMSAMPLES_H

// Raw-file samples of the dynamic phantom: the sample function of a
// rawfile::Acquisition that makes a synthetic golden-angle measurement.
//
// Spoke `line` of repetition `rep` has the golden angle
// theta = line * 1.9416110387254664 (mod 2 pi, every repetition restarts the
// ordering, as the program's golden-angle trajectory does) and is acquired at
// time t = (rep * spokes + line + 1/2) / (spokes * repetitions). Sample x lies
// at radius r = x - cols/2 + 1/2 (the program's default readout shift), at
//   k = (-(r/2) cos theta, +(r/2) sin theta) cycles per field of view
// (base resolution cols/2: readout oversampling 2), with the forward sign of
// the signal model, scaled by base^2 so that the values are those of the sum
// over the pixels of the base-resolution image. Slice s of the phantom becomes
// partition data through the inverse of the reader's centred partition
// transform, k_p = (-1)^p P^-1/2 sum_s (-1)^s I_s exp(+2 pi i p s / P), so the
// reader's forward transform gives back slice s in partition s.
// Prep shots (rep < 0) are zeros.
#include "reference/DynamicPhantom.h"
#include "reference/RawFileWriter.h"

#include <complex>
#include <vector>

class DynamicPhantomSamples {
public:
    // noise > 0 adds complex Gaussian noise of noise x the RMS of the first
    // spoke's noiseless samples, fixed by each sample's position.
    DynamicPhantomSamples(const rawfile::Acquisition& a, double noise);

    // Sets a.sample to the samples of a phantom with a.partitions slices and
    // a.channels coils (the dimensions a holds now).
    static void install(rawfile::Acquisition& a, double noise);

    std::complex<float> operator()(int rep, int par, int line, int cha, int x);

    const DynamicPhantom& phantom() const { return m_phantom; }
    static double spokeAngle(int line);
    double spokeTime(int rep, int line) const;

private:
    void fill(int rep, int line);
    std::complex<double> gaussianPair(int rep, int par, int line, int cha, int x) const;

    int m_cols, m_spokes, m_reps, m_pars;
    DynamicPhantom m_phantom;
    double m_sigma = 0.0;
    int m_rep = -1, m_line = -1;
    std::vector<std::complex<double>> m_spoke; // cols x channels x partitions
};

#endif
