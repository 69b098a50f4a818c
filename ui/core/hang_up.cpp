/*
 * Hangs up the subscription's dial-up link and builds the warning texts for the GUI thread. It
 * lists the running links and hangs up each one whose entry matches the name. If any matched, it
 * lists again to report links of that name still up. Warnings are returned, not shown.
 */
#include "ui/core/hang_up.h"

#include <QCoreApplication>

#include <algorithm>
#include <vector>

#include "platform/dialup.h"
#include "platform/sleep.h"

namespace {

constexpr uint32_t settle_ms = 100;

}  // namespace

QString hang_up_warning(const QString& name, int error) {
    return QCoreApplication::translate("QObject", " Error disconnectiing: ") + name + " err: " + QString::number(error);
}

QString link_left_up_warning(const QString& name, pid_t pid) {
    return QCoreApplication::translate("QObject", "The dial-up connection %1 is still up: it did not end when it was "
                                                  "hung up (pppd process %2).")
        .arg(name)
        .arg(long(pid));
}

QStringList hang_up_dialup(const DialKeys& keys) {
    QStringList warnings;
    if (!keys.hangup) return warnings;
    std::vector<dialup_connection> links;
    // If the first listing fails, nothing is hung up and no warning is given.
    if (dialup_connections(&links) != 0) return warnings;
    sleep_ms(settle_ms);
    if (keys.connection.isEmpty()) return warnings;
    const std::string name = keys.connection.toStdString();
    std::vector<pid_t> refused;
    bool hung_up = false;
    for (const dialup_connection& link : links) {
        if (link.entry != name) continue;
        // Set on any match, even a failed hang-up, so that the second listing runs.
        hung_up = true;
        if (const int err = dialup_hang_up(link)) {
            warnings << hang_up_warning(keys.connection, err);
            refused.push_back(link.pid);
        }
    }
    // With no match, or a second listing that fails, the warnings gathered so far are returned.
    if (!hung_up || dialup_connections(&links) != 0) return warnings;
    // Whatever kept the link up outside pppd's group (or took its place)
    // is the user's to end now: the program's end must not hide it.
    for (const dialup_connection& link : links)
        if (link.entry == name && std::find(refused.begin(), refused.end(), link.pid) == refused.end())
            warnings << link_left_up_warning(keys.connection, link.pid);
    return warnings;
}
