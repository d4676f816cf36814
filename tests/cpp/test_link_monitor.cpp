// Values on links and their two views on a display of 1280 x 800: the wire value forms, the
// time stamp and the typed inject text, the sidebar's link data log and the inject dialog driven
// by real clicks, keys and context menus.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "core/link_wire_value.hpp"
#include "qt_test_support.hpp"
#include "ui/link_data_monitor.hpp"
#include "ui/link_inject_dialog.hpp"

using namespace orvs;

namespace {

using K = RuntimeValue::Kind;

// Each code becomes one QChar, so 0 to 255 give the Latin-1 character of the same number. A zero
// is kept as a real character, where a plain C string literal would end at it.
QString latin1(std::initializer_list<int> codes) {
    QString out;
    for (int c : codes) out += QChar(c);
    return out;
}

// Built byte by byte so that a 0x00 stays in the string. A std::string made from a bare literal
// would stop at the first zero byte.
std::string bytes_of(std::initializer_list<int> codes) {
    std::string out;
    for (int c : codes) out.push_back(static_cast<char>(c));
    return out;
}

// The kind is part of the text because the hex form alone cannot tell values apart: the integer 5
// and the text "5" both print \x35, but come out here as Int(\x35) and Text(\x35).
QString describe(const RuntimeValue& value) {
    // Indexed by the numeric value of the kind, so the order must follow the enum. A kind added in
    // the middle would shift the names, and one past the end would read outside the array.
    static const char* KINDS[] = {"None", "Bool", "Int", "Float", "Text", "Bytes", "Other"};
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(KINDS[static_cast<int>(value.kind())]),
                                        format_incoming_hex_escapes(value));
}

// The log clock stands still at the given time while this lives.
class FixedLogClock {
public:
    // The installed clock captures this object and reads at_ on each call, so a later set() takes
    // effect at once. The object must stay in place and alive for as long as it is the clock.
    explicit FixedLogClock(QTime at) : at_(at) {
        set_incoming_log_clock([this] { return at_; });
    }
    // An empty function puts the system clock back. Without it the installed lambda would go on
    // reading a destroyed object in the tests that follow.
    ~FixedLogClock() { set_incoming_log_clock({}); }
    void set(QTime at) { at_ = at; }

private:
    QTime at_;
};

// One emission of inject_requested as text: "value|pulse|seconds".
QString injected(const QList<QVariant>& args) {
    // The arguments are read by position: value, pulse flag, seconds. The number is written
    // without trailing zeros, so 1.0 reads "1" and 2.5 reads "2.5"; the expected strings in the
    // tests rely on that form.
    return describe(args.at(0).value<RuntimeValue>()) + QLatin1Char('|') +
           (args.at(1).toBool() ? QStringLiteral("pulse") : QStringLiteral("level")) +
           QLatin1Char('|') + QString::number(args.at(2).toDouble());
}

// Keeps the order of emission, so one comparison checks the number of signals, their order and
// their content together.
QStringList injected_all(const QSignalSpy& spy) {
    QStringList out;
    for (const QList<QVariant>& args : spy) out << injected(args);
    return out;
}

// What holding the press button sends: the integer 1, whose digit is byte 0x31, with no pulse and
// a length of 0 seconds. ZERO is the matching release.
const QString ONE = QStringLiteral("Int(\\x31)|level|0");
const QString ZERO = QStringLiteral("Int(\\x30)|level|0");

// What a modal box showed before the test clicked its button.
struct SeenBox {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // Tells a box that appeared with empty texts from one that did not appear at all.
    bool seen = false;
};

// Waits (up to 5 s) for the next modal message box, records it and clicks its OK button.
void answer_next_modal(SeenBox* seen) {
    // Call this before the action that opens the box: a modal box runs its own event loop, so the
    // calling code does not go on until the box is closed. The record is written through the
    // pointer, so it has to live until then.
    orvs_test::answer_next_modal(
        [seen](QWidget* modal) -> QAbstractButton* {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // A modal window of another type gives no button to click and leaves the record
            // untouched.
            if (box == nullptr) return nullptr;
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->format = box->textFormat();
            seen->seen = true;
            // The texts are copied before the button is handed back, because the click closes the
            // box and its owner may destroy it.
            return box->button(QMessageBox::Ok);
        },
        5000);
}

// Right-clicks the view and triggers the entry of its context menu with this text.
bool pick_context_entry(QPlainTextEdit* view, const QString& text, QStringList* entries = nullptr) {
    // The point is inside the viewport near its top left corner. The event carries it in global
    // coordinates as well, since a menu is placed on the screen and not within the widget.
    const QPoint at(20, 20);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    // Sent synchronously, so this helper gets past the line only if the view opens its menu
    // without blocking. The wait below then finds the menu as the active popup.
    QApplication::sendEvent(view->viewport(), &event);
    QMenu* menu = nullptr;
    QTest::qWaitFor(
        [&menu] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu != nullptr;
        },
        orvs_test::WAIT_CAP_MS);
    // No popup within the time cap counts as a failure, which the caller sees as false.
    if (menu == nullptr) return false;
    QAction* wanted = nullptr;
    // The loop runs on after a match, so that the caller's list holds the whole menu in order,
    // with "-" for a separator.
    for (QAction* action : menu->actions()) {
        if (entries != nullptr)
            *entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
        if (action->text() == text) wanted = action;
    }
    if (wanted == nullptr) {
        // An open popup grabs mouse and keyboard, so leaving it up would disturb the steps that
        // come after.
        menu->close();
        return false;
    }
    // A real click at the middle of the entry, not a call to trigger(). The true that follows says
    // that the entry was clicked, not that its effect has arrived, so callers wait for the effect
    // themselves.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(wanted).center());
    return true;
}

// The id is the key the monitor files values under. The port names are fixed, and the label test
// expects them in its texts as "in_2" and "out_1".
Link test_link(const std::string& id = "L1") {
    Link link;
    link.id = id;
    link.source_node_id = "a";
    link.target_node_id = "b";
    link.source_port = "out_1";
    link.target_port = "in_2";
    return link;
}

// The id matches the target of test_link(), so the node stands for the receiving end of the link.
Node test_node(const std::string& title = "Pump") {
    Node node;
    node.id = "b";
    node.title = title;
    return node;
}

// The monitor shown in link mode for L1.
void show_link_mode(LinkDataMonitor& monitor) {
    // Selecting the link comes first, so the monitor already knows which log to show when the link
    // layout is turned on.
    monitor.set_selected_link_id("L1");
    monitor.apply_link_properties_layout(true);
    monitor.resize(360, 300);
    monitor.show();
}

QStringList view_lines(const QPlainTextEdit* view) {
    const QString text = view->toPlainText();
    // Splitting an empty string would give a list with one empty entry. An empty view has to read
    // as no lines at all.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

}  // namespace

// QtTest runs the private slots as tests, and a slot ending in _data fills the table whose rows
// the slot of the same base name runs through one by one. The tests build their own monitors and
// dialogs. The log clock is global, which is why they set it through a scoped FixedLogClock.
class LinkMonitorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;

private slots:
    // Runs before the first test, so the folders are in place before a widget is made. The guard
    // is a member and lasts as long as the test object.
    void initTestCase() { folders_ = std::make_unique<orvs_test::IsolatedUserFolders>(); }

    // The rows fix three rules: which values count as nonempty, how a value reads as characters,
    // and which bytes the HEX form shows for it.
    void wire_value_forms_data() {
        QTest::addColumn<RuntimeValue>("value");
        QTest::addColumn<bool>("nonempty");
        QTest::addColumn<QString>("ascii");
        QTest::addColumn<QString>("hex");
        // No value reads as a dash in both forms. The "dash text" row holds a real dash, which
        // looks the same in ASCII but is nonempty and has the hex of its UTF-8 bytes.
        QTest::newRow("nothing") << RuntimeValue::none() << false << "—"
                                 << "—";
        QTest::newRow("empty text") << RuntimeValue::text("") << false << ""
                                    << "";
        QTest::newRow("empty bytes") << RuntimeValue::bytes("") << false << ""
                                     << "";
        // Nonempty means that there is something to print, not that the value is true. Zero, false
        // and an empty list all count, and only the missing value and zero-length text or bytes do
        // not.
        QTest::newRow("zero") << RuntimeValue::from_int(0) << true << "0"
                              << "\\x30";
        QTest::newRow("false") << RuntimeValue::from_bool(false) << true << "False"
                               << "\\x46\\x61\\x6c\\x73\\x65";
        QTest::newRow("empty list") << RuntimeValue::other("[]") << true << "[]"
                                    << "\\x5b\\x5d";
        // A value of the Other kind goes out as UTF-8 even when all its characters are below 256,
        // so é gives c3 a9 here. The same letter in a Text value is the single byte e9, as a later
        // row shows.
        QTest::newRow("printed list") << RuntimeValue::other("[1, 'é']") << true << "[1, 'é']"
                                      << "\\x5b\\x31\\x2c\\x20\\x27\\xc3\\xa9\\x27\\x5d";
        QTest::newRow("bytes 00 ff") << RuntimeValue::bytes(bytes_of({0x00, 0xFF})) << true
                                     << latin1({0, 255}) << "\\x00\\xff";
        // A text whose characters all fit into 255 is written with one byte per character, so
        // U+00E9 becomes e9.
        QTest::newRow("e acute as Latin-1") << RuntimeValue::text("é") << true << "é"
                                            << "\\xe9";
        // One character above 255 moves the whole text to UTF-8, not just that character. The euro
        // sign gives e2 82 ac, and the é before it now takes two bytes, c3 a9, instead of one.
        QTest::newRow("above 255 as UTF-8")
            << RuntimeValue::text("a\xc3\xa9\xe2\x82\xac") << true << "aé€"
            << "\\x61\\xc3\\xa9\\xe2\\x82\\xac";
        QTest::newRow("five") << RuntimeValue::from_int(5) << true << "5"
                              << "\\x35";
        QTest::newRow("negative") << RuntimeValue::from_int(-12) << true << "-12"
                                  << "\\x2d\\x31\\x32";
        QTest::newRow("true") << RuntimeValue::from_bool(true) << true << "True"
                              << "\\x54\\x72\\x75\\x65";
        QTest::newRow("real") << RuntimeValue::from_float(1.5) << true << "1.5"
                              << "\\x31\\x2e\\x35";
        QTest::newRow("text with a control byte")
            << RuntimeValue::text("te\x01") << true << latin1({'t', 'e', 1}) << "\\x74\\x65\\x01";
        QTest::newRow("dash text") << RuntimeValue::text("—") << true << "—"
                                   << "\\xe2\\x80\\x94";
        // Bytes are not decoded, even where they form valid UTF-8: c3 a9 reads as the two
        // characters U+00C3 and U+00A9, not as é.
        QTest::newRow("bytes as UTF-8 stay bytes")
            << RuntimeValue::bytes("\xc3\xa9") << true << latin1({0xC3, 0xA9}) << "\\xc3\\xa9";
        // These formatters give the whole value: 1,048,576 bytes become 4,194,304 characters of
        // hex. Cutting long values belongs to the log view and is tested apart.
        const std::string megabyte(1 << 20, '\xab');
        QTest::newRow("1 MB of bytes")
            << RuntimeValue::bytes(megabyte) << true << QString(1 << 20, QChar(0xAB))
            << QStringLiteral("\\xab").repeated(1 << 20);
    }

    void wire_value_forms() {
        QFETCH(RuntimeValue, value);
        QFETCH(bool, nonempty);
        QFETCH(QString, ascii);
        QFETCH(QString, hex);
        QCOMPARE(link_wire_value_is_nonempty(value), nonempty);
        QCOMPARE(format_incoming_ascii(value), ascii);
        QCOMPARE(format_incoming_hex_escapes(value), hex);
    }

    void log_line_stamps_the_settable_clock_data() {
        QTest::addColumn<QTime>("at");
        QTest::addColumn<QString>("stamp");
        // Each part has a value that needs leading zeros; the 42 milliseconds must read .042,
        // since .42 would mean 420.
        QTest::newRow("padded") << QTime(7, 5, 3, 42) << "07:05:03.042";
        QTest::newRow("midnight") << QTime(0, 0, 0, 0) << "00:00:00.000";
        QTest::newRow("last millisecond") << QTime(23, 59, 59, 999) << "23:59:59.999";
    }

    void log_line_stamps_the_settable_clock() {
        QFETCH(QTime, at);
        QFETCH(QString, stamp);
        {
            // The inner block ends the life of the clock, so that the check after it runs on
            // whatever the destructor has put back.
            FixedLogClock clock(at);
            QCOMPARE(incoming_log_timestamp(), stamp);
            QCOMPARE(format_incoming_log_line(RuntimeValue::from_bool(true)),
                     "[" + stamp + "] True");
            // The second argument switches the value to hex escapes; the stamp in front stays the
            // same.
            QCOMPARE(format_incoming_log_line(RuntimeValue::from_bool(true), true),
                     "[" + stamp + "] \\x54\\x72\\x75\\x65");
        }
        // Back on the system clock.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$"))
                    .match(incoming_log_timestamp())
                    .hasMatch());
    }

    // The rules in the order they show: outer blanks are dropped, nothing left means None, a
    // switch word gives a Bool, a text holding a lower-case \x gives Bytes, and the rest is Text.
    void typed_inject_text_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<RuntimeValue>("expected");
        const auto none = RuntimeValue::none();
        const auto yes = RuntimeValue::from_bool(true);
        const auto no = RuntimeValue::from_bool(false);
        QTest::newRow("empty") << "" << none;
        QTest::newRow("blanks only") << " \t  " << none;
        QTest::newRow("on with blanks") << " on " << yes;
        QTest::newRow("ON") << "ON" << yes;
        QTest::newRow("Yes") << "Yes" << yes;
        // U+3000 is a blank outside ASCII, so the trimming has to go by Unicode and not just by
        // space and tab.
        QTest::newRow("ideographic blank around true") << "\u3000true\u3000" << yes;
        QTest::newRow("off") << "off" << no;
        QTest::newRow("No") << "No" << no;
        QTest::newRow("FALSE") << "FALSE" << no;
        QTest::newRow("truex stays text") << "truex" << RuntimeValue::text("truex");
        // Digits are not turned into an integer; a typed 123 goes out as the text "123".
        QTest::newRow("number stays text") << "123" << RuntimeValue::text("123");
        QTest::newRow("inner blanks kept") << "  a b  " << RuntimeValue::text("a b");
        QTest::newRow("escape gives a byte")
            << "test\\x01" << RuntimeValue::bytes(bytes_of({'t', 'e', 's', 't', 1}));
        QTest::newRow("either case of hex")
            << "\\x4A\\x4a\\xfF" << RuntimeValue::bytes(bytes_of({'J', 'J', 0xFF}));
        // The marker \x alone makes the value Bytes, even if no escape can be decoded. An
        // incomplete or wrong escape then stays in the bytes exactly as typed, here the five
        // characters ab\x1.
        QTest::newRow("one digit at the end") << "ab\\x1" << RuntimeValue::bytes("ab\\x1");
        QTest::newRow("x at the very end") << "ab\\x" << RuntimeValue::bytes("ab\\x");
        QTest::newRow("not hex") << "\\xZZ" << RuntimeValue::bytes("\\xZZ");
        QTest::newRow("capital X is no escape") << "\\X41" << RuntimeValue::text("\\X41");
        // A backslash does not escape another one. The typed text is \\x41: the first backslash is
        // kept, and the second begins the escape for 0x41, which leaves \A.
        QTest::newRow("doubled backslash") << "\\\\x41" << RuntimeValue::bytes("\\A");
        QTest::newRow("escape after a byte") << "\\x41\\x" << RuntimeValue::bytes("A\\x");
        // Characters outside an escape enter the bytes as UTF-8. The expected literal is in two
        // pieces because a hex escape in C++ takes all the hex digits that follow, and the A would
        // become part of \xa9.
        QTest::newRow("other characters as UTF-8") << "é\\x41"
                                                   << RuntimeValue::bytes(
                                                          "\xc3\xa9"
                                                          "A");
        // Trimming comes first, but what is left, on\x00, is not the word "on". The result is
        // three bytes, the last one zero.
        QTest::newRow("escape word with blanks")
            << "  on\\x00 " << RuntimeValue::bytes(bytes_of({'o', 'n', 0}));
        QTest::newRow("100,000 characters")
            << QString(100000, u'a') << RuntimeValue::text(std::string(100000, 'a'));
        // 100,000 typed characters shrink to 25,000 bytes, four characters to each.
        QTest::newRow("25,000 escapes") << QStringLiteral("\\x41").repeated(25000)
                                        << RuntimeValue::bytes(std::string(25000, 'A'));
    }

    void typed_inject_text() {
        QFETCH(QString, typed);
        QFETCH(RuntimeValue, expected);
        const RuntimeValue value = parse_inject_value(typed);
        // The described form comes first because its failure message can be read. The comparison
        // after it checks the values themselves.
        QCOMPARE(describe(value), describe(expected));
        QVERIFY(value == expected);
    }

    // The view drops whole values off the top by the blocks they take, so it must count as the
    // text document does, between other lines.
    void log_line_blocks_match_the_document_data() {
        // The span is the number of document blocks a line takes, which is one more than the
        // breaks in it. A "\r\n" is one break, while "\n\r" is two.
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("span");
        QTest::newRow("plain") << "[00:00:00.000] abc" << 1;
        QTest::newRow("line feed") << "a\nb" << 2;
        QTest::newRow("carriage return") << "a\rb" << 2;
        QTest::newRow("crlf") << "a\r\nb" << 2;
        QTest::newRow("lfcr") << "a\n\rb" << 3;
        // Read as "\r\n", "\r\n", "\n": three breaks and so four blocks, all of them empty.
        QTest::newRow("breaks only") << "\r\n\r\n\n" << 4;
        // A "\r" at the very end joins the "\n" that separates this line from the next and adds no
        // block of its own. With two of them only the last one joins, so "a\r\r" takes 2.
        QTest::newRow("trailing cr") << "a\r" << 1;
        QTest::newRow("trailing cr cr") << "a\r\r" << 2;
        QTest::newRow("leading lf") << "\na" << 2;
        QTest::newRow("paragraph separator") << "a\u2029b" << 2;
        // U+2028 breaks the line within a block, whereas U+2029 in the row above starts a new
        // block.
        QTest::newRow("line separator") << "a\u2028b" << 1;
        // Only the line feed and the carriage return split here; form feed and vertical tab stay
        // inside a block. Two breaks give a span of 3.
        QTest::newRow("bytes 0a 0d 0c 0b") << latin1({'x', 10, 13, 12, 11, 'y'}) << 3;
    }

    void log_line_blocks_match_the_document() {
        QFETCH(QString, line);
        QFETCH(int, span);
        QCOMPARE(IncomingLogView::line_block_span(line), span);
        QPlainTextEdit edit;
        edit.setPlainText("first\n" + line + "\nlast");
        // The lines "first" and "last" take one block each, so what is left after subtracting 2
        // belongs to the line under test.
        QCOMPARE(edit.document()->blockCount() - 2, span);
        // Lines put in one by one: the view leaves out the break after a line ending in "\r".
        edit.setPlainText(QStringLiteral("first"));
        QTextCursor cursor(edit.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QLatin1Char('\n') + line);
        // A "\r" and a "\n" that come in separate insertions do not merge into one break. Adding
        // "\n" after a line ending in "\r" would leave an extra empty block and make the count one
        // too high.
        cursor.insertText(line.endsWith(u'\r') ? QStringLiteral("last") : QStringLiteral("\nlast"));
        QCOMPARE(edit.document()->blockCount() - 2, span);
    }

    // A value longer than the view shows: its line is cut with the marker, both views keep the
    // value whole; at and under the bound the line is the value's whole text.
    void long_values_show_cut_and_stay_whole_data() {
        QTest::addColumn<RuntimeValue>("value");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("shown");
        // The markers below hold plain numbers such as 4001 for one character over, so the rows
        // fit a limit of 4000. Changing the constant means changing those numbers too.
        const int limit = static_cast<int>(INCOMING_LOG_SHOWN_LIMIT);
        const auto text = [](const QString& t) { return RuntimeValue::text(t.toStdString()); };
        const QString a(limit, u'a');
        const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80");  // one surrogate pair
        // In hex the bound counts bytes of the value, not printed characters: 4000 bytes may take
        // 16,000 characters on the line.
        const QString hex_a = QStringLiteral("\\x61").repeated(limit);
        QTest::newRow("under") << text(a.left(limit - 1)) << false << a.left(limit - 1);
        QTest::newRow("at") << text(a) << false << a;
        QTest::newRow("one over") << text(a + "b") << false << a + "… (4001)";
        QTest::newRow("megabyte, one line")
            << RuntimeValue::text(std::string(1 << 20, 'a')) << false << a + "… (1048576)";
        // 8000 characters, of which the first 4000 are 2000 pairs of "a" and a line feed. The
        // shown part ends in a break, so the marker stands on a line of its own.
        QTest::newRow("line breaks count as characters")
            << text(QStringLiteral("a\n").repeated(limit)) << false
            << QStringLiteral("a\n").repeated(limit / 2) + "… (8000)";
        // The bound counts whole characters and not UTF-16 units: 4000 of these take 8000 QChars
        // and are still not cut.
        QTest::newRow("pairs at the bound are whole")
            << text(smile.repeated(limit)) << false << smile.repeated(limit);
        // 3999 letters and the pair make 4000 characters, and the "b" is number 4001. A cut by
        // QChar would fall inside the pair and leave half a character.
        QTest::newRow("a pair is not split") << text(a.left(limit - 1) + smile + "b") << false
                                             << a.left(limit - 1) + smile + "… (4001)";
        QTest::newRow("bytes in ASCII") << RuntimeValue::bytes(std::string(5000, '\xff')) << false
                                        << QString(limit, QChar(0xFF)) + "… (5000)";
        // Control bytes have no glyph: they are shown as escapes, tabs as they are.
        QTest::newRow("control bytes in ASCII")
            << RuntimeValue::bytes(std::string("\x00"
                                               "A\x10\tB\x7f\x85\x1b",
                                               8))
            << false << QStringLiteral("\\x00A\\x10\tB\\x7f\\x85\\x1b");
        QTest::newRow("control character of a text")
            << text(QStringLiteral("on\x01")) << false << QStringLiteral("on\\x01");
        // The limit and the number in the marker go by the characters of the value, before
        // escaping: 4001 zeros show 4000 escapes, which is 16,000 printed characters.
        QTest::newRow("control bytes over the bound, counted as they came")
            << RuntimeValue::bytes(std::string(static_cast<std::size_t>(limit) + 1, '\x00'))
            << false << QStringLiteral("\\x00").repeated(limit) + "… (4001)";
        // The length is passed because the literal begins with a zero byte. In HEX the bytes are
        // escaped once, with no second pass for control characters.
        QTest::newRow("control bytes in HEX") << RuntimeValue::bytes(std::string("\x00\x10", 2))
                                              << true << QStringLiteral("\\x00\\x10");
        QTest::newRow("HEX at the bound")
            << RuntimeValue::bytes(std::string(limit, 'a')) << true << hex_a;
        QTest::newRow("HEX over, in bytes") << text(a + "a") << true << hex_a + "… (4001)";
        // U+044F lies above 255, so the text goes out as UTF-8 with two bytes each, d1 8f. 2000
        // characters make exactly 4000 bytes and fit.
        QTest::newRow("HEX of UTF-8 at the bound")
            << text(QString(limit / 2, QChar(0x44F))) << true
            << QStringLiteral("\\xd1\\x8f").repeated(limit / 2);
        // 2001 characters make 4002 bytes. The marker names the bytes, and the cut falls after the
        // 2000th character.
        QTest::newRow("HEX of UTF-8 over")
            << text(QString(limit / 2 + 1, QChar(0x44F))) << true
            << QStringLiteral("\\xd1\\x8f").repeated(limit / 2) + "… (4002)";
        QTest::newRow("HEX of a megabyte")
            << RuntimeValue::bytes(std::string(1 << 20, 'a')) << true << hex_a + "… (1048576)";
    }

    void long_values_show_cut_and_stay_whole() {
        QFETCH(RuntimeValue, value);
        QFETCH(bool, hex);
        QFETCH(QString, shown);
        // The shown text is checked alone first, then as a line in both widgets, where the stamp
        // comes in front and does not count towards the limit.
        QCOMPARE(IncomingLogView::shown_text(value, hex), shown);

        FixedLogClock clock(QTime(7, 0, 0, 0));
        const QString line = QStringLiteral("[07:00:00.000] ") + shown;
        LinkDataMonitor monitor;
        // Tab 1 is HEX. It is chosen before the value arrives, so the line is drawn in that form
        // from the start and not by a redraw.
        monitor.format_bar()->setCurrentIndex(hex ? 1 : 0);
        show_link_mode(monitor);
        monitor.append_link_incoming_entry("L1", value);
        // Appended lines may reach the view in a later turn of the event loop, hence the retrying
        // comparison. The stored value is there at once.
        QTRY_COMPARE(monitor.log_view()->toPlainText(), line);
        QVERIFY(monitor.incoming_log_values("L1") == std::vector<RuntimeValue>{value});

        LinkInjectDialog dialog(test_link(), test_node(), nullptr);
        dialog.format_box()->setCurrentIndex(hex ? 1 : 0);
        // The same value enters the dialog in two ways, loaded from the monitor's entries and then
        // appended, and both must draw the same line. The clock stands still, so the stamps agree
        // as well.
        dialog.load_incoming_entries(monitor.incoming_log_entries("L1"));
        dialog.append_incoming_entry(value);
        dialog.show();
        QTRY_COMPARE(dialog.incoming_view()->toPlainText(), line + "\n" + line);
        QVERIFY(dialog.incoming_values().to_vector() == (std::vector<RuntimeValue>{value, value}));
    }

    void sidebar_log_keeps_nonempty_values_per_link() {
        LinkDataMonitor monitor;
        QSignalSpy front(&monitor, &LinkDataMonitor::properties_tab_requested);
        // None, empty text and empty bytes are dropped on entry, so they do not even create a log
        // for the link.
        for (const RuntimeValue& value :
             {RuntimeValue::none(), RuntimeValue::text(""), RuntimeValue::bytes("")})
            monitor.append_link_incoming_entry("L1", value);
        QVERIFY(!monitor.has_incoming_log("L1"));
        QVERIFY(monitor.incoming_log_values("L1").empty());

        // Zero, false and an empty list carry information and are stored, each link in its own log
        // and in order of arrival.
        monitor.append_link_incoming_entry("L1", RuntimeValue::from_int(0));
        monitor.append_link_incoming_entry("L1", RuntimeValue::from_bool(false));
        monitor.append_link_incoming_entry("L2", RuntimeValue::other("[]"));
        QVERIFY(monitor.has_incoming_log("L1"));
        QCOMPARE(
            monitor.incoming_log_values("L1"),
            (std::vector<RuntimeValue>{RuntimeValue::from_int(0), RuntimeValue::from_bool(false)}));
        QCOMPARE(monitor.incoming_log_values("L2").size(), std::size_t(1));
        // No link is shown: nothing asks for the Properties tab.
        QCOMPARE(front.count(), 0);
        QVERIFY(!monitor.selected_link_id());

        // The spy has to exist before the call, since the signal is sent from within the clearing.
        // It comes once and names the cleared link, and the log of L2 stays.
        QSignalSpy cleared(&monitor, &LinkDataMonitor::link_incoming_cleared);
        monitor.clear_link_incoming_log("L1");
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(cleared.at(0).at(0).toString(), QStringLiteral("L1"));
        QVERIFY(!monitor.has_incoming_log("L1"));
        QVERIFY(monitor.has_incoming_log("L2"));
    }

    void shown_link_appends_and_format_switch_redraws() {
        FixedLogClock clock(QTime(10, 0, 0, 5));
        LinkDataMonitor monitor;
        monitor.set_language("en");
        monitor.resize(360, 400);
        // Arrives before a link is selected. The monitor stores the value with its time,
        // 10:00:00.005, and draws it when the link is shown.
        monitor.append_link_incoming_entry("L1", RuntimeValue::bytes(bytes_of({0x00, 0xFF})));
        // A value that passed before its link was shown keeps the time it passed.
        clock.set(QTime(10, 0, 0, 700));
        monitor.set_selected_link_id("L1");
        monitor.apply_link_properties_layout(true);
        monitor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&monitor));
        // The NUL byte has no glyph: it reads as its escape.
        QCOMPARE(view_lines(monitor.log_view()),
                 QStringList{"[10:00:00.005] \\x00" + latin1({255})});

        // Made after the first append, so it counts just the two values below. Only the one for
        // the shown link may ask for the tab.
        QSignalSpy front(&monitor, &LinkDataMonitor::properties_tab_requested);
        clock.set(QTime(10, 0, 1, 0));
        monitor.append_link_incoming_entry("L1", RuntimeValue::from_bool(true));
        monitor.append_link_incoming_entry("L2", RuntimeValue::from_int(7));  // not shown
        QCOMPARE(front.count(), 1);
        // Waits for the second line to be drawn. The value for L2 must not add a third.
        QTRY_COMPARE(view_lines(monitor.log_view()).size(), 2);
        QCOMPARE(view_lines(monitor.log_view()).at(1), QStringLiteral("[10:00:01.000] True"));

        // A click on the HEX tab redraws every line, each with the time its value passed.
        clock.set(QTime(11, 30, 0, 0));
        QTabBar* bar = monitor.format_bar();
        QCOMPARE(bar->tabText(1), QStringLiteral("HEX (\\x0f\\x01\\x38)"));
        // The clock now stands at 11:30, so a redraw that took the current time instead of the
        // stored one would show in the stamps below. The comparison does not wait: switching the
        // format redraws at once.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        QCOMPARE(bar->currentIndex(), 1);
        QCOMPARE(view_lines(monitor.log_view()),
                 (QStringList{"[10:00:00.005] \\x00\\xff", "[10:00:01.000] \\x54\\x72\\x75\\x65"}));
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(0).center());
        QCOMPARE(view_lines(monitor.log_view()),
                 (QStringList{"[10:00:00.005] \\x00" + latin1({255}), "[10:00:01.000] True"}));
        // Leaving link mode and coming back, or a dialog filled from this log, keeps them too.
        monitor.apply_link_properties_layout(false);
        // Turning the layout back on has to rebuild the lines from the stored entries, with the
        // link still selected.
        monitor.apply_link_properties_layout(true);
        QCOMPARE(view_lines(monitor.log_view()),
                 (QStringList{"[10:00:00.005] \\x00" + latin1({255}), "[10:00:01.000] True"}));
        LinkInjectDialog dialog(test_link(), test_node(), nullptr);
        // Entries carry the time along with the value. Passing bare values would stamp them all
        // with the dialog's opening time.
        dialog.load_incoming_entries(monitor.incoming_log_entries("L1"));
        QCOMPARE(view_lines(dialog.incoming_view()),
                 (QStringList{"[10:00:00.005] \\x00" + latin1({255}), "[10:00:01.000] True"}));

        // The view's own menu clears the shown link.
        QSignalSpy cleared(&monitor, &LinkDataMonitor::link_incoming_cleared);
        QStringList entries;
        QVERIFY(pick_context_entry(monitor.log_view(), QStringLiteral("Clear"), &entries));
        QCOMPARE(entries, (QStringList{"Copy", "Select all", "-", "Clear"}));
        // The signal can come after the click has returned, so it is waited for. Then the stored
        // log and the drawn lines must both be gone, while L2 keeps its value.
        QTRY_COMPARE(cleared.count(), 1);
        QVERIFY(!monitor.has_incoming_log("L1"));
        QVERIFY(monitor.has_incoming_log("L2"));
        QCOMPARE(monitor.log_view()->toPlainText(), QString());
    }

    // Each row is another way for the button to stop being held. Whichever it is, the receiver
    // must get its 0, or it would stay at 1.
    void press_sends_one_then_exactly_one_zero_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("release") << "release";
        QTest::newRow("close") << "close";
        QTest::newRow("hide") << "hide";
        QTest::newRow("close button by keyboard") << "escape";
        QTest::newRow("a box takes the focus") << "box";
    }

    void press_sends_one_then_exactly_one_zero() {
        QFETCH(QString, ending);
        QWidget window;
        window.resize(200, 100);
        window.show();
        // Some endings make the dialog delete itself, and QPointer turns null when that happens. A
        // plain pointer would dangle.
        QPointer<LinkInjectDialog> dialog = new LinkInjectDialog(test_link(), test_node(), &window);
        dialog->show();
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        // Connected before the lambda below, so the spy has already recorded the 1 when the box
        // opens inside the same emission.
        QSignalSpy spy(dialog.data(), &LinkInjectDialog::inject_requested);
        SeenBox box;
        if (ending == "box") {
            // The window answers the 1 with a box, as a failed send does.
            connect(dialog.data(), &LinkInjectDialog::inject_requested, dialog.data(),
                    [&](const RuntimeValue& value) {
                        // Answers the 1 only. Without this test the 0 sent while the box is up
                        // would open another box.
                        if (value.as_int() != 1) return;
                        // Has to be set up first, because the warning on the next line blocks
                        // until its button is clicked.
                        answer_next_modal(&box);
                        QMessageBox::warning(dialog.data(), "TCP", "no session");
                    });
        }
        // The button belongs to the dialog and goes with it, so the late release further down
        // first asks whether the dialog still exists and is visible.
        QPushButton* press = dialog->press_button();
        QTest::mousePress(press, Qt::LeftButton);
        // Only the first signal is checked here, as in the "box" row the 0 may be out already. An
        // empty list gives an empty string, which fails the comparison without reading out of
        // range.
        QCOMPARE(injected_all(spy).value(0), ONE);
        if (ending == "release") {
            QTest::mouseRelease(press, Qt::LeftButton);
        } else if (ending == "close") {
            dialog->close();
        } else if (ending == "hide") {
            dialog->hide();
        } else if (ending == "escape") {
            // Escape goes to the dialog while the mouse button is still down, so the dialog closes
            // without a release having reached the button.
            QTest::keyClick(dialog.data(), Qt::Key_Escape);
        } else if (ending == "box") {
            QTRY_VERIFY(box.seen);
        }
        QCOMPARE(injected_all(spy), (QStringList{ONE, ZERO}));
        // A release that comes late owes nothing more.
        if (dialog && dialog->isVisible()) QTest::mouseRelease(press, Qt::LeftButton);
        // Lets posted events run, deferred deletion among them, so that a second 0 sent late would
        // still be caught.
        QVERIFY(orvs_test::deliver_posted_events());
        QCOMPARE(injected_all(spy), (QStringList{ONE, ZERO}));
        // Closing and Escape destroy the dialog. Release, hide and the box leave it alive, and it
        // is deleted on the next line; deleting null does nothing.
        if (ending == "close" || ending == "escape") QTRY_VERIFY(dialog.isNull());
        delete dialog.data();
    }

    void send_gives_the_payload_or_the_warning_data() {
        QTest::addColumn<bool>("pulse");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");  // empty: the warning box
        // With the pulse on, the value is None whatever the field holds, and the 2500 ms typed by
        // the test come out as 2.5 seconds.
        QTest::newRow("pulse on ignores the field") << true << ""
                                                    << "ru"
                                                    << "None(—)|pulse|2.5";
        // Without a pulse the seconds are still sent, with the value of the untouched length box:
        // 1.
        QTest::newRow("word") << false << " on "
                              << "ru"
                              << "Bool(\\x54\\x72\\x75\\x65)|level|1";
        QTest::newRow("escapes") << false << "test\\x01"
                                 << "en"
                                 << "Bytes(\\x74\\x65\\x73\\x74\\x01)|level|1";
        // Blanks alone would parse to None, so nothing is sent and the warning appears instead. An
        // empty expected string marks such a row.
        QTest::newRow("blanks, Russian") << false << "   "
                                         << "ru"
                                         << "";
        QTest::newRow("blanks, English") << false << "   "
                                         << "en"
                                         << "";
    }

    void send_gives_the_payload_or_the_warning() {
        QFETCH(bool, pulse);
        QFETCH(QString, typed);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        auto dialog = std::make_unique<LinkInjectDialog>(
            test_link(), test_node(), nullptr, link_inject_window_labels(language.toStdString()));
        dialog->show();
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        QSignalSpy spy(dialog.get(), &LinkInjectDialog::inject_requested);
        // The length has a meaning only with the pulse on, so its box starts disabled. Ticking the
        // check swaps the two: the length opens and the value field closes.
        QVERIFY(dialog->pulse_length_box()->isEnabled() == false);
        if (pulse) {
            // Clicks near the left edge, where the tick mark is. A check box reacts only on its
            // mark and label, so the middle of a wide one could miss.
            QTest::mouseClick(dialog->pulse_check(), Qt::LeftButton, {},
                              QPoint(8, dialog->pulse_check()->height() / 2));
            QVERIFY(dialog->pulse_check()->isChecked());
            QVERIFY(!dialog->value_field()->isEnabled());
            QSpinBox* length = dialog->pulse_length_box();
            QVERIFY(length->isEnabled());
            length->setFocus();
            // Selecting the old number makes the typed digits replace it; otherwise they would be
            // added to it.
            length->selectAll();
            QTest::keyClicks(length, "2500");
            QCOMPARE(length->value(), 2500);
        } else {
            QTest::keyClicks(dialog->value_field(), typed);
        }
        SeenBox box;
        // Prepared before the click, since the click does not return while the warning is open.
        if (expected.isEmpty()) answer_next_modal(&box);
        QTest::mouseClick(dialog->send_button(), Qt::LeftButton);
        if (expected.isEmpty()) {
            QTRY_VERIFY(box.seen);
            // The warning replaces the signal. Title and text must match the labels of the
            // dialog's language, and the box must show them as plain text.
            QCOMPARE(spy.count(), 0);
            const LinkInjectLabels labels = link_inject_window_labels(language.toStdString());
            QCOMPARE(box.title, labels.at("warn_title"));
            QCOMPARE(box.text, labels.at("warn_empty"));
            QCOMPARE(box.format, Qt::PlainText);
        } else {
            QCOMPARE(injected_all(spy), QStringList{expected});
        }
        // Neither sending nor the warning closes the dialog, so several values can be sent one
        // after the other.
        QVERIFY(dialog->isVisible());
    }

    void labels_fill_placeholders_as_plain_text_data() {
        QTest::addColumn<QString>("language");  // "" : the dialog's own texts
        // The block title itself contains {port}. It must survive: filling the placeholders one
        // after another over the same string would replace it with the port name.
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("block");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("incoming");
        QTest::addColumn<QString>("ms_suffix");
        QTest::addColumn<QString>("press");
        // A title that reads as markup and names a placeholder stays as typed.
        QTest::newRow("Russian") << "ru"
                                 << "Отправка на вход — <b>P</b> {port}.in_2"
                                 << "Блок: <b>P</b> {port}"
                                 << "Вход: in_2 ← выход «out_1»"
                                 << "Данные на проводе (выход источника / отправка по связи):"
                                 << " мс"
                                 << "Нажать";
        QTest::newRow("English") << "en"
                                 << "Send to input — <b>P</b> {port}.in_2"
                                 << "Block: <b>P</b> {port}"
                                 << "Input: in_2 ← output «out_1»"
                                 << "Wire data (source output / send on link):"
                                 << " ms"
                                 << "Press";
        // With no labels passed the dialog uses its built-in Russian texts. They are the same as
        // the window's Russian ones except for the heading of the incoming data.
        QTest::newRow("own defaults") << ""
                                      << "Отправка на вход — <b>P</b> {port}.in_2"
                                      << "Блок: <b>P</b> {port}"
                                      << "Вход: in_2 ← выход «out_1»"
                                      << "Входящие данные (со стороны выхода источника):"
                                      << " мс"
                                      << "Нажать";
    }

    void labels_fill_placeholders_as_plain_text() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, block);
        QFETCH(QString, port);
        QFETCH(QString, incoming);
        QFETCH(QString, ms_suffix);
        QFETCH(QString, press);
        // Opened in Russian, switched to the language as the window does on a language change.
        LinkInjectDialog dialog(
            test_link(), test_node("<b>P</b> {port}"), nullptr,
            language.isEmpty() ? LinkInjectLabels{} : link_inject_window_labels("ru"));
        // Relabelling must rebuild the texts from the link and the node. Leftovers in Russian
        // would show up in the English row.
        if (!language.isEmpty())
            dialog.set_labels(link_inject_window_labels(language.toStdString()));
        QCOMPARE(dialog.windowTitle(), title);
        // Takes in the labels at all depths. Each must be plain text, since the automatic format
        // would render the <b> in the title as bold.
        QList<QLabel*> labels = dialog.findChildren<QLabel*>();
        QStringList texts;
        for (QLabel* label : labels) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
            texts << label->text();
        }
        QVERIFY2(texts.contains(block), qPrintable(texts.join(" | ")));
        QVERIFY2(texts.contains(port), qPrintable(texts.join(" | ")));
        QVERIFY2(texts.contains(incoming), qPrintable(texts.join(" | ")));
        QCOMPARE(dialog.pulse_length_box()->suffix(), ms_suffix);
        QCOMPARE(dialog.press_button()->text(), press);
        QCOMPARE(dialog.format_box()->itemText(1), QStringLiteral("HEX (\\x0f\\x01\\x38)"));
        // The item carries "hex" as its data, which does not change with the language.
        QCOMPARE(dialog.format_box()->itemData(1).toString(), QStringLiteral("hex"));
        // What an untouched dialog would send: no value, no pulse and a length of 1 second.
        const auto [value, pulse, seconds] = dialog.payload();
        QVERIFY(value.is_none());
        QVERIFY(!pulse);
        QCOMPARE(seconds, 1.0);
    }

    // The window's wiring: a dialog's clear callback clears the sidebar's log, whose signal
    // clears every dialog of that link without calling back.
    void clear_in_one_dialog_clears_every_view_of_the_link() {
        FixedLogClock clock(QTime(9, 0, 0, 0));
        LinkDataMonitor monitor;
        std::vector<std::unique_ptr<LinkInjectDialog>> dialogs;
        int callbacks = 0;
        for (const std::string id : {"L1", "L1", "L2"}) {
            // The id is captured by value because the loop variable ends with each turn, while the
            // callback runs much later. Two dialogs share L1 and one has L2, so clearing can be
            // checked both for reaching the twin and for sparing the other link.
            dialogs.push_back(std::make_unique<LinkInjectDialog>(
                test_link(id), test_node(), nullptr, link_inject_window_labels("en"), [&, id] {
                    ++callbacks;
                    monitor.clear_link_incoming_log(id);
                }));
        }
        connect(&monitor, &LinkDataMonitor::link_incoming_cleared, this, [&](const QString& id) {
            for (auto& dialog : dialogs) {
                // The true tells the dialog not to call back. If it did, the clearing would go
                // from dialog to monitor and from there to the dialogs again, and the counter
                // would pass 1.
                if (QString::fromStdString(dialog->link().id) == id)
                    dialog->clear_incoming_log(true);
            }
        });
        for (const auto& [id, value] : std::vector<std::pair<std::string, RuntimeValue>>{
                 {"L1", RuntimeValue::text("a")}, {"L2", RuntimeValue::text("b")}}) {
            // Monitor and dialogs are not linked for incoming values here, so each gets the value
            // by its own call.
            monitor.append_link_incoming_entry(id, value);
            for (auto& dialog : dialogs) {
                if (dialog->link().id == id) dialog->append_incoming_entry(value);
            }
        }
        for (auto& dialog : dialogs) dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialogs[1].get()));
        QTRY_COMPARE(view_lines(dialogs[1]->incoming_view()), QStringList{"[09:00:00.000] a"});
        // The format box redraws with the time each value passed.
        clock.set(QTime(9, 30, 0, 0));
        dialogs[2]->format_box()->setFocus();
        // The Down key moves the box from ASCII to HEX, and the "b" of L2 becomes \x62. The stamp
        // stays at 09:00 although the clock has moved on.
        QTest::keyClick(dialogs[2]->format_box(), Qt::Key_Down);
        QCOMPARE(view_lines(dialogs[2]->incoming_view()), QStringList{"[09:00:00.000] \\x62"});
        dialogs[1]->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialogs[1].get()));

        QStringList entries;
        QVERIFY(pick_context_entry(dialogs[1]->incoming_view(), QStringLiteral("Clear"), &entries));
        QCOMPARE(entries.size(), 4);
        QVERIFY2(entries.at(0).startsWith(QStringLiteral("Copy")), qPrintable(entries.at(0)));
        QTRY_COMPARE(callbacks, 1);
        QVERIFY(!monitor.has_incoming_log("L1"));
        QVERIFY(monitor.has_incoming_log("L2"));
        // Dialog 1 was clicked and dialog 0 was reached through the monitor's signal. Both must
        // have lost their stored values as well as their lines.
        for (int i : {0, 1}) {
            QVERIFY(dialogs[i]->incoming_values().empty());
            QCOMPARE(dialogs[i]->incoming_view()->toPlainText(), QString());
        }
        QCOMPARE(dialogs[2]->incoming_values().size(), std::size_t(1));
        QCOMPARE(view_lines(dialogs[2]->incoming_view()), QStringList{"[09:00:00.000] \\x62"});
        // Still one call at the end, which shows that clearing the other dialog of L1 did not call
        // back.
        QCOMPARE(callbacks, 1);
    }

    // A first value of two lines ending in "\r" and 100,000 more: both views drop exactly that
    // first value, whether they drew it by a redraw or by an append.
    void logs_keep_the_newest_values() {
        FixedLogClock clock(QTime(8, 0, 0, 0));
        LinkDataMonitor monitor;
        show_link_mode(monitor);
        LinkInjectDialog dialog(test_link(), test_node(), nullptr);
        // Takes two blocks: "\r\n" is a break, and the "\r" at the end joins the break before the
        // next line. Counting it as a break too would remove one line too many from the top.
        const RuntimeValue first = RuntimeValue::text("first\r\nsecond\r");
        // The dialog gets this value by loading, the monitor by appending, so the two ways of
        // drawing it are both covered.
        dialog.load_incoming_entries({{first, QTime(8, 0, 0, 0)}});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        monitor.append_link_incoming_entry("L1", first);
        // The first value must be drawn before the others arrive. Otherwise it could be dropped
        // while still waiting, and no block would have to be removed from the document.
        QTRY_VERIFY(!monitor.log_view()->toPlainText().isEmpty());
        // One event-loop turn of values for the monitor, the dialog's in turns of 50,000.
        const int count = static_cast<int>(INCOMING_LOG_LIMIT);
        // The first value and as many more as the limit make one too many, so exactly one has to
        // go.
        for (int i = 1; i <= count; ++i) {
            const RuntimeValue value = RuntimeValue::from_int(i);
            monitor.append_link_incoming_entry("L1", value);
            dialog.append_incoming_entry(value);
            if (i % 50000 == 0) dialog.incoming_view()->flush_pending();
        }
        // The monitor was not given a turn during the loop, so its values are all drawn together
        // here.
        QCoreApplication::processEvents();
        for (const std::vector<RuntimeValue>& values :
             {monitor.incoming_log_values("L1"), dialog.incoming_values().to_vector()}) {
            QCOMPARE(values.size(), INCOMING_LOG_LIMIT);
            QCOMPARE(values.front(), RuntimeValue::from_int(1));
            QCOMPARE(values.back(), RuntimeValue::from_int(count));
        }
        for (const QPlainTextEdit* view : {static_cast<QPlainTextEdit*>(monitor.log_view()),
                                           static_cast<QPlainTextEdit*>(dialog.incoming_view())}) {
            // Each remaining value is a single line, so blocks and values must be equal in number.
            // A rest of the first value would show as an extra block or as a wrong first line.
            QCOMPARE(view->document()->blockCount(), count);
            QCOMPARE(view->document()->firstBlock().text(), QStringLiteral("[08:00:00.000] 1"));
            QCOMPARE(view->document()->lastBlock().text(),
                     QStringLiteral("[08:00:00.000] %1").arg(count));
        }
        // A redraw shows the same lines.
        QTabBar* bar = monitor.format_bar();
        // Two full redraws from the stored values, there and back. They must end in the same lines
        // that appending and dropping had left.
        bar->setCurrentIndex(1);
        bar->setCurrentIndex(0);
        QCOMPARE(monitor.log_view()->document()->blockCount(), count);
        QCOMPARE(monitor.log_view()->document()->firstBlock().text(),
                 QStringLiteral("[08:00:00.000] 1"));
    }

    // Cut values with line breaks first: the views drop by the blocks of the lines they show,
    // so exactly the oldest value goes, drawn by a redraw or by an append.
    void long_values_drop_off_whole() {
        FixedLogClock clock(QTime(8, 0, 0, 0));
        const int limit = static_cast<int>(INCOMING_LOG_SHOWN_LIMIT);
        std::string lines;
        // Six characters a time, 12,000 in all, so most of the breaks lie beyond the limit of
        // 4000. Counting the blocks of the whole value instead of the shown line would drop far
        // too much.
        for (int i = 0; i < 2000; ++i) lines += "line\r\n";
        // Breaks all through and a "\r" at its end, both partly past the bound; then a value cut
        // between "\r" and "\n".
        const RuntimeValue broken = RuntimeValue::text(lines + "\r");
        // 3999 letters, then "\r", "\n" and "b": 4002 characters. The cut falls after the "\r",
        // which is now followed by the marker and makes a break by itself, so the line takes two
        // blocks.
        const RuntimeValue split = RuntimeValue::text(std::string(limit - 1, 'a') + "\r\nb");
        const QString split_first = QStringLiteral("[08:00:00.000] ") + QString(limit - 1, u'a');

        LinkDataMonitor monitor;
        show_link_mode(monitor);
        LinkInjectDialog dialog(test_link(), test_node(), nullptr);
        dialog.load_incoming_entries({{broken, QTime(8, 0, 0, 0)}, {split, QTime(8, 0, 0, 0)}});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        monitor.append_link_incoming_entry("L1", broken);
        monitor.append_link_incoming_entry("L1", split);
        // 4000 characters of the first value are 666 full lines of six and the four letters of
        // "line", which the marker follows: 667 blocks. The second value adds 2.
        QTRY_COMPARE(monitor.log_view()->document()->blockCount(), 667 + 2);
        const int count = static_cast<int>(INCOMING_LOG_LIMIT);
        // Stops one short of the limit. With the two values before them that is one too many, so
        // only the first goes and the one cut inside its break becomes the oldest.
        for (int i = 1; i < count; ++i) {
            const RuntimeValue value = RuntimeValue::from_int(i);
            monitor.append_link_incoming_entry("L1", value);
            dialog.append_incoming_entry(value);
            // Draws half of the dialog's values early, so that the drop happens in a later batch
            // than the first.
            if (i == count / 2) dialog.incoming_view()->flush_pending();
        }
        QCoreApplication::processEvents();
        const std::vector<QPlainTextEdit*> views{monitor.log_view(), dialog.incoming_view()};
        for (const std::vector<RuntimeValue>& values :
             {monitor.incoming_log_values("L1"), dialog.incoming_values().to_vector()})
            QVERIFY(values.front() == split);
        for (const QPlainTextEdit* view : views) {
            // The cut value takes two blocks and the other count - 1 values take one each, which
            // gives count + 1.
            QCOMPARE(view->document()->blockCount(), count + 1);
            QCOMPARE(view->document()->firstBlock().text(), split_first);
            QCOMPARE(view->document()->firstBlock().next().text(), QStringLiteral("… (4002)"));
            QCOMPARE(view->document()->firstBlock().next().next().text(),
                     QStringLiteral("[08:00:00.000] 1"));
        }

        // One more value pushes out the cut one, and both its blocks must go together. If only one
        // went, the marker line would be left at the top.
        monitor.append_link_incoming_entry("L1", RuntimeValue::from_int(count));
        dialog.append_incoming_entry(RuntimeValue::from_int(count));
        QCoreApplication::processEvents();
        QCOMPARE(monitor.incoming_log_values("L1").front(), RuntimeValue::from_int(1));
        for (const QPlainTextEdit* view : views) {
            // Now every value left is a number on a line of its own, so the block count is down to
            // the limit.
            QCOMPARE(view->document()->blockCount(), count);
            QCOMPARE(view->document()->firstBlock().text(), QStringLiteral("[08:00:00.000] 1"));
            QCOMPARE(view->document()->lastBlock().text(),
                     QStringLiteral("[08:00:00.000] %1").arg(count));
        }
    }
};

ORVS_QTEST_MAIN(LinkMonitorTest, false)

#include "test_link_monitor.moc"
