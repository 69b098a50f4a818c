/*
 * Runs each session's timed work once per loop pass. session_timers walks the circular session
 * list and, for each session, closes it when silent or marked, runs held-back received commands,
 * frees acknowledged packets, and packs local stream data into a rate window. It then refills the
 * token-bucket allowance, resends queued packets, throttles local reading, sends new data or
 * keepalives, and retunes the speed from measured loss. The allowance is the shared currency:
 * refills add speed times elapsed time, drawn from a global budget pool when a total speed is set,
 * and every datagram sent or resent subtracts its length plus overhead.
 */
#include "engine/timers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/log.h"
#include "engine/loop.h"
#include "engine/session.h"
#include "engine/streams.h"
#include "platform/net.h"
#include "platform/sleep.h"
#include "protocol/session_core.h"
#include "protocol/window.h"
#include "protocol/wire.h"

namespace {

constexpr double no_rx_limit_s = 10.0;         // a session that never heard its server
constexpr double ack_stale_margin_s = 5.0;
constexpr double rate_window_slack_s = 0.05;
constexpr int64_t refill_min_bytes = 64;       // smaller refills wait to add up
constexpr int64_t wire_overhead_bytes = 42;    // what one datagram costs the bucket beyond its length
constexpr int udp_overhead_bytes = 28;
constexpr uint32_t send_error_pause_ms = 100;
constexpr double delay_inflight_speeds = 5.0;
constexpr double delay_inflight_max_speeds = 10.0;
constexpr uint64_t delay_queued_max_bytes = 50000000;
// Received commands answer with commands of their own (ends, stops): a peer
// that floods them must not grow our output without end. Local reading
// stops at delay_queued_max_bytes, so honest output stays below this; past
// it, received packets wait in the window until the output has drained.
constexpr uint64_t rx_pause_deflated_bytes = 64u << 20;
constexpr double speed_check_interval_s = 0.1;
constexpr uint32_t speed_check_min_bytes = 10000;
constexpr uint32_t speed_checks_per_status = 49;
constexpr uint32_t speed_steps = 50;           // min to max in this many good checks
constexpr int64_t loss_overload_percent = 50;
constexpr uint32_t overload_checks = 3;
constexpr double rtt_drift = 1.001;
constexpr double ratio_min = 0.05;
constexpr double ratio_max = 1.2;
constexpr double status_chunk_rate = 1000.0;
// zlib's inflate gives at most 1032 bytes for each compressed byte, so one
// datagram's payload yields about 1.5 MB at the very most; a stream that
// yields more from one packet is broken or hostile.
constexpr uint32_t inflate_max_ratio = 1032;
// Bounds what one packet's payload may inflate to; process_rx hands it to the inflater as its
// per-packet limit.
constexpr uint32_t max_inflated_per_packet = uint32_t(max_datagram_bytes - header_bytes) * inflate_max_ratio;

// llround rounds halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
int64_t round_i64(double v) { return int64_t(std::llround(v)); }

// A send attempt that failed: it counts as loss and empties the bucket.
void note_send_failure(stx_session* s, int len, int err) {
    // The failed bytes count as resent, so speed_control sees them as loss on its next check.
    s->resent_bytes += uint32_t(len);
    s->resent_packets++;
    s->allowance = 0;
    log_msg(1, "send error (%d) oneshot %d burstavail %d\n", err, len, int(s->allowance));
    // Only errors other than would-block pause, and the pause blocks the whole loop, not just this
    // session.
    if (!sock_would_block(err)) sleep_ms(send_error_pause_ms);
}

void count_sent(stx_session* s, long sent) {
    // 28 bytes per datagram are added for the IPv4 and UDP headers.
    s->udp_out += uint32_t(sent + udp_overhead_bytes);
    stats.udp_out += uint64_t(sent + udp_overhead_bytes);
    stats.datagrams_sent++;
}

void log_status_line(stx_session* s, uint32_t unit) {
    // A zero period or check time gives a rate of 0 instead of dividing by zero.
    const int period_rate = s->period_time > 0 ? int(double(s->period_sent) / s->period_time) : 0;
    const double since_check = now - s->last_check;
    const int resend_rate = since_check > 0 ? int(double(s->resent_bytes) / since_check) : 0;
    log_msg(1,
            "B/G %d/%d|buf %dB+%dB+%dB/%dP?%dP %d/%d/%d (%s) spd %d/%d<%d sock %u rtt %f delay %d sd %d st %d drq %d c "
            "%f c/s %f DLT %d o %d t %f socktotl %d\n",
            int(s->resent_bytes / unit), int(s->sent_bytes / unit), int(s->queued_input), int(s->out_deflated.len),
            int(s->bytes_in_flight), int(s->packets_in_flight), int(s->array_p.used), int(s->peer_last_good),
            int(s->last_good_pid), int(s->last_delivered), s->name, period_rate, resend_rate, int(s->speed),
            unsigned(s->sockbuf), s->rtt, int(s->delay_count), int(s->streambuf_delay_count), int(s->stream_count),
            int(s->stop_count), s->compression_ratio, status_chunk_rate, int(marked_streams_total),
            int(s->allowance), now - s->last_rx_time, fd_poll.count);
}

bool output_backed_up(stx_session* s) {
    if (s->out_deflated.len <= rx_pause_deflated_bytes) return false;
    // Received packets stay in the window meanwhile; this flag makes session_timers call
    // process_rx again on a later pass.
    s->data_received = 1;  // taken up again in a later pass
    return true;
}

// The commands of each packet run before the next packet is inflated.
int execute_commands(session_core& core, void*) {
    auto& s = static_cast<stx_session&>(core);
    process_commands(&s);
    // Returning -1 stops inflating further packets once the session is marked for closing or its
    // output is backed up.
    return s.close_mark || output_backed_up(&s) ? -1 : 0;
}

}  // namespace

void process_rx(stx_session* s) {
    if (output_backed_up(s)) return;
    // buflen is raised to at least 1 before it is passed on.
    process_rx_core(*s, uint32_t(std::max(runtime.buflen, 1)), max_inflated_per_packet, execute_commands, nullptr);
}

void refill_allowance(stx_session* s) {
    // For example, speed 100000 B/s and 0.01 s since the last refill gives add = 1000.
    int64_t add = round_i64(double(s->speed) * (now - s->last_refill));
    // An add of 64 bytes or less leaves last_refill unchanged, so the elapsed time keeps growing
    // until a later pass yields more.
    if (add <= refill_min_bytes) return;
    const int64_t burst = s->burst;
    // For example, burst 3000 and allowance 2500 clip an add of 1000 to 500.
    if (s->allowance + add > burst) add = burst - s->allowance;
    // An allowance already above the burst (a budget share) only shrinks to it.
    if (add < 0) add = 0;
    // With no total speed each session refills on its own; otherwise the add is taken from the
    // shared pool, and whatever the pool cannot cover is recorded as owed.
    if (!runtime.totalspeed) {
        s->allowance += int32_t(add);
    } else if (budget.pool == 0) {
        // demanding counts sessions with a nonzero debt, so it rises only on a session's first
        // shortfall.
        if (s->owed == 0) budget.demanding++;
        s->owed += add;
        budget.total_demand += add;
    } else if (budget.pool < add) {
        s->allowance += int32_t(budget.pool);
        if (s->owed == 0) budget.demanding++;
        s->owed += add - budget.pool;
        budget.total_demand += add - budget.pool;
        budget.pool = 0;
    } else {
        s->allowance += int32_t(add);
        budget.pool -= add;
    }
    // This keeps the allowance at or below the burst, even when it arrived above it.
    if (s->allowance > burst) s->allowance = int32_t(burst);
    s->last_refill = now;
}

void reading_control(stx_session* s) {
    const int64_t in_flight = s->bytes_in_flight;
    const double v = s->speed;
    if (s->delayed) {
        // A delayed session resumes reading once its in-flight bytes fall below undelay_factor ×
        // rtt × speed.
        if (in_flight < round_i64(s->undelay_factor * s->rtt * v)) sockets_undelay_all(s);
        return;
    }
    // Reading goes on while in-flight bytes stay under 5 seconds' worth of speed, or under 10
    // seconds' worth if nothing has arrived for at least one rtt. In-flight plus queued output
    // must also stay within 50 MB. At 1000000 B/s these limits are 5 MB and 10 MB.
    const bool stay = (in_flight <= round_i64(delay_inflight_speeds * v) || s->rtt <= now - s->last_rx_time) &&
                      in_flight <= round_i64(delay_inflight_max_speeds * v) &&
                      uint64_t(in_flight) + s->out_deflated.len <= delay_queued_max_bytes;
    if (!stay) {
        sockets_delay_all(s);
        s->delay_count++;
    }
}

void session_timers() {
    stx_session* s = session_head;
    if (!s) return;
    do {
        // next is read before the session's work, and the walk ends on returning to session_head.
        stx_session* next = s->next;
        cur_session = s;
        s->read_size = 0;

        const double silent = now - s->last_rx_time;
        // A session with no received packet (last_rx_pid 0) gets 10 seconds before it is closed.
        if (s->last_rx_pid == 0 && silent > no_rx_limit_s) {
            log_msg(1, "Close session, no packets received from server\n");
            close_session(s);
            // The return ends the whole pass, so the remaining sessions wait for the next pass.
            return;
        }
        if (silent > runtime.datatimeout_s) {
            log_msg(1, "Close session, seems no data/activity at specified timeout\n");
            close_session(s);
            return;
        }
        if (s->close_mark) {
            log_msg(1, "Close session, instruction from algoritm\n");
            close_session(s);
            return;
        }

        if (s->data_received) {
            s->data_received = 0;
            process_rx(s);
        }

        free_peer_acked(*s, now);

        if (now - s->newest_acked_sent < 0) log_msg(1, "Negative offset in tm\n");
        // An acknowledged send older than rtt plus 5 s is moved to now minus rtt, which keeps the
        // rate window below from growing without end.
        if (s->rtt + ack_stale_margin_s < now - s->newest_acked_sent) s->newest_acked_sent = now - s->rtt;

        // The window is (time since the newest acked send + 0.05 s) × speed, less in-flight and
        // queued bytes. For example, (0.15 + 0.05) × 1000000 − (100000 + 50000) = 50000, which is
        // then capped by the burst and the allowance.
        int64_t window = round_i64((now - s->newest_acked_sent + rate_window_slack_s) * double(s->speed) -
                                   double(uint64_t(s->bytes_in_flight) + s->out_deflated.len));
        window = std::min<int64_t>(window, s->burst);
        window = std::min<int64_t>(window, s->allowance);
        // Packing runs only when at least a whole packet fits in the window.
        if (window >= s->packet_size) pack_streams(s, window);

        // The clock is read again because packing can take time, and the remaining steps need a
        // fresh time.
        now = clock_now();
        refill_allowance(s);
        resend_all(s);
        reading_control(s);
        send_packets(s);
        speed_control(s);

        s = next;
    } while (s != session_head);
}

void send_packets(stx_session* s) {
    const int64_t req_bytes = resend_req_size(s->reqs, now);
    for (;;) {
        const int64_t a = s->allowance;
        const int64_t d = s->out_deflated.len;
        const int64_t size = s->packet_size;
        const double since_send = now - s->last_send;
        const bool due = since_send > s->flush_interval_s || (s->push && d > 0);
        // Data goes out when a full packet is ready and the allowance covers it. A short packet
        // goes out only once the flush interval has passed or a push is pending.
        const bool wanted = ((a > 60 && d > 0) || (a > 64 && req_bytes > 0)) &&
                            ((a > size && d + req_bytes >= size) || (due && d + req_bytes > 0));
        // When nothing is wanted, only an overdue keepalive that fits the allowance keeps the loop
        // going.
        if (!wanted && !(a > header_bytes && since_send > s->keepalive_s)) break;
        // Nothing goes out before the server has answered the login.
        if (!s->working) break;
        int64_t n = std::min<int64_t>(size, d + req_bytes + header_bytes);
        // A positive allowance smaller than the packet size shrinks the packet to fit.
        if (a > 0 && a < n) n = a;
        // A header-only packet goes out only as a keepalive that is due.
        if (n == header_bytes && since_send < s->keepalive_s) break;

        stx_packet* p = session_core_build_packet(*s, int(n), now);
        const int len = p->len;
        const bool keepalive = len == header_bytes;
        if (keepalive)
            session_core_keepalive_sent(*s);
        else
            session_core_commit_data(*s, p, now);
        // The allowance is charged once per packet, although the packet is sent packetretry times
        // below.
        s->allowance -= int32_t(len + wire_overhead_bytes);
        s->last_send = now;

        bool failed = false;
        // Every copy counts as sent, but failed reflects only the last attempt.
        for (int k = 0; k < runtime.packetretry; k++) {
            const long sent = session_sendto(s, p->data, size_t(len));
            if (sent < 0) {
                note_send_failure(s, len, sock_last_error());
                failed = true;
                continue;
            }
            failed = false;
            s->sent_bytes += uint32_t(len + wire_overhead_bytes);
            s->sent_packets++;
            count_sent(s, sent);
        }
        if (keepalive) {
            // Keepalives are freed here; data packets stay with the session core so they can be
            // resent.
            packet_free(p);
            break;
        }
        if (failed) break;
    }
    // The push flag is cleared only after all deflated output has left.
    if (!s->out_deflated.len) s->push = 0;
}

void speed_control(stx_session* s) {
    // Checks run at most every 0.1 s and need more than 10000 bytes since the last one, so unit is
    // at least 100 and never zero.
    if (!(now > s->last_check + speed_check_interval_s && s->sent_bytes + s->resent_bytes > speed_check_min_bytes))
        return;
    s->period_sent += s->sent_bytes;
    s->period_time += now - s->last_check;
    const uint32_t unit = (s->sent_bytes + s->resent_bytes) / 100;
    // loss is a percentage: sent 9000 and resent 1500 give unit 105 and loss 14.
    const int64_t loss = s->resent_bytes / unit;

    s->check_count++;
    // Every 50th check, the ratio and rtt are refreshed, a status line is logged and the period
    // counters restart.
    if (s->check_count > speed_checks_per_status) {
        const uint64_t raw = s->packed_raw ? s->packed_raw : 1;
        s->compression_ratio = double(s->packed_compressed) / double(raw);
        if (s->compression_ratio < ratio_min || s->compression_ratio > ratio_max) s->compression_ratio = 1.0;
        s->rtt *= rtt_drift;
        // The line shows the period's rate, so it is written before the
        // period starts over.
        log_status_line(s, unit);
        s->check_count = 0;
        s->period_sent = 0;
        s->period_time = 0;
        s->delay_count = 0;
        s->stop_count = 0;
        s->streambuf_delay_count = 0;
        s->packed_compressed = 0;
        s->packed_raw = 0;
    }

    const int64_t lo = s->speed_min;
    const int64_t hi = s->speed_max;
    int64_t v = s->speed;
    if (loss <= s->loss_tolerance) {
        // Without excess loss, speed rises by a fiftieth of the range, capped at speed_max.
        v = std::min<int64_t>(v + (hi - lo) / speed_steps, hi);
    } else {
        // Otherwise speed falls by the loss percentage, so 1000000 with loss 14 becomes 860000.
        v = s->sent_bytes < 3 ? lo : v - round_i64(double(loss) * double(v) / 100.0);
        if (loss > loss_overload_percent) {
            // Three checks with loss above 50% are only counted; the fourth drops speed to
            // speed_min and restarts the count.
            if (s->overload_count < overload_checks) {
                s->overload_count++;
            } else {
                v = lo;
                s->overload_count = 0;
            }
        }
        v = std::max(std::min(v, hi), lo);
    }
    s->speed = uint32_t(std::max<int64_t>(v, 0));

    s->sent_bytes = 0;
    s->resent_bytes = 0;
    s->resent_packets = 0;
    s->last_check = now;
}

void resend_all(stx_session* s) {
    if (s->packets_in_flight == 0) return;
    while (stx_packet* p = packet_queue_pop(s->resend_q)) resend_packets(s, p);
    // Deferred packets rejoin the resend queue only after the loop, so the same packets cannot be
    // popped again in this pass; they retry on the next pass.
    for (stx_packet* p : s->pending_q.items) packet_queue_push(s->resend_q, p, s->name);
    s->pending_q.items.clear();
}

void resend_packets(stx_session* s, stx_packet* p) {
    // The packet is deferred when the allowance is below its length, and is charged its length
    // plus 42 when sent.
    if (s->allowance < p->len) {
        packet_queue_push(s->pending_q, p, s->name);
        return;
    }
    const int len = p->len;
    s->allowance -= int32_t(len + wire_overhead_bytes);
    session_core_prepare_resend(*s, p, now);
    for (int k = 0; k < runtime.packetretry; k++) {
        // Each attempt counts as resent before it is sent, so every copy adds to the loss measured
        // in speed_control.
        s->resent_bytes += uint32_t(len + wire_overhead_bytes);
        s->resent_packets++;
        const long sent = session_sendto(s, p->data, size_t(len));
        if (sent < 0) {
            const int err = sock_last_error();
            // A failed resend empties the allowance, so later packets in this pass are deferred.
            s->allowance = 0;
            if (!sock_would_block(err)) {
                log_msg(1, "packet send error(%d) #While resending\n", err);
                sleep_ms(send_error_pause_ms);
            }
            continue;
        }
        count_sent(s, sent);
    }
}
