#pragma once

// The graphics scene of the canvas: one block item per block of the shown document, one link
// item per drawn link and the annotation items, only those of the active sheet visible. It
// follows the document's announcements and writes no record itself; block moves and the drawn
// links and boxes become undo commands. It keeps the selection, the scene rectangle large
// enough for panning and fitting, and the hit tests of the view.

#include <QColor>
#include <QGraphicsScene>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QUndoStack>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "canvas/annotation_items.hpp"
#include "canvas/canvas_host.hpp"
#include "canvas/connection_item.hpp"
#include "canvas/edit_rules.hpp"
#include "canvas/link_drag_tool.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/scene_annotations.hpp"
#include "canvas/scene_base.hpp"
#include "models/project.hpp"
#include "storage/library_templates.hpp"

class QGraphicsView;

namespace orvs {

inline constexpr double DEFAULT_SCENE_SIDE = 4000.0;
inline constexpr double PAN_EXPAND_MARGIN = 96.0;
inline constexpr double PAN_EXPAND_STEP = 1200.0;

// The 12 x 12 cell of a scene point, floored towards minus infinity.
using LinkBucket = std::pair<double, double>;

struct LinkPick {
    ConnectionItem* link = nullptr;
    LinkBucket bucket;
    std::vector<std::string> order;
    int index = 0;
};

// The link of a pick among the links under a point (in the order find_links_at gives), the 12 x 12
// cell of the point and the order: a pick that cycles moves to the next link when the cell and
// the order are those of the pick before. No pick for an empty list, which callers never pass.
std::optional<LinkPick> pick_link_at(const QPointF& point,
                                     const std::vector<ConnectionItem*>& links,
                                     const std::optional<LinkBucket>& bucket,
                                     const std::vector<std::string>& order, int index, bool cycle);

class CanvasScene : public CanvasSceneBase {
    Q_OBJECT

public:
    static constexpr std::string_view MIME_TYPE = "application/x-orvs-block";

    // Without a module store the user's module folder is read.
    CanvasScene(ProjectState* project_state, QUndoStack* undo_stack, SceneLogFn logger,
                std::shared_ptr<const ModuleStore> module_store = nullptr,
                QObject* parent = nullptr);
    ~CanvasScene() override;

    ProjectState* project_state() const override { return project_state_; }
    QUndoStack* undo_stack() const override { return undo_stack_; }
    // Where the scene's lines go; commands pushed for the scene's gestures log there too.
    const SceneLogFn& logger() const override { return logger_; }
    // A document switch: both, then reload.
    void set_project_state(ProjectState* project_state);
    void set_undo_stack(QUndoStack* undo_stack);
    // Rebuilds every item from the document, as a document switch or a load needs.
    void reload();
    LinkDragTool& link_drag() override { return link_drag_; }
    SceneAnnotations& annotations() { return annotations_; }

    const std::unordered_map<std::string, NodeItem*>& node_items() const override {
        return node_items_;
    }
    const std::unordered_map<std::string, ConnectionItem*>& link_items() const override {
        return link_items_;
    }
    const QString& active_sheet_name() const override { return active_sheet_name_q_; }
    bool _qt_alive() const override { return alive_; }

    // Sheets: only the items of the shown sheet are visible.
    void set_active_sheet_name(const QString& sheet_name);
    void _apply_sheet_visibility() override;
    void update_gate_partner_highlights_from_selection();
    // The same for these selected block ids, read by the caller.
    void update_gate_partner_highlights(const std::vector<std::string>& selected_node_ids);
    bool is_gate_partner_highlight(std::string_view node_id) const override;

    // Selection.
    std::vector<std::string> selected_node_ids() const;
    std::vector<std::string> selected_link_ids() const;
    // selected_node_ids and selected_link_ids from one read of the selection.
    struct SelectedIds {
        std::vector<std::string> nodes;
        std::vector<std::string> links;
    };
    SelectedIds selected_ids() const;
    // Only these blocks, those drawn, selected.
    void select_nodes(const std::vector<std::string>& node_ids);

    // Scene rectangle.
    std::optional<QRectF> nodes_bounding_rect() const;
    void ensure_scene_rect_covers_nodes(std::optional<double> extra_margin = std::nullopt);
    void expand_scene_rect_for_pan(QGraphicsView* view, double dx, double dy);
    // Whether blocks keep a drawn copy between frames; the view turns it off where blocks are
    // too small for a copy to pay, as a first frame would build thousands of them.
    void set_node_caching(bool cached);

    // Hit testing.
    std::vector<ConnectionItem*> find_links_at(const QPointF& point,
                                               std::optional<double> max_distance = std::nullopt);
    std::optional<PortHit> find_port_hit(const QPointF& scene_point) const;

    // Asked and told by the items.
    bool is_multi_selected_output(std::string_view node_id, std::string_view port) const override;
    bool is_multi_selected_input(std::string_view node_id, std::string_view port) const override;
    void refresh_links_for_selected_nodes() override;
    void _content_item_changed(QGraphicsItem* item) override;
    void _content_item_removed(QGraphicsItem* item) override;
    void _emit_link_double_clicked(const std::string& link_id) override;
    void _selection_drag_finished(QGraphicsItem* grabbed) override;
    // A drag of a block ended: one "Move Node" step for it and for each other selected block
    // drawn away from its stored place.
    void _node_item_moved(const QString& node_id, const QPointF& old_pos,
                          const QPointF& new_pos) override;
    void _node_item_edit_requested(const QString& node_id) override;

signals:
    void node_edit_requested(const QString& node_id);
    void link_double_clicked(const QString& link_id);
    // Every item is about to be deleted (a rebuild); whoever holds an item lets go of it.
    void items_about_to_clear();
    // The undo stack moved or was replaced: gestures under way end.
    void undo_index_changed();
    // The items show what the document announced.
    void followed(const orvs::ProjectChanges& changes);

private:
    // Exact bounds of the visible content, kept per item as it changes. A growing item widens
    // them at once; one that leaves or shrinks from an edge has them found again when next asked.
    class ContentBounds {
    public:
        void set(const QGraphicsItem* item, const std::optional<QRectF>& rect);
        void clear();
        std::optional<QRectF> bounds() const;

    private:
        struct Edges {
            double left, top, right, bottom;
            void widen(const QRectF& rect);
            bool on_edge(const QRectF& rect) const;
        };
        std::unordered_map<const QGraphicsItem*, QRectF> rects_;
        mutable std::optional<Edges> edges_;  // when known; empty while rects_ is
        mutable bool stale_ = false;
    };

    using IdSet =
        std::unordered_set<std::string, CanvasEditRules::TransparentHash, std::equal_to<>>;

    // Shows the items of the active sheet, a block where `node_shown` says so and a link where
    // both its blocks show, and hides the others.
    void show_active_sheet(const std::function<bool(const std::string&)>& node_shown);
    // A new shown sheet: false when it is the shown one already. show_taken_sheet then shows it.
    bool take_sheet_name(std::string sheet_name);
    void show_taken_sheet();

    void log(const QString& message, const QVariantMap& values = {}) const;
    NodeItem* create_node_item(const Node& node, const LibraryNameLookup& library);
    void repaint_node(const std::string& node_id) const;
    // Draws a link the document holds and shows it when both its blocks are on the shown sheet.
    void place_link_item(const Link& link);
    ConnectionItem* _render_link(const Link& link);
    // The id of a link item this scene draws; null for any other item.
    const std::string* drawn_link_id(QGraphicsItem* candidate) const;
    void drop_link_item(const std::string& link_id);
    // Lays the link's wire between the ports it joins; false when a block is not drawn.
    bool route_link(ConnectionItem* item, const Link& link) const;
    void update_links_for_node(const std::string& node_id);

    // Makes, drops and refreshes items as the document announces its records.
    void follow(const ProjectChanges& changes);
    void follow_nodes(const RecordChange& change, const LibraryNameLookup& library);
    void follow_links(const RecordChange& change);
    void watch_undo_stack();
    // Pushes a "Move Node" step for every selected block drawn away from its stored position
    // but the one given, and stores every moved selected annotation but the one given.
    void record_selection_moves(const std::string& skip_node_id, QGraphicsItem* skip_item);

    QPointer<ProjectState> project_state_;
    QPointer<QUndoStack> undo_stack_;
    SceneLogFn logger_;
    std::shared_ptr<const ModuleStore> module_store_;
    bool alive_ = true;

    std::unordered_map<std::string, NodeItem*> node_items_;
    std::unordered_map<std::string, ConnectionItem*> link_items_;
    quint64 next_link_sequence_ = 0;
    bool commands_enabled_ = true;
    bool node_caching_ = true;
    LinkDragTool link_drag_;
    SceneAnnotations annotations_;
    QMetaObject::Connection undo_stack_watch_;
    QMetaObject::Connection project_watch_;

    IdSet gate_partner_highlight_ids_;
    std::string active_sheet_name_ = std::string(DEFAULT_SHEET_NAME);
    QString active_sheet_name_q_ =
        QString::fromUtf8(DEFAULT_SHEET_NAME.data(), DEFAULT_SHEET_NAME.size());
    ContentBounds content_bounds_;
};

}  // namespace orvs
