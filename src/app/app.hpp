#pragma once

// The application start: everything from the Qt application to the running event loop.

#include <QIcon>
#include <QImage>
#include <QList>
#include <QStringList>
#include <optional>

#include "app/identity.hpp"

namespace orvs {

// "assets/orvs.ico" and "assets/orvs.png" in the places an icon may lie, in the order tried.
QStringList _icon_file_candidates(const ExecutableContext& context);

// The first candidate that is an existing ".ico" file; empty when none is.
QString _bundled_ico_path(const ExecutableContext& context);
QString _bundled_ico_path();

// The images of an icon file: every image it holds, in its order.
struct IconFileImages {
    QString path;          // empty when no candidate decodes
    QList<QImage> images;  // empty with it
};

// The first icon candidate that is an existing file and decodes as an image, with all its
// images decoded. Safe on any thread.
IconFileImages _first_loadable_icon_file(const ExecutableContext& context);

// The first candidate that loads as an icon; on Windows the packaged executable's own icon
// after that; else a null icon. `loaded` stands for the file search when it was made ahead.
QIcon _application_icon(const ExecutableContext& context,
                        std::optional<IconFileImages> loaded = std::nullopt);

// Creates the Qt application, shows the splash, installs the Qt message handler, the style and
// the icon; hands the files named on the command line to a running instance and returns 0 when
// it takes them; otherwise shows the window with the channel's server, opens those files on the
// next turn and runs the event loop; returns its status.
int run(int argc, char** argv);

}  // namespace orvs
