// Local runs on the real engine in engine processes, as the window makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "embedded_python_environment.hpp"
#include "runtime_worker_harness.hpp"

using namespace std::chrono_literals;
using K = orvs::RuntimeUiEventKind;
using orvs::RuntimeValue;

namespace {

bool has_log(const WorkerRun& run, const std::string& message, const std::string& category) {
    // Kept in a local so that begin and end belong to the same container. Message and category
    // must both match exactly.
    const auto logs = run.logs();
    return std::find(logs.begin(), logs.end(), std::make_pair(message, category)) != logs.end();
}

auto started(const std::string& node_id) {
    // The id is captured by value because the returned predicate outlives this call. The kind is
    // tested first, since events of other kinds may have no first argument to read.
    return [node_id](const orvs::RuntimeUiEvent& e) {
        return e.kind() == K::NODE_STARTED && e.args().at(0).as_string() == node_id;
    };
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    // A steady clock is used so that a change of the system time during a run cannot distort the
    // limits.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(RuntimeWorker, ValidProjectReportsLogsNodesAndWiresThenOneFinished) {
    WorkerRun run(
        project_of({logic_node("a", {}, {"out_1"}, "ctx.outputs['out_1'] = bytearray(b'ab')"),
                    logic_node("b", {"in_1"}, {}, "ctx.log('got %r' % (ctx.inputs['in_1'],))")},
                   {wire("l1", "a", "out_1", "b", "in_1")}),
        false, orvs::Language::EN);
    ASSERT_TRUE(run.wait_for_end(20s));
    SCOPED_TRACE(run.dump());

    const auto kinds = run.kinds();
    // Stops the test here if nothing arrived, because back() on an empty list is undefined.
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), K::FINISHED);
    EXPECT_EQ(run.count(K::FINISHED), 1);
    EXPECT_EQ(run.count(K::ERROR) + run.count(K::STOPPED), 0);
    EXPECT_EQ(run.logs().front(),
              std::make_pair(std::string("Preparing graph…"), std::string("status")));
    EXPECT_TRUE(has_log(run, "Runtime start. Entry nodes: 1", "system"));
    EXPECT_TRUE(has_log(run, "[b] got bytearray(b'ab')", "block_code"));

    std::vector<std::string> trace;
    for (const auto& e : run.events()) {
        if (e.kind() == K::NODE_STARTED) trace.push_back("start " + e.args().at(0).as_string());
        if (e.kind() == K::NODE_FINISHED) trace.push_back("end " + e.args().at(0).as_string());
        if (e.kind() == K::LINK_WIRE) {
            ASSERT_EQ(e.args().size(), 3u);
            EXPECT_EQ(e.args()[1], RuntimeValue::bytes("ab")) << "a bytearray arrives as bytes";
            EXPECT_EQ(e.args()[2], RuntimeValue::from_int(1)) << "the link's count";
            trace.push_back("wire " + e.args()[0].as_string());
        }
    }
    // Pins the order of the whole run: the value crosses the link after its source block has ended
    // and before the target block starts.
    EXPECT_EQ(trace, (std::vector<std::string>{"start a", "end a", "wire l1", "start b", "end b"}));
}

TEST(RuntimeWorker, InvalidProjectGivesValidationLinesAndOneErrorWithoutFinished) {
    // A link to a block that does not exist.
    WorkerRun run(project_of({logic_node("a", {}, {"out_1"}, "")},
                             {wire("l1", "a", "out_1", "ghost", "in_1")}, "invalid"));
    ASSERT_TRUE(run.wait_for_end(20s));
    // The list is compared as a whole, so a FINISHED after the error, or any node event, would
    // fail. No language is passed here, and the messages come in Russian.
    ASSERT_EQ(run.kinds(), (std::vector<K>{K::LOG, K::LOG, K::ERROR}));
    EXPECT_EQ(run.logs()[0],
              std::make_pair(std::string("Подготовка графа…"), std::string("status")));
    EXPECT_EQ(run.logs()[1].second, "system");
    // rfind with position 0 tests for a prefix. The number of errors that follows it is left open.
    EXPECT_EQ(run.logs()[1].first.rfind("Валидация: ошибок ", 0), 0u);
    EXPECT_FALSE(run.events().back().args().at(0).as_string().empty());
}

TEST(RuntimeWorker, StopDuringWaitEndsAsStoppedWithinHalfASecond) {
    // A wait of 30 seconds is far longer than the time limits below, so the run can end in time
    // only through Stop.
    WorkerRun run(project_of({logic_node("w", {}, {"out_1"}, "await wait(30)")}));
    ASSERT_TRUE(run.wait_until(started("w"), 20s));
    const auto t0 = std::chrono::steady_clock::now();
    run.worker().request_stop();
    ASSERT_TRUE(run.wait_until(
        [](const orvs::RuntimeUiEvent& e) { return WorkerRun::is_terminal(e.kind()); }, 5s));
    // Taken at the terminal event, before waiting for the worker to wind down, so the half second
    // covers how soon the stop is reported.
    const double elapsed = seconds_since(t0);
    ASSERT_TRUE(run.wait_for_end(5s));
    EXPECT_EQ(run.kinds().back(), K::STOPPED);
    EXPECT_EQ(run.count(K::STOPPED), 1);
    EXPECT_EQ(run.count(K::FINISHED) + run.count(K::ERROR), 0);
    EXPECT_LT(elapsed, 0.5);
}

TEST(RuntimeWorker, StopEndsBlockCodeThatNeverYields) {
    WorkerRun run(project_of({logic_node("spin", {}, {}, "n = 0\nwhile True:\n    n += 1")}));
    ASSERT_TRUE(run.wait_until(started("spin"), 20s));
    // The started event can arrive before the block's code is really looping. The pause makes it
    // likely that Stop meets the busy loop itself.
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    run.worker().request_stop();
    ASSERT_TRUE(run.wait_for_end(10s)) << "Stop must end a run stuck in code that never awaits";
    EXPECT_EQ(run.kinds().back(), K::STOPPED);
    // The sum allows one terminal event in total, so a stop that is also reported as an error
    // would fail. The time limit is looser than for a waiting block, because this code never hands
    // control back.
    EXPECT_EQ(run.count(K::STOPPED) + run.count(K::FINISHED) + run.count(K::ERROR), 1);
    EXPECT_LT(seconds_since(t0), 3.0);

    // The interpreter is still fit for the next run.
    WorkerRun next(project_of({logic_node("a", {}, {}, "ctx.log('after')")}));
    ASSERT_TRUE(next.wait_for_end(20s));
    EXPECT_EQ(next.kinds().back(), K::FINISHED);
    EXPECT_TRUE(has_log(next, "[a] after", "block_code"));
}

TEST(RuntimeWorker, PeeksFlagUpdatesAndInjectsReachTheRunningEngine) {
    WorkerRun run(
        project_of({logic_node("a", {}, {"out_1"}, "ctx.outputs['out_1'] = 42"),
                    logic_node("b", {"in_1"}, {}, "ctx.log('got %r' % (ctx.inputs.get('in_1'),))")},
                   {wire("l1", "a", "out_1", "b", "in_1")}),
        true);
    // With debug on, the run stays alive after its blocks are done. Waiting for this event means
    // that 42 has already crossed the link when the peeks begin.
    ASSERT_TRUE(run.wait_until(
        [](const orvs::RuntimeUiEvent& e) { return e.kind() == K::DEBUG_KEEPALIVE; }, 20s));
    auto& worker = run.worker();
    EXPECT_EQ(worker.peek_output_port("a", "out_1"), RuntimeValue::from_int(42));
    EXPECT_EQ(worker.peek_link_wire_value("l1"), RuntimeValue::from_int(42));
    EXPECT_EQ(worker.peek_link_source_value("a", "out_1", std::string("b"), std::string("in_1")),
              RuntimeValue::from_int(42));
    EXPECT_EQ(worker.peek_link_wire_emit_seq("l1"), 1);
    EXPECT_EQ(worker.peek_link_wire_history("l1"),
              (std::vector<RuntimeValue>{RuntimeValue::from_int(42)}));
    // Unknown ids are answered with none, zero or an empty list, not with an error.
    EXPECT_TRUE(worker.peek_output_port("ghost", "out_1").is_none());
    EXPECT_EQ(worker.peek_link_wire_emit_seq("ghost"), 0);
    EXPECT_TRUE(worker.peek_link_wire_history("ghost").empty());

    // The flag has to be set before the inject, as it is what makes the engine write the "IN in_1"
    // line checked below.
    worker.apply_port_log_flags("b", orvs::Json{{"in_1", true}}, orvs::Json::object());
    worker.inject_to_link_target("b", "in_1", RuntimeValue::text("7"), false);
    ASSERT_TRUE(run.wait_for_log("[b] got '7'", 10s));
    EXPECT_TRUE(has_log(run, "[b] IN in_1 = '7'", "user_ports"));

    worker.apply_port_log_flags("b", orvs::Json{{"in_1", false}}, orvs::Json::object());
    // With true in the fourth place the none value is not what arrives: block b runs twice, first
    // with 1 and then with 0. That is why the wait below is for "got 0", the later of the two.
    worker.inject_to_link_target("b", "in_1", RuntimeValue::none(), true, -1.0);
    ASSERT_TRUE(run.wait_for_log("[b] got 0", 10s));
    std::vector<std::string> got;
    for (const auto& [message, category] : run.logs()) {
        if (message.rfind("[b] got ", 0) == 0) got.push_back(message);
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"[b] got 42", "[b] got '7'", "[b] got 1", "[b] got 0"}));
    // Injected values count on the link that ends at the port: 42, '7', 1 and 0 make four.
    EXPECT_EQ(worker.peek_link_wire_emit_seq("l1"), 4);
    // Read by the count: the values after the first two, and nothing after all four.
    const auto tail = worker.peek_link_wire_history_after("l1", 2);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->emit_seq, 4);
    EXPECT_EQ(tail->values,
              (std::vector<RuntimeValue>{RuntimeValue::from_int(1), RuntimeValue::from_int(0)}));
    // An empty list inside a filled optional means nothing new. After Stop the optional itself is
    // empty, so a caller can tell "no news" from "no answer".
    EXPECT_TRUE(worker.peek_link_wire_history_after("l1", 4)->values.empty());
    EXPECT_EQ(worker.peek_link_wire_history_after("ghost", 0)->emit_seq, 0);

    worker.request_stop();
    EXPECT_TRUE(worker.peek_output_port("a", "out_1").is_none()) << "no peeks once Stop is asked";
    EXPECT_FALSE(worker.peek_link_wire_history_after("l1", 0).has_value());
    ASSERT_TRUE(run.wait_for_end(10s));
    EXPECT_EQ(run.kinds().back(), K::STOPPED);
}

TEST(RuntimeWorker, PeekAfterTheRunAnswersNoneAtOnce) {
    WorkerRun run(project_of({logic_node("a", {}, {"out_1"}, "ctx.outputs['out_1'] = 1")}));
    ASSERT_TRUE(run.wait_for_end(20s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.worker().peek_output_port("a", "out_1").is_none());
    EXPECT_TRUE(run.worker().peek_link_wire_history("l1").empty());
    EXPECT_EQ(run.worker().peek_link_wire_emit_seq("l1"), 0);
    // One start time covers the peeks here and the updates below, so together they must stay
    // within a tenth of a second. A call that waited for an engine that is gone would exceed it.
    EXPECT_LT(seconds_since(t0), 0.1);
    // Updates and injects without a run do nothing and do not wait.
    run.worker().apply_store_in_db_flags("a", {"in_1"});
    run.worker().inject_to_link_target("a", "in_1", RuntimeValue::from_int(1), false);
    EXPECT_LT(seconds_since(t0), 0.1);
}
