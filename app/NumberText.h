#ifndef TRELK_APP_NUMBERTEXT_H
#define TRELK_APP_NUMBERTEXT_H

#include <QByteArray>
#include <QString>

#include <cstdint>

// The white-space separated numbers of a text file (the angles file, custom
// angle and gating files), read token by token in the C locale whatever the
// process locale. The whole file is held in memory; only regular files are
// read, so a device or a pipe named by a setting cannot stall the run.
class NumberText {
public:
    enum Token {
        NUMBER,        // the token was read into the value
        END,           // no token left
        NOT_A_NUMBER   // the token is not of the asked kind; lastToken() holds it
    };

    NumberText();

    // Reads the file; false when it is not a regular file or cannot be read.
    bool load(QString const& path);

    // The next token as a finite number (NaN and infinities are refused).
    Token nextDouble(double& value);
    // The next token as a decimal integer with optional sign.
    Token nextInteger(int64_t& value);
    // Tokens not read yet.
    int64_t countRemaining() const;
    // The token last taken (for messages); empty at the end.
    QByteArray const& lastToken() const { return m_last; }

private:
    // Takes the next token into m_last; false at the end of the text.
    bool take();

    QByteArray m_text;
    int64_t m_pos;
    QByteArray m_last;
};

#endif
