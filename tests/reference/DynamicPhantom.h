#ifndef TRELK_TESTS_REFERENCE_DYNAMICPHANTOM_H
#define TRELK_TESTS_REFERENCE_DYNAMICPHANTOM_H

// A dynamic numerical phantom for whole runs (demo, end-to-end tests,
// benchmarks): overlapping ellipses whose intensities follow contrast
// enhancement curves over time (a body, an artery with a sharp first pass, an
// organ and a kidney with slower uptake, a lesion that washes in and out, a
// static spine), seen by smooth complex receive-coil maps.
//
// Positions p = (px, py) are in units of the field of view: the field of view
// spans [-1/2, 1/2) along both axes, every object lies inside it. Time t runs
// over [0, 1] (the whole acquisition). Slices differ slightly in object sizes
// and positions.
//
// Coil map of channel c: a smooth bump centred at (cx, cy) on a circle around
// the body, with a channel-dependent phase,
//   s_c(p) = exp(i phi_c) prod_{d = x, y} (1 + exp(i beta_cd) cos(2 pi (p_d - c_d) / L)) / 2,
// which is a sum of nine plane waves of frequencies (u, v) / L, u, v in {-1, 0, 1}.
// Its k-space is therefore exact: the transform of s_c f is the sum of nine
// shifted transforms of f, and the transform of an ellipse with semi-axes
// (a, b), rotation phi and centre q is, with the sign of the forward model,
//   int_ellipse exp(+2 pi i k.p) dp = exp(+2 pi i k.q) a b J1(2 pi rho) / rho,
//   rho = |(a k'_x, b k'_y)|, k' = k rotated by -phi   (pi a b at rho = 0),
// k in cycles per field of view.
#include <complex>
#include <vector>

class DynamicPhantom {
public:
    struct Ellipse {
        double cx, cy, a, b, phi;
        // Intensity over time: base before the onset t0; afterwards
        // base + peak ((1 - late) g(tau) + late (1 - exp(-tau))), tau = (t - t0) / tp,
        // g(tau) = tau^alpha exp(alpha (1 - tau)) (a gamma-variate first pass
        // peaking at tau = 1) and `late` the share of the late plateau.
        double base, peak, t0, tp, alpha, late;
    };

    DynamicPhantom(int slices, int channels);

    int slices() const { return m_slices; }
    int channels() const { return m_channels; }
    int objects() const { return int(m_objects.size()); }

    // The object as it lies in slice s (sizes and position vary a little).
    Ellipse object(int o, int s) const;
    // Intensity of object o at time t (objects overlap and add).
    double intensity(int o, double t) const;
    bool inside(int o, int s, double px, double py) const;
    // Phantom value (sum of the intensities of the objects covering p).
    double image(int s, double t, double px, double py) const;
    std::complex<double> coil(int c, double px, double py) const;

    // Exact k-space of the coil-weighted image of slice s at time t for every
    // channel: out[c] = int s_c(p) image(p) exp(+2 pi i (kx px + ky py)) dp,
    // k in cycles per field of view (the field of view has area 1).
    void kspace(int s, double t, double kx, double ky, std::complex<double>* out) const;

    // Pixel image of slice s at time t on an n x n grid covering the field of
    // view, x fastest; pixel (x, y) sits at ((x - n/2) / n, (y - n/2) / n).
    std::vector<double> pixels(int s, double t, int n) const;

private:
    struct Coil {
        double phase;
        double c[2];
        double beta[2];
    };
    int m_slices;
    int m_channels;
    double m_period; // L of the coil maps
    std::vector<Ellipse> m_objects;
    std::vector<Coil> m_coils;
};

#endif
