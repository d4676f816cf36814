/*
 * Runs a panel of three tabs for block or link properties, the block library and devices, and
 * makes its pages only when first shown or needed. Some calls that come earlier are dropped, the
 * language is remembered, and others bring the pages into being. A shown block's parameters are
 * kept as JSON in param_baseline_ and appear as text in the table; an edit passes validation, is
 * turned back into JSON and leaves as properties_changed. While code fills the widgets, updating_
 * keeps their signals from being taken for user edits.
 */
#include "ui/right_sidebar.hpp"

#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "blocks/param_edit_validate.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

// Each row holds the key, the Russian text and the English text, in that order.
constexpr WindowTextRow SIDEBAR_TEXTS[] = {
    {"tab_properties", "Свойства", "Properties"},
    {"tab_library", "Библиотека", "Library"},
    {"tab_devices", "Устройства", "Devices"},
    {"name", "Имя", "Name"},
    {"link_row", "Инспектор", "Inspector"},
    {"params_section", "Параметры", "Parameters"},
    {"notes_section", "Заметки", "Notes"},
    {"notes_placeholder", "Описание и заметки для блока...",
     "Description and notes for the block..."},
    {"header_name", "имя", "name"},
    {"header_value", "значение", "value"},
    {"link_prefix", "Связь: ", "Link: "},
    {"link_none", "Связь: нет", "Link: none"},
    {"params_warning_title", "Параметры", "Parameters"},
    {"name_placeholder_none", "Выберите блок на холсте", "Select a block on the canvas"},
    {"name_placeholder_link", "Выбрана связь", "Link selected"},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const WindowTextRow> sidebar_text_rows() { return SIDEBAR_TEXTS; }

namespace {

// Any language but "en" gets the Russian text. A key without a row comes back as the text itself,
// so a misspelt key is visible in the window instead of leaving a blank.
QString sidebar_text(const std::string& language, std::string_view key) {
    for (const WindowTextRow& row : SIDEBAR_TEXTS) {
        if (key == row.key) return QString::fromUtf8(language == "en" ? row.en : row.ru);
    }
    return to_qstring(key);
}

const char* const SECTION_LABEL_STYLE = "color:#9FA7B5; font-size: 8pt;";

const char* const TABS_STYLE =
    "QTabBar::tab { min-height: 20px; max-height: 26px; padding: 2px 8px; font-size: 11px; }"
    "QTabWidget::pane { padding: 2px; }";

const char* const PARAMS_TABLE_STYLE =
    "QTableWidget { border: none; background: transparent; outline: none; }"
    "QTableWidget::item:selected, QTableWidget::item:selected:active {"
    " background: #3a4150; color: #e8eaed; }"
    "QHeaderView::section { background: #2b303b; color: #c4cbd4; padding: 4px 6px;"
    " border: none; border-bottom: 1px solid #1e232b; }";

constexpr Qt::Alignment VALUE_ALIGNMENT = Qt::AlignRight | Qt::AlignVCenter;

QLabel* section_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QString::fromLatin1(SECTION_LABEL_STYLE));
    return label;
}

// One side of the parameters / notes splitter: a section label above the content. The content
// is made inside its part: a widget moved into another parent is styled again, children and all.
template <typename Content, typename... Args>
std::pair<QLabel*, Content*> add_labelled_part(QSplitter* splitter, Args&&... args) {
    auto* part = new QWidget(splitter);
    auto* layout = new QVBoxLayout(part);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    QLabel* label = section_label(part);
    layout->addWidget(label);
    // The parent goes last, after the forwarded arguments: the table is made with (0, 2, part),
    // the notes field with just (part).
    auto* content = new Content(std::forward<Args>(args)..., part);
    layout->addWidget(content, 1);
    splitter->addWidget(part);
    return {label, content};
}

// The tab widget's own stack, where the pages are made (see add_labelled_part).
QWidget* tab_pages(QTabWidget* tabs) {
    // Only direct children are searched, so a stacked widget inside a page can't be picked. If
    // none is found, the tab widget itself becomes the parent and addTab moves the page later.
    QWidget* pages = tabs->findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly);
    return pages != nullptr ? pages : tabs;
}

// Reuses the header item when there is one, so the same call serves the first build and each
// language change. The caller gives only the horizontal alignment.
void set_header(QTableWidget* table, int column, const QString& text, Qt::Alignment align) {
    auto* item = table->horizontalHeaderItem(column);
    if (item == nullptr) {
        item = new QTableWidgetItem;
        table->setHorizontalHeaderItem(column, item);
    }
    item->setText(text);
    item->setTextAlignment(align | Qt::AlignVCenter);
}

}  // namespace

// Makes just the empty layout, to which build_pages later adds the tab widget.
RightSidebar::RightSidebar(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
}

// The pages are made before the base class handles the event, so a sidebar that is never shown
// doesn't pay for them unless a call needs them.
void RightSidebar::showEvent(QShowEvent* event) {
    ensure_pages();
    QWidget::showEvent(event);
}

// Const so that const getters can bring the pages into being too. The cast is defined only as long
// as the sidebar object itself isn't declared const.
void RightSidebar::ensure_pages() const {
    if (!pages_built()) const_cast<RightSidebar*>(this)->build_pages();
}

// Runs once, through ensure_pages. The tab widget has to come first, because the pages are made
// inside its stack, and the edit signals can be connected only after build_properties_tab has made
// their widgets.
void RightSidebar::build_pages() {
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("orvsRightSidebarTabs"));
    tabs_->setStyleSheet(QString::fromLatin1(TABS_STYLE));
    layout()->addWidget(tabs_);

    properties_tab_ = build_properties_tab();
    library_tab_ = new LibraryBrowser(nullptr, tab_pages(tabs_));
    // The inner panels' signals are passed on as the sidebar's own, so a receiver connects to the
    // sidebar alone and can do so before the panels exist.
    connect(library_tab_, &LibraryBrowser::block_double_clicked, this,
            &RightSidebar::block_double_clicked);
    connect(library_tab_, &LibraryBrowser::library_block_edit_requested, this,
            &RightSidebar::library_block_edit_requested);
    connect(library_tab_, &LibraryBrowser::library_block_delete_requested, this,
            &RightSidebar::library_block_delete_requested);
    connect(library_tab_, &LibraryBrowser::custom_blocks_library_changed, this,
            &RightSidebar::custom_blocks_library_changed);
    connect(library_tab_, &LibraryBrowser::custom_library_replaced_on_import, this,
            &RightSidebar::custom_library_replaced_on_import);
    // The panel gets a function instead of a value: each call asks discovery_language afresh and
    // so picks up a provider that was set after the pages were made.
    devices_tab_ = new DevicesPanel([this] { return discovery_language(); }, tab_pages(tabs_));
    connect(devices_tab_, &DevicesPanel::device_deploy_requested, this,
            &RightSidebar::device_deploy_requested);
    connect(devices_tab_, &DevicesPanel::device_network_interfaces_requested, this,
            &RightSidebar::device_network_interfaces_requested);
    connect(devices_tab_, &DevicesPanel::device_program_stop_requested, this,
            &RightSidebar::device_program_stop_requested);
    connect(devices_tab_, &DevicesPanel::device_program_restart_requested, this,
            &RightSidebar::device_program_restart_requested);
    connect(devices_tab_, &DevicesPanel::device_reboot_requested, this,
            &RightSidebar::device_reboot_requested);
    connect(devices_tab_, &DevicesPanel::device_prefs_dirty, this,
            &RightSidebar::device_prefs_dirty);
    connect(devices_tab_, &DevicesPanel::discovery_system_log, this,
            &RightSidebar::discovery_system_log);
    // The order matters: set_language renames the tabs by the numbers 0, 1 and 2, and the link
    // view brings the properties tab forward as number 0.
    tabs_->addTab(properties_tab_, sidebar_text(language_, "tab_properties"));
    tabs_->addTab(library_tab_, sidebar_text(language_, "tab_library"));
    tabs_->addTab(devices_tab_, sidebar_text(language_, "tab_devices"));
    // Connected after the tabs are added, because adding the first one already changes the current
    // index and emits the signal.
    connect(tabs_, &QTabWidget::currentChanged, this, &RightSidebar::on_tab_changed);

    // The name is reported on Enter or when the field loses focus, the notes on each change of
    // their text. Either way the full set of properties goes out.
    connect(name_edit_, &QLineEdit::editingFinished, this, &RightSidebar::emit_properties_changed);
    connect(notes_edit_, &QTextEdit::textChanged, this, &RightSidebar::emit_properties_changed);
    connect(params_table_, &QTableWidget::itemChanged, this,
            &RightSidebar::on_params_props_table_item_changed);

    // Puts the new widgets in the state for no selection: fields disabled, placeholder set, table
    // empty. pages_built() has to be true by now, or the call would return at its first check and
    // leave them as constructed.
    RightSidebar::set_node_data(std::nullopt);
    apply_tab_font();
    // What came before the pages, in the order the window gave it.
    if (language_set_) set_language(language_);
    refresh_library_block_list();
    // Made while shown: the tab widget is not among the children shown with the sidebar.
    if (isVisible()) tabs_->show();
}

// Stacks the name row, the splitter with parameters and notes, and the link section. The link
// section is never meant to share the tab with the other two: apply_link_properties_layout shows
// either it or them. The caller adds the returned widget as a tab.
QWidget* RightSidebar::build_properties_tab() {
    auto* tab = new QWidget(tab_pages(tabs_));
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);

    name_row_ = new QWidget(tab);
    auto* form = new QFormLayout(name_row_);
    form->setContentsMargins(0, 0, 0, 0);
    name_label_ = new QLabel(sidebar_text(language_, "name"), name_row_);
    name_label_->setTextFormat(Qt::PlainText);
    name_edit_ = new QLineEdit(name_row_);
    form->addRow(name_label_, name_edit_);
    layout->addWidget(name_row_, 0);

    splitter_ = new QSplitter(Qt::Vertical, tab);
    splitter_->setHandleWidth(5);
    splitter_->setChildrenCollapsible(false);

    // No rows and two columns. The edit handler and collect_params_from_ui rely on the key being
    // in column 0 and the value in column 1.
    std::tie(params_label_, params_table_) = add_labelled_part<QTableWidget>(splitter_, 0, 2);
    params_table_->setMinimumHeight(56);
    params_table_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    params_table_->verticalHeader()->setVisible(false);
    params_table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    params_table_->verticalHeader()->setDefaultSectionSize(28);
    params_table_->setFocusPolicy(Qt::StrongFocus);
    params_table_->setShowGrid(false);
    params_table_->setAlternatingRowColors(false);
    params_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    params_table_->setSelectionBehavior(QAbstractItemView::SelectItems);
    params_table_->setEditTriggers(QAbstractItemView::DoubleClicked |
                                   QAbstractItemView::SelectedClicked |
                                   QAbstractItemView::EditKeyPressed);
    QHeaderView* header = params_table_->horizontalHeader();
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(48);
    // The first column can be dragged and the second takes what is left, so
    // apply_default_column_split need set only one width.
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    params_table_->setStyleSheet(QString::fromLatin1(PARAMS_TABLE_STYLE));
    set_header(params_table_, 0, sidebar_text(language_, "header_name"), Qt::AlignLeft);
    set_header(params_table_, 1, sidebar_text(language_, "header_value"), Qt::AlignRight);
    params_label_->setText(sidebar_text(language_, "params_section"));

    std::tie(notes_label_, notes_edit_) = add_labelled_part<QTextEdit>(splitter_);
    // Notes are read back with toPlainText, so pasted formatting would be lost anyway; this way it
    // never shows.
    notes_edit_->setAcceptRichText(false);
    notes_edit_->setPlaceholderText(sidebar_text(language_, "notes_placeholder"));
    notes_edit_->setMinimumHeight(48);
    notes_label_->setText(sidebar_text(language_, "notes_section"));

    // Parameters and notes share the height 4 to 1, as do the starting sizes of 320 and 80. These
    // serve until apply_params_notes_split works from the real height.
    splitter_->setStretchFactor(0, 4);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({320, 80});
    layout->addWidget(splitter_, 1);

    link_section_ = new QWidget(tab);
    auto* link_layout = new QVBoxLayout(link_section_);
    link_layout->setContentsMargins(0, 0, 0, 0);
    link_layout->setSpacing(3);
    auto* link_row = new QHBoxLayout;
    link_row_label_ = new QLabel(sidebar_text(language_, "link_row"), link_section_);
    link_row_label_->setTextFormat(Qt::PlainText);
    link_summary_label_ = section_label(link_section_);
    link_summary_label_->setWordWrap(true);
    link_row->addWidget(link_row_label_);
    link_row->addWidget(link_summary_label_, 1);
    link_layout->addLayout(link_row);
    link_monitor_ = new LinkDataMonitor(link_section_);
    connect(link_monitor_, &LinkDataMonitor::link_incoming_cleared, this,
            &RightSidebar::link_incoming_cleared);
    connect(link_monitor_, &LinkDataMonitor::properties_tab_requested, this,
            [this] { tabs_->setCurrentIndex(0); });
    link_layout->addWidget(link_monitor_, 1);
    link_section_->hide();
    layout->addWidget(link_section_, 0);
    return tab;
}

// Gives the pages a font two points smaller than the sidebar's, but not below 7: 10 becomes 8, and
// 8 becomes 7. A font set in pixels has a point size of -1, passes both tests and gets 9 points.
// It walks the tabs, so they must have been added before.
void RightSidebar::apply_tab_font() {
    QFont font = this->font();
    if (font.pointSize() > 0) {
        font.setPointSize(std::max(7, font.pointSize() - 2));
    } else if (font.pointSizeF() > 0) {
        font.setPointSizeF(std::max(7.0, font.pointSizeF() - 2.0));
    } else {
        font.setPointSize(9);
    }
    for (int index = 0; index < tabs_->count(); ++index) tabs_->widget(index)->setFont(font);
}

void RightSidebar::set_discovery_language_provider(std::function<std::string()> provider) {
    discovery_language_provider_ = std::move(provider);
}

// Asks the provider on each call and falls back to the sidebar's own language when none is set.
// Any answer but "en" becomes "ru", so the panel sees only these two codes.
std::string RightSidebar::discovery_language() const {
    const std::string language =
        discovery_language_provider_ ? discovery_language_provider_() : language_;
    return language == "en" ? "en" : "ru";
}

// Puts new texts into the existing widgets and passes the language on to the panels. The parameter
// rows are left alone, since their keys and values are data and not interface texts.
void RightSidebar::set_language(const std::string& language) {
    language_ = language == "en" ? "en" : "ru";
    // Remembered even without pages, so that build_pages can repeat the call once there are panels
    // to receive it.
    language_set_ = true;
    if (!pages_built()) return;
    tabs_->setTabText(0, sidebar_text(language_, "tab_properties"));
    tabs_->setTabText(1, sidebar_text(language_, "tab_library"));
    tabs_->setTabText(2, sidebar_text(language_, "tab_devices"));
    name_label_->setText(sidebar_text(language_, "name"));
    link_row_label_->setText(sidebar_text(language_, "link_row"));
    params_label_->setText(sidebar_text(language_, "params_section"));
    notes_label_->setText(sidebar_text(language_, "notes_section"));
    notes_edit_->setPlaceholderText(sidebar_text(language_, "notes_placeholder"));
    // A shown block has no placeholder; nothing or a link shown keeps its own in the new language.
    if (!name_edit_->placeholderText().isEmpty()) {
        name_edit_->setPlaceholderText(sidebar_text(
            language_, link_mode_ ? "name_placeholder_link" : "name_placeholder_none"));
    }
    set_header(params_table_, 0, sidebar_text(language_, "header_name"), Qt::AlignLeft);
    set_header(params_table_, 1, sidebar_text(language_, "header_value"), Qt::AlignRight);
    devices_tab_->set_language(language_);
    update_link_info_text();
    link_monitor_->set_language(language_);
    library_tab_->set_language(language_);
}

// The incoming log is kept by the link monitor; this method and the four after it only pass the
// call on. The link id isn't compared with the selected link, so values can be added for a link
// that isn't on view.
bool RightSidebar::has_incoming_log(const std::string& link_id) const {
    return built(link_monitor_)->has_incoming_log(link_id);
}

std::vector<RuntimeValue> RightSidebar::incoming_log_values(const std::string& link_id) const {
    return built(link_monitor_)->incoming_log_values(link_id);
}

std::vector<IncomingLogEntry> RightSidebar::incoming_log_entries(const std::string& link_id) const {
    return built(link_monitor_)->incoming_log_entries(link_id);
}

void RightSidebar::clear_link_incoming_log(const std::string& link_id) {
    built(link_monitor_)->clear_link_incoming_log(link_id);
}

void RightSidebar::append_link_incoming_entry(const std::string& link_id, const RuntimeValue& value,
                                              const QTime& time) {
    built(link_monitor_)->append_link_incoming_entry(link_id, value, time);
}

// A call dropped here loses nothing, because build_pages refreshes the list itself near its end.
void RightSidebar::refresh_library_block_list() {
    if (pages_built()) library_tab_->refresh_library_block_list();
}

// Runs for a switch made by code as well as for a click, since currentChanged doesn't tell them
// apart. Only the devices tab starts a discovery here.
void RightSidebar::on_tab_changed(int index) {
    if (index == devices_tab_index_) devices_tab_->request_discovery(true);
}

void RightSidebar::set_selected_device_row_id(const std::optional<QString>& row_id) {
    built(devices_tab_)->set_selected_device_row_id(row_id);
}

void RightSidebar::set_selected_device_mac(const std::optional<QString>& mac) {
    built(devices_tab_)->set_selected_device_mac(mac);
}

Json RightSidebar::devices_snapshot_for_settings() const {
    // No rows before the pages: a list with rows makes them as it is loaded.
    if (!pages_built()) return Json::array();
    return built(devices_tab_)->devices_snapshot_for_settings();
}

int RightSidebar::device_deployed_block_count(const QString& row_id) const {
    return built(devices_tab_)->device_deployed_block_count(row_id);
}

void RightSidebar::set_device_deployed_block_count(const QString& row_id, int count) {
    built(devices_tab_)->set_device_deployed_block_count(row_id, count);
}

void RightSidebar::set_device_busy(const QString& row_id, const std::optional<QString>& step) {
    built(devices_tab_)->set_device_busy(row_id, step);
}

// Values such as null, [] or [1, "x"] count as having no rows and make no pages; one object in the
// array is enough to make them. Once the pages exist any value is passed on, so it is the panel
// that decides what an empty list means.
void RightSidebar::load_devices_from_settings(const Json& value) {
    // A list without rows leaves the panel as it was made: nothing to make it for yet.
    const bool rows =
        value.is_array() && std::any_of(value.begin(), value.end(),
                                        [](const Json& entry) { return entry.is_object(); });
    if (!pages_built() && !rows) return;
    built(devices_tab_)->load_devices_from_settings(value);
}

std::optional<DeviceSshParams> RightSidebar::device_ssh_connect_params(
    const QString& row_id) const {
    return built(devices_tab_)->device_ssh_connect_params(row_id);
}

// The third field is the MAC: selected_device_mac_for_actions takes it by position, so the order
// of the tuple matters.
std::optional<std::tuple<QString, QString, QString>> RightSidebar::device_summary(
    const QString& row_id) const {
    return built(devices_tab_)->device_summary(row_id);
}

std::pair<QString, QString> RightSidebar::device_network_dialog_defaults(
    const QString& row_id) const {
    return built(devices_tab_)->device_network_dialog_defaults(row_id);
}

void RightSidebar::apply_device_network_identity(const QString& row_id,
                                                 const std::optional<QString>& ip,
                                                 const QString& mac) {
    built(devices_tab_)->apply_device_network_identity(row_id, ip, mac);
}

// Asking must not make the pages: without them there is no row that could be selected.
std::optional<QString> RightSidebar::selected_device_row_id() const {
    if (!pages_built()) return std::nullopt;
    return built(devices_tab_)->selected_device_row_id();
}

// Goes from the selected row to its summary. No value means that nothing is selected or that the
// panel has no summary for the row; the MAC text itself isn't checked and is returned as it
// stands.
std::optional<QString> RightSidebar::selected_device_mac_for_actions() const {
    const std::optional<QString> row_id = selected_device_row_id();
    if (!row_id) return std::nullopt;
    const auto summary = device_summary(*row_id);
    if (!summary) return std::nullopt;
    return std::get<2>(*summary);
}

QString RightSidebar::default_ssh_password() { return built(devices_tab_)->default_ssh_password(); }

// Uses the widgets without a null check, so the pages must exist. The link section isn't in the
// list and stays usable while a link is shown and the block fields are off.
void RightSidebar::set_block_fields_enabled(bool enabled) {
    for (QWidget* widget : std::initializer_list<QWidget*>{name_edit_, params_table_, params_label_,
                                                           splitter_, notes_edit_, notes_label_}) {
        widget->setEnabled(enabled);
    }
}

// Blocks the signal so that clearing isn't reported as an edit, and leaves an already empty field
// untouched.
void RightSidebar::clear_notes() {
    if (notes_edit_->toPlainText().isEmpty()) return;
    const QSignalBlocker blocker(notes_edit_);
    notes_edit_->clear();
}

// Shows one block, or nothing for no value or a JSON null. Both ways end link mode, and updating_
// stays on throughout, so filling the fields emits no properties_changed; a new return in between
// has to reset it, or later edits would go unreported. The parameters given here become the
// baseline against which edits are checked and from which the hidden ones are restored.
void RightSidebar::set_node_data(const std::optional<Json>& data) {
    const bool given = data.has_value() && !data->is_null();
    // Nothing shown is how the pages start.
    if (!given && !pages_built()) return;
    ensure_pages();
    updating_ = true;
    set_block_fields_enabled(given);
    if (!given) {
        name_edit_->clear();
        name_edit_->setPlaceholderText(sidebar_text(language_, "name_placeholder_none"));
        clear_notes();
        // Link mode ends for the monitor too: later values of that link leave the tabs alone.
        selected_link_id_.reset();
        link_monitor_->set_selected_link_id(std::nullopt);
        apply_link_properties_layout(false);
        update_link_info_text();
        param_baseline_ = Json::object();
        hidden_param_keys_.clear();
        rebuild_params_table();
        updating_ = false;
        return;
    }
    // Data without an object under "params" gives an empty baseline, and so an empty table,
    // instead of an error.
    const Json* params =
        data->is_object() && data->contains("params") ? &(*data)["params"] : nullptr;
    param_baseline_ = params != nullptr && params->is_object() ? *params : Json::object();
    // Hidden keys get no table row but stay in the baseline, from where collect_params_from_ui
    // puts them back; otherwise the first edit would drop them from the block.
    hidden_param_keys_.clear();
    if (data->is_object() && data->contains("hidden_param_keys")) {
        for (const Json& key : (*data)["hidden_param_keys"]) {
            if (key.is_string()) hidden_param_keys_.insert(key.get<std::string>());
        }
    }
    name_edit_->setPlaceholderText(QString());
    // A missing title gives an empty field; one that isn't a string is turned into text.
    const Json title = data->is_object() ? data->value("title", Json("")) : Json("");
    name_edit_->setText(
        to_qstring(title.is_string() ? title.get<std::string>() : py::text_form(title)));
    // The note is stored among the parameters but has its own field, so rebuild_params_table
    // leaves it out of the table.
    const QString note = param_baseline_.contains("note")
                             ? to_qstring(param_display_text(param_baseline_["note"]))
                             : QString();
    // Setting the same text again would reset the cursor and the undo history, which matters when
    // the block whose notes are being typed is shown anew.
    if (notes_edit_->toPlainText() != note) {
        const QSignalBlocker blocker(notes_edit_);
        notes_edit_->setPlainText(note);
    }
    selected_link_id_.reset();
    link_monitor_->set_selected_link_id(std::nullopt);
    apply_link_properties_layout(false);
    update_link_info_text();
    rebuild_params_table();
    updating_ = false;
    // Waits for the next pass of the event loop, when the layout can have given the splitter its
    // height; right after being shown again it may still have the old one.
    QTimer::singleShot(0, this, &RightSidebar::apply_params_notes_split);
}

// A link counts as shown only with a summary that isn't empty; an id without one is ignored. When
// no link is shown, only the link part and the layout change: the name, the table and the enabled
// state stay as they are until set_node_data fills them.
void RightSidebar::set_link_data(const std::optional<std::string>& summary,
                                 const std::optional<std::string>& link_id) {
    const bool shown = summary.has_value() && !summary->empty();
    if (!shown && !pages_built()) return;
    ensure_pages();
    updating_ = true;
    selected_link_id_ = shown ? link_id : std::nullopt;
    link_monitor_->set_selected_link_id(selected_link_id_);
    if (shown) {
        set_block_fields_enabled(false);
        name_edit_->clear();
        clear_notes();
        name_edit_->setPlaceholderText(sidebar_text(language_, "name_placeholder_link"));
        update_link_info_text(summary);
        apply_link_properties_layout(true);
        // An empty baseline keeps the former block's parameters from lingering in the hidden
        // table.
        param_baseline_ = Json::object();
        hidden_param_keys_.clear();
        rebuild_params_table();
    } else {
        apply_link_properties_layout(false);
        update_link_info_text();
    }
    updating_ = false;
}

void RightSidebar::update_link_info_text(const std::optional<std::string>& summary) {
    if (summary && !summary->empty()) {
        link_summary_label_->setText(sidebar_text(language_, "link_prefix") + to_qstring(*summary));
    } else {
        link_summary_label_->setText(sidebar_text(language_, "link_none"));
    }
}

// Swaps the block view and the link view and moves the stretch along, so that the visible part
// takes the height: name row, splitter and link section get 0, 0, 1 when on and 0, 1, 0 when off.
// Turning it on also brings the properties tab forward; turning it off leaves the current tab
// alone.
void RightSidebar::apply_link_properties_layout(bool on) {
    link_mode_ = on;
    auto* layout = qobject_cast<QVBoxLayout*>(properties_tab_->layout());
    name_row_->setVisible(!on);
    splitter_->setVisible(!on);
    link_section_->setVisible(on);
    link_monitor_->apply_link_properties_layout(on);
    layout->setStretchFactor(name_row_, 0);
    layout->setStretchFactor(splitter_, on ? 0 : 1);
    layout->setStretchFactor(link_section_, on ? 1 : 0);
    layout->setAlignment(on ? Qt::AlignTop : Qt::Alignment());
    if (on) tabs_->setCurrentIndex(0);
}

void RightSidebar::rebuild_params_table() {
    {
        // Filling the cells would otherwise emit itemChanged for each of them. The inner scope
        // ends the blocking before the column split is scheduled.
        const QSignalBlocker blocker(params_table_);
        // Deletes the old items, so no pointer to a cell may be kept across this call.
        params_table_->setRowCount(0);
        for (const auto& [key, value] : param_baseline_.items()) {
            if (key == "note" || hidden_param_keys_.count(key) != 0) continue;
            const int row = params_table_->rowCount();
            params_table_->insertRow(row);
            auto* key_item = new QTableWidgetItem(to_qstring(key));
            // The key must stay as written: its text is all that leads from a row back to its
            // baseline entry.
            key_item->setFlags(key_item->flags() & ~Qt::ItemIsEditable);
            params_table_->setItem(row, 0, key_item);
            auto* value_item = new QTableWidgetItem(to_qstring(param_display_text(value)));
            value_item->setTextAlignment(VALUE_ALIGNMENT);
            params_table_->setItem(row, 1, value_item);
        }
    }
    QTimer::singleShot(0, this, &RightSidebar::apply_default_column_split);
}

// Fits the first column to its text, at least 64 wide and at most 55% of the viewport, with the
// upper bound winning. In a viewport of 300 the bound is 165, so 200 becomes 165 and 40 becomes
// 64; in one of 100 the bound of 55 overrides the 64. A viewport narrower than 40 leaves the
// columns alone.
void RightSidebar::apply_default_column_split() {
    const int viewport_width = params_table_->viewport()->width();
    if (params_table_->columnCount() != 2 || viewport_width < 40) return;
    params_table_->resizeColumnToContents(0);
    const int fitted = params_table_->columnWidth(0);
    const int bound = static_cast<int>(0.55 * viewport_width);
    params_table_->setColumnWidth(0, std::min(std::max(fitted, 64), bound));
}

// Gives the parameters 80% of the height: 400 is split into 320 and 80. At 150 the minimum of 40
// for the notes makes 120 and 40, more than there is, and QSplitter scales the sizes to fit. It
// runs after each block shown, so a split dragged by hand lasts only until the next one.
void RightSidebar::apply_params_notes_split() {
    const int height = splitter_->height();
    if (height < 60) return;
    const int top = std::max(48, static_cast<int>(std::lround(height * 0.8)));
    const int bottom = std::max(40, height - top);
    splitter_->setSizes({top, bottom});
}

// Takes an edited value cell; the key column and changes made by code are ignored. The text is
// checked against the baseline value of its key, or against an empty string if the baseline lacks
// the key. A refused text is replaced and reported in a message, with no properties_changed; an
// accepted one goes out together with all the other rows.
void RightSidebar::on_params_props_table_item_changed(QTableWidgetItem* item) {
    if (updating_ || item == nullptr || item->column() == 0) return;
    const int row = item->row();
    const QTableWidgetItem* key_item = params_table_->item(row, 0);
    const std::string key = key_item != nullptr ? py::strip(to_std_string(key_item->text())) : "";
    if (!key.empty()) {
        const Json baseline = param_baseline_.contains(key) ? param_baseline_[key] : Json("");
        if (auto message = validate_param_text(key, baseline, to_std_string(item->text()),
                                               language_ == "en")) {
            // setText emits itemChanged and would enter this handler again. The cell returns to
            // the baseline, which is the value set_node_data last brought in.
            updating_ = true;
            item->setText(to_qstring(param_display_text(baseline)));
            updating_ = false;
            // The box's own event loop must not run inside the table's handler: a selection
            // change meanwhile would delete this row under it.
            QTimer::singleShot(0, this,
                               [this, text = to_qstring(*message)] { show_params_warning(text); });
            return;
        }
    }
    // Changing the alignment can emit itemChanged as well, so the flag covers it too. It has to be
    // off again before emit_properties_changed, which does nothing while it is on.
    updating_ = true;
    item->setTextAlignment(VALUE_ALIGNMENT);
    updating_ = false;
    emit_properties_changed();
}

// Runs its own event loop until the box is closed, so call it only where no table item is in use.
// Plain text shows a "<" in the message as it is.
void RightSidebar::show_params_warning(const QString& message) {
    QMessageBox box(QMessageBox::Warning, sidebar_text(language_, "params_warning_title"), message,
                    QMessageBox::Ok, window());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Builds a new object from three sources: hidden parameters copied from the baseline, table rows
// read back from their text, and the note from its own field. The baseline itself isn't changed.
// The result has a "note" entry even when the block came without one.
Json RightSidebar::collect_params_from_ui() const {
    Json params = Json::object();
    for (const auto& [key, value] : param_baseline_.items()) {
        if (hidden_param_keys_.count(key) != 0) params[key] = value;
    }
    for (int row = 0; row < params_table_->rowCount(); ++row) {
        const QTableWidgetItem* key_item = params_table_->item(row, 0);
        const std::string key =
            key_item != nullptr ? py::strip(to_std_string(key_item->text())) : "";
        if (key.empty()) continue;
        const QTableWidgetItem* value_item = params_table_->item(row, 1);
        const Json previous = param_baseline_.contains(key) ? param_baseline_[key] : Json();
        // A cell holds only text, so the baseline value goes along for the conversion; a key the
        // baseline lacks passes a JSON null instead.
        params[key] = read_back_param_text(
            previous, value_item != nullptr ? to_std_string(value_item->text()) : std::string());
    }
    const Json previous_note =
        param_baseline_.contains("note") ? param_baseline_["note"] : Json("");
    params["note"] = read_back_param_text(previous_note, to_std_string(notes_edit_->toPlainText()));
    return params;
}

// Sends the complete properties, not just the one that changed. Address, port and note go out
// twice: inside params, and as text at the top level, where a missing one becomes an empty string.
// The title is sent stripped, while the field keeps what was typed.
void RightSidebar::emit_properties_changed() {
    if (updating_) return;
    Json params = collect_params_from_ui();
    const auto text_of = [&params](const char* key) {
        return params.contains(key) ? py::text_form(params[key]) : std::string();
    };
    Json properties = Json::object();
    properties["title"] = py::strip(to_std_string(name_edit_->text()));
    // text_of reads params by reference, so these three have to be taken before params is moved
    // into the result.
    const std::string address = text_of("address");
    const std::string port = text_of("port");
    const std::string note = text_of("note");
    properties["params"] = std::move(params);
    properties["address"] = address;
    properties["port"] = port;
    properties["note"] = note;
    emit properties_changed(properties);
}

}  // namespace orvs
