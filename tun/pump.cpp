#include "tun/pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/msgbox.h"
#include "tun/packet.h"
#include "tun/tun_api.h"

namespace {

// Packets taken from the device before the stop signal and the engine's
// indexes are looked at again.
constexpr int device_reads_per_pass = 256;
constexpr size_t control_read_bytes = 256;
// While the stop's resets are carried, connections without one are asked
// again this often: a system answers at most one such question a
// connection in 500 ms, so one asked just before is asked again later.
constexpr int carry_probe_interval_ms = 20;
// Once every application's end is gone, the device stays empty this long
// before the carry ends: nothing more is under way.
constexpr int carry_quiet_ms = 10;

enum poll_slot { stop_slot, carry_slot, device_slot, control_slot, poll_slots };

struct pump {
    tun_library& lib;
    pollfd fds[poll_slots];
    int device_fd = -1;
    int listen_fd = -1;
    uint8_t next_recv_slot = 0;  // wraps from 255 to 0
    uint64_t device_packets = 0;  // read so far
    uint8_t packet[tun_slot_data_bytes];
    uint16_t carried[portmap_entries];  // the mapped ports of one carry
};

void error_box(const char* format, int result, int err) {
    char text[64];
    std::snprintf(text, sizeof text, format, result, err);
    message_box(text, "Error");
}

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The listening side of the slot-index connection. A failed step is shown
// and ends the set-up: a socket that did not bind is not made to listen on
// whatever port the system would pick.
int open_control_listener(uint16_t port_net) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_box("WSA %i err %i", fd, errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = port_net;
    int r = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    if (r != 0) {
        error_box("Ires1 %i err %i", r, errno);
        close(fd);
        return -1;
    }
    r = listen(fd, 1);
    if (r != 0) {
        error_box("Ires2 %i err %i", r, errno);
        close(fd);
        return -1;
    }
    return fd;
}

void accept_engine(pump& p) {
    const int fd = accept4(p.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // A connection that went away before it was taken leaves the
        // listener waiting for the next one.
        if (transient(errno) || errno == ECONNABORTED) return;
        error_box("Ires3 %i err %i", fd, errno);
    } else {
        // Each index is one byte: none may wait for the one before it.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        p.lib.control_fd = fd;
    }
    close(p.listen_fd);
    p.listen_fd = -1;
    p.fds[control_slot].fd = fd;
    // What the device queued meanwhile is read now, with somewhere to go.
    p.fds[device_slot].fd = p.device_fd;
}

void pass_to_engine(pump& p, size_t n) {
    PacketSlot& slot = recvbuf[p.next_recv_slot];
    // The engine has not copied this slot out yet: the packet is lost, not
    // the one in the slot. The index stays for the next packet.
    if (tun_slot_length(slot) != 0) return;
    std::memcpy(slot.data, p.packet, n);
    tun_slot_fill(slot, uint16_t(n));
    const uint8_t index = p.next_recv_slot;
    const int fd = p.lib.control_fd;
    if (fd < 0 || send(fd, &index, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) tun_slot_free(slot);
    p.next_recv_slot = uint8_t(p.next_recv_slot + 1);
}

// Returns true when the device may hold more (the pass ended on its count).
bool read_device(pump& p) {
    const int fd = p.fds[device_slot].fd;
    for (int i = 0; i < device_reads_per_pass; i++) {
        const ssize_t n = read(fd, p.packet, sizeof p.packet);
        if (n < 0 && transient(errno)) return false;
        if (n <= 0) {
            // The device is gone (deleted under us): stop reading it.
            p.fds[device_slot].fd = -1;
            return false;
        }
        p.device_packets++;
        // The device reports a packet's whole length even when the buffer
        // took only its first 1500 bytes.
        if (size_t(n) > sizeof p.packet) continue;
        packet_action action;
        {
            std::lock_guard<std::mutex> g(p.lib.lock);
            action = handle_device_packet(p.lib.portmap, p.lib.fakepmap_tcp, p.lib.service_ip, p.packet, size_t(n),
                                          tun_now_s());
        }
        if (action == packet_action::to_engine) pass_to_engine(p, size_t(n));
        if (action == packet_action::to_device) (void)write(fd, p.packet, size_t(n));
    }
    return true;
}

void write_from_slot(pump& p, uint8_t index) {
    PacketSlot& slot = sendbuf[index];
    const uint16_t n = tun_slot_length(slot);
    const int fd = p.fds[device_slot].fd;
    if (n > 0 && n <= tun_slot_data_bytes && fd >= 0) (void)write(fd, slot.data, n);
    tun_slot_free(slot);
}

void read_control(pump& p) {
    uint8_t indexes[control_read_bytes];
    const ssize_t n = recv(p.fds[control_slot].fd, indexes, sizeof indexes, MSG_DONTWAIT);
    if (n < 0 && transient(errno)) return;
    if (n <= 0) {
        // The engine closed its end or the connection failed: no more
        // packets come from it; packets for it still fill the slots.
        p.fds[control_slot].fd = -1;
        return;
    }
    for (ssize_t i = 0; i < n; i++) write_from_slot(p, indexes[i]);
}

// Reads the device until it is empty or the time is up.
void drain_device(pump& p, int64_t until_ms) {
    while (p.fds[device_slot].fd >= 0 && read_device(p) && tun_now_ms() < until_ms) {
    }
}

// How many of the first n carried connections still have their
// application's end; with `probe`, each of them is asked once more.
size_t unreset(pump& p, size_t n, bool probe, int64_t until_ms) {
    size_t left = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t question[tcp_probe_bytes];
        {
            std::lock_guard<std::mutex> g(p.lib.lock);
            const PortMapEntry& e = p.lib.portmap.entries[p.carried[i] - portmap_first_port];
            if (!e.in_use || e.app_reset) continue;
            left++;
            if (!probe) continue;
            make_tcp_probe(e, question);
        }
        // Its answer (and the reset that answers that) find the device
        // empty, whatever its queue's length.
        const int fd = p.fds[device_slot].fd;
        if (fd < 0) return left;
        (void)write(fd, question, sizeof question);
        drain_device(p, until_ms);
    }
    return left;
}

// The engine has just reset its redirected connections. Each reset goes
// through the device as any packet; one lost there (a full queue drops
// what the system sends into it), or one that the application only
// answered (its sequence number was not exact), is sent again, exact, by
// the system in answer to the application's next segment, which a probe
// draws when the application has nothing to send. A connection is done
// when its application answers a probe with a reset: its end is gone.
// Returns the connections left with their application's end.
int carry_resets(pump& p, int timeout_ms) {
    const int64_t start = tun_now_ms(), deadline = start + timeout_ms;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(p.lib.lock);
        p.lib.portmap.closed = true;
        for (const PortMapEntry* e = p.lib.portmap.use_list.head; e; e = e->use_next)
            if (!e->fordel) p.carried[n++] = uint16_t(portmap_first_port + (e - p.lib.portmap.entries));
    }
    int64_t quiet_from = start, next_probe = start;
    while (p.fds[device_slot].fd >= 0) {
        const uint64_t read_before = p.device_packets;
        drain_device(p, deadline);
        int64_t now = tun_now_ms();
        const bool probe = now >= next_probe;
        const size_t left = unreset(p, n, probe, deadline);
        if (probe) next_probe = now + carry_probe_interval_ms;
        if (p.device_packets != read_before) quiet_from = now = tun_now_ms();
        if (left == 0 && (n == 0 || now - quiet_from >= carry_quiet_ms)) return 0;
        if (now >= deadline) return int(left);
        const int64_t wake = std::min(deadline, left ? next_probe : quiet_from + carry_quiet_ms);
        pollfd device{p.fds[device_slot].fd, POLLIN, 0};
        (void)poll(&device, 1, int(std::max<int64_t>(1, wake - now)));
    }
    // No device (gone, or not read before the engine came): nothing to carry.
    return 0;
}

}  // namespace

void pump_run(tun_library& lib) {
    pump p{lib, {}, -1, -1, 0, 0, {}, {}};
    uint16_t control_port;
    {
        std::lock_guard<std::mutex> g(lib.lock);
        control_port = lib.tun_control_port;
        p.device_fd = lib.device == device_state::open ? lib.device_fd : -1;
    }
    p.fds[stop_slot].fd = lib.stop_fd;
    p.fds[carry_slot].fd = lib.carry_fd;
    // The device waits for the engine's connection, unless there will be none.
    p.listen_fd = open_control_listener(control_port);
    p.fds[control_slot].fd = p.listen_fd;
    p.fds[device_slot].fd = p.listen_fd < 0 ? p.device_fd : -1;
    for (pollfd& f : p.fds) f.events = POLLIN;

    for (;;) {
        for (pollfd& f : p.fds) f.revents = 0;
        if (poll(p.fds, poll_slots, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.fds[stop_slot].revents) break;
        if (p.fds[carry_slot].revents) {
            eventfd_t asked;
            if (eventfd_read(lib.carry_fd, &asked) == 0) {
                int ms;
                {
                    std::lock_guard<std::mutex> g(lib.lock);
                    ms = lib.carry_ms;
                }
                const int left = carry_resets(p, ms);
                {
                    std::lock_guard<std::mutex> g(lib.lock);
                    lib.carry_left = left;
                }
                (void)eventfd_write(lib.carried_fd, 1);
            }
        }
        if (p.fds[device_slot].revents) read_device(p);
        if (p.fds[control_slot].revents) {
            if (p.listen_fd >= 0)
                accept_engine(p);
            else
                read_control(p);
        }
    }

    if (p.listen_fd >= 0) close(p.listen_fd);
    tun_device_close(lib);
}
