/*
 * POSIX socket helpers behind an interface shaped after Winsock: the error code is errno as it
 * stands, and small predicates sort it into the would-block, unreachable-peer and
 * out-of-descriptor cases. Name lookup and the descriptor limit each go through a function pointer
 * that tests can replace, and nullptr puts the system version back. The resolver pointer is
 * atomic, so a lookup on another thread always loads a whole pointer. A connection is started
 * without waiting by tcp_connect_begin and, once the socket is writable, judged by a single
 * tcp_connect_result call.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

int set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int sock_last_error() { return errno; }

bool sock_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

bool udp_peer_unreachable(int err) { return err == ECONNREFUSED || err == ECONNRESET; }

namespace {

bool system_resolve(const char* host, uint32_t* addr_net);
// system_resolve is declared ahead of its body so that the atomic can start out pointing at it.
std::atomic<resolve_fn> resolver{system_resolve};

bool system_resolve(const char* host, uint32_t* addr_net) {
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1) {
        *addr_net = a.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // Only the first entry of the list is used; with ai_family AF_INET, every ai_addr is a
    // sockaddr_in.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    *addr_net = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

// The Windows lookup answers an empty name with the local host: the address
// of the machine's own name, which a computer without a network still has
// as loopback.
bool local_host_ipv4(uint32_t* addr_net) {
    char name[256] = {0};
    // The array starts zeroed and gethostname gets one byte less, so the name stays terminated
    // even when cut. The lookup goes through the current resolver, so a test's replacement is used
    // here too. Any failure falls back to loopback, so the result is always true.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] && resolver.load()(name, addr_net)) return true;
    *addr_net = htonl(INADDR_LOOPBACK);
    return true;
}

}  // namespace

bool resolve_ipv4(const char* host, uint32_t* addr_net) {
    if (!host || !*host) return local_host_ipv4(addr_net);
    return resolver.load()(host, addr_net);
}

void resolve_set_impl(resolve_fn fn) { resolver.store(fn ? fn : system_resolve); }

uint32_t parse_ipv4(const char* text) { return inet_addr(text); }

void sock_close(int fd) {
    if (fd >= 0) close(fd);
}

bool sock_out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

namespace {

int system_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    return int(r.rlim_cur);
}

descriptor_limit_fn limit_source = system_descriptor_limit;

}  // namespace

int descriptor_limit() { return limit_source(); }

void descriptor_limit_set_impl(descriptor_limit_fn fn) { limit_source = fn ? fn : system_descriptor_limit; }

void sock_abort_on_close(int fd) {
    // l_onoff 1 with l_linger 0 makes close drop unsent data and send a reset.
    const linger abort_close{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

int sock_dup(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool tcp_connection_reset(int fd) {
    // An end of file leaves our side open (CLOSE_WAIT); a reset closes it.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_CLOSE;
}

int tcp_connect_begin(uint32_t addr_net, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_net;
    sa.sin_port = htons(port);
    // EINPROGRESS means the handshake goes on in the background. errno is saved around close so
    // that the caller sees the connect error.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS) return fd;
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

int tcp_connect_result(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR clears the pending error, so a second call would find none.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
    // No error pending, yet no peer: the connection ended before it could
    // be used.
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    // getpeername fails, typically with ENOTCONN, once the connection is gone, and that errno is
    // the answer.
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 ? 0 : errno;
}
