// Noise step and coil compression: the channel dimension of the k-space is
// whitened (or normalised) from the outer readout samples, and compressed to
// virtual channels by one SVD per partition; the coil sensitivities follow
// the k-space's compression so that both describe the same channels.

#include "app/TrelkR.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "preprocessing/ChannelCompression.h"
#include "preprocessing/NoiseDecorrelation.h"
#include "preprocessing/NoiseNormalization.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>

// Builds a noise processor from the outer readout samples of up to 200 calibration spokes and
// applies it to the k-space and, when it holds data, to the prescan; any mode other than
// normalisation or decorrelation leaves both untouched.
void TrelkR::doNoiseDecorrelation(Data& kspace, Data* prescan)
{
    TrelkConfig const& cfg = *m_config;
    int const mode = cfg.Preprocessing.NoiseDecorrelationMode;
    if (mode != TrelkConfig::NOISE_DECORRELATION && mode != TrelkConfig::NOISE_NORMALIZATION) {
        if (mode != TrelkConfig::NOISE_NONE)
            std::cerr << "TrelkR::doNoiseDecorrelation: Warning: Preprocessing.NoiseDecorrelationMode " << mode
                      << " is not 0, 1 or 2; no noise processing" << std::endl;
        return;
    }
    std::cout << "Noise decorrelation..." << std::endl;
    long const L0 = kspace.getLen(Data::DIM_X), L1 = kspace.getLen(Data::DIM_Y);
    long const C = kspace.getLen(Data::DIM_CHA);
    long const n = std::min<long>(L1, 200);
    // Each spoke gives m samples from each end, 2.5 % of the readout: L0 = 512 gives m = 13, so 26
    // noise samples per spoke; L0 = 19 rounds to m = 0 and the step is skipped.
    long const m = std::lround(0.025 * static_cast<double>(L0));
    if (m < 1 || 2 * m > L0) {
        std::cerr << "TrelkR::doNoiseDecorrelation: " << L0 << " readout samples give no noise samples; skipped"
                  << std::endl;
        return;
    }

    // The calibration spokes: a centred run of n spokes of one partition.
    Data calibration;
    bool ownCalibration = false;
    if (m_sourceInUse == TrelkConfig::TRELK_SRC_MEASDAT) {
        if (!m_rawReader)
            return;
        int const k = m_rawReader->getKspaceCenterPar();
        std::cout << "doNoiseDecorrelation(): reading calibration data." << std::endl;
        ReaderConfig rc;
        rc.nLinOut = static_cast<int>(n);
        int const read = m_rawReader->readDataSlab(calibration, k, k, 0, m_measParams.channels, rc);
        // Set before the checks, so a buffer the reader did return is freed on every early exit.
        ownCalibration = calibration.m_data != nullptr;
        if (read < 1 || !calibration.m_data || calibration.getLen(Data::DIM_X) != L0) {
            std::cerr << "TrelkR::doNoiseDecorrelation: the calibration spokes could not be read; no noise processing"
                      << std::endl;
            if (ownCalibration)
                MallocProxy::free_memory_default(calibration.m_data);
            return;
        }
        rescaleFirstSpokes(calibration, 5, static_cast<int>(std::min<long>(calibration.getLen(Data::DIM_Y) - 5, 25)),
                           0.75f);
    } else {
        long const z = kspace.getLen(Data::DIM_PAR) / 2;
        std::cout << "Warning: doNoiseDecorrelation(): using calibration from partition " << z << " of raw data."
                  << std::endl;
        // Not a copy: the calibration views the middle partition of the k-space's own buffer, so
        // it is never freed here. The offset assumes x fastest, then spoke, then channel, then
        // partition; for L0 = 256, L1 = 400, C = 8 and 10 partitions, z = 5 starts at 5 * 256 *
        // 400 * 8.
        calibration = kspace;
        calibration.m_data = calibration.m_slice = kspace.m_data + z * L0 * L1 * C;
        calibration.setLen(Data::DIM_PAR, 1);
        calibration.m_cha = calibration.m_par = 0;
    }

    long const calSpokes = calibration.getLen(Data::DIM_Y);
    long const useSpokes = std::min(n, calSpokes);
    // Centres the used run: 400 calibration spokes with 200 used start at spoke 100.
    long const firstSpoke = (calSpokes - useSpokes) / 2;
    Data noise;
    if (DataHelper::allocate(noise, 2 * m, useSpokes, C, 1) == 0) {
        std::cerr << "TrelkR::doNoiseDecorrelation: no memory for the noise samples; no noise processing" << std::endl;
        if (ownCalibration)
            MallocProxy::free_memory_default(calibration.m_data);
        return;
    }
    for (long c = 0; c < C; ++c)
        for (long y = 0; y < useSpokes; ++y) {
            // The calibration holds one partition, so a spoke's start is (channel * spokes +
            // spoke) * L0; the first m and last m samples go side by side in the noise array.
            std::complex<float> const* src = calibration.m_data + (c * calSpokes + firstSpoke + y) * L0;
            std::complex<float>* dst = noise.m_data + (c * useSpokes + y) * 2 * m;
            std::memcpy(dst, src, sizeof(std::complex<float>) * m);
            std::memcpy(dst + m, src + L0 - m, sizeof(std::complex<float>) * m);
        }
    if (ownCalibration) {
        MallocProxy::free_memory_default(calibration.m_data);
        std::cout << "System type: " << m_rawReader->getSystemType().toLocal8Bit().constData() << std::endl;
    }

    // Any processor of an earlier call is replaced.
    delete m_noiseProcessor;
    m_noiseProcessor = nullptr;
    if (mode == TrelkConfig::NOISE_NORMALIZATION) {
        m_noiseProcessor = new NoiseNormalization(noise);
        std::cout << "Noise normalization" << std::endl;
    } else {
        m_noiseProcessor = new NoiseDecorrelation(noise);
        std::cout << "Noise decorrelation" << std::endl;
    }
    // The noise samples are released as soon as the processor is built; apply receives only the
    // k-space and the prescan.
    MallocProxy::free_memory_default(noise.m_data);
    m_noiseProcessor->apply(kspace, prescan && prescan->m_data ? prescan : nullptr);
}

// Builds the compressor from this k-space and keeps it in m_chaCompressor, so that later compress
// calls give other arrays the same virtual channels. When count is set, q is cut to an int and
// passed as the channel number; otherwise it is passed as a quality value. On failure a partial
// output is freed and out is left empty.
bool TrelkR::doChaCompression(Data& kspace, Data& out, float q, bool count)
{
    delete m_chaCompressor;
    m_chaCompressor = new ChannelCompression(kspace);
    out = Data();
    bool const ok = count ? m_chaCompressor->compress(kspace, out, static_cast<int>(q))
                          : m_chaCompressor->compress(kspace, out, q);
    if (!ok && out.m_data) {
        MallocProxy::free_memory_default(out.m_data);
        out = Data();
    }
    return ok && out.m_data != nullptr;
}

void TrelkR::compressChannels(Data& kspace, Data& sens, Data& prescan)
{
    float const q = m_config->Preprocessing.CompressionQuality;
    // A quality above 1 is a channel count (8.0 asks for 8 virtual channels); 1 or below is passed
    // as a quality value.
    bool const count = q > 1.0f;
    Data k, s, p;
    bool ok = doChaCompression(kspace, k, q, count);
    if (ok && sens.m_data) {
        ok = count ? m_chaCompressor->compress(sens, s, static_cast<int>(q)) : m_chaCompressor->compress(sens, s, q);
        ok = ok && s.m_data != nullptr;
    }
    // Only prescan data read from a measurement file is compressed along.
    if (ok && m_sourceInUse == TrelkConfig::TRELK_SRC_MEASDAT && prescan.m_data) {
        ok = count ? m_chaCompressor->compress(prescan, p, static_cast<int>(q))
                   : m_chaCompressor->compress(prescan, p, q);
        ok = ok && p.m_data != nullptr;
    }
    // Maps with a channel count other than the k-space's would no longer match its channels, so
    // this counts as a failure.
    if (ok && s.m_data && s.getLen(Data::DIM_CHA) != k.getLen(Data::DIM_CHA))
        ok = false;
    if (!ok) {
        // k-space and maps must keep the same channels: all stay uncompressed.
        std::cerr << "TrelkR: Warning: coil compression failed; k-space and coil sensitivities stay uncompressed"
                  << std::endl;
        MallocProxy::free_memory_default(k.m_data);
        MallocProxy::free_memory_default(s.m_data);
        MallocProxy::free_memory_default(p.m_data);
        return;
    }
    // Originals are freed and replaced only once every compression has succeeded; an array without
    // data keeps its original.
    MallocProxy::free_memory_default(kspace.m_data);
    kspace = k;
    if (s.m_data) {
        MallocProxy::free_memory_default(sens.m_data);
        sens = s;
    }
    if (p.m_data) {
        MallocProxy::free_memory_default(prescan.m_data);
        prescan = p;
    }
}
