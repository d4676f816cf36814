/*
 * Brings the values seen on links to the window and sends values the user enters into a link's
 * target. A reported value with a running count is checked against the last count shown, so
 * repeats are dropped and gaps are filled from the worker's history; it then reaches the sidebar's
 * log and the inject dialogs open on that link. Two caches, one by link and one by target port,
 * keep recent values so that an empty sidebar log can be refilled. Inject dialogs are held in a
 * list of guarded pointers, which the methods here test before use because a dialog can be deleted
 * at any time.
 */
#include "ui/window/links_controller.hpp"

#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "canvas/project_state.hpp"
#include "core/link_wire_value.hpp"
#include "core/runtime_worker.hpp"
#include "io/remote_player_test.hpp"
#include "models/qt_text.hpp"
#include "ui/dialog_util.hpp"
#include "ui/link_inject_dialog.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window/window_context.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

// Milliseconds the status bar keeps the message about a sent value.
constexpr int SENT_STATUS_MS = 4000;

}  // namespace

LinksController::LinksController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context) {
    // The sidebar can be absent, so its other uses here are guarded as well.
    if (context_.sidebar)
        connect(context_.sidebar, &RightSidebar::link_incoming_cleared, this,
                &LinksController::_sync_inject_dialogs_after_panel_clear);
}

// Shows counted values in rising order. With 3 as the last count shown, a 3 is dropped, a 4 is
// pushed directly, and a 7 first has 4 to 6 filled in from the history.
void LinksController::_on_link_wire_updated(const QString& link_id, const RuntimeValue& value,
                                            std::optional<std::int64_t> emit_seq) {
    // Values that still arrive while a run, a device test or the application is ending are dropped
    // before they touch counts, caches or logs.
    if (context_.runs->runtime_shutting_down() || context_.shell->application_closing() ||
        context_.runs->device_test_stopping())
        return;
    // Without a positive count there is nothing to order by, so the value is shown as it comes and
    // the stored count stays untouched.
    if (!emit_seq || *emit_seq <= 0) {
        _push_link_wire_value_to_ui(link_id, value);
        return;
    }
    // The counts belong to one run.
    if (_link_wire_seq_worker.data() != static_cast<QObject*>(context_.runs->runtime_worker())) {
        // With the old counts kept, low counts from a new worker would compare as already shown
        // and be dropped.
        _link_wire_gui_seq.clear();
        _link_wire_seq_worker = context_.runs->runtime_worker();
    }
    const auto seq = static_cast<quint64>(*emit_seq);
    // A link with nothing shown yet starts at 0: a first count of 1 leaves no gap, a first count
    // of 3 asks for 1 and 2.
    const quint64 shown = _link_wire_gui_seq.value(link_id, 0);
    if (seq <= shown) return;
    if (seq > shown + 1) _fill_link_wire_gap(link_id, shown, seq);
    _push_link_wire_value_to_ui(link_id, value);
    // The count advances even if the value was empty or the gap could not be filled, so the same
    // gap is not asked for again.
    _link_wire_gui_seq.insert(link_id, seq);
}

void LinksController::_on_remote_link_wire_updated(const QString& link_id,
                                                   const RuntimeValue& value) {
    // Checked here too, because the cache below is written before the shared handler makes its own
    // check.
    if (context_.runs->runtime_shutting_down() || context_.shell->application_closing() ||
        context_.runs->device_test_stopping())
        return;
    const ProjectState* state = context_.documents->project_state();
    // The cache key is the link's target, so the link must be in the active project; a value for
    // an unknown link is still passed on.
    if (const Link* link = state ? state->get_link(to_std_string(link_id)) : nullptr)
        _remote_target_input_cache[{link->target_node_id, link->target_port}] = value;
    _on_link_wire_updated(link_id, value);
}

// Pushes the values strictly between the two counts, as far as the history still holds them. The
// caller pushes the value of seq itself afterwards, which keeps the log in order.
void LinksController::_fill_link_wire_gap(const QString& link_id, quint64 shown, quint64 seq) {
    // The values between were coalesced on the way. The engine is asked once per link and turn
    // of the event loop; its answer reaches past every event of the turn, since they were all
    // reported before it.
    auto tail = _link_wire_turn_tails.constFind(link_id);
    if (tail == _link_wire_turn_tails.cend()) {
        if (!context_.runs->runtime_worker()) return;
        // An empty map means no clearing is queued yet, so one timer serves all links asked about
        // in this turn.
        if (_link_wire_turn_tails.isEmpty()) {
            QTimer::singleShot(0, this, [this] { _link_wire_turn_tails.clear(); });
        }
        // An answer without a value is stored too, so a failed request is not repeated within the
        // turn. A later gap of the link in the same turn begins further on and is served from this
        // answer.
        tail = _link_wire_turn_tails.insert(
            link_id, context_.runs->runtime_worker()->peek_link_wire_history_after(
                         link_id.toStdString(), static_cast<std::int64_t>(shown)));
    }
    if (!tail->has_value()) return;
    const LinkWireHistoryTail& answer = **tail;
    // values[k] is the value of count first + k.
    const auto kept = static_cast<std::int64_t>(answer.values.size());
    // With an answer ending at count 10 and four values kept, first is 7.
    const std::int64_t first = answer.emit_seq - kept + 1;
    // Overlap of the gap and the kept values. With first 7, shown 4 and seq 9, from is 7 and to is
    // 8, so values[0] and values[1] are pushed and counts 5 and 6 are skipped. With no values
    // kept, first lies past emit_seq and the loop does not run.
    const auto from = std::max<std::int64_t>(static_cast<std::int64_t>(shown) + 1, first);
    const auto to = std::min<std::int64_t>(static_cast<std::int64_t>(seq) - 1, answer.emit_seq);
    for (std::int64_t count = from; count <= to; ++count) {
        _push_link_wire_value_to_ui(link_id,
                                    answer.values[static_cast<std::size_t>(count - first)]);
    }
}

void LinksController::_push_link_wire_value_to_ui(const QString& link_id,
                                                  const RuntimeValue& value) {
    // Empty values are neither logged nor remembered, so the last nonempty one stays available for
    // a refill.
    if (!link_wire_value_is_nonempty(value)) return;
    _link_wire_last_nonempty.insert(link_id, value);
    // One stamp for every log of the link: the time the value reached the window.
    const QTime passed = incoming_log_time();
    if (context_.sidebar)
        context_.sidebar->append_link_incoming_entry(link_id.toStdString(), value, passed);
    for (const QPointer<LinkInjectDialog>& dialog : _link_inject_dialogs) {
        if (dialog && to_qstring(dialog->link().id) == link_id)
            dialog->append_incoming_entry(value, passed);
    }
}

// Gives an empty sidebar log one entry from the caches. A link that already has a log is left
// alone, as the cached value would only be added to it a second time.
void LinksController::_refresh_link_incoming_from_cache(const QString& link_id) {
    if (!context_.sidebar) return;
    const std::string id = link_id.toStdString();
    if (context_.sidebar->has_incoming_log(id)) return;
    const ProjectState* state = context_.documents->project_state();
    const Link* link = state ? state->get_link(id) : nullptr;
    if (!link) return;
    RuntimeValue value;
    // The link's own last value goes first. The other cache is keyed by target port, so it can
    // also hold a value that was injected there.
    if (const auto last = _link_wire_last_nonempty.constFind(link_id);
        last != _link_wire_last_nonempty.cend()) {
        value = *last;
    } else if (const auto input =
                   _remote_target_input_cache.find({link->target_node_id, link->target_port});
               input != _remote_target_input_cache.end()) {
        value = input->second;
    }
    _push_link_wire_value_to_ui(link_id, value);
}

LinkInjectDialog* LinksController::_link_inject_dialog_for(const QString& link_id) const {
    for (const QPointer<LinkInjectDialog>& dialog : _link_inject_dialogs) {
        if (dialog && to_qstring(dialog->link().id) == link_id) return dialog;
    }
    return nullptr;
}

void LinksController::open_link_inject_dialog(const std::string& link_id) {
    // This id ends without a message, unlike an id missing from the project, which is logged
    // below.
    if (link_id == "__temp__") return;
    // What runs now: the local run first, else the device test.
    const QPointer<RuntimeWorker> worker = context_.runs->running_worker();
    // The device test is looked up only without a local run, so at most one of the two pointers is
    // set.
    const QPointer<RemotePlayerTestWorker> remote =
        worker ? nullptr : context_.runs->running_remote_test_worker();
    if (!worker && !remote) {
        info_box(context_.window, context_.shell->tr_text("link_inject_not_running_title"),
                 context_.shell->tr_text("link_inject_not_running_text"));
        return;
    }
    const ProjectState* state = context_.documents->project_state();
    const Link* found = state ? state->get_link(link_id) : nullptr;
    if (!found) {
        context_.shell->log_tr("log_link_not_found", std::nullopt,
                               {{QStringLiteral("link_id"), to_qstring(link_id)}});
        return;
    }
    // A copy, because the send handler below uses it long after this call, when the project's link
    // may have changed or gone.
    const Link link = *found;
    const Node* target = state->get_node(link.target_node_id);
    if (!target) {
        warning_box(context_.window, context_.shell->tr_text("link_inject_link_title"),
                    context_.shell->tr_text("link_inject_target_missing"));
        return;
    }
    LinkInjectLabels labels = link_inject_window_labels(context_.shell->language().toStdString());
    const QString id = to_qstring(link_id);
    const std::vector<IncomingLogEntry> incoming =
        context_.sidebar ? context_.sidebar->incoming_log_entries(link_id)
                         : std::vector<IncomingLogEntry>{};
    // One dialog per link: an open one gets the sidebar's entries again and comes to the front.
    if (LinkInjectDialog* open = _link_inject_dialog_for(id)) {
        open->load_incoming_entries(incoming);
        open->raise();
        open->activateWindow();
        return;
    }

    // Bound for the dialog's life to what runs now: a later run or test is not this dialog's.
    const QString target_title = to_qstring(target->title);
    // The callback holds its own copy of the id, since the reference parameter ends with this
    // call.
    auto* dialog =
        new LinkInjectDialog(link, *target, context_.window, std::move(labels), [this, link_id] {
            if (context_.sidebar) context_.sidebar->clear_link_incoming_log(link_id);
        });
    // Fixed at opening, because the worker pointer turns null when its run is deleted and a later
    // test of it would take a local dialog for a device one.
    const bool to_device = !worker;
    connect(dialog, &LinkInjectDialog::inject_requested, this,
            [this, worker, remote, to_device, link, target_title](const RuntimeValue& value,
                                                                  bool pulse, double gap_sec) {
                // A failed send stops at the warning, so neither the cache nor the status bar
                // reports a value that did not go out.
                if (to_device) {
                    // Test mode stays off: the device's graph takes the value as a real input.
                    if (!remote || !remote->send_inject_link(to_qstring(link.target_node_id),
                                                             to_qstring(link.target_port), value,
                                                             pulse, gap_sec, false)) {
                        warning_box(context_.window,
                                    context_.shell->tr_text("link_inject_tcp_fail_title"),
                                    context_.shell->tr_text("link_inject_tcp_fail_text"));
                        return;
                    }
                    _handle_link_inject_send(link, value, pulse);
                    _show_link_inject_sent("link_inject_sent_remote_status", link, target_title,
                                           pulse, gap_sec);
                    return;
                }
                if (worker) {
                    worker->inject_to_link_target(link.target_node_id, link.target_port, value,
                                                  pulse, gap_sec);
                }
                _handle_link_inject_send(link, value, pulse);
                _show_link_inject_sent("link_inject_sent_status", link, target_title, pulse,
                                       gap_sec);
            });
    // The guarded pointer can already read null when this signal arrives, so null entries are
    // removed together with the one that matches the object.
    connect(dialog, &QObject::destroyed, this, [this](QObject* gone) {
        _link_inject_dialogs.removeIf([gone](const QPointer<LinkInjectDialog>& open) {
            return open.isNull() || static_cast<QObject*>(open.data()) == gone;
        });
    });
    _link_inject_dialogs.append(dialog);
    dialog->load_incoming_entries(incoming);
    // Not modal, so the canvas and the sidebar stay usable while values are sent.
    dialog->setModal(false);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Remembers what was sent as the latest input of the target port, for a later refill of the log. A
// pulse is stored as the integer 1 whatever value came with it, and an empty value leaves the
// earlier entry in place.
void LinksController::_handle_link_inject_send(const Link& link, const RuntimeValue& value,
                                               bool pulse) {
    const RuntimeValue shown = pulse ? RuntimeValue::from_int(1) : value;
    if (!link_wire_value_is_nonempty(shown)) return;
    _remote_target_input_cache[{link.target_node_id, link.target_port}] = shown;
}

void LinksController::_show_link_inject_sent(const char* key, const Link& link,
                                             const QString& target_title, bool pulse,
                                             double gap_sec) {
    // The block may have been renamed or removed since the dialog opened: its present title is
    // used if it still exists, else the title from the opening.
    const ProjectState* now = context_.documents->project_state();
    const Node* node = now ? now->get_node(link.target_node_id) : nullptr;
    // Seconds become whole milliseconds, so a gap of 0.25 reads as 250; without a pulse the
    // placeholder is filled with nothing.
    const QString pulse_note =
        pulse
            ? fill_window_text(context_.shell->tr_text("link_inject_pulse_note"),
                               {{QStringLiteral("ms"), qlonglong(std::llround(gap_sec * 1000.0))}})
            : QString();
    context_.status->showMessage(
        fill_window_text(context_.shell->tr_text(key),
                         {{QStringLiteral("block"), node ? to_qstring(node->title) : target_title},
                          {QStringLiteral("port"), to_qstring(link.target_port)},
                          {QStringLiteral("pulse"), pulse_note}}),
        SENT_STATUS_MS);
}

// Open dialogs take over the shell's present language; one opened later reads it by itself.
void LinksController::_relabel_link_inject_dialogs() {
    for (const QPointer<LinkInjectDialog>& dialog : _link_inject_dialogs) {
        if (dialog)
            dialog->set_labels(link_inject_window_labels(context_.shell->language().toStdString()));
    }
}

void LinksController::on_link_double_clicked(const QString& link_id) {
    open_link_inject_dialog(link_id.toStdString());
}

// Keeps a dialog's log in step with the sidebar's when the log of its link is cleared there.
void LinksController::_sync_inject_dialogs_after_panel_clear(const QString& link_id) {
    for (const QPointer<LinkInjectDialog>& dialog : _link_inject_dialogs) {
        if (dialog && to_qstring(dialog->link().id) == link_id) dialog->clear_incoming_log(true);
    }
}

void LinksController::_close_link_inject_dialogs() {
    // Works on a copy with the member already emptied, because closing a dialog can lead to its
    // destruction, whose handler removes entries from the member list during this loop.
    const QList<QPointer<LinkInjectDialog>> dialogs = _link_inject_dialogs;
    _link_inject_dialogs.clear();
    for (const QPointer<LinkInjectDialog>& dialog : dialogs)
        if (dialog) dialog->close();
}

// Drops remembered values and counts together, so old values cannot refill a log. The next counted
// value of a link is compared with 0 again.
void LinksController::_forget_link_values() {
    _link_wire_last_nonempty.clear();
    _link_wire_gui_seq.clear();
    _remote_target_input_cache.clear();
}

}  // namespace orvs
