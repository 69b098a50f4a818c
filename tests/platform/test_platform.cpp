#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "platform/net.h"
#include "platform/sleep.h"
#include "platform/tick.h"

namespace {

uint32_t fake_now = 0;
uint32_t fake_tick() { return fake_now; }

TEST(Tick, SourceCanBeInjectedAndRestored) {
    fake_now = 0xFFFFFFF0u;
    tick_set_source(fake_tick);
    EXPECT_EQ(tick_count(), 0xFFFFFFF0u);
    fake_now += 0x20;  // the 32-bit tick wraps like the Windows one
    EXPECT_EQ(tick_count(), 0x10u);
    tick_set_source(nullptr);
    uint32_t a = tick_count();
    uint32_t b = tick_count();
    EXPECT_LT(uint32_t(b - a), 1000u) << "the real clock is back and moves forward";
}

std::vector<uint32_t> slept;
void record_sleep(uint32_t ms) { slept.push_back(ms); }

TEST(Sleep, ImplementationCanBeInjectedAndRestored) {
    slept.clear();
    sleep_set_impl(record_sleep);
    sleep_ms(1000);
    sleep_ms(100);
    EXPECT_EQ(slept, (std::vector<uint32_t>{1000, 100}));
    sleep_set_impl(nullptr);
    sleep_ms(0);
    EXPECT_EQ(slept.size(), 2u);
}

TEST(Dynlib, WindowsNamesMapToSharedObjects) {
    const struct {
        const char* windows;
        const char* linux_name;
    } cases[] = {
        {QUORIN_UI_DLL, "libquorin_ui.so"}, {TUN_DLL, "libtun.so"},         {DVB_DLL, "libdvb.so"},
        {KESTRIX_DLL, "libKestrix.so"},     {TEVII_DLL, "libTeVii.so"},     {"Other.DLL", "libOther.so"},
        {"plain.so", "plain.so"},           {".dll", ".dll"},
    };
    for (const auto& c : cases) EXPECT_EQ(dynlib_file_name(c.windows), c.linux_name) << c.windows;
}

TEST(Dynlib, MissingLibraryIsNull) {
    std::string saved = dynlib_search_dir();
    EXPECT_FALSE(saved.empty());
    dynlib_set_search_dir("/nonexistent-quorin-dir");
    EXPECT_EQ(dynlib_load(TUN_DLL), nullptr);
    dynlib_set_search_dir(saved);
    EXPECT_EQ(dynlib_load("no_such_library_here.dll"), nullptr);
    EXPECT_EQ(dynlib_symbol(nullptr, "InitTun"), nullptr);
    dynlib_close(nullptr);
}

// dlopen of a FIFO waits for a writer, for good: a FIFO under any of the
// libraries' names (or a link to one, or a device) is no library. Each load
// runs off the test's thread; one still held after 5 s is let go by
// opening the FIFO's other end.
TEST(Dynlib, OnlyARegularFileIsLoaded) {
    char dir_template[] = "/tmp/quorin-dynlib-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string saved = dynlib_search_dir();
    dynlib_set_search_dir(dir);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* name : {QUORIN_UI_DLL, TUN_DLL, DVB_DLL, KESTRIX_DLL, TEVII_DLL}) {
        const std::string path = dir + "/" + dynlib_file_name(name);
        for (const char* kind : {"FIFO", "link to a FIFO", "device", "directory"}) {
            SCOPED_TRACE(std::string(name) + ": " + kind);
            const std::string k = kind;
            const int made = k == "FIFO"             ? mkfifo(path.c_str(), 0600)
                             : k == "link to a FIFO" ? symlink(fifo.c_str(), path.c_str())
                             : k == "device"         ? symlink("/dev/zero", path.c_str())
                                                     : mkdir(path.c_str(), 0700);
            ASSERT_EQ(made, 0);
            EXPECT_FALSE(dynlib_file_loadable(path));
            auto loaded = std::async(std::launch::async, [name] { return dynlib_load(name); });
            if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "dynlib_load still waits after 5 s";
                const int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) close(w);
            }
            EXPECT_EQ(loaded.get(), nullptr);
            k == "directory" ? rmdir(path.c_str()) : unlink(path.c_str());
        }
    }
    dynlib_set_search_dir(saved);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    // A regular file passes (whether it then loads is dlopen's business).
    EXPECT_TRUE(dynlib_file_loadable("/proc/self/exe"));
}

TEST(Net, ResolvesLoopback) {
    uint32_t addr = 0;
    ASSERT_TRUE(resolve_ipv4("127.0.0.1", &addr));
    EXPECT_EQ(ntohl(addr), 0x7F000001u);
    addr = 0;
    ASSERT_TRUE(resolve_ipv4("localhost", &addr));
    EXPECT_EQ(ntohl(addr) >> 24, 127u);
}

// gethostbyname("") answers with the machine's own name's address; loopback
// when that name has none.
TEST(Net, EmptyNameIsTheLocalHost) {
    char name[256] = {0};
    ASSERT_EQ(0, gethostname(name, sizeof name - 1));
    uint32_t own = htonl(INADDR_LOOPBACK);
    resolve_ipv4(name, &own);
    uint32_t addr = 0;
    ASSERT_TRUE(resolve_ipv4("", &addr));
    EXPECT_EQ(addr, own);
    resolve_set_impl([](const char*, uint32_t*) { return false; });
    addr = 0;
    EXPECT_TRUE(resolve_ipv4("", &addr));
    EXPECT_EQ(ntohl(addr), 0x7F000001u);
    resolve_set_impl(nullptr);
}

TEST(Net, ParsesDottedQuads) {
    EXPECT_EQ(ntohl(parse_ipv4("10.1.2.3")), 0x0A010203u);
    EXPECT_EQ(parse_ipv4("not an address"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_ipv4("300.1.1.1"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_ipv4(""), 0xFFFFFFFFu);
}

// One attempt, one answer: a connection the peer cut with a reset before
// it was asked about is a failure, and asking starts no new attempt.
TEST(Net, ConnectBegunIsAskedOnce) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sa), len));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len));
    const uint16_t port = ntohs(sa.sin_port);
    auto answer = [](int fd) {
        pollfd p{fd, POLLOUT, 0};
        EXPECT_EQ(1, poll(&p, 1, 5000));
        const int result = tcp_connect_result(fd);
        close(fd);
        return result;
    };
    auto accepted = [listener] {
        pollfd p{listener, POLLIN, 0};
        return poll(&p, 1, 5000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    };

    EXPECT_EQ(0, answer(tcp_connect_begin(htonl(INADDR_LOOPBACK), port)));
    close(accepted());

    const int cut = tcp_connect_begin(htonl(INADDR_LOOPBACK), port);
    ASSERT_GE(cut, 0);
    const int peer = accepted();
    sock_abort_on_close(peer);
    close(peer);
    pollfd reset{cut, POLLIN, 0};
    ASSERT_EQ(1, poll(&reset, 1, 5000));
    EXPECT_EQ(ECONNRESET, answer(cut));
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "no second attempt";

    close(listener);
    EXPECT_EQ(ECONNREFUSED, answer(tcp_connect_begin(htonl(INADDR_LOOPBACK), port)));
}

}  // namespace
