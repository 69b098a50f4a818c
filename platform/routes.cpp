/*
 * Reads and changes the kernel's main IPv4 routing table over rtnetlink, and writes routes out as
 * text. The netlink functions sit in one route_ops table, which routes() hands out and
 * routes_set_impl can swap; nullptr restores netlink. The dump keeps only unicast routes of the
 * main table and gives a route with no next hop its interface's first address. Adding never
 * replaces a route that exists. The monitor waits for route-change notifications or a wake
 * descriptor. route_ip_text writes a route in words ip route takes back; route_text writes a
 * compact form with raw numbers and hex attributes.
 */
#include "platform/routes.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/adapters.h"
#include "platform/rtnl.h"

// Rows parsed from the kernel are compared against the header's names, so those names must carry
// the kernel's values.
static_assert(route_proto_static == RTPROT_STATIC && route_scope_universe == RT_SCOPE_UNIVERSE &&
                  route_scope_link == RT_SCOPE_LINK && route_flag_onlink == RTNH_F_ONLINK,
              "the route constants are the kernel's");

namespace {

// The first IPv4 address of each interface: the next hop of its direct
// routes that name no source. Always the kernel's list: the route dump is.
int first_addresses(std::map<uint32_t, uint32_t>* out) {
    std::vector<adapter_address> all;
    // A nonzero error from the address dump is passed straight up.
    if (int err = adapters_rtnl_addresses(&all)) return err;
    for (const adapter_address& a : all) {
        const uint32_t addr = a.local ? a.local : a.address;
        // IFA_LOCAL is preferred where set, else the address. An interface's first address wins,
        // and later ones are skipped by the count check.
        if (addr && !out->count(a.index)) (*out)[a.index] = addr;
    }
    return 0;
}

int nl_dump(std::vector<route_row>* out) {
    out->clear();
    char buf[rtnl::buffer_bytes];
    nlmsghdr* nlh = rtnl::start(buf, RTM_GETROUTE, 0);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    // The family field limits the dump to IPv4 routes.
    rtm->rtm_family = AF_INET;
    bool need_addresses = false;
    int err = rtnl::dump(nlh, [&](const nlmsghdr* h) {
        rtnl::route_message m;
        if (h->nlmsg_type != RTM_NEWROUTE || rtnl::parse_route(h, h->nlmsg_len, &m) != 0) return;
        if (m.route_kind != RTN_UNICAST || m.table != RT_TABLE_MAIN) return;
        // The address dump costs a second netlink round trip, so it runs only when some route
        // lacks a next hop.
        if (!m.row.next_hop) need_addresses = true;
        out->push_back(std::move(m.row));
    });
    if (err || !need_addresses) return err;
    std::map<uint32_t, uint32_t> first;
    if ((err = first_addresses(&first)) != 0) return err;
    for (route_row& r : *out)
        if (!r.next_hop && first.count(r.if_index)) r.next_hop = first[r.if_index];
    return 0;
}

int nl_change(uint16_t type, uint16_t flags, const route_row& r) {
    char buf[rtnl::buffer_bytes];
    nlmsghdr* nlh = rtnl::route_request(buf, sizeof buf, type, flags, r);
    // A null message means the route did not fit in the buffer; that is reported as EMSGSIZE.
    return nlh ? rtnl::request(nlh) : EMSGSIZE;
}

// NLM_F_EXCL makes the kernel refuse an existing route with EEXIST instead of replacing it.
int nl_add(const route_row& r) { return nl_change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r); }

int nl_del(const route_row& r) { return nl_change(RTM_DELROUTE, 0, r); }

int nl_monitor_open() { return rtnl::subscribe(RTMGRP_IPV4_ROUTE); }

int nl_monitor_wait(int handle, int wake_fd) {
    // A failed open's negative result passes through unchanged.
    if (handle < 0) return handle;
    for (;;) {
        pollfd p[2] = {{handle, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // With no wake descriptor only the netlink socket is polled; p[1].revents then stays 0
        // from its initializer.
        const int n = poll(p, wake_fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // A wake takes precedence and returns 0 even when route changes are pending.
        if (p[1].revents) return 0;
        if (p[0].revents & (POLLERR | POLLNVAL)) return -EIO;
        // When a batch holds no route changes, the loop waits again. The result is 1 for a change,
        // 0 for a wake, and a negative errno on failure.
        const int changes = rtnl::drain(handle, true);
        if (changes < 0) return changes;
        if (changes > 0) return 1;
    }
}

void nl_monitor_close(int handle) {
    if (handle >= 0) close(handle);
}

const route_ops netlink_ops = {nl_dump, nl_add, nl_del, nl_monitor_open, nl_monitor_wait, nl_monitor_close};
const route_ops* impl = &netlink_ops;

}  // namespace

int mask_prefix_len(uint32_t mask_net) {
    const uint32_t m = ntohl(mask_net);
    int len = 0;
    while (len < 32 && (m & (0x80000000u >> len))) len++;
    if (len < 32 && (m << len) != 0) return -1;
    return len;
}

// Shifting by 32 is undefined, so 0 and 32 are handled apart. For 24: (1 << 8) - 1 = 0xFF,
// inverted 0xFFFFFF00, then put in network order.
uint32_t prefix_mask(int len) {
    if (len <= 0) return 0;
    if (len >= 32) return 0xFFFFFFFFu;
    return htonl(~((1u << (32 - len)) - 1));
}

namespace {

std::string address_text(uint32_t addr_net) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr_net, text, sizeof text);
    return text;
}

// Two lowercase hex digits per byte: {0x08, 0x00} gives "0800".
std::string hex_text(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string device_name(uint32_t index) {
    char name[IF_NAMESIZE];
    // Index 0, or an index with no interface, is written as "if" plus the number.
    if (index && if_indextoname(index, name)) return name;
    return "if" + std::to_string(index);
}

// The names of /etc/iproute2/rt_protos that a default route may carry;
// ip takes a number for any other.
std::string protocol_text(uint8_t proto) {
    switch (proto) {
    case RTPROT_KERNEL: return "kernel";
    case RTPROT_BOOT: return "boot";
    case RTPROT_STATIC: return "static";
    case RTPROT_RA: return "ra";
    case RTPROT_DHCP: return "dhcp";
    default: return std::to_string(proto);
    }
}

std::string scope_text(uint8_t scope) {
    switch (scope) {
    case RT_SCOPE_LINK: return "link";
    case RT_SCOPE_HOST: return "host";
    case RT_SCOPE_SITE: return "site";
    default: return std::to_string(scope);
    }
}

std::string flag_text(uint32_t flags) {
    std::string out;
    if (flags & RTNH_F_ONLINK) out += " onlink";
    if (flags & RTNH_F_PERVASIVE) out += " pervasive";
    return out;
}

// Calls each(type, payload, payload length) for the attributes in bytes;
// stops at one that is cut short.
template <typename F>
void each_attribute(const uint8_t* p, size_t len, F each) {
    while (len >= sizeof(nlattr)) {
        nlattr a;
        std::memcpy(&a, p, sizeof a);
        // An attribute whose length is below its header or past the bytes left ends the walk.
        // Steps are 4-byte aligned, and a step that reaches the end stops at the last attribute or
        // its padding.
        if (a.nla_len < sizeof(nlattr) || a.nla_len > len) return;
        each(uint16_t(a.nla_type & NLA_TYPE_MASK), p + sizeof(nlattr), size_t(a.nla_len - sizeof(nlattr)));
        const size_t step = MNL_ALIGN(a.nla_len);
        if (step >= len) return;
        p += step;
        len -= step;
    }
}

bool read_u32(const uint8_t* p, size_t len, uint32_t* out) {
    if (len != sizeof *out) return false;
    std::memcpy(out, p, sizeof *out);
    return true;
}

std::string realms_text(uint32_t flow) {
    return " realms " + std::to_string(flow >> 16) + "/" + std::to_string(flow & 0xFFFF);
}

// The metrics as ip names them, each value as the kernel keeps it, so that
// ip gives it back unchanged ("rtt 80" without a unit is taken as it stands).
std::string metrics_text(const uint8_t* p, size_t len) {
    // Indexed by RTAX type; entry 0 is RTAX_UNSPEC and has no name.
    static const char* const names[RTAX_MAX + 1] = {
        nullptr,  "lock",   "mtu",      "window",     "rtt",     "rttvar",  "ssthresh", "cwnd",    "advmss",
        "reordering", "hoplimit", "initcwnd", "features", "rto_min", "initrwnd", "quickack", "congctl",
        "fastopen_no_cookie"};
    uint32_t locked = 0;
    each_attribute(p, len, [&](uint16_t type, const uint8_t* v, size_t n) {
        // A first pass gathers only the lock bitmask, so that every metric can be marked locked
        // wherever RTAX_LOCK sits.
        if (type == RTAX_LOCK) (void)read_u32(v, n, &locked);
    });
    std::string out;
    each_attribute(p, len, [&](uint16_t type, const uint8_t* v, size_t n) {
        // Types past the table or without a name are left out.
        if (type == RTAX_LOCK || type > RTAX_MAX || !names[type]) return;
        std::string value;
        uint32_t number = 0;
        if (type == RTAX_CC_ALGO) {
            // The congestion control name is text, cut at its first NUL or at the attribute's end.
            value.assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), n));
        } else if (!read_u32(v, n, &number)) {
            return;
        } else if (type == RTAX_FEATURES) {
            // The one feature that a route can be given.
            if (!(number & RTAX_FEATURE_ECN)) return;
            value = "ecn";
        } else {
            value = std::to_string(number);
        }
        // The lock bit for a metric is 1 << type. A locked mtu (type 2, bit 4) of 1400 gives " mtu
        // lock 1400".
        out += std::string(" ") + names[type] + ((locked & (1u << type)) ? " lock " : " ") + value;
    });
    return out;
}

}  // namespace

std::string route_ip_text(const route_row& r) {
    const int len = mask_prefix_len(r.mask);
    // Prefix length 0 is written "default". The destination is masked so that host bits do not
    // show, and /32 is left off.
    std::string out = len == 0 ? "default" : address_text(r.dst & r.mask) + (len == 32 ? "" : "/" + std::to_string(len));
    if (r.tos) {
        char tos[8];
        // TOS is written in hex, e.g. " tos 0x10".
        std::snprintf(tos, sizeof tos, "0x%02x", unsigned(r.tos));
        out += std::string(" tos ") + tos;
    }
    // A next-hop object id takes the place of via and dev; a multipath route gives them per hop
    // below.
    if (r.nh_id) {
        out += " nhid " + std::to_string(r.nh_id);
    } else if (r.hops.empty()) {
        // Only an indirect route has a gateway worth writing.
        if (r.type == route_indirect && r.next_hop) out += " via " + address_text(r.next_hop);
        if (r.if_index) out += " dev " + device_name(r.if_index);
    }
    out += " proto " + protocol_text(r.proto);
    if (r.scope != route_scope_universe) out += " scope " + scope_text(r.scope);
    if (r.pref_src) out += " src " + address_text(r.pref_src);
    if (r.metric) out += " metric " + std::to_string(r.metric);
    out += flag_text(r.flags);
    each_attribute(r.attrs.data(), r.attrs.size(), [&](uint16_t type, const uint8_t* v, size_t n) {
        uint32_t flow = 0;
        if (type == RTA_METRICS) out += metrics_text(v, n);
        if (type == RTA_FLOW && read_u32(v, n, &flow)) out += realms_text(flow);
    });
    // The next hops come last: ip reads every word after "nexthop" as the
    // next hop's own.
    for (const route_hop& h : r.hops) {
        out += " nexthop";
        if (h.gateway) out += " via " + address_text(h.gateway);
        if (h.if_index) out += " dev " + device_name(h.if_index);
        out += " weight " + std::to_string(h.weight);
        out += flag_text(h.flags);
        each_attribute(h.attrs.data(), h.attrs.size(), [&](uint16_t type, const uint8_t* v, size_t n) {
            uint32_t flow = 0;
            if (type == RTA_FLOW && read_u32(v, n, &flow)) out += realms_text(flow);
        });
    }
    return out;
}

std::string route_text(const route_row& r) {
    // Unlike route_ip_text, this form uses raw numbers for interface, protocol and scope. " at "
    // marks a direct route's next hop.
    std::string out = address_text(r.dst) + "/" + std::to_string(mask_prefix_len(r.mask)) +
                      (r.type == route_indirect ? " via " : " at ") + address_text(r.next_hop) + " dev " +
                      std::to_string(r.if_index) + " metric " + std::to_string(r.metric);
    if (r.proto != route_proto_static) out += " proto " + std::to_string(r.proto);
    if (r.scope != route_scope_universe) out += " scope " + std::to_string(r.scope);
    if (r.tos) out += " tos " + std::to_string(r.tos);
    if (r.flags & route_flag_onlink) out += " onlink";
    // Flags other than onlink are written as one number.
    if (r.flags & ~uint32_t(route_flag_onlink)) out += " flags " + std::to_string(r.flags & ~uint32_t(route_flag_onlink));
    if (r.pref_src) out += " src " + address_text(r.pref_src);
    if (r.nh_id) out += " nhid " + std::to_string(r.nh_id);
    for (const route_hop& h : r.hops) {
        out += " nexthop via " + address_text(h.gateway) + " dev " + std::to_string(h.if_index) + " weight " +
               std::to_string(h.weight);
        if (h.flags & route_flag_onlink) out += " onlink";
        if (h.flags & ~route_flag_onlink) out += " flags " + std::to_string(h.flags & ~route_flag_onlink);
        if (!h.attrs.empty()) out += " attrs " + hex_text(h.attrs);
    }
    if (!r.attrs.empty()) out += " attrs " + hex_text(r.attrs);
    return out;
}

// The table in use: netlink's unless a test installed another.
const route_ops& routes() { return *impl; }

void routes_set_impl(const route_ops* ops) { impl = ops ? ops : &netlink_ops; }
