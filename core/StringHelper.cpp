#include "core/StringHelper.h"

#include <cstdlib>
#include <sstream>

namespace {

// strtod of an item rounded to single precision: leading white space is
// skipped, conversion stops at the first character that does not fit, 0 when
// no number starts the item.
float toFloat(const std::string& item) {
    return static_cast<float>(std::strtod(item.c_str(), nullptr));
}

// One single-precision number by formatted stream input; 0 when none starts
// the text.
float streamFloat(const std::string& item) {
    std::istringstream in(item);
    float v = 0.0f;
    if (!(in >> v)) v = 0.0f;
    return v;
}

}  // namespace

std::string StringHelper::parseString(std::string& text, char separator) {
    const std::string::size_type pos = text.find(separator);
    if (pos == std::string::npos) return text;
    const std::string head = text.substr(0, pos);
    std::string rest = text.substr(pos + 1);
    const std::string::size_type lf = rest.find('\n');
    if (lf != std::string::npos) rest.erase(lf);
    text = rest;
    return head;
}

float StringHelper::parseFloat(std::string& text, char separator) {
    const std::string::size_type pos = text.find(separator);
    const std::string head = pos == std::string::npos ? text : text.substr(0, pos);
    text = pos == std::string::npos ? std::string() : text.substr(pos + 1);
    return toFloat(head);
}

std::string StringHelper::subHead(std::string& text, char separator) {
    const std::string::size_type pos = text.find(separator);
    return pos == std::string::npos ? text : text.substr(0, pos);
}

std::string StringHelper::subTail(std::string& text, char separator) {
    const std::string::size_type pos = text.find(separator);
    // Empty text, or a text that starts with the separator: returned whole.
    if (pos == 0 || text.empty()) return text;
    // No separator: nothing follows it. Callers skip an empty name.
    if (pos == std::string::npos) return std::string();
    return text.substr(pos + 1);
}

float StringHelper::ppParseFloatParam(std::string text) {
    const std::string::size_type pos = text.find('=');
    if (pos == std::string::npos) return 0.0f;
    return streamFloat(text.substr(pos + 1));
}

std::string StringHelper::ppParseStringParam(std::string text) {
    const std::string::size_type pos = text.find('=');
    if (pos == std::string::npos) return std::string();
    std::istringstream in(text.substr(pos + 1));
    std::string word;
    in >> word;
    return word;
}

std::vector<float> StringHelper::parseFloats(std::string& text, char separator, char terminator) {
    const std::string::size_type last = text.rfind(terminator);
    const std::string list = last == std::string::npos ? text : text.substr(0, last);
    std::vector<float> values;
    std::istringstream in(list);
    std::string item;
    // Every item up to a separator or the end, also the empty one after a
    // trailing separator and the single empty item of an empty list.
    while (in.good()) {
        std::getline(in, item, separator);
        values.push_back(toFloat(item));
    }
    const std::string::size_type first = text.find(terminator);
    if (first != std::string::npos) text.erase(first);
    return values;
}

std::vector<float> StringHelper::ppParseFloatParamList(std::string text) {
    std::vector<float> values;
    const std::string::size_type pos = text.find('=');
    if (pos == std::string::npos) return values;
    std::istringstream in(text.substr(pos + 1));
    std::string item;
    while (in.good()) {
        std::getline(in, item, ';');
        values.push_back(streamFloat(item));
    }
    return values;
}
