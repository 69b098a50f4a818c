// The ini reader's lookup and number rule on arbitrary text. A key found
// stays found, with the same value, whatever follows the text on later
// lines, and when every line ends in CR LF; a value is one line's text; a
// number reads the same behind more leading blanks.
//
// Input: u8 section length (mod 16), u8 key length (mod 16), the section
// name, the key name, then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini.h"

namespace {

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void check_number(const std::string& text) {
    if (ini_parse_int(text) != ini_parse_int(" \t" + text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t section_bytes = data[0] % 16, key_bytes = data[1] % 16;
    if (size < 2 + section_bytes + key_bytes) return 0;
    const char* p = reinterpret_cast<const char*>(data + 2);
    const std::string section(p, section_bytes), key(p + section_bytes, key_bytes);
    const std::string text(p + section_bytes + key_bytes, size - 2 - section_bytes - key_bytes);
    check_number(text);

    std::string value = "\x01untouched", other = value;
    const bool found = ini_find(text, section, key, &value);
    if (!found && value != "\x01untouched") std::abort();
    if (ini_find(crlf(text), section, key, &other) != found || other != value) std::abort();
    if (!found) return 0;
    if (value.find('\n') != std::string::npos || value.size() > text.size()) std::abort();
    check_number(value);
    other.clear();
    if (!ini_find(text + "\n" + text, section, key, &other) || other != value) std::abort();
    return 0;
}
