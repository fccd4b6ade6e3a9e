// Driver set-up on synthetic raw measurement files read by the real reader.

#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "TestFiles.h"
#include "reference/RawFileWriter.h"

#include <gtest/gtest.h>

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

}  // namespace
