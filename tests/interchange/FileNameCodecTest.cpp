// The file-name codec: every byte string comes back byte for byte, valid
// UTF-8 reads as UTF-8, and once installed Qt's own file-name conversions and
// file classes reach the exact bytes.

#include "interchange/FileNameCodec.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTextCodec>
#include <QTextDecoder>
#include <QTextEncoder>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray bytes(std::string const& s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

std::string hex(QByteArray const& b)
{
    std::string out;
    char buf[4];
    for (char c : b) {
        std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

bool hasEscape(QString const& s)
{
    for (QChar c : s)
        if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF)
            return true;
    return false;
}

// Byte strings that are not UTF-8 in every way a decoder can go wrong.
std::vector<std::string> const kInvalid = {
    "M\xfcller",              // Latin-1
    "\xc3",                   // lead byte at the end
    "\xc3(",                  // lead byte without continuation
    "\xe2\x82",               // three-byte sequence cut short
    "\xf0\x9f\x98",           // four-byte sequence cut short
    "\x80\xbf",               // continuation bytes alone
    "\xc0\xaf",               // overlong "/"
    "\xe0\x80\xaf",           // overlong "/", three bytes
    "\xed\xa0\x80",           // encoded high surrogate
    "\xed\xb3\xbc",           // encoded low surrogate U+DCFC (what an escape looks like)
    "\xf4\x90\x80\x80",       // above U+10FFFF
    "\xfe\xff",               // never in UTF-8
    "a\xfc\xc3\xbc\xfc" "b",  // escapes beside a valid "ü"
};

std::vector<std::string> const kValid = {
    "",
    "plain/dir name.dcm",
    "M\xc3\xbcller",                 // ü
    "\xe2\x82\xac",                  // €
    "\xf0\x9f\x98\x80",              // U+1F600, a surrogate pair in QString
    "\xef\xbf\xbd",                  // U+FFFD itself
    "\xed\x9f\xbf",                  // U+D7FF, just below the surrogates
    "\xf4\x8f\xbf\xbf",              // U+10FFFF
};

// The codec installed for one test; the codec before it comes back after.
class InstalledCodec {
public:
    InstalledCodec()
        : m_before(QTextCodec::codecForLocale())
    {
        FileNameCodec::install();
    }
    ~InstalledCodec() { QTextCodec::setCodecForLocale(m_before); }

private:
    QTextCodec* m_before;
};

}  // namespace

TEST(FileNameCodec, EveryByteStringComesBack)
{
    for (std::string const& s : kInvalid) {
        SCOPED_TRACE(hex(bytes(s)));
        QString const name = FileNameCodec::decode(bytes(s));
        EXPECT_TRUE(hasEscape(name));
        EXPECT_EQ(bytes(s), FileNameCodec::encode(name));
    }
    // Every string of one and two bytes, and random strings of up to 12.
    for (int a = 0; a < 256; ++a)
        for (int b = -1; b < 256; ++b) {
            std::string s(1, static_cast<char>(a));
            if (b >= 0)
                s += static_cast<char>(b);
            ASSERT_EQ(bytes(s), FileNameCodec::encode(FileNameCodec::decode(bytes(s)))) << hex(bytes(s));
        }
    std::mt19937 rng(12345);
    for (int k = 0; k < 20000; ++k) {
        std::string s(rng() % 13, '\0');
        for (char& c : s)
            c = static_cast<char>(rng() % 4 == 0 ? rng() % 128 : 0x80 + rng() % 128);
        ASSERT_EQ(bytes(s), FileNameCodec::encode(FileNameCodec::decode(bytes(s)))) << hex(bytes(s));
    }
}

TEST(FileNameCodec, ValidUtf8ReadsAsUtf8)
{
    for (std::string const& s : kValid) {
        SCOPED_TRACE(hex(bytes(s)));
        QString const name = FileNameCodec::decode(bytes(s));
        EXPECT_EQ(QString::fromUtf8(bytes(s)), name);
        EXPECT_FALSE(hasEscape(name));
        EXPECT_EQ(bytes(s), FileNameCodec::encode(name));
    }
    EXPECT_EQ(QString(QChar(0xFC)), FileNameCodec::decode(bytes("\xc3\xbc")));
    EXPECT_EQ(QString(QChar(0xDCFC)), FileNameCodec::decode(bytes("\xfc")));
}

// Text no name decodes to: a surrogate without its partner that is no
// escaped byte has no bytes and is written as U+FFFD.
TEST(FileNameCodec, TextWithoutBytesIsReplaced)
{
    struct Case {
        std::vector<ushort> chars;
        std::string expected;
    } const cases[] = {
        {{'a', 0xD800}, "a\xef\xbf\xbd"},
        {{0xD800, 'a'}, "\xef\xbf\xbd" "a"},
        {{0xDC41}, "\xef\xbf\xbd"},
        {{0xD83D, 0xDE00, 0xDCFC}, "\xf0\x9f\x98\x80\xfc"},
    };
    for (Case const& c : cases) {
        QString s;
        for (ushort u : c.chars)
            s.append(QChar(u));
        EXPECT_EQ(bytes(c.expected), FileNameCodec::encode(s)) << hex(bytes(c.expected));
    }
}

// A decoder or encoder fed one piece at a time (as a text stream does) gives
// what one conversion of the whole gives.
TEST(FileNameCodec, PiecesGiveWhatTheWholeGives)
{
    InstalledCodec const installed;
    QTextCodec* const codec = QTextCodec::codecForLocale();
    std::vector<std::string> all = kValid;
    all.insert(all.end(), kInvalid.begin(), kInvalid.end());
    std::string joined;
    for (std::string const& s : all)
        joined += s + "|";
    QTextDecoder decoder(codec);
    QString pieces;
    for (char c : joined)
        pieces += decoder.toUnicode(&c, 1);
    EXPECT_EQ(FileNameCodec::decode(bytes(joined)), pieces);

    QTextEncoder encoder(codec);
    QByteArray encoded;
    for (QChar c : pieces)
        encoded += encoder.fromUnicode(&c, 1);
    EXPECT_EQ(bytes(joined), encoded);
}

// Installed as the locale's codec, it is what QFile's name conversions and
// file operations use: a Latin-1 name is created, found and removed under
// its own bytes.
TEST(FileNameCodec, InstalledQtFileClassesUseTheExactBytes)
{
    InstalledCodec const installed;
    QTextCodec* const codec = QTextCodec::codecForLocale();
    ASSERT_NE(nullptr, dynamic_cast<FileNameCodec*>(codec));
    FileNameCodec::install();
    EXPECT_EQ(codec, QTextCodec::codecForLocale());
    char dirTemplate[] = "/tmp/trelk-names-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dirTemplate));
    std::string const path = std::string(dirTemplate) + "/M\xfcller.dat";

    QString const name = QFile::decodeName(path.c_str());
    EXPECT_EQ(bytes(path), QFile::encodeName(name));
    {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x", 1);
    }
    struct stat st;
    EXPECT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_TRUE(QFile::exists(name));
    EXPECT_TRUE(QFile::remove(name));
    EXPECT_NE(0, ::stat(path.c_str(), &st));
    ::rmdir(dirTemplate);
}
