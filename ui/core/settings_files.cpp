#include "ui/core/settings_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "ui/core/settings_transfer.h"

const char subscriptions_file[] = "Subscriptions.ini";
const char interface_file[] = "Interface.ini";
const char ui_lists_file[] = "UI settings.ini";
const char default_server_address[] = "203.0.113.10";

const char key_dial_connection[] = "DIAL/CONNECTION";
const char key_dial_hangup[] = "DIAL/HANGUP";
const char key_dvb_enabled[] = "DVB/Enabled";
const char key_dvb_satip[] = "DVB/SATIP";

const char key_ontop[] = "ONTOP";
const char key_pos[] = "POS";
const char key_opacity[] = "OPACITY";
const char key_update_timeout[] = "UPDATE_TIMEOUT";
const char key_update_balance[] = "UPDATE_BALANCE";
const char key_page_index[] = "PAGE_INDEX";

const char list_server[] = "server list";
const char list_speed_in[] = "speed_in list";
const char list_speed_out[] = "speed_out list";
const char list_port[] = "port list";

namespace {

// One Quorin/ key: how it is stored and loaded. Numbers are stored as int,
// the speeds as unsigned int, flags as bool.
struct subscription_key {
    std::string key;
    QVariant load_default;
    std::function<QVariant(const ConnectionSettings&)> get;
    std::function<void(ConnectionSettings&, const QVariant&)> set;
};

subscription_key field(const char* key, QVariant def, QString ConnectionSettings::*m) {
    return {key, def, [m](const ConnectionSettings& s) { return QVariant(s.*m); },
            [m](ConnectionSettings& s, const QVariant& v) { s.*m = v.toString(); }};
}

subscription_key field(const char* key, QVariant def, uint16_t ConnectionSettings::*m) {
    return {key, def, [m](const ConnectionSettings& s) { return QVariant(int(s.*m)); },
            [m](ConnectionSettings& s, const QVariant& v) { s.*m = uint16_t(v.toInt()); }};
}

subscription_key field(const char* key, QVariant def, uint32_t ConnectionSettings::*m) {
    return {key, def, [m](const ConnectionSettings& s) { return QVariant(uint(s.*m)); },
            [m](ConnectionSettings& s, const QVariant& v) { s.*m = v.toUInt(); }};
}

subscription_key field(const char* key, QVariant def, bool ConnectionSettings::*m) {
    return {key, def, [m](const ConnectionSettings& s) { return QVariant(s.*m); },
            [m](ConnectionSettings& s, const QVariant& v) { s.*m = v.toBool(); }};
}

void add_service(std::vector<subscription_key>& keys, const QString& name, LocalService ConnectionSettings::*m,
                 bool enabled, int port) {
    const std::string base = "Quorin/local/" + name.toStdString();
    keys.push_back({base, enabled, [m](const ConnectionSettings& s) { return QVariant((s.*m).enabled); },
                    [m](ConnectionSettings& s, const QVariant& v) { (s.*m).enabled = v.toBool(); }});
    keys.push_back({base + "_ip", QString("127.0.0.1"), [m](const ConnectionSettings& s) { return QVariant((s.*m).ip); },
                    [m](ConnectionSettings& s, const QVariant& v) { (s.*m).ip = v.toString(); }});
    keys.push_back({base + "_port", port, [m](const ConnectionSettings& s) { return QVariant(int((s.*m).port)); },
                    [m](ConnectionSettings& s, const QVariant& v) { (s.*m).port = uint16_t(v.toInt()); }});
}

using CS = ConnectionSettings;

// Every Quorin/ key of a subscription, in the order write_ini writes them.
const std::vector<subscription_key>& subscription_keys() {
    static const std::vector<subscription_key> keys = [] {
        std::vector<subscription_key> k = {
            field("Quorin/passwd", QString(""), &CS::passwd),
            field("Quorin/server/port", 2080, &CS::port),
            field("Quorin/server/debug", 0, &CS::debug),
            field("Quorin/server/port_addr", QString(""), &CS::port_addr),
            field("Quorin/server/datatimeout", 300, &CS::datatimeout),
            field("Quorin/server/log", QString("client.log"), &CS::log),
            field("Quorin/server/traffic", 60, &CS::traffic),
            field("Quorin/remote/speed_in_min", 500000u, &CS::speed_in_min),
            field("Quorin/remote/speed_in_max", 500000u, &CS::speed_in_max),
            field("Quorin/remote/speed_out_min", 2000u, &CS::speed_out_min),
            field("Quorin/remote/speed_out_max", 2000u, &CS::speed_out_max),
            field("Quorin/remote/server", QString(default_server_address), &CS::server),
            field("Quorin/remote/port", 25555, &CS::server_port),
            field("Quorin/remote/mtu", 500, &CS::mtu),
            field("Quorin/remote/mru", 1400, &CS::mru),
        };
        add_service(k, "http", &CS::http, true, 3128);
        add_service(k, "socks", &CS::socks, true, 1080);
        add_service(k, "int3", &CS::int3, false, 3129);
        add_service(k, "int4", &CS::int4, false, 3130);
        // tap's load default is tun_present; load_subscription handles it.
        k.push_back(field("Quorin/local/tap", false, &CS::tap));
        k.push_back(field("Quorin/local/tap_ip", QString("10.0.0.2"), &CS::tap_ip));
        k.push_back(field("Quorin/local/tap_config_dhcp", true, &CS::tap_config_dhcp));
        k.push_back(field("Quorin/local/tap_dns_server", true, &CS::tap_dns_server));
        k.push_back(field("Quorin/local/tap_route_replace", false, &CS::tap_route_replace));
        k.push_back(field("Quorin/local/tap_tun_timeout", 20, &CS::tap_tun_timeout));
        k.push_back(field("Quorin/local/tap_ptp_ip", QString("10.0.0.1"), &CS::tap_ptp_ip));
        return k;
    }();
    return keys;
}

}  // namespace

void protect_subscriptions_file(const QString& path) { restrict_to_owner(QFile::encodeName(path).toStdString()); }

QString settings_location(const QString& path) {
    // exists() and isFile() stat the file, which never waits as an open does.
    const QFileInfo info(path);
    if (!info.exists() || info.isFile()) return path;
    static QTemporaryDir scratch;
    // Without a scratch folder, no file at all: QSettings then writes
    // nowhere.
    return scratch.isValid() ? scratch.filePath(info.fileName()) : QString();
}

QString ini_unescape(const QString& raw) {
    QString out;
    for (int i = 0; i < raw.size();) {
        const QChar c = raw.at(i);
        if (c == '\\') {
            out += '/';
            ++i;
            continue;
        }
        if (c != '%' || i + 1 >= raw.size()) {
            out += c;
            ++i;
            continue;
        }
        int first = i + 1, digits = 2;
        if (raw.at(first) == 'U') {
            ++first;
            digits = 4;
        }
        bool ok = false;
        const int code = first + digits <= raw.size() ? raw.mid(first, digits).toInt(&ok, 16) : 0;
        if (!ok) {
            out += '%';
            i = first;
            continue;
        }
        out += QChar(code);
        i = first + digits;
    }
    return out;
}

namespace {

QString tr(const char* source) { return QCoreApplication::translate("QrConnectForm", source); }

QString error_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Runs fn with ini at its top level, then goes back to the group it was in.
template <typename Fn>
auto at_top_level(QSettings& ini, Fn fn) {
    const QString group = ini.group();
    while (!ini.group().isEmpty()) ini.endGroup();
    auto result = fn();
    if (!group.isEmpty()) ini.beginGroup(group);
    return result;
}

// A lock of the settings class is small: what it reads of one (a line at a
// time) it holds in memory.
constexpr off_t settings_lock_bytes_max = 64 * 1024;

// A lock that names no process is left at start when it is younger: its
// maker may still be about to write its process id.
constexpr time_t unnamed_lock_age_s = 5;

// How long a write waits for the lock that another writer holds: one write
// takes far less.
constexpr int settings_lock_wait_ms = 2000;
// How often a waiting write looks for a pending stop.
constexpr int settings_lock_try_ms = 100;

std::atomic<bool> stop_pending{false};

// Set on a settings object that holds changes it did not write.
const char unwritten_property[] = "unwrittenChanges";

enum class lock_wait { free, held, failed };

// The settings class waits in sync() for the lock of its file without end
// while the process that holds it lives, until the lock is 30 s old. The
// lock is waited for here instead, a bounded time that a stop cuts short,
// and let go on return, just before sync() takes it: sync() then finds it
// free, unless another writer takes it in between for its own write.
lock_wait wait_for_settings_lock(const QString& file) {
    QLockFile lock(file + ".lock");
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const bool stopping = stop_pending.load();
        if (lock.tryLock(stopping ? 0 : settings_lock_try_ms)) return lock_wait::free;
        if (lock.error() != QLockFile::LockFailedError) return lock_wait::failed;
        if (stopping || waited.elapsed() >= settings_lock_wait_ms) return lock_wait::held;
    }
}

// The settings class writes its file under "<file>.lock", and clears a
// stale lock under "<lock>.rmlock" (and that one's under its own, and so
// on). It waits without end on a lock name that is not a file of its own
// making: a directory never goes away, a FIFO holds the open, a link to a
// device reads on for good. The first such name, or "" when there is none.
QString unusable_settings_lock(const QString& file) {
    for (QString name = file + ".lock";; name += ".rmlock") {
        struct stat st;
        // A name the system cannot take fails the lock at once.
        if (lstat(QFile::encodeName(name).constData(), &st) != 0) return QString();
        if (!S_ISREG(st.st_mode) || st.st_size > settings_lock_bytes_max) return name;
    }
}

struct file_id {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

file_id id_of(const std::string& file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

// The keys of an ini file as the settings class reads it back: a key line's
// name before its '=' below its "[group]" line ("[General]" for none).
QSet<QString> ini_file_keys(const std::string& text) {
    QSet<QString> keys;
    QString section;
    for (const QString& raw : QString::fromLatin1(text.data(), int(text.size())).split('\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';')) continue;
        if (line.startsWith('[')) {
            const int end = line.indexOf(']');
            const QString name = line.mid(1, end < 0 ? -1 : end - 1);
            if (name.compare("general", Qt::CaseInsensitive) == 0)
                section.clear();
            else if (name.compare("%general", Qt::CaseInsensitive) == 0)
                section = name.mid(1) + "/";
            else
                section = ini_unescape(name) + "/";
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq > 0) keys.insert(section + ini_unescape(line.left(eq).trimmed()));
    }
    return keys;
}

// The settings class writes each line whole, with its line end, and counts
// a short write as done (Qt 5 on a full disk): a file that came out cut
// lacks keys or its last line end.
bool holds_keys(const std::string& file, const QStringList& keys) {
    std::string text;
    if (!read_regular_file(file, &text)) return false;
    if (!text.empty() && text.back() != '\n') return false;
    const QSet<QString> found = ini_file_keys(text);
    for (const QString& k : keys)
        if (!found.contains(k)) return false;
    return true;
}

}  // namespace

void remove_settings_write_leftovers(const QString& path) {
    remove_write_leftovers(QFile::encodeName(path).toStdString());
    // The lock's first lines: the process id, its program, its host.
    const QByteArray lock = QFile::encodeName(path + ".lock");
    struct stat locked;
    std::string text;
    if (lstat(lock.constData(), &locked) != 0 || !S_ISREG(locked.st_mode) ||
        locked.st_size > settings_lock_bytes_max || !read_regular_file(lock.toStdString(), &text))
        return;
    const QList<QByteArray> lines = QByteArray::fromStdString(text).split('\n');
    bool number = false;
    const int pid = lines.value(0).toInt(&number);
    if (!number || pid <= 0) {
        // Its maker writes the process id at once: one that has not for a
        // few seconds never will. Nothing was written under it.
        if (std::abs(time(nullptr) - locked.st_mtim.tv_sec) >= unnamed_lock_age_s) unlink(lock.constData());
        return;
    }
    const QByteArray host = lines.value(2);
    if (!host.isEmpty() && host != QSysInfo::machineHostName().toUtf8()) return;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) return;
    // The new file goes beside the file the path leads to.
    const QFileInfo target(QFile::decodeName(link_target(QFile::encodeName(path).toStdString()).c_str()));
    const QString stem = target.fileName() + ".";
    for (const QFileInfo& e : QDir(target.absolutePath()).entryInfoList({stem + "??????"}, QDir::Files | QDir::Hidden)) {
        const QString tail = e.fileName().mid(stem.size());
        if (!std::all_of(tail.begin(), tail.end(), [](QChar c) { return c.isLetter() && c.unicode() < 128; })) continue;
        struct stat st;
        const QByteArray name = QFile::encodeName(e.filePath());
        // Made before the lock: not that write's.
        if (lstat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < locked.st_mtim.tv_sec ||
            (st.st_mtim.tv_sec == locked.st_mtim.tv_sec && st.st_mtim.tv_nsec < locked.st_mtim.tv_nsec))
            continue;
        unlink(name.constData());
    }
    unlink(lock.constData());
}

bool save_settings_file(QSettings& ini, const QString& path, bool owner_only, QString* why,
                        const std::function<void()>& change) {
    const std::string target = link_target(QFile::encodeName(path).toStdString());
    const QFileInfo info(QFile::decodeName(target.c_str()));
    if (ini.fileName() != QFileInfo(path).absoluteFilePath() || (info.exists() && !info.isFile())) {
        *why = info.isDir() ? error_text(EISDIR) : tr("not a regular file");
        return false;
    }
    const QString lock = unusable_settings_lock(ini.fileName());
    if (!lock.isEmpty()) {
        *why = tr("its lock file %1 is not a regular file").arg(QFileInfo(lock).fileName());
        return false;
    }
    switch (wait_for_settings_lock(ini.fileName())) {
    case lock_wait::free:
        break;
    case lock_wait::held:
        *why = tr("its lock file %1 is held by another process").arg(QFileInfo(ini.fileName() + ".lock").fileName());
        return false;
    case lock_wait::failed:
        *why = tr("the file or its folder cannot be written");
        return false;
    }
    // The file as it was, to put back when the write goes wrong. Without it
    // the settings class could leave an empty file in its place.
    const bool existed = info.exists();
    const std::string kept = existed ? second_name(target) : std::string();
    if (existed && kept.empty()) {
        *why = error_text(errno);
        return false;
    }
    struct stat earlier;
    const bool earlier_owner = existed && stat(target.c_str(), &earlier) == 0;
    if (change) change();
    const QStringList keys = at_top_level(ini, [&] { return ini.allKeys(); });
    if (!existed && owner_only && !keys.isEmpty() && !replace_file(target, "")) {
        *why = error_text(errno);
        ini.setProperty(unwritten_property, true);
        return false;
    }
    const file_id before = id_of(target);
    // The settings class writes only when something changed since it read
    // the file: a key set again to its own value makes it write the whole
    // file anew, and a new file in place of the old one then tells that the
    // write went through (its status stays what it first turned to, a file
    // it could not read included).
    if (!keys.isEmpty()) at_top_level(ini, [&] {
            ini.setValue(keys.first(), ini.value(keys.first()));
            return true;
        });
    ini.sync();
    // Every change so far went into this write, and so did the setting
    // above: the requests to write them that the settings class queued
    // would only write again.
    QCoreApplication::removePostedEvents(&ini, QEvent::UpdateRequest);
    bool saved = true;
    if (!keys.isEmpty()) {
        const file_id after = id_of(target);
        if (!after.exists || (before.exists && after.dev == before.dev && after.ino == before.ino)) {
            saved = false;
            *why = tr("the file or its folder cannot be written");
        } else if (!holds_keys(target, keys)) {
            saved = false;
            *why = tr("the disk is full");
        }
    }
    ini.setProperty(unwritten_property, !saved);
    if (!saved) {
        if (!kept.empty())
            std::rename(kept.c_str(), target.c_str());
        else if (!existed)
            std::remove(target.c_str());
    } else if (earlier_owner) {
        give_owner(target, earlier.st_uid, earlier.st_gid);
    } else if (!existed) {
        give_folder_owner(target);
    }
    // Still there when the rename found both names on one file.
    if (!kept.empty()) std::remove(kept.c_str());
    return saved;
}

void set_settings_stop_pending(bool pending) { stop_pending = pending; }

bool settings_stop_pending() { return stop_pending; }

namespace {

class settings_write_guard : public QObject {
public:
    explicit settings_write_guard(QSettings* ini) : QObject(ini) {}

    bool eventFilter(QObject* ini, QEvent* e) override {
        if (e->type() != QEvent::UpdateRequest) return false;
        // A change that no road wrote (each road's write takes its request
        // away): kept for the way out.
        ini->setProperty(unwritten_property, true);
        return true;
    }
};

}  // namespace

void guard_settings_writes(QSettings* ini) { ini->installEventFilter(new settings_write_guard(ini)); }

bool save_unwritten_settings(QSettings& ini, const QString& path, bool owner_only, QString* why) {
    // Requests still queued are changes that no road wrote.
    QCoreApplication::sendPostedEvents(&ini, QEvent::UpdateRequest);
    if (!ini.property(unwritten_property).toBool()) return true;
    return save_settings_file(ini, path, owner_only, why);
}

void write_subscription(QSettings& ini, const ConnectionSettings& s, const QString& dial_connection,
                        bool dial_hangup) {
    ini.setValue(key_dial_connection, dial_connection);
    ini.setValue(key_dial_hangup, dial_hangup);
    for (const subscription_key& k : subscription_keys()) ini.setValue(QString::fromStdString(k.key), k.get(s));
}

void load_subscription(QSettings& ini, ConnectionSettings& s) {
    for (const subscription_key& k : subscription_keys()) {
        const bool is_tap = k.key == "Quorin/local/tap";
        k.set(s, ini.value(QString::fromStdString(k.key), is_tap ? QVariant(s.tun_present) : k.load_default));
    }
    s.tap = s.tap && s.tun_present;
}

QString stored_password(QSettings& ini) { return ini.value("Quorin/passwd", QString("")).toString(); }

bool subscription_stored(QSettings& ini) { return ini.childGroups().contains("Quorin"); }

QVector<UiListEntry> read_ui_list(QSettings& lists, const QString& group) {
    // The tray menus and the settings dialog list the same file alike.
    return ui_list_entries(lists, group, true);
}

QString ui_list_item_text(const UiListEntry& e) { return e.label + " ( " + e.value.toString() + " )"; }

QString speed_text(uint32_t min, uint32_t max) {
    return min == max ? QString::number(max) : speed_pair_text(min, max);
}

QString speed_pair_text(uint32_t min, uint32_t max) { return QString::number(min) + ":" + QString::number(max); }

bool speed_matches(const QString& data, uint32_t min, uint32_t max) {
    return data == speed_pair_text(min, max) || (min == max && data == QString::number(max));
}

void split_speed(const QString& value, uint32_t* min, uint32_t* max) {
    const int p = value.indexOf(':');
    if (p > 0) {
        *min = uint32_t(value.left(p).toInt());
        *max = uint32_t(value.mid(p + 1).toInt());
    } else {
        *min = *max = uint32_t(value.toInt());
    }
}
