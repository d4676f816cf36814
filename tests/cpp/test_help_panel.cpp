// The help panel on a display of 1280 x 800, with a resource root of its own: filtering,
// rebuilding, navigating, its stored layout, the anchored mode beside a real block editor and
// the links of its pages.

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTreeWidget>
#include <QtTest>
#include <memory>
#include <optional>
#include <string>

#include "help/help_panel.hpp"
#include "help/topics.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "qt_test_support.hpp"
#include "ui/block_editor.hpp"

using namespace orvs;

namespace {

// Creates the missing folders and replaces a file that is already there. A failed open returns
// from this helper only: the failure is recorded and the caller goes on. The file is closed when
// the function returns, so the caller can have it read at once.
void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Labels of the visible items, groups marked "+" when expanded; one line per item.
QStringList visible_items(const QTreeWidget* tree) {
    QStringList lines;
    // A std::function because the lambda has to call itself by name for the children.
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
        // A hidden item drops its whole subtree, whatever the hidden flags of its children say.
        if (item->isHidden()) return;
        // Two spaces per level, and a "+" only for an item that has children and is open. Children
        // of a collapsed group are still listed, so the missing "+" is what shows that the group
        // is closed.
        lines << QString(depth * 2, ' ') + item->text(0) +
                     (item->childCount() > 0 && item->isExpanded() ? "+" : "");
        for (int i = 0; i < item->childCount(); ++i) walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i), 0);
    return lines;
}

// Groups count as items too, and collapsing one does not change the number, because only the
// hidden flag is looked at.
int visible_count(const QTreeWidget* tree) { return static_cast<int>(visible_items(tree).size()); }

// Removes the stored geometry and splitter sizes together, since both keys lie under help_panel.
// The sync writes the removal out at once.
void clear_settings() {
    QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
    settings.remove(QStringLiteral("help_panel"));
    settings.sync();
}

}  // namespace

// Each test makes its own panel over one shared host window and one shared resource folder. What a
// test leaves in the settings or in the list of opened links is wiped by init; a file it adds to
// the resources it has to remove itself.
class HelpPanelTest : public QObject {
    Q_OBJECT

    QTemporaryDir resources_;
    // Built on the path of resources_, which is declared earlier and so outlives it.
    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    // The parent of every panel, and the window a panel returns to when its anchor goes away.
    std::unique_ptr<QWidget> host_;
    // Links the panel asked to open, in order. The opener set in initTestCase only records them,
    // so no browser or mail program starts.
    std::vector<QUrl> opened_;
    // The opener that was in force before the tests, put back at the end.
    HelpLinkOpener previous_opener_;

    // The panel has both a Qt parent and a unique_ptr. That is sound as long as the panel goes
    // first: its destructor takes it out of the parent's list of children. The host lives until
    // cleanupTestCase, after every test's panel.
    std::unique_ptr<HelpPanel> new_panel(const std::string& language = "ru") {
        return std::make_unique<HelpPanel>(host_.get(), language);
    }

private slots:
    void initTestCase() {
        // The files are written before IsolatedUserFolders is given the root, so the help pages
        // and the block are there from the first lookup on.
        const QString root = resources_.path();
        put(root + "/help/ru/app/shortcuts.md", "# Быстрые клавиши\n\nF1 — справка.\n");
        put(root + "/help/en/app/shortcuts.md", "# Keyboard shortcuts\n\nF1 opens help.\n");
        put(root + "/help/ru/blocks/_python_api.md", "# Код блока\n\nСправка по коду.\n");
        // One link for each kind of scheme, every one with a label of its own, so that the links
        // test can find it by text. The last line is raw HTML, which has to end up as plain text.
        put(root + "/help/ru/app/linkid.md",
            "# Ссылки\n\nweb [сайт](http://example.com/a) | tls "
            "[защищённый](https://example.com/b) | "
            "mail [почта](mailto:help@example.com) | file [файл](file:///etc/passwd) | "
            "smb [сетевой](smb://host/share) | own [своя](orvs://open/x)\n\n"
            "<a href=\"http://example.com/raw\">сырой</a>\n");
        // The smallest block the tests need: a name and two inputs. It gives the topic
        // block:include:Lamp.
        put(root + "/block_lib/include/Lamp.oblib",
            R"({"version": 1, "name": "Lamp", "template": {"inputs": ["enable", "in_1"]}})");
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>(root.toStdString());
        host_ = std::make_unique<QWidget>();
        host_->resize(400, 300);
        host_->show();
        QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
        // Installing an opener returns the one before it, which is kept for cleanupTestCase.
        previous_opener_ =
            set_help_link_opener([this](const QUrl& url) { opened_.push_back(url); });
    }

    void cleanupTestCase() {
        // Goes first: the recording opener captures this object and must not stay installed after
        // the tests.
        set_help_link_opener(previous_opener_);
        host_.reset();
        folders_.reset();
    }

    // QTest calls this before every test and before every data row, so a layout stored when one
    // row closes its panel cannot reach the next.
    void init() {
        clear_settings();
        opened_.clear();
    }

    void starts_on_the_shortcuts_page() {
        auto panel = new_panel();
        QCOMPARE(panel->current_topic_id(), std::optional<std::string>("app:shortcuts"));
        QCOMPARE(panel->windowTitle(), QStringLiteral("Справка — Быстрые клавиши"));
        QCOMPARE(panel->filter_line()->placeholderText(), QStringLiteral("Фильтр по темам…"));
        QVERIFY(panel->page_view()->toPlainText().contains("F1 — справка."));
        QVERIFY(panel->tree()->isHeaderHidden());
        QCOMPARE(panel->parentWidget(), host_.get());
        // A parent and a window at once: the host owns the panel, yet the panel is not embedded in
        // it.
        QVERIFY(panel->isWindow());
        QCOMPARE(panel->splitter()->sizes().size(), 2);
        // Every top-level entry and every group starts expanded.
        for (int i = 0; i < panel->tree()->topLevelItemCount(); ++i) {
            QVERIFY(panel->tree()->topLevelItem(i)->isExpanded());
        }
    }

    void filtering_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("visible");
        // The text matches the group's own label and none of its entries. The group is listed
        // without "+", as it stays collapsed and its children are hidden.
        QTest::newRow("group label only") << "Networks" << QStringList{"Networks (подключения)"};
        // Lower case finds the upper-case names, and the group that holds them is opened, hence
        // the "+".
        QTest::newRow("entries, case-folded")
            << "tcp" << QStringList{"Networks (подключения)+", "  TCP_Client", "  TCP_Server"};
        // The spaces around the text are ignored, and case folding has to work for Cyrillic as
        // well as for Latin.
        QTest::newRow("trimmed, and a group of groups")
            << "  ЗАПУСК " << QStringList{"Приложение+", "  Запуск и отладка"};
        QTest::newRow("nothing") << "zzz" << QStringList{};
    }

    void filtering() {
        QFETCH(QString, typed);
        QFETCH(QStringList, visible);
        auto panel = new_panel();
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        // Taken before the groups are collapsed, and still comparable afterwards, because the
        // count ignores whether a group is open.
        const int all = visible_count(panel->tree());
        // Collapsed groups must open again when a child matches.
        for (int i = 0; i < panel->tree()->topLevelItemCount(); ++i) {
            panel->tree()->topLevelItem(i)->setExpanded(false);
        }
        panel->filter_line()->setText(typed);
        QCOMPARE(visible_items(panel->tree()), visible);
        // Clearing the line has to bring back every item that the filter hid.
        panel->filter_line()->clear();
        QCOMPARE(visible_count(panel->tree()), all);
    }

    void rebuild_shows_everything_and_keeps_the_filter_text() {
        auto panel = new_panel();
        const int all = visible_count(panel->tree());
        // Selects an entry that the filter below leaves visible, so the selection can be followed
        // through the rebuild and the change of language.
        panel->navigate_to(std::string("block:network:TCP_Server"));
        QTest::keyClicks(panel->filter_line(), "tcp");
        // Three items: the Networks group, TCP_Client and TCP_Server.
        QCOMPARE(visible_count(panel->tree()), 3);
        panel->rebuild_tree();
        QCOMPARE(panel->filter_line()->text(), QStringLiteral("tcp"));
        // The line still reads "tcp", but the new tree is shown whole: a rebuild keeps the text
        // without applying it.
        QCOMPARE(visible_count(panel->tree()), all);
        QCOMPARE(panel->current_topic_id(), std::optional<std::string>("block:network:TCP_Server"));
        // Changing the language keeps the typed text and the topic, while the placeholder, the
        // title and the tree labels change over.
        panel->set_language("en");
        QCOMPARE(panel->filter_line()->text(), QStringLiteral("tcp"));
        QCOMPARE(panel->filter_line()->placeholderText(), QStringLiteral("Filter topics…"));
        QCOMPARE(panel->current_topic_id(), std::optional<std::string>("block:network:TCP_Server"));
        QCOMPARE(panel->windowTitle(), QStringLiteral("Help — TCP_Server"));
        QCOMPARE(panel->tree()->topLevelItem(0)->text(0), QStringLiteral("Keyboard shortcuts"));
    }

    void navigating_data() {
        QTest::addColumn<std::optional<std::string>>("topic");
        // The topic selected in the tree, which can differ from the page shown; the title column
        // tells which page that is.
        QTest::addColumn<std::optional<std::string>>("selected_after");
        QTest::addColumn<QString>("title");
        // Spaces around a topic are trimmed before it is looked up.
        QTest::newRow("a topic of the tree")
            << std::optional<std::string>(" block:include:Lamp ")
            << std::optional<std::string>("block:include:Lamp") << "Справка — Lamp";
        // The page has no entry in the tree, so it is shown while the earlier selection stays.
        QTest::newRow("reference page, selection unchanged")
            << std::optional<std::string>("block:_python_api")
            << std::optional<std::string>("app:workspace") << "Справка — Код блока";
        // An unknown block still gets a page titled with its name, not an error or the start page.
        QTest::newRow("removed block, selection unchanged")
            << std::optional<std::string>("block:include:Gone")
            << std::optional<std::string>("app:workspace") << "Справка — Gone";
        // No topic and a blank one lead to the same place, and here the selection moves along with
        // the page.
        QTest::newRow("none is the shortcuts page")
            << std::optional<std::string>() << std::optional<std::string>("app:shortcuts")
            << "Справка — Быстрые клавиши";
        QTest::newRow("blank is the shortcuts page")
            << std::optional<std::string>("   ") << std::optional<std::string>("app:shortcuts")
            << "Справка — Быстрые клавиши";
    }

    void navigating() {
        QFETCH(std::optional<std::string>, topic);
        QFETCH(std::optional<std::string>, selected_after);
        QFETCH(QString, title);
        auto panel = new_panel();
        // A starting point other than the default page. Without it, "selection unchanged" could
        // not be told from "went back to the shortcuts".
        panel->navigate_to(std::string("app:workspace"));
        panel->navigate_to(topic);
        QCOMPARE(panel->current_topic_id(), selected_after);
        QCOMPARE(panel->windowTitle(), title);
    }

    void a_topic_added_to_the_library_is_found() {
        auto panel = new_panel();
        // Written after the panel was built, so its tree cannot know the block yet; navigating to
        // the topic has to pick it up.
        put(resources_.path() + "/block_lib/include/Fresh.oblib",
            R"({"version": 1, "name": "Fresh", "template": {"inputs": ["in_7"]}})");
        panel->navigate_to(std::string("block:include:Fresh"));
        QCOMPARE(panel->current_topic_id(), std::optional<std::string>("block:include:Fresh"));
        // A row for in_7 shows that the template itself was read, not just the name taken from the
        // topic.
        QVERIFY(QString::fromStdString(panel->shown_markdown()).contains("| `in_7` |"));
        // The resource folder is shared, so the block has to go again before later tests build
        // their trees.
        QVERIFY(QFile::remove(resources_.path() + "/block_lib/include/Fresh.oblib"));
    }

    void context_note_follows_until_replaced() {
        auto panel = new_panel();
        Node node = Node::from_dict(py::json_loads(R"({"id": "n", "title": "Lamp_1"})"));
        node.params["note"] = "Заметка на схеме";
        // Sets the node whose note is added to block pages; it takes effect on the pages navigated
        // to afterwards.
        panel->set_context_node(node);
        panel->navigate_to(std::string("block:include:Lamp"));
        QVERIFY(QString::fromStdString(panel->shown_markdown()).contains("Заметка на схеме"));
        // A topic of another kind in between must not lose the note. It then shows up even on the
        // page of a different block, so it is tied to the context and not to the block's name.
        panel->navigate_to(std::string("module:Other"));
        panel->navigate_to(std::string("block:network:TCP_Client"));
        QVERIFY(QString::fromStdString(panel->shown_markdown()).contains("Заметка на схеме"));
        // Only replacing the context removes the note; the same page is then built without it.
        panel->set_context_node(std::nullopt);
        panel->navigate_to(std::string("block:include:Lamp"));
        QVERIFY(!QString::fromStdString(panel->shown_markdown()).contains("Заметка на схеме"));
    }

    void stored_layout_data() {
        QTest::addColumn<QVariant>("geometry");
        QTest::addColumn<QVariant>("sizes");
        QTest::addColumn<bool>("geometry_used");
        QTest::addColumn<QList<int>>("first_sizes");
        // Geometry is x, y, width, height. A width of 500 is refused and the default size used,
        // while the sizes 50 and 50 are not dropped but raised to 120 and 200.
        QTest::newRow("too narrow, sizes raised")
            << QVariant(QVariantList{30, 40, 500, 700}) << QVariant(QVariantList{50, 50}) << false
            << QList<int>{120, 200};
        QTest::newRow("used") << QVariant(QVariantList{30, 40, 800, 500})
                              << QVariant(QVariantList{300, 400}) << true << QList<int>{300, 400};
        // Text that is not a number makes the whole list unusable: "x" also discards the "1"
        // beside it, and the splitter starts from 280 and 620.
        QTest::newRow("not integers")
            << QVariant(QStringList{"a", "b", "c", "d"}) << QVariant(QStringList{"x", "1"}) << false
            << QList<int>{280, 620};
        // Three numbers for the geometry or three for the splitter are refused as a whole; no part
        // of the list is used.
        QTest::newRow("wrong count")
            << QVariant(QVariantList{30, 40, 800}) << QVariant(QVariantList{300, 400, 5}) << false
            << QList<int>{280, 620};
    }

    void stored_layout() {
        QFETCH(QVariant, geometry);
        QFETCH(QVariant, sizes);
        QFETCH(bool, geometry_used);
        QFETCH(QList<int>, first_sizes);
        {
            // The scope ends before the panel is made, so the settings object is destroyed and its
            // values are written out by then.
            QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
            settings.setValue("help_panel/geometry_xywh", geometry);
            settings.setValue("help_panel/splitter_sizes", sizes);
        }
        auto panel = new_panel();
        panel->show_help(std::nullopt, nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        if (geometry_used) {
            QCOMPARE(panel->geometry(), QRect(30, 40, 800, 500));
        } else {
            // Only the size is compared, since no position was taken from the settings.
            QCOMPARE(panel->size(), QSize(920, 620));
        }
        // The tree keeps its width; the page takes what the window has beyond the sizes.
        QCOMPARE(panel->splitter()->sizes().front(), first_sizes.front());

        panel->setGeometry(60, 70, 700, 450);
        panel->splitter()->setSizes({150, 500});
        // The splitter fits 150 and 500 to the width it really has, so the sizes are read back,
        // and those are what closing has to store.
        const QList<int> kept = panel->splitter()->sizes();
        // Closing is what saves the layout; the settings are read afterwards through a new object.
        panel->close();
        QVERIFY(!panel->isVisible());
        QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        // The extra brackets keep the commas of the braced list from being taken as further macro
        // arguments.
        QCOMPARE(settings.value("help_panel/geometry_xywh").toList(),
                 (QVariantList{60, 70, 700, 450}));
        QCOMPARE(settings.value("help_panel/splitter_sizes").toList(),
                 (QVariantList{kept[0], kept[1]}));
    }

    void stored_geometry_of_a_screen_that_is_gone() {
        {
            QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
            // A position far outside the display of 1280 x 800, with a size that fits on it.
            settings.setValue("help_panel/geometry_xywh", QVariantList{4000, -3000, 900, 600});
        }
        auto panel = new_panel();
        panel->show_help(std::nullopt, nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        // The size is kept and only the position corrected. The check below includes the window
        // frame, so the title bar is on the screen as well.
        QCOMPARE(panel->size(), QSize(900, 600));
        QVERIFY(
            QGuiApplication::primaryScreen()->availableGeometry().contains(panel->frameGeometry()));
    }

    void anchored_to_a_real_block_editor() {
        {
            // Stored beforehand to show two things: an anchored panel neither takes this geometry
            // nor overwrites it.
            QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
            settings.setValue("help_panel/geometry_xywh", QVariantList{30, 40, 800, 500});
        }
        auto panel = new_panel();
        auto editor = std::make_unique<BlockEditorDialog>(
            Node::from_dict(py::json_loads(R"({"id": "n", "title": "Lamp_1"})")),
            std::set<std::string>{}, host_.get());
        // Opens the editor without blocking, so the test can go on and show the panel beside it.
        editor->open();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        panel->show_help(std::string("block:include:Lamp"), editor.get());
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        // The panel becomes a child of the editor for as long as it is anchored there.
        QCOMPARE(panel->parentWidget(), editor.get());
        QCOMPARE(panel->anchor(), editor.get());
        QVERIFY(panel->windowFlags() & Qt::WindowMaximizeButtonHint);
        QCOMPARE(panel->size(), QSize(920, 620));  // no restore while anchored
        // A geometry unlike the stored one: had closing saved it, the comparison below would find
        // 10, 10, 600, 400.
        panel->setGeometry(10, 10, 600, 400);
        panel->close();
        QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        QCOMPARE(settings.value("help_panel/geometry_xywh").toList(),
                 (QVariantList{30, 40, 800, 500}));

        panel->show_help(std::string("block:include:Lamp"), editor.get());
        // Finishing the dialog and deleting it are two steps. The panel has to be back under the
        // host before the second, since a widget deletes its children along with itself.
        editor->reject();
        editor.reset();  // the edit is over: the editor is deleted
        QCOMPARE(panel->parentWidget(), host_.get());
        QCOMPARE(panel->anchor(), nullptr);
        QVERIFY(!(panel->windowFlags() & Qt::WindowMaximizeButtonHint));
        // Losing the anchor moves the panel but does not close it.
        QVERIFY(panel->isVisible());
        panel->show_help(std::string("app:linkid"), nullptr);
        QCOMPARE(panel->windowTitle(), QStringLiteral("Справка — Ссылки"));
        QCOMPARE(panel->geometry(), QRect(30, 40, 800, 500));  // the first unanchored show restores
    }

    void anchor_destroyed_without_finishing() {
        auto panel = new_panel();
        // A raw pointer because the test deletes the dialog itself, without accept or reject, so
        // the panel gets no finished signal to react to.
        auto* dialog = new QDialog(host_.get());
        dialog->show();
        panel->show_help(std::nullopt, dialog);
        QCOMPARE(panel->parentWidget(), dialog);
        delete dialog;
        // The panel outlived its parent, so it had to leave the dialog while that was being
        // destroyed.
        QCOMPARE(panel->parentWidget(), host_.get());
        panel->show_help(std::string("app:shortcuts"), nullptr);
        QVERIFY(panel->isVisible());
    }

    // An empty second column means that the click must not reach the opener. Web and mail links
    // get through; file, network share and the program's own scheme do not.
    void links_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("opened");
        QTest::newRow("web") << "сайт"
                             << "http://example.com/a";
        QTest::newRow("secure web") << "защищённый"
                                    << "https://example.com/b";
        QTest::newRow("mail") << "почта"
                              << "mailto:help@example.com";
        QTest::newRow("file") << "файл"
                              << "";
        QTest::newRow("network share") << "сетевой"
                                       << "";
        QTest::newRow("own scheme") << "своя"
                                    << "";
    }

    void links() {
        QFETCH(QString, label);
        QFETCH(QString, opened);
        auto panel = new_panel();
        panel->show_help(std::string("app:linkid"), nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        QTextBrowser* view = panel->page_view();
        // Raw HTML shows as text, never as a link.
        QVERIFY(view->toPlainText().contains("<a href="));
        // The words inside the raw tag are found as text, but their format must carry no link.
        QVERIFY(!view->document()->find("сырой").charFormat().isAnchor());
        QTextCursor cursor = view->document()->find(label);
        QVERIFY(!cursor.isNull());
        // The search leaves the cursor at the end of the label, and charFormat describes the
        // character before it, so this looks at the label's last letter.
        QVERIFY(cursor.charFormat().isAnchor());
        // One character into the label, which drops the selection and gives a point inside the
        // link, not on its edge.
        cursor.setPosition(cursor.selectionStart() + 1);
        const QPoint at = view->cursorRect(cursor).center();
        // The rectangle is in viewport coordinates, so the click goes to the viewport and not to
        // the view.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        if (opened.isEmpty()) {
            // init emptied the list before this row, so any entry would come from this click.
            QVERIFY(opened_.empty());
        } else {
            QCOMPARE(opened_.size(), std::size_t(1));
            QCOMPARE(opened_.front().toString(), opened);
        }
        // Holds for every row: whether the link was opened or refused, the panel stays on its
        // page.
        QCOMPARE(panel->windowTitle(), QStringLiteral("Справка — Ссылки"));
    }
};

ORVS_QTEST_MAIN(HelpPanelTest, false)
#include "test_help_panel.moc"
