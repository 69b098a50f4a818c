// The one fact about the engine configuration file's lines that its reader
// (the engine) and its writer (the interface) must agree on.
#pragma once

// The engine reads each line into a buffer of this size: it takes at most
// conf_line_max_bytes of a line. A longer line is an error when what the
// buffer left holds more than blanks and the line end; only a comment may
// run on, and its rest is ignored. The writer keeps every line, its line
// end included, within conf_line_max_bytes.
constexpr int conf_line_buffer_bytes = 1024;
constexpr int conf_line_max_bytes = conf_line_buffer_bytes - 1;
