#include "platform/append.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/files.h"

namespace {

ssize_t write_once(int fd, const char* bytes, size_t len) {
    ssize_t n;
    do {
        n = write(fd, bytes, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

bool append_at_once(const char* path, const char* bytes, size_t len) {
    const int fd = open_or_create(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A library cannot count on its host ignoring SIGPIPE: the signal is
    // held on this thread for the write, and taken back when the write
    // raised it (one already pending is left for the host).
    sigset_t pipe_only, before, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = write_once(fd, bytes, len);
    if (n < 0 && errno == EPIPE && !was_pending) {
        const timespec at_once{};
        while (sigtimedwait(&pipe_only, nullptr, &at_once) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(fd);
    return n >= 0 && size_t(n) == len;
}

bool write_at_once(int fd, const char* bytes, size_t len, bool* cut) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (!(flags & O_NONBLOCK) && (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))) return false;
    const ssize_t n = write_once(fd, bytes, len);
    if (n > 0 && size_t(n) < len && cut) *cut = true;
    return n >= 0 && size_t(n) == len;
}
