#include "ui/dialdialog.h"

#include <QEventLoop>

#include "ui/core/hang_up.h"
#include "ui/qrapplication.h"

namespace {

constexpr int poll_interval_ms = 100;

}  // namespace

DialDialog::DialDialog(const QString& entry, QWidget* parent) : QDialog(parent), entry_(entry) {
    ui.setupUi(this);
    // The entry's name is a file's: shown as it stands, never as markup.
    ui.status->setTextFormat(Qt::PlainText);
    ui.status->setText(tr("Dialling %1...").arg(entry));
    poll_timer_.setInterval(poll_interval_ms);
    connect(&poll_timer_, &QTimer::timeout, this, &DialDialog::poll_call);
}

DialDialog::~DialDialog() {
    if (cancel_thread_.joinable()) cancel_thread_.join();
    int ignored = 0;
    dialup_dial_cancel(&call_, &ignored);
}

bool DialDialog::dial(QWidget* parent, const QString& entry, int* error) {
    DialDialog d(entry, parent);
    return d.run(error);
}

void DialDialog::hang_up(const QString& entry) {
    QStringList warnings;
    QEventLoop waiting;
    std::thread worker([&] {
        warnings = hang_up_dialup({entry, true});
        QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
    });
    waiting.exec();
    worker.join();
    report_disconnect_errors(warnings);
}

bool DialDialog::run(int* error) {
    const int err = dialup_dial_start(entry_.toStdString(), &call_);
    if (err != 0) {
        *error = err;
        return false;
    }
    poll_timer_.start();
    const int result = exec();
    poll_timer_.stop();
    *error = error_;
    return result == QDialog::Accepted;
}

void DialDialog::poll_call() {
    int err = 0;
    const int state = dialup_dial_poll(&call_, &err);
    if (state == 0) return;
    poll_timer_.stop();
    error_ = err;
    if (state > 0)
        accept();
    else
        QDialog::reject();
}

void DialDialog::reject() {
    if (cancel_thread_.joinable()) return;
    if (call_.pid <= 0) {
        QDialog::reject();
        return;
    }
    // What pppd did before the click stands: a link already up is taken,
    // a failure keeps its status.
    poll_call();
    if (call_.pid <= 0) return;
    poll_timer_.stop();
    ui.status->setText(tr("Cancelling..."));
    ui.cancel_button->setEnabled(false);
    // A pppd deaf to SIGTERM is waited for a few seconds before it is
    // killed: never on this thread, which every window needs.
    dialup_call call = call_;
    call_.pid = -1;
    cancel_thread_ = std::thread([this, call]() mutable {
        int error = 0;
        dialup_dial_cancel(&call, &error);
        QMetaObject::invokeMethod(this, [this, error] { cancel_done(error); }, Qt::QueuedConnection);
    });
}

void DialDialog::cancel_done(int error) {
    cancel_thread_.join();
    error_ = error;
    QDialog::reject();
}
