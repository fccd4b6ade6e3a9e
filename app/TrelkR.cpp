#include "app/TrelkR.h"

#include "app/TrelkEnvironment.h"
#include "core/DataIO.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialGridding2D.h"
#include "preprocessing/ChannelCompression.h"
#include "preprocessing/DataNormalization.h"

#include <QFile>
#include <QFileInfo>

#include <climits>
#include <cmath>
#include <iostream>

TrelkR::measParams::measParams()
    : headerFromMeasurement(false),
      interpolationMode(MeasReader::INTERP_PAR_MEAS)
{
}

TrelkR::TrelkR()
    : TrelkR(boost::shared_ptr<TrelkEnvironment>())
{
}

TrelkR::TrelkR(boost::shared_ptr<TrelkEnvironment> environment)
    : m_sourceInUse(-1),
      m_config(nullptr),
      m_nothingToPrepare(false),
      m_anglesLoaded(false),
      m_noiseProcessor(nullptr),
      m_chaCompressor(nullptr),
      m_bolusArrivalSec(0.0f),
      m_gatingOutcome(GATING_AS_SET),
      m_env(environment ? environment : boost::shared_ptr<TrelkEnvironment>(new TrelkEnvironment()))
{
    initNuma();
}

TrelkR::~TrelkR()
{
    delete m_noiseProcessor;
    delete m_chaCompressor;
}

void TrelkR::initNuma()
{
    if (!m_env->numaAvailable()) {
        std::cerr << "Warning: NUMA is not supported on this machine" << std::endl;
        return;
    }
    std::cout << "Using NUMA support with " << m_env->numaConfiguredNodes() << " nodes" << std::endl;
    // Preferred, not strict: a full node spills to the others instead of
    // failing the allocation.
    m_env->setNumaPreferredPolicy();
}

void TrelkR::reportFailure(QString const& summary)
{
    m_failures.append(summary);
}

void TrelkR::reportFailure(QString const& summary, QString const& cause)
{
    reportFailure(cause.isEmpty() ? summary : summary + QString::fromLatin1(": ") + cause);
}

int TrelkR::exitStatus() const
{
    return m_failures.isEmpty() ? RUN_OK : RUN_FAILED;
}

QString TrelkR::failureSummary() const
{
    if (m_failures.isEmpty())
        return QString();
    QString s = m_failures.first();
    int const more = m_failures.size() - 1;
    if (more > 0)
        s += QString::fromLatin1(" (and %1 further failure%2)").arg(more).arg(more > 1 ? "s" : "");
    return s;
}

int TrelkR::rawDim(int readerDim) const
{
    if (!m_rawReader)
        return 0;
    return m_rawReader->dims.value(static_cast<READER_DIM>(readerDim), 0);
}

// Paths are kept as the file system names them (QFile's own encoding), so a
// name with non-ASCII bytes opens the file the command line named.
void TrelkR::configure(TrelkConfig* settings, char const* input, char const* prescan)
{
    m_config = settings;
    m_jobParams.inputPath = QFile::decodeName(input ? input : "");
    m_jobParams.prescanPath = QFile::decodeName(prescan ? prescan : "");

    probeData();

    // A count below 1 cannot run anything; take it as a request for the
    // automatic count.
    if (m_config->System.MaxThreads < 1 || m_config->System.AutoMaxThreads)
        m_config->System.MaxThreads = getAutoNumThreads();
}

void TrelkR::probeData()
{
    TrelkConfig& cfg = *m_config;
    if (cfg.Input.SourceType == TrelkConfig::TRELK_SRC_JOB) {
        m_sourceInUse = TrelkConfig::TRELK_SRC_JOB;
        return;
    }

    QString const& input = m_jobParams.inputPath;
    QFileInfo const inputInfo(input);
    if (input.isEmpty() || !inputInfo.exists() || inputInfo.isDir()) {
        std::cerr << "TrelkR: Failed to load input file " << QFile::encodeName(input).constData() << std::endl;
        reportFailure(QString::fromLatin1("input file not found: ") + input);
        return;
    }
    // A pipe would block the run waiting for a writer, a device never ends:
    // only regular files are read.
    if (!inputInfo.isFile()) {
        std::cerr << "TrelkR: Failed to load input file " << QFile::encodeName(input).constData()
                  << ": not a regular file" << std::endl;
        reportFailure(QString::fromLatin1("input is not a regular file: ") + input);
        return;
    }
    if (cfg.usePrescan) {
        QFileInfo const prescanInfo(m_jobParams.prescanPath);
        if (m_jobParams.prescanPath.isEmpty() || !prescanInfo.exists() || prescanInfo.isDir()) {
            std::cerr << "TrelkR: Failed to load prescan file " << QFile::encodeName(m_jobParams.prescanPath).constData()
                      << std::endl;
            reportFailure(QString::fromLatin1("prescan file not found: ") + m_jobParams.prescanPath);
            return;
        }
    }

    if (cfg.Input.SourceType == TrelkConfig::TRELK_SRC_DATAFILE) {
        m_sourceInUse = TrelkConfig::TRELK_SRC_DATAFILE;
        if (!DataIO::importData(&m_rawData, QFile::encodeName(input).constData(), false))
            reportFailure(QString::fromLatin1("input array file could not be read: ") + input);
        return;
    }
    if (cfg.Input.SourceType != TrelkConfig::TRELK_SRC_MEASDAT) {
        std::cerr << "TrelkR::probeData(): Input.SourceType " << cfg.Input.SourceType
                  << " is not an input kind (0 raw file, 1 .data file, 2 job file)" << std::endl;
        reportFailure(QString::fromLatin1("unknown Input.SourceType %1").arg(cfg.Input.SourceType));
        return;
    }

    m_sourceInUse = TrelkConfig::TRELK_SRC_MEASDAT;
    m_rawReader = m_env->openRawFile(input);
    // The reader has no failure flag: a file it could not parse leaves its
    // dimensions at 0. Such a reader, like a Cartesian one, is dropped so that
    // no later step reads from it.
    if (rawDim(DIM_COL) <= 0 || rawDim(DIM_LIN) <= 0 || rawDim(DIM_CHA_USED) <= 0) {
        std::cerr << "TrelkR::probeData(): the raw file " << QFile::encodeName(input).constData()
                  << " could not be read (no readout, spoke or channel count)" << std::endl;
        reportFailure(QString::fromLatin1("raw file could not be read: ") + input);
        m_rawReader.reset();
        return;
    }
    if (m_rawReader->isCartesian) {
        std::cerr << "TRELKR:: Cartesian meas.dat files currently not supported." << std::endl;
        reportFailure(QString::fromLatin1("Cartesian raw file not supported: ") + input);
        m_rawReader.reset();
        return;
    }
    if (!refreshDims()) {
        m_rawReader.reset();
        return;
    }
    // The protocol values the execution stage reads, as a job file keeps them.
    MeasurementRecord::Protocol& protocol = m_measParams.protocol;
    protocol.known = true;
    protocol.linesAll = rawDim(DIM_LIN_ALL);
    protocol.scanTimeSec = m_rawReader->ascMap.value(QString::fromLatin1("lScanTimeSec")).toFloat();
    protocol.partitionsOversampled = rawDim(DIM_PAR_OVERSAMPLED);
    protocol.partitionsProtocol = rawDim(DIM_PAR_PROT);
    protocol.imagesPerSlab = rawDim(DIM_SLC);
    protocol.partitionsMeasured = rawDim(DIM_PAR_MEAS);
    int const nCha = rawDim(DIM_CHA_USED);
    m_measParams.channels.resize(static_cast<size_t>(nCha));
    for (int c = 0; c < nCha; ++c)
        m_measParams.channels[static_cast<size_t>(c)] = c;
    cfg.Preprocessing.angles.reset();
}

bool TrelkR::refreshDims()
{
    if (!m_rawReader || m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT)
        return true;
    TrelkConfig& cfg = *m_config;

    switch (cfg.Input.Interpolate3d) {
    case TrelkConfig::TRELK_INTERP_MEASURED:
        m_measParams.interpolationMode = MeasReader::INTERP_PAR_MEAS;
        break;
    case TrelkConfig::TRELK_INTERP_POST:
        // Every measured partition is read; the interpolation follows the
        // reconstruction.
        m_measParams.interpolationMode = MeasReader::INTERP_PAR_MEAS;
        cfg.Input.FirstPartition = -1;
        cfg.Input.LastPartition = -1;
        break;
    case TrelkConfig::TRELK_INTERP_PARTITIONS:
        m_measParams.interpolationMode = MeasReader::INTERP_PAR;
        break;
    case TrelkConfig::TRELK_INTERP_IMAGES:
        m_measParams.interpolationMode = MeasReader::INTERP_SLC;
        break;
    default:
        std::cerr << "TrelkR::refreshDims(): Warning: invalid interpolation mode!" << std::endl;
        break;
    }

    int partitions = 0;
    switch (m_measParams.interpolationMode) {
    case MeasReader::INTERP_PAR_MEAS:
        partitions = rawDim(DIM_PAR_MEAS);
        break;
    case MeasReader::INTERP_PAR:
        partitions = rawDim(DIM_PAR_PROT);
        break;
    default:
        partitions = rawDim(DIM_SLC);
        break;
    }

    if (cfg.Input.FirstPartition < 0)
        cfg.Input.FirstPartition = 0;
    if (cfg.Input.LastPartition < 0)
        cfg.Input.LastPartition = partitions - 1;
    if (cfg.Input.LastPartition > partitions - 1)
        cfg.Input.LastPartition = partitions - 1;
    if (cfg.Input.NRepetitions < 0)
        cfg.Input.NRepetitions = rawDim(DIM_REP);
    std::vector<int>& spokes = cfg.Preprocessing.vSpokesPerTimeStamp;
    if (!spokes.empty() && spokes[0] < 0)
        spokes[0] = rawDim(DIM_LIN);
    if (cfg.Input.MaxSpokes < 0) {
        int64_t const all = static_cast<int64_t>(rawDim(DIM_LIN)) * cfg.Input.NRepetitions;
        cfg.Input.MaxSpokes = static_cast<int>(std::min<int64_t>(all, INT_MAX));
    }

    // Partitions at or beyond the count hold no data: every image would be zero.
    if (cfg.Input.FirstPartition >= partitions) {
        std::cerr << "TrelkR::refreshDims(): Input.FirstPartition " << cfg.Input.FirstPartition
                  << " is beyond the last partition of the raw file (" << partitions << " partitions)" << std::endl;
        reportFailure(QString::fromLatin1("Input.FirstPartition %1 beyond the %2 partitions of the raw file")
                          .arg(cfg.Input.FirstPartition)
                          .arg(partitions));
        return false;
    }
    return true;
}

int TrelkR::getAutoNumThreads()
{
    TrelkConfig const& cfg = *m_config;
    int processors = m_env->processorCount();
    if (processors <= 16)
        processors /= 2;

    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT) {
        std::cerr << "TrelkR::getAutoNumThreads(): Warning: automatic setting of #threads only supported for "
                     "meas.dat input" << std::endl;
        if (processors < 1) {
            // Half of a single processor; a run needs one thread.
            std::cerr << "TrelkR::getAutoNumThreads(): Warning: fewer than 2 processors; using 1 thread" << std::endl;
            return 1;
        }
        return processors;
    }

    std::vector<int> const& spokes = cfg.Preprocessing.vSpokesPerTimeStamp;
    int const spokesPerFrame = spokes.empty() ? 0 : spokes[0];
    if (spokesPerFrame <= 0) {
        std::cerr << "TrelkR::getAutoNumThreads(): Warning: no spokes per frame (" << spokesPerFrame
                  << "); using 2 threads" << std::endl;
        return 2;
    }

    // The figure the execution stage refuses a run by: a count chosen by a
    // larger one (the machine's free memory and page cache, in a container
    // beyond its limit) would be refused there, where fewer threads deliver.
    double const availableGB = m_env->usableMemoryKB() * std::ldexp(1.0, -20);
    double const budgetGB = 0.9 * availableGB;  // 10 % stays free
    TrelkConfig::TRELK_OPTIMIZER const optimizer = static_cast<TrelkConfig::TRELK_OPTIMIZER>(cfg.CgTrelk.Optimizer);
    // Split Bregman keeps the most buffers; the estimate assumes it whatever
    // algorithm is configured.
    auto const required = [&](int t) {
        return estimateRequiredMem(spokesPerFrame, t, optimizer, TrelkConfig::TRELK_RECO_SB);
    };
    // Without a figure there is nothing to compare with: two threads.
    int threads = 2;
    float estimate = 0.0f;
    if (availableGB > 0.0) {
        // The largest of 2, 4, ... up to the processors (one above an odd
        // count) whose estimate fits; 1 when 2 does not fit.
        estimate = required(2);
        if (budgetGB > estimate) {
            while (threads < processors) {
                float const more = required(threads + 2);
                if (!(budgetGB > more))
                    break;
                threads += 2;
                estimate = more;
            }
        } else {
            // Where even one does not fit, the execution stage refuses the
            // run by the buffers its jobs really need.
            threads = 1;
            estimate = required(1);
        }
    }
    std::cout << "Estimated total memory requirement: " << estimate << " GB (available: " << availableGB << " GB)"
              << std::endl;
    std::cout << "==> Limited to " << threads << " threads." << std::endl;
    return threads;
}

float TrelkR::estimateRequiredMem(int spokesPerFrame, int threads, TrelkConfig::TRELK_OPTIMIZER optimizer,
                                  TrelkConfig::TRELK_RECOALGO algorithm)
{
    if (!m_rawReader)
        return 0.0f;
    if (spokesPerFrame <= 0) {
        std::cerr << "TrelkR::estimateRequiredMem(): Warning: spokes per frame " << spokesPerFrame
                  << " is not positive; no estimate" << std::endl;
        return 0.0f;
    }
    update_gridding_parameters();

    // Counts of complex samples, all in 64 bits:
    //   N readout samples, I image matrix, C channels, M spokes, F frames,
    //   S = M*N samples of one channel, T threads, g gridding oversampling.
    int64_t const N = rawDim(DIM_COL);
    int64_t const I = std::lround(static_cast<float>(N) * RadialGridding2D::getReconOSFactor());
    int64_t const C = rawDim(DIM_CHA_ALL);
    int64_t const M = m_config->Input.MaxSpokes;
    int64_t const F = M / spokesPerFrame;
    int64_t const S = M * N;
    int64_t const T = threads;
    float const g = RadialGridding2D::getGridOSFactor();

    int64_t optimizerBuffers = 0;
    if (optimizer == TrelkConfig::TRELK_OPT_LBFGS)
        optimizerBuffers = LBFGS_IMAGE_BUFFERS;
    else if (optimizer == TrelkConfig::TRELK_OPT_CGDESCENT)
        optimizerBuffers = CGDESCENT_IMAGE_BUFFERS;
    else if (optimizer == TrelkConfig::TRELK_OPT_NLCG && algorithm != TrelkConfig::TRELK_RECO_SB)
        optimizerBuffers = NLCG_IMAGE_BUFFERS;

    // The same sum in double first: dimensions from a damaged protocol must
    // not overflow the 64-bit counts. Such an estimate is beyond any machine
    // anyway and is returned as it stands.
    {
        double const n = static_cast<double>(N), i2 = static_cast<double>(I) * static_cast<double>(I);
        double const c = static_cast<double>(C), s = static_cast<double>(S), t = static_cast<double>(T);
        double const fi = t * static_cast<double>(F) * i2;
        double const k = static_cast<double>(optimizerBuffers);
        double const o = algorithm == TrelkConfig::TRELK_RECO_QEV
                             ? 0.0
                             : (algorithm == TrelkConfig::TRELK_RECO_SB ? 3.0 * fi + (c + 1.0) * t * s + k * fi
                                                                         : k * fi);
        double const z = n * n * t + 196.0 * s + o + fi + 2.0 * t * c * i2 + t * c * s +
                         n * n * static_cast<double>(g) * static_cast<double>(g) * t + s * t + 8.0 * fi + t * i2;
        if (!(z < 0x1p62))
            return static_cast<float>(z * std::ldexp(1.0, -30) * 8.0);
    }

    int64_t const frameImages = T * F * I * I;  // one image series per thread
    int64_t algorithmTerm = 0;
    if (algorithm == TrelkConfig::TRELK_RECO_QEV)
        algorithmTerm = 0;
    else if (algorithm == TrelkConfig::TRELK_RECO_SB)
        algorithmTerm = 3 * frameImages + (C + 1) * T * S + optimizerBuffers * frameImages;
    else
        algorithmTerm = optimizerBuffers * frameImages;

    int64_t const X = N * N * T + 196 * S + algorithmTerm + frameImages + 2 * T * C * I * I + T * C * S;
    // The gridding grids enter in single precision, as the oversampling is a float.
    float const withGrids = static_cast<float>(X) + (static_cast<float>(N * N) * g * g) * static_cast<float>(T);
    int64_t const B = static_cast<int64_t>(withGrids);
    int64_t const Z = B + S * T + 8 * frameImages + T * I * I;
    return static_cast<float>(static_cast<double>(Z) * std::ldexp(1.0, -30) * 8.0);
}

bool TrelkR::memoryAvailable(int64_t bytes, char const* caller, char const* what)
{
    // What the kernel can still give, not free memory plus page cache: that
    // sum understates a machine whose reclaimable memory is mostly outside
    // the page cache, and overstates one inside a container's memory limit.
    double const availableKB = m_env->usableMemoryKB();
    // 0: the machine gives no figure, there is nothing to compare with.
    if (!(availableKB > 0.0) || static_cast<double>(bytes) <= availableKB * 1024.0)
        return true;
    refuseForMemory(bytes, availableKB * 1024.0, caller, what);
    return false;
}

void TrelkR::refuseForMemory(int64_t bytes, double availableBytes, char const* caller, char const* what)
{
    // The need rounded up, what is available rounded down: the figures
    // never make a refusal look needless.
    long long const needMB = bytes / 1048576 + (bytes % 1048576 != 0 ? 1 : 0);
    long long const availableMB = static_cast<long long>(availableBytes / 1048576.0);
    std::cerr << caller << ": " << what << " needs " << needMB << " MB of memory, but only " << availableMB
              << " MB are available" << std::endl;
    reportFailure(QString::fromLatin1("%1 needs %2 MB of memory, %3 MB available")
                      .arg(QString::fromLatin1(what))
                      .arg(needMB)
                      .arg(availableMB));
}

void TrelkR::update_gridding_parameters()
{
    RadialGridding2D::setShiftCorrection(m_config->System.GradientShiftX, m_config->System.GradientShiftY);
    RadialGridding2D::setOSFactors(m_config->System.GriddingOversampling, m_config->System.ReconOversampling);
    RadialGridding2D::m_readoutShift = m_config->System.ReadoutShift;
}
