// The control console, driven over loopback connections with a small
// dispatcher of its own and fake sessions in the ring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/config.h"
#include "engine/console.h"
#include "engine/globals.h"
#include "engine/loop.h"
#include "engine/resolver.h"
#include "engine/session.h"
#include "platform/net.h"
#include "tests/engine/support/child.h"
#include "tests/engine/support/engine_testing.h"

using namespace test_support;

namespace {

// Every console reply line except the help text starts with this: the log name in brackets, then
// the process id in brackets. The expectations therefore build it at run time.
const std::string prefix = "[default][" + std::to_string(getpid()) + "]";
// The console ends each answer with this prompt and writes nothing after it, so reading up to it
// marks the end of one reply.
const char prompt[] = "Quorin>";

// Names beginning with "slow" answer 127.0.0.5 once the test lets them (or
// after 10 s); any other name as hosts_only.
std::atomic<bool> lookup_held{false};
bool held_lookup(const char* host, uint32_t* addr_net) {
    // Only the first four characters are compared, so "slow.example" and "slow.again" both take
    // the held path.
    if (std::strncmp(host, "slow", 4) != 0) return engine_testing::hosts_only(host, addr_net);
    for (int i = 0; i < 10000 && lookup_held; i++) usleep(1000);
    *addr_net = inet_addr("127.0.0.5");
    return true;
}

// Loads a configuration that names the console port and two remotes whose server is a UDP socket
// of the test. Anything the console makes the engine send to a server can then be read back from
// rx.
class ConsoleTest : public engine_testing::ConfigFileTest {
protected:
    void SetUp() override {
        ConfigFileTest::SetUp();
        // The fake server is a datagram socket bound to port 0 on loopback. The port the kernel
        // chose is read back so the configuration can point at it.
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at = loopback(0);
        bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at);
        rx_port = ntohs(local_address(rx).sin_port);
        // The console's TCP port is picked free in advance, because control_socket is given a
        // number rather than port 0.
        port = free_port(SOCK_STREAM);
        // Both remotes point at rx, and only srv has a login and password. The single [local]
        // record uses remote srv in socks5 mode.
        load("[server]\nport=127.0.0.1:0\ncontrol_socket=" + std::to_string(port) +
             "\n[remote]\nname=srv\nlogin=user\npasswd=pw\nserver=127.0.0.1:" + std::to_string(rx_port) +
             "\n[remote]\nname=two\nserver=127.0.0.1:" + std::to_string(rx_port) + "\n[local]\nremote=srv\nsocks5\n");
        // Entry count after loading and before any console client; the tests measure console
        // entries against it.
        base_count = fd_poll.count;
    }
    void TearDown() override {
        // Cleared first so that a lookup sleeping in held_lookup stops waiting before the resolver
        // is stopped and the real lookup restored.
        lookup_held = false;
        resolver_stop();
        resolve_set_impl(nullptr);
        // add_session allocates with new, so the sessions are deleted here. The ring head is
        // cleared so the next test starts with no sessions.
        for (int c : clients) close(c);
        for (stx_session* s : sessions) delete s;
        session_head = nullptr;
        close(rx);
        ConfigFileTest::TearDown();
    }

    // One pass over the console entries, as the event loop dispatches them.
    // Downwards, so that an entry moved into a closed slot was already served.
    int pump(int wait_ms = 2000) {
        // Entries that are not console entries get fd -1, which poll ignores. Array indexes
        // therefore stay equal to table indexes, and a ready pollfd maps straight to its entry.
        std::vector<pollfd> p(size_t(fd_poll.count));
        for (int i = 0; i < fd_poll.count; ++i) {
            const bool console = fd_poll.comp[i].type == fd_console_listener || fd_poll.comp[i].type == fd_console;
            p[size_t(i)] = {console ? fd_poll.entries[i].fd : -1, POLLIN, 0};
        }
        // Waits at most wait_ms; with 0 it only checks. The number of ready console entries is
        // returned so callers can loop until nothing is left.
        int ready = poll(p.data(), p.size(), wait_ms);
        for (int i = int(p.size()) - 1; i >= 0; --i) {
            if (!p[size_t(i)].revents) continue;
            // cur_index is set because control_accept and control_command take their entry from
            // it, as the loop's dispatch would.
            cur_index = i;
            // A listener entry accepts a connection; a client entry reads and answers one block.
            if (fd_poll.comp[i].type == fd_console_listener) control_accept();
            if (fd_poll.comp[i].type == fd_console) control_command();
        }
        return ready;
    }
    int open_client() {
        // One pump lets the listener accept and send the greeting prompt. The expectation fails
        // when the console refuses the client.
        int c = tcp_connect(port);
        clients.push_back(c);
        pump();
        EXPECT_EQ(read_until(c, prompt), prompt);
        return c;
    }
    std::string command(int c, const std::string& text) {
        // MSG_NOSIGNAL keeps a write to a connection the console has already closed from killing
        // the test with SIGPIPE.
        send(c, text.data(), text.size(), MSG_NOSIGNAL);
        // One pump serves the block, and the reply is read up to the next prompt. A command that
        // prints nothing therefore returns just the prompt.
        pump();
        return read_until(c, prompt);
    }
    // Builds a session with only the fields the console reads and links it at the tail of the
    // circular ring at session_head. A lone session points to itself both ways; a later one goes
    // between the last and the head. Address and port come from the first remote, which is the
    // fake server, so any datagram sent for the session reaches rx.
    stx_session* add_session(uint32_t id, const char* name) {
        auto* s = new stx_session();
        s->session_id = id;
        std::snprintf(s->name, sizeof s->name, "%s", name);
        s->local_index = 0;
        s->server_addr = remote_table[0].server_addr;
        s->server_port = remote_table[0].server_port;
        // -1 marks that the session has no tunnel descriptor.
        s->tunnel_fd = -1;
        if (!session_head) {
            session_head = s;
            s->next = s->prev = s;
        } else {
            stx_session* last = session_head->prev;
            last->next = s;
            s->prev = last;
            s->next = session_head;
            session_head->prev = s;
        }
        sessions.push_back(s);
        return s;
    }
    // Waits for the answer to one `set server` and takes it as the loop would.
    void settle() {
        // The resolver makes its wake descriptor readable when an answer is ready. Waiting up to
        // 10 s keeps the test from racing it, and console_poll_pending then applies the answer.
        pollfd p{resolver_wake_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        console_poll_pending();
    }
    // Datagrams that reached the fake server, without waiting for more.
    std::vector<std::string> server_datagrams() {
        std::vector<std::string> got;
        char buf[2048];
        pollfd p{rx, POLLIN, 0};
        // With timeout 0 only datagrams already queued are taken; the loop stops as soon as none
        // is ready.
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = recv(rx, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.emplace_back(buf, size_t(n));
        }
        return got;
    }

    int port = 0, rx = -1, rx_port = 0, base_count = 0;
    std::vector<int> clients;
    std::vector<stx_session*> sessions;
};

// Reads four bytes at off in host byte order. memcpy avoids an unaligned access into the string.
uint32_t le32(const std::string& s, size_t off) {
    uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

// An accepted console client is appended as the last entry. It waits for reads only, belongs to no
// session, has a zero local index and a non-blocking socket.
TEST_F(ConsoleTest, NewConnectionGetsPromptAndJoinsTheTable) {
    open_client();
    ASSERT_EQ(fd_poll.count, base_count + 1);
    const int i = fd_poll.count - 1;
    EXPECT_EQ(fd_poll.comp[i].type, fd_console);
    EXPECT_EQ(fd_poll.entries[i].events, ev_read);
    EXPECT_EQ(fd_poll.comp[i].session, nullptr);
    // The bits under local_index_mask must be zero: a console client names no local record.
    EXPECT_EQ(fd_poll.comp[i].local_delayed & local_index_mask, 0);
    EXPECT_TRUE(fcntl(fd_poll.entries[i].fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(ConsoleTest, HelpIsLiteralWithoutPrefix) {
    int c = open_client();
    // The frame is 88 dashes above and below. The text with its tabs must match byte for byte and
    // carries no prefix.
    std::string dashes(88, '-');
    std::string expected = dashes +
                           "\n****                \t\tQuorin cli help\t\t\t\t\t   \t\t \t****\n"
                           "show sessions\t\t\t\tShow current active session\t\t\t\t\t\t\n"
                           "show session N\t\t\t\tShow session details\t\t\t\t\t\t\t\n"
                           "show stat\t\t\t\t\tShow process statistics\t\t\t\t\t\t\t\n"
                           "shutdown\t\t\t\t\tShutdown process (it will restart by watchdog)\t\n"
                           "quit \t\t\t\t\t\tQuit from here\t\t\t\t\t\t\t\t\t\n" +
                           dashes + "\n" + prompt;
    EXPECT_EQ(command(c, "help\n"), expected);
}

TEST_F(ConsoleTest, StatisticsLine) {
    int c = open_client();
    // With every counter at zero the ratio fields print as 0.00, so an empty divisor does not show
    // up in the output.
    EXPECT_EQ(command(c, "show stat\n"), prefix + "/0/0/0/0/0/0/0.00/0/0/0.00\n" + prompt);
    stats.udp_in = 5000000000ULL;
    stats.udp_out = 2;
    stats.local_in = 3;
    stats.local_out = 4;
    stats.datagrams_received = 5;
    stats.resends_asked = 6;
    stats.datagrams_sent = 8;
    stats.resent = 9;
    // udp_in is above 2^32, which shows the counter printing in full. The ratio fields match 6/5 ×
    // 100 = 120.00 and 9/8 × 100 = 112.50.
    EXPECT_EQ(command(c, "show stat\n"), prefix + "/5000000000/2/3/4/5/6/120.00/8/9/112.50\n" + prompt);
}

TEST_F(ConsoleTest, OnlyTheFirstWordsOfABlockCount) {
    int c = open_client();
    const std::string stat_line = prefix + "/0/0/0/0/0/0/0.00/0/0/0.00\n" + prompt;
    // A line end between the words does not split the command: "show\r\nstat" still answers as
    // show stat.
    EXPECT_EQ(command(c, "show\r\nstat\r\n"), stat_line);
    // Words after a complete command are ignored, so the repeated pair answers only once.
    EXPECT_EQ(command(c, "show stat show stat\n"), stat_line);
    // A leading tab, a control byte between the words and a trailing 0xff still give show stat.
    EXPECT_EQ(command(c, "\tshow\x01stat\xff"), stat_line);
}

TEST_F(ConsoleTest, InputThatIsNoCommandGetsOnlyThePrompt) {
    int c = open_client();
    // Unknown words, incomplete commands, missing arguments and upper case all get just the
    // prompt; "ab" has no line end at all.
    const char* inputs[] = {"x\n", "ab", "hello\n", "show\n", "show sessionz\n", "reset session 5\n",
                            "set session 1\n", "set speed_in\n", "set server\n", "SHOW STAT\n"};
    for (const char* in : inputs) {
        EXPECT_EQ(command(c, in), prompt) << in;
        // The first remote's speed_in_min stays 1000 after each input, so a malformed set changes
        // nothing.
        EXPECT_EQ(remote_table[0].speed_in_min, 1000u) << in;
    }
    // None of these inputs closes the connection.
    EXPECT_EQ(fd_poll.count, base_count + 1);
}

TEST_F(ConsoleTest, ShowSessions) {
    int c = open_client();
    EXPECT_EQ(command(c, "show sessions\n"), prefix + "No active sessions\n" + prompt);
    add_session(1234, "srv");
    // 0xFFFFFFFE is listed as -2 because ids print as signed numbers.
    add_session(0xFFFFFFFEu, "two");
    EXPECT_EQ(command(c, "show sessions\n"),
              prefix + "Active sessions:\n" + prefix + "ID: 1234, Name: 'srv'\n" + prefix + "ID: -2, Name: 'two'\n" +
                  prompt);
}

TEST_F(ConsoleTest, ShowSessionReplies) {
    int c = open_client();
    // With no sessions any nonzero id gets "No active sessions", but 0 is refused as invalid even
    // then.
    EXPECT_EQ(command(c, "show session 5\n"), prefix + "Error: No active sessions\n" + prompt);
    EXPECT_EQ(command(c, "show session 0\n"), prefix + "Error: Invalid session id\n" + prompt);
    stx_session* s = add_session(77, "srv");
    s->speed = 1500;
    s->speed_max = 3000;
    s->speed_min = 500;
    s->stream_count = 4;
    add_session(0xFFFFFFFEu, "two");

    struct reply_case {
        const char* in;
        std::string out;
    } cases[] = {
        {"show session 0\n", prefix + "Error: Invalid session id\n"},
        {"show session abc\n", prefix + "Error: Invalid session id\n"},
        {"show session\n", prefix + "Error: Invalid session id\n"},
        {"show session 78\n", ""},
        {"show session 1 2 77\n",
         prefix + "Session 77 information:\n" + prefix + "  Username\tsrv\n" + prefix +
             "  TX Speed\tCurrent 1500 Max 3000 Min 500 bps\n" + prefix + "  Sockets\t4\n" + prefix +
             "  Last RX packet\t0 (CONNECTING)\n"},
        {"show session -2\n", prefix + "Session -2 information:\n" + prefix + "  Username\ttwo\n" + prefix +
                                  "  TX Speed\tCurrent 0 Max 0 Min 0 bps\n" + prefix + "  Sockets\t0\n" + prefix +
                                  "  Last RX packet\t0 (CONNECTING)\n"},
        {"show session 4294967294\n", prefix + "Session -2 information:\n"},
    };
    // Only the start of each reply is compared, so the 4294967294 case checks just the header,
    // which shows that id as -2. An empty expectation, as for 78 which matches no session, checks
    // only that the reply ends in the prompt. The last seven characters are the prompt's length.
    for (const reply_case& rc : cases) {
        std::string got = command(c, rc.in);
        EXPECT_EQ(got.substr(0, rc.out.size()), rc.out) << rc.in;
        EXPECT_EQ(got.substr(got.size() - 7), prompt) << rc.in;
    }
    // With last_rx_pid 0 the reply shows CONNECTING; with 12 it shows WORKING.
    s->last_rx_pid = 12;
    EXPECT_NE(command(c, "show session 77\n").find(prefix + "  Last RX packet\t12 (WORKING)\n"), std::string::npos);
}

// A set speed_out changes every remote's out range and every session's range at once, and the
// current speed is set to the new minimum.
TEST_F(ConsoleTest, SetSpeedOutChangesRecordsAndSessionsAtOnce) {
    int c = open_client();
    stx_session* s = add_session(5, "srv");
    struct speed_case {
        const char* in;
        uint32_t lo, hi;
    } cases[] = {{"set speed_out 8000:1000\n", 1000, 1000},
                 {"set speed_out 500\n", 500, 500},
                 {"set speed_out 100 200:300\n", 200, 300}};
    // "8000:1000" gives 1000 for both bounds, and a single number is both bounds. With two words
    // the second, "200:300", is the one used.
    for (const speed_case& sc : cases) {
        EXPECT_EQ(command(c, sc.in), prompt) << sc.in;
        for (int i = 0; i < remote_count; ++i) {
            EXPECT_EQ(remote_table[i].speed_out_min, sc.lo) << sc.in;
            EXPECT_EQ(remote_table[i].speed_out_max, sc.hi) << sc.in;
        }
        EXPECT_EQ(s->speed_min, sc.lo);
        EXPECT_EQ(s->speed, sc.lo);
        EXPECT_EQ(s->speed_max, sc.hi);
    }
}

// set speed_in sends a login datagram only for the live session; the session with close_mark set
// gets none.
TEST_F(ConsoleTest, SetSpeedInSendsLoginOfLiveSessions) {
    int c = open_client();
    add_session(5, "srv");
    stx_session* closing = add_session(6, "srv");
    closing->close_mark = 1;
    EXPECT_EQ(command(c, "set speed_in 8000:1000\n"), prompt);
    EXPECT_EQ(remote_table[0].speed_in_min, 1000u);
    EXPECT_EQ(remote_table[1].speed_in_max, 1000u);
    // Exactly one datagram arrives, 121 bytes long. It starts with session id 5 and carries 1000
    // at both checked offsets, and cur_session is null afterwards.
    std::vector<std::string> got = server_datagrams();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 121u);
    EXPECT_EQ(le32(got[0], 0), 5u);
    EXPECT_EQ(le32(got[0], 17 + 88), 1000u);
    EXPECT_EQ(le32(got[0], 17 + 92), 1000u);
    EXPECT_EQ(cur_session, nullptr);
}

TEST_F(ConsoleTest, SpeedsThatAreNoPositiveNumberAreRefusedAndChangeNothing) {
    int c = open_client();
    stx_session* s = add_session(77, "srv");
    s->speed = s->speed_max = 3000;
    s->speed_min = 500;
    // Each of the ten malformed speeds is tried in both directions. Every one gets the same error
    // naming the argument, and neither session 77 nor the second remote changes. 2147483648 is one
    // above 2147483647, the bound accepted at the end.
    for (const char* sub : {"speed_in ", "speed_out "}) {
        for (const char* arg : {"abc", "0", "0:100", "100:0", "-5", "12x", "1:", ":5", "1:2:3", "2147483648"}) {
            const std::string in = std::string("set ") + sub + arg + "\n";
            EXPECT_EQ(command(c, in), prefix + "Error: Invalid speed '" + arg +
                                          "': A or A:B expected, positive numbers of bytes per second\n" + prompt);
            EXPECT_NE(command(c, "show session 77\n").find("Current 3000 Max 3000 Min 500 bps"), std::string::npos)
                << in;
            // The sum of the second remote's in bounds must stay 9000, as before any command.
            EXPECT_EQ(remote_table[1].speed_in_min + remote_table[1].speed_in_max, 9000u) << in;
        }
    }
    EXPECT_TRUE(server_datagrams().empty());  // no login carried a refused speed
    // The largest accepted bound, 2147483647, goes through, and the session's current speed
    // becomes the new minimum 9.
    EXPECT_EQ(command(c, "set speed_out 9:2147483647\n"), prompt);
    EXPECT_NE(command(c, "show session 77\n").find("Current 9 Max 2147483647 Min 9 bps"), std::string::npos);
}

// reset sessions sets close_mark on each session, and one datagram per session reaches the fake
// server.
TEST_F(ConsoleTest, ResetSessionsMarksAndResetsEach) {
    int c = open_client();
    stx_session* a = add_session(5, "srv");
    stx_session* b = add_session(6, "two");
    EXPECT_EQ(command(c, "reset sessions\n"), prompt);
    EXPECT_EQ(a->close_mark, 1);
    EXPECT_EQ(b->close_mark, 1);
    EXPECT_EQ(server_datagrams().size(), 2u);
}

TEST_F(ConsoleTest, SetServerMovesEveryRecordAndResets) {
    int c = open_client();
    stx_session* s = add_session(5, "srv");
    const uint16_t port_before = remote_table[0].server_port;
    resolve_set_impl(engine_testing::hosts_only);
    EXPECT_EQ(command(c, "set server no-such-host.invalid:1\n"), prompt);
    settle();
    resolve_set_impl(nullptr);
    EXPECT_EQ(remote_table[0].server_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(s->close_mark, 0);

    // An empty host is the local host.
    uint32_t local = 0;
    ASSERT_TRUE(resolve_ipv4("", &local));
    remote_table[0].server_addr = inet_addr("127.0.0.7");
    EXPECT_EQ(command(c, "set server :1\n"), prompt);
    settle();
    EXPECT_EQ(remote_table[0].server_addr, local);
    EXPECT_EQ(s->close_mark, 1);
    s->close_mark = 0;

    // With two words the second is taken. Its ":9" leaves the port as it was, while every remote
    // moves and the session is reset.
    EXPECT_EQ(command(c, "set server 127.0.0.9 127.0.0.5:9\n"), prompt);
    settle();
    for (int i = 0; i < remote_count; ++i) EXPECT_EQ(remote_table[i].server_addr, inet_addr("127.0.0.5"));
    EXPECT_EQ(remote_table[0].server_port, port_before);
    EXPECT_EQ(s->close_mark, 1);
}

TEST_F(ConsoleTest, SetServerHoldsNothingWhileItsNameIsLookedUpAndTheLatestWins) {
    int c = open_client();
    stx_session* s = add_session(5, "srv");
    const uint32_t before = remote_table[0].server_addr;
    resolve_set_impl(held_lookup);
    lookup_held = true;
    // The held lookup does not stop the console: show stat is still answered, and nothing changes
    // until an answer is applied.
    EXPECT_EQ(command(c, "set server slow.example\n"), prompt);
    EXPECT_EQ(command(c, "show stat\n").rfind(prefix + "/", 0), 0u);
    EXPECT_EQ(remote_table[0].server_addr, before);
    EXPECT_EQ(s->close_mark, 0);

    // The later command wins, whichever answer comes first.
    EXPECT_EQ(command(c, "set server 127.0.0.6\n"), prompt);
    settle();
    for (int i = 0; i < remote_count; ++i) EXPECT_EQ(remote_table[i].server_addr, inet_addr("127.0.0.6"));
    EXPECT_EQ(s->close_mark, 1);
    s->close_mark = 0;
    lookup_held = false;
    settle();
    EXPECT_EQ(remote_table[0].server_addr, inet_addr("127.0.0.6"));
    EXPECT_EQ(s->close_mark, 0);

    // An answer that comes late, and is the latest, changes the server.
    lookup_held = true;
    EXPECT_EQ(command(c, "set server slow.again\n"), prompt);
    EXPECT_EQ(remote_table[0].server_addr, inet_addr("127.0.0.6"));
    lookup_held = false;
    settle();
    EXPECT_EQ(remote_table[0].server_addr, inet_addr("127.0.0.5"));
    EXPECT_EQ(s->close_mark, 1);
}

TEST_F(ConsoleTest, QuitLeavesTheTableAtOnceAndOthersWork) {
    int a = open_client();
    int b = open_client();
    int c = open_client();
    ASSERT_EQ(fd_poll.count, base_count + 3);
    // Clients are appended in order, so a sits at base_count and c is the last entry.
    const int slot_a = base_count;
    const int fd_c = fd_poll.entries[base_count + 2].fd;

    // quit sends no reply, so a raw send is used instead of command, which would wait for a
    // prompt.
    send(a, "quit\n", 5, MSG_NOSIGNAL);
    pump();
    char byte;
    EXPECT_EQ(recv(a, &byte, 1, 0), 0);  // closed, no prompt
    ASSERT_EQ(fd_poll.count, base_count + 2);
    EXPECT_EQ(fd_poll.entries[slot_a].fd, fd_c);  // the last entry took the slot
    EXPECT_EQ(fd_poll.comp[slot_a].type, fd_console);

    const std::string stat_line = prefix + "/0/0/0/0/0/0/0.00/0/0/0.00\n" + prompt;
    // Both remaining clients are still served, including c, which was moved into a's slot.
    EXPECT_EQ(command(b, "show stat\n"), stat_line);
    EXPECT_EQ(command(c, "show stat\n"), stat_line);
}

// Closing a console entry moves the last entry into its slot. When that entry is a stream, the
// stream's fd_index must follow it.
TEST_F(ConsoleTest, ClosingUpdatesTheMovedStreamIndex) {
    int a = open_client();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    s_stream st{};
    // Appended after the console client with the stream pointer, so that closing the client moves
    // it.
    int idx = fd_append(pair[0], ev_read, fd_stream, nullptr, &st, 0);
    st.fd_index = idx;
    const int slot_a = base_count;

    // The client closes; on the pump the console reads end of file and removes its entry.
    close(a);
    clients.clear();
    pump();
    // The count equals the stream's old index, which means one entry fewer.
    ASSERT_EQ(fd_poll.count, idx);
    EXPECT_EQ(fd_poll.entries[slot_a].fd, pair[0]);
    EXPECT_EQ(fd_poll.comp[slot_a].stream, &st);
    EXPECT_EQ(st.fd_index, slot_a);
    close(pair[1]);
}

TEST_F(ConsoleTest, BinaryBytesAndLongLinesAreSurvived) {
    int c = open_client();
    std::string binary;
    // Every byte value appears twice, zero bytes included, and the console answers with just the
    // prompt.
    for (int i = 0; i < 512; ++i) binary.push_back(char(i & 0xFF));
    send(c, binary.data(), binary.size(), MSG_NOSIGNAL);
    pump();
    EXPECT_EQ(read_until(c, prompt), prompt);

    // 64 KiB without a line end: read in blocks of rcvbuf, each block a command.
    std::string line(65536, 'A');
    size_t sent = 0;
    // Non-blocking, so neither send nor recv stalls while the console drains the socket. Each
    // round sends what fits, serves it and collects any replies.
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    std::string replies;
    char buf[65536];
    // Rounds go on while data is unsent or a pump still finds input. The cap of 10000 bounds a
    // stuck case.
    for (int rounds = 0; rounds < 10000 && (sent < line.size() || pump(0) > 0); ++rounds) {
        if (sent < line.size()) {
            ssize_t n = send(c, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            pump(100);
        }
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) replies.append(buf, size_t(n));
    }
    EXPECT_EQ(sent, line.size());
    // Blocking again, so that read_until can wait for the stat reply.
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
    // The line is used up; a command after it is its own block.
    const std::string stat_reply = prefix + "/0/0/0/0/0/0/0.00/0/0/0.00\n" + prompt;
    send(c, "show stat\n", 10, MSG_NOSIGNAL);
    pump();
    replies += read_until(c, stat_reply);
    ASSERT_GE(replies.size(), stat_reply.size());
    EXPECT_EQ(replies.substr(replies.size() - stat_reply.size()), stat_reply);
    size_t prompts = 0;
    for (size_t at = replies.find(prompt); at != std::string::npos; at = replies.find(prompt, at + 1)) ++prompts;
    // 65536 / 4076 gives 16 whole blocks plus one partial block, so at least 17 prompts. show stat
    // adds one more: at least 18.
    EXPECT_GE(prompts, size_t(65536 / 4076 + 1) + 1);
    // The first "[default]" is the stat reply's own prefix, so no block of the long line produced
    // an output line.
    EXPECT_EQ(replies.find("[default]"), replies.size() - stat_reply.size());
    // The long line did not close the connection.
    EXPECT_EQ(fd_poll.count, base_count + 1);
}

// A program that opens connections by the hundred holds eight at most: the
// rest are cut at once (a reset, no prompt), and the table is whole again
// when they close.
TEST_F(ConsoleTest, ThousandConnectionsOpenedAndDroppedEightHeldAtMost) {
    // The most console clients the console keeps at one time.
    constexpr int held_max = 8;
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<int> batch_clients;
        for (int i = 0; i < 100; ++i) {
            int c = tcp_connect(port);
            ASSERT_GE(c, 0);
            batch_clients.push_back(c);
        }
        // Every client has its answer: a prompt, or the end of its connection.
        auto answered = [&] {
            for (int c : batch_clients) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 0) != 1) return false;
            }
            return true;
        };
        // Pumps in 10 ms steps until every client has a prompt or a close, for at most 1000
        // rounds.
        for (int i = 0; i < 1000 && !answered(); ++i) pump(10);
        ASSERT_EQ(fd_poll.count, base_count + held_max);
        int prompted = 0;
        for (int c : batch_clients) {
            char buf[16];
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            // A read of exactly the prompt's bytes counts as a served client. sizeof prompt - 1
            // leaves out the terminating zero.
            prompted += n == ssize_t(sizeof prompt - 1) && std::memcmp(buf, prompt, sizeof prompt - 1) == 0;
            if (n > 0) continue;
            // A refused client sees end of file or a reset, and nothing else.
            EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
        }
        EXPECT_EQ(prompted, held_max);
        for (int c : batch_clients) close(c);
        // Pumps until the held entries close on their clients' end, so each batch starts from the
        // same table.
        for (int i = 0; i < 1000 && fd_poll.count > base_count; ++i) pump();
        ASSERT_EQ(fd_poll.count, base_count);
    }
    // After the ten batches a new client is still served normally.
    int c = open_client();
    EXPECT_EQ(command(c, "show stat\n"), prefix + "/0/0/0/0/0/0/0.00/0/0/0.00\n" + prompt);
}

// The top eight descriptors below the limit are left to the engine: a
// console connection that would take one of them is refused; one below is
// served.
int limit_for_test = 0;

TEST_F(ConsoleTest, ConsoleLeavesTheTopOfTheReserveToTheEngine) {
    for (const int above : {8, 9}) {
        SCOPED_TRACE(above);
        int c = tcp_connect(port);
        ASSERT_GE(c, 0);
        clients.push_back(c);
        // The number that the accepted connection will get.
        const int next = dup(0);
        close(next);
        // With next + 8 the new descriptor falls among the top eight below the limit and is
        // refused. With next + 9 it lies just under them and is served.
        limit_for_test = next + above;
        // The lambda reads a global and captures nothing. The hook is cleared right after the
        // single pump.
        descriptor_limit_set_impl([] { return limit_for_test; });
        pump();
        descriptor_limit_set_impl(nullptr);
        // A refused connection gives no prompt within 2 s.
        EXPECT_EQ(read_until(c, prompt, 2000), above == 8 ? "" : prompt);
        EXPECT_EQ(fd_poll.count, base_count + (above == 8 ? 0 : 1));
    }
}

TEST_F(ConsoleTest, ShutdownWithoutInterfaceEndsTheProcess) {
    int c = open_client();
    add_session(5, "srv");
    // Runs in a child because the shutdown ends the process.
    child_result r = run_child([&] {
        send(c, "shutdown\n", 9, MSG_NOSIGNAL);
        pump();
        std::printf("still running\n");
    });
    EXPECT_TRUE(r.exited);
    // Exit status 255. "still running" is never printed, so the pump does not return.
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out.find("still running"), std::string::npos);
    // Exactly one datagram arrives: the reset of the single session, sent before the exit.
    EXPECT_EQ(server_datagrams().size(), 1u);  // the session's reset
}

// A pthread start routine takes no closure, so the work is passed to run_engine_pass through this
// global.
std::function<void()> engine_pass;

void* run_engine_pass(void*) {
    engine_pass();
    return nullptr;
}

// end_work chooses whether the tunnel hooks are installed; lines are log fragments expected in
// this order.
struct shutdown_case {
    bool end_work;
    std::vector<std::string> lines;
};

class ShutdownTest : public ConsoleTest, public ::testing::WithParamInterface<shutdown_case> {};

TEST_P(ShutdownTest, SequenceWithInterface) {
    int c = open_client();
    const bool end_work = GetParam().end_work;
    // Debug logging to stdout puts the shutdown sequence into the child's output, and the UI hooks
    // print markers into it.
    child_result r = run_child([&] {
        runtime.debug = 1;
        runtime.log_file = stdout;
        ui.UIStartStat = [](int) {};
        ui.UIQuit = [] { std::printf("UIQuit called\n"); };
        // With the tunnel available, the shutdown is expected to carry the redirect resets,
        // restore routes, stop TAP and call end_work before the UI closes.
        if (end_work) {
            tunnel_available = 1;
            tun.CarryTcpRedirResets = [](int) {
                std::printf("resets carried\n");
                return 0;
            };
            tun.end_work = [] { std::printf("end_work called\n"); };
        }
        send(c, "shutdown\n", 9, MSG_NOSIGNAL);
        // The engine runs on a thread of the interface, and the shutdown ends that thread.
        engine_pass = [this] {
            pump();
            std::printf("still running\n");
        };
        pthread_t t;
        // The shutdown ends only the engine thread. The child's main thread then prints its line,
        // and the child exits with status 0.
        pthread_create(&t, nullptr, run_engine_pass, nullptr);
        pthread_join(t, nullptr);
        std::printf("engine thread ended\n");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("still running"), std::string::npos);
    // "Good bye" must come right before the main thread's line, so it is the last thing the engine
    // thread writes.
    EXPECT_NE(r.out.find("Good bye. Have a nice day.\nengine thread ended\n"), std::string::npos) << r.out;
    size_t at = 0;
    // Each fragment is searched for after the end of the previous one, so the fragments must
    // appear in this order, not merely all be present.
    for (const std::string& line : GetParam().lines) {
        size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found + line.size();
    }
    // "Restoring routes" appears only on the tunnel path.
    EXPECT_EQ(r.out.find("Restoring routes") != std::string::npos, end_work);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ShutdownTest,
    ::testing::Values(shutdown_case{true,
                                    {"]Shutdown command recieved\n", "resets carried\n", "]Restoring routes\n",
                                     "]Stopping TAP\n", "end_work called\n", "]Closing UI\n", "UIQuit called\n",
                                     "]Good bye. Have a nice day.\n"}},
                      shutdown_case{false,
                                    {"]Shutdown command recieved\n", "]Closing UI\n", "UIQuit called\n",
                                     "]Good bye. Have a nice day.\n"}}));

}  // namespace
