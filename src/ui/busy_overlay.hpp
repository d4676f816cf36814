#pragma once

// A cover over the main window for work that blocks the interface thread, and the controller
// that shows it after a delay, once for nested operations, with the outermost message.

#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <optional>

class QLabel;

namespace orvs {

inline constexpr const char* BUSY_DEFAULT_MESSAGE = "Подождите…";
inline constexpr int BUSY_DEFAULT_DELAY_MS = 200;

class BusyOverlay : public QWidget {
    Q_OBJECT
public:
    explicit BusyOverlay(QWidget* parent);

    void sync_geometry();
    void show_message(const QString& text);
    void dismiss();

private:
    QLabel* label_ = nullptr;
};

class BusyOverlayController : public QObject {
    Q_OBJECT
public:
    explicit BusyOverlayController(BusyOverlay* overlay,
                                   int default_delay_ms = BUSY_DEFAULT_DELAY_MS,
                                   QObject* parent = nullptr);

    void begin(const QString& message = QString::fromUtf8(BUSY_DEFAULT_MESSAGE),
               std::optional<int> delay_ms = std::nullopt);
    void end();

    int depth() const { return depth_; }

private:
    BusyOverlay* overlay_;
    int default_delay_ms_;
    int depth_ = 0;
    QTimer timer_;
    QString pending_message_ = QString::fromUtf8(BUSY_DEFAULT_MESSAGE);
};

}  // namespace orvs
