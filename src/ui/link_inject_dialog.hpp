#pragma once

// The window that watches one link's data log and sends values into the input at its end.

#include <QDialog>
#include <QString>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/runtime_events.hpp"
#include "core/runtime_worker.hpp"
#include "models/project.hpp"
#include "ui/incoming_log_view.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace orvs {

// Label key -> text; a key missing from the table shows the dialog's Russian default.
using LinkInjectLabels = std::map<std::string, QString>;

// The dialog's own texts, in table order.
const std::vector<std::pair<std::string, QString>>& link_inject_default_labels();

// The table the main window passes: each key's text from the window texts under "link_inject_"
// and the key, the three context-menu keys by the language directly.
LinkInjectLabels link_inject_window_labels(std::string_view language);

// (value or nothing, pulse flag, pulse length in seconds)
using LinkInjectPayload = std::tuple<RuntimeValue, bool, double>;

class LinkInjectDialog : public QDialog {
    Q_OBJECT

public:
    LinkInjectDialog(const Link& link, const Node& target_node, QWidget* parent,
                     LinkInjectLabels labels = {}, std::function<void()> clear_callback = {});

    const Link& link() const { return link_; }

    // Keeps the non-empty values with their times and redraws the log.
    void load_incoming_entries(const std::vector<IncomingLogEntry>& entries);
    // Ignores an empty value; otherwise logs it with the time it passed and appends its line.
    void append_incoming_entry(const RuntimeValue& value, const QTime& time = incoming_log_time());
    // Empties the log; calls the clear callback unless told to skip it.
    void clear_incoming_log(bool skip_callback = false);
    // Replaces the label table and applies every text again.
    void set_labels(LinkInjectLabels labels);
    LinkInjectPayload payload() const;

    const IncomingLogValues& incoming_values() const { return values_; }
    IncomingLogView* incoming_view() const { return view_; }
    QPushButton* press_button() const { return press_button_; }
    QPushButton* send_button() const { return send_button_; }
    QPushButton* close_button() const { return close_button_; }
    QLineEdit* value_field() const { return value_edit_; }
    QCheckBox* pulse_check() const { return pulse_check_; }
    QSpinBox* pulse_length_box() const { return pulse_box_; }
    QComboBox* format_box() const { return format_box_; }

signals:
    void inject_requested(const orvs::RuntimeValue& value, bool pulse, double pulse_seconds);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString label(const std::string& key) const;
    void apply_labels();
    void apply_pulse_state();
    void fix_footer_height();
    void redraw_log();
    bool hex_format() const;
    void on_send();
    void show_log_menu(const QPoint& at);
    void begin_press();
    void end_press();

    Link link_;
    QString node_title_;
    LinkInjectLabels labels_;
    std::function<void()> clear_callback_;
    IncomingLogValues values_;
    // A 1 was sent and its 0 is still owed.
    bool press_active_ = false;

    QLabel* block_label_ = nullptr;
    QLabel* port_label_ = nullptr;
    QLabel* hint_label_ = nullptr;
    QLabel* incoming_label_ = nullptr;
    IncomingLogView* view_ = nullptr;
    QWidget* footer_ = nullptr;
    QLabel* format_label_ = nullptr;
    QComboBox* format_box_ = nullptr;
    QLabel* send_section_label_ = nullptr;
    QLabel* data_label_ = nullptr;
    QLineEdit* value_edit_ = nullptr;
    QCheckBox* pulse_check_ = nullptr;
    QLabel* pulse_duration_label_ = nullptr;
    QSpinBox* pulse_box_ = nullptr;
    QPushButton* press_button_ = nullptr;
    QPushButton* send_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace orvs
