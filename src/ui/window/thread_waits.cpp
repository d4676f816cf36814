#include "ui/window/thread_waits.hpp"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace orvs {

bool qthread_is_running(QThread* thread) { return thread != nullptr && thread->isRunning(); }

void wait_for_qthread(QThread* thread, int timeout_ms) {
    if (!qthread_is_running(thread)) return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QObject::connect(thread, &QObject::destroyed, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A thread that ended between the first check and the connections sends nothing more.
    if (thread->isFinished()) return;
    timer.start(timeout_ms);
    loop.exec();
}

}  // namespace orvs
