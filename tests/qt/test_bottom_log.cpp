// The bottom log panel on a real display: time stamps, the category filters and their settings,
// clearing, the line cap and odd lines.

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTime>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "core/diagnostics.hpp"
#include "qt_test_support.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window_texts.hpp"

using namespace orvs;

// Feeds lines to the log panel, works its filters, menus and buttons, and reads the result back
// from the text document. The panel tests get a new panel on an empty settings file for each data
// row. The facade tests share one main window, so they set the language and clear the box before
// they log. Shown lines begin with a time stamp, which the helpers cut off before comparing.
// Registering the category type lets it be a column of a data table.
Q_DECLARE_METATYPE(orvs::LogCategory)

namespace {

// The categories that have an entry in the filter menu; tests switch these through filter_action.
const LogCategory FILTERED[] = {LogCategory::USER_PORTS, LogCategory::CONNECTION,
                                LogCategory::BLOCK_CODE, LogCategory::SYSTEM};
// Adds STATUS, which has no filter entry: filter_action gives null for it, so loops that touch the
// actions must use the shorter list.
const LogCategory ALL[] = {LogCategory::USER_PORTS, LogCategory::CONNECTION,
                           LogCategory::BLOCK_CODE, LogCategory::SYSTEM, LogCategory::STATUS};

QStringList box_lines(BottomLogPanel& panel) {
    QStringList lines;
    for (QTextBlock block = panel.log_output->document()->begin(); block.isValid();
         block = block.next()) {
        lines << block.text();
    }
    // An empty text document still has one empty block. It is reported as no lines, so that a
    // cleared box compares equal to an empty list; a logged empty text is not mistaken for it, as
    // its line has a stamp.
    if (lines == QStringList{QString()}) return {};
    return lines;
}

// The lines without their "[HH:MM:SS.mmm] " stamps.
QStringList box_texts(BottomLogPanel& panel) {
    QStringList texts;
    // The stamp is 15 characters: two brackets, 12 for the time and a space. The later pieces of a
    // line with breaks have no stamp, so for them this would cut real text.
    for (const QString& line : box_lines(panel)) texts << line.mid(15);
    return texts;
}

QString category_name(LogCategory category) {
    // Passes the length along with the pointer, so the conversion does not depend on a closing
    // zero byte.
    return QString::fromLatin1(log_category_value(category).data(),
                               static_cast<qsizetype>(log_category_value(category).size()));
}

// Clicks the entry of the menu that pops up next with the given text.
void click_popup_entry_later(const QString& text) {
    // Only queued here and run by the next event loop, so this must be called before the click
    // that opens the menu: an open menu may hold that click in its own loop, and a call placed
    // after it would come too late.
    QTimer::singleShot(0, [text] {
        QElapsedTimer clock;
        clock.start();
        // Gives up after five seconds without failing the test; the caller has to check the effect
        // of the click.
        while (clock.elapsed() < 5000) {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* action : menu->actions()) {
                    if (action->text() == text) {
                        // Clicks at the place where the entry is drawn, so the menu handles it and
                        // closes as it would for a user.
                        QTest::mouseClick(menu, Qt::LeftButton, {},
                                          menu->actionGeometry(action).center());
                        return;
                    }
                }
            }
            // Lets the menu open between two looks; a plain wait would block the very events it
            // waits for.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    });
}

}  // namespace

class TestBottomLog : public QObject {
    Q_OBJECT

private:
    // Kept for the whole run and released after the shared window, which may still use the folders
    // while it is being destroyed.
    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    // Holds the settings file, so it has to outlive settings_, which can still write when it is
    // destroyed.
    std::unique_ptr<QTemporaryDir> settings_dir_;
    std::unique_ptr<QSettings> settings_;
    // Works on a bare pointer to settings_ and must be destroyed before it.
    std::unique_ptr<BottomLogPanel> panel_;
    std::unique_ptr<MainWindow> window_;

    // One window for the facade tests, made on first use.
    MainWindow& window() {
        if (!window_) {
            window_ = std::make_unique<MainWindow>();
            window_->show();
            // Switches the bottom panel on explicitly, so the tests do not depend on the layout
            // the window starts with.
            window_->panels()->_set_panel_visible(QStringLiteral("bottom"), true);
        }
        return *window_;
    }

    void make_panel() {
        // Some tests call this again in mid-run to get a second panel on the same settings. The
        // new panel is built before the assignment destroys the old one.
        panel_ = std::make_unique<BottomLogPanel>(settings_.get());
        // A fixed size keeps the number of visible lines small, which the scrolling tests rely on.
        panel_->resize(700, 300);
        panel_->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel_.get()));
    }

private slots:
    void initTestCase() {
        // One set of folders for the whole run: the diagnostics log stays open on its file.
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        QVERIFY(QDir().mkpath(QString::fromStdString(folders_->exe_dir())));
    }

    void cleanupTestCase() {
        // The window goes first, while the folders it was opened with still exist.
        window_.reset();
        folders_.reset();
    }

    void init() {
        settings_dir_ = std::make_unique<QTemporaryDir>();
        // An empty file in a new folder gives every row the default filters, whatever the row
        // before it switched off.
        settings_ = std::make_unique<QSettings>(settings_dir_->filePath("settings.ini"),
                                                QSettings::IniFormat);
        make_panel();
    }

    void cleanup() {
        // The order matters: the panel uses the settings, and the settings write into the folder.
        panel_.reset();
        settings_.reset();
        settings_dir_.reset();
    }

    void line_carries_local_time_stamp() {
        // The two readings bracket the call, so the stamp can be checked against the clock without
        // a tolerance.
        const QTime before = QTime::currentTime();
        panel_->log(QStringLiteral("Панели разблокированы"), LogCategory::SYSTEM);
        const QTime after = QTime::currentTime();
        const QStringList lines = panel_->log_output->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 1);
        const QRegularExpression stamped(
            QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d)\\] Панели разблокированы$"));
        const auto match = stamped.match(lines[0]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[0]));
        const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
        QVERIFY(stamp.isValid());
        // Around midnight the first reading can be the larger one, such as 23:59:59.999 against
        // 00:00:00.001; the range then means nothing and is not checked.
        if (before <= after) QVERIFY(before <= stamp && stamp <= after);
    }

    void odd_lines_are_appended_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        const QString big(1024 * 1024, QLatin1Char('x'));
        // An empty text still makes a line, one with nothing after its stamp.
        QTest::newRow("empty") << QString() << QStringList{QString()};
        // Shown cut: a wrapped megabyte would take minutes to lay out.
        QTest::newRow("one megabyte")
            << big << QStringList{big.left(BottomLogPanel::MAX_LINE_CHARS) + QChar(0x2026)};
        // The emoji takes two QChars, and the limit falls between them. Cutting there would leave
        // half a character, so the expected line stops one short of the limit and then has the
        // ellipsis.
        QTest::newRow("cut before a surrogate pair")
            << QString(BottomLogPanel::MAX_LINE_CHARS - 1, QLatin1Char('y')) +
                   QStringLiteral("\U0001F600z")
            << QStringList{QString(BottomLogPanel::MAX_LINE_CHARS - 1, QLatin1Char('y')) +
                           QChar(0x2026)};
        // Exactly at the limit: nothing is cut and no ellipsis is added.
        QTest::newRow("just short enough")
            << QString(BottomLogPanel::MAX_LINE_CHARS, QLatin1Char('w'))
            << QStringList{QString(BottomLogPanel::MAX_LINE_CHARS, QLatin1Char('w'))};
        QTest::newRow("line breaks")
            << QStringLiteral("first\nsecond\nthird") << QStringList{"first", "second", "third"};
        // The zero character is added as a QChar, and it must not end the text; the control
        // characters are expected back unchanged.
        QTest::newRow("nul and controls")
            << QStringLiteral("a") + QChar(0) + QStringLiteral("b\x01\x1b[31mc\td")
            << QStringList{QStringLiteral("a") + QChar(0) + QStringLiteral("b\x01\x1b[31mc\td")};
    }
    void odd_lines_are_appended() {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        panel_->log(text, LogCategory::STATUS);
        // A second, plain line shows that the panel still works after the odd one and that the odd
        // one did not swallow what follows.
        panel_->log(QStringLiteral("after"), LogCategory::STATUS);
        QStringList lines = box_lines(*panel_);
        QCOMPARE(lines.takeLast().mid(15), QStringLiteral("after"));
        // Only the first piece of a broken line carries the stamp.
        QVERIFY(!lines.isEmpty());
        // The first piece loses its stamp here; box_texts would also have cut 15 characters from
        // "second" and "third".
        lines[0] = lines[0].mid(15);
        QCOMPARE(lines, expected);
    }

    void one_filter_off_drops_only_its_category_data() {
        QTest::addColumn<LogCategory>("off");
        for (LogCategory category : FILTERED) {
            QTest::newRow(log_category_value(category).data()) << category;
        }
    }
    void one_filter_off_drops_only_its_category() {
        QFETCH(LogCategory, off);
        panel_->filter_action(off)->trigger();
        // The click alone has to store the choice; nothing else in the test saves it.
        QCOMPARE(settings_->value(BottomLogPanel::filter_setting_key(off)).toBool(), false);
        QStringList expected;
        for (LogCategory category : ALL) {
            // Each line's text is its category's name, so the box shows directly which ones came
            // through. Six lines are logged in all: with CONNECTION off five remain, with SYSTEM
            // off four, as the line without a category goes too.
            panel_->log(category_name(category), category);
            if (category != off) expected << category_name(category);
        }
        // A line without a category is filtered as SYSTEM.
        panel_->log(QStringLiteral("uncategorised"));
        if (off != LogCategory::SYSTEM) expected << QStringLiteral("uncategorised");
        QCOMPARE(box_texts(*panel_), expected);
    }

    void hidden_lines_do_not_return() {
        // With the four filters off, a STATUS line is the only kind that still gets in.
        for (LogCategory category : FILTERED) panel_->filter_action(category)->setChecked(false);
        panel_->log(QStringLiteral("status stays"), LogCategory::STATUS);
        panel_->log(QStringLiteral("system dropped"), LogCategory::SYSTEM);
        panel_->log(QStringLiteral("uncategorised dropped"));
        QCOMPARE(box_texts(*panel_), QStringList{"status stays"});

        // Filtering happens when a line arrives. A dropped line is not kept anywhere for the box,
        // so switching the filter on again changes just what comes later.
        panel_->filter_action(LogCategory::SYSTEM)->setChecked(true);
        QCOMPARE(box_texts(*panel_), QStringList{"status stays"});
        panel_->log(QStringLiteral("system shown"), LogCategory::SYSTEM);
        QCOMPARE(box_texts(*panel_), (QStringList{"status stays", "system shown"}));
    }

    void filters_follow_the_settings_store() {
        // Written by another holder of the same store: seen by the very next line.
        QSettings other(settings_->fileName(), QSettings::IniFormat);
        // QSettings objects on the same file share their values within a process, so no sync is
        // needed before the next line is logged.
        other.setValue(QStringLiteral("log_filter_connection"), false);
        panel_->log(QStringLiteral("first"), LogCategory::CONNECTION);
        other.setValue(QStringLiteral("log_filter_connection"), true);
        panel_->log(QStringLiteral("second"), LogCategory::CONNECTION);
        QCOMPARE(box_texts(*panel_), QStringList{"second"});

        // A stored filter is read when the panel is built, and the menu follows later changes.
        settings_->setValue(QStringLiteral("log_filter_block_code"), false);
        // Builds a second panel on the same settings, since the stored value has to be picked up
        // by the constructor.
        make_panel();
        QCOMPARE(panel_->filter_action(LogCategory::BLOCK_CODE)->isChecked(), false);
        QCOMPARE(panel_->filter_action(LogCategory::USER_PORTS)->isChecked(), true);
        // Changed behind the panel's back; the menu action still has its old state until the menu
        // is opened below.
        settings_->setValue(QStringLiteral("log_filter_user_ports"), false);
        // Queued before the click on the button that opens the menu. The text is the Russian one
        // because the panel starts with the Russian labels.
        click_popup_entry_later(window_text("ru", "log_cat_system"));
        QTest::mouseClick(panel_->filter_button(), Qt::LeftButton);
        // Clicking the entry for SYSTEM turns it off and stores that. The wait allows for the
        // queued click and the closing of the menu.
        QTRY_COMPARE(settings_->value(QStringLiteral("log_filter_system")).toBool(), false);
        // Shows that opening the menu took over the value stored above, and that the click on
        // SYSTEM did not write the old state back.
        QCOMPARE(panel_->filter_action(LogCategory::USER_PORTS)->isChecked(), false);
        QCOMPARE(panel_->filter_action(LogCategory::SYSTEM)->isChecked(), false);
    }

    void clear_button_and_context_menu_empty_the_box() {
        panel_->log(QStringLiteral("one"), LogCategory::STATUS);
        QCOMPARE(box_texts(*panel_), QStringList{"one"});
        QTest::mouseClick(panel_->clear_button(), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(box_lines(*panel_), QStringList());

        panel_->log(QStringLiteral("two"), LogCategory::STATUS);
        QWidget* viewport = panel_->log_output->viewport();
        const QPoint at(20, 20);
        // Sent to the viewport, the child widget that gets the mouse events of a scrolling text
        // box, with the same point in local and global coordinates.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QCoreApplication::sendEvent(viewport, &event);
        // A QPointer turns null when the menu is deleted, which the last check of this test waits
        // for.
        QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu != nullptr);
        QStringList entries;
        for (QAction* action : menu->actions()) entries << action->text();
        // The empty string is the separator, which is an action without text.
        QCOMPARE(entries, (QStringList{"Копировать", "Копировать всё", "", "Очистить"}));
        QAction* clear = menu->actions().back();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(clear).center());
        QTRY_COMPARE(box_lines(*panel_), QStringList());
        // The menu is deleted once closed.
        QTRY_VERIFY(menu == nullptr);
    }

    // A line longer than the box shows is cut on screen, but every copy gives it whole: the line
    // under the pointer, a selection that reaches its end, Ctrl+C, and the menu's Copy all.
    void copies_give_cut_lines_whole() {
        // Three letters stand beyond the shown part, so they turn up in a copy only if it was made
        // from the whole line and not from what the box displays.
        const QString big =
            QString(BottomLogPanel::MAX_LINE_CHARS + 500, QLatin1Char('x')) + QStringLiteral("END");
        for (const QString& text : {QStringLiteral("short"), big, QStringLiteral("last")})
            panel_->log(text, LogCategory::STATUS);
        QCoreApplication::processEvents();
        QVERIFY(box_lines(*panel_)[1].endsWith(QChar(0x2026)));
        // Every line in these copies has a stamp, so 15 characters can be cut from each.
        const auto texts = [](const QString& copied) {
            QStringList lines;
            for (const QString& line : copied.split(QLatin1Char('\n'))) lines << line.mid(15);
            return lines;
        };
        QCOMPARE(texts(panel_->all_text()), (QStringList{"short", big, "last"}));

        QTextDocument* document = panel_->log_output->document();
        const QTextBlock cut = document->findBlockByNumber(1);
        QTextCursor on_cut(cut);
        // A cursor without a selection, so that copied_text goes by the point it is given. It also
        // brings the start of the text into view before the position is measured.
        panel_->log_output->setTextCursor(QTextCursor(document));
        const QPoint at = panel_->log_output->cursorRect(on_cut).center();
        QCOMPARE(texts(panel_->copied_text(at)), QStringList{big});

        QTextCursor selection(document);
        // Starts at the fourth character of the text, after the 15 of the stamp, and ends one
        // character into the next line.
        selection.setPosition(cut.position() + 15 + 3);
        selection.setPosition(cut.next().position() + 1, QTextCursor::KeepAnchor);
        panel_->log_output->setTextCursor(selection);
        // The shown part was selected through to its end, so the hidden rest is expected too; the
        // bracket is the first character of the next line's stamp.
        const QString expected = big.mid(3) + QStringLiteral("\n[");
        // With a selection the point does not matter, so an empty one is passed.
        QCOMPARE(panel_->copied_text({}), expected);
        // Emptied first, so that an older text cannot pass for the result of the copy.
        QGuiApplication::clipboard()->clear();
        panel_->log_output->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);

        // Within the shown part a selection copies what it covers.
        selection.setPosition(cut.position() + 15);
        // From 15 to 18 are three characters well before the cut: the hidden rest must not be
        // added, so the result is "xxx".
        selection.setPosition(cut.position() + 18, QTextCursor::KeepAnchor);
        panel_->log_output->setTextCursor(selection);
        QCOMPARE(panel_->copied_text({}), QStringLiteral("xxx"));

        // Drops the selection again, so Copy all is tried with nothing selected.
        panel_->log_output->setTextCursor(QTextCursor(document));
        QWidget* viewport = panel_->log_output->viewport();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QCoreApplication::sendEvent(viewport, &event);
        QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu != nullptr);
        // The second entry is Copy all, in the order that the context menu test above checks.
        QAction* copy_all = menu->actions().at(1);
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(copy_all).center());
        QTRY_COMPARE(texts(QGuiApplication::clipboard()->text()),
                     (QStringList{"short", big, "last"}));
    }

    void box_keeps_the_newest_lines() {
        const int extra = 7;
        for (int i = 0; i < BottomLogPanel::MAX_LOG_LINES + extra; ++i) {
            panel_->log(QString::number(i), LogCategory::STATUS);
        }
        const QTextDocument* document = panel_->log_output->document();
        QCOMPARE(document->blockCount(), BottomLogPanel::MAX_LOG_LINES);
        QCOMPARE(document->firstBlock().text().mid(15), QString::number(extra));
        QCOMPARE(document->lastBlock().text().mid(15),
                 QString::number(BottomLogPanel::MAX_LOG_LINES + extra - 1));
    }

    // Lines that arrive in one turn keep a view at the end there, and leave a view the user
    // moved on the line it showed, or on the oldest line once that one has dropped off. A box
    // that was hidden while lines came shows the end again.
    void view_follows_the_end_or_keeps_its_line_data() {
        QTest::addColumn<QString>("place");  // "end", "top", "middle" or "hidden"
        QTest::addColumn<int>("cap");
        for (const char* place : {"end", "top", "middle", "hidden"}) {
            // 0 leaves the panel's own limit in place; 200 is less than the number of lines
            // logged, so old lines drop off while new ones come.
            for (int cap : {0, 200}) {
                const QByteArray name = QByteArray(place) + (cap ? ", full" : ", room left");
                QTest::newRow(name.constData()) << QString::fromLatin1(place) << cap;
            }
        }
    }
    void view_follows_the_end_or_keeps_its_line() {
        QFETCH(QString, place);
        QFETCH(int, cap);
        QPlainTextEdit& box = *panel_->log_output;
        if (cap) box.setMaximumBlockCount(cap);
        for (int i = 0; i < 300; ++i) panel_->log(QString::number(i), LogCategory::STATUS);
        QCoreApplication::processEvents();
        QScrollBar& bar = *box.verticalScrollBar();
        // Makes sure there is room to scroll, so that the top, the middle and the end are really
        // different places.
        QVERIFY(bar.maximum() > 100);
        QCOMPARE(bar.value(), bar.maximum());
        bar.setValue(place == "end" ? bar.maximum() : place == "top" ? 0 : bar.maximum() / 2);
        QCoreApplication::processEvents();
        if (place == "hidden") panel_->hide();
        // Each line's text is its number, so the block at the top left corner tells which line the
        // view starts with.
        const auto shown_line = [&box] {
            return box.cursorForPosition(QPoint(1, 1)).block().text().mid(15).toInt();
        };
        const int shown = shown_line();

        // All 50 arrive before events are processed, so the panel has to deal with them as one
        // batch.
        for (int i = 300; i < 350; ++i) panel_->log(QString::number(i), LogCategory::STATUS);
        QCoreApplication::processEvents();
        if (place == "hidden") {
            panel_->show();
            QVERIFY(QTest::qWaitForWindowExposed(panel_.get()));
        }
        const int oldest = box.document()->firstBlock().text().mid(15).toInt();
        // 350 lines were logged in all, so with a limit of 200 the oldest left is 150.
        QCOMPARE(oldest, cap ? 350 - cap : 0);
        if (place == "end" || place == "hidden") {
            QCOMPARE(bar.value(), bar.maximum());
            const QRect last = box.cursorRect(QTextCursor(box.document()->lastBlock()));
            // The scroll bar can be at its maximum with the last line still partly out of sight,
            // so the line's own rectangle is checked too.
            QVERIFY(box.viewport()->rect().contains(last));
        } else {
            QCOMPARE(shown_line(), std::max(shown, oldest));
        }
    }

    void labels_fall_back_to_category_values() {
        // Built with the Russian texts and the menu title as the menu's tooltip.
        QCOMPARE(panel_->filter_button()->text(), window_text("ru", "log_filter_menu"));
        QCOMPARE(panel_->filter_button()->toolTip(), window_text("ru", "log_filter_menu"));
        QCOMPARE(panel_->clear_button()->toolTip(), window_text("ru", "log_filter_clear_tip"));
        QCOMPARE(panel_->filter_action(LogCategory::SYSTEM)->text(),
                 window_text("ru", "log_cat_system"));
        QCOMPARE(panel_->log_output->placeholderText(),
                 QStringLiteral("Системные сообщения и состояние выполнения..."));

        // Names just one category and gives no tooltip for the menu, so the checks below can tell
        // the given texts from the fallbacks.
        panel_->set_filter_labels(QStringLiteral("Log: show"), QStringLiteral("Clear log"),
                                  {{LogCategory::CONNECTION, QStringLiteral("Connection logs")}},
                                  QStringLiteral("Clear"), std::nullopt,
                                  LogCategoryTexts{{LogCategory::SYSTEM, QStringLiteral("tip")}});
        // Without a tooltip of its own the button uses the menu title.
        QCOMPARE(panel_->filter_button()->toolTip(), QStringLiteral("Log: show"));
        // The button's face stays a cross; the "Clear" passed above is kept as clear_label
        // instead.
        QCOMPARE(panel_->clear_button()->text(), QStringLiteral("\u00d7"));
        QCOMPARE(panel_->filter_action(LogCategory::CONNECTION)->text(),
                 QStringLiteral("Connection logs"));
        // A category left out of the map shows its internal value in place of a label.
        QCOMPARE(panel_->filter_action(LogCategory::USER_PORTS)->text(),
                 QStringLiteral("user_ports"));
        QCOMPARE(panel_->filter_action(LogCategory::SYSTEM)->toolTip(), QStringLiteral("tip"));
        // No tooltip of its own: Qt then gives the entry's text, which a menu does not show.
        QCOMPARE(panel_->filter_action(LogCategory::CONNECTION)->toolTip(),
                 QStringLiteral("Connection logs"));
        QCOMPARE(panel_->clear_label(), QStringLiteral("Clear"));
        QVERIFY(panel_->filter_action(LogCategory::STATUS) == nullptr);
    }

    // ---- through the window's facade ----

    void facade_lines_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("route");  // "log", "log_tr" or "scene"
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("shown");
        const QVariantMap none;
        // Converts plain literals for the table. A null pointer for the shown text becomes a null
        // QString, which the test reads as "nothing may appear".
        const auto row = [](const char* name, const char* language, const char* route,
                            const char* text, const QVariantMap& values, const char* shown) {
            QTest::newRow(name) << QString::fromUtf8(language) << QString::fromUtf8(route)
                                << QString::fromUtf8(text) << values << QString::fromUtf8(shown);
        };
        row("ru catalogue line stays", "ru", "log", "Буфер блоков пуст", none, "Буфер блоков пуст");
        row("en catalogue line translated", "en", "log", "Буфер блоков пуст", none,
            "Block clipboard is empty");
        // The line arrives already filled in Russian, so it has to be recognised by its fixed part
        // and the 12 carried over into the English text.
        row("en catalogue line with a value", "en", "log", "Удалено связей: 12", none,
            "Links deleted: 12");
        row("en other line unchanged", "en", "log", "Произвольная строка", none,
            "Произвольная строка");
        row("keyed line filled", "ru", "log_tr", "log_links_deleted", QVariantMap{{"count", 3}},
            "Удалено связей: 3");
        row("keyed line in English", "en", "log_tr", "log_links_deleted", QVariantMap{{"count", 4}},
            "Links deleted: 4");
        // The name is itself written like a placeholder. It has to stay as text while the real
        // count becomes 2, so the values cannot simply be replaced one after the other in the
        // growing result.
        row("a value is not expanded again", "ru", "log_tr", "status_project_blocks",
            QVariantMap{{"name", "{count}"}, {"count", 2}}, "Проект: {count} | Блоков: 2");
        row("values without a placeholder ignored", "ru", "log_tr", "log_links_deleted",
            QVariantMap{{"count", 5}, {"extra", "x"}}, "Удалено связей: 5");
        row("keyed line without values", "ru", "log_tr", "log_links_deleted", none,
            "Удалено связей: {count}");
        row("unknown key shown as the key", "en", "log_tr", "log_no_such_line",
            QVariantMap{{"count", 1}}, "log_no_such_line");
        row("scene key", "en", "scene", "log_links_created", QVariantMap{{"count", 2}},
            "Links created: 2");
        row("scene finished line filled", "ru", "scene", "Блок {title} перемещён",
            QVariantMap{{"title", "A"}}, "Блок A перемещён");
        // A trace of the annotation tools goes to the diagnostics log, not to the user's.
        row("scene trace kept out", "en", "scene",
            "annotation: commit_text_annotation sheet='Panel' x=-295.0 y=10.0 w=50.0 h=30.0", none,
            nullptr);
    }
    void facade_lines() {
        QFETCH(QString, language);
        QFETCH(QString, route);
        QFETCH(QString, text);
        QFETCH(QVariantMap, values);
        QFETCH(QString, shown);
        // The local reference has the same name as the method, so the method has to be called
        // through this.
        MainWindow& window = this->window();
        // The window is shared between rows, and the row before may have left it in the other
        // language.
        window.panels()->apply_language(language);
        window.bottom_log->clear_log();
        if (route == "log") {
            window.panels()->log(text, LogCategory::STATUS);
        } else if (route == "log_tr") {
            window.panels()->log_tr(text.toStdString(), LogCategory::STATUS, values);
        } else {
            window.panels()->_scene_log(text, values);
        }
        // A null expected text means an empty box, while an empty one would mean a line with just
        // a stamp.
        QCOMPARE(box_texts(*window.bottom_log),
                 shown.isNull() ? QStringList() : QStringList{shown});
    }

    void odd_lines_through_the_facade_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        for (const char* language : {"ru", "en"}) {
            const QByteArray tag(language);
            const QString code = QString::fromLatin1(language);
            QTest::newRow((tag + " empty").constData()) << code << QString();
            QTest::newRow((tag + " one megabyte").constData())
                << code << QString(1 << 20, QLatin1Char('x'));
            // The beginning matches a catalogue line that takes a value, so the search for a
            // translation has to cope with a value of a million digits.
            QTest::newRow((tag + " catalogue prefix, one megabyte").constData())
                << code << QStringLiteral("Удалено связей: ") + QString(1 << 20, QLatin1Char('9'));
            QTest::newRow((tag + " nul, controls and breaks").constData())
                << code << QStringLiteral("a") + QChar(0) + QStringLiteral("\x01\x1b[0m\r\nb\n");
        }
    }
    void odd_lines_through_the_facade() {
        QFETCH(QString, language);
        QFETCH(QString, text);
        MainWindow& window = this->window();
        window.panels()->apply_language(language);
        window.bottom_log->clear_log();
        window.panels()->log(text, LogCategory::STATUS);
        window.panels()->log(QStringLiteral("after"), LogCategory::STATUS);
        // Looks at the last line only: the odd text may be shown in any form as long as the call
        // returns and the next line arrives.
        QCOMPARE(box_texts(*window.bottom_log).constLast(), QStringLiteral("after"));
    }

    void lines_go_to_the_diagnostics_log_once_closing() {
        // A window of its own, since closing the shared one would spoil it for the other facade
        // tests.
        MainWindow closing;
        closing.show();
        QVERIFY(QTest::qWaitForWindowExposed(&closing));
        closing.panels()->apply_language(QStringLiteral("en"));
        // Switched off to show that the filter has no say over what goes to the diagnostics log.
        // The choice is stored, so the end of this test puts it back.
        closing.bottom_log->filter_action(LogCategory::SYSTEM)->setChecked(false);
        QVERIFY(closing.close());
        QVERIFY(closing.panels()->_application_closing);
        // Emptied after closing, so that lines from the start or the closing itself do not count
        // in the check below.
        closing.bottom_log->clear_log();
        closing.panels()->log(QStringLiteral("Буфер блоков пуст"), LogCategory::SYSTEM);
        closing.panels()->log(QStringLiteral("status while closing"), LogCategory::STATUS);
        QCOMPARE(box_lines(*closing.bottom_log), QStringList());

        QFile log(QString::fromStdString(log_file_path().string()));
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QString written = QString::fromUtf8(log.readAll());
        // Translated, without the panel's stamp, and whatever the filters say.
        QVERIFY(written.contains(QRegularExpression(
            QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[INFO\\] "
                           "Block clipboard is empty\n"))));
        QVERIFY(written.contains(QStringLiteral("[INFO] status while closing\n")));

        // The panel's own route ends the same way once the panel is gone.
        delete closing.bottom_log.data();
        // Takes back the closing state, so that the missing panel alone must send the line to the
        // diagnostics log.
        closing.panels()->_application_closing = false;
        closing.panels()->log(QStringLiteral("after the panel"), LogCategory::STATUS);
        // Goes back to the start of the same open file, to read it again with the line added
        // since.
        log.seek(0);
        QVERIFY(
            QString::fromUtf8(log.readAll()).contains(QStringLiteral("[INFO] after the panel\n")));
        // Restores the filter in the store that the windows share; otherwise it would stay off for
        // the shared window and its SYSTEM lines.
        QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop"))
            .setValue(BottomLogPanel::filter_setting_key(LogCategory::SYSTEM), true);
    }

    void destroyed_box_drops_lines() {
        // The panel outlives its text box here, so both log and clear_log have to check the
        // pointer before they use it.
        delete panel_->log_output;
        panel_->log(QStringLiteral("nowhere"), LogCategory::STATUS);
        QVERIFY(panel_->log_output == nullptr);
        // There is no result to compare; the call just has to return with the box gone.
        panel_->clear_log();
    }
};

ORVS_QTEST_MAIN(TestBottomLog, true)
#include "test_bottom_log.moc"
