#ifndef TRELK_INTERCHANGE_READERCONFIG_H
#define TRELK_INTERCHANGE_READERCONFIG_H

// What one k-space slab read (MeasReader::readDataSlab) does on its way from
// the file to the output array. Passed by value.
struct ReaderConfig
{
    // Place each readout at the line index of its scan header; otherwise at
    // the running count of readouts already stored in its partition.
    bool lineFromHeader = false;
    // After reading a channel: centred unitary FFT along the partitions ...
    bool fftPar = false;
    // ... along the lines of every partition ...
    bool fftLin = false;
    // ... along the readout of every partition (in this order).
    bool fftCol = false;
    // With parFromProtocol the channel array has the oversampled partition
    // count; the copied partitions are offset by (oversampled - images)/2.
    bool parOversampled = false;
    // Partition count of the channel array from the protocol (oversampled or
    // protocol count) instead of the measured count.
    bool parFromProtocol = false;
    // Partial-Fourier window along the partitions (only with parFromProtocol
    // or parOversampled).
    bool partialFourierFilter = false;
    // Keep the central half of the readout in image space.
    bool removeOversampling = false;
    // Shift the readout by half a sample.
    bool undoReadoutShift = false;
    // Find channels by the IDs of their channel headers (multi-measurement files).
    bool useChannelIdx = false;
    // Lines per partition; negative means the reader's DIM_LIN.
    int nLinOut = -1;
    // Samples per output line; -1 means DIM_COL, or DIM_COL/2 with removeOversampling.
    int nColOut = -1;
};

#endif
