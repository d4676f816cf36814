// Editing costs on the canvas of a shown main window holding 5,000 blocks and 5,000 links:
// pasting 500 blocks with their 499 links and undoing that, deleting every block and undoing
// that, and a rubber-band selection of every block with the window's reaction to it. Then one
// retitle of a selected block through its command, until the canvas, the explorer and the
// properties have followed, in projects of 100 and of 10,000 blocks.

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsView>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTest>
#include <QUndoStack>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_grid_project.hpp"
#include "bench_support_qt.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/undo_commands.hpp"
#include "core/app_state.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/editing_controller.hpp"

using namespace orvs;
using orvs_bench::grid_project;

namespace {

void load(MainWindow& window, Project project) {
    ProjectState* state = window.documents()->project_state();
    state->set_project(std::move(project));
    window.scene->reload();
    window.documents()->undo_stack()->clear();
    QCoreApplication::processEvents();
}

void select_all_blocks(MainWindow& window) {
    QPainterPath everything;
    everything.addRect(window.scene->sceneRect());
    window.scene->setSelectionArea(everything);
}

double elapsed_ms(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    QCoreApplication::processEvents();
    return timer.nsecsElapsed() / 1e6;
}

// Median of retitles of one selected block, each through the command with the events it posts.
// The canvas draws no frame meanwhile: without an item index a frame walks every item, whatever
// changed (the paint figures of the canvas bench measure that). Without `frames` no other widget
// draws one either: what follows an edit is then measured apart from the frames of the widgets
// that show it, which cost the same at any project size.
double edit_one_block_ms(MainWindow& window, int count, bool frames) {
    load(window, grid_project(count, false));
    window.scene->clearSelection();
    NodeItem* item = window.scene->node_items().at("n0");
    item->setSelected(true);
    // At full size on the block, as it is edited.
    window.canvas->resetTransform();
    window.canvas->centerOn(item);
    QCoreApplication::processEvents();
    QWidget* held = frames ? window.canvas->viewport() : static_cast<QWidget*>(&window);
    held->setUpdatesEnabled(false);
    ProjectState* state = window.documents()->project_state();
    int serial = 0;
    const double ms = orvs_bench::median_ms(21, [&] {
        Node after = *state->get_node("n0");
        after.title = "Edited " + std::to_string(++serial);
        window.documents()->undo_stack()->push(
            new EditNodeCommand(state, *state->get_node("n0"), after));
        QCoreApplication::processEvents();
    });
    held->setUpdatesEnabled(true);
    QCoreApplication::processEvents();
    return ms;
}

}  // namespace

void print_main_window_editing_figures() {
    MainWindow window;
    window.resize(1600, 1000);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return;
    window.app_state->set_screen(Screen::WORKSPACE);
    window.stack->setCurrentWidget(window.canvas);
    QCoreApplication::processEvents();

    load(window, grid_project(5000, false));
    window.scene->clearSelection();
    for (int i = 0; i < 500; ++i)
        window.scene->node_items().at("n" + std::to_string(i))->setSelected(true);
    window.editing()->copy_selected_nodes();
    std::printf("paste_500_ms: %.1f\n", elapsed_ms([&] { window.editing()->paste_nodes(); }));
    std::printf("undo_paste_500_ms: %.1f\n",
                elapsed_ms([&] { window.documents()->undo_stack()->undo(); }));

    load(window, grid_project(5000, false));
    select_all_blocks(window);
    std::printf("delete_5000_ms: %.1f\n",
                elapsed_ms([&] { window.editing()->delete_selected_entities(); }));
    std::printf("undo_delete_5000_ms: %.1f\n",
                elapsed_ms([&] { window.documents()->undo_stack()->undo(); }));

    load(window, grid_project(5000, false));
    window.scene->clearSelection();
    window.canvas->fit_nodes_in_view();
    QCoreApplication::processEvents();
    QWidget* viewport = window.canvas->viewport();
    const QPoint from(2, 2);
    const QPoint to(viewport->width() - 3, viewport->height() - 3);
    const double select_ms = elapsed_ms([&] {
        QTest::mousePress(viewport, Qt::LeftButton, {}, from);
        QTest::mouseMove(viewport, to);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    });
    std::printf("select_5000_ms: %.1f\n", select_ms);
    std::printf("select_5000_selected_blocks: %zu\n", window.scene->selected_node_ids().size());

    for (const int count : {100, 10000}) {
        std::printf("edit_one_block_%d_ms: %.2f\n", count, edit_one_block_ms(window, count, false));
        std::printf("edit_one_block_%d_with_frames_ms: %.2f\n", count,
                    edit_one_block_ms(window, count, true));
    }
}
