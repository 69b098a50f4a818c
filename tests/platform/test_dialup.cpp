// Dial-up over pppd, with a fake pppd and scratch peer and run directories.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialup.h"
#include "tests/engine/support/child.h"

namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own peers and run directories under the temp directory and
// points the library at the fake pppd. The library's earlier paths are kept and put back in
// TearDown.
class DialupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep each test's tree apart; remove_all clears one left by an
        // earlier run that had the same pid.
        root = fs::temp_directory_path() / ("quorin-dialup-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "peers");
        fs::create_directories(root / "run");
        // Taken before dialup_set_paths so that TearDown can give later tests the library's own
        // paths again.
        saved = dialup_get_paths();
        dialup_set_paths({(root / "peers").string(), (root / "run").string(), QUORIN_TEST_DATA "/fake_pppd"});
        // The fake pppd finds the directories the way the library does.
        setenv("QUORIN_PPP_PEERS", (root / "peers").c_str(), 1);
        setenv("QUORIN_PPP_RUNDIR", (root / "run").c_str(), 1);
    }
    void TearDown() override {
        // Nothing a test dialled stays up.
        std::vector<dialup_connection> links;
        // The links are found through their pid files under run, so they are killed with SIGKILL
        // before remove_all takes that directory away.
        dialup_connections(&links);
        for (const dialup_connection& c : links) kill(c.pid, SIGKILL);
        dialup_set_paths(saved);
        unsetenv("QUORIN_PPP_PEERS");
        unsetenv("QUORIN_PPP_RUNDIR");
        fs::remove_all(root);
    }
    // Writes an empty peer file by default; the tests put words such as "fail 8" or "delay 30" in
    // it to choose how the fake pppd behaves.
    void peer(const std::string& name, const std::string& text = "") { std::ofstream(root / "peers" / name) << text; }

    // Dials and waits for the outcome: 1 up, -1 failed.
    int dial(const std::string& entry, int* error) {
        dialup_call call;
        const int err = dialup_dial_start(entry, &call);
        if (err != 0) {
            *error = err;
            return -1;
        }
        // Polls every 10 ms, 3000 rounds, so about 30 s; state 0 means still dialling, and a dial
        // that never settles returns 0, which fails any test expecting 1 or -1.
        for (int i = 0; i < 3000; ++i) {
            const int state = dialup_dial_poll(&call, error);
            if (state != 0) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // Reads the first number in a file of the run directory; pid stays -1 when the file is missing
    // or starts with no number.
    long pid_in(const std::string& file) {
        long pid = -1;
        std::ifstream(root / "run" / file) >> pid;
        return pid;
    }
    // Counts the lines of ppp-<link>.terms, which the tests read as the number of SIGTERMs the
    // link got.
    int terms(const std::string& link) {
        std::ifstream f(root / "run" / ("ppp-" + link + ".terms"));
        int n = 0;
        for (std::string line; std::getline(f, line);) ++n;
        return n;
    }

    fs::path root;
    dialup_paths saved;
};

TEST_F(DialupTest, EntriesAreThePeerFilesSorted) {
    peer("work");
    peer("home");
    peer(".hidden");
    fs::create_directories(root / "peers" / "subdir");
    // Hidden files and subdirectories are skipped, and the names come back sorted: "home" before
    // "work" though it was written later.
    EXPECT_EQ(dialup_entries(), (std::vector<std::string>{"home", "work"}));
    // A missing peers directory gives an empty list, not an error.
    dialup_set_paths({(root / "missing").string(), (root / "run").string(), "/nonexistent"});
    EXPECT_TRUE(dialup_entries().empty());
}

TEST_F(DialupTest, DialledLinkIsAConnectionUntilHungUp) {
    peer("isp");
    int error = -1;
    ASSERT_EQ(dial("isp", &error), 1);
    EXPECT_EQ(error, 0);
    std::vector<dialup_connection> links;
    ASSERT_EQ(dialup_connections(&links), 0);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].entry, "isp");
    EXPECT_EQ(dialup_hang_up(links[0]), 0);
    ASSERT_EQ(dialup_connections(&links), 0);
    EXPECT_TRUE(links.empty());
    EXPECT_EQ(terms("isp"), 1);
}

// One SIGTERM, and a link that does not end on it is killed with its group
// a few seconds later: nothing of it is left.
TEST_F(DialupTest, HangUpKillsALinkDeafToSigterm) {
    peer("isp", "stubborn\n");
    int error = -1;
    ASSERT_EQ(dial("isp", &error), 1);
    std::vector<dialup_connection> links;
    ASSERT_EQ(dialup_connections(&links), 0);
    ASSERT_EQ(links.size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialup_hang_up(links[0]), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The link ignores SIGTERM, so the hang-up must wait at least pppd_term_wait_ms before it
    // kills, and end within 3 s after that.
    EXPECT_GE(took, std::chrono::milliseconds(pppd_term_wait_ms)) << "SIGTERM alone ended it";
    EXPECT_LT(took, std::chrono::milliseconds(pppd_term_wait_ms + 3000));
    EXPECT_EQ(terms("isp"), 1) << "SIGTERM once, then nothing softer";
    EXPECT_TRUE(test_support::wait_ended(links[0].pid, true)) << "a process of its group is left";
    ASSERT_EQ(dialup_connections(&links), 0);
    EXPECT_TRUE(links.empty());
}

TEST_F(DialupTest, FailedDialReportsPppdsExitStatus) {
    struct failure_case {
        const char* peer_text;
        int error;
    } cases[] = {{"fail 8\n", 8}, {"fail 19\n", 19}, {"linger\nfail 8\n", 8}};
    for (const failure_case& c : cases) {
        peer("bad", c.peer_text);
        int error = 0;
        EXPECT_EQ(dial("bad", &error), -1) << c.peer_text;
        EXPECT_EQ(error, c.error) << c.peer_text;
    }
    // What the failed pppd left behind in its group went with it.
    const long lingering = pid_in("ppp-bad.linger");
    // The pid the lingering process wrote must belong to an ended process, since the failed pppd's
    // group went with it.
    ASSERT_GT(lingering, 0);
    EXPECT_TRUE(test_support::wait_ended(pid_t(lingering)));
    int error = 0;
    EXPECT_EQ(dial("no-such-peer", &error), -1);
    EXPECT_EQ(error, 2) << "pppd's option error";
}

TEST_F(DialupTest, MissingPppdFailsToStart) {
    dialup_set_paths({(root / "peers").string(), (root / "run").string(), (root / "no-pppd").string()});
    dialup_call call;
    // With no pppd program there the start fails with ENOENT and call.pid stays -1.
    EXPECT_EQ(dialup_dial_start("isp", &call), ENOENT);
    EXPECT_EQ(call.pid, -1);
}

// A cancelled dialling reports no error of its own: only a pppd that had
// already failed by itself keeps its status.
TEST_F(DialupTest, CancelStopsADialling) {
    struct cancel_case {
        const char* peer_text;
        bool ended_before;
        int error;
    } const cases[] = {{"delay 30\n", false, 0}, {"fail 8\n", true, 8}};
    for (const cancel_case& c : cases) {
        SCOPED_TRACE(c.peer_text);
        peer("slow", c.peer_text);
        dialup_call call;
        ASSERT_EQ(dialup_dial_start("slow", &call), 0);
        const pid_t pid = call.pid;
        // Ended or not, pppd is not reaped here.
        siginfo_t info{};
        // WNOWAIT leaves pppd unreaped for dialup_dial_cancel; in the "fail 8" case the call
        // blocks until pppd has exited, and with WNOHANG it only looks.
        ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | (c.ended_before ? 0 : WNOHANG)), 0);
        int error = -1;
        dialup_dial_cancel(&call, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(call.pid, -1);
        // A -1 here shows the cancel reaped pppd itself.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
        std::vector<dialup_connection> links;
        dialup_connections(&links);
        EXPECT_TRUE(links.empty());
    }
}

// A pppd deaf to SIGTERM is killed after the wait, with what it started,
// and reaped: the cancel ends within a few seconds and leaves no zombie.
TEST_F(DialupTest, CancelKillsADiallingDeafToSigterm) {
    peer("deaf", "deaf\ndelay 60\n");
    dialup_call call;
    ASSERT_EQ(dialup_dial_start("deaf", &call), 0);
    const pid_t pid = call.pid;
    // Deaf by now, in its delay: the sleep is its child.
    pid_t child = 0;
    std::string comm;
    // Reads pppd's children in /proc until its child is sleep, for about 30 s at most, so the
    // cancel comes only once the fake pppd is in its delay and deaf.
    for (int i = 0; i < 3000 && comm != "sleep"; ++i) {
        child = 0;
        comm.clear();
        std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children") >> child;
        if (child > 0) std::ifstream("/proc/" + std::to_string(child) + "/comm") >> comm;
        if (comm != "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(comm, "sleep");
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    dialup_dial_cancel(&call, &error);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(pppd_term_wait_ms)) << "SIGTERM alone ended it";
    EXPECT_LT(took, std::chrono::milliseconds(pppd_term_wait_ms + 2000));
    EXPECT_EQ(error, 0) << "the cancel is no error of pppd's";
    EXPECT_EQ(call.pid, -1);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
    // ECHILD shows the pid is no longer a child of this process at all, not just still running.
    EXPECT_EQ(errno, ECHILD);
    // What it started went with it.
    EXPECT_TRUE(test_support::wait_ended(child));
}

TEST_F(DialupTest, StalePidFileIsNoConnection) {
    // A child forked and already reaped leaves a pid that is not running, for a stale pid file.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    std::ofstream(root / "run" / "ppp-old.pid") << child << "\nppp0\n";
    // A pid file not named ppp-*.pid is no connection, even for this live process.
    std::ofstream(root / "run" / "unrelated.pid") << getpid() << "\n";
    std::vector<dialup_connection> links;
    ASSERT_EQ(dialup_connections(&links), 0);
    EXPECT_TRUE(links.empty());
    // A missing run directory is an error, unlike a missing peers directory.
    dialup_set_paths({(root / "peers").string(), (root / "no-run").string(), "/nonexistent"});
    EXPECT_NE(dialup_connections(&links), 0);
}

}  // namespace
