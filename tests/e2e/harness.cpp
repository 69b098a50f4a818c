/*
 * Starts the programs under test as child processes and reads their standard output line by line
 * on a reader thread. It also provides loopback TCP helpers with deadlines, a seeded byte stream
 * for checking transferred data, in-process data servers, SOCKS 4/4a/5 client handshakes and a
 * client for the engine's text console. The stack helpers join these together: a refserver is
 * started first, and the port it announces is written into the remote section of a generated
 * config. The engine is then run in a temporary directory and counts as up once its console
 * answers with a prompt. Timeouts are seconds as doubles, measured on the monotonic clock.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/md5.h"

#ifndef QUORIN_BIN_DIR
// Default directory of the programs under test, used when the build defines none and
// QUORIN_E2E_BIN_DIR is unset or empty.
#define QUORIN_BIN_DIR "build/bin"
#endif

namespace e2e {

// Seconds on the monotonic clock, so deadlines built from it are unaffected by wall-clock changes;
// only differences between two calls are meaningful.
double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The predicate runs before the deadline is checked, so it always runs at least once and a zero
// timeout amounts to a single check. Between tries it sleeps step_s seconds, so the true wait can
// overshoot timeout_s by up to one step plus one predicate call.
bool wait_until(const std::function<bool()>& pred, double timeout_s, double step_s) {
    const double end = mono_now() + timeout_s;
    for (;;) {
        if (pred()) return true;
        if (mono_now() > end) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(step_s));
    }
}

// ---------------------------------------------------------------- files

std::string bin_path(const std::string& name) {
    // Another build's programs can be tried without rebuilding the tests.
    const char* dir = std::getenv("QUORIN_E2E_BIN_DIR");
    // An empty variable counts as unset and falls back to the build-time directory.
    return std::string(dir && *dir ? dir : QUORIN_BIN_DIR) + "/" + name;
}

// Checks execute permission, not just existence, so a test can skip when a program was not built.
bool bin_exists(const std::string& name) { return access(bin_path(name).c_str(), X_OK) == 0; }

// mkdtemp needs a writable, NUL-terminated template whose trailing XXXXXX it replaces, hence the
// copy into a char buffer. On failure path_ stays empty, which the destructor treats as nothing to
// remove.
temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorin-e2e-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

temp_dir::~temp_dir() {
    // Removal is skipped when keep() was called or when QUORIN_E2E_KEEP is set to any value, which
    // leaves the files for inspection.
    if (path_.empty() || keep_ || std::getenv("QUORIN_E2E_KEEP")) return;
    const std::string cmd = "rm -rf '" + path_ + "'";
    // The shell's exit status is ignored; a failed removal only leaves the directory behind.
    int rc = std::system(cmd.c_str());
    (void)rc;
}

void temp_dir::write(const std::string& name, const std::string& text) const {
    // Replaces the whole file on each call; if the file cannot be opened, nothing is written and
    // no error is reported.
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f << text;
}

std::string temp_dir::read(const std::string& name) const {
    // Reads raw bytes; a missing file yields an empty string rather than an error.
    std::ifstream f(file(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---------------------------------------------------------------- processes

process::~process() {
    // kill_hard reaps a still-running child and joins the reader thread before the members are
    // destroyed.
    kill_hard();
    if (reader_.joinable()) reader_.join();
}

// argv[0] must be a path, because execv does not search PATH. An empty stdout_file sends stdout
// through a pipe to the reader thread, which is what lines() and wait_line() see; a named file
// means no lines are captured. Any earlier child is killed first, so one process object can be
// started again.
bool process::start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& stdout_file,
                    const std::string& stderr_file) {
    // Reaps the earlier child and joins its reader so reader_ can be reassigned below; assigning
    // to a still-joinable std::thread would terminate the program.
    kill_hard();
    int pipefd[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of other programs this test runs; dup2 in the child
    // clears the flag on the copy placed at descriptor 1.
    if (stdout_file.empty() && pipe2(pipefd, O_CLOEXEC) != 0) return false;
    // Everything the child needs is prepared before fork: the parent has
    // threads, so the child may only make async-signal-safe calls.
    std::vector<char*> args;
    // The pointers borrow the caller's strings, which stay alive through fork and exec.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before fork for the parent-death check in the child.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The kernel is asked to SIGKILL the child when its parent goes away. If the parent was
        // already gone before prctl ran, getppid no longer matches and the child quits instead of
        // lingering.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // Exit code 127 marks any setup or exec failure; running() reports it like any other exit
        // status.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        int out = -1;
        if (stdout_file.empty()) {
            out = pipefd[1];
        } else {
            out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        // If the output file cannot be opened, stdout stays shared with the parent.
        if (out >= 0) dup2(out, 1);
        if (!stderr_file.empty()) {
            const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
        }
        // Stdin comes from /dev/null, so a program that reads input sees end of file instead of
        // waiting on the test's terminal.
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    // Reset so that running(), signal() and kill_hard() act on the new child and not on the reaped
    // old one.
    pid_ = pid;
    reaped_ = false;
    {
        // Cleared under the lock; no reader runs at this point because kill_hard joined the
        // previous one.
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
        output_ended_ = false;
    }
    if (stdout_file.empty()) {
        // The parent must close its write end, otherwise the reader would never see end of file
        // after the child exits.
        close(pipefd[1]);
        const int fd = pipefd[0];
        // The thread owns fd from here on and closes it when the output ends.
        reader_ = std::thread([this, fd] { reader(fd); });
    }
    return true;
}

// Splits the piped bytes into lines without their newline, publishing each complete line and
// waking waiters in wait_line and wait_exit. For example, reads of "ab\nc" then "d\n" give the
// lines "ab" and then "cd". A final unterminated fragment is kept as a line when the pipe closes.
void process::reader(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried; any other error ends capture the same way end
        // of file does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    // output_ended_ is set on errors too, so the bounded wait in wait_exit can end early.
    std::lock_guard<std::mutex> lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    output_ended_ = true;
    cv_.notify_all();
    close(fd);
}

std::vector<std::string> process::lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so callers can iterate without holding the lock while the reader keeps
    // appending.
    return lines_;
}

size_t process::line_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
}

// Returns the index of the first line at or after from that contains needle, waiting up to
// timeout_s for it to arrive, or -1 if none does. Passing an earlier result plus one as from finds
// the next occurrence. Each wakeup rescans from from. Once the output has ended, no more
// notifications come and the call waits out its deadline.
long process::wait_line(const std::string& needle, double timeout_s, std::string* line, size_t from) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        for (size_t i = from; i < lines_.size(); i++) {
            if (lines_[i].find(needle) != std::string::npos) {
                if (line) *line = lines_[i];
                return long(i);
            }
        }
        // A wakeup that coincides with the deadline is reported as a time-out, so the lines are
        // checked once more before giving up.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (size_t i = from; i < lines_.size(); i++)
                if (lines_[i].find(needle) != std::string::npos) {
                    if (line) *line = lines_[i];
                    return long(i);
                }
            return -1;
        }
    }
}

// Counts the matching lines seen so far; it does not wait for more output.
size_t process::count_lines(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& l : lines_)
        if (l.find(needle) != std::string::npos) n++;
    return n;
}

// A non-blocking check that also reaps the child and records its exit code. Once the child is
// reaped, pid_ is never waited on or signalled again, because the kernel may reuse that number.
bool process::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // A death by signal is encoded shell-style as 128 plus the signal number; for example,
        // SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void process::signal(int sig) {
    // Does nothing after reaping, so the signal cannot reach an unrelated process that reused the
    // pid.
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool process::wait_stopped(double timeout_s) {
    // Waits until the kernel reports the child as stopped (state T), for example after SIGSTOP, by
    // reading /proc every 5 ms.
    const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    return wait_until(
        [&] {
            std::ifstream f(stat_path);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // "pid (comm) S ...": the state follows the last parenthesis.
            const size_t close_paren = text.rfind(')');
            return close_paren != std::string::npos && close_paren + 2 < text.size() &&
                   text[close_paren + 2] == 'T';
        },
        timeout_s, 0.005);
}

bool process::wait_exit(double timeout_s, int* status) {
    // running() reaps the child, so exit_code_ is valid once ended is true; with a zero timeout
    // this is a single check.
    const bool ended = wait_until([this] { return !running(); }, timeout_s, 0.01);
    if (ended && status) *status = exit_code_;
    if (ended && reader_.joinable()) {
        // The last lines may still be in the pipe when the process is
        // reaped; a child that inherited the pipe may keep it open, so the
        // wait for its end is bounded.
        std::unique_lock<std::mutex> lock(mu_);
        // Waits for the reader to reach end of file without joining it; kill_hard joins the thread
        // later.
        cv_.wait_for(lock, std::chrono::seconds(5), [this] { return output_ended_; });
    }
    return ended;
}

// SIGKILL followed by a blocking waitpid, so the child is gone when this returns. exit_code_ is
// set to 137 without reading the actual status. A child already reaped by running() is left alone.
void process::kill_hard() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        exit_code_ = 128 + SIGKILL;
    }
    // The join returns once every copy of the pipe's write end is closed, which normally happens
    // when the child dies.
    if (reader_.joinable()) reader_.join();
}

// ---------------------------------------------------------------- sockets

namespace {

sockaddr_in make_addr(const std::string& addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Callers pass ports in host order; the conversion to network order happens here.
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

// Gets an unused loopback port by binding to port 0, reading back the port the kernel chose and
// releasing it. Another process can take the port before the caller binds it, which is why
// start_engine retries. Returns 0 when the socket or the bind fails.
uint16_t free_port(int type) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a = make_addr("127.0.0.1", 0);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// Returns revents for the one descriptor, 0 on time-out, or -1 on error. The timeout is rounded up
// by one millisecond, so 0.0004 s becomes int(0.4) + 1 = 1 ms instead of an immediate return. A
// zero or negative timeout polls without waiting.
int poll_one(int fd, short events, double timeout_s) {
    pollfd p{fd, events, 0};
    const int ms = timeout_s <= 0 ? 0 : int(timeout_s * 1000) + 1;
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? p.revents : r;
}

}  // namespace

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

// Connects with a bounded wait. The socket is made non-blocking so connect returns EINPROGRESS,
// poll waits for writability up to timeout_s, and SO_ERROR gives the real outcome, such as
// ECONNREFUSED. The original flags are then restored, so the caller gets a blocking socket with
// Nagle's algorithm disabled, or -1.
int tcp_connect(const std::string& addr, uint16_t port, double timeout_s) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in a = make_addr(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // An immediate failure, or no writability within the time, gives up.
        if (errno != EINPROGRESS || poll_one(fd, POLLOUT, timeout_s) <= 0) {
            close(fd);
            return -1;
        }
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err) {
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, flags);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int tcp_listen(const std::string& addr, uint16_t port, uint16_t* bound_port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // SO_REUSEADDR lets a test bind a port that an earlier connection left in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = make_addr(addr, port);
    // Port 0 lets the kernel choose; getsockname below reads back the actual port for bound_port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return fd;
}

// Loops over partial sends until all n bytes are out. MSG_NOSIGNAL turns a send to a closed peer
// into an EPIPE failure instead of a SIGPIPE that would kill the test.
bool send_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool send_str(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// Waits up to timeout_s for data, then does a single recv. Returns the byte count, 0 for end of
// file, -1 for a time-out and -2 for an error, with errno left as poll or recv set it.
long recv_some(int fd, void* data, size_t n, double timeout_s) {
    const int ev = poll_one(fd, POLLIN, timeout_s);
    if (ev == 0) return -1;
    if (ev < 0) return -2;
    ssize_t r;
    do {
        r = recv(fd, data, n, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -2;
    return long(r);
}

// Discards incoming data until the connection ends or timeout_s passes, then names the outcome, so
// a test can tell an orderly close from a reset. The 64 KiB buffer is thread_local static rather
// than on the stack, and its contents are never looked at.
std::string how_it_ends(int fd, double timeout_s) {
    static thread_local char buf[65536];
    const double end = mono_now() + timeout_s;
    for (;;) {
        const long r = recv_some(fd, buf, sizeof buf, std::max(0.0, end - mono_now()));
        if (r == 0) return "end of file";
        if (r == -1) return "time-out";
        if (r == -2) return errno == ECONNRESET ? "reset" : "error " + std::to_string(errno);
    }
}

// All n bytes must arrive within one overall deadline. End of file, an error or a time-out returns
// false and leaves the buffer partly filled.
bool recv_exact(int fd, void* data, size_t n, double timeout_s) {
    char* p = static_cast<char*>(data);
    const double end = mono_now() + timeout_s;
    while (n > 0) {
        const double left = end - mono_now();
        if (left <= 0) return false;
        const long r = recv_some(fd, p, n, left);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Appends everything up to end of file to *out. Returns false on a time-out, an error, or once
// more than limit bytes have arrived; whatever was read stays in *out.
bool recv_to_eof(int fd, std::string* out, double timeout_s, size_t limit) {
    char buf[65536];
    const double end = mono_now() + timeout_s;
    for (;;) {
        const double left = end - mono_now();
        if (left <= 0) return false;
        const long r = recv_some(fd, buf, sizeof buf, left);
        if (r == 0) return true;
        if (r < 0) return false;
        out->append(buf, size_t(r));
        if (out->size() > limit) return false;
    }
}

// End of file and an error such as a reset both mean the peer has closed, so both count as
// success; incoming data is discarded, and only a time-out fails.
bool wait_closed(int fd, double timeout_s) {
    char buf[4096];
    const double end = mono_now() + timeout_s;
    for (;;) {
        const double left = end - mono_now();
        if (left <= 0) return false;
        const long r = recv_some(fd, buf, sizeof buf, left);
        if (r == 0 || r == -2) return true;
        if (r == -1) return false;
    }
}

// Setting fd to -1 makes a second call do nothing, for example a destructor that runs after an
// explicit close.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Produces the deterministic byte sequence for the seed. Each 64-bit output of the generator is
// used low byte first: a word ending in 0x0201 yields 0x01, then 0x02. The position carries over
// between calls, so filling 3 bytes and then 5 gives the same 8 bytes as one fill of 8. That is
// what lets check_stream compare chunks of any size.
void byte_stream::fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (left_ == 0) {
            // xorshift64*: fast, and the same on both ends.
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            word_ = state_ * 0x2545F4914F6CDD1Dull;
            left_ = 8;
        }
        out[i] = uint8_t(word_);
        word_ >>= 8;
        left_--;
    }
}

// Upper-case hex, the same form the sink server records.
std::string md5_hex(const std::string& data) { return md5_hex_upper(data.data(), data.size()); }

// Hashes the first n bytes of the seeded stream in 64 KiB chunks, so no buffer of size n is
// needed. The result equals what a sink server records after receiving write_stream with the same
// seed and n.
std::string md5_hex_of_stream(uint64_t seed, uint64_t n) {
    byte_stream bs(seed);
    md5_ctx ctx;
    md5_init(&ctx);
    uint8_t buf[65536];
    while (n > 0) {
        const size_t k = size_t(std::min<uint64_t>(n, sizeof buf));
        bs.fill(buf, k);
        md5_update(&ctx, buf, k);
        n -= k;
    }
    uint8_t digest[16];
    md5_final(&ctx, digest);
    char hex[33];
    // Each snprintf writes two hex digits and a NUL, which the next pair overwrites; the last NUL
    // ends the string at index 32.
    for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return hex;
}

bool write_stream(int fd, uint64_t seed, uint64_t n) {
    // A fresh byte_stream always starts at the stream's first byte, so the receiver must use the
    // same seed and start counting from zero.
    byte_stream bs(seed);
    uint8_t buf[65536];
    while (n > 0) {
        const size_t k = size_t(std::min<uint64_t>(n, sizeof buf));
        bs.fill(buf, k);
        if (!send_all(fd, buf, k)) return false;
        n -= k;
    }
    return true;
}

// Reads exactly n bytes and compares each chunk with the expected stream as it arrives, so
// corruption is reported at the offset where it was found. Each recv is capped at the bytes still
// expected, leaving any extra data for the end-of-file check. A failure writes a reason and the
// count to *why, such as "corrupt data after 65536 of 1000000 bytes".
bool check_stream(int fd, uint64_t seed, uint64_t n, double timeout_s, std::string* why, bool expect_eof) {
    byte_stream bs(seed);
    uint8_t buf[65536], want[65536];
    uint64_t got = 0;
    const double end = mono_now() + timeout_s;
    auto fail = [&](const std::string& text) {
        if (why) *why = text + " after " + std::to_string(got) + " of " + std::to_string(n) + " bytes";
        return false;
    };
    while (got < n) {
        const double left = end - mono_now();
        if (left <= 0) return fail("time-out");
        const long r = recv_some(fd, buf, size_t(std::min<uint64_t>(sizeof buf, n - got)), left);
        if (r == 0) return fail("early end of file");
        if (r == -1) return fail("time-out");
        if (r < 0) return fail("error " + std::to_string(errno));
        bs.fill(want, size_t(r));
        if (std::memcmp(buf, want, size_t(r)) != 0) return fail("corrupt data");
        got += uint64_t(r);
    }
    // The end-of-file wait gets at least one second, even when the data used nearly the whole
    // budget.
    if (expect_eof && !wait_closed(fd, std::max(1.0, end - mono_now()))) return fail("no end of file");
    return true;
}

// Writes and reads at the same time, because a path with limited buffering would stall if all n
// bytes had to be sent before any were read back.
bool echo_roundtrip(int fd, uint64_t seed, uint64_t n, double timeout_s, std::string* why) {
    bool written = false;
    std::thread writer([&] { written = write_stream(fd, seed, n); });
    const bool read_ok = check_stream(fd, seed, n, timeout_s, why, false);
    // Shutting down both directions makes a blocked send in the writer fail, so the join below can
    // return.
    if (!read_ok) shutdown(fd, SHUT_RDWR);  // unblock the writer
    writer.join();
    // written is read only after the join, so the writer's store is visible here.
    return read_ok && written;
}

// ---------------------------------------------------------------- data servers

data_server::data_server(kind k, uint64_t bytes, uint64_t seed, const std::string& addr, uint16_t port)
    : kind_(k), bytes_(bytes), seed_(seed) {
    // The bind happens before the acceptor starts, so port_ is known when the constructor returns
    // and a test can connect at once.
    listen_fd_ = tcp_listen(addr, port, &port_);
    if (listen_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

data_server::~data_server() {
    // Teardown order: stop the acceptor so no new workers appear, shut down open connections to
    // release the workers, then join them. The acceptor sees stop_ within its 50 ms poll.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Unblock workers stuck in a read or write.
        for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

// Polls with a 50 ms timeout instead of blocking in accept so that stop_ is checked often. Each
// connection gets its own worker thread, and accepted_ counts connections for wait_accepted.
void data_server::accept_loop() {
    while (!stop_) {
        if (poll_one(listen_fd_, POLLIN, 0.05) <= 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The descriptor is registered under the lock before its worker starts, so the destructor
        // can find it and shut it down.
        std::lock_guard<std::mutex> lock(mu_);
        accepted_++;
        conn_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
        cv_.notify_all();
    }
}

// Handles one connection by kind_. echo returns every byte; source sends bytes_ stream bytes and
// half-closes; reset sends them and then aborts the connection. http answers any request with a
// fixed-length body of stream bytes; sink reads to end of file and records the byte total and MD5.
void data_server::serve(int fd) {
    char buf[65536];
    switch (kind_) {
    case echo:
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (!send_all(fd, buf, size_t(n))) break;
        }
        shutdown(fd, SHUT_WR);
        break;
    case source:
        // send can fail with errno still zero, for example when it returns 0, so -1 marks a
        // failure without a code.
        if (!write_stream(fd, seed_, bytes_)) write_errno_ = errno ? errno : -1;
        shutdown(fd, SHUT_WR);
        break;
    case reset: {
        if (!write_stream(fd, seed_, bytes_)) write_errno_ = errno ? errno : -1;
        // SO_LINGER with a zero timeout makes close send a reset instead of an orderly end of
        // file, and the peer may lose data it has not yet read. This case returns early because
        // the drain below would delay the abort.
        const linger abort_close{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        // The entry is cleared before close so the destructor does not shut down a descriptor
        // number that may have been reused.
        std::lock_guard<std::mutex> lock(mu_);
        for (int& c : conn_fds_)
            if (c == fd) c = -1;
        close(fd);
        return;
    }
    case http: {
        std::string req;
        // Reads until the blank line that ends the headers, or 64 KiB; the request's content is
        // never examined.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(bytes_) + "\r\nConnection: close\r\n\r\n";
        // The body is the first bytes_ bytes of the seeded stream, so a client can check it with
        // check_stream or md5_hex_of_stream.
        if (send_all(fd, head.data(), head.size())) write_stream(fd, seed_, bytes_);
        shutdown(fd, SHUT_WR);
        break;
    }
    case sink: {
        md5_ctx ctx;
        md5_init(&ctx);
        uint64_t total = 0;
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            md5_update(&ctx, buf, size_t(n));
            total += uint64_t(n);
        }
        uint8_t digest[16];
        md5_final(&ctx, digest);
        char hex[33];
        for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        std::lock_guard<std::mutex> lock(mu_);
        // Results are appended in the order connections finish, which need not be the order they
        // were accepted.
        sinks_.push_back({total, hex});
        cv_.notify_all();
        break;
    }
    }
    // Drain until the peer closes so that nothing we wrote is reset away.
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    // Cleared under the lock before close, for the same reason as in the reset case.
    std::lock_guard<std::mutex> lock(mu_);
    for (int& c : conn_fds_)
        if (c == fd) c = -1;
    close(fd);
}

// Waits until at least n sink connections have finished; *out receives every result so far, even
// on a time-out.
bool data_server::wait_sinks(size_t n, double timeout_s, std::vector<sink_result>* out) {
    std::unique_lock<std::mutex> lock(mu_);
    const bool ok = cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return sinks_.size() >= n; });
    if (out) *out = sinks_;
    return ok;
}

bool data_server::wait_accepted(int n, double timeout_s) {
    // accepted_ counts connections accepted, not connections finished.
    return wait_until([&] { return accepted_.load() >= n; }, timeout_s);
}

// ---------------------------------------------------------------- SOCKS clients

namespace {

// Sends a proxy request and reads a reply of fixed length; the connection is returned only if the
// reply starts with expect_prefix. *reply is filled even when the prefix does not match, so a test
// can look at a refusal code. Every failure closes fd and returns -1.
int socks_finish(int fd, const std::string& request, size_t reply_len, const std::string& expect_prefix,
                 std::string* reply) {
    if (!send_str(fd, request)) {
        close(fd);
        return -1;
    }
    std::string r(reply_len, '\0');
    // The proxy's reply must arrive within 10 seconds.
    if (!recv_exact(fd, &r[0], reply_len, 10)) {
        close(fd);
        return -1;
    }
    if (reply) *reply = r;
    if (r.compare(0, expect_prefix.size(), expect_prefix) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Big-endian, as the SOCKS wire format requires: port 8080 (0x1F90) gives the bytes 0x1F and 0x90.
std::string port_bytes(uint16_t port) {
    std::string s(2, '\0');
    s[0] = char(port >> 8);
    s[1] = char(port & 0xFF);
    return s;
}

// Four bytes already in network order, as inet_pton stores them.
std::string ip_bytes(const std::string& ip) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    return std::string(reinterpret_cast<const char*>(&a), 4);
}

// SOCKS5 greeting that offers only the no-authentication method; the proxy must answer with
// version 5 and method 0 for the handshake to go on.
int socks5_greet(uint16_t proxy_port) {
    const int fd = tcp_connect("127.0.0.1", proxy_port);
    if (fd < 0) return -1;
    char ans[2];
    if (!send_str(fd, std::string("\x05\x01\x00", 3)) || !recv_exact(fd, ans, 2, 10) || ans[0] != 5 || ans[1] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int socks5_connect_ip(uint16_t proxy_port, const std::string& ip, uint16_t port, std::string* reply) {
    const int fd = socks5_greet(proxy_port);
    if (fd < 0) return -1;
    // Address type 1, an IPv4 address.
    const std::string req = std::string("\x05\x01\x00\x01", 4) + ip_bytes(ip) + port_bytes(port);
    // The engine answers with the request's own bytes, the status set to 0.
    return socks_finish(fd, req, req.size(), std::string("\x05\x00\x00", 3), reply);
}

int socks5_connect_name(uint16_t proxy_port, const std::string& host, uint16_t port, std::string* reply) {
    const int fd = socks5_greet(proxy_port);
    if (fd < 0) return -1;
    // Address type 3: a domain name preceded by one length byte, so host must be at most 255
    // bytes.
    const std::string req = std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + port_bytes(port);
    return socks_finish(fd, req, req.size(), std::string("\x05\x00\x00", 3), reply);
}

int socks4_connect(uint16_t proxy_port, const std::string& ip, uint16_t port, const std::string& user,
                   std::string* reply) {
    const int fd = tcp_connect("127.0.0.1", proxy_port);
    if (fd < 0) return -1;
    // SOCKS4 request: the port comes before the address, then the user id ended by NUL. The reply
    // is always 8 bytes, starting with 0 and then status 0x5A for a granted request.
    const std::string req = std::string("\x04\x01", 2) + port_bytes(port) + ip_bytes(ip) + user + '\0';
    return socks_finish(fd, req, 8, std::string("\x00\x5A", 2), reply);
}

int socks4a_connect(uint16_t proxy_port, const std::string& host, uint16_t port, const std::string& user,
                    std::string* reply) {
    const int fd = tcp_connect("127.0.0.1", proxy_port);
    if (fd < 0) return -1;
    const std::string req =
        std::string("\x04\x01", 2) + port_bytes(port) + std::string("\x00\x00\x00\x01", 4) + user + '\0' + host + '\0';
    return socks_finish(fd, req, 8, std::string("\x00\x5A", 2), reply);
}

// ---------------------------------------------------------------- console

console::~console() { close(); }

// close_fd sets fd_ to -1, so repeated calls do nothing after the first.
void console::close() { close_fd(fd_); }

// Connects to the console and consumes the greeting up to the first prompt, so the first command's
// reply starts at its own output.
bool console::open(uint16_t port, double timeout_s) {
    close();
    pending_.clear();
    // The engine may not have bound its console yet: a refused connect is
    // tried again until the time is up.
    const double end = mono_now() + timeout_s;
    // Each attempt may itself wait up to timeout_s, so the total can exceed timeout_s by up to one
    // connect time. Failed attempts are 20 ms apart.
    while ((fd_ = tcp_connect("127.0.0.1", port, timeout_s)) < 0) {
        if (mono_now() >= end) return false;
        usleep(20000);
    }
    std::string before;
    return read_prompt(&before, timeout_s);
}

// Buffers incoming text until prompt appears, returns what came before it, and keeps anything
// after it in pending_ for the next call. A time-out, end of file or error returns false.
bool console::read_prompt(std::string* before, double timeout_s) {
    const double end = mono_now() + timeout_s;
    for (;;) {
        const size_t at = pending_.find(prompt);
        if (at != std::string::npos) {
            *before = pending_.substr(0, at);
            pending_.erase(0, at + std::strlen(prompt));
            return true;
        }
        const double left = end - mono_now();
        if (left <= 0) return false;
        char buf[4096];
        const long r = recv_some(fd_, buf, sizeof buf, left);
        if (r <= 0) return false;
        pending_.append(buf, size_t(r));
    }
}

// The text is sent as given, so the caller must include the newline. The reply is everything the
// engine prints before its next prompt.
bool console::command(const std::string& text, std::string* reply, double timeout_s) {
    reply->clear();
    if (fd_ < 0 || !send_str(fd_, text)) return false;
    return read_prompt(reply, timeout_s);
}

// Parses the slash-separated counters that follow the first "]/" in a console reply. Exactly ten
// fields are needed, and one field that is not a number rejects the whole line. Trailing CR and LF
// are removed from each field first. On failure *out may already hold some of the values.
bool parse_stat_line(const std::string& reply, stat_line* out) {
    // "[qrid][pid]/a/b/c/d/e/f/g/h/i/j\n"
    const size_t close_bracket = reply.find("]/");
    if (close_bracket == std::string::npos) return false;
    std::vector<std::string> fields;
    std::stringstream ss(reply.substr(close_bracket + 2));
    std::string f;
    while (std::getline(ss, f, '/')) fields.push_back(f);
    if (fields.size() != 10) return false;
    for (std::string& x : fields)
        while (!x.empty() && (x.back() == '\n' || x.back() == '\r')) x.pop_back();
    try {
        out->udp_in = std::stoull(fields[0]);
        out->udp_out = std::stoull(fields[1]);
        out->local_in = std::stoull(fields[2]);
        out->local_out = std::stoull(fields[3]);
        out->received = uint32_t(std::stoul(fields[4]));
        out->asked = uint32_t(std::stoul(fields[5]));
        out->asked_pct = std::stod(fields[6]);
        out->sent = uint32_t(std::stoul(fields[7]));
        out->resent = uint32_t(std::stoul(fields[8]));
        out->resent_pct = std::stod(fields[9]);
    } catch (...) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the stack

bool refserver_proc::start(const temp_dir& dir, const std::vector<std::string>& args, const std::string& listen_addr,
                           uint16_t udp_port, bool control) {
    // Port 0 lets the refserver choose its listening port, which is then read from its LISTEN
    // line.
    std::vector<std::string> argv = {bin_path("refserver"), "--listen", listen_addr + ":" + std::to_string(udp_port)};
    if (control) {
        argv.push_back("--control");
        // Port 0 again; the control port it picks is read from the CONTROL line.
        argv.push_back("127.0.0.1:0");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Numbers the stderr files so that several refservers in one directory do not overwrite each
    // other's.
    static std::atomic<int> serial{0};
    const std::string err = dir.file("refserver-" + std::to_string(serial++) + ".err");
    // Stdout goes through the pipe so wait_line can see the announcement lines.
    if (!proc.start(argv, dir.path(), "", err)) return false;
    std::string line;
    if (proc.wait_line("LISTEN ", 10, &line) < 0) return false;
    // The number follows the 7-character prefix "LISTEN "; atoi stops at the first non-digit, so
    // text after the number is ignored.
    port = uint16_t(std::atoi(line.c_str() + 7));
    if (control) {
        if (proc.wait_line("CONTROL ", 10, &line) < 0) return false;
        control_port = uint16_t(std::atoi(line.c_str() + 8));
    }
    return port != 0;
}

// One request per connection: a line is sent, and the reply is everything up to the moment the
// refserver closes the connection, within 5 seconds.
bool refserver_proc::control(const std::string& line, std::string* reply) {
    int fd = tcp_connect("127.0.0.1", control_port);
    if (fd < 0) return false;
    reply->clear();
    const bool ok = send_str(fd, line + "\n") && recv_to_eof(fd, reply, 5);
    close_fd(fd);
    return ok;
}

bool refserver_proc::stats(std::string* line) {
    // rfind at position 0 is a prefix test: the reply must begin with "STATS ".
    return control("STATS", line) && line->rfind("STATS ", 0) == 0;
}

// Reads the hexadecimal session number after " session " in a login line; returns 0 when that text
// is absent.
uint32_t refserver_proc::session_of(const std::string& login_line) {
    const size_t at = login_line.find(" session ");
    if (at == std::string::npos) return 0;
    return uint32_t(std::strtoul(login_line.c_str() + at + 9, nullptr, 16));
}

// Builds the engine's config: a server section with the console port, a log file relative to the
// engine's working directory and any extra server lines, then one remote section and one local
// section per entry. The extra strings are inserted exactly as given, so each must end its own
// lines with newlines.
std::string conf_text(uint16_t console_port, const std::vector<remote_conf>& remotes,
                      const std::vector<local_conf>& locals, const std::string& server_extra) {
    std::ostringstream c;
    // Port 0 for the engine's own listener.
    c << "[server]\n"
      << "port=127.0.0.1:0\n"
      << "control_socket=" << console_port << "\n"
      << "log=quorin.log\n"
      << "debug=1\n"
      << server_extra;
    for (const remote_conf& r : remotes) {
        c << "[remote]\n"
          << "name=" << r.name << "\n"
          << "server=" << r.server << ":" << r.port << "\n"
          << "login=" << r.login << "\n"
          << "passwd=" << r.passwd << "\n"
          << "speed_in=" << r.speed_in << "\n"
          << "speed_out=" << r.speed_out << "\n"
          << r.extra;
    }
    for (const local_conf& l : locals) {
        c << "[local]\n"
          << "remote=" << l.remote << "\n"
          << l.mode_line << "\n"
          << "port=" << l.listen_addr << ":" << l.port << "\n"
          << l.extra;
    }
    return c.str();
}

// Writes the config, places the engine binary in the directory, runs it there with its output
// going to files, and waits up to 15 s for the console to answer. Returns false if the engine
// exits before that.
bool engine_proc::start(temp_dir& d, const std::string& conf, uint16_t console_at) {
    dir = &d;
    console_port = console_at;
    d.write("quorin.conf", conf);
    // The engine loads the libraries that sit next to it: a copy of its own
    // in the directory keeps these runs headless.
    const std::string engine = d.file("quorin");
    std::error_code ec;
    // A hard link is tried first and a copy only if linking fails, for example across file
    // systems; later starts in the same directory reuse the file already there.
    if (!std::filesystem::exists(engine, ec)) {
        std::filesystem::create_hard_link(bin_path("quorin"), engine, ec);
        if (ec) std::filesystem::copy_file(bin_path("quorin"), engine, ec);
        if (ec) return false;
    }
    if (!proc.start({engine}, d.path(), d.file("stdout.txt"), d.file("stderr.txt"))) return false;
    console c;
    // An early exit ends the wait at once, and the final running() check turns it into a failure.
    // Each console attempt is limited to 0.5 s.
    const bool up = wait_until(
        [&] {
            if (!proc.running()) return true;
            return c.open(console_port, 0.5);
        },
        15, 0.05);
    return up && proc.running();
}

// The whole log is read again on every call; returns an empty string before start.
std::string engine_proc::log() const { return dir ? dir->read("quorin.log") : ""; }

size_t engine_proc::log_count(const std::string& needle) const {
    const std::string text = log();
    size_t n = 0;
    // Matches do not overlap, because the search resumes after each one: "aa" is counted once in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}

// Polls the log every 50 ms until needle has appeared count times in total, counting appearances
// from before the call.
bool engine_proc::wait_log(const std::string& needle, double timeout_s, size_t count) const {
    return wait_until([&] { return log_count(needle) >= count; }, timeout_s, 0.05);
}

// Opens a new console connection for each command. A failure gives the text "<no reply>" instead
// of an error, so the result can be logged as it is.
std::string engine_proc::console_command(const std::string& text, double timeout_s) {
    console c;
    std::string reply;
    if (!c.open(console_port, timeout_s) || !c.command(text, &reply, timeout_s)) return "<no reply>";
    return reply;
}

bool stack::start_refserver(const std::vector<std::string>& args, bool control) {
    // The credentials come first so the refserver accepts the remote's login; the port it picks is
    // then copied into remote so the engine's config points at it.
    std::vector<std::string> all = {"--user", remote.login + ":" + remote.passwd};
    all.insert(all.end(), args.begin(), args.end());
    if (!rs.start(dir, all, "127.0.0.1", 0, control)) return false;
    remote.port = rs.port;
    return true;
}

// Gathers state from both programs and keeps the directory. The refserver is sent SIGUSR1 and gets
// up to 2 s to print a DIAG line, plus 200 ms more; the engine's console output is saved as well.
// The refserver's captured lines are written after that, so they include its diagnostic output.
void stack::keep_for_diagnosis() {
    if (rs.proc.running()) {
        rs.proc.signal(SIGUSR1);
        rs.proc.wait_line("DIAG", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (engine.proc.running()) {
        std::string text = engine.console_command("show stat\n", 2);
        text += engine.console_command("show sessions\n", 2);
        dir.write("console.out", text);
    }
    std::string text;
    for (const std::string& l : rs.proc.lines()) text += l + "\n";
    dir.write("refserver.out", text);
    dir.keep();
    int engine_status = -1, rs_status = -1;
    // Zero-timeout waits only check and reap, telling whether each program is still alive; a
    // status stays -1 for a program still running.
    const bool engine_alive = !engine.proc.wait_exit(0, &engine_status);
    const bool rs_alive = !rs.proc.wait_exit(0, &rs_status);
    std::fprintf(stderr, "kept for diagnosis: %s (engine %s %d, refserver %s %d)\n", dir.path().c_str(),
                 engine_alive ? "running" : "ended", engine_status, rs_alive ? "running" : "ended", rs_status);
}

bool stack::start_engine(const std::vector<local_conf>& wanted, const std::string& server_extra,
                         const std::vector<remote_conf>& more_remotes) {
    // Up to four tries with fresh ports, because a port that free_tcp_port found free can be taken
    // before the engine binds it. The engine is killed before each try so that a failed one does
    // not keep running.
    for (int attempt = 0; attempt < 4; attempt++) {
        // Restored from wanted on each try, so only locals that asked for port 0 get fresh ports.
        locals = wanted;
        for (local_conf& l : locals)
            if (l.port == 0) l.port = free_tcp_port();
        // The console port is not part of wanted, so it changes on every try.
        const uint16_t console_port = free_tcp_port();
        std::vector<remote_conf> remotes = {remote};
        remotes.insert(remotes.end(), more_remotes.begin(), more_remotes.end());
        engine.proc.kill_hard();
        if (engine.start(dir, conf_text(console_port, remotes, locals, server_extra), console_port)) return true;
        // A port taken between choosing and binding: choose again.
    }
    return false;
}

}  // namespace e2e
