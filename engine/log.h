// Logging, fatal errors and the allocation wrappers that never return
// without memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Only levels 0 and 1 are ever written, and only when not above `debug`.
void log_msg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_vmsg(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void log_write_time();
// A line on standard output, which is shared with whoever started the
// engine: written when it has room now, or left out, never waited for.
void stdout_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_send_udp(const char* text);

// A log file that never makes its writer wait (a FIFO that nobody reads, a
// pipe that is full, a terminal held with ^S): a line that it cannot take
// at once is left out and counted, and the next line that goes through
// comes behind one that says how many were left out.
struct nowait_log {
    int fd = -1;
    uint32_t left_out = 0;
    bool cut = false;  // the last line went out only in part
};
// Writes stamp and text (one line, at most the log line buffer) as one
// write, or leaves it out.
void nowait_log_write(nowait_log& log, const char* stamp, const char* text);
// Makes a descriptor of the engine's own log files non-blocking: 0 or -1.
int nowait_log_prepare(int fd);

// A line of a kind that a peer can repeat at will (anybody's datagrams, a
// server's commands, an application's handshakes) is written at most once
// a second; the repeats left out are then counted in one line, "<format>:
// <n> similar lines left out", with the format's conversions shown as "*".
// A kind is its format, so fmt must be a string literal.
void log_bounded(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_bounded_v(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Writes the counts whose second has passed; once per pass of the loop.
void bounded_lines_flush(double now);
// Text a peer sent, fit to stand in a log line: control bytes, the
// backslash and every byte from 0x7f up are written as \xNN.
std::string log_escaped(std::string_view text);

[[noreturn]] void fatal_error(int where, const char* text);
void crash_me();

void* mymalloc(size_t size, int zero);
void* xmalloc(size_t size);
void* myrealloc(void* block, size_t size);
void mem_free(void* block);

// Points the wire core's log and fatal hooks at the functions above.
void log_install_protocol_hooks();

// The shared 2048-byte line buffer of log_msg and sock_printf, allocated on
// first use when start-up has not made it yet.
char* log_buffer();
// Clears the buffer and writes the "[qrid][pid]" prefix; returns its length.
int log_prefix(char* buf);
