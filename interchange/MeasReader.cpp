#include "interchange/MeasReader.h"

#include "core/Data.h"

MeasReader::MeasReader(QString file, bool readPrescan_, bool echoAsc_)
    : rotation{1, 0, 0, 0, 1, 0, 0, 0, 1}, firstSlicePos{0, 0, 0}, filename(file), echoAsc(echoAsc_),
      isVD(false), isCartesian(true), readPrescan(readPrescan_), dataOffset(0), protoOffset(0),
      fovReadout(0), fovPhase(0), slabThickness(0), pfStartPar(0), kspaceCenterLine(0),
      kspaceCenterPar(-1), radialMode(-1)
{
}

MeasReader::~MeasReader() {}

bool MeasReader::readSuperBlock() { return false; }
long long MeasReader::seekFirstScanHeader() { return dataOffset; }
long long MeasReader::seekFirstScanHeader_VD11() { return dataOffset; }
long long MeasReader::seekFirstScanHeader_VB17() { return dataOffset; }
long long MeasReader::seekFirstRepData(QFile&, int) { return -1; }
int MeasReader::getKspaceCenterPar() { return kspaceCenterPar; }
bool MeasReader::parseAsc() { return false; }
void MeasReader::parseHeaderText() {}
QString MeasReader::getSystemType() { return QString(); }
QString MeasReader::decodeAscParam(QString, QString value) { return value; }
QString MeasReader::subTag(QString, QString) { return QString(); }
QString MeasReader::readTag(QTextStream&, QString) { return QString(); }
void MeasReader::seekAfterNextOccurence(QTextStream&, QStringList) {}
std::vector<float> MeasReader::parseFloatTag(QString) { return std::vector<float>(); }
int MeasReader::readDataSlab(Data&, int, int, int, std::vector<int>, ReaderConfig) { return 0; }
int MeasReader::readSingleCha(Data&, QFile&, long long, int, ReaderConfig) { return -1; }
void MeasReader::applyPaFTfilter(Data&, int) {}
void MeasReader::undoROshift(Data&) {}
void MeasReader::readPrepshots(Data&) {}
void MeasReader::readAllTimeStamps(Data&, int, int, ReaderConfig) {}
void MeasReader::readTimeStamps(Data&, QFile&, long long, int, int, ReaderConfig) {}
unsigned int MeasReader::readFirstScanTimestamp() { return 0; }
void MeasReader::performTaskOnEachScan(boost::shared_ptr<ScanTask>, boost::shared_ptr<Data>) {}
void MeasReader::printScanHeader(sScanHeader&) {}
