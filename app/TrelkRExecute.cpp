// The execution stage: every job (slice) of the job record is reconstructed
// in one parallel region, each thread working through a contiguous block of
// jobs; the results are then assembled and written (TrelkRAssembly.cpp).

#include "app/TrelkR.h"

#include "app/TrelkEnvironment.h"
#include "core/ByteCount.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"
#include "core/RegularFile.h"
#include "core/ThreadingHelper.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include <omp.h>


namespace {

QByteArray fileName(QString const& path)
{
    return QFile::encodeName(path);
}

double elapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Splits maxThreads between job threads and the inner team each of them runs, never giving a team
// more than units threads. For example jobs 3, maxThreads 8, units 4: threads 3, base 2, rest 2,
// so innerRest 2, inner 3 and wide 2, the number of job threads that get the larger team; when the
// cap makes inner equal innerRest, wide is every thread. With jobs 0 there is still one thread.
TrelkR::JobThreads TrelkR::jobThreadSplit(int jobs, int maxThreads, int units)
{
    int const maxT = std::max(1, maxThreads);
    int const cap = std::max(1, units);
    JobThreads s;
    s.threads = std::max(1, std::min(jobs, maxT));
    int const base = maxT / s.threads;
    int const rest = maxT % s.threads;
    s.innerRest = std::min(cap, base);
    s.inner = std::min(cap, base + (rest > 0 ? 1 : 0));
    s.wide = s.inner > s.innerRest ? rest : s.threads;
    return s;
}

// Gives thread t the half-open block [first, end) of a ceiling split. For example jobs 5, threads
// 4: b 2, blocks [0,2), [2,4), [4,5) and an empty [5,5); threads past the last job get first ==
// end and do nothing.
void TrelkR::jobBlock(int jobs, int threads, int t, int* first, int* end)
{
    int const n = std::max(1, threads);
    int const b = (jobs + n - 1) / n;
    *first = std::min(jobs, t * b);
    *end = std::min(jobs, (t + 1) * b);
}

// Checks the job record, reads the run's sizes from the first readable input, fixes the thread
// split and gridding mode, then derives the image size R and the crop C. Each failure calls
// reportFailure and returns false before any table is built; once m_dcfMode is set, every later
// failure path here and in executeJob puts it back to 0.
bool TrelkR::planExecution(ExecutionPlan& plan)
{
    TrelkConfig& cfg = *m_config;
    jobParams const& job = m_jobParams;
    int const J = job.inputFiles.size();
    plan.jobs = J;

    // Every per-job list is indexed by job number: one of another length
    // would give a job the files of another slice.
    if (job.outputFiles.size() != J) {
        std::cerr << "Error: please specify all outfileNames in the job file!" << std::endl;
        reportFailure(QString::fromLatin1("job file lists %1 inputs but %2 output files").arg(J).arg(
            job.outputFiles.size()));
        return false;
    }
    // An empty coil-sensitivity list is allowed and means no coil weighting; only a partial list
    // is refused.
    if (!job.profileFiles.isEmpty() && job.profileFiles.size() != J) {
        std::cerr << "TrelkR::executeJob(): the job file lists " << job.profileFiles.size()
                  << " coil-sensitivity files for " << J << " jobs" << std::endl;
        reportFailure(QString::fromLatin1("job file: coil-sensitivity list does not match the jobs"));
        return false;
    }
    if (!job.normalizationFiles.isEmpty() && job.normalizationFiles.size() != J) {
        std::cerr << "TrelkR::executeJob(): the job file lists " << job.normalizationFiles.size()
                  << " normalization files for " << J << " jobs" << std::endl;
        reportFailure(QString::fromLatin1("job file: normalization list does not match the jobs"));
        return false;
    }
    if (job.spokesPerFrame.empty() || job.frameAngles.size() != job.spokesPerFrame.size()) {
        std::cerr << "TrelkR::executeJob(): no frame table (" << job.spokesPerFrame.size() << " spoke counts, "
                  << job.frameAngles.size() << " angle lists)" << std::endl;
        reportFailure(QString::fromLatin1("no frame table (angles file)"));
        return false;
    }
    // A frame with zero spokes may go without angles; a negative count, or spokes without an angle
    // list, is refused. spokesMax becomes the largest count in the table.
    for (size_t f = 0; f < job.spokesPerFrame.size(); ++f) {
        if (job.spokesPerFrame[f] < 0 || (job.spokesPerFrame[f] > 0 && job.frameAngles[f] == nullptr)) {
            std::cerr << "TrelkR::executeJob(): frame " << f << " of the frame table has no angles" << std::endl;
            reportFailure(QString::fromLatin1("frame table without angles"));
            return false;
        }
        plan.spokesMax = std::max<long>(plan.spokesMax, job.spokesPerFrame[f]);
    }

    // The sizes come from the first job whose input reads.
    int first = -1;
    QString firstUnread;
    // Stops at the first input that reads; only job 0's failure reason is kept, for the report
    // when none reads.
    for (int j = 0; j < J && first < 0; ++j) {
        Data k;
        std::string reason;
        if (DataIO::importData(&k, fileName(job.inputFiles[j]).constData(), true, &reason) && k.m_data) {
            plan.X = k.getLen(Data::DIM_X);
            plan.channels = k.getLen(Data::DIM_CHA);
            plan.frames = k.getLen(Data::DIM_PAR);
            first = j;
        } else if (j == 0) {
            firstUnread = unread(job.inputFiles[j], reason);
        }
        // Each input is read only for its sizes, so it is released on every pass, readable or not.
        releaseArray(k, true);
    }
    if (first < 0) {
        std::cerr << "TrelkR::executeJob(): none of the " << J << " job inputs could be read" << std::endl;
        reportFailure(QString::fromLatin1("no job input could be read"), firstUnread);
        return false;
    }
    // Only a warning here: jobInputFits later refuses a job whose frame count exceeds the frame
    // table.
    if (plan.frames != static_cast<long>(job.spokesPerFrame.size()))
        std::cerr << "TrelkR::executeJob(): Warning: Number of timesteps in data does not match number of steps in "
                     "trajectory!" << std::endl;

    std::cout << "TRELK $Rev: 375 $" << std::endl;
    std::cout << "Preprocessing options:" << std::endl;
    std::cout << "\t Channel Compression: " << cfg.Preprocessing.CompressionQuality << std::endl;
    std::cout << "\t Recon OS: " << cfg.System.ReconOversampling << std::endl;
    std::cout << "Postprocessing options:" << std::endl;
    std::cout << "\t Normalization: " << (cfg.PostProcessing.Normalization ? 1 : 0) << std::endl;
    std::cout << "\t Crop after recon: " << (cfg.PostProcessing.CropReadoutOversampling ? 1 : 0) << std::endl;
    std::cout << "Using max. " << cfg.System.MaxThreads << " threads." << std::endl;

    // The data-fidelity terms split the frames over their team where the
    // model transforms frame by frame, else the channels.
    long const units = SignalModelRadial2DMultiT_LUT().transformsFrames() ? plan.frames : plan.channels;
    // The inner team is capped by the frames or channels one model splits, so extra threads beyond
    // them are never handed to a job.
    plan.split = jobThreadSplit(J, cfg.System.MaxThreads, static_cast<int>(units));
    // With several job threads their count is reported; with one, the size of its inner team,
    // which is at least 1.
    ThreadingHelper::setThreadsUsed(plan.split.threads > 1 ? plan.split.threads
                                                           : std::max(plan.split.threads, plan.split.inner));

    RadialGridding2D::m_dcfMode = cfg.cgCompatibility() ? 1 : 0;
    // Must follow the dcfMode setting: the gridding parameters, and with them getReconOSFactor,
    // are read after it.
    update_gridding_parameters();

    // R is the oversampled image side, rounded; for example a factor of 1.25 and X 256 give R 320.
    plan.R = static_cast<long>(roundf(RadialGridding2D::getReconOSFactor() * static_cast<float>(plan.X)));
    plan.C = plan.R;
    if (cfg.PostProcessing.CropReadoutOversampling) {
        // Only a full field of view is cropped, to X / 2 (256 samples give 128); otherwise C stays
        // R and the error is printed.
        if (cfg.Preprocessing.ReducedFOV == 0)
            plan.C = plan.X / 2;
        else
            std::cerr << "ERROR: invalid preprocessing.fov in TrelkR::executeJob()" << std::endl;
    }
    // A crop larger than the image or below one pixel falls back to no crop, so the later window
    // always lies inside the image.
    if (plan.C > plan.R || plan.C < 1) {
        std::cerr << "TrelkR::executeJob(): crop of " << plan.C << " does not fit images of " << plan.R
                  << "; not cropped" << std::endl;
        plan.C = plan.R;
    }
    if (!coilMapsFitImages(plan)) {
        RadialGridding2D::m_dcfMode = 0;
        return false;
    }
    return true;
}

bool TrelkR::coilMapsFitImages(ExecutionPlan const& plan)
{
    // The preparation made the coil maps for the image size of its own
    // settings; a job-file run whose System.ReconOversampling gives another
    // size cannot weight its images with them, and every slice would fail
    // on its own after the tables were built, without the cause. That is
    // the case when all maps that read share one size other than R; maps
    // of different sizes are not the settings' doing, and each job reports
    // its own.
    if (m_sourceInUse != TrelkConfig::TRELK_SRC_JOB)
        return true;
    QString first;
    long size[2] = {0, 0};
    // Names that are empty or whose lengths cannot be read are skipped, so a missing map is left
    // to its own job's check.
    for (QString const& name : m_jobParams.profileFiles) {
        long lengths[4] = {0, 0, 0, 0};
        if (name.isEmpty() || !DataIO::readLengths(fileName(name).constData(), lengths))
            continue;
        if (first.isEmpty()) {
            first = name;
            size[0] = lengths[0];
            size[1] = lengths[1];
        } else if (lengths[0] != size[0] || lengths[1] != size[1]) {
            // Maps of differing sizes return true here; readJobProfiles then refuses each job
            // whose map does not fit R x R.
            return true;
        }
    }
    // Nothing readable, or one shared size that equals R x R, lets the run go on.
    if (first.isEmpty() || (size[0] == plan.R && size[1] == plan.R))
        return true;
    std::ostringstream sizes;
    sizes << "coil maps of " << size[0] << " x " << size[1] << " do not fit the images of " << plan.R << " x "
          << plan.R << " that the settings give (";
    // The gridding oversampling bounds the image oversampling.
    if (m_config->System.ReconOversampling > m_config->System.GriddingOversampling)
        sizes << "System.GriddingOversampling " << m_config->System.GriddingOversampling
              << ", which bounds System.ReconOversampling)";
    else
        sizes << "System.ReconOversampling " << m_config->System.ReconOversampling << ")";
    std::cerr << "TrelkR::run: the " << sizes.str() << " for the job file "
              << fileName(m_jobParams.inputPath).constData() << ": " << fileName(first).constData()
              << "; nothing is reconstructed" << std::endl;
    // The failure names the first map read, which stands for all of them since they share one
    // size.
    reportFailure(QString::fromStdString(sizes.str()) + QString::fromLatin1(": ") + first);
    return false;
}

// Estimates the run's peak bytes: the per-thread working set times the number of job threads, plus
// the gridding tables, which are built once and shared. kspace counts one job's samples, X x
// spokesMax x channels x frames; with 256, 21, 8 and 50 that is 2,150,400 complex values,
// 17,203,200 bytes.
int64_t TrelkR::executionBytes(ExecutionPlan const& plan) const
{
    TrelkConfig const& cfg = *m_config;
    int64_t const c = static_cast<int64_t>(sizeof(std::complex<float>));
    bool const profiles = !m_jobParams.profileFiles.isEmpty();
    int const X = static_cast<int>(plan.X);
    int64_t const kspace = ByteCount::product(plan.X, plan.spokesMax, plan.channels, plan.frames);
    int64_t const series = ByteCount::product(plan.R, plan.R, plan.frames);  // one image per frame

    ByteCount thread;
    thread.add(SignalModelRadial2DMultiT_LUT::modelBytes(X, static_cast<int>(plan.channels),
                                                         static_cast<int>(plan.frames), plan.split.inner, profiles));
    thread.add(kspace, c);
    if (profiles)
        thread.add(plan.R, plan.R, plan.channels, c);
    thread.add(3, series, c);  // start image, adjoint temporary, result

    // Image series an algorithm keeps besides its result: the optimiser's
    // (the estimate's counts; an unknown optimiser falls back to L-BFGS) and,
    // for split Bregman, the split variables and the k-space target.
    int const algo = cfg.Reconstruction.RecoAlgo;
    int const optimizer = cfg.CgTrelk.Optimizer;
    // The buffer counts come from the optimiser the algorithm will run, so the estimate follows
    // the same fallback as the reconstruction.
    if (algo == TrelkConfig::TRELK_RECO_CG) {
        int64_t const buffers = optimizer == TrelkConfig::TRELK_OPT_CGDESCENT ? CGDESCENT_IMAGE_BUFFERS
                                : optimizer == TrelkConfig::TRELK_OPT_NLCG    ? NLCG_IMAGE_BUFFERS
                                                                              : LBFGS_IMAGE_BUFFERS;
        thread.add(buffers, series, c);
    } else if (algo == TrelkConfig::TRELK_RECO_SB || algo == TrelkConfig::TRELK_RECO_QEV) {
        // QEV runs the split Bregman defaults (CG_DESCENT); the split Bregman
        // algorithm has no NLCG and keeps CG_DESCENT for it.
        bool const lbfgs = algo == TrelkConfig::TRELK_RECO_SB && optimizer != TrelkConfig::TRELK_OPT_CGDESCENT &&
                           optimizer != TrelkConfig::TRELK_OPT_NLCG;
        thread.add(lbfgs ? LBFGS_IMAGE_BUFFERS : CGDESCENT_IMAGE_BUFFERS, series, c);
        thread.add(3, series, c);  // d, b and the temporal differences
        thread.add(kspace, c);     // the k-space target
        thread.add(plan.X, plan.spokesMax, plan.frames, c);
    }

    ByteCount need;
    need.add(SignalModelRadial2DMultiT_LUT::tableBytes(X, m_jobParams.spokesPerFrame));
    // The tables count once and the working set once per job thread, since every job thread holds
    // one job at a time.
    need.add(plan.split.threads, thread.bytes());
    return need.bytes();
}

// A job's k-space must match the run's samples, channels and frames exactly; more spokes than
// spokesMax are allowed, as frames may be padded, and its frames may not outnumber the frame
// table.
bool TrelkR::jobInputFits(ExecutionPlan const& plan, int job, Data const& k) const
{
    long const X = k.getLen(Data::DIM_X);
    long const S = k.getLen(Data::DIM_Y);
    long const C = k.getLen(Data::DIM_CHA);
    long const T = k.getLen(Data::DIM_PAR);
    if (X == plan.X && C == plan.channels && T == plan.frames && S >= plan.spokesMax &&
        T <= static_cast<long>(m_jobParams.spokesPerFrame.size()))
        return true;
    std::cerr << "TrelkR::executeJob(): job " << job << ": k-space of " << X << " x " << S << " x " << C << " x " << T
              << " does not fit the run (" << plan.X << " samples, at least " << plan.spokesMax << " spokes, "
              << plan.channels << " channels, " << plan.frames << " frames of " << m_jobParams.spokesPerFrame.size()
              << " in the frame table); job not reconstructed" << std::endl;
    return false;
}

// Maps a job to its slice through jobSlices, falling back to the job index; for example with
// jobSlices {4, 2}, job 1 gives 2 and job 5 gives 5.
int TrelkR::jobSlice(int job) const
{
    std::vector<int> const& slices = m_jobParams.jobSlices;
    return static_cast<size_t>(job) < slices.size() ? slices[static_cast<size_t>(job)] : job;
}

int TrelkR::sliceCount() const
{
    // A slice count in the record wins; otherwise every input counts as one slice.
    return m_jobParams.slices > 0 ? m_jobParams.slices : m_jobParams.inputFiles.size();
}

// On a failed read, RegularFile::state picks which of the caller's texts describes the file, so
// missing and non-regular files report differently from unreadable ones; cause is filled only when
// given.
bool TrelkR::readNamedJobFile(int job, char const* what, char const* missing, char const* notRegular,
                              QString const& name, Data& data, bool verbose, QString* cause) const
{
    std::string reason;
    // The reader opens a regular file only: a pipe or device is never read.
    if (DataIO::importData(&data, fileName(name).constData(), verbose, &reason))
        return true;
    RegularFile::State const state = RegularFile::state(fileName(name).toStdString());
    char const* const problem = state == RegularFile::MISSING       ? missing
                                : state == RegularFile::NOT_REGULAR ? notRegular
                                                                    : " cannot be read";
    std::cerr << "TrelkR::executeJob(): job " << job << ": " << what << " " << fileName(name).constData() << problem
              << "; job not reconstructed" << std::endl;
    if (cause)
        *cause = unread(name, reason);
    return false;
}

bool TrelkR::readJobProfiles(ExecutionPlan const& plan, int job, Data& profiles, bool verbose, QString* cause) const
{
    // No list, a job beyond it or an empty name means no coil weighting, which is success with
    // profiles left empty.
    if (job >= m_jobParams.profileFiles.size() || m_jobParams.profileFiles[job].isEmpty())
        return true;
    QString const& name = m_jobParams.profileFiles[job];
    // Maps the job names and that are missing or do not read would give its
    // images without (or with other) coil weighting.
    if (!readNamedJobFile(job, "the coil sensitivities", " do not exist", " cannot be read", name, profiles, verbose, cause))
        return false;
    // The maps must be R x R; they may hold more channels than the k-space, since only the first
    // plan.channels are used.
    if (profiles.getLen(Data::DIM_X) == plan.R && profiles.getLen(Data::DIM_Y) == plan.R &&
        profiles.getLen(Data::DIM_CHA) >= plan.channels)
        return true;
    std::cerr << "TrelkR::executeJob(): job " << job << ": coil sensitivities of " << profiles.getLen(Data::DIM_X)
              << " x " << profiles.getLen(Data::DIM_Y) << " x " << profiles.getLen(Data::DIM_CHA) << " do not fit "
              << plan.R << " x " << plan.R << " images of " << plan.channels << " channels; job not reconstructed"
              << std::endl;
    // Released on a mismatch so the caller never weights with a map of the wrong size.
    releaseArray(profiles, true);
    return false;
}

bool TrelkR::readJobNormalization(ExecutionPlan const& plan, int job, Data& norm, QString* cause) const
{
    // With normalization off no file is read, even when one is listed.
    if (!m_config->PostProcessing.Normalization || job >= m_jobParams.normalizationFiles.size() ||
        m_jobParams.normalizationFiles[job].isEmpty())
        return true;
    QString const& name = m_jobParams.normalizationFiles[job];
    // Images asked to be normalised and delivered without it would pass for
    // normalised ones.
    if (!readNamedJobFile(job, "the normalization image", " does not exist", " is not a regular file", name, norm, false, cause))
        return false;
    if (norm.getLen(Data::DIM_X) == plan.R && norm.getLen(Data::DIM_Y) == plan.R)
        return true;
    std::cerr << "TrelkR::executeJob(): job " << job << ": the normalization image " << fileName(name).constData() << " of "
              << norm.getLen(Data::DIM_X) << " x " << norm.getLen(Data::DIM_Y) << " does not fit " << plan.R << " x "
              << plan.R << " images; job not reconstructed" << std::endl;
    if (cause)
        *cause = unread(name, "does not fit the images");
    releaseArray(norm, true);
    return false;
}

// Each job thread runs normalizeMultiT for its block of jobs and writes only its own jobs' slots
// in reference and contributed, so no slot is shared between threads. The factor is the mean of
// the usable references; for example {2.0, unusable, 4.0} gives 3.0.
float TrelkR::scalingPass(ExecutionPlan const& plan)
{
    int const J = plan.jobs;
    int const n = plan.split.threads;
    std::vector<float> reference(static_cast<size_t>(J), 0.0f);
    std::vector<char> contributed(static_cast<size_t>(J), 0);
#pragma omp parallel num_threads(n)
    {
        int first = 0;
        int end = 0;
        jobBlock(J, n, omp_get_thread_num(), &first, &end);
        for (int j = first; j < end; ++j) {
            Data k;
            if (!DataIO::importData(&k, fileName(m_jobParams.inputFiles.at(j)).constData(), true) || !k.m_data)
                continue;
            Data profiles;
            Data norm;
            // A job that will be lost does not count.
            if (jobInputFits(plan, j, k) && readJobProfiles(plan, j, profiles, false) &&
                readJobNormalization(plan, j, norm, nullptr)) {
                boost::shared_ptr<SignalModelRadial2DMultiT_LUT> model(new SignalModelRadial2DMultiT_LUT());
                model->init();
                if (profiles.m_data)
                    model->setCoilProfiles(&profiles);
                float ratio = 0.0f;
                // Only the reference is used; the ratio is discarded.
                normalizeMultiT(&reference[static_cast<size_t>(j)], &ratio, k, model.get(), false);
                contributed[static_cast<size_t>(j)] = 1;
                model->clearBuffers();
            }
            releaseArray(k, true);
            releaseArray(profiles, true);
            releaseArray(norm, true);
        }
    }
    // Only finite, positive references count: an empty or unreadable slice
    // must not pull the factor to 0, infinity or NaN.
    float sum = 0.0f;
    int count = 0;
    for (int j = 0; j < J; ++j) {
        float const r = reference[static_cast<size_t>(j)];
        if (contributed[static_cast<size_t>(j)] && std::isfinite(r) && r > 0.0f) {
            sum += r;
            ++count;
        }
    }
    std::cout << "Scaling computed after " << elapsedMs(plan.start) / 1000.0 << " s" << std::endl;
    if (count == 0) {
        std::cerr << "TrelkR::executeJob(): Warning: no job gave an intensity reference; scaling stays 1"
                  << std::endl;
        return 1.0f;
    }
    return sum / static_cast<float>(count);
}

// Reads and checks one job, builds its model, sums the coil-weighted adjoint into the start image,
// runs the chosen algorithm, then normalises, crops, orients and writes the result. initial and
// adjoint belong to the calling thread and survive across its jobs; everything else is released
// before the progress line.
bool TrelkR::reconstructJob(ExecutionPlan const& plan, DicomIO::Dicom4DInfo const& series, float scaling, int j,
                            int t, Data& initial, Data& adjoint, int* progress, QString* cause)
{
    TrelkConfig const& cfg = *m_config;
    // Asked for before this job allocates, so its buffers land on the thread's own memory node.
    if (m_numaLocal)
        m_env->setNumaLocalAlloc();

    Data k;
    std::string reason;
    if (!DataIO::importData(&k, fileName(m_jobParams.inputFiles.at(j)).constData(), true, &reason) || !k.m_data) {
        *cause = unread(m_jobParams.inputFiles.at(j), reason);  // the reader's line said why
        return false;
    }
    Data profiles;
    Data norm;
    // One failed check ends the job; cause keeps the first reason, and the k-space and maps read
    // so far are released.
    if (!jobInputFits(plan, j, k) || !readJobProfiles(plan, j, profiles, false, cause) ||
        !readJobNormalization(plan, j, norm, cause)) {
        releaseArray(k, true);
        releaseArray(profiles, true);
        return false;
    }
    boost::shared_ptr<SignalModelRadial2DMultiT_LUT> model(new SignalModelRadial2DMultiT_LUT());
    model->init();
    if (profiles.m_data)
        model->setCoilProfiles(&profiles);

    bool ok = true;
    // Allocated on the thread's first job and kept for its later ones.
    if (!initial.m_data && DataHelper::allocate(initial, plan.R, plan.R, 1, plan.frames) == 0)
        ok = false;
    if (!adjoint.m_data && DataHelper::allocate(adjoint, plan.R, plan.R, 1, plan.frames) == 0)
        ok = false;
    if (ok) {
        // Sum over the channels of the density-compensated adjoint images,
        // each weighted by its conjugate coil profile.
        initial.preset(0.0f, 0.0f);
        for (long c = 0; c < plan.channels; ++c) {
            // setCha moves each view to channel c, so the adjoint of that channel uses the
            // matching map.
            k.setCha(c);
            if (profiles.m_data)
                profiles.setCha(c);
            model->transformAdjoint(k, adjoint, nullptr);
            Data::Add(initial, adjoint);
        }
        // Views are reset to channel 0 so later users see the whole array from its start.
        if (profiles.m_data)
            profiles.setCha(0);
    }
    std::cout << "Thread " << t << ":" << fileName(m_jobParams.inputFiles.at(j)).constData() << std::endl;
    if (cfg.Reconstruction.RecoAlgo == TrelkConfig::TRELK_RECO_CG)
        std::cout << "resetting initialization!" << std::endl;
    // The algorithm receives k from its first channel and frame, not from where the adjoint loop
    // left it.
    k.setCha(0);
    k.setPar(0);

    Data result;
    Data spare;
    std::vector<Data*> inputs;
    std::vector<Data*> outputs;
    RecoAlgorithm::ParameterList parameters;
    RecoAlgorithm* algorithm = nullptr;
    int const algo = cfg.Reconstruction.RecoAlgo;
    if (!ok) {
        std::cerr << "TrelkR::executeJob(): job " << j << ": no memory for the start image" << std::endl;
    } else if (algo == TrelkConfig::TRELK_RECO_NUFFT || algo == TrelkConfig::TRELK_RECO_KWIC) {
        ok = DataHelper::allocate(result, initial) != 0;
        if (ok) {
            outputs.push_back(&result);
            // n counts R x R x frames complex values, the size initial was allocated with (one
            // channel).
            size_t const n = static_cast<size_t>(plan.R) * static_cast<size_t>(plan.R) * static_cast<size_t>(plan.frames);
            std::memcpy(static_cast<void*>(result.m_data), initial.m_data, n * sizeof(std::complex<float>));
        }
    } else {
        algorithm = generateReco(&k, &result, &spare, inputs, outputs, parameters, model, scaling);
        if (algorithm) {
            // The start image is placed second among the inputs generateReco filled.
            inputs.insert(inputs.begin() + 1, &initial);
            ok = runReco(model.get(), algorithm, inputs, outputs, parameters);
            if (!ok)
                std::cerr << "TrelkR::executeJob(): job " << j << ": the reconstruction did not run" << std::endl;
        } else {
            ok = false;
        }
    }

    if (ok && cfg.PostProcessing.Normalization) {
        if (norm.m_data) {
            // Every frame is multiplied by the same normalization image; a missing one is only
            // warned about and the job still succeeds.
            for (long p = 0; p < result.getLen(Data::DIM_PAR); ++p) {
                result.setPar(p);
                Data::MulSlice(result, result, norm, false);
            }
            result.setPar(0);
        } else {
            std::cerr << "TrelkR::executeJob(): job " << j << ": Warning: no normalization image of "
                      << result.getLen(Data::DIM_X) << " x " << result.getLen(Data::DIM_Y) << "; not normalized"
                      << std::endl;
        }
    }

    if (ok && cfg.PostProcessing.CropReadoutOversampling && plan.C != plan.R) {
        Data cropped;
        long const ch = result.getLen(Data::DIM_CHA);
        long const T = result.getLen(Data::DIM_PAR);
        // The gridding puts the k-space origin at pixel (N + 1) / 2 of an
        // N-pixel image (N / 2 when N is even); the window keeps it there.
        long const off = (plan.R + 1) / 2 - (plan.C + 1) / 2;
        if (DataHelper::allocate(cropped, plan.C, plan.C, ch, T) != 0) {
            Data::SetSub(cropped, result, plan.C, plan.C, T, ch, 0, 0, 0, 0, off, off, 0, 0);
            // The uncropped result is released before result takes over the cropped array.
            releaseArray(result);
            result = cropped;
        } else {
            // No memory for the crop fails the job rather than writing an uncropped image.
            ok = false;
        }
    }

    if (ok) {
        // The position text comes from the DICOM patient position tag; when it is absent the text
        // is empty and none of the branches below applies.
        auto const pos = series.dcmInfo.tags.find(DcmTagKey(0x0018, 0x5100));
        std::string const position = pos == series.dcmInfo.tags.end() ? std::string() : pos->second;
        int const orientation = series.dcmInfo.orientation;
        std::cout << "Dicom orientation: " << position << "; " << orientation << std::endl;
        // The mirrors keep the centre pixel, where the image position puts
        // the slab centre: a plain flip would move the slice one pixel.
        if (position == "HFS" && orientation == 1) {
            if (series.dcmInfo.inPlaneRotation == 0.0f) {
                ImageProcessing::transpose(result, true, true);
            } else {
                std::cout << "Not transposing -- inPlaneRotation=" << series.dcmInfo.inPlaneRotation << std::endl;
                ImageProcessing::mirrorAboutCentre(Data::DIM_X, result, true, true);
            }
        } else if ((position == "HFS" || position == "FFS") && orientation == 2) {
            ImageProcessing::transpose(result, true, true);
            ImageProcessing::mirrorAboutCentre(Data::DIM_Y, result, true, true);
        } else if (position == "HFP" && orientation == 1) {
            std::cout << "HFP sag, flip+transpose" << std::endl;
            ImageProcessing::mirrorAboutCentre(Data::DIM_X, result, true, true);
            ImageProcessing::transpose(result, true, true);
        } else if (position == "HFP" && orientation == 0) {
            std::cout << "HFP tra" << std::endl;
        }
        // The image holds at most the k-space's mask (planes of readout x
        // spokes, not of the image): the result file goes without it.
        result.m_mask = nullptr;
        std::string reason;
        ok = DataIO::exportData(&result, fileName(m_jobParams.outputFiles.at(j)).constData(), true, &reason);
        if (!ok)
            *cause = unwritten(m_jobParams.outputFiles.at(j), reason);
    }

    // Everything this job allocated is released, whatever its outcome, so the next job of the
    // thread starts with only initial and adjoint held.
    delete algorithm;
    model.reset();
    releaseArray(k, true);
    releaseArray(profiles, true);
    releaseArray(norm, true);
    for (Data* d : outputs)
        releaseArray(*d);
    releaseArray(result);
    releaseArray(spare);

#pragma omp critical
    {
        // Serialised so the shared counter and the output lines of the job threads do not
        // interleave. The estimate is the average time per finished job times the jobs left; for
        // example 600,000 ms after 5 of 20 jobs prints 25 % and 2 min x 15 = 30 min.
        int const d = ++*progress;
        double const E = elapsedMs(plan.start);
        double const N = plan.jobs;
        std::cout << "(" << 100.0 * d / N << " % done, " << (E / 1000.0 / 60.0 / d) * (N - d) << " min remaining."
                  << std::endl;
    }
    return ok;
}

// One job thread per block, each with its own initial and adjoint buffers, reused across its jobs
// and released after the region. Each slot of done and causes is written only by the thread whose
// block holds that job.
void TrelkR::runJobs(ExecutionPlan const& plan, DicomIO::Dicom4DInfo const& series, float scaling,
                     std::vector<char>& done, std::vector<QString>& causes)
{
    int const J = plan.jobs;
    int const n = plan.split.threads;
    std::vector<Data> initial(static_cast<size_t>(n));
    std::vector<Data> adjoint(static_cast<size_t>(n));
    int progress = 0;
    // Set before the region, so every job thread reads the same value.
    m_numaLocal = m_env->numaAvailable();
    // Threads no job takes work inside the jobs: each job thread runs its
    // data-fidelity terms on a nested team of its own, for this region only.
    // The terms give the same bits for any team.
    bool const nested = n > 1 && plan.split.inner > 1;
    // The previous nesting limit is saved and restored after the region, so the change holds for
    // this region only.
    int const levels = omp_get_max_active_levels();
    if (nested)
        omp_set_max_active_levels(std::max(levels, 2));
#pragma omp parallel num_threads(n)
    {
        int const t = omp_get_thread_num();
        if (nested)
            omp_set_num_threads(plan.split.innerTeam(t));
        int first = 0;
        int end = 0;
        jobBlock(J, n, t, &first, &end);
        for (int j = first; j < end; ++j)
            done[static_cast<size_t>(j)] =
                reconstructJob(plan, series, scaling, j, t, initial[static_cast<size_t>(t)],
                               adjoint[static_cast<size_t>(t)], &progress, &causes[static_cast<size_t>(j)])
                    ? 1
                    : 0;
    }
    if (nested)
        omp_set_max_active_levels(levels);
    for (int t = 0; t < n; ++t) {
        releaseArray(initial[static_cast<size_t>(t)]);
        releaseArray(adjoint[static_cast<size_t>(t)]);
    }
}

// Runs the stage in order: plan, memory check, series record, shared gridding tables, optional
// scaling pass, the jobs, then the series writing. The tables are freed before the series is
// written, and m_dcfMode is put back to 0 on every return after planning.
void TrelkR::executeJob()
{
    ExecutionPlan plan;
    if (!planExecution(plan))
        return;
    TrelkConfig const& cfg = *m_config;
    // Tables and buffers of runs far beyond the machine are refused before
    // any of them is allocated.
    if (!memoryAvailable(executionBytes(plan), "TrelkR::executeJob()", "the reconstruction")) {
        RadialGridding2D::m_dcfMode = 0;
        return;
    }

    DicomIO::Dicom4DInfo series;
    // The series record is filled before the jobs, which read its orientation, patient position
    // and rotation.
    prepareSeriesRecord(series, plan.frames);

    // No result file is removed here: each is replaced only by its own job
    // once that has produced it, and only results of jobs that finished in
    // this run are read back (done[]).

    int const kwic = cfg.Reconstruction.RecoAlgo == TrelkConfig::TRELK_RECO_KWIC ? cfg.kwicAperture : 0;
    // The shared tables are built once for all jobs, sized for the inner team each job thread
    // runs.
    SignalModelRadial2DMultiT_LUT::init(static_cast<int>(plan.X), static_cast<int>(plan.channels),
                                        m_jobParams.spokesPerFrame, m_jobParams.frameAngles, plan.split.inner, kwic);
    // Without the tables no job could run, so the run stops and what init may have built is
    // cleaned up.
    if (!SignalModelRadial2DMultiT_LUT::m_isInitialized) {
        std::cerr << "TrelkR::executeJob(): the gridding tables could not be built; nothing reconstructed" << std::endl;
        SignalModelRadial2DMultiT_LUT::cleanup();
        RadialGridding2D::m_dcfMode = 0;
        reportFailure(QString::fromLatin1("gridding tables could not be built"));
        return;
    }

    // The clock starts after the tables, so the progress estimates count only scaling and
    // reconstruction.
    plan.start = std::chrono::steady_clock::now();
    float scaling = 1.0f;
    // The scaling pass runs only for CG with automatic scaling; every other run uses 1.
    if (cfg.CgTrelk.AutoScaling && cfg.Reconstruction.RecoAlgo == TrelkConfig::TRELK_RECO_CG)
        scaling = scalingPass(plan);
    std::cout << "Averaged data scaling factor: " << 1 << "; initialization: " << scaling << std::endl;

    std::vector<char> done(static_cast<size_t>(plan.jobs), 0);
    std::vector<QString> causes(static_cast<size_t>(plan.jobs));
    runJobs(plan, series, scaling, done, causes);
    std::cout << "Reco finished after " << elapsedMs(plan.start) / 1000.0 << " s" << std::endl;
    // The tables are freed before writing, as writeSeries reads back only the result files.
    SignalModelRadial2DMultiT_LUT::cleanup();

    // done tells writeSeries which jobs produced a file in this run; causes holds the reason of
    // each job that did not.
    writeSeries(plan, series, done, causes);
    MallocProxy::trackMemoryDump();
    MallocProxy::trackMemoryClear();
    MallocProxy::dumpLeaks();
    RadialGridding2D::m_dcfMode = 0;
}
