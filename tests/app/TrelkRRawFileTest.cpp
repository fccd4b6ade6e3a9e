// Driver set-up on synthetic raw measurement files read by the real reader,
// and whole runs whose thread count the memory of a container bounds.

#include "app/TrelkConfig.h"
#include "app/TrelkEnvironment.h"
#include "app/TrelkR.h"
#include "TestFiles.h"
#include "reference/RawFileWriter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sstream>
#include <string>
#include <vector>

namespace {

using trelktest::ScratchDir;

class TrelkRRawFileTest : public ::testing::Test {
protected:
    // Settings of an empty INI file with a fixed thread count, a new driver
    // configured on the file; streams captured into err.
    boost::shared_ptr<TrelkR> configured(TrelkConfig& cfg, std::string const& path)
    {
        std::string const ini = dir.write("run.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=3\n");
        cfg.parseConfigFile(ini.c_str());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        boost::shared_ptr<TrelkR> driver(new TrelkR());
        driver->configure(&cfg, path.c_str(), nullptr);
        ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return driver;
    }

    ScratchDir dir;
    std::string err;
};

TEST_F(TrelkRRawFileTest, RadialFileInBothLayoutsResolvesTheRun)
{
    for (rawfile::Layout layout : {rawfile::Layout::VD, rawfile::Layout::VB17}) {
        rawfile::Acquisition acq;
        acq.layout = layout;
        acq.cols = 32;
        acq.channels = 3;
        acq.spokes = 16;
        acq.partitions = 4;
        acq.repetitions = 2;
        std::string const path = dir.path() + (layout == rawfile::Layout::VD ? "/vd.dat" : "/vb.dat");
        ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));

        TrelkConfig cfg;
        boost::shared_ptr<TrelkR> driver = configured(cfg, path);
        EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus()) << err;
        EXPECT_EQ(TrelkConfig::TRELK_SRC_MEASDAT, driver->sourceInUse());
        ASSERT_TRUE(driver->getRawReader()) << err;
        EXPECT_EQ((std::vector<int>{0, 1, 2}), driver->getMeasParams().channels);
        EXPECT_EQ(0, cfg.Input.FirstPartition);
        EXPECT_EQ(3, cfg.Input.LastPartition);
        EXPECT_EQ(2, cfg.Input.NRepetitions);
        EXPECT_EQ(32, cfg.Input.MaxSpokes);
        EXPECT_EQ(21, cfg.Preprocessing.vSpokesPerTimeStamp[0]);
        EXPECT_EQ(3, cfg.System.MaxThreads);
    }
}

TEST_F(TrelkRRawFileTest, CartesianFileIsRefused)
{
    rawfile::Acquisition acq;
    acq.cartesian = true;
    std::string const path = dir.path() + "/cartesian.dat";
    ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
    TrelkConfig cfg;
    boost::shared_ptr<TrelkR> driver = configured(cfg, path);
    EXPECT_NE(std::string::npos, err.find("TRELKR:: Cartesian meas.dat files currently not supported.\n")) << err;
    EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());
    EXPECT_FALSE(driver->getRawReader());
}

TEST_F(TrelkRRawFileTest, FileThatIsNoRawFileIsRefused)
{
    std::string const path = dir.write("notes.dat", "this is not a measurement\n");
    TrelkConfig cfg;
    boost::shared_ptr<TrelkR> driver = configured(cfg, path);
    EXPECT_NE(std::string::npos, err.find("could not be read")) << err;
    EXPECT_EQ(TrelkR::RUN_FAILED, driver->exitStatus());
    EXPECT_FALSE(driver->getRawReader());
}

// A machine of 8 processors with 20 GiB free, in a container whose memory
// cgroup (v2) allows limitMiB: its memory files are written to the
// directory `name` in scratch.
class ContainerEnvironment : public TrelkEnvironment {
public:
    ContainerEnvironment(ScratchDir const& scratch, std::string const& name, long limitMiB)
        : TrelkEnvironment(scratch.path() + "/" + name + "/meminfo", scratch.path() + "/" + name + "/cgroup",
                           scratch.path() + "/" + name + "/fs")
    {
        QDir().mkpath(QString::fromStdString(scratch.path() + "/" + name + "/fs/run"));
        scratch.write(name + "/meminfo", "MemTotal: 33554432 kB\nMemFree: 20971520 kB\nMemAvailable: 20971520 kB\n"
                                         "Buffers: 0 kB\nCached: 0 kB\n");
        scratch.write(name + "/cgroup", "0::/run\n");
        scratch.write(name + "/fs/run/memory.max", std::to_string(limitMiB * 1048576L) + "\n");
        scratch.write(name + "/fs/run/memory.stat", "anon 0\nfile 0\n");
    }
    int processorCount() const override { return 8; }
    bool numaAvailable() const override { return false; }
};

// A two-slice measurement reconstructed whole (preparation and execution)
// with the automatic thread count, in containers of different sizes. The
// execution stage of this run needs 41 MB with one job thread and 51 MB with
// two, its calibration gridding 33 MB. In 46 MiB two threads are refused, the
// automatic count is 1 and the run delivers, its slices one after the
// other; in 37 MiB the execution stage still refuses the run. The estimate
// line prints the figure the refusal names.
TEST_F(TrelkRRawFileTest, ContainerMemoryBoundsTheAutomaticThreadCount)
{
    rawfile::Acquisition acq;
    acq.cols = 128;
    acq.channels = 4;
    acq.spokes = 320;
    acq.partitions = 2;
    std::string const path = dir.path() + "/meas_MID00021_FID1_container.dat";
    ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
    struct Row {
        char const* what;
        bool automatic;  // else 2 threads
        long limitMiB;
        int threads;
        bool delivered;
    };
    Row const rows[] = {
        {"two threads, room for one slice", false, 46, 2, false},
        {"automatic, room for one slice", true, 46, 1, true},
        {"automatic, no room for one slice", true, 37, 1, false},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::string const name = "run" + std::to_string(&row - rows);
        boost::shared_ptr<TrelkEnvironment> env(new ContainerEnvironment(dir, name, row.limitMiB));
        std::string const ini = dir.write(
            name + ".ini", std::string("[System]\nAutoMaxThreads=") + (row.automatic ? "true" : "false") +
                               "\nMaxThreads=2\n[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\n"
                               "SpokesPerFrame1=16\n");
        std::string const tmp = dir.path() + "/" + name + "/tmp", dcm = dir.path() + "/" + name + "/dcm";
        TrelkConfig cfg;
        cfg.parseConfigFile(ini.c_str());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = -1;
        {
            TrelkR driver(env);
            driver.configure(&cfg, path.c_str(), nullptr);
            driver.prepare(tmp.c_str());
            driver.run(dcm.c_str());
            status = driver.exitStatus();
        }
        std::string const out = ::testing::internal::GetCapturedStdout();
        std::string const err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(row.threads, cfg.System.MaxThreads) << out;
        if (row.automatic) {
            std::ostringstream line;
            line << " GB (available: " << row.limitMiB / 1024.0 << " GB)\n==> Limited to " << row.threads
                 << " threads.\n";
            EXPECT_NE(std::string::npos, out.find(line.str())) << out;
        }
        int const images = QDir(QString::fromStdString(dcm)).entryList(QStringList(QStringLiteral("*.dcm"))).size();
        bool const results = QFileInfo::exists(QString::fromStdString(tmp + "/MID00021.slc00.reco.data")) &&
                             QFileInfo::exists(QString::fromStdString(tmp + "/MID00021.slc01.reco.data"));
        if (row.delivered) {
            EXPECT_EQ(TrelkR::RUN_OK, status) << err;
            EXPECT_TRUE(results);
            EXPECT_GT(images, 0);
            continue;
        }
        EXPECT_EQ(TrelkR::RUN_FAILED, status);
        size_t const at = err.find("TrelkR::executeJob(): the reconstruction needs ");
        ASSERT_NE(std::string::npos, at) << err;
        EXPECT_NE(std::string::npos,
                  err.find(" MB of memory, but only " + std::to_string(row.limitMiB) + " MB are available\n", at))
            << err;
        EXPECT_FALSE(results);
        EXPECT_EQ(0, images);
    }
}

}  // namespace
