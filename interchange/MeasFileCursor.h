#ifndef TRELK_INTERCHANGE_MEASFILECURSOR_H
#define TRELK_INTERCHANGE_MEASFILECURSOR_H

#include <cstdint>
#include <vector>

class QFile;

// Forward-reading cursor over an open raw file with a read-ahead window, so
// that walking scan headers and sample blocks costs one system read per
// window instead of one per field. Positions are 64-bit file offsets. A read
// that the file cannot satisfy in full returns false (the end of the data);
// a skip or seek beyond the end is allowed and makes the next read fail.
// The destructor leaves the file positioned at the cursor.
class MeasFileCursor
{
public:
    // readAhead: bytes fetched per refill; small for sparse walks (one channel
    // of many), large for dense ones (every sample of the file).
    MeasFileCursor(QFile& file, int64_t position, int64_t readAhead);
    ~MeasFileCursor();

    int64_t pos() const { return m_pos; }
    int64_t size() const { return m_size; }
    bool atEnd() const { return m_pos >= m_size; }

    // Exactly n bytes into dst; false when fewer are left (nothing consumed).
    bool read(void* dst, int64_t n);
    // Moves forward by n >= 0 bytes (false for a negative count).
    bool skip(int64_t n);
    // Absolute position >= 0.
    bool seek(int64_t position);

private:
    QFile& m_file;
    std::vector<char> m_buf;
    int64_t m_bufStart;
    int64_t m_bufLen;
    int64_t m_pos;
    int64_t m_size;
    int64_t m_readAhead;
};

#endif
