#include "app/AccessionNumber.h"

QString AccessionNumber::problem(QString const& value)
{
    if (value.size() > MAX_LENGTH)
        return QString::fromLatin1("%1 characters, at most %2 allowed").arg(value.size()).arg(MAX_LENGTH);
    for (int i = 0; i < value.size(); ++i) {
        ushort const c = value.at(i).unicode();
        if (c == '\\')
            return QString::fromLatin1("backslash at position %1").arg(i + 1);
        // C0 and C1 control characters and DEL; an escape would switch the
        // character set of the element.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return QString::fromLatin1("control character at position %1").arg(i + 1);
    }
    return QString();
}
