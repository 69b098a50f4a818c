// The settings class's lock beside each ini file the interface writes: made
// something that is not a file, or held by a live process, the interface,
// run by the stand-in engine or the engine's own main routine under a
// private X display, says why in a box instead of waiting on it for good,
// writes nothing, and ends on SIGTERM (at once, also while it waits), or by
// itself on the tray's Quit. Two interfaces in one folder both write, once.
#include <gtest/gtest.h>

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/support/ui_testing.h"
#include "tests/ui/support/xsession.h"

namespace {

const std::string host_path = QUORIN_BIN_DIR "/ui_host";
constexpr double run_timeout_s = 30;
constexpr double end_timeout_s = 30;
// A stop signal ends the process within this, whatever it waits for.
constexpr double stop_timeout_s = 2;

const std::string conf =
    "[server]\ntraffic=60\nport=2080\nlog=client.log\ndatatimeout=300\ncontrol_socket=127.0.0.1:30000\n"
    "[remote]\nname=quorin\nserver=192.0.2.1:25555\nlogin=alice\npasswd=frompass\nmtu=500\nmru=1400\n"
    "speed_in=500000\nspeed_out=2000\n";

// The interface under a private X display with a tray, in a folder of its
// own.
class UiSettingsLocks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(host_path.c_str(), X_OK), 0) << host_path << " was not built";
        std::string why;
        ASSERT_TRUE(x.start(true, &why)) << why;
    }
    ui_testing::x_session x;
    e2e::temp_dir dir;
};

TEST_F(UiSettingsLocks, ALockThatIsNotAFileIsABoxNotAFreeze) {
    // What stands in the lock's place, and the name the box then gives.
    struct lock_kind {
        const char* name;
        const char* bad;  // behind the ini file's name
        bool (*make)(const std::string& lock);
    } const kinds[] = {
        {"directory", ".lock", [](const std::string& lock) { return mkdir(lock.c_str(), 0700) == 0; }},
        {"FIFO", ".lock", [](const std::string& lock) { return mkfifo(lock.c_str(), 0600) == 0; }},
        {"link to /dev/zero", ".lock", [](const std::string& lock) { return symlink("/dev/zero", lock.c_str()) == 0; }},
        // A lock of another host's, an hour old, is stale, and cleared
        // under a second lock of its own.
        {"stale lock, FIFO to clear it", ".lock.rmlock",
         [](const std::string& lock) {
             FILE* f = std::fopen(lock.c_str(), "w");
             if (!f) return false;
             std::fprintf(f, "1\nquorin\nanother.host.invalid\n");
             std::fclose(f);
             const timeval hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
             return utimes(lock.c_str(), hour_ago) == 0 && mkfifo((lock + ".rmlock").c_str(), 0600) == 0;
         }},
    };
    for (const char* file : {"Subscriptions.ini", "Interface.ini"}) {
        const bool subscriptions = file == std::string("Subscriptions.ini");
        for (const lock_kind& k : kinds) {
            SCOPED_TRACE(std::string(file) + ", " + k.name);
            std::filesystem::remove_all(dir.path());
            std::filesystem::create_directory(dir.path());
            dir.write("quorin.conf", conf);
            dir.write("Subscriptions.ini", "[alice]\nQuorin\\passwd=stored\n");
            dir.write("Interface.ini", "[General]\nPAGE_INDEX=1\n");
            const std::string earlier = dir.read(file);
            ASSERT_TRUE(k.make(dir.file(std::string(file) + ".lock")));
            // A fast start writes Subscriptions.ini; the tray's Quit writes
            // Interface.ini.
            std::vector<std::string> argv = {"/usr/bin/env", "QT_QPA_PLATFORM=xcb", x.display_env(), host_path, "0"};
            if (!subscriptions)
                for (const char* step : {"wait-start", "startstat", "tray", "tray-quit"}) argv.push_back(step);
            argv.push_back("box Error|OK");
            e2e::process host;
            ASSERT_TRUE(host.start(argv, dir.path(), "", dir.file("host.err")));
            std::string box;
            if (host.wait_line("box text", run_timeout_s, &box) >= 0) {
                EXPECT_GE(host.wait_line("ok box", run_timeout_s), 0);
            }
            EXPECT_EQ(box, "box text The settings could not be written to " + std::string(file) + ": its lock file " +
                               file + k.bad + " is not a regular file");
            if (subscriptions) host.signal(SIGTERM);
            if (!host.wait_exit(end_timeout_s)) {
                ADD_FAILURE() << "the interface did not end\n" << dir.read("host.err");
                host.kill_hard();
            }
            EXPECT_EQ(host.count_lines("engine started"), subscriptions ? 0u : 1u);
            EXPECT_EQ(dir.read(file), earlier);
        }
    }
}

// A lock of the settings class as a live process holds it: this program's
// id, name and host, which the settings class checks (it takes a lock whose
// process is gone or runs another program).
void hold_lock(const e2e::temp_dir& dir, const std::string& file) {
    char self[PATH_MAX] = {};
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    dir.write(file + ".lock", std::to_string(getpid()) + "\n" + std::filesystem::path(self).filename().string() +
                                  "\n" + host + "\n");
}

// Waits until the file was read and closed `reads` times since the watch:
// a writer reads a lock it finds taken, to learn whether its holder lives.
bool wait_reads(int watch, int reads, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    alignas(inotify_event) char buf[4096];
    while (reads > 0 && std::chrono::steady_clock::now() < end) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            reads -= (e->mask & IN_CLOSE_NOWRITE) != 0;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return reads <= 0;
}

// Ends the host with SIGTERM; false when it took longer than a stop may.
bool stopped_at_once(e2e::process& host) {
    host.signal(SIGTERM);
    if (host.wait_exit(stop_timeout_s)) return true;
    host.kill_hard();
    return false;
}

// A write of Subscriptions.ini on a fast start, its lock held by a live
// process: refused with the box once a bounded wait runs out, the file as
// it was; or, with a stop signal during that wait, ended at once. Both for
// the interface under a host of its own (its SIGTERM is the interface's)
// and under the engine's main routine (whose stop reaches it as UIQuit).
TEST_F(UiSettingsLocks, ALockHeldByALiveProcessIsWaitedForABoundedTime) {
    std::filesystem::create_symlink(QUORIN_BIN_DIR "/libquorin_ui.so", dir.file("libquorin_ui.so"));
    const std::string subscriptions = "[alice]\nQuorin\\passwd=stored\n";
    for (const char* host : {"0", "engine"}) {
        for (const bool stop : {false, true}) {
            SCOPED_TRACE(std::string(host) + (stop ? ", SIGTERM while the write waits" : ", the wait runs out"));
            dir.write("quorin.conf", conf);
            dir.write("Subscriptions.ini", subscriptions);
            hold_lock(dir, "Subscriptions.ini");
            const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, dir.file("Subscriptions.ini.lock").c_str(), IN_CLOSE_NOWRITE), 0);
            std::vector<std::string> argv = {"/usr/bin/env", "QT_QPA_PLATFORM=xcb", x.display_env(), host_path, host};
            if (!stop) argv.push_back("box Error|OK");
            e2e::process p;
            ASSERT_TRUE(p.start(argv, dir.path(), "", dir.file("host.err")));
            if (stop) {
                // Read at start, then at each try of the wait.
                EXPECT_TRUE(wait_reads(watch, 3, run_timeout_s)) << "the interface never waited for the lock";
            } else {
                std::string box;
                EXPECT_GE(p.wait_line("box text", run_timeout_s, &box), 0);
                EXPECT_EQ(box, "box text The settings could not be written to Subscriptions.ini: its lock file "
                               "Subscriptions.ini.lock is held by another process");
            }
            close(watch);
            EXPECT_TRUE(stopped_at_once(p)) << "SIGTERM did not end the interface at once\n" << dir.read("host.err");
            EXPECT_EQ(p.count_lines("engine started"), 0u);
            EXPECT_EQ(dir.read("Subscriptions.ini"), subscriptions);
            std::remove(dir.file("Subscriptions.ini.lock").c_str());
        }
    }
}

// Two interfaces started at once in one folder, each on a fast start: both
// write their files, neither waits long nor shows a box, and then both
// rest: the file keeps its inode and time and neither takes CPU. SIGTERM
// ends each at once.
TEST_F(UiSettingsLocks, TwoInterfacesInOneFolderEachWriteOnceAndRest) {
    dir.write("quorin.conf", conf);
    dir.write("Subscriptions.ini", "[alice]\nQuorin\\passwd=stored\n");
    const std::vector<std::string> argv = {"/usr/bin/env", "QT_QPA_PLATFORM=xcb", x.display_env(), host_path, "0",
                                           "wait-start"};
    e2e::process hosts[2];
    for (e2e::process& h : hosts) ASSERT_TRUE(h.start(argv, dir.path(), "", dir.file("host.err")));
    for (e2e::process& h : hosts) ASSERT_GE(h.wait_line("ok wait-start", run_timeout_s), 0) << dir.read("host.err");
    const std::string written = ui_testing::file_stamp(dir.file("Subscriptions.ini"));
    const double cpu[2] = {ui_testing::cpu_time_s(hosts[0].pid()), ui_testing::cpu_time_s(hosts[1].pid())};
    std::this_thread::sleep_for(std::chrono::duration<double>(ui_testing::rest_s));
    EXPECT_EQ(ui_testing::file_stamp(dir.file("Subscriptions.ini")), written) << "written again";
    for (int i = 0; i < 2; i++) {
        EXPECT_LT(ui_testing::cpu_time_s(hosts[i].pid()) - cpu[i], ui_testing::rest_cpu_max_s) << "host " << i;
        EXPECT_EQ(hosts[i].count_lines("box"), 0u);
    }
    for (e2e::process& h : hosts) EXPECT_TRUE(stopped_at_once(h)) << dir.read("host.err");
}

}  // namespace
