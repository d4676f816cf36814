// One project run by the desktop host and by the player: after the same inject, the same log
// lines (text and category) and link values in the same order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/block_function_check.hpp"
#include "embedded_python_environment.hpp"
#include "free_port.hpp"
#include "io/player_debug_stream.hpp"
#include "player/codegen.hpp"
#include "runtime_worker_harness.hpp"

using namespace std::chrono_literals;
using orvs::Json;
using orvs::RuntimeValue;

namespace {

// What a run reports after the inject: ("log", text, category) or ("wire", link id, value).
using Report = std::tuple<std::string, std::string, std::string>;

// Builds the graph both runs share. No link feeds t's in_1, so its value comes only from the
// inject, and start reaches nothing but holder. An injected 21 then travels t to u to end, and
// from t also through f1, f2 and w into m.
Json parity_project() {
    // A repeating task that does nothing, started by start through link s-h, so holder has work
    // under way while the inject is handled.
    Json holder =
        logic_node("holder", {"in_1"}, {}, "async def idle():\n    pass\nawait repeat(0.5, idle)");
    // With 21 injected this logs "got 21" and sends [42, 'x'], a list of mixed types, so the
    // comparison also covers how a nested value is carried and printed.
    Json target = logic_node("t", {"in_1", "hold"}, {"out_1"},
                             "ctx.log('got %r' % (ctx.inputs['in_1'],))\n"
                             "ctx.outputs['out_1'] = [ctx.inputs['in_1'] * 2, 'x']");
    // Logs under the category 'status' instead of the default one, and sends bytes with a leading
    // NUL, here the NUL followed by [42, 'x'].
    Json sink = logic_node("u", {"in_1"}, {"out_1"},
                           "ctx.log('u got %r' % (ctx.inputs['in_1'],), 'status')\n"
                           "ctx.outputs['out_1'] = b'\\x00' + str(ctx.inputs['in_1']).encode()");
    Json end = logic_node("end", {"in_1"}, {"out_1"}, "pass");
    Json start =
        Json{{"id", "start"}, {"block_type", "init"}, {"title", "start"}, {"outputs", {"out_1"}}};
    // a fan-out whose branches meet at one input again, one of them waiting on the way
    Json length =
        logic_node("f1", {"in_1"}, {"out_1"}, "ctx.outputs['out_1'] = len(ctx.inputs['in_1'])");
    // For [42, 'x'] f1 sends 2 and this block sends 43, so each arrival at m can be told apart by
    // its value.
    Json first =
        logic_node("f2", {"in_1"}, {"out_1"}, "ctx.outputs['out_1'] = ctx.inputs['in_1'][0] + 1");
    Json late =
        logic_node("w", {"in_1"}, {"out_1"}, "await wait(0.05)\nctx.outputs['out_1'] = 'late'");
    Json meet = logic_node("m", {"in_1"}, {}, "ctx.log('m got %r' % (ctx.inputs['in_1'],))");
    // The link order t-f1, t-f2, t-w matters: the test at the end expects m to get 2 before 43.
    return project_of(
        {start, holder, target, sink, end, length, first, late, meet},
        {wire("s-h", "start", "out_1", "holder", "in_1"), wire("hold", "end", "out_1", "t", "hold"),
         wire("t-u", "t", "out_1", "u", "in_1"), wire("u-end", "u", "out_1", "end", "in_1"),
         wire("t-f1", "t", "out_1", "f1", "in_1"), wire("t-f2", "t", "out_1", "f2", "in_1"),
         wire("t-w", "t", "out_1", "w", "in_1"), wire("f1-m", "f1", "out_1", "m", "in_1"),
         wire("f2-m", "f2", "out_1", "m", "in_1"), wire("w-m", "w", "out_1", "m", "in_1")});
}

std::vector<Report> player_reports() {
    QTemporaryDir dir;
    const std::string script = dir.path().toStdString() + "/prog1.py";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before the player process starts.
    std::ofstream(script, std::ios::binary) << orvs::generate_device_deploy_script(
        orvs::Project::from_dict(parity_project()), orvs::EmptyModuleStore(),
        orvs::embedded_block_function_check());
    // The token a deployment puts beside the script.
    std::ofstream(dir.path().toStdString() + "/" + std::string(orvs::PLAYER_DEBUG_TOKEN_NAME))
        << "parity-token\n";
    const int port = orvs::testing_support::free_loopback_port();
    QProcess player;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVS_PLAYER_DEBUG_PORT", QString::number(port));
    // An inherited PYTHONPATH could let the script import modules from the caller's environment.
    env.remove("PYTHONPATH");
    player.setProcessEnvironment(env);
    player.setStandardErrorFile(QProcess::nullDevice());
    player.start(ORVS_PYTHON_EXECUTABLE, {QString::fromStdString(script)});
    std::string console;
    // Waits for the line that says the debug port is listening, in at most 200 rounds of 50 ms,
    // about 10 seconds. Output is accumulated because the line may arrive in pieces.
    for (int i = 0; i < 200 && console.find("ORVS TCP-debug: listen") == std::string::npos; ++i) {
        player.waitForReadyRead(50);
        console += player.readAllStandardOutput().toStdString();
    }

    // Guards reports, connected and injected, which the handlers share with this function while
    // the client runs on its own thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Report> reports;
    bool connected = false;
    bool injected = false;
    orvs::PlayerDebugHandlers handlers;
    // A pong in the plain log is taken as the sign that the connection works in both directions.
    handlers.log_plain = [&](const std::string& text) {
        if (text.find("pong") == std::string::npos) return;
        std::lock_guard lock(mutex);
        connected = true;
        changed.notify_all();
    };
    handlers.log_category = [&](const std::string& message, const std::string& category) {
        std::lock_guard lock(mutex);
        if (injected) reports.emplace_back("log", message, category);
        changed.notify_all();
    };
    handlers.link_wire_updated = [&](const std::string& link, const RuntimeValue& value) {
        std::lock_guard lock(mutex);
        if (injected) reports.emplace_back("wire", link, orvs::runtime_value_printed(value));
        changed.notify_all();
    };
    orvs::PlayerDebugStreamClient client(
        std::make_unique<orvs::TcpDebugByteStream>("127.0.0.1", port), "127.0.0.1", port,
        orvs::Language::RU, handlers, "parity-token");
    std::thread loop([&] { client.run(); });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return connected; });
        // the snapshot after the pong is not part of what the inject made
        changed.wait_for(lock, 300ms, [] { return false; });
        // Set under the lock and before the inject is sent, so that no report it causes is dropped
        // by the handlers.
        injected = true;
    }
    EXPECT_TRUE(client.send_inject_link("t", "in_1", RuntimeValue::from_int(21), false));
    {
        std::unique_lock lock(mutex);
        // The 'late' line marks the end of the run, since w waits 0.05 s before it sends to m.
        changed.wait_for(lock, 10s, [&] {
            return std::any_of(reports.begin(), reports.end(), [](const Report& report) {
                return std::get<1>(report) == "[m] m got 'late'";
            });
        });
        // The predicate is never true, so this is a full 300 ms wait with the mutex released;
        // extra reports after the last expected line still get recorded and would show up as a
        // difference.
        changed.wait_for(lock, 300ms, [] { return false; });
    }
    client.request_stop();
    // The handlers hold references to the locals above, so the thread must end before this
    // function returns; after the join, reports can be read without the lock.
    loop.join();
    player.kill();
    player.waitForFinished(5000);
    return reports;
}

std::vector<Report> desktop_reports() {
    WorkerRun run(parity_project());
    EXPECT_TRUE(run.wait_for_log("Узел выполнен: start", 20s)) << run.dump();
    std::this_thread::sleep_for(300ms);
    run.wait_until([](const orvs::RuntimeUiEvent&) { return false; }, 10ms);
    // Events from before the inject are skipped by index, which plays the part of the injected
    // flag in player_reports.
    const std::size_t before = run.events().size();
    run.worker().inject_to_link_target("t", "in_1", RuntimeValue::from_int(21), false);
    EXPECT_TRUE(run.wait_for_log("m got 'late'", 10s)) << run.dump();
    // Gives late events the same 300 ms as the player run gets, so both reports cover a like
    // stretch of time.
    run.wait_until([](const orvs::RuntimeUiEvent&) { return false; }, 300ms);
    std::vector<Report> reports;
    for (std::size_t i = before; i < run.events().size(); ++i) {
        const auto& e = run.events()[i];
        // Only log lines and link values are compared; other event kinds are passed over, and the
        // order between the two kinds is kept.
        if (e.kind() == orvs::RuntimeUiEventKind::LOG) {
            reports.emplace_back("log", e.args().at(0).as_string(), e.args().at(1).as_string());
        } else if (e.kind() == orvs::RuntimeUiEventKind::LINK_WIRE) {
            reports.emplace_back("wire", e.args().at(0).as_string(),
                                 orvs::runtime_value_printed(e.args().at(1)));
        }
    }
    return reports;
}

// One line per report in order, such as "wire | t-u | [42, 'x']", so a failed comparison shows
// readable text and a change of order counts as a difference.
std::string printed(const std::vector<Report>& reports) {
    std::string out;
    for (const auto& [kind, a, b] : reports) out += kind + " | " + a + " | " + b + "\n";
    return out;
}

}  // namespace

TEST(PlayerParity, TheSameInjectGivesTheSameLinesAndValues) {
    const std::vector<Report> desktop = desktop_reports();
    const std::vector<Report> player = player_reports();
    // Two empty reports would also be equal, which is why the checks below look for definite lines
    // in the desktop run.
    EXPECT_EQ(printed(player), printed(desktop));
    // and what the inject made is there: the block's lines and both link values
    EXPECT_NE(printed(desktop).find("log | [t] got 21 | block_code\n"), std::string::npos);
    EXPECT_NE(printed(desktop).find("wire | t-u | [42, 'x']\n"), std::string::npos);
    EXPECT_NE(printed(desktop).find("log | [u] u got [42, 'x'] | status\n"), std::string::npos);
    // The value contains single quotes, so its Python form is put in double quotes, with the NUL
    // byte written as \x00.
    EXPECT_NE(printed(desktop).find("wire | u-end | b\"\\x00[42, 'x']\"\n"), std::string::npos);
    // the branches of the fan-out meet in the order they were sent, the one that waited last
    const std::string trace = printed(desktop);
    // Positions in the printed text stand for order in time, as reports are appended when they
    // arrive.
    EXPECT_LT(trace.find("log | [m] m got 2 |"), trace.find("log | [m] m got 43 |"));
    EXPECT_LT(trace.find("log | [m] m got 43 |"), trace.find("log | [m] m got 'late' |"));
}
