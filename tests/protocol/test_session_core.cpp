/*
 * Exercises the session core of a datagram protocol that numbers each transmission with a packet
 * id and each payload with a data id, so a resend carries a new packet id for the same data.
 * Incoming datagrams go through session_core_receive, which records the header, queues requests
 * for packet-id gaps and stores data in a receive window that process_rx_core inflates and
 * delivers in data-id order. Sent packets sit in two arrays, one by data id and one by packet id,
 * holding the same packets: the peer's requests are served from the packet-id array, and
 * acknowledgements free from the data-id array. The fixture fakes in-flight state with sent() and
 * captures the log so its lines can be checked. The last tests join two cores over a simulated
 * lossy link.
 */
#include "protocol/session_core.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/hooks.h"
#include "protocol/wire.h"
#include "tests/protocol/support/protocol_testing.h"

using namespace protocol_testing;

namespace {

// Lays out a received datagram: the header with the request count or-ed into the flags byte, the
// requests one after another, then the payload; len covers all three. Example: two requests and no
// payload give 17 + 2 × 5 = 27 bytes.
stx_packet* datagram(uint32_t sid, uint32_t pid, uint32_t did, uint32_t good,
                     const std::vector<resend_req_wire>& reqs = {}, const std::string& payload = "") {
    stx_packet* p = packet_alloc();
    header_put(p->data, pkt_header{sid, pid, did, good, uint8_t(flags_data | reqs.size())});
    int off = header_bytes;
    for (auto& r : reqs) {
        resend_req_put(p->data + off, r);
        off += resend_req_bytes;
    }
    std::memcpy(p->data + off, payload.data(), payload.size());
    p->len = uint16_t(off + payload.size());
    return p;
}

// Sync-flushed deflate output for each text, in order, from one stream.
std::vector<std::string> deflate_chain(const std::vector<std::string>& texts) {
    // One z_stream serves all texts, so each chunk depends on the history of the ones before it
    // and only inflates after them; this lets DeliversInOrder tell delivery order from arrival
    // order.
    z_stream zs;
    EXPECT_EQ(zstream_deflate_init(&zs, 6), 0);
    std::vector<std::string> out;
    for (auto& t : texts) {
        byte_fifo f;
        fifo_write_deflate(&f, t.data(), uint32_t(t.size()), &zs, true);
        std::string bytes(f.len, '\0');
        fifo_read(&f, bytes.data(), f.len);
        out.push_back(bytes);
        fifo_free(&f);
    }
    deflateEnd(&zs);
    return out;
}

std::string fifo_string(byte_fifo& f) {
    std::string s(f.len, '\0');
    // Peeks, so the fifo keeps its bytes.
    fifo_peek(&f, s.data(), f.len);
    return s;
}

class SessionCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session id matches the one the datagrams here carry, and the name appears in log
        // lines as s:1234(test).
        capture_protocol_log();
        s.session_id = 0x1234;
        std::snprintf(s.name, sizeof s.name, "test");
        ASSERT_EQ(session_core_zinit(s, 6), 0);
    }
    void TearDown() override {
        session_core_release(s);
        proto_set_hooks(nullptr, nullptr);
    }
    // now defaults to 1.0, the stamp GapQueuesRequests expects on the requests it queues.
    int receive(stx_packet* p, double now = 1.0) { return session_core_receive(s, p, now, 0.05, counters); }
    // n data packets already sent, packet ids from p_first, data ids from 1.
    void sent(uint32_t p_first, int n, double at = 1.0) {
        // The same packet goes into both arrays: array_d from data id 1, array_p from p_first.
        // Example: sent(100, 5) gives packet ids 100-104 for data ids 1-5, send times at, at+0.1
        // and onward, 500 bytes in flight, next_pid 105 and next_did 6.
        s.array_p.first = p_first;
        for (int i = 0; i < n; i++) {
            stx_packet* p = packet_alloc();
            p->packet_id = p_first + i;
            p->data_id = 1 + i;
            p->len = 100;
            p->sent = at + i * 0.1;
            p->state = pkt_state_pending;
            send_array_append(s.array_d, p);
            send_array_append(s.array_p, p);
            s.bytes_in_flight += p->len;
            s.packets_in_flight++;
        }
        s.next_pid = p_first + n;
        s.next_did = 1 + n;
    }
    std::vector<uint32_t> queued_pids() {
        // Front to back; the serving tests expect the highest id first.
        std::vector<uint32_t> pids;
        for (stx_packet* p : s.resend_q.items) pids.push_back(p->packet_id);
        return pids;
    }
    void serve(std::vector<resend_req_wire> reqs) {
        // The requests are encoded in wire form and passed with their count, as a received
        // datagram hands them over; resent receives the tally of ids served.
        std::vector<uint8_t> wire(reqs.size() * resend_req_bytes);
        for (size_t i = 0; i < reqs.size(); i++) resend_req_put(wire.data() + i * resend_req_bytes, reqs[i]);
        serve_resend_requests(s, wire.data(), int(reqs.size()), &resent);
    }

    session_core s;
    uint32_t asked = 0;
    uint32_t resent = 0;
    // Points the receive counters at asked and resent, so each test can read how many ids this end
    // asked for and served.
    rx_counters counters{&asked, &resent};
};

// ---------------------------------------------------------------- receiving

TEST_F(SessionCoreTest, KeepaliveVersusData) {
    // Only a datagram with neither requests nor payload is a keepalive: it returns 1, sets
    // working, leaves keepalive_s at 40 and does not count its own id (last_rx_pid stays 7).
    // Requests alone count as data: id 8 is taken, keepalive_s drops to 5, and the packet lands in
    // slot 2 for data id 3 with payload_off 17 plus 5 per request.
    struct {
        const char* what;
        std::vector<resend_req_wire> reqs;
        std::string payload;
        int result;
        uint32_t last_rx_pid;
        uint8_t working, data_received;
        double keepalive_s;
        uint16_t payload_off;
    } cases[] = {
        {"keepalive", {}, "", 1, 7, 1, 0, 40.0, 0},
        {"data", {}, "xy", 0, 8, 0, 1, 5.0, 17},
        {"requests only", {{1, 1}, {2, 1}}, "", 0, 8, 0, 1, 5.0, 27},
        {"requests and data", {{1, 1}}, "z", 0, 8, 0, 1, 5.0, 22},
    };
    for (auto& c : cases) {
        session_core t;
        t.last_rx_pid = 7;
        t.keepalive_s = 40.0;
        stx_packet* p = datagram(0x1234, 8, 3, 0, c.reqs, c.payload);
        EXPECT_EQ(session_core_receive(t, p, 2.0, 0.05, counters), c.result) << c.what;
        EXPECT_EQ(t.last_rx_pid, c.last_rx_pid) << c.what;
        EXPECT_EQ(t.working, c.working) << c.what;
        EXPECT_EQ(t.data_received, c.data_received) << c.what;
        EXPECT_EQ(t.keepalive_s, c.keepalive_s) << c.what;
        EXPECT_EQ(t.last_rx_time, 2.0) << c.what;
        if (c.result == 0) {
            ASSERT_EQ(t.window.slots[2], p) << c.what;
            EXPECT_EQ(p->payload_off, c.payload_off) << c.what;
            EXPECT_EQ(p->data_id, 3u);
            EXPECT_EQ(p->packet_id, 8u);
        }
        session_core_release(t);
    }
}

TEST_F(SessionCoreTest, HeaderBookkeeping) {
    struct {
        uint32_t last_good;
        double rtt_before, rtt_after;
        uint32_t peer_last_good;
    } cases[] = {
        {9, 10.0, 4.0, 9},
        {7, 0.01, 0.05, 9},  // never lowered
        {12, 1.0, 1.0, 12},
        {0x80000010u, 1.0, 1.0, 12},  // half the id space ahead reads as behind
    };
    s.peer_last_good = 5;
    uint32_t pid = 1;
    // The cases run in turn on one session with a fresh packet id each, so peer_last_good carries
    // over: 5 becomes 9, stays 9 for 7, becomes 12, and stays 12 for 0x80000010, which is half the
    // space ahead.
    for (auto& c : cases) {
        s.rtt = c.rtt_before;
        receive(datagram(0x1234, pid++, 0, c.last_good));
        EXPECT_EQ(s.peer_last_good, c.peer_last_good);
        EXPECT_DOUBLE_EQ(s.rtt, c.rtt_after);
    }
}

TEST_F(SessionCoreTest, GapQueuesRequests) {
    // Worked gap: after 10 the next id is 600, so 11 to 599 are missing, 589 ids. A request holds
    // at most 256, with count 0 standing for 256: 11-266, 267-522, then 77 from 523, all stamped
    // 1.0.
    s.last_rx_pid = 10;
    s.last_good_pid = 4;
    s.last_delivered = 3;
    EXPECT_EQ(receive(datagram(0x1234, 600, 1, 0, {}, "a")), 0);
    EXPECT_TRUE(was_logged(1, "Packetloss recv, last 10, got 600 s:1234(test) last marked good p4/d3\n"));
    ASSERT_EQ(s.reqs.items.size(), 3u);
    const resend_req_wire want[] = {{11, 0}, {267, 0}, {523, 77}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s.reqs.items[i].first, want[i].first);
        EXPECT_EQ(s.reqs.items[i].count, want[i].count);
        EXPECT_EQ(s.reqs.items[i].stamp, 1.0);
    }
    EXPECT_EQ(asked, 589u);
    EXPECT_EQ(s.requested_count, 589u);
    EXPECT_EQ(s.last_rx_pid, 600u);

    // A keepalive reveals a lost tail the same way.
    EXPECT_EQ(receive(datagram(0x1234, 603, 2, 0)), 1);
    // Keepalive 603 after 600: 601 and 602 are asked for, and last_rx_pid stops at 602 because the
    // keepalive's own id is not counted.
    EXPECT_EQ(s.reqs.items.back().first, 601u);
    EXPECT_EQ(s.reqs.items.back().count, 2);
    EXPECT_EQ(s.last_rx_pid, 602u);
}

// A keepalive that is not ahead of the last packet received (late, or sent
// twice) changes nothing; the next data packet then asks for nothing. One
// that announces lost packets asks for them once.
TEST_F(SessionCoreTest, KeepaliveNeverMovesTheReceivedIdBack) {
    struct {
        const char* what;
        std::vector<uint32_t> keepalives;
        uint32_t last_rx_pid;
        std::vector<uint32_t> asked;  // first ids of the requests queued
    } cases[] = {
        {"stale", {1}, 1176, {}},
        {"duplicated", {1177, 1177}, 1176, {}},
        {"late after a gap it announced", {1180, 1177}, 1179, {1177}},
        {"across the id wrap", {0}, 1176, {}},
    };
    // Each case starts from a fresh session at 1176. Keepalive 1180 asks for 1177-1179 and moves
    // to 1179, after which the late 1177 moves nothing; 0 after 1176 counts as behind, not as a
    // forward wrap. The data packet at last_rx_pid + 1 follows directly, so it asks for nothing
    // more.
    for (auto& c : cases) {
        session_core_release(s);
        s = session_core{};
        asked = 0;
        s.last_rx_pid = 1176;
        for (uint32_t pid : c.keepalives) EXPECT_EQ(receive(datagram(0x1234, pid, 1, 0)), 1) << c.what;
        EXPECT_EQ(s.last_rx_pid, c.last_rx_pid) << c.what;
        EXPECT_EQ(s.working, 1) << c.what;
        receive(datagram(0x1234, c.last_rx_pid + 1, 1, 0, {}, "d"));
        std::vector<uint32_t> firsts;
        for (const resend_req& r : s.reqs.items) firsts.push_back(r.first);
        EXPECT_EQ(firsts, c.asked) << c.what;
        // asked counts ids, so the one three-id request shows as 3.
        EXPECT_EQ(asked, c.asked.empty() ? 0u : 3u) << c.what;
    }
}

TEST_F(SessionCoreTest, MalformedAndHostileDatagramsSurvive) {
    // Claims 63 requests in a 20-byte datagram.
    stx_packet* p = datagram(0x1234, 1, 1, 0, {}, "abc");
    // Byte 16 is the flags byte; 63 requests would need 315 bytes after the 17-byte header, far
    // more than the 20 present.
    p->data[16] = flags_data | 63;
    EXPECT_EQ(receive(p), -1);
    p = datagram(0x1234, 1, 1, 0);
    // Shorter than the 17-byte header; last_rx_time stays 0, so neither datagram touched the
    // session.
    p->len = 16;
    EXPECT_EQ(receive(p), -1);
    EXPECT_EQ(s.last_rx_time, 0.0);

    // Forged ids: far-ahead data, a packet id across half the space, requests
    // of 256 ids at arbitrary places with nothing sent.
    std::vector<resend_req_wire> wild;
    // 63 requests with count 0, 256 ids each, spaced 0x04000000 apart across the whole id space.
    for (uint32_t i = 0; i < 63; i++) wild.push_back({i * 0x04000000u, 0});
    // Data id 0x7FFFFFFF with last good 0xFFFFFFFF is refused as a whole, requests included.
    EXPECT_EQ(receive(datagram(0x1234, 2, 0x7FFFFFFF, 0xFFFFFFFF, wild, "q")), -1);
    EXPECT_EQ(receive(datagram(0x1234, 0x7FFFFFF0u, 1, 0, wild, "q")), 0);
    // The window did not grow for any forged id: it still has window_step slots.
    EXPECT_EQ(s.window.slots.size(), window_step);
    EXPECT_EQ(s.reqs.items.size(), 1 + resend_gap_max_ids / 256);  // pid 1, then the bounded run
    EXPECT_TRUE(s.resend_q.items.empty());
    EXPECT_EQ(s.close_mark, 1);  // requests beyond what was sent

    // A caller passing a count beyond the header's 6 bits is held to 63.
    std::vector<uint8_t> reqs(63 * resend_req_bytes, 0xFF);
    serve_resend_requests(s, reqs.data(), 1000, nullptr);
    serve_resend_requests(s, reqs.data(), -1, nullptr);
}

// ---------------------------------------------------------------- delivery

TEST_F(SessionCoreTest, DeliversInOrder) {
    auto chunks = deflate_chain({"one ", "two ", "three"});
    // Arrival order is 3, 2, 1. Each is stored, but nothing can inflate before data id 1 is
    // present, since the chunks share one deflate stream.
    for (uint32_t did : {3u, 2u, 1u}) EXPECT_EQ(receive(datagram(0x1234, did, did, 0, {}, chunks[did - 1])), 0);
    EXPECT_EQ(s.window.count, 3u);
    // All three are delivered in data-id order, the window empties and first_id moves to 4.
    EXPECT_EQ(process_rx_core(s, 4076, 1 << 20), 0);
    EXPECT_EQ(fifo_string(s.in_cmds), "one two three");
    EXPECT_EQ(s.window.first_id, 4u);
    EXPECT_EQ(s.window.used, 0u);
    EXPECT_EQ(s.window.count, 0u);
    EXPECT_EQ(s.last_delivered, 3u);

    // Nothing new in order: no change, no fault.
    EXPECT_EQ(receive(datagram(0x1234, 6, 5, 0, {}, "x")), 0);
    EXPECT_EQ(process_rx_core(s, 4076, 1 << 20), 0);
    EXPECT_EQ(s.window.first_id, 4u);
    EXPECT_EQ(s.last_delivered, 3u);
    EXPECT_EQ(s.close_mark, 0);
}

TEST_F(SessionCoreTest, LastGoodPacketIdRule) {
    struct {
        uint32_t requested, pid, did, before, after;
    } cases[] = {
        {0, 5, 5, 0, 5},
        {1, 5, 5, 0, 0},
        {2, 7, 5, 0, 7},
        {0, 5, 5, 9, 9},
    };
    // Traced cases: with nothing requested, delivering data id 5 sets last_good_pid to packet id
    // 5; with one id requested and both ids 5 it stays 0; with two requested and packet id 7 ahead
    // of data id 5 it becomes 7; a value of 9 already past is not moved back to 5.
    for (auto& c : cases) {
        session_core t;
        t.requested_count = c.requested;
        t.last_good_pid = c.before;
        t.window.first_id = c.did;
        // Stored straight into the window, bypassing receive, so the ids and an empty payload
        // (payload_off equal to len) are set by hand.
        stx_packet* p = datagram(0, c.pid, c.did, 0);
        p->packet_id = c.pid;
        p->data_id = c.did;
        p->payload_off = p->len;
        ASSERT_EQ(rx_window_store(t.window, p), 0);
        EXPECT_EQ(process_rx_core(t, 4076, 1 << 20), 0);
        EXPECT_EQ(t.last_good_pid, c.after);
        EXPECT_EQ(t.last_delivered, c.did);
        session_core_release(t);
    }
}

TEST_F(SessionCoreTest, InflateErrorMarksClose) {
    // Receive accepts the packet; only the later inflate fails, and -3 in the log is zlib's data
    // error code.
    EXPECT_EQ(receive(datagram(0x1234, 1, 1, 0, {}, std::string("\xff\xff\xff\xff\xff", 5))), 0);
    EXPECT_EQ(process_rx_core(s, 4076, 1 << 20), -1);
    EXPECT_EQ(s.close_mark, 1);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().level, 0);
    EXPECT_EQ(logged.back().text, "inflate error:-3:1(upgrade client?)\n");
    // The bad packet is not counted as delivered.
    EXPECT_EQ(s.last_delivered, 0u);
}

TEST_F(SessionCoreTest, FaultOffsetMarksClose) {
    stx_packet* p = datagram(0x1234, 1, 1, 0);
    p->data_id = 1;
    p->payload_off = p->len;
    ASSERT_EQ(rx_window_store(s.window, p), 0);
    p->data_id = 6;  // a slot that does not hold the id it stands for
    // The packet in the first slot claims data id 6, not the id that slot stands for, so delivery
    // closes.
    EXPECT_EQ(process_rx_core(s, 4076, 1 << 20), -1);
    EXPECT_EQ(s.close_mark, 1);
    EXPECT_TRUE(was_logged(1, "ERROR. Fault offset 6, used 1, first 1 id 6 close session\n"));
}

// ---------------------------------------------------------------- serving requests

TEST_F(SessionCoreTest, ServingRequests) {
    constexpr uint32_t p_first = 100;
    struct {
        const char* what;
        resend_req_wire req;
        std::vector<uint32_t> queued;  // in queue order (served from the end)
        uint32_t resent;
        uint8_t close_mark;
        const char* log;  // a line it must leave, level in log_level
        int log_level;
    } cases[] = {
        {"three below, five asked", {p_first - 3, 5}, {101, 100}, 2, 0,
         "ERROR! Invalid packetloss offset? 97 < 100\n", 1},
        {"256 from ten below", {p_first - 10, 0}, {}, 0, 0, "ERROR! Invalid packetloss offset? 90 < 100\n", 1},
        {"all below", {p_first - 10, 10}, {}, 0, 0, "ERROR! Invalid packetloss offset? 90 < 100\n", 1},
        {"inside", {p_first + 2, 3}, {104, 103, 102}, 3, 0, nullptr, 0},
        {"past the end", {p_first + 8, 3}, {}, 0, 1, "Possible i'm going to die?! Situation 2, out of array bounds\n", 0},
        {"256 past the end", {p_first, 0}, {}, 0, 1, "Possible i'm going to die?! Situation 2, out of array bounds\n", 0},
        {"half the space away", {p_first + 0x80000000u, 1}, {}, 0, 0, "Possible i'm going to die?!\n", 0},
    };
    // Ten packets with ids 100-109; count 0 means 256. A start of 97 for 5 covers 97-101, so 100
    // and 101 are queued, highest first, and the low part is logged. Any start below 100 is judged
    // by that bound alone, so 90 for 256 also only logs. 108 for 3 reaches 110, past 109: the
    // whole request is dropped and close_mark set. An id half the space away is logged, with no
    // close.
    for (auto& c : cases) {
        session_core_release(s);
        s = session_core{};
        logged.clear();
        resent = 0;
        sent(p_first, 10);
        serve({c.req});
        EXPECT_EQ(queued_pids(), c.queued) << c.what;
        EXPECT_EQ(resent, c.resent) << c.what;
        EXPECT_EQ(s.close_mark, c.close_mark) << c.what;
        if (c.log) {
            EXPECT_TRUE(was_logged(c.log_level, c.log)) << c.what;
        }
        // Each served packet is marked queued and its resend count raised to 1.
        for (stx_packet* p : s.resend_q.items) {
            EXPECT_EQ(p->state, pkt_state_queued);
            EXPECT_EQ(p->resend_count, 1);
        }
    }
}

TEST_F(SessionCoreTest, ServingSkipsEmptySlotsAndQueuesOnce) {
    sent(100, 4);
    s.array_p.slots[1] = nullptr;  // its data id was acknowledged after a resend
    // Packet 101 has no slot, so it is logged and skipped. 102 is asked twice but queued once, its
    // resend count showing both. resent is 5: the four ids of the first request plus the repeat,
    // the empty slot included.
    serve({{100, 4}, {102, 1}});
    EXPECT_TRUE(was_logged(0, "DEBUG/ERROR Whoops!? test\n"));
    EXPECT_EQ(queued_pids(), (std::vector<uint32_t>{103, 102, 100}));
    EXPECT_EQ(s.array_d.slots[2]->resend_count, 2);
    EXPECT_EQ(resent, 5u);
}

TEST_F(SessionCoreTest, ServingAcrossIdWrap) {
    // Packet ids 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1; the request from 0xFFFFFFFF for 3 crosses the
    // wrap and is served without a close.
    sent(0xFFFFFFFEu, 4);
    serve({{0xFFFFFFFFu, 3}});
    EXPECT_EQ(queued_pids(), (std::vector<uint32_t>{1, 0, 0xFFFFFFFFu}));
    EXPECT_EQ(s.close_mark, 0);
}

TEST_F(SessionCoreTest, FiftyFirstRequestCloses) {
    sent(100, 2);
    // Fifty requests for packet 101 are served while it stays queued once; the fifty-first closes
    // the session.
    for (int i = 1; i <= 50; i++) serve({{101, 1}});
    EXPECT_EQ(s.close_mark, 0);
    EXPECT_EQ(s.resend_q.items.size(), 1u);
    serve({{101, 1}});
    EXPECT_EQ(s.close_mark, 1);
    EXPECT_TRUE(
        was_logged(0, "This packet most probably blocked, resent more than 50 times, terminating session\n"));
}

// ---------------------------------------------------------------- acknowledgement

TEST_F(SessionCoreTest, RoundTripSample) {
    struct {
        double rtt_before, now;
        uint16_t resend_count;
        double rtt_after;
    } cases[] = {
        {10.0, 1.5, 0, 0.505},
        {0.3, 1.5, 0, 0.3},
        {10.0, 1.5, 1, 10.0},  // a resent packet's timing is ambiguous
    };
    // Sent at 1.0 and acknowledged at 1.5, a 0.5 s sample: it brings 10.0 down to 0.505 and leaves
    // 0.3 as it is, while a resent packet gives no sample. newest_acked_sent keeps the send time
    // 1.0 in every case.
    for (auto& c : cases) {
        session_core_release(s);
        s = session_core{};
        sent(1, 1, 1.0);
        s.array_d.slots[0]->resend_count = c.resend_count;
        s.rtt = c.rtt_before;
        EXPECT_EQ(clean_acked(s, 1, c.now), 0);
        EXPECT_DOUBLE_EQ(s.rtt, c.rtt_after);
        EXPECT_EQ(s.newest_acked_sent, 1.0);
    }
}

TEST_F(SessionCoreTest, CleanAckedFreesAndShrinks) {
    // Data ids 1-5 go on packet ids 100-104, and resending data id 2 gives it 105, so array_p
    // holds six. Acknowledging data id 3 frees 1-3: array_d keeps 4 and 5, and array_p drops
    // 100-102 and keeps 103-105 with 105 emptied. 200 bytes and 2 packets stay in flight, and
    // newest_acked_sent is the 2.0 resend time.
    sent(100, 5);
    stx_packet* second = s.array_d.slots[1];
    second->resend_count = 1;
    session_core_prepare_resend(s, second, 2.0);  // pid 105
    EXPECT_EQ(clean_acked(s, 3, 2.5), 0);
    EXPECT_EQ(s.array_d.first, 4u);
    EXPECT_EQ(s.array_d.used, 2u);
    EXPECT_EQ(s.array_p.first, 103u);
    EXPECT_EQ(s.array_p.used, 3u);
    EXPECT_EQ(s.array_p.slots[0]->data_id, 4u);
    EXPECT_EQ(s.array_p.slots[2], nullptr);  // the resend of data id 2
    EXPECT_EQ(s.bytes_in_flight, 200u);
    EXPECT_EQ(s.packets_in_flight, 2u);
    EXPECT_EQ(s.newest_acked_sent, 2.0);
}

TEST_F(SessionCoreTest, CleanAckedContradictions) {
    struct {
        uint32_t g;
        const char* log;
    } cases[] = {
        {0, "WTF? last good less then first?. I'm going to die?. Close session. Last good: 0 d_first 1 d_used 5 "
            "p_first 100 p_used 5\n"},
        {6, "Packet id violation. I'm going to die?. Last good: 6 d_first 1 d_used 5 p_first 100 p_used 5\n"},
        {0x90000000u, "WTF? last good less then first?. I'm going to die?. Close session. Last good: -1879048192 "
                      "d_first 1 d_used 5 p_first 100 p_used 5\n"},
    };
    // Each id lies outside data ids 1-5: 0 is below the first, 6 is past the last, and 0x90000000,
    // logged as its signed value, counts as below. Each closes the session and frees nothing.
    for (auto& c : cases) {
        session_core_release(s);
        s = session_core{};
        logged.clear();
        sent(100, 5);
        EXPECT_EQ(clean_acked(s, c.g, 2.0), -1);
        EXPECT_EQ(s.close_mark, 1);
        EXPECT_TRUE(was_logged(0, c.log)) << c.log;
        EXPECT_EQ(s.array_d.used, 5u);
        EXPECT_EQ(s.packets_in_flight, 5u);
    }
}

TEST_F(SessionCoreTest, CleanAckedShrinkFault) {
    sent(100, 3);
    // array_p is made to claim one packet while freeing data ids 1-3 needs three packet ids. The
    // shortfall closes the session, but array_d has already moved to 4 and array_p has been
    // emptied.
    s.array_p.slots[1] = s.array_p.slots[2] = nullptr;
    s.array_p.used = 1;
    EXPECT_EQ(clean_acked(s, 3, 2.0), -1);
    EXPECT_EQ(s.close_mark, 1);
    EXPECT_TRUE(was_logged(0, "requested shrink array_p more then we have?. I'm going to die?. Close session. id: "
                              "102 d_first 1 d_used 3 p_first 100 p_used 1\n"));
    EXPECT_EQ(s.array_d.first, 4u);
    EXPECT_EQ(s.array_p.used, 0u);
}

// The round's acknowledgement: nothing new, some packets, or an id the
// arrays contradict, however far past what was sent it is.
TEST_F(SessionCoreTest, FreeingWhatThePeerAcknowledged) {
    struct {
        const char* what;
        uint32_t peer_last_good;
        int result;
        uint32_t d_first;
        uint8_t close_mark;
    } cases[] = {
        {"nothing yet", 0, 0, 1, 0},
        {"some", 3, 1, 4, 0},
        {"all", 5, 1, 6, 0},
        {"one past what was sent", 6, -1, 1, 1},
        {"5000 past", 5005, -1, 1, 1},
        {"half the id space past", 0x80000001u, -1, 1, 1},
    };
    // peer_last_good 3 frees data ids 1-3 and returns 1, and 0 frees nothing; any id past 5,
    // however far, closes.
    for (auto& c : cases) {
        session_core_release(s);
        s = session_core{};
        sent(100, 5);
        s.peer_last_good = c.peer_last_good;
        EXPECT_EQ(free_peer_acked(s, 2.0), c.result) << c.what;
        EXPECT_EQ(s.array_d.first, c.d_first) << c.what;
        EXPECT_EQ(s.close_mark, c.close_mark) << c.what;
        // Once freed, the same id acknowledges nothing new.
        if (c.result == 1) {
            EXPECT_EQ(free_peer_acked(s, 2.0), 0) << c.what;
        }
    }
}

TEST_F(SessionCoreTest, AckedPacketLeavesResendQueue) {
    sent(100, 2);
    serve({{100, 2}});
    ASSERT_EQ(s.resend_q.items.size(), 2u);
    // Acknowledging data id 1 takes its packet out of the resend queue, with a log line, and
    // leaves 101 queued.
    EXPECT_EQ(clean_acked(s, 1, 2.0), 0);
    EXPECT_TRUE(was_logged(0, "!!!!!! TODO !!!!!! This packet is in resent queue. test\n"));
    EXPECT_EQ(queued_pids(), (std::vector<uint32_t>{101}));
    // Put off for want of allowance, it waits in the pending queue instead.
    packet_queue_push(s.pending_q, packet_queue_pop(s.resend_q));
    EXPECT_EQ(clean_acked(s, 2, 2.0), 0);
    EXPECT_TRUE(s.pending_q.items.empty());
    // Both were asked for: their array_p slots are emptied, none left behind.
    ASSERT_EQ(s.array_p.used, 2u);
    EXPECT_EQ(s.array_p.slots[0], nullptr);
    EXPECT_EQ(s.array_p.slots[1], nullptr);
}

// ---------------------------------------------------------------- sending

TEST_F(SessionCoreTest, BuildPacketLayout) {
    // Distinct starting ids, 40 and 30, make the header values stand apart from zero defaults.
    s.next_pid = s.array_p.first = 40;
    s.next_did = s.array_d.first = 30;
    s.last_delivered = 7;
    s.keepalive_s = 40.0;
    resend_req_add(s.reqs, 500, 3, 1.0);
    resend_req_add(s.reqs, 600, 0, 1.0);
    resend_req_add(s.reqs, 700, 9, 2.0);  // not due at 2.0
    fifo_write(&s.out_deflated, "ABCDEFGHIJ", 10);

    // The room is the 17-byte header, two 5-byte requests and the ten payload bytes, so everything
    // due fits exactly: len 37, payload at 27.
    stx_packet* p = session_core_build_packet(s, 17 + 10 + 10, 2.0);
    const uint8_t want[] = {0x34, 0x12, 0, 0, 40, 0, 0, 0, 30, 0, 0, 0, 7, 0, 0, 0, 0x42,
                            0xF4, 0x01, 0, 0, 3, 0x58, 0x02, 0, 0, 0, 'A', 'B', 'C', 'D', 'E',
                            'F', 'G', 'H', 'I', 'J'};
    ASSERT_EQ(p->len, sizeof want);
    EXPECT_EQ(std::memcmp(p->data, want, sizeof want), 0);
    EXPECT_EQ(p->payload_off, 27);
    EXPECT_EQ(p->packet_id, 40u);
    EXPECT_EQ(p->data_id, 30u);
    EXPECT_EQ(p->state, pkt_state_pending);
    EXPECT_EQ(s.reqs.items.size(), 1u);
    EXPECT_EQ(s.out_deflated.len, 0u);
    EXPECT_EQ(s.next_pid, 40u);  // taken only on commit

    // Commit advances both ids, counts the packet in flight, resets keepalive_s to 5 and records
    // the packet in both arrays under its ids.
    session_core_commit_data(s, p, 2.0);
    EXPECT_EQ(s.next_pid, 41u);
    EXPECT_EQ(s.next_did, 31u);
    EXPECT_EQ(s.packets_in_flight, 1u);
    EXPECT_EQ(s.bytes_in_flight, sizeof want);
    EXPECT_EQ(s.keepalive_s, 5.0);
    EXPECT_EQ(send_array_at(s.array_d, 30), p);
    EXPECT_EQ(send_array_at(s.array_p, 40), p);
}

TEST_F(SessionCoreTest, BuildPacketRoom) {
    struct {
        int n, due;
        uint32_t waiting;
        int len, nreq;
    } cases[] = {
        {17, 0, 0, 17, 0},         // a keepalive
        {17, 5, 100, 17, 0},       // no room for anything
        {21, 5, 100, 21, 0},       // four bytes: payload, no request fits
        {100, 70, 3, 100, 16},     // room for 16 requests, the rest is payload
        {1472, 70, 0, 17 + 315, 63},
        {1472, 2, 5000, 1472, 2},
        {9000, 0, 5000, max_datagram_bytes, 0},  // never past one datagram
    };
    // Requests fill the room first, up to 63, then payload. 100 leaves 83 after the header: 16
    // requests take 80 and 3 payload bytes follow. 21 leaves 4, too few for a request, so they
    // carry payload. 1472 with 70 due takes 63 requests (17 + 315 = 332) and, with no payload,
    // stops there. 9000 is cut to max_datagram_bytes.
    for (auto& c : cases) {
        session_core t;
        for (int i = 0; i < c.due; i++) resend_req_add(t.reqs, 1000 + i, 1, 0.0);
        std::string bytes(c.waiting, 'w');
        fifo_write(&t.out_deflated, bytes.data(), c.waiting);
        stx_packet* p = session_core_build_packet(t, c.n, 1.0);
        EXPECT_EQ(p->len, c.len) << c.n << "/" << c.due;
        // Byte 16, the flags byte, carries the number of requests placed.
        EXPECT_EQ(p->data[16], flags_data | c.nreq) << c.n << "/" << c.due;
        EXPECT_EQ(t.reqs.items.size(), size_t(c.due - c.nreq));
        packet_free(p);
        session_core_release(t);
    }
}

TEST_F(SessionCoreTest, KeepaliveInterval) {
    // Each keepalive sent makes the interval 1.75 times longer (8.75 × 1.75 = 15.3125); 82.07 ×
    // 1.75 would pass 120, so it holds at 120.
    const double want[] = {8.75, 15.3125, 26.796875, 46.89453125, 82.0654296875, 120.0, 120.0};
    for (double w : want) {
        session_core_keepalive_sent(s);
        EXPECT_DOUBLE_EQ(s.keepalive_s, w);
    }
}

TEST_F(SessionCoreTest, PacketIdTooHigh) {
    struct {
        uint32_t next_pid;
        uint8_t close_mark;
    } cases[] = {{0xFFFEFFFFu, 0}, {0xFFFF0000u, 1}};
    // A commit from 0xFFFEFFFF stays open; one from 0xFFFF0000 closes with the log line.
    for (auto& c : cases) {
        session_core_release(s);
        s = session_core{};
        logged.clear();
        s.next_pid = c.next_pid;
        fifo_write(&s.out_deflated, "x", 1);
        session_core_commit_data(s, session_core_build_packet(s, 100, 1.0), 1.0);
        EXPECT_EQ(s.close_mark, c.close_mark);
        EXPECT_EQ(was_logged(1, "Close session (packed ID too high)\n"), c.close_mark == 1);
    }
}

TEST_F(SessionCoreTest, PrepareResend) {
    fifo_write(&s.out_deflated, "payload", 7);
    stx_packet* p = session_core_build_packet(s, 100, 1.0);
    session_core_commit_data(s, p, 1.0);
    // Marked queued, as a served request leaves it.
    p->state = pkt_state_queued;
    s.last_delivered = 9;
    // A resend takes the next packet id, 2, and rewrites the header with it and with the current
    // last_delivered, 9, as last good; the data id stays 1. array_p gains an entry, array_d does
    // not.
    session_core_prepare_resend(s, p, 3.0);
    const pkt_header h = header_get(p->data);
    EXPECT_EQ(h.packet_id, 2u);
    EXPECT_EQ(h.data_id, 1u);
    EXPECT_EQ(h.last_good, 9u);
    EXPECT_EQ(p->packet_id, 2u);
    EXPECT_EQ(p->state, pkt_state_pending);
    EXPECT_EQ(p->sent, 3.0);
    EXPECT_EQ(s.last_send, 3.0);
    EXPECT_EQ(s.next_pid, 3u);
    EXPECT_EQ(s.next_did, 2u);
    EXPECT_EQ(s.array_p.used, 2u);
    EXPECT_EQ(send_array_at(s.array_p, 2), p);
    EXPECT_EQ(s.array_d.used, 1u);
}

// ---------------------------------------------------------------- two ends

// Two session cores joined by a lossy link, each running the same pass as
// the session timers: deliver, clean, resend, send, keepalive.
struct end_point {
    session_core s;
    std::map<uint16_t, std::string> got;  // data received per stream id
    // Tallies for the receive counters, as in the fixture.
    uint32_t asked = 0, resent = 0;
};

// Parser callback: appends each data command's bytes to its stream's record, keeping their order
// within the stream.
void on_data(void* ctx, uint16_t stream_id, const uint8_t* bytes, uint32_t n) {
    auto* e = static_cast<end_point*>(ctx);
    e->got[stream_id].append(reinterpret_cast<const char*>(bytes), n);
}

// Drops a datagram with a chance of loss_pct percent from a linear congruential generator, so each
// seed replays the same losses.
struct link_sim {
    uint32_t loss_pct;
    uint32_t seed;
    uint32_t sent = 0, lost = 0;
    // Advances the state and returns its bits 16 to 30.
    uint32_t next() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    }
    void transmit(const stx_packet* p, end_point& to, double now) {
        sent++;
        if (next() % 100 < loss_pct) {
            lost++;
            return;
        }
        // The sender keeps its packet in its arrays for resends, so the receiver gets a separate
        // copy; only data and len are copied, and the ids are read from the header.
        stx_packet* copy = packet_alloc();
        std::memcpy(copy->data, p->data, p->len);
        copy->len = p->len;
        rx_counters c{&to.asked, &to.resent};
        session_core_receive(to.s, copy, now, 0.01, c);
    }
};

void one_pass(end_point& me, end_point& peer, link_sim& link, double now) {
    session_core& s = me.s;
    // Delivered data is parsed into commands at once, with data commands handed to on_data.
    if (s.data_received) {
        s.data_received = 0;
        process_rx_core(s, 4076, 1 << 20);
        cmd_handlers h{};
        h.data = on_data;
        process_commands_core(s.parser, s.in_cmds, h, &me);
    }
    const uint32_t g = s.peer_last_good;
    // clean_acked is called only for an id inside array_d; one outside it, including the id just
    // before first that acknowledges nothing new, would count as a contradiction and close, as
    // CleanAckedContradictions shows.
    if (!id_after(s.array_d.first, g) && g - s.array_d.first < s.array_d.used) clean_acked(s, g, now);
    // Requests served since the last pass go out first, each with a fresh packet id.
    while (stx_packet* p = packet_queue_pop(s.resend_q)) {
        session_core_prepare_resend(s, p, now);
        link.transmit(p, peer, now);
    }
    for (;;) {
        const uint32_t waiting = s.out_deflated.len + resend_req_size(s.reqs, now);
        if (waiting == 0) break;
        // Asks for no more room than the waiting payload and due requests need with the header,
        // capped at packet_size.
        const int n = int(std::min<uint32_t>(s.packet_size, waiting + header_bytes));
        stx_packet* p = session_core_build_packet(s, n, now);
        // A packet of only the header means nothing fit; it is freed uncommitted and the loop
        // ends.
        if (p->len == header_bytes) {
            packet_free(p);
            break;
        }
        session_core_commit_data(s, p, now);
        link.transmit(p, peer, now);
    }
    // A keepalive goes out every pass without being committed, carrying the current last delivered
    // id and letting the peer find lost tails.
    stx_packet* keepalive = session_core_build_packet(s, header_bytes, now);
    link.transmit(keepalive, peer, now);
    packet_free(keepalive);
}

class SessionCoreLoopback : public ::testing::TestWithParam<link_sim> {};

TEST_P(SessionCoreLoopback, LossyLinkDeliversEveryCommand) {
    // No log hooks, so the packet-loss lines this run provokes are not captured.
    proto_set_hooks(nullptr, nullptr);
    end_point a, b;
    a.s.session_id = b.s.session_id = 0xABCD;
    // The fixture is not used here, so both cores are set up working by hand.
    a.s.working = b.s.working = 1;
    ASSERT_EQ(session_core_zinit(a.s, 6), 0);
    ASSERT_EQ(session_core_zinit(b.s, 6), 0);

    // Each side remembers per stream what it sent, to compare with what the
    // other side's parser hands over.
    std::map<uint16_t, std::string> a_sent, b_sent;
    // Three data commands per call, each of 1 to cmd_data_max bytes on one of seven streams; odd
    // rounds use arbitrary bytes, even rounds letters. Each is deflated with a sync flush on the
    // sender's stream and recorded under its stream, after the header whose size
    // cmd_put_data_header returns.
    auto feed_tracked = [](end_point& e, std::map<uint16_t, std::string>& per_stream, uint32_t& seed, int round) {
        uint8_t cmd[4 + cmd_data_max];
        for (int k = 0; k < 3; k++) {
            seed = seed * 1664525u + 1013904223u;
            const uint16_t len = uint16_t(1 + (seed >> 8) % cmd_data_max);
            const uint16_t stream = uint16_t(seed % 7);
            for (uint16_t i = 0; i < len; i++) {
                seed = seed * 1664525u + 1013904223u;
                cmd[4 + i] = (round & 1) ? uint8_t(seed >> 24) : uint8_t('a' + (i + round) % 17);
            }
            const size_t hdr = cmd_put_data_header(cmd, len, stream);
            fifo_write_deflate(&e.s.out_deflated, cmd, uint32_t(hdr + len), &e.s.deflater, true);
            per_stream[stream].append(reinterpret_cast<const char*>(cmd + hdr), len);
        }
    };

    link_sim link = GetParam();
    uint32_t seed_a = 1, seed_b = 2;
    double now = 0.0;
    int round = 0;
    for (; round < 5000; round++) {
        now += 0.05;
        // a feeds every round for 150 rounds and b every third round, so the two directions carry
        // unequal loads.
        if (round < 150) {
            feed_tracked(a, a_sent, seed_a, round);
            if (round % 3 == 0) feed_tracked(b, b_sent, seed_b, round);
        }
        one_pass(a, b, link, now);
        one_pass(b, a, link, now);
        // Settled means feeding is over and, on both ends, nothing is waiting, unacknowledged,
        // requested, held in the window or left undelivered.
        const bool settled = round >= 150 && a.s.out_deflated.len == 0 && b.s.out_deflated.len == 0 &&
                             a.s.array_d.used == 0 && b.s.array_d.used == 0 && a.s.reqs.items.empty() &&
                             b.s.reqs.items.empty() && a.s.window.count == 0 && b.s.window.count == 0 &&
                             !a.s.data_received && !b.s.data_received;
        if (settled) break;
    }
    EXPECT_LT(round, 5000) << "the link never settled";
    // The link must really have lost traffic, more than half its nominal rate, and both asking and
    // resending must have happened.
    EXPECT_GT(link.lost, link.sent * link.loss_pct / 200);
    EXPECT_GT(a.resent + b.resent, 0u);
    EXPECT_GT(a.asked + b.asked, 0u);
    EXPECT_EQ(a.s.close_mark, 0);
    EXPECT_EQ(b.s.close_mark, 0);
    // Every byte of every stream arrived, in order, on the other side.
    EXPECT_EQ(b.got, a_sent);
    EXPECT_EQ(a.got, b_sent);
    EXPECT_EQ(a.s.bytes_in_flight, 0u);
    EXPECT_EQ(a.s.packets_in_flight, 0u);
    // a has delivered all it holds, and each end has delivered up to the last data id the other
    // one assigned.
    EXPECT_EQ(a.s.last_delivered + 1, a.s.window.first_id);
    EXPECT_EQ(b.s.last_delivered, a.s.next_did - 1);
    EXPECT_EQ(a.s.last_delivered, b.s.next_did - 1);
    session_core_release(a.s);
    session_core_release(b.s);
}

// Three loss rates, each with its own seed; each run is named after its rate.
INSTANTIATE_TEST_SUITE_P(Loss, SessionCoreLoopback,
                         ::testing::Values(link_sim{5, 7}, link_sim{20, 12345}, link_sim{45, 99}),
                         [](const auto& info) { return "loss" + std::to_string(info.param.loss_pct); });

}  // namespace
