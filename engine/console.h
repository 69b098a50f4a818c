// The control console.
#pragma once

int sock_printf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void control_accept();
void control_command();
// Takes the answers to `set server` lookups; the loop calls it when the
// resolver wakes it.
void console_poll_pending();
// Whether the latest `set server` still waits for its answer.
bool console_lookup_pending();
void shutdown_sequence();
