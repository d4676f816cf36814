/*
 * Edits one block: its name, ports, parameters and code. The constructor keeps a prepared copy of
 * the node in node_ and fills three tables from it; from then on the widgets hold the working
 * state and node_ is the baseline. After rows change, apply_structure_edit_mode() sets again which
 * cells may be edited. Save accepts only when first_save_problem() finds nothing, and
 * build_updated_node() then reads the widgets back into a new node. Window and splitter sizes pass
 * through settings_: restored after the first show, stored at every ending.
 */
#include "ui/block_editor.hpp"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "blocks/enable.hpp"
#include "blocks/gate_bridge.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_edit.hpp"
#include "blocks/param_edit_validate.hpp"
#include "blocks/python_identifier.hpp"
#include "core/block_code_check.hpp"
#include "core/embedded_python.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"
#include "ui/theme.hpp"
#include "ui/window_placement.hpp"

namespace orvs {

namespace {

// Each key holds a comma-separated list of integers, written by store_layout() and read by
// restore_layout(). Renaming a key makes the editor forget the layout users have saved under it.
const char* const GEOMETRY_KEY = "block_editor/geometry_xywh";
const char* const MAIN_SPLITTER_KEY = "block_editor/splitter_main_sizes";
const char* const TABLES_SPLITTER_KEY = "block_editor/splitter_tables_sizes";

QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(const char* text) { return QString::fromUtf8(text); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A cell counts as a check box as soon as its item carries a check state, which check_item() sets
// and text_item() does not. The delegate therefore needs no column numbers and serves all three
// tables.
bool is_check_cell(const QModelIndex& index) { return index.data(Qt::CheckStateRole).isValid(); }

// Text cells keep their alignment while edited; check-box cells show their box centred and
// toggle it by a click on the box or the space bar.
class EditorCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The base class chooses the editor; a line edit then takes over the horizontal alignment of
    // the cell, so right-aligned values and output names do not jump to the left while they are
    // typed.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* line = qobject_cast<QLineEdit*>(editor)) {
            const auto align = Qt::Alignment(index.data(Qt::TextAlignmentRole).toInt());
            line->setAlignment((align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter);
        }
        return editor;
    }

    // A check cell is drawn in two passes: first the ordinary item with its background and
    // selection but without an indicator, then the indicator alone in the centred rectangle.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (!is_check_cell(index)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // Without this the style would draw a second box at its usual place beside the text area.
        cell.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
        QStyleOptionViewItem box(option);
        initStyleOption(&box, index);
        box.rect = check_rect(option, index);
        // The first pass has the focus state already, so the box does not repeat it.
        box.state &= ~QStyle::State_HasFocus;
        box.state |= index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                           : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, widget);
    }

    // Returning true tells the view that the event is used up. The tests on the flags come first,
    // so a disabled or non-checkable item ignores both mouse and keyboard.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (!is_check_cell(index)) {
            return QStyledItemDelegate::editorEvent(event, model, option, index);
        }
        const Qt::ItemFlags flags = model->flags(index);
        if (!(flags & Qt::ItemIsUserCheckable) || !(flags & Qt::ItemIsEnabled)) return false;
        if (event->type() == QEvent::MouseButtonRelease ||
            event->type() == QEvent::MouseButtonDblClick) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton ||
                !check_rect(option, index).contains(mouse->position().toPoint())) {
                return false;
            }
            // A double click arrives as press, release, double click, release. The two releases
            // each toggle the box, so the double click itself is only swallowed; toggling here too
            // would make three changes out of two clicks.
            if (event->type() == QEvent::MouseButtonDblClick) return true;
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key != Qt::Key_Space && key != Qt::Key_Select) return false;
        } else {
            // Other events, a mouse press among them, are reported as not handled here.
            return false;
        }
        // The new state is taken from the model at the moment of the event, and anything other
        // than Checked becomes Checked.
        const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    // Both paint() and editorEvent() use this rectangle, so the area that reacts to a click is the
    // box that is seen. The size comes from the style and only the position is changed: a 16 by 16
    // box in a cell 40 wide and 22 high starts 12 from the left and 3 from the top.
    QRect check_rect(const QStyleOptionViewItem& option, const QModelIndex& index) const {
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        const QSize size =
            style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &cell, widget).size();
        return QStyle::alignedRect(option.direction, Qt::AlignCenter, size, option.rect);
    }
};

// The item has no owner until setItem() hands it to a table. It starts with Qt's default flags,
// which include editing, so a caller that adds it has to run apply_structure_edit_mode()
// afterwards.
QTableWidgetItem* text_item(const std::string& text, Qt::Alignment align) {
    auto* item = new QTableWidgetItem(q(text));
    item->setTextAlignment(align | Qt::AlignVCenter);
    return item;
}

// The flags leave out ItemIsEditable, so no text editor opens over the box, and include
// ItemIsUserCheckable, without which EditorCellDelegate::editorEvent() refuses to toggle it.
QTableWidgetItem* check_item(bool checked) {
    auto* item = new QTableWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    return item;
}

// Accepts a missing item. The flags are written only when they differ, because setFlags() on an
// item in a table reports a change of the item each time.
void set_editable(QTableWidgetItem* item, bool editable) {
    if (item == nullptr) return;
    const Qt::ItemFlags flags = item->flags();
    const Qt::ItemFlags wanted =
        editable ? flags | Qt::ItemIsEditable : flags & ~Qt::ItemIsEditable;
    if (wanted != flags) item->setFlags(wanted);
}

void set_header(QTableWidget* table, int column, const QString& text, Qt::Alignment align) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(align | Qt::AlignVCenter);
    table->setHorizontalHeaderItem(column, item);
}

// A map that is not an object, or one without the port, reads as "not logged"; other values are
// left to coerce_port_log_flag().
bool log_flag(const Json& map, const std::string& port) {
    if (!map.is_object()) return false;
    const auto it = map.find(port);
    return it != map.end() && coerce_port_log_flag(*it);
}

// Returns a null value when there is no entry, and effective_alias() receives that null together
// with the port name.
Json alias_of(const Json& map, const std::string& port) {
    if (!map.is_object()) return Json();
    const auto it = map.find(port);
    return it == map.end() ? Json() : *it;
}

// The application's style sheet names a proportional font for every widget; code and its error
// caret need a fixed-pitch one.
QString fixed_pitch_style() {
    return QStringLiteral("font-family: \"%1\", monospace;")
        .arg(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

// Python's round(): halves go to the even neighbour.
int round_half_even(double value) { return static_cast<int>(std::nearbyint(value)); }

// Gives the stored form of splitter sizes: 420, 380 and 380 become "420,380,380".
QString joined(const QList<int>& sizes) {
    QStringList parts;
    for (const int size : sizes) parts.push_back(QString::number(size));
    return parts.join(QLatin1Char(','));
}

// The error line shows at most this many characters of each line: laying out a line of a megabyte
// of code takes the interface for half a minute.
constexpr int ERROR_LINE_MAX_CHARS = 300;

// The limit applies to each line separately, so a long message keeps its line structure. A line of
// 1000 characters is cut to 299 plus the ellipsis, 300 in all; one of exactly 300 stays whole.
QString shown_error_text(const std::string& message) {
    QStringList lines = QString::fromStdString(message).split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.size() > ERROR_LINE_MAX_CHARS) {
            line = line.left(ERROR_LINE_MAX_CHARS - 1) + QStringLiteral("…");
        }
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

// Returns the name itself while it is free. Otherwise a numeric tail is counted up until a free
// name turns up: "in_2" with in_1, in_2 and in_3 in use tries in_3 and gives in_4. A name without
// such a tail gets one, so a used "speed" becomes "speed_1". The search ends because the list of
// used names is finite.
std::string derived_name(const std::string& name, const std::vector<std::string>& in_use) {
    if (!contains(in_use, name)) return name;
    const std::size_t underscore = name.rfind('_');
    if (underscore != std::string::npos &&
        py::is_ascii_digits(std::string_view(name).substr(underscore + 1))) {
        const std::string base = name.substr(0, underscore);
        std::string digits = name.substr(underscore + 1);
        // Drops leading zeros but keeps at least one digit: "007" becomes "7" and then "8", while
        // "000" becomes "0" and then "1". The number stays text throughout, so a long tail does
        // not have to fit an integer type.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        while (true) {
            digits = py::decimal_increment(digits);
            const std::string candidate = base + "_" + digits;
            if (!contains(in_use, candidate)) return candidate;
        }
    }
    for (long long n = 1;; ++n) {
        const std::string candidate = name + "_" + std::to_string(n);
        if (!contains(in_use, candidate)) return candidate;
    }
}

// Starts at 1 each time and so fills gaps: with in_1 and in_3 in use the prefix "in" gives in_2.
// The bare prefix is not offered, unlike in derived_name().
std::string next_numbered_name(const std::string& prefix, const std::vector<std::string>& in_use) {
    for (long long n = 1;; ++n) {
        const std::string candidate = prefix + "_" + std::to_string(n);
        if (!contains(in_use, candidate)) return candidate;
    }
}

// The order of the steps matters: the node is prepared before its role and hidden keys are worked
// out, the widgets exist before load_tables() fills them, and the smaller font is set before the
// columns are fitted to their contents. Any language other than "en" is treated as "ru".
BlockEditorDialog::BlockEditorDialog(const Node& node, std::set<std::string> reserved_block_names,
                                     QWidget* parent, const std::string& language,
                                     std::optional<std::string> library_entry_name,
                                     BlockHelpCallback help_callback)
    : QDialog(parent),
      reserved_block_names_(std::move(reserved_block_names)),
      language_(language == "en" ? "en" : "ru"),
      help_callback_(std::move(help_callback)),
      settings_(QStringLiteral("ORVS"), QStringLiteral("Desktop")) {
    if (library_entry_name) library_entry_name_ = py::strip(*library_entry_name);
    // The code check on save needs the interpreter: it starts now, on its own thread.
    EmbeddedPython::begin_start();
    // The tables are filled from this prepared copy and not from the caller's node, so an enable
    // input added here is visible to the user from the start.
    node_ = ensure_logic_enable_input(node, module_store_);
    module_instance_ = is_module_instance_node(node_, module_store_);
    // Three sources contribute to one set. load_tables() leaves these parameters out of the table
    // and build_updated_node() copies them back unchanged, so the same set must serve both.
    hidden_keys_ = editor_hidden_gate_param_keys(node_);
    hidden_keys_.merge(editor_hidden_module_param_keys(node_));
    hidden_keys_.merge(editor_hidden_module_instance_param_keys(node_, module_store_));

    build_widgets();
    connect(save_button_, &QPushButton::clicked, this, &BlockEditorDialog::on_save);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);

    connect(help_button_, &QPushButton::clicked, this, &BlockEditorDialog::on_help);

    load_tables();
    make_tables_compact();
    params_table_->resizeColumnsToContents();
    inputs_table_->resizeColumnsToContents();
    outputs_table_->resizeColumnsToContents();

    // A module instance has no code or structure to edit here. Clearing the check box agrees with
    // structure_edit_on(), which answers false for an instance in any case, and
    // first_save_problem() skips the code check.
    if (module_instance_) {
        structure_check_->setChecked(false);
        structure_check_->hide();
        code_label_->hide();
        code_edit_->hide();
        // The empty code pane would only take room from the tables.
        main_splitter_->widget(1)->hide();
    }
    connect(structure_check_, &QCheckBox::toggled, this,
            &BlockEditorDialog::apply_structure_edit_mode);
    apply_structure_edit_mode();

    // In library mode the name is fixed: the field only displays it, first_save_problem() does not
    // test it, and build_updated_node() takes the title from library_entry_name_ rather than from
    // the field.
    if (library_entry_name_) {
        name_edit_->setText(q(*library_entry_name_));
        name_edit_->setReadOnly(true);
        name_edit_->setEnabled(false);
    }
    install_table_shortcuts();
    // The call above ran before the shortcuts existed; this one gives them their enabled state,
    // which for a module instance means switching them off.
    apply_structure_edit_mode();
}

// Creates the widgets and their layout only. Rows, the signals of the footer buttons and the table
// shortcuts are added later by the constructor.
void BlockEditorDialog::build_widgets() {
    const bool en = language_ == "en";
    setWindowTitle(en ? QStringLiteral("Block editor") : QStringLiteral("Редактирование блока"));
    resize(1320, 720);
    setMinimumWidth(1080);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    structure_check_ = new QCheckBox(en ? QStringLiteral("Structure edit mode")
                                        : QStringLiteral("Режим редактирования структуры"),
                                     this);
    structure_check_->setChecked(true);
    layout->addWidget(structure_check_);

    auto* name_row = new QHBoxLayout();
    name_label_ = new QLabel(en ? QStringLiteral("Block name") : QStringLiteral("Имя блока"), this);
    name_edit_ = new QLineEdit(q(node_.title), this);
    name_label_->setBuddy(name_edit_);
    name_row->addWidget(name_label_);
    name_row->addWidget(name_edit_, 1);
    layout->addLayout(name_row);

    main_splitter_ = new QSplitter(Qt::Vertical, this);
    main_splitter_->setChildrenCollapsible(false);

    tables_area_ = new QWidget(main_splitter_);
    auto* tables_layout = new QVBoxLayout(tables_area_);
    tables_layout->setContentsMargins(0, 0, 0, 0);
    tables_splitter_ = new QSplitter(Qt::Horizontal, tables_area_);
    tables_splitter_->setChildrenCollapsible(false);
    tables_layout->addWidget(tables_splitter_);

    // These labels are created without a parent; build_section() gives them to the section widget,
    // which then owns them.
    inputs_label_ = new QLabel(en ? QStringLiteral("Inputs") : QStringLiteral("Входы"));
    params_label_ = new QLabel(en ? QStringLiteral("Parameters") : QStringLiteral("Параметры"));
    outputs_label_ = new QLabel(en ? QStringLiteral("Outputs") : QStringLiteral("Выходы"));
    params_hint_ = new QLabel(
        en ? q("In the name column use #param (e.g. #ip_address_tcp), default in value; inner "
               "blocks reference the same #name in parameter values.")
           : q("В колонке «имя» — #параметр (например #ip_address_tcp), в «значение» — по "
               "умолчанию; во внутренних блоках в значении параметра укажите то же #имя."));
    params_hint_->setWordWrap(true);
    params_hint_->setStyleSheet(QStringLiteral("color: #8fa3bf; font-size: 11px;"));
    // The hint about "#" names is meant for the one role whose parameter keys may start with "#";
    // first_save_problem() tests the same role.
    params_hint_->setVisible(module_role(node_) == MODULE_ROLE_PARAMS);

    // The column counts fix the layout the rest of the class relies on. Inputs are name, alias,
    // store, log; parameters are name, value; outputs are mirrored as log, alias, name. The order
    // of the three sections is also the order of the stored splitter sizes.
    tables_splitter_->addWidget(build_section(inputs_, inputs_label_, nullptr, 4));
    tables_splitter_->addWidget(build_section(params_, params_label_, params_hint_, 2));
    tables_splitter_->addWidget(build_section(outputs_, outputs_label_, nullptr, 3));
    for (int i = 0; i < 3; ++i) tables_splitter_->setStretchFactor(i, 1);
    tables_splitter_->setSizes({420, 380, 380});
    inputs_table_ = inputs_.table;
    params_table_ = params_.table;
    outputs_table_ = outputs_.table;

    set_header(inputs_table_, 0, en ? QStringLiteral("in") : QStringLiteral("вход"), Qt::AlignLeft);
    set_header(inputs_table_, 1, en ? QStringLiteral("alias") : QStringLiteral("псевдоним"),
               Qt::AlignLeft);
    set_header(inputs_table_, 2,
               en ? QStringLiteral("Store in DB") : QStringLiteral("Хранить в БД"),
               Qt::AlignHCenter);
    set_header(inputs_table_, 3, en ? QStringLiteral("log") : QStringLiteral("лог"),
               Qt::AlignHCenter);
    set_header(params_table_, 0, en ? QStringLiteral("name") : QStringLiteral("имя"),
               Qt::AlignLeft);
    set_header(params_table_, 1, en ? QStringLiteral("value") : QStringLiteral("значение"),
               Qt::AlignRight);
    set_header(outputs_table_, 0, en ? QStringLiteral("log") : QStringLiteral("лог"),
               Qt::AlignHCenter);
    set_header(outputs_table_, 1, en ? QStringLiteral("alias") : QStringLiteral("псевдоним"),
               Qt::AlignRight);
    set_header(outputs_table_, 2, en ? QStringLiteral("out") : QStringLiteral("выход"),
               Qt::AlignRight);

    auto* code_area = new QWidget(main_splitter_);
    auto* code_layout = new QVBoxLayout(code_area);
    code_layout->setContentsMargins(0, 0, 0, 0);
    code_layout->setSpacing(6);
    code_label_ = new QLabel(en ? QStringLiteral("Code (custom section):")
                                : QStringLiteral("Код (пользовательская часть):"),
                             code_area);
    code_edit_ = new QPlainTextEdit(code_area);
    code_edit_->setStyleSheet(fixed_pitch_style());
    code_edit_->setMinimumHeight(160);
    // Code lines are not wrapped; wrapping a very long line takes the interface for seconds.
    code_edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
    code_edit_->setPlainText(q(node_.code));
    code_layout->addWidget(code_label_);
    code_layout->addWidget(code_edit_, 1);

    // The tables must stay at index 0 and the code at index 1: the constructor hides widget(1) for
    // a module instance, and the stored sizes are applied in this order.
    main_splitter_->addWidget(tables_area_);
    main_splitter_->addWidget(code_area);
    main_splitter_->setStretchFactor(0, 1);
    main_splitter_->setStretchFactor(1, 2);
    // Divides the initial window height of 720 as 70 to 30, the same share restore_layout() uses
    // when nothing is stored.
    main_splitter_->setSizes({504, 216});
    layout->addWidget(main_splitter_, 1);

    error_label_ = new QLabel(this);
    error_label_->setWordWrap(true);
    error_label_->setTextFormat(Qt::PlainText);
    // The caret of a code error stands under its column only in a fixed-pitch font.
    error_label_->setStyleSheet(fixed_pitch_style() + QStringLiteral(" color: #E35D6A;"));
    layout->addWidget(error_label_);

    auto* footer = new QHBoxLayout();
    help_button_ =
        new QPushButton(en ? QStringLiteral("Help (F1)") : QStringLiteral("Помощь (F1)"), this);
    save_button_ = new QPushButton(en ? QStringLiteral("Save") : QStringLiteral("Сохранить"), this);
    cancel_button_ =
        new QPushButton(en ? QStringLiteral("Cancel") : QStringLiteral("Отмена"), this);
    // Enter in a field must not press a footer button.
    for (QPushButton* button : {help_button_, save_button_, cancel_button_}) {
        button->setAutoDefault(false);
    }
    footer->addWidget(help_button_);
    footer->addStretch(1);
    footer->addWidget(save_button_);
    footer->addWidget(cancel_button_);
    layout->addLayout(footer);
}

// Fills the section's table, add and remove pointers, which the caller copies afterwards into
// inputs_table_ and its siblings. The returned widget has no parent until the splitter takes it.
QWidget* BlockEditorDialog::build_section(Section& section, QLabel* label, QLabel* hint,
                                          int columns) {
    auto* widget = new QWidget();
    widget->setMinimumWidth(220);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    label->setParent(widget);
    layout->addWidget(label);
    if (hint != nullptr) {
        hint->setParent(widget);
        layout->addWidget(hint);
    }
    section.table = new QTableWidget(0, columns, widget);
    // A view does not take ownership of its delegate, so the table is passed as the parent and
    // deletes it.
    section.table->setItemDelegate(new EditorCellDelegate(section.table));
    layout->addWidget(section.table, 1);
    auto* buttons = new QHBoxLayout();
    section.add = new QPushButton(
        language_ == "en" ? QStringLiteral("+ add") : QStringLiteral("+ добавить"), widget);
    section.remove = new QPushButton(QStringLiteral("-"), widget);
    for (QPushButton* button : {section.add, section.remove}) button->setAutoDefault(false);
    buttons->addWidget(section.add);
    buttons->addWidget(section.remove);
    layout->addLayout(buttons);
    // The lambdas copy the table pointer; the buttons live in the same section widget as the table
    // they act on.
    QTableWidget* table = section.table;
    connect(section.add, &QPushButton::clicked, this, [this, table] { add_row(table); });
    connect(section.remove, &QPushButton::clicked, this,
            [this, table] { remove_selected_rows(table); });
    return widget;
}

// Appends to empty tables, so it is meant to run once. Cells come out with default flags, and the
// constructor calls apply_structure_edit_mode() after it to lock what must be locked.
void BlockEditorDialog::load_tables() {
    if (node_.params.is_object()) {
        for (const auto& [key, value] : node_.params.items()) {
            // A hidden parameter has no row, so the user cannot see or delete it; its value
            // survives in node_.
            if (hidden_keys_.count(key) != 0) continue;
            const int row = params_table_->rowCount();
            params_table_->insertRow(row);
            params_table_->setItem(row, 0, text_item(key, Qt::AlignLeft));
            // The value is shown as text, and build_updated_node() stores the trimmed text of the
            // cell, not the value it was made from.
            params_table_->setItem(row, 1, text_item(param_display_text(value), Qt::AlignRight));
        }
    }
    for (const std::string& port : node_.inputs) {
        const int row = inputs_table_->rowCount();
        inputs_table_->insertRow(row);
        const bool stored = std::find(node_.store_in_db.begin(), node_.store_in_db.end(), port) !=
                            node_.store_in_db.end();
        inputs_table_->setItem(row, 0, text_item(port, Qt::AlignLeft));
        // The column shows the effective alias, so a port without an entry of its own still gets
        // whatever effective_alias() derives for it, and that text is what a save writes back.
        inputs_table_->setItem(
            row, 1,
            text_item(effective_alias(port, alias_of(node_.alias_inputs, port)), Qt::AlignLeft));
        inputs_table_->setItem(row, 2, check_item(stored));
        inputs_table_->setItem(row, 3, check_item(log_flag(node_.log_inputs, port)));
    }
    for (const std::string& port : node_.outputs) {
        const int row = outputs_table_->rowCount();
        outputs_table_->insertRow(row);
        outputs_table_->setItem(row, 0, check_item(log_flag(node_.log_outputs, port)));
        outputs_table_->setItem(
            row, 1,
            text_item(effective_alias(port, alias_of(node_.alias_outputs, port)), Qt::AlignRight));
        outputs_table_->setItem(row, 2, text_item(port, Qt::AlignRight));
    }
}

// Must run before the constructor fits the columns to their contents, since the fitted widths
// depend on the font set here.
void BlockEditorDialog::make_tables_compact() {
    for (QTableWidget* table : {inputs_table_, params_table_, outputs_table_}) {
        QFont font = table->font();
        // Goes one point below the inherited size but not under 8: 10 becomes 9, and 8 stays 8. A
        // font set in pixels reports a point size of -1, and such a table gets 9 points.
        if (font.pointSize() > 0) {
            font.setPointSize(std::max(8, font.pointSize() - 1));
        } else {
            font.setPointSize(9);
        }
        table->setFont(font);
        table->verticalHeader()->setMinimumSectionSize(20);
        table->verticalHeader()->setDefaultSectionSize(22);
        table->verticalHeader()->hide();
        QHeaderView* header = table->horizontalHeader();
        header->setMinimumSectionSize(table == params_table_ ? 56 : 28);
        header->setSectionResizeMode(QHeaderView::Interactive);
        header->setStretchLastSection(true);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    // Only these two tables have check-box columns.
    inputs_table_->setStyleSheet(check_indicator_rules(QStringLiteral("QTableView")));
    outputs_table_->setStyleSheet(check_indicator_rules(QStringLiteral("QTableView")));
}

// The shortcuts belong to the area around the three tables, so they stay silent while the focus is
// in the name or code field. Which table they act on is decided at the moment of the key press by
// table_with_focus().
void BlockEditorDialog::install_table_shortcuts() {
    const auto add_shortcut = [this](const QKeySequence& keys,
                                     void (BlockEditorDialog::*act)(QTableWidget*)) {
        auto* shortcut = new QShortcut(keys, tables_area_);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Holding the key down adds or removes one row, not a stream of them.
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, this, [this, act] {
            if (QTableWidget* table = table_with_focus()) (this->*act)(table);
        });
        // apply_structure_edit_mode() walks this list to switch the shortcuts together with the
        // buttons.
        table_shortcuts_.push_back(shortcut);
    };
    add_shortcut(QKeySequence(Qt::Key_Delete), &BlockEditorDialog::remove_selected_rows);
    add_shortcut(QKeySequence(Qt::ALT | Qt::Key_Plus), &BlockEditorDialog::add_row);
    // On many keyboards plus is the shifted equals key; this lets Alt with that key work without
    // Shift.
    add_shortcut(QKeySequence(Qt::ALT | Qt::Key_Equal), &BlockEditorDialog::add_row);
    add_shortcut(QKeySequence(Qt::ALT | Qt::Key_Minus), &BlockEditorDialog::remove_last_row);
    for (QTableWidget* table : {inputs_table_, outputs_table_}) {
        table->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(table, &QWidget::customContextMenuRequested, this,
                [this, table](const QPoint& pos) { show_port_context_menu(table, pos); });
    }
}

// Finds the section by its table and returns null for a table that belongs to none of the three.
QPushButton* BlockEditorDialog::add_button(QTableWidget* table) const {
    for (const Section* section : {&inputs_, &params_, &outputs_}) {
        if (section->table == table) return section->add;
    }
    return nullptr;
}

QPushButton* BlockEditorDialog::remove_button(QTableWidget* table) const {
    for (const Section* section : {&inputs_, &params_, &outputs_}) {
        if (section->table == table) return section->remove;
    }
    return nullptr;
}

// The single test for whether rows may be added, removed or renamed. A module instance answers
// false whatever the check box says.
bool BlockEditorDialog::structure_edit_on() const {
    return !module_instance_ && structure_check_->isChecked();
}

// Recomputes every lock from the current rows and can be called any number of times. It has to
// follow each insertion or removal, because new items start out editable and the locked rows are
// recognised by position and text. Aliases stay editable in every mode, and so do check boxes,
// which it does not touch. Parameter values are open in structure mode and for module instances.
void BlockEditorDialog::apply_structure_edit_mode() {
    const bool on = structure_edit_on();
    // In library mode the constructor has disabled the field for good, so its state is left alone.
    if (!library_entry_name_) name_edit_->setEnabled(on || module_instance_);
    for (int row = 0; row < params_table_->rowCount(); ++row) {
        set_editable(params_table_->item(row, 0), on);
        set_editable(params_table_->item(row, 1), on || module_instance_);
    }
    for (int row = 0; row < inputs_table_->rowCount(); ++row) {
        // The name of the fixed enable row must not change, since saving requires that name in
        // first place; its alias remains free.
        set_editable(inputs_table_->item(row, 0), on && !is_locked_enable_row(row));
        set_editable(inputs_table_->item(row, 1), true);
    }
    for (int row = 0; row < outputs_table_->rowCount(); ++row) {
        set_editable(outputs_table_->item(row, 2), on && !is_locked_spacer_row(row));
        set_editable(outputs_table_->item(row, 1), true);
    }
    for (const Section* section : {&inputs_, &params_, &outputs_}) {
        section->add->setEnabled(on);
        section->remove->setEnabled(on);
    }
    for (QShortcut* shortcut : table_shortcuts_) shortcut->setEnabled(on);
    code_edit_->setEnabled(on);
}

// Holds only for row 0, only while it carries the enable name, and only for block types that use
// the enable gate and are not exempt as modules. An input named the same in a lower row is an
// ordinary port.
bool BlockEditorDialog::is_locked_enable_row(int row) const {
    return row == 0 && inputs_table_->rowCount() > 0 &&
           py::strip(cell_text(inputs_table_, 0, 0)) == LOGIC_ENABLE_PORT &&
           uses_logic_enable_gate(normalize_block_type(node_.block_type)) &&
           !module_skips_logic_enable(node_, module_store_);
}

// Some blocks keep a nameless first output. Its empty name cell is locked so that no name is typed
// there, and build_updated_node() keeps the blank entry under the same condition on the block's
// role.
bool BlockEditorDialog::is_locked_spacer_row(int row) const {
    return row == 0 && outputs_table_->rowCount() > 0 &&
           py::strip(cell_text(outputs_table_, 0, 2)).empty() &&
           (gate_role(node_) == std::string(GATE_ROLE) || module_inputs_uses_output_spacer(node_));
}

// Output columns are mirrored, so the name stands last there; inputs and parameters have it first.
int BlockEditorDialog::name_column(const QTableWidget* table) const {
    return table == outputs_table_ ? 2 : 0;
}

int BlockEditorDialog::alias_column(const QTableWidget*) const { return 1; }

// A cell without an item reads as empty text, the same as a blank one.
std::string BlockEditorDialog::cell_text(const QTableWidget* table, int row, int column) const {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text().toStdString() : std::string();
}

bool BlockEditorDialog::cell_checked(const QTableWidget* table, int row, int column) const {
    const QTableWidgetItem* item = table->item(row, column);
    return item != nullptr && item->checkState() == Qt::Checked;
}

// Gives one entry for each row, blank names included, trimmed in the way the callers trim the name
// they compare.
std::vector<std::string> BlockEditorDialog::names_in_use(const QTableWidget* table) const {
    std::vector<std::string> names;
    for (int row = 0; row < table->rowCount(); ++row) {
        names.push_back(py::strip(cell_text(table, row, name_column(table))));
    }
    return names;
}

// Blank aliases are left out, so several ports may go without one.
std::vector<std::string> BlockEditorDialog::aliases_in_use(const QTableWidget* table) const {
    std::vector<std::string> aliases;
    for (int row = 0; row < table->rowCount(); ++row) {
        std::string alias = py::strip(cell_text(table, row, alias_column(table)));
        if (!alias.empty()) aliases.push_back(std::move(alias));
    }
    return aliases;
}

// Continues the numbering of the reference row: beside "in_2", with in_3 taken, the new port is
// in_4. From a nameless row, such as an output spacer, numbering starts at the first free "in_N"
// or "out_N".
std::string BlockEditorDialog::new_port_name_from_row(const QTableWidget* table, int row) const {
    const std::string name = py::strip(cell_text(table, row, name_column(table)));
    const std::vector<std::string> in_use = names_in_use(table);
    if (name.empty()) return next_numbered_name(table == inputs_table_ ? "in" : "out", in_use);
    return derived_name(name, in_use);
}

// Follows the alias of the reference row when it has one and otherwise the default alias of the
// new port; either is numbered further if already used in this table.
std::string BlockEditorDialog::new_alias_from_row(const QTableWidget* table, int row,
                                                  const std::string& port_name) const {
    const std::string alias = py::strip(cell_text(table, row, alias_column(table)));
    const std::vector<std::string> in_use = aliases_in_use(table);
    if (!alias.empty()) return derived_name(alias, in_use);
    return derived_name(default_port_alias(port_name), in_use);
}

// Fills all columns in the order of the table, for the inputs or outputs only. The caller must run
// apply_structure_edit_mode() afterwards to set the flags of the new cells.
void BlockEditorDialog::insert_port_row(QTableWidget* table, int row, const std::string& name,
                                        const std::string& alias) {
    table->insertRow(row);
    if (table == inputs_table_) {
        table->setItem(row, 0, text_item(name, Qt::AlignLeft));
        table->setItem(row, 1, text_item(alias, Qt::AlignLeft));
        table->setItem(row, 2, check_item(false));
        table->setItem(row, 3, check_item(false));
    } else {
        table->setItem(row, 0, check_item(false));
        table->setItem(row, 1, text_item(alias, Qt::AlignRight));
        table->setItem(row, 2, text_item(name, Qt::AlignRight));
    }
    // Leaves the new row as the only selected one. add_row() uses the selection as its reference,
    // so pressing add again continues below the row just made.
    table->clearSelection();
    table->selectRow(row);
}

// Parameters are appended at the end and named after the last row: "speed" is followed by
// "speed_1", and an empty table starts with NamePar_1. Ports go directly below the reference row
// and are named after it.
void BlockEditorDialog::add_row(QTableWidget* table) {
    if (table == params_table_) {
        const int rows = table->rowCount();
        const std::string last = rows > 0 ? py::strip(cell_text(table, rows - 1, 0)) : "";
        const std::string key =
            derived_name(last.empty() ? "NamePar_1" : last, names_in_use(table));
        table->insertRow(rows);
        table->setItem(rows, 0, text_item(key, Qt::AlignLeft));
        table->setItem(rows, 1, text_item("", Qt::AlignRight));
    } else if (table->rowCount() > 0) {
        // The reference is the topmost selected row or, without a selection, the last one. With
        // rows 1 and 3 selected the new port becomes row 2.
        int reference = table->rowCount() - 1;
        const QModelIndexList selected = table->selectionModel()->selectedRows();
        if (!selected.isEmpty()) {
            reference = std::min_element(selected.begin(), selected.end(),
                                         [](const QModelIndex& a, const QModelIndex& b) {
                                             return a.row() < b.row();
                                         })
                            ->row();
        }
        const std::string name = new_port_name_from_row(table, reference);
        // Both names are worked out before the insertion, while the reference row is still at its
        // old index.
        insert_port_row(table, reference + 1, name, new_alias_from_row(table, reference, name));
    } else {
        const std::string name = table == inputs_table_ ? "in_1" : "out_1";
        insert_port_row(table, 0, name, default_port_alias(name));
    }
    apply_structure_edit_mode();
}

void BlockEditorDialog::remove_selected_rows(QTableWidget* table) {
    // The selection lists a row once for each of its cells; the set reduces that to one entry and
    // sorts the rows.
    std::set<int> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedIndexes()) {
        rows.insert(index.row());
    }
    if (rows.empty() && table->currentRow() >= 0) rows.insert(table->currentRow());
    if (rows.empty()) return;
    // Goes from the bottom up, because removing a row shifts those below it: for rows 1 and 3,
    // taking 1 first would turn 3 into 2. It also means row 0 is judged by its own content when
    // its turn comes.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (table == inputs_table_ && is_locked_enable_row(*it)) continue;
        table->removeRow(*it);
    }
    apply_structure_edit_mode();
}

// Does nothing on an empty table or when the only row left is the fixed enable input.
void BlockEditorDialog::remove_last_row(QTableWidget* table) {
    const int last = table->rowCount() - 1;
    if (last < 0 || (table == inputs_table_ && is_locked_enable_row(last))) return;
    table->removeRow(last);
    apply_structure_edit_mode();
}

// The focus is often on a child of the table, such as an open cell editor, so the search climbs
// through the parents. It stops at the dialog and returns null when no table lies on the way, for
// instance from a section button.
QTableWidget* BlockEditorDialog::table_with_focus() const {
    for (QWidget* widget = QApplication::focusWidget(); widget != nullptr;
         widget = widget->parentWidget()) {
        for (QTableWidget* table : {inputs_table_, params_table_, outputs_table_}) {
            if (widget == table) return table;
        }
        if (widget == this) break;
    }
    return nullptr;
}

// Works on the row under the pointer or, beside the rows, on the current one; without either no
// menu appears. Changes to the rows end in apply_structure_edit_mode(), while copying or
// dismissing the menu returns early.
void BlockEditorDialog::show_port_context_menu(QTableWidget* table, const QPoint& pos) {
    if (!structure_edit_on()) return;
    int row = table->indexAt(pos).row();
    if (row < 0) row = table->currentRow();
    if (row < 0) return;
    const bool en = language_ == "en";
    QMenu menu(this);
    QAction* add = menu.addAction(en ? QStringLiteral("Add") : QStringLiteral("Добавить"));
    QAction* remove = menu.addAction(en ? QStringLiteral("Delete") : QStringLiteral("Удалить"));
    QAction* copy = menu.addAction(en ? QStringLiteral("Copy") : QStringLiteral("Скопировать"));
    QAction* paste = menu.addAction(en ? QStringLiteral("Paste") : QStringLiteral("Вставить"));
    const std::string name = py::strip(cell_text(table, row, name_column(table)));
    remove->setEnabled(!(table == inputs_table_ && is_locked_enable_row(row)));
    copy->setEnabled(!name.empty());
    paste->setEnabled(port_clipboard_.has_value());
    QAction* chosen = menu.exec(table->viewport()->mapToGlobal(pos));
    if (chosen == add) {
        // Add inserts at the clicked index and so puts the new port above that row, while
        // add_row() puts it below. The names are read first, because afterwards the index belongs
        // to the new row.
        const std::string new_name = new_port_name_from_row(table, row);
        insert_port_row(table, row, new_name, new_alias_from_row(table, row, new_name));
    } else if (chosen == remove) {
        table->removeRow(row);
    } else if (chosen == copy) {
        // Only the name is kept, not the alias or the check boxes. Inputs and outputs share this
        // value, so a name copied in one table can be pasted in the other.
        port_clipboard_ = name;
        return;
    } else if (chosen == paste) {
        // The entry is enabled only when port_clipboard_ has a value, so reading it here is valid.
        // A pasted "in_1" that is already present becomes the next free number.
        const std::string pasted = derived_name(*port_clipboard_, names_in_use(table));
        insert_port_row(table, row, pasted, default_port_alias(pasted));
    } else {
        return;
    }
    apply_structure_edit_mode();
}

// Returns the first problem found, in the editor's language, or nothing when the block can be
// saved. The order is name, enable input, duplicates and identifiers for each group, parameter
// values, and code last. Names are trimmed or normalised as in build_updated_node(), so what is
// tested here is what gets stored.
std::optional<std::string> BlockEditorDialog::first_save_problem() const {
    const bool en = language_ == "en";
    if (!library_entry_name_) {
        const std::string name = py::strip(name_edit_->text().toStdString());
        if (!is_valid_python_name(name)) {
            return en ? "Block name must be a valid Python identifier."
                      : "Имя блока должно быть валидным идентификатором Python.";
        }
        if (reserved_block_names_.count(name) != 0) {
            return en ? "Block name must be unique in the project."
                      : "Имя блока должно быть уникальным в проекте.";
        }
    }
    std::vector<std::string> keys;
    for (int row = 0; row < params_table_->rowCount(); ++row) {
        std::string key = py::strip(cell_text(params_table_, row, 0));
        // Blank names are skipped here because saving drops their rows; the nameless output spacer
        // passes for the same reason.
        if (!key.empty()) keys.push_back(std::move(key));
    }
    std::vector<std::string> inputs;
    for (int row = 0; row < inputs_table_->rowCount(); ++row) {
        std::string name = normalize_input_port_name(cell_text(inputs_table_, row, 0));
        if (!name.empty()) inputs.push_back(std::move(name));
    }
    std::vector<std::string> outputs;
    for (int row = 0; row < outputs_table_->rowCount(); ++row) {
        std::string name = normalize_output_port_name(cell_text(outputs_table_, row, 2));
        if (!name.empty()) outputs.push_back(std::move(name));
    }
    // Looks at the first named input, so a blank row above enable does not count against it.
    if (uses_logic_enable_gate(normalize_block_type(node_.block_type)) &&
        !module_skips_logic_enable(node_, module_store_) &&
        (inputs.empty() || inputs.front() != LOGIC_ENABLE_PORT)) {
        return en ? "Logic and custom blocks must have `enable` as the first input (fixed name)."
                  : "У блоков логики и кастомного кода первый вход должен называться enable (имя "
                    "фиксировано).";
    }
    // Module parameters are named "#name" in a module_params block, as its hint asks.
    const bool hash_keys = module_role(node_) == MODULE_ROLE_PARAMS;
    const std::pair<const char*, const std::vector<std::string>*> groups[] = {
        {en ? "parameter" : "параметров", &keys},
        {en ? "input" : "входов", &inputs},
        {en ? "output" : "выходов", &outputs}};
    for (const auto& [group_name, names] : groups) {
        // Names must be unique within their own group only; an input and an output may share one.
        std::set<std::string> seen;
        for (const std::string& name : *names) {
            if (!seen.insert(name).second) {
                return (en ? std::string("Duplicate names found in ") + group_name + " group."
                           : std::string("Обнаружены повторяющиеся имена в группе ") + group_name +
                                 ".");
            }
        }
        for (const std::string& name : *names) {
            // The pointer comparison limits "#" names to the parameter group. "#ip_address_tcp"
            // passes because the part after "#" is an identifier, while a lone "#" fails on the
            // length and "#1a" on the rest.
            const bool hash_name = hash_keys && names == &keys && name.size() > 1 &&
                                   name.front() == '#' &&
                                   is_valid_python_name(std::string_view(name).substr(1));
            if (!hash_name && !is_valid_python_name(name)) {
                return en ? "Name '" + name + "' in " + group_name +
                                " group is not a valid Python identifier."
                          : "Имя '" + name + "' в группе " + group_name +
                                " не является валидным идентификатором Python.";
            }
        }
    }
    for (int row = 0; row < params_table_->rowCount(); ++row) {
        const std::string key = py::strip(cell_text(params_table_, row, 0));
        if (key.empty()) continue;
        // The stored value of the same key goes to the validation next to the typed text; a key
        // that is new or renamed has no stored value and gets an empty text instead.
        Json baseline = "";
        if (node_.params.is_object()) {
            if (const auto it = node_.params.find(key); it != node_.params.end()) baseline = *it;
        }
        if (auto message = validate_param_text(key, baseline,
                                               py::strip(cell_text(params_table_, row, 1)), en)) {
            return message;
        }
    }
    // isHidden() reports an explicit hide(), unlike isVisible(), which is also false while the
    // dialog itself is not shown; the check thus works before the first show as well.
    if (!module_instance_ && !code_edit_->isHidden()) {
        return check_block_user_code(code_edit_->toPlainText().toStdString(), en);
    }
    return std::nullopt;
}

// A problem keeps the dialog open with the entered data untouched. Only the first one is shown, so
// the next appears on the following attempt.
void BlockEditorDialog::on_save() {
    if (const std::optional<std::string> problem = first_save_problem()) {
        error_label_->setText(shown_error_text(*problem));
        // The splitter above takes every pixel it is offered; the label keeps the lines of its
        // text, the caret line of a code error included.
        error_label_->setMinimumHeight(error_label_->heightForWidth(error_label_->width()));
        return;
    }
    error_label_->clear();
    // Gives back the height that an earlier error message may have reserved.
    error_label_->setMinimumHeight(0);
    accept();
}

// Passes the node as it was opened, without the edits made since; without a callback the key and
// the button do nothing.
void BlockEditorDialog::on_help() {
    if (help_callback_) help_callback_(node_);
}

// Starts from a copy of node_, so fields the editor does not show keep their values. It does no
// checks of its own and relies on first_save_problem() having passed: with duplicate names, for
// example, the last row would silently win in the maps.
Node BlockEditorDialog::build_updated_node() const {
    Node result = node_;
    Json params = Json::object();
    for (int row = 0; row < params_table_->rowCount(); ++row) {
        const std::string key = py::strip(cell_text(params_table_, row, 0));
        if (key.empty()) continue;
        // If a visible row is given the name of a hidden parameter, the stored value is used and
        // the typed one ignored.
        const bool hidden =
            hidden_keys_.count(key) != 0 && node_.params.is_object() && node_.params.contains(key);
        params[key] =
            hidden ? node_.params[key] : Json(py::strip(cell_text(params_table_, row, 1)));
    }
    // Puts the hidden parameters back; they have no rows, so without this loop every save would
    // lose them.
    if (node_.params.is_object()) {
        for (const auto& [key, value] : node_.params.items()) {
            if (hidden_keys_.count(key) != 0) params[key] = value;
        }
    }
    result.params = std::move(params);

    // Ports are rebuilt from the rows, so their order in the table becomes their order in the
    // node. Clearing the maps first drops the entries of removed or renamed ports.
    result.inputs.clear();
    result.alias_inputs = Json::object();
    result.log_inputs = Json::object();
    result.store_in_db.clear();
    for (int row = 0; row < inputs_table_->rowCount(); ++row) {
        const std::string name = normalize_input_port_name(cell_text(inputs_table_, row, 0));
        if (name.empty()) continue;
        result.inputs.push_back(name);
        result.alias_inputs[name] = py::strip(cell_text(inputs_table_, row, 1));
        if (cell_checked(inputs_table_, row, 2)) result.store_in_db.push_back(name);
        // Each named port gets an explicit true or false, whereas store_in_db lists only the ports
        // that are ticked.
        result.log_inputs[name] = cell_checked(inputs_table_, row, 3);
    }

    // For these blocks a nameless output in row 0 is kept; blank rows elsewhere are dropped. Rows
    // "", "out_1", "" therefore give the two outputs "" and "out_1".
    const bool keeps_spacer =
        gate_role(node_) == std::string(GATE_ROLE) || module_inputs_uses_output_spacer(node_);
    result.outputs.clear();
    result.alias_outputs = Json::object();
    result.log_outputs = Json::object();
    for (int row = 0; row < outputs_table_->rowCount(); ++row) {
        const std::string name = normalize_output_port_name(cell_text(outputs_table_, row, 2));
        if (name.empty() && !(row == 0 && keeps_spacer)) continue;
        result.outputs.push_back(name);
        result.alias_outputs[name] = py::strip(cell_text(outputs_table_, row, 1));
        result.log_outputs[name] = cell_checked(outputs_table_, row, 0);
    }

    result.title =
        library_entry_name_ ? *library_entry_name_ : py::strip(name_edit_->text().toStdString());
    result.block_type = normalize_block_type(node_.block_type);
    // The code field of a module instance is hidden, so the code copied from node_ stays as it is.
    if (!module_instance_) result.code = code_edit_->toPlainText().toStdString();
    // The same preparation as on opening, applied now to the edited ports and the normalised block
    // type.
    return ensure_logic_enable_input(result, module_store_);
}

bool BlockEditorDialog::event(QEvent* event) {
    // F1 belongs to the editor: taken before any shortcut of the application sees it, so that an
    // application-wide F1 does not make the key ambiguous while the editor is open.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F1 && key->modifiers() == Qt::NoModifier) {
            // Accepting the override makes Qt deliver F1 as an ordinary key press, which then
            // reaches keyPressEvent() below.
            event->accept();
            return true;
        }
    }
    return QDialog::event(event);
}

// Opens the help for a plain F1 only. Everything else goes to QDialog, which among other things
// closes the dialog on Escape.
void BlockEditorDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        on_help();
        return;
    }
    QDialog::keyPressEvent(event);
}

void BlockEditorDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Restoring runs once, on the first show, so a later show does not undo sizes changed in
    // between. The zero timer defers it to the event loop, since restore_layout() reads the height
    // of the splitter.
    if (!layout_restored_) {
        layout_restored_ = true;
        QTimer::singleShot(0, this, &BlockEditorDialog::restore_layout);
    }
}

// Stores before the base class acts, because its handler can end in reject() and through it in
// done(), which then stores the layout again.
void BlockEditorDialog::closeEvent(QCloseEvent* event) {
    store_layout();
    QDialog::closeEvent(event);
}

void BlockEditorDialog::done(int result) {
    // Accept and reject send no close event, so the layout is kept here for every ending.
    store_layout();
    QDialog::done(result);
}

// Expects x, y, width and height. A window narrower than 400 or lower than 320 is refused as a
// whole: "10,20,399,600" gives nothing and "10,20,400,320" is taken. The position is not judged
// here.
std::optional<QRect> stored_editor_geometry(const QVariant& value) {
    const auto g = stored_int_list(value, 4);
    if (!g || (*g)[2] < 400 || (*g)[3] < 320) return std::nullopt;
    return QRect((*g)[0], (*g)[1], (*g)[2], (*g)[3]);
}

// Raises small panes to 40 so that none comes back too thin to grab: "0,700" gives 40 and 700. A
// value without the expected number of sizes yields nothing, and the caller uses its defaults.
std::optional<QList<int>> stored_editor_splitter_sizes(const QVariant& value, int count) {
    const auto sizes = stored_int_list(value, count);
    if (!sizes) return std::nullopt;
    QList<int> raised;
    for (const int size : *sizes) raised.push_back(std::max(size, 40));
    return raised;
}

// Each of the three settings falls back separately, so one unusable value does not discard the
// others. Without a stored geometry the window keeps the size it already has.
void BlockEditorDialog::restore_layout() {
    if (const auto geometry = stored_editor_geometry(settings_.value(GEOMETRY_KEY))) {
        set_geometry_on_screen(this, *geometry);
    }
    if (const auto sizes = stored_editor_splitter_sizes(settings_.value(MAIN_SPLITTER_KEY), 2)) {
        main_splitter_->setSizes(*sizes);
    } else {
        int h = main_splitter_->height();
        // A height under 120 is too small to divide, so an estimate from the dialog takes its
        // place: for a dialog 720 high it is 396.
        if (h < 120) h = std::max(380, static_cast<int>(0.55 * height()));
        // Tables get 70 percent but at least 200, the code the rest but at least 120. A height of
        // 600 gives 420 and 180. A height of 250 gives 200 and 120, more than there is, and
        // QSplitter fits the sizes to the space in proportion.
        const int tables = std::max(200, round_half_even(0.7 * h));
        main_splitter_->setSizes({tables, std::max(120, h - tables)});
    }
    if (const auto sizes = stored_editor_splitter_sizes(settings_.value(TABLES_SPLITTER_KEY), 3)) {
        tables_splitter_->setSizes(*sizes);
    } else {
        tables_splitter_->setSizes({420, 380, 380});
    }
}

// Writes x, y, width and height in the order stored_editor_geometry() reads them. Can run twice
// for one closing, which only writes the same values again.
void BlockEditorDialog::store_layout() {
    const QRect g = geometry();
    settings_.setValue(
        GEOMETRY_KEY,
        QStringLiteral("%1,%2,%3,%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
    settings_.setValue(MAIN_SPLITTER_KEY, joined(main_splitter_->sizes()));
    settings_.setValue(TABLES_SPLITTER_KEY, joined(tables_splitter_->sizes()));
    settings_.sync();
}

// Opens the editor on a migrated copy and waits for it to end. Cancelling or closing gives
// nothing, and the caller's node is not changed in either case, so the caller has to put the
// returned node in place itself.
std::optional<Node> edit_node_with_dialog(const Node& node,
                                          const std::set<std::string>& reserved_block_names,
                                          QWidget* parent, const std::string& language,
                                          const std::optional<std::string>& library_entry_name,
                                          BlockHelpCallback help_callback) {
    BlockEditorDialog dialog(migrate_legacy_node(node), reserved_block_names, parent, language,
                             library_entry_name, std::move(help_callback));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // The dialog object still exists after exec(), so its widgets can be read here.
    return dialog.build_updated_node();
}

}  // namespace orvs
