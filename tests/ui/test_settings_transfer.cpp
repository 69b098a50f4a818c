// The settings dialog's rules without widgets: the "UI settings.ini" lists,
// the port and speed texts, the choice rule and the transfer both ways.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <string>
#include <vector>

#include "ui/core/settings_transfer.h"

namespace {

// Writes the INI by hand, reads it back through QSettings, and checks the entries that
// ui_list_entries yields for three lists. Two sections differ only in case, keys sit at several
// depths, and one list has no section at all.
TEST(UiSettingsLists, OrderAndCaseAsTheCaseBlindIniClass) {
    QTemporaryDir dir;
    // The file name has a space in it, and the port list's section is written as "port%20list".
    // That is the percent form QSettings reads back as a group name holding a space, and it is the
    // section that list_port picks up here.
    QFile file(dir.filePath("UI settings.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Inside the C strings, "\\" becomes one backslash in the file, and QSettings INI reads a
    // backslash in a key as a subgroup. So "c\k=3" is key k in group c, and "empty\sub\x" puts
    // "empty" two levels above its only key.
    file.write(
        "[Server List]\nc\\k=3\n"
        "[server list]\nb\\primary=203.0.113.5\nB\\x=1\na\\Zeta=1\na\\alpha=2\n10\\k=10\n2\\k=2\n"
        "empty\\sub\\x=1\n[server list/d]\nname=4\n"
        "[port%20list]\n1\\25555=ignored\n2\\2080=\n");
    file.close();
    QSettings ini(file.fileName(), QSettings::IniFormat);
    // Flattens the entries to strings. With values set, each entry goes through ui_list_item_text,
    // which gives "label ( value )" as the expectations show. Without values, each entry gives its
    // label, plus "=" only if a value was read, so an unwanted read value shows up in the string.
    auto entries = [&](const char* group, bool values) {
        std::vector<std::string> out;
        for (const UiListEntry& e : ui_list_entries(ini, group, values))
            out.push_back((values ? ui_list_item_text(e) : e.label + (e.value.isValid() ? "=" : "")).toStdString());
        return out;
    };
    // "10" sorts before "2"; "a" takes "alpha" before "Zeta"; "B" and "b"
    // are one group whose first key is "primary"; "[Server List]" is the
    // same list; a group with only deeper keys is an entry without a key.
    EXPECT_EQ(entries(list_server, true),
              (std::vector<std::string>{"k ( 10 )", "k ( 2 )", "alpha ( 2 )", "primary ( 203.0.113.5 )", "k ( 3 )",
                                        "name ( 4 )", " (  )"}));
    // "1\25555=ignored" has a value in the file, yet no "=" appears, so the call with values false
    // reads none.
    EXPECT_EQ(entries(list_port, false), (std::vector<std::string>{"25555", "2080"})) << "no values read";
    // A list whose section is missing from the file gives no entries rather than failing.
    EXPECT_TRUE(entries(list_speed_in, true).empty());
}

TEST(UiSettingsTransfer, PortSpeedAndAddressTexts) {
    struct port_case {
        const char* text;
        const char* addr;
        uint16_t port;
    } ports[] = {{"10.0.0.5:2046", "10.0.0.5", 2046},
                 {"2046", "", 2046},
                 {":2046", "", 0},
                 {"abc", "", 0},
                 {"70000", "", 4464},
                 {"host:", "host", 0}};
    for (const port_case& c : ports) {
        QString addr = "earlier";
        uint16_t port = 1;
        take_udp_port(c.text, &addr, &port);
        // The expected text is the address, a colon and the port when an address was taken, or the
        // port alone otherwise, as udp_port_text formats the pair.
        EXPECT_EQ(udp_port_text(addr, port).toStdString(),
                  *c.addr ? c.addr + (":" + std::to_string(c.port)) : std::to_string(c.port))
            << c.text;
    }
    // Refused speeds leave 7:9 as it was.
    struct speed_case {
        const char* text;
        uint32_t min, max;
    } speeds[] = {
        {"1000:8000", 1000, 8000}, {"700", 700, 700}, {":9000", 7, 9},      {"0", 7, 9},    {"", 7, 9}, {"-5", 7, 9},
        {"9000:0", 7, 9},          {"abc:1", 7, 9},   {"4294967295", 7, 9}, {"1:2:3", 7, 9}};
    for (const speed_case& c : speeds) {
        uint32_t min = 7, max = 9;
        // No accepted case has 7 as its minimum, so c.min != 7 marks the cases where take_speed
        // must report success.
        EXPECT_EQ(take_speed(c.text, &min, &max), c.min != 7) << c.text;
        // Compares through speed_pair_text, so the check covers the refused cases, which must
        // leave min and max at 7:9, as well as the formatting.
        EXPECT_EQ(speed_pair_text(min, max).toStdString(), speed_pair_text(c.min, c.max).toStdString()) << c.text;
    }
    // When min and max are equal, the pair shows as the one number with no colon.
    EXPECT_EQ(speed_text(500000, 500000), "500000");
    // A leading zero, an octet above 255, an empty part and an empty text are all refused.
    for (const char* bad : {"...", "10.0.0.", "010.0.0.1", "300.1.1.1", ""}) EXPECT_FALSE(is_dotted_ipv4(bad)) << bad;
    EXPECT_TRUE(is_dotted_ipv4("10.0.5.7"));
    // A listen address must be a full dotted address with no leading zero, no short form, no host
    // name and no trailing space. An empty text is the one non-address the test accepts.
    for (const char* bad : {"010.0.0.1", "127.1", "localhost", "127.0.0.1 "}) EXPECT_FALSE(is_listen_address(bad)) << bad;
    EXPECT_TRUE(is_listen_address("") && is_listen_address("127.0.0.1"));
}

// chosen_value takes the item's data only when the typed text still equals the selected item's
// text and that item has data. Otherwise it takes the typed text, and an empty list with index −1
// gives an empty value.
TEST(UiSettingsTransfer, ChoiceRule) {
    const QStringList texts = {"fast ( 2000:16000 )", "9000"};
    const QVector<QVariant> data = {QString("2000:16000"), QVariant()};
    struct choice_case {
        int index;
        const char* text;
        const char* value;
    } cases[] = {{0, "fast ( 2000:16000 )", "2000:16000"},  // a list item: its data
                 {0, "1000:8000", "1000:8000"},             // typed over an item
                 {1, "9000", "9000"},                       // added by Enter, without data
                 {-1, "", ""}};                             // an empty list
    for (const choice_case& c : cases)
        EXPECT_EQ(chosen_value({texts, data, c.index, c.text}).toStdString(), c.value) << c.text;
}

// Each case stores settings, shows them in a form, applies the optional edits and accepts.
// Acceptance must raise no refusal, and the stored fields must come out as listed.
TEST(UiSettingsTransfer, ShownThenTaken) {
    const char* const listed = "198.51.100.2";
    // Stored fields, edits (-1: none), what is shown, what acceptance takes.
    struct transfer_case {
        int debug;
        const char *server, *ptp;
        int tun_timeout;
        const char* dial;
        bool no_servers;
        int check_debug, choose_ptp;
        int shown_server, shown_ptp, shown_dial;
        int taken_debug;
        const char *taken_server, *taken_ptp;
        int taken_timeout;
    } cases[] = {
        {3, listed, "10.128.0.1", 20, "", false, -1, -1, 1, 1, 0, 3, listed, "10.128.0.1", 20},
        {3, listed, "10.128.0.1", 20, "isp", false, 0, -1, 1, 1, 1, 0, listed, "10.128.0.1", 20},
        {0, listed, "10.128.0.1", 20, "ISP", false, 1, -1, 1, 1, 0, 1, listed, "10.128.0.1", 20},
        {0, "192.0.2.99", "10.128.0.1", 20, "office", false, -1, -1, 0, 1, 0, 0, "198.51.100.1", "10.128.0.1", 20},
        {0, listed, "10.128.0.1", 20, "", true, -1, -1, -1, 1, 0, 0, listed, "10.128.0.1", 20},
        {0, listed, "10.128.0.1", 20, "", false, -1, 0, 1, 1, 0, 0, listed, "10.128.0.1", 20},
        {0, listed, "10.0.0.9", 20, "", false, -1, -1, 1, 0, 0, 0, listed, "10.0.0.9", 20},
        {0, listed, "10.128.0.1", 20, "", false, -1, 3, 1, 1, 0, 0, listed, "172.19.0.1", 20},
        {0, listed, "10.128.0.1", 0, "", false, -1, -1, 1, 1, 0, 0, listed, "10.128.0.1", 30},
    };
    // Worked rows: a stored debug level of 3 with the box untouched is taken back as 3, and
    // unticking gives 0. "ISP" does not match the listed "isp", so the first dial entry is shown.
    // A server that is not in the list shows index 0 and takes that item's data. A tunnel peer
    // that is not in the list also shows index 0 but is kept as stored. Picking the first peer
    // keeps the stored peer, while picking the fourth takes its text. A stored time-out of 0
    // leaves the form's 30, which is then taken.
    for (const transfer_case& c : cases) {
        // The pointer difference gives the row's index, so a failure names its case.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        ConnectionSettings s;
        s.debug = uint16_t(c.debug);
        s.server = c.server;
        s.tap_ptp_ip = c.ptp;
        s.tap_tun_timeout = uint16_t(c.tun_timeout);
        // Equal ends make the speed show as the single text "500000", which the check below
        // expects.
        s.speed_in_min = s.speed_in_max = s.speed_out_min = s.speed_out_max = 500000;
        s.port = 2002;
        s.server_port = 25555;
        s.mtu = 500;
        s.mru = 1400;
        s.tap_ip = "10.0.0.2";
        // The widgets as the dialog builds them, with a two-server list.
        settings_form_state st;
        // This is the form's own time-out before show_settings runs. The last case relies on it
        // surviving a stored 0.
        st.tun_timeout = 30;
        // The form field is {texts, data, index, text}. Here the two server items carry their
        // addresses as data, and nothing is selected until show_settings picks one.
        if (!c.no_servers) st.serveraddr = {{"one", "two"}, {QString("198.51.100.1"), QString(listed)}, -1, ""};
        st.dial1 = {{"don't dial", "isp"}, {QVariant(), QVariant()}, 0, ""};
        // The four peer items carry no data, so each is chosen by its text.
        st.ptp_ip = {{"10.0.0.1", "10.128.0.1", "192.168.255.1", "172.19.0.1"}, QVector<QVariant>(4), 0, ""};
        show_settings(s, c.dial, true, &st);
        EXPECT_EQ(st.serveraddr.index, c.shown_server);
        EXPECT_EQ(st.ptp_ip.index, c.shown_ptp);
        EXPECT_EQ(st.dial1.index, c.shown_dial);
        // The disconnect box is ticked only when a dial entry name was passed in, whether or not
        // it matches a list item.
        EXPECT_EQ(st.disconnect, *c.dial != 0) << "follows the hang-up key whenever an entry is named";
        EXPECT_EQ(st.debug, c.debug != 0);
        EXPECT_EQ(st.speed_in.text, "500000");
        if (c.check_debug >= 0) st.debug = c.check_debug;
        // Sets the index and the text together, as picking an item in the box does.
        if (c.choose_ptp >= 0) st.ptp_ip.text = st.ptp_ip.texts[st.ptp_ip.index = c.choose_ptp];
        // Acceptance must refuse no field, so the checks that follow test what was taken, not what
        // was kept.
        EXPECT_FALSE(take_settings(st, &s).any());
        EXPECT_EQ(s.debug, c.taken_debug);
        EXPECT_EQ(s.server, c.taken_server);
        EXPECT_EQ(s.tap_ptp_ip, c.taken_ptp);
        EXPECT_EQ(s.tap_tun_timeout, c.taken_timeout);
    }
}

// Values the engine cannot use, or that would listen beyond the loopback
// without an address typed, are refused and the earlier value kept.
TEST(UiSettingsTransfer, PortsPacketSizesAndListenAddresses) {
    // Each case makes one edit on freshly shown settings. A refused case must report exactly that
    // field, and where given, taken checks what the settings hold afterward. Unlike take_udp_port
    // on its own, acceptance refuses a local port of 70000 instead of wrapping it. An MTU of 70000
    // is taken wrapped, as 4464. The MRU takes 1548 but refuses 1549.
    struct refusal_case {
        const char* name;
        std::function<void(settings_form_state&)> edit;
        bool refused;
        settings_field field;
        // Runs after acceptance. A null predicate checks only the refusal.
        std::function<bool(const ConnectionSettings&)> taken;
        // When set, this changes the base settings before they are shown, so the edit starts from
        // that stored state.
        void (*stored)(ConnectionSettings&) = nullptr;  // the settings in force, when not the usual
    } cases[] = {
        {"server port emptied", [](settings_form_state& st) { st.serverport.text = ""; }, true,
         settings_field::serverport, [](const ConnectionSettings& s) { return s.server_port == 25555; }},
        {"server port 0", [](settings_form_state& st) { st.serverport.text = "0"; }, true, settings_field::serverport,
         nullptr},
        {"server port past 16 bits", [](settings_form_state& st) { st.serverport.text = "70000"; }, true,
         settings_field::serverport, nullptr},
        {"server port", [](settings_form_state& st) { st.serverport.text = "2099"; }, false,
         settings_field::serverport, [](const ConnectionSettings& s) { return s.server_port == 2099; }},
        {"local UDP port emptied", [](settings_form_state& st) { st.udp_port.text = ""; }, true,
         settings_field::udp_port, [](const ConnectionSettings& s) { return s.port == 2002; }},
        {"local UDP port without its number", [](settings_form_state& st) { st.udp_port.text = "10.0.0.5:"; }, true,
         settings_field::udp_port, [](const ConnectionSettings& s) { return s.port_addr.isEmpty(); }},
        {"local UDP port past 16 bits", [](settings_form_state& st) { st.udp_port.text = "70000"; }, true,
         settings_field::udp_port, nullptr},
        // The engine binds 0 to any free port.
        {"local UDP port 0", [](settings_form_state& st) { st.udp_port.text = "0"; }, false,
         settings_field::udp_port, [](const ConnectionSettings& s) { return s.port == 0 && s.port_addr.isEmpty(); }},
        {"local UDP port 0 on an address", [](settings_form_state& st) { st.udp_port.text = "10.0.0.5:0"; }, false,
         settings_field::udp_port,
         [](const ConnectionSettings& s) { return s.port == 0 && s.port_addr == "10.0.0.5"; }},
        {"local UDP port 0 stored, saved unchanged", [](settings_form_state&) {}, false, settings_field::udp_port,
         [](const ConnectionSettings& s) { return s.port == 0; }, [](ConnectionSettings& s) { s.port = 0; }},
        {"local UDP port 0 stored, emptied", [](settings_form_state& st) { st.udp_port.text = ""; }, true,
         settings_field::udp_port, [](const ConnectionSettings& s) { return s.port == 0; },
         [](ConnectionSettings& s) { s.port = 0; }},
        {"MRU 0", [](settings_form_state& st) { st.mru.text = "0"; }, true, settings_field::mru,
         [](const ConnectionSettings& s) { return s.mru == 1400; }},
        {"MRU past what the engine reads", [](settings_form_state& st) { st.mru.text = "1549"; }, true,
         settings_field::mru, nullptr},
        {"MRU at its bounds", [](settings_form_state& st) { st.mru.text = "1548"; }, false, settings_field::mru,
         [](const ConnectionSettings& s) { return s.mru == 1548; }},
        {"MTU emptied", [](settings_form_state& st) { st.mtu.text = ""; }, true, settings_field::mtu,
         [](const ConnectionSettings& s) { return s.mtu == 500; }},
        {"MTU below one packet", [](settings_form_state& st) { st.mtu.text = "155"; }, true, settings_field::mtu,
         nullptr},
        {"MTU past 16 bits keeps its low bits", [](settings_form_state& st) { st.mtu.text = "70000"; }, false,
         settings_field::mtu, [](const ConnectionSettings& s) { return s.mtu == 4464; }},
        {"proxy address emptied", [](settings_form_state& st) { st.http.ip = ""; }, true, settings_field::http_ip,
         [](const ConnectionSettings& s) { return s.http.ip == "127.0.0.1"; }},
        {"proxy on every address, typed", [](settings_form_state& st) { st.socks.ip = "0.0.0.0"; }, false,
         settings_field::socks_ip, [](const ConnectionSettings& s) { return s.socks.ip == "0.0.0.0"; }},
        // Off, they write no listener and their greyed fields take no
        // typing: an empty address stored earlier is not refused.
        {"proxy that is off, its stored address empty", [](settings_form_state&) {}, false,
         settings_field::int3_ip, [](const ConnectionSettings& s) { return s.int3.ip.isEmpty(); },
         [](ConnectionSettings& s) { s.int3 = {false, "", 3129}; }},
        {"tunnel that is off, its stored address empty, shown masked",
         [](settings_form_state& st) { st.tap_section = false, st.tap_ip = "..."; }, false, settings_field::tap_ip,
         [](const ConnectionSettings& s) { return s.tap_ip.isEmpty(); }, [](ConnectionSettings& s) { s.tap_ip = ""; }},
        {"tunnel that is on, its stored address empty",
         [](settings_form_state& st) { st.tap_section = true, st.tap_ip = "..."; }, true, settings_field::tap_ip,
         nullptr, [](ConnectionSettings& s) { s.tap_ip = ""; }},
    };
    // The settings and the form are rebuilt for every case, so no edit or refusal carries over to
    // the next.
    for (const refusal_case& c : cases) {
        ConnectionSettings s;
        s.port = 2002;
        s.server = "203.0.113.5";
        s.server_port = 25555;
        s.speed_in_min = s.speed_in_max = s.speed_out_min = s.speed_out_max = 1000;
        s.mtu = 500;
        s.mru = 1400;
        s.tap_ip = "10.0.0.2";
        if (c.stored) c.stored(s);
        settings_form_state st;
        // A single tunnel peer is selected with its text filled in, so the peer field gives no
        // refusal of its own.
        st.ptp_ip = {{"10.0.0.1"}, {QVariant()}, 0, "10.0.0.1"};
        show_settings(s, "", false, &st);
        c.edit(st);
        const settings_refusals refused = take_settings(st, &s);
        // Exactly one refusal, or none, shows that an edit affects only its own field.
        EXPECT_EQ(refused.items.size(), c.refused ? 1 : 0) << c.name;
        EXPECT_EQ(refused.has(c.field), c.refused) << c.name;
        if (c.taken) {
            EXPECT_TRUE(c.taken(s)) << c.name;
        }
    }
}

// A refusal line names the field and the reason; a password's never shows
// the password, and a value too long for the box shows its start.
TEST(UiSettingsTransfer, RefusalLines) {
    // Builds settings with four problems and checks the refusal lines, one for each problem in the
    // order conf_text_problems gives them, joined by newlines.
    ConnectionSettings s;
    s.server = "203.0.113.5";
    s.passwd = "se cret";
    // 2000 characters is past what a line may hold. The line then shows only
    // refusal_text_max_chars of them, followed by "...".
    s.log = QString(2000, 'a');
    s.socks.ip.clear();
    // With the tunnel on, its address is checked and fails the address rule. With the tunnel off,
    // an empty address is not refused.
    s.tap = true;
    QStringList lines;
    for (const conf_text_problem& p : conf_text_problems(s)) lines << refusal_line(p);
    EXPECT_EQ(lines.join("\n").toStdString(),
              ("log \"" + QString(refusal_text_max_chars, 'a') + "...\": " +
               conf_text_fault_text(conf_text_fault::line_too_long) + "\npasswd: " +
               conf_text_fault_text(conf_text_fault::blank) +
               "\nsocks \"\": without an address the engine would listen on every interface: type 0.0.0.0 for that"
               "\ntunnel \"\": " + address_rule_text())
                  .toStdString());
}

}  // namespace
