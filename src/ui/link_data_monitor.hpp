#pragma once

// The data log of the sidebar's link mode: its section label, the log view and the ASCII / HEX
// format bar, and the per-link logs behind them. The sidebar hosts it in its link section under
// the summary row and forwards the window's link-monitor operations to it.

#include <QLabel>
#include <QString>
#include <QTabBar>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_events.hpp"
#include "ui/incoming_log_view.hpp"

class QMenu;

namespace orvs {

class LinkDataMonitor : public QWidget {
    Q_OBJECT

public:
    explicit LinkDataMonitor(QWidget* parent = nullptr);

    bool has_incoming_log(const std::string& link_id) const;
    // A copy of the link's values, oldest first, alone or with their times; empty when none.
    std::vector<RuntimeValue> incoming_log_values(const std::string& link_id) const;
    std::vector<IncomingLogEntry> incoming_log_entries(const std::string& link_id) const;
    // Forgets the link's values, empties the view when that link is shown, then emits
    // link_incoming_cleared.
    void clear_link_incoming_log(const std::string& link_id);
    // Ignores an empty value; otherwise logs it with the time it passed and, for the shown link,
    // asks for the Properties tab and appends its line.
    void append_link_incoming_entry(const std::string& link_id, const RuntimeValue& value,
                                    const QTime& time = incoming_log_time());
    std::optional<std::string> selected_link_id() const { return selected_link_id_; }

    // What the sidebar sets: the shown link, the language of the texts and the link mode.
    void set_selected_link_id(std::optional<std::string> link_id);
    void set_language(std::string_view language);
    // The section's share of the Properties tab's link layout; on, it asks for the Properties
    // tab and redraws the shown link's log.
    void apply_link_properties_layout(bool on);
    // The lines of the shown link's values, each with its time (nothing without a shown link).
    void redraw_selected_link_log();
    bool hex_format() const { return format_bar_->currentIndex() == 1; }

    QLabel* section_label() const { return section_label_; }
    IncomingLogView* log_view() const { return view_; }
    QTabBar* format_bar() const { return format_bar_; }

signals:
    void link_incoming_cleared(const QString& link_id);
    // Link mode came on, or a value arrived for the shown link: the Properties tab goes to the
    // front.
    void properties_tab_requested();

private:
    void show_log_menu(const QPoint& at);
    bool english() const { return language_ == "en"; }

    std::string language_ = "ru";
    std::map<std::string, IncomingLogValues> logs_;
    std::optional<std::string> selected_link_id_;

    QLabel* section_label_ = nullptr;
    IncomingLogView* view_ = nullptr;
    QTabBar* format_bar_ = nullptr;
};

}  // namespace orvs
