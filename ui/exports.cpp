// The functions the engine binds from libquorin_ui.so. UIShowLoginForm runs
// the interface on the engine program's main thread; the others arrive from
// the engine's threads and only pass work to the GUI thread.
#include <QCoreApplication>
#include <QThread>
#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ui/core/connection_settings.h"
#include "ui/core/hang_up.h"
#include "ui/core/settings_files.h"
#include "ui/modal.h"
#include "ui/mycoolthread.h"
#include "ui/qrapplication.h"
#include "ui/qrconnectform.h"
#include "ui/ui_api.h"

namespace {

// How long the quit road waits for the engine thread to finish its own
// shutdown (it waits up to 500 ms for the route thread) before the process
// may exit under it.
constexpr unsigned long engine_thread_finish_ms = 2000;

struct ui_library {
    StartCallback start = nullptr;
    uint8_t fast_start_flag = 1;
    // The form may go away on the GUI thread while an engine thread is about
    // to use it: every use and the clearing happen under the lock.
    std::mutex form_mu;
    QrConnectForm* form = nullptr;
    std::atomic<bool> quit_requested{false};
    // The engine's boxes: a caller waits until its box is answered or the
    // event loop has ended (a box never shown is then never answered).
    std::mutex box_mu;
    std::condition_variable box_cv;
    bool loop_ended = false;
    // The quit road hangs up once, whichever way the interface ends: the
    // engine's UIQuit, or the interface's own end when the engine does not
    // answer. Under box_mu: a later road waits until the first one's boxes
    // are answered, so that its end cannot take them away unread.
    bool hang_up_begun = false;
    bool hang_up_done = false;
    // The quit road of an interface that ends without its engine.
    std::thread quit_without_engine;
};

ui_library& library() {
    static ui_library lib;
    return lib;
}

// Resources are registered while the library is loaded.
struct resource_registration {
    resource_registration() { register_ui_resources(); }
    ~resource_registration() { unregister_ui_resources(); }
};
resource_registration resources_while_loaded;

// Qt's X11 platform ends the process when it cannot reach the X server
// (over SSH, on a server): whether it can is asked first. Other platforms
// named in QT_QPA_PLATFORM (offscreen, wayland ...) are left to Qt; named
// none, this build's Qt takes X11.
bool display_reachable() {
    const QByteArray first = qgetenv("QT_QPA_PLATFORM").split(';').first().split(':').first().trimmed();
    if (!first.isEmpty() && first != "xcb") return true;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool reached = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return reached;
}

void set_loop_ended(bool ended) {
    ui_library& lib = library();
    {
        std::lock_guard<std::mutex> lock(lib.box_mu);
        lib.loop_ended = ended;
    }
    lib.box_cv.notify_all();
}

// Runs show (a box) on the GUI thread; from another thread, waits until it
// has returned or the event loop has ended. False when there is no
// interface any more.
bool show_and_wait(const std::function<void()>& show) {
    ui_library& lib = library();
    std::unique_lock<std::mutex> form_lock(lib.form_mu);
    if (!lib.form) return false;
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        form_lock.unlock();
        show();
        return true;
    }
    auto answered = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        lib.form,
        [answered, show] {
            show();
            ui_library& l = library();
            {
                std::lock_guard<std::mutex> lock(l.box_mu);
                *answered = true;
            }
            l.box_cv.notify_all();
        },
        Qt::QueuedConnection);
    form_lock.unlock();
    std::unique_lock<std::mutex> lock(lib.box_mu);
    lib.box_cv.wait(lock, [&] { return *answered || lib.loop_ended; });
    return true;
}

// Hangs up the dial-up link when so set, tells the user what could not be
// hung up, then ends the event loop. Blocks for the hang-up (a few seconds
// at most) and for the boxes: never on the GUI thread.
void quit_hanging_up(bool from_engine) {
    ui_library& lib = library();
    DialKeys keys;
    {
        std::lock_guard<std::mutex> lock(lib.form_mu);
        if (!lib.form) return;
        keys = lib.form->dial_keys();
        if (from_engine) lib.quit_requested = true;
    }
    {
        std::unique_lock<std::mutex> lock(lib.box_mu);
        if (lib.hang_up_begun) {
            lib.box_cv.wait(lock, [&] { return lib.hang_up_done || lib.loop_ended; });
            return;
        }
        lib.hang_up_begun = true;
    }
    const QStringList warnings = hang_up_dialup(keys);
    if (!warnings.isEmpty()) show_and_wait([warnings] { report_disconnect_errors(warnings); });
    {
        std::lock_guard<std::mutex> lock(lib.box_mu);
        lib.hang_up_done = true;
    }
    lib.box_cv.notify_all();
    std::lock_guard<std::mutex> lock(lib.form_mu);
    if (!lib.form) return;
    QrConnectForm* form = lib.form;
    // The application's quit belongs to the GUI thread.
    QMetaObject::invokeMethod(
        form,
        [form] {
            form->emit_quit();
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}

// The engine's texts may end in a line end of their own.
void show_engine_box(const QString& text, const QString& caption) {
    modal::message(nullptr, QMessageBox::Critical, caption, text.trimmed(), QMessageBox::Ok, QMessageBox::Ok);
}

void install_translator(QTranslator& t, const char* file, const char* name) {
    // A FIFO in its place would hold the start until someone wrote to it.
    if (QFileInfo(file).isFile()) t.load(name, ".");
    QCoreApplication::installTranslator(&t);
}

}  // namespace

extern "C" {

int UIShowLoginForm(StartCallback start, int flag) {
    if (!display_reachable()) return ui_result_no_display;
    ui_library& lib = library();
    lib.start = start;
    lib.fast_start_flag = uint8_t(flag);
    lib.quit_requested = false;
    {
        std::lock_guard<std::mutex> lock(lib.box_mu);
        lib.hang_up_begun = lib.hang_up_done = false;
    }
    set_settings_stop_pending(false);
    set_loop_ended(false);
    register_ui_resources();

    static int argc = 0;
    static char* argv[] = {nullptr};
    auto app = std::make_unique<QRApplication>(argc, argv);
    QTranslator ui_translator, qt_translator;
    install_translator(ui_translator, "ui_ru_RU.qm", "ui_ru_RU");
    install_translator(qt_translator, "qt_ru.qm", "qt_ru");

    int result = 1;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        report_missing_tray();
    } else {
        QrConnectForm* form = new QrConnectForm;
        {
            std::lock_guard<std::mutex> lock(lib.form_mu);
            lib.form = form;
        }
        form->thread->callback = start;
        if (lib.fast_start_flag == 0 && conf_file_present()) {
            form->auto_start();
        } else {
            form->show();
            form->raise();
        }
        QObject::connect(form, SIGNAL(quit()), app.get(), SLOT(quit()), Qt::QueuedConnection);
        QObject::connect(app.get(), &QRApplication::sessionEnding, form, &QrConnectForm::quit);
        // The hang-up waits off the GUI thread.
        form->quit_without_engine = [] {
            ui_library& l = library();
            if (!l.quit_without_engine.joinable()) l.quit_without_engine = std::thread(quit_hanging_up, false);
        };
        result = app->exec();
        // An engine thread waiting on a box goes on (to its end, which the
        // wait below is for).
        set_loop_ended(true);
        form->sync_settings();
        if (lib.quit_requested) form->thread->wait(engine_thread_finish_ms);
        if (lib.quit_without_engine.joinable()) lib.quit_without_engine.join();
        {
            std::lock_guard<std::mutex> lock(lib.form_mu);
            lib.form = nullptr;
        }
        delete form;
    }
    QCoreApplication::removeTranslator(&qt_translator);
    QCoreApplication::removeTranslator(&ui_translator);
    app.reset();
    return result;
}

int UIProgress(ProgressStage stage) {
    ui_library& lib = library();
    std::lock_guard<std::mutex> lock(lib.form_mu);
    if (lib.form) lib.form->emit_progress(stage);
    return 0;
}

void UIStartStat(int) {
    ui_library& lib = library();
    std::lock_guard<std::mutex> lock(lib.form_mu);
    if (lib.form) emit lib.form->thread->Finished();
}

void UIQuit() {
    // A settings write that waits for a lock would hold the GUI thread,
    // and the quit behind it.
    set_settings_stop_pending(true);
    quit_hanging_up(true);
}

int UIMessageBox(const char* text, const char* caption) {
    ui_library& lib = library();
    const QString t = QString::fromLocal8Bit(text ? text : ""), c = QString::fromLocal8Bit(caption ? caption : "");
    if (lib.quit_requested) return 0;
    return show_and_wait([t, c] { show_engine_box(t, c); }) ? 1 : 0;
}

}  // extern "C"
