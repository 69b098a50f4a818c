#include "ui/modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHash>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>

#include "ui/dialdialog.h"

namespace modal {

namespace {

hooks& installed() {
    static hooks h;
    return h;
}

// The icons of the standard buttons (OK, Cancel ...), one per kind, as the
// first box showed them; gone with the application.
class button_icons : public QObject {
public:
    explicit button_icons(QObject* app) : QObject(app) {}
    QPointer<QStyle> style;
    QHash<int, QIcon> icons;
};

// Qt keeps every icon it draws in its pixmap cache, under the icon's own
// key, after the icon is gone, and the style makes new icons for the
// standard buttons of each box: a box asked again and again (Retry after
// Retry) left one more copy of the same picture there each round, about
// 2 KB a button, up to the cache's 10 MB of pictures. Every box's buttons
// show the same icons instead, drawn and cached once.
void share_button_icons(QWidget* dialog) {
    static QPointer<button_icons> kept;
    if (!kept) kept = new button_icons(QCoreApplication::instance());
    if (kept->style != QApplication::style()) {
        kept->style = QApplication::style();
        kept->icons.clear();
    }
    for (QDialogButtonBox* buttons : dialog->findChildren<QDialogButtonBox*>()) {
        for (QAbstractButton* b : buttons->buttons()) {
            const int kind = buttons->standardButton(b);
            if (kind == QDialogButtonBox::NoButton || b->icon().isNull()) continue;
            const auto shared = kept->icons.constFind(kind);
            if (shared == kept->icons.constEnd())
                kept->icons.insert(kind, b->icon());
            else
                b->setIcon(*shared);
        }
    }
}

// For dialogs that make their buttons only when they are shown (the text
// input).
class share_icons_when_shown : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) share_button_icons(static_cast<QWidget*>(watched));
        return false;
    }
};

}  // namespace

QMessageBox* make_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                              QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox* box = new QMessageBox(icon, title, text, buttons, parent);
    // Texts carry values from files, the phone-book and the network: never
    // let them render as markup.
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(default_button);
    share_button_icons(box);
    return box;
}

QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    if (installed().message) return installed().message(parent, icon, title, text, buttons, default_button);
    QMessageBox* box = make_message_box(parent, icon, title, text, buttons, default_button);
    const int answer = box->exec();
    delete box;
    return QMessageBox::StandardButton(answer);
}

bool get_text(QWidget* parent, const QString& title, const QString& label, QString* text) {
    if (installed().get_text) return installed().get_text(parent, title, label, text);
    // The label can carry a web server's error text: never let it render as
    // markup. It is the input field's buddy, so a single '&' would mark a
    // shortcut and not be shown: doubled, it shows as itself.
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(QString(label).replace('&', "&&"));
    // Wrapped, so that a long error text (an address, a reason phrase)
    // makes the box taller rather than wider than the screen.
    for (QLabel* l : dialog.findChildren<QLabel*>()) {
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
    }
    share_icons_when_shown sharing;
    dialog.installEventFilter(&sharing);
    const bool ok = dialog.exec() == QDialog::Accepted;
    *text = ok ? dialog.textValue() : QString();
    return ok;
}

int exec(QDialog* dialog) {
    if (installed().exec) return installed().exec(dialog);
    return dialog->exec();
}

bool dial(QWidget* parent, const QString& entry, int* error) {
    if (installed().dial) return installed().dial(parent, entry, error);
    return DialDialog::dial(parent, entry, error);
}

void tell_refused(QWidget* parent, const QStringList& lines) {
    if (lines.isEmpty()) return;
    const auto tr = [](const char* source) { return QCoreApplication::translate("QrSettingsForm", source); };
    message(parent, QMessageBox::Warning, tr("Warning"),
            tr("These settings were not saved and keep their earlier values:") + "\n" + lines.join("\n"),
            QMessageBox::Ok, QMessageBox::Ok);
}

void set_hooks(const hooks& h) { installed() = h; }

}  // namespace modal
