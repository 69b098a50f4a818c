// Name lookups (opens by name, the console's `set server`), done on worker
// threads so that a slow lookup never holds up the loop. Workers see only a
// copy of the name and the caller's serial; results wait here, apart for
// each kind of caller, until the loop, woken through the descriptor below,
// takes them. The pool stops when the process exits (or on resolver_stop)
// without waiting for a lookup under way: a name that never answers must
// not hold the stop for the resolver's whole time-out.
#pragma once

#include <cstdint>
#include <vector>

// Who asked for a lookup: each takes only its own results, under its own
// serials.
enum class lookup_for : uint8_t { open_by_name, server_change };
constexpr int lookup_for_kinds = 2;

struct name_result {
    uint64_t serial;
    bool ok;
    uint32_t addr_net;  // network order
};

// Queues a lookup; the first one starts the pool. False when too many
// lookups are under way already or no worker could be started.
bool resolver_submit(uint64_t serial, const char* name, lookup_for who = lookup_for::open_by_name);
// Readable while results of any kind wait; -1 while no pool runs.
int resolver_wake_fd();
// Every finished lookup of one kind, oldest first. The wake descriptor is
// emptied once no kind has results waiting: a loop that it woke takes every
// kind in the same pass.
std::vector<name_result> resolver_take(lookup_for who = lookup_for::open_by_name);
// Stops the workers and closes the descriptor at once. Idle workers are
// joined; one in a lookup is let go and ends, freeing what it holds, when
// its lookup returns. Results not taken, and those still to come, are
// dropped.
void resolver_stop();
