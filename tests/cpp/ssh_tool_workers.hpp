#pragma once

// The device workers ssh_tool runs, and how their signals are printed.
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <string>

#include "blocks/module_store.hpp"
#include "io/device_ssh_worker.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace ssh_tool {

using Report = std::function<void(const std::string& signal, orvs::Json args)>;

// A worker that runs the request's "commands" in order; a command that does not succeed fails
// the run with "<command> exit N: <detail>". Its result signal carries the outputs.
class ExecWorker final : public orvs::DeviceSshWorker {
    Q_OBJECT

public:
    ExecWorker(const orvs::Json& request)
        : DeviceSshWorker(orvs::to_qstring(request.value("host", "")), request.value("port", 22),
                          orvs::to_qstring(request.value("login", "")),
                          orvs::to_qstring(request.value("password", "")),
                          orvs::to_qstring(request.value("language", "ru"))),
          commands_(request.value("commands", std::vector<std::string>{})) {}

signals:
    void finished(const QString& outputs);

protected:
    void work(orvs::SshConnection& ssh) override {
        for (const std::string& command : commands_) {
            const orvs::SshExecResult result = ssh.exec(command);
            if (!result.succeeded()) {
                throw orvs::SshError(
                    orvs::SshErrorKind::CommandError,
                    command + " exit " +
                        (result.exit_signal ? "signal " + *result.exit_signal
                                            : std::to_string(*result.exit_status)) +
                        ": " + result.detail());
            }
            outputs_ += result.out;
        }
    }
    void emit_result() override { emit finished(orvs::to_qstring(outputs_)); }

private:
    std::vector<std::string> commands_;
    std::string outputs_;
};

inline orvs::Json offer_args(const orvs::HostKeyOffer& offer) {
    return {{{"host", offer.host},
             {"port", offer.port},
             {"key_type", offer.key_type},
             {"fingerprint", offer.fingerprint},
             {"entry", offer.entry}}};
}

// The request's "modules" ({name: {project, facade}}) as a module store.
std::shared_ptr<const orvs::ModuleStore> module_store(const orvs::Json& request);
orvs::DeviceSshWorker* make_worker(const orvs::Json& request);
void connect_signals(orvs::DeviceSshWorker* worker, Report report);
void connect_result(orvs::DeviceSshWorker* worker, QThread* thread);
// Answers without a device: "texts" (the unit of a home, the drop-in, the verify script) and
// "snapshot" (the comparison snapshot of a project).
orvs::Json local(const orvs::Json& request);

}  // namespace ssh_tool
