// The configuration reader: line rules, key quirks, tables, clamps and the
// sockets it makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/config.h"
#include "engine/globals.h"
#include "engine/log.h"
#include "engine/loop.h"
#include "engine/session.h"
#include "platform/net.h"
#include "tests/engine/support/child.h"
#include "tests/engine/support/engine_testing.h"

using namespace test_support;

namespace {

// inet_addr gives the address in network byte order, so results compare directly with
// sin_addr.s_addr and with the table fields the reader fills.
uint32_t ip(const char* text) { return inet_addr(text); }

// Lookup helpers over fd_poll.comp, which is indexed in step with fd_poll.entries, so an index
// found here also picks that entry's fd and events.
class ConfigTest : public engine_testing::ConfigFileTest {
protected:
    // Index of the n-th descriptor entry of a type, or -1.
    int entry_of_type(uint8_t type, int n = 0) {
        // n is counted down only on entries of the wanted type, because && skips the decrement
        // otherwise; with n = 1 the first match turns n to 0 and the second match returns.
        for (int i = 0; i < fd_poll.count; ++i)
            if (fd_poll.comp[i].type == type && n-- == 0) return i;
        // Callers guard with ASSERT_GE before indexing, except where two entries were just checked
        // to exist.
        return -1;
    }
    int count_of_type(uint8_t type) {
        int n = 0;
        // The comparison yields a bool that adds as 0 or 1.
        for (int i = 0; i < fd_poll.count; ++i) n += fd_poll.comp[i].type == type;
        return n;
    }
};

// ------------------------------------------------------------- line rules

TEST(ConfigLine, TrimSkipsBlanksControlAndHighBytes) {
    // Expected trimming: leading blanks, control bytes and bytes of 0x80 and above are skipped;
    // the text ends at the first CR or LF; a line whose first kept character is '#' becomes empty;
    // a '#' later on, and trailing blanks, are kept.
    struct trim_case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  \t\x01\xC3\xA9key=1\r\n", "key=1"},
        {"key=1\rrest", "key=1"},
        {"   # debug=1", ""},
        {"#x", ""},
        {"[remote]   # comment\n", "[remote]   # comment"},
        {"\n", ""},
        {"key = a b  \n", "key = a b  "},
    };
    for (const trim_case& c : cases) {
        char buf[64];
        // trim works in place and returns a pointer into its argument, so each literal is first
        // copied into a writable buffer; 64 bytes hold every case.
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_STREQ(trim(buf), c.out) << c.in;
    }
}

// The value starts after the first '=' or '#', past any blanks, and stops at the next blank; a '#'
// that comes after '=' is part of the value, but a value that itself starts with '#' is read as
// empty.
TEST(ConfigLine, ValueIsOneWordBehindEqualsOrHash) {
    struct split_case {
        const char* in;
        const char* value;
    } cases[] = {
        {"key=value", "value"},      {"key = value", "value"},  {"key=\t value more", "value"},
        {"key", ""},                 {"key=", ""},              {"key = #comment", ""},
        {"key#value", "value"},      {"key#a=b", "a=b"},        {"key=1#x", "1#x"},
        {"key=a=b", "a=b"},          {"k e y=v", "v"},
    };
    for (const split_case& c : cases) EXPECT_EQ(conf_split(c.in), c.value) << c.in;
}

TEST(ConfigLine, StripEolCutsTrailingLineEndsAndBlanks) {
    // Tab, blank, CR and LF are all expected to go from the end.
    char s[] = "name \t\r\n";
    strip_eol(s);
    EXPECT_STREQ(s, "name");
}

// ------------------------------------------------------------- [server]

TEST_F(ConfigTest, EmptyFileKeepsDefaults) {
    // An empty file must leave every default in place, still give fd_poll room for at least one
    // step of entries, and still open the spare socket.
    load("");
    EXPECT_EQ(runtime.ttcp, 1);
    EXPECT_DOUBLE_EQ(runtime.ldelay_s, 0.05);
    EXPECT_EQ(runtime.qos, 2);
    EXPECT_EQ(runtime.maxburst, 524288);
    EXPECT_EQ(runtime.burstdivider, 8);
    EXPECT_DOUBLE_EQ(runtime.minmeasuredrtt_s, 0.2);
    EXPECT_EQ(runtime.datatimeout_s, 300);
    EXPECT_EQ(runtime.tcpbuf, 65536);
    EXPECT_EQ(runtime.streambuf, 8192);
    EXPECT_EQ(runtime.rcvbuf, 4076);
    EXPECT_EQ(runtime.buflen, 4076);
    EXPECT_EQ(runtime.udpbuf, 262144);
    EXPECT_EQ(runtime.compression, 9);
    EXPECT_EQ(runtime.prefetch, 64);
    EXPECT_EQ(runtime.default_maxrtt, 5);
    EXPECT_EQ(runtime.memalign, 1);
    EXPECT_STREQ(runtime.qrid, "default");
    EXPECT_EQ(runtime.log_file, nullptr);
    EXPECT_EQ(fd_poll.count, 0);
    EXPECT_GE(fd_poll.capacity, fd_poll_step);
    EXPECT_GE(spare_socket, 0);
    EXPECT_EQ(remote_count, 0);
    EXPECT_EQ(local_count, 0);
}

// One row per setting: the lines go under a [server] header, and the pointer to member picks which
// int field of runtime_settings is checked, so a single test body covers any field.
struct setting_case {
    const char* lines;
    int runtime_settings::*field;
    int expected;
};

class ServerSettingTest : public ConfigTest, public ::testing::WithParamInterface<setting_case> {};

TEST_P(ServerSettingTest, StoresClampsAndQuirks) {
    load(std::string("[server]\n") + GetParam().lines);
    // The .* operator reads the field named by the pointer to member from the global runtime.
    EXPECT_EQ(runtime.*GetParam().field, GetParam().expected) << GetParam().lines;
}

using rs = runtime_settings;
// Rows worth tracing: datatimeout has a floor of 12, so 5 and 11 give 12 and 13 stays; buflen and
// rcvbuf are capped at 4076, and a negative value gives the cap too; buflen also caps rcvbuf, so
// buflen=1000 then rcvbuf=3000 gives 1000, while rcvbuf=100 before buflen=1000 stays 100;
// tcpnodelay=0 still gives 1; memalign=7 becomes 1; a non-numeric qos reads as 0; authretry does
// not swallow the later packetretry line.
INSTANTIATE_TEST_SUITE_P(
    Keys, ServerSettingTest,
    ::testing::Values(setting_case{"datatimeout=5\n", &rs::datatimeout_s, 12},
                      setting_case{"datatimeout=11\n", &rs::datatimeout_s, 12},
                      setting_case{"datatimeout=13\n", &rs::datatimeout_s, 13},
                      setting_case{"buflen=9000\n", &rs::buflen, 4076},
                      setting_case{"buflen=9000\n", &rs::rcvbuf, 4076},
                      setting_case{"buflen=-1\n", &rs::buflen, 4076},
                      setting_case{"buflen=2000\n", &rs::rcvbuf, 2000},
                      setting_case{"rcvbuf=9000\n", &rs::rcvbuf, 4076},
                      setting_case{"buflen=1000\nrcvbuf=3000\n", &rs::rcvbuf, 1000},
                      setting_case{"rcvbuf=100\nbuflen=1000\n", &rs::rcvbuf, 100},
                      setting_case{"rcvbuf=-1\n", &rs::rcvbuf, 4076},
                      setting_case{"tcpnodelay=0\n", &rs::tcpnodelay, 1},
                      setting_case{"tcpcork\n", &rs::tcpcork, 1},
                      setting_case{"memalign=7\n", &rs::memalign, 1},
                      setting_case{"memalign=0\n", &rs::memalign, 0},
                      // Keys match by prefix: "debugging" is debug, "tosx" is tos.
                      setting_case{"debugging=1\n", &rs::debug, 1},
                      setting_case{"tosx=3\n", &rs::tos, 3},
                      // The value ends at the first blank; "#" may stand for "=".
                      setting_case{"qos = 7 8\n", &rs::qos, 7},
                      setting_case{"qos#6\n", &rs::qos, 6},
                      setting_case{"qos = #6\n", &rs::qos, 0},
                      setting_case{"   # qos=6\n", &rs::qos, 2},
                      setting_case{"qos=x\n", &rs::qos, 0},
                      setting_case{"totalspeed=50000\n", &rs::totalspeed, 50000},
                      setting_case{"traffic=10\n", &rs::traffic_s, 10},
                      setting_case{"authretry=3\npacketretry=2\n", &rs::packetretry, 2}));

TEST_F(ConfigTest, MillisecondKeysBecomeSeconds) {
    // Both keys are taken in milliseconds and divided by 1000: 100 gives 0.1 and 300 gives 0.3.
    load("[server]\nldelay=100\nminmeasuredrtt=300\n");
    EXPECT_DOUBLE_EQ(runtime.ldelay_s, 0.1);
    EXPECT_DOUBLE_EQ(runtime.minmeasuredrtt_s, 0.3);
}

TEST_F(ConfigTest, QridKeepsAtMost255Characters) {
    // 300 characters go in and 255 are kept.
    load("[server]\nqrid=" + std::string(300, 'q') + "\n");
    EXPECT_EQ(std::strlen(runtime.qrid), 255u);
}

// The rest of a line longer than the reader takes is never a line of its
// own: after a comment it would have opened a listener nobody asked for.
TEST_F(ConfigTest, LongLinesAreReadWholeOrNotAtAll) {
    // The listener text is built so that, were the tail of an over-long comment read as a line of
    // its own, it would open a socket on a port that was free, which the final connect would then
    // reach.
    const int port = free_port(SOCK_STREAM);
    const std::string listener = "port=127.0.0.1:" + std::to_string(port);
    // '#' plus 1022 x is 1023 characters, so "debug=1" starts just past what one read takes; the
    // 1500-blank line is still a comment; "onconnect=" is 10 characters, so 1013 more make exactly
    // 1023; the blanks after "onworking=c" exceed the limit without making the line an error.
    load("[server]\n#" + std::string(1022, 'x') + "debug=1\n" + std::string(1500, ' ') + "#debug=1\n" +
         // 1023 characters are read whole, whatever line end follows; blanks
         // past them take nothing away.
         "onconnect=" + std::string(1013, 'a') + "\r\nonclose=" + std::string(1013, 'b') + "\n" +
         "onworking=c" + std::string(2000, ' ') + "\r\n" +
         "[local]\nsocks5\n#" + std::string(1022, 'x') + listener + "\n  #" + std::string(3000, 'y') + listener +
         "\n");
    // None of the hidden tails may act: debug stays 0 and no [local] listener exists.
    EXPECT_EQ(runtime.debug, 0);
    EXPECT_EQ(runtime.onconnect, std::string(1013, 'a'));
    EXPECT_EQ(runtime.onclose, std::string(1013, 'b'));
    EXPECT_EQ(runtime.onworking, "c");
    EXPECT_EQ(count_of_type(fd_listener), 0);
    EXPECT_LT(tcp_connect(port), 0) << "nothing listens on " << port;
}

TEST_F(ConfigTest, WordKeysAndVerboseBuffer) {
    // Only the first word of each script value is kept, and verboselog=1 also sizes verbose_text
    // to log_buffer_bytes.
    load("[server]\nonconnect=up.sh now\nonclose=down.sh\nverboselog=1\n");
    EXPECT_EQ(runtime.onconnect, "up.sh");
    EXPECT_EQ(runtime.onclose, "down.sh");
    EXPECT_EQ(runtime.verboselog, 1);
    EXPECT_EQ(runtime.verbose_text.size(), size_t(log_buffer_bytes));
}

TEST_F(ConfigTest, HeaderIsComparedOverItsOwnLength) {
    // "[server]junk" still opens [server] because only the length of "[server]" is compared; "[
    // server]" is no [server] header, so qos=5 under it is not read and qos stays 4.
    load("[server]junk\nqos=4\n[ server]\nqos=5\n");
    EXPECT_EQ(runtime.qos, 4);
}

TEST_F(ConfigTest, ServerHeaderRightBehindServerSectionIsSkipped) {
    // A second [server] header directly under the first makes the reader skip what follows: qos
    // keeps its default of 2 while debug from the first section is set.
    load("[server]\ndebug=1\n[server]\nqos=7\n");
    EXPECT_EQ(runtime.debug, 1);
    EXPECT_EQ(runtime.qos, 2);
}

TEST_F(ConfigTest, LaterServerSectionAfterAnotherSectionIsRead) {
    // Once another section has come between, a later [server] header is read again and qos=7 is
    // taken.
    load("[server]\ndebug=1\n[local]\nsocks5\n[server]\nqos=7\n");
    EXPECT_EQ(runtime.qos, 7);
    EXPECT_EQ(local_count, 1);
}

TEST_F(ConfigTest, LinesOutsideSectionsAreIgnored) {
    // Lines before any header and lines under an unknown header both leave qos at its default.
    load("qos=9\n[other]\nqos=8\n");
    EXPECT_EQ(runtime.qos, 2);
}

TEST_F(ConfigTest, LogKeyOpensFileAndWritesStartLines) {
    std::string log_path = dir.file("engine.log");
    // The key here is "logfile" while other rows use "log"; both open the log, as keys match by
    // prefix.
    load("[server]\nlogfile=" + log_path + "\n");
    ASSERT_NE(runtime.log_file, nullptr);
    std::string text = read_file(log_path);
    EXPECT_NE(text.find("]Quorin started v5.0.16-RC Build Jul 16 2010 16:51:55\n"), std::string::npos) << text;
    EXPECT_NE(text.find("]close session format: udp_in/out/tcp_in/out\n"), std::string::npos);
}

TEST_F(ConfigTest, UnopenableLogFallsBackToStandardOutput) {
    // run_child runs the lambda in a child process and hands back its exit code and captured
    // standard output and error, so the engine's globals in this process are untouched.
    child_result r = run_child([this] {
        load("[server]\nlog=/nonexistent-quorin-dir/x.log\n");
        std::printf("%s\n", runtime.log_file == stdout ? "stdout" : "other");
        log_msg(0, "after\n");
    });
    // The failed open is reported with errno 2, and later log_msg calls then land on standard
    // output.
    EXPECT_NE(r.out.find("FOPEN /nonexistent-quorin-dir/x.log ERROR! 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stdout\n"), std::string::npos);
    EXPECT_NE(r.out.find("]after\n"), std::string::npos);
}

TEST_F(ConfigTest, ServerTunnelKeyRegistersNothing) {
    std::string log_path = dir.file("engine.log");
    // A tunnel key under [server] must register no descriptor and only log that it was ignored.
    load("[server]\nlog=" + log_path + "\ntunnel=/dev/net/tun:1\n");
    EXPECT_EQ(fd_poll.count, 0);
    EXPECT_NE(read_file(log_path).find("Tunnel device '/dev/net/tun:1' ignored"), std::string::npos);
}

// ------------------------------------------------------------- sockets

TEST_F(ConfigTest, PortLineBindsUdpSocketWithRequestedBuffers) {
    // A [server] port line must give one nonblocking UDP socket bound to the address given,
    // registered for ev_read and stored in server_udp_fd.
    load("[server]\nudpbuf=65536\nport=127.0.0.1:0\n");
    int i = entry_of_type(fd_server_udp);
    ASSERT_GE(i, 0);
    int fd = fd_poll.entries[i].fd;
    EXPECT_EQ(server_udp_fd, fd);
    EXPECT_EQ(fd_poll.entries[i].events, ev_read);
    EXPECT_EQ(local_address(fd).sin_addr.s_addr, ip("127.0.0.1"));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    int type = 0, size = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
    // Buffer sizes are checked with EXPECT_GE because the kernel may report more than was asked
    // for; on Linux it reports double the requested size.
    EXPECT_GE(size, 65536);
    len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    EXPECT_GE(size, 65536);
}

TEST_F(ConfigTest, EveryPortLineIsReadTheLastOneSends) {
    // Each port line makes its own socket, and server_udp_fd ends up as the one from the later
    // line, found with n = 1.
    load("[server]\nport=127.0.0.1:0\nport=127.0.0.1:0\n");
    EXPECT_EQ(count_of_type(fd_server_udp), 2);
    EXPECT_EQ(server_udp_fd, fd_poll.entries[entry_of_type(fd_server_udp, 1)].fd);
}

// As the system lookup that the configuration was written for, an empty host
// names the local host where a host is looked up: no ephemeral port, no
// fatal error. (A listener's address is no host: see the errors below.)
TEST_F(ConfigTest, EmptyHostIsTheLocalHost) {
    // The expected address comes from the same resolve_ipv4 the reader uses, so it matches
    // whatever the local host resolves to.
    uint32_t local = 0;
    ASSERT_TRUE(resolve_ipv4("", &local));
    load("[server]\nudpdstlog=:514\n[services]\ninternal=3,:25\n"
         "[remote]\nname=a\nserver=:5000\n[local]\nservice_ext=:80\n");
    EXPECT_EQ(runtime.udpdstlog_addr, local);
    // Ports are stored in network byte order, hence ntohs before comparing with the number in the
    // file.
    EXPECT_EQ(ntohs(runtime.udpdstlog_port), 514);
    EXPECT_EQ(services_table[3].addr, local);
    ASSERT_EQ(remote_count, 1);
    EXPECT_EQ(remote_table[0].server_addr, local);
    EXPECT_EQ(ntohs(remote_table[0].server_port), 5000);
    EXPECT_EQ(local_table[0].mode, mode_service_ext);
    EXPECT_EQ(local_table[0].ext_addr, local);
}

TEST_F(ConfigTest, ControlSocketListensOnLoopbackWhateverHostIsGiven) {
    int port = free_port(SOCK_STREAM);
    load("[server]\ncontrol_socket=10.1.1.1:" + std::to_string(port) + "\n");
    int i = entry_of_type(fd_console_listener);
    ASSERT_GE(i, 0);
    sockaddr_in at = local_address(fd_poll.entries[i].fd);
    EXPECT_EQ(at.sin_addr.s_addr, ip("127.0.0.1"));
    EXPECT_EQ(ntohs(at.sin_port), port);
    EXPECT_TRUE(fcntl(fd_poll.entries[i].fd, F_GETFL) & O_NONBLOCK);
    int c = tcp_connect(port);
    EXPECT_GE(c, 0);
    close(c);
}

TEST_F(ConfigTest, LocalPortBindsWhereTold) {
    int port = free_port(SOCK_STREAM);
    // The first [local] has no port and opens nothing, so the single listener belongs to the
    // second record; the low bits of local_delayed, masked with local_index_mask, hold that table
    // index, 1.
    load("[local]\nsocks5\n[local]\nsocks4\nport=127.0.0.2:" + std::to_string(port) + "\n");
    int i = entry_of_type(fd_listener);
    ASSERT_GE(i, 0);
    EXPECT_EQ(fd_poll.comp[i].local_delayed & local_index_mask, 1);
    sockaddr_in at = local_address(fd_poll.entries[i].fd);
    EXPECT_EQ(at.sin_addr.s_addr, ip("127.0.0.2"));
    EXPECT_EQ(ntohs(at.sin_port), port);
    int one = 0;
    socklen_t len = sizeof one;
    // The option value is read into an int, and the expected 1 shows SO_REUSEADDR was turned on.
    getsockopt(fd_poll.entries[i].fd, SOL_SOCKET, SO_REUSEADDR, &one, &len);
    EXPECT_EQ(one, 1);
}

TEST_F(ConfigTest, LocalPortWithoutAddressBindsAny) {
    int port = free_port(SOCK_STREAM);
    // A bare port number binds INADDR_ANY, and "http" sets the mode.
    load("[local]\nhttp\nport=" + std::to_string(port) + "\n");
    int i = entry_of_type(fd_listener);
    ASSERT_GE(i, 0);
    EXPECT_EQ(local_address(fd_poll.entries[i].fd).sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(local_table[0].mode, mode_http);
}

// ------------------------------------------------------------- [services]

TEST_F(ConfigTest, InternalServicesAndRefusedPorts) {
    // "internal=N,host:port" fills services_table[N]; an entry with no address, or an address with
    // no port, leaves that slot's address 0; refused ports are stored in network byte order in the
    // order given.
    load("[services]\ninternal=3,127.0.0.9:25\ninternal=40,127.0.0.1:1\ninternal=4\ninternal=5,127.0.0.1\n"
         "ext_invalid_port=25,110,119\n");
    EXPECT_EQ(services_table[3].addr, ip("127.0.0.9"));
    EXPECT_EQ(services_table[3].port, htons(25));
    EXPECT_EQ(services_table[4].addr, 0u);
    EXPECT_EQ(services_table[5].addr, 0u);
    ASSERT_EQ(invalid_ports_count, 3);
    EXPECT_EQ(invalid_ports[0], htons(25));
    EXPECT_EQ(invalid_ports[2], htons(119));
}

TEST_F(ConfigTest, RefusedPortsHoldSixteenAndRestartOnEachLine) {
    std::string many;
    // Builds the list "1,2,...,20", four more than the table holds.
    for (int p = 1; p <= 20; ++p) many += (p > 1 ? "," : "") + std::to_string(p);
    load("[services]\next_invalid_port=" + many + "\n");
    // Only the first invalid_ports_max values are kept, so slot 15 holds port 16; a second
    // ext_invalid_port line starts over rather than appending, leaving a count of 1.
    EXPECT_EQ(invalid_ports_count, invalid_ports_max);
    EXPECT_EQ(invalid_ports[15], htons(16));
    load("[services]\next_invalid_port=" + many + "\next_invalid_port=7\n");
    EXPECT_EQ(invalid_ports_count, 1);
}

// ------------------------------------------------------------- [remote]

std::string remote_section(const std::string& name, const std::string& extra = "") {
    // The smallest [remote] record the reader accepts: a name and a server with both host and
    // port.
    return "[remote]\nname=" + name + "\nserver=127.0.0.1:5000\n" + extra;
}

TEST_F(ConfigTest, RemoteRecordDefaultsAndKeys) {
    // The [server] section comes first so that default_maxrtt and ldelay are in place when the
    // record takes its defaults from them.
    load("[server]\ndefault_maxrtt=9\nldelay=100\n" +
         remote_section("alpha", "login=abcdefghijklmnopqrstu\npasswd=secret\nspeed_in=2000\nspeed_out=100:900\n"
                                 "mtu=1500\nrdelay=30\nlmode=2\nrmode=3\n"));
    ASSERT_EQ(remote_count, 1);
    const remote_record& r = remote_table[0];
    EXPECT_STREQ(r.name, "alpha");
    EXPECT_EQ(r.server_addr, ip("127.0.0.1"));
    EXPECT_EQ(r.server_port, htons(5000));
    // The 21-character login is cut to its first 15.
    EXPECT_STREQ(r.login, "abcdefghijklmno");
    EXPECT_STREQ(r.passwd, "secret");
    EXPECT_EQ(r.speed_in_min, 2000u);
    EXPECT_EQ(r.speed_in_max, 2000u);
    EXPECT_EQ(r.speed_out_min, 100u);
    EXPECT_EQ(r.speed_out_max, 900u);
    // 28 is taken off mtu, so 1500 gives 1472, and an mtu line sets mru to the same value.
    EXPECT_EQ(r.mtu, 1472);
    EXPECT_EQ(r.mru, 1472);
    EXPECT_EQ(r.maxrtt, 9);
    EXPECT_DOUBLE_EQ(r.ldelay_s, 0.1);
    EXPECT_EQ(r.rdelay, 30);
    EXPECT_EQ(r.lmode, 2);
    EXPECT_EQ(r.rmode, 3);
    EXPECT_EQ(r.tunnel_fd, -1);
    EXPECT_EQ(r.login_refused, 0);
}

TEST_F(ConfigTest, RemoteDefaultSpeedsAndSizes) {
    // With only mru=1000 given, mru becomes 972 after the same 28 is taken off, while mtu keeps
    // its default of 1500.
    load(remote_section("beta", "mru=1000\n"));
    ASSERT_EQ(remote_count, 1);
    EXPECT_EQ(remote_table[0].speed_in_min, 1000u);
    EXPECT_EQ(remote_table[0].speed_in_max, 8000u);
    EXPECT_EQ(remote_table[0].speed_out_min, 500u);
    EXPECT_EQ(remote_table[0].speed_out_max, 3000u);
    EXPECT_EQ(remote_table[0].mtu, 1500);
    EXPECT_EQ(remote_table[0].mru, 972);
    EXPECT_EQ(remote_table[0].maxrtt, 5);
}

TEST_F(ConfigTest, IncompleteRemoteLeavesItsSlotToTheNext) {
    // Neither a record with no server nor one whose server has no port is counted, so "gamma"
    // takes slot 0.
    load("[remote]\nname=nohost\n[remote]\nname=x\nserver=127.0.0.1\n" + remote_section("gamma"));
    ASSERT_EQ(remote_count, 1);
    EXPECT_STREQ(remote_table[0].name, "gamma");
}

TEST_F(ConfigTest, SpeedsTakeTheWholeSignedRange) {
    // 2147483647 is the largest speed accepted, and the blank before '#' ends the value, so the
    // comment is dropped.
    load(remote_section("edge", "speed_in=1:2147483647\nspeed_out = 2147483647 # bytes/s\n"));
    ASSERT_EQ(remote_count, 1);
    const remote_record& r = remote_table[0];
    EXPECT_EQ((std::vector<uint32_t>{r.speed_in_min, r.speed_in_max, r.speed_out_min, r.speed_out_max}),
              (std::vector<uint32_t>{1, 2147483647, 2147483647, 2147483647}));
}

TEST_F(ConfigTest, RemoteHeaderWithCommentAndConsecutiveSections) {
    // A [remote] header followed by a comment still opens a record, and a [remote] directly after
    // another starts a new one, unlike a second [server].
    load("[remote]   # first\nname=a\nserver=127.0.0.1:1\n[remote]\nname=b\nserver=127.0.0.2:2\n");
    ASSERT_EQ(remote_count, 2);
    EXPECT_STREQ(remote_table[1].name, "b");
    EXPECT_EQ(remote_table[1].server_port, htons(2));
}

TEST_F(ConfigTest, SeventeenthRemoteIsIgnored) {
    std::string text;
    // Seventeen complete records, one more than the table holds.
    for (int i = 0; i < 17; ++i) text += remote_section("r" + std::to_string(i));
    load(text);
    EXPECT_EQ(remote_count, remote_table_size);
    EXPECT_STREQ(remote_table[15].name, "r15");
}

// ------------------------------------------------------------- [local]

TEST_F(ConfigTest, SixtyFifthLocalIsIgnored) {
    std::string text;
    // Sixty-five [local] sections, then a 66th whose port line would bind a socket if the reader
    // still took local records.
    for (int i = 0; i < 65; ++i) text += "[local]\nmux\n";
    text += "[local]\nport=1\n";  // would make a socket if it were read
    load(text);
    EXPECT_EQ(local_count, local_table_size);
    EXPECT_EQ(fd_poll.count, 0);
}

// One row per mode: the lines go under a [local] header; mode and service_number are the expected
// results.
struct mode_case {
    const char* lines;
    int mode;
    int service;
};

class LocalModeTest : public ConfigTest, public ::testing::WithParamInterface<mode_case> {};

TEST_P(LocalModeTest, KeysSetTheMode) {
    // hosts_only makes the unresolvable service_ext name fail without a network lookup; the normal
    // resolver is put back right after the load.
    resolve_set_impl(engine_testing::hosts_only);
    load(std::string("[local]\n") + GetParam().lines);
    resolve_set_impl(nullptr);
    ASSERT_EQ(local_count, 1);
    EXPECT_EQ(local_table[0].mode, GetParam().mode) << GetParam().lines;
    EXPECT_EQ(local_table[0].service_number, GetParam().service) << GetParam().lines;
}

// Without a mode key the record is service_int with number -1; service_int=2 gives socks5 with -1;
// "transparency" matches by prefix; a later mode key wins over an earlier one; a service_ext that
// does not resolve leaves the earlier socks4 in place.
INSTANTIATE_TEST_SUITE_P(Modes, LocalModeTest,
                         ::testing::Values(mode_case{"", mode_service_int, -1},
                                           mode_case{"service_int=5\n", mode_service_int, 5},
                                           mode_case{"service_int=2\n", mode_socks5, -1},
                                           mode_case{"transparent\n", mode_transparent, -1},
                                           mode_case{"transparency\n", mode_transparent, -1},
                                           mode_case{"mux\n", mode_mux, -1},
                                           mode_case{"tproxy\n", mode_tproxy, -1},
                                           mode_case{"socks4\n", mode_socks4, -1},
                                           mode_case{"socks5\n", mode_socks5, -1},
                                           mode_case{"http\n", mode_http, -1},
                                           mode_case{"tunnel\n", mode_tunnel, -1},
                                           mode_case{"socks4\nmux\n", mode_mux, -1},
                                           mode_case{"service_ext=127.0.0.1:8080\n", mode_service_ext, -1},
                                           mode_case{"socks4\nservice_ext=no-such-host.invalid:8080\n", mode_socks4, -1}));

TEST_F(ConfigTest, ServiceExtStoresAddressAndPort) {
    // The service_ext address and port are kept with the port in network byte order.
    load("[local]\nservice_ext=127.0.0.3:8080\n");
    EXPECT_EQ(local_table[0].ext_addr, ip("127.0.0.3"));
    EXPECT_EQ(local_table[0].ext_port, htons(8080));
}

TEST_F(ConfigTest, RemoteKeyListsEveryAcceptedRecordOfThatName) {
    // The remote key lists the index of every accepted record of that name, 0 and 2 here; the
    // incomplete fourth "same" was never accepted, and a name no record has gives an empty list.
    load(remote_section("same") + remote_section("other") + remote_section("same") + "[remote]\nname=same\n" +
         "[local]\nremote=same\n[local]\nremote=nobody\n");
    ASSERT_EQ(local_count, 2);
    ASSERT_EQ(local_table[0].remotes.size(), 2u);
    EXPECT_EQ(local_table[0].remotes[0], 0);
    EXPECT_EQ(local_table[0].remotes[1], 2);
    EXPECT_TRUE(local_table[1].remotes.empty());
}

TEST_F(ConfigTest, TransparentAfterPortSetsOnlyTheMode) {
    int port = free_port(SOCK_STREAM);
    // Here transparent comes after the port line, and only the mode changes: no fatal error, with
    // the one listener already made.
    load("[local]\nport=127.0.0.1:" + std::to_string(port) + "\ntransparent\n");
    EXPECT_EQ(local_table[0].mode, mode_transparent);
    EXPECT_EQ(count_of_type(fd_listener), 1);
}

TEST_F(ConfigTest, TypicalInterfaceFileWithCrLf) {
    // config_file_name keeps a pointer into path, which is a fixture member, so the text must stay
    // unchanged until read_config returns.
    path = std::string(QUORIN_TEST_DATA) + "/quorin-typical.conf";
    config_file_name = path.c_str();
    read_config();
    EXPECT_STREQ(runtime.qrid, "desk-01");
    EXPECT_EQ(runtime.udpbuf, 131072);
    EXPECT_EQ(runtime.compression, 6);
    EXPECT_EQ(runtime.datatimeout_s, 120);
    EXPECT_EQ(invalid_ports_count, 2);
    ASSERT_EQ(remote_count, 1);
    EXPECT_STREQ(remote_table[0].name, "main");
    EXPECT_STREQ(remote_table[0].passwd, "secret");
    EXPECT_EQ(remote_table[0].speed_in_max, 16000u);
    EXPECT_EQ(remote_table[0].mtu, 1372);
    ASSERT_EQ(local_count, 3);
    // Expected mode of each of the three [local] sections in the file, in order.
    const int modes[] = {mode_service_int, mode_socks5, mode_socks4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(local_table[i].mode, modes[i]);
        ASSERT_EQ(local_table[i].remotes.size(), 1u);
    }
    EXPECT_EQ(local_table[0].service_number, 0);
    EXPECT_EQ(count_of_type(fd_server_udp), 1);
    EXPECT_EQ(count_of_type(fd_console_listener), 1);
    EXPECT_EQ(count_of_type(fd_listener), 3);
}

// ------------------------------------------------------------- fatal paths

using ConfigDeathTest = ConfigTest;

// Each text runs in a child, which must exit with code 1 and print the message both to standard
// error as "Critical Error:" and to standard output as "CRITICAL ERROR:"; port 0 counts as a port
// that did not resolve.
TEST_F(ConfigDeathTest, UnresolvedOrPortlessValuesAreFatal) {
    struct fatal_case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[remote]\nname=a\nserver=no-such-host.invalid:5000\n", "server parameter is not resolved, exiting"},
        {"[remote]\nname=a\nserver=127.0.0.1:0\n", "server port parameter is not resolved, exiting"},
        {"[server]\nudpdstlog=no-such-host.invalid:9\n", "parameter dstlog hostname is not resolved, exiting"},
        {"[server]\nudpdstlog=127.0.0.1:0\n", "dstlog port parameter is not resolved, exiting"},
        {"[local]\ntransparent\nport=1\n", "TUN section present in config, but tun.dll not found or not up to date"},
        {"[local]\ntunnel=10.7.0.2:1\n", "TUN section present in config, but tun.dll not found or not up to date"},
    };
    resolve_set_impl(engine_testing::hosts_only);
    for (const fatal_case& c : cases) {
        child_result r = run_child([&] { load(c.text); });
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_NE(r.err.find(std::string("Critical Error: ") + c.message), std::string::npos) << c.text << r.err;
        EXPECT_NE(r.out.find(std::string("CRITICAL ERROR: ") + c.message), std::string::npos) << c.text << r.out;
    }
    resolve_set_impl(nullptr);
}

TEST_F(ConfigDeathTest, BindConflictsAreFatal) {
    // A UDP port and a listening TCP port are held on loopback so that the engine's own bind to
    // them fails.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loopback(0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int udp_port = ntohs(local_address(udp).sin_port);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    std::string tcp_port = std::to_string(ntohs(local_address(tcp).sin_port));

    struct fatal_case {
        std::string text;
        const char* message;
    } cases[] = {
        {"[server]\nport=127.0.0.1:" + std::to_string(udp_port) + "\n", "cannot bind server udp port"},
        {"[server]\ncontrol_socket=" + tcp_port + "\n", "cannot bind control port"},
        {"[local]\nsocks5\nport=127.0.0.1:" + tcp_port + "\n", "cannot bind server tcp socket"},
    };
    for (const fatal_case& c : cases) {
        child_result r = run_child([&] { load(c.text); });
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_NE(r.err.find(std::string("Critical Error: ") + c.message), std::string::npos) << c.text << r.err;
    }
    // Both sockets are held for every case and closed only after the loop.
    close(udp);
    close(tcp);
}

TEST_F(ConfigDeathTest, SocketsThatCannotBeMadeAreFatal) {
    // Descriptors 3 and 4 are the spare socket and the open configuration
    // file; a limit of 5 leaves no descriptor for the next socket.
    struct fatal_case {
        const char* text;
        int fd_limit;
        const char* message;
    } cases[] = {
        {"[server]\nport=0\n", 5, "cannot make server udp socket"},
        {"[server]\ncontrol_socket=0\n", 5, "cannot make control socket"},
        {"[local]\nport=0\n", 5, "cannot make server tcp socket"},
        {"", 3, "cannot make server udp socket"},
    };
    // Each case writes its own file; the child closes every inherited descriptor and clears
    // spare_socket so read_config opens the spare socket again itself, then lowers both limits on
    // open files.
    for (const fatal_case& c : cases) {
        dir.write("quorin.conf", c.text);
        path = dir.file("quorin.conf");
        child_result r = run_child([&] {
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            spare_socket = -1;
            config_file_name = path.c_str();
            // With a limit of 3, even the spare socket cannot be made, and the error reported is
            // the one for the server UDP socket.
            rlimit lim{rlim_t(c.fd_limit), rlim_t(c.fd_limit)};
            setrlimit(RLIMIT_NOFILE, &lim);
            read_config();
        });
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_NE(r.err.find(std::string("Critical Error: ") + c.message), std::string::npos) << c.text << r.err;
    }
}

// Each row gives the file text, the key and the value the error must name, and the line number
// counted from 1 across blank and comment lines.
TEST_F(ConfigDeathTest, PortAndSpeedValuesOutOfRangeAreErrorsNamingLineAndValue) {
    const struct {
        std::string text, key, value;
        int line;
    } cases[] = {
        {"[local]\nsocks5\nport=\n", "port", "", 3},
        {"[local]\nsocks5\nport=127.0.0.1:99999\n", "port", "127.0.0.1:99999", 3},
        {"[local]\nhttp\nport = 80x # comment\n", "port", "80x", 3},
        {"[server]\n# comment\n\ncontrol_socket=\n", "control_socket", "", 4},
        {"[server]\ncontrol_socket=127.0.0.1:console\n", "control_socket", "127.0.0.1:console", 2},
        {"[server]\nport=65536\n", "port", "65536", 2},
        // A comment longer than the read buffer still counts as one line,
        // and so does a line with a NUL byte in it.
        {"[server]\n#" + std::string(1500, 'x') + "\r\nport=127.0.0.1:-1\n", "port", "127.0.0.1:-1", 3},
        {"[local]\nsocks5" + std::string(1, '\0') + "x\nhttp\r\nport=127.0.0.1:70000\n", "port", "127.0.0.1:70000", 4},
        // A listener's address is a dotted IPv4 address or nothing: a name
        // or a malformed address would bind 255.255.255.255.
        {"[local]\nsocks5\nport=localhost:5000\n", "port", "localhost:5000", 3},
        {"[local]\nsocks5\nport=:5000\n", "port", ":5000", 3},
        {"[local]\nsocks5\nport=127.0.0.1.1:5000\n", "port", "127.0.0.1.1:5000", 3},
        {"[server]\nport=localhost:5000\n", "port", "localhost:5000", 2},
        {"[server]\nport=:5000\n", "port", ":5000", 2},
        {"[server]\nport=no-such-host.invalid:5000\n", "port", "no-such-host.invalid:5000", 2},
        {"[server]\ncontrol_socket=localhost:30000\n", "control_socket", "localhost:30000", 2},
        {"[server]\ncontrol_socket=:30000\n", "control_socket", ":30000", 2},
        // No port wraps to 16 bits: 70000 would be 4464.
        {"[remote]\nname=a\nserver=127.0.0.1:70000\n", "server", "127.0.0.1:70000", 3},
        {"[remote]\nname=a\nserver=localhost:-1\n", "server", "localhost:-1", 3},
        {"[server]\nudpdstlog=127.0.0.1:70000\n", "udpdstlog", "127.0.0.1:70000", 2},
        {"[server]\nudpdstlog=localhost:-1\n", "udpdstlog", "localhost:-1", 2},
        {"[services]\ninternal=3,127.0.0.1:70000\n", "internal", "3,127.0.0.1:70000", 2},
        {"[services]\next_invalid_port=25,70000,110\n", "ext_invalid_port", "25,70000,110", 2},
        {"[local]\nservice_ext=127.0.0.1:65536\n", "service_ext", "127.0.0.1:65536", 2},
        {"[local]\ntunnel=10.7.0.2:99999999999\n", "tunnel", "10.7.0.2:99999999999", 2},
        // Speeds: 1 to 2147483647, alone or as A:B.
        {remote_section("a", "speed_in=fast\n"), "speed_in", "fast", 4},
        {remote_section("a", "speed_out=0\n"), "speed_out", "0", 4},
        {remote_section("a", "speed_out=-5\n"), "speed_out", "-5", 4},
        {remote_section("a", "speed_in=400000:500000x\n"), "speed_in", "400000:500000x", 4},
        {remote_section("a", "speed_in = 2147483648 # one too many\n"), "speed_in", "2147483648", 4},
        {remote_section("a", "speed_in=:8000\n"), "speed_in", ":8000", 4},
        {remote_section("a", "speed_out=500:0\n"), "speed_out", "500:0", 4},
        {remote_section("a", "speed_out=1:2:3\n"), "speed_out", "1:2:3", 4},
        {remote_section("a", "speed_in=\n"), "speed_in", "", 4},
    };
    for (const auto& c : cases) {
        child_result r = run_child([&] {
            // Inherited descriptors are closed first so that only sockets the reader made are
            // counted at exit.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            // The lambda captures nothing, so it converts to the plain function pointer
            // std::atexit takes; it runs after the reader exits with code 1.
            std::atexit([] {
                int bound = 0;  // sockets with a port of their own
                for (int fd = 0; fd < 1024; ++fd) {
                    sockaddr_in at{};
                    socklen_t len = sizeof at;
                    // getsockname fails on closed descriptors and on non-sockets, and an unbound
                    // socket reports port 0, so only sockets bound to a port count; 0 means no
                    // socket was bound before the bad value was refused.
                    bound += getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0 && at.sin_port;
                }
                std::printf("bound sockets: %d\n", bound);
            });
            load(c.text);
        });
        const std::string message =
            "Wrong '" + c.key + "' value '" + c.value + "' in line " + std::to_string(c.line) + " of " + dir.file("quorin.conf");
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_NE(r.err.find("Critical Error: " + message + "\n"), std::string::npos) << c.text << r.err;
        // On standard output the message is followed by " LINE " and further text that is not
        // checked.
        EXPECT_NE(r.out.find("CRITICAL ERROR: " + message + " LINE "), std::string::npos) << c.text << r.out;
        EXPECT_NE(r.out.find("bound sockets: 0\n"), std::string::npos) << c.text << r.out;
    }
}

// A line of text that the reader cannot take whole is refused with its
// number, in any section or none, before anything of it is acted on.
TEST_F(ConfigDeathTest, LinesTooLongToReadWholeAreErrorsNamingTheirLine) {
    // Every row has a non-comment line longer than 1023 characters, for example "onconnect=" plus
    // 1014 characters makes 1024.
    const struct {
        std::string text;
        int line;
    } cases[] = {
        {"[server]\nonconnect=" + std::string(1014, 'a') + "\n", 2},
        {"[server]\n# comment\ndebug=1" + std::string(3000, '1') + "\r\n", 3},
        {"[local]\nsocks5\n" + std::string(1023, ' ') + "port=127.0.0.1:0\n", 3},
        {"[remote]\nname=" + std::string(1500, 'n') + "\n", 2},
        {"\n[" + std::string(2000, 'o') + "]\n", 2},
    };
    for (const auto& c : cases) {
        child_result r = run_child([&] { load(c.text); });
        const std::string message = "Line " + std::to_string(c.line) + " of " + dir.file("quorin.conf") +
                                    " is too long: more than 1023 characters";
        EXPECT_EQ(r.code, 1) << c.line;
        EXPECT_NE(r.err.find("Critical Error: " + message + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("CRITICAL ERROR: " + message + " LINE "), std::string::npos) << r.out;
    }
}

TEST_F(ConfigTest, StartUpLinesNameListenersAndWhatTheyLack) {
    const std::string log_path = dir.file("engine.log"), p0 = std::to_string(free_port(SOCK_STREAM));
    // "mian" names no record, [local] 1 has no mode and no port, and [local] 2 has both a remote
    // and a mode.
    load("[server]\nlog=" + log_path + "\ncontrol_socket=0\n" + remote_section("main") + "[local]\nremote=mian\nsocks5\nport=" + p0 +
         "\n[local]\nremote=main\n[local]\nremote=main\nsocks4\n");
    const std::string text = read_file(log_path);
    for (const std::string& line : {std::string("]Console listening on 127.0.0.1:"), "][local] 0 listening on 0.0.0.0:" + p0 + "\n",
                                    "][local] 0 at 0.0.0.0:" + p0 + ": remote 'mian' names no [remote] record\n",
                                    std::string("][local] 1: no listener mode (socks5, socks4, http, mux, tproxy, "
                                                "transparent, tunnel, service_int or service_ext)\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // A record that lacks nothing gets no start-up line.
    EXPECT_EQ(text.find("[local] 2"), std::string::npos) << text;  // complete: nothing to say
}

TEST_F(ConfigTest, KeysNoSectionKnowsAreNamedOnceWithTheirLine) {
    const std::string log_path = dir.file("engine.log");
    // The misspelt [server] key comes before `log`; sat_ip is the interface's own.
    load("[server]\ndebgu=1\nlog=" + log_path + "\nsat_ip=10.0.0.9\n[services]\nintrenal=1,127.0.0.1:25\n" +
         remote_section("main", "pasword=secret\npasswd=secret\n") +
         "[local]\nremote=main\nsock5\nsocks5\n[other]\nfoo=1\n");
    EXPECT_EQ(remote_count, 1);  // nothing else changes
    EXPECT_STREQ(remote_table[0].passwd, "secret");
    EXPECT_EQ(local_table[0].mode, mode_socks5);
    const std::string text = read_file(log_path), file = dir.file("quorin.conf");
    const std::string lines[] = {"]Unknown [server] key 'debgu' in line 2 of " + file + ", ignoring\n",
                                 "]Unknown [services] key 'intrenal' in line 6 of " + file + ", ignoring\n",
                                 "]Unknown [remote] key 'pasword' in line 10 of " + file + ", ignoring\n",
                                 "]Unknown [local] key 'sock5' in line 14 of " + file + ", ignoring\n"};
    size_t count = 0;
    // Counting every "Unknown" shows no key is reported twice, and that the known sat_ip and keys
    // under [other] are not reported.
    for (size_t at = text.find("Unknown"); at != std::string::npos; at = text.find("Unknown", at + 1)) ++count;
    EXPECT_EQ(count, std::size(lines)) << text;
    for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A NUL byte does not hide a line's end, and a comment longer than the read
// buffer is one line, of which nothing is read.
TEST_F(ConfigTest, NulBytesAndLongCommentsKeepLineNumbers) {
    const std::string log_path = dir.file("engine.log");
    load("[server]\nlog=" + log_path + "\nqrid=a" + std::string(1, '\0') + "b\n#" + std::string(100000, 'x') +
         "\ndebgu=1\n" + std::string(1023, 'y') + "\n");
    const std::string text = read_file(log_path), file = dir.file("quorin.conf");
    const std::string lines[] = {"]Unknown [server] key 'debgu' in line 5 of " + file,
                                 "]Unknown [server] key '" + std::string(1023, 'y') + "' in line 6 of " + file};
    size_t count = 0;
    for (size_t at = text.find("Unknown"); at != std::string::npos; at = text.find("Unknown", at + 1)) ++count;
    EXPECT_EQ(count, std::size(lines));
    for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(ConfigTest, ValuesWithoutColonAreIgnoredWhereAColonIsNeeded) {
    // Without a colon, udpdstlog leaves its port at 0 and the [remote] record is not accepted,
    // with no fatal error either way.
    load("[server]\nudpdstlog=127.0.0.1\n[remote]\nname=a\nserver=127.0.0.1\n");
    EXPECT_EQ(runtime.udpdstlog_port, 0);
    EXPECT_EQ(remote_count, 0);
}

}  // namespace
