// Local runs in engine processes: block code that resists Stop, crashes or floods the log, a
// process that sends nonsense, and a Python that is missing or too old.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/diagnostics.hpp"
#include "core/engine_process.hpp"
#include "diagnostics_lines.hpp"
#include "embedded_python_environment.hpp"
#include "free_port.hpp"
#include "runtime_worker_harness.hpp"

using namespace std::chrono_literals;
using K = orvs::RuntimeUiEventKind;
using orvs::RuntimeValue;
using Clock = std::chrono::steady_clock;
using orvs::testing_support::diagnostics_lines_since;

namespace {

// Uses the steady clock, so a change of the wall clock during a run can't stretch or shrink the
// measured time.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool is_end(const orvs::RuntimeUiEvent& e) { return WorkerRun::is_terminal(e.kind()); }

// The id is captured by value because callers pass a string literal, and the temporary string made
// from it is gone before the predicate is first called. The kind is tested before args() is read,
// so events of other kinds may have no arguments at all.
auto started(const std::string& node_id) {
    return [node_id](const orvs::RuntimeUiEvent& e) {
        return e.kind() == K::NODE_STARTED && e.args().at(0).as_string() == node_id;
    };
}

// rfind with start position 0 can match only at the very beginning, which makes it a prefix test.
// The category is ignored, so callers that care who wrote a line have to check it themselves.
bool has_log_starting(const WorkerRun& run, const std::string& prefix) {
    for (const auto& [message, category] : run.logs()) {
        if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Threads, open descriptors and resident memory of this process.
struct ProcessUse {
    long threads = 0;
    long descriptors = 0;
    long rss_kib = 0;
};

// Takes one snapshot from /proc, so it works on Linux only and counts this test process, not the
// engine processes. Callers compare two snapshots; a single number means little.
ProcessUse process_use() {
    ProcessUse use;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++use.threads;
    }
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        // The iterator's own open directory is in this count too. It is there in every snapshot,
        // so it cancels out when two are compared.
        ++use.descriptors;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // For a line such as "VmRSS:    5120 kB", substr(6) leaves "    5120 kB"; stol skips the
        // blanks and stops at the unit, giving 5120. Without such a line the field stays 0.
        if (line.rfind("VmRSS:", 0) == 0) use.rss_kib = std::stol(line.substr(6));
    }
    return use;
}

// One piece of block code with the way its run has to end. The name doubles as the node id, so a
// logged line to wait for starts with the name in square brackets.
struct StopCase {
    const char* name;
    std::string code;
    bool needs_stop;  // it runs until stopped
    // How many steps of the stop beyond the engine's own it takes (forced, SIGTERM, SIGKILL),
    // at least and at most (a forced stop that lands between two awaits may end it early).
    int least_steps;
    int most_steps;
    K end;                // the one terminal event
    std::string message;  // start of the ERROR text, or of a line logged before the Stop
};

// In order of escalation: run_stop_case uses the step number as the index, and least_steps and
// most_steps count from the front. Messages are compared as a whole, so a changed wording in the
// engine has to be repeated here.
const char* const STOP_STEP_LINES[] = {
    "Stop: block code did not stop within 0.5 s; interrupting it.",
    "Stop: the engine process did not end within 2 s; sending SIGTERM.",
    "Stop: the engine process did not end within 3 s; sending SIGKILL.",
};

const std::vector<StopCase>& stop_cases() {
    // Catching BaseException also swallows what the forced stop raises, so this loop gets as far
    // as SIGTERM. The case that catches only Exception is expected to end one step earlier.
    const std::string swallowing_all =
        "while True:\n    try:\n        time.sleep(1)\n    except BaseException:\n        pass";
    // Static because the test keeps pointers to the elements across threads. The first entry is
    // run alone as the baseline, so it should stay an ordinary case. The patched and fresh cases
    // belong together: the first leaves a mark in builtins, and the second would log True if a
    // process that ran the first were used again.
    static const std::vector<StopCase> cases{
        {"busy loop", "while True:\n    pass", true, 1, 1, K::STOPPED, ""},
        {"busy loop swallowing errors",
         "while True:\n    try:\n        x = 1\n    except Exception:\n        pass", true, 1, 1,
         K::STOPPED, ""},
        {"blocking sleep", "time.sleep(30)", true, 1, 1, K::STOPPED, ""},
        {"task swallowing cancellation",
         "async def stubborn():\n    while True:\n        try:\n            await "
         "asyncio.sleep(.2)\n        except:\n            pass\n        ctx.log('still here')\n"
         "asyncio.ensure_future(stubborn())\n"
         "while True:\n    try:\n        await asyncio.sleep(.2)\n    except:\n        pass\n"
         "    ctx.log('still here')",
         true, 1, 2, K::STOPPED, ""},
        {"exit of the process", "import os\nos._exit(3)", false, 0, 0, K::ERROR,
         "The engine process exited with code 3."},
        {"crash in C", "import ctypes\nctypes.string_at(0)", false, 0, 0, K::ERROR,
         "The engine process was ended by signal 11 (SIGSEGV)."},
        {"patched engine module",
         "import builtins, orvs_app.core.runtime as engine\n"
         "builtins.orvs_leftover = 1\nengine.log_text = lambda *args, **values: 'patched'\n"
         "await wait(30)",
         true, 0, 0, K::STOPPED, ""},
        {"fresh after the patch",
         "import builtins\nctx.log('leftover %s' % hasattr(builtins, 'orvs_leftover'))\n"
         "await wait(30)",
         true, 0, 0, K::STOPPED, "[fresh after the patch] leftover False"},
        // Code that outlasts the forced stop, then SIGTERM as well.
        {"swallowing the forced stop", swallowing_all, true, 2, 2, K::STOPPED, ""},
        {"ignoring SIGTERM",
         "import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n" + swallowing_all, true, 3,
         3, K::STOPPED, ""},
    };
    return cases;
}

// One case through the worker: its terminal event, and the time from Stop (or from the start
// when it ends by itself) to that event.
void run_stop_case(const StopCase& c) {
    SCOPED_TRACE(c.name);
    WorkerRun run(project_of({logic_node(c.name, {}, {}, c.code)}), false, orvs::Language::EN);
    // Code that ends the process at once may take its own start mark down with it.
    if (c.end != K::ERROR) ASSERT_TRUE(run.wait_until(started(c.name), 20s)) << run.dump();
    // For an ERROR case the message is the text of the terminal event and is checked at the end.
    // For the others it is a log line that must arrive before the Stop is sent.
    if (c.end != K::ERROR && !c.message.empty()) {
        ASSERT_TRUE(run.wait_for_log(c.message, 10s)) << run.dump();
    }
    auto t0 = Clock::now();
    if (c.needs_stop) {
        // The start mark only says that the node began. The pause gives its code time to get into
        // its loop or, in the SIGTERM case, to install the handler that the case depends on.
        std::this_thread::sleep_for(100ms);
        // Taken again after the pause so that the 100 ms don't count towards the time the stop
        // took.
        t0 = Clock::now();
        run.worker().request_stop();
    }
    ASSERT_TRUE(run.wait_until(is_end, 10s)) << run.dump();
    const double elapsed = seconds_since(t0);
    // The terminal event alone is not enough: the checks below look at the last event and the
    // total count, so they need the complete list.
    ASSERT_TRUE(run.wait_for_end(5s));
    SCOPED_TRACE(run.dump());
    // A stop ends the process by SIGKILL 3 s after the request at the latest; the margin is the
    // scheduler's. Code that ends its process by itself is bounded by the wait above.
    if (c.needs_stop) EXPECT_LT(elapsed, 6.0);
    // Exactly one terminal event of any kind; together with the next check it must also be the
    // last event, so nothing may follow it.
    EXPECT_EQ(run.count(K::FINISHED) + run.count(K::STOPPED) + run.count(K::ERROR), 1);
    EXPECT_EQ(run.kinds().back(), c.end);
    // With least 1 and most 2, the interrupt line must appear once, the SIGTERM line may appear
    // once or not at all, and the SIGKILL line must be absent. With 0 and 0, none of the three may
    // appear.
    for (int step = 0; step < 3; ++step) {
        int lines = 0;
        for (const auto& [message, category] : run.logs()) {
            // Only the "system" category counts, so the same text logged by block code would not
            // pass for a step.
            lines += message == STOP_STEP_LINES[step] && category == "system";
        }
        if (step < c.least_steps) {
            EXPECT_EQ(lines, 1) << STOP_STEP_LINES[step];
        } else {
            EXPECT_LE(lines, step < c.most_steps ? 1 : 0) << STOP_STEP_LINES[step];
        }
    }
    if (c.end == K::ERROR) {
        EXPECT_EQ(run.events().back().args().at(0).as_string().rfind(c.message, 0), 0u);
    }
}

}  // namespace

TEST(EngineProcess, BlockCodeThatResistsStopCrashesOrExitsEndsOnceAndLeavesNothingBehind) {
    const auto& cases = stop_cases();
    // The baseline is measured after one full run, so that costs paid once, and the process
    // started ahead for the next run, are already in it. Measured before any run, they would look
    // like a leak.
    run_stop_case(cases[0]);
    // Each run's end starts the process of the next one; it is settled well within this.
    std::this_thread::sleep_for(300ms);
    const ProcessUse first = process_use();
    // 50 runs in all, three at a time: the case that lasts to SIGKILL once, the others in turn.
    constexpr std::size_t RUNS = 50;
    std::vector<const StopCase*> order;
    for (const auto& c : cases) {
        // Selects the single case that needs all three steps. It goes first in the list, so the
        // slowest run starts early and overlaps with the others.
        if (c.least_steps == 3) order.push_back(&c);
    }
    // Starts at 1 because case 0 has just run. That run is the "+ 1" in the condition: the list
    // grows to 49 entries, which makes 50 runs. With ten cases, every i that ends in 9 hits the
    // SIGKILL case and is skipped.
    for (std::size_t i = 1; order.size() + 1 < RUNS; ++i) {
        if (cases[i % cases.size()].least_steps < 3) order.push_back(&cases[i % cases.size()]);
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 3; ++lane) {
        lanes.emplace_back([&] {
            // Each next++ hands out an index once, so no two lanes take the same entry, and a lane
            // that gets a short case moves straight on. The counter ends a little above the size,
            // which does no harm because every lane tests its index first.
            for (std::size_t i = next++; i < order.size(); i = next++) run_stop_case(*order[i]);
        });
    }
    // The lanes use order and next by reference, so they must be joined before those go out of
    // scope. Joining also takes the lanes' own threads out of the second snapshot.
    for (auto& lane : lanes) lane.join();
    std::this_thread::sleep_for(300ms);
    const ProcessUse last = process_use();
    EXPECT_LE(last.threads, first.threads);
    EXPECT_LE(last.descriptors, first.descriptors);
    // The limit is 8 MiB over the 49 later runs together, so growth of about 170 KiB per run would
    // already reach it.
    EXPECT_LT(last.rss_kib - first.rss_kib, 8 * 1024) << "KiB more than after the first run";
}

TEST(EngineProcess, KeyboardInterruptFailsOnlyItsChainAndPrintsGoToTheDiagnosticsLog) {
    orvs::write_diagnostics_line(orvs::DiagnosticsLevel::Info, "engine process test");
    // A line is written first because file_size throws when the file doesn't exist. What lies
    // beyond this offset was added by the run below, so records of earlier tests can't satisfy the
    // checks.
    const auto offset = std::filesystem::file_size(orvs::log_file_path());
    WorkerRun run(project_of({logic_node("interrupted", {}, {},
                                         "print('printed by block code')\nraise KeyboardInterrupt"),
                              logic_node("ticker", {}, {},
                                         "for i in range(10):\n    await asyncio.sleep(0.01)\n"
                                         "    ctx.log('tick %d' % i)")}),
                  false, orvs::Language::EN);
    ASSERT_TRUE(run.wait_for_end(20s));
    SCOPED_TRACE(run.dump());
    // One chain fails, yet the run counts as finished: the other chain logs all ten ticks, 0 to 9,
    // and the failure shows up only as a log line.
    EXPECT_EQ(run.kinds().back(), K::FINISHED);
    int ticks = 0;
    for (const auto& [message, category] : run.logs())
        ticks += message.rfind("[ticker] tick", 0) == 0;
    EXPECT_EQ(ticks, 10);
    EXPECT_TRUE(has_log_starting(
        run, "Background chain for block «interrupted»: RuntimeError('KeyboardInterrupt()')"));
    std::ifstream log(orvs::log_file_path(), std::ios::binary);
    log.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::string> printed;
    for (std::string line; std::getline(log, line);) {
        // Two lines are collected: the engine's own start line, which names two entry nodes, and
        // the text printed by block code. The size check below therefore fails if either is
        // missing or written twice.
        if (line.find("printed by block code") != std::string::npos ||
            line.find("[ORVS-runtime] Старт: 2 входных узлов") != std::string::npos) {
            // Cuts off what stands before the level, so the comparison doesn't depend on the time.
            // If " [" is missing, npos + 1 wraps to 0 and the whole line is kept.
            printed.push_back(line.substr(line.find(" [") + 1));
        }
    }
    EXPECT_EQ(printed.size(), 2u);
    // Being last also shows that the print came after the start line in the file.
    EXPECT_EQ(printed.back(), "[INFO] printed by block code");
}

TEST(EngineProcess, AFloodOfLinesStaysBoundedAndStopStillEndsItAtOnce) {
    WorkerRun run(project_of({logic_node("flood", {}, {},
                                         "i = 0\nwhile True:\n    ctx.log('flood %d' % i)\n"
                                         "    i += 1")}),
                  false, orvs::Language::EN);
    ASSERT_TRUE(run.wait_until(started("flood"), 20s));
    // Measured once the flood has begun, so the growth checked at the end leaves out what starting
    // the run costs.
    const long rss_before = process_use().rss_kib;
    long rss_peak = rss_before;
    std::size_t lines = 0;
    std::size_t dropped_lines = 0;
    // Drained as the window drains: at most 500 events every 20 ms, for 10 s.
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        for (const auto& e : run.take_events(orvs::RUNTIME_UI_DRAIN_LIMIT)) {
            if (e.kind() != K::LOG) continue;
            const std::string& message = e.args().at(0).as_string();
            lines += message.rfind("[flood] flood ", 0) == 0;
            dropped_lines += message.find("log line(s) dropped") != std::string::npos;
        }
        std::this_thread::sleep_for(20ms);
        // Sampled after each drain, because memory that grew and was freed again would not show in
        // a single reading at the end.
        rss_peak = std::max(rss_peak, process_use().rss_kib);
    }
    const auto t0 = Clock::now();
    run.worker().request_stop();
    ASSERT_TRUE(run.wait_until(is_end, 5s));
    const double stop_seconds = seconds_since(t0);
    ASSERT_TRUE(run.wait_for_end(5s));
    EXPECT_EQ(run.kinds().back(), K::STOPPED);
    // The loop never awaits, so it takes the interrupt that comes after 0.5 s. One second leaves
    // room for that step but not for SIGTERM at 2 s.
    EXPECT_LT(stop_seconds, 1.0);
    // Draining 500 events every 20 ms allows at most 250000 in 10 s, so this asks for a fifth of
    // it. It guards against a bound on memory that is kept by hardly passing any lines on.
    EXPECT_GT(lines, 50000u);
    EXPECT_GE(dropped_lines, 1u);
    // The limit is 50 MiB for this process, which holds the queue; the engine process is not
    // measured.
    EXPECT_LT(rss_peak - rss_before, 50 * 1024) << "KiB grown while flooded";
}

TEST(EngineProcess, NonsenseFromTheProcessIsOneLineEachAndTheRunGoesOnOrEnds) {
    struct Case {
        const char* name;
        std::string code;
        K end;
        std::string line;
    };
    // The cases write raw bytes to the descriptors the engine itself uses. The pause lets the
    // messages from the start of the run go out first, so that the bytes don't land among them.
    const std::string quiet = "import os\nawait asyncio.sleep(0.2)\n";
    // Messages end with a newline, and two cases rely on it. The 1 GiB frame is 1024 chunks of 1
    // MiB with a newline only at the end; it passes the limit of 67108864 bytes (64 MiB) early,
    // and the rest has to be skipped up to that newline. The frame cut in half never gets a
    // newline before the process exits.
    const std::vector<Case> cases{
        {"garbage", quiet + "os.write(4, b'garbage \\xff\\n')\nctx.log('after')", K::FINISHED,
         "The engine process sent an unreadable message: garbage \\xff"},
        {"unknown kind", quiet + "os.write(4, b'[[\"bogus\", 1], 7]\\n')\nctx.log('after')",
         K::FINISHED, "The engine process sent an event of an unknown kind: bogus"},
        {"unasked answer", quiet + "os.write(3, b'[999999, 1]\\n')\nctx.log('after')", K::FINISHED,
         "The engine process answered a request that was never made: 999999"},
        {"frame of 1 GiB",
         quiet + "chunk = b'x' * (1 << 20)\nfor _ in range(1024):\n    os.write(4, chunk)\n"
                 "os.write(4, b'\\n')\nctx.log('after')",
         K::FINISHED, "The engine process sent a message over 67108864 bytes; it was skipped."},
        {"frame cut in half", quiet + "os.write(4, b'[[\"log\", \"half')\nos._exit(0)", K::ERROR,
         "The engine process ended in the middle of a message."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        WorkerRun run(project_of({logic_node(c.name, {}, {}, c.code)}), false, orvs::Language::EN);
        ASSERT_TRUE(run.wait_for_end(30s));
        SCOPED_TRACE(run.dump());
        // Tighter than the wait above, so a run that ends but takes more than 20 s fails here with
        // its dump instead of as a plain timeout.
        EXPECT_LT(seconds_since(t0), 20.0);
        EXPECT_EQ(run.kinds().back(), c.end);
        EXPECT_EQ(run.count(K::FINISHED) + run.count(K::STOPPED) + run.count(K::ERROR), 1);
        int faults = 0;
        for (const auto& [message, category] : run.logs()) {
            faults += message.rfind(c.line, 0) == 0 && category == "system";
        }
        EXPECT_EQ(faults, 1);
        if (c.end == K::FINISHED) {
            // The line logged after the nonsense must still arrive, which shows that reading picks
            // up again at the next message.
            EXPECT_TRUE(has_log_starting(run, std::string("[") + c.name + "] after"));
        } else {
            // Exit code 0 is still an error here, because the process went away before the run had
            // ended. The cut message is reported separately, as the log line counted above.
            EXPECT_EQ(run.events().back().args().at(0).as_string(),
                      "The engine process exited with code 0.");
        }
    }
}

// The forked process keeps the event socket open; the run ends with the process it started,
// not with what that process forked.
TEST(EngineProcess, AnEndedProcessEndsTheRunWhileAProcessItForkedStillHoldsItsSockets) {
    WorkerRun run(project_of({logic_node("forks", {}, {},
                                         "import os\nif os.fork() == 0:\n    time.sleep(60)\n"
                                         "    os._exit(0)\nos._exit(5)")}),
                  false, orvs::Language::EN);
    // The forked child sleeps for 60 s and inherits the sockets. A run that waited for them to
    // close would outlast these 30 s and fail.
    ASSERT_TRUE(run.wait_for_end(30s));
    EXPECT_EQ(run.kinds().back(), K::ERROR);
    EXPECT_EQ(run.events().back().args().at(0).as_string(),
              "The engine process exited with code 5.");
}

TEST(EngineProcess, APythonThatIsMissingOrTooOldRefusesTheRun) {
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's script.
    const auto old_python =
        std::filesystem::temp_directory_path() / ("orvs_old_python_" + std::to_string(::getpid()));
    // No Python is involved: the script writes a greeting with version 3.7.3 to descriptor 4, and
    // that is where the refused version comes from. The unnamed stream closes at the end of the
    // statement, which matters because Linux won't execute a file that is still open for writing.
    std::ofstream(old_python) << "#!/bin/sh\nprintf '[[\"hello\",\"3.7.3\"]]\\n' >&4\n";
    ::chmod(old_python.c_str(), 0700);
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {"/nonexistent/python3", "Python 3 for the engine was not found: /nonexistent/python3"},
        {old_python,
         "The engine needs Python 3.9 or newer; " + old_python.string() + " is Python 3.7.3."},
    };
    for (const auto& [python, message] : cases) {
        // Has to be set before the WorkerRun is made, since that is what starts the run.
        orvs::set_engine_python_executable(python);
        WorkerRun run(project_of({logic_node("a", {}, {}, "ctx.log('ran')")}), false,
                      orvs::Language::EN);
        ASSERT_TRUE(run.wait_for_end(10s)) << python;
        EXPECT_EQ(run.kinds().back(), K::ERROR) << run.dump();
        EXPECT_EQ(run.count(K::ERROR), 1);
        EXPECT_EQ(run.count(K::FINISHED) + run.count(K::STOPPED), 0);
        EXPECT_EQ(run.events().back().args().at(0).as_string(), message);
    }
    // The setting outlasts a single run, so it is cleared before later tests in this process start
    // theirs.
    orvs::set_engine_python_executable({});
    std::filesystem::remove(old_python);
}

TEST(EngineProcess, ARunThatFailsBeforeItsEndEndsWithOneError) {
    // A state file path that is no UTF-8 text cannot be written into the start request.
    auto queue = std::make_shared<orvs::RuntimeUiQueue>();
    // Built directly instead of through WorkerRun, because the test needs its own state file path.
    // The byte 0xFF never occurs in valid UTF-8, so the path can't be turned into text.
    orvs::RuntimeWorker worker(
        orvs::Project::from_dict(project_of({logic_node("a", {}, {}, "ctx.log('ran')")})),
        {.test_mode = true,
         .state_db_path = std::string("/tmp/orvs_\xff_runtime_db.json"),
         .language = orvs::Language::EN,
         .ui_queue = queue});
    worker.run();  // on this thread, as the worker's thread runs the slot
    int ends = 0;
    // run() has returned by now, so nothing is added while the queue is drained and a second
    // terminal event would be counted.
    for (const auto& e : orvs::drain_runtime_ui_queue(*queue)) {
        if (!WorkerRun::is_terminal(e.kind())) continue;
        ++ends;
        EXPECT_EQ(e.kind(), K::ERROR);
        EXPECT_NE(e.args().at(0).as_string().find("UTF-8"), std::string::npos)
            << e.args().at(0).as_string();
    }
    EXPECT_EQ(ends, 1);
}

// Each value as block code makes it: how a link shows it in the window and in peeks, and the
// line its receiver logs (the value as Python sees it after the link).
TEST(EngineProcess, ValuesReachTheWindowInTheirOwnKindAndTheNextBlockUnchanged) {
    using V = RuntimeValue;
    // The value is a Python expression pasted into the sending block, and the logged text is the
    // type name followed by the repr that the receiving block prints.
    struct Case {
        std::string value;
        V shown;
        std::string logged;
    };
    // Some entries mark a border. -(2 ** 63) is the smallest 64-bit integer and is still shown as
    // an int, while 2 ** 70 doesn't fit and is shown as its digits. A bytearray and a memoryview
    // are both shown as bytes, yet the receiver gets the original type. The first entry passes its
    // length because a C string would end at the zero byte.
    const std::vector<Case> cases{
        {"b'\\x00\\xff'", V::bytes(std::string("\x00\xff", 2)), "bytes b'\\x00\\xff'"},
        {"bytearray(b'ab')", V::bytes("ab"), "bytearray bytearray(b'ab')"},
        {"memoryview(b'mv')", V::bytes("mv"), "tuple ('memoryview', b'mv')"},
        {"2 ** 70", V::other("1180591620717411303424"), "int 1180591620717411303424"},
        {"-(2 ** 63)", V::from_int(std::numeric_limits<std::int64_t>::min()),
         "int -9223372036854775808"},
        {"float('inf')", V::from_float(std::numeric_limits<double>::infinity()), "float inf"},
        {"1.5", V::from_float(1.5), "float 1.5"},
        {"True", V::from_bool(true), "bool True"},
        {"'текст'", V::text("текст"), "str 'текст'"},
        // a lone surrogate cannot be UTF-8: the window shows the escape Python prints for it
        {"'a\\udc80b'", V::text("a\\udc80b"), "str 'a\\udc80b'"},
        {"[1, 'a', None]", V::other("[1, 'a', None]"), "list [1, 'a', None]"},
        {"{'k': (1, 2.0)}", V::other("{'k': (1, 2.0)}"), "dict {'k': (1, 2.0)}"},
        {"0", V::from_int(0), "int 0"},
        {"''", V::text(""), "str ''"},
    };
    std::vector<orvs::Json> nodes;
    std::vector<orvs::Json> links;
    // Each case gets a sender, a receiver and a link with the same number. Case 7, True, goes from
    // v7 over l7 to s7, which logs "[s7] bool True".
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "v" + std::to_string(i);
        nodes.push_back(logic_node(id, {}, {"out_1"}, "ctx.outputs['out_1'] = " + cases[i].value));
        // The receiver turns a memoryview into a tuple before logging it, because the repr of a
        // memoryview shows an address and not the content.
        nodes.push_back(
            logic_node("s" + std::to_string(i), {"in_1"}, {},
                       "v = ctx.inputs['in_1']\n"
                       "if isinstance(v, memoryview):\n    v = ('memoryview', bytes(v))\n"
                       "ctx.log('%s %r' % (type(v).__name__, v))"));
        links.push_back(
            wire("l" + std::to_string(i), id, "out_1", "s" + std::to_string(i), "in_1"));
    }
    WorkerRun run(project_of(nodes, links), true, orvs::Language::EN);
    // Waits for the keepalive, not for a terminal event: the peeks below ask the worker before any
    // Stop has been requested.
    ASSERT_TRUE(run.wait_until([](const auto& e) { return e.kind() == K::DEBUG_KEEPALIVE; }, 20s));
    SCOPED_TRACE(run.dump());
    std::map<std::string, std::vector<RuntimeValue>> carried;
    for (const auto& e : run.events()) {
        if (e.kind() == K::LINK_WIRE) carried[e.args()[0].as_string()].push_back(e.args()[1]);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.value);
        const std::string link = "l" + std::to_string(i);
        // Comparing whole lists also checks that the link carried its value exactly once. For a
        // link without events, operator[] adds an empty list, so the check fails instead of
        // throwing.
        EXPECT_EQ(carried[link], std::vector<RuntimeValue>{c.shown});
        EXPECT_EQ(run.worker().peek_link_wire_value(link), c.shown);
        EXPECT_EQ(run.worker().peek_output_port("v" + std::to_string(i), "out_1"), c.shown);
        EXPECT_EQ(run.worker().peek_link_wire_history(link), std::vector<RuntimeValue>{c.shown});
        EXPECT_TRUE(has_log_starting(run, "[s" + std::to_string(i) + "] " + c.logged));
    }
    // NaN is not equal to itself: its own check
    WorkerRun nan(project_of({logic_node("n", {}, {"out_1"}, "ctx.outputs['out_1'] = float('nan')"),
                              logic_node("t", {"in_1"}, {}, "pass")},
                             {wire("l", "n", "out_1", "t", "in_1")}),
                  true, orvs::Language::EN);
    // A successful wait means at least one LINK_WIRE event is there, so the loop below can't pass
    // without checking anything.
    ASSERT_TRUE(nan.wait_until([](const auto& e) { return e.kind() == K::LINK_WIRE; }, 20s));
    for (const auto& e : nan.events()) {
        if (e.kind() == K::LINK_WIRE) EXPECT_TRUE(std::isnan(e.args()[1].as_float()));
    }
}

namespace {

// Whether the process is gone: ended, or only a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat entry means that the process has ended and has already been reaped.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or ")", so the last one
    // is searched. In "1234 (python3) Z 1" it is at index 13, and the state letter is two further
    // on, at 15.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

TEST(EngineProcess, AProcessBlockCodeForkedEndsWithTheRunAndFreesItsPortForTheNext) {
    const int port = orvs::testing_support::free_loopback_port();
    // The fork inherits the listening socket and the parent then closes its own copy, so from
    // there on only the child holds the port. The child loops forever and ends only if something
    // ends it.
    const std::string code =
        "import os, socket\n"
        "s = socket.socket()\n"
        "s.bind(('127.0.0.1', " +
        std::to_string(port) +
        "))\n"
        "s.listen()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    while True:\n"
        "        time.sleep(1)\n"
        "s.close()\n"
        "ctx.log('forked %d' % pid)\n"
        "await wait(30)";
    pid_t child = -1;
    // The second round is the real test of the port: if the first child were still listening, bind
    // would raise and the "forked" line would never be logged.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        WorkerRun run(project_of({logic_node("server", {}, {}, code)}), false, orvs::Language::EN);
        // the second run binds the port the first one's fork listened on
        ASSERT_TRUE(run.wait_for_log("[server] forked ", 20s)) << run.dump();
        for (const auto& [message, category] : run.logs()) {
            // "[server] forked " is 16 characters long, so the process id starts at index 16.
            if (message.rfind("[server] forked ", 0) == 0) child = std::stoi(message.substr(16));
        }
        ASSERT_GT(child, 0);
        // The child must be alive before the Stop; otherwise the check after the run would also
        // pass for a child that had died by itself.
        EXPECT_FALSE(process_gone(child));
        run.worker().request_stop();
        ASSERT_TRUE(run.wait_for_end(10s)) << run.dump();
        EXPECT_EQ(run.kinds().back(), K::STOPPED) << run.dump();
        // Checked without any grace period: the child has to be gone by the time the run reports
        // its end. A zombie counts as gone, since it holds no sockets any more.
        EXPECT_TRUE(process_gone(child));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binds from the test process without SO_REUSEADDR, so it fails if the second round's child
    // still holds the port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(EngineProcess, TheConnectionLayersRecordsReachTheDiagnosticsLogAtTheirLevels) {
    orvs::write_diagnostics_line(orvs::DiagnosticsLevel::Info, "connection records test");
    const auto offset = std::filesystem::file_size(orvs::log_file_path());
    // Nothing listens on this port, so the client's connects are refused and it keeps producing
    // records.
    const int refusing = orvs::testing_support::free_loopback_port();
    const orvs::Json client{
        {"id", "c"},
        {"block_type", "connection"},
        {"title", "Client"},
        {"inputs", {"tx", "connect"}},
        {"outputs", {"rx", "status"}},
        {"params",
         {{"connection_type", "tcp"}, {"port", std::to_string(refusing)}, {"interval", "0.2"}}}};
    orvs::Json server = client;
    server["id"] = "s";
    server["title"] = "Server";
    // Replaces the whole params object copied from the client, so none of the client's settings,
    // such as its interval, reach the server.
    server["params"] = {{"connection_type", "tcp_server"},
                        {"address", "127.0.0.1"},
                        {"port", std::to_string(orvs::testing_support::free_loopback_port())}};
    WorkerRun run(project_of({client, server}), false, orvs::Language::EN);
    ASSERT_TRUE(run.wait_until(started("s"), 20s)) << run.dump();
    std::this_thread::sleep_for(1s);  // a few refused connects
    run.worker().request_stop();
    ASSERT_TRUE(run.wait_for_end(10s)) << run.dump();
    // The port is part of the expected text, so only this client's attempts can match.
    const std::string connecting =
        "[DEBUG] orvs.net: TCP: подключение к 127.0.0.1:" + std::to_string(refusing);
    bool debug = false;
    bool info = false;
    // Each flag stays set once its line is found, so the order of the two records doesn't matter.
    for (const std::string& line : diagnostics_lines_since(offset)) {
        debug = debug || line.find(connecting) != std::string::npos;
        info = info || line.find("[INFO] orvs.net: TCPServer") != std::string::npos;
    }
    EXPECT_TRUE(debug);
    EXPECT_TRUE(info);
}

TEST(EngineProcess, FifteenSecondsOfPrintsKeepTheDiagnosticsLogsEarlierRecords) {
    orvs::write_diagnostics_line(orvs::DiagnosticsLevel::Info, "printing test");
    const std::filesystem::path log = orvs::log_file_path();
    const auto offset = std::filesystem::file_size(log);
    std::ifstream head(log);
    std::string first;
    // Keeps the first line of the log as a mark: a rotated file would begin with another one.
    std::getline(head, first);
    WorkerRun run(project_of({logic_node("printer", {}, {},
                                         "while True:\n    print('x' * 200)\n"
                                         "    await asyncio.sleep(0)")}),
                  false, orvs::Language::EN);
    ASSERT_TRUE(run.wait_until(started("printer"), 20s));
    std::this_thread::sleep_for(15s);
    run.worker().request_stop();
    ASSERT_TRUE(run.wait_for_end(10s)) << run.dump();
    // the file was not rotated: it still begins with the banner it began with
    std::ifstream again(log);
    std::string still;
    std::getline(again, still);
    EXPECT_EQ(still, first);
    // The limit is 1 MiB. Each print is 201 bytes with its newline, so about 5200 of them written
    // in full would pass it. If the file had become shorter than the offset, the unsigned
    // difference would wrap to a huge number and fail as well.
    EXPECT_LT(std::filesystem::file_size(log) - offset, 1u << 20);
    bool counted = false;
    for (const std::string& line : diagnostics_lines_since(offset)) {
        counted = counted || line.find("engine output: ") != std::string::npos;
    }
    EXPECT_TRUE(counted);
}
