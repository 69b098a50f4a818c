// A library's file spoilt so that it is no library, as a copy cut short or
// a text file left under its name would be. Each way names the words of the
// line that the loading side writes about it.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

struct spoilt_library {
    const char* how;
    const char* says;  // follows the file's path in the line
};

inline constexpr spoilt_library spoilt_libraries[] = {
    {"cut to 3000 bytes", " is cut short: 3000 bytes of the "},
    {"cut to half its size", " is cut short: "},
    {"a text file", " is not a library of this machine"},
};

// Writes the library at `from`, spoilt that way, to `to`.
inline bool spoil_library(const std::string& from, const std::string& to, const spoilt_library& s) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 6000) return false;
    const std::string how = s.how;
    if (how == "a text file")
        bytes = "This is no library: a text file under a library's name.\n";
    else
        bytes.resize(how == "cut to 3000 bytes" ? 3000 : bytes.size() / 2);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out.flush());
}

}  // namespace test_support
