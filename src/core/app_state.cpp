/*
 * Converts screens to and from their text values and holds the current one. set_screen stores the
 * new screen before it emits, so a slot that reads it back gets the new page.
 */
#include "core/app_state.hpp"

namespace orvs {

QString screen_value(Screen screen) {
    switch (screen) {
    case Screen::WORKSPACE:
        return QStringLiteral("workspace");
    case Screen::ABOUT:
        return QStringLiteral("about");
    case Screen::START:
        break;
    }
    // Also covers values outside the enumeration.
    return QStringLiteral("start");
}

Screen screen_from_value(const QString& value) {
    if (value == QLatin1String("workspace")) return Screen::WORKSPACE;
    if (value == QLatin1String("about")) return Screen::ABOUT;
    return Screen::START;
}

AppState::AppState(QObject* parent) : QObject(parent) {}

void AppState::set_screen(Screen screen) {
    if (screen == screen_) return;
    screen_ = screen;
    emit screen_changed(screen_value(screen));
}

}  // namespace orvs
