#pragma once

// A simulated device (tests/python/simulated_device.py) answering discovery in a namespace of the
// test-device lab (DeviceLab::up_namespace), for as long as this object lives.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <fstream>
#include <string>

#include "device_lab.hpp"
#include "models/json_writer.hpp"

namespace orvs::test {

class LabResponder {
public:
    // `script` is the simulated device's script; its file goes into `folder`.
    LabResponder(const LabDevice& where, const orvs::Json& script, const QTemporaryDir& folder) {
        const QString path = folder.filePath(QString::fromStdString(where.name) + ".json");
        std::ofstream(path.toStdString()) << orvs::py::json_dumps_compact(script);
        process_.setProgram(QStringLiteral("ip"));
        process_.setArguments({"netns", "exec", QString::fromStdString(where.netns),
                               QStringLiteral(ORVS_PYTHON_EXECUTABLE),
                               QStringLiteral(ORVS_SOURCE_ROOT "/tests/python/simulated_device.py"),
                               "--script", path, "--lifetime", "300"});
        process_.start();
        ready_ = process_.waitForStarted(10000) && process_.waitForReadyRead(20000) &&
                 process_.readLine().trimmed() == "ready";
    }
    ~LabResponder() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    LabResponder(const LabResponder&) = delete;
    LabResponder& operator=(const LabResponder&) = delete;

    // It said "ready": both its sockets are open.
    bool ready() const { return ready_; }

private:
    QProcess process_;
    bool ready_ = false;
};

}  // namespace orvs::test
