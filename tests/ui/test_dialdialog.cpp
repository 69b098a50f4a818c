// The dial-up dialog with the fake pppd: a cancel waits for pppd off the
// interface's thread, and the entry's name is shown as it stands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "tests/ui/support/ui_testing.h"
#include "ui/dialdialog.h"

namespace {

testing::Environment* const qt = testing::AddGlobalTestEnvironment(new ui_testing::qt_environment);

class UiDialDialog : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(wd.file("peers").c_str(), 0700);
        mkdir(wd.file("run").c_str(), 0700);
        dialup_set_paths({wd.file("peers"), wd.file("run"), QUORIN_FAKE_PPPD});
        setenv("QUORIN_PPP_PEERS", wd.file("peers").c_str(), 1);
        setenv("QUORIN_PPP_RUNDIR", wd.file("run").c_str(), 1);
    }
    void TearDown() override {
        dialup_set_paths(dialup_default_paths());
        unsetenv("QUORIN_PPP_PEERS");
        unsetenv("QUORIN_PPP_RUNDIR");
    }
    ui_testing::working_dir wd;
};

// A pppd deaf to SIGTERM: the window goes on answering while it is waited
// for, and the dialog ends (the failure box follows, with error 0) once it
// was killed.
TEST_F(UiDialDialog, CancelNeverFreezesTheInterface) {
    wd.write("peers/isp", "deaf\ndelay 60\n");
    DialDialog dialog("isp");
    QElapsedTimer since_cancel;
    qint64 last_tick = -1, longest_gap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!since_cancel.isValid()) {
            // Cancel once the dialling no longer listens to SIGTERM.
            struct stat st;
            if (stat(wd.file("run/ppp-isp.deaf").c_str(), &st) != 0) return;
            since_cancel.start();
            last_tick = 0;
            dialog.ui.cancel_button->click();
            EXPECT_EQ(dialog.ui.status->text(), "Cancelling...");
            EXPECT_FALSE(dialog.ui.cancel_button->isEnabled());
            // A second request changes nothing.
            dialog.reject();
        }
        const qint64 now = since_cancel.elapsed();
        if (last_tick >= 0) longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
    });
    ticker.start(10);
    int error = 0;
    EXPECT_FALSE(dialog.run(&error));
    ASSERT_TRUE(since_cancel.isValid());
    EXPECT_LT(longest_gap, 1500) << "the window stood still";
    EXPECT_GE(since_cancel.elapsed(), pppd_term_wait_ms) << "SIGTERM alone ended it";
    EXPECT_LT(since_cancel.elapsed(), pppd_term_wait_ms + 5000);
    EXPECT_EQ(error, 0) << "a cancel is no error of pppd's";
}

// A phone-book name is a file's: a tag in it is text.
TEST_F(UiDialDialog, EntryNameIsShownAsItStands) {
    DialDialog dialog("<b>R&D</b> office");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.ui.status)->text(QAccessible::Name).toStdString(),
              "Dialling <b>R&D</b> office...");
}

}  // namespace
