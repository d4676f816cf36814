#pragma once

// Toolbar and small-button icons painted in code: white line drawings at 16, 24 and 32 pixels
// on a transparent ground. Six toolbar icons may come from PNG files in the icons folder.

#include <QIcon>
#include <QString>

namespace orvs {

inline constexpr int PAINTED_ICON_SIZES[] = {16, 24, 32};

// Paints the pictures of the icons below on a thread of their own, ahead of their first use; an
// icon made after this waits for them. Made without it, an icon paints its own.
void begin_painting_icons_ahead();

// "icons" in the resource root when that folder exists, else empty.
QString toolbar_icons_dir();

// The icon of an image file, or a null icon when the file does not load as an image.
QIcon icon_from_image_file(const QString& path);

// The icon of the named file in the icons folder when it loads, else the painted one.
QIcon _toolbar_png_icon(const QString& file_name, QIcon (*painted)());

QIcon white_new_project_tool_icon();
QIcon open_project_tool_icon();
QIcon white_open_project_tool_icon();
QIcon save_tool_icon();
QIcon white_save_tool_icon();
QIcon save_as_tool_icon();
QIcon white_save_as_tool_icon();
QIcon undo_tool_icon();
QIcon white_undo_tool_icon();
QIcon redo_tool_icon();
QIcon white_redo_tool_icon();
QIcon play_tool_icon();
QIcon white_play_tool_icon();
QIcon white_stop_tool_icon();
QIcon white_bug_tool_icon();
QIcon white_rect_tool_icon();
QIcon white_text_tool_icon();
QIcon white_cross_outline_icon();
QIcon white_search_icon();

}  // namespace orvs
