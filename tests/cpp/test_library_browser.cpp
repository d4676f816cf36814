// The Library tab and the two library dialogs, driven by real input on a library in a
// temporary folder: the shipped include and network files, Custom .oblib entries and a stored
// module. Boxes and file dialogs are answered as a user would, by clicking their buttons.

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDrag>
#include <QFileDialog>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canvas/canvas_test_support.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/undo_commands.hpp"
#include "file_size_limit.hpp"
#include "library_fixtures.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "qt_test_support.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"
#include "storage/oblib.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/library_browser.hpp"
#include "ui/library_bundle_sync_dialog.hpp"

using namespace orvs;
using orvs::testing_support::custom_template;
using orvs::testing_support::module_project;

namespace {

// One character short of the 80 that the name check allows, so the name itself is valid, but a
// copy suffix such as "_1" makes it 81 characters and leaves no usable copy name.
const std::string LONG_BASE(79, 'L');

// Creates the missing parent folders first and truncates a file that is already there. QVERIFY
// returns from this helper only: a file that cannot be opened is recorded as a failure, while the
// calling test runs on.
void write_bytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that cannot be opened reads as an empty array, so a missing file and an empty one look
// the same to the caller.
QByteArray read_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the text of an importable entry: version, name and a template around the given code. The
// name inside the document is independent of the file name it is later written under, which lets
// two files carry one entry name.
QByteArray oblib_bytes(const std::string& name, const std::string& code) {
    Json document = Json::object();
    document["version"] = 1;
    document["name"] = name;
    document["template"] = custom_template(code);
    return QByteArray::fromStdString(json_file_text(document));
}

// Types the text as key presses, also characters beyond Latin-1 (which QTest cannot type).
void type_text(QWidget* widget, const QString& text) {
    // Each UTF-16 unit is sent as a press and a release with key code 0, so the widget can take
    // the character only from the event's text. sendEvent delivers synchronously, and the widget
    // has handled the whole text when the function returns.
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &release);
    }
}

// Texts are in row order, so comparing the result also checks the order of the list.
QStringList list_texts(const QListWidget* list) {
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) texts << list->item(row)->text();
    return texts;
}

// Asks the catalog directly, through a store of its own, which gives the tests a reference for a
// view's content that does not pass through the widget.
QStringList view_names(std::string_view key) {
    QStringList names;
    FileModuleStore store;
    for (const std::string& name : blocks_for_library_view(key, store))
        names << QString::fromStdString(name);
    return names;
}

std::string saved_code(const std::string& name) {
    const std::optional<Json> templ = get_saved_custom_template(name);
    return templ && templ->contains("code") ? (*templ)["code"].get<std::string>() : "<none>";
}

// Answers the modal widgets that open while it lives, polling for the active one: a file dialog
// gets the next entry of `files` typed into its name field (an empty entry cancels it); a message
// box is recorded as "title|text" and gets a click on the button whose text is the next entry of
// `buttons` when it has several, "<close>" closing it with Escape; a box with one button gets it
// clicked.
class ModalAnswerer {
public:
    // A modal dialog blocks the call that opened it, so the test cannot act on it in sequence. The
    // dialog's nested event loop still runs timers, and this one looks for a new modal widget
    // every 10 ms. The object therefore has to exist before the click that opens the dialog.
    ModalAnswerer() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    // Answers are taken from the front, one per file dialog. Once the list is used up, further
    // file dialogs are cancelled, just as for an empty entry.
    QStringList files;
    // Only boxes with several buttons take an entry from here, so plain warnings need no answer in
    // the list.
    QStringList buttons;
    // Filled in the order the boxes appear, which lets a test compare the whole sequence of
    // messages at once.
    QStringList boxes;
    // Runs when a file dialog has been accepted, before its caller sees the answer.
    std::function<void()> after_file_accept;
    // Folders set on file dialogs before the answer is typed, in order.
    QStringList folders;

private:
    // Answers a modal widget once. The same widget can still be active on the next ticks while it
    // is closing, and the comparison with handled_ keeps it from getting a second answer. Widgets
    // that are not yet visible are left for a later tick.
    void poll() {
        QWidget* active = QApplication::activeModalWidget();
        if (active == nullptr || active == handled_ || !active->isVisible()) return;
        // Marked before answering, because the answer can itself process events and let the timer
        // tick again for the same widget.
        handled_ = active;
        if (auto* dialog = qobject_cast<QFileDialog*>(active)) {
            answer_file_dialog(dialog);
        } else if (auto* box = qobject_cast<QMessageBox*>(active)) {
            answer_box(box);
        }
    }

    // Finds the button by its role, so the lookup does not depend on the label or language that
    // the dialog shows. Returns null when no button has the role.
    static QAbstractButton* button_of_role(QDialogButtonBox* box,
                                           QDialogButtonBox::ButtonRole role) {
        for (QAbstractButton* button : box->buttons())
            if (box->buttonRole(button) == role) return button;
        return nullptr;
    }

    // Works on the child widgets of Qt's own file dialog: its button box and the line edit with
    // the object name fileNameEdit. A native system dialog has no such children.
    void answer_file_dialog(QFileDialog* dialog) {
        auto* button_box = dialog->findChild<QDialogButtonBox*>();
        const QString answer = files.isEmpty() ? QString() : files.takeFirst();
        if (answer.isEmpty()) {
            QTest::mouseClick(button_of_role(button_box, QDialogButtonBox::RejectRole),
                              Qt::LeftButton);
            return;
        }
        // The folder is set before the name is typed, so bare file names in the answer are
        // resolved against it.
        if (!folders.isEmpty()) dialog->setDirectory(folders.takeFirst());
        if (after_file_accept) {
            // The accepted signal is emitted while the dialog closes, before exec returns to the
            // code that opened it. Files can thus be changed between the user's choice and its
            // use. With the dialog as context, the connection ends with it.
            QObject::connect(dialog, &QDialog::accepted, dialog, after_file_accept);
        }
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(answer);
        QTest::mouseClick(button_of_role(button_box, QDialogButtonBox::AcceptRole), Qt::LeftButton);
    }

    // The box is recorded before it is answered, so its text is kept whichever way it is closed.
    void answer_box(QMessageBox* box) {
        // A box that would read its text as markup is marked.
        boxes << (box->textFormat() == Qt::PlainText ? QString() : QStringLiteral("MARKUP:")) +
                     box->windowTitle() + "|" + box->text();
        const QList<QAbstractButton*> choices = box->buttons();
        // A box with a single button offers no choice. It is clicked without taking an entry from
        // the prepared answers, which stay lined up with the real questions.
        if (choices.size() == 1) {
            QTest::mouseClick(choices.first(), Qt::LeftButton);
            return;
        }
        const QString wanted = buttons.isEmpty() ? QString() : buttons.takeFirst();
        if (wanted == QLatin1String("<close>")) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        // The match is on the full visible text, so a wrong label or language ends in the failure
        // below, which names both the wanted button and the question.
        for (QAbstractButton* button : choices) {
            if (button->text() == wanted) {
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        QFAIL(qPrintable("no button " + wanted + " in " + box->text()));
    }

    QTimer timer_;
    // A QPointer becomes null when its widget is destroyed. A later dialog that happens to be
    // allocated at the same address is therefore still seen as new.
    QPointer<QWidget> handled_;
};

// Runs `inspect` on the next popup menu, then presses `action_text` in it (Escape when empty).
// The waiting timer goes with the menu's answer, or with the returned pointer.
QPointer<QTimer> answer_next_menu(std::function<void(QMenu*)> inspect, QString action_text) {
    // The timer has no parent. It is released either by deleteLater once a menu has come, or by
    // the caller through the returned pointer when none does.
    auto* timer = new QTimer();
    timer->setInterval(10);
    // The menu runs its own event loop inside the call that opens it, and the timer fires in that
    // loop. The inspector and the text are captured by value, so they outlive this function;
    // whatever the inspector refers to must live until the menu is answered.
    QObject::connect(timer, &QTimer::timeout, [timer, inspect, action_text] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || !menu->isVisible()) return;
        // Stopped first, so that events processed by the inspector or by the click cannot start a
        // second answer. Deletion is deferred because this lambda belongs to the timer's
        // connection and its captures are still in use below.
        timer->stop();
        timer->deleteLater();
        inspect(menu);
        for (QAction* action : menu->actions()) {
            if (!action_text.isEmpty() && action->text() == action_text) {
                // actionGeometry is in the menu's own coordinates, so its centre can be clicked on
                // the menu directly.
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                return;
            }
        }
        // Also reached when no action has the wanted text, so the menu is closed and the call that
        // opened it can return.
        QTest::keyClick(menu, Qt::Key_Escape);
    });
    timer->start();
    // The raw pointer turns into a QPointer, which reads null once the timer has deleted itself.
    // Deleting through it afterwards does nothing.
    return timer;
}

}  // namespace

// Runs each case on freshly written Custom entries, while the shipped files are copied once for
// the whole run. A slot ending in _data supplies the rows of the slot with the same name without
// that ending, and the rows mostly hold expected texts and box messages that are compared as whole
// lists.
class LibraryBrowserTest : public QObject {
    Q_OBJECT

private:
    // Declared before folders_, which is built on this directory's path. Members are destroyed in
    // reverse order, so the directory outlives the object that was given its path.
    std::unique_ptr<QTemporaryDir> resources_;
    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    // Replaced by a new directory before each test, so files made by one test or data row are not
    // seen by the next.
    std::unique_ptr<QTemporaryDir> scratch_;

    QString custom_dir() const { return QString::fromStdString(folders_->custom_dir()); }
    QString scratch(const QString& name) const { return scratch_->filePath(name); }

    // The Custom library of every test: Mixer, Tea, Tea_1, a 79-character name, Тест_блок and
    // the stored module Pump.
    void reset_library() {
        // The whole folder goes first, because tests import, replace and add entries in it, and
        // leftovers would change the expected lists and the free copy names.
        QDir(custom_dir()).removeRecursively();
        QDir().mkpath(custom_dir());
        // Every code starts with "old " followed by the entry's name. An untouched Mixer therefore
        // reads "old Mixer", and an import that overwrote it is visible by the code alone.
        for (const std::string& name : {std::string("Mixer"), std::string("Tea"),
                                        std::string("Tea_1"), LONG_BASE, std::string("Тест_блок")})
            write_oblib(BlockLibKind::Custom, name, custom_template("old " + name));
        FileModuleStore store;
        save_module("Pump", module_project(), store);
        // Comes after both the block files and the module are written, so the reload finds the
        // complete library.
        reload_custom_library_templates();
        // Assigning the new directory destroys the previous one together with its contents.
        scratch_ = std::make_unique<QTemporaryDir>();
    }

    // A browser shown in the given view.
    std::unique_ptr<LibraryBrowser> shown_browser(std::string_view view,
                                                  const std::string& language = "ru") {
        // The language is set before the window is shown, and the default "ru" is why most
        // expected texts in these tests are Russian.
        auto browser = std::make_unique<LibraryBrowser>();
        browser->set_language(language);
        browser->resize(320, 600);
        browser->show();
        // Only a warning, since QVERIFY returns without a value and cannot be used in a function
        // that returns a pointer.
        if (!QTest::qWaitForWindowExposed(browser.get())) qWarning("browser not exposed");
        // The view is found by the key stored as item data, so neither its position nor its
        // translated label matters here.
        browser->view_box()->setCurrentIndex(
            browser->view_box()->findData(QString::fromLatin1(view.data(), view.size())));
        return browser;
    }

    // Gives the item's rectangle in viewport coordinates, where the mouse events are sent. An
    // unknown name gives an invalid rectangle, which click_item reports.
    QRect item_rect(LibraryBrowser& browser, const QString& name) {
        const QList<QListWidgetItem*> found =
            browser.blocks_list()->findItems(name, Qt::MatchExactly);
        if (found.isEmpty()) return {};
        // Scrolling comes first because the visual rectangle depends on the scroll position.
        // Without it, an item further down would get a point outside the viewport.
        browser.blocks_list()->scrollToItem(found.first());
        return browser.blocks_list()->visualItemRect(found.first());
    }

    // Clicks go to the viewport because that is the widget which receives the mouse events of an
    // item view. With Control as modifier, the click adds to the selection instead of replacing
    // it.
    void click_item(LibraryBrowser& browser, const QString& name,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QRect rect = item_rect(browser, name);
        QVERIFY2(rect.isValid(), qPrintable(name));
        QTest::mouseClick(browser.blocks_list()->viewport(), Qt::LeftButton, modifiers,
                          rect.center());
    }

private slots:
    // Runs once before the first test. It copies the shipped entries into a temporary resource
    // root, so the tests work on copies, and then hands that root to the isolated user folders.
    void initTestCase() {
        resources_ = std::make_unique<QTemporaryDir>();
        // Only these two kinds are copied. The Custom entries are written by reset_library before
        // each test.
        for (const char* kind : {"include", "network"}) {
            const QString from = QStringLiteral(ORVS_SOURCE_ROOT "/resources/block_lib/") + kind;
            const QString to = resources_->filePath(QStringLiteral("block_lib/") + kind);
            QDir().mkpath(to);
            for (const QString& name : QDir(from).entryList({"*.oblib"}, QDir::Files))
                QVERIFY(QFile::copy(from + "/" + name, to + "/" + name));
        }
        folders_ =
            std::make_unique<orvs_test::IsolatedUserFolders>(resources_->path().toStdString());
    }

    // Qt Test calls this before every test function and again for every data row, so rows may
    // change the library freely.
    void init() { reset_library(); }

    void views_and_filter_data() {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        // The order matters, as the lists are compared row by row. The networks view is not
        // alphabetical: SSH_Client comes after the WebSocket entries.
        const QStringList networks = {"TCP_Client",       "TCP_Server",       "UDP_Client",
                                      "WebSocket_Client", "WebSocket_Server", "SSH_Client",
                                      "COM_Connect",      "relay_orvic",      "ir_orvic"};
        // Here the names are sorted, and the stored module Pump stands between the blocks Mixer
        // and Tea rather than in a group of its own.
        const QStringList custom = {
            QString::fromStdString(LONG_BASE), "Mixer", "Pump", "Tea", "Tea_1", "Тест_блок"};
        QTest::newRow("networks whole") << "lib:networks"
                                        << "" << networks;
        QTest::newRow("networks tcp") << "lib:networks"
                                      << "tcp" << QStringList{"TCP_Client", "TCP_Server"};
        // Blanks around the text and its case make no difference: "  TCP " finds the same two
        // entries as "tcp" does.
        QTest::newRow("all tcp, blanks and capitals")
            << "lib:all"
            << "  TCP " << QStringList{"TCP_Client", "TCP_Server"};
        QTest::newRow("custom whole, modules among entries") << "lib:custom_user"
                                                             << "" << custom;
        // A search of blanks alone counts as no search, so the whole view stays.
        QTest::newRow("custom blank search") << "lib:custom_user"
                                             << "   " << custom;
        // Capital Cyrillic letters must find the mixed-case name, which a comparison that folds
        // only ASCII letters would miss.
        QTest::newRow("custom lower case beyond ASCII") << "lib:custom_user"
                                                        << "ТЕСТ" << QStringList{"Тест_блок"};
        // The text may match anywhere in a name: "gate" finds Gate_IN at its start and ORV_V_gate
        // at its end.
        QTest::newRow("builtin gate")
            << "lib:builtin"
            << "gate" << QStringList{"Gate", "Gate_IN", "Gate_OUT", "ORV_V_gate"};
        QTest::newRow("all a Custom entry") << "lib:all"
                                            << "mix" << QStringList{"Mixer"};
        QTest::newRow("nothing matches") << "lib:networks"
                                         << "zzz" << QStringList{};
    }

    void views_and_filter() {
        QFETCH(QString, view);
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        auto browser = shown_browser(view.toStdString());
        // Checked before typing, so a wrong unfiltered list is told apart from a wrong filter.
        QCOMPARE(list_texts(browser->blocks_list()), view_names(view.toStdString()));
        // Sent through type_text because some rows contain Cyrillic letters.
        type_text(browser->search_edit(), typed);
        QCOMPARE(list_texts(browser->blocks_list()), expected);
        QCOMPARE(browser->custom_footer()->isVisible(), view == "lib:custom_user");
    }

    // Typing filters the names read at the last view change or refresh; a refresh reads again.
    void typing_reads_no_file_until_refresh() {
        auto browser = shown_browser("lib:custom_user");
        QTest::keyClicks(browser->search_edit(), "m");
        // Written straight to disk behind the browser's back, between two key presses.
        write_oblib(BlockLibKind::Custom, "Mango", custom_template("x"));
        QTest::keyClicks(browser->search_edit(), "a");
        // The search is now "ma". Mixer and Pump contain "m" but not "ma", and Mango is not among
        // the names already read, so nothing is left.
        QCOMPARE(list_texts(browser->blocks_list()), QStringList{});
        browser->refresh_library_block_list();
        // The refresh reads the new file and keeps the typed search applied, so the list shows
        // Mango alone and not the whole view.
        QCOMPARE(list_texts(browser->blocks_list()), QStringList{"Mango"});
        QTest::keyClick(browser->search_edit(), Qt::Key_Backspace);
        // With the search back to "m", Pump appears too, as the letter is in the middle of its
        // name.
        QCOMPARE(list_texts(browser->blocks_list()), (QStringList{"Mango", "Mixer", "Pump"}));
    }

    void language_switch_keeps_view_data() {
        QTest::addColumn<QString>("language");
        // The four view labels in box order, followed by the placeholder of the search field.
        QTest::addColumn<QStringList>("views");
        // The two button labels, then their two tooltips, export before import in both pairs.
        QTest::addColumn<QStringList>("footer");
        QTest::newRow("ru") << "ru"
                            << QStringList{"Networks (подключения)", "Include (Встроенные)",
                                           "Custom (Пользовательские)", "All (Все)",
                                           "Поиск блока..."}
                            << QStringList{"Экспорт", "Импорт",
                                           "Экспорт выбранных блоков в папку (.oblib)",
                                           "Импорт блоков из файлов .oblib"};
        QTest::newRow("en") << "en"
                            << QStringList{"Networks (connections)", "Include (Built-in)",
                                           "Custom (User)", "All", "Search block..."}
                            << QStringList{"Export", "Import",
                                           "Export selected blocks to a folder (.oblib)",
                                           "Import blocks from .oblib files"};
    }

    void language_switch_keeps_view() {
        QFETCH(QString, language);
        QFETCH(QStringList, views);
        QFETCH(QStringList, footer);
        LibraryBrowser browser;
        browser.show();
        // A new browser starts on the view of everything, although that view is the last entry of
        // the box, and so its footer is hidden.
        QCOMPARE(browser.current_view_key(), QString("lib:all"));
        QVERIFY(browser.custom_footer()->isHidden());
        // Index 2 is the Custom view, as in the expected labels: networks, include, custom, all.
        browser.view_box()->setCurrentIndex(2);
        QVERIFY(browser.custom_footer()->isVisible());
        // Created after the view was changed by hand, so it counts only what the language switch
        // emits. Relabelling must not look like a change of view to listeners.
        QSignalSpy view_changes(browser.view_box(), &QComboBox::currentIndexChanged);
        browser.set_language(language.toStdString());
        QCOMPARE(view_changes.count(), 0);
        QCOMPARE(browser.current_view_key(), QString("lib:custom_user"));
        QVERIFY(browser.custom_footer()->isVisible());
        QStringList seen;
        for (int i = 0; i < browser.view_box()->count(); ++i)
            seen << browser.view_box()->itemText(i);
        seen << browser.search_edit()->placeholderText();
        QCOMPARE(seen, views);
        QCOMPARE(
            (QStringList{browser.export_button()->text(), browser.import_button()->text(),
                         browser.export_button()->toolTip(), browser.import_button()->toolTip()}),
            footer);
        // The look of the footer buttons is checked after the switch, so new texts must not cost
        // them their icon, cursor or height.
        for (QPushButton* button : {browser.export_button(), browser.import_button()}) {
            QVERIFY(button->isFlat());
            QCOMPARE(button->iconSize(), QSize(18, 18));
            QVERIFY(!button->icon().isNull());
            QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(button->minimumHeight() >= 28);
        }
        // The entries are still those of the Custom view after the relabelling.
        QCOMPARE(list_texts(browser.blocks_list()), view_names("lib:custom_user"));
    }

    // A drag started by the mouse carries the current item only, whatever else is selected; the
    // canvas view takes that payload as a drop and its callback adds the entry there.
    void drag_carries_current_entry_and_drops_on_canvas() {
        auto browser = shown_browser("lib:networks");
        // A plain click followed by two Control clicks selects three entries, and the last one
        // clicked becomes current.
        click_item(*browser, "UDP_Client");
        click_item(*browser, "TCP_Server", Qt::ControlModifier);
        click_item(*browser, "SSH_Client", Qt::ControlModifier);
        QCOMPARE(browser->blocks_list()->selectedItems().size(), 3);
        QCOMPARE(browser->blocks_list()->currentItem()->text(), QString("SSH_Client"));

        QStringList formats;
        QByteArray payload;
        Qt::DropActions actions;
        // Dragging blocks inside a mouse move sent below, in an event loop of its own. The outer
        // timer can fire only once such a loop runs, and the inner one then waits another 50 ms,
        // by which time the drag object exists.
        QTimer::singleShot(0, [&] {
            QTimer::singleShot(50, [&] {
                // A QDrag is a child of the widget it was started from, so it can be found under
                // the list.
                QDrag* drag = browser->blocks_list()->findChild<QDrag*>();
                if (drag != nullptr) {
                    formats = drag->mimeData()->formats();
                    payload = drag->mimeData()->data("application/x-orvs-block");
                    actions = drag->supportedActions();
                }
                // Called even when no drag was found. Without the cancel, the drag's loop would
                // wait for a mouse release that nobody sends.
                QDrag::cancel();
            });
        });
        QWidget* viewport = browser->blocks_list()->viewport();
        // TCP_Server is selected but not current at this point, which separates the pressed entry
        // from the last one clicked.
        const QPoint start = item_rect(*browser, "TCP_Server").center();
        QMouseEvent press(QEvent::MouseButtonPress, start, viewport->mapToGlobal(start),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &press);
        // A press on a selected item keeps the selection and makes that item current.
        QCOMPARE(browser->blocks_list()->currentItem()->text(), QString("TCP_Server"));
        // The pointer moves one, two and three start distances away from the press, for example
        // 10, 20 and 30 pixels for a distance of 10. The later steps are clearly past the
        // threshold at which an item view begins a drag.
        for (int step = 1; step <= 3; ++step) {
            const QPoint at = start + QPoint(0, step * QApplication::startDragDistance());
            // A move is caused by no button, hence NoButton, while the second argument says that
            // the left one is still held. Without a held button the view would not see a drag.
            QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewport, &move);
        }
        // One format and the bare name: the two other selected entries appear nowhere in the data.
        QCOMPARE(formats, QStringList{"application/x-orvs-block"});
        QCOMPARE(payload, QByteArray("TCP_Server"));
        QCOMPARE(actions, Qt::DropActions(Qt::CopyAction));

        // The drop on a real canvas view, whose callback adds the entry at the scene point.
        auto store = std::make_shared<FileModuleStore>();
        testing::CanvasFixture canvas(store);
        canvas.load(Project{});
        // Stands in for the canvas's owner: the view reports a drop to its host, and this host
        // turns it into a node. It borrows the fixture and the store declared before it, which
        // therefore outlive it.
        struct DroppingHost : testing::RecordingHost {
            testing::CanvasFixture* canvas;
            FileModuleStore* store;
            void drop_block(const QString& name, const QPointF& point) override {
                const std::optional<Json> templ =
                    node_template_for_library_name(name.toStdString());
                QVERIFY(templ.has_value());
                Node node = build_editor_stub_node(name.toStdString(), *templ, *store);
                // A fixed id lets the test look the item up afterwards, and the library name is
                // kept on the node as its source.
                node.id = "dropped";
                node.library_source_id = name.toStdString();
                node.x = point.x();
                node.y = point.y();
                // Added through an undo command rather than by writing to the project. The checks
                // below expect the node in the state as soon as the drop has been delivered.
                canvas->stack.push(new AddNodeCommand(&canvas->state, node));
            }
        } host;
        host.canvas = &canvas;
        host.store = store.get();
        CanvasView view(&canvas.scene, &host);
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QMimeData data;
        // The payload captured from the list's drag is reused as it came, so the two halves of the
        // test are joined by real data.
        data.setData("application/x-orvs-block", payload);
        const QPoint at(120, 90);
        // The enter event goes first, as it would with a real pointer, and must be accepted for
        // the drop to be allowed at all.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &drop);
        QVERIFY(drop.isAccepted());
        NodeItem* item = canvas.item("dropped");
        QVERIFY(item != nullptr);
        // One drop must give one node.
        QCOMPARE(canvas.state.project.nodes.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(
                     canvas.state.project.nodes.front().library_source_id.value_or("<none>")),
                 QString("TCP_Server"));
        // The drop point is in viewport coordinates while the node is placed in the scene. The two
        // agree only if the view maps the point before it calls the host.
        QCOMPARE(
            QPointF(canvas.state.project.nodes.front().x, canvas.state.project.nodes.front().y),
            view.mapToScene(at));
    }

    void double_click_names_the_entry() {
        auto browser = shown_browser("lib:custom_user");
        QSignalSpy spy(browser.get(), &LibraryBrowser::block_double_clicked);
        QWidget* viewport = browser->blocks_list()->viewport();
        const QPoint at = item_rect(*browser, "Тест_блок").center();
        // The presses and releases around the double click must not emit anything themselves: one
        // signal is expected for the whole sequence.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
        QCOMPARE(spy.count(), 1);
        // The Cyrillic name has to reach the listener unchanged.
        QCOMPARE(spy.at(0).at(0).toString(), QString("Тест_блок"));
    }

    void context_menu_data() {
        QTest::addColumn<QString>("view");
        // Clicked in this order, the first plainly and the rest with Control.
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("pointed");
        // Whether the two actions are expected to be enabled; both are listed in the menu in
        // either case.
        QTest::addColumn<bool>("edit");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<QString>("pressed");
        QTest::addColumn<QString>("emitted");
        QTest::newRow("custom block: edit") << "lib:custom_user" << QStringList{"Mixer"} << "Mixer"
                                            << true << true << "Редактировать"
                                            << "edit Mixer";
        QTest::newRow("stored module: edit and remove")
            << "lib:custom_user" << QStringList{"Pump"} << "Pump" << true << true
            << "Удалить из библиотеки"
            << "delete Pump";
        // Nothing is pressed, so the menu is closed with Escape, and the empty last column expects
        // no signal.
        QTest::newRow("built-in entry: neither")
            << "lib:all" << QStringList{"TCP_Client"} << "TCP_Client" << false << false << ""
            << "";
        // Editing follows the entry under the pointer, while removal follows the selection.
        // Pointing at the built-in Start disables the first, but the selected Mixer keeps the
        // second available.
        QTest::newRow("built-in current, Custom selected: remove only")
            << "lib:all" << QStringList{"Mixer", "Start"} << "Start" << false << true
            << "Удалить из библиотеки"
            << "delete Mixer";
        // Names are passed in the order they were clicked, Pump before Mixer, although the list
        // shows Mixer first. The built-in TCP_Client is dropped from the request.
        QTest::newRow("several in selection order, built-in left out")
            << "lib:all" << QStringList{"Pump", "TCP_Client", "Mixer"} << "Mixer" << true << true
            << "Удалить из библиотеки"
            << "delete Pump,Mixer";
    }

    void context_menu() {
        QFETCH(QString, view);
        QFETCH(QStringList, selected);
        QFETCH(QString, pointed);
        QFETCH(bool, edit);
        QFETCH(bool, remove);
        QFETCH(QString, pressed);
        QFETCH(QString, emitted);
        auto browser = shown_browser(view.toStdString());
        for (int i = 0; i < selected.size(); ++i)
            click_item(*browser, selected[i], i == 0 ? Qt::NoModifier : Qt::ControlModifier);
        // Both signals write into one list, so a wrong or an additional signal fails the
        // comparison as well.
        QStringList signals_seen;
        connect(browser.get(), &LibraryBrowser::library_block_edit_requested, this,
                [&](const QString& name) { signals_seen << "edit " + name; });
        connect(browser.get(), &LibraryBrowser::library_block_delete_requested, this,
                [&](const QStringList& names) { signals_seen << "delete " + names.join(','); });
        QStringList menu_texts;
        QList<bool> enabled;
        // The watcher has to be waiting before the menu is opened, because the menu blocks the
        // event delivery below until it is closed. The captured locals are still alive then.
        answer_next_menu(
            [&](QMenu* menu) {
                for (QAction* action : menu->actions()) {
                    menu_texts << action->text();
                    enabled << action->isEnabled();
                }
            },
            pressed);
        QWidget* viewport = browser->blocks_list()->viewport();
        const QPoint at = item_rect(*browser, pointed).center();
        QTest::mousePress(viewport, Qt::RightButton, {}, at);
        // The context menu event is normally sent by the platform after a right press. Here it is
        // sent by hand for the same point, with both local and global positions.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        QTest::mouseRelease(viewport, Qt::RightButton, {}, at);
        // The actions stay in the menu when they do not apply and are only disabled, so the texts
        // are the same for every row.
        QCOMPARE(menu_texts, (QStringList{"Редактировать", "Удалить из библиотеки"}));
        QCOMPARE(enabled, (QList<bool>{edit, remove}));
        // The right press must leave the pointed entry current without losing the rest of the
        // selection.
        QCOMPARE(browser->blocks_list()->currentItem()->text(), pointed);
        QCOMPARE(signals_seen, emitted.isEmpty() ? QStringList{} : QStringList{emitted});
    }

    void context_menu_only_over_items() {
        auto browser = shown_browser("lib:networks");
        bool opened = false;
        const QPointer<QTimer> waiting =
            answer_next_menu([&](QMenu*) { opened = true; }, QString());
        // A menu runs inside the call, where the watcher answers it.
        browser->_show_blocks_context_menu(
            QPoint(5, browser->blocks_list()->viewport()->height() - 3));
        QVERIFY(QApplication::activePopupWidget() == nullptr);
        QVERIFY(!opened);
        // No menu came, so the timer is still polling and refers to a local variable. It has to go
        // before the test returns.
        delete waiting.data();
    }

    // Export: the Custom entries among the selection, each copied through a temporary file that
    // takes the source's time and permissions; a failure never leaves a half file in place.
    void export_to_folder_data() {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("destination");  // "" cancels, "<vanish>" removes it on accept
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("exported");
        // Largest file size in bytes that can be written during the export; 0 sets no limit.
        QTest::addColumn<int>("size_limit");
        QTest::newRow("two blocks, an older copy replaced whole")
            << "lib:custom_user" << QStringList{"Mixer", "Tea"} << "out"
            << "ru" << QStringList{} << QStringList{"Mixer.oblib", "Tea.oblib"} << 0;
        // Pump is a stored module and has no .oblib file to copy. It is named in the message, and
        // the remaining selection is exported all the same.
        QTest::newRow("a module is a failure, the block goes")
            << "lib:custom_user" << QStringList{"Pump", "Mixer"} << "out"
            << "ru" << QStringList{"Экспорт|Не удалось экспортировать: Pump"}
            << QStringList{"Mixer.oblib"} << 0;
        QTest::newRow("in English")
            << "lib:custom_user" << QStringList{"Pump"} << "out"
            << "en" << QStringList{"Export|Could not export: Pump"} << QStringList{} << 0;
        QTest::newRow("nothing of Custom selected")
            << "lib:custom_user" << QStringList{} << "out"
            << "ru"
            << QStringList{"Экспорт|Выберите один или несколько пользовательских блоков в списке."}
            << QStringList{} << 0;
        QTest::newRow("folder vanished")
            << "lib:custom_user" << QStringList{"Mixer"} << "<vanish>"
            << "ru" << QStringList{"Экспорт|Укажите существующую папку."} << QStringList{} << 0;
        QTest::newRow("cancelled") << "lib:custom_user" << QStringList{"Mixer"} << ""
                                   << "ru" << QStringList{} << QStringList{} << 0;
        // With a limit of 40 bytes the copy cannot be written completely. The older file must then
        // still be in place with its old content, and no partial file may be beside it.
        QTest::newRow("a full disk keeps the older copy")
            << "lib:custom_user" << QStringList{"Mixer"} << "out"
            << "ru" << QStringList{"Экспорт|Не удалось экспортировать: Mixer"} << QStringList{}
            << 40;
        // A selected Custom entry is not enough: the export is bound to the Custom view and ends
        // without a dialog or a message.
        QTest::newRow("outside the Custom view nothing happens")
            << "lib:all" << QStringList{"Mixer"} << "out"
            << "ru" << QStringList{} << QStringList{} << 0;
    }

    void export_to_folder() {
        QFETCH(QString, view);
        QFETCH(QStringList, selected);
        QFETCH(QString, destination);
        QFETCH(QString, language);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, exported);
        QFETCH(int, size_limit);
        const QString out = scratch("out");
        QDir().mkpath(out);
        const QByteArray older = "an older, longer copy of the Mixer entry that must go entirely";
        // Every row starts with an older Mixer file in the target folder. It shows both that a
        // successful export replaces the content completely and that a failed one leaves it alone.
        write_bytes(out + "/Mixer.oblib", older);
        const QString mixer =
            QString::fromStdString(*find_oblib_path(BlockLibKind::Custom, "Mixer"));
        // A deliberate set of permissions, so that the comparison at the end has something
        // definite to find on the copy.
        QFile::setPermissions(
            mixer, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        // Fifty hours back, far from the moment of the export, so a copy that just got the current
        // time cannot pass as one that took over the source's.
        const auto old_time =
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(50);
        std::filesystem::last_write_time(mixer.toStdString(), old_time);

        auto browser = shown_browser(view.toStdString(), language.toStdString());
        for (int i = 0; i < selected.size(); ++i)
            click_item(*browser, selected[i], i == 0 ? Qt::NoModifier : Qt::ControlModifier);
        // Must be waiting before the export starts, because the folder dialog and the message open
        // inside the click.
        ModalAnswerer answers;
        if (destination == "<vanish>") {
            answers.files << out;
            // Removes the folder between the acceptance and the export's own check, which is the
            // one way to return a chosen folder that no longer exists.
            answers.after_file_accept = [out] { QDir(out).removeRecursively(); };
        } else {
            answers.files << (destination.isEmpty() ? QString() : out);
        }
        {
            // The limit lives only for this block, so the checks that follow run without it.
            std::unique_ptr<FileSizeLimit> limit;
            if (size_limit > 0) limit = std::make_unique<FileSizeLimit>(size_limit);
            // Outside the Custom view the footer is hidden; the export is asked for directly.
            if (browser->export_button()->isVisible()) {
                QTest::mouseClick(browser->export_button(), Qt::LeftButton);
            } else {
                browser->_export_selected_custom_blocks();
            }
        }
        QCOMPARE(answers.boxes, boxes);
        // Hidden files are listed too, so a temporary file left behind under a dotted name would
        // show up.
        QStringList written =
            QDir(out).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        // In these rows nothing replaced Mixer, so the older copy must be untouched and alone in
        // the folder. When the folder itself was removed, there is nothing left to compare.
        if (!exported.contains("Mixer.oblib")) {
            if (QDir(out).exists()) {
                QCOMPARE(read_bytes(out + "/Mixer.oblib"), older);
                QCOMPARE(written, QStringList{"Mixer.oblib"});
            }
            return;
        }
        QCOMPARE(written, exported);
        // The target is compared with the entry's present file in the library, covering bytes,
        // permissions and modification time.
        for (const QString& name : exported) {
            const QString source = QString::fromStdString(
                *find_oblib_path(BlockLibKind::Custom, QFileInfo(name).baseName().toStdString()));
            QCOMPARE(read_bytes(out + "/" + name), read_bytes(source));
            QCOMPARE(QFileInfo(out + "/" + name).permissions(), QFileInfo(source).permissions());
            QCOMPARE(std::filesystem::last_write_time((out + "/" + name).toStdString()),
                     std::filesystem::last_write_time(source.toStdString()));
        }
    }

    void import_files_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("files");  // "name=content" in the order chosen
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("signals_seen");
        QTest::addColumn<QStringList>("codes");  // "entry=code" after the import
        // One character over the limit of 80 that the expected message names.
        const QString long_name = QString(81, 'N');
        // Eight files, one box for each of the six refused and a summary for the other two. Empty
        // or wrongly encoded files count as unreadable, while valid JSON of the wrong shape gets
        // its own message. The last file carries its fields at the top level without a template
        // and is still accepted. Listeners hear of one change for the whole batch.
        QTest::newRow("bad files each warned, the rest imported")
            << "ru"
            << QStringList{"01_empty.oblib=",
                           "02_latin1.oblib=<latin1>",
                           "03_array.oblib=[1, 2]",
                           "04_list.oblib={\"name\": \"L\", \"template\": [1]}",
                           "05_long.oblib={\"name\": \"" + long_name +
                               "\", \"template\": {\"code\": \"x\"}}",
                           "06_pump.oblib={\"name\": \"Pump\", \"template\": {\"code\": \"x\"}}",
                           "07_fresh.oblib=<Fresh:new fresh>",
                           "08_flat.oblib={\"name\": \"Flat\", \"_block_type\": \"custom\", "
                           "\"code\": \"flat code\"}"}
            << QStringList{}
            << QStringList{"Импорт|Не удалось прочитать файл: 01_empty.oblib",
                           "Импорт|Не удалось прочитать файл: 02_latin1.oblib",
                           "Импорт|Некорректный .oblib (нет name/template): 03_array.oblib",
                           "Импорт|Некорректный .oblib (нет name/template): 04_list.oblib",
                           "Импорт|05_long.oblib: Имя не длиннее 80 символов.",
                           "Импорт|06_pump.oblib: Модуль «Pump» уже есть в библиотеке Custom.",
                           "Импорт|Добавлено блоков: 2."}
            << QStringList{"changed"}
            << QStringList{"Fresh=new fresh", "Flat=flat code", "Mixer=old Mixer"};
        // The replaced entries are reported first and the general change after them.
        QTest::newRow("replace")
            << "ru" << QStringList{"m.oblib=<Mixer:new mixer>"} << QStringList{"Заменить"}
            << QStringList{"Библиотека|Блок «Mixer» уже есть в пользовательской библиотеке.",
                           "Импорт|Добавлено блоков: 1."}
            << QStringList{"replaced Mixer=new mixer", "changed"} << QStringList{"Mixer=new mixer"};
        // Tea and Tea_1 are both in the library, so the copy moves on to Tea_2, and the two
        // existing entries keep their code.
        QTest::newRow("copy when X and X_1 exist writes X_2")
            << "ru" << QStringList{"t.oblib=<Tea:new tea>"} << QStringList{"Копия (_1)"}
            << QStringList{"Библиотека|Блок «Tea» уже есть в пользовательской библиотеке.",
                           "Импорт|Добавлено блоков: 1."}
            << QStringList{"changed"}
            << QStringList{"Tea=old Tea", "Tea_1=old Tea_1", "Tea_2=new tea"};
        // Nothing was imported, so there is neither a summary nor a signal.
        QTest::newRow("skip") << "ru" << QStringList{"m.oblib=<Mixer:new mixer>"}
                              << QStringList{"Пропустить"}
                              << QStringList{
                                     "Библиотека|Блок «Mixer» уже есть в пользовательской "
                                     "библиотеке."}
                              << QStringList{} << QStringList{"Mixer=old Mixer"};
        QTest::newRow("question closed counts as skip")
            << "ru" << QStringList{"m.oblib=<Mixer:new mixer>"} << QStringList{"<close>"}
            << QStringList{"Библиотека|Блок «Mixer» уже есть в пользовательской библиотеке."}
            << QStringList{} << QStringList{"Mixer=old Mixer"};
        // The base has 79 characters and "_1" adds two, which makes 81 and breaks the limit of 80.
        // The copy is refused, not shortened, and the existing entry stays as it was.
        QTest::newRow("copy of a 79-character base is refused")
            << "ru" << QStringList{"l.oblib=<" + QString::fromStdString(LONG_BASE) + ":new long>"}
            << QStringList{"Копия (_1)"}
            << QStringList{"Библиотека|Блок «" + QString::fromStdString(LONG_BASE) +
                               "» уже есть в пользовательской библиотеке.",
                           "Импорт|Не удалось подобрать свободное имя для копии: " +
                               QString::fromStdString(LONG_BASE)}
            << QStringList{}
            << QStringList{QString::fromStdString(LONG_BASE) + "=old " +
                           QString::fromStdString(LONG_BASE)};
        // The first file is written without a question and takes the name. The second then meets
        // it in the same run, and its copy becomes Twin_1.
        QTest::newRow("two files of one name ask for the second")
            << "ru" << QStringList{"a.oblib=<Twin:first>", "b.oblib=<Twin:second>"}
            << QStringList{"Копия (_1)"}
            << QStringList{"Библиотека|Блок «Twin» уже есть в пользовательской библиотеке.",
                           "Импорт|Добавлено блоков: 2."}
            << QStringList{"changed"} << QStringList{"Twin=first", "Twin_1=second"};
        // Two replacements arrive in one signal, in the order of the files, and the unreadable
        // third file does not hold them back.
        QTest::newRow("in English, replaced entries before the change")
            << "en" << QStringList{"m.oblib=<Mixer:new mixer>", "n.oblib=<Tea:new tea>", "z.oblib="}
            << QStringList{"Replace", "Replace"}
            << QStringList{"Library|The block «Mixer» already exists in the custom library.",
                           "Library|The block «Tea» already exists in the custom library.",
                           "Import|Could not read file: z.oblib", "Import|Imported blocks: 2."}
            << QStringList{"replaced Mixer=new mixer,Tea=new tea", "changed"}
            << QStringList{"Mixer=new mixer", "Tea=new tea"};
        // The chosen files exist when the dialog is accepted and are altered just afterwards, so
        // the failure appears only on reading.
        QTest::newRow("a file that vanished or became a folder after the choice")
            << "ru"
            << QStringList{"1_gone.oblib=<Gone:x>", "2_dir.oblib=<Dir:x>",
                           "3_fresh.oblib=<Fresh:fresh>"}
            << QStringList{}
            << QStringList{"Импорт|Не удалось прочитать файл: 1_gone.oblib",
                           "Импорт|Не удалось прочитать файл: 2_dir.oblib",
                           "Импорт|Добавлено блоков: 1."}
            << QStringList{"changed"} << QStringList{"Fresh=fresh", "Gone=<none>", "Dir=<none>"};
        // The angle brackets are outside the allowed characters, so the entry is refused. The
        // answerer would prefix the recorded box with "MARKUP:" if its text were not set to plain.
        QTest::newRow("markup in a name shows as typed")
            << "ru" << QStringList{"m.oblib={\"name\": \"<b>Bold</b>\", \"template\": {\"code\": \"x\"}}"}
            << QStringList{}
            << QStringList{"Импорт|m.oblib: Допустимы буквы, цифры, пробел, «-», «_», «.», "
                           "круглые скобки."}
            << QStringList{} << QStringList{};
    }

    void import_files() {
        QFETCH(QString, language);
        QFETCH(QStringList, files);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, signals_seen);
        QFETCH(QStringList, codes);
        const QString source = scratch("source");
        QStringList names;
        for (const QString& file : files) {
            // The row is split at its first "=" only, so a content that has further equals signs
            // stays whole.
            const QString name = file.section('=', 0, 0);
            const QString content = file.section('=', 1);
            QByteArray bytes = content.toUtf8();
            if (content == "<latin1>") {
                // The byte E9 followed by a quotation mark is not valid UTF-8, which makes the
                // file undecodable although its JSON would otherwise be well formed.
                bytes = "{\"name\": \"Caf\xe9\", \"template\": {\"code\": \"x\"}}";
            } else if (content.startsWith('<') && content.endsWith('>') && content.contains(':')) {
                // Short form for a regular entry: "<Mixer:new mixer>" becomes a document named
                // Mixer with the code "new mixer". The text "<latin1>" never gets here, as the
                // branch above takes it.
                const QString inner = content.mid(1, content.size() - 2);
                bytes = oblib_bytes(inner.section(':', 0, 0).toStdString(),
                                    inner.section(':', 1).toStdString());
            }
            write_bytes(source + "/" + name, bytes);
            // Several names are typed into one field, each in quotation marks and separated by
            // blanks, which is how Qt's file dialog reads a multiple selection.
            names << "\"" + name + "\"";
        }
        auto browser = shown_browser("lib:custom_user", language.toStdString());
        QStringList seen;
        // Both signals append to one list, so their order is checked and not just their presence.
        connect(browser.get(), &LibraryBrowser::custom_library_replaced_on_import, this,
                [&](const ReplacedLibraryEntries& entries) {
                    QStringList parts;
                    for (const auto& [name, templ] : entries)
                        parts << QString::fromStdString(name) + "=" +
                                     QString::fromStdString(templ["code"].get<std::string>());
                    seen << "replaced " + parts.join(',');
                });
        connect(browser.get(), &LibraryBrowser::custom_blocks_library_changed, this,
                [&] { seen << "changed"; });
        ModalAnswerer modal;
        // The names typed next are bare, so the dialog has to be moved to the source folder first.
        modal.folders << source;
        modal.files << names.join(' ');
        modal.buttons = answers;
        // Runs for every row, but only one has files with these names; elsewhere both removals
        // fail and nothing changes. The second file is replaced by a folder of the same name,
        // which exists but cannot be read as a file.
        modal.after_file_accept = [source] {
            QFile::remove(source + "/1_gone.oblib");
            if (QFile::remove(source + "/2_dir.oblib")) QDir().mkpath(source + "/2_dir.oblib");
        };
        QTest::mouseClick(browser->import_button(), Qt::LeftButton);
        QCOMPARE(modal.boxes, boxes);
        QCOMPARE(seen, signals_seen);
        // Read from the library itself, so the signals and the stored result are checked
        // separately.
        for (const QString& code : codes) {
            QCOMPARE(QString::fromStdString(saved_code(code.section('=', 0, 0).toStdString())),
                     code.section('=', 1));
        }
        // A replaced entry keeps its own file.
        if (signals_seen.value(0).startsWith("replaced Mixer")) {
            QCOMPARE(
                QFileInfo(QString::fromStdString(*find_oblib_path(BlockLibKind::Custom, "Mixer")))
                    .fileName(),
                QString("Mixer.oblib"));
        }
    }

    void import_write_failure_is_warned() {
        // The source file is written before the limit is set. Its 4000 characters of code exceed
        // the 1000 bytes allowed later, so reading succeeds and only the write into the library
        // fails.
        write_bytes(scratch("big.oblib"), oblib_bytes("Fresh", std::string(4000, 'x')));
        auto browser = shown_browser("lib:custom_user");
        QSignalSpy changed(browser.get(), &LibraryBrowser::custom_blocks_library_changed);
        ModalAnswerer modal;
        modal.files << scratch("big.oblib");
        {
            FileSizeLimit limit(1000);
            QTest::mouseClick(browser->import_button(), Qt::LeftButton);
        }
        QCOMPARE(modal.boxes.size(), 1);
        // Only the start is fixed: the entry's name is expected, whereas the reason that follows
        // is not compared.
        QVERIFY2(modal.boxes[0].startsWith("Импорт|Fresh: "), qPrintable(modal.boxes[0]));
        QCOMPARE(changed.count(), 0);
        QVERIFY(!name_exists_in_custom_oblib_store("Fresh"));
        // Looks for any file with the name in it, hidden ones included, so an unfinished temporary
        // file would be found as well.
        QCOMPARE(
            QDir(custom_dir()).entryList({".*", "*"}, QDir::Files | QDir::Hidden).filter("Fresh"),
            QStringList{});
    }

    void copy_names_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("occupied");
        QTest::addColumn<QString>("expected");  // "<none>" for no name
        // Blanks around the base are removed before the name is used.
        QTest::newRow("free base") << " Brew " << QStringList{} << "Brew";
        // The suffixes are tried in rising order, and the first free one wins.
        QTest::newRow("X and X_1 taken") << "Tea" << QStringList{"Tea", "Tea_1"} << "Tea_2";
        QTest::newRow("79 characters")
            << QString::fromStdString(LONG_BASE) << QStringList{QString::fromStdString(LONG_BASE)}
            << "<none>";
        QStringList all;
        // Builds Full, Full_1 and so on up to Full_499, 500 names in all. With each of them taken
        // the search gives up and does not go on to Full_500.
        for (int i = 0; i < 500; ++i) all << (i == 0 ? QString("Full") : QString("Full_%1").arg(i));
        QTest::newRow("all 500 taken") << "Full" << all << "<none>";
        // Pump is missing from the occupied names and is known only from the module store, so the
        // name must be checked there too. The result is no name at all, not Pump_1.
        QTest::newRow("a stored module's name is refused") << "Pump" << QStringList{} << "<none>";
    }

    void copy_names() {
        QFETCH(QString, base);
        QFETCH(QStringList, occupied);
        QFETCH(QString, expected);
        std::set<std::string> taken;
        for (const QString& name : occupied) taken.insert(name.toStdString());
        // Opened after init has saved Pump, so it sees the stored module.
        FileModuleStore store;
        const std::optional<std::string> name =
            _next_free_custom_display_name(base.toStdString(), taken, store);
        QCOMPARE(name ? QString::fromStdString(*name) : QString("<none>"), expected);
    }

    void add_to_library_dialog_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("hint");  // "<default>" for none
        // Window title, hint, field label, then the OK and Cancel buttons.
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("ru default hint")
            << "ru"
            << "<default>"
            << QStringList{"Добавить блок в библиотеку",
                           "Блок появится в разделе Custom под этим именем.", "Имя блока", "Ок",
                           "Отмена"};
        QTest::newRow("en given hint, markup as typed")
            << "en"
            << "<b>Saved</b> as a module"
            << QStringList{"Add to library", "<b>Saved</b> as a module", "Block name", "OK",
                           "Cancel"};
    }

    void add_to_library_dialog() {
        QFETCH(QString, language);
        QFETCH(QString, hint);
        QFETCH(QStringList, texts);
        // Left unset for the default, which is different from passing an empty hint.
        std::optional<QString> given;
        if (hint != "<default>") given = hint;
        for (const bool accept : {true, false}) {
            // The suggested name is given with blanks on both sides, and the field is expected to
            // show it without them.
            AddCustomBlockToLibraryDialog dialog("  My block ", nullptr, language, given);
            auto* form = dialog.findChild<QFormLayout*>();
            auto* label = qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::LabelRole)->widget());
            QCOMPARE((QStringList{dialog.windowTitle(), dialog.hint_label()->text(), label->text(),
                                  dialog.buttons()->button(QDialogButtonBox::Ok)->text(),
                                  dialog.buttons()->button(QDialogButtonBox::Cancel)->text()}),
                     texts);
            // Plain text makes the tags in the given hint appear literally instead of turning the
            // word bold.
            QCOMPARE(dialog.hint_label()->textFormat(), Qt::PlainText);
            QVERIFY(dialog.hint_label()->wordWrap());
            QCOMPARE(dialog.name_edit()->text(), QString("My block"));
            // exec blocks until the dialog is closed, so the input is queued beforehand and runs
            // inside the dialog's loop. With the dialog as context, the call is dropped if the
            // dialog goes first.
            QTimer::singleShot(0, &dialog, [&] {
                QVERIFY(QTest::qWaitForWindowExposed(&dialog));
                QCOMPARE(dialog.size(), QSize(400, 120));
                // Selecting everything makes the typed text replace the suggestion instead of
                // being added to it.
                dialog.name_edit()->selectAll();
                QTest::keyClicks(dialog.name_edit(), "  Typed name  ");
                QTest::mouseClick(dialog.buttons()->button(accept ? QDialogButtonBox::Ok
                                                                  : QDialogButtonBox::Cancel),
                                  Qt::LeftButton);
            });
            QCOMPARE(dialog.exec(), accept ? int(QDialog::Accepted) : int(QDialog::Rejected));
            // The name is trimmed when it is read and remains available after a cancel, so the
            // caller has to look at the result of exec to know whether to use it.
            QCOMPARE(dialog.block_name(), QString("Typed name"));
        }
    }

    void sync_dialog_data() {
        QTest::addColumn<QString>("language");
        // Title, joined column headers, the two button labels, then one line per table row with
        // its cells joined by a bar.
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("ru") << "ru" << QStringList{"Конфликт библиотеки проекта",
                                                   "Имя|Тип|Исп.|Действие",
                                                   "Заменить все из проекта",
                                                   "Везде оставить локальные",
                                                   "Mixer|блок|3|Оставить локальный",
                                                   "Pump|модуль|0|Оставить локальный",
                                                   "Mixer|блок|1|Оставить локальный"};
        QTest::newRow("en") << "en"
                            << QStringList{"Library sync conflict",    "Name|Type|Uses|Action",
                                           "Replace all from project", "Keep all local",
                                           "Mixer|block|3|Keep local", "Pump|module|0|Keep local",
                                           "Mixer|block|1|Keep local"};
    }

    void sync_dialog() {
        QFETCH(QString, language);
        QFETCH(QStringList, texts);
        // Mixer appears twice with different paths, because the bundle may hold two entries of one
        // name. The last number of each entry is the use count shown in the third column.
        const std::vector<LibraryBundleEntry> entries = {
            {"Mixer", "block", "library/blocks/Mixer.oblib", "aa", 3},
            {"Pump", "module", "library/modules/Pump.morv", "bb", 0},
            {"Mixer", "block", "library/blocks/Mixer_2.oblib", "cc", 1}};
        LibraryBundleSyncDialog dialog(entries, language);
        QStringList seen{dialog.windowTitle()};
        QStringList headers;
        for (int c = 0; c < 4; ++c) headers << dialog.table()->horizontalHeaderItem(c)->text();
        seen << headers.join('|') << dialog.replace_all_button()->text()
             << dialog.keep_all_button()->text();
        for (int row = 0; row < dialog.table()->rowCount(); ++row) {
            QStringList cells;
            for (int c = 0; c < 3; ++c) cells << dialog.table()->item(row, c)->text();
            // The fourth column holds a combo box instead of an item text, so its choice is read
            // from the box of the same row.
            cells << dialog.action_boxes()[row]->currentText();
            seen << cells.join('|');
        }
        QCOMPARE(seen, texts);
        QVERIFY(dialog.table()->horizontalHeader()->stretchLastSection());
        QCOMPARE(dialog.table()->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(dialog.table()->selectionBehavior(), QAbstractItemView::SelectRows);
        using Choices = QMap<QString, QString>;
        // The result is keyed by name, so three rows give two choices. Before any click everything
        // keeps the local version.
        QCOMPARE(dialog.resolutions(), (Choices{{"Mixer", "keep_local"}, {"Pump", "keep_local"}}));

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.size(), QSize(720, 320));
        // The button sets the rows but does not close the dialog, so single rows can still be
        // changed afterwards.
        QTest::mouseClick(dialog.replace_all_button(), Qt::LeftButton);
        QCOMPARE(dialog.resolutions(), (Choices{{"Mixer", "replace"}, {"Pump", "replace"}}));
        // The later row of a repeated name decides.
        dialog.action_boxes()[0]->setCurrentIndex(0);
        QCOMPARE(dialog.resolutions(), (Choices{{"Mixer", "replace"}, {"Pump", "replace"}}));
        // Row 2 is the second Mixer. Index 0 is the choice to keep the local entry, and now that
        // the later row has it, the result for the name changes.
        dialog.action_boxes()[2]->setCurrentIndex(0);
        QCOMPARE(dialog.resolutions(), (Choices{{"Mixer", "keep_local"}, {"Pump", "replace"}}));
        QTest::mouseClick(dialog.keep_all_button(), Qt::LeftButton);
        QCOMPARE(dialog.resolutions(), (Choices{{"Mixer", "keep_local"}, {"Pump", "keep_local"}}));
        QVERIFY(dialog.isVisible());

        // Cancel and OK close it with their results.
        for (const auto& [button, result] :
             {std::pair{QDialogButtonBox::Cancel, int(QDialog::Rejected)},
              std::pair{QDialogButtonBox::Ok, int(QDialog::Accepted)}}) {
            // The click is queued because exec blocks. The button is captured by an initialiser,
            // since a structured binding cannot be captured by name in C++17. The same dialog is
            // run twice, so it must be usable again after Cancel.
            QTimer::singleShot(0, &dialog, [&dialog, button = button] {
                auto* box = dialog.findChild<QDialogButtonBox*>();
                QTest::mouseClick(box->button(button), Qt::LeftButton);
            });
            QCOMPARE(dialog.exec(), result);
        }
    }

    void sync_dialog_sizes() {
        // Without entries the dialog must still be constructed and give an empty result.
        LibraryBundleSyncDialog none({}, "ru");
        QCOMPARE(none.table()->rowCount(), 0);
        QVERIFY(none.resolutions().isEmpty());
        std::vector<LibraryBundleEntry> many;
        // A thousand different names, so none fall together in the result and the count of choices
        // equals the count of rows.
        for (int i = 0; i < 1000; ++i)
            many.push_back({"E" + std::to_string(i), "block", "p", "s", i});
        LibraryBundleSyncDialog big(many, "en");
        QCOMPARE(big.table()->rowCount(), 1000);
        QTest::mouseClick(big.replace_all_button(), Qt::LeftButton);
        const auto choices = big.resolutions();
        QCOMPARE(choices.size(), 1000);
        // The last entry is checked by name, which shows that the click reached the end of the
        // table.
        QCOMPARE(choices.value("E999"), QString("replace"));
    }
};

ORVS_QTEST_MAIN(LibraryBrowserTest, false)
#include "test_library_browser.moc"
