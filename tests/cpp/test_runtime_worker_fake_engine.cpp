// The run host around an engine that misbehaves on purpose: a stand-in for orvs_app.core.runtime,
// installed before the first run of this program (one interpreter per program).
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <QSignalSpy>

#include "embedded_python_environment.hpp"
#include "runtime_worker_harness.hpp"

namespace pyb = pybind11;
using namespace std::chrono_literals;
using K = orvs::RuntimeUiEventKind;
using orvs::RuntimeValue;

namespace {

// The stand-in's behaviour by project name is described in the fixture.
constexpr const char* FAKE_ENGINE = R"(
import importlib.util, sys
spec = importlib.util.spec_from_file_location("orvs_app.core.runtime", path)
fake = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fake)
sys.modules["orvs_app.core.runtime"] = fake
import orvs_app.core
orvs_app.core.runtime = fake
)";

void install_fake_engine() {
    static bool installed = false;
    if (installed) return;
    pyb::gil_scoped_acquire gil;
    pyb::dict scope;
    scope["path"] = ORVS_FIXTURES_DIR "/fake_runtime_engine.py";
    pyb::exec(FAKE_ENGINE, scope);
    installed = true;
}

orvs::Json named_project(const std::string& name) {
    return project_of({logic_node("a", {}, {}, "")}, {}, name);
}

}  // namespace

TEST(RuntimeWorkerFaults, FailedInjectIsALogLineAndTheRunGoesOn) {
    install_fake_engine();
    WorkerRun run(named_project("inject_fails"));
    ASSERT_TRUE(run.wait_for_log("fake run inject_fails", 10s));
    run.worker().inject_to_link_target("x", "in_1", RuntimeValue::from_int(5), false);
    ASSERT_TRUE(run.wait_for_log("Ручная отправка по связи: ", 5s));
    run.worker().inject_to_link_target("y", "in_1", RuntimeValue::none(), true);
    ASSERT_TRUE(run.wait_for_log("Ручная отправка по связи: RuntimeError", 5s));
    EXPECT_TRUE(run.worker().peek_output_port("a", "out_1").is_none()) << "a failing peek is none";

    std::this_thread::sleep_for(50ms);
    run.wait_until([](const orvs::RuntimeUiEvent&) { return false; }, 10ms);
    EXPECT_EQ(run.count(K::ERROR), 0) << run.dump();
    EXPECT_FALSE(std::any_of(run.events().begin(), run.events().end(),
                             [](const auto& e) { return WorkerRun::is_terminal(e.kind()); }));
    const auto logs = run.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        std::make_pair(std::string("Ручная отправка по связи: 'нет входа x'"),
                                       std::string("system"))),
              logs.end())
        << run.dump();

    run.worker().request_stop();
    ASSERT_TRUE(run.wait_for_end(10s));
    EXPECT_EQ(run.kinds().back(), K::STOPPED);
    EXPECT_EQ(run.count(K::STOPPED) + run.count(K::FINISHED) + run.count(K::ERROR), 1);
}

TEST(RuntimeWorkerFaults, EngineFailuresEndTheRunWithOneErrorAndTheNextRunWorks) {
    install_fake_engine();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"broken", "сломано"},
        {"bad_state", "файл состояния недоступен"},
    };
    for (const auto& [name, message] : cases) {
        WorkerRun run(named_project(name));
        ASSERT_TRUE(run.wait_for_end(10s)) << name;
        EXPECT_EQ(run.count(K::ERROR), 1) << name;
        EXPECT_EQ(run.count(K::FINISHED) + run.count(K::STOPPED), 0) << name;
        ASSERT_EQ(run.kinds().back(), K::ERROR) << name;
        EXPECT_EQ(run.events().back().args().at(0).as_string(), message) << name;
    }
    WorkerRun next(named_project("inject_fails"));
    ASSERT_TRUE(next.wait_for_log("fake run inject_fails", 10s));
    next.worker().request_stop();
    ASSERT_TRUE(next.wait_for_end(10s));
    EXPECT_EQ(next.kinds().back(), K::STOPPED);
}

TEST(RuntimeWorkerSignals, WithoutAQueueEventsBecomeSignalsWhenTheyHaveTheirArguments) {
    orvs::RuntimeWorker worker(orvs::Project::from_dict(named_project("signals")), {});
    QSignalSpy log_spy(&worker, &orvs::RuntimeWorker::log);
    QSignalSpy wire_spy(&worker, &orvs::RuntimeWorker::link_wire_updated);
    QSignalSpy port_spy(&worker, &orvs::RuntimeWorker::port_output_updated);
    QSignalSpy error_spy(&worker, &orvs::RuntimeWorker::error);
    QSignalSpy finished_spy(&worker, &orvs::RuntimeWorker::finished);

    worker.post_ui(K::LOG, {RuntimeValue::text("only the message")});
    worker.post_ui(K::LINK_WIRE, {RuntimeValue::text("l1")});
    worker.post_ui(K::PORT_OUTPUT, {RuntimeValue::text("n"), RuntimeValue::text("status")});
    worker.post_ui(K::ERROR);
    EXPECT_EQ(log_spy.count() + wire_spy.count() + port_spy.count() + error_spy.count(), 0);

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
    EXPECT_EQ(error_spy.at(0).at(0).toString(), QStringLiteral("7"));
    EXPECT_EQ(finished_spy.count(), 1);
}
