#include "platform/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr uint64_t no_end = std::numeric_limits<uint64_t>::max();

// offset + count * size, or no_end when that does not fit.
uint64_t extent(uint64_t offset, uint64_t count, uint64_t size) {
    if (size && count > (no_end - offset) / size) return no_end;
    return offset + count * size;
}

// The identification bytes matched the wanted class and byte order, so the
// fields read in this process's own order.
template <class Ehdr, class Phdr>
elf_image_status check_headers(const uint8_t* bytes, size_t len, uint64_t file_bytes, uint16_t machine,
                               uint64_t* needed) {
    *needed = sizeof(Ehdr);
    if (file_bytes < sizeof(Ehdr)) return elf_image_status::cut_short;
    if (len < sizeof(Ehdr)) return elf_image_status::need_more;
    Ehdr eh;
    std::memcpy(&eh, bytes, sizeof eh);
    if (eh.e_machine != machine || eh.e_type != ET_DYN || eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0)
        return elf_image_status::not_library;
    *needed = extent(eh.e_phoff, eh.e_phnum, sizeof(Phdr));
    if (*needed == no_end) return elf_image_status::not_library;
    if (*needed > file_bytes) return elf_image_status::cut_short;
    if (*needed > len) return elf_image_status::need_more;
    uint64_t end = *needed;
    for (uint16_t i = 0; i < eh.e_phnum; i++) {
        Phdr ph;
        std::memcpy(&ph, bytes + eh.e_phoff + uint64_t(i) * sizeof(Phdr), sizeof ph);
        end = std::max(end, extent(ph.p_offset, 1, ph.p_filesz));
    }
    // The loader reads no section header; a table the file no longer holds
    // shows it cut behind what is mapped (its symbols, its debug data).
    if (eh.e_shnum) end = std::max(end, extent(eh.e_shoff, eh.e_shnum, eh.e_shentsize));
    *needed = end;
    if (end == no_end) return elf_image_status::not_library;
    return end > file_bytes ? elf_image_status::cut_short : elf_image_status::library;
}

}  // namespace

elf_image_status elf_image_check(const uint8_t* bytes, size_t len, uint64_t file_bytes, const elf_machine& want,
                                 uint64_t* needed_bytes) {
    len = size_t(std::min<uint64_t>(len, file_bytes));
    // A file shorter than the identification bytes is asked for whole.
    *needed_bytes = std::min<uint64_t>(EI_NIDENT, file_bytes);
    if (len < SELFMAG) return len < file_bytes ? elf_image_status::need_more : elf_image_status::not_library;
    if (std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return elf_image_status::not_library;
    if (len < EI_NIDENT && len < file_bytes) return elf_image_status::need_more;
    *needed_bytes = EI_NIDENT;
    if (len < EI_NIDENT) return elf_image_status::cut_short;
    if (bytes[EI_CLASS] != want.elf_class || bytes[EI_DATA] != want.data || bytes[EI_VERSION] != EV_CURRENT)
        return elf_image_status::not_library;
    if (want.elf_class == ELFCLASS64)
        return check_headers<Elf64_Ehdr, Elf64_Phdr>(bytes, len, file_bytes, want.machine, needed_bytes);
    if (want.elf_class == ELFCLASS32)
        return check_headers<Elf32_Ehdr, Elf32_Phdr>(bytes, len, file_bytes, want.machine, needed_bytes);
    return elf_image_status::not_library;
}
