#ifndef TRELK_CORE_STRINGHELPER_H
#define TRELK_CORE_STRINGHELPER_H

#include <string>
#include <vector>

// Small splitters for settings that arrive as text ("name:1;0.5",
// "optiConfig.maxIters", "name = value"). Splitting at a separator means its
// first occurrence; the separator belongs to neither part. Numbers that cannot
// be read become 0, missing parts empty texts; nothing is reported and
// nothing throws. Stateless: safe in any number of threads.
class StringHelper {
public:
    // Part before the first separator (whole text without one). With a
    // separator, text becomes the part after it up to the next line feed.
    static std::string parseString(std::string& text, char separator);
    // strtod of the part before the first separator, in single precision;
    // text becomes everything after the separator (empty without one).
    static float parseFloat(std::string& text, char separator);
    // Part before the first separator (whole text without one).
    static std::string subHead(std::string& text, char separator);
    // Part after the first separator. A text that is empty or starts with the
    // separator is returned whole; a text without the separator gives "".
    static std::string subTail(std::string& text, char separator);
    // The number after the first "=" (stream input); 0 without one.
    static float ppParseFloatParam(std::string text);
    // The word after the first "="; empty without one.
    static std::string ppParseStringParam(std::string text);
    // Numbers of the separator-separated list before the last terminator;
    // text is cut before its first terminator.
    static std::vector<float> parseFloats(std::string& text, char separator, char terminator);
    // Numbers of the ";"-separated list after the first "="; none without one.
    static std::vector<float> ppParseFloatParamList(std::string text);
};

#endif
