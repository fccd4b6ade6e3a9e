#include "core/DataIO.h"

#include "core/AtomicFile.h"
#include "core/MallocProxy.h"
#include "core/RegularFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Memory tag of the buffers the reader hands out (one text, one address).
const char* const kTag = "DataIO";

#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
const bool kBigEndianHost = true;
#else
const bool kBigEndianHost = false;
#endif

void swap4(void* p, size_t words) {
    unsigned char* b = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < words; ++i, b += 4) {
        std::swap(b[0], b[3]);
        std::swap(b[1], b[2]);
    }
}

// Writes `words` 4-byte values as little-endian; true when all were written.
bool writeWordsLE(AtomicFile& f, const void* src, size_t words) {
    if (!kBigEndianHost) return f.write(src, 4 * words);
    const size_t kChunk = 1 << 14;
    std::vector<uint32_t> tmp(kChunk);
    const unsigned char* p = static_cast<const unsigned char*>(src);
    for (size_t done = 0; done < words;) {
        const size_t n = std::min(kChunk, words - done);
        std::memcpy(tmp.data(), p + 4 * done, 4 * n);
        swap4(tmp.data(), n);
        if (!f.write(tmp.data(), 4 * n)) return false;
        done += n;
    }
    return true;
}

// Reads `words` little-endian 4-byte values; true when all were read.
bool readWordsLE(FILE* f, void* dst, size_t words) {
    if (std::fread(dst, 4, words, f) != words) return false;
    if (kBigEndianHost) swap4(dst, words);
    return true;
}

// a * b into *out when it fits in int64 (a, b >= 0).
bool mulFits(int64_t a, int64_t b, int64_t* out) {
    if (a != 0 && b > INT64_MAX / a) return false;
    *out = a * b;
    return true;
}

// Product of the four lengths of a view (through getLen), or -1 when a
// length is below 1 or the product does not fit.
int64_t sampleCount(const Data& d) {
    int64_t n = 1;
    const Data::Dim dims[4] = {Data::DIM_X, Data::DIM_Y, Data::DIM_CHA, Data::DIM_PAR};
    for (Data::Dim dim : dims) {
        const int64_t len = d.getLen(dim);
        if (len < 1 || !mulFits(n, len, &n)) return -1;
    }
    return n;
}

// Line-wise reader over the bytes of a header window; a line counts only
// when its line feed lies inside the window.
class HeaderScanner {
public:
    HeaderScanner(const std::string& w, size_t limit) : m_w(w), m_limit(limit), m_pos(0) {}
    size_t pos() const { return m_pos; }
    void setLimit(size_t limit) { m_limit = limit; }

    bool nextLine(std::string* line) {
        const size_t nl = m_w.find('\n', m_pos);
        if (nl == std::string::npos || nl >= m_limit) return false;
        if (line) line->assign(m_w, m_pos, nl - m_pos);
        m_pos = nl + 1;
        return true;
    }

    // A decimal integer after any white space (blanks or line ends), with an
    // optional sign; false when none parses or it does not fit in int64.
    bool nextInt(int64_t* value) {
        while (m_pos < m_limit && isSpace(m_w[m_pos])) ++m_pos;
        bool negative = false;
        if (m_pos < m_limit && (m_w[m_pos] == '-' || m_w[m_pos] == '+')) negative = m_w[m_pos++] == '-';
        if (m_pos >= m_limit || m_w[m_pos] < '0' || m_w[m_pos] > '9') return false;
        uint64_t v = 0;
        const uint64_t bound = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
        while (m_pos < m_limit && m_w[m_pos] >= '0' && m_w[m_pos] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(m_w[m_pos++] - '0');
            if (v > (bound - digit) / 10) return false;
            v = v * 10 + digit;
        }
        *value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        return true;
    }

private:
    static bool isSpace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    const std::string& m_w;
    size_t m_limit;
    size_t m_pos;
};

void closeFile(FILE* f) {
    if (f) std::fclose(f);
}

// Writes header, then bodyWords and maskWords 4-byte values little-endian, to
// a new file that replaces fileName only once all of it was written (a link
// at the name is replaced, not followed). On failure prints one line under
// `method` with the reason (the system's message for a failed open, write,
// close or rename), puts the reason in *error when given, and the name keeps
// what it held.
bool writeFile(const char* method, const char* fileName, const std::string& header, const void* body,
               size_t bodyWords, const void* mask, size_t maskWords, std::string* error) {
    AtomicFile f(fileName);
    if (!f.open()) {
        std::cerr << method << ": could not open file " << fileName << " for writing: " << f.error() << std::endl;
        if (error) *error = f.error();
        return false;
    }
    bool ok = f.write(header.data(), header.size());
    if (ok && body) ok = writeWordsLE(f, body, bodyWords);
    if (ok && mask) ok = writeWordsLE(f, mask, maskWords);
    ok = ok && f.commit();
    if (!ok) {
        std::cerr << method << ": could not write file " << fileName << ": " << f.error() << std::endl;
        if (error) *error = f.error();
    }
    return ok;
}

}  // namespace

bool DataIO::exportData(Data* data, const char* fileName, bool verbose, std::string* error) {
    if (!data || !fileName) {
        std::cerr << "DataIO::exportData: no array or no file name given" << std::endl;
        if (error) *error = "no array or no file name given";
        return false;
    }
    if (verbose) std::cout << "DataIO::exportData: Writing file " << fileName << std::endl;

    const int64_t n = sampleCount(*data);
    int64_t bodyBytes = 0;
    if (n < 1 || !mulFits(n, 8, &bodyBytes)) {
        std::cerr << "DataIO::exportData: Not writing data - it's empty!?" << std::endl;
        if (error) *error = "the array is empty";
        return false;
    }
    const int64_t L0 = data->getLen(Data::DIM_X), L1 = data->getLen(Data::DIM_Y);
    const int64_t L2 = data->getLen(Data::DIM_CHA), L3 = data->getLen(Data::DIM_PAR);
    const int64_t maskCount = data->m_mask ? L0 * L1 * L3 : 0;

    // A line break in the description would shift every later header line.
    std::string description = data->m_description;
    for (char& c : description)
        if (c == '\n' || c == '\r') c = ' ';

    std::string header = "HEADERSTART\n0.0\nCXFLOAT\n";
    header += std::to_string(L0) + " " + std::to_string(L1) + " " + std::to_string(L2) + " " +
              std::to_string(L3) + "\n";
    header += std::to_string(data->m_data ? n : 0) + "\n";
    header += std::to_string(maskCount) + "\n";
    header += "0\n" + description + "\nHEADEREND\n";

    return writeFile("DataIO::exportData", fileName, header, data->m_data, static_cast<size_t>(2 * n),
                     data->m_mask, static_cast<size_t>(maskCount), error);
}

namespace {

// What the header of a .data file announces, checked against the file.
struct Header {
    int64_t L[4] = {0, 0, 0, 0};
    bool hasBody = false, hasMask = false;
    int64_t bodyStart = 0, samples = 0, bodyBytes = 0, maskValues = 0, maskBytes = 0;
    std::string description;
};

// Opens fileName (a regular file only) and reads its header: the lengths,
// counts and description, every number checked against the bytes the file
// really has. Returns the open file, or nullptr with the line for standard
// error in *line and the reason (the end of a sentence about the file) in
// *reason.
FILE* openHeader(const char* fileName, Header* h, std::string* line, std::string* reason) {
    // Only a regular file is opened: a pipe would hold the reader until a
    // writer comes.
    RegularFile::State refused = RegularFile::MISSING;
    const int fd = RegularFile::open(fileName, &refused);
    FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) {
        if (f) closeFile(f);
        else if (fd >= 0) ::close(fd);
        *line = std::string("importData error: could not open file ") + fileName;
        if (fd < 0 && refused == RegularFile::NOT_REGULAR) *line += std::string(": ") + RegularFile::reason(refused);
        *reason = RegularFile::reason(fd < 0 ? refused : RegularFile::UNREADABLE);
        return nullptr;
    }
    const int64_t fileSize = static_cast<int64_t>(st.st_size);

    // Header window: enough for the search plus the header, never the file.
    const int64_t windowBytes = std::min<int64_t>(fileSize, DataIO::kMaxHeaderSearch + DataIO::kMaxHeaderBody);
    std::string window(static_cast<size_t>(windowBytes), '\0');
    if (windowBytes > 0 && std::fread(&window[0], 1, window.size(), f) != window.size()) {
        closeFile(f);
        *line = std::string("importData error: could not open file ") + fileName;
        *reason = RegularFile::reason(RegularFile::UNREADABLE);
        return nullptr;
    }

    HeaderScanner scan(window, window.size());
    std::string text;
    bool found = false;
    while (scan.pos() < static_cast<size_t>(DataIO::kMaxHeaderSearch) && scan.nextLine(&text)) {
        if (text == "HEADERSTART") {
            found = true;
            break;
        }
    }
    if (!found) {
        closeFile(f);
        *line = std::string("Error: File ") + fileName + " not a data file?";
        *reason = "is not a data file";
        return nullptr;
    }

    // The rest of the header must end within kMaxHeaderBody bytes.
    const size_t limit = std::min(window.size(), scan.pos() + static_cast<size_t>(DataIO::kMaxHeaderBody));
    scan.setLimit(limit);
    int64_t v[7] = {0, 0, 0, 0, 0, 0, 0};
    bool headerOk = scan.nextLine(nullptr) && scan.nextLine(nullptr);
    for (int i = 0; i < 7 && headerOk; ++i) headerOk = scan.nextInt(&v[i]);
    headerOk = headerOk && scan.nextLine(nullptr) && scan.nextLine(&h->description);
    bool ended = false;
    while (headerOk && !ended) {
        headerOk = scan.nextLine(&text);
        ended = headerOk && text == "HEADEREND";
    }
    if (!headerOk) {
        closeFile(f);
        const bool tooLong = limit < window.size() || static_cast<int64_t>(limit) < fileSize;
        if (tooLong) {
            *line = std::string("DataIO::importData: header of ") + fileName + " is longer than " +
                    std::to_string(DataIO::kMaxHeaderBody) + " bytes";
            *reason = "has a header longer than " + std::to_string(DataIO::kMaxHeaderBody) + " bytes";
        } else {
            *line = std::string("Error: Unexpected EOF in ") + fileName;
            *reason = "ends inside its header";
        }
        return nullptr;
    }
    h->bodyStart = static_cast<int64_t>(scan.pos());
    for (int i = 0; i < 4; ++i) h->L[i] = v[i];
    h->hasBody = v[4] != 0;
    h->hasMask = v[5] != 0;

    // Every number is checked against the file before anything is allocated.
    const char* why = nullptr;
    int64_t plane = 0;
    if (h->L[0] < 1 || h->L[1] < 1 || h->L[2] < 1 || h->L[3] < 1) why = "has a length below 1";
    else if (v[4] < 0 || v[5] < 0) why = "has a negative element count";
    else if (!mulFits(h->L[0], h->L[1], &plane) || !mulFits(plane, h->L[2], &h->samples) ||
             !mulFits(h->samples, h->L[3], &h->samples) || !mulFits(h->samples, 8, &h->bodyBytes) ||
             !mulFits(plane, h->L[3], &h->maskValues) || !mulFits(h->maskValues, 4, &h->maskBytes))
        why = "has lengths too large for memory";
    else {
        const int64_t left = fileSize - h->bodyStart;
        const int64_t needBody = h->hasBody ? h->bodyBytes : 0;
        if (needBody > left) why = "ends before the announced samples";
        else if (h->hasMask && h->maskBytes > left - needBody) why = "ends before the announced mask";
    }
    if (why) {
        closeFile(f);
        *line = std::string("DataIO::importData: ") + fileName + " " + why;
        *reason = why;
        return nullptr;
    }
    return f;
}

}  // namespace

bool DataIO::readLengths(const char* fileName, long lengths[4], std::string* error) {
    Header h;
    std::string line, reason;
    FILE* const f = fileName ? openHeader(fileName, &h, &line, &reason) : nullptr;
    if (!f) {
        if (error) *error = fileName ? reason : "is not given";
        return false;
    }
    closeFile(f);
    for (int i = 0; i < 4; ++i) lengths[i] = static_cast<long>(h.L[i]);
    return true;
}

bool DataIO::importData(Data* data, const char* fileName, bool verbose, std::string* error) {
    if (!data || !fileName) {
        std::cerr << "DataIO::importData: no array or no file name given" << std::endl;
        if (error) *error = "is not given";
        return false;
    }
    Header h;
    std::string line, why;
    FILE* f = openHeader(fileName, &h, &line, &why);
    if (!f) {
        std::cerr << line << std::endl;
        if (error) *error = why;
        return false;
    }
    const int64_t L0 = h.L[0], L1 = h.L[1], L2 = h.L[2], L3 = h.L[3];
    const bool hasBody = h.hasBody, hasMask = h.hasMask;
    const int64_t bodyStart = h.bodyStart, samples = h.samples, bodyBytes = h.bodyBytes;
    const int64_t maskValues = h.maskValues, maskBytes = h.maskBytes;
    const char* reason = nullptr;

    std::complex<float>* body = nullptr;
    unsigned int* mask = nullptr;
    if (hasBody) body = static_cast<std::complex<float>*>(
                     MallocProxy::allocate_memory_default(static_cast<unsigned long>(bodyBytes)));
    if (hasMask) mask = static_cast<unsigned int*>(
                     MallocProxy::allocate_memory_default(static_cast<unsigned long>(maskBytes)));
    bool ok = (!hasBody || body) && (!hasMask || mask);
    if (!ok) reason = "needs more memory than is available";
    if (ok) {
        ok = std::fseek(f, static_cast<long>(bodyStart), SEEK_SET) == 0 &&
             (!hasBody || readWordsLE(f, body, static_cast<size_t>(2 * samples))) &&
             (!hasMask || readWordsLE(f, mask, static_cast<size_t>(maskValues)));
        // The size was checked, so this only fails when the file changes or
        // the device reports an error while it is read.
        if (!ok) reason = "could not be read completely";
    }
    closeFile(f);
    if (!ok) {
        MallocProxy::free_memory_default(body);
        MallocProxy::free_memory_default(mask);
        std::cerr << "DataIO::importData: " << fileName << " " << reason << std::endl;
        if (error) *error = reason;
        return false;
    }

    data->create(Data::DIM_X, static_cast<long>(L0), Data::DIM_Y, static_cast<long>(L1), Data::DIM_CHA,
                 static_cast<long>(L2), Data::DIM_PAR, static_cast<long>(L3));
    data->setDescription(h.description.c_str());
    if (hasBody) {
        MallocProxy::trackMemoryAdd(kTag, static_cast<long>(bodyBytes));
        data->m_data = body;
        data->m_slice = body;
    }
    if (hasMask) {
        MallocProxy::trackMemoryAdd(kTag, static_cast<long>(maskBytes));
        data->setMask(mask);
    }
    if (verbose) std::cout << "DataIO::importData: Finished reading file " << fileName << std::endl;
    return true;
}

bool DataIO::exportFloat(Data* data, const char* fileName) {
    if (!data || !fileName) {
        std::cerr << "DataIO::exportFloat: no array or no file name given" << std::endl;
        return false;
    }
    std::cout << "DataIO::exportFloat: Writing file " << fileName << std::endl;
    const int64_t n = sampleCount(*data);
    if (n < 1 || !data->m_data) {
        std::cerr << "DataIO::exportFloat: Not writing data - it's empty!?" << std::endl;
        return false;
    }
    return writeFile("DataIO::exportFloat", fileName, std::string(), data->m_data,
                     static_cast<size_t>(2 * n), nullptr, 0, nullptr);
}
