/*
 * Gives auxiliary dialogs their window flags, size and position, and shows message boxes that take
 * their text literally. The functions that take a platform with plain sizes, flags or rectangles
 * only compute; those that take a dialog read its state, pass it to them and apply the answer. A
 * scheduled fit goes from the timer to the fitting function, which settles the size first and then
 * the position. The overloads without a platform argument use the platform the program was built
 * for.
 */
#include "ui/dialog_util.hpp"

#include <QDialog>
#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace orvs {

DialogPlatform running_dialog_platform() {
#ifdef Q_OS_LINUX
    return DialogPlatform::Linux;
#else
    return DialogPlatform::Other;
#endif
}

// On Linux the result replaces the current flags altogether; elsewhere the current flags are kept
// and only added to, with the tool flag reserved for dialogs that have a parent.
Qt::WindowFlags aux_dialog_window_flags(DialogPlatform platform, Qt::WindowFlags current,
                                        bool has_parent) {
    if (platform == DialogPlatform::Linux) {
        // A tool window there loses its title bar and its bottom edge.
        return Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
               Qt::WindowMinimizeButtonHint;
    }
    Qt::WindowFlags flags = current | Qt::Window;
    if (has_parent) flags |= Qt::Tool;
    return flags;
}

QSize aux_dialog_pads(DialogPlatform platform) {
    return platform == DialogPlatform::Linux ? QSize(_LINUX_WIDTH_PAD, _LINUX_HEIGHT_PAD)
                                             : QSize(_OTHER_WIDTH_PAD, _OTHER_HEIGHT_PAD);
}

// The minimum wins over the screen limit. With a minimum width of 400 and a padded hint of 900, a
// screen that leaves 800 after the margin gives 800, while one that leaves 300 still gives 400.
QSize fitted_dialog_size(DialogPlatform platform, QSize hint, QSize minimum, QRect available) {
    const QSize pads = aux_dialog_pads(platform);
    int width = std::max(minimum.width(), hint.width() + pads.width());
    int height = std::max(minimum.height(), hint.height() + pads.height());
    // A null rectangle means that no screen is known, so the padded size stays uncapped.
    if (!available.isNull()) {
        width = std::min(width, std::max(minimum.width(), available.width() - _SCREEN_MARGIN));
        height = std::min(height, std::max(minimum.height(), available.height() - _SCREEN_MARGIN));
    }
    return {width, height};
}

QPoint frame_position_inside(QRect frame, QRect available) {
    if (available.isNull() || available.contains(frame)) return frame.topLeft();
    // Works on one axis. In an area from 0 to 1000, a frame of length 300 starting at 900 moves to
    // 700; one of length 1200 has a furthest start of -200 and is put at 0.
    const auto place = [](int start, int length, int area_start, int area_length) {
        const int furthest = area_start + area_length - length;
        // A frame larger than the area keeps its title bar on screen rather than its far edge.
        return std::max(area_start, std::min(std::max(start, area_start), furthest));
    };
    return {place(frame.x(), frame.width(), available.x(), available.width()),
            place(frame.y(), frame.height(), available.y(), available.height())};
}

void apply_aux_dialog_window_flags(QDialog* dialog, QWidget* parent, DialogPlatform platform) {
    if (dialog == nullptr) return;
    dialog->setModal(false);
    dialog->setWindowModality(Qt::NonModal);
    // Qt hides a visible widget when its window flags change, so a dialog already on screen has to
    // be shown again after this call.
    dialog->setWindowFlags(
        aux_dialog_window_flags(platform, dialog->windowFlags(), parent != nullptr));
}

namespace {

void plain_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // Without this, Qt guesses the format, and text that looks like markup would be rendered as
    // rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

void info_box(QWidget* parent, const QString& title, const QString& text) {
    plain_box(QMessageBox::Information, parent, title, text);
}

void warning_box(QWidget* parent, const QString& title, const QString& text) {
    plain_box(QMessageBox::Warning, parent, title, text);
}

void critical_box(QWidget* parent, const QString& title, const QString& text) {
    plain_box(QMessageBox::Critical, parent, title, text);
}

bool validation_error_box(QWidget* parent, const QString& title, const QString& report,
                          const QString& help_label) {
    QMessageBox box(QMessageBox::Critical, title, report, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* help = box.addButton(help_label, QMessageBox::HelpRole);
    box.addButton(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    // The box still owns the button here, so the pointers can be compared; pressing Ok gives
    // false.
    return box.clickedButton() == help;
}

void apply_aux_dialog_window_flags(QDialog* dialog, QWidget* parent) {
    apply_aux_dialog_window_flags(dialog, parent, running_dialog_platform());
}

void tag_aux_dialog(QDialog* dialog) {
    if (dialog != nullptr) dialog->setObjectName(QString::fromLatin1(AUX_DIALOG_OBJECT_NAME));
}

// Only ever enlarges the dialog: a width or height already above the wanted one is kept. The
// wanted size also becomes the dialog's minimum, so the user can't shrink it below that
// afterwards.
void fit_dialog_to_content(QDialog* dialog, int minimum_width, int minimum_height,
                           DialogPlatform platform) {
    if (dialog == nullptr) return;
    const QSize hint =
        dialog->layout() != nullptr ? dialog->layout()->sizeHint() : dialog->sizeHint();
    QScreen* screen = dialog->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    const QSize wanted =
        fitted_dialog_size(platform, hint, QSize(minimum_width, minimum_height), available);
    dialog->setMinimumSize(wanted);
    if (dialog->width() < wanted.width() || dialog->height() < wanted.height()) {
        dialog->resize(std::max(dialog->width(), wanted.width()),
                       std::max(dialog->height(), wanted.height()));
    }
    if (available.isNull()) return;
    // Read after the resize, so that the check covers the new size. The frame includes the title
    // bar and borders, and moving a window places its frame's corner, so the two match.
    const QRect frame = dialog->frameGeometry();
    const QPoint inside = frame_position_inside(frame, available);
    if (inside != frame.topLeft()) dialog->move(inside);
}

void fit_dialog_to_content(QDialog* dialog, int minimum_width, int minimum_height) {
    fit_dialog_to_content(dialog, minimum_width, minimum_height, running_dialog_platform());
}

void schedule_fit_dialog(QDialog* dialog, int minimum_width, int minimum_height,
                         DialogPlatform platform) {
    if (dialog == nullptr) return;
    // Bound to the dialog: a dialog deleted before the timer fires is never touched.
    const auto fit = [dialog, minimum_width, minimum_height, platform] {
        fit_dialog_to_content(dialog, minimum_width, minimum_height, platform);
    };
    // A zero delay runs the fit once control is back in the event loop, after the caller's current
    // code. The later Linux fit measures the content and frame afresh.
    QTimer::singleShot(0, dialog, fit);
    if (platform == DialogPlatform::Linux) QTimer::singleShot(_LINUX_REFIT_DELAY_MS, dialog, fit);
}

void schedule_fit_dialog(QDialog* dialog, int minimum_width, int minimum_height) {
    schedule_fit_dialog(dialog, minimum_width, minimum_height, running_dialog_platform());
}

}  // namespace orvs
