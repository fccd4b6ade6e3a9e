// The preparation stage: the input (raw measurement file or .data array) is
// read, corrected and calibrated, cut into frames and written into the
// temporary directory as per-slice intermediate files and the job file.
//
// Order of the steps: gradient-delay calibration, bolus detection, reading
// the k-space, re-scaling of the first spokes, DICOM header record, spoke
// angles; then (createMultiT) noise step, calibration gridding, coil
// sensitivities, field-of-view crop, normalisation image, crop to the
// reconstruction matrix, coil compression, radial pre-weighting, gating,
// retrospective undersampling, frames and files. The calibrations thus see
// all spokes in acquisition order.

#include "app/TrelkR.h"

#include "core/AtomicFile.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "interchange/DicomHeaderFill.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialGridding2D.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <complex>
#include <cstring>
#include <iostream>

namespace {

// Fewest readout samples the calibrations can work with (noise samples at
// both ends, a sensitivity reference block of at least 2 x 2).
long const kMinReadout = 8;

// Releases the input arrays (and a mask an array file brought along) when
// the stage ends, by whichever way it ends. The masks are taken at the start:
// a step that replaces an array's buffer does not carry its mask over.
struct InputRelease {
    Data* arrays[2];
    unsigned int* masks[2];
    ~InputRelease()
    {
        for (int i = 0; i < 2; ++i) {
            Data* d = arrays[i];
            if (d->m_data)
                TrelkR::releaseArray(*d);
            if (d->m_mask != masks[i])
                MallocProxy::free_memory_default(d->m_mask);
            MallocProxy::free_memory_default(masks[i]);
            d->m_mask = nullptr;
        }
    }
};

// Keeps the first n of the L1 lines of every channel and partition and
// closes the gaps, in place (each block moves towards the start, so a
// forward pass never overwrites lines still to be moved).
void keepFirstLines(Data& d, long n)
{
    long const L0 = d.getLen(Data::DIM_X), L1 = d.getLen(Data::DIM_Y);
    long const slices = d.getLen(Data::DIM_CHA) * d.getLen(Data::DIM_PAR);
    if (n >= L1)
        return;
    for (long s = 1; s < slices; ++s)
        std::memmove(d.m_data + s * n * L0, d.m_data + s * L1 * L0, sizeof(std::complex<float>) * n * L0);
    d.setLen(Data::DIM_Y, n);
}

}  // namespace

void TrelkR::prepare(char const* tmpdir)
{
    TrelkConfig& cfg = *m_config;
    if (!refreshDims())
        return;
    if (m_sourceInUse == TrelkConfig::TRELK_SRC_JOB) {
        m_nothingToPrepare = true;
        // The job's k-space comes from an earlier preparation: its readout
        // crop and the shifts it is gridded with (calibrated, in the units
        // of a cropped readout) come with the job's measurement record.
        return;
    }
    InputRelease const release = {{&m_rawData, &m_prescanData}, {m_rawData.m_mask, m_prescanData.m_mask}};
    // Gating values the user named must be there before anything is read or
    // written: a run without them would pass for a gated one.
    if (!gatingFileReadable())
        return;
    QString const tmp = QFile::decodeName(tmpdir ? tmpdir : "");
    QString const name = jobFileName(m_jobParams.inputPath);
    std::cout << "Temporary files will be stored in " << QFile::encodeName(tmp).constData() << std::endl;
    m_jobParams.tmpDir = tmp;
    if (tmp.isEmpty() || !QDir().mkpath(tmp)) {
        std::cerr << "TrelkR::prepare: the temporary directory " << QFile::encodeName(tmp).constData()
                  << " cannot be created" << std::endl;
        reportFailure(QString::fromLatin1("temporary directory cannot be created: ") + tmp);
        return;
    }
    m_jobParams.jobFilePath = QDir(tmp).filePath(name);
    // A job file of an earlier run must not pass for this run's, nor its
    // measurement record for this measurement's. Only a file or a link goes:
    // a pipe or anything else at the name stays and fails the run, as it
    // would at any name the run writes.
    struct Earlier {
        QString path;
        char const* what;
    };
    for (Earlier const& e : {Earlier{m_jobParams.jobFilePath, "job file"},
                             Earlier{measurementFileName(m_jobParams.jobFilePath), "measurement file"}}) {
        std::string removal;
        if (!AtomicFile::removeEarlier(QFile::encodeName(e.path).toStdString(), &removal)) {
            std::cerr << "TrelkR::prepare: the earlier " << e.what << " " << QFile::encodeName(e.path).constData()
                      << " cannot be removed: " << removal << std::endl;
            reportFailure(QString::fromLatin1("earlier ") + QString::fromLatin1(e.what) +
                              QString::fromLatin1(" cannot be removed: ") + e.path,
                          QFile::decodeName(removal.c_str()));
            return;
        }
    }
    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT && m_sourceInUse != TrelkConfig::TRELK_SRC_DATAFILE) {
        std::cerr << "TrelkR::prepare: no input to prepare" << std::endl;
        reportFailure(QString::fromLatin1("no input to prepare"));
        return;
    }

    // The field-of-view crop keeps a readout of the reduced field only; a
    // reconstruction oversampling above 1 would need maps wider than that.
    update_gridding_parameters();
    if (cfg.Preprocessing.ReducedFOV != 0 && RadialGridding2D::getReconOSFactor() > 1.0f) {
        std::cerr << "TrelkR::prepare: Preprocessing.ReducedFOV cannot be combined with a reconstruction "
                     "oversampling above 1 (System.ReconOversampling "
                  << RadialGridding2D::getReconOSFactor() << ")" << std::endl;
        reportFailure(QString::fromLatin1("Preprocessing.ReducedFOV with System.ReconOversampling above 1"));
        return;
    }

    if (cfg.usePrescan)
        openPrescanReader();

    Data& kspace = m_rawData;
    if (m_sourceInUse == TrelkConfig::TRELK_SRC_MEASDAT) {
        if (cfg.Preprocessing.AutoCalibration)
            computeGDC();
        // Bolus detection may rewrite the segment settings.
        if (cfg.Preprocessing.AutoBolusDetection)
            doAutoBolusDetectionSGS();
        if (!m_rawReader || m_measParams.channels.empty()) {
            std::cerr << "TrelkR::prepare: no channels to read (the raw file could not be read); nothing prepared"
                      << std::endl;
            reportFailure(QString::fromLatin1("no channels to read"));
            return;
        }
        int const mode = m_measParams.interpolationMode;
        ReaderConfig rc;
        rc.lineFromHeader =
            m_rawReader->ascMap.value(QString::fromLatin1("sProtConsistencyInfo.tMeasuredBaselineString"))
                .contains(QString::fromLatin1("VE11C"));
        rc.fftPar = true;
        rc.parOversampled = mode == MeasReader::INTERP_SLC;
        rc.parFromProtocol = mode != MeasReader::INTERP_PAR_MEAS;
        rc.partialFourierFilter = mode != MeasReader::INTERP_PAR_MEAS;
        rc.useChannelIdx = cfg.usePrescan;
        rc.nLinOut = cfg.Input.MaxSpokes;
        int const n = m_rawReader->readDataSlab(kspace, cfg.Input.FirstPartition, cfg.Input.LastPartition, 0,
                                                m_measParams.channels, rc);
        if (n < 1 || !kspace.m_data) {
            // A read refused for memory is no fault of the file.
            MeasReader::MemoryRefusal const& refusal = m_rawReader->memoryRefusal;
            if (refusal.neededBytes > 0) {
                refuseForMemory(refusal.neededBytes, refusal.availableBytes, "TrelkR::prepare", "reading the raw file");
                return;
            }
            std::cerr << "TrelkR::prepare: no spokes could be read from the raw file" << std::endl;
            reportFailure(QString::fromLatin1("no spokes read from the raw file"));
            return;
        }
        // A slab read with fewer lines than asked for is packed by the reader
        // when it can have a smaller buffer; otherwise it is packed here, before
        // the spoke count is set.
        keepFirstLines(kspace, n);
        for (int& s : cfg.Preprocessing.vSpokesPerTimeStamp)
            s = std::min(s, n);
        std::cout << "Base resolution: " << kspace.getLen(Data::DIM_X) << "/2" << std::endl;
        std::cout << "#channels:       " << kspace.getLen(Data::DIM_CHA) << std::endl;
        std::cout << "#radial views:   " << kspace.getLen(Data::DIM_Y) << std::endl;
        std::cout << "#slices:         " << kspace.getLen(Data::DIM_PAR) << std::endl;
        if (cfg.Preprocessing.RadialTrajectory == TrelkConfig::TRELK_TRAJ_AUTO) {
            switch (m_rawReader->radialMode) {
            case 0:
                cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_GOLDEN;
                break;
            case 1:
                cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_INTERLEAVED8;
                break;
            case 2:
                cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_INTERLEAVED16;
                break;
            default:
                std::cerr << "TrelkR::prepare(): Auto-detecting radial trajectory failed! Falling back to golden "
                             "angle."
                          << std::endl;
                cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_GOLDEN;
                break;
            }
        }
        rescaleFirstSpokes(kspace, 5, std::min(n - 5, 25), 0.75f);
        if (cfg.usePrescan && !readPrescanData()) {
            std::cerr << "TrelkR::prepare(): rawdata not loaded?" << std::endl;
            reportFailure(QString::fromLatin1("prescan not loaded"));
            return;
        }
    } else if (kspace.m_data && kspace.getLen(Data::DIM_X) < kMinReadout) {
        std::cerr << "TrelkR::prepare: the array file has " << kspace.getLen(Data::DIM_X)
                  << " readout samples per spoke; at least " << kMinReadout << " are needed" << std::endl;
        reportFailure(QString::fromLatin1("array file with too few readout samples"));
        return;
    } else if (cfg.Preprocessing.RadialTrajectory == TrelkConfig::TRELK_TRAJ_AUTO &&
               cfg.Preprocessing.CustomAnglesFile.isEmpty()) {
        // An array file carries no trajectory of its own.
        std::cerr << "TrelkR::prepare: array-file input needs Preprocessing.RadialTrajectory 1, 2 or 3, or 4 with "
                     "Preprocessing.CustomAnglesFile"
                  << std::endl;
        reportFailure(QString::fromLatin1("array-file input without a spoke ordering"));
        return;
    }

    if (m_rawReader) {
        m_rawReader->fillDicomHeader(m_measParams.dcmInfo,
                                     cfg.Input.Interpolate3d == TrelkConfig::TRELK_INTERP_POST
                                         ? MeasReader::INTERP_SLC
                                         : static_cast<MeasReader::INTERP_MODE>(m_measParams.interpolationMode));
        m_measParams.headerFromMeasurement = true;
    }
    if (!kspace.m_data) {
        std::cerr << "TrelkR::prepare(): rawdata not loaded?" << std::endl;
        reportFailure(QString::fromLatin1("no k-space loaded"));
        return;
    }
    // A measurement without a date is dated the day it is prepared (study,
    // series, acquisition and content date, as the DICOM writer would fill
    // them in), so that a run of its job file on another day writes the same
    // dates.
    std::map<DcmTagKey, std::string>& tags = m_measParams.dcmInfo.tags;
    if (tags.find(DcmTagKey(0x0008, 0x0022)) == tags.end()) {  // Acquisition Date
        std::string const today = QDate::currentDate().toString(QString::fromLatin1("yyyyMMdd")).toStdString();
        for (DcmTagKey const& date : DicomHeaderFill::dateTags())
            tags[date] = today;
    }

    // The frame settings are checked before the long steps: undersampling
    // only lowers the spoke count, so what fails here fails at the end too.
    {
        long const f = std::max(1, cfg.Preprocessing.RetrospectiveUndersampling);
        FrameTable table;
        QString error;
        if (!cutFrames(cfg.Preprocessing.vFirstSpokeInSubinterval, cfg.Preprocessing.vSpokesPerTimeStamp,
                       kspace.getLen(Data::DIM_Y) / f, cfg.Preprocessing.SlidingWindow,
                       cfg.Preprocessing.SlidingWindowSize, table, error)) {
            std::cerr << "TrelkR::prepare: the frame settings give no frames: " << error.toLocal8Bit().constData()
                      << std::endl;
            reportFailure(QString::fromLatin1("no frames: ") + error);
            return;
        }
    }

    long const n = kspace.getLen(Data::DIM_Y);
    QString angleFailure;
    if (!computeTrajectory(static_cast<int>(n), &angleFailure)) {
        std::cerr << "TrelkR::prepare: trajectory computation failed -- aborting." << std::endl;
        reportFailure(QString::fromLatin1("spoke angles could not be computed"), angleFailure);
        return;
    }

    // A file that could not be written is named with the system's reason.
    QString failure;
    if (!createMultiT(kspace, m_jobParams.jobFilePath, &m_prescanData, &failure))
        reportFailure(QString::fromLatin1("preparation stage failed; no job file"), failure);
}

bool TrelkR::createMultiT(Data& kspace, QString jobFile, Data* prescan, QString* failure)
{
    TrelkConfig& cfg = *m_config;
    // Set again by the gating steps only once they have gated the spokes.
    m_gatingOutcome = GATING_NOT_DONE;
    Data surfaceCoils;
    if (cfg.usePrescan && prescan)
        extractSurfaceCoils(*prescan, surfaceCoils);

    doNoiseDecorrelation(kspace, &surfaceCoils);

    Data images, sens, norm;
    performSingleGridding(&kspace, &images, cfg.Preprocessing.angles);
    if (!images.m_data) {
        std::cerr << "TrelkR::createMultiT: the calibration gridding gave no images" << std::endl;
        if (surfaceCoils.m_data)
            TrelkR::releaseArray(surfaceCoils);
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    filterSensitivitiesSilent(&images, &sens);
    std::cout << "Computing coil profiles took " << static_cast<float>(timer.elapsed()) / 1000.0f << "s" << std::endl;
    bool ok = sens.m_data != nullptr;

    if (ok && cfg.Preprocessing.ReducedFOV != 0) {
        std::cout << "Cropping FOV!" << std::endl;
        undoOS(kspace, images, sens);
    }
    ok = ok && computeNormalizationImage(norm, sens);
    if (ok)
        cropToReconMatrix(kspace.getLen(Data::DIM_X), sens, norm);

    float const q = cfg.Preprocessing.CompressionQuality;
    if (ok && q != 0.0f && q != 1.0f && q != 100.0f)
        compressChannels(kspace, sens, surfaceCoils);

    if (ok && cfg.usePrescan)
        applyPrescanNormalization(prescan, surfaceCoils, sens, norm);

    if (ok && cfg.cgCompatibility())
        RadialGridding2D::applyPreWeighting(kspace, cfg.Preprocessing.angles.get());

    // Gating by spoke reordering (dynamic gating runs per frame when the
    // frames are cut).
    if (ok && cfg.Preprocessing.SelfGating != 0)
        ok = applyGating(kspace);

    if (ok && cfg.Preprocessing.RetrospectiveUndersampling > 1)
        applyRetrospectiveUndersampling(kspace);

    ok = ok && saveMultiT(&kspace, &images, &sens, &norm, jobFile, failure);

    if (images.m_data)
        TrelkR::releaseArray(images);
    if (sens.m_data)
        TrelkR::releaseArray(sens);
    if (norm.m_data)
        TrelkR::releaseArray(norm);
    if (surfaceCoils.m_data)
        TrelkR::releaseArray(surfaceCoils);
    return ok;
}
