// Figure of the start-up splash: milliseconds from entering main to the splash's first paint on
// the screen, the Qt application's creation included. Needs a display (run it under xvfb-run).
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QSplashScreen>
#include <cstdio>
#include <memory>

#include "ui/splash.hpp"

namespace {

class FirstPaint : public QObject {
public:
    explicit FirstPaint(const QElapsedTimer& clock) : clock_(clock) {}
    qint64 elapsed_ms = -1;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && elapsed_ms < 0) elapsed_ms = clock_.elapsed();
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer& clock_;
};

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    FirstPaint first_paint(clock);
    app.installEventFilter(&first_paint);
    std::unique_ptr<QSplashScreen> splash(orvs::show_startup_splash(app));
    while (first_paint.elapsed_ms < 0 && clock.elapsed() < 10000) app.processEvents();
    std::printf("splash_first_paint_ms: %lld\n", static_cast<long long>(first_paint.elapsed_ms));
    return 0;
}
