// The one fact about the engine configuration file's lines that its reader
// (the engine) and its writer (the interface) must agree on.
#pragma once

#include <cstdio>

// The engine reads each line into a buffer of this size: it takes at most
// conf_line_max_bytes of a line. A longer line is an error when what the
// buffer left holds more than blanks and the line end; only a comment may
// run on, and its rest is ignored. The writer keeps every line, its line
// end included, within conf_line_max_bytes.
constexpr int conf_line_buffer_bytes = 1024;
constexpr int conf_line_max_bytes = conf_line_buffer_bytes - 1;

enum class conf_line_read { end_of_file, line, too_long };

// One physical line of the file, as far as buf (of size bytes) takes it,
// the line end kept when it fits. The rest of a longer line is read here
// and never becomes a line of its own: after a comment (or blanks only) it
// is dropped; after anything else its meaning is lost, and the line is too
// long unless all that is left is blanks and the line end. The count of
// bytes read says whether the line ended: a NUL byte in the line would hide
// its end from strchr.
conf_line_read conf_read_line(std::FILE* f, char* buf, int size);
