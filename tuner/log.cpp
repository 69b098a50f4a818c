#include "tuner/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/append.h"
#include "platform/tick.h"
#include "tuner/state.h"

namespace {

struct stream_kind {
    const char* format;
    const char* what;
};
const stream_kind stream_kinds[kx_stream_line_kinds] = {
    {ts_line_no_packets, "bytes without packets"},
    {ts_line_short_sample, "Sample not contain enought data"},
    {ts_line_unknown_type, "Unknown CalllBack type"},
};

int stream_kind_of(const char* format) {
    for (int k = 0; k < kx_stream_line_kinds; ++k)
        if (stream_kinds[k].format == format) return k;
    return -1;
}

bool writing() { return kx.log_level != 0 && kx.log_path; }

size_t format_linef(char* line, const tm& at, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t format_linef(char* line, const tm& at, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t len = kx_format_line(line, at.tm_hour, at.tm_min, at.tm_sec, format, args);
    va_end(args);
    return len;
}

// With kx.log_mutex held, which orders the lines of the two threads and
// their count of lines lost.
void write_line(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void write_line(const char* format, va_list args) {
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The count of the lines lost goes in the same write as the line, so
    // that it is never lost alone nor separated from the gap it tells of.
    char text[2 * log_line_bytes];
    size_t len = 0;
    if (kx.log_lines_lost) len = format_linef(text, local, "%u lines could not be written !", kx.log_lines_lost);
    len += kx_format_line(text + len, local.tm_hour, local.tm_min, local.tm_sec, format, args);
    // One open, one appending write and one close per line, so that the file
    // can be read or removed while the library runs; lines from the two
    // threads never interleave or replace one another. The log is never waited
    // for: a line it cannot take at once (a FIFO without a reader or with a
    // full pipe) is counted instead.
    if (append_at_once(kx.log_path, text, len))
        kx.log_lines_lost = 0;
    else
        kx.log_lines_lost++;
}

void write_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void write_linef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

bool second_over(const kx_line_count& c, uint32_t now_ms) {
    return !c.written || now_ms - c.written_ms >= kx_repeat_window_ms;
}

// With kx.log_mutex held.
void write_counts(uint32_t now_ms, bool all) {
    for (int k = 0; k < kx_stream_line_kinds; ++k) {
        kx_line_count& c = kx.stream_lines[k];
        if (!c.left_out || !(all || second_over(c, now_ms))) continue;
        write_linef("%s: %u similar lines left out !", stream_kinds[k].what, c.left_out);
        c.left_out = 0;
        c.written = true;
        c.written_ms = now_ms;
    }
}

}  // namespace

void kx_log_set_dir(const char* dir) {
    // Kept for the life of the process: the card's thread may log while the
    // process ends.
    static const char name[] = "/kestrix.log";
    const size_t n = std::strlen(dir);
    char* path = static_cast<char*>(std::malloc(n + sizeof name));
    if (!path) return;
    std::memcpy(path, dir, n);
    std::memcpy(path + n, name, sizeof name);
    kx.log_path = path;
}

size_t kx_format_line(char* line, int hour, int minute, int second, const char* format, va_list args) {
    std::snprintf(line, log_time_bytes + 1, "%.2u:%.2u:%.2u ", unsigned(hour) % 100, unsigned(minute) % 100,
                  unsigned(second) % 100);
    // Room for the text: the line less the time and CR LF, plus the
    // terminating zero vsnprintf writes.
    const size_t text_room = log_line_bytes - log_time_bytes - 2;
    const int n = std::vsnprintf(line + log_time_bytes, text_room + 1, format, args);
    size_t len = log_time_bytes + (n < 0 ? 0 : size_t(n) > text_room ? text_room : size_t(n));
    line[len++] = '\r';
    line[len++] = '\n';
    return len;
}

void kx_log_counts(bool all) {
    if (!writing()) return;
    std::lock_guard<std::mutex> lock(kx.log_mutex);
    write_counts(tick_count(), all);
}

void kx_log(const char* format, ...) {
    if (!writing()) return;
    std::lock_guard<std::mutex> lock(kx.log_mutex);
    write_counts(tick_count(), false);
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

void kx_log_stream(const char* format, ...) {
    if (!writing()) return;
    std::lock_guard<std::mutex> lock(kx.log_mutex);
    const uint32_t now_ms = tick_count();
    write_counts(now_ms, false);
    va_list args;
    va_start(args, format);
    const int kind = stream_kind_of(format);
    if (kind < 0) {
        write_line(format, args);
    } else {
        kx_line_count& c = kx.stream_lines[kind];
        if (second_over(c, now_ms)) {
            write_line(format, args);
            c.written = true;
            c.written_ms = now_ms;
        } else {
            c.left_out++;
        }
    }
    va_end(args);
}
