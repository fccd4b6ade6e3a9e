/*
 * Builds a noise-whitening operator from noise-only samples and applies it to data and an optional
 * prescan. The constructor forms the channel covariance with one Hermitian rank-N update and
 * factorises it by Cholesky in double precision. It then stores the factor in single precision and
 * records success in m_calibrated. apply() checks each dataset with accepts(), then whiten()
 * replaces it in place by L^-1 times itself, one triangular solve per partition. Data is whitened
 * before the prescan is examined, so a rejected prescan leaves data already changed.
 */
#include "preprocessing/NoiseDecorrelation.h"

#include "core/Data.h"
#include "core/MallocProxy.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_matrix_complex_double.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>

NoiseDecorrelation::NoiseDecorrelation(Data& noise)
    : m_calibrated(false)
{
    // Zeroing the matrix header leaves its data pointer null on every early return, and cholesky()
    // reports that as null.
    std::memset(&m_cholesky, 0, sizeof(m_cholesky));

    const long nCha = noise.getLen(Data::DIM_CHA);
    if (noise.getLen(Data::DIM_PAR) > 1)
        std::cerr << "NoiseDecorrelation::NoiseDecorrelation: Warning: PAR dimension is ignored in noise data" << std::endl;

    const long nSamples = noise.getLen(Data::DIM_X) * noise.getLen(Data::DIM_Y);
    const std::complex<float>* samples = noise.data(0, -1);
    // The sample and channel counts become size_t matrix sizes and, in the BLAS call, int leading
    // dimensions, so both must fit in int.
    if (samples == nullptr || nCha < 1 || nSamples < 1 || nSamples > INT_MAX || nCha > INT_MAX) {
        std::cerr << "NoiseDecorrelation::NoiseDecorrelation: no usable noise samples - noise decorrelation will be disabled." << std::endl;
        return;
    }

    const size_t n = static_cast<size_t>(nCha);
    float* factor = static_cast<float*>(MallocProxy::allocate_memory_default(n * n * 2 * sizeof(float)));
    double* work = static_cast<double*>(MallocProxy::allocate_memory_default(n * n * 2 * sizeof(double)));
    if (factor == nullptr || work == nullptr) {
        std::cerr << "NoiseDecorrelation::NoiseDecorrelation: out of memory - noise decorrelation will be disabled." << std::endl;
        MallocProxy::free_memory_default(factor);
        MallocProxy::free_memory_default(work);
        return;
    }
    // The view only wraps factor. The buffer stays owned by this object, and the destructor frees
    // it through m_cholesky.data.
    m_cholesky = gsl_matrix_complex_float_view_array(factor, n, n).matrix;
    gsl_matrix_complex_float_set_zero(&m_cholesky);

    // C(i,j) = (1/N) sum_s x_i(s) conj(x_j(s)) into the lower triangle, one
    // Hermitian rank-N update over all noise samples (channels are rows of
    // N contiguous samples).
    gsl_matrix_complex_float_const_view A =
        gsl_matrix_complex_float_const_view_array(reinterpret_cast<const float*>(samples), n, static_cast<size_t>(nSamples));
    // cherk writes only the lower triangle, so the upper triangle stays zero from the call above.
    // The later triangular solve reads only the lower triangle.
    gsl_blas_cherk(CblasLower, CblasNoTrans, 1.0f / static_cast<float>(nSamples), &A.matrix, 0.0f, &m_cholesky);

    // The factorisation alone runs in double precision.
    gsl_matrix_complex work_m = gsl_matrix_complex_view_array(work, n, n).matrix;
    for (size_t i = 0; i < n * n * 2; ++i)
        work[i] = static_cast<double>(factor[i]);

    // GSL's default error handler aborts the process. Turning it off for this one call makes a
    // failure come back as a status, and the previous handler is restored right after.
    gsl_error_handler_t* previous = gsl_set_error_handler_off();
    const int status = gsl_linalg_complex_cholesky_decomp(&work_m);
    gsl_set_error_handler(previous);

    bool finite = true;
    for (size_t i = 0; i < n * n * 2; ++i) {
        // The values are converted back even after a failure. The finite check then catches NaN or
        // infinity that bad noise samples carried into the factor.
        factor[i] = static_cast<float>(work[i]);
        if (!std::isfinite(factor[i]))
            finite = false;
    }
    MallocProxy::free_memory_default(work);

    // A covariance that is not positive definite, for example one with an all-zero channel or two
    // identical channels, comes back as GSL_EDOM.
    if (status == GSL_EDOM) {
        std::cerr << "NoiseDecorrelation::NoiseDecorrelation: Warning: cholesky decomposition failed (not positive definite)" << std::endl;
        std::cerr << "NoiseDecorrelation::NoiseDecorrelation: --> Noise Decorrelation will be disabled." << std::endl;
    } else if (status != GSL_SUCCESS || !finite) {
        // NaN or infinite noise samples give a factor that would spoil every
        // sample it touches.
        std::cerr << "NoiseDecorrelation::NoiseDecorrelation: Warning: cholesky decomposition failed (non-finite noise covariance)" << std::endl;
        std::cerr << "NoiseDecorrelation::NoiseDecorrelation: --> Noise Decorrelation will be disabled." << std::endl;
    } else {
        m_calibrated = true;
    }
}

NoiseDecorrelation::~NoiseDecorrelation()
{
    MallocProxy::free_memory_default(m_cholesky.data);
}

bool NoiseDecorrelation::accepts(Data& d, const char* what) const
{
    // The triangular solve needs the calibration's channel count (GSL would
    // otherwise abort the process through its error handler) and a slice
    // whose length fits the 32-bit leading dimension of the CBLAS call.
    const long nCha = d.getLen(Data::DIM_CHA);
    const long nCols = d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y);
    if (d.m_data == nullptr) {
        std::cerr << "NoiseDecorrelation::apply: " << what << " has no buffer - not applying decorrelation." << std::endl;
        return false;
    }
    if (nCha != static_cast<long>(m_cholesky.size1)) {
        std::cerr << "NoiseDecorrelation::apply: " << what << " has " << nCha << " channels, the calibration "
                  << m_cholesky.size1 << " - not applying decorrelation." << std::endl;
        return false;
    }
    if (nCols > INT_MAX) {
        std::cerr << "NoiseDecorrelation::apply: " << what << " slice of " << nCols
                  << " samples is too large - not applying decorrelation." << std::endl;
        return false;
    }
    return true;
}

void NoiseDecorrelation::whiten(Data& d)
{
    // B_p := L^-1 B_p for every partition p, B_p the nCha x (L0*L1) row-major
    // matrix of partition p (row c = channel c); one triangular solve with the
    // whole partition as right-hand side, in place.
    const size_t nCha = m_cholesky.size1;
    const size_t nCols = static_cast<size_t>(d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y));
    const long nPar = d.getLen(Data::DIM_PAR);
    const gsl_complex_float one = {{1.0f, 0.0f}};
    for (long p = 0; p < nPar; ++p) {
        // data(0, p) is where partition p starts. The channels follow one another there with L0*L1
        // samples each, so the view can treat the partition as an nCha x nCols matrix with row
        // stride nCols.
        float* base = reinterpret_cast<float*>(d.data(0, static_cast<int>(p)));
        gsl_matrix_complex_float_view B = gsl_matrix_complex_float_view_array(base, nCha, nCols);
        // Left-side solve with the lower, non-unit factor. Each column (one sample position across
        // all channels) becomes L^-1 x, so noise with covariance L L^H would come out with
        // identity covariance.
        gsl_blas_ctrsm(CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit, one, &m_cholesky, &B.matrix);
    }
}

bool NoiseDecorrelation::apply(Data& data, Data* prescan)
{
    if (!m_calibrated) {
        std::cerr << "NoiseDecorrelation::apply: calibration failed - not applying decorrelation." << std::endl;
        return false;
    }
    if (!accepts(data, "data"))
        return false;
    std::cout << "NoiseDecorrelation::apply 1/3" << std::endl;
    whiten(data);
    std::cout << "NoiseDecorrelation::apply 2/3" << std::endl;

    // A missing prescan, or one without a buffer, is not an error; data alone has been whitened.
    if (prescan == nullptr || prescan->m_data == nullptr) {
        std::cout << "NoiseDecorrelation::apply 3/3" << std::endl;
        return true;
    }
    // This check runs before accepts() so that a coil mismatch with data gets its own message.
    // Either way, data is already whitened when false is returned.
    if (prescan->getLen(Data::DIM_CHA) != data.getLen(Data::DIM_CHA)) {
        std::cerr << "NoiseDecorrelation::decorrelate: prescan has differing number of coils." << std::endl;
        return false;
    }
    if (!accepts(*prescan, "prescan"))
        return false;
    std::cout << "NoiseDecorrelation::apply 2.5/3" << std::endl;
    whiten(*prescan);
    std::cout << "NoiseDecorrelation::apply 3/3" << std::endl;
    return true;
}
