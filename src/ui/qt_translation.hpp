#pragma once

// Qt's own texts (the standard buttons of message boxes and button boxes, file dialogs, the
// context menus of text fields) in the interface language: Qt's Russian catalogue is loaded
// for Russian and taken out again for English.

#include <QString>

namespace orvs {

// "en" removes the catalogue, any other code installs it; nothing without an application.
void apply_qt_translation(const QString& language);

// Whether Qt's Russian catalogue is installed now.
bool qt_translation_installed();

}  // namespace orvs
