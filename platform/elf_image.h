// What the headers at the start of a file say of it as a shared library
// that a process could map. The loader maps each segment as far as the
// headers say it goes, and touching a page past the end of a file cut short
// is a SIGBUS inside dlopen; so the file must be as long as its headers
// name before it is handed over. Bytes in, a verdict out: no file, no
// loader.
#pragma once

#include <cstddef>
#include <cstdint>

// The ELF files one process can load: its class, byte order and machine.
struct elf_machine {
    uint8_t elf_class = 0;  // ELFCLASS32 or ELFCLASS64
    uint8_t data = 0;       // ELFDATA2LSB or ELFDATA2MSB
    uint16_t machine = 0;   // e_machine
};

enum class elf_image_status {
    library,      // a shared object of that machine, as long as its headers name
    need_more,    // the headers go on past the bytes given: *needed_bytes from the start
    not_library,  // not ELF, of another machine, no shared object, or headers that make no sense
    cut_short,    // the file ends before *needed_bytes, where its headers say it goes on
};

// bytes: the first len bytes of a file of file_bytes bytes. *needed_bytes
// is set for need_more and cut_short.
elf_image_status elf_image_check(const uint8_t* bytes, size_t len, uint64_t file_bytes, const elf_machine& want,
                                 uint64_t* needed_bytes);
