#include "interchange/DicomIO.h"

#include "core/AtomicFile.h"
#include "core/DataHelper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"
#include "interchange/DicomFileHead.h"
#include "interchange/DicomText.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <iostream>
#include <limits>
#include <sys/stat.h>

namespace {

const char* const kStudyRoot = "1.2.276.0.7230010.3.1.2";    // study and frame of reference
const char* const kSeriesRoot = "1.2.276.0.7230010.3.1.3";
const char* const kInstanceRoot = "1.2.276.0.7230010.3.1.4";
const char* const kNoDictionary =
    "dicom dictionary not loaded. Please specify location of dicom.dic in DCMDICTPATH!";

std::string newUID(const char* root)
{
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, root);
    return uid;
}

std::string format(const char* fmt, int width, int value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, width, value);
    return buf;
}

std::string formatInt(const char* fmt, int value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

std::string tagText(const DcmTagKey& key)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "(%04x,%04x)", unsigned(key.getGroup()), unsigned(key.getElement()));
    return buf;
}

// Creates a frame directory or accepts an existing one.
bool makeDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    struct stat st;
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t elementCount(const Data* volume)
{
    return int64_t(volume->getLen(Data::DIM_X)) * volume->getLen(Data::DIM_Y)
           * volume->getLen(Data::DIM_CHA) * volume->getLen(Data::DIM_PAR);
}

std::string today()
{
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d", &local);
    return buf;
}

// "%.7f" as the readers of these files expect it; a value too large for a
// decimal string (16 characters) falls back to its shortest form.
std::string fixed7(float v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.7f", double(v));
    std::string s = buf;
    if (s.size() > 16)
        DicomText::formatDS(double(v), s);
    return s;
}

// Hands what the toolkit put into the buffer stream to the file; true when
// every byte was written.
bool passChunk(DcmOutputBufferStream& out, AtomicFile& file)
{
    void* bytes = nullptr;
    offile_off_t length = 0;
    out.flushBuffer(bytes, length);
    return length <= 0 || file.write(bytes, size_t(length));
}

// Saves the file format as the toolkit's saveFile does with its defaults
// (preamble, new meta header, data set in Explicit VR Little Endian, group
// lengths recalculated, undefined sequence lengths, no padding), but encodes
// it into a buffer that is written chunk by chunk through AtomicFile: every
// write and the close are checked, the file replaces path only when
// complete, and a failed file is removed while the name keeps what it held.
// A file that cannot be written is named with the reason in the error line,
// and the same words go into *failure when given.
bool saveChecked(DcmFileFormat& fileformat, const char* path, std::string* failure)
{
    AtomicFile file(path);
    if (!file.open()) {
        const std::string why = std::string(path) + " cannot be written: " + file.error();
        std::cerr << "Error saving DICOM file: " << why << std::endl;
        if (failure) *failure = why;
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    DcmOutputBufferStream out(buffer.data(), offile_off_t(buffer.size()));
    DcmWriteCache cache;
    bool written = true;
    fileformat.transferInit();
    OFCondition status = EC_StreamNotifyClient;
    while (written && status == EC_StreamNotifyClient) {
        status = fileformat.write(out, EXS_LittleEndianExplicit, EET_UndefinedLength, &cache, EGL_recalcGL,
                                  EPD_noChange, 0, 0, 0, EWM_createNewMeta);
        if (status.good() || status == EC_StreamNotifyClient)
            written = passChunk(out, file);
    }
    fileformat.transferEnd();
    while (written && status.good() && !out.isFlushed()) {
        out.flush();
        written = passChunk(out, file);
    }
    // A write that failed stops the encoding half-way: the file's reason is
    // the one to report, not the toolkit's pending state.
    if (written && !DicomIO::checkDcmStatus(status))
        return false;  // the temporary file goes with `file`
    if (!written || !file.commit()) {
        const std::string why = std::string(path) + " not written completely: " + file.error();
        std::cerr << "Error saving DICOM file: " << why << std::endl;
        if (failure) *failure = why;
        return false;
    }
    return true;
}

} // namespace

bool DicomIO::checkDcmStatus(OFCondition status)
{
    if (status.good())
        return true;
    std::cerr << "Error saving DICOM file: " << status.text() << std::endl;
    return false;
}

bool DicomIO::dictionaryLoaded()
{
    return dcmDataDict.isDictionaryLoaded();
}

unsigned short* DicomIO::data2uint(Data* volume, bool rescale, float min, float max)
{
    const int64_t n = elementCount(volume);
    unsigned short* words = static_cast<unsigned short*>(
        MallocProxy::allocate_memory_default((unsigned long)(n * int64_t(sizeof(unsigned short)))));
    if (!words) {
        std::cerr << "DicomIO::data2uint: failed to allocate " << n * int64_t(sizeof(unsigned short))
                  << " bytes." << std::endl;
        return nullptr;
    }
    const std::complex<float>* z = volume->m_data;
    if (!z) {
        std::cerr << "DicomIO::data2uint: volume has no data." << std::endl;
        MallocProxy::free_memory_default(words);
        return nullptr;
    }

    if (rescale && (min == -1.0f || max == -1.0f)) {
        float lo = 0.0f, hi = 0.0f;
        ImageProcessing::findMinMax(volume, &lo, &hi, CPLX_ABS, false);
        if (min == -1.0f) min = lo;
        if (max == -1.0f) max = hi;
    }
    // word = clamp(v) with v = |z|, or (|z| - min) / (max - min) * 4095 in
    // single precision; v >= 4095 and NaN give 4095, v <= 0 gives 0. An
    // element at min gives 0 also when the window has no width (max = min),
    // so that a flat volume, an empty one above all, is written black rather
    // than as 0/0.
    const float range = max - min;
    const bool flat = range == 0.0f;  // false for a NaN bound, which saturates as before
    for (int64_t i = 0; i < n; ++i) {
        float v = std::abs(z[i]);
        if (rescale)
            v = flat && v == min ? 0.0f : (v - min) / range * 4095.0f;
        unsigned short w;
        if (v < 4095.0f)
            w = v > 0.0f ? (unsigned short)v : 0;
        else
            w = 4095;
        words[i] = w;
    }
    return words;
}

bool DicomIO::exportDicom(const char* path, unsigned short* pixels, unsigned short columns, unsigned short rows,
                          unsigned short slice, unsigned short frame, Dicom4DInfo info, std::string* failure)
{
    if (!dictionaryLoaded()) {
        std::cerr << "ERROR: " << kNoDictionary << " - not writing " << path << std::endl;
        return false;
    }
    if (frame >= info.seriesUIDs.size() || frame >= info.seriesNumbers.size()
        || frame >= info.acquisitionTimes.size()) {
        std::cerr << "DicomIO::exportDicom: no series UID, series number or acquisition time for frame "
                  << frame << " - not writing " << path << std::endl;
        return false;
    }

    DcmFileFormat fileformat;
    DcmDataset* ds = fileformat.getDataset();
    if (!ds)
        return false;

    DcmInfo& hdr = info.dcmInfo;
    auto put = [&](const DcmTagKey& key, const std::string& value) {
        return checkDcmStatus(ds->putAndInsertString(DcmTag(key), value.c_str(), OFTrue));
    };

    if (!put(DCM_SOPClassUID, UID_MRImageStorage)) return false;
    if (!put(DCM_Modality, "MR")) return false;
    if (!put(DCM_SOPInstanceUID, newUID(kInstanceRoot))) return false;

    // Entries of the header record: a bad one is reported and left out, the
    // image is still written.
    for (const auto& entry : hdr.tags) {
        DcmTag tag(entry.first);
        std::string value = entry.second;
        if (tag.getEVR() == EVR_DS) {
            std::string fixedDS;
            if (!DicomText::normaliseMultiDS(value, fixedDS)) {
                std::cerr << "DicomIO::exportDicom: header entry " << tagText(entry.first) << " \"" << value
                          << "\" is not a decimal string - left out of " << path << std::endl;
                continue;
            }
            value = fixedDS;
        }
        const OFCondition st = ds->putAndInsertString(tag, value.c_str(), OFTrue);
        if (st.bad())
            std::cerr << "DicomIO::exportDicom: header entry " << tagText(entry.first) << " left out of " << path
                      << ": " << st.text() << std::endl;
    }

    if (!info.seriesDescriptions.empty()) {
        if (frame < info.seriesDescriptions.size()) {
            if (!put(DCM_SeriesDescription, info.seriesDescriptions[frame])) return false;
        } else {
            std::cerr << "DicomIO::exportDicom: no series description for frame " << frame
                      << " - keeping the header's." << std::endl;
        }
    }
    if (!put(DCM_Manufacturer, "UNKNOWN")) return false;
    if (!put(DCM_PhotometricInterpretation, "MONOCHROME2")) return false;
    if (!put(DCM_SamplesPerPixel, "1")) return false;
    if (!put(DCM_BitsAllocated, "16")) return false;
    if (!put(DCM_BitsStored, "12")) return false;
    if (!put(DCM_HighBit, "11")) return false;
    if (!put(DCM_PixelRepresentation, "0")) return false;
    if (!put(DCM_SpecificCharacterSet, "ISO_IR 192")) return false;
    if (!put(DCM_ImageType, "ORIGINAL\\PRIMARY\\M\\ND")) return false;
    if (!put(DCM_StudyInstanceUID, info.studyUID)) return false;
    if (!put(DCM_FrameOfReferenceUID, info.frameOfRefUID)) return false;
    if (!put(DCM_SeriesInstanceUID, info.seriesUIDs[frame])) return false;
    if (!checkDcmStatus(ds->insertEmptyElement(DCM_StudyID, OFTrue))) return false;
    if (!put(DCM_SeriesNumber, info.seriesNumbers[frame])) return false;
    if (!put(DCM_AcquisitionNumber, formatInt(info.seriesNumbers.size() >= 100 ? "%04d" : "%03d", int(frame) + 1)))
        return false;
    const std::string instance = format("%0*d", 3, int(slice) + 1);
    if (!put(DCM_InstanceNumber, instance)) return false;
    if (!checkDcmStatus(ds->insertEmptyElement(DCM_PositionReferenceIndicator, OFTrue))) return false;
    if (!put(DCM_SliceLocation, instance)) return false;

    // Row and column directions from rows 0 and 1 of the slab matrix.
    const float* r0 = hdr.rotMatrix;
    const float* r1 = hdr.rotMatrix + 3;
    float row[3], col[3];
    const int type = hdr.orientation;
    const auto pos = hdr.tags.find(DcmTagKey(0x0018, 0x5100));
    const bool hfp = pos != hdr.tags.end() && pos->second == "HFP";
    for (int k = 0; k < 3; ++k) {
        if (type == 2) {
            row[k] = r0[k];
            col[k] = r1[k];
        } else if (type == 1 && hfp) {
            row[k] = r1[k];
            col[k] = r0[k];
        } else if (type == 1) {
            row[k] = r0[k];
            col[k] = -r1[k];
        } else {
            row[k] = -r1[k];
            col[k] = r0[k];
        }
    }
    {
        char buf[256];
        std::snprintf(buf, sizeof(buf), "%.7f\\%.7f\\%.7f\\%.7f\\%.7f\\%.7f", double(row[0]), double(row[1]),
                      double(row[2]), double(col[0]), double(col[1]), double(col[2]));
        if (!put(DCM_ImageOrientationPatient, buf)) return false;
    }
    if (!checkDcmStatus(ds->putAndInsertString(DcmTag(0x0051, 0x100E, EVR_LO),
                                               type == 0 ? "Tra" : (type == 2 ? "Cor" : "Sag"), OFTrue)))
        return false;

    // Image position: centre of the slab, less the offset of the image's
    // centre pixel along the row and column directions, less (nSlices - 1)/2
    // slice spacings along the normal, plus the slab slice index times the
    // thickness along the normal (mm, patient frame). The slab slice is the
    // one the image holds, so a run over part of the slab keeps each image at
    // its own place.
    {
        const float dx = float(hdr.readoutFOV) / float(hdr.baseResolution);
        const float dy = float(hdr.phaseFOV) / float(hdr.phaseEncodingLines);
        const float dz = float(hdr.thickness) / float(hdr.nSlices);
        const int64_t slabSlice = int64_t(slice) + info.firstSlice;
        float p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = hdr.scanRegionPos[k] + hdr.slicePosition[k];
        // The gridding puts the k-space origin, the slab centre, at pixel
        // (N + 1) / 2 of an N-pixel image (N / 2 for an even N). Every image
        // size (protocol matrix, readout oversampling kept, field of view
        // cropped, reconstruction oversampling) has the protocol's pixels:
        // the readout field of view over the base resolution, and the phase
        // field of view over the same count across. The protocol matrix of an
        // even base resolution keeps its half-matrix offset along the phase
        // direction, bit for bit (along the readout it is the same number).
        const float halfRead = float((int64_t(columns) + 1) / 2) * dx;
        const bool protocolMatrix = hdr.baseResolution % 2 == 0 && columns == hdr.baseResolution &&
                                    rows == hdr.baseResolution;
        const float halfPhase = protocolMatrix
                                    ? float(hdr.phaseEncodingLines / 2) * dy
                                    : float((int64_t(rows) + 1) / 2) * (float(hdr.phaseFOV) / float(hdr.baseResolution));
        for (int k = 0; k < 3; ++k)
            p[k] = p[k] - row[k] * halfRead;
        for (int k = 0; k < 3; ++k)
            p[k] = p[k] - col[k] * halfPhase;
        // Half-integer offset in floating point: with an odd count the middle
        // slice lies on the slab centre.
        const double c = 0.5 * (double(hdr.nSlices) - 1.0) * double(dz);
        for (int k = 0; k < 3; ++k)
            p[k] = float(double(p[k]) - double(hdr.sliceNormal[k]) * c);
        double T = 0.0;
        const auto th = hdr.tags.find(DCM_SliceThickness);
        if (th != hdr.tags.end())
            T = std::strtod(th->second.c_str(), nullptr);
        for (int k = 0; k < 3; ++k)
            p[k] = float(double(p[k]) + double(float(slabSlice) * hdr.sliceNormal[k]) * T);
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(p[k])) {
                std::cerr << "DicomIO::exportDicom: image position is not finite (check the field of view, "
                             "matrix and slice count) - not writing "
                          << path << std::endl;
                return false;
            }
        const std::string text = fixed7(p[0]) + "\\" + fixed7(p[1]) + "\\" + fixed7(p[2]);
        if (!put(DCM_ImagePositionPatient, text)) return false;
    }

    const std::string date = today();
    if (!put(DCM_InstanceCreationDate, date)) return false;
    if (hdr.tags.find(DCM_AcquisitionDate) == hdr.tags.end()) {
        if (!put(DCM_StudyDate, date)) return false;
        if (!put(DCM_SeriesDate, date)) return false;
        if (!put(DCM_AcquisitionDate, date)) return false;
        if (!put(DCM_ContentDate, date)) return false;
    }
    if (hdr.tags.find(DCM_StudyTime) == hdr.tags.end())
        if (!put(DCM_StudyTime, "000000.0")) return false;
    const std::string& time = info.acquisitionTimes[frame];
    if (!put(DCM_InstanceCreationTime, time)) return false;
    if (!put(DCM_SeriesTime, time)) return false;
    if (!put(DCM_AcquisitionTime, time)) return false;
    if (!put(DCM_ContentTime, time)) return false;

    if (!put(DCM_PlanarConfiguration, "0")) return false;
    if (!checkDcmStatus(ds->putAndInsertUint16(DCM_Rows, rows))) return false;
    if (!checkDcmStatus(ds->putAndInsertUint16(DCM_Columns, columns))) return false;
    if (!checkDcmStatus(ds->putAndInsertUint16Array(DCM_PixelData, pixels, (unsigned long)rows * columns)))
        return false;

    return saveChecked(fileformat, path, failure);
}

bool DicomIO::continueTimeSeries(Data* volume, const char* directory, Dicom4DInfo& info, int slice, bool seriesDirs,
                                 float min, float max, ExportReport* report)
{
    const long cols = volume->getLen(Data::DIM_X);
    const long rowsLen = volume->getLen(Data::DIM_Y);
    const long frames = volume->getLen(Data::DIM_PAR);
    auto failAll = [&](long from) {
        if (report)
            report->filesFailed += int(frames - from);
    };
    if (cols > 65535 || rowsLen > 65535 || slice < 0 || slice > 65534 || frames > 65535) {
        std::cerr << "DicomIO::continueTimeSeries: image " << cols << " x " << rowsLen << ", slice " << slice
                  << " or " << frames << " frames out of range - not writing." << std::endl;
        failAll(0);
        return false;
    }
    // Series number of the last frame, formed in 64 bits: it must fit the
    // 32-bit integer the series numbers are written as.
    const int64_t lastSeriesNumber = int64_t(info.seriesNumberOffset) + frames;
    if (lastSeriesNumber > std::numeric_limits<int>::max()) {
        std::cerr << "DicomIO::continueTimeSeries: series number offset " << info.seriesNumberOffset << " with "
                  << frames << " frames gives a series number above " << std::numeric_limits<int>::max()
                  << " - not writing." << std::endl;
        failAll(0);
        return false;
    }
    if (!dictionaryLoaded()) {
        std::cerr << "ERROR: " << kNoDictionary << " - no DICOM files written." << std::endl;
        failAll(0);
        return false;
    }
    const unsigned short columns = (unsigned short)cols;
    const unsigned short rows = (unsigned short)rowsLen;

    // A NaN max counts as "rescale".
    unsigned short* words = data2uint(volume, max != 0.0f, min, max);
    if (!words) {
        failAll(0);
        return false;
    }
    const int64_t n = elementCount(volume);
    unsigned short lo = 65535, hi = 0;
    for (int64_t i = 0; i < n; ++i) {
        lo = std::min(lo, words[i]);
        hi = std::max(hi, words[i]);
    }
    std::cerr << "slc " << slice << " dicom min: " << lo << ", max: " << hi << std::endl;

    if (info.studyUID.empty()) {
        info.studyUID = newUID(kStudyRoot);
        info.frameOfRefUID = newUID(kStudyRoot);
    }

    const int64_t frameWords = int64_t(columns) * rows;
    for (long t = 0; t < frames; ++t) {
        // A frame's series (UID and number together) is made once, by the
        // first slice that reaches it; later slices join it.
        if (info.seriesUIDs.size() <= size_t(t)) {
            info.seriesUIDs.push_back(newUID(kSeriesRoot));
            info.seriesNumbers.push_back(formatInt("%d", int(t) + info.seriesNumberOffset + 1));
        }
        while (info.seriesNumbers.size() <= size_t(t))
            info.seriesNumbers.push_back(formatInt("%d", int(info.seriesNumbers.size()) + info.seriesNumberOffset + 1));

        std::string filePath;
        if (seriesDirs) {
            const std::string frameDir = std::string(directory) + format("/series_T%0*d/", 3, int(t));
            if (!makeDirectory(frameDir)) {
                std::cerr << "Failed to create directory " << frameDir << std::endl;
                MallocProxy::free_memory_default(words);
                failAll(t);
                return false;
            }
            filePath = frameDir + format("slice%0*d.dcm", 3, slice);
        } else {
            const std::string name = info.filePrefix + format("reco.%0*d", 3, int(t)) + format(".%0*d.dcm", 3, slice);
            filePath = std::string(directory) + "/" + name;
        }

        std::string failure;
        const bool ok = exportDicom(filePath.c_str(), words + t * frameWords, columns, rows, (unsigned short)slice,
                                    (unsigned short)t, info, &failure);
        if (report) {
            if (ok) {
                report->filesWritten.push_back(filePath);
            } else {
                ++report->filesFailed;
                if (report->firstUnwritten.empty()) report->firstUnwritten = failure;
            }
        }
    }
    MallocProxy::free_memory_default(words);
    return true;
}

void DicomIO::uint2data(Data* data, const unsigned short* words)
{
    std::complex<float>* dst = data->m_slice;
    if (!dst) {
        std::cerr << "DicomIO::uint2data: no buffer." << std::endl;
        return;
    }
    const long n = data->sliceSize();
    for (long i = 0; i < n; ++i)
        dst[i] = std::complex<float>(float(words[i]), 0.0f);
}

bool DicomIO::importSlice(const char* path, Data& data, int channels, bool applySlope)
{
    if (!dictionaryLoaded())
        std::cerr << "WARNING: " << kNoDictionary << std::endl;

    DcmFileFormat fileformat;
    if (!checkDcmStatus(fileformat.loadFile(path)))
        return false;
    DcmDataset* ds = fileformat.getDataset();
    if (!ds)
        return false;

    const Uint16* words = nullptr;
    unsigned long count = 0;
    Uint16 columns = 0, rows = 0;
    if (!checkDcmStatus(ds->findAndGetUint16Array(DCM_PixelData, words, &count)))
        return false;
    if (!checkDcmStatus(ds->findAndGetUint16(DCM_Columns, columns)))
        return false;
    if (!checkDcmStatus(ds->findAndGetUint16(DCM_Rows, rows)))
        return false;
    const unsigned long needed = (unsigned long)columns * rows;
    if (!words || count < needed) {
        std::cerr << "DicomIO::importSlice: pixel data of " << path << " holds " << count << " words, "
                  << rows << " x " << columns << " needs " << needed << " -- aborting." << std::endl;
        return false;
    }

    if (data.m_data) {
        if (data.sliceSize() != long(needed)) {
            std::cerr << "DicomIO::importSlice: Image dimensions do not match -- aborting." << std::endl;
            return false;
        }
    } else {
        if (DataHelper::allocate(data, columns, rows, channels > 0 ? channels : 1, 1) == 0)
            return false;
        const char* description = nullptr;
        if (ds->findAndGetString(DCM_SeriesDescription, description).good() && description)
            data.setDescription(description);
    }

    uint2data(&data, words);

    if (applySlope) {
        Float64 slope = 0.0;
        if (ds->findAndGetFloat64(DCM_RescaleSlope, slope).good())
            Data::MulSlice(data, data, std::complex<float>(float(slope), 0.0f));
    }
    return true;
}

bool DicomIO::importSliceSeries(const char* directory, Data& data, bool applySlope)
{
    DIR* dir = opendir(directory);
    if (!dir)
        return false;
    std::vector<std::string> paths;
    while (struct dirent* entry = readdir(dir)) {
        std::string lower = entry->d_name;
        for (char& ch : lower)
            ch = char(std::tolower((unsigned char)ch));
        if (lower.find(".ima") != std::string::npos || lower.find(".dcm") != std::string::npos)
            paths.push_back(std::string(directory) + "/" + entry->d_name);
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end()); // byte order: upper case first

    const int count = int(paths.size());
    for (int i = 0; i < count; ++i) {
        data.setCha(i);
        std::cout << paths[size_t(i)] << std::endl;
        importSlice(paths[size_t(i)].c_str(), data, count, applySlope);
    }
    return true;
}

bool DicomIO::isStorableFile(const char* path)
{
    DicomFileHead head;
    return path != nullptr && head.read(path);
}

bool DicomIO::export3Dseries(Data* volume, const char* directory)
{
    const long cols = volume->getLen(Data::DIM_X);
    const long rowsLen = volume->getLen(Data::DIM_Y);
    const long slices = volume->getLen(Data::DIM_CHA);
    const long frames = volume->getLen(Data::DIM_PAR);
    if (cols > 65535 || rowsLen > 65535 || slices > 65535 || frames > 65535) {
        std::cerr << "DicomIO::export3Dseries: volume " << cols << " x " << rowsLen << " x " << slices << " x "
                  << frames << " out of range - not writing." << std::endl;
        return false;
    }
    if (!dictionaryLoaded()) {
        std::cerr << "ERROR: " << kNoDictionary << " - no DICOM files written." << std::endl;
        return false;
    }
    unsigned short* words = data2uint(volume, true, -1.0f, -1.0f);
    if (!words)
        return false;

    Dicom4DInfo info;
    info.studyUID = newUID(kStudyRoot);
    const int64_t frameWords = int64_t(cols) * rowsLen;
    int64_t offset = 0;
    for (long t = 0; t < frames; ++t) {
        info.seriesUIDs.push_back(newUID(kSeriesRoot));
        info.acquisitionTimes.push_back(formatInt("123456.%d", int(t) + 1));
        info.seriesNumbers.push_back(formatInt("%d", int(t) + 1));
        const std::string frameDir = std::string(directory) + format("/series_T%0*d/", 3, int(t));
        if (!makeDirectory(frameDir)) {
            std::cerr << "Failed to create directory " << frameDir << std::endl;
            MallocProxy::free_memory_default(words);
            return false;
        }
        for (long s = 0; s < slices; ++s) {
            const std::string path = frameDir + format("slice%0*d.dcm", 3, int(s));
            exportDicom(path.c_str(), words + offset, (unsigned short)cols, (unsigned short)rowsLen,
                        (unsigned short)s, (unsigned short)t, info);
            offset += frameWords;
        }
    }
    MallocProxy::free_memory_default(words);
    return true;
}
