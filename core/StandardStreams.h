#ifndef TRELK_CORE_STANDARDSTREAMS_H
#define TRELK_CORE_STANDARDSTREAMS_H

// The process's standard input, output and error (descriptors 0, 1, 2).
//
// A program started with one of them closed (`>&-`, as some schedulers and
// init scripts start programs) hands that number to the next file it opens:
// the log then goes into a lock file, and a program it starts that opens a
// network connection gets the connection as its standard output and writes
// its log into the association. Opening /dev/null in the gaps first keeps
// every later descriptor above 2.
class StandardStreams {
public:
    // Opens /dev/null (read-only as input, write-only as output and error)
    // at each of descriptors 0, 1 and 2 that is closed. Call it first in
    // main, before anything opens a file. False when /dev/null could not be
    // opened for one of them (it then stays closed).
    static bool openClosedOnNull();
};

#endif
