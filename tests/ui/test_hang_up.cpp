// Hanging up the dial-up link on the quit road, with the fake pppd and the
// sleeps recorded instead of slept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dialup.h"
#include "platform/sleep.h"
#include "tests/engine/support/child.h"
#include "ui/core/hang_up.h"

namespace {

// Every duration passed to the sleep hook, in call order. It is cleared in SetUp and before each
// case, so a case can compare the first sleeps that hang_up_dialup asks for.
std::vector<uint32_t> slept;
// Installed through sleep_set_impl in SetUp. Each call sleeps a tenth of the asked time: 100 ms
// asked gives usleep(100 * 100), which is 10 ms.
void record_sleep(uint32_t ms) {
    slept.push_back(ms);
    // The links still need real time to see their signal.
    usleep(ms * 100);
}

class UiHangUp : public ::testing::Test {
protected:
    // The test folders are given twice: to the dialup layer through dialup_set_paths, and in the
    // QUORIN_PPP_* variables that child processes inherit.
    void SetUp() override {
        mkdir(dir.file("peers").c_str(), 0700);
        mkdir(dir.file("run").c_str(), 0700);
        dialup_set_paths({dir.file("peers"), dir.file("run"), QUORIN_FAKE_PPPD});
        setenv("QUORIN_PPP_PEERS", dir.file("peers").c_str(), 1);
        setenv("QUORIN_PPP_RUNDIR", dir.file("run").c_str(), 1);
        slept.clear();
        sleep_set_impl(record_sleep);
    }
    // The links are listed while the test paths are still set, before the defaults come back. Each
    // one is killed so that none outlives the test.
    void TearDown() override {
        sleep_set_impl(nullptr);
        std::vector<dialup_connection> links;
        dialup_connections(&links);
        for (const dialup_connection& c : links) kill(c.pid, SIGKILL);
        dialup_set_paths(dialup_default_paths());
        unsetenv("QUORIN_PPP_PEERS");
        unsetenv("QUORIN_PPP_RUNDIR");
    }
    // peer_text becomes the peer file's contents. Polling runs at most 3000 times with 10 ms
    // pauses, which is about 30 s. State 0 means still dialling, 1 means up, and any other state
    // fails and prints the error.
    void link_up(const std::string& name, const std::string& peer_text = "") {
        dir.write("peers/" + name, peer_text);
        dialup_call call;
        ASSERT_EQ(dialup_dial_start(name, &call), 0);
        int error = -1, state = 0;
        for (int i = 0; i < 3000 && state == 0; ++i) {
            state = dialup_dial_poll(&call, &error);
            if (state == 0) usleep(10000);
        }
        ASSERT_EQ(state, 1) << "error " << error;
    }
    // Counts the lines of run/ppp-<name>.terms, one per SIGTERM the link got. A missing file gives
    // 0.
    int terms(const std::string& name) {
        std::ifstream f(dir.file("run/ppp-" + name + ".terms"));
        int n = 0;
        std::string line;
        while (std::getline(f, line)) ++n;
        return n;
    }
    // A missing pid file leaves -1.
    long pid(const std::string& name) {
        long n = -1;
        std::ifstream(dir.file("run/ppp-" + name + ".pid")) >> n;
        return n;
    }
    // True when any listed connection has this entry name.
    bool up(const std::string& name) {
        std::vector<dialup_connection> links;
        dialup_connections(&links);
        for (const dialup_connection& c : links)
            if (c.entry == name) return true;
        return false;
    }

    test_support::temp_dir dir;
};

// The cases run in order against the same two links, and only the last one hangs up isp. An empty
// first_sleeps checks nothing. With hangup set, the first sleep is 100 even for an empty or
// unknown name.
TEST_F(UiHangUp, OnlyTheNamedLinkAndOnlyWhenAsked) {
    link_up("isp");
    link_up("other");
    struct case_t {
        DialKeys keys;
        bool isp_up;
        std::vector<uint32_t> first_sleeps;
    } cases[] = {
        {{"isp", false}, true, {}},
        {{"", true}, true, {100}},
        {{"nobody", true}, true, {100}},
        {{"isp", true}, false, {100}},
    };
    for (const case_t& c : cases) {
        slept.clear();
        EXPECT_TRUE(hang_up_dialup(c.keys).isEmpty());
        EXPECT_EQ(up("isp"), c.isp_up) << c.keys.connection.toStdString() << " " << c.keys.hangup;
        EXPECT_TRUE(up("other"));
        ASSERT_GE(slept.size(), c.first_sleeps.size());
        EXPECT_EQ(std::vector<uint32_t>(slept.begin(), slept.begin() + long(c.first_sleeps.size())), c.first_sleeps);
    }
    // Over all four cases only the last sent isp a SIGTERM, and other never got one.
    EXPECT_EQ(terms("isp"), 1);
    EXPECT_EQ(terms("other"), 0);
}

// A link kept up by a child outside pppd's group is named in a warning,
// whether pppd ended on SIGTERM or was killed with its group.
TEST_F(UiHangUp, LinkThatOutlivesTheHangUpIsNamed) {
    // The peer text changes how the fake link behaves. The terms and pid files are removed between
    // passes so that each pass counts from zero.
    for (const char* peer_text : {"escape\n", "stubborn\nescape\n"}) {
        SCOPED_TRACE(peer_text);
        link_up("isp", peer_text);
        // The pid is taken before the hang-up, because the pid file is read again afterwards.
        const long link = pid("isp");
        const QStringList warnings = hang_up_dialup({"isp", true});
        EXPECT_EQ(terms("isp"), 1) << "SIGTERM once, then nothing softer";
        // The recorded process has ended, yet up() still finds the link, so the warning has to
        // name it.
        EXPECT_TRUE(test_support::wait_ended(pid_t(link), true)) << "a process of its group is left";
        ASSERT_TRUE(up("isp"));
        // The expected text is built from the pid the file holds after the hang-up, and the joined
        // warnings must equal it exactly.
        const QString named = link_left_up_warning("isp", pid_t(pid("isp")));
        EXPECT_EQ(warnings.join("\n").toStdString(), named.toStdString());
        EXPECT_TRUE(named.startsWith("The dial-up connection isp is still up")) << named.toStdString();
        // Called by hand between passes: this kills the link left up, restores the sleep hook and
        // paths, and clears slept.
        TearDown();
        std::remove(dir.file("run/ppp-isp.terms").c_str());
        std::remove(dir.file("run/ppp-isp.pid").c_str());
        SetUp();
    }
}

}  // namespace
