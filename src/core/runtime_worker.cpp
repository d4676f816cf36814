/*
 * Runs a project in a separate Python engine process and passes what happens there to the window.
 * RuntimeWorker takes an engine process, prepares the project, builds the start line and lets an
 * EngineRun drive the exchange on the worker's thread. EngineRun polls the event socket, the
 * request channel, the process's output and a wake descriptor; event lines are split, decoded and
 * offered to a gate, which hands them to post_ui. Other threads reach the run through the session
 * published under session_mutex_, and find none before the start line is sent or after the run
 * ends. The final event is kept back until the process group has been ended, and only then posted.
 */
#include "core/runtime_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "blocks/module_expand.hpp"
#include "blocks/validation.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "core/engine_process.hpp"
#include "core/engine_session.hpp"
#include "core/error_boundary.hpp"
#include "core/runtime_event_gate.hpp"
#include "core/runtime_wire.hpp"
#include "core/ui_log_i18n.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using WireJson = nlohmann::json;

// The steps of a stop that the engine's own stop flag does not end.
constexpr auto STOP_FORCE_AFTER = 500ms;
// Between the forced stop and SIGTERM the signal goes out again at this pace: with a stop noticed
// at 0 s that is about 0.5, 0.75, 1.0, 1.25, 1.5 and 1.75 s.
constexpr auto STOP_FORCE_REPEAT = 250ms;
constexpr auto STOP_TERM_AFTER = 2s;
constexpr auto STOP_KILL_AFTER = 3s;
constexpr auto HELLO_WAIT = 30s;
constexpr auto EXIT_WAIT_MS = 1000;
constexpr auto GATE_POLL_MS = 20;
// 64 MiB; the message about a longer line shows this limit in bytes, 67108864.
constexpr std::size_t MAX_EVENT_LINE = 64u << 20;
constexpr std::size_t MAX_OUTPUT_LINE = 16u << 10;
// As large as READ_BUDGET, so one full read uses up a descriptor's turn, while short reads go on
// until the budget is reached.
constexpr std::size_t READ_CHUNK = 32u << 10;
// Per descriptor and turn: an answer waits at most for this much of the event stream.
constexpr std::size_t READ_BUDGET = 32u << 10;
constexpr int FORCE_STOP_SIGNAL = SIGUSR1;

// A text is taken as it is and any other kind in its printed form, so a signal's QString arguments
// need no check of the kind first.
QString qtext(const RuntimeValue& value) {
    return QString::fromStdString(value.kind() == RuntimeValue::Kind::Text
                                      ? value.as_string()
                                      : runtime_value_printed(value));
}

// A JSON string gives its content without quotes, anything else its JSON text, so a missing
// argument, which arrives as null, becomes "null". Bytes that are not UTF-8 are replaced, because
// dump would throw on them otherwise.
std::string text_of(const WireJson& value) {
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, WireJson::error_handler_t::replace);
}

// For 9 the C library gives "KILL" and the result is "SIGKILL"; a number without an abbreviation
// gives a null pointer and so "?".
std::string signal_name(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? std::string("SIG") + abbrev : std::string("?");
}

// Keeps the other status flags. read_available depends on this: it reads until the descriptor has
// nothing left, and on a blocking one that last read would hang the loop.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what a non-blocking descriptor has, up to the budget; false at its end or failure.
template <class OnData>
bool read_available(int fd, OnData&& on_data) {
    // One buffer per thread, used again by the next read: the view passed to on_data holds only
    // during that call, and what is needed longer must be copied.
    static thread_local std::string buffer(READ_CHUNK, '\0');
    std::size_t total = 0;
    while (total < READ_BUDGET) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            on_data(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing more to read for now counts as still open; a read of 0 bytes (the end) or
        // another error gives false.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // The budget is spent and more may be waiting. poll reports the descriptor again on the next
    // turn, so nothing is lost by leaving here.
    return true;
}

// One run in an engine process, on the worker's thread: from the process's hello to its end.
class EngineRun {
public:
    // The worker and the process are held by reference and must outlive this object. The gate
    // posts through the worker and looks at the UI queue's backlog; without a queue it sees an
    // empty backlog.
    EngineRun(RuntimeWorker& worker, EngineProcess& process, std::shared_ptr<EngineSession> session,
              int wake_fd, std::shared_ptr<RuntimeUiQueue> queue, std::string start_line,
              std::function<void()> on_started)
        : worker_(worker),
          process_(process),
          session_(std::move(session)),
          wake_fd_(wake_fd),
          start_line_(std::move(start_line)),
          on_started_(std::move(on_started)),
          gate_([this](RuntimeUiEvent e) { worker_.post_ui(std::move(e)); },
                [queue] { return queue ? queue->backlog() : RuntimeUiQueue::Backlog{}; },
                worker.language()),
          events_(MAX_EVENT_LINE) {}

    // Turns the loop until an end is known or the event stream closes, and returns exactly one
    // terminal event. It does not post that event: the caller does, after clearing up the process.
    RuntimeUiEvent run() {
        const auto started = Clock::now();
        while (!terminal_ && !events_closed_) {
            const auto now = Clock::now();
            // The clock of a stop starts at the turn that first notices the request, not at the
            // request itself. Later turns keep that time, so the steps in step_stop are measured
            // from one fixed point.
            if (worker_.stop_requested() && !stop_at_) stop_at_ = now;
            if (!hello_ && now - started >= HELLO_WAIT) {
                end_with_error(ui_log_i18n::log_text(worker_.language(), "log_engine_start_failed",
                                                     {{"err", "no answer"}}));
                break;
            }
            // Comes before the wait because it may move next_force_, which timeout_ms uses for the
            // length of the wait.
            step_stop(now);
            wait_and_read(timeout_ms(now, started));
            // A process that has ended is done, even when a process it started still holds
            // its event socket open.
            if (!terminal_ && !events_closed_ && process_.wait_exit(0)) {
                // What the process wrote before it ended is still in the socket, perhaps its end
                // event, so it is read until poll finds nothing more. Without this a run that
                // finished properly could be taken for a process that just exited.
                pollfd pending{process_.event_fd(), POLLIN, 0};
                while (!terminal_ && !events_closed_ && ::poll(&pending, 1, 0) > 0) {
                    wait_and_read(0);
                }
                events_closed_ = true;
            }
        }
        // The stream closed after part of a line but before its LF, so that last message cannot be
        // decoded and is only reported.
        if (events_closed_ && events_.inside_line()) {
            line("log_engine_message_cut", {});
        }
        if (!terminal_) terminal_ = end_of_process();
        // Takes what output is left, up to one more budget, and writes a last line that has no LF.
        read_output(true);
        for (DiagnosticsBudget* budget : {&output_log_, &records_log_, &faults_log_}) {
            budget->flush();
        }
        return std::move(*terminal_);
    }

private:
    // The wait lasts until the nearest deadline still ahead. If a forced stop went out 600 ms
    // after stop_at_, the candidates are 1100 ms (the half-second cap), 2000, 3000 and 850
    // (next_force_), so poll waits 250 ms. The cap matters when no descriptor wakes the loop: it
    // still looks for an ended process twice a second.
    int timeout_ms(Clock::time_point now, Clock::time_point started) const {
        auto next = now + 500ms;
        if (!hello_) next = std::min(next, started + HELLO_WAIT);
        if (stop_at_) {
            for (const Clock::duration step :
                 {Clock::duration(STOP_FORCE_AFTER), Clock::duration(STOP_TERM_AFTER),
                  Clock::duration(STOP_KILL_AFTER)}) {
                // Steps already passed are left out; they would turn the timeout into 0 and make
                // the loop spin.
                if (*stop_at_ + step > now) next = std::min(next, *stop_at_ + step);
            }
            if (forced_ && next_force_ > now) next = std::min(next, next_force_);
        }
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would turn without
        // rest until the deadline.
        int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        // The gate has events waiting, and only gate_.poll() at the end of a turn lets them out,
        // so the turns must come more often.
        if (holding_back_) ms = std::min(ms, GATE_POLL_MS);
        // A negative timeout would make poll wait without limit.
        return std::max(ms, 0);
    }

    // One turn: waits, then serves answers before events, so that a busy event stream cannot keep
    // a waiting peek from its answer. poll skips an entry whose descriptor is -1, which is how a
    // closed output or channel is left out.
    void wait_and_read(int timeout) {
        pollfd fds[4] = {{process_.event_fd(), POLLIN, 0},
                         {process_.channel_fd(), POLLIN, 0},
                         {output_open_ ? process_.output_fd() : -1, POLLIN, 0},
                         {wake_fd_, POLLIN, 0}};
        // While asker_reading() holds, input on the channel is not waited for here. A hang-up or
        // error is still reported, since poll gives those without being asked.
        if (session_->asker_reading()) fds[1].events = 0;
        if (session_->wants_write()) fds[1].events |= POLLOUT;
        // A closed channel would report its hang-up on each turn and poll would never really wait.
        if (channel_closed_) fds[1].fd = -1;
        // Also the way out when a signal interrupts the wait; run() works out a new timeout and
        // comes back.
        if (::poll(fds, 4, timeout) < 0) return;
        // Reading sets the eventfd's counter back to 0. Left unread it would stay readable and end
        // each later wait at once.
        if (fds[3].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            channel_closed_ = !session_->read_answers();
        }
        // Done on each turn that gets past poll, not only after a read of the channel, so faults
        // the session gathered at another time are reported too.
        report_answer_faults();
        // Any result counts, a hang-up included: the read then returns what is left or finds the
        // end, which sets events_closed_.
        if (fds[0].revents) {
            events_closed_ = !read_available(process_.event_fd(), [this](std::string_view data) {
                events_.feed(
                    data, [this](std::string_view l) { on_event_line(l); },
                    [this] {
                        line("log_engine_message_too_long",
                             {{"limit", static_cast<std::int64_t>(MAX_EVENT_LINE)}});
                    });
            });
        }
        if (fds[1].revents & POLLOUT) session_->flush();
        if (fds[2].revents) read_output(false);
        holding_back_ = gate_.poll();
    }

    // The process's standard output and error, line by line into the diagnostics log.
    void read_output(bool final) {
        // A closed output has no more to give, and the final call from run() must not read it
        // again.
        if (!output_open_) return;
        const bool open = read_available(process_.output_fd(), [this](std::string_view data) {
            for (const char c : data) {
                // Output without line ends is cut so that the buffer stays bounded: a line of 40
                // KiB is written as pieces of 16, 16 and 8 KiB. A line of exactly 16 KiB stays
                // whole, because its LF finds the buffer full, writes it once and adds nothing.
                if (c == '\n' || output_.size() >= MAX_OUTPUT_LINE) {
                    output_log_.write(DiagnosticsLevel::Info, output_);
                    output_.clear();
                    if (c == '\n') continue;
                }
                output_.push_back(c);
            }
        });
        if (!open || final) {
            if (!output_.empty()) output_log_.write(DiagnosticsLevel::Info, output_);
            output_.clear();
        }
        if (!open) output_open_ = false;
    }

    // A "system" line of the worker's own, held back like the engine's lines.
    void line(const char* key, const LogValues& values) {
        const std::string text = ui_log_i18n::log_text(worker_.language(), key, values);
        faults_log_.write(DiagnosticsLevel::Warning, "[ORVS-runtime] " + text);
        // During a stop the line goes past the gate straight to post_ui, so the notices of
        // step_stop do not wait behind held events.
        if (worker_.stop_requested()) {
            worker_.post_ui(RuntimeUiEventKind::LOG,
                            {RuntimeValue::text(text), log_category_arg(LogCategory::SYSTEM)});
        } else {
            gate_.offer(
                RuntimeUiEvent(RuntimeUiEventKind::LOG,
                               {RuntimeValue::text(text), log_category_arg(LogCategory::SYSTEM)}));
        }
    }

    // Only sets the end of the run. The loop in run() leaves on it, and the worker posts it once
    // the process is gone.
    void end_with_error(std::string message) {
        terminal_.emplace(RuntimeUiEventKind::ERROR,
                          std::vector<RuntimeValue>{RuntimeValue::text(std::move(message))});
    }

    void report_answer_faults() {
        for (const auto& fault : session_->take_faults()) {
            switch (fault.kind) {
                case EngineSession::Answer::Unasked:
                    line("log_engine_unasked_answer", {{"id", fault.text}});
                    break;
                case EngineSession::Answer::TooLong:
                    line("log_engine_message_too_long",
                         {{"limit", static_cast<std::int64_t>(MAX_EVENT_LINE)}});
                    break;
                default:
                    line("log_engine_bad_message", {{"text", fault.text}});
                    break;
            }
        }
    }

    void on_event_line(std::string_view text) {
        // The usual path: the spans are views into the line itself, so the batch is split without
        // copying it, and they must not be used after this call.
        if (!split_event_batch(text, spans_)) {
            // Not the form the engine writes: read as JSON, event by event.
            const WireJson batch = WireJson::parse(text, nullptr, false);
            // A text that is not JSON gives a discarded value instead of an exception; it is no
            // array either, so both cases end here.
            if (!batch.is_array()) {
                line("log_engine_bad_message", {{"text", runtime_wire_excerpt(text)}});
                return;
            }
            for (const auto& event : batch) {
                on_event_json(event, [&] {
                    return event.dump(-1, ' ', false, WireJson::error_handler_t::replace);
                });
                // An end event closes the run, so whatever follows it in the same batch is left
                // out.
                if (terminal_) return;
            }
            return;
        }
        for (const std::string_view span : spans_) {
            // Log lines skip the JSON parser. During a stop they are still recognised, but
            // dropped, as on_event does with the slower form.
            if (read_log_event(span, message_, category_)) {
                if (!worker_.stop_requested()) {
                    gate_.offer(RuntimeUiEvent(RuntimeUiEventKind::LOG,
                                               {RuntimeValue::text(std::move(message_)),
                                                RuntimeValue::text(std::move(category_))}));
                }
                continue;
            }
            // A span that does not parse becomes a discarded value, which on_event_json reports as
            // a bad message; the other events of the batch still count.
            on_event_json(WireJson::parse(span, nullptr, false), [span] { return span; });
            if (terminal_) return;
        }
    }

    // The text comes as a callable because only a bad event needs it: on the slow path it means a
    // dump of the event, which good events are spared.
    template <class Text>
    void on_event_json(const WireJson& event, Text&& text) {
        if (!event.is_array() || event.empty() || !event[0].is_string()) {
            line("log_engine_bad_message", {{"text", runtime_wire_excerpt(text())}});
            return;
        }
        on_event(event[0].get_ref<const std::string&>(), event);
    }

    void on_event(const std::string& kind, const WireJson& event) {
        const std::size_t n = event.size();
        // An argument that is not there reads as null, so a short event needs no length check of
        // its own: text_of makes it "null" and the integer tests below fail on it.
        auto arg = [&](std::size_t i) -> const WireJson& {
            static const WireJson none;
            return i < n ? event[i] : none;
        };
        if (kind == "hello") return on_hello(text_of(arg(1)));
        if (kind == "end") return on_end(text_of(arg(1)), arg(2));
        // Handled before the check for a stop, so the engine's log records reach the diagnostics
        // log during a stop as well. A level that is missing or no integer counts as 20, which is
        // INFO in Python's logging.
        if (kind == "record") {
            // a record of the engine's "orvs" loggers, at its own level
            const int level = arg(1).is_number_integer() ? arg(1).get<int>() : 20;
            records_log_.write(diagnostics_level_from_python(level),
                               text_of(arg(2)) + ": " + text_of(arg(3)));
            return;
        }
        // The window shows nothing of a run it stops; only the end still matters.
        if (worker_.stop_requested()) return;
        using K = RuntimeUiEventKind;
        if (kind == "log") {
            gate_.offer(RuntimeUiEvent(K::LOG, {RuntimeValue::text(text_of(arg(1))),
                                                RuntimeValue::text(text_of(arg(2)))}));
        } else if (kind == "node_started" || kind == "node_finished") {
            gate_.offer(RuntimeUiEvent(kind == "node_started" ? K::NODE_STARTED : K::NODE_FINISHED,
                                       {RuntimeValue::text(text_of(arg(1)))}),
                        "node");
        } else if (kind == "link_wire") {
            // The link's count goes along: a value the gate or the engine coalesced away shows
            // as a gap in it.
            const std::string link = text_of(arg(1));
            std::vector<RuntimeValue> args{RuntimeValue::text(link),
                                           runtime_value_from_wire(arg(2))};
            // The count is optional here. It travels with the event into the UI queue; the
            // link_wire_updated signal, used without a queue, does not carry it.
            if (arg(3).is_number_integer())
                args.push_back(RuntimeValue::from_int(arg(3).get<std::int64_t>()));
            gate_.offer(RuntimeUiEvent(K::LINK_WIRE, std::move(args)), "w\x1f" + link);
        } else if (kind == "port_output") {
            const std::string node = text_of(arg(1));
            const std::string port = text_of(arg(2));
            // The key names one port of one node. The separator keeps pairs apart that would
            // otherwise read the same, such as node "ab" with port "c" and node "a" with port
            // "bc".
            gate_.offer(
                RuntimeUiEvent(K::PORT_OUTPUT, {RuntimeValue::text(node), RuntimeValue::text(port),
                                                runtime_value_from_wire(arg(3))}),
                "p\x1f" + node + "\x1f" + port);
        } else if (kind == "debug_keepalive") {
            worker_.post_ui(K::DEBUG_KEEPALIVE);
        } else if (kind == "dropped") {
            // Only a count that is an unsigned integer is added; a negative number, a fraction or
            // a missing value is ignored without a message.
            if (arg(1).is_number_unsigned()) gate_.add_dropped(arg(1).get<std::uint64_t>());
        } else if (kind == "inject_failed") {
            worker_.post_ui(K::LOG, {RuntimeValue::text(ui_log_i18n::log_text(
                                         worker_.language(), "log_link_inject_failed",
                                         {{"exc", LogArg(text_of(arg(1)))}})),
                                     log_category_arg(LogCategory::SYSTEM)});
        } else {
            line("log_engine_unknown_event", {{"kind", runtime_wire_excerpt(kind)}});
        }
    }

    // The answer to the process's first message: checks its Python, then sends the start line. A
    // later hello is ignored, so the project cannot be started twice.
    void on_hello(const std::string& version) {
        if (hello_) return;
        hello_ = true;
        int major = 0;
        int minor = 0;
        // Takes 3.9 and later versions of Python 3. "3.12.1" reads as 3 and 12 and passes; "3.8",
        // "2.7" and a text without two numbers end the run with an error.
        if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2 || major != 3 || minor < 9) {
            end_with_error(ui_log_i18n::log_text(
                worker_.language(), "log_engine_python_too_old",
                {{"path", engine_python_executable().string()}, {"version", version}}));
            return;
        }
        if (worker_.stop_requested()) {
            // Stopped before it could start: nothing is run.
            terminal_.emplace(RuntimeUiEventKind::STOPPED);
            return;
        }
        // Sent before on_started_ publishes the session, so that no request from another thread
        // can get ahead of the start line.
        session_->send_line(std::move(start_line_));
        start_line_.clear();
        on_started_();
        // A stop asked while the session was not yet published.
        if (worker_.stop_requested()) session_->request("stop");
    }

    // Any outcome but "finished" and "stopped" is an error. Its text is the message, or the
    // outcome's own name when the message is null or missing.
    void on_end(const std::string& outcome, const WireJson& message) {
        using K = RuntimeUiEventKind;
        if (outcome == "finished") {
            terminal_.emplace(K::FINISHED);
        } else if (outcome == "stopped") {
            terminal_.emplace(K::STOPPED);
        } else {
            end_with_error(message.is_null() ? outcome : text_of(message));
        }
    }

    // Raises the pressure as the stop takes longer: FORCE_STOP_SIGNAL to the main thread from 0.5
    // s, SIGTERM at 2 s, SIGKILL at 3 s. The flags let each notice and each kill happen once. The
    // steps are separate tests, so a turn that comes late, say at 3.1 s, takes all those still due
    // at once.
    void step_stop(Clock::time_point now) {
        if (!stop_at_ || terminal_) return;
        const auto since = now - *stop_at_;
        if (since >= STOP_FORCE_AFTER && !forced_) {
            forced_ = true;
            line("log_engine_stop_forced", {});
            process_.signal_main_thread(FORCE_STOP_SIGNAL);
            next_force_ = now + STOP_FORCE_REPEAT;
        } else if (forced_ && since < STOP_TERM_AFTER && now >= next_force_) {
            // Each signal lands where the loop is; once it lands in the stuck code, it ends it.
            process_.signal_main_thread(FORCE_STOP_SIGNAL);
            next_force_ = now + STOP_FORCE_REPEAT;
        }
        if (since >= STOP_TERM_AFTER && !termed_) {
            termed_ = true;
            line("log_engine_stop_sigterm", {});
            process_.kill(SIGTERM);
        }
        if (since >= STOP_KILL_AFTER && !killed_) {
            killed_ = true;
            line("log_engine_stop_sigkill", {});
            process_.kill(SIGKILL);
        }
    }

    // The end of a process that closed its event stream without an end event.
    RuntimeUiEvent end_of_process() {
        // A closed stream does not mean the process has ended: it gets a second to exit, then
        // SIGKILL and one more second. If there is still no exit status, the message below shows
        // the code -1.
        auto exit = process_.wait_exit(EXIT_WAIT_MS);
        if (!exit) {
            process_.kill(SIGKILL);
            exit = process_.wait_exit(EXIT_WAIT_MS);
        }
        // During a stop the way the process ended does not matter, since the signals of step_stop
        // may have caused it; this must not show as an error.
        if (worker_.stop_requested()) return RuntimeUiEvent(RuntimeUiEventKind::STOPPED);
        std::string message;
        // For a process ended by a signal, code is the signal's number: 9 gives the name SIGKILL
        // in the message.
        if (exit && exit->signalled) {
            message =
                ui_log_i18n::log_text(worker_.language(), "log_engine_killed",
                                      {{"signal", exit->code}, {"name", signal_name(exit->code)}});
        } else {
            message = ui_log_i18n::log_text(worker_.language(), "log_engine_exited",
                                            {{"code", exit ? exit->code : -1}});
        }
        write_diagnostics_line(DiagnosticsLevel::Error, "[ORVS-runtime] " + message);
        return RuntimeUiEvent(RuntimeUiEventKind::ERROR, {RuntimeValue::text(message)});
    }

    RuntimeWorker& worker_;
    EngineProcess& process_;
    std::shared_ptr<EngineSession> session_;
    // Borrowed: run_in_engine_process opens and closes it.
    int wake_fd_;
    std::string start_line_;
    std::function<void()> on_started_;
    RuntimeEventGate gate_;
    LineCutter events_;
    // Views into the line being handled, kept as a member only to use its storage again; stale
    // once on_event_line returns.
    std::vector<std::string_view> spans_;
    std::string message_;
    std::string category_;
    std::string output_;
    // what the process prints (block code's own output among it), its log records and the
    // faults of its event stream, each within a budget of the diagnostics log
    DiagnosticsBudget output_log_{"engine output"};
    DiagnosticsBudget records_log_{"engine log records"};
    DiagnosticsBudget faults_log_{"engine messages"};
    bool output_open_ = true;
    bool hello_ = false;
    // Set at the end of the event stream, and also by run() when the process has ended while the
    // socket is still open elsewhere.
    bool events_closed_ = false;
    bool channel_closed_ = false;
    bool holding_back_ = false;
    // Empty while the run goes on. Setting it ends the loop in run(), and its value is what run()
    // returns.
    std::optional<RuntimeUiEvent> terminal_;
    std::optional<Clock::time_point> stop_at_;
    Clock::time_point next_force_{};
    bool forced_ = false;
    bool termed_ = false;
    bool killed_ = false;
};

}  // namespace

RuntimeWorker::RuntimeWorker(Project project, RuntimeRunOptions options, QObject* parent)
    : QObject(parent), project_(std::move(project)), options_(std::move(options)) {
    // The store is dereferenced without a check when the project is prepared, so it must not stay
    // null.
    if (!options_.module_store) options_.module_store = std::make_shared<const EmptyModuleStore>();
}

RuntimeWorker::~RuntimeWorker() = default;

// Returns a copy made under the lock: the caller's session stays alive even if the run drops its
// own right after, and the lock is not held during the request.
std::shared_ptr<EngineSession> RuntimeWorker::session() {
    std::lock_guard lock(session_mutex_);
    return session_;
}

void RuntimeWorker::request_stop() {
    // The flag is set before the session is looked up, while on_hello publishes the session before
    // it reads the flag. Whichever thread comes first, at least one of them sees the other's step
    // and sends "stop".
    stop_event_ = true;
    // The window shows nothing more of a run it stops but its end: what waits goes now.
    if (options_.ui_queue) options_.ui_queue->discard_all_but_terminal();
    if (auto s = session()) {
        s->request("stop");
        s->wake();
    }
}

// Notes a terminal event in ended_, which run() checks before it posts a failure. Without a queue
// the other overload turns the event into a signal.
void RuntimeWorker::post_ui(RuntimeUiEvent event) {
    if (is_terminal_runtime_ui_event(event.kind())) ended_ = true;
    if (options_.ui_queue) {
        options_.ui_queue->put(std::move(event));
    } else {
        post_ui(event.kind(), event.args());
    }
}

void RuntimeWorker::post_ui(RuntimeUiEventKind kind, std::vector<RuntimeValue> args) {
    if (is_terminal_runtime_ui_event(kind)) ended_ = true;
    if (options_.ui_queue) {
        options_.ui_queue->put(RuntimeUiEvent(kind, std::move(args)));
        return;
    }
    const std::size_t n = args.size();
    // Without a queue each event becomes a Qt signal. One with too few arguments is dropped, and
    // extra ones, such as a link's count or the mark of a validation error, are not passed on.
    switch (kind) {
        case RuntimeUiEventKind::LOG:
            if (n >= 2) emit log(qtext(args[0]), qtext(args[1]));
            break;
        case RuntimeUiEventKind::NODE_STARTED:
            if (n >= 1) emit node_started(qtext(args[0]));
            break;
        case RuntimeUiEventKind::NODE_FINISHED:
            if (n >= 1) emit node_finished(qtext(args[0]));
            break;
        case RuntimeUiEventKind::LINK_WIRE:
            if (n >= 2) emit link_wire_updated(qtext(args[0]), args[1]);
            break;
        case RuntimeUiEventKind::PORT_OUTPUT:
            if (n >= 3) emit port_output_updated(qtext(args[0]), qtext(args[1]), args[2]);
            break;
        case RuntimeUiEventKind::DEBUG_KEEPALIVE:
            emit debug_keep_alive_started();
            break;
        case RuntimeUiEventKind::FINISHED:
            emit finished();
            break;
        case RuntimeUiEventKind::STOPPED:
            emit stopped();
            break;
        case RuntimeUiEventKind::ERROR:
            if (n >= 1) emit error(qtext(args[0]));
            break;
    }
}

void RuntimeWorker::post_error(const std::string& message) {
    write_diagnostics_line(DiagnosticsLevel::Error, "[ORVS-runtime] " + message);
    post_ui(RuntimeUiEventKind::ERROR, {RuntimeValue::text(message)});
}

// An exception that gets out of the run becomes its error event, unless an end was already posted:
// a failure while the next process is being prepared must not end the run a second time.
void RuntimeWorker::run() {
    const std::optional<std::string> failure =
        catch_failure([this] { run_in_engine_process(); }, "unknown error");
    // A run that failed before its end still ends, once.
    if (failure && !ended_) post_error(*failure);
}

// Gives the project as JSON text on one line. An empty result means that the error event is
// already posted, so the caller just returns.
std::optional<std::string> RuntimeWorker::prepared_project_json() {
    try {
        // Without prepare_in_worker the project goes out as it is, neither expanded nor validated
        // here.
        if (!options_.prepare_in_worker) {
            return project_.to_dict().dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        post_ui(
            RuntimeUiEventKind::LOG,
            {RuntimeValue::text(ui_log_i18n::log_text(options_.language, "log_preparing_graph")),
             log_category_arg(LogCategory::STATUS)});
        Project expanded;
        try {
            expanded = expand_project_modules(project_, *options_.module_store);
        } catch (const std::exception& e) {
            post_ui(RuntimeUiEventKind::ERROR, {RuntimeValue::text(e.what())});
            return std::nullopt;
        }
        // Checks the expanded project, the same one that is sent to the engine, so errors inside
        // modules are found too.
        const ValidationResult result = validate_project(expanded, *options_.module_store);
        if (!result.is_valid()) {
            post_ui(RuntimeUiEventKind::LOG,
                    {RuntimeValue::text(ui_log_i18n::log_text(
                         options_.language, "log_validation_errors",
                         {{"count", LogArg(static_cast<std::int64_t>(result.errors.size()))}})),
                     log_category_arg(LogCategory::SYSTEM)});
            // The second argument marks the error as a validation report for whoever reads the
            // queue.
            post_ui(RuntimeUiEventKind::ERROR,
                    {RuntimeValue::text(format_validation_report(result, options_.language)),
                     RuntimeValue::text(std::string(RUNTIME_ERROR_VALIDATION))});
            return std::nullopt;
        }
        return expanded.to_dict().dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        post_ui(RuntimeUiEventKind::ERROR, {RuntimeValue::text(e.what())});
        return std::nullopt;
    }
}

// Takes a process, prepares the project, runs it and clears up. Each early return before the run
// has posted its own error, so the run still ends exactly once for the window.
void RuntimeWorker::run_in_engine_process() {
    // The process starts first, so that Python comes up while the project is prepared.
    const std::filesystem::path python = engine_python_executable();
    if (::access(python.c_str(), X_OK) != 0) {
        post_error(ui_log_i18n::log_text(options_.language, "log_engine_python_missing",
                                         {{"path", python.string()}}));
        return;
    }
    const auto package_dir = find_engine_package_dir();
    if (!package_dir) {
        post_error(ui_log_i18n::log_text(options_.language, "log_engine_package_missing"));
        return;
    }
    std::string error;
    std::optional<EngineProcess> process = take_engine_process(python, *package_dir, error);
    if (!process) {
        post_error(
            ui_log_i18n::log_text(options_.language, "log_engine_start_failed", {{"err", error}}));
        return;
    }
    // EngineRun reads these from one thread and must not block on any of them.
    for (const int fd : {process->event_fd(), process->channel_fd(), process->output_fd()}) {
        set_nonblocking(fd);
    }
    const std::optional<std::string> project_json = prepared_project_json();
    if (!project_json) return;  // the process ends with its object

    const WireJson options = {
        {"test_mode", options_.test_mode},
        {"node_timeout_sec", options_.node_timeout_sec},
        {"state_db_path",
         options_.state_db_path ? WireJson(*options_.state_db_path) : WireJson(nullptr)},
        {"debug_keep_alive_on_finish", options_.debug_keep_alive_on_finish},
        {"log_language", std::string(language_code(options_.language))},
        {"known_hosts_path", ssh_known_hosts_path()},
    };
    // Joined as text, since the project is already serialized and need not be parsed again. The
    // result has the form ["start",{project},{options}] with one LF at its end; line breaks inside
    // JSON strings are escaped, so they cannot cut the line.
    std::string start_line = "[\"start\"," + *project_json + "," + options.dump() + "]\n";

    // Wakes the loop from other threads: the session's callback adds 1 to the counter, and poll in
    // wait_and_read returns.
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto session = std::make_shared<EngineSession>(process->channel_fd(), [wake_fd] {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    });
    EngineRun engine_run(*this, *process, session, wake_fd, options_.ui_queue,
                         std::move(start_line), [this, session] {
                             std::lock_guard lock(session_mutex_);
                             session_ = session;
                         });
    RuntimeUiEvent terminal = engine_run.run();
    {
        std::lock_guard lock(session_mutex_);
        // From here on peeks come back empty and other requests do nothing.
        session_.reset();
    }
    // Other threads may still hold a copy of the session, so it is detached before wake_fd is
    // closed and before the process object goes with its channel.
    session->detach();
    ::close(wake_fd);
    process->wait_exit(EXIT_WAIT_MS);
    // Nothing of the run outlives its end: neither the process nor what its block code forked
    // (which would keep the ports it listened on from the next run).
    process->end_group(EXIT_WAIT_MS);
    // Posted last, so that a run started in answer to it does not meet the old process group.
    post_ui(terminal.kind(), terminal.args());
    // The process is reaped with its object; the next run's starts now.
    prepare_engine_process(python, *package_dir);
}

void RuntimeWorker::apply_port_log_flags(const std::string& node_id, const Json& log_inputs,
                                         const Json& log_outputs) {
    // Without a running session the flags are not sent and not kept for later. The two JSON types
    // differ, so the values cross over as text.
    if (auto s = session()) {
        s->request("port_log_flags", WireJson::array({node_id, WireJson::parse(log_inputs.dump()),
                                                      WireJson::parse(log_outputs.dump())}));
    }
}

void RuntimeWorker::apply_store_in_db_flags(const std::string& node_id,
                                            const std::vector<std::string>& store_in_db) {
    if (auto s = session()) {
        s->request("store_in_db_flags", WireJson::array({node_id, store_in_db}));
    }
}

// Asks the engine and blocks the calling thread for up to PEEK_TIMEOUT_SEC. A stop, no session, no
// answer in time, or a non-array where a list is wanted all give an empty result rather than an
// error.
RuntimeWorker::PeekAnswer RuntimeWorker::peek_on_runtime_loop(const std::string& name,
                                                              std::vector<RuntimeValue> args,
                                                              bool wants_list) {
    if (stop_event_) return {};
    const auto s = session();
    if (!s) return {};
    WireJson wire_args = WireJson::array();
    for (const auto& arg : args) wire_args.push_back(runtime_value_to_wire(arg));
    const auto answer =
        s->ask(name, std::move(wire_args), std::chrono::duration<double>(PEEK_TIMEOUT_SEC));
    PeekAnswer result;
    if (!answer) return result;
    if (!wants_list) {
        result.value = runtime_value_from_wire(*answer);
    } else if (answer->is_array()) {
        for (const auto& item : *answer) result.list.push_back(runtime_value_from_wire(item));
    }
    return result;
}

RuntimeValue RuntimeWorker::peek_output_port(const std::string& node_id, const std::string& port) {
    return peek_on_runtime_loop("peek_output_port",
                                {RuntimeValue::text(node_id), RuntimeValue::text(port)}, false)
        .value;
}

RuntimeValue RuntimeWorker::peek_link_source_value(const std::string& source_node_id,
                                                   const std::string& source_port,
                                                   const std::optional<std::string>& target_node_id,
                                                   const std::optional<std::string>& target_port) {
    // A target that is not given is sent as null, so the argument keeps its place in the list.
    auto optional_text = [](const std::optional<std::string>& s) {
        return s ? RuntimeValue::text(*s) : RuntimeValue::none();
    };
    return peek_on_runtime_loop(
               "peek_link_source_value",
               {RuntimeValue::text(source_node_id), RuntimeValue::text(source_port),
                optional_text(target_node_id), optional_text(target_port)},
               false)
        .value;
}

RuntimeValue RuntimeWorker::peek_link_wire_value(const std::string& link_id) {
    return peek_on_runtime_loop("peek_link_wire_value", {RuntimeValue::text(link_id)}, false).value;
}

std::int64_t RuntimeWorker::peek_link_wire_emit_seq(const std::string& link_id) {
    const RuntimeValue v =
        peek_on_runtime_loop("peek_link_wire_emit_seq", {RuntimeValue::text(link_id)}, false).value;
    // Any answer but an integer, an empty one included, counts as 0.
    return v.kind() == RuntimeValue::Kind::Int ? v.as_int() : 0;
}

std::vector<RuntimeValue> RuntimeWorker::peek_link_wire_history(const std::string& link_id) {
    return peek_on_runtime_loop("peek_link_wire_history", {RuntimeValue::text(link_id)}, true).list;
}

std::optional<LinkWireHistoryTail> RuntimeWorker::peek_link_wire_history_after(
    const std::string& link_id, std::int64_t count) {
    std::vector<RuntimeValue> list =
        peek_on_runtime_loop("peek_link_wire_history_after",
                             {RuntimeValue::text(link_id), RuntimeValue::from_int(count)}, true)
            .list;
    // The list must begin with an integer, followed by the values: 7, "a", "b" gives a tail with 7
    // and the two texts. No answer or another form gives nullopt, which differs from a tail
    // without values.
    if (list.empty() || list.front().kind() != RuntimeValue::Kind::Int) return std::nullopt;
    LinkWireHistoryTail tail{list.front().as_int(), {}};
    tail.values.assign(std::make_move_iterator(list.begin() + 1),
                       std::make_move_iterator(list.end()));
    return tail;
}

void RuntimeWorker::inject_to_link_target(const std::string& target_node_id,
                                          const std::string& target_port, const RuntimeValue& value,
                                          bool pulse, double pulse_gap_sec) {
    // Sent without waiting for a result. The caller learns nothing of a failure; the engine's
    // inject_failed event puts it into the log through on_event.
    if (auto s = session()) {
        s->request("inject", WireJson::array({target_node_id, target_port,
                                              runtime_value_to_wire(value), pulse, pulse_gap_sec}));
    }
}

}  // namespace orvs
