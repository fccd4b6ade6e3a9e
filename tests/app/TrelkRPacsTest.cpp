// The PACS transfer: the argument vectors handed to a fake storescu first on
// PATH, refused node values, batching beyond the argument limit, and a real
// storescu delivering to a real storescp on the loopback interface.

#include "app/PacsTransfer.h"
#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "TestFiles.h"
#include "TrelkRGatingTestUtil.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "reference/ProcessState.h"
#include "interchange/DicomIO.h"
#include "interchange/DicomFileHead.h"
#include "reference/TestTools.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

using trelktest::ScratchDir;

typedef std::vector<std::string> Args;

bool onPath(std::string const& program)
{
    char const* path = std::getenv("PATH");
    std::string const all = path ? path : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t const end = std::min(all.find(':', start), all.size());
        std::string const d = all.substr(start, end - start);
        if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A directory of the smallest files the transfer sends: a data set with a
// SOP class and instance.
std::vector<std::string> touch(std::string const& dir, std::vector<std::string> const& names)
{
    std::vector<std::string> paths;
    for (std::string const& n : names) {
        paths.push_back(dir + "/" + n);
        DcmFileFormat file;
        char uid[100];
        file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
        file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
        if (file.saveFile(paths.back().c_str(), EXS_LittleEndianExplicit).bad())
            ADD_FAILURE() << "cannot create " << paths.back();
    }
    return paths;
}

TrelkConfig::PacsEntry node(char const* aet, char const* aec, char const* host, char const* port)
{
    TrelkConfig::PacsEntry e;
    e.isEnabled = true;
    e.AET = QString::fromLatin1(aet);
    e.AEC = QString::fromLatin1(aec);
    e.host = QString::fromLatin1(host);
    e.port = QString::fromLatin1(port);
    return e;
}

Args options(char const* aet, char const* aec, char const* host, char const* port)
{
    return {"-v", "--timeout", "20", "-aet", aet, "-aec", aec, host, port};
}

Args concat(Args a, Args const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The process's working directory for the object's lifetime.
class WorkingDirectory {
public:
    explicit WorkingDirectory(std::string const& dir)
    {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) != nullptr)
            m_old = buffer;
        if (m_old.empty() || ::chdir(dir.c_str()) != 0)
            ADD_FAILURE() << "cannot change into " << dir;
    }
    ~WorkingDirectory()
    {
        if (!m_old.empty() && ::chdir(m_old.c_str()) != 0)
            ADD_FAILURE() << "cannot change back into " << m_old;
    }

private:
    std::string m_old;
};

// A fake storescu first on PATH: it records its arguments (each ended by a
// NUL, every call opened by "CALL") and exits with FAKE_STORESCU_STATUS, or
// with 1 when an argument ends in FAKE_STORESCU_REFUSE (a file the peer
// refuses).
class TrelkRPacsTest : public ::testing::Test {
protected:
    TrelkRPacsTest()
    {
        char const* p = std::getenv("PATH");
        oldPath = p ? p : "";
        log = bin.path() + "/calls.log";
        std::string const script = bin.write("storescu",
                                             "#!/bin/sh\n"
                                             "{ printf 'CALL\\0'; printf '%s\\0' \"$@\"; } >> \"$FAKE_STORESCU_LOG\"\n"
                                             "if [ -n \"$FAKE_STORESCU_REFUSE\" ]; then\n"
                                             "  for a in \"$@\"; do\n"
                                             "    case \"$a\" in *\"$FAKE_STORESCU_REFUSE\") exit 1;; esac\n"
                                             "  done\n"
                                             "fi\n"
                                             "exit \"${FAKE_STORESCU_STATUS:-0}\"\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
        ::setenv("FAKE_STORESCU_LOG", log.c_str(), 1);
        ::unsetenv("FAKE_STORESCU_STATUS");
        ::unsetenv("FAKE_STORESCU_REFUSE");

        cfg.Input.SourceType = TrelkConfig::TRELK_SRC_JOB;
        cfg.System.AutoMaxThreads = false;
        cfg.System.MaxThreads = 1;
        for (int i = 0; i < TrelkConfig::PACS_COUNT; ++i)
            cfg.Pacs[i].isEnabled = false;
        renewDriver();
    }
    ~TrelkRPacsTest() override
    {
        ::setenv("PATH", oldPath.c_str(), 1);
        ::unsetenv("FAKE_STORESCU_LOG");
        ::unsetenv("FAKE_STORESCU_STATUS");
        ::unsetenv("FAKE_STORESCU_REFUSE");
    }

    // A new driver on the same settings (no failure recorded yet); the fake's
    // record is emptied.
    void renewDriver()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        driver.reset(new TrelkR());
        driver->configure(&cfg, "", nullptr);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        ::unlink(log.c_str());
    }

    bool send(std::string const& dir, std::vector<std::string> const* written = nullptr)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        bool const ok = driver->sendToPacs(dir.c_str(), written);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    // The argument vectors of every call of the fake, in order.
    std::vector<Args> calls() const
    {
        std::string const text = trelktest::readFile(log);
        std::vector<Args> result;
        size_t start = 0;
        while (start < text.size()) {
            size_t const end = text.find('\0', start);
            std::string const arg = text.substr(start, end - start);
            if (arg == "CALL")
                result.emplace_back();
            else if (!result.empty())
                result.back().push_back(arg);
            start = end + 1;
        }
        return result;
    }

    ScratchDir bin;
    ScratchDir dcm;
    std::string oldPath;
    std::string log;
    TrelkConfig cfg;
    std::unique_ptr<TrelkR> driver;
    std::string out, err;
};

TEST_F(TrelkRPacsTest, NoNodeEnabledStartsNothing)
{
    touch(dcm.path(), {"reco.000.000.dcm"});
    EXPECT_TRUE(send(dcm.path()));
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
}

TEST_F(TrelkRPacsTest, EachEnabledNodeGetsEveryFileAsOneArgument)
{
    // A directory whose name a shell would expand, split and execute.
    std::string const dir = dcm.path() + "/dcm dir $(touch pwned); `id` 'q' * & |";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    touch(dir, {"reco.001.000.dcm", "reco.000.000.dcm", "reco.000.001.dcm", ".hidden.dcm", "notes.txt",
                "upper.DCM"});
    ASSERT_EQ(0, ::mkdir((dir + "/sub.dcm").c_str(), 0700));  // a directory, not a file
    cfg.Pacs[0] = node("VUX_TRELK", "KOVMED_SCP1", "127.0.0.1", "104");
    cfg.Pacs[2] = node("OWN_AE_16_CHARS_", "CALLED", "pacs host", "65535");  // blank in the host
    cfg.Pacs[2].isEnabled = true;

    ASSERT_TRUE(send(dir)) << err;
    Args const files = {dir + "/reco.000.000.dcm", dir + "/reco.000.001.dcm", dir + "/reco.001.000.dcm"};
    std::vector<Args> const expected = {concat(options("VUX_TRELK", "KOVMED_SCP1", "127.0.0.1", "104"), files),
                                        concat(options("OWN_AE_16_CHARS_", "CALLED", "pacs host", "65535"), files)};
    EXPECT_EQ(expected, calls());
    EXPECT_EQ("Trying to send to PACS; using command:\n"
              "storescu -v --timeout 20 -aet VUX_TRELK -aec KOVMED_SCP1 127.0.0.1 104 " + dir + "/*.dcm\n"
              "Trying to send to PACS; using command:\n"
              "storescu -v --timeout 20 -aet OWN_AE_16_CHARS_ -aec CALLED pacs host 65535 " + dir + "/*.dcm\n",
              out);
    EXPECT_EQ("", err);
    EXPECT_NE(0, ::access((dcm.path() + "/pwned").c_str(), F_OK));
    EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
}

TEST_F(TrelkRPacsTest, InvalidNodeValuesAreRefusedAndFailTheRun)
{
    touch(dcm.path(), {"a.dcm"});
    struct Case {
        TrelkConfig::PacsEntry entry;
        char const* reason;
    };
    Case const cases[] = {
        {node("-aet", "B", "h", "104"), "AET \"-aet\" starts with \"-\""},
        {node("A", "--exec", "h", "104"), "AEC \"--exec\" starts with \"-\""},
        {node("A", "B", "--help", "104"), "host \"--help\" starts with \"-\""},
        {node("A", "B", "+help", "104"), "host \"+help\" starts with \"+\""},
        {node("A", "B\n-xy", "h", "104"), "AEC holds a control character"},
        {node("A", "B", "h\t1", "104"), "host holds a control character"},
        {node("SEVENTEEN_CHARS_X", "B", "h", "104"), "AET \"SEVENTEEN_CHARS_X\" is longer than 16 characters"},
        {node("", "B", "h", "104"), "AET is empty"},
        {node("A", "B", "", "104"), "host is empty"},
        {node("A", "B", "h", "0"), "port \"0\" is not a number in 1 ... 65535"},
        {node("A", "B", "h", "65536"), "port \"65536\""},
        {node("A", "B", "h", "-104"), "port \"-104\""},
        {node("A", "B", "h", "10 4"), "port \"10 4\""},
        {node("A", "B", "h", ""), "port \"\""},
    };
    for (Case const& c : cases) {
        renewDriver();
        cfg.Pacs[1] = c.entry;
        EXPECT_FALSE(send(dcm.path())) << c.reason;
        EXPECT_NE(std::string::npos, err.find("TrelkR::sendToPacs: Pacs2: " + std::string(c.reason))) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        EXPECT_EQ("", out);
        EXPECT_TRUE(calls().empty()) << c.reason;
        EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus()) << c.reason;
    }
    // A refused node does not keep the others from their transfer.
    renewDriver();
    cfg.Pacs[0] = node("A", "B", "h", "1");
    EXPECT_FALSE(send(dcm.path()));
    EXPECT_EQ(1u, calls().size());
    EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());
}

TEST_F(TrelkRPacsTest, FailedTransferIsReportedAndFailsTheRun)
{
    touch(dcm.path(), {"a.dcm"});
    cfg.Pacs[0] = node("A", "B", "node-one", "104");
    cfg.Pacs[2] = node("A", "C", "node-three", "11112");
    ::setenv("FAKE_STORESCU_STATUS", "1", 1);
    EXPECT_FALSE(send(dcm.path()));
    EXPECT_EQ(2u, calls().size());  // the second node is still tried
    EXPECT_EQ("TrelkR::sendToPacs: Pacs1 (node-one:104): storescu exited with status 1; the images were not "
              "delivered\n"
              "TrelkR::sendToPacs: Pacs3 (node-three:11112): storescu exited with status 1; the images were not "
              "delivered\n",
              err);
    EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());
    EXPECT_NE(std::string::npos, driver->failureSummary().toStdString().find("PACS transfer to Pacs1 failed"));

    // No storescu at all.
    renewDriver();
    ::setenv("PATH", bin.path().c_str(), 1);
    ::unlink((bin.path() + "/storescu").c_str());
    EXPECT_FALSE(send(dcm.path()));
    EXPECT_NE(std::string::npos, err.find("Pacs1 (node-one:104): storescu could not be started")) << err;
    EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());

    // An unreadable directory.
    renewDriver();
    EXPECT_FALSE(send(dcm.path() + "/missing"));
    EXPECT_NE(std::string::npos, err.find("cannot read the DICOM directory")) << err;
    EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());
}

TEST_F(TrelkRPacsTest, FilesThisRunDidNotWriteAreCountedInOneWarning)
{
    std::vector<std::string> const paths = touch(dcm.path(), {"old.dcm", "reco.000.000.dcm", "reco.001.000.dcm", "z.dcm"});
    cfg.Pacs[0] = node("A", "B", "h", "104");
    std::vector<std::string> const written = {paths[1], dcm.path() + "/./reco.001.000.dcm"};
    ASSERT_TRUE(send(dcm.path(), &written));
    EXPECT_EQ("Warning: 2 .dcm files in " + dcm.path() +
                  " were not written by this run; sent to PACS as well\n",
              err);
    EXPECT_EQ(std::vector<Args>({concat(options("A", "B", "h", "104"), {paths[1], paths[2]}),
                                 concat(options("A", "B", "h", "104"), {paths[0], paths[3]})}),
              calls());

    std::vector<std::string> const all = paths;
    ::unlink(log.c_str());
    ASSERT_TRUE(send(dcm.path(), &all));
    EXPECT_EQ("", err);

    // An empty directory: nothing to start.
    ScratchDir empty;
    ::unlink(log.c_str());
    EXPECT_TRUE(send(empty.path()));
    EXPECT_TRUE(calls().empty());
    EXPECT_NE(std::string::npos, err.find("no .dcm file")) << err;
}

// Per node the run's own files go in a sender of their own, the foreign
// ones in a second sender after it: a foreign file the peer refuses costs
// one warning naming the node and the foreign files, while a refused file of
// the run still fails it.
TEST_F(TrelkRPacsTest, ForeignFilesFollowInASecondCallWhoseFailureIsAWarning)
{
    std::vector<std::string> const paths =
        touch(dcm.path(), {"aaa.dcm", "reco.000.000.dcm", "reco.001.000.dcm", "zzz.dcm"});
    Args const own = {paths[1], paths[2]};
    Args const foreign = {paths[0], paths[3]};
    cfg.Pacs[0] = node("A", "B", "one", "104");
    cfg.Pacs[2] = node("A", "C", "three", "11112");
    std::string const countWarning =
        "Warning: 2 .dcm files in " + dcm.path() + " were not written by this run; sent to PACS as well\n";
    std::string const echo = "Trying to send to PACS; using command:\n"
                             "storescu -v --timeout 20 -aet A -aec B one 104 " + dcm.path() + "/*.dcm\n";
    std::string const echo3 = "Trying to send to PACS; using command:\n"
                              "storescu -v --timeout 20 -aet A -aec C three 11112 " + dcm.path() + "/*.dcm\n";
    struct Row {
        char const* refuse;  // the file name the peer refuses
        std::string err;
        bool ok;
    };
    Row const rows[] = {
        {"/aaa.dcm",
         countWarning +
             "Warning: Pacs1 (one:104): storescu exited with status 1 on the 2 .dcm files this run did not write, "
             "which may not have been delivered: aaa.dcm, zzz.dcm\n"
             "Warning: Pacs3 (three:11112): storescu exited with status 1 on the 2 .dcm files this run did not "
             "write, which may not have been delivered: aaa.dcm, zzz.dcm\n",
         true},
        {"/reco.001.000.dcm",
         countWarning +
             "TrelkR::sendToPacs: Pacs1 (one:104): storescu exited with status 1; the images were not delivered\n"
             "TrelkR::sendToPacs: Pacs3 (three:11112): storescu exited with status 1; the images were not "
             "delivered\n",
         false},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.refuse);
        renewDriver();
        ::setenv("FAKE_STORESCU_REFUSE", row.refuse, 1);
        EXPECT_EQ(row.ok, send(dcm.path(), &own));
        Args const o1 = options("A", "B", "one", "104");
        Args const o3 = options("A", "C", "three", "11112");
        EXPECT_EQ(std::vector<Args>({concat(o1, own), concat(o1, foreign), concat(o3, own), concat(o3, foreign)}),
                  calls());
        EXPECT_EQ(echo + echo + echo3 + echo3, out);
        EXPECT_EQ(row.err, err);
        EXPECT_EQ(row.ok ? TrelkR::RUN_OK : TrelkR::RUN_FAILED, driver->exitStatus());
    }

    // Only foreign files to send, and no sender at all: still one warning
    // per node, and the run's result stands.
    renewDriver();
    ::setenv("PATH", bin.path().c_str(), 1);
    ::unlink((bin.path() + "/storescu").c_str());
    cfg.Pacs[2].isEnabled = false;
    std::vector<std::string> const none;
    EXPECT_TRUE(send(dcm.path(), &none));
    EXPECT_EQ(echo, out);
    EXPECT_EQ(0u, err.find("Warning: 4 .dcm files in ")) << err;
    EXPECT_NE(std::string::npos, err.find("\nWarning: Pacs1 (one:104): storescu could not be started: ")) << err;
    EXPECT_NE(std::string::npos, err.find("may not have been delivered: aaa.dcm, reco.000.000.dcm, "
                                          "reco.001.000.dcm, zzz.dcm\n"))
        << err;
    EXPECT_EQ(2, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
}

// A relative DICOM directory is passed with "./" in front, so that a name
// starting with "-" or "+" cannot be read as an option of the sender; AE
// titles starting with "+" are values of their option and pass.
TEST_F(TrelkRPacsTest, RelativeDirectoriesCannotPassForOptions)
{
    cfg.Pacs[0] = node("+AET", "+AEC", "h", "104");
    WorkingDirectory const cwd(dcm.path());
    for (char const* dir : {"-dcm", "+dcm", "--help", "dcm", "sub/-dcm"}) {
        SCOPED_TRACE(dir);
        renewDriver();
        ASSERT_TRUE(QDir().mkpath(QString::fromLatin1(dir)));
        touch(dir, {"reco.000.000.dcm", "reco.001.000.dcm"});
        ASSERT_TRUE(send(dir)) << err;
        std::string const prefix = std::string("./") + dir;
        EXPECT_EQ(std::vector<Args>({concat(options("+AET", "+AEC", "h", "104"),
                                            {prefix + "/reco.000.000.dcm", prefix + "/reco.001.000.dcm"})}),
                  calls());
        EXPECT_NE(std::string::npos, out.find(std::string(" h 104 ") + dir + "/*.dcm\n")) << out;
        EXPECT_EQ("", err);
    }
}

// Files the run did not write that do not read as DICOM (with a SOP class
// and instance) are left out after one warning naming them; the run's own
// files always go, and foreign DICOM files are counted as before.
TEST_F(TrelkRPacsTest, FilesThatDoNotReadAsDicomAreLeftOutWithOneWarning)
{
    cfg.Pacs[0] = node("A", "B", "h", "104");
    std::vector<std::string> const ours = touch(dcm.path(), {"reco.000.000.dcm", "reco.001.000.dcm"});
    std::string const foreignDicom = touch(dcm.path(), {"old.dcm"})[0];
    dcm.write("notes.dcm", "my notes\n");
    dcm.write("empty.dcm", "");
    DcmFileFormat noInstance;
    noInstance.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
    ASSERT_TRUE(noInstance.saveFile((dcm.path() + "/no-instance.dcm").c_str(), EXS_LittleEndianExplicit).good());
    // One of the run's own files damaged after writing: still sent (and the
    // sender then reports it), never left out quietly.
    std::string const damaged = dcm.write("reco.002.000.dcm", "damaged");
    std::vector<std::string> const written = {ours[0], ours[1], damaged};

    ASSERT_TRUE(send(dcm.path(), &written)) << err;
    EXPECT_EQ(std::vector<Args>({concat(options("A", "B", "h", "104"), {ours[0], ours[1], damaged}),
                                 concat(options("A", "B", "h", "104"), {foreignDicom})}),
              calls());
    EXPECT_EQ("Warning: 3 .dcm files in " + dcm.path() +
                  " do not read as DICOM and are left out of the PACS transfer: empty.dcm, no-instance.dcm, "
                  "notes.dcm\n"
                  "Warning: 1 .dcm file in " + dcm.path() + " was not written by this run; sent to PACS as well\n",
              err);
    EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());

    // Without the run's list every file is checked; nothing left to send
    // starts no sender.
    ScratchDir other;
    other.write("notes.dcm", "my notes\n");
    renewDriver();
    EXPECT_TRUE(send(other.path()));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ("Warning: 1 .dcm file in " + other.path() +
                  " does not read as DICOM and is left out of the PACS transfer: notes.dcm\n"
                  "Warning: no DICOM file to send in " + other.path() + "; nothing sent to PACS\n",
              err);
    EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
}

// A copy that crashed, left in the DICOM directory: zeros where the file
// should be, or zeros after a DICOM file's preamble and "DICM". The DICOM
// toolkit's parser reports every empty element it finds; none of that may
// reach the log, only the one warning naming the files left out. A data set
// without the preamble and "DICM" is not a DICOM file and is left out too.
TEST_F(TrelkRPacsTest, JunkFilesCostOneWarningLine)
{
    cfg.Pacs[0] = node("A", "B", "h", "104");
    std::vector<std::string> const ours = touch(dcm.path(), {"reco.000.000.dcm"});
    dcm.write("old.dcm", std::string(std::size_t(2) << 20, '\0'));
    dcm.write("old-header.dcm", std::string(128, '\0') + "DICM" + std::string(std::size_t(1) << 20, '\0'));
    DcmFileFormat bare;
    char uid[100];
    bare.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
    bare.getDataset()->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ASSERT_TRUE(bare.saveFile((dcm.path() + "/bare.dcm").c_str(), EXS_LittleEndianImplicit, EET_UndefinedLength,
                              EGL_recalcGL, EPD_noChange, 0, 0, EWM_dataset)
                    .good());

    // With the run's list and without it (every file checked).
    for (bool const withList : {true, false}) {
        SCOPED_TRACE(withList ? "with the run's list" : "without a list");
        renewDriver();
        EXPECT_TRUE(send(dcm.path(), withList ? &ours : nullptr));
        size_t const lines = static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
        EXPECT_EQ("Warning: 3 .dcm files in " + dcm.path() +
                      " do not read as DICOM and are left out of the PACS transfer: bare.dcm, old-header.dcm, "
                      "old.dcm\n",
                  lines > 10 ? err.substr(0, 1000) + "... " + std::to_string(lines) + " lines" : err);
        EXPECT_EQ(std::vector<Args>({concat(options("A", "B", "h", "104"), ours)}), calls());
        EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
    }
}

namespace {

// Bytes this process has read so far by read() and its kind (the kernel's
// count, children the process has waited for included); -1 when the system
// does not give it.
int64_t bytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// Ends the test process with SIGALRM should the transfer read on for
// minutes, instead of holding the suite.
struct TimeLimit {
    explicit TimeLimit(unsigned seconds) { ::alarm(seconds); }
    ~TimeLimit() { ::alarm(0); }
};

}  // namespace

// Files others left beside the run's own image, two of them of 2 GB
// (sparse): a foreign image, a copy that names its UIDs and then broke off
// into zeros, a bare data set and a file of zeros. Each is decided from its
// head alone: the foreign image and the broken copy follow the run's image in
// the second call (the UIDs decide; the sender reports what it cannot send),
// the other two are left out after one warning, and the whole transfer reads
// a few hundred KiB where the files hold gigabytes.
TEST_F(TrelkRPacsTest, ForeignFilesAreDecidedFromTheirHeadAlone)
{
    if (bytesReadSoFar() < 0)
        GTEST_SKIP() << "/proc/self/io is needed to count the bytes the transfer reads";
    TimeLimit const limit(120);
    off_t const kHuge = off_t(2) << 30;
    cfg.Pacs[0] = node("A", "B", "h", "104");
    auto const brokenCopy = [](std::string const& path) { ASSERT_EQ(0, ::truncate(path.c_str(), kHuge)); };
    auto const dataSetOnly = [](std::string const& path) {
        DcmFileFormat bare;
        char uid[100];
        bare.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
        bare.getDataset()->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
        ASSERT_TRUE(bare.saveFile(path.c_str(), EXS_LittleEndianExplicit, EET_UndefinedLength, EGL_recalcGL,
                                  EPD_noChange, 0, 0, EWM_dataset)
                        .good());
    };
    auto const zeros = [](std::string const& path) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
        ASSERT_EQ(0, ::truncate(path.c_str(), kHuge));
    };
    enum Role { OWN, SENT, LEFT_OUT };
    struct Row {
        char const* name;
        Role role;
        std::function<void(std::string const&)> afterTouch;  // what becomes of the DICOM file written
    };
    Row const rows[] = {
        {"reco.000.000.dcm", OWN, nullptr},
        {"foreign.dcm", SENT, nullptr},
        {"broken-copy.dcm", SENT, brokenCopy},
        {"bare.dcm", LEFT_OUT, dataSetOnly},
        {"zeros.dcm", LEFT_OUT, zeros},
    };
    std::vector<std::string> written;
    Args own, sent;
    for (Row const& row : rows) {
        std::string const path = touch(dcm.path(), {row.name})[0];
        if (row.afterTouch)
            row.afterTouch(path);
        if (row.role == OWN) {
            written.push_back(path);
            own.push_back(path);
        } else if (row.role == SENT) {
            sent.push_back(path);
        }
    }
    std::sort(sent.begin(), sent.end());

    int64_t const before = bytesReadSoFar();
    EXPECT_TRUE(send(dcm.path(), &written));
    int64_t const read = bytesReadSoFar() - before;
    EXPECT_EQ(std::vector<Args>({concat(options("A", "B", "h", "104"), own), concat(options("A", "B", "h", "104"), sent)}),
              calls());
    EXPECT_EQ("Warning: 2 .dcm files in " + dcm.path() +
                  " do not read as DICOM and are left out of the PACS transfer: bare.dcm, zeros.dcm\n"
                  "Warning: 2 .dcm files in " + dcm.path() + " were not written by this run; sent to PACS as well\n",
              err);
    EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
    // At most the bounded head of each of the five files, and what starting
    // the sender reads.
    EXPECT_LE(read, 5 * DicomFileHead::kMaxBytes + (int64_t(64) << 10)) << "bytes read by the transfer";
}

TEST_F(TrelkRPacsTest, FilesBeyondTheArgumentLimitAreSplitOverCallsWithTheSameOptions)
{
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "reco.%03d.000.dcm", i);
        names.push_back(name);
    }
    std::vector<std::string> const files = touch(dcm.path(), names);
    TrelkConfig::PacsEntry const n = node("A", "B", "h", "104");
    Args const opts = PacsTransfer::options(n);
    size_t fixed = PacsTransfer::argumentBytes("storescu") + sizeof(char*);
    for (std::string const& o : opts)
        fixed += PacsTransfer::argumentBytes(o);
    size_t const perFile = PacsTransfer::argumentBytes(files[0]);
    // Room for 7 files per call: 40 files need 6 calls.
    PacsTransfer const transfer(fixed + 7 * perFile + perFile / 2);

    std::vector<Args> const groups = transfer.batches(opts, files);
    ASSERT_EQ(6u, groups.size());
    Args joined;
    for (Args const& g : groups) {
        EXPECT_LE(g.size(), 7u);
        joined.insert(joined.end(), g.begin(), g.end());
    }
    EXPECT_EQ(files, joined);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(transfer.send(QString::fromLatin1("Pacs1"), n, files));
    ::testing::internal::GetCapturedStderr();
    std::vector<Args> const made = calls();
    ASSERT_EQ(6u, made.size());
    for (size_t g = 0; g < made.size(); ++g)
        EXPECT_EQ(concat(opts, groups[g]), made[g]);

    // A call that fails does not keep the later ones from being made, and
    // its failure names the call and its files.
    struct Refusal {
        size_t file;  // the file the peer refuses
        char const* err;
    } const refusals[] = {
        {0, "TrelkR::sendToPacs: Pacs1 (h:104): storescu exited with status 1 (call 1 of 6, 7 files); the images "
            "were not delivered\n"},
        {39, "TrelkR::sendToPacs: Pacs1 (h:104): storescu exited with status 1 (call 6 of 6, 5 files); the images "
             "were not delivered\n"},
    };
    for (Refusal const& r : refusals) {
        SCOPED_TRACE(files[r.file]);
        ::unlink(log.c_str());
        ::setenv("FAKE_STORESCU_REFUSE", files[r.file].c_str(), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(transfer.send(QString::fromLatin1("Pacs1"), n, files));
        EXPECT_EQ(r.err, ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(made, calls());
    }
    ::unsetenv("FAKE_STORESCU_REFUSE");

    // Without a limit in the way everything goes in one call; a single file
    // larger than the room still gets its own call.
    EXPECT_EQ(1u, PacsTransfer().batches(opts, files).size());
    EXPECT_EQ(40u, PacsTransfer(1).batches(opts, files).size());
    long const argMax = ::sysconf(_SC_ARG_MAX);
    EXPECT_GT(PacsTransfer::systemArgumentSpace(), 0u);
    EXPECT_LT(static_cast<long>(PacsTransfer::systemArgumentSpace()), argMax);
}

// Waits until path exists; false when it has not come within `seconds` or,
// with a process id given, when that child of the test ended first (it is
// left unreaped).
bool waitForFile(std::string const& path, int seconds, pid_t child = -1)
{
    for (long waited = 0; waited < 1000L * seconds; waited += 10) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        siginfo_t info = {};
        if (child > 0 && ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A small raw file and settings in work: the arguments of a whole run that
// writes kFrames x kSlices DICOM files into work/dicom and hands them to
// storescu (Pacs1) at host:port.
const int kFrames = gatingtest::kSpokes / 50;
const int kSlices = gatingtest::kPartitions;
std::vector<std::string> smallRun(ScratchDir const& work, std::string const& host = "127.0.0.1",
                                  std::string const& port = "104")
{
    std::string const raw = gatingtest::writeRaw(work, gatingtest::bolusSample);
    EXPECT_FALSE(raw.empty());
    std::string const ini = work.write("run.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n"
                                                  "[Reconstruction]\nRecoAlgo=0\n"
                                                  "[Preprocessing]\nNoiseDecorrelationMode=2\n"
                                                  "CompressionQuality=0\nSpokesPerFrame1=50\n"
                                                  "[Pacs1]\nisEnabled=true\nAET=TRELK\nAEC=PACS\n"
                                                  "host=" + host + "\nport=" + port + "\n");
    return {raw, ini, work.path() + "/dicom", work.path() + "/tmp"};
}

// A whole run cancelled by SIGTERM, SIGINT, SIGHUP or SIGQUIT while storescu
// sends its images ends with 128 + the signal's number and ends the sender
// with it: nothing is delivered after the operator cancelled, and the sender
// is gone, also when the storescu on PATH is a site's wrapper script that
// runs the real sender as its child, and when the run was started with
// SIGTERM ignored (the sender is still ended by it). Under nohup the hang-up
// is ignored by the run and by the sender, and the images go; so is a quit
// ignored from the start (a script's background job).
TEST_F(TrelkRPacsTest, CancelledRunEndsItsSender)
{
    // A sender that announces itself, sends until it is released (a minute
    // at most) and records how it ended (each record renamed into place, so
    // that it is whole once its name is there).
    std::string const sender = bin.write("fake-sender",
                                         "#!/bin/sh\n"
                                         "d=\"$FAKE_STORESCU_DIR\"\n"
                                         "record() { echo \"$2\" > \"$d/$1.new\" && mv \"$d/$1.new\" \"$d/$1\"; }\n"
                                         "trap 'record outcome \"ended by SIGTERM\"; exit 143' TERM\n"
                                         "printf 'XMIT: .' >&2\n"
                                         // Its shell's notice of a sleep ended
                                         // by the cancel would race with the
                                         // run's last line.
                                         "exec 2> /dev/null\n"
                                         "record pid $$\n"
                                         "i=0\n"
                                         "while [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.1; "
                                         "i=$((i + 1)); done\n"
                                         "record outcome delivered\n");
    ::chmod(sender.c_str(), 0755);
    struct Row {
        std::vector<int> ignored;  // by the run from its start, as nohup or a scheduler does
        int sent;
        bool wrapper;  // storescu runs the sender as its child, without exec
        int status;
        char const* outcome;
    } const rows[] = {
        {{}, SIGTERM, false, 128 + SIGTERM, "ended by SIGTERM\n"},
        {{}, SIGINT, false, 128 + SIGINT, "ended by SIGTERM\n"},
        {{}, SIGHUP, false, 128 + SIGHUP, "ended by SIGTERM\n"},
        {{}, SIGQUIT, false, 128 + SIGQUIT, "ended by SIGTERM\n"},
        {{SIGHUP}, SIGHUP, false, 0, "delivered\n"},
        {{SIGQUIT}, SIGQUIT, false, 0, "delivered\n"},
        {{SIGTERM}, SIGINT, false, 128 + SIGINT, "ended by SIGTERM\n"},
        {{}, SIGTERM, true, 128 + SIGTERM, "ended by SIGTERM\n"},
        {{SIGTERM}, SIGINT, true, 128 + SIGINT, "ended by SIGTERM\n"},
        {{SIGHUP}, SIGHUP, true, 0, "delivered\n"},
        {{}, SIGQUIT, true, 128 + SIGQUIT, "ended by SIGTERM\n"},
    };
    for (Row const& row : rows) {
        std::string trace = "signal " + std::to_string(row.sent);
        for (int sig : row.ignored)
            trace += ", signal " + std::to_string(sig) + " ignored";
        SCOPED_TRACE(trace + (row.wrapper ? ", storescu a wrapper" : ""));
        std::string const storescu =
            bin.write("storescu", row.wrapper ? "#!/bin/sh\n\"" + sender + "\" \"$@\"\n" : trelktest::readFile(sender));
        ::chmod(storescu.c_str(), 0755);
        ScratchDir work;
        ::setenv("FAKE_STORESCU_DIR", work.path().c_str(), 1);
        pid_t const pid = trelktest::startProgram(trelktest::trelkBinary(), smallRun(work), work, row.ignored);
        ASSERT_GT(pid, 0);
        bool const sending = waitForFile(work.path() + "/pid", 300, pid);
        EXPECT_TRUE(sending) << "storescu was not started";
        ::kill(pid, sending ? row.sent : SIGKILL);
        if (row.status == 0)
            work.write("release", "");
        trelktest::ProgramResult const run = trelktest::finishProgram(pid, work, 300);
        EXPECT_EQ(row.status, run.status) << run.err;
        // The last line names the signal, on a line of its own after the
        // sender's progress text.
        if (row.status != 0) {
            EXPECT_TRUE(trelktest::endsWith(run.err, "XMIT: .\n" + trelktest::cancelLine(row.sent))) << run.err;
        }
        // The sender is gone with the run; one the run left behind delivers
        // once released.
        std::string const outcome = work.path() + "/outcome";
        waitForFile(outcome, sending ? 10 : 0);
        pid_t const senderPid = static_cast<pid_t>(std::atol(trelktest::readFile(work.path() + "/pid").c_str()));
        if (senderPid > 0) {
            EXPECT_TRUE(processstate::endsWithin(senderPid, 10)) << "the sender " << senderPid << " still runs";
        }
        work.write("release", "");
        waitForFile(outcome, sending ? 10 : 0);
        EXPECT_EQ(row.outcome, trelktest::readFile(outcome));
    }
    ::unsetenv("FAKE_STORESCU_DIR");
}

// The first lines of a pipe, read until `lines` line ends, its end or
// `seconds` without data.
std::string readLines(int fd, int lines, int seconds)
{
    std::string text;
    char c = 0;
    for (int seen = 0; seen < lines;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 1000 * seconds) <= 0 || ::read(fd, &c, 1) != 1)
            break;
        text += c;
        seen += c == '\n' ? 1 : 0;
    }
    return text;
}

// Runs the small run with both output streams into a pipe whose reader
// closes after its first three lines, as `TrelkR ... | head -3` does.
trelktest::ProgramResult runWithClosedLog(std::vector<std::string> const& args, ScratchDir const& work,
                                          std::string* head)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return trelktest::ProgramResult{-1, "", ""};
    }
    pid_t const pid = trelktest::startProgram(trelktest::trelkBinary(), args, work, {}, fds[1]);
    ::close(fds[1]);
    *head = readLines(fds[0], 3, 60);
    ::close(fds[0]);
    return trelktest::finishProgram(pid, work, 300);
}

// The names of the DICOM files a complete small run writes, one per frame
// and slice; each that is missing or does not read as DICOM fails the test.
std::vector<std::string> expectedSeries(std::string const& dir)
{
    std::vector<std::string> names;
    std::string bad;
    for (int f = 0; f < kFrames; ++f)
        for (int s = 0; s < kSlices; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "reco.%03d.%03d.dcm", f, s);
            names.push_back(name);
            if (!DicomIO::isStorableFile((dir + "/" + name).c_str()))
                bad += std::string(" ") + name;
        }
    EXPECT_EQ("", bad) << "missing or not DICOM in " << dir;
    return names;
}

// The paths of that series in the small run's work/dicom, in name order.
Args seriesPaths(ScratchDir const& work)
{
    std::string const dicom = work.path() + "/dicom";
    Args paths;
    for (std::string const& name : expectedSeries(dicom))
        paths.push_back(dicom + "/" + name);
    return paths;
}

// A reader of the log that goes away (a closed pipe, a killed tee) costs the
// run nothing: it goes on, writes its whole series and hands it to PACS
// through a sender that writes to the same closed log, and ends with the
// status of its work.
TEST_F(TrelkRPacsTest, RunWhoseLogReaderGoesAwayDeliversEverything)
{
    bin.write("storescu", "#!/bin/sh\n"
                          "echo \"I: checking input files ...\"\n"
                          "echo \"I: Requesting Association\" >&2\n"
                          "{ printf 'CALL\\0'; printf '%s\\0' \"$@\"; } >> \"$FAKE_STORESCU_LOG\"\n"
                          "echo \"I: Releasing Association\"\n"
                          "exit 0\n");
    ::chmod((bin.path() + "/storescu").c_str(), 0755);
    ScratchDir work;
    std::string head;
    trelktest::ProgramResult const run = runWithClosedLog(smallRun(work, "pacs", "104"), work, &head);
    EXPECT_EQ(0u, head.find("Starting...\n")) << head;
    EXPECT_EQ(0, run.status);
    std::string const dicom = work.path() + "/dicom";
    std::vector<std::string> const series = expectedSeries(dicom);
    EXPECT_EQ(series, trelktest::dicomFiles(dicom));
    Args files;
    for (std::string const& name : series)
        files.push_back(dicom + "/" + name);
    EXPECT_EQ(std::vector<Args>({concat(options("TRELK", "PACS", "pacs", "104"), files)}), calls());
}

// A run on a pseudo-terminal this test opens, as started from an
// interactive shell: the run leads the terminal's session and is its
// foreground process group, and its output is read from the master side as
// it comes (a terminal nobody reads would hold the run up by itself).
class TerminalRun {
public:
    // tostop: the terminal stops a background writer (`stty tostop`).
    TerminalRun(std::vector<std::string> const& args, bool tostop) : m_pid(-1), m_master(-1)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        std::string const program = trelktest::trelkBinary();
        std::vector<std::string> words;
        std::vector<char*> argv = trelktest::argumentVector(program, args, words);
        m_pid = trelktest::forkFlushed();
        if (m_pid == 0) {
            // Only async-signal-safe calls: the test process has threads.
            // A new session whose controlling terminal is the slave.
            if (::setsid() < 0)
                ::_exit(126);
            int const slave = ::open(name, O_RDWR);
            if (slave < 0)
                ::_exit(126);
            termios t;
            if (::tcgetattr(slave, &t) != 0)
                ::_exit(126);
            if (tostop)
                t.c_lflag |= TOSTOP;
            else
                t.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
            if (::tcsetattr(slave, TCSANOW, &t) != 0 || ::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 ||
                ::dup2(slave, 2) < 0)
                ::_exit(126);
            ::signal(SIGPIPE, SIG_DFL);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        if (m_pid < 0)
            ADD_FAILURE() << "fork failed";
    }
    ~TerminalRun()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }

    // Types at the terminal (a Ctrl-C is "\x03").
    void type(char const* text) { EXPECT_GT(::write(m_master, text, std::strlen(text)), 0); }

    // Reads the terminal for up to `ms` milliseconds, or until the run has
    // ended; its exit status then, -1 while it runs (or when it did not
    // exit).
    int pump(int ms)
    {
        for (int waited = 0; m_pid > 0; waited += 10) {
            char buffer[4096];
            pollfd p = {m_master, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                ssize_t const n = ::read(m_master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                m_screen.append(buffer, static_cast<size_t>(n));
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return m_status;
            }
            if (waited >= ms)
                break;
            ::usleep(10000);
        }
        return m_pid > 0 ? -1 : m_status;
    }
    pid_t pid() const { return m_pid; }
    std::string const& screen() const { return m_screen; }

private:
    pid_t m_pid;
    int m_master;
    int m_status = -1;
    std::string m_screen;
};

// A run started from a terminal never waits on a sender that the terminal
// stopped: under `stty tostop` the sender's first line to the terminal, and
// a wrapper's read of /dev/tty (which now fails at once: no answer is
// typed here) both used to stop the sender's group for good. Ctrl-C and
// Ctrl-\ at the terminal still cancel the run and end its transfer. A
// sender found stopped fails the row at once; every wait is bounded.
TEST_F(TrelkRPacsTest, SenderIsNeverStoppedByTheTerminal)
{
    std::string const record = "d=\"$FAKE_STORESCU_DIR\"\n"
                               "record() { echo \"$2\" > \"$d/$1.new\" && mv \"$d/$1.new\" \"$d/$1\"; }\n"
                               "trap 'record outcome \"ended by SIGTERM\"; exit 143' TERM\n"
                               "record pid $$\n";
    std::string const waitForRelease = "i=0\n"
                                       "while [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.1; "
                                       "i=$((i + 1)); done\n";
    struct Row {
        char const* what;
        bool tostop;
        std::string script;
        char const* keys;  // typed once the sender runs ("" for none)
        int status;
        char const* outcome;
    } const rows[] = {
        {"stty tostop, the sender writes to the terminal", true,
         "#!/bin/sh\n" + record + "echo 'I: Requesting Association'\necho 'I: Sending file' >&2\n"
                                   "record outcome delivered\n",
         "", 0, "delivered\n"},
        {"a wrapper asks on /dev/tty", false,
         "#!/bin/sh\n" + record + "read answer < /dev/tty\nrecord outcome delivered\n", "", 0, "delivered\n"},
        {"Ctrl-C while the sender sends", true,
         "#!/bin/sh\n" + record + "echo 'I: Requesting Association'\n" + waitForRelease + "record outcome delivered\n",
         "\x03", 128 + SIGINT, "ended by SIGTERM\n"},
        {"Ctrl-\\ while the sender sends", true,
         "#!/bin/sh\n" + record + "echo 'I: Requesting Association'\n" + waitForRelease + "record outcome delivered\n",
         "\x1c", 128 + SIGQUIT, "ended by SIGTERM\n"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::string const storescu = bin.write("storescu", row.script);
        ::chmod(storescu.c_str(), 0755);
        ScratchDir work;
        ::setenv("FAKE_STORESCU_DIR", work.path().c_str(), 1);
        std::string const outcome = work.path() + "/outcome";
        TerminalRun run(smallRun(work), row.tostop);
        ASSERT_GT(run.pid(), 0);
        // Until the run ends, 300 s at most; a stopped sender ends the wait.
        pid_t sender = -1;
        bool interrupted = false;
        int status = -1;
        std::string stuck;
        for (int waited = 0; waited < 300000 && status < 0 && stuck.empty(); waited += 100) {
            status = run.pump(100);
            if (sender <= 0)
                sender = static_cast<pid_t>(std::atol(trelktest::readFile(work.path() + "/pid").c_str()));
            if (sender > 0 && processstate::stopped(sender))
                stuck = "the sender " + std::to_string(sender) + " was stopped by the terminal";
            if (*row.keys != '\0' && sender > 0 && !interrupted && status < 0) {
                run.type(row.keys);
                interrupted = true;
            }
        }
        if (status < 0 && stuck.empty())
            stuck = "the run did not end within 300 s";
        EXPECT_EQ("", stuck) << run.screen();
        EXPECT_EQ(row.status, status) << run.screen();
        if (sender > 0) {
            work.write("release", "");
            if (!stuck.empty())
                ::kill(sender, SIGKILL);
            EXPECT_TRUE(processstate::endsWithin(sender, 10)) << "the sender " << sender << " still runs";
        }
        waitForFile(outcome, 10);
        EXPECT_EQ(row.outcome, trelktest::readFile(outcome)) << run.screen();
        if (row.status != 0) {
            // The terminal shows the line as \r\n (onlcr).
            std::string line = trelktest::cancelLine(row.status - 128);
            line.pop_back();
            EXPECT_NE(std::string::npos, run.screen().find(line)) << run.screen();
        }
    }
    ::unsetenv("FAKE_STORESCU_DIR");
}

// A site's wrapper that hands the transfer off to the background and exits
// 0 at once (so that the reconstruction is not held up by the network): the
// run ends with 0 and leaves the sender it handed off alone, which delivers
// every image after the run is over.
TEST_F(TrelkRPacsTest, HandedOffTransferDeliversEverything)
{
    std::string const sender = bin.write("fake-sender",
                                         "#!/bin/sh\n"
                                         "d=\"$FAKE_STORESCU_DIR\"\n"
                                         "trap 'echo \"ended by SIGTERM\" > \"$d/outcome\"; exit 143' TERM\n"
                                         "while [ ! -e \"$d/release\" ]; do sleep 0.1; done\n"
                                         "{ printf 'CALL\\0'; printf '%s\\0' \"$@\"; } >> \"$FAKE_STORESCU_LOG\"\n"
                                         "echo delivered > \"$d/outcome.new\" && mv \"$d/outcome.new\" \"$d/outcome\"\n");
    ::chmod(sender.c_str(), 0755);
    std::string const wrapper =
        bin.write("storescu", "#!/bin/sh\n\"" + sender + "\" \"$@\" < /dev/null > /dev/null 2>&1 &\nexit 0\n");
    ::chmod(wrapper.c_str(), 0755);
    ScratchDir work;
    ::setenv("FAKE_STORESCU_DIR", work.path().c_str(), 1);
    pid_t const pid = trelktest::startProgram(trelktest::trelkBinary(), smallRun(work, "pacs", "104"), work);
    ASSERT_GT(pid, 0);
    trelktest::ProgramResult const run = trelktest::finishProgram(pid, work, 300);
    EXPECT_EQ(0, run.status) << run.err;
    // Released only after the run is over: what it did at its end must not
    // have ended the sender.
    work.write("release", "");
    std::string const outcome = work.path() + "/outcome";
    EXPECT_TRUE(waitForFile(outcome, 60));
    EXPECT_EQ("delivered\n", trelktest::readFile(outcome));
    EXPECT_EQ(std::vector<Args>({concat(options("TRELK", "PACS", "pacs", "104"), seriesPaths(work))}), calls());
    ::unsetenv("FAKE_STORESCU_DIR");
}

// Where a descriptor points, as the sender sees it; "closed" when it does
// not exist.
std::string fdTarget(std::string const& dir, char const* name)
{
    std::string const text = trelktest::readFile(dir + "/" + name);
    return text.empty() ? "closed" : text.substr(0, text.find('\n'));
}

// A run started with standard output, error or both closed (`>&-`, as
// schedulers and init scripts do) delivers as a run whose log is read: the
// sender starts with all three streams open (input /dev/null, a closed
// stream /dev/null), the lock files hold the run's process id and nothing
// else, and a second run is refused with that id. The sender's input is
// read-only and gives end-of-file at once; its output and error are
// write-only (a wrapper writing under `set -e` to a read-only stream would
// end at its first line).
TEST_F(TrelkRPacsTest, RunWithClosedStandardStreamsDelivers)
{
    // Records where its descriptors 0, 1, 2 point and their access modes
    // (the flags of /proc/<pid>/fdinfo, octal; nothing for a closed one) and
    // what a read of its input gives, then waits to be released (a minute
    // at most), holding the run and its locks.
    std::string const storescu = bin.write("storescu",
                                           "#!/bin/sh\n"
                                           "d=\"$FAKE_STORESCU_DIR\"\n"
                                           "for fd in 0 1 2; do t=$(readlink /proc/$$/fd/$fd); echo \"$t\" > \"$d/fd$fd\"; "
                                           "f=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/$fd 2> /dev/null); "
                                           "[ -z \"$f\" ] || echo $((0$f & 3)) > \"$d/mode$fd\"; done\n"
                                           "if IFS= read -r line; then echo read > \"$d/input\"; "
                                           "else echo eof > \"$d/input\"; fi\n"
                                           "{ printf 'CALL\\0'; printf '%s\\0' \"$@\"; } >> \"$FAKE_STORESCU_LOG\"\n"
                                           "echo \"I: Releasing Association\"\n"
                                           "echo ready > \"$d/ready.new\" && mv \"$d/ready.new\" \"$d/ready\"\n"
                                           "i=0\n"
                                           "while [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.1; "
                                           "i=$((i + 1)); done\n");
    ::chmod(storescu.c_str(), 0755);
    for (std::vector<int> const& closed : std::vector<std::vector<int>>{{1}, {2}, {1, 2}, {0, 1, 2}}) {
        std::string trace = "closed:";
        for (int fd : closed)
            trace += " " + std::to_string(fd);
        SCOPED_TRACE(trace);
        ::unlink(log.c_str());
        ScratchDir work;
        ::setenv("FAKE_STORESCU_DIR", work.path().c_str(), 1);
        Args const args = smallRun(work, "pacs", "104");
        pid_t const pid = trelktest::startProgram(trelktest::trelkBinary(), args, work, {}, -1, closed);
        ASSERT_GT(pid, 0);
        bool const sending = waitForFile(work.path() + "/ready", 300, pid);
        EXPECT_TRUE(sending) << "storescu was not started";
        if (sending) {
            // The lock files hold the run's id alone; a second run on the
            // same directories is told that id.
            std::string const id = std::to_string(pid);
            for (char const* dir : {"/dicom", "/tmp"})
                EXPECT_EQ(id + "\n", trelktest::readFile(work.path() + dir + "/.trelk.lock")) << dir;
            ScratchDir second;
            trelktest::ProgramResult const refused = trelktest::runProgram(trelktest::trelkBinary(), args, second);
            EXPECT_EQ(1, refused.status);
            EXPECT_NE(std::string::npos, refused.err.find("is in use by another run (process " + id + ")"))
                << refused.err;
        }
        work.write("release", "");
        trelktest::ProgramResult const run = trelktest::finishProgram(pid, work, 300);
        EXPECT_EQ(0, run.status) << run.err;
        auto const isClosed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
        // Open streams are the run's own (the captured log files).
        EXPECT_EQ("/dev/null", fdTarget(work.path(), "fd0"));
        EXPECT_EQ(isClosed(1) ? "/dev/null" : work.path() + "/.stdout", fdTarget(work.path(), "fd1"));
        EXPECT_EQ(isClosed(2) ? "/dev/null" : work.path() + "/.stderr", fdTarget(work.path(), "fd2"));
        EXPECT_EQ("eof\n", trelktest::readFile(work.path() + "/input"));
        EXPECT_EQ(std::to_string(O_RDONLY) + "\n", trelktest::readFile(work.path() + "/mode0"));
        EXPECT_EQ(std::to_string(O_WRONLY) + "\n", trelktest::readFile(work.path() + "/mode1"));
        EXPECT_EQ(std::to_string(O_WRONLY) + "\n", trelktest::readFile(work.path() + "/mode2"));
        EXPECT_EQ(std::vector<Args>({concat(options("TRELK", "PACS", "pacs", "104"), seriesPaths(work))}), calls());
    }
    ::unsetenv("FAKE_STORESCU_DIR");
}

// --- a real sender and a real receiver on the loopback interface ----------

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort()
{
    int const s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool accepts(int port)
{
    int const s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool const ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// storescp on a free port, writing what it receives to a directory; stopped
// by its own process id when the object goes.
class StoreScp {
public:
    StoreScp(std::string const& outDir, std::string const& logPath)
        : m_pid(-1), m_port(-1)
    {
        for (int attempt = 0; attempt < 3 && m_pid < 0; ++attempt) {
            int const port = freePort();
            if (port <= 0)
                continue;
            std::string const portText = std::to_string(port);
            std::vector<std::string> args = {"storescp", "--aetitle", "TRELK_TEST_SCP", "-od", outDir, portText};
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            pid_t pid = -1;
            int const rc = ::posix_spawnp(&pid, "storescp", &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0)
                return;
            // Up to 10 s for it to listen; a port taken in the meantime ends it.
            for (int i = 0; i < 200; ++i) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                if (accepts(port)) {
                    m_pid = pid;
                    m_port = port;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (m_pid < 0 && pid > 0)
                stop(pid);
        }
    }
    ~StoreScp()
    {
        if (m_pid > 0)
            stop(m_pid);
    }
    int port() const { return m_port; }

private:
    static void stop(pid_t pid)
    {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    pid_t m_pid;
    int m_port;
};

std::string sopInstanceUid(std::string const& path)
{
    DcmFileFormat file;
    OFString uid;
    if (file.loadFile(path.c_str()).good())
        file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid);
    return uid.c_str();
}

std::vector<std::string> filesIn(std::string const& dir)
{
    std::vector<std::string> paths;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                paths.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return paths;
}

std::set<std::string> sopInstanceUids(std::vector<std::string> const& paths)
{
    std::set<std::string> uids;
    for (std::string const& p : paths)
        uids.insert(sopInstanceUid(p));
    return uids;
}

// slices x frames images of 8 x 8 pixels written into dir as the execution
// stage writes its series.
void writeSeries(std::string const& dir, int slices, int frames, DicomIO::ExportReport& report)
{
    DicomIO::Dicom4DInfo info;
    for (int f = 0; f < frames; ++f) {
        char time[32];
        std::snprintf(time, sizeof time, "1015%02d.000000", 30 + f);
        info.acquisitionTimes.push_back(time);
    }
    for (int slice = 0; slice < slices; ++slice) {
        Data volume;
        ASSERT_GT(DataHelper::allocate(volume, 8, 8, 1, frames), 0);
        for (unsigned i = 0; i < 8u * 8u * static_cast<unsigned>(frames); ++i)
            volume[i] = std::complex<float>(static_cast<float>(i + slice), 0.0f);
        ::testing::internal::CaptureStderr();
        bool const ok = DicomIO::continueTimeSeries(&volume, dir.c_str(), info, slice, false, 0, 1000.0f, &report);
        ::testing::internal::GetCapturedStderr();
        MallocProxy::free_memory_default(volume.data(0, 0));
        ASSERT_TRUE(ok);
    }
}

// The run's images under a relative DICOM directory, listed as the writer
// records them: none counts as "not written by this run", they go in one
// call of their own, and one the peer refuses fails the run.
TEST_F(TrelkRPacsTest, OwnFilesAreRecognisedUnderARelativeDirectory)
{
    cfg.Pacs[0] = node("A", "B", "h", "104");
    for (char const* dir : {"dicom", "./dicom", "-dcm"}) {
        SCOPED_TRACE(dir);
        ScratchDir base;
        WorkingDirectory const cwd(base.path());
        ASSERT_EQ(0, ::mkdir(dir, 0700));
        DicomIO::ExportReport report;
        ASSERT_NO_FATAL_FAILURE(writeSeries(dir, 2, 3, report));
        ASSERT_EQ(6u, report.filesWritten.size());
        std::vector<std::string> names;
        for (std::string const& p : report.filesWritten)
            names.push_back(p.substr(p.rfind('/') + 1));
        std::sort(names.begin(), names.end());
        Args expected = options("A", "B", "h", "104");
        for (std::string const& name : names)
            expected.push_back(PacsTransfer::fileArgument(std::string(dir) + "/" + name));

        renewDriver();
        EXPECT_TRUE(send(dir, &report.filesWritten));
        EXPECT_EQ("", err);
        EXPECT_EQ(std::vector<Args>({expected}), calls());
        EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());

        renewDriver();
        ::setenv("FAKE_STORESCU_REFUSE", ("/" + names[1]).c_str(), 1);
        EXPECT_FALSE(send(dir, &report.filesWritten));
        ::unsetenv("FAKE_STORESCU_REFUSE");
        EXPECT_EQ("TrelkR::sendToPacs: Pacs1 (h:104): storescu exited with status 1; the images were not delivered\n",
                  err);
        EXPECT_EQ(std::vector<Args>({expected}), calls());
        EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());
    }
}

class TrelkRPacsLoopbackTest : public TrelkRPacsTest {
protected:
    void SetUp() override
    {
        // The real tools, not the fake.
        ::setenv("PATH", oldPath.c_str(), 1);
        if (!onPath("storescu") || !onPath("storescp"))
            TRELK_MISSING_TOOL("DCMTK's storescu and storescp are needed (Debian package dcmtk)");
    }
};

// Every image the run wrote reaches the receiver: from an absolute
// directory, and from a relative one named like an option that also holds
// a user's files that are not DICOM.
TEST_F(TrelkRPacsLoopbackTest, StorescpReceivesEveryFileWritten)
{
    struct Row {
        char const* what;
        bool relative;  // "-dcm" below the working directory, with foreign files
    };
    for (Row const& row : {Row{"absolute directory", false}, Row{"relative directory with foreign files", true}}) {
        SCOPED_TRACE(row.what);
        ScratchDir base;
        std::unique_ptr<WorkingDirectory> cwd;
        std::string dir = base.path();
        if (row.relative) {
            cwd.reset(new WorkingDirectory(base.path()));
            dir = "-dcm";
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
            base.write("-dcm/notes.dcm", "my notes\n");
            base.write("-dcm/empty.dcm", "");
        }
        // 2 slices x 3 frames written as the execution stage writes them.
        DicomIO::ExportReport report;
        ASSERT_NO_FATAL_FAILURE(writeSeries(dir, 2, 3, report));
        ASSERT_EQ(6u, report.filesWritten.size());
        std::set<std::string> const sent = sopInstanceUids(report.filesWritten);
        ASSERT_EQ(6u, sent.size());

        ScratchDir received;
        StoreScp scp(received.path(), bin.path() + "/storescp.log");
        ASSERT_GT(scp.port(), 0) << trelktest::readFile(bin.path() + "/storescp.log");
        renewDriver();
        cfg.Pacs[1] = node("TRELK_TEST_SCU", "TRELK_TEST_SCP", "127.0.0.1", std::to_string(scp.port()).c_str());
        ASSERT_TRUE(send(dir, &report.filesWritten)) << err;
        EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
        EXPECT_EQ(sent, sopInstanceUids(filesIn(received.path())));
        EXPECT_EQ(std::string::npos, err.find("not written by this run")) << err;
    }
}

// A foreign DICOM file that sorts before the run's own files: of a SOP class
// the receiver does not take, it stops the sender that carries it, which
// must not be the one with the run's images; one the receiver takes is
// delivered as well.
TEST_F(TrelkRPacsLoopbackTest, ForeignFileDoesNotHoldBackTheRunsImages)
{
    struct Row {
        char const* sopClass;
        bool accepted;
    };
    for (Row const& row : {Row{"1.2.3.4.5.6.7.8", false}, Row{UID_MRImageStorage, true}}) {
        SCOPED_TRACE(row.sopClass);
        ScratchDir dir;
        DicomIO::ExportReport report;
        ASSERT_NO_FATAL_FAILURE(writeSeries(dir.path(), 2, 4, report));
        ASSERT_EQ(8u, report.filesWritten.size());
        std::set<std::string> const ours = sopInstanceUids(report.filesWritten);
        ASSERT_EQ(8u, ours.size());
        std::string const foreign = dir.path() + "/aaa.dcm";
        DcmFileFormat file;
        char uid[100];
        file.getDataset()->putAndInsertString(DCM_SOPClassUID, row.sopClass);
        file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
        ASSERT_TRUE(file.saveFile(foreign.c_str(), EXS_LittleEndianExplicit).good());

        ScratchDir received;
        StoreScp scp(received.path(), bin.path() + "/storescp.log");
        ASSERT_GT(scp.port(), 0) << trelktest::readFile(bin.path() + "/storescp.log");
        renewDriver();
        std::string const port = std::to_string(scp.port());
        cfg.Pacs[0] = node("TRELK_TEST_SCU", "TRELK_TEST_SCP", "127.0.0.1", port.c_str());
        EXPECT_TRUE(send(dir.path(), &report.filesWritten)) << err;
        EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());

        std::set<std::string> expected = ours;
        if (row.accepted)
            expected.insert(uid);
        EXPECT_EQ(expected, sopInstanceUids(filesIn(received.path())));

        // The sender's own lines go to the same stream; ours start with
        // "Warning: " or "TrelkR::".
        std::string const failure = "Warning: Pacs1 (127.0.0.1:" + port + "): storescu exited with status ";
        size_t const at = err.find(failure);
        EXPECT_EQ(row.accepted, at == std::string::npos) << err;
        if (at != std::string::npos) {
            std::string const line = err.substr(at, err.find('\n', at) - at);
            EXPECT_NE(std::string::npos, line.find(" on the 1 .dcm file this run did not write, which may not have "
                                                   "been delivered: aaa.dcm"))
                << line;
            EXPECT_EQ(std::string::npos, err.find(failure, at + 1)) << err;
        }
        EXPECT_EQ(std::string::npos, err.find("TrelkR::sendToPacs")) << err;
        EXPECT_EQ(2u, trelktest::occurrences(out, "Trying to send to PACS; using command:\n")) << out;
    }
}

// Every image of the small run in work has reached the receiver's directory.
void expectSeriesReceived(ScratchDir const& work, ScratchDir const& received)
{
    Args const written = seriesPaths(work);
    std::set<std::string> const sent = sopInstanceUids(written);
    EXPECT_EQ(written.size(), sent.size());
    EXPECT_EQ(sent, sopInstanceUids(filesIn(received.path())));
}

// The real sender writes its own lines to the log the run hands it; with
// that log closed it still delivers every image of the run.
TEST_F(TrelkRPacsLoopbackTest, RealSenderDeliversThroughAClosedLog)
{
    ScratchDir work;
    ScratchDir received;
    StoreScp scp(received.path(), bin.path() + "/storescp.log");
    ASSERT_GT(scp.port(), 0) << trelktest::readFile(bin.path() + "/storescp.log");
    std::string head;
    trelktest::ProgramResult const run =
        runWithClosedLog(smallRun(work, "127.0.0.1", std::to_string(scp.port())), work, &head);
    EXPECT_EQ(0, run.status);
    expectSeriesReceived(work, received);
}

// A run started with standard output closed, or both output streams: the
// real sender's connection must not take descriptor 1 or 2 (its progress
// text would go into the association, and the receiver would abort it).
TEST_F(TrelkRPacsLoopbackTest, RealSenderDeliversWithClosedStandardStreams)
{
    for (std::vector<int> const& closed : std::vector<std::vector<int>>{{1}, {1, 2}}) {
        SCOPED_TRACE(closed.size() == 1 ? ">&-" : ">&- 2>&-");
        ScratchDir work;
        ScratchDir received;
        StoreScp scp(received.path(), bin.path() + "/storescp.log");
        ASSERT_GT(scp.port(), 0) << trelktest::readFile(bin.path() + "/storescp.log");
        pid_t const pid = trelktest::startProgram(
            trelktest::trelkBinary(), smallRun(work, "127.0.0.1", std::to_string(scp.port())), work, {}, -1, closed);
        trelktest::ProgramResult const run = trelktest::finishProgram(pid, work, 300);
        EXPECT_EQ(0, run.status) << run.err;
        expectSeriesReceived(work, received);
    }
}

TEST_F(TrelkRPacsLoopbackTest, UnreachablePortFailsTheRun)
{
    touch(dcm.path(), {"a.dcm"});
    int const port = freePort();
    ASSERT_GT(port, 0);
    cfg.Pacs[0] = node("TRELK_TEST_SCU", "NOBODY", "127.0.0.1", std::to_string(port).c_str());
    EXPECT_FALSE(send(dcm.path()));
    EXPECT_NE(std::string::npos, err.find("TrelkR::sendToPacs: Pacs1 (127.0.0.1:" + std::to_string(port) +
                                          "): storescu exited with status"))
        << err;
    EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());
}

}  // namespace
