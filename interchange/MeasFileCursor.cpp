#include "interchange/MeasFileCursor.h"

#include <QFile>

#include <algorithm>
#include <cstring>

MeasFileCursor::MeasFileCursor(QFile& file, int64_t position, int64_t readAhead)
    : m_file(file), m_bufStart(0), m_bufLen(0), m_pos(std::max<int64_t>(position, 0)),
      m_size(file.size()), m_readAhead(std::max<int64_t>(readAhead, 256))
{
}

MeasFileCursor::~MeasFileCursor()
{
    m_file.seek(std::min(m_pos, m_size));
}

bool MeasFileCursor::read(void* dst, int64_t n)
{
    if (n < 0 || m_pos > m_size || n > m_size - m_pos)
        return false;
    if (n == 0)
        return true;
    char* out = static_cast<char*>(dst);
    // Served from the window when it holds the whole range.
    if (m_pos >= m_bufStart && m_pos + n <= m_bufStart + m_bufLen) {
        std::memcpy(out, m_buf.data() + (m_pos - m_bufStart), size_t(n));
        m_pos += n;
        return true;
    }
    // Large blocks go straight to the destination.
    if (n >= m_readAhead) {
        if (!m_file.seek(m_pos) || m_file.read(out, n) != n)
            return false;
        m_pos += n;
        return true;
    }
    // Refill the window at the current position.
    int64_t want = std::min(m_readAhead, m_size - m_pos);
    if (int64_t(m_buf.size()) < want)
        m_buf.resize(size_t(want));
    m_bufLen = 0;
    if (!m_file.seek(m_pos))
        return false;
    int64_t got = m_file.read(m_buf.data(), want);
    if (got < n) {
        m_bufLen = 0;
        return false;
    }
    m_bufStart = m_pos;
    m_bufLen = got;
    std::memcpy(out, m_buf.data(), size_t(n));
    m_pos += n;
    return true;
}

bool MeasFileCursor::skip(int64_t n)
{
    if (n < 0)
        return false;
    // Saturate instead of wrapping: beyond the end every read fails anyway.
    m_pos = (n > INT64_MAX - m_pos) ? INT64_MAX : m_pos + n;
    return true;
}

bool MeasFileCursor::seek(int64_t position)
{
    if (position < 0)
        return false;
    m_pos = position;
    return true;
}
