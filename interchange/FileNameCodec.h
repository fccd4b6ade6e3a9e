#ifndef TRELK_INTERCHANGE_FILENAMECODEC_H
#define TRELK_INTERCHANGE_FILENAMECODEC_H

#include <QByteArray>
#include <QString>
#include <QTextCodec>

// File names between the bytes the system knows and QString, without loss.
// A name on Linux is any string of bytes: valid UTF-8 reads as UTF-8, and each
// byte that is not part of a valid UTF-8 sequence (a Latin-1 0xFC from an old
// share) reads as the lone surrogate U+DC00 + byte, which encodes back to that
// very byte. decode() followed by encode() gives back every byte string; a
// string of valid UTF-8 decodes exactly as QString::fromUtf8 does.
//
// install() makes it the codec for the locale's 8-bit encoding, which
// QFile::encodeName and decodeName, QString::fromLocal8Bit/toLocal8Bit and
// every Qt file class use: from then on each name taken from the command
// line, a settings file, a directory listing or a job file reaches the
// system calls byte for byte, and log lines show the bytes as they are.
class FileNameCodec : public QTextCodec
{
public:
    static QString decode(QByteArray const& bytes);
    static QByteArray encode(QString const& name);

    // Makes the codec the locale's (once; later calls change nothing). Call at
    // the start of the program, before any name is converted and before any
    // thread starts. Qt owns the codec from then on.
    static void install();

    QByteArray name() const override;
    int mibEnum() const override;

protected:
    // The state of a decoder or encoder carries an incomplete UTF-8 sequence
    // (up to three bytes) or a high surrogate over to the next piece.
    QString convertToUnicode(char const* in, int length, ConverterState* state) const override;
    QByteArray convertFromUnicode(QChar const* in, int length, ConverterState* state) const override;
};

#endif
