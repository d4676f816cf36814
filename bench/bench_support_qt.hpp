#pragma once

// What the interface benchmarks share: a median of timed runs and private user folders.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "storage/paths.hpp"

namespace orvs_bench {

// Milliseconds of each call of run, median of count calls.
inline double median_ms(int count, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs the event loop until `done` or `ms` have passed.
inline void settle_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The value below which `share` of the values lie (-1 for none).
inline double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

// Settings, configuration and user library in a temporary folder; the shipped resources.
class PrivateFolders {
public:
    PrivateFolders() {
        qputenv("XDG_CONFIG_HOME", temp_.path().toUtf8() + "/config");
        qputenv("XDG_DATA_HOME", temp_.path().toUtf8() + "/data");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           temp_.path() + "/settings");
        orvs::set_storage_roots(
            orvs::StorageRoots{ORVS_BENCH_DIR "/../resources", exe_dir().toStdString()});
    }
    QString exe_dir() const { return temp_.path() + "/exe"; }

private:
    QTemporaryDir temp_;
};

// Offscreen unless a display is set up.
inline void prefer_offscreen() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

}  // namespace orvs_bench
