#include "engine/resolver.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/net.h"

namespace {

constexpr size_t workers_max = 4;
// Lookups queued or under way; more than this is a server asking for names
// faster than any resolver answers.
constexpr size_t lookups_max = 1024;

struct lookup_job {
    uint64_t serial;
    lookup_for who;
    std::string name;
};

// What the workers share with the loop. A worker whose lookup is under way
// when the pool stops is let go, not waited for (a lookup may take many
// seconds to fail): it holds its own reference and frees the last of it
// when its lookup returns.
struct pool_shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::deque<lookup_job> jobs;
    std::vector<name_result> done[lookup_for_kinds];
    bool busy[workers_max] = {};
    size_t idle = 0;
    int wake_w = -1;  // written only under mu and only before stopping
};

struct resolver_pool {
    int wake_r = -1;
    std::shared_ptr<pool_shared> shared;
    std::thread workers[workers_max];
    size_t worker_count = 0;
};

resolver_pool* pool = nullptr;

void worker(std::shared_ptr<pool_shared> p, size_t slot) {
    std::unique_lock<std::mutex> lock(p->mu);
    for (;;) {
        p->cv.wait(lock, [&p] { return p->stopping || !p->jobs.empty(); });
        if (p->stopping) return;
        lookup_job job = std::move(p->jobs.front());
        p->jobs.pop_front();
        p->idle--;
        p->busy[slot] = true;
        lock.unlock();
        uint32_t addr = 0;
        const bool ok = resolve_ipv4(job.name.c_str(), &addr);
        lock.lock();
        // Stopped meanwhile: nobody takes the result, and the wake
        // descriptor is closed (its number may belong to another file now).
        if (p->stopping) return;
        p->busy[slot] = false;
        p->done[int(job.who)].push_back(name_result{job.serial, ok, addr});
        p->idle++;
        // A full pipe already holds a wake-up.
        const char one = 1;
        const ssize_t w = write(p->wake_w, &one, 1);
        (void)w;
    }
}

// A forked child has none of its parent's workers; their record, locks and
// all, belong to the parent and are left alone (only the child's copies of
// the descriptors are closed). The child starts a pool of its own. The fork
// marks it, rather than every call asking for the process id: the loop
// looks for the wake descriptor on every pass.
bool pool_inherited = false;

void note_fork_in_child() { pool_inherited = pool != nullptr; }

resolver_pool* pool_here() {
    if (pool && pool_inherited) {
        close(pool->wake_r);
        close(pool->shared->wake_w);
        pool = nullptr;
        pool_inherited = false;
    }
    return pool;
}

resolver_pool* pool_start() {
    static bool at_exit = false;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    pool = new resolver_pool();
    pool->wake_r = fds[0];
    pool->shared = std::make_shared<pool_shared>();
    pool->shared->wake_w = fds[1];
    if (!at_exit) {
        at_exit = true;
        std::atexit(resolver_stop);
        pthread_atfork(nullptr, nullptr, note_fork_in_child);
    }
    return pool;
}

}  // namespace

bool resolver_submit(uint64_t serial, const char* name, lookup_for who) {
    resolver_pool* p = pool_here();
    if (!p) p = pool_start();
    if (!p) return false;
    pool_shared& s = *p->shared;
    std::lock_guard<std::mutex> lock(s.mu);
    const size_t busy = p->worker_count - s.idle;
    if (s.jobs.size() + busy >= lookups_max) return false;
    if (s.idle <= s.jobs.size() && p->worker_count < workers_max) {
        try {
            p->workers[p->worker_count] = std::thread(worker, p->shared, p->worker_count);
            p->worker_count++;
            s.idle++;
        } catch (const std::system_error&) {
            if (p->worker_count == 0) return false;
        }
    }
    s.jobs.push_back(lookup_job{serial, who, name});
    s.cv.notify_one();
    return true;
}

int resolver_wake_fd() {
    const resolver_pool* p = pool_here();
    return p ? p->wake_r : -1;
}

std::vector<name_result> resolver_take(lookup_for who) {
    std::vector<name_result> out;
    resolver_pool* p = pool_here();
    if (!p) return out;
    // Workers write their wake-up under the lock too: a byte left behind
    // always stands for a result not yet taken, of one kind or another.
    std::lock_guard<std::mutex> lock(p->shared->mu);
    out.swap(p->shared->done[int(who)]);
    for (const std::vector<name_result>& waiting : p->shared->done)
        if (!waiting.empty()) return out;
    char drain[256];
    while (read(p->wake_r, drain, sizeof drain) > 0) {
    }
    return out;
}

void resolver_stop() {
    resolver_pool* p = pool_here();
    if (!p) return;
    bool busy[workers_max];
    {
        std::lock_guard<std::mutex> lock(p->shared->mu);
        p->shared->stopping = true;
        for (size_t i = 0; i < workers_max; i++) busy[i] = p->shared->busy[i];
        // No worker writes once stopping is set.
        close(p->shared->wake_w);
        p->shared->wake_w = -1;
    }
    p->shared->cv.notify_all();
    // A worker that was idle takes no job once stopping is set, so it ends
    // at once; one in a lookup ends on its own when the lookup returns.
    for (size_t i = 0; i < p->worker_count; i++) {
        if (busy[i])
            p->workers[i].detach();
        else
            p->workers[i].join();
    }
    close(p->wake_r);
    delete p;
    pool = nullptr;
}
