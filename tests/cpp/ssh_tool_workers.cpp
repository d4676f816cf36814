#include "ssh_tool_workers.hpp"

namespace ssh_tool {

namespace {
std::string text(const QString& value) { return orvs::to_std_string(value); }
}  // namespace

orvs::DeviceSshWorker* make_worker(const orvs::Json& request) {
    const std::string kind = request.value("worker", "");
    if (kind == "exec") return new ExecWorker(request);
    return nullptr;
}

void connect_signals(orvs::DeviceSshWorker* worker, Report report) {
    using orvs::DeviceSshWorker;
    QObject::connect(worker, &DeviceSshWorker::log_message, worker,
                     [report](const QString& line) { report("log_message", {text(line)}); });
    QObject::connect(worker, &DeviceSshWorker::failed, worker,
                     [report](const QString& line) { report("failed", {text(line)}); });
    QObject::connect(worker, &DeviceSshWorker::host_key_unknown, worker,
                     [report](const orvs::HostKeyOffer& offer) {
                         report("host_key_unknown", offer_args(offer));
                     });
    if (auto* exec = qobject_cast<ExecWorker*>(worker)) {
        QObject::connect(exec, &ExecWorker::finished, exec,
                         [report](const QString& out) { report("finished", {text(out)}); });
    }
}

void connect_result(orvs::DeviceSshWorker* worker, QThread* thread) {
    if (auto* exec = qobject_cast<ExecWorker*>(worker)) {
        QObject::connect(exec, &ExecWorker::finished, thread, &QThread::quit);
    }
}

}  // namespace ssh_tool
