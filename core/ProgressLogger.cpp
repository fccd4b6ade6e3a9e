#include "core/ProgressLogger.h"

#include <time.h>

#include <iostream>

ProgressLogger::ProgressLogger(std::string fileName) : m_fileName(fileName) {
    std::cout << "Logging to file " << m_fileName << std::endl;
    m_out.open(m_fileName.c_str(), std::ios::out | std::ios::trunc);
    if (!m_out.is_open())
        std::cerr << "ProgressLogger: unable to open log file " << m_fileName << std::endl;
}

namespace {

// Writes "<seconds> <nanoseconds> " of the monotonic clock, read once.
void stamp(std::ostream& out) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    out << static_cast<long long>(ts.tv_sec) << " " << static_cast<long>(ts.tv_nsec) << " ";
}

}  // namespace

void ProgressLogger::append(std::string message) {
    if (!m_out.is_open()) return;
    m_out << "#";
    stamp(m_out);
    m_out << message << "\n" << std::flush;
}

void ProgressLogger::append(std::vector<float> values) {
    if (!m_out.is_open()) return;
    stamp(m_out);
    // Values widened to double in the stream's default form (6 significant
    // digits, no trailing zeros).
    for (size_t i = 0; i < values.size(); ++i) m_out << static_cast<double>(values[i]) << " ";
    m_out << "\n" << std::flush;
}
