#ifndef TRELK_INTERCHANGE_MEASREADER_H
#define TRELK_INTERCHANGE_MEASREADER_H

#include "interchange/DcmInfo.h"
#include "interchange/MeasLayout.h"
#include "interchange/ReaderConfig.h"
#include "interchange/ScanTask.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QVector>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Data;
class MeasFileCursor;

// Protocol dimensions of a raw file, keys of MeasReader::dims. A key never set
// reads as 0.
enum READER_DIM
{
    DIM_CHA_ALL = 1,          // channel count
    DIM_CHA_USED = 2,         // same value; default channel list 0 .. DIM_CHA_USED-1
    DIM_LIN_ALL = 3,          // lines in the protocol (phase-encoding lines or radial views)
    DIM_LIN = 4,              // lines to read, at most 8000
    DIM_LIN_OVERSAMPLED = 5,  // header parameter NPeftLen
    DIM_LIN_FOURIER = 6,      // header parameter iNoOfFourierLines (Cartesian files)
    DIM_COL = 7,              // readout samples: 2 x base resolution
    DIM_SLC = 8,              // images per slab
    DIM_PAR_OVERSAMPLED = 9,  // NPaftLen / i3DFTLength; 1 when NParMeas is 1
    DIM_PAR_MEAS = 10,        // measured partitions (NParMeas)
    DIM_PAR_PROT = 11,        // partitions in the protocol
    DIM_REP = 12,             // repetitions (NRepMeas)
    DIM_PREPSHOTS = 14,       // prep shots before the imaging scans
    DIM_SUBFRAMES = 15        // NumberOfSubframes
};

// Reader of one raw measurement file of the scanner vendor, in its
// single-measurement layout (one 128-byte scan header per channel) or its
// multi-measurement layout (measurement table, 192-byte scan headers, 32-byte
// channel headers).
//
// Construction parses everything the run needs up front: layout and offsets,
// the ASCCONV protocol, the header parameters, the first scan header, the
// dimensions and the DICOM values. Afterwards the reader serves k-space slabs,
// prep shots, time stamps and DICOM values. It keeps no file open: every
// operation opens the file anew and closes it before returning.
//
// Everything the file holds is outside input: every count, length, offset and
// index is checked before it moves the read position, sizes a buffer or
// addresses an array. A bad scan header ends the walk over the scans with one
// line on standard error, as the end of the file would. A construction that
// stops early leaves a reader whose dimensions read as 0.
//
// One reader serves one call at a time (operations rewrite the centre line,
// centre partition and channel counts).
class MeasReader
{
public:
    // Partition count that divides the slab thickness in fillDicomHeader.
    enum INTERP_MODE
    {
        INTERP_PAR_MEAS = 0,  // DIM_PAR_MEAS
        INTERP_PAR = 1,       // DIM_PAR_PROT
        INTERP_SLC = 2        // DIM_SLC (every other value acts the same)
    };

    // Parses the file. With readPrescan the measurement named "AdjCoilSens"
    // and two first scans are taken; with echoAsc every ASCCONV line is
    // printed while parsing. Reports failures only by messages.
    MeasReader(QString file, bool readPrescan, bool echoAsc);
    ~MeasReader();

    MeasReader(const MeasReader&) = delete;
    MeasReader& operator=(const MeasReader&) = delete;

    // --- layout and position searches -------------------------------------

    // Layout, measurement table and offsets; false when the file cannot be used.
    bool readSuperBlock();
    // File position of the first scan header of the measurement; also sets
    // the centre line and partition, the rotation, the first slice position
    // and (multi-measurement) DIM_CHA_ALL, DIM_CHA_USED and channelIDs.
    long long seekFirstScanHeader();
    long long seekFirstScanHeader_VD11();
    long long seekFirstScanHeader_VB17();
    // From the file's current position, the position of the first scan of the
    // given repetition (the file is left there), or -1.
    long long seekFirstRepData(QFile& file, int repetition);
    // kspaceCenterPar; runs the first-scan search first while it is -1.
    int getKspaceCenterPar();

    // --- protocol text -----------------------------------------------------

    // ASCCONV block into ascMap and ascText; false without a start line.
    bool parseAsc();
    // Header parameters into dims, patientPosition and primaryModes.
    void parseHeaderText();
    // Scanner model of the protocol.
    QString getSystemType();
    // Fills a DICOM header record from the file (header parameters, protocol
    // map, dimensions, first-scan rotation); also sets patientPosition,
    // fovReadout, fovPhase and slabThickness. Defined in MeasReaderDicomHeader.cpp.
    void fillDicomHeader(DcmInfo& info, INTERP_MODE mode);

    // Text utilities.
    QString decodeAscParam(QString key, QString value);
    QString subTag(QString text, QString key);
    QString readTag(QTextStream& stream, QString key);
    void seekAfterNextOccurence(QTextStream& stream, QStringList keys);
    std::vector<float> parseFloatTag(QString text);

    // --- k-space slabs -----------------------------------------------------

    // Reads partitions parFrom..parTo (channel-array numbering, swapped when
    // reversed) of one repetition for the given channels (empty: 0 ..
    // DIM_CHA_USED-1) into out, allocated here as (C, L, channels, S).
    // Returns the lines per partition of the last channel read; 0 when the
    // repetition is not in the file, when the read cannot be done (a bad size,
    // partition range or channel number, memory or work above the bound),
    // when a channel yielded no readout although lines were asked for, or
    // when the read stopped while requested partitions held no readout (the
    // array then keeps what was read). All-partition reads at full readout
    // walk the file once for all channels; other reads once per channel.
    int readDataSlab(Data& out, int parFrom, int parTo, int repetition,
                     std::vector<int> channels, ReaderConfig cfg);
    // Reads one channel from the given position (first scan of the repetition)
    // into the channel array out (allocated here when it has no buffer).
    // Returns its line count; -1 for channel IDs in a single-measurement file
    // or when the channel array cannot be had.
    int readSingleCha(Data& out, QFile& file, long long position, int channel, ReaderConfig cfg);
    // Multiplies DIM_PAR_MEAS partitions of the current channel, from
    // partition start on, by the partial-Fourier window.
    void applyPaFTfilter(Data& data, int start);
    // The same window for `measured` partitions, without a reader (the
    // count kept from the raw file a job was prepared from).
    static void applyPaFTfilter(Data& data, int start, int64_t measured);
    // Half-sample readout shift of every channel and partition.
    void undoROshift(Data& data);

    // --- prep shots and time stamps -----------------------------------------

    // Prep shots (bit 35) into out as (samples, DIM_PREPSHOTS, channels, 1);
    // a buffer out held is released. Without any prep shot out is unchanged.
    void readPrepshots(Data& out);
    void readAllTimeStamps(Data& out, int partition, int repetition, ReaderConfig cfg);
    void readTimeStamps(Data& out, QFile& file, long long position, int partition, int repetition,
                        ReaderConfig cfg);
    unsigned int readFirstScanTimestamp();
    void performTaskOnEachScan(boost::shared_ptr<ScanTask> task, boost::shared_ptr<Data> data);
    void printScanHeader(sScanHeader& header);

    // --- public state --------------------------------------------------------

    QVector<int> primaryModes;             // distinct alPrimaryPATModes != -1 (single-measurement)
    QMap<READER_DIM, int> dims;            // protocol dimensions; unset keys read as 0
    QMap<QString, QString> ascMap;         // ASCCONV key -> value text as written
    double rotation[9];                    // first scan's slice rotation, row by row
    double firstSlicePos[3];               // first scan's slice position
    std::string patientPosition;
    DcmInfo dcmInfo;                       // DICOM values of this file
    QString filename;
    QString ascText;                       // every matched ASCCONV line
    std::vector<VD11_INFO> measTable;      // measurement table (multi-measurement)
    std::vector<unsigned short> channelIDs;// scan index * 256 + channel ID (multi-measurement)
    bool echoAsc;
    bool isVD;
    bool isCartesian;
    bool readPrescan;
    // Offsets of the measurement's scan data and header. Kept 64 bits wide so
    // that header length plus offset cannot wrap; both are checked against the
    // file size.
    int64_t dataOffset;
    int64_t protoOffset;
    float fovReadout;
    float fovPhase;
    float slabThickness;
    int pfStartPar;
    int kspaceCenterLine;
    int kspaceCenterPar;
    int radialMode;                        // 0 golden angle, 1 eight, 2 sixteen interleaves, -1 unknown
    // Available memory in kB (0: unknown, no memory check), asked before every
    // allocation that the file's dimensions size. By default the memory the
    // kernel can give the process (MallocProxy::getUsableMem); tests put in
    // their own.
    std::function<double()> availableMemoryKB;
    // An allocation refused for want of memory (a size beyond the bound from
    // the file size is not one): what it needed and what was available, in
    // bytes. Cleared by every readDataSlab, so after a read that gave nothing
    // neededBytes > 0 tells that memory, not the file, stopped it.
    struct MemoryRefusal {
        int64_t neededBytes = 0;
        double availableBytes = 0.0;
    };
    MemoryRefusal memoryRefusal;

private:
    struct ChannelTarget;
    struct WalkResult;

    void deriveProtocolValues();
    int64_t fileSize() const;
    bool readHeaderBytes(QByteArray& bytes, const char* caller);
    bool readScan(MeasFileCursor& cur, sScanHeader& h, const char* caller);
    bool skipScanRest(MeasFileCursor& cur, const sScanHeader& h, const char* caller);
    void takeRotation(const sScanHeader& h);
    int partitionCount(const ReaderConfig& cfg) const;
    // Bytes allocated at once, against the bound from the file size and the
    // available memory.
    // A refusal for memory is recorded in memoryRefusal.
    bool allocationAllowed(int64_t bytes, const char* caller, const char* what);
    // Bytes processed one after another (not held together), against the
    // bound from the file size only.
    bool workAllowed(int64_t bytes, const char* caller, const char* what) const;
    bool checkReadSizes(const ReaderConfig& cfg, const char* caller);
    int walkChannels(QFile& file, long long position, std::vector<ChannelTarget>& targets,
                     const ReaderConfig& cfg, WalkResult& result);
    void processChannelArray(Data& chan, Data& out, int outChannel, int parFrom, int parTo, int offset,
                             int nColOut, const ReaderConfig& cfg);
};

#endif
