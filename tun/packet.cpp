/*
 * Reads one IPv4 packet from the tunnel, checks its lengths and decides where it goes. For
 * redirected TCP, it hands the packet to the port map's functions, which rewrite it in place.
 * handle_device_packet runs parse_packet, then classify_packet, then either get_portmap with
 * map_packet or reverse_map_packet, and the caller holds the map's lock. Addresses keep their
 * network byte order through memcpy, while load_u16 turns ports into host order. The file also
 * builds SYN probes and computes whole checksums for tests.
 */
#include "tun/packet.h"

#include <arpa/inet.h>

#include <cstring>

#ifndef QUORIN_TUN_SERVICE_IP
// With this default, inet_pton yields 0, so built_in_service_ip returns 0 and
// protected_destination skips the service check.
#define QUORIN_TUN_SERVICE_IP "0.0.0.0"
#endif

namespace {

// Big-endian read: bytes 0x01 0x02 give 0x0102, whatever the host's byte order.
uint16_t load_u16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Destinations that never go through the service: private networks,
// multicast and the service's own server (a loop through the tunnel).
bool protected_destination(uint32_t dst_ip, uint32_t service_ip) {
    uint8_t a[4];
    // The network-order word is copied out as wire bytes, so a[0] is always the first octet.
    std::memcpy(a, &dst_ip, 4);
    if (a[0] == 10) return true;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] >= 224 && a[0] <= 239) return true;
    return service_ip != 0 && dst_ip == service_ip;
}

// An odd trailing byte counts as the high half of a word: bytes 01 02 03 add 0x0102 + 0x0300.
uint32_t add_words(uint32_t sum, const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += load_u16(p + i);
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

// Carries fold back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, and its complement 0 means the
// checksum holds.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

}  // namespace

parse_status parse_packet(const uint8_t* pkt, size_t n, ipv4_view* out) {
    *out = ipv4_view{};
    // pkt[0] is read only after n >= 1 is known.
    if (n < 1 || (pkt[0] >> 4) != 4) return parse_status::not_ipv4;
    const size_t header = size_t(pkt[0] & 0x0F) * 4;
    if (n < ipv4_header_min_bytes || header < ipv4_header_min_bytes || header > n) return parse_status::short_header;
    const size_t total = load_u16(pkt + 2);
    // Bytes past the total length are padding and are ignored from here on.
    if (total < header || total > n) return parse_status::bad_total_length;

    out->header_bytes = header;
    out->total_bytes = total;
    out->protocol = pkt[9];
    std::memcpy(&out->src_ip, pkt + 12, 4);
    std::memcpy(&out->dst_ip, pkt + 16, 4);
    // The mask keeps the 13-bit fragment offset and drops the flag bits.
    out->later_fragment = (load_u16(pkt + 6) & 0x1FFF) != 0;
    if (out->protocol == ip_proto_tcp && !out->later_fragment && total - header >= tcp_header_min_bytes) {
        const uint8_t* tcp = pkt + header;
        out->has_tcp = true;
        out->tcp_offset = header;
        out->src_port = load_u16(tcp);
        out->dst_port = load_u16(tcp + 2);
        out->tcp_flags = tcp[13];
    }
    return parse_status::ok;
}

verdict classify_packet(const ipv4_view& v, const rewrite_template& t, uint32_t service_ip) {
    // A reply is a packet whose addresses are the template's two addresses swapped.
    const bool listener_reply = v.src_ip == t.dst_ip && v.dst_ip == t.src_ip;
    if (protected_destination(v.dst_ip, service_ip) && !listener_reply) return verdict::drop_protected;
    switch (v.protocol) {
    case ip_proto_icmp:
    case ip_proto_udp:
    case ip_proto_gre:
        return v.src_ip == t.dst_ip ? verdict::to_engine : verdict::drop_foreign_source;
    case ip_proto_tcp:
        if (!v.has_tcp) return verdict::drop_bad_tcp;
        if (v.dst_port == pptp_port) return verdict::to_engine;
        // The template's port is kept in network order, hence the ntohs.
        if (listener_reply) return v.src_port == ntohs(t.dst_port) ? verdict::redirect_reply : verdict::drop_reply_port;
        return verdict::redirect_out;
    default:
        return verdict::drop_protocol;
    }
}

packet_action handle_device_packet(port_map& pm, const rewrite_template& t, uint32_t service_ip, uint8_t* pkt,
                                   size_t n, int64_t now_s, verdict* why) {
    // A null why is sent to a local so that each branch can write through it.
    verdict unused;
    if (!why) why = &unused;
    ipv4_view v;
    if (parse_packet(pkt, n, &v) != parse_status::ok) {
        *why = verdict::drop_malformed;
        return packet_action::drop;
    }
    *why = classify_packet(v, t, service_ip);
    switch (*why) {
    case verdict::to_engine:
        return packet_action::to_engine;
    case verdict::redirect_reply:
        if (reverse_map_packet(pm, pkt, pkt + v.tcp_offset)) return packet_action::to_device;
        *why = verdict::drop_no_mapping;
        return packet_action::drop;
    case verdict::redirect_out: {
        uint16_t port = 0;
        // pkt + 12 passes the source and destination addresses, which lie next to each other.
        if (!get_portmap(pm, t, pkt + 12, pkt + v.tcp_offset, v.tcp_flags, now_s, &port)) {
            *why = verdict::drop_no_mapping;
            return packet_action::drop;
        }
        map_packet(pm, t, pkt, pkt + v.tcp_offset, port);
        portmap_note_app_segment(pm, port, v.tcp_flags);
        return packet_action::to_device;
    }
    default:
        return packet_action::drop;
    }
}

void make_tcp_probe(const PortMapEntry& e, uint8_t* out) {
    std::memset(out, 0, tcp_probe_bytes);
    out[0] = 0x45;
    // The 40-byte total fits in the low byte, and the memset leaves the high byte at 0.
    out[3] = uint8_t(tcp_probe_bytes);
    out[6] = 0x40;  // don't fragment
    out[8] = 64;
    out[9] = ip_proto_tcp;
    std::memcpy(out + 12, &e.dst_ip, 4);
    std::memcpy(out + 16, &e.src_ip, 4);
    uint8_t* tcp = out + ipv4_header_min_bytes;
    std::memcpy(tcp, &e.dst_port, 2);
    std::memcpy(tcp + 2, &e.src_port, 2);
    tcp[12] = uint8_t(tcp_header_min_bytes / 4) << 4;
    tcp[13] = tcp_flags_bare_syn;
    // The checksum fields are still zero from the memset, as summing requires.
    const uint16_t ip_sum = ipv4_header_checksum(out, ipv4_header_min_bytes);
    out[10] = uint8_t(ip_sum >> 8);
    out[11] = uint8_t(ip_sum);
    const uint16_t tcp_sum = tcp_checksum(out, tcp_probe_bytes);
    tcp[16] = uint8_t(tcp_sum >> 8);
    tcp[17] = uint8_t(tcp_sum);
}

uint32_t built_in_service_ip() {
    in_addr a{};
    if (inet_pton(AF_INET, QUORIN_TUN_SERVICE_IP, &a) != 1) return 0;
    return a.s_addr;
}

uint16_t ipv4_header_checksum(const uint8_t* ip, size_t header_bytes) { return fold(add_words(0, ip, header_bytes)); }

uint16_t tcp_checksum(const uint8_t* ip, size_t n) {
    const size_t header = size_t(ip[0] & 0x0F) * 4;
    size_t total = load_u16(ip + 2);
    // Clamping to n keeps the sum within the bytes read; a total shorter than the header gives
    // 0xFFFF.
    if (total > n) total = n;
    if (total < header) return 0xFFFF;
    const size_t segment = total - header;
    // The pseudo-header is both addresses (8 bytes from offset 12), the protocol and the segment
    // length.
    uint32_t sum = add_words(0, ip + 12, 8);
    sum += ip_proto_tcp;
    sum += uint32_t(segment);
    return fold(add_words(sum, ip + header, segment));
}
