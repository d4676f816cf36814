#pragma once

// The window gallery: each shot renders one window, page or picture into a PNG and checks a few
// pixels of it. Window work adds a function returning its shots and lists it in ui_gallery.cpp.

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

namespace gallery {

struct PixelProbe {
    QPoint at;
    QColor colour;
    QString what;
    // Largest difference allowed in each channel, for blended colours.
    int tolerance = 0;
};

struct Shot {
    QString file_name;
    std::function<QImage()> render;
    std::vector<PixelProbe> probes;
    // What the user typed that the shot shows (block titles, device names): not interface text.
    QStringList user_texts = {};
    // The shot shows checked and unchecked indicators (check boxes, radio buttons): each must
    // read against its ground, a checked one with a mark that reads against its fill.
    bool shows_indicators = false;
};

// Shows the widget at the given size, lets it paint and grabs it.
QImage grab_shown(QWidget& widget, QSize size);
// Lets the event loop run for the given time.
void settle(int ms = 200);
// The window's settings in the gallery's own folder, emptied, with the interface language set.
void fresh_window_settings(const char* language);

std::vector<Shot> shell_shots();
std::vector<Shot> help_shots();
std::vector<Shot> sidebar_shots();
std::vector<Shot> library_shots();
std::vector<Shot> link_monitor_shots();
std::vector<Shot> explorer_shots();
std::vector<Shot> bottom_log_shots();
std::vector<Shot> window_shots();
std::vector<Shot> documents_shots();
std::vector<Shot> save_shots();
std::vector<Shot> modules_shots();
std::vector<Shot> open_shots();
std::vector<Shot> library_window_shots();
std::vector<Shot> run_shots();
std::vector<Shot> links_shots();
std::vector<Shot> device_dialog_shots();
std::vector<Shot> device_settings_shots();
std::vector<Shot> devices_shots();
std::vector<Shot> device_ops_shots();

// The built Markdown of every application and shipped block page under help_pages/ of the
// folder, both languages; gives the number of pages that could not be written.
int write_help_pages(const QString& folder);

}  // namespace gallery
