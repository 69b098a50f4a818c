#include "protocol/conf_line.h"

namespace {

// Bytes skipped before a line's text: blanks, control and 8-bit bytes.
bool leading_junk(unsigned char c) { return c <= ' ' || (c & 0x80); }

}  // namespace

conf_line_read conf_read_line(std::FILE* f, char* buf, int size) {
    int n = 0;
    int c = 0;
    while (n < size - 1 && (c = std::getc(f)) != EOF) {
        buf[n++] = char(c);
        if (c == '\n') break;
    }
    buf[n] = 0;
    if (n == 0) return conf_line_read::end_of_file;
    if (buf[n - 1] == '\n' || n < size - 1) return conf_line_read::line;
    // The buffer is full and the line goes on: what is the line so far?
    int first = 0;
    while (first < n && leading_junk(static_cast<unsigned char>(buf[first]))) ++first;
    bool text = first < n && buf[first] != '#';
    bool comment = first < n && buf[first] == '#';
    bool lost = false;
    while ((c = std::getc(f)) != EOF && c != '\n') {
        if (text) {
            lost = lost || !(c == ' ' || c == '\t' || c == '\r');
        } else if (!comment && !leading_junk(static_cast<unsigned char>(c))) {
            // Blanks filled the buffer: the line's first byte decides.
            comment = c == '#';
            text = lost = !comment;
        }
    }
    return lost ? conf_line_read::too_long : conf_line_read::line;
}
