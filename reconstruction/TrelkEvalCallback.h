#pragma once

#include "core/ProgressLogger.h"
#include "nufft/SignalModel.h"
#include "reconstruction/CostFunction.h"
#include "reconstruction/OptiCallback.h"

#include <string>
#include <vector>

// Diagnostic observer of an optimiser: every evalEvery-th completed
// iteration it evaluates a reference cost (data fidelity with factor 1/2
// plus first-order temporal TV of weight 1, no smoothing) at the iterate and
// appends the values to a time-stamped log "/tmp/proglog/CB-<6 digits>.txt";
// every dumpEvery-th iteration it saves the iterate as "<log>_i<call>.data"
// (call numbers from 1, at least three digits). A period of 0 switches that
// part off.
//
// The log file is created exclusively (a name that already exists, or a
// planted link, is never opened; another number is drawn a few times) before
// the logger opens it; so is every dump (an existing name or link is left
// alone and that dump skipped with one line). No stage of the program uses this class.
class TrelkEvalCallback : public OptiCallback {
public:
    TrelkEvalCallback(int evalEvery, int dumpEvery);
    // The directory of the log file (tests place it elsewhere).
    TrelkEvalCallback(int evalEvery, int dumpEvery, const std::string& directory);
    ~TrelkEvalCallback() override;
    TrelkEvalCallback(const TrelkEvalCallback&) = delete;
    TrelkEvalCallback& operator=(const TrelkEvalCallback&) = delete;
    // Reference cost for image series x, k-space y, frame weights w, model.
    bool init(Data* x, Data* y, std::vector<float> w, SignalModel* model);
    void iterationDone(Data* x) override;
    void addLogMessage(std::string message);
    // The log file's name; empty when no log file could be created.
    const std::string& logFileName() const { return m_logName; }

private:
    void createLog(const std::string& directory);

    int m_callCount = 0;
    CostFunction* m_costFunction = nullptr; // owned, with its terms
    ProgressLogger* m_logger = nullptr;     // owned; null without a log file
    int m_evalEvery;
    int m_dumpEvery;
    std::string m_logName;
    bool m_warnedNoInit = false;
};
