// How the wire core reports: the program that links it decides where log
// lines and fatal errors go (the engine's log_msg/fatal_error, or the
// reference server's own). Until set, logs are dropped and fatal aborts.
#pragma once

#include <cstdarg>

// Lines that a peer can cause as often as it likes: once per datagram, per
// resend request or per packet it asks for. Each kind passes a gate first,
// so that the program can bound how often it is written; no peer must be
// able to fill the disk.
enum proto_line : int {
    pline_malformed,
    pline_packetloss,
    pline_gap_cut,
    pline_requests_full,
    pline_request_behind,
    pline_request_invalid,
    pline_request_dropped,
    pline_request_workaround,
    pline_request_beyond,
    pline_request_empty_slot,
    pline_resent_too_often,
    pline_acked_queued,
    pline_acked_unqueued,
    pline_rx_behind,
    pline_rx_ahead,
    pline_rx_duplicate,
    proto_line_kinds,
};
// Each kind's lines are written at one level; a count of those left out
// goes by the kind's name.
const char* proto_line_name(proto_line kind);
int proto_line_level(proto_line kind);

using proto_log_fn = void (*)(int level, const char* fmt, va_list ap);
using proto_fatal_fn = void (*)(int where, const char* text);
// True when a line of the kind may be written now. Without a gate every
// line goes to the log hook.
using proto_gate_fn = bool (*)(proto_line kind);

void proto_set_hooks(proto_log_fn log, proto_fatal_fn fatal, proto_gate_fn gate = nullptr);

void proto_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void proto_log_peer(proto_line kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void proto_fatal(int where, const char* text);

// Conditions that only a bug in this program can cause (a count that would
// go below zero, tables out of step), never anything a peer, a file or a
// user sends. Debug, sanitizer and fuzz builds (QUORIN_CHECKED) stop on the
// fatal path so that drift is loud where it is looked for; other builds log
// the condition and the caller goes on with its safe fallback.
#define QUORIN_CHECK(cond) ((cond) ? (void)0 : proto_check_failed(#cond, __FILE__, __LINE__))
void proto_check_failed(const char* cond, const char* file, int line);
