/*
 * Runs an external Python script over DICOM files and parses its line-based standard output into
 * one record per file, mapping each tag to its VR and value. read builds a single shell command
 * from a fixed interpreter path, TRELK_SOURCE_DIR and single-quoted paths, then runs it through
 * popen via run. It walks the output line by line: a "FILE " line selects the record, "XFER " and
 * "PN_DECODED " lines set fields, and tab-separated lines add elements. pydicomAvailable caches
 * its probe in a function-local static, so the probe runs once per process. freshDir and
 * ScratchDir give each test an empty directory tagged with the process id, which ScratchDir
 * removes unless TRELK_KEEP_SCRATCH is set.
 */
#ifndef TRELK_TESTS_INTERCHANGE_DICOMREADBACK_H
#define TRELK_TESTS_INTERCHANGE_DICOMREADBACK_H

// Reads DICOM files back with pydicom (dicom_readback.py), independent of the
// toolkit that wrote them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace readback {

struct Element
{
    std::string vr;
    std::string value;
};

struct File
{
    std::string transferSyntax;
    std::map<std::string, Element> elements; // "gggg,eeee" -> VR and value
    // Set from a "PN_DECODED " line; stays empty when the script prints none for this file.
    std::string decodedName;

    bool has(const std::string& tag) const { return elements.count(tag) != 0; }
    std::string value(const std::string& tag) const
    {
        auto it = elements.find(tag);
        // An absent tag yields the marker "<absent>" rather than an empty string, so a missing
        // element never equals an expected empty value and prints readably in a failed EXPECT_EQ.
        return it == elements.end() ? std::string("<absent>") : it->second.value;
    }
    std::string vr(const std::string& tag) const
    {
        auto it = elements.find(tag);
        return it == elements.end() ? std::string("<absent>") : it->second.vr;
    }
};

inline bool toolAvailable(const char* path)
{
    return access(path, X_OK) == 0;
}

inline bool pydicomAvailable()
{
    // The static is initialised once; && short-circuits, so the pydicom import is tried only when
    // the interpreter is executable.
    static const bool available = toolAvailable("/usr/bin/python3")
        && std::system("/usr/bin/python3 -c 'import pydicom' >/dev/null 2>&1") == 0;
    return available;
}

inline std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        // Each quote closes the quoted run, adds an escaped quote and reopens it: a'b becomes
        // 'a'\''b'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// Runs a command and returns its standard output (standard error merged when asked).
inline std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // pclose gives the wait status rather than the plain exit code; when popen fails, status is
    // left untouched and the output is empty.
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}

inline std::map<std::string, File> read(const std::vector<std::string>& paths)
{
    std::string cmd = std::string("/usr/bin/python3 ") + TRELK_SOURCE_DIR + "/tests/interchange/dicom_readback.py";
    for (const std::string& p : paths)
        cmd += " " + shellQuote(p);
    // Standard error is discarded, so only the script's standard output is parsed.
    const std::string text = run(cmd + " 2>/dev/null");
    std::map<std::string, File> files;
    File* cur = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, 5, "FILE ") == 0) {
            // operator[] creates the record on first sight, and a repeated FILE line for the same
            // path reuses it; lines before any FILE line are skipped.
            cur = &files[line.substr(5)];
        } else if (!cur) {
            continue;
        } else if (line.compare(0, 5, "XFER ") == 0) {
            cur->transferSyntax = line.substr(5);
        } else if (line.compare(0, 11, "PN_DECODED ") == 0) {
            cur->decodedName = line.substr(11);
        } else {
            const size_t t1 = line.find('\t');
            const size_t t2 = line.find('\t', t1 + 1);
            if (t1 == std::string::npos || t2 == std::string::npos) continue;
            // Splits at the first two tabs into tag, VR and value, so the value may itself contain
            // tabs; a repeated tag overwrites the earlier one.
            cur->elements[line.substr(0, t1)] = Element{line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
        }
    }
    return files;
}

inline File readOne(const std::string& path)
{
    auto files = read({path});
    // Gives an empty File when the script printed no FILE line that matches the path exactly.
    return files.count(path) ? files[path] : File();
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A fresh empty directory below the test temp dir.
inline std::string freshDir(const std::string& name)
{
    // The process id keeps parallel test processes apart, and the rm -rf clears anything left by
    // an earlier run kept with TRELK_KEEP_SCRATCH.
    const std::string dir = ::testing::TempDir() + "dicomio_" + std::to_string(getpid()) + "_" + name;
    run("rm -rf " + shellQuote(dir));
    mkdir(dir.c_str(), 0777);
    return dir;
}

// A fresh directory that is removed with everything in it at scope end.
struct ScratchDir
{
    std::string path;
    explicit ScratchDir(const std::string& name) : path(freshDir(name)) {}
    // TRELK_KEEP_SCRATCH=1 keeps the files for inspection.
    ~ScratchDir()
    {
        if (!std::getenv("TRELK_KEEP_SCRATCH"))
            run("rm -rf " + shellQuote(path));
    }
    // Copying is deleted, so no two objects ever remove the same directory.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

} // namespace readback

#endif
