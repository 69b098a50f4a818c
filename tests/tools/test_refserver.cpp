// The reference server as a process, driven by a minimal client built on the
// same protocol core as the engine: login checks, resets, streams, flow
// control, resends and the control listener. Its pacing bucket is tested on
// simulated time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/commands.h"
#include "protocol/packet.h"
#include "protocol/session_core.h"
#include "protocol/wire.h"
#include "tests/e2e/harness.h"
#include "tests/engine/support/netns.h"
#include "tools/refserver/pacing.h"

namespace {

using e2e::mono_now;

// The engine's side of a session, reduced to what these tests need: no
// pacing, acknowledgement by keepalive after every delivery.
class mini_client {
public:
    // Binds to an ephemeral loopback port so the server answers this client's own address. The
    // server address reuses the same zeroed struct with only the port changed. The session id must
    // be in the core before session_core_zinit runs, and it stays fixed for the client's life.
    explicit mini_client(uint16_t server_port, uint32_t sid = 0x1234ABCD) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server_ = a;
        server_.sin_port = htons(server_port);
        core.session_id = sid;
        session_core_zinit(core, 6);
    }
    // Pairs with session_core_zinit in the constructor.
    ~mini_client() {
        session_core_release(core);
        close(fd_);
    }
    // A copy would share the socket and the core, and both destructors would then release and
    // close them.
    mini_client(const mini_client&) = delete;
    mini_client& operator=(const mini_client&) = delete;

    // The two speeds a and b and the constant 1444 reach the server's log as "speed_in a:b mru
    // 1444". For example, the defaults are logged as speed_in 1000:8000. The nonce is the same
    // fixed eight bytes for every login.
    void send_login(const char* login, const char* password, uint32_t a = 1000, uint32_t b = 8000) {
        const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t pkt[login_packet_bytes];
        build_login_packet(pkt, login_fields{core.session_id, login, nonce, password, a, b, 1444, 0, 0});
        send_raw(pkt, sizeof pkt);
    }

    // Every outgoing datagram passes through here to the server's port, whether raw or built by
    // the core.
    void send_raw(const void* data, size_t n) {
        sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }

    // One datagram as it arrived, or empty on time-out.
    std::vector<uint8_t> recv_raw(double timeout_s) {
        // The buffer is cut down to what arrived. A time-out or an error both leave it empty, so
        // callers cannot tell them apart.
        std::vector<uint8_t> d(2048);
        // Splits the seconds into whole and micro parts: 0.3 gives {0, 300000} and 5 gives {5, 0}.
        timeval tv{long(timeout_s), long((timeout_s - long(timeout_s)) * 1e6)};
        // The time-out is set on every call, so each receive gets its own deadline.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t n = recv(fd_, d.data(), d.size(), 0);
        d.resize(n > 0 ? size_t(n) : 0);
        return d;
    }

    // Deflates one command, sync-flushed, into the outgoing stream.
    void cmd(const uint8_t* c, size_t n) { fifo_write_deflate(&core.out_deflated, c, uint32_t(n), &core.deflater, true); }
    // Three bytes hold a stream command and its id, and cmd_put_stream returns how many of them it
    // used.
    void cmd_stream(cmd_code code, uint16_t id) {
        uint8_t c[3];
        cmd(c, cmd_put_stream(c, code, id));
    }
    // A null name gives a name length of zero. The address goes in exactly as inet_pton wrote it,
    // in network order, and the port goes in through htons.
    void cmd_open(const char* ip, uint16_t port, uint16_t id, const char* name = nullptr) {
        uint8_t c[300];
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        cmd(c, cmd_put_open(c, htons(port), a.s_addr, id, name, uint8_t(name ? std::strlen(name) : 0)));
    }
    // A three-byte header carrying the packet's length is followed by the packet itself, and the
    // whole becomes a single command.
    void cmd_tunnel(const std::vector<uint8_t>& pkt) {
        std::vector<uint8_t> c(3 + pkt.size());
        cmd_put_tunnel_header(c.data(), uint16_t(pkt.size()));
        std::copy(pkt.begin(), pkt.end(), c.begin() + 3);
        cmd(c.data(), c.size());
    }
    // Each command holds at most cmd_data_max bytes behind a four-byte header of length and stream
    // id. A payload of two and a half times cmd_data_max goes as two full commands and one half
    // one. An empty string sends nothing.
    void cmd_data(uint16_t id, const std::string& data) {
        for (size_t at = 0; at < data.size(); at += cmd_data_max) {
            const size_t k = std::min<size_t>(cmd_data_max, data.size() - at);
            uint8_t c[4 + cmd_data_max];
            cmd_put_data_header(c, uint16_t(k), id);
            std::memcpy(c + 4, data.data() + at, k);
            cmd(c, 4 + k);
        }
    }

    // Sends what waits: resends first, then new data packets.
    void flush() {
        // Each queued resend is passed through session_core_prepare_resend before it goes out
        // again, and the loop runs until the resend queue is empty.
        const double now = mono_now();
        while (stx_packet* p = packet_queue_pop(core.resend_q)) {
            session_core_prepare_resend(core, p, now);
            send_raw(p->data, p->len);
        }
        // New packets, of at most 1472 bytes, are built while deflated bytes wait or resend
        // requests are due. A packet that comes back with no more than a header holds nothing new.
        // It is freed unsent and ends the loop, so the loop cannot turn forever on bytes that do
        // not fit.
        while (core.out_deflated.len > 0 || resend_req_size(core.reqs, now) > 0) {
            stx_packet* p = session_core_build_packet(core, 1472, now);
            if (p->len <= header_bytes) {
                packet_free(p);
                break;
            }
            send_raw(p->data, p->len);
            // The packet is not freed here but handed to the core through
            // session_core_commit_data, after it has been sent.
            session_core_commit_data(core, p, now);
        }
    }

    // Using header_bytes as the size limit leaves no room for data, so this packet carries only
    // the header fields, including what has been delivered. Nothing will need it again, so it is
    // freed at once.
    void keepalive() {
        stx_packet* p = session_core_build_packet(core, header_bytes, mono_now());
        send_raw(p->data, p->len);
        packet_free(p);
    }

    // Receives and executes for up to timeout_s, until done() holds.
    bool pump(double timeout_s, const std::function<bool()>& done = [] { return false; }) {
        // Flushes before testing done, so commands queued before the call go out even when done
        // already holds. Each receive waits at most 20 ms, so flush runs often. A time-out of 0
        // still flushes once and then returns false.
        const double end = mono_now() + timeout_s;
        for (;;) {
            flush();
            if (done()) return true;
            const double left = end - mono_now();
            if (left <= 0) return false;
            std::vector<uint8_t> d = recv_raw(std::min(left, 0.02));
            if (d.empty()) continue;
            handle(d);
        }
    }

    void handle(const std::vector<uint8_t>& d) {
        // Datagrams shorter than a header are ignored and not recorded.
        if (d.size() < size_t(header_bytes)) return;
        const pkt_header h = header_get(d.data());
        // Test loss: the first data-carrying datagram whose data id matches is set aside and never
        // processed, so the core sees a gap. Once dropped is non-empty, later copies, the resend
        // included, pass through.
        if (d.size() > size_t(header_bytes) && h.data_id == drop_data_id && dropped.empty()) {
            dropped.push_back(d);
            return;
        }
        // Every accepted datagram, resets included, is kept in arrival order for tests that
        // inspect headers.
        datagrams.push_back(d);
        // A reset is only counted and never reaches the core.
        if ((h.flags & flags_kind_mask) == flags_reset) {
            resets++;
            return;
        }
        // The core works on its own packet type, so the datagram is copied into a newly allocated
        // one.
        stx_packet* p = packet_alloc();
        std::memcpy(p->data, d.data(), d.size());
        p->len = uint16_t(d.size());
        uint32_t asked = 0, resent = 0;
        // A non-zero result stops everything for this datagram, including command handling and the
        // answering keepalive. The counters have to be supplied but are not read afterwards.
        if (session_core_receive(core, p, mono_now(), 0.005, rx_counters{&asked, &resent}) != 0) return;
        // Runs after every receive the core accepted, with 2u << 20 (2097152) as its last
        // argument.
        process_rx_core(core, fifo_node_data_bytes, 2u << 20);
        // The table is static and shared by every mini_client. Each handler casts the context
        // pointer, the this passed below, back to its instance, so the results land in the right
        // client. The entries are positional, in the order of cmd_handlers' members. The last one
        // returns true for every id.
        static const cmd_handlers h_table = {
            [](void* c, const cmd_open_req& r) { static_cast<mini_client*>(c)->opens.push_back(r); },
            [](void* c, uint8_t svc, uint16_t id) {
                static_cast<mini_client*>(c)->internal_opens.push_back({svc, id});
            },
            [](void* c, uint16_t id) { static_cast<mini_client*>(c)->note(cmd_end, id); },
            [](void* c, uint16_t id, const uint8_t* b, uint32_t n) {
                static_cast<mini_client*>(c)->data[id].append(reinterpret_cast<const char*>(b), n);
            },
            [](void* c, uint16_t id) { static_cast<mini_client*>(c)->note(cmd_stop, id); },
            [](void* c, uint16_t id) { static_cast<mini_client*>(c)->note(cmd_continue, id); },
            [](void* c, uint16_t id) { static_cast<mini_client*>(c)->note(cmd_shutdown, id); },
            [](void* c, const uint8_t* pkt, uint16_t n) { static_cast<mini_client*>(c)->tunnel.emplace_back(pkt, pkt + n); },
            [](void*, uint16_t) { return true; },
        };
        // After the commands run, what the server has acknowledged is freed. The keepalive then
        // tells the server at once what was delivered.
        process_commands_core(core.parser, core.in_cmds, h_table, this);
        free_peer_acked(core, mono_now());
        keepalive();
    }

    // Repeats are kept, and saw searches linearly, so it only tells whether at least one matching
    // command has arrived.
    void note(cmd_code code, uint16_t id) { stream_cmds.push_back({code, id}); }
    bool saw(cmd_code code, uint16_t id) const {
        for (auto& c : stream_cmds)
            if (c.first == code && c.second == id) return true;
        return false;
    }

    // The core is public so tests can build and commit packets themselves and read next_pid,
    // next_did, last_delivered and working.
    session_core core;
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<cmd_open_req> opens;
    std::vector<std::pair<uint8_t, uint16_t>> internal_opens;
    // The bytes of each stream id in delivery order. operator[] in the tests creates an empty
    // entry for an id that has not been seen.
    std::map<uint16_t, std::string> data;
    std::vector<std::pair<cmd_code, uint16_t>> stream_cmds;
    std::vector<std::vector<uint8_t>> tunnel;  // tunnel packets received
    int resets = 0;
    // At 0, packets with data id 0 would be the ones caught.
    uint32_t drop_data_id = 0;  // the first data packet with this id is dropped
    std::vector<std::vector<uint8_t>> dropped;

private:
    int fd_ = -1;
    sockaddr_in server_{};
};

// Accepts within the time-out; -1 otherwise.
int accept_within(int listener, double timeout_s) {
    // SOCK_NONBLOCK applies to the accepted socket, which is switched back to blocking before it
    // is returned. When no connection is ready, the loop retries every 5 ms until the time-out and
    // then returns -1.
    const double end = mono_now() + timeout_s;
    while (mono_now() < end) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd >= 0) {
            const int flags = fcntl(fd, F_GETFL, 0);
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        usleep(5000);
    }
    return -1;
}

// Lower-case hex without leading zeros, as the server prints session ids in its log. 0xCAFE0001
// gives cafe0001, and 0x99 gives 99.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

class Refserver : public ::testing::Test {
protected:
    // Every server gets the single user alice:secret after the test's own arguments. control asks
    // the harness for the control listener, whose port the tests then read from rs.control_port.
    void start(std::vector<std::string> args = {}, bool control = false) {
        args.push_back("--user");
        args.push_back("alice:secret");
        ASSERT_TRUE(rs.start(dir, args, "127.0.0.1", 0, control)) << "refserver did not start";
    }
    // Logs in and waits for the server's first keepalive.
    void login(mini_client& c) {
        // Announces 10000000 for both speeds. The server's log line confirms the login before the
        // client pumps, and the pump ends once the core sets working on the server's first
        // keepalive.
        c.send_login("alice", "secret", 10000000, 10000000);
        ASSERT_GE(rs.proc.wait_line("LOGIN ok alice session " + hex(c.core.session_id), 5), 0);
        ASSERT_TRUE(c.pump(5, [&] { return c.core.working; }));
    }

    e2e::temp_dir dir;
    e2e::refserver_proc rs;
};

// Each argument list must make the server exit with status 2. Among them are an address without a
// port, a port above 65535, a user without a colon and an unknown option. The argv.size() streamed
// on failure only tells the cases apart. --help must exit with 0 and print usage that mentions
// --listen.
TEST(RefserverOptions, BadArgumentsExitWithUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", "127.0.0.1:0", "--user", "nopassword"},
        {"--listen", "127.0.0.1:0", "--user", "averyveryverylonglogin:x"},
        {"--listen", "127.0.0.1:0", "--internal", "32=127.0.0.1:80"},
        {"--listen", "127.0.0.1:0", "--map", "127.0.0.1:1"},
        {"--listen", "127.0.0.1:0", "--loss", "150"},
        {"--listen", "127.0.0.1:0", "--bogus"},
        {"--listen"},
    };
    e2e::temp_dir dir;
    for (const auto& c : cases) {
        std::vector<std::string> argv = {e2e::bin_path("refserver")};
        argv.insert(argv.end(), c.begin(), c.end());
        e2e::process p;
        ASSERT_TRUE(p.start(argv, dir.path(), "", dir.file("err")));
        int status = -1;
        ASSERT_TRUE(p.wait_exit(5, &status));
        EXPECT_EQ(status, 2) << argv.size();
    }
    e2e::process help;
    ASSERT_TRUE(help.start({e2e::bin_path("refserver"), "--help"}, dir.path()));
    int status = -1;
    ASSERT_TRUE(help.wait_exit(5, &status));
    EXPECT_EQ(status, 0);
    EXPECT_GE(help.wait_line("--listen", 1), 0);
}

// A refusal is a bare header. It carries the login's session id, reset_marker in both the packet
// id and the data id, nothing acknowledged, and flags equal to flags_reset alone. An empty login
// is logged as "-". Each case uses its own session id, 0x1001, 0x1002 and 0x1003, through the
// pre-increment.
TEST_F(Refserver, RefusedLoginGetsBareMarkedReset) {
    start();
    struct refusal {
        const char* login;
        const char* password;
    };
    const refusal cases[] = {{"alice", "wrong"}, {"mallory", "secret"}, {"", ""}};
    uint32_t sid = 0x1000;
    for (const refusal& r : cases) {
        mini_client c(rs.port, ++sid);
        c.send_login(r.login, r.password);
        const std::vector<uint8_t> d = c.recv_raw(5);
        ASSERT_EQ(d.size(), size_t(header_bytes)) << r.login;
        const pkt_header h = header_get(d.data());
        EXPECT_EQ(h.session_id, sid);
        EXPECT_EQ(h.packet_id, reset_marker);
        EXPECT_EQ(h.data_id, reset_marker);
        EXPECT_EQ(h.last_good, 0u);
        EXPECT_EQ(h.flags, flags_reset);
        EXPECT_GE(rs.proc.wait_line(std::string("LOGIN refused ") + (*r.login ? r.login : "-"), 5), 0);
    }
    EXPECT_EQ(rs.proc.count_lines("LOGIN ok"), 0u);
}

// The first keepalive numbers both the packet and the data 1 and acknowledges nothing.
TEST_F(Refserver, AcceptedLoginIsAnsweredAtOnceWithKeepalive) {
    start();
    mini_client c(rs.port, 0xCAFE0001);
    c.send_login("alice", "secret", 1000, 8000);
    const std::vector<uint8_t> d = c.recv_raw(5);
    ASSERT_EQ(d.size(), size_t(header_bytes));
    const pkt_header h = header_get(d.data());
    EXPECT_EQ(h.session_id, 0xCAFE0001u);
    EXPECT_EQ(h.packet_id, 1u);
    EXPECT_EQ(h.data_id, 1u);
    EXPECT_EQ(h.last_good, 0u);
    EXPECT_EQ(h.flags, flags_data);
    EXPECT_GE(rs.proc.wait_line("LOGIN ok alice session cafe0001 speed_in 1000:8000 mru 1444", 5), 0);

    // The engine sends its login again with new speeds: same session.
    c.send_login("alice", "secret", 1000, 1000);
    // The repeated login is logged with its new speeds, and LOGIN ok still appears only once.
    EXPECT_GE(rs.proc.wait_line("LOGIN repeat alice session cafe0001 speed_in 1000:1000", 5), 0);
    EXPECT_EQ(rs.proc.count_lines("LOGIN ok"), 1u);
}

// With --loss 100 the session's own traffic is dropped, yet the refusal's reset still arrives. The
// stats line must count exactly one drop: the keepalive answering the accepted login.
TEST_F(Refserver, LossDropsSessionTrafficButNotResets) {
    start({"--loss", "100"}, true);
    mini_client c(rs.port, 0x99);
    c.send_login("alice", "secret");
    ASSERT_GE(rs.proc.wait_line("LOGIN ok alice session 99", 5), 0);
    EXPECT_TRUE(c.recv_raw(0.3).empty());  // the keepalive answer was dropped
    mini_client refused(rs.port, 0x98);
    refused.send_login("alice", "wrong");
    EXPECT_EQ(refused.recv_raw(5).size(), size_t(header_bytes));
    std::string stats;
    ASSERT_TRUE(rs.stats(&stats));
    EXPECT_NE(stats.find(" dropped 1 "), std::string::npos) << stats;
}

// A keepalive for a session that never logged in is answered with a bare reset, compared byte for
// byte, and logged with its id in hex.
TEST_F(Refserver, UnknownSessionIsReset) {
    start();
    mini_client c(rs.port, 0x77);
    c.keepalive();
    std::vector<uint8_t> d = c.recv_raw(5);
    ASSERT_EQ(d.size(), size_t(header_bytes));
    const uint8_t expect[header_bytes] = {0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0};
    EXPECT_EQ(0, std::memcmp(d.data(), expect, sizeof expect));
    EXPECT_GE(rs.proc.wait_line("UNKNOWN 77", 5), 0);
}

TEST_F(Refserver, ClientResetEndsSession) {
    start();
    mini_client c(rs.port, 0xABC);
    login(c);
    uint8_t reset[header_bytes];
    build_reset_packet(reset, 0xABC);
    c.send_raw(reset, sizeof reset);
    // The client's reset is logged first, then the session's end with the reason reset.
    EXPECT_GE(rs.proc.wait_line("RESET abc", 5), 0);
    EXPECT_GE(rs.proc.wait_line("SESSION closed abc reset", 5), 0);
    // The session is gone, so this keepalive is answered with a reset, as for any unknown session.
    c.keepalive();
    EXPECT_TRUE(c.pump(5, [&] { return c.resets > 0; }));
}

TEST_F(Refserver, SurvivesMalformedDatagrams) {
    start();
    mini_client c(rs.port, 0x5150);
    login(c);
    std::vector<std::vector<uint8_t>> junk = {
        {},
        std::vector<uint8_t>(16, 0xFF),
        // A header that claims two resend requests in a 20-byte datagram.
        {0x50, 0x51, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0x42, 1, 2, 3},
        std::vector<uint8_t>(50, 0),                            // a short login
        {0x50, 0x51, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x80},  // kind 10
    };
    // The stream is seeded with 7, so every run sends the same 3000 datagrams.
    e2e::byte_stream noise(7);
    for (int i = 0; i < 3000; i++) {
        uint8_t len_byte;
        noise.fill(&len_byte, 1);
        // Lengths run from 0 to 1518 bytes. A length byte of 200 gives 1200, and one of 255 gives
        // 1530 % 1520 = 10.
        std::vector<uint8_t> d(size_t(len_byte) * 6 % 1520);
        noise.fill(d.data(), d.size());
        // On every odd-numbered datagram of at least four bytes, put_u32 writes the live session's
        // id into the first four bytes.
        if (d.size() >= 4 && i % 2) put_u32(d.data(), 0x5150);  // aim at the live session
        junk.push_back(d);
    }
    for (const auto& d : junk) c.send_raw(d.data(), d.size());
    // Whatever the junk did to that session, the server still serves logins.
    mini_client fresh(rs.port, 0x6160);
    fresh.send_login("alice", "secret");
    EXPECT_GE(rs.proc.wait_line("LOGIN ok alice session 6160", 10), 0);
    // The server must still be running after all of it, not merely have answered.
    EXPECT_TRUE(rs.proc.running());
}

TEST_F(Refserver, OpenByAddressCarriesDataBothWaysAndHalfCloses) {
    start();
    // The echo destination sends back every byte it receives.
    e2e::data_server echo(e2e::data_server::echo);
    mini_client c(rs.port);
    login(c);
    const std::string payload(100000, 'q');
    c.cmd_open("127.0.0.1", echo.port(), 5);
    c.cmd_data(5, payload);
    c.cmd_stream(cmd_shutdown, 5);
    // Waits for the server's shutdown of stream 5, which must arrive after all 100000 echoed
    // bytes. No end may come, since a half-close reaches the client as a shutdown.
    ASSERT_TRUE(c.pump(10, [&] { return c.saw(cmd_shutdown, 5); }));
    EXPECT_EQ(c.data[5], payload);
    EXPECT_FALSE(c.saw(cmd_end, 5));
    // The open is logged with the default session id 1234abcd, the stream id and the destination.
    EXPECT_GE(rs.proc.wait_line("OPEN 1234abcd 5 127.0.0.1:" + std::to_string(echo.port()), 1), 0);
}

// The destination takes the close for a whole upload only after the
// client's shutdown: an end before it (the client's connection failed), or
// the session's end, resets it after what its socket took.
TEST_F(Refserver, DestinationSeesACleanEndOnlyAfterTheClientsShutdown) {
    // The three cases share one listener. reset is captured by reference for the session-reset
    // case. Each case logs in with a new session id, 0x2001 to 0x2003.
    start();
    uint16_t port = 0;
    const int listener = e2e::tcp_listen("127.0.0.1", 0, &port);
    ASSERT_GE(listener, 0);
    uint8_t reset[header_bytes];
    const struct {
        const char* what;
        std::function<void(mini_client&)> finish;
        const char* ends;
    } cases[] = {
        {"shutdown, then end",
         [](mini_client& c) {
             c.cmd_stream(cmd_shutdown, 2);
             c.cmd_stream(cmd_end, 2);
         },
         "end of file"},
        {"end", [](mini_client& c) { c.cmd_stream(cmd_end, 2); }, "reset"},
        {"session reset",
         [&](mini_client& c) {
             build_reset_packet(reset, c.core.session_id);
             c.send_raw(reset, sizeof reset);
         },
         "reset"},
    };
    uint32_t sid = 0x2000;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        mini_client c(rs.port, ++sid);
        login(c);
        constexpr uint64_t sent = 300000;
        std::string payload(sent, '\0');
        // Seed 4 must match the check_stream call below, which verifies the same pseudo-random
        // bytes at the destination.
        e2e::byte_stream(4).fill(reinterpret_cast<uint8_t*>(&payload[0]), payload.size());
        c.cmd_open("127.0.0.1", port, 2);
        c.cmd_data(2, payload);
        c.flush();
        const int dest = accept_within(listener, 5);
        ASSERT_GE(dest, 0);
        std::string why;
        // Only once the destination has read all 300000 bytes does the case's finish go out. The
        // end is therefore judged after the socket took everything, as the comment above requires.
        EXPECT_TRUE(e2e::check_stream(dest, 4, sent, 10, &why, false)) << why;
        k.finish(c);
        // The result is ignored. The short pump only gets the finishing commands to the server.
        c.pump(0.1);
        // how_it_ends reports either an orderly end of file or a reset, and the expected text
        // comes from the case.
        EXPECT_EQ(e2e::how_it_ends(dest, 10), k.ends);
        close(dest);
    }
    close(listener);
}

// Open, data, shutdown and end in one packet reach the server before its
// outgoing connect (or name lookup) can have completed: the data still goes
// out.
TEST_F(Refserver, EndBeforeTheConnectCompletesKeepsTheData) {
    start();
    e2e::data_server sink(e2e::data_server::sink);
    mini_client c(rs.port);
    login(c);
    const std::string payload = "sent before the connection was up";
    c.cmd_open("127.0.0.1", sink.port(), 4);
    c.cmd_data(4, payload);
    c.cmd_stream(cmd_shutdown, 4);
    c.cmd_stream(cmd_end, 4);
    c.cmd_open("0.0.0.1", sink.port(), 5, "localhost");
    c.cmd_data(5, payload);
    c.cmd_stream(cmd_shutdown, 5);
    c.cmd_stream(cmd_end, 5);
    std::vector<e2e::data_server::sink_result> got;
    // The sink reports a byte count and an MD5 for each connection. Running wait_sinks inside done
    // keeps the session pumping until both connections have been reported.
    c.pump(20, [&] { return sink.wait_sinks(2, 0.001, &got); });
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.bytes, payload.size());
        EXPECT_EQ(r.md5, e2e::md5_hex(payload));
    }
}

TEST_F(Refserver, FailedOpensAreEnded) {
    // Internal service 3 is mapped to port 1 on loopback, and service 4 is not mapped at all.
    start({"--internal", "3=127.0.0.1:1"});
    mini_client c(rs.port);
    login(c);
    // A port with nothing listening, so the connect is refused.
    const uint16_t closed_port = e2e::free_tcp_port();
    c.cmd_open("127.0.0.1", closed_port, 9);
    // The .invalid domain never resolves. The server logs that failure as unresolved.
    c.cmd_open("0.0.0.1", 80, 10, "no-such-host.invalid");
    uint8_t cmd[3];
    c.cmd(cmd, cmd_put_open_internal(cmd, 4, 11));  // not mapped
    c.cmd(cmd, cmd_put_open_internal(cmd, 3, 12));  // mapped to a closed port
    // All four failures must come back as an end for their own stream.
    EXPECT_TRUE(c.pump(10, [&] { return c.saw(cmd_end, 9) && c.saw(cmd_end, 10) && c.saw(cmd_end, 11) &&
                                        c.saw(cmd_end, 12); }));
    EXPECT_GE(rs.proc.wait_line("CONNECT failed 1234abcd 10 no-such-host.invalid:80 unresolved", 1), 0);
}

TEST_F(Refserver, OpenByNameAndInternalServiceConnect) {
    e2e::data_server echo(e2e::data_server::echo);
    // Service 3 points at the echo server, so the by-name open and the internal open both reach
    // it. That makes exactly two accepted connections.
    start({"--internal", "3=127.0.0.1:" + std::to_string(echo.port())});
    mini_client c(rs.port);
    login(c);
    c.cmd_open("0.0.0.1", echo.port(), 1, "localhost");
    c.cmd_data(1, "by name");
    uint8_t cmd[3];
    c.cmd(cmd, cmd_put_open_internal(cmd, 3, 2));
    c.cmd_data(2, "internal");
    EXPECT_TRUE(c.pump(10, [&] { return c.data[1] == "by name" && c.data[2] == "internal"; }));
    EXPECT_EQ(echo.accepted(), 2);
}

TEST_F(Refserver, LaggingDestinationIsStoppedThenContinued) {
    // --stream-limit 65536 makes the server stop the stream once enough of its data is held for
    // the destination. The destination reads nothing until the stop has come.
    start({"--stream-limit", "65536"});
    uint16_t port = 0;
    int listener = e2e::tcp_listen("127.0.0.1", 0, &port);
    ASSERT_GE(listener, 0);
    mini_client c(rs.port);
    login(c);
    c.cmd_open("127.0.0.1", port, 7);
    c.flush();
    const int dest = accept_within(listener, 5);
    ASSERT_GE(dest, 0);
    // Zeros deflate to almost nothing: the server's queue fills without
    // the datagrams doing so.
    const std::string chunk(256 * 1024, '\0');
    size_t sent = 0;
    // Sends 256 KiB of zeros at a time, pumping between chunks, until the stop arrives or 64 MiB
    // have been sent.
    while (!c.saw(cmd_stop, 7) && sent < (64u << 20)) {
        c.cmd_data(7, chunk);
        sent += chunk.size();
        c.pump(0.05);
    }
    ASSERT_TRUE(c.saw(cmd_stop, 7));
    // Draining the destination brings the continue (the kernel's buffers may
    // already have taken enough of the queue for it).
    size_t drained = 0;
    char buf[65536];
    // Reads up to 64 KiB per call with a one-second wait, pumping briefly after each read. The
    // loop stops on the continue, on a failed or empty read, or when everything sent has been
    // read.
    while (!c.saw(cmd_continue, 7) && drained < sent) {
        const long r = e2e::recv_some(dest, buf, sizeof buf, 1);
        if (r <= 0) break;
        drained += size_t(r);
        c.pump(0.001);
    }
    EXPECT_TRUE(c.pump(5, [&] { return c.saw(cmd_continue, 7); }));
    // Flow control must not cost the stream: no end may arrive.
    EXPECT_FALSE(c.saw(cmd_end, 7));
    close(dest);
    close(listener);
}

TEST_F(Refserver, ClientIgnoringStopLosesTheStream) {
    start({"--stream-limit", "65536"});
    uint16_t port = 0;
    int listener = e2e::tcp_listen("127.0.0.1", 0, &port);
    mini_client c(rs.port);
    login(c);
    ASSERT_GE(listener, 0);
    c.cmd_open("127.0.0.1", port, 8);
    c.flush();
    const int dest = accept_within(listener, 5);
    ASSERT_GE(dest, 0);
    const std::string chunk(256 * 1024, '\0');
    // Sends like the test above but never pauses on the stop. It keeps going until the server ends
    // the stream or 256 MiB are gone, and both the stop and the end must have come.
    for (size_t sent = 0; !c.saw(cmd_end, 8) && sent < (256u << 20); sent += chunk.size()) {
        c.cmd_data(8, chunk);
        c.pump(0.02);
    }
    EXPECT_TRUE(c.saw(cmd_stop, 8));
    EXPECT_TRUE(c.saw(cmd_end, 8));
    close(dest);
    close(listener);
}

// A destination that resets after it has sent: what it sent still reaches
// the client, then the end, as from a real server. The client's stop keeps
// the bytes in the server's socket until after the reset.
TEST_F(Refserver, DestinationResetPassesOnWhatItSentThenTheEnd) {
    // Runs verbose. The test waits for the server's STOP log line, so the stop is in effect before
    // the destination writes.
    start({"-v"});
    uint16_t port = 0;
    int listener = e2e::tcp_listen("127.0.0.1", 0, &port);
    ASSERT_GE(listener, 0);
    mini_client c(rs.port);
    login(c);
    c.cmd_open("127.0.0.1", port, 3);
    c.flush();
    int dest = accept_within(listener, 5);
    ASSERT_GE(dest, 0);
    c.cmd_stream(cmd_stop, 3);
    c.flush();
    ASSERT_GE(rs.proc.wait_line("STOP 1234abcd 3", 5), 0);
    constexpr uint64_t sent = 100000;
    // Seed 5 matches the expected bytes rebuilt below.
    ASSERT_TRUE(e2e::write_stream(dest, 5, sent));
    // Linger on with a zero time-out makes close send a reset instead of an orderly close.
    const linger abort_close{1, 0};
    setsockopt(dest, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(dest);
    // Only after the reset does the continue let the server read what its socket holds.
    c.cmd_stream(cmd_continue, 3);
    ASSERT_TRUE(c.pump(10, [&] { return c.saw(cmd_end, 3); }));
    std::string expected(sent, '\0');
    e2e::byte_stream(5).fill(reinterpret_cast<uint8_t*>(&expected[0]), expected.size());
    EXPECT_EQ(c.data[3].size(), sent);
    EXPECT_TRUE(c.data[3] == expected);
    // The end comes without a shutdown before it, because the destination never closed its side in
    // order.
    EXPECT_FALSE(c.saw(cmd_shutdown, 3));
    close(listener);
}

TEST_F(Refserver, HonoursClientStopAndContinue) {
    start();
    // The source offers 1ull << 32 bytes, far more than the test reads.
    e2e::data_server source(e2e::data_server::source, 1ull << 32);
    mini_client c(rs.port);
    login(c);
    c.cmd_open("127.0.0.1", source.port(), 4);
    ASSERT_TRUE(c.pump(10, [&] { return c.data[4].size() > 100000; }));
    c.cmd_stream(cmd_stop, 4);
    // What was on its way still arrives; then the stream goes quiet.
    size_t last = 0;
    double quiet_since = 0;
    // quiet_since restarts whenever the stream grows and is also set on the first call. done then
    // holds once 0.3 s pass with no new bytes, after what was in flight before the stop has
    // arrived.
    c.pump(10, [&] {
        if (c.data[4].size() != last || quiet_since == 0) {
            last = c.data[4].size();
            quiet_since = mono_now();
        }
        return mono_now() - quiet_since > 0.3;
    });
    const size_t stopped_at = c.data[4].size();
    c.pump(0.3);
    EXPECT_EQ(c.data[4].size(), stopped_at);
    c.cmd_stream(cmd_continue, 4);
    EXPECT_TRUE(c.pump(10, [&] { return c.data[4].size() > stopped_at + 100000; }));
}

TEST_F(Refserver, ResendsWhatTheClientAsksFor) {
    start();
    e2e::data_server source(e2e::data_server::source, 200000);
    mini_client c(rs.port);
    login(c);
    // Data id 3 is counted over the whole session, from the first keepalive's data id 1, not per
    // stream.
    c.drop_data_id = 3;  // "lost" on its way: the client asks for it again
    c.cmd_open("127.0.0.1", source.port(), 3);
    ASSERT_TRUE(c.pump(10, [&] { return c.saw(cmd_shutdown, 3); }));
    EXPECT_EQ(c.data[3].size(), 200000u);
    ASSERT_EQ(c.dropped.size(), 1u);
    const std::vector<uint8_t>& original = c.dropped[0];
    const uint32_t original_pid = header_get(original.data()).packet_id;
    bool resent = false;
    // A resend is a datagram of the dropped one's size, with data id 3 and a higher packet id,
    // whose bytes after the header equal the dropped datagram's.
    for (const auto& d : c.datagrams) {
        if (d.size() != original.size()) continue;
        const pkt_header h = header_get(d.data());
        resent = resent || (h.data_id == 3 && h.packet_id > original_pid &&
                            std::equal(d.begin() + header_bytes, d.end(), original.begin() + header_bytes));
    }
    EXPECT_TRUE(resent);
}

TEST_F(Refserver, AsksForAPacketThatDidNotArrive) {
    start();
    e2e::data_server echo(e2e::data_server::echo);
    mini_client c(rs.port);
    login(c);
    // All three packets share one timestamp. They are committed as if sent, so the core counts the
    // middle one as sent even though it never leaves.
    const double now = mono_now();
    stx_packet* held[3];
    c.cmd_open("127.0.0.1", echo.port(), 6);
    c.cmd_data(6, "one ");
    for (int i = 0; i < 3; i++) {
        // Builds packets from queued commands: the first with the open and "one ", then one each
        // for "two " and "three".
        if (i) c.cmd_data(6, i == 1 ? "two " : "three");
        held[i] = session_core_build_packet(c.core, 1472, now);
        session_core_commit_data(c.core, held[i], now);
    }
    const uint32_t lost_pid = held[1]->packet_id;
    c.send_raw(held[0]->data, held[0]->len);
    c.send_raw(held[2]->data, held[2]->len);  // the middle one is "lost"
    bool asked = false;
    c.pump(5, [&] {
        for (const auto& d : c.datagrams) {
            const pkt_header h = header_get(d.data());
            // A datagram counts only if it can hold a request and its flags announce at least one.
            // The first request must start at the lost packet id with a count of 1.
            if (d.size() >= size_t(header_bytes + resend_req_bytes) && (h.flags & flags_reqs_mask) >= 1) {
                const resend_req_wire r = resend_req_get(d.data() + header_bytes);
                asked = asked || (r.first == lost_pid && r.count == 1);
            }
        }
        return asked;
    });
    EXPECT_TRUE(asked);
    // The resend served from our queue completes the stream in order.
    EXPECT_TRUE(c.pump(5, [&] { return c.data[6] == "one two three"; })) << c.data[6];
}

// A keepalive that comes late (behind data sent after it, here from another
// address) or twice leaves the server's received id and the client's
// address where they were: what the server sends next still reaches the
// client, and the data that follows makes it ask for nothing.
TEST_F(Refserver, StaleOrRepeatedKeepaliveAsksForNothing) {
    // The control listener serves both the stats line and the control OPEN below.
    start({}, true);
    e2e::data_server echo(e2e::data_server::echo);
    mini_client c(rs.port);
    login(c);
    c.cmd_open("127.0.0.1", echo.port(), 6);
    std::string sent;
    // Appends the text to stream 6 and pumps until the echo has returned everything sent so far.
    // Twenty of these move the ids well past 1.
    auto round_trip = [&](const std::string& text) {
        sent += text;
        c.cmd_data(6, text);
        return c.pump(5, [&] { return c.data[6] == sent; });
    };
    for (int i = 0; i < 20; i++) ASSERT_TRUE(round_trip("data" + std::to_string(i) + " ")) << c.data[6];
    // Reads the number after " recv " in the stats line, or returns 0 when no stats come.
    auto datagrams_in = [&] {
        std::string line;
        return rs.stats(&line) ? std::strtoull(line.c_str() + line.find(" recv ") + 6, nullptr, 10) : 0;
    };
    const unsigned long long before = datagrams_in();
    uint8_t stale[header_bytes];
    // A keepalive naming packet and data id 1, long overtaken, sent from a second socket, so it
    // also comes from another address.
    header_put(stale, pkt_header{c.core.session_id, 1, 1, c.core.last_delivered, flags_data});
    mini_client elsewhere(rs.port);
    elsewhere.send_raw(stale, sizeof stale);
    // Waits until the server has counted the stale datagram, so the check that follows runs after
    // the server has seen it.
    ASSERT_TRUE(e2e::wait_until([&] { return datagrams_in() > before; }, 5));
    int ctl = e2e::tcp_connect("127.0.0.1", rs.control_port);
    ASSERT_TRUE(e2e::send_str(ctl, "OPEN 127.0.0.1 80\n"));
    // The control OPEN must still reach c at its own address.
    EXPECT_TRUE(c.pump(5, [&] { return c.opens.size() == 1; }));
    e2e::close_fd(ctl);

    // The current ids, sent twice, form a keepalive that repeats one the server has already seen.
    header_put(stale, pkt_header{c.core.session_id, c.core.next_pid, c.core.next_did, c.core.last_delivered,
                                 flags_data});
    c.send_raw(stale, sizeof stale);
    c.send_raw(stale, sizeof stale);
    ASSERT_TRUE(round_trip("after the repeated one")) << c.data[6];
    // No datagram during the whole test, before or after the stale and repeated keepalives, may
    // carry a resend request.
    for (const auto& d : c.datagrams) EXPECT_EQ(0, header_get(d.data()).flags & flags_reqs_mask);
}

// An acknowledgement of data the server never sent ends the session with a
// reset at once, however far past it is, never leaving it waiting.
TEST_F(Refserver, AcknowledgementPastWhatWasSentEndsTheSession) {
    start();
    mini_client c(rs.port, 0xACC);
    login(c);
    uint8_t forged[header_bytes];
    // Acknowledges 5000 more than the client was given, that is more than the server ever sent.
    header_put(forged, pkt_header{c.core.session_id, c.core.next_pid, c.core.next_did, c.core.last_delivered + 5000,
                                  flags_data});
    c.send_raw(forged, sizeof forged);
    EXPECT_GE(rs.proc.wait_line("SESSION closed acc protocol", 5), 0);
    EXPECT_TRUE(c.pump(5, [&] { return c.resets > 0; }));
}

TEST_F(Refserver, IdleSessionTimesOutWithReset) {
    // The client stops pumping after the login. Nothing keeps the session alive past the
    // half-second time-out, and the pump after the log line receives the reset.
    start({"--timeout", "0.5"});
    mini_client c(rs.port, 0xD1);
    login(c);
    EXPECT_GE(rs.proc.wait_line("SESSION closed d1 timeout", 5), 0);
    EXPECT_TRUE(c.pump(5, [&] { return c.resets > 0; }));
}

TEST_F(Refserver, ControlOpensStreamsOnTheNewestSession) {
    start({}, true);
    std::string reply;
    int ctl = e2e::tcp_connect("127.0.0.1", rs.control_port);
    // Before any login the control request fails, and the reply is read until the server closes
    // the connection.
    ASSERT_TRUE(e2e::send_str(ctl, "OPENINT 3\n") && e2e::recv_to_eof(ctl, &reply, 5));
    EXPECT_EQ(reply, "ERR no session\n");
    e2e::close_fd(ctl);

    mini_client old_one(rs.port, 0x01);
    login(old_one);
    mini_client c(rs.port, 0x02);
    login(c);
    ctl = e2e::tcp_connect("127.0.0.1", rs.control_port);
    // The bytes after the command line travel on the stream it opens. They reach the newest
    // session, c, as stream 0xFFFF, and the older session gets no open.
    ASSERT_TRUE(e2e::send_str(ctl, "OPENINT 3\nhello"));
    ASSERT_TRUE(c.pump(5, [&] { return c.data[0xFFFF] == "hello"; }));
    ASSERT_EQ(c.internal_opens.size(), 1u);
    EXPECT_EQ(c.internal_opens[0], std::make_pair(uint8_t(3), uint16_t(0xFFFF)));
    EXPECT_TRUE(old_one.internal_opens.empty());
    // Data the client sends on that stream comes out of the control connection, and the client's
    // end closes that connection.
    c.cmd_data(0xFFFF, "world");
    c.flush();
    char buf[5];
    ASSERT_TRUE(e2e::recv_exact(ctl, buf, 5, 5));
    EXPECT_EQ(std::string(buf, 5), "world");
    c.cmd_stream(cmd_end, 0xFFFF);
    c.flush();
    EXPECT_TRUE(e2e::wait_closed(ctl, 5));
    e2e::close_fd(ctl);

    const uint8_t name_marker[4] = {1, 0, 0, 0};
    int by_addr = e2e::tcp_connect("127.0.0.1", rs.control_port);
    int by_name = e2e::tcp_connect("127.0.0.1", rs.control_port);
    ASSERT_TRUE(e2e::send_str(by_addr, "OPEN 127.0.0.1 80\n"));
    ASSERT_TRUE(c.pump(5, [&] { return c.opens.size() == 1; }));
    ASSERT_TRUE(e2e::send_str(by_name, "OPENNAME localhost 8080\n"));
    ASSERT_TRUE(c.pump(5, [&] { return c.opens.size() == 2; }));
    EXPECT_EQ(c.opens[0].addr_net, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(c.opens[0].port_net), 80);
    EXPECT_EQ(c.opens[0].name_len, 0);
    EXPECT_NE(c.opens[0].stream_id, c.opens[1].stream_id);
    EXPECT_EQ(std::string(c.opens[1].name), "localhost");
    EXPECT_EQ(0, std::memcmp(&c.opens[1].addr_net, name_marker, 4));
    e2e::close_fd(by_addr);
    e2e::close_fd(by_name);

    std::string stats;
    ASSERT_TRUE(rs.stats(&stats));
    // Both logged-in sessions are still counted.
    EXPECT_NE(stats.find(" sessions 2 "), std::string::npos) << stats;

    // Flow control on demand, for the newest session's stream of our choice.
    ASSERT_TRUE(rs.control("STOP 42", &reply));
    EXPECT_EQ(reply, "OK\n");
    ASSERT_TRUE(rs.control("CONTINUE 42", &reply));
    EXPECT_TRUE(c.pump(5, [&] { return c.saw(cmd_stop, 42) && c.saw(cmd_continue, 42); }));
    ASSERT_TRUE(rs.control("STOP 70000", &reply));
    EXPECT_EQ(reply.rfind("ERR", 0), 0u);
}

TEST_F(Refserver, TerminationResetsEverySession) {
    start();
    mini_client c(rs.port, 0xE1);
    login(c);
    // SIGTERM must reset the live session, end the process with status 0 and log the closing
    // reason shutdown.
    rs.proc.signal(SIGTERM);
    EXPECT_TRUE(c.pump(5, [&] { return c.resets > 0; }));
    int status = -1;
    ASSERT_TRUE(rs.proc.wait_exit(5, &status));
    EXPECT_EQ(status, 0);
    EXPECT_GE(rs.proc.wait_line("SESSION closed e1 shutdown", 1), 0);
}

// ---------------------------------------------------------------- pacing

// ---------------------------------------------------------------- tunnel packets

uint16_t inet_checksum(const uint8_t* p, size_t n) {
    // One's-complement sum of big-endian 16-bit words. An odd last byte is taken as a high byte
    // with a zero low byte. Carries are folded back until 16 bits remain, and the result is
    // inverted. For example, 0xFFFF plus 0x0001 gives 0x10000, which folds to 0x0001 and is
    // returned as 0xFFFE.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// An IPv4 packet from 10.7.0.2 to 198.51.100.7 around the given transport bytes.
std::vector<uint8_t> ipv4_packet(uint8_t proto, const std::vector<uint8_t>& body) {
    // Byte 0 is 0x45, version 4 with a 20-byte header. Bytes 2 and 3 hold the total length,
    // big-endian, byte 8 the TTL of 64, byte 9 the protocol, and bytes 12 to 19 the addresses. An
    // 8-byte body gives a total of 28, stored as 0x00 0x1C.
    std::vector<uint8_t> p(20 + body.size());
    std::copy(body.begin(), body.end(), p.begin() + 20);
    p[0] = 0x45;
    p[2] = uint8_t((20 + body.size()) >> 8);
    p[3] = uint8_t(20 + body.size());
    p[8] = 64;
    p[9] = proto;
    const uint8_t src[4] = {10, 7, 0, 2}, dst[4] = {198, 51, 100, 7};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    // The checksum is computed while bytes 10 and 11 are still zero, then stored big-endian.
    const uint16_t sum = inet_checksum(p.data(), 20);
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
    return p;
}

std::vector<uint8_t> icmp_echo(uint8_t type, const std::string& payload) {
    // The type is followed by code 0 and a checksum field left at zero while the sum over the
    // whole message is taken. The remaining header bytes are the same for every call.
    std::vector<uint8_t> b = {type, 0, 0, 0, 0x12, 0x34, 0x00, 0x01};
    b.insert(b.end(), payload.begin(), payload.end());
    const uint16_t sum = inet_checksum(b.data(), b.size());
    b[2] = uint8_t(sum >> 8);
    b[3] = uint8_t(sum);
    return b;
}

// The service's side lives in a namespace of its own: the reference
// server's TUN device there, 198.51.100.7 on its loopback, and a route back
// to the clients' tunnel addresses.
class RefserverTun : public Refserver {
protected:
    void SetUp() override {
        if (!svc.ok()) GTEST_SKIP() << "no network namespaces here (needs root and ip netns)";
        const std::string in = "ip -n " + svc.name() + " ";
        ASSERT_EQ(test_support::sh(in + "tuntap add " + dev + " mode tun"), 0);
        ASSERT_EQ(test_support::sh(in + "addr add 198.51.100.7/32 dev lo"), 0);
        ASSERT_EQ(test_support::sh(in + "link set " + dev + " up"), 0);
        ASSERT_EQ(test_support::sh(in + "route add 10.7.0.0/24 dev " + dev), 0);
        start({"--tun", dev, "--netns", svc.name(), "-v"});
        ASSERT_GE(rs.proc.wait_line("TUN " + dev, 5), 0);
    }
    // A UDP socket of the service's namespace at 198.51.100.7:7777.
    int udp_in_service() {
        // setns switches only the calling thread's network namespace. The thread's own namespace
        // is opened first so it can be switched back. The socket stays in the namespace it was
        // created in after the switch back. Any failed step returns -1.
        const int target = open(("/run/netns/" + svc.name()).c_str(), O_RDONLY | O_CLOEXEC);
        const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (target >= 0 && home >= 0 && setns(target, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(7777);
            inet_pton(AF_INET, "198.51.100.7", &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
            (void)!setns(home, CLONE_NEWNET);
        }
        if (target >= 0) close(target);
        if (home >= 0) close(home);
        return fd;
    }
    // svc is built before SetUp runs, and its ok() decides the skip.
    test_support::named_netns svc{test_support::unique_name("qrs")};
    std::string dev = test_support::unique_name("qrv");
};

TEST_F(RefserverTun, IcmpAndUdpMakeTheRoundTrip) {
    mini_client c(rs.port);
    login(c);

    // As ping does, the request goes again while no reply came: this
    // client repairs no loss of its own packets.
    for (int i = 0; i < 5 && c.tunnel.empty(); i++) {
        // Protocol 1 wraps an echo request, type 8, around a 24-byte text.
        c.cmd_tunnel(ipv4_packet(1, icmp_echo(8, "ping through the session")));
        c.pump(3, [&] { return !c.tunnel.empty(); });
    }
    ASSERT_FALSE(c.tunnel.empty()) << "no echo reply came back\n" << [&] {
        std::string all;
        for (const std::string& l : rs.proc.lines()) all += l + "\n";
        return all;
    }();
    const std::vector<uint8_t>& reply = c.tunnel[0];
    // 20 bytes of IP header, 8 of ICMP header and the 24-byte text. The addresses come back
    // swapped, and type 0 marks an echo reply.
    ASSERT_EQ(reply.size(), 20u + 8 + 24);
    EXPECT_EQ(reply[9], 1);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 20),
              (std::vector<uint8_t>{198, 51, 100, 7, 10, 7, 0, 2}));
    EXPECT_EQ(reply[20], 0) << "an echo reply";
    EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "ping through the session");

    // This socket receives in the service's namespace and answers from there.
    const int echo = udp_in_service();
    ASSERT_GE(echo, 0);
    const std::string payload = "datagram through the session";
    // The UDP length is 8 + 28 = 36, and the checksum field stays zero.
    std::vector<uint8_t> udp = {0x15, 0xB3, 0x1E, 0x61, 0, uint8_t(8 + payload.size()), 0, 0};  // 5555 -> 7777
    udp.insert(udp.end(), payload.begin(), payload.end());
    c.tunnel.clear();
    char buf[256];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    timeval tv{2, 0};
    setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = -1;
    // Up to five tries, each waiting two seconds for the datagram on the service socket.
    for (int i = 0; i < 5 && n < 0; i++) {
        c.cmd_tunnel(ipv4_packet(17, udp));
        c.flush();
        n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    }
    ASSERT_EQ(n, ssize_t(payload.size()));
    EXPECT_EQ(std::string(buf, size_t(n)), payload);
    EXPECT_EQ(ntohs(from.sin_port), 5555);
    // Answers to the sender's address, which the server's TUN side routes back into the session.
    ASSERT_EQ(sendto(echo, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl), n);
    close(echo);
    ASSERT_TRUE(c.pump(10, [&] { return !c.tunnel.empty(); })) << "no UDP answer came back";
    const std::vector<uint8_t>& back = c.tunnel[0];
    // The answer must be a 20-byte IP header, an 8-byte UDP header and the payload. Bytes 22 and
    // 23 hold its destination port.
    ASSERT_EQ(back.size(), 20u + 8 + payload.size());
    EXPECT_EQ(back[9], 17);
    EXPECT_EQ(back[22], 0x15);  // to port 5555
    EXPECT_EQ(back[23], 0xB3);
    EXPECT_EQ(std::string(back.begin() + 28, back.end()), payload);
}

TEST(RefserverTunOptions, NetnsNeedsTun) {
    e2e::temp_dir dir;
    // --netns without --tun must fail with the usage status 2.
    std::vector<std::string> argv = {e2e::bin_path("refserver"), "--listen", "127.0.0.1:0", "--netns", "x"};
    e2e::process p;
    ASSERT_TRUE(p.start(argv, dir.path()));
    int status = 0;
    ASSERT_TRUE(p.wait_exit(10, &status));
    EXPECT_EQ(status, 2);
}

TEST(RefserverPacing, BucketHoldsTheAnnouncedRate) {
    struct rate_case {
        double rate;
        double burst;
    };
    // The expected burst depends on the rate: bucket_min_bytes for the two low rates, 20000 for
    // 1e6 and 131072 for 1e8.
    const rate_case cases[] = {{1000, bucket_min_bytes}, {100000, bucket_min_bytes}, {1e6, 20000}, {1e8, 131072}};
    for (const rate_case& rc : cases) {
        token_bucket b;
        // Simulated time starts at 100 s, and nothing here reads the real clock.
        double now = 100.0;
        bucket_set_rate(b, rc.rate, now);
        EXPECT_DOUBLE_EQ(b.burst, rc.burst) << rc.rate;
        double sent = 0;
        while (bucket_may_send(b)) {  // the full bucket goes out at once
            bucket_take(b, 1472);
            sent += 1500;
        }
        const double step = 0.001;
        for (int i = 0; i < 10000; i++) {  // ten simulated seconds
            now += step;
            bucket_refill(b, now);
            while (bucket_may_send(b)) {
                bucket_take(b, 1472);
                sent += 1500;
            }
        }
        // Everything sent is the burst plus ten seconds at the rate, within
        // one datagram.
        EXPECT_NEAR(sent, rc.burst + 10 * rc.rate, 1500) << rc.rate;
    }
}

TEST(RefserverPacing, WaitTellsWhenTheNextDatagramMayGo) {
    token_bucket b;
    // 10000 bytes per second starting at time 1.0, with a fresh bucket that may send at once.
    bucket_set_rate(b, 10000, 1.0);
    EXPECT_EQ(bucket_wait_s(b), 0);
    b.allowance = -999;
    // At -999 the wait is 0.1 s, the time 1000 bytes take at this rate.
    EXPECT_NEAR(bucket_wait_s(b), 0.1, 1e-9);
    // 0.05 s adds 500 bytes, so -999 becomes -499.
    bucket_refill(b, 1.05);
    EXPECT_NEAR(b.allowance, -499, 1e-6);
    bucket_refill(b, 1.0);  // time going backwards changes nothing
    EXPECT_NEAR(b.allowance, -499, 1e-6);
    // A long gap fills the allowance only up to the burst.
    bucket_refill(b, 100.0);
    EXPECT_DOUBLE_EQ(b.allowance, b.burst);
}

}  // namespace
