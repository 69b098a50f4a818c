// Socket helpers standing in for the Winsock calls the engine was written
// against. Error codes are errno values; the predicates carry the Winsock
// meaning so the callers read like the original logic.
#pragma once

#include <cstdint>

// ioctlsocket(FIONBIO, 1). Returns 0 or -1.
int set_nonblocking(int fd);

// WSAGetLastError.
int sock_last_error();

// WSAEWOULDBLOCK (EAGAIN, EWOULDBLOCK, EINPROGRESS for connect).
bool sock_would_block(int err);

// A UDP receive that fails because an earlier datagram met a closed port:
// Linux reports ECONNREFUSED where Winsock reports WSAECONNRESET.
bool udp_peer_unreachable(int err);

// gethostbyname: the host's first IPv4 address in network order, or a dotted
// quad. Returns false when it does not resolve. An empty name is the local
// host (the address of this machine's own name, else loopback), as on
// Windows.
bool resolve_ipv4(const char* host, uint32_t* addr_net);

// Tests replace name lookups so that no query ever leaves the machine for a
// name that does not exist. nullptr restores the system resolver. The
// replacement must be safe to call from any thread.
using resolve_fn = bool (*)(const char* host, uint32_t* addr_net);
void resolve_set_impl(resolve_fn fn);

// inet_addr: dotted quad to network order; INADDR_NONE (0xFFFFFFFF) if bad.
uint32_t parse_ipv4(const char* text);

void sock_close(int fd);

// EMFILE or ENFILE: the process or the system has no descriptor left.
bool sock_out_of_descriptors(int err);

// The soft RLIMIT_NOFILE: one above the highest descriptor number the
// process may hold. Tests replace it; nullptr restores the system's.
int descriptor_limit();
using descriptor_limit_fn = int (*)();
void descriptor_limit_set_impl(descriptor_limit_fn fn);

// SO_LINGER 0: the close that follows sends a reset instead of an end of
// file, so that the peer sees its connection cut, not finished.
void sock_abort_on_close(int fd);

// A second descriptor of the same socket (close-on-exec); -1 on failure.
// The connection stays open while either descriptor does.
int sock_dup(int fd);

// A TCP connection that the peer reset rather than ended with a FIN. Asked
// of a descriptor still open after the connection closed.
bool tcp_connection_reset(int fd);

// A TCP connection to addr_net (network order), port (host order), begun
// without waiting: a non-blocking, close-on-exec descriptor, or -1 with
// errno set. Once the descriptor is writable, tcp_connect_result tells how
// the attempt ended.
int tcp_connect_begin(uint32_t addr_net, uint16_t port);
// 0 when the connection stands, else the errno value of the attempt's end
// (refused, or reset by the peer before this call). Asked once: it is the
// attempt's one answer, not a new attempt.
int tcp_connect_result(int fd);
