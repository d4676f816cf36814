#pragma once

// Shared handling of the auxiliary windows (search, linked blocks, link inject): non-modal, the
// window flags that suit the platform, the compact style tag and a size fitted to the content and
// kept on screen. The platform is a parameter of the pure parts so that both branches can be
// checked anywhere; the widget-facing functions pass the platform they run on.

#include <QRect>
#include <QSize>
#include <Qt>

class QDialog;
class QString;
class QWidget;

namespace orvs {

inline constexpr const char* AUX_DIALOG_OBJECT_NAME = "orvsAuxDialog";
inline constexpr int _LINUX_WIDTH_PAD = 16;
inline constexpr int _LINUX_HEIGHT_PAD = 48;
inline constexpr int _OTHER_WIDTH_PAD = 8;
inline constexpr int _OTHER_HEIGHT_PAD = 12;
// Space kept free between a fitted window and the edges of the available screen area.
inline constexpr int _SCREEN_MARGIN = 24;
// The second fit on Linux, once the first layout pass has settled the size hint.
inline constexpr int _LINUX_REFIT_DELAY_MS = 50;

enum class DialogPlatform { Linux, Other };

// The platform this build runs on.
DialogPlatform running_dialog_platform();

// The window flags of an auxiliary window: exactly window, title, close and minimise on Linux;
// elsewhere the current flags plus window, and tool window when it has a parent.
Qt::WindowFlags aux_dialog_window_flags(DialogPlatform platform, Qt::WindowFlags current,
                                        bool has_parent);

// Pixels added to the content's size hint.
QSize aux_dialog_pads(DialogPlatform platform);

// The size a fit asks for: the hint plus the pads, at least the minimum, and no larger than the
// available area less its margin (unless the minimum is larger). No bound when the area is null.
QSize fitted_dialog_size(DialogPlatform platform, QSize hint, QSize minimum, QRect available);

// Where a frame must go to lie inside the available area (its own top-left when it already does
// or when the area is null). A frame larger than the area keeps to the area's left and top edges.
QPoint frame_position_inside(QRect frame, QRect available);

// A modal information box with plain text and an OK button.
void info_box(QWidget* parent, const QString& title, const QString& text);
// The same with a warning icon.
void warning_box(QWidget* parent, const QString& title, const QString& text);
// The same with a critical icon.
void critical_box(QWidget* parent, const QString& title, const QString& text);
// A failed validation: a critical box with the report, a Help button labelled `help_label` and
// OK. True when the user left it with Help.
bool validation_error_box(QWidget* parent, const QString& title, const QString& report,
                          const QString& help_label);

void apply_aux_dialog_window_flags(QDialog* dialog, QWidget* parent);
void tag_aux_dialog(QDialog* dialog);
void schedule_fit_dialog(QDialog* dialog, int minimum_width, int minimum_height);
void fit_dialog_to_content(QDialog* dialog, int minimum_width, int minimum_height);

// The same with the platform given, for both branches in tests.
void apply_aux_dialog_window_flags(QDialog* dialog, QWidget* parent, DialogPlatform platform);
void schedule_fit_dialog(QDialog* dialog, int minimum_width, int minimum_height,
                         DialogPlatform platform);
void fit_dialog_to_content(QDialog* dialog, int minimum_width, int minimum_height,
                           DialogPlatform platform);

}  // namespace orvs
