#pragma once

// Live link values and link inject: the values a run reports on links, shown in the sidebar's
// link log and in every open inject dialog of the link (gaps filled from the engine's history),
// the last value of each link and of each input values were sent to, and the inject dialogs.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/runtime_events.hpp"
#include "models/project.hpp"

namespace orvs {

class LinkInjectDialog;
struct WindowContext;

class LinksController : public QObject {
    Q_OBJECT

public:
    LinksController(const WindowContext& context, QObject* parent);

    // `emit_seq`: the engine's count of values reported on the link so far, when the event has it.
    void _on_link_wire_updated(const QString& link_id, const RuntimeValue& value,
                               std::optional<std::int64_t> emit_seq = std::nullopt);
    // A device test's link value: remembered for the link's target input, then shown.
    void _on_remote_link_wire_updated(const QString& link_id, const RuntimeValue& value);
    void _refresh_link_incoming_from_cache(const QString& link_id);
    void open_link_inject_dialog(const std::string& link_id);
    void on_link_double_clicked(const QString& link_id);
    // Shows the values between the shown count and `seq` that the engine still keeps.
    void _fill_link_wire_gap(const QString& link_id, quint64 shown, quint64 seq);
    // A non-empty value into the sidebar's log of the link and every open dialog of the link.
    void _push_link_wire_value_to_ui(const QString& link_id, const RuntimeValue& value);
    // The sent value (1 for a pulse) as the last value of the link's target input.
    void _handle_link_inject_send(const Link& link, const RuntimeValue& value, bool pulse);
    // The status line of a sent value: `key` with the target block's title, port and pulse note.
    void _show_link_inject_sent(const char* key, const Link& link, const QString& target_title,
                                bool pulse, double gap_sec);
    // The open dialogs take the label table of the current language.
    void _relabel_link_inject_dialogs();
    void _sync_inject_dialogs_after_panel_clear(const QString& link_id);
    LinkInjectDialog* _link_inject_dialog_for(const QString& link_id) const;
    // A run began or ended: the counts of shown values start again.
    void _reset_link_wire_counts() { _link_wire_gui_seq.clear(); }
    // Shutdown: every inject dialog closes.
    void _close_link_inject_dialogs();

    const QHash<QString, RuntimeValue>& link_wire_last_nonempty() const {
        return _link_wire_last_nonempty;
    }
    const std::map<std::pair<std::string, std::string>, RuntimeValue>& remote_target_input_cache()
        const {
        return _remote_target_input_cache;
    }
    const QList<QPointer<LinkInjectDialog>>& link_inject_dialogs() const {
        return _link_inject_dialogs;
    }
    // Test hooks: what is remembered, set or forgotten without a run.
    void _remember_link_value(const QString& link_id, const RuntimeValue& value) {
        _link_wire_last_nonempty.insert(link_id, value);
    }
    void _forget_injected_inputs() { _remote_target_input_cache.clear(); }
    void _forget_link_values();

private:
    const WindowContext& context_;
    std::map<std::pair<std::string, std::string>, RuntimeValue> _remote_target_input_cache;
    QHash<QString, RuntimeValue> _link_wire_last_nonempty;
    QHash<QString, quint64> _link_wire_gui_seq;
    QList<QPointer<LinkInjectDialog>> _link_inject_dialogs;
    // The engine's answer for each link peeked in this turn of the event loop (none: it gave
    // no answer); later gaps of the turn are filled from it.
    QHash<QString, std::optional<LinkWireHistoryTail>> _link_wire_turn_tails;
    // The worker whose counts _link_wire_gui_seq holds.
    QPointer<QObject> _link_wire_seq_worker;
};

}  // namespace orvs
