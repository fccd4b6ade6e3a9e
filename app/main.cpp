// Program entry: checks the command line, reads the settings, builds the
// driver and runs its three stages in order.
//
//   TrelkR meas.dat configfile.ini dcmDir tmpdir [accessionNumber]
//
// Exit status: 0 when the run delivered, 1 when it was refused before any work
// started (short command line: the usage text; settings file or accession
// number: one "ERROR: " line), 2 when it started and did not deliver (the
// stages' messages, then one "ERROR: " line with the first failure).

#include "app/AccessionNumber.h"
#include "app/TrelkConfig.h"
#include "app/TrelkR.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <boost/property_tree/ini_parser.hpp>

#include <iostream>
#include <memory>

namespace {

void printUsage()
{
    std::cerr << "Trelk Reconstruction Tool $Rev: 336 $" << std::endl;
    std::cerr << "Syntax: ./TrelkR meas.dat configfile.ini dcmDir tmpdir accessionNumber" << std::endl;
    std::cerr << "(accessionNumber is optional and will overwrite any settings in configfile.ini)" << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    std::cout << "Starting..." << std::endl;
    if (argc < 5) {
        printUsage();
        return TrelkR::RUN_REFUSED;
    }

    std::unique_ptr<TrelkConfig> settings(new TrelkConfig());
    try {
        settings->parseConfigFile(argv[2]);
    } catch (boost::property_tree::ini_parser_error const& e) {
        std::cerr << "ERROR: configuration file " << argv[2];
        if (e.line() > 0)
            std::cerr << ", line " << e.line();
        std::cerr << ": " << e.message() << std::endl;
        return TrelkR::RUN_REFUSED;
    }

    // Only exactly five arguments replace the configured value, an empty one
    // included; further arguments are ignored.
    bool const fromCommandLine = argc == 6;
    if (fromCommandLine)
        settings->PostProcessing.AccessionNumber = TrelkConfig::decodeText(argv[5]);
    QString const problem = AccessionNumber::problem(settings->PostProcessing.AccessionNumber);
    if (!problem.isEmpty()) {
        std::cerr << "ERROR: invalid accession number ("
                  << (fromCommandLine ? "argument 5" : "PostProcessing.AccessionNumber")
                  << "): " << problem.toLatin1().constData() << std::endl;
        return TrelkR::RUN_REFUSED;
    }

    int status = TrelkR::RUN_OK;
    QString summary;
    {
        // The driver writes into the settings, so it goes first.
        TrelkR driver;
        driver.configure(settings.get(), argv[1], nullptr);
        driver.prepare(argv[4]);
        driver.run(argv[3]);
        status = driver.exitStatus();
        summary = driver.failureSummary();
    }
    settings.reset();

    if (status != TrelkR::RUN_OK)
        std::cerr << "ERROR: " << QFile::encodeName(summary).constData() << std::endl;
    return status;
}
