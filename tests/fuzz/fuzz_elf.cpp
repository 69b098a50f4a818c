// The check of a library file's ELF headers before it goes to the loader:
// whatever the bytes, the verdict agrees with the length it names.
//
// Input: u32 length of the whole file (little-endian), then its first
// bytes. The wanted class, byte order and machine are the ones the input
// names, so that every input reaches the program headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint64_t file_bytes = uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2]) << 16 |
                                uint64_t(data[3]) << 24;
    const uint8_t* bytes = data + 4;
    const size_t len = size - 4;
    elf_machine want;
    if (len > 19) {
        want.elf_class = bytes[4];
        want.data = bytes[5];
        std::memcpy(&want.machine, bytes + 18, sizeof want.machine);
    }
    uint64_t needed = 0;
    const size_t given = len < file_bytes ? len : size_t(file_bytes);
    switch (elf_image_check(bytes, len, file_bytes, want, &needed)) {
    case elf_image_status::library:
        if (needed > file_bytes) std::abort();
        break;
    case elf_image_status::need_more:
        if (needed <= given || needed > file_bytes) std::abort();
        break;
    case elf_image_status::cut_short:
        if (needed <= file_bytes) std::abort();
        break;
    case elf_image_status::not_library: break;
    }
    return 0;
}
