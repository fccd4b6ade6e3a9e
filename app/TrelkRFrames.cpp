// Frames and intermediate files: the spokes are cut into time frames segment
// by segment, the frame table is kept in the job record, and every slice's
// frame k-space, gridded images, coil sensitivities and normalisation image
// are written beside the angles file and the job file.

#include "app/TrelkR.h"

#include "core/AtomicFile.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>

namespace {

QString const kJobSuffix = QString::fromLatin1(".multiT.job.txt");

// A view of partition z of d: all channels, partition length 1, no copy.
Data partitionView(Data const& d, long z)
{
    Data v(d);
    long const L0 = d.getLen(Data::DIM_X), L1 = d.getLen(Data::DIM_Y), L2 = d.getLen(Data::DIM_CHA);
    v.m_data = v.m_slice = d.m_data + z * L0 * L1 * L2;
    v.setLen(Data::DIM_PAR, 1);
    v.m_cha = v.m_par = 0;
    v.m_mask = nullptr;
    return v;
}

}  // namespace

QString TrelkR::jobFileName(QString const& inputPath)
{
    QRegExp const mid(QString::fromLatin1("meas_MID(\\d+)_|#M=(\\d+)#|#M(\\d+)#"));
    if (mid.indexIn(inputPath) >= 0) {
        for (int i = 1; i <= 3; ++i)
            if (!mid.cap(i).isEmpty())
                return QString::fromLatin1("MID") + mid.cap(i) + kJobSuffix;
    }
    return QFileInfo(inputPath).completeBaseName() + kJobSuffix;
}

QString TrelkR::besideJobFile(QString const& jobFile, QString const& ending, QString const& replacement)
{
    if (jobFile.isEmpty())
        return QString();
    // Only the file name changes: the directory part is kept as written, so
    // text like the job suffix in a directory name can never move a file out
    // of the job file's directory.
    int const cut = std::max(jobFile.lastIndexOf(QLatin1Char('/')), jobFile.lastIndexOf(QDir::separator())) + 1;
    QString name = jobFile.mid(cut);
    if (name.endsWith(ending, Qt::CaseInsensitive))
        name.chop(ending.size());
    return jobFile.left(cut) + name + replacement;
}

QString TrelkR::sliceFileName(QString const& jobFile, QString const& suffix, int slice, int slices)
{
    int const width = slices > 99 ? 3 : 2;
    return besideJobFile(jobFile, kJobSuffix, QString::fromLatin1(".slc%1").arg(slice, width, 10, QChar('0')) + suffix);
}

QString TrelkR::anglesFileName(QString const& jobFile)
{
    return besideJobFile(jobFile, QString::fromLatin1(".job.txt"), QString::fromLatin1("angles.txt"));
}

QString TrelkR::measurementFileName(QString const& jobFile)
{
    return besideJobFile(jobFile, QString::fromLatin1(".job.txt"), QString::fromLatin1("measurement.txt"));
}

bool TrelkR::cutFrames(std::vector<int> const& firstSpokes, std::vector<int> const& spokesPerFrame, long nSpokes,
                       bool slidingWindow, int slidingWindowSize, FrameTable& table, QString& error)
{
    table = FrameTable();
    size_t const G = firstSpokes.size();
    if (G == 0) {
        error = QString::fromLatin1("no segment is defined");
        return false;
    }
    if (spokesPerFrame.size() < G) {
        error = QString::fromLatin1("%1 segments but spokes per frame for only %2").arg(G).arg(spokesPerFrame.size());
        return false;
    }
    if (slidingWindow && slidingWindowSize < 1) {
        error = QString::fromLatin1("sliding window with a window step of %1 spokes (must be at least 1)")
                    .arg(slidingWindowSize);
        return false;
    }
    for (size_t s = 0; s < G; ++s) {
        int const n = spokesPerFrame[s];
        if (n < 1) {
            error = QString::fromLatin1("segment %1 has %2 spokes per frame (must be at least 1)").arg(s).arg(n);
            return false;
        }
        if (firstSpokes[s] < 0 || firstSpokes[s] > nSpokes) {
            error = QString::fromLatin1("segment %1 starts at spoke %2, outside the %3 spokes")
                        .arg(s)
                        .arg(firstSpokes[s])
                        .arg(nSpokes);
            return false;
        }
        if (s > 0 && firstSpokes[s] < firstSpokes[s - 1]) {
            error = QString::fromLatin1("segment %1 starts at spoke %2, before segment %3 (spoke %4)")
                        .arg(s)
                        .arg(firstSpokes[s])
                        .arg(s - 1)
                        .arg(firstSpokes[s - 1]);
            return false;
        }
    }
    for (size_t s = 0; s < G; ++s) {
        int const n = spokesPerFrame[s];
        int const d = slidingWindow ? std::min(n, slidingWindowSize) : n;
        long const end = s + 1 < G ? firstSpokes[s + 1] : nSpokes;
        long const length = end - firstSpokes[s];
        double const k = std::ceil(static_cast<double>(length - n + 1) / static_cast<double>(d));
        long const frames = k > 0.0 ? static_cast<long>(k) : 0;
        std::cout << "Segment " << s << " (" << n << " sp/frame), " << frames << " frames" << std::endl;
        table.segmentFirstFrame.push_back(static_cast<int>(table.spokes.size()));
        table.segmentStep.push_back(d);
        for (long f = 0; f < frames; ++f) {
            table.spokes.push_back(n);
            table.firstSpoke.push_back(static_cast<int>(firstSpokes[s] + f * d));
        }
    }
    if (table.spokes.empty()) {
        error = QString::fromLatin1("no frame fits: %1 spokes, %2 spokes per frame in segment 0")
                    .arg(nSpokes)
                    .arg(spokesPerFrame[0]);
        return false;
    }
    return true;
}

bool TrelkR::saveMultiT(Data* kspace, Data* images, Data* sensitivities, Data* normImage, QString jobFile,
                        QString* failure)
{
    if (jobFile.isEmpty())
        return false;
    TrelkConfig& cfg = *m_config;
    std::vector<int> const& first = cfg.Preprocessing.vFirstSpokeInSubinterval;
    std::vector<int> const& perFrame = cfg.Preprocessing.vSpokesPerTimeStamp;
    if (first.size() != perFrame.size())
        std::cerr << "mismatch between length of vFirstSpokeInSubinterval and vSpokesPerTimeStamp" << std::endl;

    long const L0 = kspace->getLen(Data::DIM_X), L1 = kspace->getLen(Data::DIM_Y);
    long const C = kspace->getLen(Data::DIM_CHA), Z = kspace->getLen(Data::DIM_PAR);
    FrameTable table;
    QString error;
    if (!cutFrames(first, perFrame, L1, cfg.Preprocessing.SlidingWindow, cfg.Preprocessing.SlidingWindowSize, table,
                   error)) {
        std::cerr << "TrelkR::saveMultiT: cannot cut frames: " << error.toLocal8Bit().constData() << std::endl;
        if (failure)
            *failure = QString::fromLatin1("no frames: ") + error;
        return false;
    }
    float* angles = cfg.Preprocessing.angles.get();
    if (!angles) {
        std::cerr << "TrelkR::saveMultiT: no spoke angles" << std::endl;
        return false;
    }
    size_t const F = table.spokes.size();

    // Spokes per second: from the protocol for raw-file input, else the
    // centre times are in (acquired) spokes.
    float v = 1.0f;
    if (m_sourceInUse == TrelkConfig::TRELK_SRC_MEASDAT && m_rawReader) {
        float const scanTime = m_rawReader->ascMap.value(QString::fromLatin1("lScanTimeSec")).toFloat();
        float const lines = static_cast<float>(rawDim(DIM_LIN_ALL));
        if (scanTime > 0.0f && lines > 0.0f)
            v = lines / scanTime;
        else
            std::cerr << "TrelkR::saveMultiT: Warning: no scan time in the protocol; frame times are in spokes"
                      << std::endl;
    }
    // After retrospective undersampling every spoke of the k-space stands for
    // f acquired ones: the times count acquired spokes.
    if (cfg.Preprocessing.RetrospectiveUndersampling > 1)
        v /= static_cast<float>(cfg.Preprocessing.RetrospectiveUndersampling);
    m_jobParams.frameTimes.clear();
    m_jobParams.spokesPerFrame = table.spokes;
    m_jobParams.frameAngles.clear();
    m_jobParams.segmentFirstFrame = table.segmentFirstFrame;
    for (size_t f = 0; f < F; ++f) {
        double const centre = table.firstSpoke[f] + 0.5 * table.spokes[f];
        float const t = static_cast<float>(centre / v);
        m_jobParams.frameTimes.push_back(t);
        m_jobParams.frameAngles.push_back(angles + table.firstSpoke[f]);
        std::cout << "frame " << f << ":  " << centre << " ==> " << t << " s" << std::endl;
    }
    std::cout << "Gating Mode / acceptance: " << cfg.Preprocessing.SelfGating << " / "
              << cfg.Preprocessing.GatingTolerance << std::endl;
    // Dynamic gating per frame (SelfGating 5 ... 10) reorders the spokes
    // inside each frame and lowers the spoke counts in the job record.
    if (cfg.Preprocessing.SelfGating >= 5 && cfg.Preprocessing.SelfGating <= 10)
        applyDynGating(*kspace, table.firstSpoke);

    QString const anglesFile = anglesFileName(jobFile);
    if (!saveAngles(m_jobParams.spokesPerFrame, m_jobParams.frameAngles, anglesFile, failure)) {
        std::cerr << "TrelkR::saveMultiT: the angles file could not be written" << std::endl;
        return false;
    }

    // Frame array L0 x S x C x F, S the largest spokes per frame.
    long S = 0;
    if (cfg.Preprocessing.SelfGating == 0)
        for (size_t s = 0; s < table.segmentFirstFrame.size(); ++s)
            S = std::max<long>(S, perFrame[s]);
    for (int n : m_jobParams.spokesPerFrame)
        S = std::max<long>(S, n);
    Data frames;
    if (DataHelper::allocate(frames, L0, S, C, static_cast<long>(F)) == 0) {
        std::cerr << "TrelkR::saveMultiT: no memory for the frames of one slice" << std::endl;
        if (failure)
            *failure = QString::fromLatin1("no memory for the frames of one slice");
        return false;
    }

    QStringList in, angleList, profiles, norms, out;
    bool written = true;
    // The file that failed and the writer's reason, for the run's summary.
    auto exportFile = [&](Data* d, QString const& name, bool log) {
        std::string reason;
        bool const ok = DataIO::exportData(d, QFile::encodeName(name).constData(), log, &reason);
        if (!ok && failure)
            *failure = unwritten(name, reason);
        return ok;
    };
    for (long z = 0; z < Z && written; ++z) {
        frames.preset(0.0f, 0.0f);
        for (size_t f = 0; f < F; ++f) {
            long const count = m_jobParams.spokesPerFrame[f];
            long const p = table.firstSpoke[f];
            for (long c = 0; c < C; ++c)
                std::memcpy(frames.m_data + (static_cast<long>(f) * C + c) * S * L0,
                            kspace->m_data + ((z * C + c) * L1 + p) * L0,
                            sizeof(std::complex<float>) * L0 * count);
        }
        QString const name = sliceFileName(jobFile, QString::fromLatin1(".multiT.data"), z, Z);
        written = exportFile(&frames, name, false);
        in << name;
        angleList << anglesFile;
        // The result name is this run's own, in its temporary directory: a
        // result an earlier run left there must not stand beside inputs it
        // was not made from. Only a file or a link goes; a pipe or anything
        // else there stays and fails the run like any name it cannot write.
        QString const reco = sliceFileName(jobFile, QString::fromLatin1(".reco.data"), z, Z);
        std::string removal;
        if (written && !AtomicFile::removeEarlier(QFile::encodeName(reco).toStdString(), &removal)) {
            std::cerr << "TrelkR::saveMultiT: the earlier result " << QFile::encodeName(reco).constData()
                      << " cannot be removed: " << removal << "; no job file" << std::endl;
            if (failure)
                *failure = reco + QString::fromLatin1(" cannot be removed: ") + QFile::decodeName(removal.c_str());
            MallocProxy::free_memory_default(frames.m_data);
            return false;
        }
        out << reco;
    }
    MallocProxy::free_memory_default(frames.m_data);

    // Per slice a view of its partition of each array (all channels);
    // listed names go into list, an absent array lists empty entries.
    auto writeSlices = [&](Data* d, char const* suffix, bool log, QStringList* list) {
        for (long z = 0; z < Z && written; ++z) {
            if (!d || !d->m_data) {
                if (list)
                    *list << QString();
                continue;
            }
            Data view = partitionView(*d, z);
            QString const name = sliceFileName(jobFile, QString::fromLatin1(suffix), z, Z);
            written = exportFile(&view, name, log);
            if (list)
                *list << name;
        }
    };
    writeSlices(images, ".gridding.data", false, nullptr);
    writeSlices(sensitivities, ".profiles.data", true, &profiles);
    writeSlices(normImage, ".normalization.data", false, &norms);
    if (!written) {
        std::cerr << "TrelkR::saveMultiT: an intermediate file could not be written; no job file" << std::endl;
        return false;
    }
    m_jobParams.inputFiles = in;
    m_jobParams.profileFiles = profiles;
    m_jobParams.normalizationFiles = norms;
    m_jobParams.outputFiles = out;
    // What the execution stage needs of the measurement besides these files
    // goes beside them before the job file, so that a job file never stands
    // without it; it names the files by content, so that it is taken only
    // with them.
    QString const measurementFile = measurementFileName(jobFile);
    MeasurementRecord record = measurementRecord();
    // Every line of the job file with its slice: a run of the job file, cut
    // down or reordered, writes each image at the slice its input holds.
    for (long z = 0; z < Z; ++z) {
        int const i = static_cast<int>(z);
        MeasurementRecord::JobLine line;
        line.slice = i;
        line.fields = jobFieldTexts(jobFile, QStringList() << in[i] << angleList[i] << profiles[i] << norms[i] << out[i]);
        record.jobLines.push_back(line);
    }
    if (!describeJobFiles(QStringList() << in << anglesFile << profiles << norms, record.jobFiles, failure)) {
        std::cerr << "TrelkR::saveMultiT: a file of the job cannot be read back: "
                  << QFile::encodeName(failure ? *failure : QString()).constData() << "; no job file" << std::endl;
        return false;
    }
    std::string reason;
    if (!record.write(QFile::encodeName(measurementFile).toStdString(), &reason)) {
        std::cerr << "TrelkR::saveMultiT: cannot write the measurement file "
                  << QFile::encodeName(measurementFile).constData() << ": " << reason << "; no job file" << std::endl;
        if (failure)
            *failure = unwritten(measurementFile, reason);
        return false;
    }
    if (!exportJob(jobFile, in, angleList, profiles, norms, out, failure)) {
        std::cerr << "TrelkR::saveMultiT: the job file " << QFile::encodeName(jobFile).constData()
                  << " could not be written" << std::endl;
        return false;
    }
    return true;
}
