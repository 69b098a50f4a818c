// The route, adapter and DNS server layers: the resolver configuration
// parser and the route message codec on their own, and the rtnetlink
// operations against real devices and routes in a private network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/adapters.h"
#include "platform/dns_servers.h"
#include "platform/routes.h"
#include "platform/rtnl.h"
#include "tests/engine/support/netns.h"

namespace {

using test_support::private_netns;
using test_support::sh;
using test_support::sh_out;
using test_support::unique_name;

// Converts dotted text to the network-byte-order value inet_addr returns, the same form the lists
// and rows under test hold, so their fields compare directly with it.
uint32_t ip(const char* text) { return inet_addr(text); }

// Polls with a zero timeout, so it never blocks; it is true only when poll reports this one
// descriptor ready at that moment.
bool poll_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

std::string repeat_servers(int n) {
    std::string t;
    for (int i = 1; i <= n; i++) t += "nameserver 192.0.2." + std::to_string(i) + "\n";
    return t;
}

// One parser input, the code it must return and the addresses it must yield, in order.
struct dns_case {
    std::string text;
    int rc;
    std::vector<std::string> servers;
};

TEST(RoutesDnsServers, NameserverLinesOfResolverConfiguration) {
    // In order: plain lines; comments, other keywords, leading whitespace, a tab and a trailing
    // remark; IPv6 and scoped entries skipped while the IPv4 one stays; a wrong keyword, a missing
    // address and an out-of-range octet dropped without failing; a CRLF ending; exactly 16
    // servers; 17, refused; and empty text, which is no error.
    const std::vector<dns_case> cases = {
        {"nameserver 10.1.1.1\nnameserver 10.1.1.2\n", 0, {"10.1.1.1", "10.1.1.2"}},
        {"# nameserver 10.9.9.9\nsearch example\n  nameserver\t192.0.2.53 # office\noptions ndots:2", 0, {"192.0.2.53"}},
        {"nameserver ::1\nnameserver fe80::1%eth0\nnameserver 192.0.2.1", 0, {"192.0.2.1"}},
        {"nameservers 1.2.3.4\nnameserver\nnameserver 300.1.1.1\n", 0, {}},
        {"nameserver 192.0.2.7\r\n", 0, {"192.0.2.7"}},
        {repeat_servers(16), 0, {}},  // 16 are checked by count below
        {repeat_servers(17), ERANGE, {}},
        {"", 0, {}},
    };
    for (const dns_case& c : cases) {
        dns_server_list list;
        EXPECT_EQ(parse_dns_servers(c.text.data(), c.text.size(), &list), c.rc) << c.text;
        if (c.text == repeat_servers(16)) {
            ASSERT_EQ(list.count, 16u);
            EXPECT_EQ(list.addr[15], ip("192.0.2.16"));
            continue;
        }
        // The count is asserted before indexing, so a short list stops the case instead of reading
        // entries that were never filled.
        ASSERT_EQ(list.count, c.servers.size()) << c.text;
        for (size_t i = 0; i < c.servers.size(); i++) EXPECT_EQ(list.addr[i], ip(c.servers[i].c_str())) << c.text;
    }
}

TEST(RoutesDnsServers, FileIsInjectable) {
    // The process id keeps concurrent runs from sharing one file.
    const std::string path = "/tmp/quorin-resolv-" + std::to_string(getpid());
    std::ofstream(path) << "nameserver 198.51.100.53\n";
    // read_dns_servers reads whatever path was set here; nullptr is passed at the end, after both
    // reads.
    dns_servers_set_path(path.c_str());
    dns_server_list list;
    EXPECT_EQ(read_dns_servers(&list), 0);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.addr[0], ip("198.51.100.53"));
    unlink(path.c_str());
    // Once the file is gone the read fails with ENOENT and the one-entry list from the previous
    // read is emptied, not left standing.
    EXPECT_EQ(read_dns_servers(&list), ENOENT);
    EXPECT_EQ(list.count, 0u);
    dns_servers_set_path(nullptr);
}

// Anything but a whole regular file gives no list, not an empty or a cut
// one, and a FIFO is not waited on.
TEST(RoutesDnsServers, OnlyAWholeRegularFileGivesServers) {
    // Each path carries the process id so parallel runs do not collide; all three are removed at
    // the end.
    const std::string dir = "/tmp/quorin-resolv-dir-" + std::to_string(getpid());
    const std::string big = "/tmp/quorin-resolv-big-" + std::to_string(getpid());
    const std::string fifo = "/tmp/quorin-resolv-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // The bound falls inside the address: 192.0.2.1 of 192.0.2.123.
        std::ofstream f(big);
        f << "#" << std::string((1 << 20) - 22, 'x') << "\nnameserver 192.0.2.123\n" << std::string(1 << 20, '#');
    }
    // /dev/null is a character device and the FIFO is not regular either, both EINVAL; the
    // directory gives EISDIR; the oversized file gives EFBIG.
    const std::pair<std::string, int> cases[] = {{"/dev/null", EINVAL}, {fifo, EINVAL}, {dir, EISDIR}, {big, EFBIG}};
    for (const auto& [path, rc] : cases) {
        dns_servers_set_path(path.c_str());
        dns_server_list list;
        // A stale count of 5 proves each failure clears the list rather than leaving what was
        // there.
        list.count = 5;
        EXPECT_EQ(read_dns_servers(&list), rc) << path;
        EXPECT_EQ(list.count, 0u) << path;
    }
    dns_servers_set_path(nullptr);
    rmdir(dir.c_str());
    unlink(big.c_str());
    unlink(fifo.c_str());
}

TEST(RoutesMasks, PrefixLengthsBothWays) {
    const struct {
        const char* mask;
        int len;
    } cases[] = {{"0.0.0.0", 0}, {"128.0.0.0", 1}, {"255.255.255.0", 24}, {"255.255.255.255", 32},
                 {"255.0.255.0", -1}, {"0.0.0.255", -1}};
    // Masks go in as network-order values. A mask whose set bits are not all leading gives -1 and
    // is not tried backwards, since no prefix length produces it.
    for (const auto& c : cases) {
        EXPECT_EQ(mask_prefix_len(ip(c.mask)), c.len) << c.mask;
        if (c.len >= 0) {
            EXPECT_EQ(prefix_mask(c.len), ip(c.mask)) << c.mask;
        }
    }
}

// A route message written from a row reads back as that row; one cut short
// anywhere is refused or read up to the cut, never past it.
TEST(RoutesMessages, WrittenRouteReadsBackAndCutMessagesStayInside) {
    // Raw attribute bytes for the first hop; route_text must show them unchanged after the round
    // trip.
    const std::vector<uint8_t> realm = {8, 0, RTA_FLOW, 0, 7, 0, 0, 0};
    route_row r;
    r.dst = ip("198.51.100.0");
    r.mask = prefix_mask(24);
    r.next_hop = ip("192.0.2.1");
    r.if_index = 3;
    r.metric = 100;
    r.type = route_indirect;
    r.proto = 3;
    r.tos = 0x10;
    r.flags = route_flag_onlink;
    r.pref_src = ip("192.0.2.2");
    // Two hops make it a multipath route: the first carries the raw attributes, the second a
    // weight and its own onlink flag.
    r.hops.resize(2);
    r.hops[0].gateway = ip("192.0.2.1");
    r.hops[0].if_index = 3;
    r.hops[0].attrs = realm;
    r.hops[1].gateway = ip("192.0.2.3");
    r.hops[1].if_index = 4;
    r.hops[1].weight = 256;
    r.hops[1].flags = route_flag_onlink;
    // Raw route-level attribute bytes the row carries alongside its named fields.
    r.attrs = {12, 0, RTA_METRICS, 0, 8, 0, RTAX_MTU, 0, 0x78, 5, 0, 0};
    // The request is written from this copy but compared against r, so an equal read-back text
    // shows the writer leaves the two down flags out.
    route_row down = r;
    // A route on a link that is down says so; the kernel takes no such request.
    down.flags |= RTNH_F_LINKDOWN | RTNH_F_DEAD;

    // The returned header points into buf, and its nlmsg_len bounds the message written.
    char buf[rtnl::buffer_bytes];
    nlmsghdr* nlh = rtnl::route_request(buf, sizeof buf, RTM_NEWROUTE, 0, down);
    ASSERT_NE(nlh, nullptr);
    // Copying exactly nlmsg_len bytes leaves the parser no slack past the message, so the cut loop
    // below tests real ends.
    const std::vector<uint8_t> msg(buf, buf + nlh->nlmsg_len);
    rtnl::route_message m;
    ASSERT_EQ(rtnl::parse_route(msg.data(), msg.size(), &m), 0);
    EXPECT_EQ(route_text(m.row), route_text(r));
    // The row names no table or route type, yet the parsed message reports the main table and
    // unicast.
    EXPECT_EQ(m.table, unsigned(RT_TABLE_MAIN));
    EXPECT_EQ(m.route_kind, RTN_UNICAST);
    // Sixty bytes cannot hold this row, so the writer must return nullptr rather than write the
    // rest past the buffer.
    EXPECT_EQ(rtnl::route_request(buf, 60, RTM_NEWROUTE, 0, r), nullptr) << "written past its buffer";

    // Every prefix from 0 bytes up to one byte short is parsed; each must give success or EINVAL,
    // nothing else.
    for (size_t n = 0; n < msg.size(); n++) {
        std::vector<uint8_t> cut(msg.begin(), msg.begin() + long(n));
        // nlmsg_len is the first field of nlmsghdr. Once the cut holds a whole header, that field
        // is rewritten to the cut length, so the header agrees with the bytes and only the inner
        // attribute lengths can point past the end.
        if (n >= sizeof(nlmsghdr)) {
            const uint32_t len = uint32_t(n);
            std::memcpy(cut.data(), &len, sizeof len);
        }
        const int rc = rtnl::parse_route(cut.data(), cut.size(), &m);
        EXPECT_TRUE(rc == 0 || rc == EINVAL) << n;
    }
}

// ---------------------------------------------------------------- rtnetlink

// A "LAN": one end of a veth pair with 192.0.2.2/24 and the default route
// through 192.0.2.1.
class RoutesNetlink : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns.ok()) GTEST_SKIP() << ns.why();
        ASSERT_EQ(sh("ip link add " + lan + " type veth peer name " + lan + "p"), 0);
        ASSERT_EQ(sh("ip link set " + lan + "p up && ip link set " + lan + " up"), 0);
        ASSERT_EQ(sh("ip addr add 192.0.2.2/24 dev " + lan), 0);
        ASSERT_EQ(sh("ip route add default via 192.0.2.1 dev " + lan + " metric 7"), 0);
        // Read after the device exists; rows from routes() are compared against it.
        lan_index = if_nametoindex(lan.c_str());
    }
    // A route through the LAN's gateway.
    route_row via_gateway(const char* dst, int len, uint32_t metric) const {
        route_row r;
        r.dst = ip(dst);
        r.mask = prefix_mask(len);
        r.next_hop = ip("192.0.2.1");
        r.type = route_indirect;
        r.if_index = lan_index;
        r.metric = metric;
        return r;
    }
    // Returns the first row with that destination and prefix length, or nullptr. The pointer is
    // into t and is good only while t is unchanged. Metric is not compared, so among several
    // routes to one prefix the first listed wins.
    static const route_row* find(const std::vector<route_row>& t, const char* dst, int len) {
        for (const route_row& r : t)
            if (r.dst == ip(dst) && mask_prefix_len(r.mask) == len) return &r;
        return nullptr;
    }
    // Declared before the link name, so it is constructed first; SetUp checks ok() before creating
    // anything.
    private_netns ns;
    std::string lan = unique_name("qrl");
    uint32_t lan_index = 0;
};

TEST_F(RoutesNetlink, DumpShowsEveryRouteWithItsNextHop) {
    ASSERT_EQ(sh("ip route add 198.51.100.0/24 dev " + lan), 0);  // direct, no source named
    std::vector<route_row> t;
    ASSERT_EQ(routes().dump(&t), 0);
    const struct {
        const char* dst;
        int len;
        const char* next_hop;
        uint8_t type;
        uint32_t metric;
    } want[] = {{"0.0.0.0", 0, "192.0.2.1", route_indirect, 7},
                {"192.0.2.0", 24, "192.0.2.2", route_direct, 0},
                {"198.51.100.0", 24, "192.0.2.2", route_direct, 0}};
    for (const auto& w : want) {
        const route_row* r = find(t, w.dst, w.len);
        ASSERT_NE(r, nullptr) << w.dst;
        EXPECT_EQ(r->next_hop, ip(w.next_hop)) << w.dst;
        EXPECT_EQ(r->type, w.type) << w.dst;
        EXPECT_EQ(r->metric, w.metric) << w.dst;
        EXPECT_EQ(r->if_index, lan_index) << w.dst;
    }
    EXPECT_EQ(find(t, "127.0.0.0", 8), nullptr) << "the local table is not the routing table";
}

TEST_F(RoutesNetlink, AddAndDeleteAsTheKernelAnswers) {
    const route_row host = via_gateway("203.0.113.9", 32, 7);
    // A route added through routes() shows in ip as proto static with the metric it was given.
    EXPECT_EQ(routes().add(host), 0);
    EXPECT_NE(sh_out("ip route show 203.0.113.9").find("via 192.0.2.1 dev " + lan + " proto static metric 7"),
              std::string::npos)
        << sh_out("ip route");
    EXPECT_EQ(routes().add(host), EEXIST);
    route_row other_metric = host;
    other_metric.metric = 8;
    // Metric is part of what names a route: the same destination at metric 8 is not found.
    EXPECT_EQ(routes().del(other_metric), ESRCH);
    EXPECT_EQ(routes().del(host), 0);
    EXPECT_EQ(sh_out("ip route show 203.0.113.9"), "");
    EXPECT_EQ(routes().del(host), ESRCH);
    route_row unreachable = host;
    unreachable.next_hop = ip("10.99.0.1");
    EXPECT_NE(routes().add(unreachable), 0);
}

// A route read from the table, deleted and added again is the route it
// was, with whatever it carries.
TEST_F(RoutesNetlink, RoutesGoBackWholeAfterDeleteAndAdd) {
    // When next-hop id 5 cannot be made, the cases using nhid are reported and skipped, not
    // failed.
    const bool objects = sh("ip nexthop add id 5 via 192.0.2.1 dev " + lan) == 0;
    const struct {
        const char* dst;
        int len;
        uint32_t metric;
        const char* route;  // "dev L" is the LAN
        const char* first_hop;
    } cases[] = {
        {"0.0.0.0", 0, 100, "default via 192.0.2.1 dev L metric 100 mtu 1400 advmss 1300 initcwnd 10", "192.0.2.1"},
        {"0.0.0.0", 0, 50, "default metric 50 nexthop via 192.0.2.3 dev L nexthop via 192.0.2.1 dev L weight 2",
         "192.0.2.3"},
        {"198.51.100.0", 24, 5,
         "198.51.100.0/24 via 192.0.2.1 dev L tos 0x10 proto 42 src 192.0.2.2 metric 5 onlink realm 7 "
         "mtu lock 1300 quickack 1 congctl cubic",
         "192.0.2.1"},
        {"198.51.101.0", 24, 0, "198.51.101.0/24 dev L scope host proto 9", "192.0.2.2"},
        {"198.51.102.0", 24, 3,
         "198.51.102.0/24 metric 3 nexthop via 192.0.2.1 dev L weight 3 onlink realm 4 nexthop via 192.0.2.3 dev L",
         "192.0.2.1"},
        {"198.51.103.0", 24, 3, "198.51.103.0/24 nhid 5 metric 3", "192.0.2.1"},
    };
    // Each case's route stays installed afterwards, so later dumps also hold earlier ones.
    // Matching on metric as well as prefix tells the defaults at 100 and 50 apart from SetUp's at
    // 7.
    for (const auto& c : cases) {
        if (!objects && std::string(c.route).find("nhid") != std::string::npos) {
            std::printf("next-hop objects are not available here: %s not tried\n", c.route);
            continue;
        }
        std::string route = c.route;
        // Every "dev L" becomes the real device name; the search restarts from the beginning after
        // each replacement.
        for (size_t at = route.find("dev L"); at != std::string::npos; at = route.find("dev L"))
            route.replace(at, 5, "dev " + lan);
        ASSERT_EQ(sh("ip route add " + route), 0) << route;
        // A detailed listing of every table, which the route must match again after each way of
        // putting it back.
        const std::string shown = sh_out("ip -d -4 route show table all");
        std::vector<route_row> t;
        ASSERT_EQ(routes().dump(&t), 0);
        const auto it = std::find_if(t.begin(), t.end(), [&](const route_row& r) {
            return r.dst == ip(c.dst) && mask_prefix_len(r.mask) == c.len && r.metric == c.metric;
        });
        ASSERT_NE(it, t.end()) << route;
        EXPECT_EQ(it->next_hop, ip(c.first_hop)) << route;
        // Delete, check that something changed, then add the dumped row back: identical output
        // means the row kept every attribute the case set.
        ASSERT_EQ(routes().del(*it), 0) << route;
        EXPECT_NE(sh_out("ip -d -4 route show table all"), shown) << route;
        ASSERT_EQ(routes().add(*it), 0) << route;
        EXPECT_EQ(sh_out("ip -d -4 route show table all"), shown) << route;
        // As route.log writes it, ip makes the same route of it.
        const std::string text = route_ip_text(*it);
        ASSERT_EQ(routes().del(*it), 0) << route;
        EXPECT_EQ(sh("ip route add " + text), 0) << text;
        EXPECT_EQ(sh_out("ip -d -4 route show table all"), shown) << route << "\n" << text;
    }
}

// Once the first request has been made, the others need no descriptor: a
// process that has run out of them still puts its routes back.
TEST_F(RoutesNetlink, RequestsGoThroughOnceDescriptorsHaveRunOut) {
    // This first dump is made while descriptors are still free, which the comment above makes the
    // condition for the later requests.
    std::vector<route_row> t;
    ASSERT_EQ(routes().dump(&t), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // dup returns the lowest free descriptor, and making that number the soft limit admits no new
    // one. Example: with 0 to 9 open, dup gives 10, and a limit of 10 allows none more. The probe
    // is closed before the limit is set.
    none.rlim_cur = rlim_t(dup(0));
    close(int(none.rlim_cur));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const int spare = dup(0);
    // errno is saved at once, since the calls after it may overwrite it.
    const int spare_errno = errno;
    const route_row host = via_gateway("203.0.113.9", 32, 7);
    const int added = routes().add(host);
    const int dumped = routes().dump(&t);
    const int deleted = routes().del(host);
    // Every result is captured before the limit is restored, and it is restored before any check,
    // so a failing ASSERT cannot return with the process still starved.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(spare, -1);
    EXPECT_EQ(spare_errno, EMFILE);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(dumped, 0);
    EXPECT_EQ(deleted, 0);
    // The route is really gone, so the delete made under the limit took effect.
    EXPECT_EQ(sh_out("ip route show 203.0.113.9"), "");
}

TEST_F(RoutesNetlink, MonitorWakesOnChangesAndOnTheWakeDescriptor) {
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    const int h = routes().monitor_open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(write(wake[1], "w", 1), 1);
    // A byte already waiting on the pipe ends the wait with 0. The wait leaves the byte there, so
    // it is read off before the next step.
    EXPECT_EQ(routes().monitor_wait(h, wake[0]), 0);
    char b;
    ASSERT_EQ(read(wake[0], &b, 1), 1);

    // Several changes at once are one change.
    ASSERT_EQ(sh("ip route add 203.0.113.0/24 via 192.0.2.1 && ip route add 203.0.114.0/24 via 192.0.2.1"), 0);
    // Both routes come from the ip process, not this one, so they wake the monitor, and one call
    // returns 1 for the pair.
    EXPECT_EQ(routes().monitor_wait(h, wake[0]), 1);

    // This process's own changes do not wake; another's made among them
    // does. Each wait is ended by the wake descriptor after `ms` at the latest.
    const auto wait_at_most = [&](int ms) {
        // The promise tells the guard that the wait returned; if it has not returned within ms,
        // the guard writes a wake byte so the wait cannot hang the test.
        std::promise<void> returned;
        std::thread guard([&, done = returned.get_future()] {
            if (done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout)
                (void)!write(wake[1], "w", 1);
        });
        // The guard is joined before draining, so a byte it wrote late is drained too and cannot
        // end the next wait early.
        const int r = routes().monitor_wait(h, wake[0]);
        returned.set_value();
        guard.join();
        char drained[8];
        // Polling first makes the drain stop when the pipe is empty instead of blocking in read.
        while (poll_readable(wake[0]) && read(wake[0], drained, sizeof drained) > 0) {
        }
        return r;
    };
    const route_row own = via_gateway("198.51.100.0", 24, 0);
    ASSERT_EQ(routes().add(own), 0);
    ASSERT_EQ(routes().del(own), 0);
    // A 0 means the guard's byte ended the wait after 300 ms, so this process's own add and delete
    // did not wake it.
    EXPECT_EQ(wait_at_most(300), 0) << "woken by its own changes";
    ASSERT_EQ(routes().add(own), 0);
    // ip deletes a route between this process's own add and delete; that one foreign change must
    // still produce 1, with 20 seconds allowed.
    ASSERT_EQ(sh("ip route del 203.0.113.0/24"), 0);
    ASSERT_EQ(routes().del(own), 0);
    EXPECT_EQ(wait_at_most(20000), 1) << "a change of someone else's was lost among its own";
    routes().monitor_close(h);
    close(wake[0]);
    close(wake[1]);
}

TEST_F(RoutesNetlink, AdapterAddressesAreReleasedAndRenewed) {
    const std::string dev = unique_name("qrt");
    ASSERT_EQ(sh("ip tuntap add " + dev + " mode tun && ip link set " + dev + " up"), 0);
    const int watch = adapters().watch_open();
    ASSERT_GE(watch, 0);
    // With nothing changed yet, a short wait ends with 0; the address added next must end the
    // longer wait with 1.
    EXPECT_EQ(adapters().watch_wait(watch, 50), 0);
    ASSERT_EQ(sh("ip addr add 10.7.0.2 peer 10.0.0.1 dev " + dev + " metric 30"), 0);
    EXPECT_EQ(adapters().watch_wait(watch, 30000), 1);
    adapters().watch_close(watch);

    std::vector<adapter_entry> list;
    ASSERT_EQ(adapters().list(&list), 0);
    const uint32_t index = if_nametoindex(dev.c_str());
    EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                            [&](const adapter_entry& e) { return e.name == dev && e.index == index; }));
    std::vector<adapter_address> addrs;
    ASSERT_EQ(adapters().addresses(&addrs), 0);
    // Matched by the index the device got when it was created.
    auto mine = std::find_if(addrs.begin(), addrs.end(), [&](const adapter_address& a) { return a.index == index; });
    ASSERT_NE(mine, addrs.end());
    // For a peer address, local holds the device's own address and address holds the peer;
    // prefix_len 32 and route_metric 30 follow from the ip command.
    EXPECT_EQ(mine->local, ip("10.7.0.2"));
    EXPECT_EQ(mine->address, ip("10.0.0.1"));
    EXPECT_EQ(mine->prefix_len, 32);
    EXPECT_EQ(mine->route_metric, 30u);

    // Snapshot of the device's addresses and of the routing table, which renew must reproduce, the
    // metric-30 peer route included.
    const std::string before = sh_out("ip addr show dev " + dev) + sh_out("ip route");
    EXPECT_EQ(adapters().release(*mine), 0);
    EXPECT_EQ(sh_out("ip addr show dev " + dev).find("inet "), std::string::npos);
    // renew restores both the address and its route, since the combined output must match; a
    // second renew finds the address present and gives EEXIST.
    EXPECT_EQ(adapters().renew(*mine), 0);
    EXPECT_EQ(sh_out("ip addr show dev " + dev) + sh_out("ip route"), before);
    EXPECT_EQ(adapters().renew(*mine), EEXIST);
}

}  // namespace
