#ifndef TRELK_PREPROCESSING_AUTOBOLUSDETECTIONSGS_H
#define TRELK_PREPROCESSING_AUTOBOLUSDETECTIONSGS_H

// Fits a baseline - ramp - plateau curve to one or more time curves and
// reports where the ramp starts (t1, last baseline sample) and ends (t2, first
// plateau sample):
//
//   f(k) = E                          k <= t1
//        = E + (C - E)(k - t1)/(t2 - t1)   t1 < k < t2
//        = C                          k >= t2
//
// For every pair t1 < t2 the levels E, C are the linear least-squares fit;
// the pair with the smallest residual wins (the earliest pair among residuals
// equal up to rounding). Every pair costs O(1): prefix sums of x, k x and x^2
// give the baseline, ramp and plateau sums, the ramp's sums of a^2, b^2, a b
// have closed forms in t2 - t1, and the residual follows from the normal
// equations without another pass over the samples.
//
// A plain object filled by its caller: m_values (not owned) holds
// m_nChannels curves of m_nSamples samples, channel after channel.
// Only the float instance is built.
template <typename T>
class AutoBolusDetectionSGS {
public:
    struct BolusModelParameters {
        double residual;     // sum of squared differences between curve and model
        int t1;              // last baseline sample
        int t2;              // first plateau sample
        double levelBefore;  // E
        double levelAfter;   // C
        double slope;        // (C - E)/(t2 - t1)
        double intercept;    // (E t2 - C t1)/(t2 - t1)
    };

    // Fits one curve of m_nSamples samples into p; true when some model beats
    // the all-zero curve (whose residual is sum x^2).
    bool calculateChannel(T* values, BolusModelParameters& p);
    // Fits every curve and keeps the one with the smallest
    // |residual / (C - E)^2| in m_best; returns m_found.
    bool calculate();

    T* m_values;
    int m_nSamples;
    int m_nChannels;
    bool m_found;
    BolusModelParameters m_best;
};

#endif
