// The project search windows and the linked-blocks window on a display of 1280 x 800, driven by
// clicks and keys: the criteria rows, Enter in a field, the box for no usable criterion, the
// results list, and the two lists of linked blocks with their summaries and tool tips.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QtTest>
#include <memory>

#include "qt_test_support.hpp"
#include "ui/linked_blocks_dialog.hpp"
#include "ui/project_search_dialog.hpp"

using namespace orvs;

namespace {

// Borrowed pointers to one check box and its field. The dialog owns both widgets, so a Row must
// not outlive it.
struct Row {
    QCheckBox* box;
    QLineEdit* edit;
};

// Maps 0, 1 and any other index to the name, library and LinkID rows. The "rows" lists and the
// "field" column of the data functions use the same order, so they have to change together.
Row criteria_row(ProjectSearchCriteriaDialog& dialog, int index) {
    switch (index) {
        case 0:
            return {dialog.title_box, dialog.title_edit};
        case 1:
            return {dialog.library_box, dialog.library_edit};
        default:
            return {dialog.link_id_box, dialog.link_id_edit};
    }
}

// Returns the texts from top to bottom, so one comparison covers the number of rows, their order
// and their wording.
QStringList list_texts(const QListWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
    return texts;
}

// Clicks the middle of a row as a user would. A failed QVERIFY leaves only this helper, not the
// calling test, which goes on with the failure recorded.
void click_row(QListWidget* list, int row, bool twice = false) {
    QListWidgetItem* item = list->item(row);
    QVERIFY(item != nullptr);
    // visualItemRect gives viewport coordinates, which is why the mouse events go to the viewport
    // and not to the list itself.
    const QPoint at = list->visualItemRect(item).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    // The double click follows a plain click at the same point, and the last release leaves no
    // button pressed for the next click.
    if (twice) {
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
    }
}

// A Gate_IN fed by a sensor, wired to a Gate_OUT of its own channel.
const char* const LINKED_PROJECT = R"({"nodes": [
    {"id": "src", "title": "Датчик <b>1</b>", "sheet_name": "B", "outputs": ["out_1"]},
    {"id": "me", "title": "Me", "params": {"gate_role": "gate_in", "link_name": "<i>bus</i>"},
     "inputs": ["in_1"], "outputs": ["out_1"]},
    {"id": "go", "title": "b-out", "params": {"gate_role": "gate_out", "link_name": "<i>bus</i>"},
     "inputs": ["in_1"]},
    {"id": "lone", "title": "Lone"}],
  "links": [
    {"id": "1", "source_node_id": "src", "target_node_id": "me", "source_port": "out_1", "target_port": "in_1"},
    {"id": "2", "source_node_id": "me", "target_node_id": "go", "source_port": "out_1", "target_port": "in_1"}]})";

// Gives every node the same block label, so the expected rows contain "Custom" and do not depend
// on the names of library blocks.
std::string custom_label(const Node&) { return "Custom"; }

}  // namespace

// Qt Test runs the private slots in order, calling a slot whose name ends in _data first to fill
// the table for its test. The main window is shared by the tests as the parent of their dialogs;
// each dialog is a local object and is destroyed before its parent, so it is never deleted twice.
class SearchWindowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> main_;

private slots:
    // When this fails, Qt Test runs none of the other tests, so they can rely on a visible parent
    // window.
    void initTestCase() {
        main_ = std::make_unique<QWidget>();
        main_->resize(900, 600);
        main_->show();
        QVERIFY(QTest::qWaitForWindowExposed(main_.get()));
    }

    // The values must match the column types: a plain literal is stored as a QString, but the list
    // has to be built as a QStringList.
    void criteria_window_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("button");
        QTest::newRow("ru") << "ru"
                            << "Поиск блоков"
                            << QStringList{"По имени", "По блоку библиотеки", "По номеру LinkID"}
                            << "Искать";
        QTest::newRow("en") << "en"
                            << "Search blocks"
                            << QStringList{"By name", "By library block", "By LinkID"} << "Search";
    }
    // Each field is enabled exactly while its box is checked.
    void criteria_window() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QStringList, rows);
        QFETCH(QString, button);
        ProjectSearchCriteriaDialog dialog(main_.get(), language);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(dialog.objectName(), QStringLiteral("projectSearchDialog"));
        // The start size is exact, so a layout change that makes the window need more room shows
        // up here.
        QCOMPARE(dialog.size(), QSize(460, 220));
        // The main window must stay usable while the search window is open.
        QVERIFY(!dialog.isModal());
        QCOMPARE(dialog.search_btn->text(), button);
        // Buttons in a QDialog are normally auto default, so Enter in a field would press this one
        // too. The next test expects exactly one search for each Return key.
        QVERIFY(!dialog.search_btn->isDefault() && !dialog.search_btn->autoDefault());
        // Every pass begins and ends with all boxes off, so an enabled field can only come from
        // the box clicked in that pass.
        for (int i = 0; i < 3; ++i) {
            const Row row = criteria_row(dialog, i);
            QCOMPARE(row.box->text(), rows[i]);
            QVERIFY(!row.edit->isEnabled());
            QTest::mouseClick(row.box, Qt::LeftButton);
            QVERIFY(row.edit->isEnabled());
            // Checking one box must not enable the fields of the other two rows.
            for (int other = 0; other < 3; ++other) {
                if (other != i) QVERIFY(!criteria_row(dialog, other).edit->isEnabled());
            }
            QTest::mouseClick(row.box, Qt::LeftButton);
            QVERIFY(!row.edit->isEnabled());
        }
    }

    void enter_in_a_field_searches_data() {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("typed");
        // The blanks are typed on purpose: the window must hand over " pump " as it stands,
        // without trimming it.
        QTest::newRow("name") << 0 << " pump ";
        QTest::newRow("library") << 1 << "Gate";
        // Passes the window's check; the search itself finds nothing for it.
        QTest::newRow("LinkID in_ alone") << 2 << "in_";
    }
    void enter_in_a_field_searches() {
        QFETCH(int, field);
        QFETCH(QString, typed);
        ProjectSearchCriteriaDialog dialog(main_.get(), "en");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy searches(&dialog, &ProjectSearchCriteriaDialog::search_triggered);
        const Row row = criteria_row(dialog, field);
        // The box comes first, because its field is disabled until then and would take neither the
        // click nor the keys.
        QTest::mouseClick(row.box, Qt::LeftButton);
        QTest::mouseClick(row.edit, Qt::LeftButton);
        QTest::keyClicks(row.edit, typed);
        QTest::keyClick(row.edit, Qt::Key_Return);
        QCOMPARE(searches.count(), 1);
        const auto criteria = searches.at(0).at(0).value<SearchCriteria>();
        // Only the flag and the text of the tested row are set; the rest keeps its defaults. For
        // field 1 this gives use_library_name = true and library_name_query = "Gate". Comparing
        // whole objects also proves that the other rows add nothing.
        SearchCriteria expected;
        (field == 0   ? expected.use_title
         : field == 1 ? expected.use_library_name
                      : expected.use_link_id) = true;
        (field == 0   ? expected.title_query
         : field == 1 ? expected.library_name_query
                      : expected.link_id_query) = typed;
        QCOMPARE(criteria, expected);
        // A search leaves the window open, so the user can change the criteria and search again.
        QVERIFY(dialog.isVisible());
        // The button searches again from the same window.
        QTest::mouseClick(dialog.search_btn, Qt::LeftButton);
        QCOMPARE(searches.count(), 2);
        QVERIFY(dialog.isVisible());
    }

    void no_usable_criterion_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("check_title");
        QTest::addColumn<QString>("title_text");
        QTest::addColumn<bool>("uncheck_after_typing");
        QTest::addColumn<QString>("message");
        const QString en = "Enable at least one criterion and enter a value.";
        const QString ru = "Включите хотя бы один критерий и введите значение.";
        // Without a checked box there is no criterion at all, whatever the fields hold.
        QTest::newRow("nothing checked") << "en" << false << "" << false << en;
        // The box is on, but whitespace alone does not count as a value.
        QTest::newRow("blank text") << "ru" << true << " \t " << false << ru;
        // The text is typed while the box is on, and then the box is switched off: the text of an
        // unchecked row must be ignored.
        QTest::newRow("text in an unchecked row") << "en" << true << "pump" << true << en;
    }
    void no_usable_criterion() {
        QFETCH(QString, language);
        QFETCH(bool, check_title);
        QFETCH(QString, title_text);
        QFETCH(bool, uncheck_after_typing);
        QFETCH(QString, message);
        ProjectSearchCriteriaDialog dialog(main_.get(), language);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy searches(&dialog, &ProjectSearchCriteriaDialog::search_triggered);
        // Typing needs the box checked first, even in the case that unchecks it again afterwards.
        if (check_title) {
            QTest::mouseClick(dialog.title_box, Qt::LeftButton);
            QTest::keyClicks(dialog.title_edit, title_text);
        }
        if (uncheck_after_typing) QTest::mouseClick(dialog.title_box, Qt::LeftButton);
        // This has to be in place before the click, since a modal box can hold up the click until
        // it is answered.
        const auto box = orvs_test::answer_next_modal(QMessageBox::Ok);
        QTest::mouseClick(dialog.search_btn, Qt::LeftButton);
        // Keeps handling events until the box has been answered; its text and title are compared
        // only after that.
        QTRY_VERIFY(box->answered);
        QCOMPARE(box->text, message);
        QCOMPARE(box->window_title, dialog.windowTitle());
        // A refused search emits nothing, and the window stays open for another try.
        QCOMPARE(searches.count(), 0);
        QVERIFY(dialog.isVisible());
    }

    void results_window_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("none");
        QTest::addColumn<QString>("found");
        QTest::newRow("ru") << "ru"
                            << "Результаты поиска"
                            << "Ничего не найдено."
                            << "Найдено: 2";
        QTest::newRow("en") << "en"
                            << "Search results"
                            << "No matches."
                            << "Found: 2";
    }
    void results_window() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, none);
        QFETCH(QString, found);
        ProjectSearchResultsDialog dialog(main_.get(), language);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(dialog.size(), QSize(620, 360));
        QSignalSpy activated(&dialog, &ProjectSearchResultsDialog::result_activated);
        // An empty result gives the "none" text and no rows at all, unlike the linked-blocks
        // lists, which show a placeholder row.
        dialog.set_hits({});
        QCOMPARE(dialog.summary_label->text(), none);
        QCOMPARE(dialog.results_list->count(), 0);
        // The first value of a hit is the node id. It does not appear in the row; the other four
        // are joined with " · " in this order.
        dialog.set_hits({{"n1", "<b>Pump</b>", "Custom", "A", "имя"},
                         {"n2", "Valve", "Gate", "b", "LinkID 5 (out_05)"}});
        QCOMPARE(dialog.summary_label->text(), found);
        // As plain text, the label never interprets markup that might come with its content.
        QCOMPARE(dialog.summary_label->textFormat(), Qt::PlainText);
        // The same rows are expected in both languages, so the window shows the match text, such
        // as "имя", as it receives it and does not translate it.
        QCOMPARE(list_texts(dialog.results_list),
                 (QStringList{"<b>Pump</b> · Custom · A · имя",
                              "Valve · Gate · b · LinkID 5 (out_05)"}));
        click_row(dialog.results_list, 1);
        // One click is enough to activate a row, and it must do so once only. The signal carries
        // the id "n2", not the visible title, which need not be unique.
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("n2"));
        // A new set of hits replaces the old one, so the two rows and the "found" count have to
        // disappear.
        dialog.set_hits({});
        QCOMPARE(dialog.results_list->count(), 0);
        QCOMPARE(dialog.summary_label->text(), none);
    }

    // The node "go" names no sheet in the project, so its row is expected to show List_1. Only the
    // word for the channel and the fixed texts differ between the languages.
    void linked_blocks_window_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("none_summary");
        QTest::addColumn<QString>("no_blocks");
        QTest::addColumn<QStringList>("downstream");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("ru") << "ru"
                            << "Блок «Me <i>x</i>»: связанных блоков — 2."
                            << "Нет связанных блоков."
                            << "Нет блоков"
                            << QStringList{"b-out · Custom · List_1 · канал «<i>bus</i>»"}
                            << "Провод: out_1→in_1\nКанал Gate: «<i>bus</i>»";
        QTest::newRow("en") << "en"
                            << "Block «Me <i>x</i>»: 2 linked block(s)."
                            << "No linked blocks."
                            << "No blocks"
                            << QStringList{"b-out · Custom · List_1 · channel «<i>bus</i>»"}
                            << "Wire: out_1→in_1\nGate channel: «<i>bus</i>»";
    }
    // A partner by wire and by channel is listed once with both tool tip lines; texts from the
    // project show as typed; "No blocks" rows emit nothing.
    void linked_blocks_window() {
        QFETCH(QString, language);
        QFETCH(QString, summary);
        QFETCH(QString, none_summary);
        QFETCH(QString, no_blocks);
        QFETCH(QStringList, downstream);
        QFETCH(QString, tooltip);
        // "go" is related to "me" twice, by link 2 and by the shared link_name. "src" is related
        // by link 1 alone, which makes two linked blocks in the summary, not three.
        const Project project = Project::from_dict(Json::parse(LINKED_PROJECT));
        LinkedBlocksDialog dialog(main_.get(), language);
        QCOMPARE(dialog.objectName(), QStringLiteral("orvsAuxDialog"));
        // Both sizes are read before the window is shown, because showing it fits it to its
        // content.
        QCOMPARE(dialog.minimumSize(), QSize(680, 460));
        QCOMPARE(dialog.size(), QSize(760, 520));
        QSignalSpy activated(&dialog, &LinkedBlocksDialog::block_activated);
        // The title is passed with tags, so the window title and the summary are tested with
        // markup as well as the rows.
        dialog.set_snapshot("Me <i>x</i>", linked_blocks_for_node(project, "me", custom_label));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(),
                 (language == "en" ? "Links: " : "Связи: ") + QStringLiteral("Me <i>x</i>"));
        QCOMPARE(dialog.summary_label->text(), summary);
        QCOMPARE(dialog.summary_label->textFormat(), Qt::PlainText);
        QCOMPARE(list_texts(dialog.downstream_list), downstream);
        // The row whole, then how it is linked: a narrow panel cuts the row with "…".
        QCOMPARE(dialog.downstream_list->item(0)->toolTip(),
                 Qt::convertFromPlainText(downstream.front() + QLatin1Char('\n') + tooltip));
        // The expected tool tip above is made by the same kind of conversion, so this line checks
        // the escaping by itself: tool tips can be shown as rich text, and an unescaped <i> would
        // vanish into formatting.
        QVERIFY(dialog.downstream_list->item(0)->toolTip().contains("&lt;i&gt;bus&lt;/i&gt;"));
        QCOMPARE(dialog.upstream_list->count(), 1);
        QVERIFY(dialog.upstream_list->item(0)->text().startsWith("Датчик <b>1</b> · "));
        // The upstream row is clicked first, so "src" must be the first signal and "go" the
        // second.
        click_row(dialog.upstream_list, 0);
        click_row(dialog.downstream_list, 0);
        QCOMPARE(activated.count(), 2);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("src"));
        QCOMPARE(activated.at(1).at(0).toString(), QStringLiteral("go"));

        // "lone" has neither wires nor a channel. The same window is filled again, so nothing of
        // the previous block may remain.
        dialog.set_snapshot("Lone", linked_blocks_for_node(project, "lone", custom_label));
        QCOMPARE(dialog.summary_label->text(), none_summary);
        for (QListWidget* list : {dialog.downstream_list, dialog.upstream_list}) {
            QCOMPARE(list_texts(list), QStringList{no_blocks});
            // Without flags the placeholder can be neither selected nor activated, so it cannot be
            // taken for a block.
            QCOMPARE(list->item(0)->flags(), Qt::NoItemFlags);
            QVERIFY(list->item(0)->toolTip().isEmpty());
            // Tries a single and a double click on the placeholder, so that neither way can
            // activate it.
            click_row(list, 0, true);
            QVERIFY(list->selectedItems().isEmpty());
        }
        // Still the two signals from the real rows above; the clicks on both placeholders added
        // none.
        QCOMPARE(activated.count(), 2);
    }

    void linked_blocks_language_switch() {
        const Project project = Project::from_dict(Json::parse(LINKED_PROJECT));
        LinkedBlocksDialog dialog(main_.get(), "ru");
        dialog.set_snapshot("Me", linked_blocks_for_node(project, "me", custom_label));
        QCOMPARE(dialog.downstream_title->text(), QStringLiteral("К выходам / по каналу"));
        QCOMPARE(dialog.upstream_title->text(), QStringLiteral("К входам / от канала"));
        QCOMPARE(dialog.hint_label->text(), QStringLiteral("Щелчок по строке — переход к блоку."));
        // The fixed labels change at once, without new data.
        dialog.set_language("en");
        QCOMPARE(dialog.downstream_title->text(), QStringLiteral("Downstream / channel"));
        QCOMPARE(dialog.upstream_title->text(), QStringLiteral("Upstream / channel"));
        QCOMPARE(dialog.hint_label->text(), QStringLiteral("Click a row to go to the block."));
        // The title, the summary and the rows follow at the next snapshot.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Связи: Me"));
        // The language is kept by the window, so the same data now gives English texts.
        dialog.set_snapshot("Me", linked_blocks_for_node(project, "me", custom_label));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Links: Me"));
        QCOMPARE(dialog.summary_label->text(), QStringLiteral("Block «Me»: 2 linked block(s)."));
    }

    // Shown on the 800 px screen, the window is fitted to its content within the screen.
    void linked_blocks_window_fits_when_shown() {
        const Project project = Project::from_dict(Json::parse(LINKED_PROJECT));
        LinkedBlocksDialog dialog(main_.get(), "en");
        // A line of 300 letters and 40 line breaks ask for far more room than the screen has, so
        // the window has to limit its size and not just follow its content.
        dialog.set_snapshot(QString(300, QLatin1Char('w')) + "\n" + QString(40, QLatin1Char('\n')),
                            linked_blocks_for_node(project, "me", custom_label));
        // At its start height of 520 the window would reach down to 500 + 520 = 1020, beyond the
        // 800 px screen, so limiting the size is not enough: it must also move up.
        dialog.move(100, 500);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Lets the work that was posted while showing finish before the sizes are read.
        QVERIFY(orvs_test::deliver_posted_events());
        const QRect available = dialog.screen()->availableGeometry();
        // With the full 800 px available, the minimum height may be at most 776. A larger minimum
        // could keep the window from ever fitting the screen.
        QVERIFY(dialog.minimumHeight() <= available.height() - 24);
        // The fitting may raise the minimum size but never go below the 680 x 460 the window
        // starts with.
        QVERIFY(dialog.minimumWidth() >= 680 && dialog.minimumHeight() >= 460);
        // The window system moves the window in its own time.
        QTRY_VERIFY2_WITH_TIMEOUT(available.contains(dialog.frameGeometry()),
                                  qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                 .arg(dialog.frameGeometry().x())
                                                 .arg(dialog.frameGeometry().y())
                                                 .arg(dialog.frameGeometry().width())
                                                 .arg(dialog.frameGeometry().height())),
                                  orvs_test::WAIT_CAP_MS);
    }
};

ORVS_QTEST_MAIN(SearchWindowsTest, false)

#include "test_search_windows.moc"
