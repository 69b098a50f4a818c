// The name-lookup pool: results come back through the wake descriptor to
// the caller that asked, the pool stops without waiting for a lookup under
// way, and a flood of lookups is refused past its bound.
#include <dirent.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/resolver.h"
#include "platform/net.h"
#include "tests/engine/support/child.h"
#include "tests/engine/support/engine_testing.h"

namespace {

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A joined thread leaves /proc/self/task a moment after join returns (the
// kernel wakes the joiner before it unlists the task), so the count is given
// a little time to settle.
int settled_thread_count(int expected) {
    int n = thread_count();
    for (int i = 0; i < 2000 && n != expected; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    return n;
}

std::atomic<bool> held{false};
std::atomic<int> started{0};
std::atomic<int> finished{0};
// Held at most 10 s: a stop that waits for it is slow, not stuck.
bool slow_lookup(const char* host, uint32_t* addr) {
    started++;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished++;
    return engine_testing::hosts_only(host, addr);
}

class EngineResolver : public ::testing::Test {
protected:
    void SetUp() override {
        threads_before = thread_count();
        held = false;
        started = 0;
        finished = 0;
    }
    void TearDown() override {
        held = false;
        resolver_stop();
        resolve_set_impl(nullptr);
        EXPECT_EQ(-1, resolver_wake_fd());
        EXPECT_EQ(threads_before, settled_thread_count(threads_before));
    }
    int threads_before = 0;
};

TEST_F(EngineResolver, ResultsWakeTheLoopThroughItsDescriptor) {
    resolve_set_impl(engine_testing::hosts_only);
    EXPECT_EQ(-1, resolver_wake_fd());
    ASSERT_TRUE(resolver_submit(7, "localhost"));
    ASSERT_TRUE(resolver_submit(8, "no-such-host.invalid"));
    std::map<uint64_t, name_result> got;
    while (got.size() < 2) {
        pollfd p{resolver_wake_fd(), POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000));
        for (const name_result& r : resolver_take()) got[r.serial] = r;
    }
    EXPECT_TRUE(got[7].ok);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), got[7].addr_net);
    EXPECT_FALSE(got[8].ok);
    pollfd p{resolver_wake_fd(), POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));  // taken: nothing wakes the loop any more
}

// Each caller takes only its own results, and the wake-up stays while the
// other's wait: a loop woken once takes both.
TEST_F(EngineResolver, EachCallerTakesItsOwnResultsAndTheWakeUpStaysForTheOther) {
    resolve_set_impl(engine_testing::hosts_only);
    ASSERT_TRUE(resolver_submit(1, "localhost"));
    pollfd p{resolver_wake_fd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    ASSERT_TRUE(resolver_submit(1, "no-such-host.invalid", lookup_for::server_change));
    std::vector<name_result> server;
    for (int i = 0; i < 10000 && server.empty(); i++) {
        server = resolver_take(lookup_for::server_change);
        if (server.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1u, server.size());
    EXPECT_FALSE(server[0].ok);
    EXPECT_EQ(1, poll(&p, 1, 0));
    const std::vector<name_result> opens = resolver_take(lookup_for::open_by_name);
    ASSERT_EQ(1u, opens.size());
    EXPECT_TRUE(opens[0].ok);
    EXPECT_EQ(0, poll(&p, 1, 0));
}

// A lookup that does not answer must not hold the stop: the pool stops at
// once, the worker ends when its lookup returns, and its result reaches
// nobody, not even a pool started meanwhile.
TEST_F(EngineResolver, StopDoesNotWaitForTheLookupUnderWay) {
    resolve_set_impl(slow_lookup);
    held = true;
    ASSERT_TRUE(resolver_submit(1, "localhost"));
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    resolver_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(0, finished);
    EXPECT_EQ(-1, resolver_wake_fd());
    resolve_set_impl(engine_testing::hosts_only);
    ASSERT_TRUE(resolver_submit(2, "localhost"));
    held = false;
    while (finished == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<name_result> got;
    while (got.empty()) {
        pollfd p{resolver_wake_fd(), POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000));
        got = resolver_take();
    }
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2u, got[0].serial);
}

// The pool stops at exit: a lookup under way does not hold the process.
TEST_F(EngineResolver, ExitDoesNotWaitForTheLookupUnderWay) {
    const auto t0 = std::chrono::steady_clock::now();
    const test_support::child_result r = test_support::run_child([] {
        resolve_set_impl([](const char*, uint32_t*) {
            started++;
            std::this_thread::sleep_for(std::chrono::seconds(10));
            return false;
        });
        if (!resolver_submit(1, "slow.example")) std::_Exit(2);
        while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
    });
    EXPECT_EQ(0, r.code);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the exit waited for the lookup";
}

TEST_F(EngineResolver, FloodOfLookupsIsRefusedPastItsBound) {
    resolve_set_impl(slow_lookup);
    held = true;
    int accepted = 0;
    for (uint64_t i = 0; i < 2000; i++) accepted += resolver_submit(i, "localhost");
    EXPECT_EQ(1024, accepted);
    held = false;
}

}  // namespace
