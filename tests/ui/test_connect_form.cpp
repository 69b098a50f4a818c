// The connect dialog: what the working directory decides, subscriptions,
// the connecting road, the downloaded settings and the connection finish.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QResource>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dialup.h"
#include "platform/files.h"
#include "tests/engine/support/spoilt_library.h"
#include "tests/ui/support/ui_testing.h"
#include "ui/core/settings_files.h"
#include "ui/core/settings_transfer.h"
#include "ui/dvbsettingsform.h"
#include "ui/modal.h"
#include "ui/mycoolthread.h"
#include "ui/qrconnectform.h"
#include "ui/qrsettingsform.h"
#include "ui/splashform.h"
#include "ui/statform.h"

namespace {

using ui_testing::cpu_time_s;
using ui_testing::file_stamp;
using ui_testing::modal_script;
using ui_testing::rest_cpu_max_s;
using ui_testing::rest_s;
using ui_testing::wait_for;
using ui_testing::working_dir;

// Registering at namespace scope runs during static initialisation, so the environment is in place
// before any test of this file starts; gtest owns the object from then on.
testing::Environment* const qt = testing::AddGlobalTestEnvironment(new ui_testing::qt_environment);

// Atomic so the value stays well defined whichever thread the form's thread object runs the
// callback on, while engine_started polls it from the test.
std::atomic<int> engine_starts{0};
// Installed as the thread's callback by build(), so each engine start the form triggers only
// raises engine_starts by one and returns 0; the void* argument is ignored.
int count_start(void*) {
    ++engine_starts;
    return 0;
}

// A configuration file the interface itself would write for this login.
std::string ui_conf(const std::string& login, const std::string& extra_remote = "") {
    // extra_remote lands after the first remote's keys and before [local], so a text beginning
    // "[remote]" adds a second remote section. That is how ForeignFileLocksLoginAndDownload gets a
    // file the form does not treat as its own. Port 2080, datatimeout 300, mru 1400 and server
    // port 25555 are the values other tests compare against.
    return "[server]\ntraffic=60\nport=2080\nlog=client.log\ndatatimeout=300\ncontrol_socket=127.0.0.1:30000\n"
           "[remote]\nname=quorin\nserver=192.0.2.1:25555\nlogin=" +
           login + "\npasswd=frompass\nmtu=500\nmru=1400\nspeed_in=500000\nspeed_out=2000\n" + extra_remote +
           "[local]\nremote=quorin\nservice_int=0\nport=127.0.0.1:3128\n";
}

// Each test gets a fresh working_dir and modal_script, and builds the form only after writing the
// files it needs. Looped tests call TearDown themselves between cases, so TearDown must stay
// harmless when called again by gtest.
class UiConnectForm : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset so engine_started waits for this test's single start, not one left from an earlier
        // test.
        engine_starts = 0;
        // ConnectFinished turns quit-on-last-window off (TrayMenuAndListsFromTheSettingsFile
        // checks it), and several tests expect it on, so it is set back before each test.
        QApplication::setQuitOnLastWindowClosed(true);
    }
    void TearDown() override {
        if (form) {
            // The thread is waited for before anything is deleted, so a running callback has
            // returned before the objects it may touch go away.
            form->thread->wait();
            // The statistics window, thread and subscriptions object are deleted here by hand,
            // before the form itself is reset.
            delete form->statForm;
            delete form->thread;
            delete form->subscriptions;
            // Resetting the pointer makes a second TearDown skip this block, which the looped
            // tests rely on.
            form.reset();
        }
        // Dial-up tests point the paths at a temporary peers folder and a fake pppd; this puts the
        // defaults back even when no form was built.
        dialup_set_paths(dialup_default_paths());
    }
    QrConnectForm& build() {
        // Assigning here destroys any earlier form without the deletes TearDown makes, so tests
        // that build twice call TearDown first.
        form = std::make_unique<QrConnectForm>();
        // Set right after construction, before any test step can reach a connect, so every start
        // goes to count_start.
        form->thread->callback = count_start;
        return *form;
    }
    // Subscriptions.ini as another run left it.
    void subscription(const std::string& login, const std::string& keys) {
        // Appends a raw ini group. A backslash separates key levels, so "Quorin\\passwd" under
        // group alice is what QSettings reads as "alice/Quorin/passwd". Calling it for two logins
        // keeps both groups in file order.
        wd.write("Subscriptions.ini", wd.read("Subscriptions.ini") + "[" + login + "]\n" + keys);
    }
    bool engine_started() {
        // True only once the count is exactly 1 within the time passed to wait_for; a second start
        // makes it false.
        return wait_for([] { return engine_starts.load() == 1; }, 10);
    }

    // The directory the form reads and writes its files in; wd.file and wd.read resolve names
    // inside it.
    working_dir wd;
    // Answers the form's modal boxes, dials and dialog execs from the queues a test fills
    // (messages, dials, execs), and records each one in questions so count("message") and
    // questions[i] can be checked.
    modal_script script;
    std::unique_ptr<QrConnectForm> form;
};

// ------------------------------------------------------------- resources

TEST(UiResources, NinetyFivePicturesStoredUncompressed) {
    // Ours are the icons tree and the logo; Qt keeps resources of its own.
    QStringList pngs = {":/logo.png"};
    // Subdirectories walks the whole compiled-in ":/icons" tree, so icons in nested colour folders
    // are found too.
    QDirIterator it(":/icons", QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Only .png paths are kept; they join the logo added first, so the 95 counts the logo plus
        // the icons.
        if (path.endsWith(".png")) pngs << path;
    }
    EXPECT_EQ(pngs.size(), 95);
    // A few fixed paths from different subfolders, so a count that is right by chance with a wrong
    // tree still fails.
    for (const char* path : {":/icons/green/01.png", ":/icons/yellow/30.png", ":/icons/red/15.png",
                             ":/icons/red_2/02.png", ":/icons/idle.png", ":/icons/main.png", ":/logo.png"})
        EXPECT_TRUE(pngs.contains(path)) << path;
    for (const QString& path : pngs) {
        // Each picture must decode to a non-null image, and be stored with no compression.
        EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
        EXPECT_EQ(QResource(path).compressionAlgorithm(), QResource::NoCompression) << path.toStdString();
    }
}

// ------------------------------------------------------------- boxes

// Names from the phone-book and a server's error text are shown as they
// stand: no markup, and an '&' is an '&'. The shown text is the label's as
// a screen reader gets it: markup rendered, a shortcut mark taken out.
TEST(UiBoxes, OutsideTextsAreShownAsTheyStand) {
    // Each row pairs a text with the call that shows it in a modal box; both texts carry an '&'
    // and HTML tags.
    const struct {
        QString text;
        std::function<void(const QString&)> show;
    } boxes[] = {
        {"Connect to R&D <b>office</b> &amp; co faled.\n Error:8",
         [](const QString& t) {
             modal::message(nullptr, QMessageBox::Warning, "Warning", t, QMessageBox::Abort, QMessageBox::Abort);
         }},
        {"Got error:server replied: R&D <b>Gone</b>",
         [](const QString& t) {
             QString answer;
             modal::get_text(nullptr, "Error recieving data.", t, &answer);
         }},
    };
    for (const auto& b : boxes) {
        QString shown;
        // A zero-time single shot runs only once the event loop turns, which happens inside the
        // modal box that b.show opens. It reads each label's accessible Name, where rich text
        // would be rendered and a shortcut '&' removed, then rejects the box so b.show returns.
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            for (QLabel* l : box->findChildren<QLabel*>())
                shown += QAccessible::queryAccessibleInterface(l)->text(QAccessible::Name);
            // Rejecting ends the modal loop; without it b.show would never return and the test
            // would hang.
            static_cast<QDialog*>(box)->reject();
        });
        b.show(b.text);
        // The whole original text must appear in what was read. Had a label rendered
        // "<b>office</b>" as bold, or taken "&D" as a shortcut, the names would lack those
        // characters and the search would return -1.
        EXPECT_NE(shown.indexOf(b.text), -1) << shown.toStdString();
    }
}

// ------------------------------------------------------------- what the directory decides

TEST_F(UiConnectForm, FirstStartInAnEmptyDirectoryOffersTheDownloadOnly) {
    QrConnectForm& f = build();
    // With no quorin.conf there is nothing local to pick, so the local choice is disabled and
    // downloading is the only source checked.
    EXPECT_FALSE(f.ui.use_local_conf->isEnabled());
    EXPECT_TRUE(f.ui.download_conf->isChecked());
    EXPECT_FALSE(f.ui.connect_button->isEnabled());
    EXPECT_EQ(f.ui.connect_button->text(), "Download");
    EXPECT_FALSE(f.ui.settings_button->isEnabled());
    // No subscriptions give a login list holding one empty entry.
    ASSERT_EQ(f.ui.login->count(), 1);
    EXPECT_EQ(f.ui.login->itemText(0), "");
    // Without a tunnel library the tap page is removed from the settings tabs, leaving two.
    EXPECT_EQ(f.settingsForm->ui.Settings->indexOf(f.settingsForm->ui.tapsettings), -1);
    EXPECT_EQ(f.settingsForm->ui.Settings->count(), 2);
    EXPECT_TRUE(f.ui.DVBConnect->isHidden());
    EXPECT_EQ(f.statForm->ui.stat->indexOf(f.statForm->ui.dvb_stat), -1);
    // An empty folder still counts as the interface's own settings; UnreadableFileCountsAsNone
    // expects the same.
    EXPECT_TRUE(f.settings_local);
    EXPECT_EQ(f.windowTitle(), "Quorin v. 5.0");
}

TEST_F(UiConnectForm, OwnFileListsTheSubscriptionsWithItsLoginCurrent) {
    wd.write("quorin.conf", ui_conf("alice"));
    // The subscription's port 2099 and mru 1500 differ from the file's 2080 and 1400, so each
    // check below shows which source won.
    subscription("alice", "Quorin\\passwd=stored\nQuorin\\server\\port=2099\nQuorin\\remote\\mru=1500\n");
    subscription("bob", "Quorin\\passwd=bobs\n");
    QrConnectForm& f = build();
    // Both groups are listed in the order the ini file holds them, with the file's login current.
    ASSERT_EQ(f.ui.login->count(), 2);
    EXPECT_EQ(f.ui.login->itemText(0), "alice");
    EXPECT_EQ(f.ui.login->itemText(1), "bob");
    EXPECT_EQ(f.ui.login->currentText(), "alice");
    // The file says passwd=frompass; the field shows "stored" from alice's subscription.
    EXPECT_EQ(f.ui.password->text(), "stored") << "the subscription's values replace the file's";
    EXPECT_EQ(f.port, 2099);
    EXPECT_EQ(f.settingsForm->ui.udp_port->currentText(), "2099");
    EXPECT_EQ(f.settingsForm->ui.mru->currentText(), "1500");
    // An own file with a login makes the local source both chosen and selectable, and Connect
    // stays enabled because a password is present.
    EXPECT_TRUE(f.ui.use_local_conf->isChecked() && f.ui.use_local_conf->isEnabled());
    EXPECT_TRUE(f.ui.settings_button->isEnabled());
    EXPECT_TRUE(f.ui.connect_button->isEnabled());
    EXPECT_EQ(f.ui.connect_button->text(), "Connect");
}

TEST_F(UiConnectForm, LoginOfTheFileIsShownEvenWithoutASubscription) {
    // carol has no subscription group; the login still comes from the file rather than from the
    // one listed subscription.
    wd.write("quorin.conf", ui_conf("carol"));
    subscription("alice", "Quorin\\passwd=a\n");
    QrConnectForm& f = build();
    EXPECT_EQ(f.ui.login->currentText(), "carol");
    EXPECT_EQ(f.login, "carol");
}

TEST_F(UiConnectForm, ForeignFileLocksLoginAndDownload) {
    // The second [remote] section is what makes the form treat the file as not its own: login,
    // password, download and settings are locked and the file is used as it is.
    wd.write("quorin.conf", ui_conf("alice", "[remote]\nname=second\nserver=192.0.2.2:1\n"));
    QrConnectForm& f = build();
    EXPECT_FALSE(f.settings_local);
    EXPECT_FALSE(f.ui.download_conf->isEnabled());
    EXPECT_FALSE(f.ui.login->isEnabled());
    EXPECT_FALSE(f.ui.password->isEnabled());
    EXPECT_FALSE(f.ui.settings_button->isEnabled());
    EXPECT_TRUE(f.ui.use_local_conf->isChecked());
}

TEST_F(UiConnectForm, UnreadableFileCountsAsNone) {
    // A directory under the file's name cannot be read as a file, so the form behaves as in an
    // empty folder.
    mkdir(wd.file("quorin.conf").c_str(), 0700);
    QrConnectForm& f = build();
    EXPECT_TRUE(f.settings_local);
    EXPECT_FALSE(f.ui.use_local_conf->isEnabled());
    EXPECT_TRUE(f.ui.download_conf->isChecked());
}

// Global because qInstallMessageHandler takes a plain function pointer, which cannot capture a
// local list.
QStringList warnings;
void keep_warning(QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; }

// Only a library the engine could load is one: a file cut short or a text
// file under its name is none, and a line says why.
TEST_F(UiConnectForm, TapFollowsTheTunnelLibrary) {
    // what names the case in the trace; spoilt is null except for a broken copy of the library;
    // library marks the single case with the real one linked in.
    struct row {
        const char* what;
        const test_support::spoilt_library* spoilt;
        bool library;
    };
    std::vector<row> rows = {{"none", nullptr, false}, {"the library", nullptr, true}};
    // Each broken variant from spoilt_libraries becomes a row named by its how text.
    for (const auto& s : test_support::spoilt_libraries) rows.push_back({s.how, &s, false});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string file = wd.file("libtun.so");
        // The previous row's file goes first, so the "none" row really has no libtun.so.
        std::remove(file.c_str());
        const bool placed = r.library   ? symlink(QUORIN_BIN_DIR "/libtun.so", file.c_str()) == 0
                            : r.spoilt ? test_support::spoil_library(QUORIN_BIN_DIR "/libtun.so", file, *r.spoilt)
                                       : true;
        ASSERT_TRUE(placed);
        // Every row stores tap=true; only the real library may leave tap on, so the stored wish
        // alone never decides it.
        wd.write("Subscriptions.ini", "[alice]\nQuorin\\local\\tap=true\nQuorin\\local\\tap_ip=10.0.0.9\n");
        wd.write("quorin.conf", ui_conf("alice"));
        warnings.clear();
        // The handler is swapped in only around build, so just the warnings of the form's
        // construction are collected, and the earlier handler is restored right after.
        const QtMessageHandler before = qInstallMessageHandler(keep_warning);
        QrConnectForm& f = build();
        qInstallMessageHandler(before);
        const QString said = warnings.join('\n');
        // A broken library must produce a warning with "/libtun.so" followed by that variant's
        // says text; the none and real-library rows must produce no such text.
        EXPECT_EQ(said.contains(QString("/libtun.so") + (r.spoilt ? r.spoilt->says : "")), r.spoilt != nullptr)
            << qPrintable(said);
        EXPECT_EQ(f.tap, r.library);
        EXPECT_EQ(f.settingsForm->ui.tap_section->isChecked(), r.library);
        EXPECT_EQ(f.settingsForm->ui.Settings->indexOf(f.settingsForm->ui.tapsettings) >= 0, r.library);
        // write_ini then sync_settings put the tap value the form settled on into
        // Subscriptions.ini, so a broken library also turns the stored tap=true off.
        f.write_ini();
        f.sync_settings();
        EXPECT_EQ(QSettings(subscriptions_file, QSettings::IniFormat).value("alice/Quorin/local/tap").toBool(),
                  r.library);
        TearDown();
    }
}

// ------------------------------------------------------------- small slots

TEST_F(UiConnectForm, PasswordAndSourceButtons) {
    wd.write("quorin.conf", ui_conf("alice"));
    // An empty stored password leaves Connect disabled; typing one enables it and clearing it
    // disables it again.
    subscription("alice", "Quorin\\passwd=\n");
    QrConnectForm& f = build();
    EXPECT_FALSE(f.ui.connect_button->isEnabled());
    f.ui.password->setText("x");
    EXPECT_TRUE(f.ui.connect_button->isEnabled());
    f.ui.password->clear();
    EXPECT_FALSE(f.ui.connect_button->isEnabled());

    // Choosing download disables the settings button and renames the button; choosing local
    // reverses both.
    f.ui.download_conf->click();
    EXPECT_FALSE(f.ui.settings_button->isEnabled());
    EXPECT_EQ(f.ui.connect_button->text(), "Download");
    f.ui.use_local_conf->click();
    EXPECT_TRUE(f.ui.settings_button->isEnabled());
    EXPECT_EQ(f.ui.connect_button->text(), "Connect");
    // Setting settings_local false marks the settings as not the form's own, and then choosing
    // local again no longer enables the settings button.
    f.settings_local = false;
    f.ui.download_conf->click();
    f.ui.use_local_conf->click();
    EXPECT_FALSE(f.ui.settings_button->isEnabled());
}

TEST_F(UiConnectForm, EnterInThePasswordConnects) {
    wd.write("quorin.conf", ui_conf("alice"));
    QrConnectForm& f = build();
    f.ui.password->setText("secret");
    // Emitting the signal by name acts as Enter in the field; the slot behind it starts the
    // connection as Connect does.
    QMetaObject::invokeMethod(f.ui.password, "returnPressed");
    EXPECT_TRUE(engine_started());
}

TEST_F(UiConnectForm, TrayClicksToggleTheStatisticsWindow) {
    QrConnectForm& f = build();
    // The double click shows the statistics window and the single click hides it again; a middle
    // click or the context menu never shows a hidden window.
    f.iconActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(f.statForm->isVisible());
    f.iconActivated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(f.statForm->isVisible());
    f.iconActivated(QSystemTrayIcon::MiddleClick);
    EXPECT_FALSE(f.statForm->isVisible());
    f.iconActivated(QSystemTrayIcon::Context);
    EXPECT_FALSE(f.statForm->isVisible());
}

// ------------------------------------------------------------- subscriptions

TEST_F(UiConnectForm, TypingALoginLoadsItsSubscription) {
    wd.write("quorin.conf", ui_conf("alice"));
    // bob's port 2046 differs from the file's 2080, so the two logins can be told apart by port
    // alone.
    subscription("bob", "Quorin\\passwd=bobs\nQuorin\\server\\port=2046\n");
    QrConnectForm& f = build();
    f.ui.login->setEditText("newcomer");
    EXPECT_EQ(f.login, "newcomer");
    EXPECT_EQ(f.port, 2080);
    EXPECT_EQ(f.datatimeout, 300);
    EXPECT_EQ(f.mru, 1400);
    EXPECT_EQ(f.server_port, 25555);
    EXPECT_EQ(f.tap_ip, "10.0.0.2");
    EXPECT_EQ(f.ui.password->text(), "");
    f.ui.login->setEditText("bob");
    EXPECT_EQ(f.port, 2046);
    EXPECT_EQ(f.ui.password->text(), "bobs");
    f.port = 1;
    // Calling the slot with the login already current changes nothing: the port set to 1 by hand
    // survives.
    f.sub_change("bob");
    EXPECT_EQ(f.port, 1) << "the same login again changes nothing";
}

TEST_F(UiConnectForm, DontDialWritesNoDialUpWhateverTheBoxShows) {
    wd.write("quorin.conf", ui_conf("alice"));
    // The subscription dials "isp" and hangs up afterwards, which dial_keys reports before
    // anything changes.
    subscription("alice", "DIAL\\CONNECTION=isp\nDIAL\\HANGUP=true\n");
    QrConnectForm& f = build();
    EXPECT_EQ(f.dial_keys().connection, "isp");
    // Index 0 of the dial list means no dial; with it, the checked disconnect box is not stored
    // either, so HANGUP is written false.
    f.settingsForm->ui.dial1->setCurrentIndex(0);
    f.settingsForm->ui.disconnect->setChecked(true);
    f.write_ini();
    f.sync_settings();
    QSettings ini(subscriptions_file, QSettings::IniFormat);
    EXPECT_EQ(ini.value("alice/DIAL/CONNECTION").toString(), "");
    EXPECT_FALSE(ini.value("alice/DIAL/HANGUP").toBool());
    // The copy dial_keys returns is updated from what was written, not from the boxes.
    EXPECT_EQ(f.dial_keys().connection, "") << "the quit road's copy follows what was written";
    EXPECT_FALSE(f.dial_keys().hangup);
}

// ------------------------------------------------------------- connecting

TEST_F(UiConnectForm, LocalConnectWritesBothFilesThenStartsTheEngine) {
    wd.write("quorin.conf", ui_conf("alice"));
    QrConnectForm& f = build();
    f.show();
    f.ui.password->setText("secret");
    f.StartConnecting();
    EXPECT_TRUE(engine_started());
    const std::string conf = wd.read("quorin.conf");
    // The typed password is written right after the login in the remote section.
    EXPECT_NE(conf.find("login=alice\npasswd=secret\n"), std::string::npos) << conf;
    struct stat st;
    ASSERT_EQ(stat(wd.file("quorin.conf").c_str(), &st), 0);
    // After the write the configuration, which carries the password, is expected readable and
    // writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Flushes the form's QSettings, so a separate QSettings reading the file sees the stored
    // password.
    f.sync_settings();
    EXPECT_EQ(QSettings(subscriptions_file, QSettings::IniFormat).value("alice/Quorin/passwd").toString(), "secret");
    // On a start the dialog hides and the splash shows "connecting..."; no box was asked.
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.splash->isVisible());
    EXPECT_EQ(f.splash->ui.StatusLabel->text(), "connecting...");
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(script.questions.size(), 0u);
}

// A login or password pasted with line breaks would add listeners of its
// own; one with a blank (of the C locale's) would reach the engine cut.
TEST_F(UiConnectForm, LoginAndPasswordTheFileCannotCarryAreRefused) {
    // Each case is a login, a password and the one line the box must show for it.
    struct typed_case {
        const char *login, *password, *line;
    } const cases[] = {
        {"alice\n[local]\nremote=quorin\nsocks5\nport=0.0.0.0:1080", "secret",
         "Login \"alice\\n[local]\\nremote=quorin\\nsocks5\\nport=0.0.0.0:1080\": a line break or a NUL character "
         "would add lines of its own to the configuration"},
        // The box names the password field, never what was typed.
        {"alice", "se cret", "Password: the engine reads a value up to its first blank only"},
        // The engine's %s stops at these too.
        {"alice", "se\vcret", "Password: the engine reads a value up to its first blank only"},
        {"ali\fce", "secret", "Login \"ali\\fce\": the engine reads a value up to its first blank only"},
        {"alice", "#secret", "Password: the engine reads a value that begins with '#' as empty"},
        {"alice", "a-password-of-20-ch", "Password: the engine keeps 15 characters only"},
    };
    const std::string conf = ui_conf("alice");
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.password);
        wd.write("quorin.conf", conf);
        QrConnectForm& f = build();
        f.show();
        f.ui.login->setEditText(c.login);
        f.ui.password->setText(c.password);
        // Cleared after build, so questions[0] is the box of StartConnecting alone.
        script.questions.clear();
        f.StartConnecting();
        // Lets queued work run, so a start or a box posted for later would be counted before the
        // checks.
        QCoreApplication::processEvents();
        EXPECT_EQ(engine_starts.load(), 0);
        EXPECT_TRUE(f.isVisible());
        ASSERT_EQ(script.count("message"), 1);
        EXPECT_EQ(script.questions[0].text,
                  "These settings were not saved and keep their earlier values:\n" + QString(c.line));
        // Refused values leave the configuration byte for byte as written before.
        EXPECT_EQ(wd.read("quorin.conf"), conf);
        f.sync_settings();
        // Nothing from the pasted login, whose text contains "socks5", reaches the subscriptions
        // either.
        EXPECT_EQ(wd.read("Subscriptions.ini").find("socks5"), std::string::npos);
        TearDown();
    }
}

// A subscription edited by hand stops a fast start with the box: a log
// name whose line the engine would read as two (the rest a console of its
// own) and a server with a port of its own.
TEST_F(UiConnectForm, SubscriptionValuesTheFileCannotCarryStopAFastStart) {
    const std::string conf = ui_conf("alice");
    wd.write("quorin.conf", conf);
    const std::string long_log = std::string(1019, 'a') + "control_socket=127.0.0.1:31337";
    subscription("alice", "Quorin\\passwd=secret\nQuorin\\server\\log=" + long_log +
                              "\nQuorin\\remote\\server=127.0.0.1:99\n");
    QrConnectForm& f = build();
    // Loading keeps the whole 1049 characters; the check happens only at the start.
    ASSERT_EQ(f.log.size(), 1049);
    f.StartConnecting();
    QCoreApplication::processEvents();
    EXPECT_EQ(engine_starts.load(), 0);
    EXPECT_TRUE(f.isVisible());
    ASSERT_EQ(script.count("message"), 1);
    // Both problems come in one box, one per line, and the long value is cut to its first 64
    // characters plus "...".
    EXPECT_EQ(script.questions[0].text,
              "These settings were not saved and keep their earlier values:\n"
              "log \"" + QString(64, 'a') + "...\": its line in the configuration would be longer than the 1023 "
              "bytes the engine reads as one line\n"
              "server \"127.0.0.1:99\": the engine reads what follows a ':' as the port");
    EXPECT_EQ(wd.read("quorin.conf"), conf);
}

// An empty proxy address an earlier version stored listened on every
// interface then; no road writes it as such a listener now: each shows the
// box, writes nothing and starts nothing, until an address is typed.
TEST_F(UiConnectForm, StoredListenersWithoutAnAddressAreNotWritten) {
    // Three ways the settings can reach the file: Connect, the settings dialog's save, and a
    // server picked from the tray after the connection finish.
    const struct {
        const char* road;
        std::function<void(QrConnectForm&)> take;
    } roads[] = {
        {"fast start, as Connect", [](QrConnectForm& f) { f.StartConnecting(); }},
        {"settings saved", [](QrConnectForm& f) { f.SettingsFinished(1); }},
        {"tray server",
         [](QrConnectForm& f) {
             f.ConnectFinished();
             // ServerTriggered reads the address from the action's data, so a bare QAction
             // carrying an address is enough.
             QAction other("other", nullptr);
             other.setData(QString("203.0.113.7"));
             f.ServerTriggered(&other);
         }},
    };
    const std::string conf = ui_conf("alice");
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        wd.write("quorin.conf", conf);
        // The stored socks address is empty, which each road must refuse instead of writing a
        // listener without an address.
        wd.write("Subscriptions.ini", "[alice]\nQuorin\\passwd=secret\nQuorin\\local\\socks_ip=\n");
        QrConnectForm& f = build();
        r.take(f);
        QCoreApplication::processEvents();
        EXPECT_EQ(engine_starts.load(), 0);
        // At least one box, as the settings dialog may refuse other values too; the first must be
        // the socks one.
        ASSERT_GE(script.count("message"), 1);
        EXPECT_EQ(script.questions[0].text,
                  "These settings were not saved and keep their earlier values:\nsocks \"\": without an address the "
                  "engine would listen on every interface: type 0.0.0.0 for that");
        EXPECT_EQ(wd.read("quorin.conf"), conf);
        // Cleared so the next road's questions[0] is its own first box.
        script.questions.clear();
        TearDown();
    }
}

TEST_F(UiConnectForm, FailedWriteOfTheConfigurationStartsNothing) {
    wd.write("quorin.conf", ui_conf("alice"));
    QrConnectForm& f = build();
    f.show();
    f.ui.password->setText("secret");
    // The file cannot be written where a directory stands.
    std::remove(wd.file("quorin.conf").c_str());
    mkdir(wd.file("quorin.conf").c_str(), 0700);
    f.StartConnecting();
    QCoreApplication::processEvents();
    EXPECT_EQ(engine_starts.load(), 0);
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].title, "Error");
    // The reason after the file name is the system's text for the error, here writing where a
    // directory stands.
    EXPECT_EQ(script.questions[0].text, "The settings could not be written to quorin.conf: Is a directory");
    EXPECT_TRUE(f.isVisible());
    // A failed write leaves the dialog shown, the splash hidden and quit-on-last-window on, as
    // before the attempt.
    EXPECT_FALSE(f.splash->isVisible());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
}

// A device node made here, behind a link named name: what a settings file
// may be by mistake or malice. False where nodes cannot be made.
bool link_to_device(const working_dir& wd, const std::string& name) {
    // The node is created with the link's name plus ".node". It is chmod'ed to 0666 because
    // mknod's mode is reduced by the umask, and the link target is the bare node name, so it
    // resolves inside the working directory.
    const std::string node = name + ".node";
    return mknod(wd.file(node).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
           chmod(wd.file(node).c_str(), 0666) == 0 && symlink(node.c_str(), wd.file(name).c_str()) == 0;
}

// Neither the start nor Connect writes to, or changes the mode of, a
// settings file that is not a regular file; Connect says so and starts
// nothing.
TEST_F(UiConnectForm, FilesThatAreNotFilesAreNotWritten) {
    // fifo picks a FIFO; otherwise the file is a link to a device node made by link_to_device.
    struct stand_case {
        const char* file;
        bool fifo;  // else a link to a device node
    } const cases[] = {{"Subscriptions.ini", false}, {"quorin.conf", false}, {"quorin.conf", true}};
    for (const stand_case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO" : " device"));
        // Removed first so wd.write makes a regular file instead of writing through the link or
        // into the FIFO the previous case left.
        std::remove(wd.file("quorin.conf").c_str());
        wd.write("quorin.conf", ui_conf("alice"));
        const bool conf = c.file == std::string("quorin.conf");
        // Makes the special file in place of c.file, and reports whether it could.
        const auto make = [&] {
            std::remove(wd.file(c.file).c_str());
            return c.fifo ? mkfifo(wd.file(c.file).c_str(), 0666) == 0 && chmod(wd.file(c.file).c_str(), 0666) == 0
                          : link_to_device(wd, c.file);
        };
        // The configuration is read as a file at start and found replaced
        // at Connect.
        if (!conf && !make()) GTEST_SKIP() << "no device node here: " << std::strerror(errno);
        QrConnectForm& f = build();
        f.show();
        f.ui.password->setText("secret");
        if (conf && !make()) GTEST_SKIP() << "no device node here: " << std::strerror(errno);
        // A reader keeps a writer from waiting on the FIFO.
        const int reader = open(wd.file(c.file).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat before, after;
        ASSERT_EQ(stat(wd.file(c.file).c_str(), &before), 0);
        script.questions.clear();
        f.StartConnecting();
        QCoreApplication::processEvents();
        EXPECT_EQ(engine_starts.load(), 0);
        ASSERT_EQ(script.count("message"), 1);
        // The box names which file it is and says it is not a regular file.
        EXPECT_EQ(script.questions[0].text,
                  QString("The settings could not be written to %1: not a regular file").arg(c.file));
        // Flushes what the settings object holds, so a write at that point would also show in the
        // checks below.
        f.sync_settings();
        ASSERT_EQ(stat(wd.file(c.file).c_str(), &after), 0);
        // Same type, mode and device number as before: nothing was written through, replaced or
        // chmod'ed.
        EXPECT_EQ(after.st_mode, before.st_mode) << std::oct << after.st_mode;
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        // The permissions stay 0666 as set, not narrowed to 0600 by a write.
        EXPECT_EQ(before.st_mode & 0777, 0666u);
        if (reader >= 0) close(reader);
        TearDown();
        // Removed so the next case's build does not read the device link.
        std::remove(wd.file("Subscriptions.ini").c_str());
    }
}

// The working directory on a disk of 16 KB of its own.
class small_disk {
public:
    small_disk(const working_dir& wd, const std::string& name) : dir_(wd.file(name)), back_(wd.dir().path()) {
        mkdir(dir_.c_str(), 0700);
        // Mounting needs the right to mount; when it fails, why_ keeps the reason and the test
        // skips.
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k") == 0;
        if (!mounted_) why_ = std::strerror(errno);
        // A failed chdir also fills why_, while mounted_ stays true so the destructor still
        // unmounts.
        if (mounted_ && chdir(dir_.c_str()) != 0) why_ = std::strerror(errno);
    }
    ~small_disk() {
        if (!mounted_) return;
        // Leaves the folder before unmounting, since a mount that is the current directory is
        // busy.
        if (chdir(back_.c_str()) != 0) ADD_FAILURE() << "cannot leave " << dir_;
        // MNT_DETACH unmounts lazily, so files still open on the disk do not stop the unmount.
        umount2(dir_.c_str(), MNT_DETACH);
    }
    // Not copyable: each copy's destructor would unmount the same folder.
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
    // Empty when mounted and entered.
    const std::string& why() const { return why_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    // Fills the disk but for free_pages pages.
    void fill(int free_pages) const {
        // Writes 4096-byte pages until a write fails on the full disk, then truncates to leave
        // free_pages pages free.
        const int fd = open(file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string page(4096, 'x');
        off_t size = 0;
        ssize_t n;
        while ((n = write(fd, page.data(), page.size())) > 0) size += n;
        // For example, with 3 pages written, fill(1) cuts the filler to 8192 bytes and frees one
        // page; max keeps the size from going negative.
        EXPECT_EQ(ftruncate(fd, std::max<off_t>(0, size - free_pages * 4096)), 0);
        close(fd);
    }
    // Sorted names joined by spaces, so two listings compare equal only when the same files are
    // there; a leftover temporary file changes the text.
    std::string files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
        std::string list;
        for (const std::string& n : names) list += n + " ";
        return list;
    }

private:
    std::string dir_, back_, why_;
    bool mounted_ = false;
};

// Matches link's signature and is set through files_set_link during one write, so every attempt to
// link a second name to a file fails with EPERM.
int refuse_links(const char*, const char*) {
    // As a FAT file system answers.
    errno = EPERM;
    return -1;
}

// A write that fails on a full disk leaves the earlier files byte for
// byte, no new file beside them and no engine started; also where no
// second name can be linked to the earlier file and a copy keeps it.
TEST_F(UiConnectForm, AFailedWriteLosesNothing) {
    // 53 bytes, within one 4096-byte page.
    const std::string subscriptions = "[alice]\nQuorin\\passwd=stored\nQuorin\\server\\port=2099\n";
    // Two pages of the disk.
    const std::string big_subscriptions = subscriptions + "[bob]\nQuorin\\server\\log=" + std::string(6000, 'l') + "\n";
    // earlier_files says whether the configuration and subscriptions exist before the build,
    // free_pages how many pages fill leaves, links whether linking is allowed, and box the end of
    // the box's text.
    struct disk_case {
        const char* name;
        bool earlier_files;
        int free_pages;
        bool links;
        const std::string& subscriptions;
        const char* box;
    } const cases[] = {
        // The new file outgrows the page the old one holds.
        {"Connect, disk full", true, 0, true, subscriptions, "quorin.conf: No space left on device"},
        // The configuration goes in; the subscriptions do not.
        {"Connect, room for the configuration", true, 1, true, subscriptions, "Subscriptions.ini: the disk is full"},
        {"first settings saved, disk full", false, 0, true, subscriptions,
         "Subscriptions.ini: the file or its folder cannot be written"},
        {"Connect, no links, room for a copy", true, 1, false, subscriptions,
         "Subscriptions.ini: the file or its folder cannot be written"},
        // Without a copy there is no write.
        {"Connect, no links, no room for a copy", true, 1, false, big_subscriptions,
         "Subscriptions.ini: No space left on device"},
    };
    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own: the settings class keeps what it knows of a
        // file by its path for the life of the process.
        const std::string folder = "disk" + std::to_string(&c - cases);
        small_disk disk(wd, folder);
        if (!disk.why().empty()) GTEST_SKIP() << "no tmpfs here: " << disk.why();
        if (c.earlier_files) {
            wd.write(folder + "/quorin.conf", ui_conf("alice"));
            wd.write(folder + "/Subscriptions.ini", c.subscriptions);
        }
        QrConnectForm& f = build();
        f.show();
        f.ui.password->setText("secret");
        // With no free page, four values of 1000 characters add about 4000 bytes, so the new
        // configuration no longer fits in the page the old one holds.
        if (c.free_pages == 0) f.log = f.server = f.sat_ip = f.port_addr = QString(1000, 'x');
        // Filled after build, so loading the files still had room.
        disk.fill(c.free_pages);
        const std::string listed = disk.files();
        script.questions.clear();
        // Links are refused only for this one write and allowed again right after it.
        files_set_link(c.links ? nullptr : refuse_links);
        // With no earlier files Connect has nothing local to use, so the settings dialog's save is
        // the road that writes.
        if (c.earlier_files)
            f.StartConnecting();
        else
            f.SettingsFinished(1);
        QCoreApplication::processEvents();
        files_set_link(nullptr);
        EXPECT_EQ(engine_starts.load(), 0);
        // The settings dialog, never filled here, may refuse its values too.
        ASSERT_GE(script.count("message"), 1);
        EXPECT_EQ(script.questions[0].text, QString("The settings could not be written to ") + c.box);
        if (c.earlier_files) {
            // The configuration is compared only on the full disk: with one free page it is
            // written, as the case rows say.
            if (c.free_pages == 0) {
                EXPECT_EQ(wd.read(folder + "/quorin.conf"), ui_conf("alice"));
            }
            EXPECT_EQ(wd.read(folder + "/Subscriptions.ini"), c.subscriptions);
        }
        // The same listing as before the write: no new or temporary file left beside the earlier
        // ones.
        EXPECT_EQ(disk.files(), listed);
        TearDown();
    }
}

// Root writing in a user's folder (as under sudo, which the tunnel needs)
// leaves each file that user's, with the mode it had: the user can still
// read the configuration and the subscriptions. A file made there anew is
// the user's too.
TEST_F(UiConnectForm, FilesOfAnotherUserKeepTheirOwner) {
    // Changing a file's owner to another user needs root, so the test skips otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to write files of another user";
    const uid_t user = 65534;
    const gid_t group = 65534;
    // The folder belongs to the user, so a file made there anew can be given to that user too.
    ASSERT_EQ(chown(wd.dir().path().c_str(), user, group), 0);
    // A known umask, so a mode other than 0600 or 0644 shows up as a change; the old mask is put
    // back at the end.
    const mode_t mask = umask(022);
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
    } files[] = {{"quorin.conf", ui_conf("alice"), 0600},
                 {"Subscriptions.ini", "[alice]\nQuorin\\passwd=stored\n", 0600},
                 {"Interface.ini", "[General]\nPAGE_INDEX=1\n", 0644}};
    // Where the ini files are made anew too: with none there, or next to the
    // user's quorin.conf. The way out writes only what changed.
    enum anew { from_nothing, from_conf, never };
    // written lists the files the road must write; made says which files exist in the second run.
    const struct {
        const char* name;
        std::function<void(QrConnectForm&)> take;
        std::set<std::string> written;
        anew made;
    } roads[] = {
        {"Connect", [](QrConnectForm& f) { f.StartConnecting(); }, {"quorin.conf", "Subscriptions.ini"}, from_conf},
        {"fast start",
         [this](QrConnectForm& f) {
             f.auto_start();
             EXPECT_TRUE(engine_started());
         },
         {"quorin.conf", "Subscriptions.ini"},
         from_conf},
        {"the settings dialog's save", [](QrConnectForm& f) { f.SettingsFinished(1); },
         {"quorin.conf", "Subscriptions.ini"}, from_conf},
        {"the tray's Quit", [](QrConnectForm& f) { f.save_settings(); }, {"Interface.ini"}, from_nothing},
        {"the way out, with changes no road wrote",
         [](QrConnectForm& f) {
             f.subscriptions->setValue("DVB/PID", 7);
             f.interfaceSettings.setValue("PAGE_INDEX", 2);
             f.sync_settings();
         },
         {"Subscriptions.ini", "Interface.ini"},
         never},
    };
    // Each road with the files there, then without them.
    for (size_t run = 0; run < 2 * std::size(roads); run++) {
        const auto& r = roads[run % std::size(roads)];
        const bool there = run < std::size(roads);
        if (!there && r.made == never) continue;
        SCOPED_TRACE(std::string(r.name) + (there ? "" : ", made anew"));
        engine_starts = 0;
        // An hour old: a write makes it new.
        const time_t earlier = time(nullptr) - 3600;
        const timeval hour_ago[2] = {{earlier, 0}, {earlier, 0}};
        for (const auto& file : files) {
            std::remove(wd.file(file.name).c_str());
            // In a run made anew only quorin.conf is written, and only for roads marked from_conf.
            if (!there && !(r.made == from_conf && file.name == std::string("quorin.conf"))) continue;
            wd.write(file.name, file.text);
            ASSERT_EQ(chown(wd.file(file.name).c_str(), user, group), 0);
            ASSERT_EQ(chmod(wd.file(file.name).c_str(), file.mode), 0);
            ASSERT_EQ(utimes(wd.file(file.name).c_str(), hour_ago), 0);
        }
        QrConnectForm& f = build();
        script.questions.clear();
        r.take(f);
        QCoreApplication::processEvents();
        EXPECT_EQ(script.count("message"), 0);
        for (const auto& file : files) {
            struct stat st;
            const bool written = r.written.count(file.name) == 1;
            // A missing file is expected only when it was not there before and the road does not
            // write it.
            if (stat(wd.file(file.name).c_str(), &st) != 0) {
                EXPECT_FALSE(there || written) << file.name;
                continue;
            }
            // Only the files the road writes get a new mtime; a file made anew counts as written.
            EXPECT_EQ(st.st_mtime != earlier, written) << file.name << " written";
            // Each file, written or new, stays owned by the user and group and keeps its mode from
            // the table.
            EXPECT_EQ(st.st_uid, user) << file.name;
            EXPECT_EQ(st.st_gid, group) << file.name;
            EXPECT_EQ(st.st_mode & 07777, file.mode) << file.name;
        }
        TearDown();
    }
    umask(mask);
}

// What a write killed in the middle left beside the files goes at the next
// start when the process that left it no longer runs; a live writer's files
// stay, and so does anything else. A kept earlier file whose original came
// out empty goes back in its place before the file is read.
TEST_F(UiConnectForm, LeftoversOfAKilledWriteGoAtStart) {
    // The child exits at once and is reaped, so its pid is one no process runs under; the parent
    // of the test process stands for a live one.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child), live = std::to_string(getppid());
    wd.write("quorin.conf", ui_conf("alice"));
    wd.write("Subscriptions.ini", "[alice]\nQuorin\\passwd=stored\n");
    wd.write("Interface.ini", "");
    // Interface.ini is empty while its kept copy holds PAGE_INDEX=2, so the start must put the
    // copy back in its place.
    wd.write("Interface.ini.kept-" + gone + "-0", "[General]\nPAGE_INDEX=2\n");
    // Leftovers of the gone process, named file.new-pid-n or file.kept-pid-n.
    std::vector<std::string> go = {"quorin.conf.new-" + gone + "-0", "Subscriptions.ini.kept-" + gone + "-3",
                                         "Subscriptions.ini.new-" + gone + "-12", "Interface.ini.kept-" + gone + "-0"};
    // The live pid's leftovers, and names that do not fit the pattern: no counter, an 'x' before
    // the pid, "old" instead of new or kept.
    std::vector<std::string> stay = {"quorin.conf.new-" + live + "-0", "Subscriptions.ini.kept-" + live + "-1",
                                           "quorin.conf.backup", "quorin.conf.new-" + gone,
                                           "Subscriptions.ini.kept-x" + gone + "-0", "Interface.ini.old-" + gone + "-0"};
    for (const std::string& name : go)
        if (name.compare(0, 14, "Interface.ini.") != 0) wd.write(name, "passwd=old\n");
    for (const std::string& name : stay) wd.write(name, "passwd=old\n");
    // The settings class's write: its lock, and its new file made after it.
    // One of the user's own from before the lock stays, and so does all a
    // live writer holds.
    const std::vector<std::string> qt_go = {"Subscriptions.ini.lock", "Subscriptions.ini.QwErTy"};
    // The backup dates from before the lock; the Interface.ini lock names a live pid, so all it
    // covers stays.
    const std::vector<std::string> qt_stay = {"Subscriptions.ini.backup", "Interface.ini.lock", "Interface.ini.AbCdEf"};
    wd.write("Subscriptions.ini.backup", "passwd=old\n");
    // Made an hour old, older than the lock written next, so it counts as from before the lock.
    const timeval hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimes(wd.file("Subscriptions.ini.backup").c_str(), hour_ago), 0);
    // The lock's first line is the pid of the process that made it, here the gone one, so the lock
    // and QwErTy, written after it, go.
    wd.write("Subscriptions.ini.lock", gone + "\nquorin\n\n");
    wd.write("Subscriptions.ini.QwErTy", "passwd=old\n");
    wd.write("Interface.ini.lock", live + "\nquorin\n\n");
    wd.write("Interface.ini.AbCdEf", "passwd=old\n");
    go.insert(go.end(), qt_go.begin(), qt_go.end());
    stay.insert(stay.end(), qt_stay.begin(), qt_stay.end());
    QrConnectForm& f = build();
    for (const std::string& name : go) EXPECT_NE(access(wd.file(name).c_str(), F_OK), 0) << name;
    for (const std::string& name : stay) EXPECT_EQ(access(wd.file(name).c_str(), F_OK), 0) << name;
    // The kept copy replaced the empty file before it was read, and its value is the one the
    // interface settings hold.
    EXPECT_EQ(wd.read("Interface.ini"), "[General]\nPAGE_INDEX=2\n");
    EXPECT_EQ(f.interfaceSettings.value("PAGE_INDEX").toInt(), 2);
}

// A file of the interface's own, written before its login had a
// subscription: the first connection keeps the file's server, port and
// listeners, and stores them.
TEST_F(UiConnectForm, OwnFileWithoutASubscriptionKeepsItsSettings) {
    wd.write("quorin.conf", ui_conf("carol") + "[local]\nremote=quorin\nservice_int=2\nport=127.0.0.9:1090\n");
    subscription("carol", "DVB\\Enabled=false\n");
    QrConnectForm& f = build();
    EXPECT_EQ(f.ui.password->text(), "frompass");
    EXPECT_EQ(f.server + ":" + QString::number(f.server_port), "192.0.2.1:25555");
    EXPECT_EQ(f.settingsForm->ui.socks_ip->currentText(), "127.0.0.9");
    // int4.port is in no line of the file, and 3130 comes from the load defaults.
    EXPECT_EQ(f.int4.port, 3130) << "what the file does not hold comes from the load defaults";
    f.StartConnecting();
    EXPECT_TRUE(engine_started());
    const std::string conf = wd.read("quorin.conf");
    // The written file keeps the file's values, its password and both listeners.
    for (const char* line : {"port=2080\n", "server=192.0.2.1:25555\n", "login=carol\npasswd=frompass\n",
                             "speed_in=500000\nspeed_out=2000\n", "service_int=0\nport=127.0.0.1:3128\n",
                             "service_int=2\nport=127.0.0.9:1090\n"})
        EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
    f.sync_settings();
    QSettings ini(subscriptions_file, QSettings::IniFormat);
    ini.beginGroup("carol");
    // The subscription now stores the server without its port, the socks port 1090 and the file's
    // password.
    EXPECT_EQ(ini.value("Quorin/remote/server").toString() + " " + ini.value("Quorin/local/socks_port").toString(),
              "192.0.2.1 1090");
    EXPECT_EQ(ini.value("Quorin/passwd").toString(), "frompass");
}

TEST_F(UiConnectForm, ForeignFileIsUsedUnchanged) {
    // Two remote sections make the file one the form does not treat as its own.
    const std::string foreign = ui_conf("alice", "[remote]\nname=second\nserver=192.0.2.2:1\n");
    wd.write("quorin.conf", foreign);
    QrConnectForm& f = build();
    f.StartConnecting();
    EXPECT_TRUE(engine_started());
    // The foreign file is byte for byte the same after a start.
    EXPECT_EQ(wd.read("quorin.conf"), foreign);
    f.sync_settings();
    // No Quorin key is stored, since nothing was read into the form's own settings.
    EXPECT_EQ(wd.read("Subscriptions.ini").find("Quorin"), std::string::npos);
}

TEST_F(UiConnectForm, TapAddressCheck) {
    // asked says whether a box comes, buttons which buttons it offers, answer what the script
    // clicks, starts whether the engine starts after it.
    struct tap_case {
        const char* name;
        const char* address;
        bool asked;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton answer;
        bool starts;
    } cases[] = {
        {"default address, Ok", "10.0.0.2", true, QMessageBox::Ok | QMessageBox::Ignore, QMessageBox::Ok, false},
        {"default address, Ignore", "10.0.0.2", true, QMessageBox::Ok | QMessageBox::Ignore, QMessageBox::Ignore,
         true},
        {"masked field left empty", "...", true, QMessageBox::Ok, QMessageBox::Ignore, false},
        {"empty", "", true, QMessageBox::Ok, QMessageBox::Ok, false},
        {"a real address", "10.0.0.18", false, {}, QMessageBox::Ok, true},
    };
    // The real library is linked in once for all cases, so tap is available.
    ASSERT_EQ(symlink(QUORIN_BIN_DIR "/libtun.so", wd.file("libtun.so").c_str()), 0);
    for (const tap_case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_starts = 0;
        wd.write("quorin.conf", ui_conf("alice") + "[local]\nremote=quorin\ntun_timeout=20\ntun_init=dhcp\n"
                                                    "tunnel=10.0.0.2:3001\n[local]\nremote=quorin\ntransparent\n"
                                                    "port=10.0.0.2:3000\n");
        QrConnectForm& f = build();
        // Set directly on the form, as the settings dialog would.
        f.tap_ip = c.address;
        script.questions.clear();
        script.messages = {c.answer};
        // A fast start: the dialog was never shown.
        f.StartConnecting();
        ASSERT_EQ(script.count("message"), c.asked ? 1 : 0);
        if (c.asked) {
            EXPECT_EQ(script.questions[0].title, "Warning");
            EXPECT_EQ(script.questions[0].buttons, c.buttons);
        }
        if (c.starts) {
            EXPECT_TRUE(engine_started());
        } else {
            QCoreApplication::processEvents();
            EXPECT_EQ(engine_starts.load(), 0);
            EXPECT_TRUE(f.isVisible()) << "a refused fast start shows the dialog";
        }
        TearDown();
    }
}

TEST_F(UiConnectForm, DialUpBeforeConnecting) {
    // An empty peers/isp file is enough for "isp" to be a dial-up entry, and the dial list then
    // shows it.
    const std::string peers = wd.file("peers");
    mkdir(peers.c_str(), 0700);
    wd.write("peers/isp", "");
    dialup_set_paths({peers, wd.file("run"), QUORIN_FAKE_PPPD});
    wd.write("quorin.conf", ui_conf("alice"));
    subscription("alice", "DIAL\\CONNECTION=isp\nDIAL\\HANGUP=false\n");

    QrConnectForm& f = build();
    ASSERT_EQ(f.settingsForm->ui.dial1->currentText(), "isp");
    f.show();
    // The first dial fails with error 8, the scripted Retry dials again, and the second succeeds.
    script.dials = {{false, 8}, {true, 0}};
    script.messages = {QMessageBox::Retry};
    f.StartConnecting();
    EXPECT_TRUE(engine_started());
    ASSERT_EQ(script.count("dial"), 2);
    ASSERT_EQ(script.count("message"), 1);
    // questions[0] is the first dial; the failure box is questions[1], offering Retry and Abort.
    EXPECT_EQ(script.questions[1].text, "Connect to isp faled.\n Error:8");
    EXPECT_EQ(script.questions[1].buttons, QMessageBox::Retry | QMessageBox::Abort);

    TearDown();
    // TearDown reset the paths to their defaults, so they are set again before the second form.
    dialup_set_paths({peers, wd.file("run"), QUORIN_FAKE_PPPD});
    engine_starts = 0;
    QrConnectForm& g = build();
    g.show();
    script.questions.clear();
    // A single failing dial answered with Abort: no start, the dialog stays, the splash stays
    // hidden.
    script.dials = {{false, 16}};
    script.messages = {QMessageBox::Abort};
    g.StartConnecting();
    QCoreApplication::processEvents();
    EXPECT_EQ(engine_starts.load(), 0);
    EXPECT_TRUE(g.isVisible());
    EXPECT_FALSE(g.splash->isVisible());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
}

// A connection that fails after the dial (its configuration cannot be
// written) leaves no link up when the user wants none left at the end.
TEST_F(UiConnectForm, FailedConnectHangsUpTheDialledLink) {
    mkdir(wd.file("peers").c_str(), 0700);
    mkdir(wd.file("run").c_str(), 0700);
    wd.write("peers/isp", "");
    // These variables point the dial-up code used here directly at the test's peers and run
    // folders.
    setenv("QUORIN_PPP_PEERS", wd.file("peers").c_str(), 1);
    setenv("QUORIN_PPP_RUNDIR", wd.file("run").c_str(), 1);
    // True only when exactly one link is up and it is "isp".
    const auto isp_up = [] {
        std::vector<dialup_connection> links;
        dialup_connections(&links);
        return links.size() == 1 && links[0].entry == "isp";
    };
    for (const bool hangup : {true, false}) {
        SCOPED_TRACE(hangup ? "disconnect before exit" : "the link stays");
        dialup_set_paths({wd.file("peers"), wd.file("run"), QUORIN_FAKE_PPPD});
        std::remove(wd.file("quorin.conf").c_str());
        wd.write("quorin.conf", ui_conf("alice"));
        wd.write("Subscriptions.ini",
                 std::string("[alice]\nDIAL\\CONNECTION=isp\nDIAL\\HANGUP=") + (hangup ? "true" : "false") + "\n");
        QrConnectForm& f = build();
        ASSERT_EQ(f.settingsForm->ui.dial1->currentText(), "isp");
        f.show();
        f.ui.password->setText("secret");
        // The dial the script answers: the link it brought up.
        dialup_call call;
        // A real dial with the fake pppd brings the link up, and the script answers the form's own
        // dial as succeeded, so the form treats this link as the one it dialled.
        ASSERT_EQ(dialup_dial_start("isp", &call), 0);
        int error = 0;
        // dialup_dial_poll returns non-zero once the dial has finished; error is filled then.
        ASSERT_TRUE(wait_for([&] { return dialup_dial_poll(&call, &error) != 0; }, 30));
        ASSERT_TRUE(isp_up());
        script.dials = {{true, 0}};
        std::remove(wd.file("quorin.conf").c_str());
        // The configuration becomes a FIFO after build, so the write fails after the dial; the
        // read end keeps a write attempt from hanging.
        ASSERT_EQ(mkfifo(wd.file("quorin.conf").c_str(), 0600), 0);
        const int reader = open(wd.file("quorin.conf").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        script.questions.clear();
        f.StartConnecting();
        QCoreApplication::processEvents();
        EXPECT_EQ(engine_starts.load(), 0);
        // questions[0] is the dial, so the write's box is questions[1].
        ASSERT_EQ(script.count("message"), 1) << "the write's box, and no other";
        EXPECT_EQ(script.questions[1].text, "The settings could not be written to quorin.conf: not a regular file");
        // With HANGUP true the failed connect takes the link down; with false it stays up.
        EXPECT_EQ(isp_up(), !hangup);
        EXPECT_TRUE(f.isVisible());
        if (reader >= 0) close(reader);
        TearDown();
        std::vector<dialup_connection> links;
        dialup_connections(&links);
        // Kills whatever links remain and removes the pid file, so the next case starts with none
        // up.
        for (const dialup_connection& c : links) kill(c.pid, SIGKILL);
        std::remove(wd.file("run/ppp-isp.pid").c_str());
    }
    unsetenv("QUORIN_PPP_PEERS");
    unsetenv("QUORIN_PPP_RUNDIR");
}

// ------------------------------------------------------------- downloaded settings

TEST_F(UiConnectForm, DownloadedSettingsOpenTheSettingsDialog) {
    struct download_case {
        int port, client;
        const char* sat_ip;
        const char* udp_port;
        const char* tap_ip;
    } cases[] = {
        {2066, 17, "0", "2066", "10.0.0.18"},
        {0, 0, "0", "2002", "10.0.0.1"},
        {2040, 254, "198.51.100.1", "2040", "10.0.1.1"},
    };
    for (const download_case& c : cases) {
        SCOPED_TRACE(c.tap_ip);
        QrConnectForm& f = build();
        f.ui.login->setEditText("alice");
        f.ui.password->setText("secret");
        // Fills the splash as a successful download would, without any server.
        f.splash->configValid = true;
        f.splash->port = c.port;
        f.splash->clientNumber = c.client;
        f.splash->satIp = c.sat_ip;
        int shown_port_index = -1;
        QString shown_port, shown_tap;
        // Answers the settings dialog's exec by reading what it shows, then returning 1, i.e.
        // accepted.
        script.execs = {[&](QDialog*) {
            shown_port = f.settingsForm->ui.udp_port->currentText();
            shown_port_index = f.settingsForm->ui.udp_port->currentIndex();
            shown_tap = f.settingsForm->ui.tap_ip->text();
            return 1;
        }};
        f.SetDownloadedData();
        ASSERT_EQ(script.count("exec"), 1);
        EXPECT_EQ(shown_port, c.udp_port);
        if (c.port == 0) {
            EXPECT_EQ(shown_port_index, 0);
        }
        EXPECT_EQ(shown_tap, c.tap_ip);
        EXPECT_TRUE(f.isVisible());
        // A satellite address of "0" means none: sat_ip and the DVB field stay empty.
        const bool sat = std::string(c.sat_ip) != "0";
        EXPECT_EQ(f.sat_ip, sat ? c.sat_ip : "");
        EXPECT_EQ(f.dvbForm->ui.satip->text(), sat ? c.sat_ip : "");
        if (sat) {
            EXPECT_EQ(f.settingsForm->ui.mru->currentText(), "1400");
        }
        // Accepted: the settings are the interface's now.
        EXPECT_TRUE(f.settings_local);
        EXPECT_TRUE(f.ui.use_local_conf->isChecked() && f.ui.use_local_conf->isEnabled());
        EXPECT_FALSE(f.ui.download_conf->isChecked());
        EXPECT_EQ(f.ui.connect_button->text(), "Connect");
        // The accepted port is written to the configuration.
        EXPECT_NE(wd.read("quorin.conf").find("port=" + std::string(c.udp_port) + "\n"), std::string::npos);
        script.questions.clear();
        TearDown();
        // Removed so each case starts in an empty folder, as a first download would.
        std::remove(wd.file("quorin.conf").c_str());
    }
}

TEST_F(UiConnectForm, FailedDownloadReturnsToTheDialog) {
    wd.write("quorin.conf", ui_conf("alice"));
    QrConnectForm& f = build();
    // Download chosen, then a download reported as failed.
    f.ui.download_conf->click();
    f.splash->show();
    f.splash->configValid = false;
    f.SetDownloadedData();
    // A failed download goes back to the local choice and the dialog, and no settings dialog is
    // run.
    EXPECT_TRUE(f.ui.use_local_conf->isChecked());
    EXPECT_FALSE(f.ui.download_conf->isChecked());
    EXPECT_EQ(f.ui.connect_button->text(), "Connect");
    EXPECT_FALSE(f.splash->isVisible());
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(script.count("exec"), 0);
}

// ------------------------------------------------------------- connection finish

class UiConnectFinish : public UiConnectForm {
protected:
    QrConnectForm& connected(const std::string& interface_ini = "") {
        wd.write("quorin.conf", ui_conf("alice"));
        subscription("alice", "Quorin\\remote\\server=203.0.113.6\nQuorin\\remote\\speed_in_min=2000\n"
                              "Quorin\\remote\\speed_in_max=2000\nQuorin\\remote\\speed_out_min=500\n"
                              "Quorin\\remote\\speed_out_max=3000\n");
        // The %20 escapes a space in each group name. Key "1\\primary" is entry "primary" with its
        // address as the value, "3\\empty\\x" gives an entry with an empty name, and the speed
        // lists mix single values, pairs, a zero bound and an empty minimum.
        wd.write("UI settings.ini",
                 "[server%20list]\n1\\primary=203.0.113.5\n2\\backup=203.0.113.6\n3\\empty\\x=1\n"
                 "[speed_in%20list]\na\\Single=2000\nb\\Pair=2000:2000\nc\\Other=1000:8000\nd\\Zero=0:50000\n"
                 "[speed_out%20list]\na\\Low=500:3000\nb\\High=3000\nc\\Colon=:9000\n");
        if (!interface_ini.empty()) wd.write("Interface.ini", interface_ini);
        QrConnectForm& f = build();
        // The splash is shown so the test can see the connection finish hide it.
        f.splash->show();
        f.ConnectFinished();
        return f;
    }
    static QStringList texts(const QList<QAction*>& actions) {
        QStringList t;
        // Separators become "-", so a menu's layout compares as one string list.
        for (QAction* a : actions) t << (a->isSeparator() ? "-" : a->text());
        return t;
    }
    static QStringList checked(QActionGroup* g) {
        QStringList t;
        // More than one action can be checked when several entries name the pair in force.
        for (QAction* a : g->actions())
            if (a->isChecked()) t << a->data().toString();
        return t;
    }
};

TEST_F(UiConnectFinish, TrayMenuAndListsFromTheSettingsFile) {
    QrConnectForm& f = connected();
    ASSERT_TRUE(f.trayMenu);
    EXPECT_EQ(texts(f.trayMenu->actions()),
              (QStringList{"Restart", "Select server", "Select speed", "-", "&Quit"}));
    // Entries follow the file's numbering; the subgroup entry shows an empty name.
    EXPECT_EQ(texts(f.serverGroup->actions()), (QStringList{"primary", "backup", ""}));
    EXPECT_EQ(checked(f.serverGroup), QStringList{"203.0.113.6"});
    // Both "2000" and "2000:2000" name the pair 2000:2000 in force, so both are checked.
    EXPECT_EQ(checked(f.speedInGroup), (QStringList{"2000", "2000:2000"}));
    EXPECT_EQ(checked(f.speedOutGroup), QStringList{"500:3000"});
    EXPECT_EQ(f.statForm->ui.server->currentText(), "backup");
    EXPECT_EQ(f.statForm->ui.speed_in->currentText(), "Single");
    EXPECT_EQ(f.statForm->ui.speed_out->currentText(), "Low");
    EXPECT_EQ(f.statForm->ui.login->text(), "alice");
    EXPECT_EQ(f.statForm->md().size(), 32);
    EXPECT_EQ(f.statForm->ui.stat->indexOf(f.statForm->ui.dvb_stat), -1);
    EXPECT_FALSE(f.statForm->ui.DVBStat->isEnabled());
    EXPECT_TRUE(f.statTimer->isActive());
    EXPECT_EQ(f.statTimer->interval(), 1000);
    EXPECT_EQ(f.iconTimer->interval(), 33);
    EXPECT_FALSE(f.splash->isVisible());
    // The tray shows the statistics window; the finish only prepares it.
    EXPECT_FALSE(f.statForm->isVisible()) << "the tray shows it";
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    // A second finish report must not add entries to the menus again.
    f.ConnectFinished();
    EXPECT_EQ(f.serverGroup->actions().size(), 3) << "a second report adds nothing";
}

TEST_F(UiConnectFinish, WindowStateComesFromInterfaceIni) {
    QrConnectForm& f = connected("[General]\nPOS=@Rect(100 120 400 300)\nOPACITY=0.999\nONTOP=true\n"
                                 "UPDATE_TIMEOUT=5\nUPDATE_BALANCE=true\nPAGE_INDEX=0\n");
    // OPACITY=0.999 shows as 99, cut rather than rounded up to 100.
    EXPECT_EQ(f.statForm->ui.opacity->value(), 99);
    EXPECT_TRUE(f.statForm->ui.ontop->isChecked());
    EXPECT_EQ(f.statForm->ui.bal_timeout->value(), 5);
    EXPECT_TRUE(f.statForm->ui.is_update->isChecked());
    EXPECT_EQ(f.statForm->geometry(), QRect(100, 120, 400, 300));
    // After the slider goes to 50, saving stores 0.5, while the update timeout is kept as read.
    f.statForm->ui.opacity->setValue(50);
    f.save_settings();
    f.sync_settings();
    QSettings ini(interface_file, QSettings::IniFormat);
    EXPECT_NEAR(ini.value(key_opacity).toDouble(), 0.5, 0.01);
    EXPECT_EQ(ini.value(key_update_timeout).toInt(), 5);
}

// Quit keeps the window's state, or says why it could not; a device behind
// Interface.ini is neither written nor replaced.
TEST_F(UiConnectFinish, WindowStateThatCannotBeWrittenIsReported) {
    // Interface.ini is a link to a device before the connection finish, so only the save at Quit
    // meets it.
    if (!link_to_device(wd, "Interface.ini")) GTEST_SKIP() << "no device node here: " << std::strerror(errno);
    QrConnectForm& f = connected();
    f.save_settings();
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].text, "The settings could not be written to Interface.ini: not a regular file");
    f.sync_settings();
    struct stat st;
    ASSERT_EQ(stat(wd.file("Interface.ini").c_str(), &st), 0);
    // Still a character device with mode 0666 after the sync: neither written nor replaced.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(UiConnectFinish, WithoutPositionTheWindowGoesToTheCorner) {
    QrConnectForm& f = connected("[General]\nOPACITY=0.5\nONTOP=true\n");
    // Without POS none of the other window keys is applied: opacity stays 100 and on-top stays
    // off.
    EXPECT_EQ(f.statForm->ui.opacity->value(), 100) << "nothing is restored without POS";
    EXPECT_FALSE(f.statForm->ui.ontop->isChecked());
}

TEST_F(UiConnectFinish, SpeedMenusTakeTheirEntries) {
    QrConnectForm& f = connected();
    // trigger is the tray slot, changed the signal it emits, min and max the pair it sets,
    // zero_entry the list's entry with an empty or zero bound.
    struct direction {
        const char* name;
        void (QrConnectForm::*trigger)(QAction*);
        void (QrConnectForm::*changed)(QString);
        uint32_t *min, *max;
        QActionGroup* group;
        const char *conf_key, *zero_entry;
    } const directions[] = {
        {"in", &QrConnectForm::SpeedInTriggered, &QrConnectForm::SpeedInChanged, &f.speed_in_min, &f.speed_in_max,
         f.speedInGroup, "speed_in=", "0:50000"},
        {"out", &QrConnectForm::SpeedOutTriggered, &QrConnectForm::SpeedOutChanged, &f.speed_out_min,
         &f.speed_out_max, f.speedOutGroup, "speed_out=", ":9000"},
    };
    struct speed_case {
        const char* data;
        // Cases run in order on one pair, so each expected pair follows the case before it.
        uint32_t min, max;  // the pair after it, from 500:3000
        bool changes, refused;
    } const cases[] = {
        {"3000", 500, 3000, false, false},  // the maximum alone names the pair in force
        {"500:3000", 500, 3000, false, false},
        {"4000:9000", 4000, 9000, true, false},
        {":9000", 4000, 9000, false, true},
        {"0:50000", 4000, 9000, false, true},
        {"fast", 4000, 9000, false, true},
        {"9000", 4000, 9000, false, false},
        {"12000", 12000, 12000, true, false},
    };
    for (const direction& d : directions) {
        *d.min = 500;
        *d.max = 3000;
        for (const speed_case& c : cases) {
            SCOPED_TRACE(std::string(d.name) + " " + c.data);
            script.questions.clear();
            QStringList sent;
            // Connected only around one trigger, so sent holds this case's signals alone.
            auto conn = QObject::connect(&f, d.changed, [&](QString v) { sent << v; });
            QAction a(c.data, nullptr);
            a.setData(QString(c.data));
            (f.*d.trigger)(&a);
            QObject::disconnect(conn);
            EXPECT_EQ(sent, c.changes ? QStringList{c.data} : QStringList{});
            EXPECT_EQ(speed_pair_text(*d.min, *d.max), speed_pair_text(c.min, c.max));
            ASSERT_EQ(script.count("message"), c.refused ? 1 : 0);
            if (c.refused) {
                EXPECT_TRUE(script.questions[0].text.contains(c.data));
            }
            if (c.changes) {
                const std::string conf = wd.read("quorin.conf");
                // A change is written at once as the direction's key and the pair's text.
                EXPECT_NE(conf.find(d.conf_key + speed_text(c.min, c.max).toStdString() + "\n"), std::string::npos)
                    << conf;
            }
        }
        // The list's own entry with a zero bound: the entry in force stays
        // the checked one.
        QAction *zero = nullptr, *in_force = nullptr;
        for (QAction* a : d.group->actions()) {
            if (a->data().toString() == d.zero_entry) zero = a;
            if (a->data().toString() == "500:3000" || a->data().toString() == "2000") in_force = a;
        }
        ASSERT_TRUE(zero && in_force);
        // split_speed fills min and max from the entry's text, putting the in-force pair back.
        split_speed(in_force->data().toString(), d.min, d.max);
        in_force->setChecked(true);
        // Triggering through the action goes through the group's own connection, as a menu click
        // would.
        zero->trigger();
        EXPECT_EQ(speed_pair_text(*d.min, *d.max), speed_pair_text(d.min == &f.speed_in_min ? 2000 : 500,
                                                                   d.min == &f.speed_in_min ? 2000 : 3000));
        EXPECT_FALSE(zero->isChecked());
        EXPECT_TRUE(in_force->isChecked());
    }
}

TEST_F(UiConnectFinish, ApplyChangesServerAndSpeedsAndRewritesTheFiles) {
    QrConnectForm& f = connected();
    QStringList in, servers;
    QObject::connect(&f, &QrConnectForm::SpeedInChanged, [&](QString v) { in << v; });
    QObject::connect(&f, &QrConnectForm::ServerChanged, [&](QString v) { servers << v; });
    // 999 is below the minimum of 1000 for the highest value, so it is refused with one box and no
    // signal.
    f.statForm->ui.speed_in->setEditText("999");
    f.statsettings_apply();
    EXPECT_TRUE(in.isEmpty()) << "below 1000 is refused";
    EXPECT_EQ(script.count("message"), 1);
    f.statForm->ui.speed_in->setEditText("1000");
    f.statsettings_apply();
    EXPECT_EQ(in, QStringList{"1000"});
    EXPECT_EQ(f.speed_in_min, 1000u);

    f.statForm->ui.server->setCurrentIndex(0);
    f.statsettings_apply();
    EXPECT_EQ(servers, QStringList{"203.0.113.5"});
    EXPECT_EQ(f.server, "203.0.113.5");
    EXPECT_EQ(checked(f.serverGroup), QStringList{"203.0.113.5"}) << "the menu follows";

    // Nothing changed: both files are written all the same.
    wd.write("quorin.conf", "stale\n");
    f.subscriptions->remove("Quorin/remote/mtu");
    // Nothing changed, so no signal; still the configuration is rewritten and the missing mtu key
    // comes back.
    f.statsettings_apply();
    EXPECT_EQ(in.size() + servers.size(), 2);
    EXPECT_NE(wd.read("quorin.conf").find("server=203.0.113.5:25555\n"), std::string::npos);
    EXPECT_TRUE(f.subscriptions->contains("Quorin/remote/mtu"));

    f.statForm->ui.server->setCurrentIndex(1);
    // Cancel restores the shown server to the one in force and disables Apply.
    f.statsettings_cancel();
    EXPECT_EQ(f.statForm->ui.server->currentText(), "primary");
    EXPECT_FALSE(f.statForm->ui.apply_but->isEnabled());
}

// A server entry of "UI settings.ini" that would add lines to the
// configuration, or reach the engine cut, is refused from both roads.
TEST_F(UiConnectFinish, ServerEntriesTheFileCannotCarryAreRefused) {
    QrConnectForm& f = connected();
    QStringList servers;
    QObject::connect(&f, &QrConnectForm::ServerChanged, [&](QString v) { servers << v; });
    QAction bad("bad", nullptr);
    // A blank before "#x" would cut the value for the engine.
    bad.setData(QString("203.0.113.9 #x"));
    f.ServerTriggered(&bad);
    // A line break in the combo's data would add a [local] section of its own.
    f.statForm->ui.server->addItem("worse", QString("203.0.113.9\n[local]"));
    f.statForm->ui.server->setCurrentIndex(f.statForm->ui.server->count() - 1);
    f.statsettings_apply();
    EXPECT_TRUE(servers.isEmpty());
    EXPECT_EQ(f.server, "203.0.113.6");
    EXPECT_EQ(checked(f.serverGroup), QStringList{"203.0.113.6"});
    EXPECT_EQ(f.statForm->ui.server->currentText(), "backup");
    // Each road gives its own box, naming the road and the refused value.
    ASSERT_EQ(script.count("message"), 2);
    EXPECT_TRUE(script.questions[0].text.endsWith(
        "Select server \"203.0.113.9 #x\": the engine reads a value up to its first blank only"));
    EXPECT_TRUE(script.questions[1].text.endsWith("Enter point \"203.0.113.9\\n[local]\": a line break or a NUL "
                                                  "character would add lines of its own to the configuration"));
    EXPECT_EQ(wd.read("quorin.conf").find("203.0.113.9"), std::string::npos);

    // A port of its own, and a name too long for the engine's line.
    QAction colon("colon", nullptr);
    colon.setData(QString("127.0.0.1:99"));
    f.ServerTriggered(&colon);
    // The longest server name that fits the engine's line; one character more is refused.
    const QString longest(conf_text_max_chars(conf_text_field::server), 'a');
    f.statForm->ui.server->addItem("long", longest + "a");
    f.statForm->ui.server->setCurrentIndex(f.statForm->ui.server->count() - 1);
    f.statsettings_apply();
    EXPECT_TRUE(servers.isEmpty());
    ASSERT_EQ(script.count("message"), 4);
    EXPECT_TRUE(script.questions[2].text.endsWith(
        "Select server \"127.0.0.1:99\": the engine reads what follows a ':' as the port"));
    EXPECT_TRUE(script.questions[3].text.endsWith("Enter point \"" + QString(64, 'a') +
                                                  "...\": its line in the configuration would be longer than the "
                                                  "1023 bytes the engine reads as one line"));
    QAction fits("fits", nullptr);
    fits.setData(longest);
    f.ServerTriggered(&fits);
    // The longest that fits is sent and written with the port 25555 kept.
    EXPECT_EQ(servers, QStringList{longest}) << "the longest that fits is taken";
    EXPECT_NE(wd.read("quorin.conf").find("server=" + longest.toStdString() + ":25555\n"), std::string::npos);
}

// Typed on the statistics window's page with the keyboard and applied with a
// click, as a user does.
TEST_F(UiConnectFinish, ApplyRefusesAZeroMinimumAndTakesASpeedEnteredWithReturn) {
    // Needs a running X display for real input, and returns early without one.
    if (!ui_testing::run_on_x()) return;
    QrConnectForm& f = connected();
    StatForm& w = *f.statForm;
    w.ui.stat->setCurrentWidget(w.ui.subs);
    w.show();
    QStringList sent;
    QObject::connect(&f, &QrConnectForm::SpeedInChanged, [&](QString v) { sent << "in " + v; });
    QObject::connect(&f, &QrConnectForm::SpeedOutChanged, [&](QString v) { sent << "out " + v; });
    const auto retype = [&](QComboBox* box, const std::string& text) {
        // Clicks into the combo's editor, selects all and types, so the text replaces what was
        // there.
        return ui_testing::x_click(box->lineEdit()) && ui_testing::x_keys({"ctrl+a"}) && ui_testing::x_type(text);
    };

    ASSERT_TRUE(retype(w.ui.speed_in, "0:50000"));
    ASSERT_TRUE(wait_for([&] { return w.ui.apply_but->isEnabled(); }, 10));
    ASSERT_TRUE(ui_testing::x_click(w.ui.apply_but));
    // Apply goes disabled again once the refused value was handled.
    ASSERT_TRUE(wait_for([&] { return !w.ui.apply_but->isEnabled(); }, 10));
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(speed_pair_text(f.speed_in_min, f.speed_in_max), "2000:2000");
    ASSERT_EQ(script.count("message"), 1);
    EXPECT_EQ(script.questions[0].text,
              "These settings were not saved and keep their earlier values:\n"
              "Incoming speed \"0:50000\": a speed is a number above 0, or two such numbers joined by ':'; "
              "the highest at least 1000");
    // The combo shows "Single", the entry of the pair in force, again.
    EXPECT_EQ(w.ui.speed_in->currentText(), "Single") << "the speed in force is shown again";
    EXPECT_EQ(wd.read("quorin.conf").find("0:50000"), std::string::npos);

    // Return adds the typed speed as an item of its own, without data.
    ASSERT_TRUE(retype(w.ui.speed_out, "9000"));
    ASSERT_TRUE(ui_testing::x_keys({"Return"}));
    ASSERT_TRUE(wait_for([&] { return w.ui.speed_out->findText("9000") >= 0; }, 10));
    ASSERT_TRUE(ui_testing::x_click(w.ui.apply_but));
    ASSERT_TRUE(wait_for([&] { return !sent.isEmpty(); }, 10)) << "the typed speed was dropped";
    EXPECT_EQ(sent, QStringList{"out 9000"});
    // The typed 9000 is taken from the combo's text, since its item carries no data, and becomes
    // 9000:9000.
    EXPECT_EQ(speed_pair_text(f.speed_out_min, f.speed_out_max), "9000:9000");
    EXPECT_NE(wd.read("quorin.conf").find("speed_out=9000\n"), std::string::npos);
    EXPECT_EQ(script.count("message"), 1);
}

// The tray click: the connecting window goes, the statistics window comes
// and takes the keyboard.
TEST_F(UiConnectFinish, TrayClickClosesTheConnectingWindowAndActivates) {
    if (!ui_testing::run_on_x()) return;
    QrConnectForm& f = connected();
    // Allows the splash to close, so the tray click can take it away.
    f.splash->closeAllowed = true;
    f.splash->show();
    // The single click hides the splash and activates the statistics window.
    f.iconActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(wait_for([&] { return !f.splash->isVisible(); }, 10));
    EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == f.statForm; }, 10));
    // The context menu's click activates a shown window.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == &other; }, 10));
    // With the statistics window shown but another window active, the context click brings it back
    // to the front.
    f.iconActivated(QSystemTrayIcon::Context);
    EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == f.statForm; }, 10));
    // The double click now hides it.
    f.iconActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(f.statForm->isVisible());
}

TEST_F(UiConnectFinish, TooltipAndAnimationFollowTheTraffic) {
    QrConnectForm& f = connected();
    f.SetIcon(100, 99999, 100000, 57.14f);
    EXPECT_TRUE(f.animating);
    EXPECT_TRUE(f.trayIcon->toolTip().startsWith("In: "));
    const int before = f.frame;
    f.animate_icon();
    // Each animation step advances the frame by one, modulo 30.
    EXPECT_EQ(f.frame, (before + 1) % 30);
    f.SetIcon(0, 0, 0, 0);
    EXPECT_FALSE(f.animating);
    f.animate_icon();
    // With no traffic the animation stops and the frame no longer moves.
    EXPECT_EQ(f.frame, (before + 1) % 30) << "idle: no frame advances";
}

// ------------------------------------------------------------- one write, then rest

// Each road that writes an ini file writes it once, and then the interface
// rests: the file keeps its inode and time, and the process takes almost
// no CPU, also after a write that failed.
TEST_F(UiConnectFinish, EachWriteHappensOnceAndThenTheInterfaceRests) {
    const struct {
        const char* name;
        const char* file;
        // connected says the road needs the connection finish first.
        bool connected;  // after the connection finish
        std::function<void(QrConnectForm&)> take;
    } roads[] = {
        {"Connect", subscriptions_file, false, [](QrConnectForm& f) { f.StartConnecting(); }},
        {"fast start", subscriptions_file, false,
         [this](QrConnectForm& f) {
             f.auto_start();
             EXPECT_TRUE(engine_started());
         }},
        {"the settings dialog's Save", subscriptions_file, false, [](QrConnectForm& f) { f.SettingsFinished(1); }},
        {"the DVB box", subscriptions_file, false,
         [](QrConnectForm& f) {
             f.ui.DVBConnect->setChecked(true);
             f.CheckDVB();
         }},
        {"the DVB window's Ok", subscriptions_file, false, [](QrConnectForm& f) { f.dvbForm->finishEvent(1); }},
        {"the downloaded satellite address", subscriptions_file, false,
         [](QrConnectForm& f) {
             f.splash->configValid = true;
             f.splash->satIp = "198.51.100.1";
             f.SetDownloadedData();
         }},
        {"a server from the tray menu", subscriptions_file, true,
         [](QrConnectForm& f) { f.ServerTriggered(f.serverGroup->actions().first()); }},
        {"the window state at Quit", interface_file, true, [](QrConnectForm& f) { f.save_settings(); }},
        {"Connect on a full disk", subscriptions_file, false, [](QrConnectForm& f) { f.StartConnecting(); }},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.name);
        engine_starts = 0;
        // The full-disk road is picked by its name.
        const bool full = std::string(r.name).find("full disk") != std::string::npos;
        std::unique_ptr<small_disk> disk;
        std::string folder;
        if (full) {
            folder = "disk/";
            disk = std::make_unique<small_disk>(wd, "disk");
            if (!disk->why().empty()) {
                // Printed and continued rather than skipped, so the other roads still run.
                std::cout << "[ SKIPPED  ] " << r.name << ": no tmpfs here: " << disk->why() << "\n";
                continue;
            }
        }
        for (const char* file : {"quorin.conf", "Subscriptions.ini", "Interface.ini"})
            std::remove(wd.file(folder + file).c_str());
        if (r.connected) {
            connected();
        } else {
            wd.write(folder + "quorin.conf", ui_conf("alice"));
            subscription("alice", "Quorin\\passwd=stored\n");
            // subscription writes to the working folder, so the file is copied onto the small disk
            // where the form reads it.
            if (full) wd.write(folder + "Subscriptions.ini", wd.read("Subscriptions.ini"));
            build();
        }
        QrConnectForm& f = *form;
        f.ui.password->setText("secret");
        // Room for the configuration, none for the subscriptions.
        if (full) disk->fill(1);
        const std::string path = wd.file(folder + r.file);
        const std::string earlier = file_stamp(path);
        script.questions.clear();
        r.take(f);
        EXPECT_EQ(script.count("message"), full ? 1 : 0);
        const std::string written = file_stamp(path);
        // A file is expected written with a new stamp, except on the full disk, where the failed
        // write leaves it as it was.
        EXPECT_EQ(written != earlier, !full) << "written";
        const double cpu = cpu_time_s(getpid());
        // A predicate that is never true just waits rest_s while the event loop runs.
        wait_for([] { return false; }, rest_s);
        EXPECT_EQ(file_stamp(path), written) << "written again";
        // The CPU time taken during the wait must stay below rest_cpu_max_s.
        EXPECT_LT(cpu_time_s(getpid()) - cpu, rest_cpu_max_s) << "CPU taken at rest";
        TearDown();
    }
}

// A lock that names no process (its maker was killed before it wrote its
// id) goes at start once it is a few seconds old, and Connect writes at
// once. A younger one stays; Connect waits for it a bounded time, then says
// so and starts nothing.
TEST_F(UiConnectForm, ALockThatNamesNoProcessNeverFreezesAWrite) {
    // The box text for a lock that was not taken in time.
    const std::string held = "The settings could not be written to Subscriptions.ini: its lock file "
                             "Subscriptions.ini.lock is held by another process";
    const struct {
        const char* name;
        time_t age_s;
        bool kept;
    } cases[] = {{"made 10 s before the start", 10, false}, {"made at the start", 0, true}};
    // The settings class waits 30 s for such a lock.
    constexpr double bounded_s = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_starts = 0;
        wd.write("quorin.conf", ui_conf("alice"));
        wd.write("Subscriptions.ini", "[alice]\nQuorin\\passwd=stored\n");
        // An empty lock has no pid line and so names no process.
        wd.write("Subscriptions.ini.lock", "");
        // The lock's times are set back by the case's age.
        const timeval made[2] = {{time(nullptr) - c.age_s, 0}, {time(nullptr) - c.age_s, 0}};
        ASSERT_EQ(utimes(wd.file("Subscriptions.ini.lock").c_str(), made), 0);
        QrConnectForm& f = build();
        // The start removes the lock only when it is old enough.
        EXPECT_EQ(access(wd.file("Subscriptions.ini.lock").c_str(), F_OK) == 0, c.kept);
        f.ui.password->setText("secret");
        script.questions.clear();
        QElapsedTimer took;
        took.start();
        f.StartConnecting();
        EXPECT_LT(took.elapsed(), bounded_s * 1000);
        // The kept lock stops the write and the start; with the lock gone Connect writes and
        // starts at once.
        EXPECT_TRUE(c.kept ? engine_starts == 0 : engine_started());
        ASSERT_EQ(script.count("message"), c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_EQ(script.questions[0].text.toStdString(), held);
        }
        // The settings class writes what it holds when it goes, and would
        // wait for the lock then.
        std::remove(wd.file("Subscriptions.ini.lock").c_str());
        TearDown();
    }
}

}  // namespace
