#pragma once

// How long the interface thread was busy at most without coming back to its event loop, for a
// test or a benchmark that watches a window: a 2 ms timer of that thread, and the thread's own
// CPU time between two of its runs, so that waits for a core of a loaded machine do not count,
// only the work done in one go. The wall-clock gap is kept too, for what a user would see.

#include <time.h>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>

namespace orvs::test {

class InterfaceStallMeter : public QObject {
public:
    InterfaceStallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 cpu = thread_cpu_us();
            longest_cpu_us_ = std::max(longest_cpu_us_, cpu - last_cpu_us_);
            last_cpu_us_ = cpu;
            longest_wall_ms_ = std::max(longest_wall_ms_, since_.restart());
        });
    }

    void start() {
        longest_cpu_us_ = 0;
        longest_wall_ms_ = 0;
        last_cpu_us_ = thread_cpu_us();
        since_.start();
        timer_.start();
    }
    void stop() { timer_.stop(); }

    // Since start(), in milliseconds.
    double longest_busy_ms() const { return static_cast<double>(longest_cpu_us_) / 1000.0; }
    qint64 longest_gap_ms() const { return longest_wall_ms_; }

private:
    static qint64 thread_cpu_us() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
    }

    QTimer timer_;
    QElapsedTimer since_;
    qint64 last_cpu_us_ = 0;
    qint64 longest_cpu_us_ = 0;
    qint64 longest_wall_ms_ = 0;
};

}  // namespace orvs::test
