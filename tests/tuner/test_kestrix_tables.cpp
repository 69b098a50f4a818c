// The tuner reader's tables: ini words, the maker's tuning codes, the band
// choice, the log line, and the settings read from kestrix.ini.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"
#include "tests/engine/support/child.h"
#include "tools/tevii/tevii_api.h"
#include "tuner/log.h"
#include "tuner/settings.h"
#include "tuner/state.h"
#include "tuner/tuning.h"

namespace {

struct word_case {
    tuning_key key;
    const char* word;
    int code;
};

// Matching ignores case ("s2", "dvb-s2", "qpsk_t" all match) but not a leading space (" 8PSK"
// gives 0). Any unknown word, an empty word or a digit outside a key's range falls back to 0, the
// AUTO code.
TEST(TunerIniWords, EveryWordAndItsLine) {
    const word_case cases[] = {
        {tuning_key::modulation, "8PSK", 2},     {tuning_key::modulation, "s2", 2},
        {tuning_key::modulation, "DVBS2", 2},    {tuning_key::modulation, "dvb-s2", 2},
        {tuning_key::modulation, "2", 2},        {tuning_key::modulation, "16apsk", 3},
        {tuning_key::modulation, "3", 3},        {tuning_key::modulation, "32APSK", 4},
        {tuning_key::modulation, "4", 4},        {tuning_key::modulation, "QPSK", 1},
        {tuning_key::modulation, "S", 1},        {tuning_key::modulation, "DVBS", 1},
        {tuning_key::modulation, "DVB-S", 1},    {tuning_key::modulation, "1", 1},
        {tuning_key::modulation, "QPSK2", 5},    {tuning_key::modulation, "QPSK-S2", 5},
        {tuning_key::modulation, "5", 5},        {tuning_key::modulation, "QPSK-T", 6},
        {tuning_key::modulation, "qpsk_t", 6},   {tuning_key::modulation, "6", 6},
        {tuning_key::modulation, "8PSK-T", 7},   {tuning_key::modulation, "8PSK_T", 7},
        {tuning_key::modulation, "7", 7},        {tuning_key::modulation, "16PSK-T", 8},
        {tuning_key::modulation, "16PSK_T", 8},  {tuning_key::modulation, "8", 8},
        {tuning_key::modulation, "AUTO", 0},     {tuning_key::modulation, "8PSK-S2", 0},
        {tuning_key::modulation, "9", 0},        {tuning_key::modulation, "", 0},
        {tuning_key::modulation, " 8PSK", 0},    {tuning_key::inversion, "ON", 2},
        {tuning_key::inversion, "2", 2},         {tuning_key::inversion, "inverted", 2},
        {tuning_key::inversion, "OFF", 1},       {tuning_key::inversion, "1", 1},
        {tuning_key::inversion, "Normal", 1},    {tuning_key::inversion, "AUTO", 0},
        {tuning_key::inversion, "3", 0},         {tuning_key::pilot, "OFF", 1},
        {tuning_key::pilot, "1", 1},             {tuning_key::pilot, "on", 2},
        {tuning_key::pilot, "2", 2},             {tuning_key::pilot, "AUTO", 0},
        {tuning_key::rolloff, "20", 1},          {tuning_key::rolloff, "1", 1},
        {tuning_key::rolloff, "25", 2},          {tuning_key::rolloff, "2", 2},
        {tuning_key::rolloff, "35", 3},          {tuning_key::rolloff, "3", 3},
        {tuning_key::rolloff, "0.35", 0},        {tuning_key::rolloff, "AUTO", 0},
    };
    // The key is printed as its int so that a failing row can be told apart from a row with the
    // same word under another key.
    for (const word_case& c : cases)
        EXPECT_EQ(tuning_word_code(c.key, c.word), c.code) << int(c.key) << " " << c.word;

    // Each vector is indexed by code, so the line for code n is texts[n], with AUTO at position 0.
    // For example, code 2 for pilot reads "Default pilot: ON".
    const std::pair<tuning_key, std::vector<std::string>> lines[] = {
        {tuning_key::modulation,
         {"Default modulation: AUTO", "Default modulation: QPSK", "Default modulation: 8PSK",
          "Default modulation: 16APSK", "Default modulation: 32APSK", "Default modulation: QPSK-S2",
          "Default modulation: Turbo QPSK", "Default modulation: Turbo 8PSK", "Default modulation: Turbo 16PSK"}},
        {tuning_key::inversion,
         {"Default spectral inversion: AUTO", "Default spectral inversion: NORMAL",
          "Default spectral inversion: INVERTED"}},
        {tuning_key::pilot, {"Default pilot: AUTO", "Default pilot: OFF", "Default pilot: ON"}},
        {tuning_key::rolloff,
         {"Default rolloff: AUTO", "Default rolloff: 0.20", "Default rolloff: 0.25", "Default rolloff: 0.35"}},
    };
    for (const auto& [key, texts] : lines)
        for (size_t code = 0; code < texts.size(); ++code) EXPECT_EQ(tuning_code_line(key, int(code)), texts[code]);
}

// leading_decimal reads like atoi. It skips leading space, takes a sign and stops at the first
// non-digit, so "12abc" gives 12 and "0x10" gives 0. "4294967295" comes back as -1, its 32-bit
// two's-complement value.
TEST(TunerIniWords, DecimalValues) {
    const std::pair<const char*, int> cases[] = {{"12abc", 12}, {"abc", 0},     {"", 0},     {" -3", -3},
                                                 {"+7", 7},     {"0x10", 0},    {"007", 7}, {"4294967295", -1}};
    for (const auto& [text, value] : cases) EXPECT_EQ(leading_decimal(text), value) << text;
}

TEST(TunerTuningCodes, ModulationFecAndPolarisation) {
    // Each table is indexed by the Tevii value passed in. Indexes past the known values, and
    // all-ones, map to 0.
    const int modulation[] = {0, 1, 10, 11, 12, 9, 13, 14, 15, 0, 0};
    const int fec[] = {0, 1, 4, 6, 8, 9, 11, 12, 13, 14, 0, 0};
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(tevii_modulation_code(i), modulation[i]) << i;
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(tevii_fec_code(i), fec[i]) << i;
    EXPECT_EQ(tevii_modulation_code(0xFFFFFFFF), 0);
    EXPECT_EQ(tevii_fec_code(0xFFFFFFFF), 0);
    // Only 0 gives horizontal. Every other value tried, all-ones included, gives vertical.
    EXPECT_EQ(tevii_polarisation_code(0), tevii_pol_horizontal);
    for (uint32_t p : {1u, 2u, 3u, 0xFFFFFFFFu}) EXPECT_EQ(tevii_polarisation_code(p), tevii_pol_vertical) << p;
    // These pin the two codes' values, so the polarisation checks above cannot pass merely because
    // the two constants are equal.
    EXPECT_EQ(tevii_pol_horizontal, 2);
    EXPECT_EQ(tevii_pol_vertical, 1);
}

// The high oscillator and tone 1 are chosen only when the frequency is strictly above the switch.
// At 11700000 against a switch of 11700000 it stays low, while 11700001 goes high. With a switch
// of 0, a frequency of 0 still gets the low oscillator.
TEST(TunerTuningCodes, BandChoiceAtTheSwitchFrequency) {
    struct {
        uint32_t frequency, lof_switch;
        uint32_t lof;
        int tone;
    } cases[] = {
        {11700000, 11700000, 9750000, 0}, {11700001, 11700000, 10600000, 1}, {11699999, 11700000, 9750000, 0},
        {10750000, 0, 10600000, 1},  // a circular LNB's switch of 0: always the high oscillator
        {0, 0, 9750000, 0},           {0xFFFFFFFF, 0xFFFFFFFE, 10600000, 1},
    };
    for (const auto& c : cases) {
        // The low (9750000) and high (10600000) oscillators are fixed for every row, so only the
        // frequency and switch decide the choice.
        const band_choice b = choose_band(c.frequency, 9750000, 10600000, c.lof_switch);
        EXPECT_EQ(b.lof, c.lof) << c.frequency;
        EXPECT_EQ(b.tone, c.tone) << c.frequency;
    }
}

// The clock arguments 7, 5, 9 give the "07:05:09" prefix that every expected line starts with. The
// string is built from the n bytes reported, so no terminator is needed.
std::string line_of(const char* format, ...) {
    char line[log_line_bytes];
    va_list args;
    va_start(args, format);
    const size_t n = kx_format_line(line, 7, 5, 9, format, args);
    va_end(args);
    return std::string(line, n);
}

// A line is the 8-character time, a space, the text and CRLF, cut to log_line_bytes in total. A
// cut line still ends in CRLF.
TEST(TunerLogLine, TimeTextAndCrLfWithinAThousandBytes) {
    EXPECT_EQ(line_of("Device %i", 3), "07:05:09 Device 3\r\n");
    EXPECT_EQ(line_of("%s", ""), "07:05:09 \r\n");
    const std::string long_text(5000, 'x');
    const std::string cut = line_of("\tName: %s", long_text.c_str());
    EXPECT_EQ(cut.size(), log_line_bytes);
    EXPECT_EQ(cut.substr(0, 16), "07:05:09 \tName: ");
    EXPECT_EQ(cut.substr(cut.size() - 3), "x\r\n");
    // The time and space take 9 bytes and CRLF takes 2, so a text of log_line_bytes - 11 bytes
    // fills the line exactly: 9 + (log_line_bytes - 11) + 2 = log_line_bytes, with nothing cut.
    const std::string fits(log_line_bytes - 11, 'y');
    EXPECT_EQ(line_of("%s", fits.c_str()), "07:05:09 " + fits + "\r\n");
}

// KX_PTR with kx_ptr prints a pointer as two uppercase hex digits per byte, zero-padded. With
// 8-byte pointers, 0xAB becomes 14 zeros followed by AB.
TEST(TunerLogLine, PointersAtFullWidth) {
    char text[64];
    std::snprintf(text, sizeof text, "0x" KX_PTR, kx_ptr(reinterpret_cast<void*>(uintptr_t(0xAB))));
    EXPECT_EQ(std::string(text), "0x" + std::string(sizeof(void*) * 2 - 2, '0') + "AB");
}

// The splitter's lines under a stream of garbage, on simulated time: each
// kind at most once a second, the rest counted.
uint32_t sim_now_ms = 0;
// Installed as the tick source in SetUp, so each step sets the clock just by assigning sim_now_ms.
uint32_t sim_tick() { return sim_now_ms; }

// Each test logs into its own temporary directory at level 1. The per-kind stream counters are
// zeroed so no suppressed count carries over from an earlier test. TearDown puts back level 0 and
// the default tick source.
struct TunerLogRepeats : testing::Test {
    test_support::temp_dir dir;
    void SetUp() override {
        kx_log_set_dir(dir.path.c_str());
        kx.log_level = 1;
        for (kx_line_count& c : kx.stream_lines) c = kx_line_count{};
        tick_set_source(sim_tick);
    }
    void TearDown() override {
        kx.log_level = 0;
        tick_set_source(nullptr);
    }
    // The lines written since the last call, without their time.
    std::vector<std::string> taken;
    // The whole log is reread on each call and split at CRLF, dropping log_time_bytes of time from
    // each line. Only the lines beyond those returned last time are handed back, which relies on
    // the file only growing.
    std::vector<std::string> take() {
        std::vector<std::string> all;
        const std::string text = test_support::read_file(dir.file("kestrix.log"));
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find("\r\n", at);
            all.push_back(text.substr(at + log_time_bytes, end - at - log_time_bytes));
            at = end + 2;
        }
        std::vector<std::string> fresh(all.begin() + long(taken.size()), all.end());
        taken = all;
        return fresh;
    }
};

TEST_F(TunerLogRepeats, EachKindOnceASecondWithItsCount) {
    using lines = std::vector<std::string>;
    struct step {
        uint32_t at_ms;
        std::function<void()> act;
        lines written;
    };
    // At 0 ms the first no-packets line is written, and the three at 10 ms fall in the same second
    // and are only counted. At 1000 ms the count of 3 is written in place of the new line, which
    // becomes the next second's count of 1. kx_log_counts(false) at 1999 ms writes nothing yet. At
    // 2000 ms that pending 1 is written just before the unrelated DelFilter line.
    const step steps[] = {
        {0, [] { kx_log_stream(ts_line_no_packets, 500); }, {"500 bytes without packets !"}},
        {10, [] { for (int i = 0; i < 3; ++i) kx_log_stream(ts_line_no_packets, 600); }, {}},
        {20, [] { kx_log_stream(ts_line_short_sample); }, {"Sample not contain enought data !"}},
        {500, [] { kx_log("StopDVB()"); }, {"StopDVB()"}},
        // The count starts the kind's next second, in which this line is counted.
        {1000,
         [] { kx_log_stream(ts_line_no_packets, 700); },
         {"bytes without packets: 3 similar lines left out !"}},
        {1999, [] { kx_log_counts(false); }, {}},
        {2000, [] { kx_log("DelFilter(1)"); }, {"bytes without packets: 1 similar lines left out !", "DelFilter(1)"}},
        {3500, [] { kx_log_stream(ts_line_no_packets, 800); }, {"800 bytes without packets !"}},
        {3600,
         [] {
             kx_log_stream(ts_line_unknown_type);
             kx_log_stream(ts_line_unknown_type);
         },
         {"Unknown CalllBack type !"}},
        // A stop tells what its stream left out at once.
        {3700, [] { kx_log_counts(true); }, {"Unknown CalllBack type: 1 similar lines left out !"}},
    };
    // The clock is set before each action, so the once-a-second rule is measured against that
    // step's time.
    for (const step& s : steps) {
        sim_now_ms = s.at_ms;
        s.act();
        EXPECT_EQ(take(), s.written) << "at " << s.at_ms << " ms";
    }
}

// Reads until read returns 0 or fails. On the non-blocking FIFO an empty pipe ends the loop
// instead of waiting.
std::string read_available(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
}

// Unlike take, only lines ending in CRLF are kept, so a partly read line at the end is dropped.
std::vector<std::string> texts_of(const std::string& log) {
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(log.substr(at + log_time_bytes, end - at - log_time_bytes));
    return out;
}

// kestrix.log as a FIFO without a reader, or with one that has stopped
// reading: the calls return at once, their lines counted, and once the FIFO
// is read again the next line is preceded by the count.
TEST_F(TunerLogRepeats, AFifoThatIsNotReadNeverHoldsTheCaller) {
    const std::pair<const char*, bool> cases[] = {{"no reader", false}, {"a reader that does not read", true}};
    // At about 400 bytes each, 300 lines come to roughly 120000 bytes.
    constexpr int stalled = 300;  // of about 400 bytes: more than a pipe holds
    const std::string padding(380, '.');
    const std::regex count(R"((\d+) lines could not be written !)");
    const auto run = [&](bool held_open) {
        test_support::temp_dir fifo_dir;
        const std::string fifo = fifo_dir.file("kestrix.log");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        kx_log_set_dir(fifo_dir.path.c_str());
        // Zeroed so the count line checked below covers only this run's lost lines.
        kx.log_lines_lost = 0;
        int reader = held_open ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        std::promise<void> done;
        std::future<void> returned = done.get_future();
        std::thread caller([&] {
            for (int i = 0; i < stalled; ++i) kx_log("line %d %s", i, padding.c_str());
            done.set_value();
        });
        // All 300 calls must return within two seconds while nothing reads the FIFO.
        EXPECT_EQ(returned.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        // With no reader, the FIFO is opened only after the caller is done, so nothing can have
        // arrived. With a held-open reader the pipe fills first, so some lines did arrive.
        if (reader < 0) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string arrived;  // reading lets a caller that waits go: the test fails rather than hangs
        // Draining while waiting frees a caller that blocked on a full pipe. The test then fails
        // on the time check above instead of hanging.
        while (returned.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            arrived += read_available(reader);
        caller.join();
        arrived += read_available(reader);
        EXPECT_EQ(arrived.empty(), !held_open);
        // These are written with a reader present, so the first must be preceded by the lost-lines
        // count.
        kx_log("DelFilter(1)");
        kx_log("DelFilter(2)");
        std::vector<std::string> got = texts_of(arrived + read_available(reader));
        close(reader);
        ASSERT_GE(got.size(), 3u);
        EXPECT_TRUE(std::regex_match(got[got.size() - 3], count)) << got[got.size() - 3];
        EXPECT_EQ(got[got.size() - 2], "DelFilter(1)");
        EXPECT_EQ(got[got.size() - 1], "DelFilter(2)");
        // Every stalled line arrived whole and in order, or was counted.
        size_t next = 0;
        std::smatch m;
        // Every line except the last two is either a count, which skips that many line numbers, or
        // must be the next stalled line, in order. For example, 150 whole lines followed by "150
        // lines could not be written !" bring next to 300.
        for (size_t k = 0; k + 2 < got.size(); ++k) {
            if (std::regex_match(got[k], m, count))
                next += std::stoul(m[1]);
            else
                EXPECT_EQ(got[k], "line " + std::to_string(next++) + " " + padding);
        }
        EXPECT_EQ(next, size_t(stalled));
    };
    for (const auto& [name, held_open] : cases) {
        SCOPED_TRACE(name);
        run(held_open);
    }
}

// The readers look in the current directory at each read.
struct TunerSettings : testing::Test {
    test_support::temp_dir dir;
    std::string saved;
    // The readers take kestrix.ini from the current directory, so SetUp moves into the temporary
    // directory and TearDown returns to the saved one. The buffer from getcwd(nullptr, 0) is freed
    // once it has been copied.
    void SetUp() override {
        char* cwd = getcwd(nullptr, 0);
        saved = cwd;
        free(cwd);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved.c_str()), 0); }
};

TEST_F(TunerSettings, DefaultsWithoutAFile) {
    // Setting nonzero values and true first shows the readers reset them to their defaults, rather
    // than leaving them as they were, when no file exists.
    kx.default_modulation = kx.default_inversion = kx.default_pilot = kx.default_rolloff = 9;
    kx.demux.no_pid_filter = true;
    EXPECT_EQ(read_log_level(), 0);
    read_tuning_defaults();
    EXPECT_FALSE(kx.demux.no_pid_filter);
    EXPECT_EQ(kx.default_modulation + kx.default_inversion + kx.default_pilot + kx.default_rolloff, 0);
    EXPECT_EQ(read_device_id(), 0u);
}

// The [other] section and the later [Kestrix] section are not used: Log comes out as 3, not 5 or
// 9. Section and key names match regardless of case, spaces around the value are dropped, and
// quotes around a word are removed. "2x" still turns the filter setting on, and -1 reads back as
// 0xFFFFFFFF.
TEST_F(TunerSettings, ValuesAsTheReaderTakesThem) {
    dir.write("kestrix.ini",
              "[other]\nLog=5\n[KESTRIX]\n  log = 3 \nNoPidFilter=2x\nmodulation=\"dvb-s2\"\nInversion=INVERTED\n"
              "Pilot=off\nRolloff=20\nDevice_ID=-1\n[Kestrix]\nLog=9\n");
    EXPECT_EQ(read_log_level(), 3);
    read_tuning_defaults();
    EXPECT_TRUE(kx.demux.no_pid_filter);
    EXPECT_EQ(kx.default_modulation, 2);
    EXPECT_EQ(kx.default_inversion, 2);
    EXPECT_EQ(kx.default_pilot, 1);
    EXPECT_EQ(kx.default_rolloff, 1);
    EXPECT_EQ(read_device_id(), 0xFFFFFFFFu);
    // The level is read into 16 bytes: a longer value is cut first.
    dir.write("kestrix.ini", "[Kestrix]\nLog=0000000000000000002\nDevice_ID=7junk\n");
    EXPECT_EQ(read_log_level(), 0);
    EXPECT_EQ(read_device_id(), 7u);
    // Clears the global so later tests start with the PID filter on.
    kx.demux.no_pid_filter = false;
}

}  // namespace
