#pragma once

// Waits of the QtTest programs: a long cap for what should happen, and a proof that the event
// loop has delivered what was posted, for checks that something did not happen.

#include <QCoreApplication>
#include <QtTest>
#include <memory>

namespace orvs_test {

// The cap of every wait for something that should happen.
inline constexpr int WAIT_CAP_MS = 20000;

// Runs the event loop until everything posted before the call has been delivered, and what that
// posts in turn, `turns` deep: a marker posted now comes after every event posted before it.
// No fixed pause: it proves that the moment has passed. False when a marker was not delivered
// within the cap.
inline bool deliver_posted_events(int turns = 3) {
    for (int i = 0; i < turns; ++i) {
        auto delivered = std::make_shared<bool>(false);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [delivered] { *delivered = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&delivered] { return *delivered; }, WAIT_CAP_MS)) return false;
    }
    return true;
}

}  // namespace orvs_test
