// "kestrix.log": one line per message, the local time, the text and CR LF,
// appended to the file whose path is fixed when the library is loaded.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// A whole line, time and CR LF included.
constexpr size_t log_line_bytes = 1000;
// "hh:mm:ss "
constexpr size_t log_time_bytes = 9;

// Pointers are logged at the width of a pointer, in the 0x%08X form of the
// 32-bit library: "0x" KX_PTR with kx_ptr(p).
#if UINTPTR_MAX > 0xFFFFFFFFu
#define KX_PTR "%016" PRIXPTR
#else
#define KX_PTR "%08" PRIXPTR
#endif
inline uintptr_t kx_ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The log path: `dir` + "/kestrix.log". Called once, at load.
void kx_log_set_dir(const char* dir);

// WriteLog: one line when the log level is not 0. The counts of lines left
// out whose second is over are written first. Writing never waits: a line
// the log cannot take at once (a FIFO without a reader, or whose reader has
// stopped reading) is lost and counted, and the next line written is
// preceded by the count, "<n> lines could not be written !".
void kx_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The lines the card's stream causes as often as it delivers (the
// splitter's lines of tsdemux.h) would fill the disk under a stream of
// garbage: each kind is written at most once a second, and the lines of a
// kind left out in that second are counted in one line
// "<what>: <n> similar lines left out !" once the second is over; that
// line starts the kind's next second. Other formats are written as kx_log
// writes them.
void kx_log_stream(const char* format, ...);
// Writes the counts whose second is over; with `all`, every count (the
// stream has ended: a stop, the unload).
void kx_log_counts(bool all);

constexpr uint32_t kx_repeat_window_ms = 1000;
constexpr int kx_stream_line_kinds = 3;
struct kx_line_count {
    bool written;         // a line or a count of the kind was written,
    uint32_t written_ms;  // at this tick
    uint32_t left_out;    // lines of the kind not written since
};

// One line into `line` (log_line_bytes): the time, the text cut where it
// would not fit, CR LF. Returns its length.
size_t kx_format_line(char* line, int hour, int minute, int second, const char* format, va_list args);
