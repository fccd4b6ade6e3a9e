/*
 * Serves the phantom's raw samples on request, one spoke at a time. operator() reads a sample from
 * a cached spoke and calls fill whenever the repetition or line changes. fill evaluates the
 * phantom's exact k-space for every partition, readout point and channel at the spoke's angle and
 * time, then mixes the slices into partitions. Optional noise comes from a generator keyed by the
 * sample's position, so a request returns the same value whatever order the requests come in.
 */
#include "reference/DynamicPhantomSamples.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace {
const double kPi = 3.14159265358979323846;
}

DynamicPhantomSamples::DynamicPhantomSamples(const rawfile::Acquisition& a, double noise)
    : m_cols(a.cols), m_spokes(a.spokes), m_reps(a.repetitions), m_pars(a.partitions),
      m_phantom(a.partitions, a.channels)
{
    if (noise > 0.0) {
        fill(0, 0);
        double sum = 0.0;
        for (const auto& v : m_spoke)
            sum += std::norm(v);
        m_sigma = noise * std::sqrt(sum / double(m_spoke.size()) / 2.0);
    }
}

void DynamicPhantomSamples::install(rawfile::Acquisition& a, double noise)
{
    // The lambda holds a shared pointer, so every copy of a.sample uses one object and one spoke
    // cache.
    auto samples = std::make_shared<DynamicPhantomSamples>(a, noise);
    a.sample = [samples](int rep, int par, int line, int cha, int x) { return (*samples)(rep, par, line, cha, x); };
}

double DynamicPhantomSamples::spokeAngle(int line)
{
    // The program's golden-angle ordering, to the float it stores.
    double theta = double(line) * 1.9416110387254664;
    while (theta > 2.0 * kPi)
        theta -= 2.0 * kPi;
    return double(float(theta));
}

double DynamicPhantomSamples::spokeTime(int rep, int line) const
{
    return (double(rep) * m_spokes + line + 0.5) / (double(m_spokes) * m_reps);
}

std::complex<float> DynamicPhantomSamples::operator()(int rep, int par, int line, int cha, int x)
{
    if (rep < 0)
        return std::complex<float>(0.0f, 0.0f);
    // A request for a spoke other than the cached one recomputes all partitions and channels.
    if (rep != m_rep || line != m_line)
        fill(rep, line);
    const size_t C = size_t(m_phantom.channels());
    std::complex<double> v = m_spoke[size_t(x) + size_t(m_cols) * (size_t(cha) + C * size_t(par))];
    if (m_sigma > 0.0)
        v += m_sigma * gaussianPair(rep, par, line, cha, x);
    return std::complex<float>(float(v.real()), float(v.imag()));
}

// One spoke, all partitions and channels (computed once per spoke: the
// writer asks for its samples channel by channel and partition by partition).
void DynamicPhantomSamples::fill(int rep, int line)
{
    const double theta = spokeAngle(line);
    const double t = spokeTime(rep, line);
    const size_t C = size_t(m_phantom.channels()), X = size_t(m_cols), P = size_t(m_pars);
    const double base = m_cols / 2.0;
    std::vector<std::complex<double>> slices(P * C * X);
    std::vector<std::complex<double>> v(C);
    for (size_t s = 0; s < P; ++s)
        for (size_t x = 0; x < X; ++x) {
            // k is half the readout radius; e.g. cols 256, x 0 gives r = -127.5 and k = -63.75, x
            // 128 gives k = 0.25, so no sample falls at k = 0.
            const double k = 0.5 * (double(x) - m_cols / 2.0 + 0.5);
            m_phantom.kspace(int(s), t, -k * std::cos(theta), k * std::sin(theta), v.data());
            for (size_t c = 0; c < C; ++c)
                slices[x + X * (c + C * s)] = base * base * v[c];
        }
    // Zeroed first because the partition mix below accumulates.
    m_spoke.assign(slices.size(), 0.0);
    for (size_t p = 0; p < P; ++p)
        for (size_t s = 0; s < P; ++s) {
            const double sign = ((p + s) % 2) ? -1.0 : 1.0;
            // p s is reduced mod P before the division; e.g. P = 2 gives +1/sqrt2 only for p = s =
            // 0 and -1/sqrt2 for the other three pairs.
            const std::complex<double> w = std::polar(sign / std::sqrt(double(P)), 2.0 * kPi * double(p * s % P) / double(P));
            for (size_t i = 0; i < C * X; ++i)
                m_spoke[i + p * C * X] += w * slices[i + s * C * X];
        }
    m_rep = rep;
    m_line = line;
}

// A standard complex Gaussian pair (unit variance per part) from a
// counter-based generator (splitmix64) keyed by the sample's position in the
// acquisition, so the noise does not depend on the order of requests.
std::complex<double> DynamicPhantomSamples::gaussianPair(int rep, int par, int line, int cha, int x) const
{
    // z is the sample's linear index in the rep, line, partition, channel, readout grid, distinct
    // for every in-range position.
    uint64_t z = uint64_t(x) + uint64_t(m_cols) * (uint64_t(cha) + uint64_t(m_phantom.channels()) *
                 (uint64_t(par) + uint64_t(m_pars) * (uint64_t(line) + uint64_t(m_spokes) * uint64_t(rep))));
    z *= 2;
    auto next = [&z]() {
        z += 0x9E3779B97F4A7C15ull;
        uint64_t r = z;
        r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9ull;
        r = (r ^ (r >> 27)) * 0x94D049BB133111EBull;
        r ^= r >> 31;
        return (double(r >> 11) + 0.5) / 9007199254740992.0; // uniform in (0, 1)
    };
    const double u1 = next(), u2 = next();
    // Box-Muller: the 0.5 offset above keeps u1 above zero so the logarithm stays finite, and
    // radius and uniform angle give independent unit-variance real and imaginary parts.
    const double rad = std::sqrt(-2.0 * std::log(u1));
    return std::polar(rad, 2.0 * kPi * u2);
}
