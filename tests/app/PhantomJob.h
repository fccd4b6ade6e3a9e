#ifndef TRELK_TESTS_APP_PHANTOMJOB_H
#define TRELK_TESTS_APP_PHANTOMJOB_H

// A dynamic phantom turned into the per-slice files a prepared run leaves in
// its temporary directory: frame k-space simulated with the exact
// non-uniform DFT (not with the gridding model), smooth coil maps, and the
// frame table of golden-angle spokes.

#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "reference/Correlation.h"

#include <complex>
#include <string>
#include <vector>

namespace trelktest {

struct PhantomJob {
    static constexpr int X = 64;        // readout samples (twice the field of view)
    static constexpr int crop = X / 2;  // image size after removing the oversampling
    static constexpr int spokes = 16;   // per frame
    static constexpr int frames = 8;
    static constexpr int coils = 4;
    static constexpr int slices = 2;
    static constexpr int objects = 2;   // enhancing disc, washing-out disc

    // Writes slcNN.multiT.data and slcNN.profiles.data for every slice into dir.
    explicit PhantomJob(std::string const& dir);

    // Settings the files were simulated with (gridding oversampling 1.5, no
    // gradient delay, readout shift 0.5, no image oversampling, direct
    // reconstruction, job-file input, no automatic thread count).
    static void configure(TrelkConfig& cfg, int maxThreads);
    // Fills the job record: inputs, profiles, outputs in `out` (named
    // slcNN.reco.data), frame table and frame times; the header gets a study
    // date and time.
    void fillJob(TrelkR& driver, std::string const& out) const;

    // True image value of pixel (x, y) of the cropped image, frame t.
    double truth(int slice, int x, int y, int t) const;
    // True intensity of an object in frame t, and whether a cropped pixel lies
    // well inside it.
    double curve(int slice, int object, int t) const;
    bool inside(int object, int x, int y) const;

    std::string dir;
    std::vector<float> angles;  // frames * spokes, golden-angle ordering
    // Per slice: (X, spokes, coils, frames), x fastest.
    std::vector<std::vector<std::complex<float>>> kspace;
    std::vector<std::string> inputs, profiles;
    std::vector<float> times;
};

// Magnitudes of a cropped result file, frame-major: crop * crop * frames
// values; empty when it cannot be read.
std::vector<float> readMagnitudes(std::string const& path);
// ||a m - truth|| / ||truth|| over all frames of a slice, a the least-squares scale.
double phantomError(PhantomJob const& job, int slice, std::vector<float> const& magnitudes);
using ::correlation;

}  // namespace trelktest

#endif
