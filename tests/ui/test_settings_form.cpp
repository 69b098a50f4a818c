// The settings dialog's widgets, its lists, and the settings transfer
// through the connect dialog: accepting and rejecting in local and download
// mode, and what acceptance refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/dialup.h"
#include "tests/ui/support/ui_testing.h"
#include "ui/mycoolthread.h"
#include "ui/qrconnectform.h"
#include "ui/qrsettingsform.h"
#include "ui/statform.h"

namespace {

// Registered at namespace scope, so the Qt environment from ui_testing is in place before any test
// here builds a widget; from this call on, gtest owns the environment object.
testing::Environment* const qt = testing::AddGlobalTestEnvironment(new ui_testing::qt_environment);

// Selects the whole edit text first, so the typed keys replace it instead of adding to it. With an
// empty text nothing is typed and the old text stays selected, which is why callers that want an
// empty box press Backspace afterwards.
void retype(QComboBox* box, const QString& text) {
    box->lineEdit()->selectAll();
    QTest::keyClicks(box->lineEdit(), text);
}

// Each test runs in its own working folder, which holds the combo lists and a two-entry
// phone-book, with dialing pointed at a fake pppd. form is built only by the tests that need a
// connect dialog.
class UiSettingsForm : public ::testing::Test {
protected:
    void SetUp() override {
        wd.write("UI settings.ini",
                 "[server%20list]\n1\\primary=203.0.113.5\n2\\backup=203.0.113.6\n"
                 "[speed_out%20list]\n1\\slow=500\n[port%20list]\n1\\25555=x\n");
        // Empty peer files are enough: their names become the dial1 entries after "don't dial",
        // sorted as isp then office.
        mkdir(wd.file("peers").c_str(), 0700);
        wd.write("peers/office", "");
        wd.write("peers/isp", "");
        dialup_set_paths({wd.file("peers"), wd.file("run"), QUORIN_FAKE_PPPD});
    }
    // The dial-up paths are process-wide, so they are restored here; otherwise a later test would
    // still read this folder's phone-book.
    void TearDown() override {
        drop_form();
        dialup_set_paths(dialup_default_paths());
    }
    // Can be called when no form exists, so TearDown also works for tests that never built one.
    // The three objects are deleted through the form's pointers while the form still exists, and
    // the form goes last.
    void drop_form() {
        if (!form) return;
        delete form->statForm;
        delete form->thread;
        delete form->subscriptions;
        form.reset();
    }
    // local: a configuration file of the interface's own and alice's
    // subscription; otherwise the first start, with a login typed.
    QrConnectForm& build(bool local) {
        // The subscription's tap flags make the settings form open with manual IP, route
        // replacement and local DNS checked. Without local files, the form starts with each
        // group's first button checked.
        if (local) {
            wd.write("quorin.conf", "[server]\nport=2080\n[remote]\nserver=203.0.113.6:25555\nlogin=alice\n");
            wd.write("Subscriptions.ini",
                     "[alice]\nQuorin\\passwd=pw\nQuorin\\remote\\server=203.0.113.6\n"
                     "Quorin\\remote\\speed_out_min=500\nQuorin\\remote\\speed_out_max=500\n"
                     "Quorin\\local\\tap_config_dhcp=false\nQuorin\\local\\tap_dns_server=false\n"
                     "Quorin\\local\\tap_route_replace=true\n");
        }
        // The connect dialog reads quorin.conf and Subscriptions.ini from the working folder as it
        // is built, so the files must be written before this line.
        form = std::make_unique<QrConnectForm>();
        // With no subscription file, the typed login decides where settings go: the accepted
        // values are later found under the bob group.
        if (!local) form->ui.login->setEditText("bob");
        return *form;
    }
    // Removes both files and forgets the recorded message boxes, so the next loop pass of a test
    // builds as on a first start and counts messages from zero.
    void rebuild_next() {
        drop_form();
        std::remove(wd.file("quorin.conf").c_str());
        std::remove(wd.file("Subscriptions.ini").c_str());
        script.questions.clear();
    }
    // Every widget that carries a setting, as one text.
    std::string widgets() const {
        // Joining the values with '|' lets one comparison show whether any edit survived a reject.
        const settings_form_state st = form->settingsForm->state();
        return QStringList({st.udp_port.text, st.logname, QString::number(st.debug), st.serveraddr.text,
                            st.speed_in.text, st.speed_out.text, st.mtu.text, st.dial1.text,
                            QString::number(st.disconnect), QString::number(st.http.checked), st.int3.ip,
                            QString::number(st.socks.port), st.tap_ip, st.ptp_ip.text,
                            QString::number(st.route_replace_enabled)})
            .join('|')
            .toStdString();
    }
    void edit_everything() {
        QrSettingsForm& s = *form->settingsForm;
        retype(s.ui.udp_port, "10.0.0.5:2046");
        s.ui.debug->setChecked(true);
        s.ui.serveraddr->setCurrentIndex(0);
        retype(s.ui.speed_in, "1000:8000");
        s.ui.speed_out->setCurrentIndex(0);
        retype(s.ui.mtu, "70000");
        s.ui.dial1->setCurrentIndex(1);
        s.ui.disconnect->setChecked(true);
        s.ui.http_proxy->setChecked(false);
        s.ui.int3_proxy->setChecked(true);
        retype(s.ui.int3_ip, "127.0.0.3");
        s.ui.socks_port->setValue(1081);
        s.ui.tap_ip->setText("10.0.5.7");
        s.ui.ptp_ip->setCurrentIndex(2);
        s.ui.route_replace_enabled->setChecked(true);
    }

    ui_testing::working_dir wd;
    // Answers modal dialogs as these tests use it: each entry of execs answers one exec with its
    // return value, and questions records each message box with its title and text.
    ui_testing::modal_script script;
    std::unique_ptr<QrConnectForm> form;
};

// Builds a bare settings form straight from the fixture's lists, without a connect dialog.
TEST_F(UiSettingsForm, ListsMaskRangesAndButtons) {
    QrSettingsForm f(nullptr);
    EXPECT_EQ(f.ui.serveraddr->itemText(1), "backup ( 203.0.113.6 )");
    EXPECT_EQ(f.ui.serveraddr->itemData(1).toString(), "203.0.113.6");
    EXPECT_EQ(f.ui.serverport->itemText(0), "25555");
    EXPECT_FALSE(f.ui.serverport->itemData(0).isValid());
    // The fixture file has no speed_in list, so this combo starts empty.
    EXPECT_EQ(f.ui.speed_in->count(), 0);
    ASSERT_EQ(f.ui.dial1->count(), 3);
    EXPECT_EQ(f.ui.dial1->itemText(0) + "|" + f.ui.dial1->itemText(1) + "|" + f.ui.dial1->itemText(2),
              "don't dial|isp|office");

    f.show();
    struct typed_case {
        const char* keys;
        const char* text;
    } typed[] = {{"10.1.2.3", "10.1.2.3"},
                 {"192.168.255.254", "192.168.255.254"},
                 {"", "..."},
                 {"1a0.b0.0.7", "10.0.0.7"},
                 {"1.2.3.4.5", "1.2.3.45"}};
    // Trace of the TAP IP mask 000.000.000.000. Letters are dropped, so "1a0.b0.0.7" becomes
    // 10.0.0.7. A dot moves to the next field; after the third dot no field is left, so "4.5" ends
    // as 45.
    for (const typed_case& c : typed) {
        // Clearing and resetting the cursor makes each case type from the first mask position.
        f.ui.tap_ip->clear();
        f.ui.tap_ip->setCursorPosition(0);
        QTest::keyClicks(f.ui.tap_ip, c.keys);
        EXPECT_EQ(f.ui.tap_ip->text(), c.text) << c.keys;
    }
    // Both values are out of range and clamp: 60 rises to the minimum 121, and 500 falls to the
    // maximum 120. Packing them as 121*1000+120 checks both in one comparison.
    f.ui.datatimeout->setValue(60);
    f.ui.tun_timeout->setValue(500);
    EXPECT_EQ(f.ui.datatimeout->value() * 1000 + f.ui.tun_timeout->value(), 121 * 1000 + 120);

    // Cancel finishes with 0 (rejected) and Save settings with 1 (accepted). The form is shown
    // again between the two clicks because finishing hides it.
    int finished = -1;
    QObject::connect(&f, &QDialog::finished, [&](int r) { finished = r; });
    f.ui.cancel_button->click();
    EXPECT_EQ(finished, 0);
    f.show();
    f.ui.pushButton->click();
    EXPECT_EQ(finished, 1);

    // Without the phone-book or the lists.
    dialup_set_paths({wd.file("none"), wd.file("run"), QUORIN_FAKE_PPPD});
    // With the phone-book folder missing and the lists file gone, dial1 keeps only "don't dial"
    // and both server combos are empty: 1*100 + 0 + 0 = 100.
    std::remove(wd.file("UI settings.ini").c_str());
    QrSettingsForm empty(nullptr);
    EXPECT_EQ(empty.ui.dial1->count() * 100 + empty.ui.serveraddr->count() + empty.ui.serverport->count(), 100);
}

// Names, kinds, texts and the form's own items, as the other windows and
// the translations find them.
TEST_F(UiSettingsForm, WidgetTree) {
    // Removing the lists and the phone-book leaves only the form's own items, so the tree below
    // does not depend on what the fixture wrote.
    std::remove(wd.file("UI settings.ini").c_str());
    dialup_set_paths({wd.file("none"), wd.file("run"), QUORIN_FAKE_PPPD});
    QrSettingsForm f(nullptr);
    // Returns the class name plus a text chosen by widget kind. A spin box shows as min-max=value
    // plus suffix, e.g. 121-600=300 sec; a line edit as text|inputMask; a combo as its items with
    // an editable: prefix. A name that is not found gives "missing".
    const auto shown = [&](const char* name) -> std::string {
        QObject* o = f.findChild<QObject*>(name);
        if (!o) return "missing";
        QString text;
        if (auto* label = qobject_cast<QLabel*>(o)) text = label->text();
        if (auto* group = qobject_cast<QGroupBox*>(o)) text = group->title();
        if (auto* button = qobject_cast<QAbstractButton*>(o)) text = button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(o)) text = edit->text() + "|" + edit->inputMask();
        if (auto* spin = qobject_cast<QSpinBox*>(o))
            text = QString("%1-%2=%3%4").arg(spin->minimum()).arg(spin->maximum()).arg(spin->value()).arg(spin->suffix());
        if (auto* combo = qobject_cast<QComboBox*>(o)) {
            QStringList items;
            for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
            text = (combo->isEditable() ? "editable:" : "") + items.join('|');
        }
        return std::string(o->metaObject()->className()) + " " + text.toStdString();
    };
    const std::pair<const char*, const char*> widgets[] = {
        {"Settings", "QTabWidget "},
        {"groupBox", "QGroupBox Global"},
        {"label", "QLabel local UDP port"},
        {"udp_port", "QComboBox editable:2002|2003|2036|2040|2046|2060|2066"},
        {"label_2", "QLabel log file name"},
        {"logname", "QLineEdit client.log|"},
        {"label_3", "QLabel session data timeout"},
        {"datatimeout", "QSpinBox 121-600=300 sec"},
        {"label_16", "QLabel log traffic every"},
        {"traffic", "QSpinBox 5-1000=60 sec"},
        {"debug", "QCheckBox verbose log file"},
        {"groupBox_3", "QGroupBox Server connection"},
        {"label_8", "QLabel server address"},
        {"serveraddr", "QComboBox "},
        {"label_9", "QLabel server port"},
        {"serverport", "QComboBox editable:"},
        {"label_10", "QLabel speed in"},
        {"speed_in", "QComboBox editable:"},
        {"label_11", "QLabel speed_out"},
        {"speed_out", "QComboBox editable:"},
        {"label_12", "QLabel MTU"},
        {"mtu", "QComboBox editable:500|1400|1500"},
        {"label_13", "QLabel MRU"},
        {"mru", "QComboBox editable:500|1400|1500"},
        {"conn_group", "QGroupBox Dial before connect"},
        {"dial1", "QComboBox don't dial"},
        {"disconnect", "QCheckBox disconnect before exit"},
        {"http_proxy", "QGroupBox HTTP(S) proxy"},
        {"label_43", "QLabel local IP"},
        {"http_ip", "QComboBox editable:127.0.0.1"},
        {"label_44", "QLabel local port"},
        {"http_port", "QSpinBox 1-65535=3128"},
        {"socks_proxy", "QGroupBox Socks 4/5 proxy"},
        {"label_18", "QLabel local IP"},
        {"socks_ip", "QComboBox editable:127.0.0.1"},
        {"label_19", "QLabel local port"},
        {"socks_port", "QSpinBox 1-65535=1080"},
        {"int3_proxy", "QGroupBox Low quality image compression proxy"},
        {"label_23", "QLabel local IP"},
        {"int3_ip", "QComboBox editable:127.0.0.1"},
        {"label_22", "QLabel local port"},
        {"int3_port", "QSpinBox 1-65535=3129"},
        {"int4_proxy", "QGroupBox Mid quality image compression proxy"},
        {"label_24", "QLabel local IP"},
        {"int4_ip", "QComboBox editable:127.0.0.1"},
        {"label_25", "QLabel local port"},
        {"int4_port", "QSpinBox 1-65535=3130"},
        {"tap_section", "QGroupBox enable TAP adapter"},
        {"label_21", "QLabel init timeout"},
        {"tun_timeout", "QSpinBox 1-120=30 sec"},
        {"label_20", "QLabel TAP IP address"},
        {"tap_ip", "QLineEdit ...|000.000.000.000"},  // the blank is the default one
        {"label_36", "QLabel ptp_ip"},
        {"ptp_ip", "QComboBox 10.0.0.1|10.128.0.1|192.168.255.1|172.19.0.1"},
        {"groupBox_9", "QGroupBox IP assignment method"},
        {"label_45", "QLabel via DHCP"},
        {"init_dhcp_enabled", "QRadioButton "},
        {"label_46", "QLabel manually assigned IP"},
        {"init_manual_enabled", "QRadioButton "},
        {"groupBox_8", "QGroupBox route change method"},
        {"label_47", "QLabel change metric"},
        {"route_metric_enabled", "QRadioButton "},
        {"label_48", "QLabel replace default route"},
        {"route_replace_enabled", "QRadioButton "},
        {"groupBox_10", "QGroupBox DNS settings"},
        {"label_49", "QLabel add server DNS via DHCP"},
        {"dns_server_enabled", "QRadioButton "},
        {"label_50", "QLabel use local DNS servers"},
        {"dns_local_enabled", "QRadioButton "},
        {"pushButton", "QPushButton Save settings"},
        {"cancel_button", "QPushButton Cancel"},
    };
    // Each name is checked on its own, so one missing or renamed widget fails with its name while
    // the rest are still checked.
    for (const auto& w : widgets) EXPECT_EQ(shown(w.first), w.second) << w.first;
    EXPECT_EQ(f.windowTitle(), "Quorin settings");
    QStringList tabs;
    // A bare form has all three tabs; inside a connect dialog without libtun.so the TAP tab is
    // absent, as RejectThenAcceptInBothModes expects.
    for (int i = 0; i < f.ui.Settings->count(); ++i)
        tabs << f.ui.Settings->widget(i)->objectName() + "=" + f.ui.Settings->tabText(i);
    EXPECT_EQ(tabs, (QStringList{"gensettings=General", "proxysettings=Proxy", "tapsettings=TAP"}));
    EXPECT_EQ(f.ui.Settings->currentIndex(), 0);
    // Each pair must be one exclusive group of exactly two buttons with the first checked, so the
    // defaults are DHCP, metric change and server DNS.
    const std::pair<QButtonGroup*, std::vector<QAbstractButton*>> groups[] = {
        {f.ui.init_dhcp, {f.ui.init_dhcp_enabled, f.ui.init_manual_enabled}},
        {f.ui.route, {f.ui.route_metric_enabled, f.ui.route_replace_enabled}},
        {f.ui.dns, {f.ui.dns_server_enabled, f.ui.dns_local_enabled}}};
    for (const auto& g : groups) {
        EXPECT_TRUE(g.first->exclusive());
        EXPECT_EQ(g.first->buttons().size(), 2);
        EXPECT_TRUE(g.second[0]->isChecked() && !g.second[1]->isChecked()) << g.second[0]->objectName().toStdString();
    }
    EXPECT_TRUE(f.ui.http_proxy->isChecked() && f.ui.socks_proxy->isChecked() && f.ui.tap_section->isChecked());
    EXPECT_FALSE(f.ui.int3_proxy->isChecked() || f.ui.int4_proxy->isChecked());
    EXPECT_TRUE(f.ui.disconnect->isChecked());
    EXPECT_EQ(f.ui.tap_ip->maxLength(), 15);
}

TEST_F(UiSettingsForm, RejectThenAcceptInBothModes) {
    // The same steps run in local mode and on a first start in download mode; rebuild_next at the
    // end removes the files the first pass wrote.
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "local settings" : "download mode");
        QrConnectForm& f = build(local);
        EXPECT_TRUE(f.ui.settings_button->isEnabled()) << "a subscription is loaded";
        EXPECT_EQ(f.settingsForm->ui.Settings->count(), 2) << "no TAP tab without libtun.so";
        // Syncing first means the snapshot of both files below already holds anything a sync adds,
        // so the later comparison sees only what the rejected dialog changed.
        f.sync_settings();
        const std::string before = widgets(), conf = wd.read("quorin.conf"), ini = wd.read("Subscriptions.ini");
        const QString server = f.server;
        // Rejected: every widget back from the fields, nothing written.
        script.execs = {[&](QDialog*) {
            edit_everything();
            EXPECT_NE(widgets(), before);
            return 0;
        }};
        f.ShowSettingsForm();
        EXPECT_EQ(widgets(), before);
        EXPECT_EQ(f.server, server);
        f.sync_settings();
        // A second sync after the reject must leave both files byte for byte as before.
        EXPECT_EQ(wd.read("quorin.conf") + wd.read("Subscriptions.ini"), conf + ini);
        EXPECT_EQ(f.ui.download_conf->isChecked(), !local);

        script.execs = {[&](QDialog*) {
            const QrSettingsForm& shown = *f.settingsForm;
            // In local mode these come from the tap flags build() wrote; in download mode there is
            // no subscription, so all three are false.
            EXPECT_EQ(shown.ui.init_manual_enabled->isChecked(), local);
            EXPECT_EQ(shown.ui.route_replace_enabled->isChecked(), local);
            EXPECT_EQ(shown.ui.dns_local_enabled->isChecked(), local);
            edit_everything();
            return 1;
        }};
        f.ShowSettingsForm();
        // Every edit is valid, so no warning box may be counted.
        EXPECT_EQ(script.count("message"), 0);
        EXPECT_TRUE(f.settings_local);
        EXPECT_TRUE(f.int3.enabled && !f.http.enabled);
        EXPECT_EQ(f.tap_ip + " " + f.tap_ptp_ip, "10.0.5.7 192.168.255.1");
        EXPECT_TRUE(f.tap_route_replace);
        const std::string written = wd.read("quorin.conf");
        // Each line follows from edit_everything. The int3 lines are matched together because its
        // section carries both the service number and its address.
        for (const char* line :
             {"debug=1\n", "port=10.0.0.5:2046\n", "server=203.0.113.5:25555\n", "speed_in=1000:8000\n",
              "speed_out=500\n", "mtu=4464\n", "port=127.0.0.1:1081\n", "service_int=3\nport=127.0.0.3:3129\n"})
            EXPECT_NE(written.find(line), std::string::npos) << line << written;
        // http_proxy was unchecked, so its section with service_int=0 must not be written.
        EXPECT_EQ(written.find("service_int=0\n"), std::string::npos) << "http is off";
        f.sync_settings();
        // Read back through QSettings, so the slashes below name the ini group and keys as saved.
        QSettings stored(subscriptions_file, QSettings::IniFormat);
        stored.beginGroup(local ? "alice" : "bob");
        // isp is dial1 index 1, and 8000 is the upper half of the typed 1000:8000; joining them
        // checks both keys in one comparison.
        EXPECT_EQ(stored.value("DIAL/CONNECTION").toString() + stored.value("Quorin/remote/speed_in_max").toString(),
                  "isp8000");
        EXPECT_TRUE(stored.value("DIAL/HANGUP").toBool());
        // Either way the connect dialog now offers the local settings.
        EXPECT_TRUE(f.ui.use_local_conf->isChecked() && f.ui.use_local_conf->isEnabled());
        EXPECT_FALSE(f.ui.download_conf->isChecked());
        EXPECT_TRUE(f.ui.settings_button->isEnabled());
        EXPECT_EQ(f.ui.connect_button->text(), "Connect");
        rebuild_next();
    }
}

TEST_F(UiSettingsForm, RefusedValuesAreKeptAndTheUserTold) {
    QrConnectForm& f = build(true);
    QrSettingsForm& s = *f.settingsForm;
    // The real road: shown, edited with the keyboard; Enter in the speed box
    // adds the typed text as an item without data and saves.
    s.show();
    // The empty first number makes ":9000" a refused speed.
    retype(s.ui.speed_in, ":9000");
    // A cleared masked edit reads "...", which is refused as a TAP IP.
    s.ui.tap_ip->clear();
    retype(s.ui.speed_out, "9000");
    // Return in the line edit adds "9000" as a new item with no data and saves. The numbers must
    // then come from the item's text, so min and max are both 9000.
    QTest::keyClick(s.ui.speed_out->lineEdit(), Qt::Key_Return);
    ASSERT_FALSE(s.isVisible()) << "Enter saves";
    EXPECT_FALSE(s.ui.speed_out->itemData(s.ui.speed_out->currentIndex()).isValid());
    // Packing min*10000+max lets one comparison show both bounds.
    EXPECT_EQ(f.speed_out_min * 10000 + f.speed_out_max, 9000u * 10000 + 9000) << "the item's text counts";
    EXPECT_EQ(f.speed_in_min * 10000 + f.speed_in_max, 500000u * 10000 + 500000) << "refused, kept";
    EXPECT_EQ(f.tap_ip, "10.0.0.2");
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].title, "Warning");
    EXPECT_EQ(script.questions[0].text,
              "These settings were not saved and keep their earlier values:\n"
              "speed in \":9000\": a speed is a number above 0, or two such numbers joined by ':'\n"
              "TAP IP address \"...\": the address is four numbers from 0 to 255 joined by dots");
    EXPECT_EQ(s.ui.speed_in->currentText() + " " + s.ui.tap_ip->text(), "500000 10.0.0.2");
    // Refusing some fields does not block the rest: the kept speed_in and the new speed_out are
    // written side by side.
    EXPECT_NE(wd.read("quorin.conf").find("speed_in=500000\nspeed_out=9000\n"), std::string::npos);
}

// An emptied server port, an MRU of 0 and an emptied proxy address would
// stop the engine, break its session or open a proxy to the whole network:
// refused with the same box, the values in force kept and written.
TEST_F(UiSettingsForm, ValuesTheEngineCannotUseAndOpenProxiesAreRefused) {
    QrConnectForm& f = build(true);
    QrSettingsForm& s = *f.settingsForm;
    // Taken before the edits, since the refused MRU must leave this value unchanged.
    const uint16_t mru = f.mru;
    s.show();
    // retype with no text leaves the old port selected, and Backspace deletes it, so the box is
    // truly empty.
    retype(s.ui.serverport, "");
    QTest::keyClick(s.ui.serverport->lineEdit(), Qt::Key_Backspace);
    retype(s.ui.mru, "0");
    s.ui.http_ip->setEditText("");
    s.ui.pushButton->click();
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].text,
              "These settings were not saved and keep their earlier values:\n"
              "server port \"\": a port is a number from 1 to 65535\n"
              "MRU \"0\": a packet size is a number from 156 to 1548\n"
              "HTTP(S) proxy local IP \"\": the address is four numbers from 0 to 255 joined by dots");
    // Each refused field keeps its earlier value in the connect form, and the widgets below are
    // reset to that value.
    EXPECT_EQ(f.server_port, 25555);
    EXPECT_EQ(f.mru, mru);
    EXPECT_EQ(f.http.ip, "127.0.0.1");
    EXPECT_EQ(s.ui.serverport->currentText() + "|" + s.ui.mru->currentText() + "|" + s.ui.http_ip->currentText(),
              "25555|" + QString::number(mru) + "|127.0.0.1");
    const std::string conf = wd.read("quorin.conf");
    EXPECT_NE(conf.find("server=203.0.113.6:25555\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("service_int=0\nport=127.0.0.1:3128\n"), std::string::npos) << conf;
}

// The engine binds a local UDP port of 0 to any free port: a file and then
// the subscription that hold it are saved as they stand; an emptied port is
// still refused.
TEST_F(UiSettingsForm, LocalUdpPortZeroIsSavedAsItStands) {
    // The first pass builds from this file alone. Its save writes alice/Quorin/server/port into
    // Subscriptions.ini, which the second pass also finds.
    wd.write("quorin.conf", "[server]\nport=0\n[remote]\nserver=203.0.113.6:25555\nlogin=alice\n");
    for (const char* from : {"quorin.conf", "Subscriptions.ini"}) {
        SCOPED_TRACE(from);
        drop_form();
        form = std::make_unique<QrConnectForm>();
        QrSettingsForm& s = *form->settingsForm;
        EXPECT_EQ(s.ui.udp_port->currentText(), "0");
        s.show();
        s.ui.pushButton->click();
        EXPECT_EQ(script.count("message"), 0);
        EXPECT_NE(wd.read("quorin.conf").find("traffic=60\nport=0\nlog="), std::string::npos);
        // The default of -1 makes a missing key fail instead of passing as 0.
        EXPECT_EQ(QSettings(wd.file("Subscriptions.ini").c_str(), QSettings::IniFormat)
                      .value("alice/Quorin/server/port", -1),
                  0);
    }
    // The form from the last pass is reused to check that an empty port, unlike 0, is refused and
    // the widget goes back to 0.
    QrSettingsForm& s = *form->settingsForm;
    s.show();
    retype(s.ui.udp_port, "");
    QTest::keyClick(s.ui.udp_port->lineEdit(), Qt::Key_Backspace);
    s.ui.pushButton->click();
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].text,
              "These settings were not saved and keep their earlier values:\n"
              "local UDP port \"\": the local UDP port is a number from 0 (any free port) to 65535");
    EXPECT_EQ(s.ui.udp_port->currentText(), "0");
}

// Texts that would add lines to the configuration, and addresses the
// engine would read as octal, are refused like a bad speed.
TEST_F(UiSettingsForm, LineBreaksAndLeadingZerosAreRefused) {
    QrConnectForm& f = build(true);
    QrSettingsForm& s = *f.settingsForm;
    s.show();
    // A leading zero is refused because the engine would read 010 as octal. The whole entry is
    // refused, so the port stays as the file had it.
    retype(s.ui.udp_port, "010.0.0.5:2046");
    s.ui.logname->setText("client.log\nport=0.0.0.0:1");
    s.ui.int3_proxy->setChecked(true);
    retype(s.ui.int3_ip, "127.000.0.1");
    s.ui.socks_ip->setEditText("127.0.0.1\n[local]\nremote=quorin\nsocks5\nport=0.0.0.0:1080");
    s.ui.pushButton->click();
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].text,
              "These settings were not saved and keep their earlier values:\n"
              "local UDP port \"010.0.0.5:2046\": the address is four numbers from 0 to 255 joined by dots\n"
              "log file name \"client.log\\nport=0.0.0.0:1\": a line break or a NUL character would add lines of "
              "its own to the configuration\n"
              "Low quality image compression proxy local IP \"127.000.0.1\": the address is four numbers from 0 "
              "to 255 joined by dots\n"
              "Socks 4/5 proxy local IP \"127.0.0.1\\n[local]\\nremote=quorin\\nsocks5\\nport=0.0.0.0:1080\": a line "
              "break or a NUL character would add lines of its own to the configuration");
    // The file's port=2080 has no address, so port_addr stays empty and the joined text is
    // ":2080".
    EXPECT_EQ(f.port_addr + ":" + QString::number(f.port), ":2080");
    EXPECT_EQ(f.log + "|" + f.int3.ip + "|" + f.socks.ip, "client.log|127.0.0.1|127.0.0.1");
    // Only the bad address is refused: the checkbox still turns the int3 service on, and it is
    // written with its kept 127.0.0.1.
    EXPECT_TRUE(f.int3.enabled) << "the rest of the service is taken";
    EXPECT_EQ(s.ui.udp_port->currentText() + "|" + s.ui.logname->text() + "|" + s.ui.socks_ip->currentText(),
              "2080|client.log|127.0.0.1");
    const std::string conf = wd.read("quorin.conf");
    EXPECT_EQ(conf.find("0.0.0.0"), std::string::npos) << conf;
    EXPECT_NE(conf.find("service_int=3\nport=127.0.0.1:3129\n"), std::string::npos) << conf;
}

// A log name the engine would read as two lines, the second a console of
// its own, and a server entry with a port of its own are refused; the
// longest log name that fits is taken.
TEST_F(UiSettingsForm, ValuesTooLongForOneLineAndServersWithAPortAreRefused) {
    // The third entry's data carries a port of its own, which the form must refuse as a server
    // address.
    wd.write("UI settings.ini",
             "[server%20list]\n1\\primary=203.0.113.5\n2\\backup=203.0.113.6\n3\\odd=127.0.0.1:99\n");
    QrConnectForm& f = build(true);
    QrSettingsForm& s = *f.settingsForm;
    s.show();
    // A name of exactly the allowed length must be taken, which pins the limit to this exact
    // length.
    const QString longest(conf_text_max_chars(conf_text_field::log), 'a');
    s.ui.logname->setText(longest);
    s.ui.pushButton->click();
    EXPECT_EQ(script.count("message"), 0);
    EXPECT_EQ(f.log, longest);

    s.show();
    // 1019 letters plus the 30-character control_socket text go past the line the engine reads.
    // The box then quotes only the first 64 characters, followed by "...".
    s.ui.logname->setText(QString(1019, 'a') + "control_socket=127.0.0.1:31337");
    // findData picks the third entry by its data, so the test does not depend on where it sits in
    // the combo.
    s.ui.serveraddr->setCurrentIndex(s.ui.serveraddr->findData("127.0.0.1:99"));
    s.ui.pushButton->click();
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].text,
              "These settings were not saved and keep their earlier values:\n"
              "log file name \"" + QString(64, 'a') + "...\": its line in the configuration would be longer than "
              "the 1023 bytes the engine reads as one line\n"
              "server address \"127.0.0.1:99\": the engine reads what follows a ':' as the port");
    EXPECT_EQ(f.log + " " + f.server, longest + " 203.0.113.6");
    EXPECT_EQ(s.ui.logname->text(), longest);
    const std::string conf = wd.read("quorin.conf");
    // The file holds the accepted name on one line, and neither the injected control socket port
    // nor :99 appears.
    EXPECT_NE(conf.find("\nlog=" + longest.toStdString() + "\n"), std::string::npos);
    EXPECT_EQ(conf.find("31337"), std::string::npos);
    EXPECT_EQ(conf.find(":99"), std::string::npos);
}

}  // namespace
