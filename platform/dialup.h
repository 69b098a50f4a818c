// Dial-up connections over pppd, standing in for the Windows remote access
// service: phone-book entries are the peer files of pppd, a connection is a
// running pppd link found through its pid file, dialling runs
// "pppd call NAME linkname NAME updetach" and hanging up ends that pppd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct dialup_paths {
    std::string peers_dir;  // one file per phone-book entry
    std::string run_dir;    // where pppd keeps "ppp-<linkname>.pid"
    std::string pppd;       // the program that dials
};

// The system's paths, or those named by QUORIN_PPP_PEERS, QUORIN_PPP_RUNDIR
// and QUORIN_PPPD (a test setting: a fake pppd and scratch directories).
dialup_paths dialup_default_paths();
dialup_paths dialup_get_paths();
void dialup_set_paths(const dialup_paths& paths);

// Phone-book entry names, sorted; empty when the directory cannot be read.
std::vector<std::string> dialup_entries();

struct dialup_connection {
    std::string entry;  // the link name, which is the entry that was dialled
    pid_t pid = -1;
};

// Running links. Returns 0, or an errno value when the run directory cannot
// be read.
int dialup_connections(std::vector<dialup_connection>* out);
// How long pppd has to end on SIGTERM before it is killed, with what it
// started: the same for a dialling and for a link.
constexpr int pppd_term_wait_ms = 3000;
// Ends the link: SIGTERM to its pppd, up to term_wait_ms for it to end, then
// SIGKILL to pppd's process group (to pppd alone when it leads none), and
// returns once pppd is gone (a few seconds at most). Returns 0, or the errno
// of a pppd that could not be signalled (one of another user, or gone).
// It blocks that long: never call it on the interface's thread.
int dialup_hang_up(const dialup_connection& c, int term_wait_ms = pppd_term_wait_ms);

// One dialling in progress: pppd in the foreground until the link is up
// (updetach), so its exit tells success (0) or failure (pppd's exit status).
struct dialup_call {
    pid_t pid = -1;
};
// Returns 0 with the call started, else an errno value.
int dialup_dial_start(const std::string& entry, dialup_call* call);
// 0: still dialling; 1: the link is up; -1: failed, *error = pppd's exit
// status (128 + signal number when it was killed). A pppd that failed
// takes along what it started and left behind.
int dialup_dial_poll(dialup_call* call, int* error);
// Stops a dialling: SIGTERM, up to term_wait_ms for pppd to end, then
// SIGKILL to pppd and whatever it started; pppd is reaped, so no zombie
// remains. *error is 0, the stop being the caller's; pppd's own exit status
// when it had already ended by itself. It blocks that long: never call it
// on the interface's thread.
void dialup_dial_cancel(dialup_call* call, int* error, int term_wait_ms = pppd_term_wait_ms);
