/*
 * Reads the configuration file in four passes, one for each section kind, in the order [server],
 * [services], [remote], [local]. Each pass reopens the file and hands the lines of its own
 * sections to a line reader, which applies every table key that is a prefix of the line. The
 * [server] pass fills the runtime settings and opens the server UDP socket, the log and the
 * console listener. [remote] fills remote_table slots through cur_remote and keeps only complete
 * ones; [local] fills local_table entries and opens listeners and the tunnel as their keys are
 * met. The pass order matters: remote records inherit the maxrtt and ldelay set in [server], and a
 * [local] remote= key finds only records an earlier pass kept; read_config never resets runtime,
 * so settings the file leaves out keep their earlier values, such as those from runtime_defaults.
 */
#include "engine/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/globals.h"
#include "engine/log.h"
#include "engine/loop.h"
#include "engine/session.h"
#include "engine/startup.h"
#include "engine/tunnel.h"
#include "platform/files.h"
#include "platform/net.h"
#include "protocol/conf_line.h"

// Opened by a relative name, so it is looked up in the current working directory; every pass opens
// it again.
const char* config_file_name = "quorin.conf";

namespace {

// The longest line a pass accepts, terminator included; a longer one stops the program in
// line_too_long.
constexpr int line_buffer_bytes = conf_line_buffer_bytes;
// Requested queue of pending connections for the console and [local] listeners; the kernel may cap
// it lower.
constexpr int listen_backlog = 32768;
// datatimeout values below this many seconds are raised to it: 5 becomes 12, while 600 stays 600.
constexpr int datatimeout_min_s = 12;
constexpr int udp_ip_header_bytes = 28;  // mtu and mru are kept as UDP payload room

// Tunnel parameters of the [local] pass: they carry over from one section to
// the next and are read when a `tunnel` key is met.
struct tunnel_params {
    // Seconds; start_tun receives this value times 1000.
    int timeout_s;
    // True when a tun_init value starts with "manual"; start_tun gets the negation as its
    // automatic flag.
    bool manual;
    // True when a route value starts with "replac", so both "replace" and "replaced" set it.
    bool replace;
    bool dns_local;
    uint32_t ptp_ip;  // network order
};
// Reset only by prepare_tables, not per section, so tun_* keys must stand before the tunnel key in
// file order, in the same or an earlier [local] section.
tunnel_params tun_params;

// The line of the file that is being read, for the configuration errors.
int config_line = 0;

// Prefix match: key "ldelay" also matches a line "ldelayX = 3", and a line is applied once for
// every table key that prefixes it.
bool starts_with(const char* line, const char* key) { return std::strncmp(line, key, std::strlen(key)) == 0; }

// atoi: text that is no number reads as 0, with no error reported.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

// A value near int's lowest end stays there rather than overflow; the
// session clamps the packet size anyway.
int payload_room(const std::string& v) {
    // Example: mtu = 1500 gives 1472.
    return int(std::max<int64_t>(int64_t(to_int(v)) - udp_ip_header_bytes, INT32_MIN));
}

// "host:port" split at the first colon; the port text is empty without one.
bool split_colon(const std::string& v, std::string* left, std::string* right) {
    size_t c = v.find(':');
    if (c == std::string::npos) {
        *left = v;
        right->clear();
        return false;
    }
    *left = v.substr(0, c);
    *right = v.substr(c + 1);
    return true;
}

// Decimal digits only, 0 to max. atoi would read "" or a word as 0 and
// wrap what does not fit: a value nobody wrote.
bool parse_decimal(const std::string& text, uint32_t max, uint32_t* out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        // v never exceeds max * 10 + 9, which fits in 64 bits for any 32-bit max, so this check
        // also stops overflow. With max 65535, "65536" fails at its last digit.
        if (v > max) return false;
    }
    *out = uint32_t(v);
    return true;
}

// A port as the file gives it, 0 to 65535: atoi would read "" as 0 (a
// random port) and cut 99999 to 16 bits, a listener where nobody expects one.
bool parse_port(const std::string& text, int* port) {
    uint32_t v;
    if (!parse_decimal(text, 65535, &v)) return false;
    *port = int(v);
    return true;
}

// A listener's [ip:]port: the address part, when there is one, must be a
// dotted IPv4 address. inet_addr reads a name, an empty text or a fifth
// number as 255.255.255.255, a bind that succeeds where nobody can connect.
bool split_listen_value(const std::string& v, uint32_t* addr, int* port) {
    std::string ip, port_text;
    *addr = htonl(INADDR_ANY);
    if (split_colon(v, &ip, &port_text)) {
        in_addr a{};
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
        *addr = a.s_addr;
    } else {
        port_text = v;
    }
    return parse_port(port_text, port);
}

[[noreturn]] void bad_value(const char* key, const std::string& value) {
    // fatal_error keeps the pointer until the process ends.
    static char text[line_buffer_bytes + 256];
    std::snprintf(text, sizeof text, "Wrong '%s' value '%s' in line %d of %s", key, value.c_str(), config_line,
                  config_file_name);
    fatal_error(__LINE__, text);
}

// A port read as atoi reads it, but one that does not fit is no port: cut
// to 16 bits, 70000 would be 4464, where nobody meant to send anything.
uint16_t port_of(const char* key, const std::string& value, const std::string& port_text) {
    // Empty or non-numeric text reads as 0 and passes this check; set_udpdstlog and
    // set_remote_server reject a 0 afterwards. Text too large for long reads as LONG_MAX and is
    // rejected.
    const long wide = std::strtol(port_text.c_str(), nullptr, 10);
    if (wide < 0 || wide > 65535) bad_value(key, value);
    return uint16_t(wide);
}

// A[:B], both 1 to 2147483647; without a colon both are A. The rate
// arithmetic is signed 32-bit, and a speed of 0 sends nothing, not even the
// login; atoi would also take "-5" as 4294967291 and "fast" as 0.
void set_speeds(const char* key, const std::string& v, uint32_t* a, uint32_t* b) {
    std::string left, right;
    // Example: "2000:6000" gives 2000 and 6000; "3000" gives 3000 for both; "0", "1:" or "1:x"
    // stop the program.
    const bool pair = split_colon(v, &left, &right);
    uint32_t first, second;
    if (!parse_decimal(left, INT32_MAX, &first) || first == 0) bad_value(key, v);
    if (!pair)
        second = first;
    else if (!parse_decimal(right, INT32_MAX, &second) || second == 0)
        bad_value(key, v);
    *a = first;
    *b = second;
}

// "a.b.c.d:port" of a bound socket.
std::string bound_address(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&sa.sin_addr.s_addr);
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], int(ntohs(sa.sin_port)));
    return text;
}

// Both arguments must already be in network order; nothing is converted here.
sockaddr_in inet_address(uint32_t addr_net, uint16_t port_net) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_net;
    sa.sin_port = port_net;
    return sa;
}

// The setsockopt result is ignored; on failure the socket keeps its default.
void set_int_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

void close_log_file() {
    // stdout and stderr are never closed, only a file the configuration opened; the pointer is
    // cleared either way.
    if (runtime.log_file && runtime.log_file != stdout && runtime.log_file != stderr) std::fclose(runtime.log_file);
    runtime.log_file = nullptr;
}

// ------------------------------------------------------------- [server]

void open_log(const std::string& v) {
    // As "a+" opens it; a log made anew in a user's folder stays the user's.
    const int fd = open_or_create(v, O_RDWR | O_APPEND, 0666);
    // fdopen owns fd once it succeeds; if it fails, fd is closed here by hand.
    FILE* f = fd >= 0 ? fdopen(fd, "a+") : nullptr;
    if (!f) {
        const int err = errno;
        if (fd >= 0) close(fd);
        stdout_line("FOPEN %s ERROR! %d\n", v.c_str(), err);
        // On failure the previous log is still closed and logging falls back to stdout.
        close_log_file();
        runtime.log_file = stdout;
        return;
    }
    // Unbuffered, so each log line is written at once instead of waiting for a buffer to fill.
    std::setvbuf(f, nullptr, _IONBF, 0);
    // The previous log is closed only now that the new one is open.
    close_log_file();
    runtime.log_file = f;
    log_msg(0, "Quorin started %s Build %s %s\n", quorin_version_text, quorin_build_date, quorin_build_time);
    log_msg(0, "close session format: udp_in/out/tcp_in/out\n");
}

void open_server_udp(const std::string& v) {
    uint32_t addr;
    int port;
    if (!split_listen_value(v, &addr, &port)) bad_value("port", v);
    // Protocol 17 is UDP. udpbuf must stand before port in [server]: keys apply in file order and
    // the size is read here.
    int fd = socket(AF_INET, SOCK_DGRAM, 17);
    if (fd < 0) fatal_error(__LINE__, "cannot make server udp socket");
    sockaddr_in sa = inet_address(addr, htons(uint16_t(port)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fatal_error(__LINE__, "cannot bind server udp port");
    set_nonblocking(fd);
    log_msg(1, "UDP buffer will be set to %d bytes\n", runtime.udpbuf);
    int size = runtime.udpbuf;
    // Failures only log; the socket still works with its default buffer sizes.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) log_msg(1, "Setting SO_RCVBUF error\n");
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) log_msg(1, "Setting SO_SNDBUF error\n");
    socklen_t len = sizeof size;
    // Read back because the kernel may grant a size other than the one requested; the log shows
    // the real size.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
        log_msg(1, "Getting SO_RCVBUF error\n");
    else
        log_msg(1, "RCV UDP buffer set to %d bytes\n", size);
    len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0)
        log_msg(1, "Getting SO_SNDBUF error\n");
    else
        log_msg(1, "SND UDP buffer set to %d bytes\n", size);
    fd_append(fd, ev_read, fd_server_udp, nullptr, nullptr, 0);
    // Each port line opens and registers another socket; server_udp_fd keeps only the last one.
    server_udp_fd = fd;
}

void set_udpdstlog(const std::string& v) {
    std::string host, port_text;
    // A value without a colon is ignored without a message.
    if (!split_colon(v, &host, &port_text)) return;
    const uint16_t port = port_of("udpdstlog", v, port_text);
    uint32_t addr;
    if (!resolve_ipv4(host.c_str(), &addr)) fatal_error(__LINE__, "parameter dstlog hostname is not resolved, exiting\n");
    // An unresolvable host and port 0 are fatal; a port outside 0 to 65535 has already ended in
    // bad_value.
    if (port == 0) fatal_error(__LINE__, "dstlog port parameter is not resolved, exiting\n");
    runtime.udpdstlog_addr = addr;
    runtime.udpdstlog_port = htons(port);
}

void open_control_socket(const std::string& v) {
    // The address part is not used, but one that is no address is a mistake.
    uint32_t ignored;
    int port;
    if (!split_listen_value(v, &ignored, &port)) bad_value("control_socket", v);
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    if (fd < 0) fatal_error(__LINE__, "cannot make control socket");
    // SO_REUSEADDR lets a restart bind the port while old connections still linger in TIME_WAIT.
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // The console takes orders without a password: it never leaves the loopback address.
    sockaddr_in sa = inet_address(htonl(INADDR_LOOPBACK), htons(uint16_t(port)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fatal_error(__LINE__, "cannot bind control port");
    set_nonblocking(fd);
    listen(fd, listen_backlog);
    fd_append(fd, ev_read, fd_console_listener, nullptr, nullptr, 0);
    log_msg(0, "Console listening on %s\n", bound_address(fd).c_str());
}

void server_tunnel_device(const std::string& v) {
    // A value without a colon is ignored without a message; one with a colon is only logged.
    if (v.find(':') == std::string::npos) return;
    // Descriptor 0 is standard input here; reading packets from it would eat
    // the terminal. There is no device to open, so nothing is registered.
    log_msg(0, "Tunnel device '%s' ignored: no tunnel device on this system\n", v.c_str());
}

void set_clamped_buflen(int v) {
    // The unsigned compare also clamps negative values: buflen -1 becomes scratch_bytes. rcvbuf is
    // lowered to match, keeping rcvbuf <= buflen <= scratch_bytes whichever order the two keys
    // come in.
    runtime.buflen = unsigned(v) > unsigned(scratch_bytes) ? scratch_bytes : v;
    if (unsigned(runtime.rcvbuf) > unsigned(runtime.buflen)) runtime.rcvbuf = runtime.buflen;
}

// Every entry sets exactly one of field and apply; server_line calls apply only when field is
// null.
struct server_key {
    const char* key;
    // Member pointer: server_line assigns runtime.*field the value read by to_int.
    int runtime_settings::*field;       // plain int settings
    void (*apply)(const std::string&);  // settings with rules or side effects
};

using rs = runtime_settings;

// Searched in full for every line, so a line matching several keys is applied once for each.
const server_key server_keys[] = {
    {"tos", &rs::tos, nullptr},
    {"ttl", &rs::ttl, nullptr},
    {"ttcp", &rs::ttcp, nullptr},
    {"ldelay", nullptr, [](const std::string& v) { runtime.ldelay_s = to_int(v) / 1000.0; }},
    {"qos", &rs::qos, nullptr},
    {"global_force_min_speed", &rs::global_force_min_speed, nullptr},
    {"maxburst", &rs::maxburst, nullptr},
    {"burstdivider", &rs::burstdivider, nullptr},
    {"minmeasuredrtt", nullptr,
     [](const std::string& v) {
         // Milliseconds to seconds: 200 gives 0.2.
         runtime.minmeasuredrtt_s = to_int(v) / 1000.0;
         log_msg(1, "Enforcing minmeasuredrtt to %f\n", runtime.minmeasuredrtt_s);
     }},
    {"tunnel", nullptr, server_tunnel_device},
    {"onconnect", nullptr, [](const std::string& v) { runtime.onconnect = v; }},
    {"onworking", nullptr, [](const std::string& v) { runtime.onworking = v; }},
    {"onclose", nullptr, [](const std::string& v) { runtime.onclose = v; }},
    {"datatimeout", nullptr,
     [](const std::string& v) {
         // Example: "5" gives 12 seconds, "600" gives 600.
         int t = to_int(v);
         runtime.datatimeout_s = t < datatimeout_min_s ? datatimeout_min_s : t;
     }},
    {"packetloss_agressivity", &rs::packetloss_agressivity, nullptr},
    {"packer", &rs::packer, nullptr},
    {"traffic", &rs::traffic_s, nullptr},
    {"verboselog", nullptr,
     [](const std::string& v) {
         runtime.verboselog = to_int(v);
         // A zero-filled buffer of log_buffer_bytes is made whenever the key appears, whatever its
         // value.
         runtime.verbose_text.assign(log_buffer_bytes, 0);
     }},
    {"tcpbuf", &rs::tcpbuf, nullptr},
    {"streambuf", &rs::streambuf, nullptr},
    {"rcvbuf", nullptr,
     [](const std::string& v) {
         // Clamped against the buflen set so far; a later buflen line clamps it again.
         runtime.rcvbuf = to_int(v);
         if (unsigned(runtime.rcvbuf) > unsigned(runtime.buflen)) runtime.rcvbuf = runtime.buflen;
     }},
    {"mintcpread", &rs::mintcpread, nullptr},
    {"buffertun", &rs::buffertun, nullptr},
    {"buflen", nullptr, [](const std::string& v) { set_clamped_buflen(to_int(v)); }},
    {"udpbuf", &rs::udpbuf, nullptr},
    {"compression", &rs::compression, nullptr},
    {"authretry", &rs::authretry, nullptr},
    {"packetretry", &rs::packetretry, nullptr},
    {"ext_protocol", &rs::ext_protocol, nullptr},
    {"debug", &rs::debug, nullptr},
    {"syslog", &rs::syslog, nullptr},
    {"prefetch", &rs::prefetch, nullptr},
    {"aggressive", &rs::aggressive, nullptr},
    {"antistale", &rs::antistale, nullptr},
    {"tcpsock_max", &rs::tcpsock_max, nullptr},
    {"tcpsock_min", &rs::tcpsock_min, nullptr},
    {"default_maxrtt", &rs::default_maxrtt, nullptr},
    {"tcpnodelay", nullptr, [](const std::string&) { runtime.tcpnodelay = 1; }},
    {"tcpcork", nullptr, [](const std::string&) { runtime.tcpcork = 1; }},
    {"memalign", nullptr, [](const std::string& v) { runtime.memalign = to_int(v) != 0; }},
    {"log", nullptr, open_log},
    {"qrid", nullptr,
     [](const std::string& v) { std::snprintf(runtime.qrid, sizeof runtime.qrid, "%s", v.c_str()); }},
    {"totalspeed", &rs::totalspeed, nullptr},
    {"port", nullptr, open_server_udp},
    {"udpdstlog", nullptr, set_udpdstlog},
    {"control_socket", nullptr, open_control_socket},
    // The interface keeps the satellite side's address here for itself.
    {"sat_ip", nullptr, [](const std::string&) {}},
};

// Each section's line reader: false when no key of the section matches.
bool server_line(const char* line) {
    bool known = false;
    for (const server_key& k : server_keys) {
        if (!starts_with(line, k.key)) continue;
        known = true;
        std::string v = conf_split(line);
        // Plain settings take to_int, so a mistyped number silently becomes 0.
        if (k.field)
            runtime.*k.field = to_int(v);
        else
            k.apply(v);
    }
    return known;
}

// ------------------------------------------------------------- [services]

void set_internal_service(const std::string& v) {
    size_t comma = v.find(',');
    if (comma == std::string::npos) return;
    std::string host, port_text;
    if (!split_colon(v.substr(comma + 1), &host, &port_text)) return;
    const uint16_t port = port_of("internal", v, port_text);
    int n = to_int(v.substr(0, comma));
    if (n < 0 || n >= services_table_size) return;
    uint32_t addr;
    if (!resolve_ipv4(host.c_str(), &addr)) return;
    services_table[n].addr = addr;
    services_table[n].port = htons(port);
}

void set_invalid_ports(const std::string& v) {
    // Each line replaces the whole list: the last ext_invalid_port line wins, and an empty value
    // clears it.
    invalid_ports_count = 0;
    if (v.empty()) return;
    size_t start = 0;
    // Example: "25,135,445" stores three ports in network order; pieces past invalid_ports_max are
    // dropped.
    while (invalid_ports_count < invalid_ports_max) {
        size_t comma = v.find(',', start);
        // With no comma left, comma - start is huge and substr takes the rest of the text.
        invalid_ports[invalid_ports_count++] = htons(port_of("ext_invalid_port", v, v.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

bool services_line(const char* line) {
    const bool internal = starts_with(line, "internal"), refused = starts_with(line, "ext_invalid_port");
    if (internal) set_internal_service(conf_split(line));
    if (refused) set_invalid_ports(conf_split(line));
    return internal || refused;
}

// ------------------------------------------------------------- [remote]

remote_record* cur_remote = nullptr;

void set_remote_server(remote_record& r, const std::string& v) {
    std::string host, port_text;
    // A value without a colon is ignored; an unresolvable host or port 0 stops the program.
    if (!split_colon(v, &host, &port_text)) return;
    const uint16_t port = port_of("server", v, port_text);
    uint32_t addr;
    if (!resolve_ipv4(host.c_str(), &addr)) fatal_error(__LINE__, "server parameter is not resolved, exiting\n");
    if (port == 0) fatal_error(__LINE__, "server port parameter is not resolved, exiting\n");
    r.server_addr = addr;
    r.server_port = htons(port);
}

// Takes the first word, at most 15 characters; an empty value leaves dst as it was, all zero after
// remote_begin.
void scan_word15(char* dst, const std::string& v) {
    // The login and password fields hold 15 characters and a terminator.
    std::sscanf(v.c_str(), "%15s", dst);
}

struct remote_key {
    const char* key;
    void (*apply)(remote_record&, const std::string&);
};

const remote_key remote_keys[] = {
    {"name",
     [](remote_record& r, const std::string& v) {
         // Truncated to the field size; a [local] remote= key compares at most 64 characters of
         // it.
         std::snprintf(r.name, sizeof r.name, "%s", v.c_str());
         strip_eol(r.name);
     }},
    {"server", set_remote_server},
    {"login", [](remote_record& r, const std::string& v) { scan_word15(r.login, v); }},
    {"passwd", [](remote_record& r, const std::string& v) { scan_word15(r.passwd, v); }},
    {"speed_in",
     [](remote_record& r, const std::string& v) { set_speeds("speed_in", v, &r.speed_in_min, &r.speed_in_max); }},
    {"speed_out",
     [](remote_record& r, const std::string& v) { set_speeds("speed_out", v, &r.speed_out_min, &r.speed_out_max); }},
    {"mtu", [](remote_record& r, const std::string& v) { r.mtu = payload_room(v); }},
    {"mru",
     [](remote_record& r, const std::string& v) {
         r.mru = payload_room(v);
         log_msg(5, "config mru %d\n", r.mru);
     }},
    {"maxrtt", [](remote_record& r, const std::string& v) { r.maxrtt = to_int(v); }},
    {"ldelay", [](remote_record& r, const std::string& v) { r.ldelay_s = to_int(v) / 1000.0; }},
    {"rdelay", [](remote_record& r, const std::string& v) { r.rdelay = to_int(v); }},
    {"lmode", [](remote_record& r, const std::string& v) { r.lmode = int16_t(to_int(v)); }},
    {"rmode", [](remote_record& r, const std::string& v) { r.rmode = int16_t(to_int(v)); }},
};

bool remote_begin() {
    // A full table makes begin return false, so read_pass skips the section's lines and never
    // calls remote_end for it.
    if (remote_count >= remote_table_size) return false;
    // The slot just past the last kept record; an incomplete section does not raise remote_count,
    // so the next section reuses this slot and the memset wipes it.
    remote_record& r = remote_table[remote_count];
    std::memset(&r, 0, sizeof r);
    r.speed_in_min = 1000;
    r.speed_in_max = 8000;
    r.speed_out_min = 500;
    r.speed_out_max = 3000;
    r.mtu = 1500;
    // Defaults differ: mtu stays 1500 as is, while mru is 1500 - 28 = 1472; values from the file
    // both lose 28.
    r.mru = 1500 - udp_ip_header_bytes;
    // Taken from [server], whose pass ran earlier.
    r.maxrtt = runtime.default_maxrtt;
    r.ldelay_s = runtime.ldelay_s;
    // Stays -1 until start_local_tunnel gives the record the tunnel's control socket.
    r.tunnel_fd = -1;
    // Stays valid for remote_line and remote_end until the next remote_begin.
    cur_remote = &r;
    return true;
}

bool remote_line(const char* line) {
    bool known = false;
    for (const remote_key& k : remote_keys) {
        if (!starts_with(line, k.key)) continue;
        known = true;
        k.apply(*cur_remote, conf_split(line));
    }
    return known;
}

void remote_end() {
    const remote_record& r = *cur_remote;
    // Speeds default to nonzero and set_speeds refuses 0, so a record is in effect kept when it
    // has a name and a server line.
    bool complete = r.name[0] && r.server_addr && r.server_port && r.speed_in_min && r.speed_in_max &&
                    r.speed_out_min && r.speed_out_max;
    // An incomplete section leaves its slot to the next one.
    if (complete) ++remote_count;
}

// ------------------------------------------------------------- [local]

const char tun_missing_text[] = "TUN section present in config, but tun.dll not found or not up to date";

// What the end of a [local] section reports about it.
struct local_section {
    std::string remote_name;  // the last remote= value
    std::string listener;     // the address of the last listener made
};
// Reset by local_begin and read only by local_end for its warnings.
local_section cur_local;

// index is local_count; fd_append stores it so the listener's events lead back to this entry.
void open_local_listener(local_entry& e, int index, const std::string& v) {
    uint32_t addr;
    int port;
    if (!split_listen_value(v, &addr, &port)) bad_value("port", v);
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    if (fd < 0) fatal_error(__LINE__, "cannot make server tcp socket");
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // The mode is read when the port line is met, so transparent must stand before port in the
    // section.
    if (e.mode == mode_transparent) {
        if (!tunnel_available) fatal_error(__LINE__, tun_missing_text);
        tun.SetTunTcpListenPort(htons(uint16_t(port)));
    }
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    sockaddr_in sa = inet_address(addr, htons(uint16_t(port)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The bytes of the network-order address, in dotted order.
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
        log_msg(1, "cannot bind server tcp socket. %i.%i.%i.%i:%i err: %i\n", b[0], b[1], b[2], b[3], port,
                sock_last_error());
        fatal_error(__LINE__, "cannot bind server tcp socket");
    }
    set_nonblocking(fd);
    listen(fd, listen_backlog);
    fd_append(fd, ev_read, fd_listener, nullptr, nullptr, index);
    // A bare port listens on every interface: the log says where.
    cur_local.listener = bound_address(fd);
    log_msg(0, "[local] %d listening on %s\n", index, cur_local.listener.c_str());
}

void start_local_tunnel(local_entry& e, int index, const std::string& v) {
    // The mode is set even when the value has no colon and nothing else happens.
    e.mode = mode_tunnel;
    std::string ip_text, port_text;
    if (!split_colon(v, &ip_text, &port_text)) return;
    uint32_t ip = parse_ipv4(ip_text.c_str());
    uint16_t port_net = htons(port_of("tunnel", v, port_text));
    log_msg(0, "Starting tunnel dll.IP: %x port:%x Timeout %i seconds\n", ip, port_net, tun_params.timeout_s);
    if (!tunnel_available) fatal_error(__LINE__, tun_missing_text);
    // A tunnel section that names no server routes nothing to a server.
    int remote = e.remotes.empty() ? -1 : e.remotes[0];
    uint32_t server_ip = remote < 0 ? 0 : remote_table[remote].server_addr;
    // Timeout in milliseconds: tun_timeout = 30 gives 30000. Initialisation is automatic unless
    // tun_init said manual.
    if (!start_tun(ip, tun_params.ptp_ip, server_ip, port_net, tun_params.timeout_s * 1000, !tun_params.manual,
                   tun_params.replace, tun_params.dns_local)) {
        log_msg(0, "Error starting tunnel\n");
        // A start failure is only logged; the entry keeps mode_tunnel but gets no socket.
        return;
    }
    // A stop signal during the bring-up: what it set goes back now.
    shutdown_if_stopped();
    log_msg(0, "Tunnel start OK\n");
    // The control channel is a loopback TCP connection to the tunnel's port, watched with the
    // listener handler under this entry's index.
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    if (fd < 0) fatal_error(__LINE__, "cannot make server tcp socket");
    sockaddr_in sa = inet_address(htonl(INADDR_LOOPBACK), port_net);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        log_msg(0, "Cant connect control socket port %s", port_text.c_str());
        fatal_error(__LINE__, "Can't connect to tunnel control socket.");
    }
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_nonblocking(fd);
    fd_append(fd, ev_read, fd_listener, nullptr, nullptr, index);
    // Only the first matching remote record receives the control socket.
    if (remote >= 0) remote_table[remote].tunnel_fd = fd;
}

void set_service_ext(local_entry& e, const std::string& v) {
    std::string host, port_text;
    // The colon result is ignored: without a colon port_text is empty and port_of reads it as 0.
    split_colon(v, &host, &port_text);
    const uint16_t port = port_of("service_ext", v, port_text);
    uint32_t addr;
    // An unresolvable host leaves the mode and address unchanged.
    if (!resolve_ipv4(host.c_str(), &addr)) {
        log_msg(0, "Wrong host on service ext '%s', ignoring\n", v.c_str());
        return;
    }
    e.mode = mode_service_ext;
    e.ext_addr = addr;
    e.ext_port = htons(port);
}

struct local_key {
    const char* key;
    void (*apply)(local_entry&, int index, const std::string&);
};

// Prefix match: "transparen" matches "transparent". Mode keys overwrite each other, so the last
// mode line before a check wins.
const local_key local_keys[] = {
    {"remote",
     [](local_entry& e, int, const std::string& v) {
         // Every record whose name matches in its first 64 characters is added, and each remote=
         // line adds more; remote_name keeps only the last value, for the warning.
         cur_local.remote_name = v;
         for (int i = 0; i < remote_count; ++i)
             if (std::strncmp(remote_table[i].name, v.c_str(), 64) == 0) e.remotes.push_back(i);
     }},
    {"service_int",
     [](local_entry& e, int, const std::string& v) {
         // Example: "service_int = 2" gives socks5 mode; "5" gives internal service 5.
         int n = to_int(v);
         // Service 2 is the server's SOCKS 5: the engine answers it locally.
         if (n == 2) {
             e.mode = mode_socks5;
         } else {
             e.mode = mode_service_int;
             e.service_number = n;
         }
     }},
    {"service_ext", [](local_entry& e, int, const std::string& v) { set_service_ext(e, v); }},
    {"transparen", [](local_entry& e, int, const std::string&) { e.mode = mode_transparent; }},
    {"mux", [](local_entry& e, int, const std::string&) { e.mode = mode_mux; }},
    {"tproxy", [](local_entry& e, int, const std::string&) { e.mode = mode_tproxy; }},
    {"socks4", [](local_entry& e, int, const std::string&) { e.mode = mode_socks4; }},
    {"socks5", [](local_entry& e, int, const std::string&) { e.mode = mode_socks5; }},
    {"http", [](local_entry& e, int, const std::string&) { e.mode = mode_http; }},
    {"tunnel", start_local_tunnel},
    {"port", open_local_listener},
    {"tun_timeout", [](local_entry&, int, const std::string& v) { tun_params.timeout_s = to_int(v); }},
    {"tun_init", [](local_entry&, int, const std::string& v) { tun_params.manual = v.compare(0, 6, "manual") == 0; }},
    {"route", [](local_entry&, int, const std::string& v) { tun_params.replace = v.compare(0, 6, "replac") == 0; }},
    {"dns", [](local_entry&, int, const std::string& v) { tun_params.dns_local = v == "local"; }},
    {"ptp_ip", [](local_entry&, int, const std::string& v) { tun_params.ptp_ip = parse_ipv4(v.c_str()); }},
    {"tap_guid",
     [](local_entry&, int, const std::string& v) {
         // Without the tunnel library the value is dropped without a message.
         if (tunnel_available) tun.SetTapGuid(v.c_str());
     }},
};

bool local_begin() {
    // A full table skips the section as in remote_begin.
    if (local_count >= local_table_size) return false;
    local_entry& e = local_table[local_count];
    // Entries are reused from one read to the next; clear drops remote indices left from before.
    e.remotes.clear();
    // mode_service_int with service_number -1 is the "no mode yet" state that local_end warns
    // about.
    e.mode = mode_service_int;
    e.service_number = -1;
    e.ext_addr = 0;
    e.ext_port = 0;
    cur_local = local_section{};
    return true;
}

bool local_line(const char* line) {
    bool known = false;
    for (const local_key& k : local_keys) {
        if (!starts_with(line, k.key)) continue;
        known = true;
        // Every key of the section applies to the entry at local_count.
        k.apply(local_table[local_count], local_count, conf_split(line));
    }
    return known;
}

// A section without a server or a mode takes connections and drops each
// one without a word: say so once, at start-up.
void local_end() {
    const local_entry& e = local_table[local_count];
    const std::string at = cur_local.listener.empty() ? "" : " at " + cur_local.listener;
    if (e.remotes.empty())
        log_msg(0, "[local] %d%s: remote '%s' names no [remote] record\n", local_count, at.c_str(),
                cur_local.remote_name.c_str());
    if (e.mode == mode_service_int && e.service_number < 0)
        log_msg(0,
                "[local] %d%s: no listener mode (socks5, socks4, http, mux, tproxy, transparent, tunnel, "
                "service_int or service_ext)\n",
                local_count, at.c_str());
    // Unlike remote_end, every section is kept, even one that only draws warnings.
    ++local_count;
}

// ------------------------------------------------------------- passes

struct pass {
    const char* header;
    bool headers_again;  // the line that ends a section may open the next one
    // The section opens the log and sets `debug` wherever in it they stand:
    // what it says about its own lines waits for the end of the pass.
    bool sets_up_log;
    // Returns false to skip a section, as when its table is full.
    bool (*begin)();
    bool (*line)(const char*);
    void (*end)();
};

// A misspelt key (`pasword`) would otherwise show only in what it fails to
// set.
struct unknown_key {
    std::string key;
    // The file line of the key, since config_line moves on before deferred warnings are written.
    int line;
};

void log_unknown_key(const pass& ps, const unknown_key& u) {
    log_msg(0, "Unknown %s key '%s' in line %d of %s, ignoring\n", ps.header, u.key.c_str(), u.line, config_file_name);
}

// The file as a regular file only: a FIFO put in its place would hold the
// reader until some writer came.
FILE* open_config_file() {
    const int fd = open_regular_file(config_file_name, O_RDONLY);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    // On fdopen failure fd is still open, so it is closed here.
    if (!f) close(fd);
    return f;
}

[[noreturn]] void line_too_long() {
    // fatal_error keeps the pointer until the process ends.
    static char text[line_buffer_bytes + 256];
    // One byte of the buffer holds the terminator, so the limit in characters is one less.
    std::snprintf(text, sizeof text, "Line %d of %s is too long: more than %d characters", config_line,
                  config_file_name, line_buffer_bytes - 1);
    fatal_error(__LINE__, text);
}

void read_pass(const pass& ps) {
    FILE* f = open_config_file();
    // A missing or non-regular file leaves the pass with nothing to do, without a message.
    if (!f) return;
    const size_t header_len = std::strlen(ps.header);
    char buf[line_buffer_bytes];
    bool in_section = false;
    std::vector<unknown_key> unknown;
    // Incremented before the length check, so errors name the line just read, counting from 1.
    config_line = 0;
    for (conf_line_read got; (got = conf_read_line(f, buf, sizeof buf)) != conf_line_read::end_of_file;) {
        engine_stop_point();
        ++config_line;
        if (got == conf_line_read::too_long) line_too_long();
        char* p = trim(buf);
        // trim has already emptied lines that start with '#', so blank and comment lines are
        // skipped here.
        if (!*p) continue;
        if (*p == '[') {
            if (in_section) {
                in_section = false;
                ps.end();
                // Passes without headers_again never examine the closing header: in [server], a
                // second [server] right after the first is not reopened, while [remote] and
                // [local] start a new record there.
                if (!ps.headers_again) continue;
            }
            // Prefix compare: any header that starts with ps.header opens the section.
            if (std::strncmp(p, ps.header, header_len) == 0) in_section = ps.begin();
            continue;
        }
        // Outside its own sections a pass ignores every line; unknown keys are noted only inside
        // them.
        if (!in_section || ps.line(p)) continue;
        // The key name ends at '=', '#', a space or a tab: "pasword = x" gives "pasword".
        const unknown_key u{std::string(p, std::strcspn(p, "=# \t")), config_line};
        // Deferred for [server] so the warnings go to the log it opens and follow its debug
        // setting.
        if (ps.sets_up_log)
            unknown.push_back(u);
        else
            log_unknown_key(ps, u);
    }
    // The last section of the file has no closing header and is ended here.
    if (in_section) ps.end();
    std::fclose(f);
    for (const unknown_key& u : unknown) log_unknown_key(ps, u);
}

void prepare_tables() {
    config_tables_alloc();
    // remote_table is plain data and is zeroed; local_entry holds a vector, so it is reset by
    // assignment, which frees old remote lists.
    std::memset(remote_table, 0, sizeof(remote_record) * remote_table_size);
    for (int i = 0; i < local_table_size; ++i) local_table[i] = local_entry{};
    remote_count = 0;
    local_count = 0;
    std::memset(services_table, 0, sizeof services_table);
    invalid_ports_count = 0;
    tun_params = tunnel_params{};
    // Default for ptp_ip until a ptp_ip key sets another.
    tun_params.ptp_ip = parse_ipv4("10.0.0.1");
}

void prepare_descriptor_table() {
    // Allocated once with fd_poll_step entries; later reads keep the arrays and only empty them.
    if (!fd_poll.entries || !fd_poll.comp) {
        fd_poll.entries = static_cast<poll_entry*>(mymalloc(sizeof(poll_entry) * fd_poll_step, 1));
        fd_poll.comp = static_cast<poll_companion*>(mymalloc(sizeof(poll_companion) * fd_poll_step, 1));
        fd_poll.capacity = fd_poll_step;
    }
    fd_poll.count = 0;
    // Closed stream sockets are swapped for this one until compaction, so a
    // recycled descriptor number never reaches the poll under an old entry.
    if (spare_socket < 0) {
        spare_socket = socket(AF_INET, SOCK_DGRAM, 17);
        if (spare_socket < 0) fatal_error(__LINE__, "cannot make server udp socket");
    }
}

}  // namespace

void config_tables_alloc() {
    // Allocated once and kept across reads.
    if (!remote_table) remote_table = static_cast<remote_record*>(mymalloc(sizeof(remote_record) * remote_table_size, 1));
    if (!local_table) {
        void* block = mymalloc(sizeof(local_entry) * local_table_size, 1);
        local_table = static_cast<local_entry*>(block);
        // mymalloc gives raw memory and local_entry holds a vector, so each entry is constructed
        // in place before any use.
        for (int i = 0; i < local_table_size; ++i) new (&local_table[i]) local_entry{};
    }
}

void runtime_defaults() {
    // The old log is closed before the reset drops its pointer; stdout and stderr stay open.
    if (runtime.log_file && runtime.log_file != stdout && runtime.log_file != stderr) std::fclose(runtime.log_file);
    // All fields start value-initialised; the lines after set the nonzero defaults.
    runtime = runtime_settings{};
    runtime.ttcp = 1;
    runtime.ldelay_s = 0.05;
    runtime.qos = 2;
    runtime.maxburst = 524288;
    runtime.burstdivider = 8;
    runtime.minmeasuredrtt_s = 0.2;
    runtime.datatimeout_s = 300;
    runtime.packetloss_agressivity = 1;
    runtime.packer = 1;
    runtime.tcpbuf = 65536;
    runtime.streambuf = 8192;
    runtime.rcvbuf = scratch_bytes;
    runtime.mintcpread = 64;
    runtime.buffertun = 3;
    runtime.buflen = scratch_bytes;
    runtime.udpbuf = 262144;
    runtime.compression = 9;
    runtime.authretry = 1;
    runtime.packetretry = 1;
    runtime.prefetch = 64;
    runtime.aggressive = 1;
    runtime.default_maxrtt = 5;
    runtime.memalign = 1;
    std::snprintf(runtime.qrid, sizeof runtime.qrid, "%s", "default");
    runtime.stream_drain_s = stream_drain_limit_s;
    runtime.buf_out_total_max = buf_out_total_limit_bytes;
}

// Skips leading control bytes, spaces and bytes with the high bit set, such as a UTF-8 byte order
// mark. A line whose first visible character is '#' becomes empty, and the text is cut at the
// first CR or LF. Trailing blanks stay, and a later '#' is left for conf_split.
char* trim(char* line) {
    unsigned char* p = reinterpret_cast<unsigned char*>(line);
    while (*p && (*p <= ' ' || (*p & 0x80))) ++p;
    if (*p == '#') *p = 0;
    unsigned char* e = p;
    while (*e && *e != '\r' && *e != '\n') ++e;
    *e = 0;
    return reinterpret_cast<char*>(p);
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string conf_split(const char* line) {
    const char* p = line;
    while (*p && *p != '=' && *p != '#') ++p;
    // No '=' or a '#' before it gives an empty value, as does "key = # note".
    if (!*p) return std::string();
    ++p;
    while (is_blank(*p)) ++p;
    if (*p == '#') return std::string();
    const char* e = p;
    while (*e && !is_blank(*e) && *e != '\r' && *e != '\n') ++e;
    return std::string(p, e);
}

// Trims trailing CR, LF, spaces and tabs in place; an all-blank string becomes empty.
void strip_eol(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n' || is_blank(s[n - 1]))) s[--n] = 0;
}

int read_config() {
    std::snprintf(runtime.qrid, sizeof runtime.qrid, "%s", "default");
    // The log of a previous read is closed first; until a log key opens another, runtime.log_file
    // is null.
    close_log_file();
    prepare_descriptor_table();
    prepare_tables();

    // [server] and [services] need no begin or end work; [remote] and [local] let a closing header
    // open the next record.
    const pass passes[] = {
        {"[server]", false, true, [] { return true; }, server_line, [] {}},
        {"[services]", false, false, [] { return true; }, services_line, [] {}},
        {"[remote]", true, false, remote_begin, remote_line, remote_end},
        {"[local]", true, false, local_begin, local_line, local_end},
    };
    for (const pass& ps : passes) read_pass(ps);
    // Always 0: failures stop the program in fatal_error instead of returning.
    return 0;
}
