/*
 * Tests the reader and writer of a file format made of a text header followed by complex-float
 * samples and an optional mask. Each test either builds a view over a buffer it owns or writes a
 * raw file byte by byte. It then calls exportData, importData, readLengths or exportFloat, and
 * checks the bytes on disk, the view's fields, and what reached standard output and standard
 * error. Files go under the test temp directory, and each test removes what it wrote. A successful
 * read gives the view buffers from the memory service, which release frees; ViewState snapshots a
 * view so a failed call can be shown to change nothing.
 */
#include "core/Data.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each sample is a complex float of 8 bytes, so n samples take 8 n bytes on disk.
typedef std::complex<float> cf;

// A file name unique to the running test and process (ctest runs tests in
// parallel processes).
std::string tempFile(const std::string& tag) {
    // The test name and tag keep apart files of different tests and of one test's steps; the
    // process id keeps apart concurrent runs.
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "trelk_dataio_" + info->name() + "_" + tag + "_" +
           std::to_string(static_cast<long>(getpid())) + ".data";
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // Truncating matters because names repeat across loop cases: a longer earlier file would
    // otherwise leave trailing bytes behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian bytes of n floats 0.5 i, -i, ...
std::string floatBytes(size_t floats) {
    std::string out(4 * floats, '\0');
    for (size_t i = 0; i < floats; ++i) {
        // For example, i = 0, 1, 2, 3 gives 0, -1, 1, -3, so neighbouring floats differ and a swap
        // or shift shows in a byte comparison.
        const float v = (i & 1) ? -static_cast<float>(i) : 0.5f * static_cast<float>(i);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Bytes come from shifting the bit pattern rather than copying memory, so the string is
        // little-endian on any host.
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return out;
}

// Releases what importData handed to a view.
void release(Data& d) {
    // Both pointers come from the memory service during importData, so they go back through it;
    // nulling them afterwards leaves the view pointing at nothing freed.
    MallocProxy::free_memory_default(d.m_data);
    MallocProxy::free_memory_default(d.m_mask);
    d.m_data = d.m_slice = nullptr;
    d.m_mask = nullptr;
}

// Everything a failed read must leave as it was.
struct ViewState {
    // Pointers are compared by address, so a read that swapped in a new buffer counts as a change
    // even if its contents are equal.
    std::map<Data::Dim, long> dims;
    std::string description;
    cf* data;
    cf* slice;
    unsigned int* mask;
    long cha, par;
    explicit ViewState(const Data& d)
        : dims(d.m_dims), description(d.m_description), data(d.m_data), slice(d.m_slice),
          mask(d.m_mask), cha(d.m_cha), par(d.m_par) {}
    bool operator==(const ViewState& o) const {
        return dims == o.dims && description == o.description && data == o.data && slice == o.slice &&
               mask == o.mask && cha == o.cha && par == o.par;
    }
};

// 12 + 4 + 8 + 8 + 2 + 2 + 2 + 5 + 10 = 53 bytes: the four lengths, then the sample count 6, two
// zeros, the description and the end marker.
const std::string kValidHeader = "HEADERSTART\n0.0\nCXFLOAT\n2 3 1 1\n6\n0\n0\ntest\nHEADEREND\n";

// The view the golden file is written from: 2 x 3 samples holding the bytes
// `body`, description "test"; its file is kValidHeader + body.
struct GoldenView {
    // Members initialise in declaration order, so body and buf exist before d is built on
    // buf.data(); declaring d first would hand it a pointer into an unbuilt vector.
    std::string body = floatBytes(12);
    std::vector<cf> buf = std::vector<cf>(6);
    Data d;
    GoldenView() : d(buf.data()) {
        // 48 bytes are 12 floats, which is exactly the 6 complex samples of the 2 x 3 view.
        std::memcpy(buf.data(), body.data(), 48);
        d.create(Data::DIM_X, 2, Data::DIM_Y, 3, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
        d.setDescription("test");
    }
};

}  // namespace

// The byte layout of a small file: 53 header bytes, then 48 bytes of
// little-endian float pairs in memory order.
TEST(DataIO, GoldenByteLayout) {
    GoldenView golden;
    Data& d = golden.d;
    const std::string& body = golden.body;
    d.setCha(0);
    const std::string path = tempFile("golden");
    ASSERT_TRUE(DataIO::exportData(&d, path.c_str(), false));
    const std::string bytes = readBytes(path);
    // 53 header bytes plus 6 samples of 8 bytes give 101.
    ASSERT_EQ(bytes.size(), 101u);
    EXPECT_EQ(bytes.substr(0, 53), kValidHeader);
    EXPECT_EQ(bytes.substr(53), body);

    // A view with only DIM_X, and a view without a buffer (header only).
    Data x(golden.buf.data());
    // Lengths never set are written as 1, and the sample count is 4. The empty description leaves
    // an empty line, and only the first 4 samples (32 bytes of body) follow.
    x.setLen(Data::DIM_X, 4);
    ASSERT_TRUE(DataIO::exportData(&x, path.c_str(), false));
    EXPECT_EQ(readBytes(path), "HEADERSTART\n0.0\nCXFLOAT\n4 1 1 1\n4\n0\n0\n\nHEADEREND\n" + body.substr(0, 32));

    Data none;
    // Without a buffer, the header says 0 samples and no body follows. Reading it back restores
    // the lengths but leaves both buffers null.
    none.create(Data::DIM_X, 5, Data::DIM_Y, 2, Data::DIM_CHA, 1, Data::DIM_PAR, 3);
    ASSERT_TRUE(DataIO::exportData(&none, path.c_str(), false));
    EXPECT_EQ(readBytes(path), "HEADERSTART\n0.0\nCXFLOAT\n5 2 1 3\n0\n0\n0\n\nHEADEREND\n");
    Data back;
    ASSERT_TRUE(DataIO::importData(&back, path.c_str(), false));
    EXPECT_EQ(back.m_data, nullptr);
    EXPECT_EQ(back.m_mask, nullptr);
    EXPECT_EQ(back.getLen(Data::DIM_X), 5);
    EXPECT_EQ(back.getLen(Data::DIM_PAR), 3);

    // The header alone gives the lengths of the file, silently.
    ASSERT_TRUE(DataIO::exportData(&d, path.c_str(), false));
    // The four lengths arrive in header order X, Y, CHA, PAR, and the file must exist again
    // because the last write was the bodiless view's.
    long lengths[4] = {0, 0, 0, 0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(DataIO::readLengths(path.c_str(), lengths));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::vector<long>(lengths, lengths + 4), std::vector<long>({2, 3, 1, 1}));
    std::remove(path.c_str());
}

// Write then read into a fresh view: lengths, samples, mask and description
// come back exactly; the writer ignores the cursor and leaves the view alone.
TEST(DataIO, RoundTrips) {
    struct Case {
        long len[4];
        bool mask;
        const char* description;
        const char* expectDescription;
    };
    // The cases cover mask and no mask, an empty description, CR and LF each flattened to a space
    // ("\r\n" becomes two spaces), and a description equal to the end marker.
    const Case cases[] = {
        {{2, 2, 1, 3}, true, "coil maps", "coil maps"},
        {{3, 2, 2, 2}, false, "", ""},
        {{5, 1, 1, 1}, true, "line\nbreak\r\nhere", "line break  here"},
        {{1, 1, 1, 1}, false, "HEADEREND", "HEADEREND"},
    };
    for (const Case& c : cases) {
        // For {2, 2, 1, 3}: n = 12 samples, 96 bytes.
        const size_t n = static_cast<size_t>(c.len[0] * c.len[1] * c.len[2] * c.len[3]);
        std::vector<cf> buf(n);
        for (size_t i = 0; i < n; ++i) buf[i] = cf(0.25f * i - 1.0f, -3.0f * i);
        // The mask has one entry per X, Y and PAR position, not per channel: for {2, 2, 1, 3} that
        // is 2 x 2 x 3 = 12 entries, 48 bytes.
        std::vector<unsigned int> mask(static_cast<size_t>(c.len[0] * c.len[1] * c.len[3]));
        // Distinct values with high bits set make any misplaced or truncated entry visible in the
        // memcmp.
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = 0xA5A50000u + static_cast<unsigned>(i);
        Data d(buf.data());
        d.create(Data::DIM_X, c.len[0], Data::DIM_Y, c.len[1], Data::DIM_CHA, c.len[2], Data::DIM_PAR,
                 c.len[3]);
        if (c.mask) d.setMask(mask.data());
        d.setDescription(c.description);
        // Moving the cursor off zero checks that the writer still writes from the first sample;
        // after the read, m_slice must equal m_data.
        if (c.len[2] > 1) d.setCha(1);
        if (c.len[3] > 1) d.setPar(1);
        const ViewState before(d);

        const std::string path = tempFile("rt");
        ASSERT_TRUE(DataIO::exportData(&d, path.c_str(), false));
        EXPECT_TRUE(ViewState(d) == before);
        // The file size is the fixed header text plus the digits of the four lengths, 3 separating
        // spaces, the digits of both counts, the description, and the body and mask. For the first
        // case: 40 + 7 + 2 + 2 + 9 + 96 + 48 = 204 bytes.
        EXPECT_EQ(readBytes(path).size(),
                  std::string("HEADERSTART\n0.0\nCXFLOAT\n\n\n\n0\n\nHEADEREND\n").size() +
                      std::to_string(c.len[0]).size() + std::to_string(c.len[1]).size() +
                      std::to_string(c.len[2]).size() + std::to_string(c.len[3]).size() + 3 +
                      std::to_string(n).size() + std::to_string(c.mask ? mask.size() : 0).size() +
                      std::strlen(c.expectDescription) + 8 * n + (c.mask ? 4 * mask.size() : 0));

        Data back;
        ASSERT_TRUE(DataIO::importData(&back, path.c_str(), false));
        for (int dim = 0; dim < 4; ++dim)
            EXPECT_EQ(back.getLen(static_cast<Data::Dim>(dim)), c.len[dim]) << dim;
        EXPECT_EQ(back.m_description, c.expectDescription);
        ASSERT_NE(back.m_data, nullptr);
        EXPECT_EQ(back.m_slice, back.m_data);
        EXPECT_EQ(std::memcmp(back.m_data, buf.data(), 8 * n), 0);
        if (c.mask) {
            ASSERT_NE(back.m_mask, nullptr);
            EXPECT_EQ(std::memcmp(back.m_mask, mask.data(), 4 * mask.size()), 0);
        } else {
            EXPECT_EQ(back.m_mask, nullptr);
        }
        release(back);
        std::remove(path.c_str());
    }
}

// Header variations the reader accepts: lines before HEADERSTART, the seven
// integers on one line or on many, extra lines before HEADEREND.
TEST(DataIO, ReadsHeaderVariants) {
    // 4 floats are the 2 samples of a view with X = 2 and all other lengths 1.
    const std::string body = floatBytes(4);
    // Junk lines before HEADERSTART are skipped. The seven integers may share one line or span
    // several, text after the seventh is ignored, and lines between the description and HEADEREND
    // are skipped.
    const std::string variants[] = {
        "junk line\n\nmore\nHEADERSTART\n0.0\nCXFLOAT\n2 1 1 1\n2\n0\n0\ndesc\nHEADEREND\n",
        "HEADERSTART\n0.0\nCXFLOAT\n2 1 1 1 2 0 0\ndesc\nHEADEREND\n",
        "HEADERSTART\n0.0\nCXFLOAT\n2\n1\n1\n1\n2\n0\n0 rest is ignored\ndesc\nskipped\nHEADEREND\n",
    };
    for (const std::string& header : variants) {
        const std::string path = tempFile("variant");
        writeBytes(path, header + body);
        Data d;
        ASSERT_TRUE(DataIO::importData(&d, path.c_str(), false)) << header;
        EXPECT_EQ(d.getLen(Data::DIM_X), 2);
        EXPECT_EQ(d.m_description, "desc");
        ASSERT_NE(d.m_data, nullptr);
        EXPECT_EQ(std::memcmp(d.m_data, body.data(), 16), 0);
        release(d);
        std::remove(path.c_str());
    }
}

// Malformed files: each fails with one line on standard error, allocates
// nothing beyond the file size and leaves the view exactly as it was.
TEST(DataIO, MalformedFilesAreRefused) {
    // A complete valid file, the base for the truncated and deeply buried cases.
    const std::string full = kValidHeader + floatBytes(12);
    std::string crlf;
    // The same header with every LF preceded by CR, which must be refused rather than read.
    for (char ch : kValidHeader) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    struct Case {
        const char* name;
        std::string content;
        const char* message;  // expected start; the file name follows or is inside
    };
    // The first three header lines; each case supplies the rest.
    const std::string h = "HEADERSTART\n0.0\nCXFLOAT\n";
    // The expected message start groups the failures: "Error: File" for no usable HEADERSTART,
    // "Error: Unexpected EOF in" for unreadable or non-numeric integers (overflow included), and
    // "DataIO::importData:" for values that fail checks. For example, 100000 x 100000 samples
    // would need 8e10 bytes but only 96 follow; 2^32 x 2^32 overflows a long; and 6 mask entries
    // need 24 bytes where 23 are given.
    const Case cases[] = {
        {"empty", "", "Error: File "},
        {"no HEADERSTART", "just text\nand more\n", "Error: File "},
        {"CR LF", crlf + floatBytes(12), "Error: File "},
        {"HEADERSTART at EOF", "HEADERSTART", "Error: File "},
        {"no line feeds", std::string(200 * 1024, 'A'), "Error: File "},
        {"HEADERSTART too deep", std::string(70 * 1024, '\n') + full, "Error: File "},
        {"EOF in header", h + "2 3", "Error: Unexpected EOF in "},
        {"EOF before HEADEREND", h + "2 3 1 1\n6\n0\n0\ntest\n", "Error: Unexpected EOF in "},
        {"HEADEREND at EOF", h + "2 3 1 1\n0\n0\n0\ntest\nHEADEREND", "Error: Unexpected EOF in "},
        {"non-numeric", h + "2 x 1 1\n6\n0\n0\ntest\nHEADEREND\n" + floatBytes(12), "Error: Unexpected EOF in "},
        {"integer overflow", h + "99999999999999999999 1 1 1\n0\n0\n0\nd\nHEADEREND\n", "Error: Unexpected EOF in "},
        {"header too long", h + "1 1 1 1\n0\n0\n0\n" + std::string(70 * 1024, 'd') + "\nHEADEREND\n",
         "DataIO::importData: header of "},
        {"zero length", h + "2 0 1 1\n0\n0\n0\nd\nHEADEREND\n", "DataIO::importData: "},
        {"negative length", h + "2 3 -1 1\n0\n0\n0\nd\nHEADEREND\n", "DataIO::importData: "},
        {"negative count", h + "2 3 1 1\n-6\n0\n0\nd\nHEADEREND\n" + floatBytes(12), "DataIO::importData: "},
        {"negative mask count", h + "2 3 1 1\n6\n-1\n0\nd\nHEADEREND\n" + floatBytes(12), "DataIO::importData: "},
        {"huge length", h + "9223372036854775807 1 1 1\n1\n0\n0\nd\nHEADEREND\n", "DataIO::importData: "},
        {"product overflow", h + "4294967296 4294967296 1 1\n0\n0\n0\nd\nHEADEREND\n", "DataIO::importData: "},
        {"80 GB promised", h + "100000 100000 1 1\n1\n0\n0\nd\nHEADEREND\n" + floatBytes(12), "DataIO::importData: "},
        {"huge mask promised", h + "100000 100000 1 1\n0\n1\n0\nd\nHEADEREND\n", "DataIO::importData: "},
        {"short body", full.substr(0, full.size() - 1), "DataIO::importData: "},
        {"short mask", h + "2 3 1 1\n6\n6\n0\nd\nHEADEREND\n" + floatBytes(12) + std::string(23, '\1'),
         "DataIO::importData: "},
    };
    // These outlive the loop because every case's view points into them, so ViewState can compare
    // the same addresses before and after.
    std::vector<cf> keepBuf(4);
    std::vector<unsigned int> keepMask(4);
    for (const Case& c : cases) {
        const std::string path = tempFile("bad");
        writeBytes(path, c.content);
        Data d(keepBuf.data());
        d.create(Data::DIM_X, 2, Data::DIM_Y, 2, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
        d.setMask(keepMask.data());
        d.setDescription("previous");
        const ViewState before(d);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        std::string why;
        // Even with the third argument true, nothing may reach standard output.
        const bool ok = DataIO::importData(&d, path.c_str(), true, &why);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.name;
        // The reason for the caller: the end of the line where the line says it.
        EXPECT_FALSE(why.empty()) << c.name;
        // When the line names the file right after the prefix, the rest of the line must be
        // exactly the reason handed to the caller.
        if (err.rfind("DataIO::importData: " + path + " ", 0) == 0) {
            EXPECT_EQ(err, "DataIO::importData: " + path + " " + why + "\n") << c.name;
        }
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.name << ": " << err;
        EXPECT_NE(err.find(path), std::string::npos) << c.name << ": " << err;
        // Exactly one newline means exactly one line of error output per failure.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        EXPECT_EQ(out, "") << c.name;
        EXPECT_TRUE(ViewState(d) == before) << c.name;
        // Its header alone is refused for the same reason, silently.
        long lengths[4] = {0, 0, 0, 0};
        std::string headerWhy;
        testing::internal::CaptureStderr();
        // readLengths applies the same checks, the body-size ones included, gives the same reason
        // and prints nothing.
        EXPECT_FALSE(DataIO::readLengths(path.c_str(), lengths, &headerWhy)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(headerWhy, why) << c.name;
        std::remove(path.c_str());
    }

    Data d;
    // A missing name and a directory give different reasons for the caller, though both lines
    // start the same.
    const std::string missing = tempFile("missing");
    std::string why;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DataIO::importData(&d, missing.c_str(), false, &why));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "importData error: could not open file " + missing + "\n");
    EXPECT_EQ(why, "does not exist");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DataIO::importData(&d, testing::TempDir().c_str(), false, &why));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("importData error: could not open file ", 0), 0u);
    EXPECT_EQ(why, "is not a regular file");
    // Neither failure may give the default-constructed view any lengths.
    EXPECT_TRUE(d.m_dims.empty());
}

// A pipe at the name is refused without being opened: the reader does not
// wait for a writer, and says why. The pipe is watched from here meanwhile:
// a reader waiting in open() is let go by opening the other end, so the
// test ends even where the read would wait for ever.
TEST(DataIO, PipeIsRefusedWithoutBeingOpened) {
    const std::string pipe = tempFile("pipe");
    // Mode 0600 keeps the pipe private to the user running the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    Data d;
    std::atomic<bool> finished(false);
    bool read = true;
    testing::internal::CaptureStderr();
    // The read runs on its own thread so this thread can unblock it if importData wrongly opens
    // the pipe.
    std::thread reader([&] {
        read = DataIO::importData(&d, pipe.c_str(), false);
        finished = true;
    });
    bool opened = false;
    // A nonblocking open for writing succeeds only while some reader has the pipe open. So if
    // importData opened it and blocked, this open would release it and set opened, failing the
    // test instead of hanging it.
    while (!finished) {
        // Opening to write without waiting succeeds only when a reader is there.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            opened = true;
            ::close(writer);
        }
        ::usleep(1000);
    }
    // Joining before collecting standard error makes sure the reader's line has been written.
    reader.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "importData error: could not open file " + pipe + ": is not a regular file\n");
    EXPECT_FALSE(opened) << "the pipe was opened";
    EXPECT_FALSE(read);
    EXPECT_TRUE(d.m_dims.empty());
    std::remove(pipe.c_str());
}

namespace {
// An allocation function that refuses every size, standing in for a memory service with nothing
// left.
void* refuseAllocation(unsigned long) { return nullptr; }
}  // namespace

// A buffer the memory service cannot provide: reported, nothing accounted,
// the view untouched. A successful read accounts body and mask under
// "DataIO".
TEST(DataIO, AllocationFailureAndAccounting) {
    const std::string path = tempFile("alloc");
    std::vector<cf> buf(512 * 256);
    std::vector<unsigned int> mask(512 * 256, 7u);
    Data src(buf.data());
    src.create(Data::DIM_X, 512, Data::DIM_Y, 256, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    src.setMask(mask.data());
    ASSERT_TRUE(DataIO::exportData(&src, path.c_str(), false));

    // Clearing first means the dump after the failed read shows only what that read accounted.
    MallocProxy::trackMemoryClear();
    Data d;
    const ViewState before(d);
    // The refusing allocator stays installed only for the one read; the previous allocator comes
    // back before any check, so the successful read below uses it.
    MallocProxy::AllocFunction previous = MallocProxy::setAllocFunction(&refuseAllocation);
    testing::internal::CaptureStderr();
    const bool ok = DataIO::importData(&d, path.c_str(), false);
    const std::string err = testing::internal::GetCapturedStderr();
    MallocProxy::setAllocFunction(previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.rfind("DataIO::importData: ", 0), 0u) << err;
    EXPECT_TRUE(ViewState(d) == before);

    testing::internal::CaptureStdout();
    MallocProxy::trackMemoryDump();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("DataIO"), std::string::npos);

    ASSERT_TRUE(DataIO::importData(&d, path.c_str(), false));
    testing::internal::CaptureStdout();
    MallocProxy::trackMemoryDump();
    const std::string report = testing::internal::GetCapturedStdout();
    // 512 x 256 = 131072 samples of 8 bytes is 1 MB, and the mask adds 131072 x 4 bytes = 0.5 MB,
    // giving 1.5 MB.
    EXPECT_NE(report.find("DataIO : 1.5 MB"), std::string::npos) << report;
    MallocProxy::trackMemoryClear();
    release(d);
    std::remove(path.c_str());
}

// The writer reports what it cannot do instead of returning success, with
// the system's reason (a full device: "No space left on device") in its line
// and for the caller.
TEST(DataIO, WriterReportsFailures) {
    std::vector<cf> buf(4);
    Data d(buf.data());
    d.create(Data::DIM_X, 2, Data::DIM_Y, 2, Data::DIM_CHA, 1, Data::DIM_PAR, 1);

    // A file in a directory that does not exist gives the system's ENOENT text both on standard
    // error and for the caller.
    const std::string noDir = testing::TempDir() + "no_such_dir_for_trelk/x.data";
    std::string reason;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DataIO::exportData(&d, noDir.c_str(), false, &reason));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DataIO::exportData: could not open file " + noDir + " for writing: No such file or directory\n");
    EXPECT_EQ(reason, "No such file or directory");

    // Writes to /dev/full fail with ENOSPC; the block is skipped on systems without it.
    if (access("/dev/full", W_OK) == 0) {
        reason.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(DataIO::exportData(&d, "/dev/full", false, &reason));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "DataIO::exportData: could not write file /dev/full: No space left on device\n");
        EXPECT_EQ(reason, "No space left on device");
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(DataIO::exportFloat(&d, "/dev/full"));
        // Only the writer's error line matters here, so standard output is captured and dropped.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "DataIO::exportFloat: could not write file /dev/full: No space left on device\n");
    }

    // A negative length makes the view count as empty, and the writer refuses it.
    d.setLen(Data::DIM_Y, -2);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DataIO::exportData(&d, tempFile("neg").c_str(), false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DataIO::exportData: Not writing data - it's empty!?\n");

    // exportFloat: the samples alone; verbose lines on standard output.
    d.setLen(Data::DIM_Y, 2);
    // Distinct values per sample so the byte comparison catches reordering.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = cf(1.0f * i, -2.0f * i);
    const std::string path = tempFile("float");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(DataIO::exportFloat(&d, path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DataIO::exportFloat: Writing file " + path + "\n");
    const std::string bytes = readBytes(path);
    // 4 samples x 8 bytes with no header: exportFloat writes only the raw sample memory.
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(std::memcmp(bytes.data(), buf.data(), 32), 0);
    std::remove(path.c_str());
}

// What stands at the name decides what the writer does: nothing, an earlier
// file or a link (to a file, or to nothing) becomes the new file while the
// link's target stays as it was (or absent); a directory is refused with a
// line naming it and stays. No other entry is left in the directory.
TEST(DataIO, WriterReplacesTheNameNotWhatItPointsTo) {
    std::string templ = testing::TempDir() + "trelk_dataio_names_XXXXXX";
    // mkdtemp replaces the XXXXXX suffix in place, giving this run a fresh directory tree.
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    // w holds the names under test; outside holds link targets, so the final listing of w sees
    // only the five names.
    const std::string root = templ, dir = root + "/w", outside = root + "/outside";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);

    GoldenView golden;
    const std::string expected = kValidHeader + golden.body;

    enum Kind { NOTHING, EARLIER_FILE, LINK, DANGLING_LINK, DIRECTORY };
    struct Case {
        const char* name;
        Kind kind;
    } cases[] = {{"new.data", NOTHING},          {"earlier.data", EARLIER_FILE}, {"link.data", LINK},
                 {"dangling.data", DANGLING_LINK}, {"dir.data", DIRECTORY}};
    std::vector<std::string> names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name, target = outside + "/" + c.name;
        names.push_back(c.name);
        // Each kind is set up at its name before the write; LINK also gets a target file whose
        // contents must survive.
        if (c.kind == EARLIER_FILE) writeBytes(path, "earlier");
        if (c.kind == LINK) writeBytes(target, "not the program's");
        if (c.kind == LINK || c.kind == DANGLING_LINK) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        if (c.kind == DIRECTORY) {
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        }

        testing::internal::CaptureStderr();
        const bool ok = DataIO::exportData(&golden.d, path.c_str(), false);
        const std::string err = testing::internal::GetCapturedStderr();
        struct stat st;
        // lstat does not follow links, so a link left at the name would show as a link rather than
        // a regular file.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (c.kind == DIRECTORY) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(err.rfind("DataIO::exportData: could not open file " + path + " for writing", 0), 0u) << err;
            // A refused directory has no contents to check, so the case ends here.
            continue;
        }
        EXPECT_TRUE(ok) << err;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(readBytes(path), expected);
        // The target keeps its text, so the writer replaced the link itself instead of writing
        // through it.
        if (c.kind == LINK) {
            EXPECT_EQ(readBytes(target), "not the program's");
        }
        if (c.kind == DANGLING_LINK) {
            EXPECT_NE(access(target.c_str(), F_OK), 0);
        }
    }
    // A leftover temporary or backup file from any write would show up here as an extra entry.
    std::vector<std::string> entries;
    if (DIR* dp = opendir(dir.c_str())) {
        while (const dirent* e = readdir(dp))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
        closedir(dp);
    }
    std::sort(entries.begin(), entries.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(entries, names);
    // Removes the whole tree, including the link targets under outside; the path is quoted for the
    // shell.
    std::system(("rm -rf '" + root + "'").c_str());
}
