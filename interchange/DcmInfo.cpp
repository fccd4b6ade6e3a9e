#include "interchange/DcmInfo.h"

#include "core/AtomicFile.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

DcmInfo::DcmInfo()
    : orientation(0),
      readoutFOV(100),
      phaseFOV(100),
      thickness(100),
      baseResolution(100),
      phaseEncodingLines(100),
      nSlices(100),
      scanRegionPos{0.0f, 0.0f, 0.0f},
      slicePosition{0.0f, 0.0f, 0.0f},
      sliceNormal{0.0f, 0.0f, 1.0f},
      inPlaneRotation(0.0f),
      rotMatrix{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}
{
    tags[DcmTagKey(0x0008, 0x1030)] = "";            // Study Description
    tags[DcmTagKey(0x0010, 0x0010)] = "Doe^John";    // Patient's Name
    tags[DcmTagKey(0x0010, 0x0020)] = "Anonymous";   // Patient ID
    tags[DcmTagKey(0x0010, 0x0030)] = "19501224";    // Patient's Birth Date
    tags[DcmTagKey(0x0010, 0x0040)] = "M";           // Patient's Sex
    // Patient's Size is in metres and optional (Type 3): empty unless the raw
    // file gives a height.
    tags[DcmTagKey(0x0010, 0x1020)] = "";            // Patient's Size
    tags[DcmTagKey(0x0010, 0x1030)] = "100";         // Patient's Weight
    tags[DcmTagKey(0x0018, 0x0050)] = "1";           // Slice Thickness
    tags[DcmTagKey(0x0018, 0x5100)] = "HFS";         // Patient Position
    tags[DcmTagKey(0x0020, 0x0037)] = "1\\0\\0\\0\\1\\0"; // Image Orientation (Patient)
    tags[DcmTagKey(0x0028, 0x0030)] = "1\\1";        // Pixel Spacing
}

void DcmInfo::saveFile(const char* path)
{
    std::ostringstream out;
    static const char hex[] = "0123456789abcdef";
    for (const auto& entry : tags) {
        const unsigned g = entry.first.getGroup();
        const unsigned e = entry.first.getElement();
        char tag[12] = {'(',
                        hex[(g >> 12) & 15], hex[(g >> 8) & 15], hex[(g >> 4) & 15], hex[g & 15],
                        ',',
                        hex[(e >> 12) & 15], hex[(e >> 8) & 15], hex[(e >> 4) & 15], hex[e & 15],
                        ')', '\0'};
        out << tag << '\t' << entry.second << '\n';
    }
    AtomicFile::writeAll(path ? path : "", out.str());
}

namespace {

// Parses a hexadecimal 16-bit number filling the whole of [b, e); false when
// the text is empty, holds a non-hex character or exceeds 16 bits.
bool parseHex16(const std::string& s, size_t b, size_t e, Uint16& value)
{
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    if (b >= e || e - b > 4)
        return false;
    unsigned v = 0;
    for (size_t i = b; i < e; ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        v = v * 16 + d;
    }
    value = Uint16(v);
    return true;
}

} // namespace

bool DcmInfo::loadFile(const char* path, bool /*verbose*/)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in)
        return false;

    std::string line;
    while (std::getline(in, line)) {
        // Files edited on other systems may carry CR LF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;

        const size_t tab = line.find('\t');
        const std::string tagText = line.substr(0, tab);
        const std::string value = (tab == std::string::npos) ? std::string() : line.substr(tab + 1);

        const size_t comma = tagText.find(',');
        Uint16 group = 0, element = 0;
        bool ok = (comma != std::string::npos);
        if (ok) {
            const size_t open = tagText.find('(');
            const size_t gBegin = (open == std::string::npos || open > comma) ? 0 : open + 1;
            size_t close = tagText.find(')', comma);
            if (close == std::string::npos)
                close = tagText.size();
            // A tag that is not two hex numbers would enter a bogus key that
            // the writer cannot put; treat it like a tag without comma.
            ok = parseHex16(tagText, gBegin, comma, group)
                 && parseHex16(tagText, comma + 1, close, element);
        }
        if (!ok) {
            std::cerr << "Error parsing Dicom Tag: " << tagText << " -- aborting. " << std::endl;
            return false;
        }
        tags[DcmTagKey(group, element)] = value;
    }
    return true;
}
