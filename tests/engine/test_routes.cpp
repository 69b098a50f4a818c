// Route setting, the monitor thread, `set server` and the restore at
// shutdown: their logic on the in-memory table (simulated time), and the
// same roads against real devices and routes in a private namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/globals.h"
#include "engine/log.h"
#include "engine/routes.h"
#include "platform/dns_servers.h"
#include "platform/routes_fake.h"
#include "platform/sleep.h"
#include "tests/engine/support/child.h"
#include "tests/engine/support/engine_testing.h"
#include "tests/engine/support/netns.h"

namespace {

using engine_testing::in_slices;
using test_support::private_netns;
using test_support::read_file;
using test_support::sh;
using test_support::sh_out;
using test_support::temp_dir;
using test_support::unique_name;

uint32_t ip(const char* text) { return inet_addr(text); }

// Both are filled by the captureless recorders that SetUp installs and cleared there. stages gets
// each UIProgress stage, and slept gets each simulated sleep in milliseconds.
std::vector<int> stages;
std::vector<uint32_t> slept;

// len is a prefix length that prefix_mask turns into the mask. The fields not set here (proto,
// hops, attrs) keep route_row's defaults, so a row built here carries a single next hop.
route_row row(const char* dst, int len, const char* via, uint8_t type, uint32_t dev, uint32_t metric) {
    route_row r;
    r.dst = ip(dst);
    r.mask = prefix_mask(len);
    r.next_hop = ip(via);
    r.type = type;
    r.if_index = dev;
    r.metric = metric;
    return r;
}

// The tables are compared as sets of route_text lines, so the comparison does not depend on the
// order the fake keeps its rows in.
std::set<std::string> texts(const std::vector<route_row>& t) {
    std::set<std::string> out;
    for (const route_row& r : t) out.insert(route_text(r));
    return out;
}

// Polls every 5 ms, for 20 s by default. It returns false on timeout, so an ASSERT_TRUE around it
// fails the test instead of hanging it.
bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Route code on the engine thread sleeps on simulated time and reports
// stages to a recorder; route.log goes to a temporary folder.
class RoutesBase : public ::testing::Test {
protected:
    // routes_reset comes first so that state left by an earlier test does not leak in.
    // route_log_name points into log_path's buffer, which lives only as long as the fixture; that
    // is why TearDown points it back at "route.log".
    void SetUp() override {
        routes_reset();
        stages.clear();
        slept.clear();
        ui = ui_bindings{};
        ui.UIProgress = [](int stage) {
            stages.push_back(stage);
            return 0;
        };
        // Route code that sleeps returns at once and only records the wait, so tests that wait for
        // seconds run in simulated time.
        sleep_set_impl([](uint32_t ms) { slept.push_back(ms); });
        route_log_name = log_path.c_str();
        // The DNS server list is read from this file in the temporary folder. It exists only after
        // dns() has written it.
        dns_servers_set_path(dir.file("resolv.conf").c_str());
    }
    void TearDown() override {
        routes_reset();
        routes_fake::uninstall();
        sleep_set_impl(nullptr);
        dns_servers_set_path(nullptr);
        route_log_name = "route.log";
        ui = ui_bindings{};
    }
    std::string route_log() { return read_file(log_path); }
    void dns(const std::string& text) { dir.write("resolv.conf", text); }

    // dir is declared before log_path because members are built in declaration order, and
    // log_path's initialiser calls dir.file.
    temp_dir dir;
    std::string log_path = dir.file("route.log");
    // Mode handed to SetRoute and the monitor by pointer. 0 is metric mode, which raises the old
    // default; 1 is replace mode, which deletes it.
    int replace = 0;
};

// ---------------------------------------------------------------- the in-memory table

// The machine: a LAN (interface 2) with its default route through
// 192.0.2.1, and the adapter (interface 5) at 10.7.0.2 with its peer route.
const route_row lan_default = row("0.0.0.0", 0, "192.0.2.1", route_indirect, 2, 10);
// A directly attached route: route_text writes "at" for it where indirect rows say "via", as the
// net and peer texts show.
const route_row lan_net = row("192.0.2.0", 24, "192.0.2.2", route_direct, 2, 0);
const route_row adapter = row("10.0.0.1", 32, "10.7.0.2", route_direct, 5, 30);

class RoutesLogic : public RoutesBase {
protected:
    // set_route_params gets the adapter's address, the peer and the server 203.0.113.5. The
    // expected tables route the server through the LAN default's gateway.
    void start(const std::vector<route_row>& table, int mode) {
        routes_fake::install(table);
        replace = mode;
        set_route_params(ip("10.7.0.2"), ip("10.0.0.1"), ip("203.0.113.5"));
    }
};

// One table-driven run: a starting table, a mode, an optional resolv.conf, the tables expected
// after each of two SetRoute calls, and the sleeps that were made.
struct logic_case {
    const char* name;
    std::vector<route_row> table;
    int replace;
    std::string resolv;               // "" : no local DNS
    std::set<std::string> while_up;  // the table after the first SetRoute
    std::set<std::string> after_second;  // and after a second one
    std::vector<uint32_t> sleeps;        // a pass that found both routes settles for 1 s
};

// The two /1 halves cover all of IPv4 through the peer. Being longer prefixes than /0, they win
// over any default without that default being touched.
const std::string half1 = "0.0.0.0/1 via 10.0.0.1 dev 5 metric 30 onlink";
const std::string half2 = "128.0.0.0/1 via 10.0.0.1 dev 5 metric 30 onlink";
const std::string net = "192.0.2.0/24 at 192.0.2.2 dev 2 metric 0";
const std::string peer = "10.0.0.1/32 at 10.7.0.2 dev 5 metric 30";
// Host route to the server through the old default's gateway, at that default's metric, so the
// tunnel's own traffic stays on the LAN.
const std::string server = "203.0.113.5/32 via 192.0.2.1 dev 2 metric 10";

// A default with two next hops and what the route code does not read (its
// metrics: mtu 1400), as a router may leave it.
route_row two_hop_default(uint32_t metric) {
    route_row r = row("0.0.0.0", 0, "192.0.2.1", route_indirect, 2, metric);
    r.proto = 3;
    r.hops.resize(2);
    r.hops[0].gateway = ip("192.0.2.1");
    r.hops[0].if_index = 2;
    r.hops[1].gateway = ip("192.0.2.3");
    r.hops[1].if_index = 3;
    r.hops[1].weight = 2;
    r.attrs = {12, 0, 8, 0, 8, 0, 2, 0, 0x78, 5, 0, 0};
    return r;
}

// A host route through that default's first next hop, with its metrics.
std::string via_first_hop(const char* dst, uint32_t metric) {
    // Copies the default's attrs so that the expected server and DNS host routes carry the same
    // raw attributes and the first hop's gateway and interface.
    route_row r = row(dst, 32, "192.0.2.1", route_indirect, 2, metric);
    r.attrs = two_hop_default(0).attrs;
    return route_text(r);
}

const std::vector<logic_case> logic_cases = {
    {"MetricModeRaisesEveryZeroRouteOnce",
     {lan_default, row("0.0.0.0", 8, "192.0.2.9", route_indirect, 2, 5), lan_net, adapter},
     0,
     "",
     {"0.0.0.0/0 via 192.0.2.1 dev 2 metric 40", "0.0.0.0/8 via 192.0.2.9 dev 2 metric 35", net, peer, server, half1,
      half2},
     {"0.0.0.0/0 via 192.0.2.1 dev 2 metric 40", "0.0.0.0/8 via 192.0.2.9 dev 2 metric 35", net, peer,
      "203.0.113.5/32 via 192.0.2.1 dev 2 metric 40", half1, half2},
     {1000, 1000}},
    {"MetricModeLeavesAWorseDefaultAlone",
     {row("0.0.0.0", 0, "192.0.2.1", route_indirect, 2, 50), lan_net, adapter},
     0,
     "",
     {"0.0.0.0/0 via 192.0.2.1 dev 2 metric 50", net, peer, "203.0.113.5/32 via 192.0.2.1 dev 2 metric 50", half1,
      half2},
     {"0.0.0.0/0 via 192.0.2.1 dev 2 metric 50", net, peer, "203.0.113.5/32 via 192.0.2.1 dev 2 metric 50", half1,
      half2},
     {1000, 1000}},
    {"ReplaceModeDeletesTheDefaultOnce",
     {lan_default, lan_net, adapter},
     1,
     "",
     {net, peer, server, half1, half2},
     {net, peer, server, half1, half2},
     {1000}},
    {"LowestMetricDefaultWinsAndTiesGoToTheLaterRow",
     {row("0.0.0.0", 0, "192.0.2.7", route_indirect, 2, 20), row("0.0.0.0", 0, "192.0.2.8", route_indirect, 2, 10),
      // Metrics compare in 16 bits: 65546 ties with 10, and the later row wins.
      row("0.0.0.0", 0, "192.0.2.9", route_indirect, 2, 65546), lan_net, adapter},
     1,
     "",
     {"0.0.0.0/0 via 192.0.2.7 dev 2 metric 20", "0.0.0.0/0 via 192.0.2.8 dev 2 metric 10", net, peer,
      "203.0.113.5/32 via 192.0.2.9 dev 2 metric 65546", half1, half2},
     // The next pass takes the next best as the old default; both come back.
     {"0.0.0.0/0 via 192.0.2.7 dev 2 metric 20", net, peer, "203.0.113.5/32 via 192.0.2.8 dev 2 metric 10", half1,
      half2},
     {1000, 1000}},
    {"DnsServersGetHostRoutesExceptThePeerAndThisMachine",
     {lan_default, lan_net, adapter},
     1,
     "nameserver 192.0.2.53\nnameserver 10.0.0.1\nnameserver 127.0.0.53\nnameserver 0.0.0.0\n"
     "nameserver 198.51.100.53\n",
     {net, peer, server, half1, half2, "192.0.2.53/32 via 192.0.2.1 dev 2 metric 10",
      "198.51.100.53/32 via 192.0.2.1 dev 2 metric 10"},
     {net, peer, server, half1, half2, "192.0.2.53/32 via 192.0.2.1 dev 2 metric 10",
      "198.51.100.53/32 via 192.0.2.1 dev 2 metric 10"},
     {1000}},
    {"MetricModeRaisesADefaultWithTwoNextHopsWhole",
     {two_hop_default(10), lan_net, adapter},
     0,
     "nameserver 192.0.2.53\n",
     {route_text(two_hop_default(40)), net, peer, via_first_hop("203.0.113.5", 10), via_first_hop("192.0.2.53", 10),
      half1, half2},
     {route_text(two_hop_default(40)), net, peer, via_first_hop("203.0.113.5", 40), via_first_hop("192.0.2.53", 40),
      half1, half2},
     {1000, 1000}},
    {"ReplaceModePutsBackADefaultWithTwoNextHopsWhole",
     {two_hop_default(10), lan_net, adapter},
     1,
     "",
     {net, peer, via_first_hop("203.0.113.5", 10), half1, half2},
     {net, peer, via_first_hop("203.0.113.5", 10), half1, half2},
     {1000}},
    {"SeventeenDnsServersGetNoRoutes",
     {lan_default, lan_net, adapter},
     1,
     [] {
         std::string t;
         for (int i = 1; i <= 17; i++) t += "nameserver 192.0.2." + std::to_string(100 + i) + "\n";
         return t;
     }(),
     {net, peer, server, half1, half2},
     {net, peer, server, half1, half2},
     {1000}},
};

class RoutesLogicCases : public RoutesLogic, public ::testing::WithParamInterface<logic_case> {};

// DNS routes are queued before SetRoute only when the case has a resolv.conf. restore_routes must
// give back the starting table exactly, in whatever mode and after however many passes.
TEST_P(RoutesLogicCases, SetTwiceThenRestoreLeavesTheTableAsItWas) {
    const logic_case& c = GetParam();
    start(c.table, c.replace);
    if (!c.resolv.empty()) {
        dns(c.resolv);
        set_dns_routes();
    }
    SetRoute(&replace);
    EXPECT_EQ(texts(routes_fake::table()), c.while_up);
    SetRoute(&replace);
    EXPECT_EQ(texts(routes_fake::table()), c.after_second);
    // The expected sleeps are written as whole waits; in_slices turns them into the form the
    // recorder holds.
    EXPECT_EQ(slept, in_slices(c.sleeps));
    // Both routes are found on the first dump, so no progress stage is reported, unlike the run
    // with no adapter route.
    EXPECT_TRUE(stages.empty());
    restore_routes();
    EXPECT_EQ(texts(routes_fake::table()), texts(c.table)) << route_log();
    // Nothing changes after the shutdown flag.
    routes_fake::clear_calls();
    SetRoute(&replace);
    set_server_route();
    change_server_route(ip("203.0.113.6"));
    EXPECT_TRUE(routes_fake::calls().empty());
}

// Each instance is named after its case, so a failure names the table that caused it.
INSTANTIATE_TEST_SUITE_P(Tables, RoutesLogicCases, ::testing::ValuesIn(logic_cases),
                         [](const ::testing::TestParamInfo<logic_case>& i) { return std::string(i.param.name); });

TEST_F(RoutesLogic, LogTellsEveryStep) {
    start({lan_default, lan_net, adapter}, 0);
    dns("nameserver 192.0.2.53\nnameserver 10.0.0.1\n");
    set_dns_routes();
    SetRoute(&replace);
    restore_routes();
    const std::string log = route_log();
    const char* lines[] = {
        "Try to set DNS servers route\n",
        "DnsQueryConfig return 0. DNS List:\n",
        "n: 1. addr: 192.0.2.53\n",
        "n: 2. addr: 10.0.0.1\n",
        "SetRoute. replace=0. \n",
        "Route table (size 3):\n",
        "Dst: 0.0.0.0 Mask: 0.0.0.0 Via: 192.0.2.1 Met: 10\n",
        " DEF \n",
        "Dst: 10.0.0.1 Mask: 255.255.255.255 Via: 10.7.0.2 Met: 30\n",
        " TUN \n",
        "found default route: Dst: 0 Mask: 0 Via: 10200c0 Met: 10\n",
        "found tun route: Dst: 100000a Mask: ffffffff Via: 200070a Met: 30\n",
        "Old default route metric set\n",
        "Set DNS route success\n",
        "Set server route success\n",
        "Set default route 1 success\n",
        "Set default route 2 success\n",
        "Old default route metric restored\n",
        "Default route 1 removed.\n",
        "Default route 2 removed.\n",
        "Route to DNS server removed.\n",
        "Route to quorin server removed.\n",
    };
    // Each search starts where the previous line was found, so the lines must come in this order,
    // though other lines may lie between them.
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_EQ(log.find("Set DNS route success\n", log.find("Set DNS route success\n") + 1), std::string::npos)
        << "the peer gets no DNS route";
}

// With no adapter route, SetRoute reports stage 7 and waits 500 ms ten times, which is 5 s of
// simulated time. It dumps the table once more, reports stage 9 and gives up: 11 dumps in all.
TEST_F(RoutesLogic, AdapterRouteThatNeverAppearsEndsInStageNine) {
    start({lan_default, lan_net}, 0);
    SetRoute(&replace);
    std::vector<int> want(10, 7);
    want.push_back(9);
    EXPECT_EQ(stages, want);
    EXPECT_EQ(slept, in_slices(std::vector<uint32_t>(10, 500)));
    const std::vector<std::string> calls = routes_fake::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "dump"), 11);
    const std::string log = route_log();
    EXPECT_NE(log.find("Tun route not found, mb adapter still init?\n"), std::string::npos);
    EXPECT_NE(log.find("Tun or default route not found\n"), std::string::npos);
    EXPECT_EQ(texts(routes_fake::table()), texts({lan_default, lan_net})) << "nothing was changed";
}

// A present adapter route with no default is a plain failure. There is nothing to wait for, so no
// stage is reported and there is no sleep.
TEST_F(RoutesLogic, AdapterRouteWithoutDefaultIsNoWait) {
    start({lan_net, adapter}, 0);
    SetRoute(&replace);
    EXPECT_TRUE(stages.empty());
    EXPECT_TRUE(slept.empty());
    EXPECT_NE(route_log().find("Tun or default route not found\n"), std::string::npos);
}

// route_monitor_waiting tells when the monitor is blocked for a change, and route_monitor_passes
// counts the passes it has made.
TEST_F(RoutesLogic, MonitorReappliesOnceAndMovesTheServerRoute) {
    start({lan_default, lan_net, adapter}, 1);
    SetRoute(&replace);
    route_monitor_start(&replace);
    ASSERT_TRUE(wait_for([] { return route_monitor_waiting(); }));

    // Someone deletes a half route: the monitor puts it back, once; its own
    // changes do not wake it again.
    route_row h1 = row("0.0.0.0", 1, "10.0.0.1", route_indirect, 5, 30);
    routes_fake::outside_del(h1);
    ASSERT_TRUE(wait_for([] { return route_monitor_passes() == 1 && route_monitor_waiting(); }));
    EXPECT_TRUE(texts(routes_fake::table()).count(half1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a loop to show
    EXPECT_EQ(route_monitor_passes(), 1);

    // The server route moves: the new host route appears through the same LAN gateway and metric,
    // and the old one is removed.
    change_server_route(ip("203.0.113.77"));
    ASSERT_TRUE(wait_for([] {
        return texts(routes_fake::table()).count("203.0.113.77/32 via 192.0.2.1 dev 2 metric 10") == 1;
    })) << route_log();
    EXPECT_EQ(texts(routes_fake::table()).count(server), 0u);

    // restore_routes must also end the monitor. Joining within 500 ms proves it does not sleep
    // through the stop.
    const auto t0 = std::chrono::steady_clock::now();
    restore_routes();
    EXPECT_TRUE(route_monitor_join(500));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(texts(routes_fake::table()), texts({lan_default, lan_net, adapter}));
}

// In replace mode a default that reappears is deleted again on the next pass. The restore then
// adds it back once and does not fail on a route that already exists.
TEST_F(RoutesLogic, DefaultAddedAgainInReplaceModeIsPutBackOnce) {
    start({lan_default, lan_net, adapter}, 1);
    SetRoute(&replace);
    routes_fake::outside_add(lan_default);
    SetRoute(&replace);
    EXPECT_EQ(texts(routes_fake::table()), std::set<std::string>({net, peer, server, half1, half2}));
    restore_routes();
    EXPECT_EQ(texts(routes_fake::table()), texts({lan_default, lan_net, adapter}));
    EXPECT_EQ(route_log().find("Restore old default route failed"), std::string::npos) << route_log();
}

// A DHCP renewal adds the same default again, and a second default appears
// through another gateway, while the routes are set; a pass of the monitor
// may come before the stop or not. Afterwards the table holds what it held
// and the second default, each once, at its own metric, none raised.
TEST_F(RoutesLogic, DefaultsAddedWhileUpAreEachThereOnceAfterTheRestore) {
    // A second default through another gateway, at metric 20, between the LAN default's 10 and its
    // raised 40.
    const route_row second = row("0.0.0.0", 0, "192.0.2.7", route_indirect, 2, 20);
    for (const int mode : {0, 1}) {
        for (const bool pass_before_stop : {true, false}) {
            SCOPED_TRACE(std::string(mode ? "replace" : "metric") + (pass_before_stop ? ", a pass" : ", no pass"));
            // Each of the four runs starts from a reset state, because SetUp ran only once for the
            // whole test.
            routes_reset();
            start({lan_default, lan_net, adapter}, mode);
            SetRoute(&replace);
            routes_fake::outside_add(lan_default);
            routes_fake::outside_add(second);
            if (pass_before_stop) {
                SetRoute(&replace);
                const std::set<std::string> up = texts(routes_fake::table());
                // Nothing is raised twice, and the old default is not back
                // in front (with route=replace only the best default goes).
                for (const uint32_t metric : mode ? std::vector<uint32_t>{10} : std::vector<uint32_t>{10, 20, 70}) {
                    route_row d = metric == 20 ? second : lan_default;
                    d.metric = metric;
                    EXPECT_EQ(up.count(route_text(d)), 0u) << route_text(d) << "\n" << route_log();
                }
            }
            restore_routes();
            // The second default is kept at its own metric 20, and the adapter row stays, since
            // the route code did not add it.
            EXPECT_EQ(texts(routes_fake::table()), texts({lan_default, lan_net, adapter, second})) << route_log();
            EXPECT_EQ(route_log().find("failed"), std::string::npos) << route_log();
            EXPECT_EQ(route_log().find("error"), std::string::npos) << route_log();
        }
    }
}

// ---------------------------------------------------------------- real routes

// A private namespace with a LAN (veth, 192.0.2.2/24, default through
// 192.0.2.1 metric 10) and a TUN device at 10.7.0.2 with peer 10.0.0.1,
// its peer route at metric 30.
class RoutesNamespace : public RoutesBase {
protected:
    // GTEST_SKIP leaves the test body unrun when no private namespace can be had; TearDown still
    // runs. The veth peer end is set up too, and before records `ip route` for the exact
    // comparison after the restore.
    void SetUp() override {
        RoutesBase::SetUp();
        if (!ns.ok()) GTEST_SKIP() << ns.why();
        ASSERT_EQ(sh("ip link add " + lan + " type veth peer name " + lan + "p && ip link set " + lan + "p up"), 0);
        ASSERT_EQ(sh("ip link set " + lan + " up && ip addr add 192.0.2.2/24 dev " + lan), 0);
        ASSERT_EQ(sh("ip route add default via 192.0.2.1 dev " + lan + " metric 10"), 0);
        ASSERT_EQ(sh("ip tuntap add " + tun_dev + " mode tun && ip link set " + tun_dev + " up"), 0);
        ASSERT_EQ(sh("ip addr add 10.7.0.2 peer 10.0.0.1 dev " + tun_dev + " metric 30"), 0);
        dns("nameserver 192.0.2.53\nnameserver 10.0.0.1\n");
        before = sh_out("ip route");
        set_route_params(ip("10.7.0.2"), ip("10.0.0.1"), ip("203.0.113.5"));
    }
    // `ip route get` shows the route the kernel would pick for a destination, with its gateway and
    // device.
    std::string dev_of(const std::string& dst) { return sh_out("ip route get " + dst); }

    private_netns ns;
    std::string lan = unique_name("qrl");
    // The device names come from unique_name with these prefixes; the expected lines in mode_cases
    // write them as L and T.
    std::string tun_dev = unique_name("qrt");
    std::string before;
};

struct mode_case {
    const char* name;
    int replace;
    std::vector<std::string> while_up;  // lines of `ip route`, LAN as L and tunnel as T
};

// The routes the code adds show up as proto static. The halves take the tunnel's source 10.7.0.2.
// Only metric mode keeps a default, raised to 40.
const std::vector<mode_case> mode_cases = {
    {"MetricMode",
     0,
     {"default via 192.0.2.1 dev L metric 40", "0.0.0.0/1 via 10.0.0.1 dev T proto static src 10.7.0.2 metric 30 onlink",
      "128.0.0.0/1 via 10.0.0.1 dev T proto static src 10.7.0.2 metric 30 onlink",
      "192.0.2.53 via 192.0.2.1 dev L proto static metric 10",
      "203.0.113.5 via 192.0.2.1 dev L proto static metric 10"}},
    {"ReplaceMode",
     1,
     {"0.0.0.0/1 via 10.0.0.1 dev T proto static src 10.7.0.2 metric 30 onlink",
      "128.0.0.0/1 via 10.0.0.1 dev T proto static src 10.7.0.2 metric 30 onlink",
      "192.0.2.53 via 192.0.2.1 dev L proto static metric 10",
      "203.0.113.5 via 192.0.2.1 dev L proto static metric 10"}},
};

class RoutesNamespaceModes : public RoutesNamespace, public ::testing::WithParamInterface<mode_case> {};

TEST_P(RoutesNamespaceModes, TakeOverTheDefaultAndGiveItBack) {
    replace = GetParam().replace;
    set_dns_routes();
    SetRoute(&replace);
    std::string up = sh_out("ip route");
    for (std::string line : GetParam().while_up) {
        // Swaps the one letter after " dev " for the real name. For example, "dev L metric 40"
        // becomes "dev " + lan + " metric 40".
        line.replace(line.find(" dev ") + 5, 1, line[line.find(" dev ") + 5] == 'L' ? lan : tun_dev);
        EXPECT_NE(up.find(line), std::string::npos) << line << "\n" << up;
    }
    EXPECT_EQ(up.find("10.0.0.1 via"), std::string::npos) << "no DNS route to the peer\n" << up;
    // The default at metric 10 must be gone: raised in metric mode, deleted in replace mode.
    EXPECT_EQ(up.find("default via 192.0.2.1 dev " + lan + " metric 10"), std::string::npos) << up;
    EXPECT_NE(dev_of("198.51.100.1").find("via 10.0.0.1 dev " + tun_dev), std::string::npos);
    EXPECT_NE(dev_of("203.0.113.5").find("via 192.0.2.1 dev " + lan), std::string::npos);
    restore_routes();
    EXPECT_EQ(sh_out("ip route"), before) << route_log();
}

INSTANTIATE_TEST_SUITE_P(Modes, RoutesNamespaceModes, ::testing::ValuesIn(mode_cases),
                         [](const ::testing::TestParamInfo<mode_case>& i) { return std::string(i.param.name); });

TEST_F(RoutesNamespace, MonitorPutsBackADeletedHalfRouteAndServerRouteFollowsSetServer) {
    SetRoute(&replace);
    route_monitor_start(&replace);
    ASSERT_TRUE(wait_for([] { return route_monitor_waiting(); }));

    // The deletion is made by `ip` outside the process, so the monitor learns of it from the
    // kernel, not from the route code.
    ASSERT_EQ(sh("ip route del 0.0.0.0/1"), 0);
    ASSERT_TRUE(wait_for([&] { return sh_out("ip route show 0.0.0.0/1").find("via 10.0.0.1") != std::string::npos; }))
        << route_log();
    ASSERT_TRUE(wait_for([] { return route_monitor_passes() == 1 && route_monitor_waiting(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a loop to show
    // A second pass here would mean the monitor's own re-add woke it again.
    EXPECT_EQ(route_monitor_passes(), 1) << route_log();
    EXPECT_NE(route_log().find("route table changed, ret: 0\n"), std::string::npos);

    change_server_route(ip("203.0.113.77"));
    ASSERT_TRUE(wait_for([&] { return !sh_out("ip route show 203.0.113.77").empty(); })) << route_log();
    EXPECT_EQ(sh_out("ip route show 203.0.113.5"), "");

    const auto t0 = std::chrono::steady_clock::now();
    restore_routes();
    EXPECT_TRUE(route_monitor_join(500)) << "the monitor stops within the console's wait";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(sh_out("ip route"), before) << route_log();
}

// A change made while the monitor's pass for an earlier one still runs gets
// a pass of its own.
TEST_F(RoutesNamespace, TwoDeletionsWhileAPassRunsAreBothRepaired) {
    SetRoute(&replace);
    route_monitor_start(&replace);
    ASSERT_TRUE(wait_for([] { return route_monitor_waiting(); }));
    // Both deletions run in one shell command, 0.4 s apart.
    ASSERT_EQ(sh("ip route del 0.0.0.0/1 && sleep 0.4 && ip route del 128.0.0.0/1"), 0);
    for (const std::string half : {"0.0.0.0/1", "128.0.0.0/1"})
        EXPECT_TRUE(wait_for([&] { return sh_out("ip route show " + half).find("via 10.0.0.1") != std::string::npos; }))
            << half << " missing\n" << route_log();
    restore_routes();
    EXPECT_TRUE(route_monitor_join(500));
    EXPECT_EQ(sh_out("ip route"), before) << route_log();
}

TEST_F(RoutesNamespace, FatalErrorAfterRoutesWereSetRestoresThem) {
    // Runs in a child so that fatal_error's exit does not end the test binary. The child prints to
    // stdout whether replace mode deleted the default, and the parent reads that in r.out.
    const test_support::child_result r = test_support::run_child([&] {
        replace = 1;
        set_route_params(ip("10.7.0.2"), ip("10.0.0.1"), ip("203.0.113.5"));
        SetRoute(&replace);
        std::printf("%s", sh_out("ip route show default").empty() ? "default deleted\n" : "default kept\n");
        fatal_error(__LINE__, "Can't connect to tunnel control socket.");
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("default deleted\n"), std::string::npos) << r.out;
    // The child exited with code 1 and the table is as before, so fatal_error put the routes back
    // before exiting.
    EXPECT_EQ(sh_out("ip route"), before) << route_log();
}

}  // namespace
