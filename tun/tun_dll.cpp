// The exports of libtun.so (the version script beside this file keeps every
// other symbol local).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/tundev.h"
#include "tun/packet.h"
#include "tun/pump.h"
#include "tun/state.h"
#include "tun/tun_api.h"

tun_library tun_lib;

PacketSlot recvbuf[tun_slot_count];
PacketSlot sendbuf[tun_slot_count];

// Copies everything it must undo under the lock and marks the device closed before leaving it,
// then makes the system calls outside the lock. Only addresses the library itself added are
// removed, and the link is brought down only if this library raised it.
void tun_device_close(tun_library& lib) {
    int fd, ifindex;
    bool link_raised;
    std::array<device_address, 2> added;
    size_t added_count;
    {
        std::lock_guard<std::mutex> g(lib.lock);
        // Only an open device has anything to undo; a second or concurrent call finds it closed
        // and returns.
        if (lib.device != device_state::open) return;
        fd = lib.device_fd;
        ifindex = lib.ifindex;
        link_raised = lib.link_raised;
        added = lib.addresses_added;
        added_count = lib.addresses_added_count;
        lib.device_fd = -1;
        lib.device = device_state::closed;
        lib.link_raised = false;
        lib.addresses_added_count = 0;
    }
    // Failures are ignored, so one address that cannot be removed does not stop the rest of the
    // teardown.
    for (size_t i = 0; i < added_count; i++) (void)tundev_remove_address(ifindex, added[i].local, added[i].peer);
    if (link_raised) (void)tundev_link_down(ifindex);
    close(fd);
}

// The monotonic clock is used so that changes to the wall clock do not move these stamps.
int64_t tun_now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

int64_t tun_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: tv_sec 5 and tv_nsec 250000000 give 5000 + 250 = 5250.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Room in the caller's buffer for the device name; snprintf cuts a longer name to 255 characters
// plus the terminating zero.
constexpr size_t tapname_out_bytes = 256;

// The interface index of the open device, or 0.
int open_ifindex() {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    // 0 doubles as "no open device", so the setters below use it as their test.
    return tun_lib.device == device_state::open ? tun_lib.ifindex : 0;
}

// SetTunPtP and SetTunDHCP: the device's address, remembered when the
// device did not have it (the kernel tells an address by its own and its
// peer's address).
bool apply_address(int ifindex, uint32_t local_ip, uint32_t peer_ip) {
    // The device call runs outside the lock. An added address is recorded only while the array has
    // room, and only recorded addresses are removed by tun_device_close.
    bool added = false;
    if (!tundev_set_ptp_address(ifindex, local_ip, peer_ip, &added)) return false;
    std::lock_guard<std::mutex> g(tun_lib.lock);
    const size_t n = tun_lib.addresses_added_count;
    if (added && n < tun_lib.addresses_added.size()) {
        tun_lib.addresses_added[n] = device_address{local_ip, peer_ip};
        tun_lib.addresses_added_count = n + 1;
    }
    return true;
}

// The thread's signals exist before any thread that waits for them.
bool make_thread_fds() {
    // Each eventfd is created at most once. One that failed stays negative and is tried again on
    // the next call. Non-blocking, so draining an empty one returns at once.
    for (int* fd : {&tun_lib.stop_fd, &tun_lib.carry_fd, &tun_lib.carried_fd})
        if (*fd < 0) *fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return tun_lib.stop_fd >= 0 && tun_lib.carry_fd >= 0 && tun_lib.carried_fd >= 0;
}

// The packet thread keeps to the carry's time itself; this covers its
// answer on top of that.
constexpr int carry_answer_margin_ms = 200;

// The remaining time is worked out again on each pass, so a restart after EINTR does not stretch
// the whole wait. Example: ms 300, interrupted after 100, polls again for about 200. Returns false
// on timeout or on any other error.
bool wait_readable(int fd, int ms) {
    const int64_t end = tun_now_ms() + ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = int(std::max<int64_t>(0, end - tun_now_ms()));
        const int r = poll(&p, 1, left);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

void* thread_main(void*) {
    tap_reader();
    return nullptr;
}

}  // namespace

extern "C" {

// Opens the device only on the first call, or after a call that found no name. A failed open stays
// failed and is not retried. Returns the descriptor as the handle, tun_handle_invalid after a
// failed open, or tun_handle_none when no name is known.
intptr_t InitTun(char* out) {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    if (tun_lib.device == device_state::not_opened) {
        // A name set by SetTapGuid is used as is; discovery runs only when none was set.
        if (!tun_lib.tapname[0] && !tundev_discover(tun_lib.tapname, sizeof tun_lib.tapname)) return tun_handle_none;
        std::snprintf(out, tapname_out_bytes, "%s", tun_lib.tapname);
        int ifindex = 0;
        const int fd = tundev_open(tun_lib.tapname, &ifindex);
        if (fd >= 0) {
            tun_lib.device = device_state::open;
            tun_lib.device_fd = fd;
            tun_lib.ifindex = ifindex;
        } else {
            tun_lib.device = device_state::failed;
        }
    }
    // Runs on every call, whether or not the device opened.
    init_portmap_table(tun_lib.portmap);
    return tun_lib.device == device_state::open ? intptr_t(tun_lib.device_fd) : tun_handle_invalid;
}

int SetTunMediaStatus() {
    const int ifindex = open_ifindex();
    bool was_up = false;
    if (!ifindex || !tundev_link_up(ifindex, &was_up)) return 0;
    std::lock_guard<std::mutex> g(tun_lib.lock);
    // Only a link this call brought up is marked, so tun_device_close never lowers a link that was
    // already up.
    if (!was_up) tun_lib.link_raised = true;
    return 1;
}

int SetTunPtP(uint32_t local_ip, uint32_t remote_ip) {
    {
        std::lock_guard<std::mutex> g(tun_lib.lock);
        // The peer address is kept even when no device is open.
        tun_lib.fakepmap_tcp.src_ip = remote_ip;
    }
    const int ifindex = open_ifindex();
    return ifindex && apply_address(ifindex, local_ip, remote_ip) ? 1 : 0;
}

int SetTunDHCP(uint32_t ip, uint32_t dhcp_server_ip, uint32_t lease_s) {
    const int ifindex = open_ifindex();
    if (!ifindex) return 0;
    {
        std::lock_guard<std::mutex> g(tun_lib.lock);
        tun_lib.dhcp_server_ip = dhcp_server_ip;
        tun_lib.dhcp_lease_s = lease_s;
    }
    // A lease hands out the address with a 255.255.255.255 mask and the
    // server as the one neighbour: on a point-to-point device, its peer.
    return apply_address(ifindex, ip, dhcp_server_ip) ? 1 : 0;
}

int SetTunDNS(uint32_t dns_ip) {
    if (!open_ifindex()) return 0;
    std::lock_guard<std::mutex> g(tun_lib.lock);
    tun_lib.dns_ip = dns_ip;
    return 1;
}

void SetTunRedirIP(uint32_t ip) {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    tun_lib.fakepmap_tcp.dst_ip = ip;
}

void SetTapGuid(const char* guid) {
    if (!guid) return;
    std::lock_guard<std::mutex> g(tun_lib.lock);
    std::snprintf(tun_lib.tapname, sizeof tun_lib.tapname, "%s", guid);
}

void SetTunTcpListenPort(int port_net) {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    // Kept as given, cut to 16 bits.
    tun_lib.fakepmap_tcp.dst_port = uint16_t(port_net);
}

void SetTunControlPort(int port_net) {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    tun_lib.tun_control_port = uint16_t(port_net);
}

uint32_t GetTcpRedirDstIP(int port_host) {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    return portmap_dst_ip(tun_lib.portmap, port_host);
}

uint32_t GetTcpRedirDstPort(int port_host) {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    return portmap_dst_port(tun_lib.portmap, port_host);
}

void SetTcpRedirPortFordel(int port_host) {
    std::lock_guard<std::mutex> g(tun_lib.lock);
    // The release is stamped with the current monotonic second.
    portmap_release(tun_lib.portmap, port_host, tun_now_s());
}

// The result is cached, a failure (-1) included, so later calls neither start a second thread nor
// retry. No lock is taken here.
uintptr_t StartTunThread() {
    if (tun_lib.hthread) return tun_lib.hthread;
    // Set before the thread is created, so the thread sees it from its start.
    tun_lib.service_ip = built_in_service_ip();
    // A thread that could not be told to stop is not started at all.
    if (!make_thread_fds() || pthread_create(&tun_lib.thread, nullptr, thread_main, nullptr) != 0) {
        tun_lib.hthread = uintptr_t(-1);
        return tun_lib.hthread;
    }
    tun_lib.thread_joinable = true;
    tun_lib.hthread = uintptr_t(tun_lib.thread);
    return tun_lib.hthread;
}

// Returns 0 when there is no thread, or when called on the packet thread itself, which would
// otherwise wait for its own answer. Returns -1 when no answer comes in time, and otherwise the
// carry_left the thread left.
int CarryTcpRedirResets(int timeout_ms) {
    if (!tun_lib.thread_joinable || pthread_equal(tun_lib.thread, pthread_self())) return 0;
    // A negative timeout becomes 0, which still waits the 200 ms margin. Example: 1000 ms waits up
    // to 1200 ms.
    timeout_ms = std::max(timeout_ms, 0);
    // An answer that came after its asker had given up.
    eventfd_t stale;
    (void)eventfd_read(tun_lib.carried_fd, &stale);
    {
        std::lock_guard<std::mutex> g(tun_lib.lock);
        // Set before carry_fd is signalled, so the thread reads this request's values.
        tun_lib.carry_ms = timeout_ms;
        tun_lib.carry_left = 0;
    }
    if (eventfd_write(tun_lib.carry_fd, 1) != 0) return 0;
    if (!wait_readable(tun_lib.carried_fd, timeout_ms + carry_answer_margin_ms)) return -1;
    (void)eventfd_read(tun_lib.carried_fd, &stale);
    std::lock_guard<std::mutex> g(tun_lib.lock);
    return tun_lib.carry_left;
}

void end_work() {
    // stop_fd is made even if the thread never started, so that the stop signal can still be
    // written.
    if (!make_thread_fds()) return;
    if (eventfd_write(tun_lib.stop_fd, 1) != 0) return;
    // Joins only a thread that was started, and never the calling thread itself.
    if (tun_lib.thread_joinable && !pthread_equal(tun_lib.thread, pthread_self())) {
        pthread_join(tun_lib.thread, nullptr);
        tun_lib.thread_joinable = false;
    }
}

// Runs the packet loop on the calling thread; thread_main calls it.
void tap_reader() { pump_run(tun_lib); }

}  // extern "C"
