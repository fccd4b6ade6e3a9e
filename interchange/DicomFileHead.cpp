#include "interchange/DicomFileHead.h"

#include "core/RegularFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

const size_t kPreamble = 128;
// The first block read: the meta information and the first data-set elements
// of every ordinary file.
const size_t kFirstRead = 8 * 1024;
const uint16_t kMetaGroup = 0x0002;
const uint16_t kGroupLength = 0x0000;     // (0002,0000)
const uint16_t kTransferSyntax = 0x0010;  // (0002,0010)
const uint16_t kIdentityGroup = 0x0008;
const uint16_t kSopClass = 0x0016;     // (0008,0016)
const uint16_t kSopInstance = 0x0018;  // (0008,0018)
const uint16_t kItemGroup = 0xFFFE;
const uint16_t kItem = 0xE000;
const uint16_t kItemEnd = 0xE00D;
const uint16_t kSequenceEnd = 0xE0DD;
const uint32_t kUndefinedLength = 0xFFFFFFFFu;
// Deeper than any data set nests before its UIDs; a file nested deeper is no
// file to send.
const size_t kMaxDepth = 64;

const char* const kImplicitLittle = "1.2.840.10008.1.2";
const char* const kExplicitBig = "1.2.840.10008.1.2.2";
const char* const kDeflated = "1.2.840.10008.1.2.1.99";

struct Encoding {
    bool implicitVR;
    bool bigEndian;
};

struct Header {
    uint16_t group = 0;
    uint16_t element = 0;
    char vr[2] = {0, 0};
    uint32_t length = 0;
};

bool isVR(const char vr[2], const char* const* list, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (vr[0] == list[i][0] && vr[1] == list[i][1])
            return true;
    return false;
}

const char* const kShortVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                 "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
const char* const kLongVRs[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};

bool knownVR(const char vr[2])
{
    return isVR(vr, kShortVRs, sizeof(kShortVRs) / sizeof(kShortVRs[0])) ||
           isVR(vr, kLongVRs, sizeof(kLongVRs) / sizeof(kLongVRs[0]));
}

bool letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Explicit VRs whose length takes 16 bits. The others have two reserved
// bytes and a 32-bit length, and so has a VR of two letters not known here
// (a VR of a later edition); two bytes that are no letters are taken as a
// 16-bit length, as the DICOM toolkit reads them.
bool shortLength(const char vr[2])
{
    if (isVR(vr, kShortVRs, sizeof(kShortVRs) / sizeof(kShortVRs[0])))
        return true;
    return !knownVR(vr) && !(letter(vr[0]) && letter(vr[1]));
}

// A read position in the bytes held. Every read checks what is left; one
// that finds too few notes that the bytes ended before the walk could
// decide (cutShort), so that more of the file may decide it.
class Cursor {
public:
    Cursor(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

    size_t left() const { return m_size - m_pos; }
    const unsigned char* here() const { return m_data + m_pos; }
    bool cutShort() const { return m_short; }

    // True when n more bytes are held.
    bool has(uint64_t n)
    {
        if (n <= left())
            return true;
        m_short = true;
        return false;
    }

    bool skip(uint64_t n)
    {
        if (!has(n))
            return false;
        m_pos += static_cast<size_t>(n);
        return true;
    }

    bool u16(bool bigEndian, uint16_t& v)
    {
        if (!has(2))
            return false;
        const unsigned char* b = here();
        v = bigEndian ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
        m_pos += 2;
        return true;
    }

    bool u32(bool bigEndian, uint32_t& v)
    {
        uint16_t a = 0, b = 0;
        if (!has(4) || !u16(bigEndian, a) || !u16(bigEndian, b))
            return false;
        v = bigEndian ? (uint32_t(a) << 16 | b) : (uint32_t(b) << 16 | a);
        return true;
    }

    // One element header. Items and delimiters (group FFFE) carry no VR in
    // any encoding.
    bool header(Encoding e, Header& h)
    {
        if (!u16(e.bigEndian, h.group) || !u16(e.bigEndian, h.element))
            return false;
        h.vr[0] = h.vr[1] = 0;
        if (e.implicitVR || h.group == kItemGroup)
            return u32(e.bigEndian, h.length);
        if (!has(2))
            return false;
        h.vr[0] = static_cast<char>(here()[0]);
        h.vr[1] = static_cast<char>(here()[1]);
        m_pos += 2;
        if (shortLength(h.vr)) {
            uint16_t n = 0;
            if (!u16(e.bigEndian, n))
                return false;
            h.length = n;
            return true;
        }
        return skip(2) && u32(e.bigEndian, h.length);
    }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_short = false;
};

// A UI value as the first of its values, padding (NUL, blanks) taken off.
std::string uidValue(const unsigned char* value, size_t length)
{
    std::string v(reinterpret_cast<const char*>(value), length);
    v = v.substr(0, v.find('\\'));
    const size_t first = v.find_first_not_of(std::string(" \0", 2));
    if (first == std::string::npos)
        return std::string();
    return v.substr(first, v.find_last_not_of(std::string(" \0", 2)) + 1 - first);
}

// The encoding of a data set whose transfer syntax does not say it, from its
// first element: explicit when a known VR follows the tag, the byte order
// that reads the lower group number.
bool detectEncoding(Cursor& c, Encoding& e)
{
    if (!c.has(8))
        return false;
    const unsigned char* at = c.here();
    const char vr[2] = {static_cast<char>(at[4]), static_cast<char>(at[5])};
    e.implicitVR = !knownVR(vr);
    const uint16_t little = static_cast<uint16_t>(at[1] << 8 | at[0]);
    const uint16_t big = static_cast<uint16_t>(at[0] << 8 | at[1]);
    e.bigEndian = big < little;
    return true;
}

// Raw deflate data inflated into at most DicomFileHead::kMaxBytes: what
// decodes before the output is full, the input ends or the data break.
std::vector<unsigned char> inflated(const unsigned char* data, size_t size)
{
    std::vector<unsigned char> out(static_cast<size_t>(DicomFileHead::kMaxBytes));
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return std::vector<unsigned char>();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// Walks a data set's elements until both UIDs are found at its top level.
// Values of undefined length are walked item by item, without recursion: the
// stack holds one level per open value, with the encoding inside it and
// whether an item of undefined length is open in it (elements follow until
// the item delimiter) or not (items follow until the sequence delimiter).
bool findUIDs(Cursor& c, Encoding top, std::string& sopClass, std::string& sopInstance)
{
    struct Level {
        bool inItem;
        Encoding encoding;
    };
    std::vector<Level> open;
    bool classSeen = false, instanceSeen = false;
    for (;;) {
        const Encoding e = open.empty() ? top : open.back().encoding;
        Header h;
        if (!c.header(e, h))
            return false;
        if (!open.empty() && !open.back().inItem) {
            // Items of a sequence or fragments of encapsulated pixel data.
            if (h.group != kItemGroup)
                return false;
            if (h.element == kSequenceEnd) {
                open.pop_back();
            } else if (h.element != kItem) {
                return false;
            } else if (h.length == kUndefinedLength) {
                open.back().inItem = true;
            } else if (!c.skip(h.length)) {
                return false;
            }
            continue;
        }
        if (h.group == kItemGroup) {
            if (open.empty() || h.element != kItemEnd)
                return false;
            open.back().inItem = false;
            continue;
        }
        if (h.length == kUndefinedLength) {
            if (open.size() >= kMaxDepth)
                return false;
            // UN of undefined length holds a sequence in implicit VR little
            // endian, whatever the data set's encoding.
            const bool unknown = !e.implicitVR && h.vr[0] == 'U' && h.vr[1] == 'N';
            open.push_back(Level{false, unknown ? Encoding{true, false} : e});
            continue;
        }
        if (!c.has(h.length))
            return false;
        if (open.empty() && h.group == kIdentityGroup) {
            if (h.element == kSopClass && !classSeen) {
                classSeen = true;
                sopClass = uidValue(c.here(), h.length);
            } else if (h.element == kSopInstance && !instanceSeen) {
                instanceSeen = true;
                sopInstance = uidValue(c.here(), h.length);
            }
        }
        c.skip(h.length);
        if (classSeen && instanceSeen)
            return !sopClass.empty() && !sopInstance.empty();
    }
}

}  // namespace

bool DicomFileHead::read(const std::string& path)
{
    m_sopClass.clear();
    m_sopInstance.clear();
    m_bytesRead = 0;
    const int fd = RegularFile::open(path);
    if (fd < 0)
        return false;
    // A first block holds the UIDs of nearly every file; a walk that runs
    // out of bytes before it decides gets twice as many, up to the bound.
    std::vector<unsigned char> head;
    size_t got = 0;
    bool atEnd = false;
    Outcome outcome = NOT_FOUND;
    for (size_t want = kFirstRead;; want = std::min(2 * want, static_cast<size_t>(kMaxBytes))) {
        head.resize(want);
        while (!atEnd && got < want) {
            const ssize_t n = ::read(fd, head.data() + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                atEnd = true;
            else
                got += static_cast<size_t>(n);
        }
        outcome = parse(head.data(), got);
        if (outcome != CUT_SHORT || atEnd || got >= static_cast<size_t>(kMaxBytes))
            break;
    }
    ::close(fd);
    m_bytesRead = static_cast<int64_t>(got);
    return outcome == FOUND;
}

DicomFileHead::Outcome DicomFileHead::parse(const unsigned char* bytes, size_t size)
{
    m_sopClass.clear();
    m_sopInstance.clear();
    if (size < kPreamble + 4)
        return CUT_SHORT;
    if (std::memcmp(bytes + kPreamble, "DICM", 4) != 0)
        return NOT_FOUND;
    Cursor c(bytes + kPreamble + 4, size - kPreamble - 4);

    // The file meta information: explicit VR little endian (a writer that
    // used implicit VR is read as such), elements of group 0002 and whatever
    // else its group length (0002,0000) takes in.
    std::string syntax;
    if (c.has(8) && c.here()[0] == kMetaGroup && c.here()[1] == 0) {
        const char vr[2] = {static_cast<char>(c.here()[4]), static_cast<char>(c.here()[5])};
        const Encoding meta = {!knownVR(vr), false};
        uint64_t groupLeft = 0;
        while (groupLeft > 0 || (c.has(2) && c.here()[0] == kMetaGroup && c.here()[1] == 0)) {
            const size_t before = c.left();
            Header h;
            if (!c.header(meta, h) || h.length == kUndefinedLength || !c.has(h.length))
                return c.cutShort() ? CUT_SHORT : NOT_FOUND;
            const unsigned char* value = c.here();
            c.skip(h.length);
            if (h.group == kMetaGroup && h.element == kGroupLength && h.length == 4) {
                Cursor length(value, 4);
                uint32_t n = 0;
                length.u32(false, n);
                groupLeft = n;
                continue;
            }
            const size_t taken = before - c.left();
            groupLeft = groupLeft > taken ? groupLeft - taken : 0;
            if (h.group == kMetaGroup && h.element == kTransferSyntax)
                syntax = uidValue(value, h.length);
        }
    }

    if (syntax == kDeflated) {
        const std::vector<unsigned char> dataSet = inflated(c.here(), c.left());
        Cursor d(dataSet.data(), dataSet.size());
        if (findUIDs(d, Encoding{false, false}, m_sopClass, m_sopInstance))
            return FOUND;
        return d.cutShort() ? CUT_SHORT : NOT_FOUND;
    }
    Encoding e = {false, false};
    if (syntax == kImplicitLittle)
        e = Encoding{true, false};
    else if (syntax == kExplicitBig)
        e = Encoding{false, true};
    else if (!detectEncoding(c, e))
        return c.cutShort() ? CUT_SHORT : NOT_FOUND;
    if (findUIDs(c, e, m_sopClass, m_sopInstance))
        return FOUND;
    return c.cutShort() ? CUT_SHORT : NOT_FOUND;
}
