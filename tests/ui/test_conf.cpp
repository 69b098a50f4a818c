// The engine configuration file as the interface writes and reads it, and
// what the engine's own reader makes of the interface's file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config.h"
#include "engine/globals.h"
#include "engine/startup.h"
#include "platform/dynlib.h"
#include "platform/sleep.h"
#include "tests/engine/support/child.h"
#include "tests/engine/support/engine_testing.h"
#include "tests/ui/support/netns.h"
#include "ui/core/connection_settings.h"

namespace {

using test_support::read_file;
using test_support::temp_dir;

// Every field, one per line, so that a difference names the field. A
// disabled service is not in the file: only that it is off counts.
std::string describe(const ConnectionSettings& s) {
    // Each field goes on its own "key=value" line, so when two descriptions are compared with
    // EXPECT_EQ, the failure shows exactly the line that differs.
    std::ostringstream o;
    // A service that is on adds ",ip,port". One that is off prints only "name=0", so two disabled
    // services with different addresses describe the same.
    auto svc = [&o](const char* name, const LocalService& v) {
        o << name << "=" << v.enabled;
        if (v.enabled) o << "," << v.ip.toStdString() << "," << v.port;
        o << "\n";
    };
    // The server is printed as "host:port" and each speed as "min:max", so one line covers each
    // pair the file also keeps together.
    o << "settings_local=" << s.settings_local << "\nport=" << s.port << "\nport_addr=" << s.port_addr.toStdString()
      << "\ntraffic=" << s.traffic << "\ndebug=" << s.debug << "\nlog=" << s.log.toStdString()
      << "\ndatatimeout=" << s.datatimeout << "\nsat_ip=" << s.sat_ip.toStdString()
      << "\nserver=" << s.server.toStdString() << ":" << s.server_port << "\nspeed_in=" << s.speed_in_min << ":"
      << s.speed_in_max << "\nspeed_out=" << s.speed_out_min << ":" << s.speed_out_max << "\nmtu=" << s.mtu
      << "\nmru=" << s.mru << "\nlogin=" << s.login.toStdString() << "\npasswd=" << s.passwd.toStdString()
      << "\ntap=" << s.tap << "\n";
    // Without the tunnel its sections are not in the file either.
    if (s.tap)
        o << "tap_ip=" << s.tap_ip.toStdString() << "\ntun_timeout=" << s.tap_tun_timeout
          << "\ndhcp=" << s.tap_config_dhcp << "\ndns_server=" << s.tap_dns_server
          << "\nroute_replace=" << s.tap_route_replace << "\nptp_ip=" << s.tap_ptp_ip.toStdString() << "\n";
    // Services always print in the order http, int3, int4, socks, whatever order the file had them
    // in.
    svc("http", s.http);
    svc("int3", s.int3);
    svc("int4", s.int4);
    svc("socks", s.socks);
    return o.str();
}

// Settings as a subscription would hold them.
ConnectionSettings typical() {
    ConnectionSettings s;
    s.port = 2080;
    s.traffic = 60;
    s.log = "client.log";
    s.datatimeout = 300;
    s.server = "127.0.0.1";
    s.server_port = 25555;
    // Min equal to max makes the writer emit a single number. In WholeFileInOrder, speed_out stays
    // 2000:2000 and appears as "speed_out=2000", while speed_in changed to 1000:8000 is written as
    // a range.
    s.speed_in_min = s.speed_in_max = 500000;
    s.speed_out_min = s.speed_out_max = 2000;
    s.mtu = 500;
    s.mru = 1400;
    s.login = "alice";
    s.passwd = "secret";
    // Two services are on and two are off but still carry addresses. The off ones are what the
    // listener tests switch on or clear.
    s.http = {true, "127.0.0.1", 3128};
    s.socks = {true, "127.0.0.1", 1080};
    s.int3 = {false, "127.0.0.1", 3129};
    s.int4 = {false, "127.0.0.1", 3130};
    // The tunnel fields are filled although tap stays false, so a test that only sets tap = true
    // gets a complete tunnel.
    s.tap_ip = "10.0.0.2";
    s.tap_ptp_ip = "10.0.0.1";
    s.tap_tun_timeout = 20;
    s.tap_config_dhcp = true;
    return s;
}

// The file, which is also the text the writer gives without a file.
std::string written(const ConnectionSettings& s, bool dvb) {
    // The settings are written twice, once to a file and once to a string. The two must match byte
    // for byte, and the string is returned. EXPECT rather than ASSERT lets the caller go on with
    // the text.
    temp_dir d;
    EXPECT_TRUE(write_conf(s, dvb, QString::fromStdString(d.file("quorin.conf"))));
    std::string text;
    EXPECT_TRUE(conf_file_text(s, dvb, &text));
    EXPECT_EQ(read_file(d.file("quorin.conf")), text);
    return text;
}

// The file read, which is also what the reader makes of its bytes.
ConnectionSettings read_text(const std::string& text, ConnectionSettings start = ConnectionSettings{}) {
    // The same text is read twice, from a file into start and from memory into a copy of start.
    // Both must agree. start, modified in place, is what the caller gets.
    temp_dir d;
    d.write("quorin.conf", text);
    ConnectionSettings from_bytes = start;
    EXPECT_TRUE(read_conf(start, QString::fromStdString(d.file("quorin.conf"))));
    EXPECT_TRUE(read_conf_text(from_bytes, text));
    EXPECT_EQ(describe(from_bytes), describe(start));
    return start;
}

// ------------------------------------------------------------- line rules

TEST(UiConfLine, TrimAndValue) {
    // Each case gives a raw line, the trimmed line and the value found in it. "key=  #c" has an
    // empty value, while "passwd=ab#cd" keeps its '#'. The 1100 leading blanks push the key past
    // the line buffer, so the whole line trims to nothing.
    struct line_case {
        std::string in;
        const char* trimmed;
        const char* value;
    } cases[] = {
        {"  \t\x01key=1\r\n", "key=1", "1"},
        {"\xC3\xA9\xFFkey = a b  \n", "key = a b  ", "a b  "},
        {"   # debug=1", "", ""},
        {"#x", "", ""},
        {"key", "key", ""},
        {"passwd=ab#cd", "passwd=ab#cd", "ab#cd"},
        {"key#value=1", "key#value=1", "value=1"},
        {"key=  #c", "key=  #c", ""},
        {"[remote]  # comment", "[remote]  # comment", "comment"},
        {std::string(1100, ' ') + "key=1", "", ""},
    };
    for (const line_case& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        // The vector is padded with zeros to at least conf_line_buffer_bytes, plus one byte.
        // Trimming can then reach as far as the engine's buffer does and still find a terminating
        // NUL inside the vector.
        buf.resize(std::max<size_t>(buf.size(), conf_line_buffer_bytes) + 1, 0);
        char* t = conf_line_trim(buf.data());
        EXPECT_STREQ(t, c.trimmed) << c.in;
        EXPECT_STREQ(conf_line_value(t), c.value) << c.in;
    }
}

// ------------------------------------------------------------- the writer

TEST(UiConfWriter, ServerSectionOfPlainSettings) {
    // Only the [server] part is checked. debug and sat_ip stay as typical() leaves them and
    // produce no lines. control_socket is written with its fixed loopback address even though no
    // setting supplies it.
    const std::string text = written(typical(), false);
    EXPECT_EQ(text.substr(0, text.find("[remote]")),
              "[server]\ntraffic=60\nport=2080\nlog=client.log\ndatatimeout=300\ncontrol_socket=127.0.0.1:30000\n");
}

// One expected text fixes the whole file. Sections come in the order server, remote, the four
// services as http (0), int3 (3), int4 (4), socks (2), then the tunnel, then the transparent
// listener. The tunnel's port is tap_ip:3001 and the transparent one's is tap_ip:3000.
TEST(UiConfWriter, WholeFileInOrder) {
    ConnectionSettings s = typical();
    s.debug = 3;
    s.sat_ip = "10.9.9.9";
    s.speed_in_min = 1000;
    s.speed_in_max = 8000;
    s.int3.enabled = true;
    s.int4 = {true, "0.0.0.0", 3130};
    s.tap = true;
    s.tap_ip = "10.0.5.7";
    // Each false or true here maps to one tunnel line: dhcp off gives "tun_init=manual",
    // route_replace gives "route=replace", and dns_server off gives "dns=local".
    s.tap_config_dhcp = false;
    s.tap_route_replace = true;
    s.tap_dns_server = false;
    EXPECT_EQ(written(s, false),
              "[server]\ntraffic=60\ndebug=3\nport=2080\nlog=client.log\ndatatimeout=300\n"
              "control_socket=127.0.0.1:30000\nsat_ip=10.9.9.9\n"
              "[remote]\nname=quorin\nserver=127.0.0.1:25555\nlogin=alice\npasswd=secret\nmtu=500\nmru=1400\n"
              "speed_in=1000:8000\nspeed_out=2000\n"
              "[local]\nremote=quorin\nservice_int=0\nport=127.0.0.1:3128\n"
              "[local]\nremote=quorin\nservice_int=3\nport=127.0.0.1:3129\n"
              "[local]\nremote=quorin\nservice_int=4\nport=0.0.0.0:3130\n"
              "[local]\nremote=quorin\nservice_int=2\nport=127.0.0.1:1080\n"
              "[local]\nremote=quorin\ntun_timeout=20\ntun_init=manual\nroute=replace\ndns=local\n"
              "ptp_ip=10.0.0.1\ntunnel=10.0.5.7:3001\n"
              "[local]\nremote=quorin\ntransparent\nport=10.0.5.7:3000\n");
}

TEST(UiConfWriter, DvbSocketLineComesFirst) {
    ConnectionSettings s = typical();
    s.port_addr = "10.1.2.3";
    const std::string with = written(s, true), without = written(s, false);
    EXPECT_NE(with.find("port=127.0.0.1:2080\nport=10.1.2.3:2080\n"), std::string::npos) << with;
    EXPECT_EQ(without.find("127.0.0.1:2080"), std::string::npos) << without;
    // plain has an empty port_addr, so even with DVB only the one unaddressed port line is
    // written.
    ConnectionSettings plain = typical();
    EXPECT_EQ(written(plain, true).find("port=127.0.0.1:2080"), std::string::npos)
        << "without a port address there is one socket on every address already";
}

// A file that was world-readable (0644) ends up 0600 after the write. A path inside a missing
// directory makes write_conf return false.
TEST(UiConfWriter, FileHoldsThePasswordForItsOwnerOnly) {
    temp_dir d;
    const std::string path = d.file("quorin.conf");
    d.write("quorin.conf", "old\n");
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_conf(typical(), false, QString::fromStdString(path)));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(write_conf(typical(), false, QString::fromStdString(d.file("no-dir/quorin.conf"))));
}

// Whatever stands at quorin.conf, a link to a regular file is the only
// thing besides a regular file that is written: its target is replaced and
// the link stays. A device, a FIFO or a directory is neither written nor
// read, nor does it lose its mode; a FIFO is not even waited on.
TEST(UiConfWriter, OnlyARegularFileIsWrittenOrRead) {
    // make returns false when the system will not create the node, for instance mknod without
    // privilege. That case is recorded in skipped and the others still run.
    struct stand_case {
        const char* name;
        std::function<bool(const temp_dir&)> make;  // false: not allowed here
        int error;                                  // 0: written
    } const cases[] = {
        {"link to a file", [](const temp_dir& d) {
             mkdir(d.file("real").c_str(), 0700);
             d.write("real/quorin.conf", "earlier\n");
             return symlink("real/quorin.conf", d.file("quorin.conf").c_str()) == 0;
         }, 0},
        {"link to a device node", [](const temp_dir& d) {
             // makedev(1, 3) is given the name "null" here. The symlink points at it by a relative
             // name inside the same directory.
             if (mknod(d.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
             // The chmod after creation sets the full 0666, which the umask may have trimmed from
             // the mode passed at creation. This gives the later mode comparison real bits to
             // keep.
             chmod(d.file("null").c_str(), 0666);
             return symlink("null", d.file("quorin.conf").c_str()) == 0;
         }, EINVAL},
        {"FIFO", [](const temp_dir& d) {
             // As with the device node, chmod restores the bits that the umask may have removed
             // from mkfifo's mode.
             return mkfifo(d.file("quorin.conf").c_str(), 0666) == 0 && chmod(d.file("quorin.conf").c_str(), 0666) == 0;
         }, EINVAL},
        {"link to a directory", [](const temp_dir& d) {
             // A relative symlink to a directory: stat on quorin.conf then reports the directory.
             mkdir(d.file("dir").c_str(), 0777);
             return symlink("dir", d.file("quorin.conf").c_str()) == 0;
         }, EISDIR},
    };
    std::string skipped;
    for (const stand_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        const std::string path = d.file("quorin.conf");
        // errno still holds the creation failure here, so strerror names why the case could not be
        // built.
        if (!c.make(d)) {
            skipped += std::string(c.name) + ": " + std::strerror(errno) + "; ";
            continue;
        }
        // A reader keeps a writer from waiting, so that the old writer's
        // fault shows as a wrong answer and not as a hang.
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The mode and device number taken here are what a refused write must leave unchanged.
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        // Clearing errno first means the comparison below sees only what write_conf set, not
        // something left over from making the node.
        errno = 0;
        // Only the link-to-file case expects true. The others expect false, with errno set to
        // EINVAL (device, FIFO) or EISDIR (directory).
        EXPECT_EQ(write_conf(typical(), false, QString::fromStdString(path)), c.error == 0);
        EXPECT_EQ(errno, c.error);
        struct stat after, link;
        // stat follows the link to judge the target, while lstat looks at quorin.conf itself to
        // confirm it is still a link.
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        ASSERT_EQ(lstat(path.c_str(), &link), 0);
        if (c.error == 0) {
            EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays a link";
            EXPECT_NE(read_file(path).find("passwd=secret\n"), std::string::npos);
            EXPECT_EQ(after.st_mode & 0777, 0600u);
            // The real directory must hold exactly one entry, the target. Any extra file would
            // mean the writer left something of its own beside it.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.file("real")), {}), 1)
                << "no new file left beside the target";
        } else {
            // An unchanged st_mode shows the node was neither replaced by a regular file nor had
            // its permissions reduced to 0600.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            char byte;
            // On the non-blocking reader, a read with no data returns 0 or -1. Either result means
            // no byte was written into the FIFO.
            if (reader >= 0 && S_ISFIFO(after.st_mode)) {
                EXPECT_LE(read(reader, &byte, 1), 0) << "nothing written into it";
            }
            ConnectionSettings s = typical();
            // Reading is refused for the same nodes, so read_conf returns false.
            EXPECT_FALSE(read_conf(s, QString::fromStdString(path)));
        }
        if (reader >= 0) close(reader);
    }
    // The skip comes after the loop, so cases that could be built are still checked before the
    // test is marked skipped.
    if (!skipped.empty()) GTEST_SKIP() << "not made here: " << skipped;
}

// A text reaches the engine as written, or is refused before the file is
// touched.
TEST(UiConfWriter, TextsTheEngineCannotReadBackAreRefused) {
    // Each text is paired with the fault conf_text_check must report. The cases cover line breaks
    // (LF, CR, NUL), blanks anywhere, a leading '#', text outside Latin-1, and length at 15 and 16
    // characters. A '#' inside the text and a Latin-1 letter are accepted.
    struct text_case {
        QString text;
        conf_text_fault fault;
    } const cases[] = {
        {"secret", conf_text_fault::none},
        {"se#cret", conf_text_fault::none},
        {QString::fromLatin1("\xE9mile"), conf_text_fault::none},
        {"x\n[local]\nremote=quorin\nsocks5\nport=0.0.0.0:1080", conf_text_fault::line_break},
        {"a\rb", conf_text_fault::line_break},
        {QString("a") + QChar(0) + "b", conf_text_fault::line_break},
        {"se cret", conf_text_fault::blank},
        {" secret", conf_text_fault::blank},
        {"se\tcret", conf_text_fault::blank},
        {"#secret", conf_text_fault::comment},
        {QString::fromUtf8("\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"), conf_text_fault::not_latin1},
        {"fifteen-chars-1", conf_text_fault::none},
        {"sixteen-chars-12", conf_text_fault::too_long},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(conf_text_check(c.text, engine_login_max_chars), c.fault);
        // The engine's own reader agrees on the texts that fit one line.
        if (c.fault != conf_text_fault::line_break && c.fault != conf_text_fault::not_latin1) {
            // substr(7) removes "passwd=". conf_split, cut to the engine's limit, gives back the
            // text only when the check found nothing. For example, "se cret" splits to "se", and
            // "sixteen-chars-12" is cut to 15 characters.
            const std::string line = "passwd=" + std::string(c.text.toLatin1().constData());
            EXPECT_EQ(conf_split(line.c_str()).substr(0, engine_login_max_chars) == line.substr(7),
                      c.fault == conf_text_fault::none);
        }

        temp_dir d;
        const std::string path = d.file("quorin.conf");
        d.write("quorin.conf", "earlier\n");
        ConnectionSettings s = typical();
        s.passwd = c.text;
        // A refused text must leave the earlier file as it was, and conf_text_problems must name
        // passwd exactly once.
        EXPECT_EQ(write_conf(s, false, QString::fromStdString(path)), c.fault == conf_text_fault::none);
        if (c.fault != conf_text_fault::none) {
            EXPECT_EQ(read_file(path), "earlier\n");
            ASSERT_EQ(conf_text_problems(s).size(), 1);
            EXPECT_STREQ(conf_text_problems(s)[0].key, "passwd");
        }
    }
    // Every text the file or the subscription keeps is looked at, for every
    // byte at which the engine's reader stops: a blank of the C locale (the
    // login and the password are read with sscanf's %s).
    int blanks = 0;
    // Bytes 1 to 255 are tried, and only those std::isspace counts as blanks are used. No locale
    // is set here, so these are the C locale's blanks.
    for (int byte = 1; byte < 256; ++byte) {
        if (!std::isspace(byte)) continue;
        ++blanks;
        ConnectionSettings s = typical();
        // The same blank plus "x" is added to all twelve texts. Each one must then be reported on
        // its own, which is why the count below is 12.
        for (QString* text : {&s.port_addr, &s.log, &s.sat_ip, &s.server, &s.login, &s.passwd, &s.http.ip, &s.int3.ip,
                              &s.int4.ip, &s.socks.ip, &s.tap_ip, &s.tap_ptp_ip})
            *text += QString(QChar(byte)) + "x";
        EXPECT_EQ(conf_text_problems(s).size(), 12) << byte;
        temp_dir d;
        d.write("quorin.conf", "earlier\n");
        EXPECT_FALSE(write_conf(s, false, QString::fromStdString(d.file("quorin.conf")))) << byte;
        EXPECT_EQ(read_file(d.file("quorin.conf")), "earlier\n");
    }
    EXPECT_EQ(blanks, 6) << "space, tab, line feed, vertical tab, form feed, carriage return";
}

// Each text at its longest is written on a line the engine reads whole (an
// fgets piece as long as the engine's) and as the value meant; one byte
// more is refused before the file is touched.
TEST(UiConfWriter, EveryTextFitsOneLineOfTheEngine) {
    using CS = ConnectionSettings;
    // For each text field the table gives its key, its field for conf_text_max_chars, a way to
    // reach it in the settings, and the text around it on its line. It also gives the fault
    // expected once the text is one character too long.
    struct text_case {
        const char* key;
        conf_text_field field;
        QString* (*text)(CS&);
        const char *before, *after;  // the rest of its line
        conf_text_fault one_more;
    } const cases[] = {
        {"port", conf_text_field::port_addr, [](CS& s) { return &s.port_addr; }, "port=", ":65535",
         conf_text_fault::line_too_long},
        {"log", conf_text_field::log, [](CS& s) { return &s.log; }, "log=", "", conf_text_fault::line_too_long},
        {"sat_ip", conf_text_field::sat_ip, [](CS& s) { return &s.sat_ip; }, "sat_ip=", "",
         conf_text_fault::line_too_long},
        {"server", conf_text_field::server, [](CS& s) { return &s.server; }, "server=", ":65535",
         conf_text_fault::line_too_long},
        {"login", conf_text_field::login, [](CS& s) { return &s.login; }, "login=", "", conf_text_fault::too_long},
        {"passwd", conf_text_field::passwd, [](CS& s) { return &s.passwd; }, "passwd=", "",
         conf_text_fault::too_long},
        {"http", conf_text_field::service_ip, [](CS& s) { return &s.http.ip; }, "port=", ":65535",
         conf_text_fault::line_too_long},
        {"tunnel", conf_text_field::tap_ip, [](CS& s) { return &s.tap_ip; }, "tunnel=", ":3001",
         conf_text_fault::line_too_long},
        {"ptp_ip", conf_text_field::ptp_ip, [](CS& s) { return &s.tap_ptp_ip; }, "ptp_ip=", "",
         conf_text_fault::line_too_long},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.key);
        ConnectionSettings s = typical();
        // Port 65535 gives the longest port suffix, so the written line is as long as it can get.
        // tap = true makes the tunnel and ptp_ip lines appear.
        s.port = s.server_port = s.http.port = 65535;
        s.tap = true;
        // The text is filled to exactly the limit the writer allows for that field.
        const QString longest(conf_text_max_chars(c.field), 'a');
        *c.text(s) = longest;
        temp_dir d;
        const std::string path = d.file("quorin.conf");
        ASSERT_TRUE(write_conf(s, false, QString::fromStdString(path)));
        // For fields limited by line length, the full line including its newline must be exactly
        // conf_line_max_bytes. login and passwd are limited by the engine's character limit
        // instead.
        const std::string line = c.before + longest.toStdString() + c.after + "\n";
        if (c.one_more == conf_text_fault::line_too_long) {
            EXPECT_EQ(int(line.size()), conf_line_max_bytes) << "the bound is the engine's, not below it";
        }
        FILE* f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        // The buffer is the engine's own size, and fgets stores at most one byte less than that. A
        // piece without '\n' therefore means the engine would have split that line in two.
        char piece[conf_line_buffer_bytes];
        int found = 0;
        while (std::fgets(piece, sizeof piece, f)) {
            EXPECT_NE(std::strchr(piece, '\n'), nullptr) << "a line read as two: " << piece;
            // This compares the contents of the C string with the std::string. Only the line
            // carrying the long text is examined further, and it must appear once.
            if (piece != line) continue;
            ++found;
            // The value the engine takes is the long text plus its port suffix, for example
            // "aaa…a:65535" for server.
            EXPECT_EQ(conf_split(piece), longest.toStdString() + c.after);
        }
        std::fclose(f);
        EXPECT_EQ(found, 1);

        d.write("quorin.conf", "earlier\n");
        *c.text(s) += "a";
        EXPECT_FALSE(write_conf(s, false, QString::fromStdString(path)));
        EXPECT_EQ(read_file(path), "earlier\n");
        const QVector<conf_text_problem> problems = conf_text_problems(s);
        ASSERT_EQ(problems.size(), 1);
        EXPECT_STREQ(problems[0].key, c.key);
        EXPECT_EQ(problems[0].fault, c.one_more);
    }
}

// "127.0.0.1:99" as the server would be written server=127.0.0.1:99:25555,
// which the engine reads as port 99.
TEST(UiConfWriter, AColonInAHostThatAPortFollowsIsRefused) {
    // Each of these four fields is written with ":port" after it, so a colon inside the value
    // would be read as the start of the port. log has nothing after it, so "logs:1" is allowed.
    for (conf_text_field f : {conf_text_field::server, conf_text_field::port_addr, conf_text_field::service_ip,
                              conf_text_field::tap_ip}) {
        EXPECT_EQ(conf_text_check(f, "127.0.0.1:99"), conf_text_fault::colon);
    }
    EXPECT_EQ(conf_text_check(conf_text_field::log, "logs:1"), conf_text_fault::none);
    ConnectionSettings s = typical();
    s.server = "127.0.0.1:99";
    temp_dir d;
    EXPECT_FALSE(write_conf(s, false, QString::fromStdString(d.file("quorin.conf"))));
    ASSERT_EQ(conf_text_problems(s).size(), 1);
    EXPECT_EQ(conf_text_problems(s)[0].fault, conf_text_fault::colon);
}

// A listener written without an address would be open on every
// interface (the tunnel's would be no address at all): refused before the
// file is touched. Only a typed 0.0.0.0 listens everywhere; a service or a
// tunnel that is off writes no listener.
TEST(UiConfWriter, ListenersWithoutAnAddressAreRefused) {
    using CS = ConnectionSettings;
    // Each case changes typical() settings and names the key that must be refused, or nullptr if
    // the file is written. The lambdas use the comma operator so that one expression makes two
    // changes.
    const struct {
        const char* refused;  // the key named; null: written
        void (*change)(CS&);
    } cases[] = {
        {"http", [](CS& s) { s.http.ip.clear(); }},
        {"int4", [](CS& s) { s.int4 = {true, "", 3130}; }},
        {"tunnel", [](CS& s) { s.tap = true, s.tap_ip.clear(); }},
        {nullptr, [](CS& s) { s.int3.ip.clear(), s.tap_ip.clear(); }},
        {nullptr, [](CS& s) { s.socks.ip = "0.0.0.0"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused ? c.refused : "written");
        CS s = typical();
        c.change(s);
        temp_dir d;
        d.write("quorin.conf", "earlier\n");
        EXPECT_EQ(write_conf(s, false, QString::fromStdString(d.file("quorin.conf"))), !c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(read_file(d.file("quorin.conf")), "earlier\n");
        ASSERT_EQ(conf_text_problems(s).size(), 1);
        EXPECT_STREQ(conf_text_problems(s)[0].key, c.refused);
        EXPECT_EQ(conf_text_problems(s)[0].fault, conf_text_fault::no_address);
    }
}

// ------------------------------------------------------------- the reader

TEST(UiConfReader, EdgeCases) {
    // expect applies each case's changes on top of the reader's defaults, which are built in the
    // loop below. For example, "speed_in=700" sets both speed_in bounds to 700.
    struct reader_case {
        const char* name;
        std::string text;
        std::function<void(ConnectionSettings&)> expect;  // changes from the reader's defaults
    } cases[] = {
        {"no remote keeps its defaults", "[server]\nport=2080\n",
         [](ConnectionSettings& s) { s.port = 2080; }},
        {"single speed gives both bounds", "[remote]\nspeed_in=700\nspeed_out=100:900\n",
         [](ConnectionSettings& s) {
             s.speed_in_min = s.speed_in_max = 700;
             s.speed_out_min = 100;
             s.speed_out_max = 900;
         }},
        {"two remote sections are not ours", "[remote]\nname=a\n[remote]\nname=b\n",
         [](ConnectionSettings& s) { s.settings_local = false; }},
        {"adjacent remote headers count too", "[remote]\n[remote]\nmtu=900\n",
         [](ConnectionSettings& s) {
             s.settings_local = false;
             s.mtu = 900;
         }},
        {"unknown service number", "[local]\nremote=quorin\nservice_int=9\nport=1\n",
         [](ConnectionSettings& s) { s.settings_local = false; }},
        {"section without a service", "[local]\nremote=quorin\nport=3128\n",
         [](ConnectionSettings& s) { s.settings_local = false; }},
        {"dhcp is the default, only manual clears it", "[local]\ntun_init=dhcp\nport=10.0.0.9:1\n",
         [](ConnectionSettings& s) {
             // The port in a tunnel section gives tap_ip its host part, and its port (1) is not
             // kept. dhcp stays at its default true.
             s.tap = true;
             s.tap_ip = "10.0.0.9";
         }},
        {"route and dns with other values mark the tunnel and change nothing",
         "[local]\nroute=metric\ndns=server\nport=10.0.0.9:1\n",
         [](ConnectionSettings& s) {
             s.tap = true;
             s.tap_ip = "10.0.0.9";
         }},
        {"service_int after a tunnel key makes the section a service",
         "[local]\nremote=quorin\ntun_timeout=5\nservice_int=0\nport=127.0.0.1:3128\n",
         [](ConnectionSettings& s) {
             s.tap_tun_timeout = 5;
             s.http = {true, "127.0.0.1", 3128};
         }},
        {"manual, replace and local dns", "[local]\ntun_init=manual\nroute=replace\ndns=local\nptp_ip=10.1.0.1\n",
         [](ConnectionSettings& s) {
             s.tap = true;
             s.tap_config_dhcp = false;
             s.tap_route_replace = true;
             s.tap_dns_server = false;
             s.tap_ptp_ip = "10.1.0.1";
         }},
        {"comment lines and a # in the password",
         "  # [remote]\n[remote]\n#login=x\n   #mtu=1\npasswd=se#cret\n",
         [](ConnectionSettings& s) { s.passwd = "se#cret"; }},
        {"log also matches login, which is not a server key", "[server]\nlogin=a\n",
         [](ConnectionSettings& s) { s.log = "a"; }},
        {"server without a port changes nothing", "[remote]\nserver=example\n", [](ConnectionSettings&) {}},
        {"service with only a port", "[local]\nservice_int=2\nport=1080\n",
         [](ConnectionSettings& s) { s.socks = {true, "", 1080}; }},
        {"dvb socket line alone still gives the port", "[server]\nport=127.0.0.1:2099\n",
         [](ConnectionSettings& s) { s.port = 2099; }},
        {"numbers stop at their first non-digit", "[server]\ntraffic=12abc\ndatatimeout=x\n",
         [](ConnectionSettings& s) {
             s.traffic = 12;
             s.datatimeout = 0;
         }},
        {"header with text behind it", "[remote]  # main\nmtu=1000\n",
         [](ConnectionSettings& s) { s.mtu = 1000; }},
        // Lines as the engine reads them: the rest of a long comment is no
        // line of its own; a line of 1023 bytes is read (blanks past it
        // aside), a longer one (blanks before a key included) not at all.
        {"the rest of a long comment",
         "[local]\nservice_int=2\nport=127.0.0.1:1080\n#" + std::string(1022, 'x') + "port=0.0.0.0:1081\n",
         [](ConnectionSettings& s) { s.socks = {true, "127.0.0.1", 1080}; }},
        {"a line of 1023 bytes", "[server]\nlog=" + std::string(1019, 'a') + " \r\n",
         [](ConnectionSettings& s) { s.log = QString(1019, 'a'); }},
        {"longer lines", "[server]\nlog=x\nlog=" + std::string(1020, 'a') + "\n" + std::string(1100, ' ') + "log=b\n",
         [](ConnectionSettings& s) { s.log = "x"; }},
    };
    for (const reader_case& c : cases) {
        // These are the values the reader gives when a text does not name them. Every case starts
        // here and applies only its own changes.
        ConnectionSettings expected;
        expected.settings_local = true;
        expected.mtu = 500;
        expected.mru = 1460;
        expected.speed_in_min = 1000;
        expected.speed_in_max = 8000;
        expected.speed_out_min = 500;
        expected.speed_out_max = 3000;
        expected.tap_config_dhcp = true;
        expected.tap_tun_timeout = 10;
        expected.http.enabled = expected.socks.enabled = expected.int3.enabled = expected.int4.enabled = false;
        c.expect(expected);
        EXPECT_EQ(describe(read_text(c.text)), describe(expected)) << c.name;
    }
}

TEST(UiConfReader, UnopenableFileLeavesTheSettings) {
    // An unreadable path returns false and leaves every field as it was before.
    ConnectionSettings s = typical();
    EXPECT_FALSE(read_conf(s, "/nonexistent/quorin.conf"));
    EXPECT_EQ(describe(s), describe(typical()));
    temp_dir d;
    // conf_file_present is false for a missing path and for a directory, and true for an empty
    // regular file.
    EXPECT_FALSE(conf_file_present(QString::fromStdString(d.file("quorin.conf"))));
    mkdir(d.file("quorin.conf").c_str(), 0700);
    EXPECT_FALSE(conf_file_present(QString::fromStdString(d.file("quorin.conf")))) << "a directory is no file";
    rmdir(d.file("quorin.conf").c_str());
    d.write("quorin.conf", "");
    EXPECT_TRUE(conf_file_present(QString::fromStdString(d.file("quorin.conf"))));
}

// Settings the writer can express come back unchanged.
std::vector<std::pair<const char*, ConnectionSettings>> round_trip_cases() {
    // settings_local is set to true because the reader reports it for a file in the writer's own
    // form. Without it, every round trip would differ in that field.
    std::vector<std::pair<const char*, ConnectionSettings>> cases;
    ConnectionSettings s = typical();
    s.settings_local = true;
    cases.push_back({"typical", s});
    // This case continues from the typical copy and adds a port address, debug, ranged speeds and
    // sat_ip.
    s.port_addr = "10.1.2.3";
    s.debug = 2;
    s.speed_in_min = 1000;
    s.speed_in_max = 8000;
    s.speed_out_min = 500;
    s.speed_out_max = 3000;
    s.sat_ip = "192.0.2.1";
    cases.push_back({"port address, debug, speed ranges, sat ip", s});
    s = typical();
    s.settings_local = true;
    // Every service is on with a different address, socks is off, and the password contains '#'.
    // Together these cover the service sections and the comment rule in one file.
    s.http = {true, "0.0.0.0", 8080};
    s.int3 = {true, "10.0.0.3", 3129};
    s.int4 = {true, "127.0.0.1", 3130};
    s.socks.enabled = false;
    s.passwd = "p#ss";
    cases.push_back({"services, every address, # in the password", s});
    s = typical();
    s.settings_local = true;
    s.tap = true;
    s.tap_ip = "10.0.5.7";
    s.tap_tun_timeout = 25;
    s.tap_config_dhcp = false;
    s.tap_route_replace = true;
    s.tap_dns_server = false;
    s.tap_ptp_ip = "10.128.0.1";
    cases.push_back({"tunnel", s});
    return cases;
}

TEST(UiConfRoundTrip, ReaderGivesBackWhatTheWriterWrote) {
    for (const auto& c : round_trip_cases()) {
        // Each case is tried with and without DVB. The extra loopback port line that DVB adds must
        // not change the port or address the reader gives back.
        for (bool dvb : {false, true}) {
            const ConnectionSettings back = read_text(written(c.second, dvb));
            EXPECT_EQ(describe(back), describe(c.second)) << c.first << (dvb ? " with DVB" : "");
        }
    }
}

// ------------------------------------------------------------- the engine's reader

class UiConfEngineTest : public engine_testing::ConfigFileTest {
protected:
    // Entering the private network is tried once for the whole suite. If it fails, the reason is
    // kept and every test skips itself in SetUp.
    static void SetUpTestSuite() {
        std::string why;
        in_private_network = ui_testing::enter_private_network(&why);
        reason = why;
    }
    void SetUp() override {
        if (!in_private_network) GTEST_SKIP() << reason;
        ConfigFileTest::SetUp();
        // The engine loads its tunnel library from the test build, and record_sleep stands in for
        // sleeping. TearDown puts back the usual directory and clears the sleep replacement.
        dynlib_set_search_dir(QUORIN_TEST_LIBS "/tun_full");
        bind_tunnel_library();
        sleep_set_impl(engine_testing::record_sleep);
    }
    void TearDown() override {
        // A skipped test never changed anything, so there is nothing to restore.
        if (!in_private_network) return;
        sleep_set_impl(nullptr);
        dynlib_set_search_dir(QUORIN_BIN_DIR);
        ConfigFileTest::TearDown();
    }

    // The local address a registered socket is bound to, "a.b.c.d:port", or
    // for a connected one its peer, "->a.b.c.d:port".
    static std::string bound(int fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // getpeername succeeds only on a connected socket. Otherwise the local address of a
        // listening or bound socket is shown.
        const bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        if (!connected) sa = test_support::local_address(fd);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
        return (connected ? "->" : "") + std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
    }
    // The poll table is scanned in order for sockets of the given type. If local_index is not
    // negative, only those whose local_delayed bits under local_index_mask equal that section
    // index are kept.
    std::vector<std::string> sockets_of(uint8_t type, int local_index = -1) {
        std::vector<std::string> out;
        for (int i = 0; i < fd_poll.count; ++i) {
            if (fd_poll.comp[i].type != type) continue;
            if (local_index >= 0 && (fd_poll.comp[i].local_delayed & local_index_mask) != local_index) continue;
            out.push_back(bound(fd_poll.entries[i].fd));
        }
        return out;
    }

    static bool in_private_network;
    static std::string reason;
};
bool UiConfEngineTest::in_private_network = false;
std::string UiConfEngineTest::reason;

// Every byte the check lets into a login or a password reaches the engine
// as typed: one at which the engine's reader stops would have cut it there.
TEST_F(UiConfEngineTest, LoginAndPasswordReachTheEngineWholeOrAreRefused) {
    // Every byte that passes the password check is collected. The login check must accept and
    // refuse exactly the same bytes.
    QString accepted;
    for (int byte = 1; byte < 256; ++byte) {
        const QString text = QString("a") + QChar(byte) + "b";
        const bool refused = conf_text_check(conf_text_field::passwd, text) != conf_text_fault::none;
        EXPECT_EQ(conf_text_check(conf_text_field::login, text) != conf_text_fault::none, refused) << byte;
        if (!refused) accepted += QChar(byte);
    }
    // Within the 15 characters the engine keeps.
    constexpr int per_value = engine_login_max_chars - 2;
    // The accepted bytes are tested in chunks of 13, with one engine load per chunk. TearDown and
    // SetUp reset the engine's tables before the next load.
    for (int at = 0; at < accepted.size(); at += per_value) {
        SCOPED_TRACE(at);
        ConnectionSettings s = typical();
        s.log = QString::fromStdString(dir.file("client.log"));
        s.login = "a" + accepted.mid(at, per_value) + "b";
        s.passwd = "b" + accepted.mid(at, per_value) + "a";
        load(written(s, false));
        ASSERT_EQ(remote_count, 1);
        // The engine stores bytes, so the comparison is against the Latin-1 encoding of the text.
        EXPECT_EQ(std::string(remote_table[0].login), s.login.toLatin1().toStdString());
        EXPECT_EQ(std::string(remote_table[0].passwd), s.passwd.toLatin1().toStdString());
        TearDown();
        SetUp();
    }
}

TEST_F(UiConfEngineTest, EngineReadsWhatTheInterfaceMeant) {
    // udp lists the expected server sockets and services the expected mode and listener of each
    // local section, both in the order they appear in the file. A tunnel listener shows its peer
    // as "->".
    struct engine_case {
        const char* name;
        std::function<void(ConnectionSettings&)> change;
        bool dvb;
        std::vector<std::string> udp;                        // server sockets, in file order
        std::vector<std::pair<int, std::string>> services;   // mode and listener, in file order
    } cases[] = {
        {"typical", [](ConnectionSettings&) {}, false, {"0.0.0.0:2080"},
         {{mode_service_int, "127.0.0.1:3128"}, {mode_socks5, "127.0.0.1:1080"}}},
        {"port address with the DVB socket",
         [](ConnectionSettings& s) {
             s.port_addr = "127.0.0.5";
             s.speed_in_min = 1000;
             s.speed_in_max = 8000;
         },
         true, {"127.0.0.1:2080", "127.0.0.5:2080"},
         {{mode_service_int, "127.0.0.1:3128"}, {mode_socks5, "127.0.0.1:1080"}}},
        {"all four services, one on every address",
         [](ConnectionSettings& s) {
             s.http = {true, "0.0.0.0", 8080};
             s.int3 = {true, "127.0.0.3", 3129};
             s.int4 = {true, "127.0.0.4", 3130};
             s.debug = 1;
             s.datatimeout = 5;
         },
         false, {"0.0.0.0:2080"},
         {{mode_service_int, "0.0.0.0:8080"},
          {mode_service_int, "127.0.0.3:3129"},
          {mode_service_int, "127.0.0.4:3130"},
          {mode_socks5, "127.0.0.1:1080"}}},
        {"tunnel",
         [](ConnectionSettings& s) {
             s.tap = true;
             s.tap_ip = "127.0.5.7";
             s.tap_config_dhcp = false;
             s.http.enabled = false;
         },
         false, {"0.0.0.0:2080"}, {{mode_socks5, "127.0.0.1:1080"}, {mode_tunnel, "->127.0.0.1:3001"}, {mode_transparent, "127.0.5.7:3000"}}},
    };
    for (const engine_case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionSettings s = typical();
        // The log is pointed into the test's directory, so the engine can open it and log_file is
        // non-null.
        s.log = QString::fromStdString(dir.file("client.log"));
        c.change(s);
        load(written(s, c.dvb));

        EXPECT_EQ(runtime.traffic_s, s.traffic);
        EXPECT_EQ(runtime.debug, s.debug);
        // The engine raises a data timeout below 12 to 12. The "all four services" case writes 5
        // and expects 12, while typical's 300 is kept.
        EXPECT_EQ(runtime.datatimeout_s, std::max<int>(s.datatimeout, 12));
        EXPECT_NE(runtime.log_file, nullptr);
        EXPECT_EQ(sockets_of(fd_server_udp), c.udp);
        EXPECT_EQ(sockets_of(fd_console_listener), std::vector<std::string>{"127.0.0.1:30000"});

        ASSERT_EQ(remote_count, 1);
        const remote_record& r = remote_table[0];
        EXPECT_STREQ(r.name, "quorin");
        // inet_addr returns network byte order, as the engine stores server_addr. The port is
        // converted with ntohs before comparing.
        EXPECT_EQ(r.server_addr, inet_addr("127.0.0.1"));
        EXPECT_EQ(ntohs(r.server_port), s.server_port);
        EXPECT_EQ(std::string(r.login), s.login.toStdString());
        EXPECT_EQ(std::string(r.passwd), s.passwd.toStdString());
        EXPECT_EQ(r.speed_in_min, s.speed_in_min);
        EXPECT_EQ(r.speed_in_max, s.speed_in_max);
        EXPECT_EQ(r.speed_out_min, s.speed_out_min);
        EXPECT_EQ(r.speed_out_max, s.speed_out_max);
        // The engine keeps mtu and mru 28 below what was written, for example 500 becoming 472 and
        // 1400 becoming 1372.
        EXPECT_EQ(r.mtu, s.mtu - 28);
        EXPECT_EQ(r.mru, s.mru - 28);

        ASSERT_EQ(local_count, int(c.services.size()));
        for (int i = 0; i < local_count; ++i) {
            EXPECT_EQ(local_table[i].mode, c.services[i].first) << "section " << i;
            // Every local section must be tied to the one remote, index 0, and have exactly the
            // listener expected for it.
            EXPECT_EQ(local_table[i].remotes, std::vector<int>{0}) << "section " << i;
            EXPECT_EQ(sockets_of(fd_listener, i), std::vector<std::string>{c.services[i].second}) << "section " << i;
        }
        if (s.tap) {
            using calls_fn = const char* (*)();
            void* lib = dynlib_load(TUN_DLL);
            const std::string calls = reinterpret_cast<calls_fn>(dynlib_symbol(lib, "test_tun_calls"))();
            EXPECT_NE(calls.find("SetTunPtP(7f000507,0a000001)"), std::string::npos) << calls;
            EXPECT_EQ(calls.find("SetTunDHCP"), std::string::npos) << "manual addressing: " << calls;
            EXPECT_NE(calls.find("SetTunTcpListenPort(3000)"), std::string::npos) << calls;
            reinterpret_cast<void (*)()>(dynlib_symbol(lib, "test_tun_reset"))();
        }
        // The engine is reset before the next case so that tables and sockets from this load do
        // not carry over.
        TearDown();
        SetUp();
    }
}

}  // namespace
