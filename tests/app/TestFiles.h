#ifndef TRELK_TESTS_APP_TESTFILES_H
#define TRELK_TESTS_APP_TESTFILES_H

#include <string>
#include <vector>

#include <sys/types.h>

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

// The names in dir ("." and ".." left out), sorted bytewise; empty when it
// cannot be read.
std::vector<std::string> entryNames(std::string const& dir);
// Those of them that end with tail (".dcm", ".part", ...).
std::vector<std::string> namesEndingIn(std::string const& dir, std::string const& tail);

bool endsWith(std::string const& s, std::string const& tail);
// The last line of a text, without its line end.
std::string lastLine(std::string const& text);
// How often `what` occurs in text (occurrences that do not overlap).
size_t occurrences(std::string const& text, std::string const& what);
// The last line of a run cancelled by sig, line end included:
// "ERROR: cancelled by signal 15 (SIGTERM)\n" (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT).
std::string cancelLine(int sig);

// Those of them that end in ".dcm".
std::vector<std::string> dicomFiles(std::string const& dir);

// Outcome of one run of a program.
struct ProgramResult {
    int status;          // exit status; -1 when it did not exit normally
    std::string out;     // standard output
    std::string err;     // standard error
};

// The argument vector of program and args for exec: pointers into `words`
// (which receives the strings), closed by a null pointer.
std::vector<char*> argumentVector(std::string const& program, std::vector<std::string> const& args,
                                  std::vector<std::string>& words);
// fork() once the standard streams are flushed, so that the child does not
// write the parent's pending text again.
pid_t forkFlushed();

// Runs the program with the given arguments (argv[1] onwards; no shell),
// standard input empty, the output streams captured through files in dir.
ProgramResult runProgram(std::string const& program, std::vector<std::string> const& args,
                         ScratchDir const& dir);

// The same in two steps: startProgram returns the process id (-1 when it
// could not start), with SIGPIPE at its default action and the signals in
// ignoredSignals ignored in the program as nohup does, and with outputFd 0
// or above both output streams going to that descriptor instead of being
// captured (the result's texts then stay empty), and the descriptors in
// closedFds (of 0, 1, 2) closed as `>&-` does; finishProgram waits for it
// and, with limitSeconds above 0, kills it and fails the test when it has
// not ended by then.
pid_t startProgram(std::string const& program, std::vector<std::string> const& args, ScratchDir const& dir,
                   std::vector<int> const& ignoredSignals = {}, int outputFd = -1,
                   std::vector<int> const& closedFds = {});
ProgramResult finishProgram(pid_t pid, ScratchDir const& dir, int limitSeconds = 0);

// The same, the program started through the words of launcher (none: as is).
ProgramResult runProgram(std::vector<std::string> const& launcher, std::string const& program,
                         std::vector<std::string> const& args, ScratchDir const& dir);

// The words that start a program as a user without root rights: none when
// the tests do not run as root, else setpriv as nobody. False, with the
// reason in *why, when root cannot be dropped here (no setpriv) or nobody
// cannot read `reach`, a file the program must open.
bool launcherWithoutRootRights(std::vector<std::string>& launcher, std::string const& reach, ScratchDir const& dir,
                               std::string* why);

// The words that start a program, from a test running as root, as `user` in
// `group` (names or numbers; numbers need no account) with no other groups,
// through setpriv. False, with the reason in *why, when there is no setpriv
// or that user cannot read `reach`.
bool launcherAs(std::string const& user, std::string const& group, std::vector<std::string>& launcher,
                std::string const& reach, ScratchDir const& dir, std::string* why);

// The TrelkR binary of this build.
std::string trelkBinary();

}  // namespace trelktest

#endif
