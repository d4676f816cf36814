/*
 * Creates the device worker a request names, turns its signals into JSON reports and ties its
 * result to the end of a QThread. make_worker returns a base pointer, and connect_signals and
 * connect_result find the concrete type again with qobject_cast, because the result signals belong
 * to the subclasses. A new kind of worker therefore needs a branch in all three; without one in
 * connect_result, its success would not quit the thread. Separately, local() answers requests that
 * need no device connection.
 */
#include "ssh_tool_workers.hpp"

#include "core/block_function_check.hpp"
#include "io/deploy.hpp"
#include "io/device_logs.hpp"
#include "memory_module_store.hpp"
#include "player/codegen.hpp"

namespace ssh_tool {

namespace {
std::string text(const QString& value) { return orvs::to_std_string(value); }
}  // namespace

// Fills an in-memory store from the request's "modules" object, keyed by module name. Without that
// key the store is empty; an entry must have "project", while a missing "facade" becomes an empty
// object.
std::shared_ptr<const orvs::ModuleStore> module_store(const orvs::Json& request) {
    auto store = std::make_shared<orvs::test_support::MemoryModuleStore>();
    // Kept in a named variable because items() only refers to the object it walks, which must live
    // as long as the loop.
    const orvs::Json modules = request.value("modules", orvs::Json::object());
    for (const auto& [name, entry] : modules.items()) {
        store->put(name, entry.at("project"), entry.value("facade", orvs::Json::object()));
    }
    return store;
}

orvs::Json snapshot_json(const orvs::DeployedBlocksSnapshot& snapshot) {
    // Starts as an explicit array so that a project without blocks gives [] and not null. Each
    // pair becomes a two-element array of id and title.
    orvs::Json pairs = orvs::Json::array();
    for (const auto& [id, title] : snapshot.id_title_sorted()) pairs.push_back({id, title});
    return {{"block_count", snapshot.block_count()},
            {"project_name", snapshot.project_name()},
            {"pairs", pairs}};
}

// The caller owns the returned worker and deletes it after its thread has ended. The result is
// null for an unknown kind, which run_worker turns into exit code 2.
orvs::DeviceSshWorker* make_worker(const orvs::Json& request) {
    const std::string kind = request.value("worker", "");
    const auto host = orvs::to_qstring(request.value("host", ""));
    const int port = request.value("port", 22);
    const auto login = orvs::to_qstring(request.value("login", ""));
    const auto password = orvs::to_qstring(request.value("password", ""));
    const auto language = orvs::to_qstring(request.value("language", "ru"));
    if (kind == "exec") return new ExecWorker(request);
    if (kind == "readback") {
        auto* worker = new orvs::OrvDeviceDeployedProjectWorker(host, port, login, password);
        // Set here, before the caller moves the worker to its thread and starts it.
        worker->set_language(language);
        return worker;
    }
    if (kind == "deploy") {
        // Script and project are each optional, and an absent key stays distinct from an empty
        // script.
        std::optional<QString> script;
        if (request.contains("script"))
            script = orvs::to_qstring(request["script"].get<std::string>());
        std::optional<orvs::Project> project;
        if (request.contains("project")) project = orvs::Project::from_dict(request["project"]);
        auto store = module_store(request);
        orvs::DeployOptions options{
            .module_store = store,
            .generate_script = [store](const orvs::Project& p, orvs::Language l) {
                return orvs::generate_expanded_deploy_script(
                    p, *store, orvs::embedded_block_function_check(), l);
            }};
        // Without this key the default from DeployOptions stays in force.
        if (request.contains("store_step_timeout_ms"))
            options.store_step_timeout =
                std::chrono::milliseconds(request["store_step_timeout_ms"].get<long long>());
        return new orvs::OrvDeviceDeployWorker(host, port, login, password, script, project,
                                               language, options);
    }
    // The settings dialog's Delete and Clear all.
    if (kind == "log_delete") {
        return new orvs::OrvDeviceLogDeleteWorker(host, port, login, password,
                                                  orvs::to_qstring(request.value("file", "")));
    }
    if (kind == "log_clear") return new orvs::OrvDeviceLogsClearWorker(host, port, login, password);
    return nullptr;
}

// Call this before the thread starts, or early signals go unreported. Each slot holds its own copy
// of report, so the caller's callable need not outlive this call. The braces around a single value
// make a one-element argument list: a line "done" is reported as ["done"].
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
    // qobject_cast gives null for any other type, so only the branches matching the worker connect
    // anything.
    if (auto* exec = qobject_cast<ExecWorker*>(worker)) {
        QObject::connect(exec, &ExecWorker::finished, exec,
                         [report](const QString& out) { report("finished", {text(out)}); });
    }
    if (auto* deploy = qobject_cast<orvs::OrvDeviceDeployWorker*>(worker)) {
        using orvs::OrvDeviceDeployWorker;
        QObject::connect(deploy, &OrvDeviceDeployWorker::status_message, deploy,
                         [report](const QString& line) { report("status_message", {text(line)}); });
        QObject::connect(
            deploy, &OrvDeviceDeployWorker::script_prepared, deploy,
            [report](const QString& script) { report("script_prepared", {text(script).size()}); });
        QObject::connect(deploy, &OrvDeviceDeployWorker::deploy_block_count, deploy,
                         [report](int count) { report("deploy_block_count", {count}); });
        QObject::connect(deploy, &OrvDeviceDeployWorker::finished, deploy,
                         [report] { report("finished", orvs::Json::array()); });
    }
    if (auto* remove = qobject_cast<orvs::OrvDeviceLogDeleteWorker*>(worker)) {
        QObject::connect(remove, &orvs::OrvDeviceLogDeleteWorker::finished, remove,
                         [report] { report("finished", orvs::Json::array()); });
    }
    if (auto* clear = qobject_cast<orvs::OrvDeviceLogsClearWorker*>(worker)) {
        QObject::connect(clear, &orvs::OrvDeviceLogsClearWorker::finished, clear,
                         [report] { report("finished", orvs::Json::array()); });
    }
    if (auto* readback = qobject_cast<orvs::OrvDeviceDeployedProjectWorker*>(worker)) {
        QObject::connect(readback, &orvs::OrvDeviceDeployedProjectWorker::snapshot_ready, readback,
                         [report](const orvs::DeployedBlocksSnapshot& snapshot) {
                             report("snapshot_ready", {snapshot_json(snapshot)});
                         });
    }
}

// Covers successful ends only; run_worker links failed to quit itself. The QThread object lives in
// the thread that created it, so these quit calls are queued there and need its event loop
// running.
void connect_result(orvs::DeviceSshWorker* worker, QThread* thread) {
    if (auto* exec = qobject_cast<ExecWorker*>(worker)) {
        QObject::connect(exec, &ExecWorker::finished, thread, &QThread::quit);
    }
    if (auto* deploy = qobject_cast<orvs::OrvDeviceDeployWorker*>(worker)) {
        QObject::connect(deploy, &orvs::OrvDeviceDeployWorker::finished, thread, &QThread::quit);
    }
    // The readback worker has no finished branch here: its snapshot is the result that ends the
    // run.
    if (auto* readback = qobject_cast<orvs::OrvDeviceDeployedProjectWorker*>(worker)) {
        QObject::connect(readback, &orvs::OrvDeviceDeployedProjectWorker::snapshot_ready, thread,
                         &QThread::quit);
    }
    if (auto* remove = qobject_cast<orvs::OrvDeviceLogDeleteWorker*>(worker)) {
        QObject::connect(remove, &orvs::OrvDeviceLogDeleteWorker::finished, thread, &QThread::quit);
    }
    if (auto* clear = qobject_cast<orvs::OrvDeviceLogsClearWorker*>(worker)) {
        QObject::connect(clear, &orvs::OrvDeviceLogsClearWorker::finished, thread, &QThread::quit);
    }
}

orvs::Json local(const orvs::Json& request) {
    const std::string op = request.value("op", "");
    if (op == "texts") {
        // Produces the deployment texts without a connection; "home" falls back to /root.
        return {{"unit", orvs::_systemd_unit(request.value("home", "/root"))},
                {"drop_in", orvs::service_drop_in_text()},
                {"verify", std::string(orvs::_DEPLOY_VERIFY_PY)}};
    }
    if (op == "snapshot") {
        // "project" is required here, and at() throws without it. The answer has the same form as
        // the readback worker's snapshot, so a test can compare the two field by field.
        const orvs::Project project = orvs::Project::from_dict(request.at("project"));
        return snapshot_json(
            orvs::deploy_comparison_snapshot_from_project(project, *module_store(request)));
    }
    // An unknown op is returned as data, so the tool still prints a line and exits with 0.
    return {{"error", "unknown op " + op}};
}

}  // namespace ssh_tool
