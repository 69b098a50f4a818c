// The interface's reader of the engine configuration file on arbitrary
// bytes. A file the interface takes for its own is written again from what
// was read: that text must read back to the same settings, which the
// writer then writes as the same text, and the file stays the interface's.
//
// Input: u8 flags (bit 0: the DVB card's socket line), then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/core/connection_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool dvb = data[0] & 1;
    ConnectionSettings s;
    if (!read_conf_text(s, std::string(reinterpret_cast<const char*>(data + 1), size - 1))) std::abort();
    std::string text;
    if (!s.settings_local || !conf_file_text(s, dvb, &text)) return 0;

    ConnectionSettings back;
    std::string again;
    if (!read_conf_text(back, text) || !back.settings_local || !conf_file_text(back, dvb, &again) || again != text)
        std::abort();
    return 0;
}
