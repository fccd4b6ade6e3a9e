/*
 * Splits a loaded file into blank-separated tokens and converts them one at a time. load() holds
 * the whole file and resets the cursor m_pos. take() moves m_pos past blanks and then over one
 * token, keeping that token in m_last for messages. nextDouble() and nextInteger() convert only
 * that token. countRemaining() counts from the cursor without moving it.
 */
#include "app/NumberText.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace {
// The white space of the C locale.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

NumberText::NumberText()
    : m_pos(0)
{
}

bool NumberText::load(QString const& path)
{
    // Cleared before the checks, so after a failed load every later call finds an empty text and
    // returns END.
    m_text.clear();
    m_last.clear();
    m_pos = 0;
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    m_text = f.readAll();
    return f.error() == QFileDevice::NoError;
}

bool NumberText::take()
{
    int64_t const n = m_text.size();
    char const* t = m_text.constData();
    while (m_pos < n && isBlank(t[m_pos]))
        ++m_pos;
    int64_t const start = m_pos;
    while (m_pos < n && !isBlank(t[m_pos]))
        ++m_pos;
    m_last = m_text.mid(static_cast<int>(start), static_cast<int>(m_pos - start));
    return m_pos > start;
}

NumberText::Token NumberText::nextDouble(double& value)
{
    if (!take())
        return END;
    bool ok = false;
    // QByteArray converts in the C locale, so "1.5" reads the same under any process locale;
    // "1e999" overflows and is refused by the finiteness test.
    double const v = m_last.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return NOT_A_NUMBER;
    value = v;
    return NUMBER;
}

NumberText::Token NumberText::nextInteger(int64_t& value)
{
    if (!take())
        return END;
    bool ok = false;
    // Base 10 only: "0x10" or "1.0" comes back as NOT_A_NUMBER, with the token kept in m_last.
    qlonglong const v = m_last.toLongLong(&ok, 10);
    if (!ok)
        return NOT_A_NUMBER;
    value = static_cast<int64_t>(v);
    return NUMBER;
}

int64_t NumberText::countRemaining() const
{
    int64_t count = 0;
    int64_t const n = m_text.size();
    char const* t = m_text.constData();
    bool inToken = false;
    for (int64_t i = m_pos; i < n; ++i) {
        bool const blank = isBlank(t[i]);
        if (!blank && !inToken)
            ++count;
        inToken = !blank;
    }
    return count;
}
