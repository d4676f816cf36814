#pragma once

// The deployed program's service on a device: stop or restart it, reboot the device, remove the
// deployed project. Each worker logs every command before it runs it and ends with one
// `finished` or one `failed`; its lines are in the worker's language.

#include <QObject>
#include <QString>
#include <chrono>
#include <string>

#include "core/log_catalogue.hpp"
#include "io/device_ssh_worker.hpp"

namespace orvs {

// A worker whose result is `finished` and whose lines come from the interface log catalogue in
// its language: the failure is logged as the worker's catalogue line with {exc} (kind, ": ",
// text). Its command step: the command logged (log_ssh_exec) and run; an exit status other than
// 0 is an SshCommandError "COMMAND exit N: DETAIL", an exit signal "COMMAND killed by signal
// NAME: DETAIL" (DETAIL: the trimmed error output, else the trimmed output, else "no output").
class DeviceCommandWorker : public DeviceSshWorker {
    Q_OBJECT

public:
    using DeviceSshWorker::DeviceSshWorker;

signals:
    void finished();

protected:
    void command_step(SshConnection& ssh, const std::string& command,
                      std::chrono::milliseconds timeout = SshConnection::DEFAULT_COMMAND_TIMEOUT);
    void emit_result() override { emit finished(); }
    // The catalogue line of a failure, given {exc}.
    virtual std::string failure_text(const std::string& exc) const = 0;
    std::optional<std::string> failure_line(const DeviceSshFailure& failure) const override;
    std::string text(const char* key, const LogValues& values = {}) const;
};

class OrvDeviceProgramServiceWorker : public DeviceCommandWorker {
    Q_OBJECT

public:
    // Stops the service; with `restart`, starts it again after a stop that succeeded.
    OrvDeviceProgramServiceWorker(const QString& host, int port, const QString& login,
                                  const QString& password, bool restart,
                                  const QString& language = QStringLiteral("ru"),
                                  QObject* parent = nullptr);

protected:
    void prepare() override;
    void work(SshConnection& ssh) override;
    std::string failure_text(const std::string& exc) const override;

private:
    bool restart_;
};

class OrvDeviceRebootWorker : public DeviceCommandWorker {
    Q_OBJECT

public:
    using DeviceCommandWorker::DeviceCommandWorker;

protected:
    void prepare() override;
    void work(SshConnection& ssh) override;
    std::string failure_text(const std::string& exc) const override;
};

class OrvDeviceRemoveProjectWorker : public DeviceCommandWorker {
    Q_OBJECT

public:
    using DeviceCommandWorker::DeviceCommandWorker;

protected:
    void prepare() override;
    void work(SshConnection& ssh) override;
    std::string failure_text(const std::string& exc) const override;
};

}  // namespace orvs
