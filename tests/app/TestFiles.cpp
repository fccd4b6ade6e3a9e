#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ftw.h>
#include <unistd.h>

namespace trelktest {

namespace {
int removeEntry(char const* path, struct stat const*, int, struct FTW*)
{
    return ::remove(path);
}
}  // namespace

ScratchDir::ScratchDir()
{
    char const* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/trelk-app-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        ADD_FAILURE() << "cannot create a scratch directory from " << templ;
    m_path = buf.data();
}

ScratchDir::~ScratchDir()
{
    if (!m_path.empty())
        ::nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::write(std::string const& name, std::string const& text) const
{
    std::string const p = m_path + "/" + name;
    std::ofstream f(p.c_str(), std::ios::binary | std::ios::trunc);
    f << text;
    if (!f)
        ADD_FAILURE() << "cannot write " << p;
    return p;
}

std::string readFile(std::string const& path)
{
    std::ifstream f(path.c_str(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace trelktest
