// Hanging up the dial-up link when the interface quits (or a connection
// fails after its dial): it takes seconds, so it runs off the GUI thread
// (the engine's, or one of its own), touches no widget and no settings
// object, and hands any warning back as text for the GUI thread to show.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

// The subscription's two dial-up keys, copied on the GUI thread.
struct DialKeys {
    QString connection;
    bool hangup = false;
};

// The warning for a hang-up of the link `name` that failed with `error`.
QString hang_up_warning(const QString& name, int error);
// The warning for the link `name` still up after it was hung up.
QString link_left_up_warning(const QString& name, pid_t pid);

// Hangs up every running link named keys.connection (nothing when hangup is
// off or the name is empty): its pppd has a few seconds to end on SIGTERM,
// then it is killed (dialup_hang_up). Returns the warning texts: hang-ups
// that failed, and links of that name still up afterwards.
QStringList hang_up_dialup(const DialKeys& keys);
