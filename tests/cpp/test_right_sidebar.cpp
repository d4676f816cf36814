// The right sidebar shown for real and driven by mouse and keys: its tabs and texts in both
// languages, the Properties tab for a block and for a link, and the cell checks with their box.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "qt_test_support.hpp"
#include "ui/right_sidebar.hpp"

using namespace orvs;

// Builds real sidebars, feeds them blocks, links and device lists as JSON, and compares what the
// widgets show and what properties_changed sends with expected texts. The helpers look up table
// rows, type into cells and answer modal boxes; Shown adds a visible window and records each
// emission, so tests count emissions as well as reading them. Worker and credential store
// factories are replaced once, before the first test, and hold for the sidebars made later. Many
// results arrive through the event loop, so the tests wait with QTRY macros or deliver posted
// events before they compare. The declaration here lets std::string be a column type in the data
// tables.
Q_DECLARE_METATYPE(std::string)

namespace {

// Waits for the next modal message box, lets `inspect` read it, then clicks its OK button.
void answer_next_box(std::function<void(QMessageBox*)> inspect, bool* answered) {
    orvs_test::answer_next_modal(
        [inspect, answered](QWidget* modal) -> QAbstractButton* {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // A modal widget of another kind gets no button and leaves `answered` false, so a test
            // waiting on that flag fails instead of taking the wrong dialog for the warning.
            if (box == nullptr) return nullptr;
            // Runs while the box is still open, so the callback can also look at, or change, the
            // sidebar behind it. An empty function is skipped, since calling one would throw.
            if (inspect) inspect(box);
            *answered = true;
            return box->button(QMessageBox::Ok);
        },
        5000);
}

// Makes the JSON shape that set_node_data is given here: title, params parsed from text, and the
// hidden keys, which are present as an empty list when the caller names none.
Json block(const std::string& params_json, const std::string& title = "Block_1",
           const std::vector<std::string>& hidden = {}) {
    Json data = Json::object();
    data["title"] = title;
    data["params"] = py::json_loads(params_json);
    data["hidden_param_keys"] = hidden;
    return data;
}

// Gives the first row whose key matches exactly, or -1. Column 0 must hold an item in each row,
// because the pointer is used unchecked.
int row_of(const QTableWidget* table, const QString& key) {
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == key) return row;
    }
    return -1;
}

// Turns each row into "key=value", such as "count=3", so that one comparison covers the number of
// rows, their order and both columns.
QStringList rows_text(const QTableWidget* table) {
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        rows << table->item(row, 0)->text() + QLatin1Char('=') + table->item(row, 1)->text();
    }
    return rows;
}

// Double-clicks the value cell of key, replaces its text by typing and presses Enter.
void type_into_value_cell(QTableWidget* table, const QString& key, const QString& text) {
    const int row = row_of(table, key);
    // A failed check here returns from this helper only: the calling test is marked as failed but
    // keeps running.
    QVERIFY2(row >= 0, qPrintable(key));
    // The rectangle is in viewport coordinates, which is why the mouse events below go to the
    // viewport and not to the table itself.
    const QRect cell = table->visualItemRect(table->item(row, 1));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    // Item views create the cell editor as a child of the viewport. Waiting for it keeps the key
    // presses from being sent to a null pointer.
    QTRY_VERIFY(table->viewport()->findChild<QLineEdit*>() != nullptr);
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    // Select all and delete first, so the new text replaces the old value instead of being added
    // to it. With an empty text the cell is committed empty, which the "port empty" and "cleared
    // integer" rows rely on.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(editor, Qt::Key_Delete);
    if (!text.isEmpty()) QTest::keyClicks(editor, text);
    // Qt's standard delegate commits on Return through a queued call, so the edit may not be
    // finished when this helper returns. Callers have to wait for its effect.
    QTest::keyClick(editor, Qt::Key_Return);
}

// A sidebar in a visible, active window, with a log of its emissions. The window is the sidebar's
// Qt parent and deletes it, so the raw pointer is valid as long as this object lives. The
// connection captures `this`, so the object must stay where it was built.
struct Shown {
    QWidget window;
    RightSidebar* sidebar = nullptr;
    std::vector<Json> emitted;

    explicit Shown(const std::string& language = "ru") {
        auto* layout = new QVBoxLayout(&window);
        sidebar = new RightSidebar(&window);
        layout->addWidget(sidebar);
        // The language is set before the signal is connected, so nothing sent during this setup
        // can end up in `emitted`.
        sidebar->set_language(language);
        QObject::connect(sidebar, &RightSidebar::properties_changed,
                         [this](const Json& properties) { emitted.push_back(properties); });
        window.resize(360, 640);
        window.show();
        window.activateWindow();
        // Clicks and keys need an active window for focus to behave as it does for a user. A
        // failure only leaves the constructor early, with the test marked as failed.
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }
};

// The Devices tab opened by these tests starts a discovery: its workers send nothing.
class SilentDiscovery : public OrvUdpDiscoveryWorker {
public:
    using OrvUdpDiscoveryWorker::OrvUdpDiscoveryWorker;
    void run() override {}
};

// Inherits the base constructors so the factory can pass hosts, port and language on unchanged,
// while the empty run() opens no connection.
class SilentProbe : public DeviceLanTcpProbeWorker {
public:
    using DeviceLanTcpProbeWorker::DeviceLanTcpProbeWorker;
    void run() override {}
};

}  // namespace

// Qt Test calls the private slots as tests, and a slot named like another plus "_data" supplies
// that one's rows. Because Q_OBJECT stands in a source file, the moc output has to be included at
// the end.
class RightSidebarTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once, before the other slots. The setters are static, so what is installed
    // here reaches the devices panels that the tests create later.
    void initTestCase() {
        DevicesPanel::set_worker_factory(
            {[](Language language) { return new SilentDiscovery(language); },
             [](const QStringList& hosts, int port, Language language) {
                 return new SilentProbe(hosts, port, language);
             }});
        // Keeps credentials in memory: one test loads a device row with an ssh_password, which
        // must not reach a real store. The factory makes a new store at each call, so no contents
        // are shared through it.
        DevicesPanel::set_credential_store_factory(
            [] { return std::make_unique<MemoryCredentialStore>(); });
    }

    // Each list has thirteen texts. The first eleven follow the order of `seen` in the test; the
    // last two are the name placeholders for no selection and for a selected link, so a text added
    // to the list must keep those two at the end.
    void construction_and_language_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("texts");
        // A null QString means that set_language is not called at all, so this row pins down the
        // language a new sidebar starts with.
        QTest::newRow("before any switch")
            << QString()
            << QStringList{
                   "Свойства",     "Библиотека", "Устройства", "Имя",
                   "Инспектор",    "Параметры",  "Заметки",    "Описание и заметки для блока...",
                   "имя",          "значение",   "Связь: нет", "Выберите блок на холсте",
                   "Выбрана связь"};
        QTest::newRow("ru") << "ru"
                            << QStringList{"Свойства",     "Библиотека",
                                           "Устройства",   "Имя",
                                           "Инспектор",    "Параметры",
                                           "Заметки",      "Описание и заметки для блока...",
                                           "имя",          "значение",
                                           "Связь: нет",   "Выберите блок на холсте",
                                           "Выбрана связь"};
        QTest::newRow("en") << "en"
                            << QStringList{"Properties",   "Library",
                                           "Devices",      "Name",
                                           "Inspector",    "Parameters",
                                           "Notes",        "Description and notes for the block...",
                                           "name",         "value",
                                           "Link: none",   "Select a block on the canvas",
                                           "Link selected"};
        // The test switches to English first, so the Russian texts expected here come from
        // handling the code "de" and not from the starting state.
        QTest::newRow("other code is Russian")
            << "de"
            << QStringList{
                   "Свойства",     "Библиотека", "Устройства", "Имя",
                   "Инспектор",    "Параметры",  "Заметки",    "Описание и заметки для блока...",
                   "имя",          "значение",   "Связь: нет", "Выберите блок на холсте",
                   "Выбрана связь"};
    }

    void construction_and_language() {
        QFETCH(QString, language);
        QFETCH(QStringList, texts);
        RightSidebar sidebar;
        if (!language.isNull()) {
            // Switching to English first makes "ru" a real change. Without it, that row would pass
            // on the starting texts even if set_language did nothing.
            sidebar.set_language("en");
            sidebar.set_language(language.toStdString());
        }
        QTabWidget* tabs = sidebar.tab_widget();
        QCOMPARE(tabs->objectName(), QStringLiteral("orvsRightSidebarTabs"));
        QVERIFY(tabs->styleSheet().contains("max-height: 26px"));
        QCOMPARE(tabs->count(), 3);
        QCOMPARE(tabs->widget(0), sidebar.properties_tab());
        QCOMPARE(tabs->widget(1), sidebar.library_tab());
        QCOMPARE(tabs->widget(2), sidebar.devices_tab());
        const QStringList seen{
            tabs->tabText(0),
            tabs->tabText(1),
            tabs->tabText(2),
            sidebar.name_label()->text(),
            sidebar.link_row_label()->text(),
            sidebar.params_label()->text(),
            sidebar.notes_label()->text(),
            sidebar.notes_edit()->placeholderText(),
            sidebar.params_table()->horizontalHeaderItem(0)->text(),
            sidebar.params_table()->horizontalHeaderItem(1)->text(),
            sidebar.link_summary_label()->text(),
        };
        // `seen` has eleven entries and `texts` thirteen, so the two placeholders are cut off here
        // and checked below.
        QCOMPARE(seen, texts.mid(0, seen.size()));
        QCOMPARE(sidebar.params_table()->horizontalHeaderItem(0)->textAlignment(),
                 int(Qt::AlignLeft | Qt::AlignVCenter));
        QCOMPARE(sidebar.params_table()->horizontalHeaderItem(1)->textAlignment(),
                 int(Qt::AlignRight | Qt::AlignVCenter));
        // Empty inspector, then a link: the name placeholders in the language.
        QVERIFY(!sidebar.name_edit()->isEnabled());
        QVERIFY(!sidebar.params_table()->isEnabled());
        QVERIFY(!sidebar.notes_edit()->isEnabled());
        // Index 11 of 13, the text for an empty inspector. The link text is the last entry,
        // checked after set_link_data.
        QCOMPARE(sidebar.name_edit()->placeholderText(), texts.at(texts.size() - 2));
        sidebar.set_link_data(std::string("A.out → B.in"), std::string("L1"));
        QCOMPARE(sidebar.name_edit()->placeholderText(), texts.back());
        // Discovery lines follow the window's language once it gives one.
        QCOMPARE(sidebar.discovery_language(), sidebar.language());
        sidebar.set_discovery_language_provider([] { return std::string("en"); });
        QCOMPARE(sidebar.discovery_language(), std::string("en"));
        // An unknown code from the provider gives Russian, not the sidebar's language: in the "en"
        // row the sidebar is English and "ru" is still expected.
        sidebar.set_discovery_language_provider([] { return std::string("fr"); });
        QCOMPARE(sidebar.discovery_language(), std::string("ru"));
        // Plain text shows markup characters as written. The link summary needs this because it
        // carries block names, which may contain something like "<b>".
        for (QLabel* label : {sidebar.link_summary_label(), sidebar.params_label(),
                              sidebar.notes_label(), sidebar.name_label()}) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }

    // The pages are made at the first show or the first use that needs them; what the pages
    // would show anyway is served without them.
    void pages_made_on_first_show_or_use() {
        // One way of using a sidebar that is never shown. `made` tells whether that use must build
        // the pages, and an empty `check` means there is nothing more to compare.
        struct Case {
            const char* name;
            std::function<void(RightSidebar&)> use;
            bool made;
            std::function<void(RightSidebar&)> check;
        };
        const Json one_row = py::json_loads(
            R"([{"row_id": "r1", "device_name": "Pump", "ip_address": "10.0.0.5", "ssh_password": "pw"}])");
        // The first five cases must leave the pages unbuilt, the last four must build them. The
        // list [1, "x"] belongs to the first group because neither entry is an object, so it holds
        // no device row.
        const Case cases[] = {
            {"nothing shown", [](RightSidebar& s) { s.set_node_data(std::nullopt); }, false, {}},
            {"no link shown", [](RightSidebar& s) { s.set_link_data(std::nullopt); }, false, {}},
            {"an empty devices list",
             [](RightSidebar& s) { s.load_devices_from_settings(Json::array()); }, false,
             [](RightSidebar& s) {
                 QCOMPARE(s.devices_snapshot_for_settings(), Json::array());
                 QVERIFY(!s.selected_device_row_id());
             }},
            {"a list without rows",
             [](RightSidebar& s) { s.load_devices_from_settings(py::json_loads(R"([1, "x"])")); },
             false,
             {}},
            {"language and library",
             [](RightSidebar& s) {
                 s.set_language("en");
                 s.refresh_library_block_list();
             },
             false,
             {}},
            {"a block shown",
             [](RightSidebar& s) {
                 s.set_node_data(py::json_loads(R"({"title": "Pump", "params": {}})"));
             },
             true,
             [](RightSidebar& s) { QCOMPARE(s.name_edit()->text(), QStringLiteral("Pump")); }},
            {"a link shown",
             [](RightSidebar& s) {
                 s.set_link_data(std::string("A.out → B.in"), std::string("L1"));
             },
             true, [](RightSidebar& s) { QCOMPARE(s.selected_link_id(), std::string("L1")); }},
            {"a devices list with a row",
             [one_row](RightSidebar& s) { s.load_devices_from_settings(one_row); }, true,
             [](RightSidebar& s) {
                 QCOMPARE(s.devices_snapshot_for_settings().size(), std::size_t(1));
                 QVERIFY(s.device_summary(QStringLiteral("r1")).has_value());
             }},
            {"the link log read",
             [](RightSidebar& s) { (void)s.has_incoming_log("L1"); },
             true,
             {}},
        };
        for (const Case& c : cases) {
            // A new sidebar for each case, so pages built by one case cannot hide what the next
            // one does.
            RightSidebar sidebar;
            c.use(sidebar);
            // Read before `check` runs, because the accessors used there may build the pages
            // themselves and would spoil the answer.
            QVERIFY2(sidebar.pages_built() == c.made, c.name);
            if (c.check) c.check(sidebar);
        }
        // Made by the show, in the language given before, and shown with the sidebar.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* sidebar = new RightSidebar(&window);
        layout->addWidget(sidebar);
        // Set while the pages do not exist yet. The "Devices" tab text and the English placeholder
        // below show that the language is remembered and applied when they are made.
        sidebar->set_language("en");
        window.resize(360, 640);
        window.show();
        // Exposure is enough here, since this part reads visibility and sizes and sends no keys.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(sidebar->pages_built());
        QTRY_VERIFY(sidebar->tab_widget()->isVisible());
        QVERIFY(sidebar->properties_tab()->isVisible());
        QCOMPARE(sidebar->tab_widget()->tabText(2), QStringLiteral("Devices"));
        // The window is 360 wide, so more than 300 means the late-made tabs were laid out to fill
        // the sidebar and not left at a default size.
        QVERIFY(sidebar->tab_widget()->width() > 300);
        QVERIFY(sidebar->name_edit()->isVisible());
        QCOMPARE(sidebar->name_edit()->placeholderText(),
                 QStringLiteral("Select a block on the canvas"));
        // Shown later, in a window already showing: made and shown as well.
        auto* late = new RightSidebar;
        // A layout in a visible window shows a newly added widget by itself unless it was hidden
        // explicitly. Hiding it first makes the show() call below the one that counts.
        late->hide();
        layout->addWidget(late);
        late->show();
        // Checked without waiting: the pages must exist by the time show() returns. Visibility and
        // height may need events, so those are waited for.
        QVERIFY(late->pages_built());
        QTRY_VERIFY(late->tab_widget()->isVisible());
        QTRY_VERIFY(late->tab_widget()->height() > 100);
    }

    // Zero means that this size is not set. 12 points gives 10, and 8 points would give 6 but
    // stops at 7. A font sized in pixels reports a point size of -1, so there is nothing to
    // subtract from, and 9 is expected.
    void tab_font_data() {
        QTest::addColumn<int>("point_size");
        QTest::addColumn<int>("pixel_size");
        QTest::addColumn<int>("tab_point_size");
        QTest::newRow("two points smaller") << 12 << 0 << 10;
        QTest::newRow("never below 7") << 8 << 0 << 7;
        QTest::newRow("pixel-sized font") << 0 << 15 << 9;
    }

    void tab_font() {
        QFETCH(int, point_size);
        QFETCH(int, pixel_size);
        QFETCH(int, tab_point_size);
        QWidget parent;
        QFont font = parent.font();
        if (point_size > 0) font.setPointSize(point_size);
        if (pixel_size > 0) font.setPixelSize(pixel_size);
        // The font has to be on the parent before the sidebar is created, so that the sidebar
        // finds it when it works out the size for its tabs.
        parent.setFont(font);
        RightSidebar sidebar(&parent);
        for (int index = 0; index < sidebar.tab_widget()->count(); ++index) {
            QCOMPARE(sidebar.tab_widget()->widget(index)->font().pointSize(), tab_point_size);
        }
    }

    void block_shown_and_collected() {
        Shown shown;
        RightSidebar* sidebar = shown.sidebar;
        // One block with each kind of value: text with outer spaces, a map, an integer, a boolean,
        // a fraction, the text "true" and a null, plus two hidden keys and a note.
        sidebar->set_node_data(block(
            R"({"module_name": "M", "address": " 10.0.0.1 ", "note": "  hello  ", "cfg": {"a": 1},
                "count": 3, "flag": true, "ratio": 0.5, "mode": "true", "empty": null,
                "_module_inner_project": {"nodes": []}})",
            "Pump <b>1</b>", {"module_name", "_module_inner_project"}));
        // The hidden keys have no row and the note goes to its own field, leaving seven rows.
        // Values appear untrimmed, the map as compact JSON, the boolean as "True" and null as an
        // empty cell.
        QCOMPARE(rows_text(sidebar->params_table()),
                 (QStringList{"address= 10.0.0.1 ", "cfg={\"a\":1}", "count=3", "flag=True",
                              "ratio=0.5", "mode=true", "empty="}));
        QCOMPARE(sidebar->name_edit()->text(), QStringLiteral("Pump <b>1</b>"));
        QCOMPARE(sidebar->notes_edit()->toPlainText(), QStringLiteral("  hello  "));
        QTableWidget* table = sidebar->params_table();
        // Keys are read-only and values editable, so a user can change a parameter but not rename
        // it.
        QVERIFY((table->item(0, 0)->flags() & Qt::ItemIsEditable) == 0);
        QVERIFY((table->item(0, 1)->flags() & Qt::ItemIsEditable) != 0);
        QCOMPARE(table->item(0, 1)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));

        type_into_value_cell(table, "count", "7");
        QTRY_COMPARE(shown.emitted.size(), std::size_t(1));
        // A reference into the vector, valid only until the next emission is appended.
        const Json& properties = shown.emitted.back();
        // One edited cell sends the whole block. The hidden parameters come back untouched,
        // address and note are trimmed, null has become "", and count is the number 7. Address,
        // port and note are repeated beside params, with port "" because this block has none.
        // Comparing as text tells 7 from "7".
        QCOMPARE(py::json_dumps_compact(properties),
                 py::json_dumps_compact(py::json_loads(R"({"title": "Pump <b>1</b>",
                     "params": {"module_name": "M", "_module_inner_project": {"nodes": []},
                       "address": "10.0.0.1", "cfg": {"a": 1}, "count": 7, "flag": true,
                       "ratio": 0.5, "mode": "true", "empty": "", "note": "hello"},
                     "address": "10.0.0.1", "port": "", "note": "hello"})")));
    }

    // Parameters (JSON), the key edited, the text typed, then the stored parameters or the
    // message of the box, for Russian and English.
    void cell_edit_data() {
        QTest::addColumn<std::string>("params_json");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::string>("stored_json");
        QTest::addColumn<QString>("message");
        // An accepted edit has an empty message, and that is how cell_edit knows to wait for an
        // emission and not for a box.
        const auto accepted = [](const char* tag, const char* params, const char* key,
                                 const QString& typed, const char* stored) {
            QTest::newRow(tag) << std::string(params) << QString(key) << typed << std::string("ru")
                               << std::string(stored) << QString();
        };
        // A refused edit has no stored parameters; its non-empty message makes the test expect a
        // warning box.
        const auto refused = [](const char* tag, const char* params, const char* key,
                                const QString& typed, const char* language, const char* message) {
            QTest::newRow(tag) << std::string(params) << QString(key) << typed
                               << std::string(language) << std::string() << QString(message);
        };
        // The old value's type decides how the typed text is read: on a boolean "off" becomes
        // false. The stored parameters gain an empty note although the block had none, and that
        // holds for the other accepted rows too.
        accepted("boolean off", R"({"flag": true})", "flag", "off",
                 R"({"flag": false, "note": ""})");
        // The text "true" is not a boolean, so "YES" is stored as typed and not turned into true.
        accepted("text true stays text", R"({"mode": "true"})", "mode", "YES",
                 R"({"mode": "YES", "note": ""})");
        // Clearing an ordinary integer stores the old 5 again. A cleared port is refused instead,
        // as a row below shows.
        accepted("cleared integer keeps its value", R"({"count": 5})", "count", "",
                 R"({"count": 5, "note": ""})");
        // The key matters as well as the type: `value` holds an integer but takes "1.5" as text,
        // while `timeout_ms` refuses the same input.
        accepted("value takes a fraction as text", R"({"value": 1})", "value", "1.5",
                 R"({"value": "1.5", "note": ""})");
        // A text starting with "#" is kept as a reference, although a port otherwise has to be a
        // number from 1 to 65535.
        accepted("reference for a port", R"({"port": 80})", "port", "#tcp_port",
                 "{\"port\": \"#tcp_port\", \"note\": \"\"}");
        accepted("out_3 takes anything", R"({"out_3": 5})", "out_3", "x y",
                 R"({"out_3": "x y", "note": ""})");
        // An edit collects all the rows again, so the untouched " a " is stored as "a" when only
        // count was changed.
        accepted("other rows trimmed", R"({"host": " a ", "count": 1})", "count", "2",
                 R"({"host": "a", "count": 2, "note": ""})");
        refused("port not a number", R"({"port": 80})", "port", "abc", "ru",
                "Параметр «port»: порт — целое число от 1 до 65535.");
        // Zero is an integer but lies below the allowed range, and the port rule covers this key
        // as well as plain `port`.
        refused("local port zero", R"({"local_port": 5000})", "local_port", "0", "ru",
                "Параметр «local_port»: порт — целое число от 1 до 65535.");
        // An empty port has a message of its own, different from the one for a value that is not a
        // valid port.
        refused("port empty", R"({"port": 80})", "port", "", "en",
                "Parameter «port»: port is required (1–65535).");
        refused("address empty", R"({"address": "127.0.0.1"})", "address", "", "ru",
                "Укажите корректный IPv4 или IPv6.");
        refused("timeout_ms fraction", R"({"timeout_ms": 100})", "timeout_ms", "1.5", "ru",
                "Параметр «timeout_ms»: ожидается целое число.");
        // "[1]" is valid JSON, but a map accepts only an object, so parsing alone is not enough.
        refused("map refuses an array", R"({"cfg": {"a": 1}})", "cfg", "[1]", "ru",
                "Параметр «cfg»: некорректный JSON object.");
        // 1e999 is beyond the range of a double, about 1.8e308, and must be refused rather than
        // stored as infinity.
        refused("real too large", R"({"ratio": 0.5})", "ratio", "1e999", "en",
                "Parameter «ratio»: expected a number.");
        // The old value is the text "1", yet "x" is refused as not being an integer. The key has
        // to appear in the message with its markup characters as written.
        refused("key written as markup", R"({"<i>port</i>": "1"})", "<i>port</i>", "x", "ru",
                "Параметр «<i>port</i>»: ожидается целое число.");
    }

    void cell_edit() {
        QFETCH(std::string, params_json);
        QFETCH(QString, key);
        QFETCH(QString, typed);
        QFETCH(std::string, language);
        QFETCH(std::string, stored_json);
        QFETCH(QString, message);
        Shown shown(language);
        RightSidebar* sidebar = shown.sidebar;
        sidebar->set_node_data(block(params_json));
        // Kept so that a refused edit can be compared with the text the cell had at the start.
        const QString before =
            sidebar->params_table()->item(row_of(sidebar->params_table(), key), 1)->text();
        bool answered = false;
        QString box_text;
        QString box_title;
        Qt::TextFormat box_format = Qt::AutoText;
        QString cell_while_shown;
        if (!message.isEmpty()) {
            // Set up before typing, because the box can open as soon as the edit is committed. The
            // callback writes to local variables by reference, so the test has to wait for
            // `answered` before it reads them.
            answer_next_box(
                [&](QMessageBox* box) {
                    box_text = box->text();
                    box_title = box->windowTitle();
                    box_format = box->textFormat();
                    // Read while the box is open: the old value must already be back in the cell
                    // by then, not only after OK is clicked.
                    cell_while_shown = sidebar->params_table()
                                           ->item(row_of(sidebar->params_table(), key), 1)
                                           ->text();
                },
                &answered);
        }
        type_into_value_cell(sidebar->params_table(), key, typed);
        if (message.isEmpty()) {
            QTRY_COMPARE(shown.emitted.size(), std::size_t(1));
            QCOMPARE(py::json_dumps_compact(shown.emitted.back()["params"]),
                     py::json_dumps_compact(py::json_loads(stored_json)));
            return;
        }
        QTRY_VERIFY(answered);
        QCOMPARE(box_text, message);
        QCOMPARE(box_title,
                 language == "en" ? QStringLiteral("Parameters") : QStringLiteral("Параметры"));
        QCOMPARE(box_format, Qt::PlainText);
        QCOMPARE(cell_while_shown, before);
        QCOMPARE(sidebar->params_table()->item(row_of(sidebar->params_table(), key), 1)->text(),
                 before);
        // A refused value must not leave the sidebar, so no emission may have been recorded by the
        // time the box is closed.
        QVERIFY(shown.emitted.empty());
    }

    // The window may show another block while the warning box is open.
    void another_block_shown_while_the_box_is_open() {
        // A box inside the table's handler leaves the view finishing an edit of a deleted row.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("editor")));
        Shown shown;
        RightSidebar* sidebar = shown.sidebar;
        sidebar->set_node_data(block(R"({"port": 80})"));
        bool answered = false;
        answer_next_box(
            [&](QMessageBox*) {
                // Replaces the rows while the refused edit is still being handled. `port` was row
                // 0 and `other` now takes that place, so restoring the old text by row number
                // would give "other=80" below.
                sidebar->set_node_data(block(R"({"other": "x", "count": 2})", "Block_2"));
            },
            &answered);
        type_into_value_cell(sidebar->params_table(), "port", "abc");
        QTRY_VERIFY(answered);
        // The view ends its edit once the box is gone.
        QVERIFY(orvs_test::deliver_posted_events());
        QCOMPARE(rows_text(sidebar->params_table()), (QStringList{"other=x", "count=2"}));
        QCOMPARE(sidebar->name_edit()->text(), QStringLiteral("Block_2"));
        QVERIFY(shown.emitted.empty());
    }

    void name_and_notes_emit() {
        Shown shown;
        RightSidebar* sidebar = shown.sidebar;
        sidebar->set_node_data(block(R"({"port": 80})", "Old"));
        // Filling the fields from a block is not a user change and must not be reported as one.
        QVERIFY(shown.emitted.empty());
        QLineEdit* name = sidebar->name_edit();
        QTest::mouseClick(name, Qt::LeftButton);
        QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(name, "  New name ");
        // Typing a name sends nothing until Return is pressed, unlike the notes below, which send
        // at each keystroke.
        QVERIFY(shown.emitted.empty());
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(shown.emitted.size(), std::size_t(1));
        QCOMPARE(shown.emitted.back()["title"].dump(), Json("New name").dump());
        // The port beside params is the text "80", although the parameter itself is the number 80.
        QCOMPARE(shown.emitted.back()["port"].dump(), Json("80").dump());

        QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(name, Qt::Key_Delete);
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(shown.emitted.size(), std::size_t(2));
        // An empty name is accepted and sent as "", with no return to the old title.
        QCOMPARE(shown.emitted.back()["title"].dump(), Json("").dump());

        QTest::mouseClick(sidebar->notes_edit()->viewport(), Qt::LeftButton);
        // Cleared after the click, since moving the focus out of the name field may itself send an
        // emission, which would upset the count below.
        shown.emitted.clear();
        QTest::keyClicks(sidebar->notes_edit(), " ab");
        // Three keystrokes, a space, "a" and "b", give three emissions. The note sent is trimmed
        // to "ab", while the field keeps " ab".
        QTRY_COMPARE(shown.emitted.size(), std::size_t(3));
        QCOMPARE(shown.emitted.back()["note"].dump(), Json("ab").dump());
        // The order of the parameters is part of the result: existing ones come first and the note
        // is added last.
        QCOMPARE(shown.emitted.back()["params"].items().begin().key(), std::string("port"));
        QCOMPARE(shown.emitted.back()["params"].back().dump(), Json("ab").dump());

        // The same block shown again keeps what is typed and emits nothing.
        Json again = block(R"({"port": 80, "note": " ab"})", "Old");
        sidebar->set_node_data(again);
        QCOMPARE(shown.emitted.size(), std::size_t(3));
        QCOMPARE(sidebar->notes_edit()->toPlainText(), QStringLiteral(" ab"));
    }

    // Takes one sidebar through block, link, no link and block again, then checks the data
    // monitor. Later steps rely on the state left by earlier ones, so their order matters.
    void link_mode() {
        Shown shown;
        RightSidebar* sidebar = shown.sidebar;
        sidebar->set_node_data(block(R"({"port": 80, "note": "n"})"));
        // Moves to the library tab first; otherwise the return to tab 0 caused by selecting a link
        // would not be noticed.
        sidebar->tab_widget()->setCurrentIndex(1);
        sidebar->set_link_data(std::string("<b>A</b>.out → B.in"), std::string("L1"));
        QCOMPARE(sidebar->tab_widget()->currentIndex(), 0);
        QVERIFY(sidebar->link_mode());
        QCOMPARE(sidebar->selected_link_id(), std::optional<std::string>("L1"));
        QVERIFY(sidebar->name_row()->isHidden());
        QVERIFY(sidebar->params_splitter()->isHidden());
        // isVisible() also needs the window shown and the properties tab current, so it proves
        // more than the isHidden() checks, which read the widget's own flag.
        QVERIFY(sidebar->link_section()->isVisible());
        QVERIFY(!sidebar->name_edit()->isEnabled());
        QVERIFY(!sidebar->notes_edit()->isEnabled());
        QCOMPARE(sidebar->name_edit()->text(), QString());
        QCOMPARE(sidebar->notes_edit()->toPlainText(), QString());
        QCOMPARE(sidebar->params_table()->rowCount(), 0);
        QCOMPARE(sidebar->link_summary_label()->text(),
                 QStringLiteral("Связь: <b>A</b>.out → B.in"));
        QCOMPARE(sidebar->link_summary_label()->textFormat(), Qt::PlainText);
        // A language switch puts the no-link text back.
        sidebar->set_language("en");
        QCOMPARE(sidebar->link_summary_label()->text(), QStringLiteral("Link: none"));
        // The switch to English replaced the summary with the no-link text, so the link has to be
        // given again to get it back, now with the English prefix.
        sidebar->set_link_data(std::string("<b>A</b>.out → B.in"), std::string("L1"));
        QCOMPARE(sidebar->link_summary_label()->text(),
                 QStringLiteral("Link: <b>A</b>.out → B.in"));

        // An empty summary leaves link mode without filling the block fields again.
        sidebar->set_link_data(std::string(), std::string("L1"));
        QVERIFY(!sidebar->link_mode());
        QVERIFY(!sidebar->selected_link_id().has_value());
        QCOMPARE(sidebar->link_summary_label()->text(), QStringLiteral("Link: none"));
        QVERIFY(sidebar->link_section()->isHidden());
        QVERIFY(sidebar->name_row()->isVisible());
        // The name row is back but disabled: the earlier block is not restored, so the caller has
        // to set a block again.
        QVERIFY(!sidebar->name_edit()->isEnabled());
        QVERIFY(shown.emitted.empty());

        // Enters link mode again so that the next call shows a block ending it directly, without
        // the link being cleared first.
        sidebar->set_link_data(std::string("A.out → B.in"), std::string("L2"));
        sidebar->set_node_data(block(R"({"port": 81})"));
        QVERIFY(!sidebar->link_mode());
        QVERIFY(!sidebar->selected_link_id().has_value());
        QVERIFY(sidebar->name_edit()->isEnabled());
        QCOMPARE(rows_text(sidebar->params_table()), QStringList{"port=81"});
        sidebar->set_node_data(std::nullopt);
        QVERIFY(!sidebar->name_edit()->isEnabled());
        QCOMPARE(sidebar->params_table()->rowCount(), 0);
        QCOMPARE(sidebar->name_edit()->placeholderText(),
                 QStringLiteral("Select a block on the canvas"));
        sidebar->set_language("ru");
        QCOMPARE(sidebar->name_edit()->placeholderText(),
                 QStringLiteral("Выберите блок на холсте"));

        // Link mode ends with the link's selection, for the data monitor too: later values of
        // that link, and values of any other link, leave the tab the user chose.
        sidebar->set_link_data(std::string("A.out → B.in"), std::string("L1"));
        QCOMPARE(sidebar->name_edit()->placeholderText(), QStringLiteral("Выбрана связь"));
        sidebar->set_language("en");
        QCOMPARE(sidebar->name_edit()->placeholderText(), QStringLiteral("Link selected"));
        // Starts from the devices tab, so that the jump to tab 0 can only come from the value
        // arriving for the selected link.
        sidebar->tab_widget()->setCurrentIndex(2);
        sidebar->append_link_incoming_entry("L1", RuntimeValue::from_int(1));
        QCOMPARE(sidebar->tab_widget()->currentIndex(), 0);
        sidebar->set_node_data(std::nullopt);
        QVERIFY(!sidebar->link_monitor()->selected_link_id().has_value());
        // No link is selected now, so values for L1 and L2 must leave both of the other tabs where
        // they are.
        for (int tab : {1, 2}) {
            sidebar->tab_widget()->setCurrentIndex(tab);
            sidebar->append_link_incoming_entry("L1", RuntimeValue::from_int(2));
            sidebar->append_link_incoming_entry("L2", RuntimeValue::from_int(3));
            QCOMPARE(sidebar->tab_widget()->currentIndex(), tab);
        }
        // One value came while L1 was selected and one in each of the two rounds after that,
        // making 3. The log keeps growing without a selection, and the L2 values are not counted
        // in it.
        QCOMPARE(sidebar->incoming_log_values("L1").size(), std::size_t(3));
    }

    void splits_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("bounded");
        // The unbounded row expects exactly 64 pixels; the 80-character key wants more room than
        // it may have and is cut to its share of the width.
        QTest::newRow("short key: at least 64") << "a" << false;
        QTest::newRow("long key: at most 55 %") << QString(80, QLatin1Char('k')) << true;
    }

    void splits() {
        QFETCH(QString, key);
        QFETCH(bool, bounded);
        Shown shown;
        RightSidebar* sidebar = shown.sidebar;
        Json params = Json::object();
        params[key.toStdString()] = 1;
        Json data = Json::object();
        data["title"] = "B";
        data["params"] = params;
        sidebar->set_node_data(data);
        // The layout and the column widths follow on posted events.
        QVERIFY(orvs_test::deliver_posted_events());
        QTableWidget* table = sidebar->params_table();
        const int viewport = table->viewport()->width();
        // Guards the arithmetic below: a viewport this narrow would mean the table was never laid
        // out.
        QVERIFY(viewport >= 40);
        // The share is cut to a whole number: with a viewport of 301 pixels, 0.55 * 301 = 165.55
        // gives 165.
        const int expected = bounded ? int(0.55 * viewport) : 64;
        QCOMPARE(table->columnWidth(0), expected);
        const int height = sidebar->params_splitter()->height();
        const QList<int> sizes = sidebar->params_splitter()->sizes();
        // The upper part gets four fifths of the height but at least 48 pixels: a height of 400
        // gives 320, while 50 would give 40 and is raised to 48.
        const int top = std::max(48, int(std::lround(height * 0.8)));
        // The splitter fits the asked sizes into its height less the 5 px handle.
        QVERIFY2(std::abs(sizes.value(0) - top) <= 5,
                 qPrintable(QStringLiteral("%1 for %2").arg(sizes.value(0)).arg(top)));
    }
};

ORVS_QTEST_MAIN(RightSidebarTest, false)
#include "test_right_sidebar.moc"
