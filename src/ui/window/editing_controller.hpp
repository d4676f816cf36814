#pragma once

// The editing commands on the active sheet: delete, copy and paste, lock and comment, port
// logs, blocks added from and updated to the library, the block editor and the properties
// panel, the annotation tools of the toolbar, and what the window shows of the selection.

#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canvas/canvas_host.hpp"
#include "canvas/canvas_scene.hpp"
#include "core/log_category.hpp"
#include "models/project.hpp"

class QAction;
class QUndoStack;

namespace orvs {

class ProjectState;
struct WindowContext;

inline constexpr double _PASTE_SAME_SHEET_OFFSET = 24.0;

class EditingController : public QObject {
    Q_OBJECT

public:
    EditingController(const WindowContext& context, QObject* parent);

    // While one lives, selection changes are not shown; the last one to go shows the selection
    // once (a command that removes or selects many items would otherwise show it per item).
    class SelectionDisplayHold {
    public:
        explicit SelectionDisplayHold(EditingController* editing);
        ~SelectionDisplayHold();
        SelectionDisplayHold(const SelectionDisplayHold&) = delete;
        SelectionDisplayHold& operator=(const SelectionDisplayHold&) = delete;

    private:
        EditingController* editing_;
    };

    // The scene, the active document and its undo stack all exist.
    bool _editing_ready() const;

    void delete_selected_entities();
    void copy_selected_nodes();
    void paste_nodes(const std::optional<QPointF>& scene_point = std::nullopt);
    void set_selected_blocks_locked(bool locked);
    void set_selected_blocks_commented(bool commented);
    void toggle_selection_commented();
    void set_selected_links_commented(const CanvasIds& link_ids, bool commented);
    bool canvas_port_log_menu_eligible(const CanvasIds& node_ids) const;
    bool canvas_port_log_menu_checked(const CanvasIds& node_ids) const;
    void toggle_selected_nodes_port_log(const CanvasIds& node_ids);
    void set_all_project_port_logs(bool enabled);
    // A running engine takes the block's port log and store flags at once.
    void _sync_running_worker_port_log(const std::string& node_id);

    void add_block_from_library(const QString& library_name, const QPointF& scene_point);
    bool canvas_library_update_menu_eligible(const CanvasIds& node_ids) const;
    bool canvas_all_library_update_menu_eligible(const CanvasIds& node_ids) const;
    void _on_update_node_from_library_request(const std::string& node_id);
    void _on_update_all_nodes_from_library_request();

    void edit_node(const QString& node_id);
    void on_properties_changed(const orvs::Json& data);
    void on_canvas_selection_changed();
    // The selection shown again when the canvas drew records it shows.
    void on_scene_followed(const orvs::ProjectChanges& changes);

    // The toolbar's rectangle and text tools (one at a time) and the view leaving its tool.
    void _on_annotate_rect_triggered(bool checked);
    void _on_annotate_text_triggered(bool checked);
    void _on_annotation_exited();

signals:
    // The status bar's text of the selection.
    void selection_text_changed(const QString& text);
    // One link is selected: its incoming values are shown from what was kept.
    void link_selected(const QString& link_id);
    // The block editor's Help button.
    void help_for_node_requested(const orvs::Node& node);

private:
    // The label, the sidebar and the selected link of this selection.
    void _show_selection(const CanvasScene::SelectedIds& selection);
    void _start_annotation_tool(bool checked, const QString& mode, QAction* other,
                                const char* status_key);
    ProjectState* project_state() const;
    QUndoStack* undo_stack() const;
    // The editing rules over the active document; new blocks go on its shown sheet.
    CanvasEditRules _edit_rules() const;
    // The selected blocks and links, from one read of the canvas selection.
    CanvasScene::SelectedIds _selection() const;
    QString _nodes_sheet_name(const std::vector<Node>& nodes) const;
    std::pair<double, double> _paste_translation(const QString& active_sheet) const;
    CanvasIds _port_log_eligible_node_ids(const CanvasIds& node_ids) const;
    static bool _node_has_any_port_log(const Node& node);
    // One macro with one "Edit Block" per pair (before, after); nothing at all without pairs.
    int _push_node_edits(const QString& macro_text, std::vector<std::pair<Node, Node>> edits);
    // The blocks' port logs switched on or off in one macro; gives the ids that changed.
    std::vector<std::string> _apply_port_log_flags(const CanvasIds& node_ids, bool enabled,
                                                   const QString& macro_text);

    const WindowContext& context_;
    int _selection_display_holds = 0;
    std::vector<Node> _node_clipboard;
    std::vector<Link> _link_clipboard;
    QString _clipboard_source_sheet = QStringLiteral("List_1");
    int _paste_serial = 0;
};

}  // namespace orvs
