/*
 * Progress callback for an optimiser. Construction tries to create a new log file in a directory.
 * init builds a private cost function from a data-fidelity term and a temporal TV term with weight
 * 1 and eps 0. iterationDone, called once per iteration, evaluates that cost and appends its
 * values to the log every evalEvery calls, and exports the iterate every dumpEvery calls. The
 * object owns the logger and the cost function with its terms. Without init, evaluation is skipped
 * after a single warning; without a log file, dumps are skipped.
 */
#include "reconstruction/TrelkEvalCallback.h"

#include "core/DataIO.h"
#include "reconstruction/DataFidelityCost_OMP.h"
#include "reconstruction/TemporalTVCostv3.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

TrelkEvalCallback::TrelkEvalCallback(int evalEvery, int dumpEvery)
    : m_evalEvery(evalEvery), m_dumpEvery(dumpEvery)
{
    createLog("/tmp/proglog");
}

TrelkEvalCallback::TrelkEvalCallback(int evalEvery, int dumpEvery, const std::string& directory)
    : m_evalEvery(evalEvery), m_dumpEvery(dumpEvery)
{
    createLog(directory);
}

void TrelkEvalCallback::createLog(const std::string& directory)
{
    // The name is predictable (clock-seeded) and the directory shared, so the
    // file is created here exclusively and without following a link; only a
    // file made by this call is handed to the logger, which truncates it.
    srand((unsigned)time(nullptr));
    // A name that is taken (EEXIST) or is a link (ELOOP) moves on to the next try. Any other error
    // stops at once with logging off.
    const int attempts = 16;
    for (int a = 0; a < attempts; ++a) {
        char name[32];
        // For example, a draw of 42 gives "CB-000042.txt".
        snprintf(name, sizeof(name), "CB-%06d.txt", rand() % 1000000);
        const std::string path = directory + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            m_logName = path;
            m_logger = new ProgressLogger(path);
            return;
        }
        if (errno != EEXIST && errno != ELOOP) {
            std::cerr << "TrelkEvalCallback: unable to create log file " << path << ": " << std::strerror(errno)
                      << std::endl;
            return;
        }
    }
    std::cerr << "TrelkEvalCallback: no new log file name in " << directory << "; logging off" << std::endl;
}

TrelkEvalCallback::~TrelkEvalCallback()
{
    delete m_logger;
    if (m_costFunction != nullptr) {
        m_costFunction->deleteAll();
        delete m_costFunction;
    }
}

bool TrelkEvalCallback::init(Data* x, Data* y, std::vector<float> w, SignalModel* model)
{
    // A repeated init first frees the previous cost function and its terms.
    if (m_costFunction != nullptr) {
        m_costFunction->deleteAll();
        delete m_costFunction;
    }
    m_costFunction = new CostFunction(x);
    DataFidelityCost_OMP* fidelity = new DataFidelityCost_OMP(w, true, 8);
    fidelity->init(y, model);
    // With eps 0, frame 0 contributes nothing, and the logged TV value is the plain sum of |D|
    // over the later frames.
    TemporalTVCostv3* tv = new TemporalTVCostv3(std::vector<float>(1, 1.0f), 0.0f);
    tv->init(x, nullptr);
    m_costFunction->addElement(fidelity);
    // The returned value is the outcome of adding the TV term.
    return m_costFunction->addElement(tv);
}

void TrelkEvalCallback::iterationDone(Data* x)
{
    const int c = m_callCount;
    // With evalEvery = 5, call counts 4, 9, 14 match, so the cost is evaluated on the 5th, 10th
    // and 15th call. A value of 0 turns evaluation off.
    if (m_evalEvery != 0 && (c % m_evalEvery) + 1 == m_evalEvery) {
        if (m_costFunction != nullptr) {
            m_costFunction->evaluateF(x);
            if (m_logger != nullptr)
                m_logger->append(m_costFunction->getLastValues());
        } else if (!m_warnedNoInit) {
            std::cerr << "TrelkEvalCallback::iterationDone: init() was not called; no evaluation" << std::endl;
            m_warnedNoInit = true;
        }
    }
    // The dump name is built from the log name, so no log means no dump. For example, the 10th
    // call writes "<log>_i010.data".
    if (m_dumpEvery != 0 && (c % m_dumpEvery) + 1 == m_dumpEvery && !m_logName.empty()) {
        char suffix[32];
        snprintf(suffix, sizeof(suffix), "_i%03d.data", c + 1);
        // Beside the log in a shared directory: created here exclusively and
        // without following a link, as the log is; only then written.
        const std::string path = m_logName + suffix;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            DataIO::exportData(x, path.c_str(), true);
        } else {
            std::cerr << "TrelkEvalCallback: iterate dump " << path << " not written: " << std::strerror(errno)
                      << std::endl;
        }
    }
    // The counter advances on every call, even when both evaluation and dumping are off.
    m_callCount = c + 1;
}

void TrelkEvalCallback::addLogMessage(std::string message)
{
    // Messages are dropped when no log file could be created.
    if (m_logger != nullptr)
        m_logger->append(message);
}
