// The tunnel end to end, with the real libtun.so beside the engine. Three
// network namespaces: the user's machine (a LAN with its default route, and
// the TUN device that the engine takes over), the service (the reference
// server, reached over the LAN) and the service's network behind it (the
// reference server's own TUN device and a web server). The service does not
// forward, so the user's machine reaches the web server only through the
// session. Unmodified programs there (curl with no proxy, ping, a UDP
// socket) make the round trip; shutdown, a stop signal (headless or with the
// interface), or a fatal error after the routes were set, leaves the user's
// routing table as it was. Redirected connections whose far side fails, and
// those under way when the engine stops, end with a reset.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/engine/support/netns.h"
#include "tests/ui/support/xsession.h"

namespace {

using namespace e2e;
using test_support::named_netns;
using test_support::sh;
using test_support::sh_out;
using test_support::unique_name;

const char tunnel_ip[] = "10.0.0.2", lan_gateway[] = "192.168.77.1", server_ip[] = "198.51.100.1",
           web_ip[] = "203.0.113.80";
constexpr uint16_t web_port = 80, echo_port = 7;
constexpr uint64_t download_bytes = 3000000, download_seed = 77;

// The calling thread works in the named namespace while this lives: its
// sockets and the processes it starts belong there.
class inside {
public:
    explicit inside(const std::string& ns) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        EXPECT_TRUE(entered_) << "cannot enter namespace " << ns;
    }
    ~inside() {
        if (entered_ && setns(home_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot go back to the test's namespace";
        if (home_ >= 0) close(home_);
    }
    inside(const inside&) = delete;
    inside& operator=(const inside&) = delete;

private:
    int home_ = -1;
    bool entered_ = false;
};

// The engine runs from a copy in its directory (so that the interface
// library next to the build's engine stays out); the tunnel library goes
// beside it.
bool beside_engine(const temp_dir& dir, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_hard_link(bin_path(name), dir.file(name), ec);
    if (ec) std::filesystem::copy_file(bin_path(name), dir.file(name), ec);
    return !ec;
}

// The console's shutdown: a headless engine then ends with status -1.
void shut_down(engine_proc& engine) {
    console con;
    ASSERT_TRUE(con.open(30000));
    ASSERT_TRUE(send_str(con.fd(), "shutdown\n"));
    int status = -1;
    ASSERT_TRUE(engine.proc.wait_exit(20, &status));
    EXPECT_EQ(status, 255);
}

int udp_socket(const char* addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{AF_INET, htons(port), {inet_addr(addr)}, {}};
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

struct road_case {
    const char* name;
    const char* route;         // the tunnel section's route= value
    bool default_kept_while_up;
    size_t busy_streams;       // redirected streams under way at the stop
};

class TunnelRoad : public ::testing::TestWithParam<road_case> {
protected:
    void SetUp() override {
        if (!user.ok() || !service.ok() || !net.ok())
            GTEST_SKIP() << "network namespaces are not available here (ip netns add needs root)";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
        for (const char* prog : {"quorin", "refserver", "libtun.so"})
            ASSERT_TRUE(bin_exists(prog)) << bin_path(prog) << " is not built";
        ASSERT_EQ(sh("{ command -v curl && command -v ping; }"), 0) << "curl and ping are needed";

        const std::string u = "ip -n " + user.name() + " ", s = "ip -n " + service.name() + " ",
                          n = "ip -n " + net.name() + " ";
        for (const std::string& cmd : {
                 // The user's LAN and the service behind its gateway.
                 "ip link add " + lan + " netns " + user.name() + " type veth peer name " + lan_peer + " netns " +
                     service.name(),
                 u + "addr add 192.168.77.2/24 dev " + lan, u + "link set " + lan + " up",
                 u + "route add default via " + lan_gateway,
                 s + "addr add " + lan_gateway + "/24 dev " + lan_peer, s + "link set " + lan_peer + " up",
                 s + "addr add " + std::string(server_ip) + "/32 dev lo",
                 "ip netns exec " + service.name() + " sysctl -qw net.ipv4.ip_forward=0",
                 // The service's own network, where the web server lives.
                 "ip link add " + back + " netns " + service.name() + " type veth peer name " + back_peer +
                     " netns " + net.name(),
                 s + "addr add 192.0.2.1/30 dev " + back, s + "link set " + back + " up",
                 n + "addr add 192.0.2.2/30 dev " + back_peer, n + "link set " + back_peer + " up",
                 s + "route add 203.0.113.0/24 via 192.0.2.2",
                 n + "addr add " + std::string(web_ip) + "/32 dev lo",
                 // The reference server's TUN device there, and the way back
                 // to the user's tunnel address through it.
                 n + "tuntap add " + service_tun + " mode tun", n + "link set " + service_tun + " up",
                 n + "route add " + std::string(tunnel_ip) + "/32 dev " + service_tun,
                 // The device that the engine takes over, made as an
                 // administrator would make it.
                 u + "tuntap add " + user_tun + " mode tun"})
            ASSERT_EQ(sh(cmd), 0) << cmd;

        {
            inside in(net.name());
            web = std::make_unique<data_server>(data_server::http, download_bytes, download_seed, web_ip, web_port);
            ASSERT_EQ(web->port(), web_port);
            echo = udp_socket(web_ip, echo_port);
            ASSERT_GE(echo, 0);
        }
        {
            inside in(service.name());
            ASSERT_TRUE(rs.start(dir, {"--user", "alice:secret", "--tun", service_tun, "--netns", net.name(), "-v"},
                                 server_ip));
            ASSERT_GE(rs.proc.wait_line("TUN " + service_tun, 10), 0);
        }
        inside in(user.name());
        // Without the tunnel the web server is out of reach.
        int direct = tcp_connect(web_ip, web_port, 1);
        EXPECT_LT(direct, 0) << "the user's machine reaches the web server without the tunnel";
        close_fd(direct);
        routes_before = routes();
    }
    void TearDown() override {
        if (echo >= 0) close(echo);
        if (HasFailure()) {
            inside in(user.name());
            st.keep_for_diagnosis();
        }
    }

    // The user's IPv4 routes, every table, with all they carry.
    std::string routes() const { return sh_out("ip -n " + user.name() + " -d -4 route show table all"); }

    // The configuration that the interface writes for a tunnel (tunnel
    // section, then the transparent listener on the tunnel's address),
    // with the device named.
    std::string conf(const std::string& extra_local = "") const {
        return "[server]\nport=0\ncontrol_socket=127.0.0.1:30000\nlog=quorin.log\ndebug=1\n"
               "[remote]\nname=quorin\nserver=" + std::string(server_ip) + ":" + std::to_string(rs.port) +
               "\nlogin=alice\npasswd=secret\nspeed_in=20000000\nspeed_out=20000000\n"
               "[local]\nremote=quorin\ntun_timeout=10\ntun_init=dhcp\nroute=" + GetParam().route +
               "\ntap_guid=" + user_tun + "\ntunnel=" + tunnel_ip + ":3001\n"
               "[local]\nremote=quorin\ntransparent\nport=" + tunnel_ip + ":3000\n" + extra_local;
    }

    // The same for a run under the interface: a listener it cannot show
    // (so that it starts the engine on the file unchanged), and not
    // 10.0.0.2, which it asks about first.
    std::string interface_conf() const {
        std::string text = conf("[local]\nremote=quorin\nsocks5\nport=127.0.0.1:1080\n");
        for (size_t at = text.find(tunnel_ip); at != std::string::npos; at = text.find(tunnel_ip))
            text.replace(at, std::strlen(tunnel_ip), "10.0.0.6");
        return text;
    }

    named_netns user{unique_name("qx", "u")}, service{unique_name("qx", "s")}, net{unique_name("qx", "n")};
    std::string lan = unique_name("qx", "ul"), lan_peer = unique_name("qx", "sl");
    std::string back = unique_name("qx", "sn"), back_peer = unique_name("qx", "ns");
    std::string service_tun = unique_name("qx", "nt"), user_tun = unique_name("qx", "ut");
    std::unique_ptr<data_server> web;
    int echo = -1;
    stack st;
    temp_dir& dir = st.dir;
    refserver_proc& rs = st.rs;
    engine_proc& engine = st.engine;
    std::string routes_before;
};

TEST_P(TunnelRoad, CurlPingAndUdpThroughTheSessionThenRoutesAsBefore) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    // A user's folder, run in by root as under sudo: the logs made there are
    // the user's.
    const uid_t folder_owner = 65534;
    ASSERT_EQ(chown(dir.path().c_str(), folder_owner, folder_owner), 0);
    ASSERT_TRUE(engine.start(dir, conf(), 30000));
    ASSERT_TRUE(engine.wait_log("[local] 1 listening on 10.0.0.2:3000", 60)) << engine.log();

    const std::string up = sh_out("ip route");
    for (const std::string& line : {"0.0.0.0/1 via 10.0.0.1 dev " + user_tun, "128.0.0.0/1 via 10.0.0.1 dev " + user_tun,
                                    std::string(server_ip) + " via " + lan_gateway + " dev " + lan})
        EXPECT_NE(up.find(line), std::string::npos) << line << "\n" << up;
    EXPECT_EQ(up.find("default via " + std::string(lan_gateway)) != std::string::npos,
              GetParam().default_kept_while_up)
        << up;

    // TCP: redirected by the library to the transparent listener and
    // carried as a stream.
    const std::string got = dir.file("got.bin");
    EXPECT_EQ(sh("env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY curl -q -sS --max-time 60 -o " + got +
                 " http://" + web_ip + "/file.bin"),
              0);
    EXPECT_EQ(md5_hex(dir.read("got.bin")), md5_hex_of_stream(download_seed, download_bytes));
    EXPECT_TRUE(engine.wait_log("New connection to: 203.0.113.80:80", 5)) << engine.log();

    // ICMP: whole packets (command 6) through the reference server's
    // device. As ping does, the request goes again while no answer came.
    bool answered = false;
    for (int i = 0; i < 5 && !answered; i++) answered = sh(std::string("ping -c 1 -W 2 ") + web_ip) == 0;
    EXPECT_TRUE(answered) << "ping through the session got no answer";
    EXPECT_GE(rs.proc.count_lines("TUNNEL out "), 1u) << "no packet came back as a tunnel command";

    // UDP, both ways: it reaches the service's network from the tunnel's
    // address, and the answer comes back to the sender.
    const int client = udp_socket("0.0.0.0", 0);
    ASSERT_GE(client, 0);
    const std::string datagram = "a datagram through the session";
    const sockaddr_in to{AF_INET, htons(echo_port), {inet_addr(web_ip)}, {}};
    char buf[256];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    for (int i = 0; i < 5 && n < 0; i++) {
        sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    }
    ASSERT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), datagram);
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr(tunnel_ip));
    ASSERT_EQ(sendto(echo, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), from_len), n);
    n = recvfrom(client, buf, sizeof buf, 0, nullptr, nullptr);
    close(client);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), datagram) << "no answer came back";

    shut_down(engine);
    EXPECT_EQ(routes(), routes_before) << dir.read("route.log");
    for (const char* log : {"quorin.log", "route.log"}) {
        struct stat st;
        ASSERT_EQ(stat(dir.file(log).c_str(), &st), 0) << log;
        EXPECT_EQ(st.st_uid, folder_owner) << log;
        EXPECT_EQ(st.st_gid, folder_owner) << log;
    }
}

// A fatal error after the routes were set (a later listener that cannot be
// bound) still gives the table back, the tunnel device's own route included.
TEST_P(TunnelRoad, FatalErrorAfterTheRoutesLeavesThemAsBefore) {
    inside in(user.name());
    // It never gets as far as its console.
    dir.write("quorin.conf", conf("[local]\nremote=quorin\nsocks5\nport=192.0.2.99:1080\n"));
    ASSERT_TRUE(beside_engine(dir, "libtun.so") && beside_engine(dir, "quorin"));
    ASSERT_TRUE(engine.proc.start({dir.file("quorin")}, dir.path(), dir.file("stdout.txt"), dir.file("stderr.txt")));
    int status = -1;
    ASSERT_TRUE(engine.proc.wait_exit(60, &status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(dir.read("route.log").find("Set default route 2 success"), std::string::npos) << dir.read("route.log");
    EXPECT_EQ(routes(), routes_before) << dir.read("route.log");
}

// SIGTERM and SIGINT take the console's shutdown road: the table comes back
// as it was, also when the signal comes while the tunnel is brought up.
TEST_P(TunnelRoad, StopSignalsGiveTheRoutesBack) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    const struct {
        int signo;
        const char* after;  // the log line that the signal follows
    } cases[] = {{SIGTERM, "[local] 1 listening on 10.0.0.2:3000"},
                 {SIGINT, "[local] 1 listening on 10.0.0.2:3000"},
                 {SIGTERM, "Starting tunnel dll"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signo) + " after " + c.after);
        const size_t seen = engine.log_count(c.after);
        ASSERT_TRUE(engine.start(dir, conf(), 30000));
        ASSERT_TRUE(engine.wait_log(c.after, 60, seen + 1)) << engine.log();
        engine.proc.signal(c.signo);
        int status = -1;
        ASSERT_TRUE(engine.proc.wait_exit(60, &status));
        EXPECT_EQ(status, 255);
        EXPECT_EQ(routes(), routes_before) << dir.read("route.log");
    }
    EXPECT_EQ(engine.log_count("Shutdown command recieved\n"), 3u) << engine.log();
}

// An old default route with its metrics, or with two next hops, is given
// back whole by the console's shutdown and by SIGTERM; in metric mode it
// stays behind the tunnel whole, only its metric raised. The host route to
// the server goes through its first next hop.
TEST_P(TunnelRoad, DefaultRouteWithAllItCarriesComesBackWhole) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    // The device's address route above the old default's metric (100), so
    // that metric mode raises the old default (to 100 + 200).
    ASSERT_EQ(sh("ip addr add " + std::string(tunnel_ip) + " peer 10.0.0.1 dev " + user_tun + " metric 200"), 0);
    const std::string defaults[] = {
        "default via " + std::string(lan_gateway) + " metric 100 mtu 1400 advmss 1300 initcwnd 10",
        "default metric 100 nexthop via " + std::string(lan_gateway) + " dev " + lan +
            " nexthop via 192.168.77.3 dev " + lan + " weight 2"};
    for (const std::string& old_default : defaults) {
        ASSERT_EQ(sh("ip route del default && ip route add " + old_default), 0) << old_default;
        const std::string before = routes();
        std::string raised = sh_out("ip -d route show default");
        raised.replace(raised.find(" metric 100"), 11, " metric 300");
        for (const bool by_signal : {false, true}) {
            SCOPED_TRACE(old_default + (by_signal ? ", SIGTERM" : ", console shutdown"));
            const size_t seen = engine.log_count("[local] 1 listening on 10.0.0.2:3000");
            ASSERT_TRUE(engine.start(dir, conf(), 30000));
            ASSERT_TRUE(engine.wait_log("[local] 1 listening on 10.0.0.2:3000", 60, seen + 1)) << engine.log();
            EXPECT_EQ(sh_out("ip -d route show default"), GetParam().default_kept_while_up ? raised : "");
            const std::string server_route = sh_out("ip route show " + std::string(server_ip));
            EXPECT_NE(server_route.find(std::string("via ") + lan_gateway), std::string::npos) << server_route;
            EXPECT_EQ(server_route.find("nexthop"), std::string::npos) << server_route;
            if (by_signal) {
                engine.proc.signal(SIGTERM);
                int status = -1;
                ASSERT_TRUE(engine.proc.wait_exit(60, &status));
                EXPECT_EQ(status, 255);
            } else {
                shut_down(engine);
            }
            EXPECT_EQ(routes(), before) << dir.read("route.log");
        }
    }
}

// The same with the interface: the engine runs on the interface's thread
// (fast start, under a private X display with a tray) and the process ends
// with the interface's status. The configuration holds a listener that the
// dialog cannot show, so the interface starts the engine on it unchanged.
TEST_P(TunnelRoad, StopSignalsInTheInterfacesProcessGiveTheRoutesBack) {
    inside in(user.name());
    // Started in the user's namespace: the interface reaches its display
    // through that namespace's own abstract socket, never through a
    // /tmp/.X11-unix socket that an X server elsewhere may have taken over.
    ui_testing::x_session x;
    std::string why;
    ASSERT_TRUE(x.start(true, &why)) << why;
    for (const char* file : {"libtun.so", "libquorin_ui.so", "quorin"}) ASSERT_TRUE(beside_engine(dir, file)) << file;
    dir.write("quorin.conf", interface_conf());
    engine.dir = &dir;
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        const size_t seen = engine.log_count("[local] 1 listening on 10.0.0.6:3000");
        ASSERT_TRUE(engine.proc.start({"/usr/bin/env", "QT_QPA_PLATFORM=xcb", x.display_env(), dir.file("quorin"),
                                       "faststart"},
                                      dir.path(), dir.file("stdout.txt"), dir.file("stderr.txt")));
        ASSERT_TRUE(engine.wait_log("[local] 1 listening on 10.0.0.6:3000", 60, seen + 1))
            << engine.log() << dir.read("stderr.txt");
        EXPECT_NE(sh_out("ip route").find("0.0.0.0/1 via 10.0.0.1 dev " + user_tun), std::string::npos);
        engine.proc.signal(signo);
        int status = -1;
        ASSERT_TRUE(engine.proc.wait_exit(60, &status)) << dir.read("stderr.txt");
        EXPECT_EQ(status, 1) << dir.read("stderr.txt");
        EXPECT_EQ(routes(), routes_before) << dir.read("route.log");
    }
    EXPECT_EQ(engine.log_count("Closing UI\n"), 2u) << engine.log();
    EXPECT_EQ(engine.log_count("Good bye. Have a nice day.\n"), 2u) << engine.log();
}

// ---------------------------------------------------------------- routes under pressure

// The lowest descriptor number that the process does not hold.
int lowest_free_descriptor(pid_t pid) {
    std::set<int> open;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        open.insert(std::atoi(e.path().filename().c_str()));
    int fd = 0;
    while (open.count(fd)) fd++;
    return fd;
}

// Each connection has had its answer from the console: the prompt, or its end.
bool all_answered(const std::vector<int>& fds) {
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
    }
    return true;
}

// A FIFO at path whose pipe is full of lines of x: the descriptor that keeps
// it open (for reading and writing), or -1.
int full_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) return -1;
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string line = std::string(511, 'x') + "\n";
    while (fd >= 0 && write(fd, line.data(), line.size()) > 0) {
    }
    return fd;
}

// A local program holds a hundred console connections and every descriptor
// the engine may have is taken: the console's shutdown, or SIGTERM, still
// gives the table back as it was, twenty times in a row.
void flooded_and_starved_stop(engine_proc& engine, temp_dir& dir, const std::string& conf,
                              const std::function<std::string()>& routes, const std::string& before, bool by_signal) {
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t seen = engine.log_count("[local] 1 listening on 10.0.0.2:3000");
        ASSERT_TRUE(engine.start(dir, conf, 30000));
        ASSERT_TRUE(engine.wait_log("[local] 1 listening on 10.0.0.2:3000", 60, seen + 1)) << engine.log();
        console con;
        ASSERT_TRUE(con.open(30000));
        std::vector<int> flood;
        // A connection that the console cuts before its connect is seen
        // done is no connection held.
        for (int i = 0; i < 100; i++)
            if (const int fd = tcp_connect("127.0.0.1", 30000); fd >= 0) flood.push_back(fd);
        EXPECT_TRUE(wait_until([&] { return all_answered(flood); }, 10));
        rlimit starved{};
        ASSERT_EQ(prlimit(engine.proc.pid(), RLIMIT_NOFILE, nullptr, &starved), 0);
        starved.rlim_cur = rlim_t(lowest_free_descriptor(engine.proc.pid()));
        ASSERT_EQ(prlimit(engine.proc.pid(), RLIMIT_NOFILE, &starved, nullptr), 0);
        if (by_signal)
            engine.proc.signal(SIGTERM);
        else
            ASSERT_TRUE(send_str(con.fd(), "shutdown\n"));
        int status = -1;
        ASSERT_TRUE(engine.proc.wait_exit(20, &status));
        EXPECT_EQ(status, 255);
        for (int& fd : flood) close_fd(fd);
        const std::string after = routes();
        ASSERT_EQ(after, before) << dir.read("route.log");
    }
}

TEST_P(TunnelRoad, FloodedConsoleAndNoDescriptorLeftConsoleShutdownGivesTheRoutesBack) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    flooded_and_starved_stop(engine, dir, conf(), [this] { return routes(); }, routes_before, false);
}

TEST_P(TunnelRoad, FloodedConsoleAndNoDescriptorLeftSigtermGivesTheRoutesBack) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    flooded_and_starved_stop(engine, dir, conf(), [this] { return routes(); }, routes_before, true);
}

// While the tunnel is up, a DHCP renewal adds the old default again and a
// second default appears through another gateway. After the console's
// shutdown or SIGTERM the table holds what it held and the second default,
// each once, at its own metric.
TEST_P(TunnelRoad, DefaultsAddedWhileUpComeBackOnceEachAtTheirMetric) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    // The device's route behind the old default (100), so that metric mode
    // raises it (to 300).
    ASSERT_EQ(sh("ip addr add " + std::string(tunnel_ip) + " peer 10.0.0.1 dev " + user_tun + " metric 200"), 0);
    const std::string old_default = "default via " + std::string(lan_gateway) + " dev " + lan + " metric 100";
    const std::string second = "default via 192.168.77.3 dev " + lan + " metric 150";
    ASSERT_EQ(sh("ip route del default && ip route add " + old_default), 0);
    const std::string before = routes();
    // Neither is in front once the monitor has seen it.
    auto handled = [&](const std::string& metric) {
        return wait_until([&] { return sh_out("ip route show default").find(metric) == std::string::npos; }, 20);
    };
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "console shutdown");
        const size_t seen = engine.log_count("[local] 1 listening on 10.0.0.2:3000");
        ASSERT_TRUE(engine.start(dir, conf(), 30000));
        ASSERT_TRUE(engine.wait_log("[local] 1 listening on 10.0.0.2:3000", 60, seen + 1)) << engine.log();
        ASSERT_TRUE(handled(" metric 100 ")) << sh_out("ip route show default");
        ASSERT_EQ(sh("ip route add " + old_default), 0);
        EXPECT_TRUE(handled(" metric 100 ")) << sh_out("ip route show default") << dir.read("route.log");
        ASSERT_EQ(sh("ip route add " + second), 0);
        EXPECT_TRUE(handled(" metric 150 ")) << sh_out("ip route show default") << dir.read("route.log");
        if (by_signal) {
            engine.proc.signal(SIGTERM);
            int status = -1;
            ASSERT_TRUE(engine.proc.wait_exit(60, &status));
            EXPECT_EQ(status, 255);
        } else {
            shut_down(engine);
        }
        const std::string defaults = sh_out("ip route show default");
        EXPECT_EQ(defaults, old_default + " \n" + second + " \n") << dir.read("route.log");
        ASSERT_EQ(sh("ip route del " + second), 0);
        EXPECT_EQ(routes(), before) << dir.read("route.log");
    }
}

// A log= or route.log that cannot take a line (a FIFO that nobody reads,
// its pipe full) never holds the engine: it comes up, and SIGTERM ends it
// within 2 s with the routes as they were. With slow readers both logs go
// on, and say how many lines they left out.
TEST_P(TunnelRoad, LogsThatCannotTakeALineNeverHoldTheEngine) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    const struct {
        const char* name;
        std::vector<std::string> fifos;
        bool read_slowly;
    } cases[] = {{"log= unread", {"quorin.log"}, false},
                 {"route.log unread", {"route.log"}, false},
                 {"both read slowly", {"quorin.log", "route.log"}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fifos;
        for (const std::string& name : c.fifos) {
            std::filesystem::remove(dir.file(name));
            fifos.push_back(full_fifo(dir.file(name)));
            ASSERT_GE(fifos.back(), 0) << name;
        }
        ASSERT_TRUE(engine.start(dir, conf(), 30000));
        EXPECT_NE(sh_out("ip route").find("128.0.0.0/1 via 10.0.0.1"), std::string::npos);
        // Slow readers from now on, once lines have been left out: a
        // kilobyte every 5 ms, each into its text.
        std::vector<std::string> texts(fifos.size());
        std::atomic<bool> reading{c.read_slowly};
        std::vector<std::thread> readers;
        std::atomic<size_t> emptied{0};
        for (size_t i = 0; c.read_slowly && i < fifos.size(); i++)
            readers.emplace_back([&, i] {
                char buf[1024];
                bool was_empty = false;
                for (;;) {
                    const ssize_t n = read(fifos[i], buf, sizeof buf);
                    if (n > 0) texts[i].append(buf, size_t(n));
                    if (n < 0 && !was_empty) was_empty = true, emptied++;
                    if (n <= 0 && !reading) return;
                    usleep(5000);
                }
            });
        // The lines of the route change below go out once there is room:
        // what filled the pipes is read first.
        if (c.read_slowly) {
            ASSERT_TRUE(wait_until([&] { return emptied == fifos.size(); }, 20));
        }
        // The monitor writes while it holds the route lock.
        ASSERT_EQ(sh("ip route add 198.18.0.0/24 via " + std::string(lan_gateway)), 0);
        if (c.read_slowly) {
            EXPECT_TRUE(wait_until([&] { return texts.back().find("route table changed") != std::string::npos; }, 20));
        }
        engine.proc.signal(SIGTERM);
        int status = -1;
        EXPECT_TRUE(engine.proc.wait_exit(2, &status)) << "still running 2 s after SIGTERM";
        ASSERT_TRUE(engine.proc.wait_exit(20, &status));
        EXPECT_EQ(status, 255);
        reading = false;
        for (std::thread& t : readers) t.join();
        ASSERT_EQ(sh("ip route del 198.18.0.0/24"), 0);
        EXPECT_EQ(routes(), routes_before);
        for (size_t i = 0; c.read_slowly && i < texts.size(); i++) {
            const std::string& text = texts[i];
            EXPECT_NE(text.find("lines left out: the log could not take them at once\n"), std::string::npos) << text;
            EXPECT_NE(text.find(i == 0 ? "]Shutdown command recieved\n" : "Route to quorin server removed.\n"),
                      std::string::npos)
                << text;
            // Whole lines only: the filler, then the engine's.
            std::istringstream lines(text.substr(text.find_first_not_of("x\n")));
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.find('x') != 0 && (i == 1 || line.rfind("[", 0) == 0)) << line;
        }
        for (int fd : fifos) close(fd);
        for (const std::string& name : c.fifos) std::filesystem::remove(dir.file(name));
    }
}

// What a kill -9 leaves is put back by the README's recipe, the old default
// from its line in route.log, whole: with its mtu and both next hops, or
// not at all when it was never moved (metric mode with the device's route
// at metric 0).
TEST_P(TunnelRoad, AfterAKillTheReadmeRecipePutsTheTableBack) {
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    const struct {
        const char* name;
        const char* device_address;  // made before the engine starts, or ""
        std::string old_default;     // "" : as the fixture made it
        const char* raised;          // the raised copy's metric in metric mode, or ""
    } cases[] = {
        {"plain", "", "", ""},
        {"moved, mtu and two next hops", " metric 200",
         "default metric 100 mtu 1400 nexthop via " + std::string(lan_gateway) + " dev " + lan +
             " nexthop via 192.168.77.3 dev " + lan + " weight 2",
         "300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.device_address) {
            ASSERT_EQ(sh("ip addr add " + std::string(tunnel_ip) + " peer 10.0.0.1 dev " + user_tun + c.device_address),
                      0);
        }
        if (!c.old_default.empty()) {
            ASSERT_EQ(sh("ip route del default && ip route add " + c.old_default), 0);
        }
        const std::string before = routes();
        std::filesystem::remove(dir.file("route.log"));
        ASSERT_TRUE(engine.start(dir, conf(), 30000));
        ASSERT_TRUE(wait_until(
            [&] { return dir.read("route.log").find("Set default route 2 success") != std::string::npos; }, 60));
        engine.proc.kill_hard();
        // The recipe.
        std::vector<std::string> steps = {"ip route del 0.0.0.0/1", "ip route del 128.0.0.0/1",
                                           "ip route del " + std::string(server_ip)};
        if (!*c.device_address) steps.push_back("ip addr del " + std::string(tunnel_ip) + " peer 10.0.0.1 dev " + user_tun);
        steps.push_back("ip link set " + user_tun + " down");
        const std::string log = dir.read("route.log");
        const std::string saved = "Old default route: ";
        std::set<std::string> given_back;
        for (size_t at = log.find(saved); at != std::string::npos; at = log.find(saved, at + 1)) {
            const std::string text = log.substr(at + saved.size(), log.find('\n', at) - at - saved.size());
            if (given_back.insert(text).second) steps.push_back("ip route add " + text);
        }
        const bool moved = log.find("Old default route metric set\n") != std::string::npos;
        if (moved) steps.push_back(std::string("ip route del default metric ") + c.raised);
        EXPECT_EQ(moved || log.find("Del default route success") != std::string::npos, !given_back.empty()) << log;
        for (const std::string& step : steps) EXPECT_EQ(sh(step), 0) << step << "\n" << log;
        EXPECT_EQ(routes(), before) << log;
    }
}

// A redirected connection whose far side fails, in the middle of its answer
// or refused, ends with a reset that the application reads, as it would
// from the far server itself.
TEST_P(TunnelRoad, FarFailuresReachTheRedirectedApplicationAsResets) {
    constexpr uint16_t cut_port = 81, refused_port = 82;
    std::unique_ptr<data_server> cut;
    {
        inside in(net.name());
        cut = std::make_unique<data_server>(data_server::reset, 3000000, 13, web_ip, cut_port);
        ASSERT_EQ(cut->port(), cut_port);
    }
    inside in(user.name());
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    ASSERT_TRUE(engine.start(dir, conf(), 30000));
    ASSERT_TRUE(engine.wait_log("[local] 1 listening on 10.0.0.2:3000", 60)) << engine.log();
    for (const uint16_t port : {cut_port, refused_port}) {
        SCOPED_TRACE(port == cut_port ? "reset after data" : "refused");
        int fd = tcp_connect(web_ip, port, 10);
        ASSERT_GE(fd, 0);
        EXPECT_EQ("reset", how_it_ends(fd, 30));
        close_fd(fd);
    }
    shut_down(engine);
    EXPECT_EQ(routes(), routes_before) << dir.read("route.log");
}

// Redirected streams kept busy on one thread, the first `uploads` written
// to, the others read, until each has ended.
class busy_streams {
public:
    busy_streams(std::vector<int> fds, size_t uploads)
        : fds_(std::move(fds)), uploads_(uploads), ends_(fds_.size()), moved_(fds_.size()) {
        for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~busy_streams() {
        end_by_ = 0;
        if (thread_.joinable()) thread_.join();
        for (int& fd : fds_) close_fd(fd);
    }
    busy_streams(const busy_streams&) = delete;
    busy_streams& operator=(const busy_streams&) = delete;

    // The uploads together and the downloads together have carried this
    // much. (The reference server reads its destinations in turn: some
    // downloads may have had nothing yet.)
    bool wait_moved(uint64_t bytes, double timeout_s) const {
        return wait_until(
            [&] {
                uint64_t up = 0, down = 0;
                for (size_t i = 0; i < moved_.size(); i++) (i < uploads_ ? up : down) += moved_[i];
                return up >= bytes && down >= bytes;
            },
            timeout_s);
    }
    // What each has ended with within limit_s from now: "reset", "end of
    // file", "error N" or "time-out".
    std::vector<std::string> ends_within(double limit_s) {
        end_by_ = mono_now() + limit_s;
        thread_.join();
        return ends_;
    }

private:
    void run() {
        std::vector<char> buf(65536, 'u');
        std::vector<pollfd> p(fds_.size());
        for (size_t open = fds_.size(); open > 0;) {
            const double left = end_by_ - mono_now();
            if (left <= 0) break;
            for (size_t i = 0; i < fds_.size(); i++)
                p[i] = {ends_[i].empty() ? fds_[i] : -1, short(i < uploads_ ? POLLIN | POLLOUT : POLLIN), 0};
            if (poll(p.data(), p.size(), int(std::min(left, 0.05) * 1000) + 1) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); i++) {
                if (!p[i].revents) continue;
                // An upload's reset shows as an error event, read like a download's.
                const ssize_t n = i >= uploads_ || (p[i].revents & ~POLLOUT)
                                      ? recv(fds_[i], buf.data(), buf.size(), 0)
                                      : send(fds_[i], buf.data(), buf.size(), MSG_NOSIGNAL);
                if (n > 0) moved_[i] += uint64_t(n);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                ends_[i] = n == 0 ? "end of file" : errno == ECONNRESET ? "reset" : "error " + std::to_string(errno);
                open--;
            }
        }
        for (std::string& e : ends_)
            if (e.empty()) e = "time-out";
    }

    std::vector<int> fds_;
    size_t uploads_;
    std::vector<std::string> ends_;
    std::vector<std::atomic<uint64_t>> moved_;
    std::atomic<double> end_by_{1e300};
    std::thread thread_;
};

// Every way the engine stops resets the transfers under way, the redirected
// ones too, whose resets pass the tunnel's packet thread: each application
// reads the reset within 2 s instead of waiting on a connection that no one
// serves any more. Half of the streams upload, half download, so many that
// the device's queue overflows: it is kept short, so that it does on any
// machine (as the default one did on a slower machine), and a reset that
// the system sends into it may be lost there. The interface's Quit is its
// console shutdown.
TEST_P(TunnelRoad, TransfersUnderWayAtEveryStopEndWithAReset) {
    constexpr uint16_t endless_port = 8080, sink_port = 8081;
    std::unique_ptr<data_server> endless, sink;
    {
        inside in(net.name());
        endless = std::make_unique<data_server>(data_server::source, uint64_t(1) << 40, 14, web_ip, endless_port);
        ASSERT_EQ(endless->port(), endless_port);
        sink = std::make_unique<data_server>(data_server::sink, 0, 0, web_ip, sink_port);
        ASSERT_EQ(sink->port(), sink_port);
    }
    inside in(user.name());
    ASSERT_EQ(sh("ip link set dev " + user_tun + " txqueuelen 32"), 0);
    ui_testing::x_session x;
    std::string why;
    ASSERT_TRUE(x.start(true, &why)) << why;
    for (const char* file : {"libtun.so", "libquorin_ui.so", "quorin"}) ASSERT_TRUE(beside_engine(dir, file)) << file;
    const std::string ui_conf = interface_conf();
    const struct {
        const char* what;
        bool interface;
        int signo;  // 0: the console's shutdown
    } stops[] = {{"console shutdown", false, 0},  {"SIGTERM", false, SIGTERM},
                 {"SIGINT", false, SIGINT},       {"SIGHUP", false, SIGHUP},
                 {"interface's Quit", true, 0},   {"SIGTERM to the interface", true, SIGTERM}};
    const size_t streams = GetParam().busy_streams;
    engine.dir = &dir;
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.what);
        const std::string listening =
            std::string("[local] 1 listening on ") + (stop.interface ? "10.0.0.6" : tunnel_ip) + ":3000";
        const size_t seen = engine.log_count(listening);
        dir.write("quorin.conf", stop.interface ? ui_conf : conf());
        if (stop.interface) {
            ASSERT_TRUE(engine.proc.start({"/usr/bin/env", "QT_QPA_PLATFORM=xcb", x.display_env(), dir.file("quorin"),
                                           "faststart"},
                                          dir.path(), dir.file("stdout.txt"), dir.file("stderr.txt")));
        } else {
            ASSERT_TRUE(engine.proc.start({dir.file("quorin")}, dir.path(), dir.file("stdout.txt"),
                                          dir.file("stderr.txt")));
        }
        ASSERT_TRUE(engine.wait_log(listening, 60, seen + 1)) << engine.log() << dir.read("stderr.txt");
        const int uploads_seen = sink->accepted(), downloads_seen = endless->accepted();
        std::vector<int> fds;
        for (size_t i = 0; i < streams; i++) {
            fds.push_back(tcp_connect(web_ip, i < streams / 2 ? sink_port : endless_port, 10));
            ASSERT_GE(fds.back(), 0) << i;
        }
        busy_streams busy(fds, streams / 2);
        // Each carried to its destination: the engine's line for a new
        // connection is written once a second, not once a connection.
        ASSERT_TRUE(sink->wait_accepted(uploads_seen + int(streams / 2), 60)) << engine.log();
        ASSERT_TRUE(endless->wait_accepted(downloads_seen + int(streams - streams / 2), 60)) << engine.log();
        ASSERT_TRUE(busy.wait_moved(uint64_t(16) << 20, 60));
        if (stop.signo) {
            engine.proc.signal(stop.signo);
        } else {
            console con;
            ASSERT_TRUE(con.open(30000));
            ASSERT_TRUE(send_str(con.fd(), "shutdown\n"));
        }
        const std::vector<std::string> ends = busy.ends_within(2);
        std::string not_reset;
        for (size_t i = 0; i < ends.size(); i++)
            if (ends[i] != "reset")
                not_reset += (i < streams / 2 ? "upload " : "download ") + std::to_string(i) + ": " + ends[i] + "\n";
        EXPECT_EQ(not_reset, "");
        int status = -1;
        ASSERT_TRUE(engine.proc.wait_exit(60, &status)) << dir.read("stderr.txt");
        EXPECT_EQ(status, stop.interface ? 1 : 255) << dir.read("stderr.txt");
        EXPECT_EQ(routes(), routes_before) << dir.read("route.log");
    }
}

// An engine with the library beside it but no tunnel section: the console's
// shutdown stops the library and touches no route.
TEST(TunnelLibraryBeside, ShutdownWithoutATunnelTouchesNoRoute) {
    test_support::private_netns ns;
    if (!ns.ok()) GTEST_SKIP() << ns.why();
    temp_dir dir;
    ASSERT_TRUE(beside_engine(dir, "libtun.so"));
    const std::string before = sh_out("ip -4 route show table all; ip -4 addr");
    engine_proc engine;
    ASSERT_TRUE(engine.start(dir, "[server]\nport=0\ncontrol_socket=127.0.0.1:30000\nlog=quorin.log\ndebug=1\n", 30000));
    shut_down(engine);
    EXPECT_EQ(engine.log_count("Stopping TAP\n"), 1u) << engine.log();
    EXPECT_FALSE(std::filesystem::exists(dir.file("route.log")));
    EXPECT_EQ(sh_out("ip -4 route show table all; ip -4 addr"), before);
}

// A stop signal in the bring-up's waits (the packet thread's settling, or
// the route waits after it) ends the engine within 2 s, through the
// shutdown road, with nothing on the machine changed. (A device that is not
// there no longer makes the bring-up wait: the engine ends at once.)
TEST(TunnelLibraryBeside, StopSignalInTheBringUpWaitsEndsTheEngine) {
    test_support::private_netns ns;
    if (!ns.ok()) GTEST_SKIP() << ns.why();
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
    temp_dir dir;
    ASSERT_TRUE(beside_engine(dir, "libtun.so") && beside_engine(dir, "quorin"));
    const std::string device = unique_name("qx", "w");
    ASSERT_EQ(sh("ip tuntap add dev " + device + " mode tun"), 0);
    // Brief: raising the link gives the device a queueing discipline for good.
    const std::string machine = "ip -4 route show table all; ip -4 addr; ip -br link";
    const std::string before = sh_out(machine);
    dir.write("quorin.conf", "[server]\nport=0\nlog=quorin.log\ndebug=1\n"
                             "[local]\ntun_timeout=10\ntun_init=dhcp\ntap_guid=" + device +
                                 "\ntunnel=10.0.0.2:3001\n[local]\ntransparent\nport=10.0.0.2:3000\n");
    engine_proc engine;
    engine.dir = &dir;
    ASSERT_TRUE(engine.proc.start({dir.file("quorin")}, dir.path(), dir.file("stdout.txt"), dir.file("stderr.txt")));
    ASSERT_TRUE(engine.wait_log("Starting tun thread", 40)) << engine.log();
    engine.proc.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(engine.proc.wait_exit(2, &status)) << "still running 2 s after the signal\n" << engine.log();
    EXPECT_EQ(status, 255) << dir.read("stderr.txt");
    EXPECT_EQ(engine.log_count("Signal 15 received\n"), 1u) << engine.log();
    EXPECT_EQ(engine.log_count("Shutdown command recieved\n"), 1u) << engine.log();
    EXPECT_EQ(sh_out(machine), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelRoad,
                         ::testing::Values(road_case{"MetricMode", "keep", true, 20},
                                           road_case{"ReplaceMode", "replace", false, 100}),
                         [](const ::testing::TestParamInfo<road_case>& i) { return std::string(i.param.name); });

}  // namespace
