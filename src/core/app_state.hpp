#pragma once

// Which page the main window shows.

#include <QObject>
#include <QString>

namespace orvs {

enum class Screen { START, WORKSPACE, ABOUT };

// "start", "workspace" or "about".
QString screen_value(Screen screen);
// The screen of a text value; START for any other text.
Screen screen_from_value(const QString& value);

class AppState : public QObject {
    Q_OBJECT

public:
    explicit AppState(QObject* parent = nullptr);

    Screen screen() const { return screen_; }
    // Emits screen_changed only when the screen actually changes.
    void set_screen(Screen screen);

signals:
    void screen_changed(const QString& screen_value);

private:
    Screen screen_ = Screen::START;
};

}  // namespace orvs
