// The dial-up dialog: dials a phone-book entry with pppd and waits, modal,
// until the link is up, pppd gives up, or the user cancels. A cancel waits
// for pppd off the interface's thread: the window stays live until pppd has
// ended and closes then.
#pragma once

#include <QDialog>
#include <QTimer>

#include <thread>

#include "platform/dialup.h"
#include "ui_dialdialog.h"

class DialDialog : public QDialog {
    Q_OBJECT

public:
    DialDialog(const QString& entry, QWidget* parent = nullptr);
    ~DialDialog() override;

    // True when the link came up; otherwise *error holds pppd's exit status
    // (or the errno of a pppd that could not be started), or 0 when the
    // user cancelled.
    static bool dial(QWidget* parent, const QString& entry, int* error);

    // Starts pppd and runs the dialog until the dialling ends.
    bool run(int* error);

    // Hangs up the entry's link as the quit road does (hang_up_dialup), on
    // a thread of its own while the event loop goes on, and shows what
    // could not be hung up.
    static void hang_up(const QString& entry);

    Ui_DialDialog ui;

public slots:
    void reject() override;

private slots:
    void poll_call();

private:
    void cancel_done(int error);

    QString entry_;
    dialup_call call_;
    // Stops the dialling; joined when it has.
    std::thread cancel_thread_;
    QTimer poll_timer_;
    int error_ = 0;
};
