#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/append.h"
#include "platform/dynlib.h"
#include "platform/elf_image.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/sleep.h"
#include "platform/tick.h"
#include "tests/engine/support/child.h"
#include "tests/engine/support/spoilt_library.h"

namespace {

uint32_t fake_now = 0;
uint32_t fake_tick() { return fake_now; }

TEST(Tick, SourceCanBeInjectedAndRestored) {
    fake_now = 0xFFFFFFF0u;
    tick_set_source(fake_tick);
    EXPECT_EQ(tick_count(), 0xFFFFFFF0u);
    fake_now += 0x20;  // the 32-bit tick wraps like the Windows one
    EXPECT_EQ(tick_count(), 0x10u);
    tick_set_source(nullptr);
    uint32_t a = tick_count();
    uint32_t b = tick_count();
    EXPECT_LT(uint32_t(b - a), 1000u) << "the real clock is back and moves forward";
}

std::vector<uint32_t> slept;
void record_sleep(uint32_t ms) { slept.push_back(ms); }

TEST(Sleep, ImplementationCanBeInjectedAndRestored) {
    slept.clear();
    sleep_set_impl(record_sleep);
    sleep_ms(1000);
    sleep_ms(100);
    EXPECT_EQ(slept, (std::vector<uint32_t>{1000, 100}));
    sleep_set_impl(nullptr);
    sleep_ms(0);
    EXPECT_EQ(slept.size(), 2u);
}

TEST(Dynlib, WindowsNamesMapToSharedObjects) {
    const struct {
        const char* windows;
        const char* linux_name;
    } cases[] = {
        {QUORIN_UI_DLL, "libquorin_ui.so"}, {TUN_DLL, "libtun.so"},         {DVB_DLL, "libdvb.so"},
        {KESTRIX_DLL, "libKestrix.so"},     {TEVII_DLL, "libTeVii.so"},     {"Other.DLL", "libOther.so"},
        {"plain.so", "plain.so"},           {".dll", ".dll"},
    };
    for (const auto& c : cases) EXPECT_EQ(dynlib_file_name(c.windows), c.linux_name) << c.windows;
}

TEST(Dynlib, MissingLibraryIsNull) {
    std::string saved = dynlib_search_dir();
    EXPECT_FALSE(saved.empty());
    dynlib_set_search_dir("/nonexistent-quorin-dir");
    EXPECT_EQ(dynlib_load(TUN_DLL), nullptr);
    dynlib_set_search_dir(saved);
    EXPECT_EQ(dynlib_load("no_such_library_here.dll"), nullptr);
    EXPECT_EQ(dynlib_symbol(nullptr, "InitTun"), nullptr);
    dynlib_close(nullptr);
}

// dlopen of a FIFO waits for a writer, for good: a FIFO under any of the
// libraries' names (or a link to one, or a device) is no library. Each load
// runs off the test's thread; one still held after 5 s is let go by
// opening the FIFO's other end.
TEST(Dynlib, OnlyARegularFileIsLoaded) {
    char dir_template[] = "/tmp/quorin-dynlib-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string saved = dynlib_search_dir();
    dynlib_set_search_dir(dir);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* name : {QUORIN_UI_DLL, TUN_DLL, DVB_DLL, KESTRIX_DLL, TEVII_DLL}) {
        const std::string path = dir + "/" + dynlib_file_name(name);
        for (const char* kind : {"FIFO", "link to a FIFO", "device", "directory"}) {
            SCOPED_TRACE(std::string(name) + ": " + kind);
            const std::string k = kind;
            const int made = k == "FIFO"             ? mkfifo(path.c_str(), 0600)
                             : k == "link to a FIFO" ? symlink(fifo.c_str(), path.c_str())
                             : k == "device"         ? symlink("/dev/zero", path.c_str())
                                                     : mkdir(path.c_str(), 0700);
            ASSERT_EQ(made, 0);
            EXPECT_FALSE(dynlib_file_loadable(path));
            auto loaded = std::async(std::launch::async, [name] { return dynlib_load(name); });
            if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "dynlib_load still waits after 5 s";
                const int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) close(w);
            }
            EXPECT_EQ(loaded.get(), nullptr);
            k == "directory" ? rmdir(path.c_str()) : unlink(path.c_str());
        }
    }
    dynlib_set_search_dir(saved);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

// The C library this process runs with: a whole shared library of this
// machine.
std::string libc_path() {
    Dl_info info{};
    return dladdr(dlsym(RTLD_DEFAULT, "printf"), &info) ? info.dli_fname : "";
}

// dlopen of a library cut short died of SIGBUS. Under any library's name,
// a file cut short or a text file is a missing library, with a line that
// names it and says why; a missing file says nothing.
TEST(Dynlib, WhatIsNoLibraryIsMissingWithALine) {
    test_support::temp_dir dir;
    const std::string saved = dynlib_search_dir();
    dynlib_set_search_dir(dir.path);
    std::string refusal = "before";
    EXPECT_EQ(dynlib_load(TUN_DLL, &refusal), nullptr);
    EXPECT_EQ(refusal, "");
    for (const char* name : {QUORIN_UI_DLL, TUN_DLL, DVB_DLL, KESTRIX_DLL, TEVII_DLL}) {
        const std::string path = dir.file(dynlib_file_name(name));
        for (const auto& spoilt : test_support::spoilt_libraries) {
            SCOPED_TRACE(std::string(name) + ", " + spoilt.how);
            ASSERT_TRUE(test_support::spoil_library(libc_path(), path, spoilt)) << libc_path();
            EXPECT_FALSE(dynlib_file_loadable(path, &refusal));
            EXPECT_EQ(refusal.rfind(path + spoilt.says, 0), 0u) << refusal;
            EXPECT_EQ(dynlib_load(name, &refusal), nullptr);
            EXPECT_EQ(refusal.rfind(path + spoilt.says, 0), 0u) << refusal;
        }
    }
    dynlib_set_search_dir(saved);
    EXPECT_TRUE(dynlib_file_loadable(libc_path(), &refusal)) << refusal;
}

// Headers that make a file no library of this machine, or a library longer
// than the file.
TEST(Dynlib, ElfHeadersNameTheLengthOfTheLibrary) {
    const uint16_t one = 1;
    const elf_machine want{ELFCLASS64, uint8_t(*reinterpret_cast<const uint8_t*>(&one) ? ELFDATA2LSB : ELFDATA2MSB),
                           0x1234};
    struct image {
        Elf64_Ehdr eh;
        Elf64_Phdr ph[2];
    };
    image whole{};
    std::memcpy(whole.eh.e_ident, ELFMAG, SELFMAG);
    whole.eh.e_ident[EI_CLASS] = want.elf_class;
    whole.eh.e_ident[EI_DATA] = want.data;
    whole.eh.e_ident[EI_VERSION] = EV_CURRENT;
    whole.eh.e_type = ET_DYN;
    whole.eh.e_machine = want.machine;
    whole.eh.e_phoff = sizeof(Elf64_Ehdr);
    whole.eh.e_phentsize = sizeof(Elf64_Phdr);
    whole.eh.e_phnum = 2;
    whole.eh.e_shoff = 9000;
    whole.eh.e_shentsize = sizeof(Elf64_Shdr);
    whole.eh.e_shnum = 10;  // ends at 9640
    whole.ph[0] = Elf64_Phdr{PT_LOAD, PF_R, 0, 0, 0, 8000, 8000, 4096};
    whole.ph[1] = Elf64_Phdr{PT_LOAD, PF_R | PF_W, 8000, 0, 0, 500, 900, 4096};
    const struct {
        const char* what;
        std::function<void(image&)> change;
        uint64_t file_bytes;
        size_t given;  // of the headers' bytes
        elf_image_status status;
        uint64_t needed;
    } cases[] = {
        {"whole", [](image&) {}, 9640, sizeof(image), elf_image_status::library, 9640},
        {"section table cut", [](image&) {}, 9639, sizeof(image), elf_image_status::cut_short, 9640},
        {"segment cut", [](image& i) { i.eh.e_shnum = 0; }, 8499, sizeof(image), elf_image_status::cut_short, 8500},
        {"program headers not all given", [](image&) {}, 9640, 100, elf_image_status::need_more, sizeof(image)},
        {"program headers cut", [](image&) {}, 100, 100, elf_image_status::cut_short, sizeof(image)},
        {"header cut", [](image&) {}, 40, 40, elf_image_status::cut_short, sizeof(Elf64_Ehdr)},
        {"shorter than the identification", [](image&) {}, 6, 2, elf_image_status::need_more, 6},
        {"other machine", [](image& i) { i.eh.e_machine = 3; }, 9640, sizeof(image), elf_image_status::not_library, 0},
        {"other class", [](image& i) { i.eh.e_ident[EI_CLASS] = ELFCLASS32; }, 9640, sizeof(image),
         elf_image_status::not_library, 0},
        {"executable", [](image& i) { i.eh.e_type = ET_EXEC; }, 9640, sizeof(image), elf_image_status::not_library, 0},
        {"segment past any file", [](image& i) { i.ph[1].p_offset = ~0ull - 10; }, 9640, sizeof(image),
         elf_image_status::not_library, 0},
        {"no magic", [](image& i) { i.eh.e_ident[1] = 'e'; }, 9640, sizeof(image), elf_image_status::not_library, 0},
        {"empty", [](image&) {}, 0, 0, elf_image_status::not_library, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image i = whole;
        c.change(i);
        uint64_t needed = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&i);
        EXPECT_EQ(elf_image_check(bytes, c.given, c.file_bytes, want, &needed), c.status);
        if (c.needed) {
            EXPECT_EQ(needed, c.needed);
        }
    }
}

TEST(Net, ResolvesLoopback) {
    uint32_t addr = 0;
    ASSERT_TRUE(resolve_ipv4("127.0.0.1", &addr));
    EXPECT_EQ(ntohl(addr), 0x7F000001u);
    addr = 0;
    ASSERT_TRUE(resolve_ipv4("localhost", &addr));
    EXPECT_EQ(ntohl(addr) >> 24, 127u);
}

// gethostbyname("") answers with the machine's own name's address; loopback
// when that name has none.
TEST(Net, EmptyNameIsTheLocalHost) {
    char name[256] = {0};
    ASSERT_EQ(0, gethostname(name, sizeof name - 1));
    uint32_t own = htonl(INADDR_LOOPBACK);
    resolve_ipv4(name, &own);
    uint32_t addr = 0;
    ASSERT_TRUE(resolve_ipv4("", &addr));
    EXPECT_EQ(addr, own);
    resolve_set_impl([](const char*, uint32_t*) { return false; });
    addr = 0;
    EXPECT_TRUE(resolve_ipv4("", &addr));
    EXPECT_EQ(ntohl(addr), 0x7F000001u);
    resolve_set_impl(nullptr);
}

TEST(Net, ParsesDottedQuads) {
    EXPECT_EQ(ntohl(parse_ipv4("10.1.2.3")), 0x0A010203u);
    EXPECT_EQ(parse_ipv4("not an address"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_ipv4("300.1.1.1"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_ipv4(""), 0xFFFFFFFFu);
}

constexpr uid_t other_user = 65534;

// Root making files in a folder of another user (as under sudo): what it
// makes anew there is that user's, in the mode it always had, so that the
// user's next run without root can write it again. What was there, and what
// a link placed there leads to, keeps its owner.
TEST(Files, WhatRootMakesInAUsersFolderIsTheUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files for another user";
    const mode_t mask = umask(022);
    test_support::temp_dir users, roots;
    ASSERT_EQ(chown(users.path.c_str(), other_user, other_user), 0);
    const struct {
        const char* name;
        std::function<bool(const std::string&)> make;
        mode_t mode;
    } roads[] = {
        {"a line appended", [](const std::string& p) { return append_at_once(p.c_str(), "line\n", 5); }, 0644},
        {"a log opened for the run",
         [](const std::string& p) {
             const int fd = open_or_create(p, O_RDWR | O_APPEND, 0666);
             return fd >= 0 && close(fd) == 0;
         },
         0644},
        {"a file written whole", [](const std::string& p) { return replace_file(p, "text\n"); }, 0600},
    };
    const struct {
        const char* name;
        const test_support::temp_dir& folder;
        const char* before;  // at the name: nothing, root's "file", or a "link" to one
        uid_t owner;
    } places[] = {{"new in the user's folder", users, "", other_user},
                  {"new in root's own folder", roots, "", 0},
                  {"root's file there before", users, "file", 0},
                  {"a link there to root's file", users, "link", 0}};
    int n = 0;
    for (const auto& r : roads)
        for (const auto& at : places) {
            SCOPED_TRACE(std::string(r.name) + ", " + at.name);
            const std::string leaf = "made" + std::to_string(n++), name = at.folder.file(leaf),
                              root_file = roots.file(leaf);
            if (std::string(at.before) == "file") at.folder.write(leaf, "earlier\n");
            if (std::string(at.before) == "link") {
                std::ofstream(root_file) << "earlier\n";
                ASSERT_EQ(symlink(root_file.c_str(), name.c_str()), 0);
            }
            ASSERT_TRUE(r.make(name));
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, at.owner);
            EXPECT_EQ(st.st_gid, at.owner);
            if (!*at.before) {
                EXPECT_EQ(st.st_mode & 07777, r.mode);
            }
        }
    umask(mask);
}

// A file is given its folder's owner by name only when it is the process's
// own and has no other name: never a file that a link there leads to, nor
// one that has a second name elsewhere, nor one of another user.
TEST(Files, OnlyAFileOfItsOwnWithOneNameIsGivenTheFoldersOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files for another user";
    test_support::temp_dir users, roots;
    ASSERT_EQ(chown(users.path.c_str(), other_user, other_user), 0);
    const std::string file = users.file("file"), elsewhere = roots.file("elsewhere");
    const struct {
        const char* name;
        std::function<int()> place;
        uid_t owner;
    } cases[] = {
        {"root's own", [] { return 0; }, other_user},
        {"a link to root's file",
         [&] { return std::rename(file.c_str(), elsewhere.c_str()) | symlink(elsewhere.c_str(), file.c_str()); }, 0},
        {"a second name elsewhere", [&] { return link(file.c_str(), elsewhere.c_str()); }, 0},
        {"another user's", [&] { return chown(file.c_str(), 1, 1); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(file.c_str());
        std::remove(elsewhere.c_str());
        users.write("file", "text\n");
        ASSERT_EQ(c.place(), 0);
        give_folder_owner(file);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.owner);
    }
}

// One attempt, one answer: a connection the peer cut with a reset before
// it was asked about is a failure, and asking starts no new attempt.
TEST(Net, ConnectBegunIsAskedOnce) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sa), len));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len));
    const uint16_t port = ntohs(sa.sin_port);
    auto answer = [](int fd) {
        pollfd p{fd, POLLOUT, 0};
        EXPECT_EQ(1, poll(&p, 1, 5000));
        const int result = tcp_connect_result(fd);
        close(fd);
        return result;
    };
    auto accepted = [listener] {
        pollfd p{listener, POLLIN, 0};
        return poll(&p, 1, 5000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    };

    EXPECT_EQ(0, answer(tcp_connect_begin(htonl(INADDR_LOOPBACK), port)));
    close(accepted());

    const int cut = tcp_connect_begin(htonl(INADDR_LOOPBACK), port);
    ASSERT_GE(cut, 0);
    const int peer = accepted();
    sock_abort_on_close(peer);
    close(peer);
    pollfd reset{cut, POLLIN, 0};
    ASSERT_EQ(1, poll(&reset, 1, 5000));
    EXPECT_EQ(ECONNRESET, answer(cut));
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "no second attempt";

    close(listener);
    EXPECT_EQ(ECONNREFUSED, answer(tcp_connect_begin(htonl(INADDR_LOOPBACK), port)));
}

}  // namespace
