#ifndef TRELK_PREPROCESSING_KCENTERPARSGSEXTRACTOR_H
#define TRELK_PREPROCESSING_KCENTERPARSGSEXTRACTOR_H

#include "core/Data.h"

#include <complex>
#include <vector>

// Derives a self-gating signal, one value per spoke and channel, from the
// k-space centre of every radial spoke of one partition (readout samples x
// spokes x channels), then filters it so that the slow physiological variation
// remains: an angle-sorted Gaussian high-pass against the trajectory's angular
// term, a box low-pass and a running-mean subtraction.
//
// Ownership: the raw samples are never owned; the view over them is owned only
// when the buffer constructor made it. The extractor owns its copy of the
// spoke angles and the buffer of m_sgsData (both from MallocProxy).
class kCenterParSGSExtractor {
public:
    // Keeps a pointer to rawData (one partition expected; only partition 0 is
    // used) and copies its L1 spoke angles.
    kCenterParSGSExtractor(Data& rawData, float* angles, float scanTimeSec);
    // Views nCol x nLin x nCha samples of `buffer` and copies nLin angles.
    kCenterParSGSExtractor(std::complex<float>* buffer, int nCol, int nCha, int nLin, float scanTimeSec,
                           float* angles);
    ~kCenterParSGSExtractor();

    // out (its old buffer, if any, released through MallocProxy) receives a
    // new 1 x L1 x L2 x 1 buffer with the filtered signal: k-space centre,
    // angular high-pass with sigma = sqrt(L1/angularFilterWidth) sorted samples,
    // imaginary parts cleared, a box of ceil(sps meanFilterSec) spokes (at
    // least 4), and for floor(runningAverageSec sps) > 2 the running mean of
    // that many spokes subtracted with one-second margins. sps = L1/scan time.
    // A scan time that is not positive refuses the time filters: out then
    // holds zeros and an error line is printed.
    void getSGS(Data& out, float angularFilterWidth, float meanFilterSec, float runningAverageSec);
    // out(0, j, c) = (sum of the real parts of samples h-1, h, h+1 of spoke j,
    // channel c, partition 0, 0) with h = L0/2; samples outside the spoke are
    // left out of the sum.
    static void reduceSGS_window(Data& raw, Data& out);
    // out(0, j, c) = (max over the spoke of |raw|, 0).
    static void reduceSGS_max(Data& raw, Data& out);
    // Spoke indices of the lowest (or, descending, highest) trunc(fraction L1)
    // real parts of the current slice, in stable order; fraction > 1 is a
    // percentage; at most L1 indices.
    static std::vector<int> getPercentile(Data& signal, float fraction, bool descending);
    // Negates each channel of `sgs` whose lowest 20 % of spokes have a
    // higher mean in the one-channel reference than its highest 20 %.
    static void normalizeSgsOrder(Data& sgs, Data& reference);

private:
    kCenterParSGSExtractor(kCenterParSGSExtractor const&);
    kCenterParSGSExtractor& operator=(kCenterParSGSExtractor const&);
    void init(int nLin, int nCha, float* angles);

    Data* m_rawData;
    float* m_spokeAngles;
    float m_scanTimeSec;
    Data m_sgsData;
    bool m_ownsRawView;
};

#endif
