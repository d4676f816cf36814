#pragma once

// The sidebar's painted icons and small-button styles, shared by the library footer, the devices
// list and the device settings dialog: white shapes without outline on a transparent square,
// with pixmaps of 18, 22 and 28 pixels.

#include <QIcon>
#include <QPixmap>
#include <utility>

namespace orvs {

inline constexpr int SIDEBAR_ICON_SIZES[] = {18, 22, 28};

// The export icon (a tray with an up arrow) and the import icon (a bar under a down arrow).
std::pair<QIcon, QIcon> _export_import_icons();
QIcon _custom_library_import_icon();
// Two opposite arcs of a circle.
QIcon _white_refresh_icon();
// An hourglass, the same when disabled: the mark of a row whose device is busy.
QIcon _busy_icon();

// One drawing at one side length, as the icons carry it.
QPixmap export_icon_pixmap(int side);
QPixmap import_icon_pixmap(int side);
QPixmap refresh_icon_pixmap(int side);

// The Custom export and import buttons.
inline constexpr const char* ICON_PUSH_BUTTON_STYLE =
    "QPushButton { background: transparent; border: none; padding: 2px 6px; }"
    "QPushButton:hover { background: rgba(255,255,255,28); border-radius: 3px; }"
    "QPushButton:pressed { background: rgba(255,255,255,40); border-radius: 3px; }";

inline constexpr const char* DEVICE_TABLE_TOOL_BUTTON_STYLE =
    "QToolButton { background: transparent; border: none; padding: 2px; }"
    "QToolButton:hover { background: rgba(255,255,255,30); border-radius: 3px; }"
    "QToolButton:pressed { background: rgba(255,255,255,45); border-radius: 3px; }";

inline constexpr const char* DEVICES_ACTION_PUSH_BUTTON_STYLE =
    "QPushButton { background: transparent; border: none; padding: 2px 6px; color: #ffffff; }"
    "QPushButton:hover { background: rgba(255,255,255,28); border-radius: 3px; }"
    "QPushButton:pressed { background: rgba(255,255,255,40); border-radius: 3px; }"
    "QPushButton:disabled { color: rgba(255,255,255,130); background: transparent; }";

}  // namespace orvs
