/*
 * Gives the interface tests a Qt application, a working directory, scripted modal dialogs and X
 * input. qt_environment creates one QApplication, offscreen or on the X display named by an
 * environment variable, and working_dir moves into dir_ for its own lifetime. modal_script
 * installs hooks that record every question and answer it from the script's queues. wait_for spins
 * the event loop, while file_stamp and cpu_time_s read file and process facts. run_on_x reruns the
 * current test in a child on an X session, and x_click, x_keys and x_type drive that display
 * through xdotool.
 */
#include "tests/ui/support/ui_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/ui/support/xsession.h"

#include "ui/modal.h"
#include "ui/qrapplication.h"

namespace ui_testing {

namespace {

// Created in SetUp and deleted in TearDown.
QApplication* app = nullptr;
// Set only while a modal_script lives; the hook functions dereference it unchecked, so they must
// be installed only by modal_script.
modal_script* current_script = nullptr;

// Set in the child that run_on_x() starts: the display it runs on.
constexpr char x_display_variable[] = "QUORIN_UI_TEST_DISPLAY";
// Seconds the parent waits for the rerun test before killing it.
constexpr double x_child_timeout_s = 300;

// Records the question, then answers with the next scripted button, or with the default when the
// script has run out.
QMessageBox::StandardButton scripted_message(QWidget*, QMessageBox::Icon, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button) {
    modal_script& s = *current_script;
    s.questions.push_back({"message", title, text, buttons});
    if (s.messages.empty()) return default_button;
    const QMessageBox::StandardButton b = s.messages.front();
    s.messages.pop_front();
    // A box cannot answer with a button it does not have.
    return (buttons & b) ? b : default_button;
}

// Each scripted entry is an (accepted, text) pair; with none left the prompt counts as cancelled
// and text is left as it was.
bool scripted_text(QWidget*, const QString& title, const QString& label, QString* text) {
    modal_script& s = *current_script;
    s.questions.push_back({"text", title, label, {}});
    if (s.texts.empty()) return false;
    const auto answer = s.texts.front();
    s.texts.pop_front();
    *text = answer.second;
    return answer.first;
}

// The dialog is never shown modally: the next scripted function acts on it and its return value
// becomes the dialog's result through done(); with none left the dialog is closed with 0.
int scripted_exec(QDialog* dialog) {
    modal_script& s = *current_script;
    s.questions.push_back({"exec", dialog->windowTitle(), dialog->objectName(), {}});
    if (s.execs.empty()) {
        dialog->done(0);
        return 0;
    }
    const auto run = s.execs.front();
    s.execs.pop_front();
    const int result = run(dialog);
    dialog->done(result);
    return result;
}

// With no scripted answer, dialling fails and reports error 5.
bool scripted_dial(QWidget*, const QString& entry, int* error) {
    modal_script& s = *current_script;
    s.questions.push_back({"dial", entry, QString(), {}});
    if (s.dials.empty()) {
        *error = 5;
        return false;
    }
    const auto answer = s.dials.front();
    s.dials.pop_front();
    *error = answer.second;
    return answer.first;
}

}  // namespace

void qt_environment::SetUp() {
    // Only the child that run_on_x starts has the variable set, so it runs on xcb on that display;
    // every other run stays offscreen.
    const QByteArray display = qgetenv(x_display_variable);
    if (display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
    }
    // Static because QApplication keeps argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    register_ui_resources();
}

void qt_environment::TearDown() {
    delete app;
    app = nullptr;
}

// If getcwd fails, old_ stays empty and the destructor does not go back; failing to enter dir_ is
// reported without throwing.
working_dir::working_dir() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) old_ = buf;
    if (chdir(dir_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_.path();
}

working_dir::~working_dir() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_;
}

// A second live script would replace current_script, and destroying either one clears the hooks
// for both.
modal_script::modal_script() {
    current_script = this;
    modal::set_hooks({scripted_message, scripted_text, scripted_exec, scripted_dial});
}

modal_script::~modal_script() {
    modal::set_hooks({});
    current_script = nullptr;
}

int modal_script::count(const std::string& kind) const {
    int n = 0;
    for (const asked& a : questions) n += a.kind == kind;
    return n;
}

// pred is checked before any events run; each round processes events for up to 20 ms, then sleeps
// 2 ms.
bool wait_for(const std::function<bool()>& pred, double timeout_s) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > qint64(timeout_s * 1000)) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Joins the inode and the modification time to the nanosecond, so a replaced file or a rewritten
// one gives a different stamp; "none" when stat fails.
std::string file_stamp(const std::string& file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

double cpu_time_s(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat_file, text);
    // utime and stime are the 12th and 13th fields after the command's
    // closing parenthesis (a command may hold blanks and parentheses).
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 1));
    std::string skip;
    long utime = -1, stime = -1;
    for (int i = 0; i < 11; i++) fields >> skip;
    fields >> utime >> stime;
    if (!fields) return -1;
    // Clock ticks to seconds: 150 ticks at 100 per second gives 1.5.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Returns true only inside the child. The parent runs this same program filtered to the current
// test, with the display variable set, and expects exit status 0. It returns false, so the caller
// skips the test's body.
bool run_on_x() {
    if (!qEnvironmentVariableIsEmpty(x_display_variable)) return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    x_session x;
    std::string why;
    if (!x.start(false, &why)) {
        ADD_FAILURE() << why;
        return false;
    }
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        ADD_FAILURE() << "cannot name the test program";
        return false;
    }
    e2e::process child;
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    if (!child.start({"/usr/bin/env", std::string(x_display_variable) + "=" + x.display(), self, filter}, "")) {
        ADD_FAILURE() << "the test did not start again on " << x.display();
        return false;
    }
    int status = -1;
    const bool ended = child.wait_exit(x_child_timeout_s, &status);
    // A child still running after the timeout is killed, and it fails the expectation below
    // together with its output.
    if (!ended) child.kill_hard();
    std::string out;
    for (const std::string& l : child.lines()) out += l + "\n";
    EXPECT_TRUE(ended && status == 0) << "on " << x.display() << ", status " << status << ":\n" << out;
    return false;
}

namespace {

// Runs xdotool on the test display and succeeds only if it exits with 0 within 30 seconds.
bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + qEnvironmentVariable(x_display_variable).toStdString(),
                               "xdotool"});
    e2e::process p;
    int status = -1;
    return p.start(args, "") && p.wait_exit(30, &status) && status == 0;
}

}  // namespace

bool x_click(QWidget* w) {
    // Waits until the window is mapped and exposed, so the click lands on it rather than on
    // whatever lies beneath.
    if (!wait_for([w] { return w->isVisible() && w->window()->windowHandle() &&
                               w->window()->windowHandle()->isExposed(); }))
        return false;
    const QPoint at = w->mapToGlobal(w->rect().center());
    // --sync makes xdotool wait until the pointer has reached the point before clicking.
    return xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
}

bool x_keys(const std::vector<std::string>& keys) {
    // 20 ms between keys.
    std::vector<std::string> args = {"key", "--delay", "20"};
    args.insert(args.end(), keys.begin(), keys.end());
    return xdotool(args);
}

bool x_type(const std::string& text) { return xdotool({"type", "--delay", "20", text}); }

}  // namespace ui_testing
