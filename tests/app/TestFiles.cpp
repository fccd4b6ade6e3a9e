/*
 * Supplies the app tests with a private scratch directory, whole-file and directory readers, small
 * string helpers and a fork/exec runner for outside programs. ScratchDir makes its directory with
 * mkdtemp under TMPDIR (or /tmp) and removes the whole tree when destroyed. startProgram flushes
 * the parent's streams, forks and, in the child, reads standard input from /dev/null and sends
 * stdout and stderr to the files .stdout and .stderr in the scratch directory (or to one given
 * descriptor) before exec. finishProgram waits for the child, optionally under a time limit, then
 * reads both files back and deletes them. The file names are fixed, so two programs started in one
 * directory at the same time would write to the same files.
 */
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trelktest {

namespace {
// nftw callback: with FTW_DEPTH a directory's contents are visited before the directory itself, so
// remove() always finds each directory already empty. A nonzero return stops the walk.
int removeEntry(char const* path, struct stat const*, int, struct FTW*)
{
    return ::remove(path);
}
}  // namespace

ScratchDir::ScratchDir()
{
    char const* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so it needs a
    // writable, NUL-terminated copy rather than the string's own data.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/trelk-app-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // A failure is recorded in the running test, but construction still completes.
    if (::mkdtemp(buf.data()) == nullptr)
        ADD_FAILURE() << "cannot create a scratch directory from " << templ;
    m_path = buf.data();
}

ScratchDir::~ScratchDir()
{
    // FTW_PHYS stops symbolic links from being followed, so only entries inside the directory are
    // removed. 16 is the largest number of descriptors nftw keeps open at once.
    if (!m_path.empty())
        ::nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::write(std::string const& name, std::string const& text) const
{
    std::string const p = m_path + "/" + name;
    // Binary mode writes the bytes without translating line ends, and trunc replaces any earlier
    // file with the same name.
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
    // Streams the whole buffer in one step; for a file that did not open, the result is empty.
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> entryNames(std::string const& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent const* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir returns entries in no fixed order, so the names are sorted to give tests a stable
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> dicomFiles(std::string const& dir)
{
    return namesEndingIn(dir, ".dcm");
}

std::vector<std::string> namesEndingIn(std::string const& dir, std::string const& tail)
{
    std::vector<std::string> names;
    for (std::string const& n : entryNames(dir))
        if (endsWith(n, tail))
            names.push_back(n);
    return names;
}

bool endsWith(std::string const& s, std::string const& tail)
{
    // The size check runs first, so the subtraction cannot wrap when tail is longer than s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lastLine(std::string const& text)
{
    std::string t = text;
    // Trailing line feeds are dropped first, so "a\nb\n\n" gives "b" (rfind finds position 1,
    // substr(2) is "b") rather than an empty line. A carriage return before the line feed is kept.
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    size_t const nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string cancelLine(int sig)
{
    // Any other signal is named "?", so cancelLine(9) gives "ERROR: cancelled by signal 9 (?)\n".
    char const* const name = sig == SIGINT    ? "SIGINT"
                             : sig == SIGTERM ? "SIGTERM"
                             : sig == SIGHUP  ? "SIGHUP"
                             : sig == SIGQUIT ? "SIGQUIT"
                                              : "?";
    return "ERROR: cancelled by signal " + std::to_string(sig) + " (" + name + ")\n";
}

size_t occurrences(std::string const& text, std::string const& what)
{
    size_t n = 0;
    // Each search resumes after the end of the previous match, so matches never overlap: "aaaa"
    // holds "aa" twice, not three times.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

namespace {
std::string outPathIn(ScratchDir const& dir)
{
    return dir.path() + "/.stdout";
}
std::string errPathIn(ScratchDir const& dir)
{
    return dir.path() + "/.stderr";
}
}  // namespace

std::vector<char*> argumentVector(std::string const& program, std::vector<std::string> const& args,
                                  std::vector<std::string>& words)
{
    // words owns the strings and argv points into their buffers. words must therefore outlive argv
    // and stay unchanged until exec. &w[0] gives the non-const char* that execv's prototype takes.
    words.assign(1, program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

pid_t forkFlushed()
{
    std::cout.flush();
    std::cerr.flush();
    return ::fork();
}

pid_t startProgram(std::string const& program, std::vector<std::string> const& args, ScratchDir const& dir,
                   std::vector<int> const& ignoredSignals, int outputFd, std::vector<int> const& closedFds)
{
    std::string const outPath = outPathIn(dir);
    std::string const errPath = errPathIn(dir);
    std::vector<std::string> words;
    std::vector<char*> argv = argumentVector(program, args, words);
    pid_t const pid = forkFlushed();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
        // Runs only in the child. Any failure to open or redirect ends the child with _exit(127),
        // which skips the parent's exit handlers and stdio buffers; finishProgram then reports
        // status 127.
        int const in = ::open("/dev/null", O_RDONLY);
        // With outputFd set, both streams share that descriptor and no capture files are created,
        // so finishProgram reads two missing files as empty.
        int const out = outputFd >= 0 ? outputFd : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const err = outputFd >= 0 ? outputFd : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        // A broken pipe at its default action, as a shell starts a program,
        // whatever the test runner has; an ignored signal stays ignored
        // across exec, as nohup relies on.
        ::signal(SIGPIPE, SIG_DFL);
        // These dispositions are set after the redirection and before exec, and SIG_IGN stays in
        // force across exec.
        for (int sig : ignoredSignals)
            ::signal(sig, SIG_IGN);
        // The descriptors are closed after dup2, so closing 1 or 2 here leaves that stream closed
        // in the program.
        for (int fd : closedFds)
            ::close(fd);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

ProgramResult finishProgram(pid_t pid, ScratchDir const& dir, int limitSeconds)
{
    ProgramResult r;
    // The status stays -1 after a failed start, a kill, death by a signal or a failed wait.
    r.status = -1;
    if (pid <= 0)
        return r;
    int wstatus = 0;
    pid_t ended = 0;
    if (limitSeconds <= 0) {
        ended = ::waitpid(pid, &wstatus, 0);
    } else {
        // Polled, so that a program that hangs is ended instead of the suite.
        for (long waited = 0; (ended = ::waitpid(pid, &wstatus, WNOHANG)) == 0; waited += 10) {
            // waited counts milliseconds in 10 ms steps to match the usleep below, so a 5 s limit
            // allows about 500 polls. Time spent inside waitpid is not counted, so the real wait
            // can be a little longer.
            if (waited >= 1000L * limitSeconds) {
                ::kill(pid, SIGKILL);
                ended = ::waitpid(pid, &wstatus, 0);
                ADD_FAILURE() << "the program did not end within " << limitSeconds << " s and was killed";
                // The child was reaped, but ended is set to -1 so that a killed program always
                // reports status -1.
                wstatus = 0;
                ended = -1;
                break;
            }
            ::usleep(10000);
        }
    }
    if (ended == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    // The captured files are read even after a kill, so a test can still see what a hung program
    // printed.
    r.out = readFile(outPathIn(dir));
    r.err = readFile(errPathIn(dir));
    ::remove(outPathIn(dir).c_str());
    ::remove(errPathIn(dir).c_str());
    return r;
}

ProgramResult runProgram(std::string const& program, std::vector<std::string> const& args, ScratchDir const& dir)
{
    return finishProgram(startProgram(program, args, dir), dir);
}

std::string trelkBinary()
{
    // TRELK_BINARY_DIR is a macro that must be defined when this file is compiled.
    return std::string(TRELK_BINARY_DIR) + "/TrelkR";
}

ProgramResult runProgram(std::vector<std::string> const& launcher, std::string const& program,
                         std::vector<std::string> const& args, ScratchDir const& dir)
{
    if (launcher.empty())
        return runProgram(program, args, dir);
    // The launcher's first word becomes the program, followed by its other words, then program,
    // then args. For example, {"/usr/bin/setpriv","--reuid=nobody"} with "/x/TrelkR" and {"a"}
    // runs setpriv with --reuid=nobody /x/TrelkR a.
    std::vector<std::string> words(launcher.begin() + 1, launcher.end());
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return runProgram(launcher.front(), words, dir);
}

bool launcherWithoutRootRights(std::vector<std::string>& launcher, std::string const& reach, ScratchDir const& dir,
                               std::string* why)
{
    launcher.clear();
    // When the tests do not run as root, this returns true with an empty launcher and the program
    // runs unchanged. As root, it tries to drop to nobody and nogroup.
    return ::geteuid() != 0 || launcherAs("nobody", "nogroup", launcher, reach, dir, why);
}

bool launcherAs(std::string const& user, std::string const& group, std::vector<std::string>& launcher,
                std::string const& reach, ScratchDir const& dir, std::string* why)
{
    launcher.clear();
    char const* const setpriv = "/usr/bin/setpriv";
    if (::access(setpriv, X_OK) != 0) {
        *why = "running as root without setpriv: cannot run the program as another user";
        return false;
    }
    // --clear-groups drops the supplementary groups, so only the given group grants access.
    std::vector<std::string> const words = {"--reuid=" + user, "--regid=" + group, "--clear-groups"};
    std::vector<std::string> probe = words;
    // The probe runs /usr/bin/test -r under the same identity. A nonzero status means either that
    // the file is unreadable or that setpriv itself refused, for example for an unknown user name.
    probe.insert(probe.end(), {"/usr/bin/test", "-r", reach});
    if (runProgram(setpriv, probe, dir).status != 0) {
        *why = user + " cannot read " + reach;
        return false;
    }
    // The launcher is filled only on success, so a false return always leaves it empty.
    launcher.push_back(setpriv);
    launcher.insert(launcher.end(), words.begin(), words.end());
    return true;
}

}  // namespace trelktest
