#include "engine/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/globals.h"
#include "engine/session.h"
#include "engine/startup.h"
#include "platform/append.h"
#include "platform/msgbox.h"
#include "protocol/hooks.h"

char* log_buffer() {
    if (!log_line) log_line = static_cast<char*>(xmalloc(log_buffer_bytes));
    return log_line;
}

int log_prefix(char* buf) {
    std::memset(buf, 0, log_buffer_bytes);
    int n = std::snprintf(buf, log_buffer_bytes, "[%s][%d]", runtime.qrid, int(getpid()));
    // qrid is capped at 255 characters, so only a broken settings record gets here.
    if (n < 0 || n >= log_buffer_bytes) fatal_error(__LINE__, "fprintf failure!");
    return n;
}

namespace {

constexpr size_t time_stamp_bytes = 64;
// Room for a stamp, a whole line of the buffer and the line that ends a
// cut one.
constexpr size_t nowait_line_bytes = log_buffer_bytes + time_stamp_bytes + 1;

nowait_log engine_log;

// "[dd/mm/yyyy hh:mm:ss][pid]"
void time_stamp(char* out, size_t size) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::snprintf(out, size, "[%02d/%02d/%4d %02d:%02d:%02d][%d]", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, int(getpid()));
}

// The log file's descriptor, made non-blocking when the file is the
// engine's own; standard output and error are shared with whoever started
// the engine, and are only written when they have room.
int engine_log_fd() {
    FILE* f = runtime.log_file;
    if (!f) return -1;
    // What went through the stream before stays ahead of this line.
    std::fflush(f);
    const int fd = fileno(f);
    if (f != stdout && f != stderr) (void)nowait_log_prepare(fd);
    return fd;
}

// The line behind the prefix, to the log file and the collector, whatever
// the level.
void log_write(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void log_write(const char* fmt, va_list ap) {
    char* buf = log_buffer();
    int prefix = log_prefix(buf);
    // vsnprintf cuts an over-long message and always terminates the line.
    std::vsnprintf(buf + prefix, size_t(log_buffer_bytes - prefix), fmt, ap);
    if (runtime.log_file) {
        char stamp[time_stamp_bytes];
        time_stamp(stamp, sizeof stamp);
        engine_log.fd = engine_log_fd();
        nowait_log_write(engine_log, stamp, buf + prefix);
    }
    if (runtime.udpdstlog_port) log_send_udp(buf);
}

void log_always(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_always(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_write(fmt, ap);
    va_end(ap);
}

}  // namespace

void log_vmsg(int level, const char* fmt, va_list ap) {
    if (level > 1 || level > runtime.debug) return;
    log_write(fmt, ap);
}

void log_msg(int level, const char* fmt, ...) {
    if (level > 1 || level > runtime.debug) return;
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(level, fmt, ap);
    va_end(ap);
}

namespace {

bool level_written(int level) { return level <= 1 && level <= runtime.debug; }

constexpr double line_limit_window_s = 1.0;

// The format as the count line names its kind: one line, each conversion
// a "*".
std::string kind_name(const char* fmt) {
    std::string out;
    for (const char* p = fmt; *p && *p != '\n'; p++) {
        if (*p != '%') {
            out += *p;
        } else if (p[1] == '%') {
            out += *++p;
        } else {
            while (p[1] && !std::strchr("diouxXcspfFeEgGaA", p[1])) p++;
            if (p[1]) p++;
            out += '*';
        }
    }
    return out;
}

void line_limit_flush(line_limit& l, const char* fmt, double now) {
    if (!l.written) return;
    // A clock set back (tests set it) also ends the window.
    if (now - l.window_start < line_limit_window_s && now >= l.window_start) return;
    if (l.left_out) log_msg(l.level, "%s: %u similar lines left out\n", kind_name(fmt).c_str(), l.left_out);
    l.written = false;
    l.left_out = 0;
}

}  // namespace

void log_bounded_v(int level, const char* fmt, va_list ap) {
    if (!level_written(level)) return;
    line_limit& l = bounded_lines[fmt];
    line_limit_flush(l, fmt, now);
    if (l.written) {
        l.left_out++;
        return;
    }
    l.window_start = now;
    l.written = true;
    l.level = level;
    log_write(fmt, ap);
}

void log_bounded(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_bounded_v(level, fmt, ap);
    va_end(ap);
}

void bounded_lines_flush(double now) {
    for (auto& [fmt, l] : bounded_lines) line_limit_flush(l, fmt, now);
}

std::string log_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void log_write_time() {
    if (!runtime.log_file) return;
    char stamp[time_stamp_bytes];
    time_stamp(stamp, sizeof stamp);
    engine_log.fd = engine_log_fd();
    nowait_log_write(engine_log, "", stamp);
}

void stdout_line(const char* fmt, ...) {
    char line[log_buffer_bytes];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) (void)write_at_once(STDOUT_FILENO, line, std::min(size_t(n), sizeof line - 1), nullptr);
}

int nowait_log_prepare(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if (flags & O_NONBLOCK) return 0;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

void nowait_log_write(nowait_log& log, const char* stamp, const char* text) {
    if (log.fd < 0) return;
    char line[nowait_line_bytes];
    bool cut = false;
    if (log.left_out) {
        const int n = std::snprintf(line, sizeof line, "%s%s%u lines left out: the log could not take them at once\n",
                                    log.cut ? "\n" : "", stamp, log.left_out);
        if (!write_at_once(log.fd, line, std::min(size_t(n), sizeof line - 1), &cut)) {
            log.left_out++;
            log.cut = log.cut || cut;
            return;
        }
        log.left_out = 0;
        log.cut = false;
    }
    const int n = std::snprintf(line, sizeof line, "%s%s%s", log.cut ? "\n" : "", stamp, text);
    if (write_at_once(log.fd, line, std::min(size_t(n), sizeof line - 1), &cut)) {
        log.cut = false;
        return;
    }
    log.left_out++;
    log.cut = log.cut || cut;
}

void log_send_udp(const char* text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = runtime.udpdstlog_addr;
    to.sin_port = runtime.udpdstlog_port;
    // A lost copy is not worth a word: the collector is best effort, and a
    // full socket buffer drops the copy rather than wait.
    (void)sendto(server_udp_fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void fatal_error(int where, const char* text) {
    // A fatal error met on the way out (the log itself failing, the streams'
    // reset, or another thread failing at once) still ends the process,
    // without logging or cutting again.
    static std::atomic<bool> failing{false};
    const bool first = !failing.exchange(true);
    engine_failing();
    // Written before the box, which may wait long for its OK: the log tells
    // why the engine ended even when nobody answers.
    for (int i = 0; i < 2; ++i) stdout_line("CRITICAL ERROR: %s LINE %d\n", text, where);
    // Whatever the debug level: the log must tell why it ends.
    if (first) log_always("CRITICAL ERROR: %s LINE %d\n", text, where);
    // The transfers under way were cut, not finished: their applications
    // read a reset when the descriptors close at the end.
    if (first) engine_fail_cut_streams();
    message_box(text, "Critical Error");
    engine_fail_exit();
}

void crash_me() {
    stdout_line("Crash me\n");
    if (runtime.debug > 0) fatal_error(__LINE__, "Crash required\n");
}

void* mymalloc(size_t size, int zero) {
    // malloc(0) may return null; that is no exhaustion.
    void* p = std::malloc(size ? size : 1);
    if (!p) fatal_error(__LINE__, "virtual memory exhausted\n");
    if (zero == 1) std::memset(p, 0, size);
    return p;
}

void* xmalloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) fatal_error(__LINE__, "virtual memory exhausted in xmalloc\n");
    return p;
}

void* myrealloc(void* block, size_t size) {
    // Callers grow tables in place and index the new block at once: a failed
    // growth must stop here, not hand back a block that is too small.
    void* p = std::realloc(block, size ? size : 1);
    if (!p) fatal_error(__LINE__, "virtual memory exhausted\n");
    return p;
}

void mem_free(void* block) { std::free(block); }

// The wire core's lines are each caused by a datagram or a command from the
// peer.
void log_install_protocol_hooks() {
    proto_set_hooks(log_bounded_v, fatal_error);
}
