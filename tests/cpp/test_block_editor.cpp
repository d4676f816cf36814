// The block editor opened for real, driven by keys, clicks and its context menu, on a display of
// 1280 x 800.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <optional>
#include <string>

#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "qt_test_support.hpp"
#include "ui/block_editor.hpp"

using namespace orvs;

// Drives BlockEditorDialog through its widgets and compares what it shows, refuses, stores and
// returns. A typical test turns JSON into a Node with node_from, shows it with open_editor, acts
// by mouse, key or cell text, and reads the tables back as strings through rows_text. The fixture
// owns one dialog at a time, so opening the next one invalidates the pointer to the last. The
// stored layout lives in QSettings and would leak from one test into the next, which is why init
// clears it before each run.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// Adds the id "n1" when the JSON has none, so that the test data can leave it out. The result has
// been through Node::from_dict, which already changes some blocks: a node written with just "in_1"
// as input can come back with "enable" in front.
Node node_from(const std::string& json) {
    Json d = py::json_loads(json);
    if (!d.contains("id")) d["id"] = "n1";
    return Node::from_dict(d);
}

// One row as text: "[x]" / "[ ]" for a box, the text for any other cell, joined by "|".
std::string row_text(const QTableWidget* table, int row) {
    std::string out;
    for (int column = 0; column < table->columnCount(); ++column) {
        if (column > 0) out += "|";
        const QTableWidgetItem* item = table->item(row, column);
        // A cell without an item adds no text, but its separator is already written, so the
        // columns after it keep their places in the string.
        if (item == nullptr) continue;
        // The check state role holds a value just for cells that were given a box. It is tested
        // before the text, because a box cell would otherwise show up as an empty string and hide
        // its state.
        if (item->data(Qt::CheckStateRole).isValid()) {
            out += item->checkState() == Qt::Checked ? "[x]" : "[ ]";
        } else {
            out += item->text().toStdString();
        }
    }
    return out;
}

QStringList rows_text(const QTableWidget* table) {
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        rows << QString::fromStdString(row_text(table, row));
    }
    return rows;
}

// The cell must exist: the item is used without a null check. The result is the item's own flag,
// which is how the tests see that the structure mode or the fixed enable row locks a name.
bool editable(const QTableWidget* table, int row, int column) {
    return (table->item(row, column)->flags() & Qt::ItemIsEditable) != 0;
}

// The point is in viewport coordinates, so clicks must be sent to table->viewport() and not to the
// table. For a row that does not exist the rectangle is empty and the point falls in the top left
// corner, which is how an empty table can still be asked for its menu.
QPoint row_centre(const QTableWidget* table, int row, int column = 0) {
    return table->visualRect(table->model()->index(row, column)).center();
}

// Opens the port context menu on a row, notes which entries are enabled and picks one entry by
// the keyboard (or closes the menu when entry is empty).
QStringList use_context_menu(QTableWidget* table, int row, const QString& entry) {
    QStringList enabled;
    bool opened = false;
    // The menu runs inside the event's handler: the timer fires in its loop, or never.
    QObject guard;
    // The guard is the timer's context object. If no menu runs a loop, the function returns first,
    // the guard dies and the timer with it, so the lambda can never touch locals that are gone.
    QTimer::singleShot(50, &guard, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        opened = true;
        // The enabled entries are collected before one is picked, because picking closes the menu.
        // The returned list thus describes the menu as it was before the entry had its effect.
        for (QAction* action : menu->actions()) {
            if (action->isEnabled()) enabled << action->text();
        }
        for (QAction* action : menu->actions()) {
            // A disabled entry is not triggered. The search then ends without a match and the menu
            // is closed below; left open, its loop would keep sendEvent from returning.
            if (action->text() == entry && action->isEnabled()) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        }
        menu->close();
    });
    const QPoint pos = row_centre(table, row);
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table->viewport(), &event);
    // These two marker texts match no real list of entries, so a comparison with expected entries
    // fails with a readable reason, and a test that wants no menu can expect "<no menu>".
    if (QApplication::activePopupWidget() != nullptr) return {QStringLiteral("<menu left open>")};
    if (!opened) return {QStringLiteral("<no menu>")};
    return enabled;
}

// Writes through the item, which ignores the editable flag: a test can change a cell that a user
// could not type into. The item must already exist.
void set_cell(QTableWidget* table, int row, int column, const std::string& text) {
    table->item(row, column)->setText(QString::fromStdString(text));
}

const char* LOGIC_NODE = R"({"id": "b1", "title": "Mixer", "block_type": "logic", "x": 5, "y": 6,
    "inputs": ["enable", "in_1", "Volume"], "outputs": ["out_1", "Level"],
    "alias_inputs": {"in_1": " Вход ", "Volume": ""}, "alias_outputs": {"Level": "Уровень"},
    "log_inputs": {"in_1": true}, "log_outputs": {"Level": 1},
    "input_types": {"in_1": "Int"}, "output_types": {"out_1": "Bool"},
    "store_in_db": ["Volume"], "code": "ctx.outputs[\u0027out_1\u0027] = ctx.inputs.get(\u0027in_1\u0027)\n",
    "params": {"gain": 5, "ratio": 1.5, "on": true, "cfg": {"a": 1}, "list": ["é", 2],
               "none": null, "label": " x "},
    "locked": true, "commented": true, "library_source_id": "src", "sheet_name": "List_2"})";

}  // namespace

// QTest calls init and cleanup around every test function and every data row, so each row starts
// with no stored layout and ends with its editor destroyed. The isolated folders live from
// initTestCase to cleanupTestCase and so outlast every dialog and settings object of the tests.
class BlockEditorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    // Owns the open editor. Tests hold plain pointers from open_editor, which stay valid until the
    // next open_editor call or cleanup.
    std::unique_ptr<BlockEditorDialog> dialog_;

    // Returns null when the window does not appear or the posted events are not delivered, and
    // callers check that with QVERIFY. The check cannot stand in here, because QVERIFY expands to
    // a return without a value.
    BlockEditorDialog* open_editor(const Node& node, std::set<std::string> reserved = {},
                                   const std::string& language = "ru",
                                   std::optional<std::string> entry = std::nullopt,
                                   BlockHelpCallback help = {}) {
        // The new dialog is constructed before the assignment destroys the old one, so for a
        // moment both exist.
        dialog_ = std::make_unique<BlockEditorDialog>(node, std::move(reserved), nullptr, language,
                                                      entry, std::move(help));
        // open() shows the dialog modally but returns at once, whereas exec() would block here
        // until the editor is closed and leave the test no turn to act.
        dialog_->open();
        if (!QTest::qWaitForWindowExposed(dialog_.get())) return nullptr;
        // The stored layout is restored on the next turn.
        if (!orvs_test::deliver_posted_events()) return nullptr;
        return dialog_.get();
    }

    // Removing "block_editor" also removes the keys beneath it: the geometry and both splitter
    // sizes. sync() writes the change out, so that settings objects created later do not read the
    // old values.
    static void clear_layout() {
        QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        settings.remove(QStringLiteral("block_editor"));
        settings.sync();
    }

private slots:
    void initTestCase() { folders_ = std::make_unique<orvs_test::IsolatedUserFolders>(); }
    void cleanupTestCase() { folders_.reset(); }
    void init() { clear_layout(); }
    void cleanup() { dialog_.reset(); }

    // Input rows read name, alias, store box, log box; output rows run the other way, log box,
    // alias, name. So "in_1|Вход|[ ]|[x]" is an input that is logged but not stored, and
    // "[x]|Уровень|Level" is a logged output.
    void loading_data() {
        QTest::addColumn<std::string>("node_json");
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QStringList>("outputs");
        // Shows how values become text: the alias loses its outer blanks, an empty alias shows the
        // name, true becomes "True", null becomes an empty cell, and objects and lists become
        // compact JSON. The blanks around the string value " x " stay.
        QTest::newRow("values, aliases and boxes")
            << std::string(LOGIC_NODE)
            << QStringList{"enable|enable|[ ]|[ ]", "in_1|Вход|[ ]|[x]", "Volume|Volume|[x]|[ ]"}
            << QStringList{"gain|5",         "ratio|1.5", "on|True",  "cfg|{\"a\":1}",
                           "list|[\"é\",2]", "none|",     "label| x "}
            << QStringList{"[ ]|out_1|out_1", "[x]|Уровень|Level"};
        QTest::newRow("enable put first")
            << std::string(R"({"block_type": "custom", "inputs": ["in_1", "enable"]})")
            << QStringList{"enable|enable|[ ]|[ ]", "in_1|in_1|[ ]|[ ]"} << QStringList{}
            << QStringList{};
        // The empty output name is a row of its own, shown as "[ ]||". It has to stay visible
        // because it takes up a position among the outputs.
        QTest::newRow("Gate hides its role, keeps its spacer")
            << std::string(R"({"title": "G", "inputs": ["enable", "in_1"], "outputs": ["", "out_1"],
                              "params": {"gate_role": "gate", "link_name": "hall"}})")
            << QStringList{"enable|enable|[ ]|[ ]", "in_1|in_1|[ ]|[ ]"}
            << QStringList{"link_name|hall"} << QStringList{"[ ]||", "[ ]|out_1|out_1"};
        QTest::newRow("module instance hides its module keys")
            << std::string(R"({"block_type": "module", "inputs": ["enable"],
                              "params": {"module_name": "M", "_module_inner_project": {"nodes": []},
                                         "\u0023gain": "3", "speed": "2"}})")
            << QStringList{"enable|enable|[ ]|[ ]"} << QStringList{"#gain|3", "speed|2"}
            << QStringList{};
        QTest::newRow("panel server hides link id and port")
            << std::string(R"({"block_type": "connection", "inputs": ["in_1"],
                              "params": {"connection_type": "vorv_websocket_server", "port": 9001,
                                         "default_link_id": "1", "address": "0.0.0.0"}})")
            << QStringList{"in_1|in_1|[ ]|[ ]"}
            << QStringList{"connection_type|vorv_websocket_server", "address|0.0.0.0"}
            << QStringList{};
        // The hidden keys are _builtin and module_role, while panel_id stays open to editing. The
        // block has no block_type and its JSON lacks enable, yet enable is expected in row 0.
        QTest::newRow("panel gate and boundary keys hidden")
            << std::string(R"({"inputs": ["in_1"], "outputs": ["", "out_1"],
                              "params": {"_builtin": "orv_v_gate", "module_role": "module_inputs",
                                         "panel_id": "1"}})")
            << QStringList{"enable|enable|[ ]|[ ]", "in_1|in_1|[ ]|[ ]"}
            << QStringList{"panel_id|1"} << QStringList{"[ ]||", "[ ]|out_1|out_1"};
    }

    void loading() {
        QFETCH(std::string, node_json);
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, params);
        QFETCH(QStringList, outputs);
        BlockEditorDialog* dialog = open_editor(node_from(node_json));
        QVERIFY(dialog);
        QCOMPARE(rows_text(dialog->inputs_table()), inputs);
        QCOMPARE(rows_text(dialog->params_table()), params);
        QCOMPARE(rows_text(dialog->outputs_table()), outputs);
    }

    void texts_layout_and_alignment() {
        BlockEditorDialog* dialog = open_editor(node_from(LOGIC_NODE), {}, "en");
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Block editor"));
        QCOMPARE(dialog->structure_edit_check()->text(), QStringLiteral("Structure edit mode"));
        QVERIFY(dialog->structure_edit_check()->isChecked());
        QCOMPARE(dialog->help_button()->text(), QStringLiteral("Help (F1)"));
        QCOMPARE(dialog->add_button(dialog->params_table())->text(), QStringLiteral("+ add"));
        QCOMPARE(dialog->params_table()->horizontalHeaderItem(1)->text(), QStringLiteral("value"));
        QVERIFY(dialog->minimumWidth() >= 1080);
        QVERIFY(!dialog->params_hint()->isVisible());
        QCOMPARE(dialog->code_edit()->toPlainText(),
                 QStringLiteral("ctx.outputs['out_1'] = ctx.inputs.get('in_1')\n"));
        QVERIFY(dialog->error_label()->text().isEmpty());
        QVERIFY(!dialog->main_splitter()->childrenCollapsible());
        QVERIFY(!dialog->tables_splitter()->childrenCollapsible());

        // textAlignment() carries the vertical flags as well. They are masked out here, or a
        // comparison with AlignRight alone would fail on a cell that is also centred vertically.
        const auto horizontal = [](const QTableWidgetItem* item) {
            return Qt::Alignment(item->textAlignment()) & Qt::AlignHorizontal_Mask;
        };
        QTableWidget* outputs = dialog->outputs_table();
        QCOMPARE(outputs->horizontalHeaderItem(2)->text(), QStringLiteral("out"));
        QCOMPARE(horizontal(outputs->horizontalHeaderItem(2)), Qt::AlignRight);
        QCOMPARE(horizontal(outputs->horizontalHeaderItem(1)), Qt::AlignRight);
        QCOMPARE(horizontal(outputs->horizontalHeaderItem(0)), Qt::AlignHCenter);
        QCOMPARE(horizontal(outputs->item(1, 2)), Qt::AlignRight);
        QCOMPARE(horizontal(dialog->inputs_table()->item(1, 1)), Qt::AlignLeft);
        QCOMPARE(horizontal(dialog->params_table()->item(0, 1)), Qt::AlignRight);
        QCOMPARE(horizontal(dialog->params_table()->horizontalHeaderItem(0)), Qt::AlignLeft);
        QVERIFY(Qt::Alignment(outputs->item(1, 2)->textAlignment()) & Qt::AlignVCenter);

        // A cell being edited keeps the alignment of the cell.
        outputs->setFocus();
        outputs->setCurrentCell(1, 2);
        outputs->editItem(outputs->item(1, 2));
        // editItem opens a line edit inside the table and gives it the focus, so the focus widget
        // is the way to reach it. The cast yields null if no editor was opened.
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(editor);
        QCOMPARE(editor->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);

        QTableWidget* params = dialog->params_table();
        QCOMPARE(params->verticalHeader()->defaultSectionSize(), 22);
        QCOMPARE(params->horizontalHeader()->minimumSectionSize(), 56);
        QCOMPARE(outputs->horizontalHeader()->minimumSectionSize(), 28);
        QCOMPARE(params->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(params->selectionMode(), QAbstractItemView::ExtendedSelection);
        // One point smaller than the application font but never below 8: an application font of 12
        // gives 11, and one of 8 stays at 8.
        QCOMPARE(params->font().pointSize(), std::max(8, QApplication::font().pointSize() - 1));
    }

    // The box cells are not editable, so a click flips the state instead of opening an editor. Row
    // 1 starts as not stored but logged, which lets two clicks cover switching on and switching
    // off.
    void check_boxes_toggle_by_click() {
        BlockEditorDialog* dialog = open_editor(node_from(LOGIC_NODE));
        QVERIFY(dialog);
        QTableWidget* inputs = dialog->inputs_table();
        QVERIFY(!(inputs->item(1, 2)->flags() & Qt::ItemIsEditable));
        QTest::mouseClick(inputs->viewport(), Qt::LeftButton, {}, row_centre(inputs, 1, 2));
        QCOMPARE(inputs->item(1, 2)->checkState(), Qt::Checked);
        QTest::mouseClick(inputs->viewport(), Qt::LeftButton, {}, row_centre(inputs, 1, 3));
        QCOMPARE(inputs->item(1, 3)->checkState(), Qt::Unchecked);
    }

    void mode_data() {
        QTest::addColumn<std::string>("node_json");
        QTest::addColumn<bool>("mode_on");
        QTest::addColumn<bool>("library_entry");
        // name editor, key, value, input name, enable name, output name, alias, buttons and
        // shortcuts, code enabled, code shown, mode box shown
        QTest::addColumn<QString>("expected");
        // The expected string has ten characters in the order listed above, where enabled and
        // shown share one character for the code. "0000001001" therefore means that the aliases,
        // seventh, stay editable and the mode box, tenth, stays visible, while the rest is locked.
        const std::string logic =
            R"({"inputs": ["enable", "in_1"], "outputs": ["out_1"], "params": {"k": "v"}})";
        const std::string module =
            R"({"block_type": "module", "inputs": ["enable", "in_1"], "outputs": ["out_1"],
                "params": {"module_name": "M", "k": "v"}})";
        QTest::newRow("mode on") << logic << true << false << QString("1111011111");
        QTest::newRow("mode off") << logic << false << false << QString("0000001001");
        // A module instance keeps its name, its parameter values and its aliases open: characters
        // 1, 3 and 7. The ports and the code belong to the module, so they stay locked even with
        // the mode on, and the mode box is hidden.
        QTest::newRow("module instance") << module << true << false << QString("1010001000");
        QTest::newRow("library entry, mode on") << logic << true << true << QString("0111011111");
        QTest::newRow("library entry, mode off") << logic << false << true << QString("0000001001");
        // A connection block has no fixed enable input, so an input that happens to carry that
        // name can be renamed like any other. The fifth character is 1 here and 0 for a logic
        // block.
        QTest::newRow("enable of a connection block is ordinary")
            << std::string(R"({"block_type": "connection", "inputs": ["enable", "in_1"],
                              "outputs": ["out_1"], "params": {"k": "v"}})")
            << true << false << QString("1111111111");
        QTest::newRow("enable outside row 0 is ordinary")
            << std::string(R"({"block_type": "connection", "inputs": ["in_1", "enable"],
                              "outputs": ["out_1"], "params": {"k": "v"}})")
            << true << false << QString("1111111111");
    }

    void mode() {
        QFETCH(std::string, node_json);
        QFETCH(bool, mode_on);
        QFETCH(bool, library_entry);
        QFETCH(QString, expected);
        BlockEditorDialog* dialog =
            open_editor(node_from(node_json), {}, "ru",
                        library_entry ? std::optional<std::string>(" Entry ") : std::nullopt);
        QVERIFY(dialog);
        // The box starts checked, so the mode is switched just for the rows that want it off.
        if (!mode_on) dialog->structure_edit_check()->setChecked(false);
        QTableWidget* inputs = dialog->inputs_table();
        QTableWidget* outputs = dialog->outputs_table();
        // The inputs of these rows are enable and in_1 in either order, so 1 - enable_row is the
        // row of the other input. A third input would break that.
        const int enable_row = inputs->item(0, 0)->text() == "enable" ? 0 : 1;
        const bool buttons = dialog->add_button(inputs)->isEnabled() &&
                             dialog->remove_button(outputs)->isEnabled() &&
                             dialog->add_button(dialog->params_table())->isEnabled() &&
                             dialog->table_shortcuts().front()->isEnabled();
        // Both values sample several controls. If some are enabled and others are not, both are
        // false and the check below fails; with one flag alone, such a mixture would pass as
        // "buttons off".
        const bool no_buttons = !dialog->add_button(inputs)->isEnabled() &&
                                !dialog->remove_button(outputs)->isEnabled() &&
                                !dialog->table_shortcuts().back()->isEnabled();
        QVERIFY(buttons || no_buttons);
        QString actual;
        // The order of this list defines the positions in the expected strings. Inserting or
        // moving an entry shifts the meaning of every row in mode_data.
        for (const bool flag :
             {dialog->name_edit()->isEnabled(), editable(dialog->params_table(), 0, 0),
              editable(dialog->params_table(), 0, 1), editable(inputs, 1 - enable_row, 0),
              editable(inputs, enable_row, 0), editable(outputs, 0, 2),
              editable(inputs, 1, 1) && editable(outputs, 0, 1), buttons,
              dialog->code_edit()->isEnabled() && dialog->code_edit()->isVisible(),
              dialog->structure_edit_check()->isVisible()}) {
            actual += flag ? '1' : '0';
        }
        QCOMPARE(actual, expected);
        if (library_entry) {
            // The entry name was passed as " Entry " and must be shown trimmed. It is read-only
            // because it names the library entry and not the block.
            QCOMPARE(dialog->name_edit()->text(), QStringLiteral("Entry"));
            QVERIFY(dialog->name_edit()->isReadOnly());
        }
    }

    void module_instance_has_no_menu_or_code() {
        BlockEditorDialog* dialog = open_editor(node_from(
            R"({"block_type": "module", "inputs": ["enable", "in_1"], "params": {"module_name": "M"}})"));
        QVERIFY(dialog);
        QVERIFY(!dialog->code_edit()->isVisible());
        QVERIFY(!dialog->code_label()->isVisible());
        QCOMPARE(use_context_menu(dialog->inputs_table(), 1, "Добавить"), QStringList{"<no menu>"});
        dialog->inputs_table()->setFocus();
        // The shortcut is tried as well as the menu, since both lead to adding a row. The two
        // loaded inputs must still be the only ones.
        QTest::keyClick(dialog->inputs_table(), Qt::Key_Equal, Qt::AltModifier);
        QCOMPARE(dialog->inputs_table()->rowCount(), 2);
    }

    void module_params_hint() {
        BlockEditorDialog* dialog = open_editor(
            node_from(
                R"({"inputs": [], "params": {"module_role": "module_params", "\u0023ip_address_tcp": "1.2.3.4"}})"),
            {}, "en");
        QVERIFY(dialog);
        QVERIFY(dialog->params_hint()->isVisible());
        QVERIFY(dialog->params_hint()->text().startsWith("In the name column use #param"));
        // first_save_problem() gives the message that Save would show, or nothing. A name starting
        // with "#" is accepted here because module_role is module_params; save_checks has the
        // refusals for other blocks.
        QCOMPARE(dialog->first_save_problem(), std::optional<std::string>());
    }

    // "none" stands for a stored value that is refused, after which the editor uses its defaults.
    // The rows fix the limits: a width of 300 is refused and 400 taken, a height of 319 is refused
    // and 320 taken.
    void stored_layout_reading_data() {
        QTest::addColumn<QVariant>("geometry");
        QTest::addColumn<QVariant>("sizes");
        QTest::addColumn<QString>("expected_geometry");
        QTest::addColumn<QString>("expected_sizes");
        // A pane size below 40 is raised and not refused: 0 becomes 40 while 500 stays. A geometry
        // that is too small is dropped as a whole.
        QTest::newRow("narrow geometry with blanks, sizes raised")
            << QVariant("10, 20, 300, 900") << QVariant("0,500") << "none"
            << "40,500";
        QTest::newRow("geometry used")
            << QVariant("10,20,800,600") << QVariant(" 120 , 300 ") << "10,20,800,600"
            << "120,300";
        // Three sizes do not fit the two panes asked for, so the list is refused instead of being
        // cut to length.
        QTest::newRow("low geometry") << QVariant("10,20,800,319") << QVariant("1,2,3") << "none"
                                      << "none";
        // In an INI file QSettings reads an unquoted value with commas as a list, so the same
        // numbers can arrive as a string or as a list. Negative positions are valid, as screens
        // can lie left of the main one; the negative pane size is raised to 40.
        QTest::newRow("list entries") << QVariant(QStringList{"-5", "7", "400", "320"})
                                      << QVariant(QVariantList{60, -3}) << "-5,7,400,320"
                                      << "60,40";
        QTest::newRow("not numbers") << QVariant("a,b,c,d") << QVariant("a,b") << "none"
                                     << "none";
        // Twenty digits do not fit an int. Such a number makes the whole value unusable and must
        // not wrap round to a size that looks plausible.
        QTest::newRow("twenty digits") << QVariant("1,2,12345678901234567890,500")
                                       << QVariant("12345678901234567890,5") << "none"
                                       << "none";
        QTest::newRow("fractions") << QVariant("1,2,400.5,500") << QVariant("1.5,2") << "none"
                                   << "none";
        // Empty pieces vanish before the count is checked, so ",1,,2,400,,500," still yields
        // exactly four numbers.
        QTest::newRow("empty pieces dropped")
            << QVariant(",1,,2,400,,500,") << QVariant(",,90,,80") << "1,2,400,500"
            << "90,80";
        QTest::newRow("nothing stored") << QVariant() << QVariant() << "none"
                                        << "none";
        QTest::newRow("a number, not a list") << QVariant(5) << QVariant(5) << "none"
                                              << "none";
    }

    void stored_layout_reading() {
        QFETCH(QVariant, geometry);
        QFETCH(QVariant, sizes);
        QFETCH(QString, expected_geometry);
        QFETCH(QString, expected_sizes);
        const std::optional<QRect> g = stored_editor_geometry(geometry);
        QCOMPARE(g ? QStringLiteral("%1,%2,%3,%4")
                         .arg(g->x())
                         .arg(g->y())
                         .arg(g->width())
                         .arg(g->height())
                   : QStringLiteral("none"),
                 expected_geometry);
        // The 2 is the number of panes the sizes must match.
        const std::optional<QList<int>> s = stored_editor_splitter_sizes(sizes, 2);
        QCOMPARE(s ? QStringLiteral("%1,%2").arg((*s)[0]).arg((*s)[1]) : QStringLiteral("none"),
                 expected_sizes);
    }

    void default_split_when_nothing_is_stored() {
        BlockEditorDialog* dialog = open_editor(node_from(LOGIC_NODE));
        QVERIFY(dialog);
        const QList<int> sizes = dialog->main_splitter()->sizes();
        // A height below 120 is treated as not laid out yet and becomes 0, which the next check
        // reports as a failure.
        const int h =
            dialog->main_splitter()->height() >= 120 ? dialog->main_splitter()->height() : 0;
        QVERIFY(h > 0);
        // The formula's share, unless the code area's minimum height takes some of it.
        const int code_minimum = dialog->main_splitter()->widget(1)->minimumSizeHint().height();
        const int handle = dialog->main_splitter()->handleWidth();
        // The tables get 70 percent of the height but at least 200: a height of 600 gives 420, and
        // one of 250 gives 200 because 175 is too little.
        const int tables = std::max(200, static_cast<int>(std::nearbyint(0.7 * h)));
        QCOMPARE(sizes[0] + sizes[1] + handle, h);
        // The splitter never squeezes the code area below its minimum height. With a height of
        // 600, a handle of 5 and a code minimum of 200, the tables would get 395 instead of 420.
        QCOMPARE(sizes[0], std::min(tables, h - handle - code_minimum));
        QCOMPARE(dialog->tables_splitter()->sizes().size(), 3);
    }

    void layout_kept_however_the_editor_ends_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("Save") << "save";
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("Esc") << "esc";
        QTest::newRow("close button") << "close";
    }

    void layout_kept_however_the_editor_ends() {
        QFETCH(QString, ending);
        BlockEditorDialog* dialog = open_editor(node_from(LOGIC_NODE));
        QVERIFY(dialog);
        // The size fits the screen and lies above the minimum width of 1080, so it can be restored
        // unchanged when the next editor opens.
        dialog->setGeometry(30, 40, 1100, 650);
        dialog->main_splitter()->setSizes({300, 250});
        QVERIFY(orvs_test::deliver_posted_events());
        // The values are read back after the events have run, since the splitter scales the
        // requested 300 and 250 to the room it has. The settings must hold the real sizes and not
        // the requested ones.
        const QRect g = dialog->geometry();
        const QList<int> main_sizes = dialog->main_splitter()->sizes();
        const QList<int> table_sizes = dialog->tables_splitter()->sizes();
        if (ending == "save") {
            QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        } else if (ending == "cancel") {
            QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
        } else if (ending == "esc") {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            dialog->close();
        }
        QVERIFY(!dialog->isVisible());
        // A fresh settings object sees what the closed editor stored. All four endings must store
        // the layout, including the ones that discard the edits to the block.
        QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        QCOMPARE(
            settings.value("block_editor/geometry_xywh").toString(),
            QStringLiteral("%1,%2,%3,%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
        QCOMPARE(settings.value("block_editor/splitter_main_sizes").toString(),
                 QStringLiteral("%1,%2").arg(main_sizes[0]).arg(main_sizes[1]));
        QCOMPARE(
            settings.value("block_editor/splitter_tables_sizes").toString(),
            QStringLiteral("%1,%2,%3").arg(table_sizes[0]).arg(table_sizes[1]).arg(table_sizes[2]));

        // The next editor opens as this one was left, restored once.
        BlockEditorDialog* next = open_editor(node_from(LOGIC_NODE));
        // open_editor has destroyed the first editor by now, so dialog may no longer be used. The
        // rectangle and sizes compared below are copies taken earlier.
        QVERIFY(next);
        QCOMPARE(next->geometry(), g);
        QCOMPARE(next->main_splitter()->sizes(), main_sizes);
        // Moves the splitter away from the stored sizes and then hides and shows the window. If
        // showing restored the layout again, the sizes would jump back; the posted events are
        // delivered so that such a late restore would be noticed.
        next->main_splitter()->setSizes({200, 350});
        const QList<int> moved = next->main_splitter()->sizes();
        next->hide();
        next->show();
        QVERIFY(orvs_test::deliver_posted_events());
        QCOMPARE(next->main_splitter()->sizes(), moved);
    }

    void geometry_of_a_screen_that_is_gone_data() {
        QTest::addColumn<QString>("stored");
        // The rows need different corrections on a 1280 x 800 screen: 3000 lies beyond its right
        // edge, 1900 x 1200 has to shrink as well as move, and a top of 700 with a height of 600
        // ends at 1300.
        QTest::newRow("right of the screen") << "3000,100,1100,600";
        QTest::newRow("far above and left") << "-5000,-4000,1100,600";
        QTest::newRow("larger than the screen") << "0,0,1900,1200";
        QTest::newRow("half off the bottom") << "100,700,1100,600";
    }

    void geometry_of_a_screen_that_is_gone() {
        QFETCH(QString, stored);
        {
            // The inner block destroys the settings object before the editor opens, and its
            // destructor writes the pending value.
            QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
            settings.setValue("block_editor/geometry_xywh", stored);
        }
        BlockEditorDialog* dialog = open_editor(node_from(LOGIC_NODE));
        QVERIFY(dialog);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // The stored rectangles are chosen for this screen size. On a larger one some of them
        // would fit as they are and the test would prove nothing.
        QCOMPARE(area.size(), QSize(1280, 800));
        // frameGeometry includes the window frame where there is one, so the title bar must lie on
        // the screen too and the window can still be dragged.
        QVERIFY2(area.contains(dialog->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(dialog->frameGeometry().x())
                                .arg(dialog->frameGeometry().y())
                                .arg(dialog->frameGeometry().width())
                                .arg(dialog->frameGeometry().height())));
    }

    void naming_rules_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<QStringList>("in_use");
        QTest::addColumn<std::string>("derived");
        // A name that is not in use comes back unchanged; a number is appended or raised only when
        // there is a clash.
        QTest::newRow("free name") << std::string("test") << QStringList{} << std::string("test");
        QTest::newRow("test") << std::string("test") << QStringList{"test"}
                              << std::string("test_1");
        QTest::newRow("test_1") << std::string("test_1") << QStringList{"test_1"}
                                << std::string("test_2");
        // The count goes on from the name's own number: in_2 and in_3 are taken, so in_4 is next,
        // although in_1 is free.
        QTest::newRow("in_2, in_3 taken")
            << std::string("in_2") << QStringList{"in_2", "in_3"} << std::string("in_4");
        QTest::newRow("Volume") << std::string("Volume") << QStringList{"Volume"}
                                << std::string("Volume_1");
        QTest::newRow("Volume_2") << std::string("Volume_2") << QStringList{"Volume_2"}
                                  << std::string("Volume_3");
        // The digits are read as the decimal number 9, so the next name is in_10 and the leading
        // zero is lost.
        QTest::newRow("leading zero")
            << std::string("in_09") << QStringList{"in_09"} << std::string("in_10");
        // No digits follow the underscore, so it belongs to the name itself, and "_1" is appended
        // to "a_" as a whole.
        QTest::newRow("trailing underscore")
            << std::string("a_") << QStringList{"a_"} << std::string("a__1");
        QTest::newRow("gap filled")
            << std::string("x") << QStringList{"x", "x_2"} << std::string("x_1");
    }

    void naming_rules() {
        QFETCH(std::string, name);
        QFETCH(QStringList, in_use);
        QFETCH(std::string, derived);
        std::vector<std::string> names;
        for (const QString& n : in_use) names.push_back(n.toStdString());
        QCOMPARE(derived_name(name, names), derived);
        // next_numbered_name starts from a bare prefix and takes the lowest free number, in_1,
        // whereas derived_name counts on from an existing name.
        QCOMPARE(next_numbered_name("in", {"in_2", "in_3"}), std::string("in_1"));
    }

    void add_below_the_selected_row() {
        BlockEditorDialog* dialog = open_editor(node_from(
            R"({"inputs": ["enable", "in_1", "in_2", "test", "in_4"], "alias_inputs": {"test": "Volume"}})"));
        QVERIFY(dialog);
        QTableWidget* inputs = dialog->inputs_table();
        QTest::mouseClick(inputs->viewport(), Qt::LeftButton, {}, row_centre(inputs, 2));
        QTest::mouseClick(dialog->add_button(inputs), Qt::LeftButton);
        // The new row takes its name from the selected one: in_2 becomes in_3, which is free, and
        // lands directly below it. The rows after it move down by one, so "test" is now in row 4.
        QCOMPARE(row_text(inputs, 3), std::string("in_3|in_3|[ ]|[ ]"));
        QCOMPARE(inputs->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(inputs->selectionModel()->selectedRows().front().row(), 3);
        QVERIFY(editable(inputs, 3, 0));
        QTest::mouseClick(inputs->viewport(), Qt::LeftButton, {}, row_centre(inputs, 4));
        QTest::mouseClick(dialog->add_button(inputs), Qt::LeftButton);
        // The alias is derived in the same way as the name but separately: test gives test_1, and
        // its alias Volume gives Volume_1.
        QCOMPARE(row_text(inputs, 5), std::string("test_1|Volume_1|[ ]|[ ]"));
        inputs->clearSelection();
        QTest::mouseClick(dialog->add_button(inputs), Qt::LeftButton);
        // With nothing selected the row goes to the end and continues the last name there, in_4,
        // as in_5.
        QCOMPARE(row_text(inputs, inputs->rowCount() - 1), std::string("in_5|in_5|[ ]|[ ]"));
    }

    void add_to_empty_tables_and_parameters() {
        BlockEditorDialog* dialog =
            open_editor(node_from(R"({"block_type": "connection", "inputs": [], "outputs": []})"));
        QVERIFY(dialog);
        QTest::mouseClick(dialog->add_button(dialog->inputs_table()), Qt::LeftButton);
        // An empty table offers no name to derive from, so numbering starts at in_1, and at out_1
        // for the outputs.
        QCOMPARE(rows_text(dialog->inputs_table()), QStringList{"in_1|in_1|[ ]|[ ]"});
        QTest::mouseClick(dialog->add_button(dialog->outputs_table()), Qt::LeftButton);
        QCOMPARE(rows_text(dialog->outputs_table()), QStringList{"[ ]|out_1|out_1"});
        QTableWidget* params = dialog->params_table();
        QTest::mouseClick(dialog->add_button(params), Qt::LeftButton);
        QTest::mouseClick(dialog->add_button(params), Qt::LeftButton);
        QCOMPARE(rows_text(params), (QStringList{"NamePar_1|", "NamePar_2|"}));
        // Blanking the second name frees NamePar_2, so the next added row can use it again. A
        // blank name does not count as taken.
        set_cell(params, 1, 0, " ");
        QTest::mouseClick(dialog->add_button(params), Qt::LeftButton);
        QCOMPARE(row_text(params, 2), std::string("NamePar_2|"));
        QVERIFY(editable(params, 2, 1));
    }

    void context_menu_entries() {
        BlockEditorDialog* dialog = open_editor(
            node_from(R"({"inputs": ["enable", "in_1", "in_2", ""], "outputs": ["out_1"]})"));
        QVERIFY(dialog);
        QTableWidget* inputs = dialog->inputs_table();
        // The enable row offers no Delete, the row without a name no Copy, and Paste is missing
        // from both because this dialog has not copied anything yet.
        QCOMPARE(use_context_menu(inputs, 0, ""), (QStringList{"Добавить", "Скопировать"}));
        QCOMPARE(use_context_menu(inputs, 3, ""), (QStringList{"Добавить", "Удалить"}));
        QCOMPARE(use_context_menu(dialog->params_table(), 0, ""), QStringList{"<no menu>"});

        // Add above the clicked row.
        use_context_menu(inputs, 2, "Добавить");
        // The menu adds above the clicked row, unlike the button, which adds below. The name is
        // still derived from the clicked row: in_2 gives in_3.
        QCOMPARE(rows_text(inputs),
                 (QStringList{"enable|enable|[ ]|[ ]", "in_1|in_1|[ ]|[ ]", "in_3|in_3|[ ]|[ ]",
                              "in_2|in_2|[ ]|[ ]", "||[ ]|[ ]"}));
        // Copy and paste: the name derived, the default alias.
        use_context_menu(inputs, 1, "Скопировать");
        // Paste is enabled now that a port has been copied. The copied in_1 is taken, as are in_2
        // and in_3, so the pasted row becomes in_4.
        QCOMPARE(use_context_menu(inputs, 1, "Вставить"),
                 (QStringList{"Добавить", "Удалить", "Скопировать", "Вставить"}));
        QCOMPARE(row_text(inputs, 1), std::string("in_4|in_4|[ ]|[ ]"));
        // The copied name goes into the outputs table as it is, being free there.
        use_context_menu(dialog->outputs_table(), 0, "Вставить");
        // Names must be unique within one table, not across both, so in_1 may stand among the
        // outputs while it is also an input.
        QCOMPARE(rows_text(dialog->outputs_table()),
                 (QStringList{"[ ]|in_1|in_1", "[ ]|out_1|out_1"}));
        // The rows are now enable, in_4, in_1, in_3, in_2 and the unnamed one. Deleting row 4
        // removes in_2, and the unnamed row moves up into its place.
        use_context_menu(inputs, 4, "Удалить");
        QCOMPARE(inputs->rowCount(), 5);
        QCOMPARE(row_text(inputs, 4), std::string("||[ ]|[ ]"));
    }

    void paste_into_a_table_that_has_the_name() {
        BlockEditorDialog* dialog =
            open_editor(node_from(R"({"block_type": "connection", "inputs": ["in_1", "in_2"]})"));
        QVERIFY(dialog);
        QTableWidget* inputs = dialog->inputs_table();
        use_context_menu(inputs, 0, "Скопировать");
        use_context_menu(inputs, 1, "Вставить");
        // Both in_1 and in_2 are taken, so the copy becomes in_3. It stands above the row that was
        // clicked, in the middle of the table.
        QCOMPARE(rows_text(inputs),
                 (QStringList{"in_1|in_1|[ ]|[ ]", "in_3|in_3|[ ]|[ ]", "in_2|in_2|[ ]|[ ]"}));
    }

    void deleting_keeps_the_enable_row() {
        BlockEditorDialog* dialog =
            open_editor(node_from(R"({"inputs": ["enable", "in_1", "in_2", "in_3"]})"));
        QVERIFY(dialog);
        QTableWidget* inputs = dialog->inputs_table();
        QTest::mouseClick(inputs->viewport(), Qt::LeftButton, {}, row_centre(inputs, 0));
        // The shift click extends the selection from row 0 to row 2, so enable is selected
        // together with in_1 and in_2.
        QTest::mouseClick(inputs->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          row_centre(inputs, 2));
        QTest::mouseClick(dialog->remove_button(inputs), Qt::LeftButton);
        // The locked row is skipped while the other selected rows go. The deletion is not
        // cancelled just because the selection contains enable.
        QCOMPARE(rows_text(inputs), (QStringList{"enable|enable|[ ]|[ ]", "in_3|in_3|[ ]|[ ]"}));
        inputs->setFocus();
        QTest::keyClick(inputs, Qt::Key_Minus, Qt::AltModifier);
        // The first press removes in_3, and the second finds only enable, which must survive as
        // the single row.
        QTest::keyClick(inputs, Qt::Key_Minus, Qt::AltModifier);
        QCOMPARE(rows_text(inputs), QStringList{"enable|enable|[ ]|[ ]"});
        QVERIFY(!editable(inputs, 0, 0));
    }

    void a_row_above_enable_unlocks_it() {
        BlockEditorDialog* dialog =
            open_editor(node_from(R"({"title": "B", "inputs": ["enable", "in_1"]})"), {}, "en");
        QVERIFY(dialog);
        QTableWidget* inputs = dialog->inputs_table();
        use_context_menu(inputs, 0, "Add");
        // The name is derived from enable, so the new row is enable_1 and pushes the real enable
        // down to row 1.
        QCOMPARE(row_text(inputs, 0), std::string("enable_1|enable_1|[ ]|[ ]"));
        // The lock belongs to row 0 and not to the name alone. In row 1 enable can be renamed and,
        // as the menu below shows, deleted.
        QVERIFY(editable(inputs, 1, 0));
        QCOMPARE(use_context_menu(inputs, 1, ""), (QStringList{"Add", "Delete", "Copy"}));
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        // A refused Save leaves the window open with its message. Once the extra row is gone the
        // same button accepts the block, and the old message must have been cleared.
        QVERIFY(dialog->isVisible());
        QCOMPARE(
            dialog->error_label()->text(),
            QStringLiteral(
                "Logic and custom blocks must have `enable` as the first input (fixed name)."));
        use_context_menu(inputs, 0, "Delete");
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(dialog->error_label()->text().isEmpty());
    }

    // The last two columns are differences in the row count of each table, so a row also proves
    // that the key did not act on the other table.
    void table_shortcuts_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("mode_on");
        QTest::addColumn<bool>("auto_repeat");
        QTest::addColumn<int>("params_change");
        QTest::addColumn<int>("inputs_change");
        QTest::newRow("Alt+= in the parameters")
            << "params" << int(Qt::Key_Equal) << true << false << 1 << 0;
        QTest::newRow("Alt+Plus in the inputs")
            << "inputs" << int(Qt::Key_Plus) << true << false << 0 << 1;
        // The adding shortcut works while a cell is being edited, but Delete in the same place has
        // to reach the text. These two rows keep that difference.
        QTest::newRow("Alt+Plus in a cell editor")
            << "params editor" << int(Qt::Key_Plus) << true << false << 1 << 0;
        QTest::newRow("Alt+Minus in the inputs")
            << "inputs" << int(Qt::Key_Minus) << true << false << 0 << -1;
        QTest::newRow("Delete in the parameters")
            << "params" << int(Qt::Key_Delete) << true << false << -1 << 0;
        QTest::newRow("Delete edits text in a cell editor")
            << "params editor" << int(Qt::Key_Delete) << true << false << 0 << 0;
        QTest::newRow("focus in the name field")
            << "name" << int(Qt::Key_Equal) << true << false << 0 << 0;
        QTest::newRow("focus in the code")
            << "code" << int(Qt::Key_Minus) << true << false << 0 << 0;
        QTest::newRow("mode off") << "params" << int(Qt::Key_Equal) << false << false << 0 << 0;
        // A held key sends repeated events, which must not add a row each.
        QTest::newRow("no auto-repeat") << "inputs" << int(Qt::Key_Plus) << true << true << 0 << 0;
    }

    void table_shortcuts() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, mode_on);
        QFETCH(bool, auto_repeat);
        QFETCH(int, params_change);
        QFETCH(int, inputs_change);
        BlockEditorDialog* dialog = open_editor(
            node_from(R"({"inputs": ["enable", "in_1", "in_2"], "params": {"a": "1", "b": "2"}})"));
        QVERIFY(dialog);
        if (!mode_on) dialog->structure_edit_check()->setChecked(false);
        QTableWidget* params = dialog->params_table();
        QTableWidget* inputs = dialog->inputs_table();
        const int params_before = params->rowCount();
        const int inputs_before = inputs->rowCount();
        QWidget* target = nullptr;
        if (focus == "params" || focus == "params editor") {
            QTest::mouseClick(params->viewport(), Qt::LeftButton, {}, row_centre(params, 1));
            target = params;
            if (focus == "params editor") {
                params->editItem(params->item(1, 0));
                // While a cell is edited the keyboard focus is in its line edit and not in the
                // table, so the key has to go there.
                target = QApplication::focusWidget();
                QVERIFY(qobject_cast<QLineEdit*>(target));
            }
        } else if (focus == "inputs") {
            QTest::mouseClick(inputs->viewport(), Qt::LeftButton, {}, row_centre(inputs, 2));
            target = inputs;
        } else if (focus == "name") {
            target = dialog->name_edit();
        } else {
            target = dialog->code_edit();
        }
        target->setFocus();
        // Waits for the focus, because the shortcuts act on the table that has it. A key sent too
        // early could reach the wrong one.
        QTRY_COMPARE(QApplication::focusWidget(), target);
        const Qt::KeyboardModifiers modifiers =
            key == Qt::Key_Delete ? Qt::NoModifier : Qt::AltModifier;
        if (auto_repeat) {
            // QTest::keyClick cannot mark a press as repeated. This function from Qt's own test
            // support sends the key through the shortcut handling with the repeat flag as its last
            // argument.
            qt_sendShortcutOverrideEvent(target, 0, key, modifiers, QString(), true);
        } else {
            QTest::keyClick(target, Qt::Key(key), modifiers);
        }
        QCOMPARE(params->rowCount() - params_before, params_change);
        QCOMPARE(inputs->rowCount() - inputs_before, inputs_change);
    }

    void help_gets_the_block_as_loaded() {
        // The window's own F1 works across the application; inside the editor the key is the
        // editor's.
        QWidget window;
        int window_f1 = 0;
        auto* window_shortcut = new QShortcut(QKeySequence(Qt::Key_F1), &window);
        window_shortcut->setContext(Qt::ApplicationShortcut);
        connect(window_shortcut, &QShortcut::activated, [&window_f1] { ++window_f1; });
        // Two matching shortcuts make Qt emit this signal instead of activated. Adding 100 sets
        // such a clash apart from a plain activation, which adds 1, in the value the failed
        // comparison prints.
        connect(window_shortcut, &QShortcut::activatedAmbiguously,
                [&window_f1] { window_f1 += 100; });
        window.show();
        std::vector<Node> asked;
        BlockEditorDialog* dialog =
            open_editor(node_from(R"({"title": "Mixer", "inputs": ["in_1"]})"), {}, "ru",
                        std::nullopt, [&asked](const Node& node) { asked.push_back(node); });
        QVERIFY(dialog);
        // Changes the name before asking for help. The callback must still get the title "Mixer",
        // since it receives the node as it was loaded and not the state of the fields.
        dialog->name_edit()->setText("Changed");
        dialog->inputs_table()->setFocus();
        QTest::keyClick(dialog->inputs_table(), Qt::Key_F1);
        dialog->inputs_table()->editItem(dialog->inputs_table()->item(1, 1));
        // F1 is sent to the line edit of the open cell, so this press covers help being asked for
        // while a cell is edited.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        QTest::mouseClick(dialog->help_button(), Qt::LeftButton);
        QCOMPARE(window_f1, 0);
        // Three requests are expected: F1 in the table, F1 in a cell editor and the button.
        QCOMPARE(asked.size(), std::size_t(3));
        for (const Node& node : asked) {
            QCOMPARE(node.title, std::string("Mixer"));
            // The JSON names only in_1; enable was put first when the node was made and so counts
            // as part of the loaded block.
            QCOMPARE(node.inputs, (std::vector<std::string>{"enable", "in_1"}));
        }
        // No callback is passed this time, so F1 must do nothing and leave the editor open. This
        // call also destroys the first editor.
        BlockEditorDialog* silent = open_editor(node_from(R"({"title": "Mixer"})"));
        QVERIFY(silent);
        QTest::keyClick(silent, Qt::Key_F1);
        QVERIFY(silent->isVisible());
    }

    void save_checks_data() {
        QTest::addColumn<std::string>("node_json");
        // An edit is written target=value. The target is name, code, entry or table:row:column, so
        // "params:0:1=abc" puts abc into the value of the first parameter.
        QTest::addColumn<QStringList>("edits");
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::optional<std::string>>("message");
        const std::optional<std::string> accepted;
        const std::string block =
            R"({"title": "Mixer", "inputs": ["enable", "in_1"], "outputs": ["out_1"],
            "params": {"port": "80", "gain": "1"}, "code": "x = 1"})";
        // Fills the columns in a fixed order and converts the language to std::string, because the
        // type of each streamed value must match its column exactly.
        const auto row = [&](const char* tag, std::string node, QStringList edits,
                             const char* language, std::optional<std::string> message) {
            QTest::newRow(tag) << node << edits << std::string(language) << message;
        };
        row("accepted as loaded", block, {}, "ru", accepted);
        row("block name class", block, {"name=class"}, "ru",
            "Имя блока должно быть валидным идентификатором Python.");
        // The blanks are trimmed before the check, so " for " is refused as the keyword it
        // contains.
        row("block name for", block, {"name= for "}, "en",
            "Block name must be a valid Python identifier.");
        row("block name match", block, {"name=match"}, "ru", accepted);
        row("another block's title", block, {"name= Other "}, "en",
            "Block name must be unique in the project.");
        row("another block's title, Russian", block, {"name=Third"}, "ru",
            "Имя блока должно быть уникальным в проекте.");
        row("enable not first, Russian", block, {"inputs:0:0=in_0"}, "ru",
            "У блоков логики и кастомного кода первый вход должен называться enable (имя "
            "фиксировано).");
        // Blanking the only input leaves the block without any, which is refused in the same way
        // as a wrong first input.
        row("enable missing among no inputs", R"({"title": "Mixer", "inputs": ["enable"]})",
            {"inputs:0:0= "}, "en",
            "Logic and custom blocks must have `enable` as the first input (fixed name).");
        row("CRLF code", block, {"code=x = 1\r\ny = 2\r\n"}, "ru", accepted);
        // The comparison with other titles is case-sensitive, so "other" does not clash with
        // "Other".
        row("same title in other case", block, {"name=other"}, "en", accepted);
        // When a library entry is edited the name field belongs to the entry, so the identifier
        // and uniqueness rules do not apply, and even "class" passes.
        row("library entry: no name check", block, {"entry=My entry (1)", "name=class"}, "en",
            accepted);
        // The block has two inputs, so row 2 is added first. The bare number 1 then counts as in_1
        // and repeats the name in row 1.
        row("input 1 and in_1", block, {"inputs:2:0=1", "inputs:2:1=x"}, "ru",
            "Обнаружены повторяющиеся имена в группе входов.");
        row("parameter class", block, {"params:1:0=class"}, "ru",
            "Имя 'class' в группе параметров не является валидным идентификатором Python.");
        row("parameter match", block, {"params:1:0=match"}, "ru", accepted);
        row("output for", block, {"outputs:0:2=for"}, "en",
            "Name 'for' in output group is not a valid Python identifier.");
        row("input class", block, {"inputs:1:0=class"}, "en",
            "Name 'class' in input group is not a valid Python identifier.");
        // The parameters become gain, gain and 1x. Both rules are broken, and duplicates within a
        // group are reported before invalid names.
        row("parameter duplicates before a bad parameter name", block,
            {"params:0:0=gain", "params:2:0=1x"}, "en",
            "Duplicate names found in parameter group.");
        row("parameters before inputs", block, {"params:1:0=x y", "inputs:1:0=for"}, "en",
            "Name 'x y' in parameter group is not a valid Python identifier.");
        // The names of all groups are checked before any parameter value, so the bad output name
        // wins over the port value abc.
        row("names before values", block, {"params:0:1=abc", "outputs:0:2=1x"}, "en",
            "Name '1x' in output group is not a valid Python identifier.");
        row("parameter value", block, {"params:0:1=abc"}, "ru",
            "Параметр «port»: порт — целое число от 1 до 65535.");
        row("value of a new key", block, {"params:2:0=local_port", "params:2:1="}, "en",
            "Parameter «local_port»: port is required (1–65535).");
        row("code error with its caret", block, {"code=y = 1\nz = = 2"}, "ru",
            "Ошибка в коде, строка 2: invalid syntax\n    z = = 2\n        ^");
        // The NUL is written as a backslash and a zero, since a literal with a real NUL would end
        // there when turned into a QString. The test swaps it in later.
        row("code NUL", block, {"code=a\\0b"}, "en",
            "Code error: source code string cannot contain null bytes");
        row("module instance code not checked",
            R"({"block_type": "module", "title": "M1", "inputs": ["enable"],
                "params": {"module_name": "M"}, "code": "x = = 1"})",
            {}, "ru", accepted);
        // module_role is hidden from the table, so row 0 is the hash key itself. Such keys are
        // allowed here, and the part after "#" must still be a valid name, as the next row shows.
        row("hash key in module_params",
            R"({"title": "P", "params": {"module_role": "module_params", "\u0023ip_address_tcp": "1"}})",
            {"params:0:0=#tcp_port"}, "ru", accepted);
        row("hash key that is no name in module_params",
            R"({"title": "P", "params": {"module_role": "module_params", "\u0023ip_address_tcp": "1"}})",
            {"params:0:0=#1x"}, "en",
            "Name '#1x' in parameter group is not a valid Python identifier.");
        row("hash key elsewhere", block, {"params:1:0=#gain"}, "en",
            "Name '#gain' in parameter group is not a valid Python identifier.");
        // The two empty outputs would be duplicates of each other and invalid names if they were
        // checked like ordinary ports.
        row("Gate spacer not counted",
            R"({"title": "G", "inputs": ["enable", "in_1"], "outputs": ["", "out_1", ""],
                "params": {"gate_role": "gate"}})",
            {}, "ru", accepted);
    }

    void save_checks() {
        QFETCH(std::string, node_json);
        QFETCH(QStringList, edits);
        QFETCH(std::string, language);
        QFETCH(std::optional<std::string>, message);
        std::optional<std::string> entry;
        // The entry name is a constructor argument of the editor, so it has to be found before the
        // dialog opens. The other edits are applied afterwards.
        for (const QString& edit : edits) {
            if (edit.startsWith("entry=")) entry = edit.mid(6).toStdString();
        }
        BlockEditorDialog* dialog =
            open_editor(node_from(node_json), {"Other", "Third"}, language, entry);
        QVERIFY(dialog);
        for (const QString& edit : edits) {
            // Takes everything after the first "=", so "code=x = 1" yields "x = 1" with its own
            // equals sign intact.
            const QString value = edit.section('=', 1);
            const QString target = edit.section('=', 0, 0);
            if (target == "name") {
                dialog->name_edit()->setText(value);
            } else if (target == "code") {
                QString code = value;
                // Replaces the two-character sequences of the test data with the real characters.
                // Code that already holds real line breaks passes through unchanged.
                code.replace("\\0", QChar(0));
                code.replace("\\r", "\r");
                code.replace("\\n", "\n");
                dialog->code_edit()->setPlainText(code);
            } else if (target != "entry") {
                QTableWidget* table = target.startsWith("inputs")    ? dialog->inputs_table()
                                      : target.startsWith("outputs") ? dialog->outputs_table()
                                                                     : dialog->params_table();
                const int row = target.section(':', 1, 1).toInt();
                const int column = target.section(':', 2, 2).toInt();
                // Presses the add button until the row exists, so an edit may name a row past the
                // end: "params:2:0" on a block with two parameters adds one. The added row brings
                // a derived name with it, which the edit then overwrites.
                while (table->rowCount() <= row) {
                    QTest::mouseClick(dialog->add_button(table), Qt::LeftButton);
                }
                set_cell(table, row, column, value.toStdString());
            }
        }
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        if (message) {
            QVERIFY(dialog->isVisible());
            QCOMPARE(dialog->error_label()->text().toStdString(), *message);
        } else {
            // Shows the label's text on failure, so an unexpected refusal explains itself.
            QVERIFY2(dialog->result() == QDialog::Accepted,
                     qPrintable(dialog->error_label()->text()));
        }
    }

    void code_refused_however_large_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("head");
        QTest::newRow("nested too deeply")
            << QString(200000, '(') + "1" + QString(200000, ')') << "Ошибка в коде";
        // A comment is not a statement, so Python finds a body with nothing in it. The point of
        // the row is the line the message refers to, which is a megabyte long.
        QTest::newRow("a megabyte line of comment")
            << QString(1 << 20, '#') << "Ошибка в коде, строка 1: expected an indented block";
    }

    void code_refused_however_large() {
        QFETCH(QString, code);
        QFETCH(QString, head);
        BlockEditorDialog* dialog = open_editor(node_from(R"({"title": "B"})"));
        QVERIFY(dialog);
        dialog->code_edit()->setPlainText(code);
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(dialog->isVisible());
        const QString shown = dialog->error_label()->text();
        // Cuts the text for the failure output, because an unexpected message could itself be very
        // long.
        QVERIFY2(shown.startsWith(head), qPrintable(shown.left(200)));
        // A quoted source line has to be shortened before it reaches the label; 300 characters is
        // the most that a line of the message may have.
        for (const QString& line : shown.split('\n')) QVERIFY(line.size() <= 300);
    }

    void edited_block() {
        BlockEditorDialog* dialog = open_editor(node_from(LOGIC_NODE), {}, "ru");
        QVERIFY(dialog);
        QTableWidget* inputs = dialog->inputs_table();
        QTableWidget* params = dialog->params_table();
        QTableWidget* outputs = dialog->outputs_table();
        dialog->name_edit()->setText("  Mixer2 ");
        set_cell(params, 0, 1, " 5 ");
        // Blanking the name in row 6 removes the parameter "label" from the saved block, whatever
        // its value.
        set_cell(params, 6, 0, " ");
        set_cell(inputs, 2, 1, "  ");
        // Nothing is selected, so the row is appended and derived from the last one, Volume. The
        // alias there was just blanked, so the new alias comes from the name and becomes Volume_1.
        QTest::mouseClick(dialog->add_button(inputs), Qt::LeftButton);
        // A bare number is completed with the prefix of its table, so this input is saved as in_9.
        // The alias Volume_1 stays as it was.
        set_cell(inputs, 3, 0, "9");
        QTest::mouseClick(inputs->viewport(), Qt::LeftButton, {}, row_centre(inputs, 3, 2));
        QTest::mouseClick(dialog->add_button(inputs), Qt::LeftButton);
        // Rows whose name is empty are dropped on saving. The blank output name further down
        // checks the same for the other table.
        set_cell(inputs, 4, 0, "");
        QTest::mouseClick(dialog->add_button(outputs), Qt::LeftButton);
        set_cell(outputs, 2, 2, "2");
        QTest::mouseClick(dialog->add_button(outputs), Qt::LeftButton);
        set_cell(outputs, 3, 2, " ");
        // The code must be returned exactly as typed, with leading and trailing blanks and the
        // last line break, while the block name is trimmed.
        dialog->code_edit()->setPlainText("  y = 1  \n");
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QVERIFY2(dialog->result() == QDialog::Accepted, qPrintable(dialog->error_label()->text()));

        const Node edited = dialog->build_updated_node();
        const Json d = edited.to_dict();
        QCOMPARE(d["title"].get<std::string>(), std::string("Mixer2"));
        // Every saved value is a string: 5 is now "5", true is "True" and null is an empty string.
        // The dumps are compared as text, so the number 5 would not pass for "5".
        Json expected_params = {{"gain", "5"},        {"ratio", "1.5"},      {"on", "True"},
                                {"cfg", "{\"a\":1}"}, {"list", "[\"é\",2]"}, {"none", ""}};
        QCOMPARE(d["params"].dump(), expected_params.dump());
        QCOMPARE(edited.inputs, (std::vector<std::string>{"enable", "in_1", "Volume", "in_9"}));
        // An alias cleared by the user is saved empty, although the table would show the name in
        // its place on the next loading.
        QCOMPARE(
            d["alias_inputs"].dump(),
            Json::parse(R"({"enable": "enable", "in_1": "Вход", "Volume": "", "in_9": "Volume_1"})")
                .dump());
        QCOMPARE(edited.store_in_db, (std::vector<std::string>{"Volume", "in_9"}));
        QCOMPARE(d["log_inputs"].dump(),
                 Json::parse(R"({"enable": false, "in_1": true, "Volume": false, "in_9": false})")
                     .dump());
        QCOMPARE(edited.outputs, (std::vector<std::string>{"out_1", "Level", "out_2"}));
        QCOMPARE(
            d["alias_outputs"].dump(),
            Json::parse(R"({"out_1": "out_1", "Level": "Уровень", "out_2": "Уровень_1"})").dump());
        QCOMPARE(d["log_outputs"].dump(),
                 Json::parse(R"({"out_1": false, "Level": true, "out_2": false})").dump());
        QCOMPARE(edited.code, std::string("  y = 1  \n"));
        // An input with a stored type keeps it, and the others, including the new in_9, are given
        // "Any". The output types below get no such filling: Level and out_2 stay without an
        // entry.
        QCOMPARE(d["input_types"].dump(),
                 Json::parse(R"({"enable": "Int", "in_1": "Int", "Volume": "Any", "in_9": "Any"})")
                     .dump());
        QCOMPARE(d["output_types"].dump(), Json::parse(R"({"out_1": "Bool"})").dump());
        // The fields the editor does not show must be carried over from the original node, or
        // saving would lose them.
        QCOMPARE(edited.id, std::string("b1"));
        QCOMPARE(edited.x, 5.0);
        QVERIFY(edited.locked && edited.commented);
        QCOMPARE(edited.library_source_id, std::optional<std::string>("src"));
        QCOMPARE(edited.sheet_name, std::string("List_2"));
    }

    void edited_block_keeps_hidden_values_data() {
        QTest::addColumn<std::string>("node_json");
        QTest::addColumn<QStringList>("edits");
        QTest::addColumn<std::string>("params");
        QTest::addColumn<QStringList>("outputs");
        QTest::newRow(
            "Gate: role kept, spacer kept, a shown copy of the role gets the stored value")
            << std::string(
                   R"({"title": "G", "inputs": ["enable", "in_1"], "outputs": ["", "out_1", ""],
                              "params": {"gate_role": "gate", "link_name": "hall"}})")
            << QStringList{"add=gate_role:x"}
            << std::string(R"({"link_name":"hall","gate_role":"gate"})")
            << QStringList{"", "out_1"};
        // A hidden value keeps its JSON type, so the inner project is still an object, while the
        // visible speed is turned from 2 into "2". The hidden keys come after the visible ones.
        QTest::newRow("module instance: keys, types and code kept")
            << std::string(R"({"block_type": "module", "title": "M1", "inputs": ["enable"],
                              "params": {"module_name": "M", "_module_inner_project": {"nodes": [1]},
                                         "speed": 2}, "code": "keep = 1"})")
            << QStringList{}
            << std::string(
                   R"({"speed":"2","module_name":"M","_module_inner_project":{"nodes":[1]}})")
            << QStringList{};
        QTest::newRow("module_inputs keeps its spacer")
            << std::string(R"({"title": "I", "inputs": ["enable", "in_1"], "outputs": ["", "out_1"],
                              "params": {"module_role": "module_inputs"}})")
            << QStringList{} << std::string(R"({"module_role":"module_inputs"})")
            << QStringList{"", "out_1"};
        // Unlike a Gate or a module_inputs block, this block loses its empty outputs on saving,
        // and out_1 moves to the first position.
        QTest::newRow("panel gate spacers are dropped")
            << std::string(R"({"title": "PG", "inputs": ["enable", "panel_id", "in_1"],
                              "outputs": ["", "", "out_1"],
                              "params": {"_builtin": "orv_v_gate", "panel_id": 2}})")
            << QStringList{} << std::string(R"({"panel_id":"2","_builtin":"orv_v_gate"})")
            << QStringList{"out_1"};
    }

    void edited_block_keeps_hidden_values() {
        QFETCH(std::string, node_json);
        QFETCH(QStringList, edits);
        QFETCH(std::string, params);
        QFETCH(QStringList, outputs);
        BlockEditorDialog* dialog = open_editor(node_from(node_json));
        QVERIFY(dialog);
        // An edit reads add=name:value. For "add=gate_role:x" a row is added and filled with
        // gate_role and x, yet the saved parameter must be the hidden "gate".
        for (const QString& edit : edits) {
            QTableWidget* table = dialog->params_table();
            QTest::mouseClick(dialog->add_button(table), Qt::LeftButton);
            set_cell(table, table->rowCount() - 1, 0,
                     edit.section('=', 1).section(':', 0, 0).toStdString());
            set_cell(table, table->rowCount() - 1, 1, edit.section(':', 1).toStdString());
        }
        // The code is compared with a node made from the same JSON and not with the raw text, so
        // whatever from_dict does applies to both sides.
        const Node original = node_from(node_json);
        const Node edited = dialog->build_updated_node();
        // Parsing the expected text and dumping it again gives both sides the same spacing, so
        // just the content is compared.
        QCOMPARE(edited.params.dump(), Json::parse(params).dump());
        QStringList names;
        for (const std::string& name : edited.outputs) names << QString::fromStdString(name);
        QCOMPARE(names, outputs);
        if (node_json.find("keep = 1") != std::string::npos) {
            QCOMPARE(edited.code, original.code);
        }
    }

    void edit_node_with_dialog_data() {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("returned");
        QTest::newRow("Save") << "save" << true;
        QTest::newRow("Cancel") << "cancel" << false;
        QTest::newRow("Esc") << "esc" << false;
    }

    void edit_node_with_dialog() {
        QFETCH(QString, ending);
        QFETCH(bool, returned);
        // edit_node_with_dialog does not return until the editor is closed, so the timer must be
        // started first; it fires inside the dialog's own event loop. ending is captured by value,
        // independent of the test's local.
        QTimer::singleShot(100, [ending] {
            auto* dialog = qobject_cast<BlockEditorDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return;
            if (ending == "save") {
                QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
            } else if (ending == "cancel") {
                QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
            } else {
                QTest::keyClick(dialog, Qt::Key_Escape);
            }
            // A refused Save would leave the editor open; close it so that the test ends.
            if (dialog->isVisible()) dialog->reject();
        });
        // The raw string needs the delimiter json, because the text contains a closing bracket
        // followed by a quote, as in "time_hold(ms)", which would end a plain raw string there.
        const Node node = node_from(R"json({"title": "PH", "inputs": ["enable", "in_1"],
            "params": {"time_hold(ms)": "800", "time_out_pulse(ms)": "200"},
            "code": "x = ctx.state.get(\u0027time_hold(ms)\u0027)"})json");
        // The names with brackets are no valid identifiers and are rewritten: time_hold(ms)
        // becomes time_hold_ms. The code reads that parameter by name, so it has to change along
        // with it. Cancel and Esc return no node at all.
        const std::optional<Node> result =
            orvs::edit_node_with_dialog(node, {"Other"}, nullptr, "en");
        QCOMPARE(result.has_value(), returned);
        if (result) {
            QCOMPARE(result->params.dump(),
                     Json::parse(R"({"time_hold_ms": "800", "time_out_pulse_ms": "200"})").dump());
            QCOMPARE(result->code, std::string("x = ctx.state.get('time_hold_ms')"));
        }
    }

    void large_blocks_open_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("value_size");
        // Two kinds of size are tried apart from each other: many short rows, and one value of 1
        // << 20 bytes. In both cases the code is about a megabyte as well.
        QTest::newRow("2,000 rows") << 2000 << 8;
        QTest::newRow("a megabyte value") << 1 << (1 << 20);
    }

    void large_blocks_open() {
        QFETCH(int, rows);
        QFETCH(int, value_size);
        // The ports and parameters are added to the node directly instead of through JSON. enable
        // is already there from node_from, which is why the inputs table has one row more than the
        // loop adds.
        Node node = node_from(R"({"title": "Big"})");
        for (int i = 0; i < rows; ++i) {
            node.inputs.push_back("in_" + std::to_string(i + 1));
            node.params["k" + std::to_string(i)] =
                std::string(static_cast<std::size_t>(value_size), 'v');
        }
        while (node.code.size() < (1 << 20)) node.code += "x = 1\n";
        BlockEditorDialog* dialog = open_editor(node);
        QVERIFY(dialog);
        QCOMPARE(dialog->params_table()->rowCount(), rows);
        QCOMPARE(dialog->inputs_table()->rowCount(), rows + 1);
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QVERIFY2(dialog->result() == QDialog::Accepted, qPrintable(dialog->error_label()->text()));
        // Counts the parameters after saving, so a row lost or merged among the 2000 would be
        // noticed.
        QCOMPARE(dialog->build_updated_node().params.size(), std::size_t(rows));
    }
};

ORVS_QTEST_MAIN(BlockEditorTest, true)
#include "test_block_editor.moc"
