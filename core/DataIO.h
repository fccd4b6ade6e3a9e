#ifndef TRELK_CORE_DATAIO_H
#define TRELK_CORE_DATAIO_H

#include "core/Data.h"

#include <string>

// The .data array file: nine text lines, each ended by a single line feed
//   HEADERSTART / 0.0 / CXFLOAT / "L0 L1 L2 L3" / element count /
//   mask element count / 0 / description / HEADEREND
// then L0*L1*L2*L3 samples as little-endian float32 (re, im) pairs in memory
// order (x fastest), then, when present, the mask as L3 planes of L0*L1
// little-endian uint32 values. The counts are 0 for an absent part; the
// reader sizes the parts from the lengths.
//
// The reader takes outside input (a user may hand a .data file to the
// program): it bounds its header search, checks every number against the
// bytes the file really has before it allocates, and touches the caller's
// view only once header and body have been read completely.
class DataIO {
public:
    // Writes the view (whole buffer, every channel and partition; the cursor
    // is ignored). A view without a buffer is written as a header with
    // element count 0. Line feeds and carriage returns in the description
    // are written as blanks. The file replaces fileName only once it was
    // written completely (AtomicFile: a link at the name is replaced, not
    // followed; a directory or a file the user may not write is refused).
    // Returns false with one line on standard error when the file cannot be
    // created or written completely, naming the system's reason ("No space
    // left on device", ...); the name then keeps what it held. The reason
    // alone goes into *error when given, for the caller's own report.
    // verbose logs the file name on standard output.
    static bool exportData(Data* data, const char* fileName, bool verbose, std::string* error = nullptr);

    // Reads a .data file into the view: lengths, description, a new sample
    // buffer (when the element count is not 0) and a new mask (when the mask
    // count is not 0), both from MallocProxy and counted under "DataIO"; the
    // caller owns them. Any failure (no file, no header, bad numbers, a body
    // or mask shorter than announced, no memory) prints one line on standard
    // error, releases what was taken and leaves the view exactly as it was.
    // Only a regular file is read (RegularFile): a pipe, socket, device or
    // directory at the name is refused without being opened. The reason, as
    // the end of a sentence about the file ("does not exist", "is not a data
    // file", "ends before the announced samples"), goes into *error when given.
    static bool importData(Data* data, const char* fileName, bool verbose, std::string* error = nullptr);

    // Reads only the header of a .data file: its four lengths L0..L3 into
    // lengths, after the checks importData makes of the header against the
    // file's size (so a file that passes holds all the samples it
    // announces); the samples are not read. Prints nothing: false with the
    // reason importData would give in *error when given.
    static bool readLengths(const char* fileName, long lengths[4], std::string* error = nullptr);

    // Headerless dump of the L0*L1*L2*L3 samples of the buffer.
    static bool exportFloat(Data* data, const char* fileName);

    // Largest prefix of a file searched for the "HEADERSTART" line, and
    // largest header after it; a file that needs more is not a .data file.
    static constexpr long kMaxHeaderSearch = 64 * 1024;
    static constexpr long kMaxHeaderBody = 64 * 1024;
};

#endif
