// Settings record: every INI key, its default, its conversion and the rules
// that tie keys together.

#include "app/TrelkConfig.h"
#include "TestFiles.h"

#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>

namespace {

using trelktest::ScratchDir;

// These overloads turn every field type into one comparable text, so the key table can hold all
// expected values as strings.
std::string str(int v) { return std::to_string(v); }
// Gives "1" or "0", so an INI value of "true" compares as "1".
std::string str(bool v) { return v ? "1" : "0"; }
std::string str(float v)
{
    char buf[48];
    // %.9g prints enough digits to tell floats apart. That is why the table expects 0.95f as
    // "0.949999988" and 0.05f as "0.0500000007", while whole values print without a point ("2").
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(v));
    return buf;
}
// Goes through Latin-1, so characters outside Latin-1 do not survive here; the UTF-8 test
// therefore compares QStrings directly.
std::string str(QString const& v) { return std::string(v.toLatin1().constData()); }

// Reads one field of a parsed record as text.
typedef std::function<std::string(TrelkConfig const&)> Getter;

// One row per key: the INI text that sets it to a non-default value, the field
// it fills, the value an absent key gives and the value the text gives.
struct KeyCase {
    // Dotted Section.Key name, used in failure messages; the sample-file test also splits it at
    // the first dot into section and key.
    char const* name;
    // INI text that sets this key alone.
    char const* ini;
    Getter get;
    // Value after parsing an empty file. For the Input limits this differs from the constructor
    // value (FirstPartition -1 here, 0 before parsing).
    std::string absent;
    // Value the ini text must give, already converted: truncated for f->i keys ("2.7" gives "2"),
    // halved for the deprecated ReadoutOversampling ("3" gives "1.5").
    std::string given;
};

// Built afresh on each call. Several rows read the same field: SpokesPerTimestep,
// SpokesPerFrame[0] and SpokesPerFrame1 all read vSpokesPerTimeStamp[0], and GatingMode and
// SelfGating both read SelfGating. The cross-check in the first test allows for this. The Pacs
// rows join all five fields with '|'. Only Pacs1 has non-empty text defaults; Pacs2 and Pacs3 are
// empty.
std::vector<KeyCase> allKeys()
{
    typedef TrelkConfig const& C;
    return {
        {"GUI.ShowAutoBolusControls", "[GUI]\nShowAutoBolusControls=true\n",
         [](C c) { return str(c.GUI.ShowAutoBolusControls); }, "0", "1"},
        {"Input.SourceType", "[Input]\nSourceType=2\n",
         [](C c) { return str(c.Input.SourceType); }, "0", "2"},
        {"Reconstruction.RecoAlgo", "[Reconstruction]\nRecoAlgo=2.7\n",
         [](C c) { return str(c.Reconstruction.RecoAlgo); }, "0", "2"},
        {"Input.FirstPartition", "[Input]\nFirstPartition=3\n",
         [](C c) { return str(c.Input.FirstPartition); }, "-1", "3"},
        {"Input.LastPartition", "[Input]\nLastPartition=9\n",
         [](C c) { return str(c.Input.LastPartition); }, "-1", "9"},
        {"Input.NRepetitions", "[Input]\nNRepetitions=4.5\n",
         [](C c) { return str(c.Input.NRepetitions); }, "-1", "4"},
        {"Input.MaxSpokes", "[Input]\nMaxSpokes=1000\n",
         [](C c) { return str(c.Input.MaxSpokes); }, "-1", "1000"},
        {"Input.Interpolate3d", "[Input]\nInterpolate3d=3\n",
         [](C c) { return str(c.Input.Interpolate3d); }, "0", "3"},
        {"Preprocessing.RadialTrajectory", "[Preprocessing]\nRadialTrajectory=1\n",
         [](C c) { return str(c.Preprocessing.RadialTrajectory); }, "0", "1"},
        {"Preprocessing.CustomAnglesFile", "[Preprocessing]\nCustomAnglesFile=/data/angles.txt\n",
         [](C c) { return str(c.Preprocessing.CustomAnglesFile); }, "", "/data/angles.txt"},
        {"Preprocessing.ReducedFOV", "[Preprocessing]\nReducedFOV=1.0\n",
         [](C c) { return str(c.Preprocessing.ReducedFOV); }, "0", "1"},
        {"Preprocessing.NoiseDecorrelationMode", "[Preprocessing]\nNoiseDecorrelationMode=2\n",
         [](C c) { return str(c.Preprocessing.NoiseDecorrelationMode); }, "0", "2"},
        {"Preprocessing.AutoCalibration", "[Preprocessing]\nAutoCalibration=1\n",
         [](C c) { return str(c.Preprocessing.AutoCalibration); }, "0", "1"},
        {"Preprocessing.SensitivityResolution", "[Preprocessing]\nSensitivityResolution=24\n",
         [](C c) { return str(c.Preprocessing.SensitivityResolution); }, "0.5", "24"},
        {"Preprocessing.RetrospectiveUndersampling", "[Preprocessing]\nRetrospectiveUndersampling=3\n",
         [](C c) { return str(c.Preprocessing.RetrospectiveUndersampling); }, "1", "3"},
        {"Preprocessing.SpokesPerTimestep", "[Preprocessing]\nSpokesPerTimestep=34.2\n",
         [](C c) { return str(c.Preprocessing.vSpokesPerTimeStamp.at(0)); }, "21", "34"},
        {"Preprocessing.SpokesPerFrame[0]", "[Preprocessing]\nSpokesPerFrame[0]=55\n",
         [](C c) { return str(c.Preprocessing.vSpokesPerTimeStamp.at(0)); }, "21", "55"},
        {"Preprocessing.NSegments", "[Preprocessing]\nNSegments=4\n",
         [](C c) { return str(static_cast<int>(c.Preprocessing.vSpokesPerTimeStamp.size())) + "," +
                          str(static_cast<int>(c.Preprocessing.vFirstSpokeInSubinterval.size())); },
         "1,1", "4,4"},
        {"Preprocessing.FirstSpokeInSegment1", "[Preprocessing]\nFirstSpokeInSegment1=100\n",
         [](C c) { return str(c.Preprocessing.vFirstSpokeInSubinterval.at(0)); }, "0", "100"},
        {"Preprocessing.SpokesPerFrame1", "[Preprocessing]\nSpokesPerFrame1=13\n",
         [](C c) { return str(c.Preprocessing.vSpokesPerTimeStamp.at(0)); }, "21", "13"},
        {"Preprocessing.AutoBolusDetection", "[Preprocessing]\nAutoBolusDetection=true\n",
         [](C c) { return str(c.Preprocessing.AutoBolusDetection); }, "0", "1"},
        {"Preprocessing.AutoBolusMode", "[Preprocessing]\nAutoBolusMode=12\n",
         [](C c) { return str(c.Preprocessing.AutoBolusMode); }, "6", "12"},
        {"Preprocessing.SlidingWindow", "[Preprocessing]\nSlidingWindow=1\n",
         [](C c) { return str(c.Preprocessing.SlidingWindow); }, "0", "1"},
        {"Preprocessing.SlidingWindowSize", "[Preprocessing]\nSlidingWindowSize=8.9\n",
         [](C c) { return str(c.Preprocessing.SlidingWindowSize); }, "-1", "8"},
        {"Preprocessing.CompressionQuality", "[Preprocessing]\nCompressionQuality=0.8\n",
         [](C c) { return str(c.Preprocessing.CompressionQuality); }, "0.949999988", "0.800000012"},
        {"Preprocessing.GatingMode", "[Preprocessing]\nGatingMode=5\n",
         [](C c) { return str(c.Preprocessing.SelfGating); }, "0", "5"},
        {"Preprocessing.SelfGating", "[Preprocessing]\nSelfGating=4\n",
         [](C c) { return str(c.Preprocessing.SelfGating); }, "0", "4"},
        {"Preprocessing.CustomGatingFile", "[Preprocessing]\nCustomGatingFile=gate.txt\n",
         [](C c) { return str(c.Preprocessing.CustomGatingFile); }, "", "gate.txt"},
        {"Preprocessing.GatingTolerance", "[Preprocessing]\nGatingTolerance=0.25\n",
         [](C c) { return str(c.Preprocessing.GatingTolerance); }, "1", "0.25"},
        {"System.GradientShiftX", "[System]\nGradientShiftX=-0.75\n",
         [](C c) { return str(c.System.GradientShiftX); }, "0", "-0.75"},
        {"System.GradientShiftY", "[System]\nGradientShiftY=1.5\n",
         [](C c) { return str(c.System.GradientShiftY); }, "0", "1.5"},
        {"System.ReadoutShift", "[System]\nReadoutShift=0\n",
         [](C c) { return str(c.System.ReadoutShift); }, "0.5", "0"},
        {"System.GriddingOversampling", "[System]\nGriddingOversampling=2\n",
         [](C c) { return str(c.System.GriddingOversampling); }, "1", "2"},
        {"System.ReconOversampling", "[System]\nReconOversampling=1.25\n",
         [](C c) { return str(c.System.ReconOversampling); }, "1", "1.25"},
        {"System.ReadoutOversampling", "[System]\nReadoutOversampling=3\n",
         [](C c) { return str(c.System.ReconOversampling); }, "1", "1.5"},
        {"System.MaxThreads", "[System]\nMaxThreads=12.9\n",
         [](C c) { return str(c.System.MaxThreads); }, "8", "12"},
        {"System.AutoMaxThreads", "[System]\nAutoMaxThreads=false\n",
         [](C c) { return str(c.System.AutoMaxThreads); }, "1", "0"},
        {"PostProcessing.CropReadoutOversampling", "[PostProcessing]\nCropReadoutOversampling=0\n",
         [](C c) { return str(c.PostProcessing.CropReadoutOversampling); }, "1", "0"},
        {"PostProcessing.Normalization", "[PostProcessing]\nNormalization=true\n",
         [](C c) { return str(c.PostProcessing.Normalization); }, "0", "1"},
        {"PostProcessing.AccessionNumber", "[PostProcessing]\nAccessionNumber=ACC123\n",
         [](C c) { return str(c.PostProcessing.AccessionNumber); }, "", "ACC123"},
        {"PostProcessing.DeleteTmpFiles", "[PostProcessing]\nDeleteTmpFiles=false\n",
         [](C c) { return str(c.PostProcessing.DeleteTmpFiles); }, "1", "0"},
        {"CgTrelk.Iterations", "[CgTrelk]\nIterations=64\n",
         [](C c) { return str(c.CgTrelk.Iterations); }, "32", "64"},
        {"CgTrelk.RegularizationWeight", "[CgTrelk]\nRegularizationWeight=0.125\n",
         [](C c) { return str(c.CgTrelk.RegularizationWeight); }, "0.5", "0.125"},
        {"CgTrelk.RegularizationWeight2", "[CgTrelk]\nRegularizationWeight2=0.25\n",
         [](C c) { return str(c.CgTrelk.RegularizationWeight2); }, "0", "0.25"},
        {"CgTrelk.Decrement", "[CgTrelk]\nDecrement=-1\n",
         [](C c) { return str(c.CgTrelk.Decrement); }, "0", "-1"},
        {"CgTrelk.AutoScaling", "[CgTrelk]\nAutoScaling=0\n",
         [](C c) { return str(c.CgTrelk.AutoScaling); }, "1", "0"},
        {"CgTrelk.Optimizer", "[CgTrelk]\nOptimizer=2\n",
         [](C c) { return str(c.CgTrelk.Optimizer); }, "1", "2"},
        {"CgTrelk.Compat", "[CgTrelk]\nCompat=1\n",
         [](C c) { return str(c.CgTrelk.Compat); }, "0", "1"},
        {"SBTrelk.SBOuterIterations", "[SBTrelk]\nSBOuterIterations=3\n",
         [](C c) { return str(c.SBTrelk.SBOuterIterations); }, "2", "3"},
        {"SBTrelk.SBInnerIterations", "[SBTrelk]\nSBInnerIterations=6\n",
         [](C c) { return str(c.SBTrelk.SBInnerIterations); }, "4", "6"},
        {"SBTrelk.SBCgIterations", "[SBTrelk]\nSBCgIterations=7\n",
         [](C c) { return str(c.SBTrelk.SBCgIterations); }, "5", "7"},
        {"SBTrelk.SBRegularizationWeight", "[SBTrelk]\nSBRegularizationWeight=0.5\n",
         [](C c) { return str(c.SBTrelk.SBRegularizationWeight); }, "2", "0.5"},
        {"SBTrelk.SBRegularizationThreshold", "[SBTrelk]\nSBRegularizationThreshold=0.05\n",
         [](C c) { return str(c.SBTrelk.SBRegularizationThreshold); }, "1", "0.0500000007"},
        {"QEVTrelk.Iterations", "[QEVTrelk]\nIterations=10\n",
         [](C c) { return str(c.QEVTrelk.Iterations); }, "30", "10"},
        {"QEVTrelk.tolA", "[QEVTrelk]\ntolA=0.001\n",
         [](C c) { return str(c.QEVTrelk.tolA); }, "9.99999975e-06", "0.00100000005"},
        {"QEVTrelk.thresh", "[QEVTrelk]\nthresh=0.5\n",
         [](C c) { return str(c.QEVTrelk.thresh); }, "7.00000019e-05", "0.5"},
        {"QEVTrelk.temporalScale", "[QEVTrelk]\ntemporalScale=50\n",
         [](C c) { return str(c.QEVTrelk.temporalScale); }, "200", "50"},
        {"QEVTrelk.threswaveletTimeOnly", "[QEVTrelk]\nthreswaveletTimeOnly=0.25\n",
         [](C c) { return str(c.QEVTrelk.threswaveletTimeOnly); }, "0.00700000022", "0.25"},
        {"QEVTrelk.usePreconditioner", "[QEVTrelk]\nusePreconditioner=false\n",
         [](C c) { return str(c.QEVTrelk.usePreconditioner); }, "1", "0"},
        {"QEVTrelk.preconditionerRoot", "[QEVTrelk]\npreconditionerRoot=/opt/pre\n",
         [](C c) { return std::string(c.QEVTrelk.preconditionerRoot); }, "", "/opt/pre"},
        {"PostProcessing.DcmRescaleMode", "[PostProcessing]\nDcmRescaleMode=2\n",
         [](C c) { return str(c.PostProcessing.DcmRescaleMode); }, "1", "2"},
        {"PostProcessing.DcmSeriesOffset", "[PostProcessing]\nDcmSeriesOffset=2000\n",
         [](C c) { return str(c.PostProcessing.DcmSeriesOffset); }, "1000", "2000"},
        {"Pacs1", "[Pacs1]\nAET=OWN\nisEnabled=1\nAEC=CALLED\nhost=pacs.example\nport=11112\n",
         [](C c) { return str(c.Pacs[0].isEnabled) + "|" + str(c.Pacs[0].AET) + "|" + str(c.Pacs[0].AEC) +
                          "|" + str(c.Pacs[0].host) + "|" + str(c.Pacs[0].port); },
         "0|VUX_TRELK|KOVMED_SCP1|localhost|104", "1|OWN|CALLED|pacs.example|11112"},
        {"Pacs2", "[Pacs2]\nAET=A2\nisEnabled=true\nAEC=C2\nhost=h2\nport=104\n",
         [](C c) { return str(c.Pacs[1].isEnabled) + "|" + str(c.Pacs[1].AET) + "|" + str(c.Pacs[1].AEC) +
                          "|" + str(c.Pacs[1].host) + "|" + str(c.Pacs[1].port); },
         "0||||", "1|A2|C2|h2|104"},
        {"Pacs3", "[Pacs3]\nAET=A3\nisEnabled=1\nAEC=C3\nhost=h3\nport=4242\n",
         [](C c) { return str(c.Pacs[2].isEnabled) + "|" + str(c.Pacs[2].AET) + "|" + str(c.Pacs[2].AEC) +
                          "|" + str(c.Pacs[2].host) + "|" + str(c.Pacs[2].port); },
         "0||||", "1|A3|C3|h3|4242"},
    };
}

// Each test gets its own ScratchDir, and every parse overwrites the same settings.ini inside it.
class TrelkConfigTest : public ::testing::Test {
protected:
    // Parses the given INI text; stderr is captured into lastStderr.
    void parse(TrelkConfig& cfg, std::string const& text)
    {
        // The path is the same for every parse, which lets the warning tests build the expected
        // prefix from dir.path() + "/settings.ini".
        std::string const path = dir.write("settings.ini", text);
        ::testing::internal::CaptureStderr();
        // A successful parse must return 1. Tests that expect a throw call parseConfigFile
        // themselves inside a try.
        int const r = cfg.parseConfigFile(path.c_str());
        lastStderr = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, r);
    }

    ScratchDir dir;
    std::string lastStderr;
};

TEST_F(TrelkConfigTest, EmptyFileGivesEveryDefaultAndEachKeyIsReadFromItsPlace)
{
    TrelkConfig empty;
    // An empty file must give every default and print nothing.
    parse(empty, "");
    EXPECT_EQ("", lastStderr);
    for (KeyCase const& k : allKeys())
        EXPECT_EQ(k.absent, k.get(empty)) << k.name << " absent";

    for (KeyCase const& k : allKeys()) {
        TrelkConfig cfg;
        // Each row is parsed into a fresh record, so only its own key is set.
        parse(cfg, k.ini);
        EXPECT_EQ(k.given, k.get(cfg)) << k.name << " from \"" << k.ini << "\"";
        // Setting one key leaves every other field at its default (rows that
        // read the same field see the same value), so no row reads a key of
        // another by mistake.
        for (KeyCase const& other : allKeys()) {
            std::string const v = other.get(cfg);
            // A source other than the raw file leaves the raw-file limits at
            // their constructor values (checked on its own below).
            bool const sourceRule = std::string(k.name) == "Input.SourceType" &&
                                    std::string(other.name).rfind("Input.", 0) == 0;
            // A value equal to k.given is allowed so that rows reading the same field do not flag
            // each other. For example, SpokesPerFrame1=13 makes the SpokesPerTimestep row read 13
            // as well.
            if (v != other.absent && v != k.given && !sourceRule)
                ADD_FAILURE() << "setting " << k.name << " also changed " << other.name << " to " << v;
        }
    }
}

TEST_F(TrelkConfigTest, ConstructorValuesAreDefinedBeforeParsing)
{
    // No parse: these are the constructor's values, which differ in places from the empty-file
    // defaults in allKeys (FirstPartition 0 here, -1 there; the segment vectors empty here, one
    // entry there).
    TrelkConfig cfg;
    // The Input limits start as "everything" until refreshDims resolves them.
    EXPECT_EQ(0, cfg.Input.FirstPartition);
    EXPECT_EQ(-1, cfg.Input.LastPartition);
    EXPECT_EQ(-1, cfg.Input.NRepetitions);
    EXPECT_EQ(-1, cfg.Input.MaxSpokes);
    EXPECT_EQ(0, cfg.Input.Interpolate3d);
    EXPECT_TRUE(cfg.Preprocessing.vSpokesPerTimeStamp.empty());
    EXPECT_TRUE(cfg.Preprocessing.vFirstSpokeInSubinterval.empty());
    EXPECT_FALSE(cfg.Preprocessing.angles);
    EXPECT_FLOAT_EQ(12.7f, cfg.Preprocessing.arterialPhaseDelaySec);
    EXPECT_FLOAT_EQ(48.7f, cfg.Preprocessing.venousPhaseOffsetSec);
    EXPECT_EQ(6, cfg.Preprocessing.AutoBolusMode);
    EXPECT_EQ(1, cfg.Preprocessing.RetrospectiveUndersampling);
    EXPECT_FALSE(cfg.usePrescan);
    EXPECT_EQ(13, cfg.kwicAperture);
    EXPECT_EQ(0, cfg.kwicSecondParam);
    // preconditionerRoot is a character buffer that starts as an empty C string.
    EXPECT_EQ('\0', cfg.QEVTrelk.preconditionerRoot[0]);
    for (int k = 0; k < TrelkConfig::PACS_COUNT; ++k)
        EXPECT_FALSE(cfg.Pacs[k].isEnabled);
}

// Values that convert, and the absent or empty value that gives the key's
// default, without a message.
TEST_F(TrelkConfigTest, ConversionRules)
{
    struct Case {
        char const* ini;
        Getter get;
        std::string expected;
    };
    typedef TrelkConfig const& C;
    Getter firstPartition = [](C c) { return str(c.Input.FirstPartition); };       // int, default -1
    Getter maxThreads = [](C c) { return str(c.System.MaxThreads); };              // f->i, default 8
    Getter readoutShift = [](C c) { return str(c.System.ReadoutShift); };          // float, default 0.5
    Getter autoThreads = [](C c) { return str(c.System.AutoMaxThreads); };         // bool, default true
    Getter normalization = [](C c) { return str(c.PostProcessing.Normalization); };  // bool, default false
    Getter accession = [](C c) { return str(c.PostProcessing.AccessionNumber); };
    Getter recoAlgo = [](C c) { return str(c.Reconstruction.RecoAlgo); };          // count 0 .. 4, default 0
    Getter gridding = [](C c) { return str(c.System.GriddingOversampling); };       // factor 1 .. 4, default 1
    // In every case an empty value gives the key's default without a message; only text that does
    // not convert throws (see the next test). Spaces around the key and value are trimmed, so
    // "FirstPartition = 5 " gives 5. f->i values truncate toward zero, so -0.5 gives 0. 2147483520
    // is the largest float below 2^31, so it still fits an int.
    std::vector<Case> const cases = {
        // int keys take decimal integers
        {"[Input]\nFirstPartition=-7\n", firstPartition, "-7"},
        {"[Input]\nFirstPartition=+7\n", firstPartition, "7"},
        {"[Input]\nFirstPartition=2147483647\n", firstPartition, "2147483647"},
        {"[Input]\nFirstPartition=\n", firstPartition, "-1"},
        {"[Input]\nFirstPartition = 5 \n", firstPartition, "5"},
        // f->i keys truncate toward zero
        {"[System]\nMaxThreads=2.0\n", maxThreads, "2"},
        {"[System]\nMaxThreads=1.9\n", maxThreads, "1"},
        {"[System]\nMaxThreads=-0.5\n", maxThreads, "0"},
        {"[System]\nMaxThreads=-3.7\n", maxThreads, "-3"},
        {"[System]\nMaxThreads=1e3\n", maxThreads, "1000"},
        {"[System]\nMaxThreads=2147483520\n", maxThreads, "2147483520"},
        {"[System]\nMaxThreads=-2147483648\n", maxThreads, "-2147483648"},
        {"[System]\nMaxThreads=\n", maxThreads, "8"},
        // float keys: decimal point
        {"[System]\nReadoutShift=2.0\n", readoutShift, "2"},
        {"[System]\nReadoutShift=-1e-2\n", readoutShift, "-0.00999999978"},
        {"[System]\nReadoutShift=\n", readoutShift, "0.5"},
        // bool keys: 0, 1, true or false
        {"[System]\nAutoMaxThreads=0\n", autoThreads, "0"},
        {"[System]\nAutoMaxThreads=false\n", autoThreads, "0"},
        {"[System]\nAutoMaxThreads=\n", autoThreads, "1"},
        {"[PostProcessing]\nNormalization=1\n", normalization, "1"},
        {"[PostProcessing]\nNormalization=true\n", normalization, "1"},
        {"[PostProcessing]\nNormalization=\n", normalization, "0"},
        // counts and factors: an empty value is the default as well
        {"[Reconstruction]\nRecoAlgo=\n", recoAlgo, "0"},
        {"[System]\nGriddingOversampling=\n", gridding, "1"},
        // text keys: the trimmed raw value
        {"[PostProcessing]\nAccessionNumber=  A 1  \n", accession, "A 1"},
        {"[PostProcessing]\nAccessionNumber=a=b\n", accession, "a=b"},
    };
    // A fresh record per case; besides the value, stderr must stay empty.
    for (Case const& c : cases) {
        TrelkConfig cfg;
        parse(cfg, c.ini);
        EXPECT_EQ(c.expected, c.get(cfg)) << "\"" << c.ini << "\"";
        EXPECT_EQ("", lastStderr) << c.ini;
    }
}

// A key or section the reader does not know is named in one warning line with
// the known name it comes closest to; it is not read (names match exactly),
// and the other values load as always. An unknown section costs one line, not
// one per key.
TEST_F(TrelkConfigTest, UnknownNamesAreNamedWithTheClosestKnownName)
{
    struct Case {
        std::string ini;
        // Each entry is one expected line without the common prefix and line end; an empty list
        // means stderr must stay empty.
        std::vector<std::string> warnings;  // after "Warning: configuration file <path>: "
        Getter get;
        std::string expected;
    };
    typedef TrelkConfig const& C;
    Getter maxThreads = [](C c) { return str(c.System.MaxThreads); };
    // isEnabled stays 0 in these cases because the misspelled or wrongly cased key is not read,
    // while AET from a correctly named line still loads.
    Getter pacs1 = [](C c) { return str(c.Pacs[0].isEnabled) + "|" + str(c.Pacs[0].AET); };
    // Joins the spoke counts with a trailing comma, so "21,21," means two segments, both at the
    // default of 21.
    Getter spokes = [](C c) {
        std::string text;
        for (int n : c.Preprocessing.vSpokesPerTimeStamp)
            text += str(n) + ",";
        return text;
    };
    Getter resolution = [](C c) { return str(c.Preprocessing.SensitivityResolution); };
    Getter recoAlgo = [](C c) { return str(c.Reconstruction.RecoAlgo); };
    // For cases that check only the warning text.
    Getter nothing = [](C) { return std::string(); };
    // A suggestion is expected when the edit distance is at most a fifth of the longer name, and
    // at least one edit. MaxThreads (10 letters) allows 2 edits: MxThreds (2) is suggested,
    // MxThrds (3) is not. host allows 1: hst is suggested, ht is not. Names that differ only in
    // letter case are suggested even beyond that limit, as PACS1 and recoalgo show.
    std::vector<Case> const cases = {
        // letter case
        {"[Pacs1]\nAET=OWN\nIsEnabled=true\nAEC=C\nhost=h\nport=104\n",
         {"unknown key Pacs1.IsEnabled is ignored; did you mean Pacs1.isEnabled?"}, pacs1, "0|OWN"},
        {"[PACS1]\nAET=OWN\nisEnabled=true\n",
         {"unknown section [PACS1] is ignored with its keys; did you mean [Pacs1]?"}, pacs1, "0|VUX_TRELK"},
        {"[system]\nMaxThreads=3\n", {"unknown section [system] is ignored with its keys; did you mean [System]?"},
         maxThreads, "8"},
        {"[Preprocessing]\nNSegments=2\nspokesperframe2=7\n",
         {"unknown key Preprocessing.spokesperframe2 is ignored; did you mean Preprocessing.SpokesPerFrame2?"},
         spokes, "21,21,"},
        // misspellings: a fifth of the longer name, at least one edit
        {"[System]\nMaxThread=1\nReadoutShift=0\n",
         {"unknown key System.MaxThread is ignored; did you mean System.MaxThreads?"}, maxThreads, "8"},
        {"[System]\nMaxTrheads=1\n", {"unknown key System.MaxTrheads is ignored; did you mean System.MaxThreads?"},
         maxThreads, "8"},
        {"[System]\nMxThreds=1\n", {"unknown key System.MxThreds is ignored; did you mean System.MaxThreads?"},
         maxThreads, "8"},
        {"[System]\nMxThrds=1\n", {"unknown key System.MxThrds is ignored"}, maxThreads, "8"},
        {"[Pacs2]\nisEnbled=1\n", {"unknown key Pacs2.isEnbled is ignored; did you mean Pacs2.isEnabled?"},
         nothing, ""},
        {"[Pacs2]\nisEnbld=1\n", {"unknown key Pacs2.isEnbld is ignored"}, nothing, ""},
        {"[Pacs3]\nhst=h\nht=h\n",
         {"unknown key Pacs3.hst is ignored; did you mean Pacs3.host?", "unknown key Pacs3.ht is ignored"}, nothing,
         ""},
        {"[Preprocessing]\nSnsitivtyResolton=4\nSensitivityResolution=8\n",
         {"unknown key Preprocessing.SnsitivtyResolton is ignored; did you mean "
          "Preprocessing.SensitivityResolution?"},
         resolution, "8"},
        {"[Preprocessing]\nSnsitivtyRsolton=4\n", {"unknown key Preprocessing.SnsitivtyRsolton is ignored"},
         resolution, "0.5"},
        // equally close names are all offered
        {"[Pacs1]\nAET=OWN\nAEB=X\n", {"unknown key Pacs1.AEB is ignored; did you mean Pacs1.AET or Pacs1.AEC?"},
         pacs1, "0|OWN"},
        {"[Pacs4]\nAET=OWN\nisEnabled=1\nhost=h\n",
         {"unknown section [Pacs4] is ignored with its keys; did you mean [Pacs1], [Pacs2] or [Pacs3]?"}, pacs1,
         "0|VUX_TRELK"},
        // numbered segment keys: 1 ... 65536 without a leading zero
        {"[Preprocessing]\nNSegments=2\nSpokesPerFrame01=7\n",
         {"unknown key Preprocessing.SpokesPerFrame01 is ignored; did you mean Preprocessing.SpokesPerFrame1?"},
         spokes, "21,21,"},
        {"[Preprocessing]\nSpokesPerFrame65537=7\nFirstSpokeInSegment0=3\n",
         {"unknown key Preprocessing.SpokesPerFrame65537 is ignored",
          "unknown key Preprocessing.FirstSpokeInSegment0 is ignored; did you mean "
          "Preprocessing.FirstSpokeInSegment1?"},
         spokes, "21,"},
        // a known key under another section's header: the sections that know
        // it; a misspelling of a key of its own section before those of others
        {"[Input]\nRecoAlgo=2\n",
         {"unknown key Input.RecoAlgo is ignored; did you mean Reconstruction.RecoAlgo?"}, recoAlgo, "0"},
        {"[Input]\nrecoalgo=2\nRecoAlg=2\n",
         {"unknown key Input.recoalgo is ignored; did you mean Reconstruction.RecoAlgo?",
          "unknown key Input.RecoAlg is ignored; did you mean Reconstruction.RecoAlgo?"},
         recoAlgo, "0"},
        {"[SBTrelk]\nIterations=3\n",
         {"unknown key SBTrelk.Iterations is ignored; did you mean CgTrelk.Iterations or QEVTrelk.Iterations?"},
         nothing, ""},
        {"[CgTrelk]\nIteration=3\n", {"unknown key CgTrelk.Iteration is ignored; did you mean CgTrelk.Iterations?"},
         nothing, ""},
        {"[Input]\nNSegments=2\nSpokesPerFrame2=7\n",
         {"unknown key Input.NSegments is ignored; did you mean Preprocessing.NSegments?",
          "unknown key Input.SpokesPerFrame2 is ignored; did you mean Preprocessing.SpokesPerFrame2?"},
         spokes, "21,"},
        {"[Pacs2]\nMaxThreads=2\n", {"unknown key Pacs2.MaxThreads is ignored; did you mean System.MaxThreads?"},
         maxThreads, "8"},
        // a key in an unknown section, and keys above the first section
        {"[Tuning]\nMaxThreads=2\n[System]\nMaxThreads=3\n", {"unknown section [Tuning] is ignored with its keys"},
         maxThreads, "3"},
        {"MaxThreads=3\n", {"key MaxThreads outside any section is ignored; did you mean System.MaxThreads?"},
         maxThreads, "8"},
        {"Iterations=3\nColour=red\n[System]\nMaxThreads=2\n",
         {"key Iterations outside any section is ignored; did you mean CgTrelk.Iterations or QEVTrelk.Iterations?",
          "key Colour outside any section is ignored"},
         maxThreads, "2"},
        // control characters of a name are shown as '?'
        {"[System]\nMax\x1b[2JThreads=2\n", {"unknown key System.Max?[2JThreads is ignored"}, maxThreads, "8"},
        {"[Sys\ttem]\nMaxThreads=2\n", {"unknown section [Sys?tem] is ignored with its keys; did you mean [System]?"},
         maxThreads, "8"},
        // comments and known names only: no line
        {"; MaxThread=1\n# [PACS1]\n[System]\n; IsEnabled=1\nMaxThreads=4\n", {}, maxThreads, "4"},
        {"[Input]\nSourceType=1\nFirstPartition=3\n[Preprocessing]\nAutoCalibration=1\nNSegments=1\n"
         "SpokesPerFrame2=5\nFirstSpokeInSegment65536=9\n[System]\nGradientShiftX=1\n[Pacs2]\nisEnabled=1\n",
         {}, nothing, ""},
    };
    // The expected stderr is each warning with the fixture's path prefix and "\n", joined in file
    // order.
    for (Case const& c : cases) {
        TrelkConfig cfg;
        parse(cfg, c.ini);
        std::string expected;
        for (std::string const& w : c.warnings)
            expected += "Warning: configuration file " + dir.path() + "/settings.ini: " + w + "\n";
        EXPECT_EQ(expected, lastStderr) << c.ini;
        EXPECT_EQ(c.expected, c.get(cfg)) << c.ini;
    }

    // Every key the reader takes is known: setting it alone names nothing.
    for (KeyCase const& k : allKeys()) {
        TrelkConfig cfg;
        parse(cfg, k.ini);
        EXPECT_EQ(std::string::npos, lastStderr.find("configuration file")) << k.name << ": " << lastStderr;
    }
}

// A key that is present with a value that does not convert to its type is
// refused with the key, the value and what the key accepts, instead of
// silently running with the default. Keys a run does not read are not looked
// at.
TEST_F(TrelkConfigTest, ValueThatDoesNotConvertIsRefused)
{
    // The range names the int limits.
    std::string const boolean = "0, 1, true or false";
    std::string const integer = "a decimal integer in -2147483648 .. 2147483647";
    // The upper limit is 2147483520, the largest float below 2^31, because the value is read as a
    // float before being cut to an int.
    std::string const truncated = "a decimal number in -2147483648 .. 2147483520 (a fraction is cut off)";
    // The limit is the largest finite float, so 1e39 is refused rather than read as infinity.
    std::string const decimal = "a decimal number of at most 3.40282347e+38 in size";
    // Appended when the refused value holds ';' or '#', because text after '=' on the same line
    // belongs to the value.
    std::string const comment = "; a comment stands on a line of its own";
    struct Case {
        std::string ini;
        std::string refusal;  // the whole message, or empty when the file is accepted
    };
    // The last four cases hold keys the run does not read and must be accepted: a Pacs2 entry
    // without an AET (see PacsEntryNeedsAnAeTitle), the raw-file limits under another SourceType,
    // the gradient shifts under AutoCalibration, and a SpokesPerFrame2 beyond NSegments=1.
    std::vector<Case> const cases = {
        // bool
        {"[Pacs1]\nAET=OWN\nisEnabled=True\n", "Pacs1.isEnabled \"True\" is not " + boolean},
        {"[Pacs3]\nAET=A3\nisEnabled=yes\n", "Pacs3.isEnabled \"yes\" is not " + boolean},
        {"[PostProcessing]\nNormalization=2\n", "PostProcessing.Normalization \"2\" is not " + boolean},
        {"[System]\nAutoMaxThreads=off\n", "System.AutoMaxThreads \"off\" is not " + boolean},
        {"[Preprocessing]\nAutoCalibration=true ; from the prep shots\n",
         "Preprocessing.AutoCalibration \"true ; from the prep shots\" is not " + boolean + comment},
        // count and factor keys name their range
        {"[Reconstruction]\nRecoAlgo=1 ; iterative\n",
         "Reconstruction.RecoAlgo \"1 ; iterative\" is not a decimal number in 0 .. 4 (0 NUFFT, 1 CG, 2 SB, "
         "3 KWIC, 4 QEV)" + comment},
        {"[CgTrelk]\nIterations=many\n", "CgTrelk.Iterations \"many\" is not a decimal number in 0 .. 100000"},
        {"[System]\nGriddingOversampling=1,5\n",
         "System.GriddingOversampling \"1,5\" is not a decimal number in 1 .. 4"},
        {"[System]\nReadoutOversampling=none\n",
         "System.ReadoutOversampling \"none\" is not a decimal number, 0 or less (unused) or in 1 .. 8"},
        // int
        {"[Input]\nFirstPartition=2.0\n", "Input.FirstPartition \"2.0\" is not " + integer},
        {"[Input]\nFirstPartition=12abc\n", "Input.FirstPartition \"12abc\" is not " + integer},
        {"[Input]\nLastPartition=99999999999\n", "Input.LastPartition \"99999999999\" is not " + integer},
        {"[Input]\nInterpolate3d=0x1\n", "Input.Interpolate3d \"0x1\" is not " + integer},
        {"[Preprocessing]\nNSegments=two\n", "Preprocessing.NSegments \"two\" is not " + integer},
        {"[Preprocessing]\nSpokesPerFrame[0]=21.5\n", "Preprocessing.SpokesPerFrame[0] \"21.5\" is not " + integer},
        {"[Preprocessing]\nGatingMode=# 4\nSelfGating=4\n",
         "Preprocessing.GatingMode \"# 4\" is not " + integer + comment},
        // f->i
        {"[System]\nMaxThreads=3e9\n", "System.MaxThreads \"3e9\" is not " + truncated},
        {"[System]\nMaxThreads=-3e9\n", "System.MaxThreads \"-3e9\" is not " + truncated},
        {"[System]\nMaxThreads=1e40\n", "System.MaxThreads \"1e40\" is not " + truncated},
        {"[System]\nMaxThreads=nan\n", "System.MaxThreads \"nan\" is not " + truncated},
        {"[System]\nMaxThreads=inf\n", "System.MaxThreads \"inf\" is not " + truncated},
        {"[Input]\nSourceType=4,5\n", "Input.SourceType \"4,5\" is not " + truncated},
        // float
        {"[System]\nReadoutShift=0,25\n", "System.ReadoutShift \"0,25\" is not " + decimal},
        {"[Preprocessing]\nGatingTolerance=1e39\n", "Preprocessing.GatingTolerance \"1e39\" is not " + decimal},
        {"[QEVTrelk]\ntolA=1e-5f\n", "QEVTrelk.tolA \"1e-5f\" is not " + decimal},
        // control characters are shown as '?'
        {"[CgTrelk]\nRegularizationWeight=0.5\x1b[2J\t1\n",
         "CgTrelk.RegularizationWeight \"0.5?[2J?1\" is not " + decimal},
        // keys the run does not read
        {"[Pacs2]\nisEnabled=True\n", ""},
        {"[Input]\nSourceType=1\nFirstPartition=first\n", ""},
        {"[Preprocessing]\nAutoCalibration=1\n[System]\nGradientShiftX=auto\n", ""},
        {"[Preprocessing]\nNSegments=1\nSpokesPerFrame2=many\n", ""},
    };
    for (Case const& c : cases) {
        // Each case overwrites settings.ini, and each refusal must name that same path.
        std::string const path = dir.write("settings.ini", c.ini);
        TrelkConfig cfg;
        ::testing::internal::CaptureStderr();
        try {
            // Returning normally counts as acceptance, which is correct only for cases with an
            // empty refusal.
            cfg.parseConfigFile(path.c_str());
            EXPECT_EQ("", c.refusal) << c.ini << ": accepted";
        } catch (boost::property_tree::ini_parser_error const& e) {
            EXPECT_EQ(c.refusal, e.message()) << c.ini;
            EXPECT_EQ(path, e.filename()) << c.ini;
            EXPECT_EQ(0u, e.line()) << c.ini;
        }
        // The refusal travels only in the exception; nothing may also be printed.
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << c.ini;
    }
}

TEST_F(TrelkConfigTest, FractionalSourceTypeTruncatesAndSkipsTheRawFileLimits)
{
    TrelkConfig cfg;
    // 1.9 truncates to 1, the data-file source. The raw-file limits then stay at their constructor
    // values (FirstPartition 0, not the empty-file -1), although the file sets them all.
    parse(cfg, "[Input]\nSourceType=1.9\nFirstPartition=3\nLastPartition=5\nNRepetitions=2\n"
               "MaxSpokes=100\nInterpolate3d=2\n");
    EXPECT_EQ(TrelkConfig::TRELK_SRC_DATAFILE, cfg.Input.SourceType);
    EXPECT_EQ(0, cfg.Input.FirstPartition);
    EXPECT_EQ(-1, cfg.Input.LastPartition);
    EXPECT_EQ(-1, cfg.Input.NRepetitions);
    EXPECT_EQ(-1, cfg.Input.MaxSpokes);
    EXPECT_EQ(0, cfg.Input.Interpolate3d);
}

TEST_F(TrelkConfigTest, CompressionQualityPercentOrFraction)
{
    struct Case {
        char const* value;
        float expected;
    };
    // The table expects a whole number above 1 to be read as a percent ("50" gives 0.5, "100"
    // gives 1). Any other value is kept as given: "49.9" stays 49.9, and "1" and "0.9" stay as
    // fractions.
    for (Case const& c : {Case{"50", 0.5f}, Case{"49.9", 49.9f}, Case{"100", 1.0f}, Case{"0", 0.0f},
                          Case{"1", 1.0f}, Case{"0.9", 0.9f}}) {
        TrelkConfig cfg;
        parse(cfg, std::string("[Preprocessing]\nCompressionQuality=") + c.value + "\n");
        EXPECT_FLOAT_EQ(c.expected, cfg.Preprocessing.CompressionQuality) << c.value;
    }
    TrelkConfig absent;
    parse(absent, "");
    // An absent key gives 0.95.
    EXPECT_FLOAT_EQ(0.95f, absent.Preprocessing.CompressionQuality);
}

TEST_F(TrelkConfigTest, DeprecatedReadoutOversamplingHalvesIntoReconOversamplingWithOneWarning)
{
    TrelkConfig cfg;
    // ReadoutOversampling=2 becomes ReconOversampling 1.0 and wins over the ReconOversampling=1.5
    // in the same file. Exactly one deprecation line is printed, without the "Warning:" prefix.
    parse(cfg, "[System]\nReadoutOversampling=2\nReconOversampling=1.5\n");
    EXPECT_FLOAT_EQ(1.0f, cfg.System.ReconOversampling);
    EXPECT_EQ("System.ReadoutOversampling is deprecated! Use System.ReconOversampling instead.\n", lastStderr);
}

TEST_F(TrelkConfigTest, GatingModeOnlySuppliesTheDefaultOfSelfGating)
{
    TrelkConfig older;
    // GatingMode alone fills SelfGating; an explicit SelfGating wins, even when it is 0.
    parse(older, "[Preprocessing]\nGatingMode=4\n");
    EXPECT_EQ(4, older.Preprocessing.SelfGating);
    TrelkConfig both;
    parse(both, "[Preprocessing]\nGatingMode=4\nSelfGating=0\n");
    EXPECT_EQ(0, both.Preprocessing.SelfGating);
}

TEST_F(TrelkConfigTest, AutoCalibrationIgnoresTheGradientShiftKeys)
{
    TrelkConfig cfg;
    // With AutoCalibration on, both shifts are forced to 0 whatever the file says.
    parse(cfg, "[Preprocessing]\nAutoCalibration=true\n[System]\nGradientShiftX=1.5\nGradientShiftY=-2\n");
    EXPECT_EQ(0.0f, cfg.System.GradientShiftX);
    EXPECT_EQ(0.0f, cfg.System.GradientShiftY);
}

TEST_F(TrelkConfigTest, Segments)
{
    struct Case {
        char const* ini;
        std::vector<int> spokes;
        std::vector<int> first;
        bool deprecationWarning;
        bool segmentWarning;
    };
    // Both vectors always have NSegments entries. Segments without their own key get 21 spokes and
    // first spoke 0, or the deprecated SpokesPerTimestep value when it is given ({8, 13, 13});
    // SpokesPerFrame[0] overrides both for the first segment. Keys beyond NSegments
    // (SpokesPerFrame3 with 2 segments) and numbers with a leading zero are not read. A count of 0
    // or below falls back to one segment with a warning.
    std::vector<Case> const cases = {
        {"", {21}, {0}, false, false},
        {"[Preprocessing]\nSpokesPerFrame1=13\n", {13}, {0}, false, false},
        {"[Preprocessing]\nNSegments=3\nSpokesPerFrame1=8\n", {8, 21, 21}, {0, 0, 0}, false, false},
        {"[Preprocessing]\nNSegments=3\nSpokesPerFrame1=8\nSpokesPerTimestep=13\n", {8, 13, 13}, {0, 0, 0}, true,
         false},
        {"[Preprocessing]\nSpokesPerTimestep=0\n", {0}, {0}, true, false},
        {"[Preprocessing]\nSpokesPerTimestep=13\nSpokesPerFrame[0]=34\n", {34}, {0}, true, false},
        {"[Preprocessing]\nNSegments=2\nFirstSpokeInSegment1=5\nFirstSpokeInSegment2=500\n"
         "SpokesPerFrame2=34\nSpokesPerFrame3=99\n",
         {21, 34}, {5, 500}, false, false},
        {"[Preprocessing]\nNSegments=2\nSpokesPerFrame01=7\n", {21, 21}, {0, 0}, false, false},
        // No segment at all would leave nothing for the frame cutting to read.
        {"[Preprocessing]\nNSegments=0\nSpokesPerFrame1=8\n", {8}, {0}, false, true},
        {"[Preprocessing]\nNSegments=-2\n", {21}, {0}, false, true},
    };
    for (Case const& c : cases) {
        TrelkConfig cfg;
        parse(cfg, c.ini);
        EXPECT_EQ(c.spokes, cfg.Preprocessing.vSpokesPerTimeStamp) << c.ini;
        EXPECT_EQ(c.first, cfg.Preprocessing.vFirstSpokeInSubinterval) << c.ini;
        bool const dep = lastStderr.find("Warning: Preprocessing.SpokesPerTimestep is deprecated! Please use "
                                         "Preprocessing.SpokesPerFrame1 instead.\n") != std::string::npos;
        // The segment warning counts only when both the key name and "using 1 segment" appear.
        bool const seg = lastStderr.find("Preprocessing.NSegments") != std::string::npos &&
                         lastStderr.find("using 1 segment") != std::string::npos;
        EXPECT_EQ(c.deprecationWarning, dep) << c.ini << lastStderr;
        EXPECT_EQ(c.segmentWarning, seg) << c.ini << lastStderr;
    }
}

TEST_F(TrelkConfigTest, PacsEntryNeedsAnAeTitle)
{
    TrelkConfig cfg;
    // Pacs1 gives only an AET, Pacs2 gives everything except one, and Pacs3 gives an empty one.
    parse(cfg, "[Pacs1]\nAET=OWN\n[Pacs2]\nisEnabled=true\nAEC=C2\nhost=h\nport=1\n[Pacs3]\nAET=\nisEnabled=1\n");
    // Pacs1 names a title: all four texts are replaced, missing ones empty.
    EXPECT_FALSE(cfg.Pacs[0].isEnabled);
    EXPECT_EQ("OWN", str(cfg.Pacs[0].AET));
    EXPECT_EQ("", str(cfg.Pacs[0].AEC));
    EXPECT_EQ("", str(cfg.Pacs[0].host));
    // Even port becomes empty rather than keeping the default 104 once the section names a title.
    EXPECT_EQ("", str(cfg.Pacs[0].port));
    // Pacs2 and Pacs3 name none (absent or empty): they stay disabled and empty.
    for (int k = 1; k < 3; ++k) {
        EXPECT_FALSE(cfg.Pacs[k].isEnabled) << k;
        EXPECT_TRUE(cfg.Pacs[k].AEC.isEmpty()) << k;
        EXPECT_TRUE(cfg.Pacs[k].host.isEmpty()) << k;
    }
}

TEST_F(TrelkConfigTest, TextIsLatin1AndPreconditionerRootIsCutTo511)
{
    TrelkConfig cfg;
    std::string const longRoot(600, 'r');
    // The bytes \xfc and \xe9 do not form valid UTF-8, so the value is read as Latin-1: one byte
    // per character, seven characters in all.
    parse(cfg, "[PostProcessing]\nAccessionNumber=M\xfcller\xe9\n[QEVTrelk]\npreconditionerRoot=" + longRoot + "\n");
    QString const acc = cfg.PostProcessing.AccessionNumber;
    ASSERT_EQ(7, acc.size());
    EXPECT_EQ(0x00FC, acc.at(1).unicode());
    EXPECT_EQ(0x00E9, acc.at(6).unicode());
    // The 600-character value is cut to its first 511 characters.
    EXPECT_EQ(std::string(511, 'r'), std::string(cfg.QEVTrelk.preconditionerRoot));

    // An empty value leaves the buffer as it was.
    parse(cfg, "[QEVTrelk]\npreconditionerRoot=\n");
    EXPECT_EQ(std::string(511, 'r'), std::string(cfg.QEVTrelk.preconditionerRoot));
}

// A UTF-8 file may start with a byte-order mark; a value that is well-formed
// UTF-8 is read as UTF-8, any other as Latin-1 (value by value).
TEST_F(TrelkConfigTest, ByteOrderMarkIsSkippedAndUtf8ValuesAreUtf8)
{
    TrelkConfig cfg;
    // Each value is judged on its own: AEC holds a byte that is not valid UTF-8, so only that
    // value is read as Latin-1 while the others are read as UTF-8.
    parse(cfg, "\xEF\xBB\xBF[PostProcessing]\nAccessionNumber=ACC\xC3\x9F" "1\n[Pacs1]\nAET=M\xC3\xBCNSTER\n"
               "AEC=K\xF6LN\nhost=h\xE2\x82\xAC\n");
    EXPECT_EQ("", lastStderr);
    EXPECT_EQ(QString::fromUtf8("ACC\xC3\x9F" "1"), cfg.PostProcessing.AccessionNumber);
    EXPECT_EQ(QString::fromUtf8("M\xC3\xBCNSTER"), cfg.Pacs[0].AET);
    EXPECT_EQ(QString::fromUtf8("K\xC3\xB6LN"), cfg.Pacs[0].AEC); // Latin-1 value
    EXPECT_EQ(QString::fromUtf8("h\xE2\x82\xAC"), cfg.Pacs[0].host);

    // Written back and read again, every character survives.
    std::string const path = dir.path() + "/written.ini";
    // writeConfigFile returns 1 on success; the reread must reproduce every value, whichever way
    // each was decoded.
    ASSERT_EQ(1, cfg.writeConfigFile(path.c_str()));
    TrelkConfig back;
    back.parseConfigFile(path.c_str());
    EXPECT_EQ(cfg.Pacs[0].AET, back.Pacs[0].AET);
    EXPECT_EQ(cfg.Pacs[0].AEC, back.Pacs[0].AEC);
    EXPECT_EQ(cfg.Pacs[0].host, back.Pacs[0].host);

    // A mark anywhere but at the start is no mark.
    TrelkConfig late;
    // Bytes of a byte-order mark after the first line are not skipped, and the file is refused
    // with the reader's error.
    std::string const latePath = dir.write("late.ini", "[GUI]\n\xEF\xBB\xBF[Input]\n");
    EXPECT_THROW(late.parseConfigFile(latePath.c_str()), boost::property_tree::ini_parser_error);
}

// A segment count no measurement can hold is refused before the two segment
// vectors are sized by it; the largest allowed count is read.
TEST_F(TrelkConfigTest, SegmentCountBeyondAnyMeasurementIsRefused)
{
    // Three counts above 65536. Each must throw with a message naming the key and the value,
    // before the vectors are sized, so they stay empty.
    for (char const* n : {"2000000000", "20000000", "65537"}) {
        std::string const path = dir.write("segments.ini", std::string("[Preprocessing]\nNSegments=") + n + "\n");
        TrelkConfig cfg;
        try {
            cfg.parseConfigFile(path.c_str());
            ADD_FAILURE() << n << ": no error";
        } catch (boost::property_tree::ini_parser_error const& e) {
            EXPECT_EQ(path, e.filename()) << n;
            EXPECT_NE(std::string::npos, e.message().find(std::string("Preprocessing.NSegments ") + n)) << e.message();
        }
        EXPECT_TRUE(cfg.Preprocessing.vSpokesPerTimeStamp.empty()) << n;
    }
    TrelkConfig cfg;
    // 65536 is accepted: the last segment takes its own key and the first keeps the default 21.
    parse(cfg, "[Preprocessing]\nNSegments=65536\nSpokesPerFrame65536=5\n");
    ASSERT_EQ(65536u, cfg.Preprocessing.vSpokesPerTimeStamp.size());
    EXPECT_EQ(5, cfg.Preprocessing.vSpokesPerTimeStamp.back());
    EXPECT_EQ(21, cfg.Preprocessing.vSpokesPerTimeStamp.front());
}

// Values outside the optimiser type take the default with a warning.
TEST_F(TrelkConfigTest, OptimizerOutsideItsTypeTakesTheDefault)
{
    struct Case { char const* value; int stored; bool warning; };
    // 0 to 3 are kept, and 3.9 truncates to 3. Values outside that range fall back to the default
    // 1 with a warning.
    Case const cases[] = {{"0", 0, false}, {"3", 3, false}, {"3.9", 3, false}, {"4", 1, true},
                          {"-1", 1, true}, {"2000000000", 1, true}};
    for (Case const& c : cases) {
        TrelkConfig cfg;
        parse(cfg, std::string("[CgTrelk]\nOptimizer=") + c.value + "\n");
        EXPECT_EQ(c.stored, cfg.CgTrelk.Optimizer) << c.value;
        EXPECT_EQ(c.warning, lastStderr.find("Warning: CgTrelk.Optimizer") != std::string::npos)
            << c.value << ": " << lastStderr;
    }
}

TEST_F(TrelkConfigTest, CrLfFileReadsLikeLfFile)
{
    std::string const lf =
        "; comment\n[Input]\nFirstPartition=3\nMaxSpokes=1000.5\n\n[Preprocessing]\nNSegments=2\n"
        "SpokesPerFrame2=34\nCustomAnglesFile=a.txt\nAutoCalibration=true\n[System]\nReadoutShift=0.25\n"
        "AutoMaxThreads=false\n[PostProcessing]\nAccessionNumber=X1\n[Pacs2]\nAET=A2\nisEnabled=1\nhost=h2\n";
    // Every "\n" becomes "\r\n", including on the blank line, so no line end is left in LF form.
    std::string crlf;
    for (char ch : lf) {
        if (ch == '\n')
            crlf += '\r';
        crlf += ch;
    }
    TrelkConfig a;
    TrelkConfig b;
    parse(a, lf);
    parse(b, crlf);
    EXPECT_EQ(3, b.Input.FirstPartition);
    EXPECT_EQ(1000, b.Input.MaxSpokes);
    EXPECT_EQ((std::vector<int>{21, 34}), b.Preprocessing.vSpokesPerTimeStamp);
    EXPECT_EQ("a.txt", str(b.Preprocessing.CustomAnglesFile));
    EXPECT_TRUE(b.Preprocessing.AutoCalibration);
    EXPECT_EQ(0.25f, b.System.ReadoutShift);
    EXPECT_FALSE(b.System.AutoMaxThreads);
    EXPECT_EQ("X1", str(b.PostProcessing.AccessionNumber));
    EXPECT_TRUE(b.Pacs[1].isEnabled);
    EXPECT_EQ("h2", str(b.Pacs[1].host));
    // Beyond the sampled fields, every key in the table must read the same from both files.
    for (KeyCase const& k : allKeys())
        EXPECT_EQ(k.get(a), k.get(b)) << k.name;
}

TEST_F(TrelkConfigTest, UnreadableFilesRaiseTheReadersError)
{
    struct Case {
        char const* what;
        char const* text;
        unsigned long line;
    };
    // Line numbers count from 1. For a duplicate, the error names the line of the second
    // occurrence (3 for the key, 5 for the section).
    std::vector<Case> const cases = {
        {"duplicate key", "[System]\nMaxThreads=2\nMaxThreads=3\n", 3},
        {"duplicate section", "[System]\nMaxThreads=2\n[Input]\nSourceType=0\n[System]\nReadoutShift=0\n", 5},
        {"line without =", "[System]\nMaxThreads\n", 2},
        {"unmatched [", "[System\nMaxThreads=2\n", 1},
        {"missing key", "[System]\n=4\n", 2},
    };
    for (Case const& c : cases) {
        std::string const path = dir.write("bad.ini", c.text);
        TrelkConfig cfg;
        try {
            cfg.parseConfigFile(path.c_str());
            ADD_FAILURE() << c.what << ": no error";
        } catch (boost::property_tree::ini_parser_error const& e) {
            EXPECT_EQ(c.line, e.line()) << c.what;
            EXPECT_EQ(path, e.filename()) << c.what;
        }
    }
    TrelkConfig cfg;
    // A missing file raises the same exception type as a malformed one.
    EXPECT_THROW(cfg.parseConfigFile((dir.path() + "/absent.ini").c_str()),
                 boost::property_tree::ini_parser_error);
}

TEST_F(TrelkConfigTest, SampleConfigurationHoldsEveryKeyAtItsDefault)
{
    // TRELK_SOURCE_DIR is a macro that must be defined at compile time; the sample is the shipped
    // config/default.ini.
    std::string const sample = std::string(TRELK_SOURCE_DIR) + "/config/default.ini";
    std::string const text = trelktest::readFile(sample);
    ASSERT_FALSE(text.empty()) << sample;
    TrelkConfig cfg;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The sample must parse without any output on either stream, and every key must equal the
    // empty-file default.
    EXPECT_EQ(1, cfg.parseConfigFile(sample.c_str()));
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    TrelkConfig empty;
    parse(empty, "");
    for (KeyCase const& k : allKeys()) {
        EXPECT_EQ(k.absent, k.get(cfg)) << k.name;
        // Pacs rows are named by section only, so there is no key to search for in the text.
        if (std::string(k.name).rfind("Pacs", 0) == 0)
            continue;
        // Every key is written out, as "Key=" at the start of a line.
        std::string const name(k.name);
        // Split at the first dot: "System.MaxThreads" gives key MaxThreads and section [System].
        // Searching for "\n" + key + "=" requires the key at the start of a line, so a
        // commented-out "; MaxThreads=" does not count.
        std::string const key = name.substr(name.find('.') + 1);
        std::string const section = "[" + name.substr(0, name.find('.')) + "]";
        EXPECT_NE(std::string::npos, text.find("\n" + key + "=")) << name;
        EXPECT_NE(std::string::npos, text.find(section)) << name;
    }

    // Every shipped settings file is read without a refusal or a message (no
    // unknown name either), and so is the demo's file (the sample with the
    // demo's settings merged in).
    std::string const configDir = std::string(TRELK_SOURCE_DIR) + "/config";
    std::vector<std::string> shipped;
    if (DIR* d = ::opendir(configDir.c_str())) {
        while (dirent const* e = ::readdir(d)) {
            std::string const name = e->d_name;
            // Takes every name ending in ".ini" (a bare ".ini" is excluded); readdir order does
            // not matter here.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0)
                shipped.push_back(configDir + "/" + name);
        }
        ::closedir(d);
    }
    // At least the sample and demo.ini are expected.
    EXPECT_LE(2u, shipped.size());
    // The merge script runs through bash with the sample and demo.ini as arguments. Its stdout
    // becomes demo-run.ini, appended last to the list.
    trelktest::ProgramResult const merged =
        trelktest::runProgram("/bin/bash", {std::string(TRELK_SOURCE_DIR) + "/scripts/ini-merge.sh", sample,
                                            configDir + "/demo.ini"}, dir);
    ASSERT_EQ(0, merged.status) << merged.err;
    shipped.push_back(dir.write("demo-run.ini", merged.out));
    for (std::string const& file : shipped) {
        TrelkConfig c;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW(c.parseConfigFile(file.c_str())) << file;
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << file;
        EXPECT_EQ("", ::testing::internal::GetCapturedStdout()) << file;
        // The last entry is the merged demo file, which must select the CG algorithm.
        if (file == shipped.back()) {
            EXPECT_EQ(TrelkConfig::TRELK_RECO_CG, c.Reconstruction.RecoAlgo) << file;
        }
    }
}

TEST_F(TrelkConfigTest, WrittenFileReadsBackToTheSameSettings)
{
    TrelkConfig a;
    // Sets most keys to non-default values, including a path with a space and a second segment
    // with its own first spoke.
    parse(a, "[Input]\nFirstPartition=2\nLastPartition=7\nNRepetitions=3\nInterpolate3d=1\n"
             "[Reconstruction]\nRecoAlgo=2\n[Preprocessing]\nCustomAnglesFile=/a b/c.txt\n"
             "NoiseDecorrelationMode=1\nSensitivityResolution=0.3\nNSegments=2\nSpokesPerFrame1=8\n"
             "SpokesPerFrame2=34\nFirstSpokeInSegment2=400\nAutoBolusDetection=1\nAutoBolusMode=9\n"
             "SlidingWindow=1\nSlidingWindowSize=4\nCompressionQuality=80\nSelfGating=4\nGatingTolerance=0.4\n"
             "[System]\nGradientShiftX=0.3\nGradientShiftY=-0.7\nReadoutShift=0\nGriddingOversampling=1.5\n"
             "ReconOversampling=1.25\nMaxThreads=6\nAutoMaxThreads=0\n"
             "[PostProcessing]\nCropReadoutOversampling=0\nNormalization=1\nDeleteTmpFiles=0\n"
             "DcmRescaleMode=2\nDcmSeriesOffset=3000\n"
             "[CgTrelk]\nIterations=10\nRegularizationWeight=0.1\nRegularizationWeight2=0.01\nDecrement=0.3\n"
             "AutoScaling=0\nOptimizer=0\nCompat=1\n"
             "[SBTrelk]\nSBOuterIterations=5\nSBInnerIterations=6\nSBCgIterations=7\n"
             "SBRegularizationWeight=0.7\nSBRegularizationThreshold=0.07\n"
             "[GUI]\nShowAutoBolusControls=1\n"
             "[Pacs1]\nAET=OWN\nisEnabled=1\nAEC=CALLED\nhost=10.0.0.1\nport=104\n"
             "[Pacs3]\nAET=T3\nAEC=C3\nhost=h3\nport=5\n");
    std::string const out = dir.path() + "/written.ini";
    ASSERT_EQ(1, a.writeConfigFile(out.c_str()));
    TrelkConfig b;
    ::testing::internal::CaptureStderr();
    b.parseConfigFile(out.c_str());
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    // Keys that are not written come back at their defaults; the trajectory is
    // always written as automatic.
    std::vector<std::string> const notWritten = {"Input.MaxSpokes", "Preprocessing.ReducedFOV",
                                                 "Preprocessing.RetrospectiveUndersampling",
                                                 "Preprocessing.CustomGatingFile",
                                                 "PostProcessing.AccessionNumber", "Preprocessing.RadialTrajectory"};
    for (KeyCase const& k : allKeys()) {
        std::string const name(k.name);
        bool skip = name.rfind("QEVTrelk.", 0) == 0;
        for (std::string const& n : notWritten)
            skip = skip || n == name;
        if (!skip) {
            EXPECT_EQ(k.get(a), k.get(b)) << name;
        }
    }
    // Both segment vectors are compared whole, beyond the first entry the table reads.
    EXPECT_EQ(a.Preprocessing.vSpokesPerTimeStamp, b.Preprocessing.vSpokesPerTimeStamp);
    EXPECT_EQ(a.Preprocessing.vFirstSpokeInSubinterval, b.Preprocessing.vFirstSpokeInSubinterval);

    ::testing::internal::CaptureStderr();
    // A path in a directory that does not exist makes the write return 0, with a message on stderr
    // that must start with the method's name.
    EXPECT_EQ(0, a.writeConfigFile((dir.path() + "/no/such/dir/x.ini").c_str()));
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.find("TrelkConfig::writeConfigFile: ")) << err;
}

}  // namespace
