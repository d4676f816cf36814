// Canvas costs on the offscreen platform: a full repaint of a 1600 x 1000 canvas view with its
// grid (median of 50 frames after warm-up) with 1,000 and 5,000 blocks and as many links, at
// zoom 1 and fitted to all blocks, and with 200 annotations also while panning; one Ctrl+wheel
// step with its repaint; loading the 5,000-block project onto the scene, also with 200
// annotations (50 of them text boxes); the refit of a text box per keystroke at 200 and 100,000
// characters; recording a group move of 500 blocks and 20 annotations and
// undoing and redoing all of its steps; the drop test of a 16-port bundle; renaming a port that
// 500 links end on; updating every block from the library over 1,000 and 5,000 blocks made from
// 50 templates; opening a 10,000-block document onto a shown view as the window does (load,
// sheet, fit, paint); fitting and painting with content at 1e10; and one hit test near a wire
// 1e9 long and near a short one.

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsView>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QUndoStack>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_grid_project.hpp"
#include "canvas/annotation_items.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/library_sync.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

using namespace orvs;
using orvs_bench::grid_project;

namespace {

// 150 rectangles and 50 text boxes spread over the blocks, every fourth one a text box.
void add_annotations(Project& project) {
    Json entries = Json::array();
    for (int i = 0; i < 200; ++i) {
        const bool text = i % 4 == 3;
        Json entry{{"id", "a" + std::to_string(i)},
                   {"kind", text ? "text" : "rect"},
                   {"sheet", "List_1"},
                   {"x", (i % 20) * 750.0 - 20},
                   {"y", (i / 20) * 1400.0},
                   {"w", 600.0},
                   {"h", 300.0}};
        if (text) entry["text"] = "Note " + std::to_string(i) + ": pumps, valves and the hall";
        entries.push_back(std::move(entry));
    }
    project.meta["canvas_annotations_v1"] = std::move(entries);
}

// The median time of a keystroke typed at the end of a text box holding the text.
double refit_ms_per_keystroke(const QString& text, int keystrokes) {
    ResizableTextAnnotation box(QRectF(0, 0, 240, 120), "t", "List_1", text, {});
    std::vector<double> times;
    for (int i = 0; i < keystrokes; ++i) {
        QTextCursor cursor = box.editor()->textCursor();
        cursor.movePosition(QTextCursor::End);
        QElapsedTimer timer;
        timer.start();
        cursor.insertText(QStringLiteral("x"));
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double median_repaint_ms(QGraphicsView& view) {
    for (int i = 0; i < 5; ++i) view.viewport()->repaint();
    std::vector<double> frames;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer timer;
        timer.start();
        view.viewport()->repaint();
        frames.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(frames.begin(), frames.end());
    return (frames[24] + frames[25]) / 2;
}

// A host that does nothing and allows nothing, as the view requires one.
class IdleHost : public CanvasHost {
public:
    bool offers(CanvasHostGroup) const override { return false; }
    void delete_selected() override {}
    void drop_block(const QString&, const QPointF&) override {}
    void copy_selected() override {}
    void paste_nodes(const QPointF&) override {}
    void toggle_lock_selected(bool) override {}
    void toggle_comment_selected(bool) override {}
    void quick_toggle_comment() override {}
    void toggle_link_comment(const CanvasIds&, bool) override {}
    bool port_log_menu_eligible(const CanvasIds&) const override { return false; }
    bool port_log_menu_checked(const CanvasIds&) const override { return false; }
    void toggle_port_log(const CanvasIds&) override {}
    void set_all_port_logs(bool) override {}
    void add_node_to_library(const std::string&) override {}
    bool library_update_menu_eligible(const CanvasIds&) const override { return false; }
    void update_node_from_library(const std::string&) override {}
    bool all_library_update_menu_eligible(const CanvasIds&) const override { return false; }
    void update_all_nodes_from_library() override {}
    void open_link_inject(const std::string&) override {}
    void show_linked_blocks(const std::string&) override {}
    void external_project_urls_dropped(const QStringList&) override {}
};
IdleHost idle_host;

// The median time of one Ctrl+wheel notch, alternating in and out around the middle.
double wheel_step_ms(CanvasView& view) {
    const QPointF at(view.viewport()->width() / 2.0, view.viewport()->height() / 2.0);
    std::vector<double> steps;
    for (int i = 0; i < 40; ++i) {
        QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(),
                          QPoint(0, i % 2 ? -120 : 120), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        QElapsedTimer timer;
        timer.start();
        QApplication::sendEvent(view.viewport(), &wheel);
        // The step's repaint belongs to it.
        view.viewport()->repaint();
        steps.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(steps.begin(), steps.end());
    return steps[steps.size() / 2];
}

// The view at the size the figures are taken in, shown and settled.
void show_view(CanvasView& view) {
    view.resize(1600, 1000);
    view.show();
    QApplication::processEvents();
}

void paint_figures(int count, bool annotated = false) {
    ProjectState state;
    QUndoStack stack;
    CanvasScene scene(&state, &stack, {});
    Project project = grid_project(count);
    if (annotated) add_annotations(project);
    state.set_project(std::move(project));
    scene.reload();
    CanvasView view(&scene, &idle_host);
    show_view(view);
    view.centerOn(QPointF(800, 500));
    const char* with = annotated ? "_200_annotations" : "";
    std::printf("paint_ms_%d_blocks%s_zoom_1: %.2f\n", count, with, median_repaint_ms(view));
    if (annotated) {
        std::printf("ctrl_wheel_step_ms_%d_blocks%s_zoom_1: %.2f\n", count, with,
                    wheel_step_ms(view));
        view.resetTransform();
        view.centerOn(QPointF(800, 500));
        // While the middle button pans: no fine grid and no antialiasing.
        view._middle_pan_begin(QPoint(800, 500));
        std::printf("paint_ms_%d_blocks%s_panning: %.2f\n", count, with, median_repaint_ms(view));
        view._middle_pan_end();
    }
    view.fit_nodes_in_view();
    std::printf("paint_ms_%d_blocks%s_fit_all: %.2f\n", count, with, median_repaint_ms(view));
    if (annotated) {
        std::printf("ctrl_wheel_step_ms_%d_blocks%s_fit_all: %.2f\n", count, with,
                    wheel_step_ms(view));
        return;
    }
    // What the blocks and the wires each take of a fitted frame.
    for (const auto& [id, link] : scene.link_items()) link->setVisible(false);
    std::printf("paint_ms_%d_blocks_fit_all_blocks_only: %.2f\n", count, median_repaint_ms(view));
    for (const auto& [id, link] : scene.link_items()) link->setVisible(true);
    for (const auto& [id, node] : scene.node_items()) node->setVisible(false);
    std::printf("paint_ms_%d_blocks_fit_all_wires_only: %.2f\n", count, median_repaint_ms(view));
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> ports;
    for (int i = 1; i <= count; ++i) ports.push_back(prefix + std::to_string(i));
    return ports;
}

Node init_node(const std::string& id, double x, std::vector<std::string> inputs,
               std::vector<std::string> outputs) {
    Node node;
    node.id = id;
    node.block_type = "init";
    node.x = x;
    node.inputs = std::move(inputs);
    node.outputs = std::move(outputs);
    return node;
}

// Dropping a bundle of 16 outputs on a block of 16 typed inputs, probed as on a pointer move.
void drop_probe_figure() {
    ProjectState state;
    QUndoStack stack;
    CanvasScene scene(&state, &stack, {});
    Project project = grid_project(5000);
    Node source = init_node("bundle_source", 0, {}, numbered("out_", 16));
    for (const std::string& port : source.outputs) source.output_types[port] = "Int";
    Node target = init_node("bundle_target", 400, numbered("in_", 16), {});
    for (const std::string& port : target.inputs) target.input_types[port] = "Bool";
    project.nodes.push_back(source);
    project.nodes.push_back(target);
    state.set_project(std::move(project));
    scene.reload();
    scene.link_drag().start_temp_link("bundle_source", "out_1", QPointF(), source.outputs);
    NodeItem* item = scene.node_items().at("bundle_target");
    const QPointF at = item->mapToScene(item->port_center(PortSide::in, "in_1"));
    const std::optional<PortHit> hit = scene.find_port_hit(at);
    const int probes = 20000;
    int valid = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < probes; ++i) valid += scene.link_drag().temp_link_drop_valid(hit) ? 1 : 0;
    const double us = timer.nsecsElapsed() / 1e3 / probes;
    std::printf("drop_probe_us_16_port_bundle_5000_blocks: %.2f\n", us);
    std::printf("drop_probe_valid: %d\n", valid == probes ? 1 : 0);
}

// One block with 500 links into one input, that input renamed and back, median of 21.
void rename_figure() {
    ProjectState state;
    QUndoStack stack;
    CanvasScene scene(&state, &stack, {});
    Project project = grid_project(5000);
    project.nodes.push_back(init_node("hub", -400, {"in_1", "in_2"}, {"out_1"}));
    for (int i = 0; i < 500; ++i) {
        Link link;
        link.id = "hub_" + std::to_string(i);
        link.source_node_id = "n" + std::to_string(i);
        link.source_port = "out_1";
        link.target_node_id = "hub";
        link.target_port = "in_2";
        project.links.push_back(std::move(link));
    }
    state.set_project(std::move(project));
    scene.reload();
    std::vector<double> runs;
    for (int i = 0; i < 21; ++i) {
        Node renamed = *state.get_node("hub");
        renamed.inputs[1] = i % 2 ? "in_2" : "level";
        QElapsedTimer timer;
        timer.start();
        state.update_node(renamed);
        runs.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("apply_node_update_ms_rename_port_500_links: %.2f\n", runs[runs.size() / 2]);
    std::printf("apply_node_update_links_kept: %zu\n", state.project.links.size());
}

// Blocks on a grid made from 50 library templates, each wired to the next, updated at once.
double update_all_ms(int count) {
    ProjectState state;
    QUndoStack stack;
    const auto store = std::make_shared<FileModuleStore>();
    CanvasScene scene(&state, &stack, {}, store);
    Project project = grid_project(count);
    for (int i = 0; i < count; ++i) {
        Node& node = project.nodes[static_cast<std::size_t>(i)];
        node.library_source_id = "Template " + std::to_string(i % 50);
        node.title = *node.library_source_id + "_" + std::to_string(i);
        node.inputs = {"enable", "in_1"};
        node.outputs = {"out_1"};
        node.alias_inputs = Json::object();
    }
    for (Link& link : project.links) link.source_port = "out_1";
    state.set_project(std::move(project));
    scene.reload();
    QElapsedTimer timer;
    timer.start();
    const auto [updated, names] = update_all_nodes_from_library(state, *store);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (updated != count || names.size() != 50) std::printf("update_all_unexpected: %d\n", updated);
    return ms;
}

void library_update_figures() {
    QTemporaryDir temp;
    const std::string root = temp.path().toStdString();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root + "/config"));
    set_storage_roots(StorageRoots{root, root + "/exe"});
    for (int k = 0; k < 50; ++k) {
        Json templ = {{"_block_type", "logic"},
                      {"params", {{"gain", std::to_string(k)}}},
                      {"inputs", {"enable", "in_1", "in_2"}},
                      {"outputs", {"out_1", "out_2"}},
                      {"input_types", {{"enable", "Int"}, {"in_1", "Any"}, {"in_2", "Int"}}},
                      {"code", "ctx.set_output('out_1', ctx.get_input('in_1'))"}};
        write_oblib(BlockLibKind::Custom, "Template " + std::to_string(k), templ);
    }
    reload_custom_library_templates();
    const double small = update_all_ms(1000);
    const double large = update_all_ms(5000);
    std::printf("update_all_ms_1000_blocks_50_templates: %.1f\n", small);
    std::printf("update_all_ms_5000_blocks_50_templates: %.1f\n", large);
    std::printf("update_all_growth_1000_to_5000: %.2f\n", large / small);
    set_storage_roots(std::nullopt);
    qunsetenv("XDG_CONFIG_HOME");
}

// From the loaded document to the canvas fitted and painted, the window's steps, median of 3.
void open_figure(int count) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        ProjectState state;
        QUndoStack stack;
        CanvasScene scene(&state, &stack, {});
        CanvasView view(&scene, &idle_host);
        show_view(view);
        Project project = grid_project(count);
        QElapsedTimer timer;
        timer.start();
        state.set_project(std::move(project));
        scene.set_project_state(&state);
        scene.set_undo_stack(&stack);
        scene.reload();
        scene.set_active_sheet_name(QStringLiteral("List_1"));
        view.fit_nodes_in_view();
        view.viewport()->repaint();
        runs.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("open_%d_ms: %.1f\n", count, runs[1]);
}

// 1,000 blocks near the origin and two wired blocks 1e10 away, fitted and painted.
void far_fit_figure() {
    ProjectState state;
    QUndoStack stack;
    CanvasScene scene(&state, &stack, {});
    Project project = grid_project(1000);
    for (const double far : {1e10, -1e10}) {
        Node node = project.nodes.front();
        node.id = "far" + std::to_string(far > 0);
        node.x = far;
        node.y = far / 2;
        project.nodes.push_back(node);
        Link link = project.links.front();
        link.id = "to_" + node.id;
        link.target_node_id = node.id;
        project.links.push_back(link);
    }
    state.set_project(std::move(project));
    scene.reload();
    CanvasView view(&scene, &idle_host);
    show_view(view);
    std::vector<double> runs;
    for (int i = 0; i < 21; ++i) {
        view.resetTransform();
        QElapsedTimer timer;
        timer.start();
        view.fit_nodes_in_view();
        view.viewport()->repaint();
        runs.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("fit_paint_far_ms: %.2f\n", runs[runs.size() / 2]);
}

// One link search at a point 5 units off a wire, median of many, for a wire of that length.
double hit_us(double length) {
    ProjectState state;
    QUndoStack stack;
    CanvasScene scene(&state, &stack, {});
    Project project;
    project.nodes = {init_node("a", 0, {}, {"out_1"}), init_node("b", length, {"in_1"}, {})};
    project.nodes[1].y = length / 3000;
    Link link;
    link.id = "wire";
    link.source_node_id = "a";
    link.source_port = "out_1";
    link.target_node_id = "b";
    link.target_port = "in_1";
    project.links = {link};
    state.set_project(std::move(project));
    scene.reload();
    const QPointF at = scene.link_items().at("wire")->path().pointAtPercent(0.3) + QPointF(0, 5);
    std::vector<double> runs;
    std::size_t found = 0;
    for (int i = 0; i < 201; ++i) {
        QElapsedTimer timer;
        timer.start();
        found += scene.find_links_at(at).size();
        runs.push_back(timer.nsecsElapsed() / 1e3);
    }
    if (found != runs.size()) std::printf("hit_missed_wire_length: %g\n", length);
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    install_canvas_font_substitutes();

    // The first load of the process also starts the font machinery and shapes every label.
    ProjectState state;
    QUndoStack stack;
    CanvasScene scene(&state, &stack, {});
    state.set_project(grid_project(5000));
    QElapsedTimer timer;
    timer.start();
    scene.reload();
    std::printf("load_ms_5000_blocks_first_in_process: %.1f\n", timer.nsecsElapsed() / 1e6);

    paint_figures(1000);
    paint_figures(5000);
    paint_figures(5000, true);

    state.set_project(grid_project(5000));
    timer.restart();
    scene.reload();
    std::printf("load_ms_5000_blocks: %.1f\n", timer.nsecsElapsed() / 1e6);
    Project annotated = grid_project(5000);
    add_annotations(annotated);
    state.set_project(std::move(annotated));
    timer.restart();
    scene.reload();
    std::printf("load_ms_5000_blocks_200_annotations: %.1f\n", timer.nsecsElapsed() / 1e6);

    std::printf("text_refit_ms_per_keystroke_200_chars: %.2f\n",
                refit_ms_per_keystroke(QString(200, QLatin1Char('a')).replace(7, 1, ' '), 21));
    std::printf("text_refit_ms_per_keystroke_100000_chars: %.2f\n",
                refit_ms_per_keystroke(QStringLiteral("word ").repeated(20000), 5));

    // A drag has moved 500 selected blocks and 20 annotations; the release records one step per
    // block and per annotation.
    for (int i = 0; i < 20; ++i) {
        CanvasAnnotationItem* item =
            scene.annotations()._annotation_item_by_id("a" + std::to_string(i * 10));
        item->setSelected(true);
        item->setPos(item->pos() + QPointF(37, 23));
    }
    std::vector<NodeItem*> moved;
    for (int i = 0; i < 500; ++i) {
        NodeItem* item = scene.node_items().at("n" + std::to_string(i * 10));
        item->setSelected(true);
        item->setPos(item->pos() + QPointF(37, 23));
        moved.push_back(item);
    }
    const QPointF grabbed_from = moved.front()->pos() - QPointF(37, 23);
    timer.restart();
    scene._node_item_moved("n0", grabbed_from, moved.front()->pos());
    std::printf("group_move_record_ms_500_blocks_20_annotations: %.1f\n",
                timer.nsecsElapsed() / 1e6);
    timer.restart();
    while (stack.canUndo()) stack.undo();
    std::printf("group_move_undo_all_ms: %.1f\n", timer.nsecsElapsed() / 1e6);
    timer.restart();
    while (stack.canRedo()) stack.redo();
    std::printf("group_move_redo_all_ms: %.1f\n", timer.nsecsElapsed() / 1e6);
    std::printf("group_move_steps: %d\n", stack.count());

    drop_probe_figure();
    rename_figure();
    library_update_figures();
    open_figure(10000);
    far_fit_figure();
    std::printf("hit_long_wire_us: %.1f\n", hit_us(1e9));
    std::printf("hit_short_wire_us: %.1f\n", hit_us(400));
    return 0;
}
