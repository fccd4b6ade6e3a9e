#ifndef TRELK_CORE_PROGRESSLOGGER_H
#define TRELK_CORE_PROGRESSLOGGER_H

#include <fstream>
#include <string>
#include <vector>

// Time-stamped text log of an optimisation. Every line starts with the two
// fields of the monotonic clock (seconds, nanoseconds, plain decimals):
//   "#<s> <ns> <message>"       message lines
//   "<s> <ns> <v1> <v2> ... "   value lines (each value followed by a blank)
// and the stream is flushed after each line. A file that cannot be opened is
// reported once; later appends then write nothing. One thread per logger.
class ProgressLogger {
public:
    explicit ProgressLogger(std::string fileName);

    void append(std::string message);
    void append(std::vector<float> values);

private:
    std::string m_fileName;
    std::ofstream m_out;
};

#endif
