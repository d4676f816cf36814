// Shots of several open documents: the window with three of them in the explorer, and the
// questions of closing the window, closing a project and deleting a sheet.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>
#include <QUndoGroup>
#include <functional>
#include <memory>

#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "gallery.hpp"
#include "ui/left_library.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"

namespace gallery {
namespace {

// A main window is filled with three small projects and photographed, either whole or through the
// message box that a close or delete request brings up. three_documents does the common set-up,
// using block for the nodes and add_document to register each project with the documents
// controller; box_shot then runs a request, grabs its box and declines it. Every shot builds its
// own window, so a dirty flag set for one does not reach the next. Sheet names tie the parts
// together: nodes, project meta and the delete request have to spell them alike.
orvs::Node block(const std::string& id, const std::string& title, double x, double y,
                 const std::string& sheet) {
    orvs::Node node;
    node.id = id;
    node.title = title;
    node.x = x;
    node.y = y;
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    node.sheet_name = sheet;
    return node;
}

// Registers a document without opening a file. The project goes in first and the dirty flag
// second, so the caller's value is the one that stays. The controller's signals are connected
// last, after the document is in its list and its undo stack is in the group. The returned id is
// what later requests use.
QString add_document(orvs::MainWindow& window, orvs::Project project, std::optional<QString> path,
                     bool dirty) {
    orvs::OpenProjectDocument document = orvs::OpenProjectDocument::create(&window);
    document.state->set_project(std::move(project), std::move(path));
    document.state->set_dirty(dirty);
    window.documents()->_open_documents.push_back(document);
    window.documents()->undo_group()->addStack(document.undo_stack);
    window.documents()->_connect_doc_signals(document);
    return document.doc_id;
}

// Three documents on the workspace, the unsaved third one active.
std::unique_ptr<orvs::MainWindow> three_documents(const char* language) {
    fresh_window_settings(language);
    auto window = std::make_unique<orvs::MainWindow>();
    window->resize(1520, 920);
    window->show();
    settle(200);
    const bool english = QString::fromLatin1(language) == QLatin1String("en");
    // Removes the document the window starts with, so that only the three added below remain.
    // front() relies on there being one.
    window->documents()->_close_document(window->documents()->open_documents().front().doc_id,
                                         false);

    orvs::Project plant;
    plant.name = "plant";
    plant.nodes = {block("p1", "Pump_1", 0, 0, "List_1"), block("p2", "Valve", 320, 0, "List_1")};
    add_document(*window, plant, QStringLiteral("/home/operator/projects/plant.lorv"), false);
    orvs::Project hall;
    hall.name = "hall_b";
    hall.nodes = {block("h1", "Lamp", 0, 0, "Main")};
    add_document(*window, hall, QStringLiteral("/home/operator/projects/hall_b.lorv"), false);
    orvs::Project station;
    station.name = english ? "Pump station" : "Насосная станция";
    // The second sheet is listed here under the same name that block s4 carries and that
    // delete_sheet_box asks to delete.
    station.meta = orvs::Json{{"sheet_names", {"List_1", english ? "Alarms" : "Аварии"}},
                              {"sheet_name", "List_1"}};
    station.nodes = {block("s1", "Start", 0, 0, "List_1"),
                     block("s2", "TCP_Client_1", 320, -80, "List_1"),
                     block("s3", english ? "Pressure" : "Давление", 320, 120, "List_1"),
                     block("s4", "Gate_OUT", 0, 0, english ? "Alarms" : "Аварии")};
    // No path and dirty true make this the project that was never saved; the other two have paths
    // and start unchanged.
    const QString active = add_document(*window, station, std::nullopt, true);
    window->app_state->set_screen(orvs::Screen::WORKSPACE);
    window->documents()->_activate_document(active);
    settle(300);
    QTreeWidget* tree = window->left_panel->project_tree;
    // Opens the block list of the active project only. The tree holds rows of all three documents,
    // so both the row type and the document id are checked, and it is read after settling, once
    // the rows exist.
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->type() == orvs::ProjectTree::BLOCKS_ROW &&
            (*it)->data(0, orvs::ROLE_DOC_ID).toString() == active)
            (*it)->setExpanded(true);
    }
    // Done after activation, as the canvas then shows the station's nodes; settling again lets the
    // new view be painted.
    window->canvas->fit_nodes_in_view();
    settle(300);
    return window;
}

// Runs `trigger`, grabs the first message box it shows and answers it with its reject button.
QImage box_shot(const std::function<void()>& trigger) {
    QImage image;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        // settle below runs events inside this callback, so the timer has to be stopped first or
        // it would enter the callback again.
        poll.stop();
        settle(150);
        image = box->grab().toImage();
        // Declining leaves the documents and the window as they were, and ends the box so that the
        // blocked trigger can return.
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::RejectRole) button->click();
        }
    });
    poll.start(20);
    trigger();
    QElapsedTimer clock;
    // Covers a box that appears only after the trigger returned. With none within 5 seconds the
    // result is a null image.
    clock.start();
    while (image.isNull() && clock.elapsed() < 5000) settle(20);
    poll.stop();
    return image;
}

QImage window_close_box(const char* language, int dirty_documents) {
    auto window = three_documents(language);
    // The third document is dirty already, so only the rest are marked: for 3 the loop marks the
    // first two, for 1 it marks none and the box speaks of a single project.
    for (int i = 0; i < dirty_documents - 1; ++i)
        window->documents()
            ->open_documents()
            .at(static_cast<std::size_t>(i))
            .state->set_dirty(true);
    settle(50);
    return box_shot([&] { window->close(); });
}

QImage close_project_box(const char* language) {
    auto window = three_documents(language);
    // The id is copied before the request; with no active document it would be empty.
    const QString active = window->documents()->_active_document_id.value_or(QString());
    return box_shot([&] { window->documents()->on_explorer_project_close_requested(active); });
}

QImage delete_sheet_box(const char* language) {
    auto window = three_documents(language);
    const QString active = window->documents()->_active_document_id.value_or(QString());
    // Has to equal the second sheet's name from three_documents in the same language.
    const QString sheet = QString::fromLatin1(language) == QLatin1String("en")
                              ? QStringLiteral("Alarms")
                              : QStringLiteral("Аварии");
    return box_shot(
        [&] { window->documents()->on_explorer_sheet_delete_requested(active, sheet); });
}

const QColor MENU(0x25, 0x25, 0x26);
const QColor TOOLBAR(0x1F, 0x20, 0x24);
const QColor DIALOG(0x1B, 0x1D, 0x22);

}  // namespace

std::vector<Shot> documents_shots() {
    // Fixed points in the 1520 x 920 window of three_documents; resizing it or moving the toolbar
    // calls for new ones.
    const std::vector<PixelProbe> window_chrome{
        {QPoint(700, 15), MENU, QStringLiteral("menu bar")},
        {QPoint(1000, 60), TOOLBAR, QStringLiteral("toolbar")}};
    const std::vector<PixelProbe> box{{QPoint(2, 2), DIALOG, QStringLiteral("box background"), 2}};
    // In the first two shots the window is a temporary that lives until the end of the expression,
    // so the image is complete before the window is destroyed.
    return {
        {QStringLiteral("documents_three_ru.png"),
         [] { return three_documents("ru")->grab().toImage(); }, window_chrome},
        {QStringLiteral("documents_three_en.png"),
         [] { return three_documents("en")->grab().toImage(); }, window_chrome},
        {QStringLiteral("box_unsaved_one_ru.png"), [] { return window_close_box("ru", 1); }, box},
        {QStringLiteral("box_unsaved_many_en.png"), [] { return window_close_box("en", 3); }, box},
        {QStringLiteral("box_close_project_ru.png"), [] { return close_project_box("ru"); }, box},
        {QStringLiteral("box_delete_sheet_en.png"), [] { return delete_sheet_box("en"); }, box},
    };
}

}  // namespace gallery
