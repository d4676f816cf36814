// The run host around an engine that misbehaves on purpose: the engine processes of this program
// run a Python that puts the stand-in of the fixture in place of orvs_app.core.runtime.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <fstream>

#include "core/engine_process.hpp"
#include "embedded_python_environment.hpp"
#include "runtime_worker_harness.hpp"

using namespace std::chrono_literals;
using K = orvs::RuntimeUiEventKind;
using orvs::RuntimeValue;

namespace {

// Run as the engine's Python with the boot script and its argument after it.
constexpr const char* FAKE_ENGINE_PYTHON = "#!/bin/sh\nexec \"" ORVS_PYTHON_EXECUTABLE R"(" -c '
import sys, types
fake = types.ModuleType("orvs_app.core.runtime")
fake.__file__ = sys.argv[1]
sys.modules["orvs_app.core.runtime"] = fake
with open(sys.argv[1]) as source:
    exec(compile(source.read(), sys.argv[1], "exec"), fake.__dict__)
boot = sys.argv[2]
sys.argv = sys.argv[2:]
with open(boot) as source:
    exec(compile(source.read(), boot, "exec"))
' ")" ORVS_FIXTURES_DIR R"(/fake_runtime_engine.py" "$@"
)";

// Keeps the launcher script on disk for as long as the object lives. The process id in the file
// name keeps test processes that run side by side from writing or removing each other's script.
class FakeEnginePython {
public:
    FakeEnginePython()
        : path_(std::filesystem::temp_directory_path() /
                ("orvs_fake_engine_python_" + std::to_string(::getpid()))) {
        // The unnamed stream is closed at the end of this statement, so the script is whole on
        // disk before it becomes executable; a file still open for writing cannot be executed.
        std::ofstream(path_) << FAKE_ENGINE_PYTHON;
        ::chmod(path_.c_str(), 0700);
    }
    ~FakeEnginePython() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The static object writes the script on the first call and removes it at program exit, so the
// path stays valid for engines started by later tests. Further calls only set the same path again.
void install_fake_engine() {
    static const FakeEnginePython python;
    orvs::set_engine_python_executable(python.path());
}

orvs::Json named_project(const std::string& name) {
    return project_of({logic_node("a", {}, {}, "")}, {}, name);
}

}  // namespace

TEST(RuntimeWorkerFaults, FailedInjectIsALogLineAndTheRunGoesOn) {
    install_fake_engine();
    WorkerRun run(named_project("inject_fails"));
    // This line in the log shows that the engine is running, so the injections below meet a live
    // run and not one that is still starting.
    ASSERT_TRUE(run.wait_for_log("fake run inject_fails", 10s));
    run.worker().inject_to_link_target("x", "in_1", RuntimeValue::from_int(5), false);
    // Only the common beginning is awaited here; the full text for "x" is compared further down,
    // once the logs are collected.
    ASSERT_TRUE(run.wait_for_log("Ручная отправка по связи: ", 5s));
    run.worker().inject_to_link_target("y", "in_1", RuntimeValue::none(), true);
    ASSERT_TRUE(run.wait_for_log("Ручная отправка по связи: RuntimeError", 5s));
    EXPECT_TRUE(run.worker().peek_output_port("a", "out_1").is_none()) << "a failing peek is none";

    // An error or end event caused by the failed injections may arrive late. The pause gives it
    // time, and the wait after it, whose predicate never holds, runs out its 10 ms so that such an
    // event would be among those checked below.
    std::this_thread::sleep_for(50ms);
    run.wait_until([](const orvs::RuntimeUiEvent&) { return false; }, 10ms);
    EXPECT_EQ(run.count(K::ERROR), 0) << run.dump();
    EXPECT_FALSE(std::any_of(run.events().begin(), run.events().end(),
                             [](const auto& e) { return WorkerRun::is_terminal(e.kind()); }));
    const auto logs = run.logs();
    // The inner quotes belong to the expected message, and the second half of the pair is the
    // log's other argument, "system".
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        std::make_pair(std::string("Ручная отправка по связи: 'нет входа x'"),
                                       std::string("system"))),
              logs.end())
        << run.dump();

    run.worker().request_stop();
    ASSERT_TRUE(run.wait_for_end(10s));
    EXPECT_EQ(run.kinds().back(), K::STOPPED);
    // Together with the check of the last event, a sum of 1 means that the single end event is
    // STOPPED.
    EXPECT_EQ(run.count(K::STOPPED) + run.count(K::FINISHED) + run.count(K::ERROR), 1);
}

TEST(RuntimeWorkerFaults, EngineFailuresEndTheRunWithOneErrorAndTheNextRunWorks) {
    install_fake_engine();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"broken", "сломано"},
        {"bad_state", "файл состояния недоступен"},
    };
    // Each run is destroyed at the end of its pass, so the next engine starts only after the
    // failed one is gone.
    for (const auto& [name, message] : cases) {
        WorkerRun run(named_project(name));
        ASSERT_TRUE(run.wait_for_end(10s)) << name;
        EXPECT_EQ(run.count(K::ERROR), 1) << name;
        EXPECT_EQ(run.count(K::FINISHED) + run.count(K::STOPPED), 0) << name;
        ASSERT_EQ(run.kinds().back(), K::ERROR) << name;
        EXPECT_EQ(run.events().back().args().at(0).as_string(), message) << name;
    }
    // After two failed runs a third must start and stop normally, so a failure may leave nothing
    // behind that blocks the next engine.
    WorkerRun next(named_project("inject_fails"));
    ASSERT_TRUE(next.wait_for_log("fake run inject_fails", 10s));
    next.worker().request_stop();
    ASSERT_TRUE(next.wait_for_end(10s));
    EXPECT_EQ(next.kinds().back(), K::STOPPED);
}

TEST(RuntimeWorkerFaults, ARunChecksSshHostKeysAgainstTheUsersFile) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    // Set before the run is created, because the expected known_hosts path is built from this
    // directory.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    {
        WorkerRun run(named_project("inject_fails"));
        EXPECT_TRUE(run.wait_for_log(
            "known hosts " + config.path().toStdString() + "/ORVS/known_hosts", 10s))
            << run.dump();
        run.worker().request_stop();
        ASSERT_TRUE(run.wait_for_end(10s));
    }
    // The inner block has ended the run by now, so it never sees the old value. If the variable
    // was unset, it becomes empty, which the XDG rules treat alike.
    qputenv("XDG_CONFIG_HOME", before);
}

TEST(RuntimeWorkerSignals, WithoutAQueueEventsBecomeSignalsWhenTheyHaveTheirArguments) {
    orvs::RuntimeWorker worker(orvs::Project::from_dict(named_project("signals")), {});
    QSignalSpy log_spy(&worker, &orvs::RuntimeWorker::log);
    QSignalSpy wire_spy(&worker, &orvs::RuntimeWorker::link_wire_updated);
    QSignalSpy port_spy(&worker, &orvs::RuntimeWorker::port_output_updated);
    QSignalSpy error_spy(&worker, &orvs::RuntimeWorker::error);
    QSignalSpy finished_spy(&worker, &orvs::RuntimeWorker::finished);

    // Each event here is one argument short: LOG has one of two, LINK_WIRE one of two, PORT_OUTPUT
    // two of three and ERROR none of one. They must be dropped without a signal.
    worker.post_ui(K::LOG, {RuntimeValue::text("only the message")});
    worker.post_ui(K::LINK_WIRE, {RuntimeValue::text("l1")});
    worker.post_ui(K::PORT_OUTPUT, {RuntimeValue::text("n"), RuntimeValue::text("status")});
    worker.post_ui(K::ERROR);
    EXPECT_EQ(log_spy.count() + wire_spy.count() + port_spy.count() + error_spy.count(), 0);

    // No event loop runs between these calls and the counts, so post_ui has to emit before it
    // returns.
    worker.post_ui(K::LOG, {RuntimeValue::text("Строка"), RuntimeValue::text("status")});
    worker.post_ui(K::LINK_WIRE, {RuntimeValue::text("l1"), RuntimeValue::bytes("\x01")});
    worker.post_ui(K::PORT_OUTPUT, {RuntimeValue::text("n"), RuntimeValue::text("status"),
                                    RuntimeValue::from_int(1)});
    worker.post_ui(K::ERROR, {RuntimeValue::from_int(7)});
    worker.post_ui(K::FINISHED);
    ASSERT_EQ(log_spy.count(), 1);
    EXPECT_EQ(log_spy.at(0).at(0).toString(), QString::fromUtf8("Строка"));
    EXPECT_EQ(log_spy.at(0).at(1).toString(), QStringLiteral("status"));
    ASSERT_EQ(wire_spy.count(), 1);
    EXPECT_EQ(wire_spy.at(0).at(1).value<RuntimeValue>(), RuntimeValue::bytes("\x01"));
    ASSERT_EQ(port_spy.count(), 1);
    EXPECT_EQ(port_spy.at(0).at(2).value<RuntimeValue>(), RuntimeValue::from_int(1));
    ASSERT_EQ(error_spy.count(), 1);
    // The integer 7 was posted, and the signal carries it as the text "7".
    EXPECT_EQ(error_spy.at(0).at(0).toString(), QStringLiteral("7"));
    EXPECT_EQ(finished_spy.count(), 1);
}
