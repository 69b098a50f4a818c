// The settings class's lock beside each ini file the interface writes,
// made something that is not a file: the interface, run by the stand-in
// engine under a private X display, says why in a box instead of waiting on
// it, writes nothing and ends on SIGTERM, or by itself on the tray's Quit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/ui/support/xsession.h"

namespace {

const std::string host_path = QUORIN_BIN_DIR "/ui_host";
constexpr double run_timeout_s = 30;
constexpr double end_timeout_s = 30;

const std::string conf =
    "[server]\ntraffic=60\nport=2080\nlog=client.log\ndatatimeout=300\ncontrol_socket=127.0.0.1:30000\n"
    "[remote]\nname=quorin\nserver=192.0.2.1:25555\nlogin=alice\npasswd=frompass\nmtu=500\nmru=1400\n"
    "speed_in=500000\nspeed_out=2000\n";

TEST(UiSettingsLocks, ALockThatIsNotAFileIsABoxNotAFreeze) {
    ASSERT_EQ(access(host_path.c_str(), X_OK), 0) << host_path << " was not built";
    ui_testing::x_session x;
    std::string why;
    ASSERT_TRUE(x.start(true, &why)) << why;
    e2e::temp_dir dir;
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

}  // namespace
