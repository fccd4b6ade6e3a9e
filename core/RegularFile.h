#ifndef TRELK_CORE_REGULARFILE_H
#define TRELK_CORE_REGULARFILE_H

#include <string>

// A file the program reads because a user or an earlier run named it (array
// files, the gating file, a DICOM file to send): only a regular file is read.
// A pipe would hold the reader in open() until some writer comes, and then
// feed it whatever that writer sends; a device may act on being opened, or
// never end. Such a name is refused without being opened. A symbolic link is
// followed: what counts is the file it leads to.
class RegularFile {
public:
    enum State {
        READABLE,     // a regular file the process may read
        MISSING,      // nothing at the name (or a link that leads nowhere)
        NOT_REGULAR,  // a directory, pipe, socket or device
        UNREADABLE    // a regular file the process may not read, or a name it may not look up
    };

    // What stands at path, found without opening it.
    static State state(const std::string& path);
    // The state as the end of a sentence about the file: "does not exist",
    // "is not a regular file", "cannot be read"; empty for READABLE.
    static const char* reason(State state);

    // Opens the file for reading when state() finds it READABLE and it is
    // still a regular file once open (the name may change in between: the
    // open does not wait for a pipe's writer, and what it opened is checked
    // again). Returns the descriptor (close-on-exec), or -1 with the state
    // that refused it in *refused when given.
    static int open(const std::string& path, State* refused = nullptr);
};

#endif
