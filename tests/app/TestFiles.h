#ifndef TRELK_TESTS_APP_TESTFILES_H
#define TRELK_TESTS_APP_TESTFILES_H

#include <string>

namespace trelktest {

// A private directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    std::string const& path() const { return m_path; }
    // Writes text (bytes as given) to a file in the directory; returns its path.
    std::string write(std::string const& name, std::string const& text) const;

private:
    ScratchDir(ScratchDir const&);
    ScratchDir& operator=(ScratchDir const&);
    std::string m_path;
};

// Whole file as bytes; empty when it cannot be read.
std::string readFile(std::string const& path);

}  // namespace trelktest

#endif
