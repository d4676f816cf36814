/*
 * Builds the dialog that shows one link's logged values and sends test values into the link's
 * target input. The constructor creates the widgets without texts, then apply_labels fills them
 * from the label table, as set_labels does again later. Logged values are kept in values_, so a
 * change of format redraws the view from them. Sending leaves through inject_requested: on_send
 * emits the typed value or a pulse, while the Press button emits 1 when pressed and 0 when
 * released. The press_active_ flag pairs those two, and several event handlers call end_press so
 * that an interrupted press still gets its 0.
 */
#include "ui/link_inject_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "models/qt_text.hpp"
#include "ui/dialog_util.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

#ifdef Q_OS_LINUX
// A constant instead of more #ifdef blocks, so both branches of the code that tests it are
// compiled on every platform.
constexpr bool LINUX = true;
#else
constexpr bool LINUX = false;
#endif

// The minimum sizes are used twice, as the window's own minimum and as the limits given to
// schedule_fit_dialog in showEvent, so both places follow a change here.
constexpr int MIN_WIDTH = LINUX ? 500 : 480;
constexpr int MIN_HEIGHT = LINUX ? 580 : 540;
constexpr int INITIAL_WIDTH = LINUX ? 520 : 500;
constexpr int INITIAL_HEIGHT = LINUX ? 640 : 580;
// The limit applies to the Linux layout alone, where the footer sits in a scroll area; a taller
// footer is scrolled there.
constexpr int FOOTER_MAX_HEIGHT = 320;

// {name} filled in one pass, so a value holding braces is never read as a placeholder; unknown
// names stay as written.
QString fill_placeholders(const QString& text, const std::map<QString, QString>& values) {
    // Example: with block set to "A{port}" and port set to "in", "{block}.{port}" becomes
    // "A{port}.in", because the search goes on after the placeholder and never looks into inserted
    // text.
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(u'{', i);
        // With no further opening brace, or one that is never closed, i stays where it is and the
        // tail appended after the loop keeps the rest of the text unchanged.
        if (open < 0) break;
        const qsizetype close = text.indexOf(u'}', open + 1);
        if (close < 0) break;
        out += QStringView(text).mid(i, open - i);
        const auto found = values.find(text.mid(open + 1, close - open - 1));
        if (found != values.end()) {
            out += found->second;
            i = close + 1;
        } else {
            // Only the brace is copied and the scan resumes right behind it, so a real placeholder
            // inside the unknown one is still found: "{{block}" first looks up "{block", fails,
            // writes "{" and then fills in "block".
            out += u'{';
            i = open + 1;
        }
    }
    out += QStringView(text).mid(i);
    return out;
}

// Plain text keeps markup in a block title or port name from being rendered. The fixed vertical
// policy leaves spare height to the log view.
QLabel* fixed_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return label;
}

// The action shows the standard shortcut beside its text.
QAction* add_with_shortcut(QMenu* menu, const QString& text, QKeySequence::StandardKey key) {
    QAction* action = menu->addAction(text);
    action->setShortcuts(key);
    action->setShortcutVisibleInContextMenu(true);
    return action;
}

}  // namespace

// Serves as both the fallback texts of label() and the list of keys that link_inject_window_labels
// goes through, so a new label needs its row here to be part of the window's table.
const std::vector<std::pair<std::string, QString>>& link_inject_default_labels() {
    static const std::vector<std::pair<std::string, QString>> DEFAULTS = {
        {"window_title", QStringLiteral("Отправка на вход — {block}.{port}")},
        {"block", QStringLiteral("Блок: {title}")},
        {"port", QStringLiteral("Вход: {target} ← выход «{source}»")},
        {"hint", QStringLiteral("Значение подставится как при реактивном вызове по этому входу.")},
        {"incoming", QStringLiteral("Входящие данные (со стороны выхода источника):")},
        {"incoming_empty", QStringLiteral("Нет данных (узел ещё не выставлял выход)")},
        {"format", QStringLiteral("Формат отображения входящих данных:")},
        {"format_ascii", QStringLiteral("ASCII")},
        {"format_hex", QStringLiteral("HEX (\\x0f\\x01\\x38)")},
        {"format_tip", QStringLiteral("ASCII — текст; HEX — последовательность байтов в виде "
                                      "\\xNN в нижнем регистре.")},
        {"send_section", QStringLiteral("Отправить на вход:")},
        {"data", QStringLiteral("Данные:")},
        {"value_placeholder", QStringLiteral("Текст ASCII, true/false или \\xNN…")},
        {"value_tip", QStringLiteral("Без \\xNN — строка как есть (например 123 → «123»). "
                                     "С \\xNN — байты (test\\x01).")},
        {"pulse", QStringLiteral("Импульс 1 → 0 (уровень 1, пауза, затем 0)")},
        {"pulse_duration", QStringLiteral("Длительность импульса:")},
        {"ms_suffix", QStringLiteral(" мс")},
        {"pulse_tip", QStringLiteral("Сколько миллисекунд держать значение 1 на входе перед "
                                     "отправкой 0. Диапазон: 100…60000 мс. Только при включённом "
                                     "«Импульс 1 → 0».")},
        {"btn_press", QStringLiteral("Нажать")},
        {"press_tip",
         QStringLiteral("Удерживайте: при нажатии отправляется 1, при отпускании — 0.")},
        {"btn_send", QStringLiteral("Отправить")},
        {"btn_close", QStringLiteral("Закрыть")},
        {"ctx_copy", QStringLiteral("Копировать")},
        {"ctx_select_all", QStringLiteral("Выделить всё")},
        {"ctx_clear", QStringLiteral("Очистить")},
        {"warn_title", QStringLiteral("Значение")},
        {"warn_empty", QStringLiteral("Введите значение или включите импульс 1 → 0.")},
    };
    return DEFAULTS;
}

// Just "en" selects the English context menu; another language value gives the Russian one.
LinkInjectLabels link_inject_window_labels(std::string_view language) {
    const bool en = language == "en";
    const std::map<std::string, QString> context_menu = {
        {"ctx_copy", en ? QStringLiteral("Copy") : QStringLiteral("Копировать")},
        {"ctx_select_all", en ? QStringLiteral("Select all") : QStringLiteral("Выделить всё")},
        {"ctx_clear", en ? QStringLiteral("Clear") : QStringLiteral("Очистить")},
    };
    LinkInjectLabels labels;
    // Walking the default table gives the result an entry for each key in it, so a dialog with
    // this table finds those keys in labels_ and does not reach its own defaults.
    for (const auto& [key, fallback] : link_inject_default_labels()) {
        const auto direct = context_menu.find(key);
        labels[key] = direct != context_menu.end() ? direct->second
                                                   : window_text(language, "link_inject_" + key);
    }
    return labels;
}

// Copies the link and the node's title, so the dialog does not depend on the caller's objects
// staying alive. Labels and callback may be left out: label() then uses the defaults, and
// clear_incoming_log checks the callback before calling it.
LinkInjectDialog::LinkInjectDialog(const Link& link, const Node& target_node, QWidget* parent,
                                   LinkInjectLabels labels, std::function<void()> clear_callback)
    : QDialog(parent),
      link_(link),
      node_title_(to_qstring(target_node.title)),
      labels_(std::move(labels)),
      clear_callback_(std::move(clear_callback)) {
    tag_aux_dialog(this);
    apply_aux_dialog_window_flags(this, parent);
    // Closing destroys the dialog, so code that keeps a pointer to it has to notice its
    // destruction.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(6);
    block_label_ = fixed_label(this);
    port_label_ = fixed_label(this);
    hint_label_ = fixed_label(this);
    incoming_label_ = fixed_label(this);
    layout->addWidget(block_label_);
    layout->addWidget(port_label_);
    layout->addWidget(hint_label_);
    layout->addWidget(incoming_label_);

    view_ = new IncomingLogView(this);
    view_->setMinimumHeight(96);
    view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(view_, &QWidget::customContextMenuRequested, this, &LinkInjectDialog::show_log_menu);
    // The stretch of 1 gives the log view the extra height when the window grows.
    layout->addWidget(view_, 1);

    // Created without a parent because its place depends on the platform: the end of the
    // constructor gives it either to a scroll area or to the dialog.
    footer_ = new QWidget;
    footer_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* footer = new QVBoxLayout(footer_);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(3);
    footer->setAlignment(Qt::AlignTop);
    format_label_ = new QLabel(footer_);
    format_label_->setTextFormat(Qt::PlainText);
    footer->addWidget(format_label_);
    format_box_ = new QComboBox(footer_);
    // The item data, not the text, names the format. Texts are set by position in apply_labels, so
    // ASCII has to stay at index 0 and HEX at index 1.
    format_box_->addItem(QString(), QStringLiteral("ascii"));
    format_box_->addItem(QString(), QStringLiteral("hex"));
    // Connected after the items are added, as adding the first item changes the current index and
    // would otherwise trigger a redraw during construction.
    connect(format_box_, &QComboBox::currentIndexChanged, this, [this] { redraw_log(); });
    footer->addWidget(format_box_);
    send_section_label_ = new QLabel(footer_);
    send_section_label_->setTextFormat(Qt::PlainText);
    footer->addWidget(send_section_label_);
    data_label_ = new QLabel(footer_);
    data_label_->setTextFormat(Qt::PlainText);
    footer->addWidget(data_label_);
    value_edit_ = new QLineEdit(footer_);
    footer->addWidget(value_edit_);
    pulse_check_ = new QCheckBox(footer_);
    connect(pulse_check_, &QCheckBox::toggled, this, [this] { apply_pulse_state(); });
    footer->addWidget(pulse_check_);

    auto* pulse_row = new QHBoxLayout;
    pulse_row->setSpacing(6);
    pulse_duration_label_ = new QLabel(footer_);
    pulse_duration_label_->setTextFormat(Qt::PlainText);
    pulse_row->addWidget(pulse_duration_label_);
    pulse_box_ = new QSpinBox(footer_);
    // The range comes before the value: a spin box starts with a maximum of 99 and would cut 1000
    // down to it. Values are in milliseconds.
    pulse_box_->setRange(100, 60000);
    pulse_box_->setValue(1000);
    pulse_box_->setSingleStep(100);
    pulse_row->addWidget(pulse_box_, 1);
    press_button_ = new QPushButton(footer_);
    press_button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // An auto-default button in a dialog can be clicked by Enter typed in another field. Switching
    // this off here and on the two buttons below keeps Enter in the value field from sending
    // anything.
    press_button_->setAutoDefault(false);
    // The released signal does not cover each way a press can end, so eventFilter also watches
    // this button's focus, visibility and enabled state.
    press_button_->installEventFilter(this);
    connect(press_button_, &QPushButton::pressed, this, &LinkInjectDialog::begin_press);
    connect(press_button_, &QPushButton::released, this, &LinkInjectDialog::end_press);
    pulse_row->addWidget(press_button_);
    footer->addLayout(pulse_row);

    auto* buttons = new QDialogButtonBox(footer_);
    send_button_ = buttons->addButton(QString(), QDialogButtonBox::ActionRole);
    close_button_ = buttons->addButton(QString(), QDialogButtonBox::RejectRole);
    send_button_->setAutoDefault(false);
    close_button_->setAutoDefault(false);
    connect(send_button_, &QPushButton::clicked, this, &LinkInjectDialog::on_send);
    connect(close_button_, &QPushButton::clicked, this, &QWidget::close);
    footer->addWidget(buttons);

    // In the scroll area the footer can be taller than the space it gets; elsewhere it goes
    // straight into the layout and takes its full height.
    if (LINUX) {
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setMaximumHeight(FOOTER_MAX_HEIGHT);
        scroll->setWidget(footer_);
        layout->addWidget(scroll);
    } else {
        footer_->setParent(this);
        layout->addWidget(footer_);
    }

    apply_labels();
    pulse_check_->setChecked(false);
    // Called directly because unchecking a box that is already unchecked emits no toggled signal,
    // and the duration box would stay enabled.
    apply_pulse_state();
}

// Looks in the given table first, then in the Russian defaults, and finally returns the key
// itself, so an unknown key shows up as its own name.
QString LinkInjectDialog::label(const std::string& key) const {
    const auto given = labels_.find(key);
    if (given != labels_.end()) return given->second;
    for (const auto& [name, text] : link_inject_default_labels()) {
        if (name == key) return text;
    }
    return to_qstring(key);
}

// Sets every text from the current table and can be run repeatedly. Title, block and port lines
// are built again from the stored link and node title, so a new template gets the same values.
void LinkInjectDialog::apply_labels() {
    const QString target = to_qstring(link_.target_port);
    const QString source = to_qstring(link_.source_port);
    setWindowTitle(fill_placeholders(label("window_title"), {{QStringLiteral("block"), node_title_},
                                                             {QStringLiteral("port"), target}}));
    block_label_->setText(
        fill_placeholders(label("block"), {{QStringLiteral("title"), node_title_}}));
    port_label_->setText(fill_placeholders(
        label("port"), {{QStringLiteral("target"), target}, {QStringLiteral("source"), source}}));
    hint_label_->setText(label("hint"));
    incoming_label_->setText(label("incoming"));
    view_->setPlaceholderText(label("incoming_empty"));
    format_label_->setText(label("format"));
    format_box_->setItemText(0, label("format_ascii"));
    format_box_->setItemText(1, label("format_hex"));
    format_box_->setToolTip(label("format_tip"));
    send_section_label_->setText(label("send_section"));
    data_label_->setText(label("data"));
    value_edit_->setPlaceholderText(label("value_placeholder"));
    value_edit_->setToolTip(label("value_tip"));
    pulse_check_->setText(label("pulse"));
    pulse_duration_label_->setText(label("pulse_duration"));
    pulse_box_->setSuffix(label("ms_suffix"));
    pulse_box_->setToolTip(label("pulse_tip"));
    press_button_->setText(label("btn_press"));
    press_button_->setToolTip(label("press_tip"));
    send_button_->setText(label("btn_send"));
    close_button_->setText(label("btn_close"));
    // Comes last because the new texts can change the height the footer needs.
    fix_footer_height();
}

void LinkInjectDialog::set_labels(LinkInjectLabels labels) {
    labels_ = std::move(labels);
    apply_labels();
}

// The value field and the pulse duration exclude each other, matching payload(), which ignores the
// typed text while the pulse box is checked.
void LinkInjectDialog::apply_pulse_state() {
    const bool pulse = pulse_check_->isChecked();
    value_edit_->setEnabled(!pulse);
    pulse_box_->setEnabled(pulse);
}

// Makes the wanted height the minimum, so a low window scrolls or keeps the footer rather than
// squeezing its controls together.
void LinkInjectDialog::fix_footer_height() {
    footer_->setMinimumHeight(footer_->sizeHint().height());
}

// Reads the item data, so translated or replaced format texts do not affect the result.
bool LinkInjectDialog::hex_format() const {
    return format_box_->currentData().toString() == QStringLiteral("hex");
}

void LinkInjectDialog::redraw_log() { view_->redraw(values_, hex_format()); }

void LinkInjectDialog::load_incoming_entries(const std::vector<IncomingLogEntry>& entries) {
    values_.assign(entries);
    redraw_log();
}

// A value that the log refuses is not drawn either, which keeps the view in step with values_. An
// accepted one adds a single line without a full redraw.
void LinkInjectDialog::append_incoming_entry(const RuntimeValue& value, const QTime& time) {
    if (!values_.append(value, time)) return;
    view_->append_value(value, hex_format(), time);
}

// The dialog's own log is emptied before the callback runs. Passing true lets a caller that has
// already cleared the link's log elsewhere empty this view without being called back.
void LinkInjectDialog::clear_incoming_log(bool skip_callback) {
    values_.clear();
    view_->clear_log();
    if (!skip_callback && clear_callback_) clear_callback_();
}

// Converts milliseconds to seconds, so 1500 becomes 1.5. With the pulse on, the value is none;
// with it off, the length is still filled in and the flag tells the receiver to disregard it.
LinkInjectPayload LinkInjectDialog::payload() const {
    const double seconds = pulse_box_->value() / 1000.0;
    if (pulse_check_->isChecked()) return {RuntimeValue::none(), true, seconds};
    return {parse_inject_value(value_edit_->text()), false, seconds};
}

void LinkInjectDialog::on_send() {
    const auto [value, pulse, seconds] = payload();
    // A missing value is refused only without a pulse, since a pulse carries no value of its own.
    // The warning returns before anything is emitted.
    if (!pulse && value.is_none()) {
        QMessageBox box(QMessageBox::Warning, label("warn_title"), label("warn_empty"),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    emit inject_requested(value, pulse, seconds);
}

// Sends a plain 1 with no pulse, as the level lasts for as long as the button is held. A repeated
// call while a press is active sends nothing.
void LinkInjectDialog::begin_press() {
    if (press_active_) return;
    press_active_ = true;
    emit inject_requested(RuntimeValue::from_int(1), false, 0.0);
}

// Can be called from any handler at any time: without an active press it does nothing, so a
// release followed by a focus loss still gives a single 0.
void LinkInjectDialog::end_press() {
    if (!press_active_) return;
    // Cleared before the signal, so a receiver that causes another end_press, for instance by
    // opening a box, does not produce a second 0.
    press_active_ = false;
    emit inject_requested(RuntimeValue::from_int(0), false, 0.0);
}

bool LinkInjectDialog::eventFilter(QObject* watched, QEvent* event) {
    // A press that ends without a release on the button (focus taken by a box, the button
    // hidden or disabled, the window left) still owes its 0.
    if (watched == press_button_) {
        switch (event->type()) {
            case QEvent::FocusOut:
            case QEvent::Hide:
            // Also arrives when the button is enabled again, which is harmless because end_press
            // then finds no active press.
            case QEvent::EnabledChange:
            case QEvent::WindowDeactivate:
                end_press();
                break;
            default:
                break;
        }
    }
    // The event is passed on in every case; the filter observes the button and never swallows its
    // events.
    return QDialog::eventFilter(watched, event);
}

bool LinkInjectDialog::event(QEvent* event) {
    // A modal box over the window keeps the release from reaching the button.
    if (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowDeactivate)
        end_press();
    return QDialog::event(event);
}

// The footer height is measured again once the base class has handled the show, since the hint
// taken in the constructor may predate the final style and font.
void LinkInjectDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fix_footer_height();
    schedule_fit_dialog(this, MIN_WIDTH, MIN_HEIGHT);
}

void LinkInjectDialog::hideEvent(QHideEvent* event) {
    // Runs before the base handler, so closing the window during a press sends the 0 while the
    // dialog and its connections still exist.
    end_press();
    QDialog::hideEvent(event);
}

// Builds a new menu for each request, with the current labels. popup() returns at once, so the
// menu has to live on the heap and deletes itself on closing.
void LinkInjectDialog::show_log_menu(const QPoint& at) {
    auto* menu = new QMenu(view_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(add_with_shortcut(menu, label("ctx_copy"), QKeySequence::Copy), &QAction::triggered,
            view_, &QPlainTextEdit::copy);
    connect(add_with_shortcut(menu, label("ctx_select_all"), QKeySequence::SelectAll),
            &QAction::triggered, view_, &QPlainTextEdit::selectAll);
    menu->addSeparator();
    // Goes through clear_incoming_log with its default argument, so clearing from the menu also
    // calls the clear callback.
    connect(menu->addAction(label("ctx_clear")), &QAction::triggered, this,
            [this] { clear_incoming_log(); });
    // The position of a context menu request on a scrolling text view is relative to its viewport,
    // so the viewport does the mapping.
    menu->popup(view_->viewport()->mapToGlobal(at));
}

}  // namespace orvs
