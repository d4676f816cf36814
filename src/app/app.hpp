#pragma once

// The application start: everything from the Qt application to the running event loop.

#include <QIcon>
#include <QStringList>

#include "app/identity.hpp"

namespace orvs {

// "assets/orvs.ico" and "assets/orvs.png" in the places an icon may lie, in the order tried.
QStringList _icon_file_candidates(const ExecutableContext& context);

// The first candidate that is an existing ".ico" file; empty when none is.
QString _bundled_ico_path(const ExecutableContext& context);
QString _bundled_ico_path();

// The first candidate that loads as an icon; on Windows the packaged executable's own icon
// after that; else a null icon.
QIcon _application_icon(const ExecutableContext& context);
QIcon _application_icon();

// Creates the Qt application, shows the splash, installs the Qt message handler, the style and
// the icon; hands the files named on the command line to a running instance and returns 0 when
// it takes them; otherwise shows the window with the channel's server, opens those files on the
// next turn and runs the event loop; returns its status.
int run(int argc, char** argv);

}  // namespace orvs
