#include "protocol/hooks.h"

#include <cstdio>
#include <cstdlib>

namespace {

proto_log_fn log_hook = nullptr;
proto_fatal_fn fatal_hook = nullptr;
proto_gate_fn gate_hook = nullptr;

// Level (as at the call) and name of each kind.
struct line_text {
    int level;
    const char* what;
};
const line_text line_texts[proto_line_kinds] = {
    {1, "Malformed datagram"},
    {1, "Packetloss recv"},
    {1, "Packet id gap is implausible"},
    {1, "Resend request list full"},
    {1, "ERROR! Invalid packetloss offset?"},
    {0, "ERROR Invalid packet id requested"},
    {0, "Possible i'm going to die?!"},
    {0, "ERROR EXPERIMENTAL WORKAROUND"},
    {0, "Possible i'm going to die?! Situation 2"},
    {0, "DEBUG/ERROR Whoops!?"},
    {0, "This packet most probably blocked"},
    {0, "This packet is in resent queue"},
    {1, "DEBUG: Bad, not found"},
    {1, "debug: Packet is out of bounds!"},
    {1, "debug: Packet too far ahead of the window"},
    {1, "debug: SFQ imperfection? Packet is duplicated?"},
};

}  // namespace

const char* proto_line_name(proto_line kind) { return line_texts[kind].what; }
int proto_line_level(proto_line kind) { return line_texts[kind].level; }

void proto_set_hooks(proto_log_fn log, proto_fatal_fn fatal, proto_gate_fn gate) {
    log_hook = log;
    fatal_hook = fatal;
    gate_hook = gate;
}

void proto_log(int level, const char* fmt, ...) {
    if (!log_hook) return;
    va_list ap;
    va_start(ap, fmt);
    log_hook(level, fmt, ap);
    va_end(ap);
}

void proto_log_peer(proto_line kind, const char* fmt, ...) {
    if (!log_hook || (gate_hook && !gate_hook(kind))) return;
    va_list ap;
    va_start(ap, fmt);
    log_hook(line_texts[kind].level, fmt, ap);
    va_end(ap);
}

void proto_fatal(int where, const char* text) {
    // A hook is expected not to return; if it does, the process still stops
    // here, because the caller's state is not safe to go on with.
    if (fatal_hook) fatal_hook(where, text);
    std::fprintf(stderr, "CRITICAL ERROR: %s LINE %d\n", text, where);
    std::fflush(stderr);
    std::abort();
}

void proto_check_failed(const char* cond, const char* file, int line) {
#ifdef QUORIN_CHECKED
    char text[256];
    std::snprintf(text, sizeof text, "check failed: %s (%s)", cond, file);
    proto_fatal(line, text);
#else
    proto_log(0, "check failed: %s (%s:%d)\n", cond, file, line);
#endif
}
