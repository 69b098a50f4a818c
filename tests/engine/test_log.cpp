// Logging, fatal errors and the allocation wrappers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/config.h"
#include "engine/globals.h"
#include "engine/log.h"
#include "engine/loop.h"
#include "engine/session.h"
#include "protocol/hooks.h"
#include "tests/engine/support/child.h"
#include "tests/engine/support/engine_testing.h"

#if defined(__SANITIZE_ADDRESS__)
// The exhaustion tests ask for impossible blocks; they must fail, not abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using namespace test_support;

namespace {

// Computed once in the test process; expectations that use it only check lines this process
// writes, while lines from run_child children are matched from their closing "]" on.
const std::string pid_text = std::to_string(getpid());

class LogTest : public ::testing::Test {
protected:
    // Each test starts from reset globals and logs into a fresh anonymous temporary file, which
    // file_text reads back from the start.
    void SetUp() override {
        globals_reset();
        file = std::tmpfile();
        runtime.log_file = file;
    }
    // The log file is detached before it is closed, so nothing later writes to a closed stream,
    // and the port is zeroed so a datagram copy set up by one test never reaches the next.
    void TearDown() override {
        runtime.log_file = nullptr;
        std::fclose(file);
        runtime.udpdstlog_port = 0;
    }
    std::string file_text() { return engine_testing::read_all(file); }
    FILE* file = nullptr;
};

// One row of the level table: runtime.debug, the level given to log_msg, and whether the line must
// appear.
struct level_case {
    int debug;
    int level;
    bool written;
};

class LogLevelTest : public LogTest, public ::testing::WithParamInterface<level_case> {};

// The table's rule is that a line is written only when its level is 0 or 1 and not above debug; a
// negative debug drops even level 0, and level 2 stays out even with debug 1000.
TEST_P(LogLevelTest, WrittenOnlyForLevelsZeroAndOneUpToDebug) {
    runtime.debug = GetParam().debug;
    log_msg(GetParam().level, "line %d\n", 42);
    EXPECT_EQ(file_text().find("line 42\n") != std::string::npos, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(level_case{0, 0, true}, level_case{0, 1, false}, level_case{1, 1, true},
                                           level_case{1, 0, true}, level_case{1, 2, false},
                                           level_case{1000, 2, false}, level_case{1000, 1000, false},
                                           level_case{-1, 0, false}, level_case{-5, 1, false}));

// Each '9' in the pattern must be a digit and every other character must match exactly; after the
// stamp the file holds only "[pid]" and the message, without the "[default]" prefix the buffer and
// datagrams carry.
TEST_F(LogTest, FileLineIsTimeStampPidThenMessageWithoutPrefix) {
    log_msg(0, "hello %s %d\n", "world", 7);
    // "[dd/mm/yyyy hh:mm:ss]" with digits where the pattern has 9.
    const std::string stamp = "[99/99/9999 99:99:99]";
    std::string text = file_text();
    ASSERT_GT(text.size(), stamp.size());
    for (size_t i = 0; i < stamp.size(); ++i) {
        if (stamp[i] == '9')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
        else
            EXPECT_EQ(text[i], stamp[i]) << text;
    }
    EXPECT_EQ(text.substr(stamp.size()), "[" + pid_text + "]hello world 7\n");
}

// log_line keeps the last line with the qrid prefix but no time stamp; snprintf is bounded by the
// size of qrid.
TEST_F(LogTest, SharedBufferHoldsThePrefixedLine) {
    std::snprintf(runtime.qrid, sizeof runtime.qrid, "%s", "edge-7");
    log_msg(0, "x=%d\n", 3);
    EXPECT_EQ(std::string(log_line), "[edge-7][" + pid_text + "]x=3\n");
}

// A 5000-byte message overflows the buffer, so log_line holds log_buffer_bytes - 1 characters plus
// its terminator, and the "[default][pid]" prefix uses part of that room.
TEST_F(LogTest, OverlongMessageIsCutToTheBuffer) {
    std::string big(5000, 'x');
    log_msg(0, "%s", big.c_str());
    std::string prefix = "[default][" + pid_text + "]";
    EXPECT_EQ(std::strlen(log_line), size_t(log_buffer_bytes - 1));
    std::string text = file_text();
    // In "[stamp][1234]xx", the first "][" sits between stamp and pid; two past it is inside the
    // pid, and the next ']' closes it, so body is where the message starts.
    size_t body = text.find(']', text.find("][") + 2) + 1;  // behind the time stamp and pid
    EXPECT_EQ(text.size() - body, size_t(log_buffer_bytes - 1) - prefix.size());
}

// rx binds to an ephemeral loopback port, and local_address reports it; the port is stored still
// in network order, and with no log file only the datagrams carry the lines.
TEST_F(LogTest, DatagramCopyCarriesThePrefix) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loopback(0);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    at = local_address(rx);
    server_udp_fd = socket(AF_INET, SOCK_DGRAM, 0);
    runtime.udpdstlog_addr = at.sin_addr.s_addr;
    runtime.udpdstlog_port = at.sin_port;
    runtime.log_file = nullptr;

    // The level 1 line is dropped at debug 0, so the second recv must get "second".
    log_msg(0, "copy %d\n", 5);
    log_msg(1, "not written\n");
    log_msg(0, "second\n");

    char buf[2048];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "[default][" + pid_text + "]copy 5\n");
    n = recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "[default][" + pid_text + "]second\n");
    // server_udp_fd goes back to -1 and the log file is restored so TearDown closes it.
    close(server_udp_fd);
    server_udp_fd = -1;
    close(rx);
    runtime.log_file = file;
}

TEST_F(LogTest, ConfiguredCollectorGetsLinesWithoutALogFile) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loopback(0);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Converted to host order because the config text holds the port as decimal.
    int port = ntohs(local_address(rx).sin_port);
    temp_dir dir;
    dir.write("quorin.conf", "[server]\nport=127.0.0.1:0\nudpdstlog=127.0.0.1:" + std::to_string(port) + "\n");
    runtime.log_file = nullptr;
    std::string path = dir.file("quorin.conf");
    // config_file_name points into path's buffer, so it is set back to the default name before
    // path goes out of scope.
    config_file_name = path.c_str();
    poll_reset();
    read_config();
    EXPECT_EQ(runtime.log_file, nullptr);
    log_msg(0, "through the collector\n");
    char buf[2048];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "[default][" + pid_text + "]through the collector\n");
    // read_config leaves its sockets in fd_poll, so every entry is closed and the count cleared.
    for (int i = 0; i < fd_poll.count; ++i) close(fd_poll.entries[i].fd);
    fd_poll.count = 0;
    server_udp_fd = -1;
    close(rx);
    config_file_name = "quorin.conf";
    runtime.log_file = file;
}

TEST_F(LogTest, WireCoreLogsThroughTheEngine) {
    // After the hooks are installed, proto_log goes through the engine's logger and its level
    // filter, so at debug 0 the level 1 line stays out.
    log_install_protocol_hooks();
    proto_log(0, "from the core %d\n", 9);
    proto_log(1, "hidden\n");
    std::string text = file_text();
    EXPECT_NE(text.find("from the core 9\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// Repeats of a kind (its format) within a second are counted, and the
// count is written once the second is over; the wire core's lines are
// bounded the same way.
TEST_F(LogTest, RepeatsOfAKindAreWrittenOnceASecondAndCounted) {
    // With now at 10, only the first line of each format is written; the other four "kind" lines
    // and two "core" lines are counted, and the level 1 line is neither written nor counted.
    log_install_protocol_hooks();
    now = 10;
    for (int i = 0; i < 5; i++) log_bounded(0, "kind %d of %-3s 100%%\n", i, "a");
    for (int i = 0; i < 3; i++) proto_log(0, "core %u\n", unsigned(i));
    log_bounded(1, "above debug %d\n", 1);
    // 10.5 is still inside the second that began at 10, so no count is written yet.
    bounded_lines_flush(10.5);
    EXPECT_EQ(file_text().find("left out"), std::string::npos);
    now = 11;
    // Once the second is over, each format's count is written with its conversions shown as "*":
    // "%-3s" becomes "*" and "%%" stays "%".
    bounded_lines_flush(now);
    log_bounded(0, "kind %d of %-3s 100%%\n", 9, "a");
    const std::string text = file_text();
    const char* in_order[] = {"kind 0 of a   100%\n", "core 0\n", "kind * of * 100%: 4 similar lines left out\n",
                              "kind 9 of a   100%\n"};
    size_t at = 0;
    for (const char* line : in_order) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in\n" << text;
    }
    EXPECT_NE(text.find("core *: 2 similar lines left out\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("above debug"), std::string::npos);
    // Five lines: the two first lines, the two counts and "kind 9", which is written because a new
    // second began.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

// Printable ASCII passes unchanged; control bytes, backslash, 0x7f and bytes from 0x80 become
// lowercase \xNN.
TEST(LogEscaped, ControlBytesBackslashAndHighBytesAreWrittenAsHex) {
    EXPECT_EQ("name ok-1.~", log_escaped("name ok-1.~"));
    // The explicit length 13 keeps the embedded NUL in the input.
    EXPECT_EQ("a\\x1b[2Jb\\x0d\\x0a\\x00\\x5c\\x7f\\xc3\\xa9",
              log_escaped(std::string("a\x1b[2Jb\r\n\0\\\x7f\xc3\xa9", 13)));
}

// A log that is a FIFO whose pipe is full (nobody reads it) costs the lines,
// never a wait: they are counted, and once the pipe has room again one line
// says how many were left out, ahead of the next. A stuck write ends the
// child with SIGALRM.
TEST(LogNoWait, FullFifoLeavesLinesOutAndCountsThem) {
    temp_dir dir;
    const std::string fifo = dir.file("quorin.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    child_result r = run_child([&] {
        alarm(5);
        globals_reset();
        // Both opens include read access, so neither waits for a peer; other is nonblocking and
        // fills and drains the pipe from the test's side.
        FILE* log = std::fopen(fifo.c_str(), "a+");
        const int other = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (!log || other < 0) return;
        const std::string fill(512, 'x');
        // Writes of 512 bytes go on until the pipe refuses one, which leaves it full.
        while (write(other, fill.data(), fill.size()) > 0) {
        }
        runtime.log_file = log;
        // None of these three fits, so all three must be counted and none may block.
        for (int i = 0; i < 3; i++) log_msg(0, "left out %d\n", i);
        char buf[8192];
        while (read(other, buf, sizeof buf) > 0) {
        }
        log_msg(0, "after\n");
        // Draining first made room, so this read returns the count line followed by "after", which
        // is then printed for the parent.
        const ssize_t n = read(other, buf, sizeof buf);
        std::printf("%s", std::string(buf, size_t(std::max<ssize_t>(n, 0))).c_str());
    });
    ASSERT_TRUE(r.exited) << "a log write waited";
    // Two stamped lines: the count, then the line that found room.
    const std::string count = "]3 lines left out: the log could not take them at once\n";
    const size_t at = r.out.find(count);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + count.size(), 1), "[") << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "]after\n") << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// fatal_error prints the box line twice on stdout, a "Critical Error" line on stderr, and ends
// with status 1.
TEST(FatalError, BoxTwoStdoutLinesAndStatusOne) {
    child_result r = run_child([] { fatal_error(42, "boom"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "CRITICAL ERROR: boom LINE 42\nCRITICAL ERROR: boom LINE 42\n");
    EXPECT_NE(r.err.find("Critical Error: boom"), std::string::npos) << r.err;
}

TEST_F(LogTest, FatalErrorReachesTheLogWhateverTheDebugLevel) {
    // Each child writes into the inherited temporary file, once at debug 0 and once at debug 1.
    for (int debug : {0, 1}) {
        runtime.debug = debug;
        EXPECT_EQ(run_child([] { fatal_error(42, "boom"); }).code, 1);
    }
    const std::string text = file_text();
    size_t lines = 0;
    // Searching again from at + 1 counts every occurrence; exactly two means one line per call,
    // whatever the debug level.
    for (size_t at = text.find("]CRITICAL ERROR: boom LINE 42\n"); at != std::string::npos;
         at = text.find("]CRITICAL ERROR: boom LINE 42\n", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << "one line per fatal error\n" << text;
}

// Standard output and error are shared with whoever started the engine: a
// reader that stopped reading must not hold the fatal road (which still has
// the routes to give back), nor the banner or the box's line.
TEST(FatalError, FullStandardOutputAndErrorNeverHoldIt) {
    child_result r = run_child([] {
        int p[2];
        // Status 3 sets a failed pipe apart from the status 1 that fatal_error gives.
        if (pipe2(p, O_NONBLOCK) != 0) std::_Exit(3);
        char fill[4096] = {};
        // The pipe is filled while it is nonblocking and then made blocking, so any later write to
        // stdout or stderr would wait forever unless the engine avoids it; alarm turns such a wait
        // into a signal death.
        while (write(p[1], fill, sizeof fill) > 0) {
        }
        fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) & ~O_NONBLOCK);
        dup2(p[1], STDOUT_FILENO);
        dup2(p[1], STDERR_FILENO);
        alarm(5);
        crash_me();
        stdout_line("a line nobody reads\n");
        fatal_error(42, "boom");
    });
    EXPECT_TRUE(r.exited) << "ended by a signal: a write waited";
    EXPECT_EQ(r.code, 1);
}

TEST(FatalError, WireCoreFatalEndsTheProcess) {
    child_result r = run_child([] {
        log_install_protocol_hooks();
        // The protocol's fatal call ends the process the same way fatal_error does, with its line
        // number shown.
        proto_fatal(7, "core gave up");
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("CRITICAL ERROR: core gave up LINE 7\n"), std::string::npos);
}

TEST(CrashMe, ReturnsWithDebugZeroAndIsFatalAboveIt) {
    // At debug 0 crash_me prints "Crash me" and returns; at debug 1 it ends the process with
    // "Crash required" and nothing after it runs.
    child_result quiet = run_child([] {
        globals_reset();
        crash_me();
        std::printf("went on\n");
    });
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out, "Crash me\nwent on\n");

    child_result loud = run_child([] {
        globals_reset();
        runtime.debug = 1;
        crash_me();
        std::printf("went on\n");
    });
    EXPECT_EQ(loud.code, 1);
    EXPECT_NE(loud.out.find("CRITICAL ERROR: Crash required\n"), std::string::npos);
    EXPECT_EQ(loud.out.find("went on"), std::string::npos);
}

TEST(Memory, MymallocZeroFillsOnRequest) {
    // The second argument 1 asks for zeroed memory; the block is then grown to 8192 bytes and its
    // last byte written.
    auto* p = static_cast<uint8_t*>(mymalloc(4096, 1));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    p = static_cast<uint8_t*>(myrealloc(p, 8192));
    p[8191] = 1;
    mem_free(p);
    // A zero-byte zeroed request must give something mem_free accepts.
    mem_free(mymalloc(0, 1));
}

// name labels a failing case, call makes the allocation, and message is the text expected after
// "CRITICAL ERROR: ".
struct exhaustion_case {
    const char* name;
    void (*call)(size_t);
    const char* message;
};

// volatile keeps the compiler from folding the size into the calls; half of SIZE_MAX cannot be
// granted, and under ASan the option at the top makes the request fail instead of aborting.
volatile size_t impossible_bytes = SIZE_MAX / 2;

TEST(Memory, ExhaustionIsFatal) {
    const exhaustion_case cases[] = {
        {"mymalloc", [](size_t n) { mymalloc(n, 0); }, "virtual memory exhausted\n"},
        {"xmalloc", [](size_t n) { xmalloc(n); }, "virtual memory exhausted in xmalloc\n"},
        {"myrealloc", [](size_t n) { myrealloc(mymalloc(16, 0), n); }, "virtual memory exhausted\n"},
    };
    for (const exhaustion_case& c : cases) {
        // Each case runs in its own child because the fatal path ends the process; "survived"
        // would only appear if an allocation returned.
        child_result r = run_child([&c] {
            c.call(impossible_bytes);
            std::printf("survived\n");
        });
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_NE(r.out.find(std::string("CRITICAL ERROR: ") + c.message), std::string::npos) << c.name << r.out;
        EXPECT_EQ(r.out.find("survived"), std::string::npos) << c.name;
    }
}

}  // namespace
