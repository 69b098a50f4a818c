// Log lines appended without ever waiting. A log's name may be a FIFO that
// no one reads, or one whose reader has stopped reading: opening it for
// writing would wait for a reader, and writing to it would wait for room,
// holding the thread that logs (a card's thread, a caller holding a lock).
#pragma once

#include <cstddef>

// Opens path (created when missing as open_or_create makes it, mode 0644)
// for appending, writes the bytes in one write and closes it again. False,
// with nothing or (on a full disk) a part written, when the bytes could not
// all go in at once: a FIFO without a reader, a full pipe, a directory, a
// device that would block. A FIFO takes up to PIPE_BUF bytes whole or not
// at all. A reader that leaves between the open and the write raises no
// SIGPIPE in the process.
bool append_at_once(const char* path, const char* bytes, size_t len);

// Writes the bytes to fd in one write, or nothing, without ever waiting: a
// non-blocking descriptor is written as it is; a blocking one (standard
// output or error, shared with whoever started the process) only when poll
// says it has room now. False when not all of it went out; *cut (may be
// null) when a part did.
bool write_at_once(int fd, const char* bytes, size_t len, bool* cut);
