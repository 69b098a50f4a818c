// The tuner reader's whole state: one instance per process, zero at load.
// Every member is trivially destructible, so nothing is torn down under a
// card thread that still runs while the process ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <type_traits>

#include "tools/tevii/tevii_api.h"
#include "tuner/log.h"
#include "tuner/tsdemux.h"

// The maker's functions, resolved by name in TEVII_FUNCTIONS order.
struct tevii_binding {
#define TEVII_POINTER(name) tevii_api::name* name;
    TEVII_FUNCTIONS(TEVII_POINTER)
#undef TEVII_POINTER
};

struct kestrix_state {
    bool ready;        // CheckForDVBEx once succeeded; never cleared
    int started;       // a device is open
    uint32_t device;   // first argument of every maker call
    void* tevii_module;
    tevii_binding tevii;
    int log_level;
    const char* log_path;  // null: no line can be written
    uint32_t log_lines_lost;  // since the last line written; under log_mutex
    // The splitter's lines, each kind kept to one a second (log.h), and the
    // lock that orders their counts between the card's thread and the callers'.
    kx_line_count stream_lines[kx_stream_line_kinds];
    std::mutex log_mutex;
    int default_modulation;  // 0-8
    int default_inversion;   // 0-2
    int default_pilot;       // 0-2
    int default_rolloff;     // 0-3
    ts_demux demux;
};

extern kestrix_state kx;
static_assert(std::is_trivially_destructible<kestrix_state>::value, "nothing is torn down at exit");
