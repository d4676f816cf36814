// The in-process engine host: the engine in this process's embedded interpreter. Benchmarks and
// tests with a stand-in engine use it; local runs of the application run in an engine process.
// Python's headers name a struct member "slots", which Qt defines as a macro: Python first.
// clang-format off
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "core/runtime_worker.hpp"
// clang-format on

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "core/runtime_value_python.hpp"
#include "core/ui_log_i18n.hpp"
#include "storage/paths.hpp"

namespace pyb = pybind11;
using namespace std::chrono_literals;

// Types holding pybind11 objects share pybind11's hidden visibility.
#if defined(__GNUC__) && !defined(_WIN32)
#define ORVS_PYTHON_SIDE __attribute__((visibility("hidden")))
#else
#define ORVS_PYTHON_SIDE
#endif

namespace orvs {

namespace {

// A stop that the engine's own checks cannot deliver (code that never awaits) is escalated into
// an exception raised in the runtime thread, once the loop has shown no sign of life this long.
constexpr auto STOP_ESCALATE_AFTER = 0.5s;
// A heartbeat at least this old means the loop is stuck. A loop that still beats is left to the
// engine's own stop checks, however long it takes to wind down.
constexpr auto LOOP_STALE_AFTER = 0.5s;
// The gap between two interruptions of the same run, since block code may catch the first
// exception and carry on.
constexpr auto STOP_ESCALATE_REPEAT = 0.5s;
constexpr auto WATCH_TICK = 50ms;

// Reads the steady clock, so a change of the system time cannot make a heartbeat look old or new.
// A plain integer fits the atomic last_beat_ns_.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// str() of the error, or its type's name when that is empty.
std::string python_error_text(const pyb::error_already_set& e) {
    // Needs the GIL. For example, ValueError("bad") gives "bad", while a bare ValueError() prints
    // as nothing and gives "ValueError", so the user does not get an empty message.
    std::string text = python_printed_text(e.value());
    if (text.empty()) text = python_printed_text(e.type().attr("__name__"));
    return text;
}

}  // namespace

// What the interface thread and the runtime thread share during a run, beside the stop flag
// and the event queue: the requests for the engine's loop and the stop watchdog's state.
class ORVS_PYTHON_SIDE RuntimeRunChannel {
public:
    using Request = std::function<void(pyb::handle host)>;

    // Interface thread: queue a call for the loop; false when no loop is running.
    bool submit(Request request) {
        // The wake-up is sent under the same lock that detach() takes, so wake_fd_ cannot be reset
        // between the check of attached_ and the send.
        std::lock_guard lock(mutex_);
        if (!attached_) return false;
        requests_.push_back(std::move(request));
        // One byte wakes the loop for the whole queue: three requests submitted before process()
        // runs send one byte. This keeps a busy interface from filling the socket. On the POSIX
        // side the flags also keep send from blocking the caller or raising SIGPIPE.
        if (!wake_pending_) {
            wake_pending_ = true;
#ifdef _WIN32
            ::send(static_cast<SOCKET>(wake_fd_), "x", 1, 0);
#else
            ::send(static_cast<int>(wake_fd_), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
        }
        return true;
    }

    // Runtime thread, GIL held: the loop runs and reads wake-ups from the other end of fd.
    void attach(std::intptr_t wake_fd, unsigned long thread_ident) {
        {
            // Requests are accepted from here on. Clearing wake_pending_ makes the first of them
            // send a byte to the new descriptor, even if the flag was left set by an earlier run.
            std::lock_guard lock(mutex_);
            attached_ = true;
            wake_pending_ = false;
            wake_fd_ = wake_fd;
        }
        thread_ident_ = thread_ident;
        // The order matters: with engine_running_ set before the first beat, the watchdog could
        // see a running engine with an ancient heartbeat and interrupt it at once.
        heartbeat();
        engine_running_ = true;
    }

    // Runtime thread: no further requests; those still queued are dropped unanswered.
    void detach() {
        // Declared outside the locked block so that the dropped requests are destroyed after the
        // mutex is released. Destroying a queued peek breaks its promise, which wakes the waiting
        // caller before its timeout.
        std::deque<Request> dropped;
        {
            std::lock_guard lock(mutex_);
            attached_ = false;
            wake_fd_ = -1;
            dropped.swap(requests_);
        }
    }

    // Runtime thread, GIL held: runs every queued request.
    void process(pyb::handle host) {
        std::deque<Request> batch;
        {
            std::lock_guard lock(mutex_);
            // Cleared in the same locked step that takes the batch: a request submitted later
            // finds the flag down and sends a new byte, so it is not left waiting in the queue.
            wake_pending_ = false;
            batch.swap(requests_);
        }
        // Requests run without the mutex, so submit() does not wait for Python calls. Each goes
        // through run_logged on its own, in the order of submission.
        for (auto& request : batch) {
            run_logged("[ORVS-runtime] loop request", [&] { request(host); });
        }
    }

    // Called from the loop through the bridge; the age of this value is how watch() tells a live
    // loop from a stuck one.
    void heartbeat() { last_beat_ns_ = steady_now_ns(); }

    // Runtime thread, GIL held: the engine's run is over; an escalation still pending for the
    // runtime thread is withdrawn so that it cannot strike the tear-down.
    void engine_ended() {
        // Both this method and escalate() hold the GIL, so an escalation either comes wholly
        // before, and is withdrawn by the null exception below, or comes after and finds the flag
        // down. An ident of 0 means that no loop was attached.
        engine_running_ = false;
        if (thread_ident_ != 0) PyThreadState_SetAsyncExc(thread_ident_, nullptr);
    }

    // Runtime thread, GIL held.
    void set_stop_exception(pyb::handle type) {
        stop_exception_ = pyb::reinterpret_borrow<pyb::object>(type);
    }
    // Must run with the GIL held, because dropping the reference may free a Python object. The
    // channel can outlive the run, so its destructor is no place for this.
    void release_python() { stop_exception_ = pyb::object(); }
    // GIL held: the error is the engine's stop error (an escalated stop may surface anywhere).
    bool is_stop_error(const pyb::error_already_set& e) const {
        // Until the host has handed over its stop type there is nothing to match, and no error
        // counts as a stop.
        return stop_exception_ && e.matches(stop_exception_);
    }

    // Call before the watchdog starts: run_over_ is true between runs, and watch() would return at
    // once. The old thread ident is cleared so that a late escalation cannot aim at the previous
    // run's thread.
    void begin_run() {
        std::lock_guard lock(watch_mutex_);
        run_over_ = false;
        thread_ident_ = 0;
        engine_running_ = false;
    }

    // Releases watch() from either of its waits, so that the watchdog can be joined. It also ends
    // a watchdog that saw no stop at all.
    void end_run() {
        {
            std::lock_guard lock(watch_mutex_);
            run_over_ = true;
        }
        watch_cv_.notify_all();
    }

    // The stop flag must be set before this call. Taking and releasing the mutex closes the gap in
    // which the watchdog has tested the flag but is not yet asleep; without it the notification
    // could be lost and the escalation would not start.
    void notify_stop() {
        { std::lock_guard lock(watch_mutex_); }
        watch_cv_.notify_all();
    }

    // Watchdog thread: waits for a stop, then escalates while the loop is stuck.
    void watch(const std::atomic<bool>& stop_event) {
        std::unique_lock lock(watch_mutex_);
        // A stop requested before the run began passes this wait at once. Escalation still has to
        // wait for engine_running_, which attach() sets.
        watch_cv_.wait(lock, [&] { return run_over_ || stop_event.load(); });
        const auto stop_time = std::chrono::steady_clock::now();
        auto last_escalation = std::chrono::steady_clock::time_point{};
        while (!run_over_) {
            if (watch_cv_.wait_for(lock, WATCH_TICK, [&] { return run_over_; })) break;
            const auto now = std::chrono::steady_clock::now();
            const auto beat_age = std::chrono::nanoseconds(steady_now_ns() - last_beat_ns_.load());
            // All four conditions must clear. With a stop at 0 s and the last beat at 0.2 s, the
            // beat is stale from 0.7 s, so the first interruption comes at the next 50 ms tick and
            // a second one about 0.5 s later if the loop stays silent.
            if (now - stop_time < STOP_ESCALATE_AFTER || beat_age < LOOP_STALE_AFTER ||
                now - last_escalation < STOP_ESCALATE_REPEAT || !engine_running_) {
                continue;
            }
            // escalate() may wait for the GIL. Holding watch_mutex_ meanwhile would block
            // notify_stop() and end_run(), and with the former the thread that asked for the stop.
            lock.unlock();
            escalate();
            lock.lock();
            last_escalation = now;
        }
    }

private:
    // Repeats the checks once the GIL is held, since the engine may have ended during the wait for
    // it. The exception is only marked as pending here: Python raises it when the runtime thread
    // next executes bytecode, so a blocking native call is not cut short.
    void escalate() {
        const PyGILState_STATE gil = PyGILState_Ensure();
        if (engine_running_ && stop_exception_ && thread_ident_ != 0) {
            PyThreadState_SetAsyncExc(thread_ident_, stop_exception_.ptr());
            write_diagnostics_line(DiagnosticsLevel::Warning,
                                   "[ORVS-runtime] stop: interrupting code that does not yield");
        }
        PyGILState_Release(gil);
    }

    // Guards the request queue and the four fields up to wake_fd_. It is separate from
    // watch_mutex_, so submitting requests and watching for a stop do not hold each other up.
    std::mutex mutex_;
    std::deque<Request> requests_;
    bool attached_ = false;
    bool wake_pending_ = false;
    std::intptr_t wake_fd_ = -1;

    std::mutex watch_mutex_;
    std::condition_variable watch_cv_;
    // True outside a run; guarded by watch_mutex_ and part of both wait conditions in watch().
    bool run_over_ = true;
    // The atomics are written by the runtime thread and read by the watchdog without a common
    // lock.
    std::atomic<std::int64_t> last_beat_ns_{0};
    std::atomic<bool> engine_running_{false};
    std::atomic<unsigned long> thread_ident_{0};
    pyb::object stop_exception_;  // touched with the GIL held only
};

// The object the Python host reports through; lives while the host does.
class ORVS_PYTHON_SIDE RuntimeHostBridge {
public:
    RuntimeHostBridge(RuntimeWorker* worker, std::shared_ptr<RuntimeRunChannel> channel,
                      const std::atomic<bool>* stop_event)
        : worker_(worker), channel_(std::move(channel)), stop_event_(stop_event) {}

    void post_log(pyb::handle message, pyb::handle category) {
        // A category of None, which is also the default on the Python side, becomes the system
        // category.
        RuntimeValue category_value = runtime_value_from_python(category);
        if (category_value.is_none()) category_value = log_category_arg(LogCategory::SYSTEM);
        worker_->post_ui(RuntimeUiEventKind::LOG, {text_of(message), std::move(category_value)});
    }
    void post_node_started(pyb::handle node_id) {
        worker_->post_ui(RuntimeUiEventKind::NODE_STARTED, {text_of(node_id)});
    }
    void post_node_finished(pyb::handle node_id) {
        worker_->post_ui(RuntimeUiEventKind::NODE_FINISHED, {text_of(node_id)});
    }
    void post_link_wire(pyb::handle link_id, pyb::handle value, pyb::handle emit_seq) {
        std::vector<RuntimeValue> args{text_of(link_id), runtime_value_from_python(value)};
        RuntimeValue seq = runtime_value_from_python(emit_seq);
        // The sequence number is optional: with an integer the event has three arguments,
        // otherwise two. A receiver must check the count before reading the third.
        if (seq.kind() == RuntimeValue::Kind::Int) args.push_back(std::move(seq));
        worker_->post_ui(RuntimeUiEventKind::LINK_WIRE, std::move(args));
    }
    void post_port_output(pyb::handle node_id, pyb::handle port, pyb::handle value) {
        worker_->post_ui(RuntimeUiEventKind::PORT_OUTPUT,
                         {text_of(node_id), text_of(port), runtime_value_from_python(value)});
    }
    void post_keepalive() { worker_->post_ui(RuntimeUiEventKind::DEBUG_KEEPALIVE); }
    bool should_stop() const { return stop_event_->load(); }

    void inject_failed(const std::string& error_text) {
        worker_->post_ui(
            RuntimeUiEventKind::LOG,
            {RuntimeValue::text(ui_log_i18n::log_text(worker_->language(), "log_link_inject_failed",
                                                      {{"exc", LogArg(error_text)}})),
             log_category_arg(LogCategory::SYSTEM)});
    }

    RuntimeRunChannel& channel() { return *channel_; }

private:
    // Text passes through unchanged and other values are printed, so the events carry text for ids
    // and messages even when Python hands over, say, the integer 7.
    static RuntimeValue text_of(pyb::handle value) {
        RuntimeValue v = runtime_value_from_python(value);
        if (v.kind() == RuntimeValue::Kind::Text) return v;
        return RuntimeValue::text(python_printed_text(value));
    }

    // Not owned: the worker and its stop flag must outlive every use of the bridge. The channel is
    // shared instead.
    RuntimeWorker* worker_;
    std::shared_ptr<RuntimeRunChannel> channel_;
    const std::atomic<bool>* stop_event_;
};

}  // namespace orvs

PYBIND11_EMBEDDED_MODULE(_orvs_runtime_bridge, m) {
    using orvs::RuntimeHostBridge;
    // The shared_ptr holder matches the make_shared in run_embedded, so C++ and the Python host
    // own the same bridge together.
    pyb::class_<RuntimeHostBridge, std::shared_ptr<RuntimeHostBridge>>(m, "RuntimeHostBridge")
        .def("post_log", &RuntimeHostBridge::post_log, pyb::arg("message"),
             pyb::arg("category") = pyb::none())
        .def("post_node_started", &RuntimeHostBridge::post_node_started)
        .def("post_node_finished", &RuntimeHostBridge::post_node_finished)
        .def("post_link_wire", &RuntimeHostBridge::post_link_wire, pyb::arg("link_id"),
             pyb::arg("value"), pyb::arg("emit_seq") = pyb::none())
        .def("post_port_output", &RuntimeHostBridge::post_port_output)
        .def("post_keepalive", &RuntimeHostBridge::post_keepalive)
        .def("should_stop", &RuntimeHostBridge::should_stop)
        .def("inject_failed", &RuntimeHostBridge::inject_failed)
        .def("set_stop_exception",
             [](RuntimeHostBridge& b, pyb::handle type) { b.channel().set_stop_exception(type); })
        .def("attach_loop",
             [](RuntimeHostBridge& b, std::intptr_t wake_fd, unsigned long thread_ident) {
                 b.channel().attach(wake_fd, thread_ident);
             })
        .def("detach_loop", [](RuntimeHostBridge& b) { b.channel().detach(); })
        .def("process_requests",
             [](RuntimeHostBridge& b, pyb::handle host) { b.channel().process(host); })
        .def("heartbeat", [](RuntimeHostBridge& b) { b.channel().heartbeat(); })
        .def("engine_ended", [](RuntimeHostBridge& b) { b.channel().engine_ended(); });
}

namespace orvs {

// Call before the other embedded methods, which use channel_ without a check. A second call keeps
// the existing channel and whatever is queued in it.
void RuntimeWorker::use_embedded_engine() {
    if (!channel_) channel_ = std::make_shared<RuntimeRunChannel>();
}

void RuntimeWorker::embedded_notify_stop() { channel_->notify_stop(); }

// Blocks the calling thread for the whole run and posts exactly one terminal event at its end. The
// GIL must not be held by the caller's thread when the watchdog is joined.
void RuntimeWorker::run_embedded(const std::string& project_json) {
    const std::shared_ptr<RuntimeRunChannel> channel = channel_;
    channel->begin_run();
    std::thread watchdog([channel, this] { channel->watch(stop_event_); });
    std::optional<RuntimeUiEvent> terminal;
    {
        pyb::gil_scoped_acquire gil;
        try {
            pyb::module_::import("_orvs_runtime_bridge");  // registers the bridge's class
            auto bridge = std::make_shared<RuntimeHostBridge>(this, channel, &stop_event_);
            pyb::object host =
                pyb::module_::import("orvs_app.core.runtime_host")
                    .attr("RuntimeHost")(project_json, bridge, options_.test_mode,
                                         options_.node_timeout_sec,
                                         options_.state_db_path ? pyb::cast(*options_.state_db_path)
                                                                : pyb::object(pyb::none()),
                                         options_.debug_keep_alive_on_finish,
                                         std::string(language_code(options_.language)),
                                         pyb::arg("known_hosts_path") = ssh_known_hosts_path());
            // "stopped" is the one outcome told apart; any other string counts as finished.
            const std::string outcome = host.attr("run")().cast<std::string>();
            terminal.emplace(outcome == "stopped" ? RuntimeUiEventKind::STOPPED
                                                  : RuntimeUiEventKind::FINISHED);
        } catch (const pyb::error_already_set& e) {
            // A stop error counts as a stop only if one was requested; otherwise it is reported as
            // an error. This handler has to precede the one for std::exception, which is a base of
            // error_already_set.
            if (stop_event_ && channel->is_stop_error(e)) {
                terminal.emplace(RuntimeUiEventKind::STOPPED);
            } else {
                write_diagnostics_line(DiagnosticsLevel::Error,
                                       std::string("[ORVS-runtime] run failed: ") + e.what());
                terminal.emplace(
                    RuntimeUiEventKind::ERROR,
                    std::vector<RuntimeValue>{RuntimeValue::text(python_error_text(e))});
            }
        } catch (const std::exception& e) {
            terminal.emplace(RuntimeUiEventKind::ERROR,
                             std::vector<RuntimeValue>{RuntimeValue::text(e.what())});
        }
        // Also covers a host that failed before detaching its loop: peeks still queued are
        // released here. Repeating it after a normal detach changes nothing.
        channel->detach();
        channel->release_python();
    }
    channel->end_run();
    // The GIL is released by now. Joining with it held could deadlock, as the watchdog may be
    // waiting for it in escalate().
    watchdog.join();
    // Posted after the loop is detached and the watchdog is gone, so receivers can treat the run
    // as over.
    post_ui(terminal->kind(), terminal->args());
}

void RuntimeWorker::embedded_port_log_flags(const std::string& node_id, const Json& log_inputs,
                                            const Json& log_outputs) {
    // The flags are turned into JSON text in the calling thread, so the request owns its data and
    // needs no GIL until it runs. With no loop attached the update is dropped.
    channel_->submit(
        [node_id, inputs = log_inputs.dump(), outputs = log_outputs.dump()](pyb::handle host) {
            try {
                host.attr("update_port_log_flags")(node_id, inputs, outputs);
            } catch (const pyb::error_already_set& e) {
                write_diagnostics_line(DiagnosticsLevel::Warning,
                                       std::string("[ORVS-runtime] port log flags: ") + e.what());
            }
        });
}

void RuntimeWorker::embedded_store_in_db_flags(const std::string& node_id,
                                               const std::vector<std::string>& store_in_db) {
    channel_->submit([node_id, store_in_db](pyb::handle host) {
        try {
            // The list is built inside the request because creating Python objects needs the GIL,
            // which the calling thread may not hold.
            host.attr("update_store_in_db_flags")(node_id, pyb::cast(store_in_db));
        } catch (const pyb::error_already_set& e) {
            write_diagnostics_line(DiagnosticsLevel::Warning,
                                   std::string("[ORVS-runtime] store-in-db flags: ") + e.what());
        }
    });
}

RuntimeWorker::PeekAnswer RuntimeWorker::embedded_peek(const std::string& name,
                                                       std::vector<RuntimeValue> args,
                                                       bool wants_list) {
    // Shared because std::function needs a copyable callable, and because the caller may time out
    // and leave before the request runs; a late answer then goes to a promise that nobody reads.
    auto promise = std::make_shared<std::promise<PeekAnswer>>();
    std::future<PeekAnswer> answer = promise->get_future();
    const bool scheduled =
        channel_->submit([promise, name, args = std::move(args), wants_list](pyb::handle host) {
            PeekAnswer result;
            try {
                // The host's peek takes the name first and then the arguments: two arguments make
                // a tuple of three.
                pyb::tuple call_args(args.size() + 1);
                call_args[0] = pyb::str(name);
                for (std::size_t i = 0; i < args.size(); ++i) {
                    call_args[i + 1] = runtime_value_to_python(args[i]);
                }
                pyb::object value = host.attr("peek")(*call_args);
                if (!wants_list) {
                    // A result that is not a Python list, a tuple included, leaves the list empty
                    // when a list was wanted.
                    result.value = runtime_value_from_python(value);
                } else if (PyList_Check(value.ptr())) {
                    for (pyb::handle item : value) {
                        result.list.push_back(runtime_value_from_python(item));
                    }
                }
            } catch (...) {
                // A failure part of the way through a list discards the items already converted.
                // The promise is still fulfilled, so the caller gets an empty answer without
                // waiting out the timeout.
                result = PeekAnswer{};
            }
            promise->set_value(std::move(result));
        });
    // Without a loop the answer is empty at once, with no wait of 0.15 s.
    if (!scheduled) return {};
    const auto timeout = std::chrono::duration<double>(PEEK_TIMEOUT_SEC);
    if (answer.wait_for(timeout) != std::future_status::ready) return {};
    try {
        // Throws when detach() dropped the request and so broke its promise; the caller sees the
        // same empty answer as after a timeout.
        return answer.get();
    } catch (...) {
        return {};
    }
}

void RuntimeWorker::embedded_inject(const std::string& target_node_id,
                                    const std::string& target_port, const RuntimeValue& value,
                                    bool pulse, double pulse_gap_sec) {
    // The request may capture this, because it either runs during run_embedded or is dropped by
    // the detach at its end, while the worker still exists. The value is copied and becomes a
    // Python object once the GIL is held.
    channel_->submit(
        [this, target_node_id, target_port, value, pulse, pulse_gap_sec](pyb::handle host) {
            try {
                host.attr("inject")(target_node_id, target_port, runtime_value_to_python(value),
                                    pulse, pulse_gap_sec);
            } catch (const pyb::error_already_set& e) {
                post_ui(RuntimeUiEventKind::LOG, {RuntimeValue::text(ui_log_i18n::log_text(
                                                      options_.language, "log_link_inject_failed",
                                                      {{"exc", LogArg(python_error_text(e))}})),
                                                  log_category_arg(LogCategory::SYSTEM)});
            }
        });
}

}  // namespace orvs
