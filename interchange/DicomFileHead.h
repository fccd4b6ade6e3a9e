#ifndef TRELK_INTERCHANGE_DICOMFILEHEAD_H
#define TRELK_INTERCHANGE_DICOMFILEHEAD_H

#include <cstdint>
#include <string>

// The head of a DICOM file: the 128-byte preamble, "DICM", the file meta
// information (group 0002) and the data-set elements up to the SOP Class UID
// (0008,0016) and SOP Instance UID (0008,0018), the two values a C-STORE
// sender needs. In every ordinary file they stand among the first elements of
// the data set, so only the start of a file is read: a first block of 8 KiB,
// more (twice as much each time) only while the walk runs out of bytes before
// it decides, and never more than kMaxBytes whatever the file's size. What
// follows the UIDs (pixel data, or zeros where a copy broke off) is not
// looked at. Its own walk, without the DICOM toolkit: no allocation by what
// the file claims, no recursion into its nesting, no messages.
//
// Data-set encodings, as the meta information's transfer syntax names them:
// implicit VR little endian, explicit VR big endian, deflated explicit VR
// little endian (inflated to at most kMaxBytes); any other transfer syntax,
// or none, is told from the first element (explicit or implicit VR, the byte
// order giving the lower group), which is explicit VR little endian for every
// standard one. A value of undefined length (a sequence, encapsulated pixel
// data, UN holding a sequence in implicit VR little endian) is walked item by
// item.
class DicomFileHead
{
public:
    // The most bytes read from one file.
    static constexpr int64_t kMaxBytes = 256 * 1024;

    // Reads the head of the regular file at path (a pipe, device or directory
    // is refused without being opened). True when it is a DICOM file whose
    // data set names a SOP class and a SOP instance (values other than
    // padding) in its first kMaxBytes, in elements that parse as far as them;
    // false for anything else, with nothing printed.
    bool read(const std::string& path);

    // The values found by the last read (padding taken off); empty when it
    // found none.
    const std::string& sopClassUID() const { return m_sopClass; }
    const std::string& sopInstanceUID() const { return m_sopInstance; }

    // Bytes the last read took from the file; never more than kMaxBytes.
    int64_t bytesRead() const { return m_bytesRead; }

private:
    enum Outcome {
        FOUND,      // both UIDs, neither empty
        NOT_FOUND,  // no DICOM file, or one without them
        CUT_SHORT   // the bytes ended before the walk could decide
    };
    Outcome parse(const unsigned char* bytes, size_t size);

    std::string m_sopClass;
    std::string m_sopInstance;
    int64_t m_bytesRead = 0;
};

#endif
