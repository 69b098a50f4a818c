#include "platform/dynlib.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/elf_image.h"
#include "platform/files.h"

namespace {

std::string& search_dir_ref() {
    static std::string dir;
    return dir;
}

std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    char* slash = std::strrchr(buf, '/');
    if (!slash) return ".";
    *slash = 0;
    return buf;
}

// The first read takes the ELF header and the program headers of any
// library a linker makes; headers that go on past this are no library's.
constexpr size_t header_first_read_bytes = 4096;
constexpr uint64_t header_read_max_bytes = 1u << 20;

// The class, byte order and machine of the module this code is in, from
// its own ELF header as it is mapped.
elf_machine own_machine() {
    static const elf_machine m = [] {
        elf_machine out;
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&own_machine), &info) || !info.dli_fbase) return out;
        const auto* ident = static_cast<const unsigned char*>(info.dli_fbase);
        out.elf_class = ident[EI_CLASS];
        out.data = ident[EI_DATA];
        // e_machine sits at the same place in both classes.
        std::memcpy(&out.machine, ident + offsetof(Elf64_Ehdr, e_machine), sizeof out.machine);
        return out;
    }();
    return m;
}

void refuse(std::string* refusal, const std::string& line) {
    if (refusal) *refusal = line;
}

// The first n bytes of the file (fewer when it is shorter).
bool read_head(int fd, uint64_t n, std::vector<uint8_t>* head) {
    head->resize(size_t(n));
    size_t got = 0;
    while (got < head->size()) {
        const ssize_t r = pread(fd, head->data() + got, head->size() - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += size_t(r);
    }
    head->resize(got);
    return true;
}

void* load_from(const std::string& dir, const char* windows_name, std::string* refusal) {
    std::string path = dir + "/" + dynlib_file_name(windows_name);
    if (!dynlib_file_loadable(path, refusal)) return nullptr;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        refuse(refusal, path + " did not load: " + (why ? why : "unknown error"));
    }
    return lib;
}

}  // namespace

bool dynlib_file_loadable(const std::string& path, std::string* refusal) {
    refuse(refusal, "");
    // stat follows links and never waits: dlopen would open a FIFO and wait
    // for a writer, or read a device without end. Nothing but a regular file
    // is opened, not even for its headers.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // A name that no file could have is a missing file too.
        if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG)
            refuse(refusal, path + " cannot be read: " + std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(refusal, path + " is not a regular file");
        return false;
    }
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) {
        refuse(refusal, path + " cannot be read: " + std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> head;
    uint64_t file_bytes = uint64_t(std::max<off_t>(st.st_size, 0)), needed = 0;
    bool read = read_head(fd, std::min<uint64_t>(file_bytes, header_first_read_bytes), &head);
    elf_image_status status = elf_image_check(head.data(), head.size(), file_bytes, own_machine(), &needed);
    if (read && status == elf_image_status::need_more && needed <= header_read_max_bytes) {
        read = read_head(fd, needed, &head);
        status = elf_image_check(head.data(), head.size(), file_bytes, own_machine(), &needed);
    }
    const int read_errno = errno;
    close(fd);
    if (!read) {
        refuse(refusal, path + " cannot be read: " + std::strerror(read_errno));
        return false;
    }
    switch (status) {
    case elf_image_status::library: return true;
    case elf_image_status::cut_short:
        refuse(refusal, path + " is cut short: " + std::to_string(file_bytes) + " bytes of the " +
                            std::to_string(needed) + " its headers name");
        return false;
    default: refuse(refusal, path + " is not a library of this machine"); return false;
    }
}

std::string dynlib_file_name(const char* windows_name) {
    std::string name(windows_name);
    const std::string ext = ".dll";
    if (name.size() > ext.size() && strcasecmp(name.c_str() + name.size() - ext.size(), ext.c_str()) == 0)
        return "lib" + name.substr(0, name.size() - ext.size()) + ".so";
    return name;
}

void dynlib_set_search_dir(const std::string& dir) { search_dir_ref() = dir; }

std::string dynlib_search_dir() {
    if (search_dir_ref().empty()) search_dir_ref() = exe_dir();
    return search_dir_ref();
}

void* dynlib_load(const char* windows_name, std::string* refusal) {
    return load_from(dynlib_search_dir(), windows_name, refusal);
}

std::string dynlib_module_dir(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !std::strchr(info.dli_fname, '/')) return exe_dir();
    std::string path = info.dli_fname;
    return path.substr(0, path.rfind('/'));
}

void* dynlib_load_beside(const void* address, const char* windows_name, std::string* refusal) {
    return load_from(dynlib_module_dir(address), windows_name, refusal);
}

void* dynlib_symbol(void* lib, const char* name) {
    if (!lib) return nullptr;
    return dlsym(lib, name);
}

void dynlib_close(void* lib) {
    if (lib) dlclose(lib);
}
