/*
 * Logs the non-empty values arriving on each link, by link id, and shows the selected link's log
 * as ASCII or HEX. Values for other links are stored without touching the view, so their history
 * is there when they are selected. Selecting a link only records its id; the text follows when the
 * properties layout is switched on or the format tab changes, so the id has to be set before the
 * layout.
 */
#include "ui/link_data_monitor.hpp"

#include <QMenu>
#include <QVBoxLayout>

#include "models/qt_text.hpp"

namespace orvs {

namespace {

const QString SECTION_STYLE = QStringLiteral("color:#9FA7B5; font-size: 8pt;");
constexpr int VIEW_MIN_HEIGHT = 72;
constexpr int VIEW_MAX_HEIGHT = 200;

QString pick(bool english, const char* ru, const char* en) {
    return QString::fromUtf8(english ? en : ru);
}

}  // namespace

LinkDataMonitor::LinkDataMonitor(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);

    section_label_ = new QLabel(this);
    section_label_->setTextFormat(Qt::PlainText);
    section_label_->setWordWrap(true);
    section_label_->setStyleSheet(SECTION_STYLE);
    layout->addWidget(section_label_);

    view_ = new IncomingLogView(this);
    view_->setMinimumHeight(VIEW_MIN_HEIGHT);
    view_->setMaximumHeight(VIEW_MAX_HEIGHT);
    layout->addWidget(view_, 1);
    connect(view_, &QWidget::customContextMenuRequested, this, &LinkDataMonitor::show_log_menu);

    format_bar_ = new QTabBar(this);
    format_bar_->addTab(QStringLiteral("ASCII"));
    // The longer name comes with the first language switch.
    format_bar_->addTab(QStringLiteral("HEX"));
    format_bar_->setExpanding(false);
    layout->addWidget(format_bar_);
    connect(format_bar_, &QTabBar::currentChanged, this, [this] { redraw_selected_link_log(); });

    section_label_->setText(QStringLiteral("Входящие данные (со стороны выхода источника):"));
    view_->setPlaceholderText(QStringLiteral("Нет данных (узел ещё не выставлял выход)"));
}

bool LinkDataMonitor::has_incoming_log(const std::string& link_id) const {
    const auto found = logs_.find(link_id);
    return found != logs_.end() && !found->second.empty();
}

std::vector<RuntimeValue> LinkDataMonitor::incoming_log_values(const std::string& link_id) const {
    const auto found = logs_.find(link_id);
    return found == logs_.end() ? std::vector<RuntimeValue>{} : found->second.to_vector();
}

std::vector<IncomingLogEntry> LinkDataMonitor::incoming_log_entries(
    const std::string& link_id) const {
    const auto found = logs_.find(link_id);
    return found == logs_.end() ? std::vector<IncomingLogEntry>{} : found->second.to_entries();
}

// Only the selected link's log is on screen, so the view is cleared for that one alone. The signal
// goes out even if the link had no log.
void LinkDataMonitor::clear_link_incoming_log(const std::string& link_id) {
    logs_.erase(link_id);
    if (selected_link_id_ == link_id) view_->clear_log();
    emit link_incoming_cleared(to_qstring(link_id));
}

void LinkDataMonitor::append_link_incoming_entry(const std::string& link_id,
                                                 const RuntimeValue& value, const QTime& time) {
    // Tested before the map is indexed, because indexing would create a log for a link that has
    // carried nothing.
    if (!link_wire_value_is_nonempty(value)) return;
    logs_[link_id].append(value, time);
    if (selected_link_id_ != link_id) return;
    emit properties_tab_requested();
    view_->setEnabled(true);
    // Adds just the new value in the current format; the whole log is redrawn only on a format or
    // layout change.
    view_->append_value(value, hex_format(), time);
}

// An empty id is turned into no selection, so the other methods need to test only the optional.
// The text on screen is left as it was.
void LinkDataMonitor::set_selected_link_id(std::optional<std::string> link_id) {
    if (link_id && link_id->empty()) link_id.reset();
    selected_link_id_ = std::move(link_id);
}

void LinkDataMonitor::set_language(std::string_view language) {
    language_ = language == "en" ? "en" : "ru";
    const bool en = english();
    section_label_->setText(pick(en, "Входящие данные (со стороны выхода источника):",
                                 "Incoming data (from source output):"));
    view_->setPlaceholderText(pick(en, "Нет данных (узел ещё не выставлял выход)",
                                   "No data (node has not driven output yet)"));
    format_bar_->setTabText(0, QStringLiteral("ASCII"));
    format_bar_->setTabText(1, QStringLiteral("HEX (\\x0f\\x01\\x38)"));
}

// Switching on lifts the height limit so the view can fill the panel; switching off restores the
// limit of 200 and hides the widget, leaving the logs and the selection as they are.
void LinkDataMonitor::apply_link_properties_layout(bool on) {
    setVisible(on);
    if (!on) {
        view_->setMaximumHeight(VIEW_MAX_HEIGHT);
        return;
    }
    view_->setMaximumHeight(QWIDGETSIZE_MAX);
    view_->setEnabled(true);
    section_label_->setEnabled(true);
    // Wrapped text shows whole.
    section_label_->setMinimumHeight(section_label_->sizeHint().height());
    emit properties_tab_requested();
    redraw_selected_link_log();
}

void LinkDataMonitor::redraw_selected_link_log() {
    if (!selected_link_id_) return;
    // A named constant makes the conditional below yield a reference; with a temporary in its
    // place, the found log would be copied on each redraw.
    static const IncomingLogValues NONE;
    const auto found = logs_.find(*selected_link_id_);
    view_->redraw(found == logs_.end() ? NONE : found->second, hex_format());
}

void LinkDataMonitor::show_log_menu(const QPoint& at) {
    const bool en = english();
    // popup() returns at once, so the menu must outlive this method; it is created on the heap and
    // deletes itself when closed.
    auto* menu = new QMenu(view_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(pick(en, "Копировать", "Copy")), &QAction::triggered, view_,
            &QPlainTextEdit::copy);
    connect(menu->addAction(pick(en, "Выделить всё", "Select all")), &QAction::triggered, view_,
            &QPlainTextEdit::selectAll);
    menu->addSeparator();
    connect(menu->addAction(pick(en, "Очистить", "Clear")), &QAction::triggered, this, [this] {
        if (!selected_link_id_) return;
        // Copied because clearing emits a signal, and a listener that changes the selection would
        // invalidate a reference into selected_link_id_.
        const std::string link_id = *selected_link_id_;
        clear_link_incoming_log(link_id);
    });
    menu->popup(view_->viewport()->mapToGlobal(at));
}

}  // namespace orvs
