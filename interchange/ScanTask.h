#ifndef TRELK_INTERCHANGE_SCANTASK_H
#define TRELK_INTERCHANGE_SCANTASK_H

#include "interchange/MeasLayout.h"

#include <boost/shared_ptr.hpp>

class Data;
class QFile;

// Visitor called by MeasReader::performTaskOnEachScan for every channel of
// every scan. The file is positioned at the channel's first sample; return
// true when the task consumed the channel's samples itself, false to let the
// reader skip them.
class ScanTask
{
public:
    virtual ~ScanTask() {}
    virtual bool processChannel(sScanHeader& scan, ChannelHeader& channel, int channelIndex,
                                QFile& file, boost::shared_ptr<Data> data) = 0;
};

#endif
