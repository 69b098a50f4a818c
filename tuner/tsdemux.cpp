/*
 * Cuts the bytes a capture thread hands in into 188-byte transport packets and hands each one to
 * the whole-stream filter and to the filter of its PID, while the exported calls add and remove
 * filters and the remote-control callback in the same table. Each delivery reads a callback
 * pointer once, inside a guard that counts entries and exits. A removal clears the pointer and
 * then waits on that guard until every delivery begun before it has left. A packet split across
 * two buffers waits in the carry for the next capture, and a new stream empties the carry first.
 */
#include "tuner/tsdemux.h"

#include <cstring>
#include <thread>

#include "tuner/kestrix_api.h"

const char ts_line_no_packets[] = "%d bytes without packets !";
const char ts_line_short_sample[] = "Sample not contain enought data !";
const char ts_line_unknown_type[] = "Unknown CalllBack type !";

namespace {

// Depth of deliveries running on this thread: a removal made from inside a
// callback must not wait for the delivery that called it.
thread_local int delivery_depth = 0;

// Entry into a delivery guard that holds for a scope. entered is counted with seq_cst before the
// callback pointer is read, so a removal that clears the pointer and then loads entered is sure to
// count this delivery. left is counted with release, so the waiting removal's acquire sees this
// delivery as finished.
struct guard_scope {
    delivery_guard& g;
    explicit guard_scope(delivery_guard& guard) : g(guard) {
        g.entered.fetch_add(1, std::memory_order_seq_cst);
        ++delivery_depth;
    }
    ~guard_scope() {
        --delivery_depth;
        g.left.fetch_add(1, std::memory_order_release);
    }
    guard_scope(const guard_scope&) = delete;
    guard_scope& operator=(const guard_scope&) = delete;
};

// Called after a callback pointer was cleared (seq_cst): a delivery that
// read the old pointer entered before that, so it is among the first
// `entered` ones, and deliveries of one guard run one after the other.
void wait_quiet(delivery_guard& g) {
    // A removal made from a callback on the delivering thread would wait for its own delivery,
    // which cannot leave until the removal returns, so it returns at once.
    if (delivery_depth > 0) return;
    // Only the deliveries counted so far are waited for, because later ones read the cleared
    // pointer. Example: entered 5 and left 4 means one delivery is still running, and the loop
    // yields until left reaches 5.
    const uint64_t entered = g.entered.load(std::memory_order_seq_cst);
    while (g.left.load(std::memory_order_acquire) < entered) std::this_thread::yield();
}

using fastcall_fn = void KESTRIX_FASTCALL(const uint8_t*, uint32_t);
using stdcall_fn = void KESTRIX_STDCALL(const uint8_t*, uint32_t);
using cdecl_fn = void KESTRIX_CDECL(const uint8_t*, uint32_t);

// The pointer is read once and called through that copy, so a clear on another thread cannot make
// it null between the test and the call. type may be read relaxed because it was stored before the
// pointer's seq_cst publish.
void deliver(const FilterEntry& f, const uint8_t* data, uint32_t length, ts_log_fn log) {
    void* cb = f.callback.load(std::memory_order_seq_cst);
    if (!cb) return;
    switch (f.type.load(std::memory_order_relaxed)) {
    case kestrix_fastcall:
        reinterpret_cast<fastcall_fn*>(cb)(data, length);
        break;
    case kestrix_stdcall:
        reinterpret_cast<stdcall_fn*>(cb)(data, length);
        break;
    case kestrix_cdecl:
        reinterpret_cast<cdecl_fn*>(cb)(data, length);
        break;
    // An unknown convention calls nothing and logs one line for each delivered packet.
    default:
        log(ts_line_unknown_type);
        break;
    }
}

// The PID is the low 13 bits of header bytes 1 and 2. Example: 0x41 and 0x00 give 0x4100 & 0x1FFF
// = 0x100, which is slot 256. The mask keeps the index below 8192, so a packet never reaches the
// FullTS slot through its PID.
void deliver_packet(ts_demux& d, const uint8_t* p, ts_log_fn log) {
    deliver(d.filters[ts_fullts_slot], p, ts_packet_bytes, log);
    deliver(d.filters[((p[1] << 8) | p[2]) & ts_pid_mask], p, ts_packet_bytes, log);
}

}  // namespace

void ts_split(ts_demux& d, const uint8_t* data, uint32_t length, ts_log_fn log) {
    if (!data || length == 0) return;
    // In this mode the buffer goes unsplit to the FullTS filter, and the carry is left untouched.
    if (d.no_pid_filter) {
        deliver(d.filters[ts_fullts_slot], data, length, log);
        return;
    }
    ts_carry& c = d.carry;
    // The kept bytes already start with a sync byte, so the rest of that packet is taken from the
    // front of this buffer without a search. Example: 100 kept bytes need 88 more. A 50-byte
    // buffer is too short, so the kept bytes are dropped, and those 50 bytes are then searched for
    // a sync byte below.
    if (c.count > 0) {
        const uint32_t missing = ts_packet_bytes - c.count;
        if (length < missing) {
            log(ts_line_short_sample);
            c.count = 0;
        } else {
            std::memcpy(c.bytes + c.count, data, missing);
            c.count = 0;
            deliver_packet(d, c.bytes, log);
            data += missing;
            length -= missing;
        }
    }
    while (length > 0) {
        // Everything before the next sync byte is skipped.
        auto* sync = static_cast<const uint8_t*>(std::memchr(data, ts_sync_byte, length));
        if (!sync) {
            // A sync-less run is logged only when it is longer than one packet, and shorter
            // leftovers are dropped silently.
            if (length > ts_packet_bytes) log(ts_line_no_packets, int(length));
            return;
        }
        length -= uint32_t(sync - data);
        data = sync;
        // A tail shorter than a packet is kept for the next capture, so count stays between 1 and
        // 187 and the kept bytes begin with the sync byte.
        if (length < ts_packet_bytes) {
            std::memcpy(c.bytes, data, length);
            c.count = length;
            return;
        }
        deliver_packet(d, data, log);
        data += ts_packet_bytes;
        length -= ts_packet_bytes;
    }
}

// The exchange clears the flag, so one start empties the carry exactly once. Its acquire pairs
// with the release in demux_new_stream.
void demux_capture(ts_demux& d, const uint8_t* data, uint32_t length, ts_log_fn log) {
    guard_scope in(d.capture_guard);
    if (d.new_stream.exchange(false, std::memory_order_acquire)) d.carry.count = 0;
    ts_split(d, data, length, log);
}

// The callback gets the address of this local copy of the key and its size of 4 bytes, and that
// address is valid only during the call.
void demux_remote_key(ts_demux& d, uint32_t key) {
    guard_scope in(d.remote_guard);
    void* cb = d.remote.callback.load(std::memory_order_seq_cst);
    if (cb) reinterpret_cast<kestrix_remote_fn*>(cb)(&key, sizeof key);
}

// The slot index is the PID itself, and 8192 is the FullTS slot. Type, size and number are stored
// before the seq_cst publish of the callback, so a delivery that sees the new pointer also sees
// its type. Numbers come from the one counter shared with demux_set_remote.
int demux_set_filter(ts_demux& d, uint16_t pid, void* callback, uint32_t type, uint32_t size,
                     uint32_t* filter_number, ts_log_fn log) {
    if (pid > ts_fullts_slot) {
        log("PID > %u !", ts_fullts_slot);
        return 0;
    }
    FilterEntry& f = d.filters[pid];
    if (f.callback.load(std::memory_order_relaxed)) {
        // A slot in use is never overwritten. The whole-stream filter and
        // single-PID filters live side by side.
        if (pid == ts_fullts_slot)
            log("FullTS filter exists !");
        else
            log("Filter for PID %u exists !", unsigned(pid));
        return 0;
    }
    f.type.store(type, std::memory_order_relaxed);
    f.size = size;
    f.number = d.counter;
    f.callback.store(callback, std::memory_order_seq_cst);
    *filter_number = d.counter;
    log("filter_num=%u", d.counter);
    ++d.counter;
    return 1;
}

// The 8193 slots are searched in order, and the remote slot after them. A freed slot keeps its
// number, so the callback test stops a stale number from matching. After the wait returns, no
// delivery still holds the old pointer.
int demux_del_filter(ts_demux& d, uint32_t filter_number, ts_log_fn log) {
    for (FilterEntry& f : d.filters) {
        if (f.number == filter_number && f.callback.load(std::memory_order_relaxed)) {
            f.callback.store(nullptr, std::memory_order_seq_cst);
            wait_quiet(d.capture_guard);
            return 1;
        }
    }
    if (d.remote.callback.load(std::memory_order_relaxed) && d.remote.number == filter_number) {
        d.remote.callback.store(nullptr, std::memory_order_seq_cst);
        wait_quiet(d.remote_guard);
        return 1;
    }
    log("Filter with ID %u not exists !", filter_number);
    return 0;
}

// This is refused while a remote callback is set. The number is stored before the pointer is
// published.
int demux_set_remote(ts_demux& d, void* callback, uint32_t* filter_number, ts_log_fn log) {
    if (d.remote.callback.load(std::memory_order_relaxed)) {
        log("Filter for RC_RAW exists !");
        return 0;
    }
    d.remote.number = d.counter;
    d.remote.callback.store(callback, std::memory_order_seq_cst);
    *filter_number = d.counter;
    log("filter_num=%u", d.counter);
    ++d.counter;
    return 1;
}

void demux_new_stream(ts_demux& d) { d.new_stream.store(true, std::memory_order_release); }

// All pointers are cleared before either wait, so one wait per guard covers every slot. The other
// fields are reset only after the waits, when no delivery can still read them.
void demux_clear(ts_demux& d) {
    d.remote.callback.store(nullptr, std::memory_order_seq_cst);
    for (FilterEntry& f : d.filters) f.callback.store(nullptr, std::memory_order_seq_cst);
    wait_quiet(d.capture_guard);
    wait_quiet(d.remote_guard);
    d.remote.number = 0;
    d.remote.hook_installed = false;
    for (FilterEntry& f : d.filters) {
        f.number = 0;
        f.size = 0;
        f.type.store(0, std::memory_order_relaxed);
    }
}
