/*
 * Checks how values and events pass from the engine process to the interface, and how injected
 * values go back. An embedded Python interpreter plays the engine side: its own encoder and
 * decoder run against the C++ ones, so a change to the wire form on one side fails here. Other
 * tests take the C++ stages one at a time: lines are cut out of chunks, batches are split into
 * events, a gate thins a flood, and a queue is drained in limited portions. Code that touches
 * Python objects must hold the GIL, which some helpers leave to their caller.
 */
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/runtime_event_gate.hpp"
#include "core/runtime_events.hpp"
#include "core/runtime_wire.hpp"
#include "diagnostics_lines.hpp"
#include "embedded_python_environment.hpp"

namespace pyb = pybind11;
using orvs::RuntimeUiEvent;
using orvs::RuntimeUiEventKind;
using orvs::RuntimeValue;
using orvs::testing_support::diagnostics_lines_since;

namespace {

// A Python value as the engine process sends it and the desktop reads it back.
RuntimeValue from_engine(const pyb::object& value) {
    // The caller must hold the GIL. The value goes through real JSON text, not through a Python
    // object handed across, so quoting and escapes are tested as well.
    const pyb::module_ child = pyb::module_::import("orvs_app.core.runtime_child");
    const auto line =
        child.attr("encode_line")(child.attr("wire_value")(value)).cast<std::string>();
    return orvs::runtime_value_from_wire(nlohmann::json::parse(line));
}

// A value the desktop sends (an inject) as the engine process reads it.
pyb::object to_engine(const RuntimeValue& value) {
    // The reverse trip: C++ dumps JSON text, Python's json parses it, and the engine's reader
    // builds the object. The caller must hold the GIL here and for as long as it uses the returned
    // object.
    return pyb::module_::import("orvs_app.core.runtime_child")
        .attr("value_from_wire")(
            pyb::module_::import("json").attr("loads")(orvs::runtime_value_to_wire(value).dump()));
}

RuntimeValue eval_python(const std::string& expression) {
    // Declared first so that it is destroyed last: the temporary object from eval must drop its
    // reference while the GIL is still held.
    pyb::gil_scoped_acquire gil;
    return from_engine(pyb::eval(expression));
}

RuntimeUiEvent numbered(int n) {
    // The number travels as text in the first argument, so a test can check order by comparing it
    // with its own running counter.
    return RuntimeUiEvent(RuntimeUiEventKind::NODE_STARTED,
                          {RuntimeValue::text(std::to_string(n))});
}

}  // namespace

TEST(RuntimeUiQueue, DrainTakesAtMostTheLimitOldestFirst) {
    orvs::RuntimeUiQueue queue;
    // 1200 is more than two default portions of 500, so the drains below must give 500, 500, 200
    // and then an empty result.
    for (int i = 0; i < 1200; ++i) queue.put(numbered(i));
    std::vector<std::size_t> sizes;
    int next = 0;
    for (int tick = 0; tick < 4; ++tick) {
        const auto events = orvs::drain_runtime_ui_queue(queue);
        sizes.push_back(events.size());
        for (const auto& event : events) {
            // The counter is not reset between ticks, so order is checked across portions too: the
            // second one has to begin at 500 and the third at 1000.
            ASSERT_EQ(event.args().at(0).as_string(), std::to_string(next++));
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200, 0}));
    queue.put(numbered(0));
    // A limit of 0 takes nothing and must leave the event in place. The next drain proves it by
    // still finding that one event, fewer than its limit of 5.
    EXPECT_TRUE(orvs::drain_runtime_ui_queue(queue, 0).empty());
    EXPECT_EQ(orvs::drain_runtime_ui_queue(queue, 5).size(), 1u);
}

TEST(RuntimeUiQueue, EventsFromAnotherThreadArriveCompleteAndInOrder) {
    orvs::RuntimeUiQueue queue;
    constexpr int COUNT = 20000;
    std::thread producer([&] {
        for (int i = 0; i < COUNT; ++i) queue.put(numbered(i));
        // Put last by the single producer, so in a first-in, first-out queue it can be reached
        // only after the 20000 numbered events. The reading loop relies on this to know when to
        // end.
        queue.put(RuntimeUiEvent(RuntimeUiEventKind::FINISHED));
    });
    int next = 0;
    bool finished = false;
    while (!finished) {
        // Draining an empty queue returns an empty list instead of waiting, so this loop spins
        // until the producer has added more.
        for (const auto& event : orvs::drain_runtime_ui_queue(queue)) {
            if (event.kind() == RuntimeUiEventKind::FINISHED) {
                finished = true;
                // FINISHED was put without arguments, so reading its first argument below would
                // throw.
                continue;
            }
            ASSERT_EQ(event.args().at(0).as_string(), std::to_string(next++));
        }
    }
    producer.join();
    // A gap in the middle already fails the order check. This catches events lost right at the
    // end, just before FINISHED.
    EXPECT_EQ(next, COUNT);
}

TEST(RuntimeUiEventKind, EveryKindReadsBackFromItsOwnTextValue) {
    std::set<std::string_view> texts;
    // Walks the numeric values from 0 up to ERROR, which requires the kinds to be numbered without
    // gaps. A kind placed after ERROR would not be visited.
    for (int i = 0; i <= static_cast<int>(RuntimeUiEventKind::ERROR); ++i) {
        const auto kind = static_cast<RuntimeUiEventKind>(i);
        const std::string_view text = orvs::runtime_ui_event_kind_value(kind);
        EXPECT_FALSE(text.empty()) << i;
        // insert reports false for a text already in the set. Two kinds sharing one text could not
        // both be read back.
        EXPECT_TRUE(texts.insert(text).second) << text;
        EXPECT_EQ(orvs::runtime_ui_event_kind_from_value(text), kind) << text;
    }
    EXPECT_EQ(orvs::runtime_ui_event_kind_value(RuntimeUiEventKind::LOG), "log");
    // The lookup is exact: the capitals in "LOG" make it unknown, and unknown text gives an empty
    // optional instead of some default kind.
    EXPECT_FALSE(orvs::runtime_ui_event_kind_from_value("LOG").has_value());
    EXPECT_FALSE(orvs::runtime_ui_event_kind_from_value("").has_value());
}

TEST(LogCategory, TextValuesReadBackAndAnythingElseIsSystem) {
    using orvs::LogCategory;
    ASSERT_EQ(orvs::LOG_CATEGORY_VALUES.size(), 5u);
    for (const auto& [category, text] : orvs::LOG_CATEGORY_VALUES) {
        EXPECT_EQ(orvs::log_category_value(category), text);
        EXPECT_EQ(orvs::log_category_from_value(text), category) << text;
        EXPECT_EQ(orvs::log_category_from_value(RuntimeValue::text(std::string(text))), category);
    }
    // The order of the table is pinned as well, at its first and last entries, not just the pairs
    // it holds.
    EXPECT_EQ(orvs::LOG_CATEGORY_VALUES.front().first, LogCategory::USER_PORTS);
    EXPECT_EQ(orvs::LOG_CATEGORY_VALUES.back().first, LogCategory::STATUS);
    // Near misses must not match: other case, a leading space, and bytes that spell "status" but
    // are not text. The integer 4 would be the position of the last of the five entries, yet it is
    // not taken as an index.
    for (const RuntimeValue& other :
         {RuntimeValue::text("STATUS"), RuntimeValue::text(" status"), RuntimeValue::text(""),
          RuntimeValue::none(), RuntimeValue::from_int(4), RuntimeValue::bytes("status")}) {
        EXPECT_EQ(orvs::log_category_from_value(other), LogCategory::SYSTEM)
            << orvs::runtime_value_printed(other);
    }
}

TEST(RuntimeValueFromTheEngine, KeepsPlainKindsAndPrintsTheRest) {
    struct Case {
        std::string expression;
        RuntimeValue expect;
    };
    // -2**63 is the lowest signed 64-bit integer and stays an integer, while 2**64 no longer fits
    // and arrives as its printed digits. The lone surrogate becomes the six visible characters of
    // its escape, since it has no valid UTF-8 form. Byte strings containing a zero are built with
    // an explicit length, because a plain literal would end at that zero.
    const std::vector<Case> cases{
        {"None", RuntimeValue::none()},
        {"True", RuntimeValue::from_bool(true)},
        {"False", RuntimeValue::from_bool(false)},
        {"7", RuntimeValue::from_int(7)},
        {"-2**63", RuntimeValue::from_int(INT64_MIN)},
        {"2**64", RuntimeValue::other("18446744073709551616")},
        {"1.5", RuntimeValue::from_float(1.5)},
        {"float('nan')", RuntimeValue::from_float(std::nan(""))},
        {"''", RuntimeValue::text("")},
        {"'Лампа 1'", RuntimeValue::text("Лампа 1")},
        {"'\\ud800x'", RuntimeValue::text("\\ud800x")},
        {"b'\\x00\\xff'", RuntimeValue::bytes(std::string("\x00\xff", 2))},
        {"bytearray(b'ab\\x00')", RuntimeValue::bytes(std::string("ab\x00", 3))},
        {"memoryview(b'xyz')[1:]", RuntimeValue::bytes("yz")},
        {"[1, 'a', None]", RuntimeValue::other("[1, 'a', None]")},
        {"{'k': b'v'}", RuntimeValue::other("{'k': b'v'}")},
        {"__import__('enum').IntEnum('E', 'A')(1)", RuntimeValue::from_int(1)},
    };
    for (const auto& c : cases) {
        // The NaN case passes only if the comparison of RuntimeValue counts two NaNs as equal,
        // unlike the comparison of plain doubles.
        EXPECT_EQ(eval_python(c.expression), c.expect) << c.expression;
    }
    pyb::gil_scoped_acquire gil;
    // Conversions must not leave a Python error pending, as it would surface later in some
    // unrelated call. Reading the error state needs the GIL taken above.
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(RuntimeValueToTheEngine, PlainKindsRoundTrip) {
    const std::vector<RuntimeValue> values{
        RuntimeValue::none(),        RuntimeValue::from_bool(true),
        RuntimeValue::from_int(-42), RuntimeValue::from_float(0.25),
        RuntimeValue::text("текст"), RuntimeValue::bytes(std::string("\x00\x01", 2)),
    };
    // Needed for the whole loop, because neither to_engine nor from_engine takes the GIL itself.
    pyb::gil_scoped_acquire gil;
    for (const auto& value : values) {
        EXPECT_EQ(from_engine(to_engine(value)), value);
    }
    // An Other value does not round trip, so it is missing from the list above. It holds just
    // printed text, and the engine receives the string '[1]', not a list; the quotes in the repr
    // show that.
    EXPECT_EQ(pyb::repr(to_engine(RuntimeValue::other("[1]"))).cast<std::string>(), "'[1]'");
}

TEST(EmbeddedPython, EnginePackageComesFromTheFoundFolder) {
    pyb::gil_scoped_acquire gil;
    const auto file = pyb::module_::import("orvs_app").attr("__file__").cast<std::string>();
    // The full path is compared, so a package of the same name found earlier on Python's search
    // path would fail here.
    EXPECT_EQ(file, (std::filesystem::path(ORVS_PYTHON_DIR) / "orvs_app" / "__init__.py").string());
}

TEST(EmbeddedPython, OrvsLoggersReachTheDiagnosticsLogOnly) {
    // The size before logging marks where this test's own lines begin, so whatever earlier tests
    // wrote is left out.
    const std::uintmax_t offset = std::filesystem::file_size(orvs::log_file_path());
    {
        pyb::gil_scoped_acquire gil;
        // The catching handler sits on the root logger and would see any record that propagates up
        // to it. Its list is copied to _root_seen after the handler is removed, for the check
        // below.
        pyb::exec(R"(
import logging
class _Catch(logging.Handler):
    seen = []
    def emit(self, record):
        self.seen.append(record.getMessage())
_catch = _Catch()
logging.getLogger().addHandler(_catch)
logging.getLogger("orvs.net").warning("UDP hub %s", "closed")
logging.getLogger("orvs").debug("дебаг")
logging.getLogger().removeHandler(_catch)
_root_seen = list(_Catch.seen)
)");
        EXPECT_EQ(pyb::len(pyb::globals()["_root_seen"]), 0u);
    }
    const std::vector<std::string> lines = diagnostics_lines_since(offset);
    // Two lines mean that the debug record was let through too, and that neither record was
    // written twice.
    ASSERT_EQ(lines.size(), 2u);
    const std::regex warning(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] UDP hub closed$)");
    const std::regex debug(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[DEBUG\] дебаг$)");
    EXPECT_TRUE(std::regex_match(lines[0], warning)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], debug)) << lines[1];
}

TEST(RuntimeValue, PrintedFormIsPythonsStr) {
    // The floats mark where Python changes its notation: 10.0 keeps its ".0", 0.0001 is still
    // written out, and 1e16 gets an exponent. Bytes containing a single quote switch to double
    // quotes around them.
    const std::vector<std::pair<RuntimeValue, std::string>> cases{
        {RuntimeValue::none(), "None"},
        {RuntimeValue::from_bool(true), "True"},
        {RuntimeValue::from_int(-7), "-7"},
        {RuntimeValue::from_float(10.0), "10.0"},
        {RuntimeValue::from_float(1e16), "1e+16"},
        {RuntimeValue::from_float(0.0001), "0.0001"},
        {RuntimeValue::text("Лампа"), "Лампа"},
        {RuntimeValue::bytes(std::string("a\x00\xff\n", 4)), "b'a\\x00\\xff\\n'"},
        {RuntimeValue::bytes("it's"), "b\"it's\""},
        {RuntimeValue::other("[1, 2]"), "[1, 2]"},
    };
    for (const auto& [value, printed] : cases) {
        EXPECT_EQ(orvs::runtime_value_printed(value), printed);
    }
    pyb::gil_scoped_acquire gil;
    for (const auto& [value, printed] : cases) {
        // An Other value would reach Python as a plain string, so its str would merely echo the
        // text and prove nothing about the original object.
        if (value.kind() == RuntimeValue::Kind::Other) continue;
        EXPECT_EQ(pyb::str(to_engine(value)).cast<std::string>(), printed);
    }
}

TEST(RuntimeUiQueue, DiscardKeepsOnlyTerminalEventsAndTheBacklogCountsThem) {
    orvs::RuntimeUiQueue queue;
    queue.put(RuntimeUiEvent(RuntimeUiEventKind::LOG, {RuntimeValue::text(std::string(1000, 'x')),
                                                       RuntimeValue::text("s")}));
    queue.put(RuntimeUiEvent(RuntimeUiEventKind::FINISHED));
    queue.put(numbered(1));
    EXPECT_EQ(queue.backlog().events, 3u);
    // The log text alone is 1000 bytes, so the size must include argument contents. It also makes
    // the drop below 1000 after the discard easy to see.
    EXPECT_GT(queue.backlog().bytes, 1000u);
    // The result is the number of events thrown away: the log line before FINISHED and the
    // numbered event after it.
    EXPECT_EQ(queue.discard_all_but_terminal(), 2u);
    EXPECT_LT(queue.backlog().bytes, 1000u);
    const auto left = orvs::drain_runtime_ui_queue(queue);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind(), RuntimeUiEventKind::FINISHED);
    // What put adds to the byte count, discard and drain must take off again. A remainder would
    // build up and make the backlog look fuller than it is.
    EXPECT_EQ(queue.backlog().bytes, 0u);
}

TEST(RuntimeEventGate, BeyondTheWindowLinesAreCountedAndValuesKeepTheirNewest) {
    orvs::RuntimeUiQueue queue;
    // The gate reaches the queue through these two callbacks: one passes an event on, the other
    // reports how much is waiting. The few short events here stay far below the byte window of 1
    // MiB, so the window of 10 events decides.
    orvs::RuntimeEventGate gate([&](RuntimeUiEvent e) { queue.put(std::move(e)); },
                                [&] { return queue.backlog(); }, orvs::Language::EN,
                                {.window_events = 10,
                                 .window_bytes = 1u << 20,
                                 .caught_up_events = 2,
                                 .max_kept = 100,
                                 .check_every = 0});
    auto log = [](int n) {
        return RuntimeUiEvent(
            RuntimeUiEventKind::LOG,
            {RuntimeValue::text("line " + std::to_string(n)), RuntimeValue::text("block_code")});
    };
    auto wire = [](const std::string& link, int n) {
        return RuntimeUiEvent(RuntimeUiEventKind::LINK_WIRE,
                              {RuntimeValue::text(link), RuntimeValue::from_int(n)});
    };
    // These ten lines fill the window exactly, so whatever is offered next is held back until the
    // queue has been drained.
    for (int i = 0; i < 10; ++i) gate.offer(log(i));
    for (int i = 10; i < 30; ++i) {
        gate.offer(log(i));
        // The second argument is the key under which a held value is replaced by a newer one.
        // Twenty rounds with three keys therefore leave three events, not sixty.
        gate.offer(wire("a", i), "a");
        gate.offer(wire("b", i), "b");
        gate.offer(numbered(i), "node");
    }
    gate.add_dropped(5);  // lines the engine process dropped itself
    EXPECT_EQ(queue.size(), 10u) << "nothing passes beyond the window";
    EXPECT_TRUE(gate.poll()) << "the interface has not caught up";
    // Taking 9 of the 10 leaves one event waiting, which is within caught_up_events of 2, so the
    // next poll may release what was held.
    const auto first = orvs::drain_runtime_ui_queue(queue, 9);
    EXPECT_EQ(first.back().args()[0].as_string(), "line 8");
    EXPECT_FALSE(gate.poll());
    std::vector<std::string> rest;
    for (const auto& e : orvs::drain_runtime_ui_queue(queue)) {
        std::string text = std::string(orvs::runtime_ui_event_kind_value(e.kind()));
        for (const auto& a : e.args()) text += " " + orvs::runtime_value_printed(a);
        rest.push_back(text);
    }
    // The line already queued comes first, then the notice, then the kept values in the order
    // their keys were first offered. The 25 is the 20 lines refused in the loop plus the 5
    // reported by add_dropped.
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "log line 9 block_code",
                        "log 25 log line(s) dropped: the interface could not keep up. system",
                        "link_wire a 29", "link_wire b 29", "node_started 29"}));
    gate.offer(log(30));
    EXPECT_EQ(queue.size(), 1u) << "events pass again once caught up";
}

TEST(LineCutter, CutsLinesAcrossChunksAndSkipsTooLongOnes) {
    std::vector<std::string> lines;
    int too_long = 0;
    orvs::LineCutter cutter(8);
    auto feed = [&](std::string_view data) {
        // The line is copied into a string, because a view is good only as long as the buffer
        // behind it.
        cutter.feed(
            data, [&](std::string_view line) { lines.emplace_back(line); }, [&] { ++too_long; });
    };
    feed("ab\ncd");
    feed("ef\n\nxxxxx");
    feed("xxxxxxxxxx");  // over the limit without an end yet
    // The first "xx" still belongs to the line that passed the limit, so all of it is skipped and
    // counted once. Then 8 characters fit the limit exactly, 9 are the second overlong line, and
    // "hal" waits for its end.
    feed("xx\nok\n12345678\n123456789\nhal");
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cdef", "", "ok", "12345678"}));
    EXPECT_EQ(too_long, 2);
    EXPECT_TRUE(cutter.inside_line());
    feed("f\n");
    EXPECT_EQ(lines.back(), "half");
    EXPECT_FALSE(cutter.inside_line());
}

TEST(RuntimeWire, ValuesCrossInTheirJsonForms) {
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no infinity and no bytes, so these travel in small objects; bytes 00 FF are "AP8="
    // in base64. The lowest integer is written as a subtraction because 9223372036854775808 does
    // not fit a signed 64-bit literal.
    const std::vector<std::pair<RuntimeValue, std::string>> cases{
        {RuntimeValue::none(), "null"},
        {RuntimeValue::from_bool(true), "true"},
        {RuntimeValue::from_int(-9223372036854775807LL - 1), "-9223372036854775808"},
        {RuntimeValue::from_float(0.1), "0.1"},
        {RuntimeValue::from_float(-inf), R"({"$f":"-inf"})"},
        {RuntimeValue::text("ключ"), "\"ключ\""},
        {RuntimeValue::bytes(std::string("\x00\xff", 2)), R"({"$b":"AP8="})"},
    };
    for (const auto& [value, form] : cases) {
        EXPECT_EQ(orvs::runtime_value_to_wire(value).dump(), form);
        EXPECT_EQ(orvs::runtime_value_from_wire(nlohmann::json::parse(form)), value) << form;
    }
    EXPECT_TRUE(std::isnan(
        orvs::runtime_value_from_wire(nlohmann::json::parse(R"({"$f":"nan"})")).as_float()));
    // What the engine sends for values of other kinds, and forms that are none of the known ones.
    const std::vector<std::pair<std::string, RuntimeValue>> incoming{
        {R"({"$o":"[1, 'a']"})", RuntimeValue::other("[1, 'a']")},
        {"18446744073709551615", RuntimeValue::other("18446744073709551615")},
        {R"({"$b":"not base64!"})", RuntimeValue::none()},
        {"[1,2]", RuntimeValue::other("[1,2]")},
        {R"({"$x":"y"})", RuntimeValue::other(R"({"$x":"y"})")},
    };
    // 18446744073709551615 is 2**64 - 1, too big for a signed 64-bit integer, so its digits are
    // kept as text. Broken base64 gives none, while an unknown list or object keeps its JSON text.
    for (const auto& [form, value] : incoming) {
        EXPECT_EQ(orvs::runtime_value_from_wire(nlohmann::json::parse(form)), value) << form;
    }
    EXPECT_EQ(orvs::runtime_value_to_wire(RuntimeValue::other("[1]")), "[1]")
        << "a printed form goes back as its text, as in process";
}

TEST(RuntimeWire, EventLinesSplitIntoEventsAndLogEventsReadAsAJsonReaderReadsThem) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> batches{
        {"[]", {}},
        {R"( [ ["a"] , ["b",[1,{"x":"]"}]] ] )", {R"(["a"])", R"(["b",[1,{"x":"]"}]])"}},
        {R"([["log","a]\"[","s"]])", {R"(["log","a]\"[","s"])"}},
    };
    std::vector<std::string_view> spans;
    for (const auto& [line, events] : batches) {
        // The spans are views into the line, so the line must outlive them. A bracket inside a
        // string, even after an escaped quote, must not count as the end of an event.
        ASSERT_TRUE(orvs::split_event_batch(line, spans)) << line;
        EXPECT_EQ(std::vector<std::string>(spans.begin(), spans.end()), events) << line;
    }
    // Not a list of events: the worker reads such a line as JSON instead.
    for (const char* line : {R"([["a"],7])", R"([["a"])", R"([["a"]] x)", "garbage", R"([["a"],])",
                             R"([["a"]["b"]])", R"([["a\"]])", ""}) {
        EXPECT_FALSE(orvs::split_event_batch(line, spans)) << line;
    }

    // Who reads the event: the fast reader, only the JSON reader, or nobody.
    enum class Reader { Fast, Json, None };
    struct Case {
        std::string event;
        Reader reader;
    };
    // The fast reader takes a log event with exactly two strings and no space between the parts.
    // Valid JSON of another shape must be declined, not misread, so that the JSON reader can
    // handle it.
    const std::vector<Case> cases{
        {R"(["log","plain","block_code"])", Reader::Fast},
        {R"(["log","\" \\ \/ \b\f\n\r\t","system"])", Reader::Fast},
        {R"(["log","\u00e9\u0416 \ud83d\ude00 \u0000","system"])", Reader::Fast},
        {"[\"log\",\"текст \xf0\x9f\x98\x80\",\"system\"]", Reader::Fast},
        {R"(["log","","s"])", Reader::Fast},
        // Other forms go to the JSON reader.
        {R"(["log" ,"a","s"])", Reader::Json},
        {R"(["log","a","s",1])", Reader::Json},
        {R"(["log",1,"s"])", Reader::Json},
        {R"(["log","a"])", Reader::Json},
        // What no JSON reader takes.
        {R"(["log","\ud800 alone","s"])", Reader::None},
        {R"(["log","\udc00","s"])", Reader::None},
        {R"(["log","\ud800\u0041","s"])", Reader::None},
        {"[\"log\",\"bad \xff\",\"s\"]", Reader::None},
        {"[\"log\",\"overlong \xc0\xaf\",\"s\"]", Reader::None},
        {"[\"log\",\"surrogate \xed\xa0\x80\",\"s\"]", Reader::None},
        {"[\"log\",\"cut \xe2\x82\",\"s\"]", Reader::None},
        {"[\"log\",\"raw \x01\",\"s\"]", Reader::None},
        {R"(["log","\x","s"])", Reader::None},
        {R"(["log","\u12G4","s"])", Reader::None},
        {R"(["log","open,"s"])", Reader::None},
    };
    for (const auto& c : cases) {
        // Starting from "old" shows that a successful read replaces the earlier contents, also
        // when the new message is empty.
        std::string message = "old";
        std::string category = "old";
        EXPECT_EQ(orvs::read_log_event(c.event, message, category), c.reader == Reader::Fast)
            << c.event;
        // With exceptions turned off, parse marks bad input as discarded instead of throwing, so
        // one loop can cover valid and invalid events.
        const auto json = nlohmann::json::parse(c.event, nullptr, false);
        EXPECT_EQ(json.is_discarded(), c.reader == Reader::None) << c.event;
        if (c.reader != Reader::Fast) continue;
        // The JSON library is the reference: where the fast reader accepts an event, escapes,
        // surrogate pairs and zero characters must decode to the same bytes.
        EXPECT_EQ(message, json[1].get<std::string>()) << c.event;
        EXPECT_EQ(category, json[2].get<std::string>()) << c.event;
    }
}
