/*
 * The main login dialog of the connection interface. Its constructor opens the subscriptions and
 * interface settings files and wires the splash, settings, DVB and statistics windows and the
 * engine thread to each other by signals. It then fills the form from the engine's configuration
 * file and from the stored group of the current login. Connecting either writes the files and
 * starts the engine thread (local settings) or downloads settings through the splash, which comes
 * back through SetDownloadedData into the settings dialog. When the thread reports Finished,
 * ConnectFinished builds the tray menus once and starts the statistics and icon timers. Changes
 * made from the menus or the statistics page are checked, emitted to the statistics window and
 * written back when the settings are local.
 */
#include "ui/qrconnectform.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <cerrno>
#include <cstring>

#include "platform/dynlib.h"
#include "platform/files.h"
#include "ui/core/dvb_settings.h"
#include "ui/core/md5.h"
#include "ui/core/settings_files.h"
#include "ui/core/tray_text.h"
#include "ui/core/trayanim.h"
#include "ui/dialdialog.h"
#include "ui/dvbsettingsform.h"
#include "ui/modal.h"
#include "ui/mycoolthread.h"
#include "ui/qrsettingsform.h"
#include "ui/splashform.h"
#include "ui/statform.h"

namespace {

// Period of statTimer, which drives the statistics window's queries and, once ConnectFinished has
// found DVB enabled, the DVB statistics poll as well.
constexpr int stat_interval_ms = 1000;
// Period of iconTimer; at 33 ms animate_icon runs about 30 times a second, but only changes the
// icon while animating is set.
constexpr int icon_interval_ms = 33;
// Gap kept between the statistics window and the bottom-right corner of the available area when no
// saved position exists.
constexpr int stat_form_margin_px = 40;
// start_local warns when TAP is on and tap_ip still equals this text.
const char default_tap_address[] = "10.0.0.2";

// Presence of a companion library in the working directory, by the name the
// Windows program tested. What the loader would refuse (a FIFO, a file cut
// short, one of another machine) is no library to offer, and a line says
// why.
bool library_in_working_dir(const char* windows_name) {
    // Built from the current working directory, not from where the program lies, so the answer
    // depends on where the process was started.
    const std::string path = QDir::currentPath().toStdString() + "/" + dynlib_file_name(windows_name);
    std::string refusal;
    const bool loadable = dynlib_file_loadable(path, &refusal);
    // The refusal is only logged: callers get the boolean and show nothing to the user.
    if (!refusal.empty()) qWarning("%s", refusal.c_str());
    return loadable;
}

// The primary screen's available area, centred the way the dialogs are
// placed: ((left + right) / 2, (top + bottom) / 2).
QPoint available_centre() {
    const QRect r = QGuiApplication::primaryScreen()->availableGeometry();
    // Integer halves of Qt's inclusive right and bottom edges: an area of 1920 by 1040 at the
    // origin (right 1919, bottom 1039) gives the centre (959, 519).
    return QPoint((r.left() + r.right()) / 2, (r.top() + r.bottom()) / 2);
}

// Used for bottom-right placement, where the centre alone is not enough.
QRect available_area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Rates below 1000 bytes a second are refused on the statistics window's
// page: a typo, not a choice.
constexpr uint32_t apply_speed_max_least = 1000;

void select_by_data_or_text(QComboBox* combo, const QString& value) {
    // MatchFixedString compares the item data without regard to case; when no item carries the
    // value as data, the value is put into the edit text, as a typed speed would be.
    const int i = combo->findData(value, Qt::UserRole, Qt::MatchFixedString);
    if (i >= 0)
        combo->setCurrentIndex(i);
    else
        combo->setEditText(value);
}

// Where the settings class may open file, once what a write of it killed
// in the middle left beside it is gone: a kept earlier file may have to go
// back in its place before the file is read.
QString settings_file_at_start(const char* file) {
    remove_settings_write_leftovers(file);
    return settings_location(file);
}

QVector<QIcon> frames(const QString& dir, int count) {
    QVector<QIcon> icons;
    // Frame files are numbered from 1 with two zero-padded digits: with count 3 the directory
    // ":/icons/green/" gives 01.png, 02.png and 03.png, and vector index 0 holds file 01.
    for (int i = 1; i <= count; ++i) icons.push_back(QIcon(dir + QString("%1.png").arg(i, 2, 10, QChar('0'))));
    return icons;
}

}  // namespace

// loading starts true so that login-combo changes during construction do not reach sub_change; the
// interface settings are opened only after their write leftovers are dealt with, in the
// initialiser.
QrConnectForm::QrConnectForm()
    : QDialog(nullptr),
      interfaceSettings(settings_file_at_start(interface_file), QSettings::IniFormat),
      loading(true),
      frame(1),
      animating(false) {
    splash = new SplashForm(this);
    settingsForm = new QrSettingsForm(this);
    dvbForm = new DVBSettingsForm(this);
    statForm = new StatForm(this);
    // The engine thread; UIShowLoginForm sets its callback, starts nothing itself, and waits on it
    // after the event loop ends.
    thread = new MyCoolThread;
    // The engine's file is tidied before read_conf below reads it, as the two settings files are
    // by settings_file_at_start.
    remove_write_leftovers(engine_conf_file);
    protect_subscriptions_file();
    subscriptions = new QSettings(settings_file_at_start(subscriptions_file), QSettings::IniFormat);
    guard_settings_writes(subscriptions);
    guard_settings_writes(&interfaceSettings);
    statTimer = new QTimer(this);
    iconTimer = new QTimer(this);
    trayIcon = new QSystemTrayIcon(this);

    // Must run before any connect or call below that touches ui members, such as ui.DVBConnect.
    ui.setupUi(this);

    connect(settingsForm, SIGNAL(finished(int)), this, SLOT(SettingsFinished(int)));
    connect(dvbForm, SIGNAL(Tuned(int, int)), this, SLOT(SigChanged(int, int)));
    connect(dvbForm, SIGNAL(Tuned(int, int)), statForm, SLOT(SigChanged(int, int)));
    connect(this, SIGNAL(Tune()), dvbForm, SLOT(Tune()));
    // These three come from the engine thread, so they are queued: the splash and ConnectFinished
    // then run on the GUI thread.
    connect(thread, SIGNAL(Canceled()), splash, SLOT(close()), Qt::QueuedConnection);
    connect(thread, SIGNAL(Changed()), splash, SLOT(repaint()), Qt::QueuedConnection);
    connect(thread, SIGNAL(Finished()), this, SLOT(ConnectFinished()), Qt::QueuedConnection);
    connect(splash, SIGNAL(DownloadFinished()), this, SLOT(SetDownloadedData()));
    connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
            SLOT(iconActivated(QSystemTrayIcon::ActivationReason)));
    connect(statTimer, SIGNAL(timeout()), statForm, SLOT(send_query()));
    connect(iconTimer, SIGNAL(timeout()), this, SLOT(animate_icon()));
    // Qt 5's threads have no terminated(): however the engine thread ends,
    // finished() reports it.
    connect(thread, SIGNAL(finished()), QCoreApplication::instance(), SLOT(quit()), Qt::QueuedConnection);
    connect(statForm, SIGNAL(SetIcon(int, long long, long long, float)), this,
            SLOT(SetIcon(int, long long, long long, float)));
    connect(ui.DVBConnect, SIGNAL(clicked()), this, SLOT(CheckDVB()));
    // quit is emitted by emit_quit on the exports' quit road, so the DVB library is uninitialised
    // before the application quits.
    connect(this, SIGNAL(quit()), dvbForm, SLOT(UnInit()));
    connect(this, SIGNAL(show_progress(int)), splash, SLOT(show_progress(int)), Qt::QueuedConnection);

    thread->splash = splash;
    // Checked once here; SetDownloadedData checks again and stores the answer in tap.
    tun_present = library_in_working_dir(TUN_DLL);

    idleIcon = QIcon(":/icons/idle.png");
    trayIcon->setIcon(idleIcon);
    greenIcons = frames(":/icons/green/", tray_frame_count);
    yellowIcons = frames(":/icons/yellow/", tray_frame_count);
    redIcons = frames(":/icons/red/", tray_frame_count);
    // This set has two frames only, so the index animate_icon takes for it must stay below 2.
    red2Icons = frames(":/icons/red_2/", 2);

    // Three outcomes: a readable file fills the fields; a present but unreadable file leaves
    // settings_local false and forces Download in read_conf; no file at all sets settings_local so
    // the user can still download and then edit settings.
    const bool conf_present = conf_file_present();
    if (conf_present)
        read_conf();
    else
        settings_local = true;

    settingsForm->ui.tap_section->setChecked(tun_present && tap);
    settingsForm->ui.tapsettings->setEnabled(tun_present);
    if (!tun_present) settingsForm->ui.Settings->removeTab(settingsForm->ui.Settings->indexOf(settingsForm->ui.tapsettings));

    // Read before beginGroup, because inside a group childGroups would list that group's subgroups
    // rather than the logins.
    const QStringList logins = subscriptions->childGroups();
    // login here is whatever read_conf took from the engine's file.
    if (!login.isEmpty()) subscriptions->beginGroup(login);
    ui.password->setText(passwd);

    if (conf_present && settings_local)
        for (const QString& name : logins) ui.login->addItem(name);

    // sub_change returns at once for the login already set or while loading is true, so both are
    // cleared for this one call: the remembered login's group is entered and its stored settings
    // loaded.
    const QString remembered = login;
    login.clear();
    loading = false;
    sub_change(remembered);
    // Back to true, so that filling the login combo and selecting its item below do not call
    // sub_change again.
    loading = true;
    // A file of ours whose login has no stored subscription yet: its own
    // settings, over the load defaults for what it does not hold, are the
    // ones the first connection stores.
    if (conf_present && settings_local && !remembered.isEmpty() && !subscription_stored(*subscriptions)) {
        // read_conf sets passwd again, so the field is refilled from it.
        read_conf();
        ui.password->setText(passwd);
    }

    // Local settings with a file fill the settings dialog; local without a file allow only
    // Download; settings not our own (unreadable file) lock download, login and password.
    if (settings_local && conf_present) {
        fill_settings_form();
    } else {
        ui.settings_button->setEnabled(false);
        if (settings_local) {
            ui.use_local_conf->setEnabled(false);
            ui.download_conf->setChecked(true);
            ui.connect_button->setText(tr("Download"));
        } else {
            ui.download_conf->setEnabled(false);
            ui.login->setEnabled(false);
            ui.password->setEnabled(false);
        }
    }

    // Without the DVB library the checkbox is hidden and the statistics window loses its DVB page.
    if (library_in_working_dir(DVB_DLL)) {
        if (ui.use_local_conf->isEnabled()) {
            ui.DVBConnect->setChecked(subscriptions->value(key_dvb_enabled, false).toBool());
            if (ui.DVBConnect->isChecked()) dvbForm->initLibrary();
        }
        load_dvb_settings();
    } else {
        ui.DVBConnect->hide();
        statForm->ui.stat->removeTab(statForm->ui.stat->indexOf(statForm->ui.dvb_stat));
    }

    // The login the settings came from is the one shown, also when it was
    // appended behind the subscriptions.
    int at = ui.login->findText(login, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Example: subscriptions "a" and "b" and a login "c" from the file give "c" appended as item 2
    // and selected; an empty login is appended as an empty item the same way.
    if (at < 0) {
        ui.login->addItem(login);
        at = ui.login->count() - 1;
    }
    ui.login->setCurrentIndex(at);

    // A TAP setting from the file is dropped when the TUN library is missing.
    if (tap) tap = tun_present;
    adjustSize();
    // From here on a login chosen by the user reaches sub_change, and the dial keys match the
    // group now entered.
    loading = false;
    refresh_dial_keys();
}

QrConnectForm::~QrConnectForm() {
    // The three windows are deleted here explicitly; the statistics window and the timers go with
    // the dialog's other children.
    delete splash;
    delete settingsForm;
    delete dvbForm;
}

void QrConnectForm::auto_start() {
    // Queued, because UIShowLoginForm calls this before the event loop runs: StartConnecting
    // starts once the loop does.
    connect(this, SIGNAL(Start()), this, SLOT(StartConnecting()), Qt::QueuedConnection);
    emit Start();
}

// Called from engine threads under form_mu; show_progress is queued to the splash, so the drawing
// happens on the GUI thread.
void QrConnectForm::emit_progress(int stage) { emit show_progress(stage); }

void QrConnectForm::emit_quit() { emit quit(); }

// A copy taken under dial_mu_, so the exports' quit road on another thread gets the connection and
// hang-up setting as one pair.
DialKeys QrConnectForm::dial_keys() const {
    std::lock_guard<std::mutex> lock(dial_mu_);
    return dial_keys_;
}

void QrConnectForm::refresh_dial_keys() {
    DialKeys keys;
    // Read from the current subscription group; with nothing stored, no connection and no hang-up.
    keys.connection = subscriptions->value(key_dial_connection, QString()).toString();
    keys.hangup = subscriptions->value(key_dial_hangup, false).toBool();
    std::lock_guard<std::mutex> lock(dial_mu_);
    dial_keys_ = keys;
}

// Runs after the event loop has returned, so failures are only logged.
void QrConnectForm::sync_settings() {
    // On the way out: a box could hold the end of a session.
    QString why;
    if (!save_unwritten_settings(*subscriptions, subscriptions_file, true, &why))
        qWarning("%s: %s", subscriptions_file, qPrintable(why));
    if (!save_unwritten_settings(interfaceSettings, interface_file, false, &why))
        qWarning("%s: %s", interface_file, qPrintable(why));
}

bool QrConnectForm::save_subscriptions() {
    QString why;
    // False after the user was told (or, while stopping, after a log line).
    if (save_settings_file(*subscriptions, subscriptions_file, true, &why)) return true;
    tell_not_written(subscriptions_file, why);
    return false;
}

void QrConnectForm::tell_not_written(const char* file, const QString& why) {
    // Stopping, the process ends before anyone could answer a box.
    if (settings_stop_pending()) {
        qWarning("%s: %s", file, qPrintable(why));
        return;
    }
    modal::message(this, QMessageBox::Critical, tr("Error"),
                   tr("The settings could not be written to %1: %2").arg(file, why), QMessageBox::Ok, QMessageBox::Ok);
}

// ------------------------------------------------------------- files

bool QrConnectForm::write_conf() {
    // errno is read in the ternary before tr() or anything else can change it; EINVAL from the
    // write is shown as "not a regular file".
    if (::write_conf(*this, ui.DVBConnect->isChecked())) return true;
    tell_not_written(engine_conf_file,
                     errno == EINVAL ? tr("not a regular file") : QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool QrConnectForm::write_settings_files(bool conf_first) {
    // Every text fault is listed in one box, and nothing is written while any remains.
    QStringList lines;
    for (const conf_text_problem& p : conf_text_problems(*this)) lines << refusal_line(p);
    if (!lines.isEmpty()) {
        modal::tell_refused(this, lines);
        return false;
    }
    // With conf_first a failed engine file stops everything; otherwise the engine file is written
    // only after the subscriptions saved. write_ini's own result is not checked on either road.
    if (conf_first) {
        if (!write_conf()) return false;
        write_ini();
        return save_subscriptions();
    }
    write_ini();
    return save_subscriptions() && write_conf();
}

bool QrConnectForm::typed_login_usable() {
    QStringList lines;
    const QString typed_login = ui.login->currentText();
    // Both fields are checked before the box, so one box names every fault; tell_refused shows
    // nothing for an empty list.
    conf_text_fault fault = conf_text_check(conf_text_field::login, typed_login);
    if (fault != conf_text_fault::none)
        lines << refusal_line(ui.label->text(), typed_login, conf_text_fault_text(fault));
    // The box names the password field, never what was typed into it.
    fault = conf_text_check(conf_text_field::passwd, ui.password->text());
    if (fault != conf_text_fault::none) lines << secret_refusal_line(ui.label_2->text(), conf_text_fault_text(fault));
    modal::tell_refused(this, lines);
    return lines.isEmpty();
}

void QrConnectForm::read_conf() {
    // On failure the form falls back to downloading and the settings count as not local.
    if (::read_conf(*this)) return;
    qDebug("Config file open error");
    ui.use_local_conf->setEnabled(false);
    ui.download_conf->setChecked(true);
    settings_local = false;
    ui.connect_button->setText(tr("Download"));
}

void QrConnectForm::write_ini() {
    QString connection;
    bool hangup = false;
    // Item 0 of the dial list means no dial-up entry: then an empty connection and no hang-up are
    // stored, whatever the checkbox shows.
    if (settingsForm->ui.dial1->currentIndex() > 0) {
        connection = settingsForm->ui.dial1->currentText();
        hangup = settingsForm->ui.disconnect->isChecked();
    }
    write_subscription(*subscriptions, *this, connection, hangup);
    // Keeps the copy read by other threads equal to what was just stored.
    refresh_dial_keys();
}

void QrConnectForm::sub_change(QString new_login) {
    // Ignores the current login, empty text and calls made while loading. Only one group level is
    // ended, so the subscriptions are expected to be inside a login group or at the top.
    if (new_login == login || loading || new_login.isEmpty()) return;
    if (!subscriptions->group().isEmpty()) subscriptions->endGroup();
    subscriptions->beginGroup(new_login);
    login = new_login;
    // Passwords and subscription settings are loaded only for local settings; DVB settings and
    // dial keys follow the group either way.
    if (settings_local) {
        ui.password->setText(stored_password(*subscriptions));
        load_subscription(*subscriptions, *this);
        fill_settings_form();
        ui.settings_button->setEnabled(true);
    }
    load_dvb_settings();
    refresh_dial_keys();
}

void QrConnectForm::save_settings() {
    // Connected to the tray's Quit action ahead of send_shut, and Qt calls slots in the order they
    // were connected, so the window state is saved first.
    QString why;
    // The window's state goes in only when the file can take it: the
    // settings class would write what it holds when the form goes, past
    // every check.
    if (!save_settings_file(interfaceSettings, interface_file, false, &why,
                            [this] { statForm->saveWindowState(interfaceSettings); }))
        tell_not_written(interface_file, why);
}

// ------------------------------------------------------------- settings dialog

void QrConnectForm::fill_settings_form() {
    // Starts from the dialog's current state, lets show_settings fill it from this form and the
    // stored dial keys, and hands it back to the dialog.
    settings_form_state st = settingsForm->state();
    show_settings(*this, subscriptions->value(key_dial_connection, QString()).toString(),
                  subscriptions->value(key_dial_hangup, false).toBool(), &st);
    settingsForm->show_state(st);
}

void QrConnectForm::ShowSettingsForm() {
    // Sized first, so the frame geometry used for centring is the final one.
    settingsForm->adjustSize();
    QRect r = settingsForm->frameGeometry();
    r.moveCenter(available_centre());
    settingsForm->move(r.topLeft());
    modal::exec(settingsForm);
}

void QrConnectForm::SettingsFinished(int result) {
    // A rejected dialog is refilled from the stored values, so abandoned edits are not shown next
    // time.
    if (result == 0) {
        fill_settings_form();
        return;
    }
    const settings_refusals refused = take_settings(settingsForm->state(), this);
    // Accepting the dialog makes the settings local even when they were downloaded; the files are
    // then written subscriptions first, and a failure has already been told inside.
    settings_local = true;
    write_settings_files(false);
    // Coming from Download mode, the form switches to using the local settings just written.
    if (ui.download_conf->isChecked()) {
        ui.connect_button->setText(tr("Connect"));
        ui.download_conf->setChecked(false);
        ui.use_local_conf->setEnabled(true);
        ui.use_local_conf->setChecked(true);
        ui.settings_button->setEnabled(true);
        repaint();
    }
    if (refused.any()) settingsForm->report_refused(this, refused, *this);
}

// ------------------------------------------------------------- small slots

void QrConnectForm::passwd_enter(QString text) { ui.connect_button->setEnabled(!text.isEmpty()); }

// The settings button is only of use when there are local settings to edit.
void QrConnectForm::use_local_clicked(bool checked) {
    if (checked) {
        ui.settings_button->setEnabled(settings_local);
        ui.connect_button->setText(tr("Connect"));
    } else {
        ui.settings_button->setEnabled(false);
    }
}

void QrConnectForm::download_clicked(bool checked) {
    if (checked) ui.connect_button->setText(tr("Download"));
    ui.settings_button->setEnabled(false);
}

void QrConnectForm::SigChanged(int level, int quality) {
    ui.siglvl->setValue(level);
    ui.sigqua->setValue(quality);
    if (isVisible()) update();
}

// Context activates the statistics window; the tray menu itself appears through the context menu
// set in ConnectFinished. A click or double-click toggles the statistics window and closes the
// splash if it is open.
void QrConnectForm::iconActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Context:
        statForm->activateWindow();
        break;
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::Trigger:
        if (splash->isVisible()) splash->close();
        if (statForm->isVisible()) {
            statForm->hide();
        } else {
            statForm->show();
            statForm->activateWindow();
        }
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------- DVB

void QrConnectForm::load_dvb_settings() {
    // Taken from the current login's group; enabled tunes after the settings are shown, disabled
    // empties both signal bars. The saved preset is set last either way.
    const bool enabled = subscriptions->value(key_dvb_enabled, false).toBool();
    if (enabled) dvbForm->initLibrary();
    dvbForm->showSettings(load_dvb_settings_keys(*subscriptions));
    if (enabled) {
        emit Tune();
        ui.DVBConnect->setChecked(true);
    } else {
        ui.DVBConnect->setChecked(false);
        ui.siglvl->setValue(0);
        ui.sigqua->setValue(0);
    }
    dvbForm->setSavedPreset(saved_sat_preset(*subscriptions));
}

void QrConnectForm::CheckDVB() {
    // Without a login there is no group to store the choice in, so the box is unticked again.
    if (login.isEmpty()) {
        ui.DVBConnect->setChecked(false);
        return;
    }
    // Stored and saved before load_dvb_settings, which reads the same key back to decide the
    // checkbox and the tuning.
    subscriptions->setValue(key_dvb_enabled, ui.DVBConnect->isChecked());
    save_subscriptions();
    dvbForm->initLibrary();
    load_dvb_settings();
    // A missing tuner unticks the box, while the stored value keeps what the user chose.
    if (!dvbForm->tunerPresent) ui.DVBConnect->setChecked(false);
    if (ui.DVBConnect->isChecked())
        emit Tune();
    else
        SigChanged(0, 0);
}

void QrConnectForm::ShowDVBSettingsForm() {
    load_dvb_settings();
    dvbForm->initLibrary();
    dvbForm->show();
    // Placed after show(), when the frame geometry includes the window frame.
    QRect r = dvbForm->frameGeometry();
    r.moveCenter(available_centre());
    dvbForm->move(r.topLeft());
}

// ------------------------------------------------------------- connecting

void QrConnectForm::StartConnecting() {
    // A refused local start leaves the dialog on screen; a download always goes on to the
    // connecting window.
    if (ui.use_local_conf->isChecked()) {
        if (!start_local()) return;
    } else {
        start_download();
    }
    show_connecting_window();
}

// False when the connection was not started.
bool QrConnectForm::start_local() {
    // Entered when TAP is on and the address is the default or not a dotted IPv4 one. The default
    // address is usable, so Ignore is offered and goes on; an empty or malformed address gets Ok
    // only and always returns false.
    if (tap && (tap_ip == default_tap_address || !is_dotted_ipv4(tap_ip))) {
        // An address the engine cannot use is refused outright; the default
        // one may be ignored on purpose.
        const bool usable = is_dotted_ipv4(tap_ip);
        const QMessageBox::StandardButton answer = modal::message(
            this, QMessageBox::Warning, tr("Warning"),
            tr("TAP enabled, but TAP IP empty or set to default value.") + "\n" +
                tr("Check settings, load it from server or set correct IP from client cabinet."),
            usable ? QMessageBox::Ok | QMessageBox::Ignore : QMessageBox::Ok, QMessageBox::Ok);
        if (!usable || answer != QMessageBox::Ignore) {
            // On a fast start nothing was shown yet: the dialog is the only
            // way left to fix the address.
            show();
            raise();
            return false;
        }
    }
    // The login and password typed go into the file: refused before anything
    // is hidden or dialled.
    if (settings_local && !typed_login_usable()) {
        show();
        raise();
        return false;
    }
    // Off before hide(), so that hiding the last visible window does not end the application;
    // every failed road below turns it back on.
    QApplication::setQuitOnLastWindowClosed(false);
    hide();
    QString dialled;
    if (settingsForm->ui.dial1->currentIndex() != 0) {
        const QString entry = settingsForm->ui.dial1->currentText();
        int error = 0;
        // Repeats until the dial succeeds or any answer but Retry is given; error is filled in by
        // the dial for the box.
        while (!modal::dial(this, entry, &error)) {
            const QMessageBox::StandardButton answer = modal::message(
                this, QMessageBox::Warning, tr("Warning"),
                tr("Connect to ") + entry + tr(" faled.\n Error:") + QString::number(error),
                QMessageBox::Retry | QMessageBox::Abort, QMessageBox::Abort);
            if (answer != QMessageBox::Retry) {
                show();
                QApplication::setQuitOnLastWindowClosed(true);
                return false;
            }
        }
        dialled = entry;
    }
    // Stored in the current login's group and written with the files below.
    subscriptions->setValue(key_dvb_enabled, ui.DVBConnect->isChecked());
    if (ui.DVBConnect->isChecked()) emit Tune();
    // The typed values go into the fields the file writers read.
    login = ui.login->currentText();
    passwd = ui.password->text();
    // The engine would start on an older file, or none. A file that is not
    // ours is used as it stands: only the DVB box's state is stored then,
    // which the engine does not need; but nothing starts on the way out.
    const bool written = settings_local ? write_settings_files(true) : save_subscriptions();
    // Local settings that fail to write always stop the start. For a file that is not ours a
    // failed save stops it only while stopping: otherwise the engine starts on the existing file.
    if (!written && (settings_local || settings_stop_pending())) {
        // No engine will use the link dialled for it: it goes as at the
        // end, when so set.
        if (!dialled.isEmpty() && settingsForm->ui.disconnect->isChecked()) DialDialog::hang_up(dialled);
        show();
        QApplication::setQuitOnLastWindowClosed(true);
        return false;
    }
    // The engine runs on this thread; UIStartStat later emits its Finished, which the queued
    // connection turns into ConnectFinished on the GUI thread.
    thread->start(QThread::InheritPriority);
    return true;
}

void QrConnectForm::start_download() {
    splash->login = ui.login->currentText();
    // The splash sends the login with this digest of login and typed password.
    splash->md = account_digest(splash->login, ui.password->text());
    splash->startDownload();
}

void QrConnectForm::show_connecting_window() {
    splash->setStatusText("connecting...");
    // Setting window flags hides the window in Qt, so the geometry is set before the show() that
    // follows.
    splash->setWindowFlags(Qt::SubWindow | Qt::WindowStaysOnTopHint);
    QRect r = splash->frameGeometry();
    r.moveCenter(available_centre());
    splash->move(r.topLeft());
    splash->setGeometry(r);
    splash->show();
    hide();
    QApplication::setQuitOnLastWindowClosed(true);
    splash->adjustSize();
}

void QrConnectForm::SetDownloadedData() {
    QrSettingsForm& f = *settingsForm;
    // An invalid download returns to the dialog, on local settings when they can be used.
    if (!splash->configValid) {
        if (ui.use_local_conf->isEnabled()) {
            ui.use_local_conf->setChecked(true);
            ui.connect_button->setText(tr("Connect"));
            ui.download_conf->setChecked(false);
        }
        splash->hide();
        show();
        return;
    }
    // Port 0 means the server gave none, and the list's first item is chosen.
    if (splash->port != 0)
        f.ui.udp_port->setEditText(QString::number(splash->port));
    else
        f.ui.udp_port->setCurrentIndex(0);
    // TAP follows the library's presence, and its address is derived from the client number the
    // server sent.
    tap = library_in_working_dir(TUN_DLL);
    f.ui.tapsettings->setEnabled(tap);
    f.ui.tap_section->setChecked(tap);
    f.ui.tap_ip->setText(tap_address_for_client(splash->clientNumber));
    // "0" from the server means no DVB: the address and the checkbox are cleared. Any other value
    // is stored and saved at once.
    if (splash->satIp == "0") {
        sat_ip.clear();
        ui.DVBConnect->setChecked(false);
        adjustSize();
        dvbForm->ui.satip->clear();
    } else {
        dvbForm->initLibrary();
        if (dvbForm->libraryLoaded()) ui.DVBConnect->setVisible(true);
        dvbForm->ui.satip->setText(splash->satIp);
        subscriptions->setValue(key_dvb_satip, splash->satIp);
        save_subscriptions();
        f.ui.mru->setCurrentIndex(1);
        sat_ip = splash->satIp;
    }
    login = ui.login->currentText();
    passwd = ui.password->text();
    splash->hide();
    show();
    // The user sees the downloaded values in the settings dialog; accepting it writes them through
    // SettingsFinished.
    ShowSettingsForm();
}

// ------------------------------------------------------------- connected

void QrConnectForm::fill_list(const char* group, QComboBox* combo, QActionGroup* actions,
                              const std::function<bool(const QString&)>& is_current) {
    // The combo gets the label as it stands, the action the doubled form; is_current decides which
    // action starts checked, and exclusivity is set once all are in the group.
    for (const UiListEntry& e : read_ui_list(*uiLists, group)) {
        // A label is the file's text: a single '&' would mark a shortcut
        // and not be shown. Doubled, it shows as itself.
        QAction* a = new QAction(QString(e.label).replace('&', "&&"), this);
        a->setData(e.value);
        a->setCheckable(true);
        combo->addItem(e.label, e.value);
        if (is_current(e.value.toString())) a->setChecked(true);
        actions->addAction(a);
    }
    actions->setExclusive(true);
}

void QrConnectForm::ConnectFinished() {
    // One connection per run: a second report would duplicate the menus.
    if (connected_) return;
    connected_ = true;
    // From now on the application lives in the tray: closing the statistics window must not end
    // it.
    QApplication::setQuitOnLastWindowClosed(false);

    if (subscriptions->value(key_dvb_enabled, false).toBool()) {
        dvbForm->polling = true;
        // The DVB poll shares statTimer with the statistics query and only starts when the current
        // login has DVB enabled.
        connect(statTimer, SIGNAL(timeout()), dvbForm, SLOT(getdvbstat()));
        connect(dvbForm, SIGNAL(DVBStatChanged(int, int, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)),
                statForm, SLOT(DVBStatChanged(int, int, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)));
    } else {
        // No DVB figures, and no DVB page either.
        statForm->disableDvb();
    }

    quitAction = new QAction(tr("&Quit"), this);
    connect(quitAction, SIGNAL(triggered()), this, SLOT(save_settings()));
    connect(quitAction, SIGNAL(triggered()), statForm, SLOT(send_shut()));
    QAction* restartAction = new QAction(tr("Restart"), this);
    connect(restartAction, SIGNAL(triggered()), statForm, SLOT(send_restart()));

    trayMenu = new QMenu;
    trayMenu->addAction(restartAction);
    // Must exist before the fill_list calls below, which read their entries from it.
    uiLists = new QSettings(settings_location(ui_lists_file), QSettings::IniFormat);

    QMenu* serverMenu = trayMenu->addMenu(tr("Select server"));
    serverGroup = new QActionGroup(this);
    fill_list(list_server, statForm->ui.server, serverGroup,
              [this](const QString& v) { return v == server; });
    const int server_index = statForm->ui.server->findData(server, Qt::UserRole, Qt::MatchFixedString);
    // A server that is not in the list shows the first item.
    statForm->ui.server->setCurrentIndex(server_index >= 0 ? server_index : 0);
    connect(serverGroup, SIGNAL(triggered(QAction*)), this, SLOT(ServerTriggered(QAction*)));
    connect(statForm->ui.apply_but, SIGNAL(clicked()), this, SLOT(statsettings_apply()));
    serverMenu->addActions(serverGroup->actions());

    QMenu* speedMenu = trayMenu->addMenu(tr("Select speed"));
    QMenu* inMenu = speedMenu->addMenu(tr("Incoming speed"));
    speedInGroup = new QActionGroup(this);
    fill_list(list_speed_in, statForm->ui.speed_in, speedInGroup,
              [this](const QString& v) { return speed_matches(v, speed_in_min, speed_in_max); });
    // The combos show the bounds in force, typed text when they match no item.
    select_by_data_or_text(statForm->ui.speed_in, speed_text(speed_in_min, speed_in_max));
    connect(speedInGroup, SIGNAL(triggered(QAction*)), this, SLOT(SpeedInTriggered(QAction*)));
    inMenu->addActions(speedInGroup->actions());

    QMenu* outMenu = speedMenu->addMenu(tr("Outgoing speed"));
    speedOutGroup = new QActionGroup(this);
    fill_list(list_speed_out, statForm->ui.speed_out, speedOutGroup,
              [this](const QString& v) { return speed_matches(v, speed_out_min, speed_out_max); });
    select_by_data_or_text(statForm->ui.speed_out, speed_text(speed_out_min, speed_out_max));
    connect(speedOutGroup, SIGNAL(triggered(QAction*)), this, SLOT(SpeedOutTriggered(QAction*)));
    outMenu->addActions(speedOutGroup->actions());

    statForm->ui.login->setText(login);
    statForm->setMd(account_digest(login, passwd));
    statForm->setAccountHost(account_host());

    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setIcon(idleIcon);

    connect(this, SIGNAL(ServerChanged(QString)), statForm, SLOT(ChangeServer(QString)));
    connect(this, SIGNAL(SpeedInChanged(QString)), statForm, SLOT(ChangeSpeedIn(QString)));
    connect(this, SIGNAL(SpeedOutChanged(QString)), statForm, SLOT(ChangeSpeedOut(QString)));
    // Connected only after the combos were filled and selected, so setting them up does not mark
    // the page as edited.
    connect(statForm->ui.server, SIGNAL(currentIndexChanged(QString)), statForm, SLOT(settings_changed(QString)));
    connect(statForm->ui.speed_in, SIGNAL(editTextChanged(QString)), statForm, SLOT(settings_changed(QString)));
    connect(statForm->ui.speed_out, SIGNAL(editTextChanged(QString)), statForm, SLOT(settings_changed(QString)));
    connect(statForm->ui.cancel_but, SIGNAL(clicked()), this, SLOT(statsettings_cancel()));

    connect(statForm, SIGNAL(HideTrayIcon()), trayIcon, SLOT(hide()));
    // Quit with the engine out of reach: nothing else would end the process.
    connect(statForm, &StatForm::QuitWithoutEngine, this, [this] {
        if (quit_without_engine)
            quit_without_engine();
        else
            emit quit();
    });

    trayIcon->show();
    statForm->startStat(console_port);
    place_stat_form();

    statTimer->start(stat_interval_ms);
    iconTimer->start(icon_interval_ms);
    splash->closeAllowed = true;
    splash->close();
}

void QrConnectForm::place_stat_form() {
    // A saved window state wins; the window is placed below only when none could be restored.
    if (statForm->restoreWindowState(interfaceSettings)) return;
    statForm->setWindowFlags(Qt::Dialog);
    // The pages' layouts still hold the sizes from before the window was
    // filled; measured that way the window would grow past the screen's
    // edge when it is first shown.
    for (QLayout* l : statForm->findChildren<QLayout*>()) l->invalidate();
    statForm->adjustSize();
    statForm->resize(statForm->minimumSizeHint());
    QRect r = statForm->frameGeometry();
    const QRect area = available_area();
    // Example: in an area of 1920 by 1040 at the origin, a 400 by 300 frame gets its top-left at
    // (1520, 740), and the margin moves it to (1480, 700).
    r.moveBottomRight(area.bottomRight());
    statForm->move(r.topLeft() - QPoint(stat_form_margin_px, stat_form_margin_px));
}

void QrConnectForm::statsettings_cancel() {
    // Puts back the values in force, as typed text where they match no item.
    select_by_data_or_text(statForm->ui.server, server);
    select_by_data_or_text(statForm->ui.speed_in, speed_text(speed_in_min, speed_in_max));
    select_by_data_or_text(statForm->ui.speed_out, speed_text(speed_out_min, speed_out_max));
    statForm->ui.apply_but->setEnabled(false);
    statForm->ui.cancel_but->setEnabled(false);
}

// ------------------------------------------------------------- tray

void QrConnectForm::animate_icon() {
    // animating is switched by SetIcon; while it is off the idle icon stays.
    if (!animating) return;
    frame = tray_next_frame(frame);
    const StatCounters& c = statForm->lastCounts();
    // The last statistics counters choose the colour set and the frame within it.
    const TrayFrame f = tray_frame_for(c.packets_in, c.lost_in, c.packets_out, c.lost_out, frame);
    const QVector<QIcon>* icons = &greenIcons;
    switch (f.set) {
    case TrayIconSet::green:
        break;
    case TrayIconSet::yellow:
        icons = &yellowIcons;
        break;
    case TrayIconSet::red:
        icons = &redIcons;
        break;
    case TrayIconSet::red_2:
        icons = &red2Icons;
        break;
    }
    trayIcon->setIcon(icons->at(f.index));
}

void QrConnectForm::SetIcon(int activity, long long bytes_in, long long bytes_out, float compression) {
    // The tooltip changes on every report; the icon state changes only when activity starts or
    // stops, and going idle shows the idle icon at once.
    trayIcon->setToolTip(tray_tooltip(bytes_in, bytes_out, compression));
    if (activity != 0 && !animating) {
        animating = true;
    } else if (activity == 0 && animating) {
        trayIcon->setIcon(idleIcon);
        animating = false;
    }
}

void QrConnectForm::write_settings_after_change() {
    // For settings not our own the change stays in memory only.
    if (settings_local) write_settings_files(false);
}

void QrConnectForm::ServerTriggered(QAction* action) {
    const QString value = action->data().toString();
    // Choosing the server already in force changes and writes nothing.
    if (value == server) return;
    const conf_text_fault fault = conf_text_check(conf_text_field::server, value);
    if (fault != conf_text_fault::none) {
        // The group checked the entry; the server in force stays checked.
        for (QAction* a : serverGroup->actions()) a->setChecked(a->data().toString() == server);
        modal::tell_refused(this, {refusal_line(tr("Select server"), value, conf_text_fault_text(fault))});
        return;
    }
    server = value;
    emit ServerChanged(value);
    write_settings_after_change();
}

void QrConnectForm::speed_triggered(QAction* action, uint32_t* min, uint32_t* max, QActionGroup* group,
                                    const QString& menu, void (QrConnectForm::*changed)(QString)) {
    const QString value = action->data().toString();
    // The pair in force, in either of its written forms, counts as no change.
    if (value == speed_pair_text(*min, *max) || value == QString::number(*max)) return;
    // A zero bound makes the engine refuse the pair at once and drop the
    // server's record from the file at the next start.
    if (!take_speed(value, min, max)) {
        action->setChecked(false);
        // The checks are rebuilt from the bounds still in force.
        for (QAction* a : group->actions())
            if (speed_matches(a->data().toString(), *min, *max)) a->setChecked(true);
        modal::tell_refused(this, {refusal_line(menu, value, speed_rule_text())});
        return;
    }
    // changed points at SpeedInChanged or SpeedOutChanged, so one body serves both menus.
    emit(this->*changed)(value);
    write_settings_after_change();
}

void QrConnectForm::SpeedInTriggered(QAction* action) {
    speed_triggered(action, &speed_in_min, &speed_in_max, speedInGroup, tr("Incoming speed"),
                    &QrConnectForm::SpeedInChanged);
}

void QrConnectForm::SpeedOutTriggered(QAction* action) {
    speed_triggered(action, &speed_out_min, &speed_out_max, speedOutGroup, tr("Outgoing speed"),
                    &QrConnectForm::SpeedOutChanged);
}

void QrConnectForm::statsettings_apply() {
    Ui_StatForm& page = statForm->ui;
    // Both buttons go off as soon as the page is applied.
    page.apply_but->setEnabled(false);
    page.cancel_but->setEnabled(false);
    // A field's caption without its colon, for the refusal box.
    const auto caption = [](const QLabel* label) {
        QString text = label->text();
        if (text.endsWith(':')) text.chop(1);
        return text;
    };
    QStringList refused;
    const QString server_value = chosen_value(read_combo(page.server));
    // An empty choice or the server in force is skipped; a refused server is put back in the
    // combo.
    if (!server_value.isEmpty() && server_value != server) {
        const conf_text_fault fault = conf_text_check(conf_text_field::server, server_value);
        if (fault != conf_text_fault::none) {
            refused << refusal_line(caption(page.label_8), server_value, conf_text_fault_text(fault));
            select_by_data_or_text(page.server, server);
        } else {
            // The signal goes out before server is updated, and the matching menu action is
            // checked.
            emit ServerChanged(server_value);
            server = server_value;
            for (QAction* a : serverGroup->actions())
                if (a->data().toString() == server_value) a->setChecked(true);
        }
    }
    struct speed_field {
        QComboBox* combo;
        const QLabel* label;
        uint32_t* min;
        uint32_t* max;
        QActionGroup* group;
        void (QrConnectForm::*changed)(QString);
    };
    const speed_field speeds[] = {
        {page.speed_in, page.label_19, &speed_in_min, &speed_in_max, speedInGroup, &QrConnectForm::SpeedInChanged},
        {page.speed_out, page.label_20, &speed_out_min, &speed_out_max, speedOutGroup,
         &QrConnectForm::SpeedOutChanged},
    };
    for (const speed_field& s : speeds) {
        // A typed speed confirmed with Enter is an item of its own, without
        // data: its text counts.
        const QString value = chosen_value(read_combo(s.combo));
        // Text equal to the bounds in force means nothing changed.
        if (value == speed_text(*s.min, *s.max)) continue;
        // Copies, so a refused value leaves the bounds in force untouched. Example: a value whose
        // highest rate comes out as 512 is refused, being below 1000.
        uint32_t a = *s.min, b = *s.max;
        if (!take_speed(value, &a, &b) || b < apply_speed_max_least) {
            const QString rule = speed_rule_text() + "; " + tr("the highest at least %1").arg(apply_speed_max_least);
            refused << refusal_line(caption(s.label), value, rule);
            select_by_data_or_text(s.combo, speed_text(*s.min, *s.max));
            continue;
        }
        // Another text for the same numbers emits and writes nothing new.
        if (a == *s.min && b == *s.max) continue;
        emit(this->*s.changed)(value);
        *s.min = a;
        *s.max = b;
        for (QAction* act : s.group->actions())
            if (act->data().toString() == value) act->setChecked(true);
    }
    // Written once after the server and both speeds, not once per change.
    write_settings_after_change();
    if (refused.isEmpty()) return;
    // Putting the values in force back into the boxes counts as an edit.
    page.apply_but->setEnabled(false);
    page.cancel_but->setEnabled(false);
    modal::tell_refused(this, refused);
}
