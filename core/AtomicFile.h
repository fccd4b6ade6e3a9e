#ifndef TRELK_CORE_ATOMICFILE_H
#define TRELK_CORE_ATOMICFILE_H

#include <cstddef>
#include <string>

// One output file of the program, written so that nothing but the file
// itself can be harmed:
//
// - The bytes go to a new file under a unique hidden name in the target's
//   directory (".<name>.<random>.part", created exclusively with the mode
//   0666 less the umask, so it never opens an existing file or follows a
//   link). Every write is checked to its last byte, and so is the close.
// - commit() renames that file over the target name: a reader sees the old
//   file or the complete new one, never a part. A symbolic link at the name
//   is replaced by the file; the link's target is not touched.
// - What stands at the name and must not be replaced is refused by open():
//   a directory, and a regular file the user may not write ("a name the run
//   cannot write"). It stays as it was.
// - On any failure, and when the object goes without commit(), the temporary
//   file is removed; the name keeps what it held. Nothing is removed that
//   this object did not create, except partial files of earlier runs in a
//   guarded directory (below).
//
// The temporary file's name is in PartialFiles from before the file exists
// until it is renamed or removed, so a signal that ends the run removes it.
//
// Guarded directories: the directories a run holds the lock of (its
// temporary and DICOM directories) are named with guardDirectory(), a
// process-wide registry keyed by device and inode. There,
// - a pipe, socket or device at the name is refused by open() without being
//   opened ("is a pipe", "is a socket", "is a device"): never written,
//   replaced or removed;
// - partial files of earlier runs that ended without cleaning up (killed,
//   power loss) are removed: ".<name>.<6 characters of [0-9A-Za-z]>.part"
//   files, where <name> is a name this process writes there (its first 200
//   bytes, as in the temporary name). The lock proves that no other run is
//   writing them. The directory is read once when it is guarded, and the
//   files of a name are removed when open() is first called for it: which
//   names a run writes is known only as it writes them (that is decided by
//   the callers), and a DICOM directory of thousands of files is not read
//   again per file. Any other hidden file stays.
// refuseSpecialFilesBeside() adds a directory for the first rule only.
// Outside guarded directories a device or FIFO at the name (/dev/null, a
// pipe) is written in place: it is opened without following a link, never
// created, replaced or removed.
//
// Methods return false on failure and leave the reason in error() (a short
// text such as "is a directory" or the system's message); they print
// nothing, so that callers report in their own words. Not for concurrent use
// of one object; separate objects share only the registry of guarded
// directories and the table of PartialFiles, both safe to use from several
// threads at once.
class AtomicFile {
public:
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();  // discards what was not committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Checks the name and creates the temporary file (or, outside a guarded
    // directory, opens the device or pipe at the name).
    bool open();
    // Appends count bytes; false (and the file discarded) unless all were written.
    bool write(const void* bytes, size_t count);
    // Closes the file and puts it at the name; false (and the file
    // discarded) when the close or the rename fails.
    bool commit();
    // Closes and removes the temporary file; the name keeps what it held.
    void discard();

    const std::string& path() const { return m_path; }
    const std::string& error() const { return m_error; }

    // open, one write of the whole text, commit. On failure the reason is
    // put in *error when given.
    static bool writeAll(const std::string& path, const std::string& bytes, std::string* error = nullptr);

    // Removes the file an earlier run left at path, so that nothing of it can
    // pass for this run's: a regular file, or a symbolic link (the link, never
    // its target). True when nothing stands at the name afterwards. Anything
    // else (a directory, pipe, socket or device) is neither opened nor
    // removed: false with the reason ("is a directory", "is a pipe", ...) in
    // *error when given, as open() refuses such a name in a guarded directory.
    static bool removeEarlier(const std::string& path, std::string* error = nullptr);

    // Makes the directory `dir` (as the file system names it; a link to a
    // directory names its target) one of the guarded directories and notes
    // the partial files of earlier runs in it (above). Call it while the
    // directory's lock is held and before anything is written there; a
    // directory guarded already is left as it is. False, with the system's
    // reason in *error when given, when the directory cannot be examined.
    static bool guardDirectory(const std::string& dir, std::string* error = nullptr);
    // Makes the directory of the file `path` (as open() takes it) refuse a
    // pipe, socket or device at a name, as a guarded directory does, but
    // removes nothing there: for a directory the run writes into without
    // holding its lock, where a partial file may be another run's. A
    // directory guarded already is left as it is (call guardDirectory()
    // first for a directory that gets both). False, with the system's reason
    // in *error when given, when the directory cannot be examined.
    static bool refuseSpecialFilesBeside(const std::string& path, std::string* error = nullptr);

private:
    // Tests replace m_close with one that fails.
    friend class AtomicFileTest;

    bool fail(const std::string& reason);
    bool failErrno(int err);

    std::string m_path;
    std::string m_temp;     // temporary name; empty when writing in place or not open
    std::string m_error;
    int m_fd = -1;
    int m_slot = -1;        // the temporary name's entry in PartialFiles
    int (*m_close)(int);    // ::close but in tests
};

#endif
