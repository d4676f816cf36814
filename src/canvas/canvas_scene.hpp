#pragma once

// The graphics scene of the canvas: one block item per block of the shown document, one link
// item per drawn link and the annotation items, only those of the active sheet visible. It keeps
// the document and the items in step, records block moves as undo commands, keeps the scene
// rectangle large enough for panning and fitting, and carries the live marks of a run.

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
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/scene_base.hpp"
#include "models/project.hpp"
#include "storage/library_templates.hpp"

class QGraphicsView;

namespace orvs {

inline constexpr double DEFAULT_SCENE_SIDE = 4000.0;
inline constexpr double PAN_EXPAND_MARGIN = 96.0;
inline constexpr double PAN_EXPAND_STEP = 1200.0;
inline constexpr double ANNOTATION_Z = -2.0;
inline constexpr double ANNOTATION_Z_STEP = 0.01;
inline constexpr double ANNOTATION_Z_RECT = -2.0;
inline constexpr double ANNOTATION_Z_RECT_MAX = -1.26;
inline constexpr double ANNOTATION_Z_TEXT = -1.25;
inline constexpr double ANNOTATION_Z_MAX = -0.5;

// The 12 x 12 cell of a scene point, floored towards minus infinity.
using LinkBucket = std::pair<double, double>;

struct LinkPick {
    ConnectionItem* link = nullptr;
    LinkBucket bucket;
    std::vector<std::string> order;
    int index = 0;
};

class CanvasScene : public CanvasSceneBase {
    Q_OBJECT

public:
    using TransparentHash = CanvasEditRules::TransparentHash;

    static constexpr std::string_view MIME_TYPE = "application/x-orvs-block";
    static constexpr double _MARQUEE_PORT_MARGIN = 10.0;
    // The temporary wire: as started, over a valid drop target, over anything else.
    static const QColor TEMP_LINK_COLOR;
    static const QColor TEMP_LINK_VALID_COLOR;
    static const QColor TEMP_LINK_INVALID_COLOR;

    // Without a module store the user's module folder is read.
    CanvasScene(ProjectState* project_state, QUndoStack* undo_stack, SceneLogFn logger,
                std::shared_ptr<const ModuleStore> module_store = nullptr,
                QObject* parent = nullptr);
    ~CanvasScene() override;

    ProjectState* project_state() const { return project_state_; }
    QUndoStack* undo_stack() const { return undo_stack_; }
    // Where the scene's lines go; commands pushed for the scene's gestures log there too.
    const SceneLogFn& logger() const { return logger_; }
    // A document switch: both, then clear_and_load_project with the document's project.
    void set_project_state(ProjectState* project_state);
    void set_undo_stack(QUndoStack* undo_stack);
    const ModuleStore& module_store() const { return rules_.module_store(); }
    // The connection rules, port remapping and new blocks from the library.
    CanvasEditRules& edit_rules() { return rules_; }
    const CanvasEditRules& edit_rules() const { return rules_; }

    const std::unordered_map<std::string, NodeItem*>& node_items() const { return node_items_; }
    const std::unordered_map<std::string, ConnectionItem*>& link_items() const {
        return link_items_;
    }
    const std::vector<CanvasAnnotationItem*>& _annotation_items() const {
        return annotation_items_;
    }
    bool annotation_interaction_blocked() const { return annotation_interaction_blocked_; }
    const QString& active_sheet_name() const { return active_sheet_name_q_; }
    bool _commands_enabled() const { return commands_enabled_; }
    const std::optional<std::string>& _runtime_active_node_id() const {
        return runtime_active_node_id_;
    }
    ConnectionItem* _temp_link() const { return temp_link_; }

    // Sheets.
    void set_active_sheet_name(const QString& sheet_name);
    void update_gate_partner_highlights_from_selection();
    // The same for these selected block ids, read by the caller.
    void update_gate_partner_highlights(const std::vector<std::string>& selected_node_ids);
    bool is_gate_partner_highlight(std::string_view node_id) const override;
    void _apply_sheet_visibility();

    // Blocks.
    void refresh_links_for_selected_nodes() override;
    std::vector<std::string> selected_node_ids() const;
    // Only these blocks, those drawn, selected.
    void select_nodes(const std::vector<std::string>& node_ids);

    // Scene rectangle.
    std::optional<QRectF> nodes_bounding_rect() const;
    void ensure_scene_rect_covers_nodes(std::optional<double> extra_margin = std::nullopt);
    void expand_scene_rect_for_pan(QGraphicsView* view, double dx, double dy);
    // Whether blocks keep a drawn copy between frames; the view turns it off where blocks are
    // too small for a copy to pay, as a first frame would build thousands of them.
    void set_node_caching(bool cached);

    // Rebuilds every item from the document, as a document switch or a load needs.
    void reload();

    // Live marks of a run.
    void set_runtime_active_node(const std::optional<std::string>& node_id);
    void set_node_port_runtime_values(const std::string& node_id,
                                      const std::map<std::string, QString>& values);
    void clear_port_runtime_values();
    void set_node_port_runtime_color(const std::string& node_id, const std::string& port,
                                     std::optional<bool> connected);
    void clear_port_runtime_colors();
    bool _qt_alive() const { return alive_; }

    // Links.
    void update_links_for_node(const std::string& node_id);
    std::vector<ConnectionItem*> find_links_at(const QPointF& point,
                                               std::optional<double> max_distance = std::nullopt);
    // No pick for an empty list, which callers never pass.
    std::optional<LinkPick> pick_link_at(const QPointF& point,
                                         const std::vector<ConnectionItem*>& links,
                                         const std::optional<LinkBucket>& bucket,
                                         const std::vector<std::string>& order, int index,
                                         bool cycle) const;
    std::vector<std::string> selected_link_ids() const;
    // selected_node_ids and selected_link_ids from one read of the selection.
    struct SelectedIds {
        std::vector<std::string> nodes;
        std::vector<std::string> links;
    };
    SelectedIds selected_ids() const;
    QString link_endpoint_summary(const std::string& link_id) const;
    static double _link_distance_to_point(const ConnectionItem* item, const QPointF& point);

    // Port multi-selection: ports of one block, one side at a time.
    using PortNames = CanvasEditRules::PortNames;
    using PortSelection =
        std::unordered_map<std::string, PortNames, TransparentHash, std::equal_to<>>;
    std::optional<PortHit> find_port_hit(const QPointF& scene_point) const;
    void clear_port_multi_selection();
    void toggle_multi_output_port(const std::string& node_id, const std::string& port);
    void toggle_multi_input_port(const std::string& node_id, const std::string& port);
    bool is_multi_selected_output(std::string_view node_id, std::string_view port) const override;
    bool is_multi_selected_input(std::string_view node_id, std::string_view port) const override;
    const PortSelection& _multi_out_sel() const { return multi_out_sel_; }
    const PortSelection& _multi_in_sel() const { return multi_in_sel_; }
    // Reached by a Ctrl+drag on free canvas; blocks of hidden sheets take no part.
    void apply_ctrl_marquee_port_selection(const QRectF& scene_rect);
    std::vector<std::string> prepare_output_drag_bundle(const std::string& node_id,
                                                        const std::string& port);
    std::vector<std::string> prepare_input_drag_bundle(const std::string& node_id,
                                                       const std::string& port);

    // The link drag. The drag ends by itself when the undo stack moves or is replaced.
    void start_temp_link(const std::string& node_id, const std::string& port,
                         const QPointF& start_point,
                         const std::optional<std::vector<std::string>>& output_ports = {},
                         const std::optional<std::vector<std::string>>& input_ports = {});
    void update_temp_link(const QPointF& scene_point);
    void set_temp_link_valid(bool valid);
    void set_hover_target(const std::optional<std::pair<std::string, std::string>>& target,
                          PortSide side = PortSide::in);
    // Logs a refusal once per port under the pointer and reason during one drag.
    bool temp_link_drop_valid(const std::optional<PortHit>& hit);
    void commit_temp_link(const std::string& node_id, const std::string& port);
    void cancel_temp_link();
    const std::optional<std::pair<std::string, std::string>>& _temp_link_source() const {
        return temp_link_source_;
    }
    PortSide _temp_drag_side() const { return temp_drag_side_; }
    const std::vector<std::string>& _temp_bulk_ports() const { return temp_bulk_ports_; }
    const std::optional<std::pair<std::string, std::string>>& _hover_target() const {
        return hover_target_;
    }
    const std::optional<PortSide>& _hover_target_port_side() const {
        return hover_target_port_side_;
    }

    // Annotations: the items report finished changes through _persist_annotation, which
    // pushes one "Edit Annotation" step when the stored entry differs. A change reported while
    // the scene follows the document (an edit ended by an undo or a load) is stored without a
    // step of its own, as a push from inside the stack's undo or redo would corrupt it.
    void _persist_annotation(const std::string& annotation_id, const Json& updates);
    static bool _annotation_updates_equal(const Json& before, const Json& after);
    // Ends the edit of these boxes in the same way, so that a command taking them away keeps
    // the text typed.
    void finish_annotation_editing(const std::vector<std::string>& annotation_ids);
    double next_annotation_z(std::string_view kind = "rect") const;
    void _normalize_annotation_z_layers();
    CanvasAnnotationItem* _annotation_item_by_id(const std::string& annotation_id) const;
    // A new item, not yet in the scene, or null when the entry cannot be shown.
    CanvasAnnotationItem* _create_annotation_item_from_entry(const Json& entry);
    std::vector<std::string> selected_annotation_ids() const;
    ResizableTextAnnotation* editing_text_annotation() const;
    void _load_canvas_annotations_from_meta();
    std::optional<std::string> _commit_annotation_entry(const Json& entry, bool select);
    void commit_rect_annotation(const QRectF& rect);
    void commit_text_annotation(const QRectF& rect);
    // The lock of the annotation drawing mode; it also holds for the items a load makes.
    void set_annotation_interaction_blocked(bool blocked);

    void _content_item_changed(QGraphicsItem* item) override;
    void _content_item_removed(QGraphicsItem* item) override;
    void _emit_link_double_clicked(const std::string& link_id) override;
    void _selection_drag_finished(QGraphicsItem* grabbed) override;
    void _node_item_moved(const QString& node_id, const QPointF& old_pos,
                          const QPointF& new_pos) override;
    void _node_item_edit_requested(const QString& node_id) override;

public slots:
    void on_node_moved(const QString& node_id, const QPointF& old_pos, const QPointF& new_pos);
    void on_node_position_changed(const QString& node_id);

signals:
    void node_edit_requested(const QString& node_id);
    void link_double_clicked(const QString& link_id);
    // Every item is about to be deleted (a rebuild); whoever holds an item lets go of it.
    void items_about_to_clear();
    // The undo stack moved or was replaced: gestures under way end.
    void undo_index_changed();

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

    using IdSet = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

    // Shows the items of the active sheet, a block where `node_shown` says so and a link where
    // both its blocks show, and hides the others.
    void show_active_sheet(const std::function<bool(const std::string&)>& node_shown);

    void log(const QString& message, const QVariantMap& values = {}) const;
    NodeItem* create_node_item(const Node& node, const LibraryNameLookup& library);
    // Draws a link the document holds and shows it when both its blocks are on the shown sheet.
    void place_link_item(const Link& link);
    ConnectionItem* _render_link(const Link& link);
    // Whether items(point) finds the item: shown, its box meeting the unit square at the point
    // and its shape holding the point. Lets a hit test look at its own kind of item only.
    static bool found_at(const QGraphicsItem* item, const QPointF& point);
    // The id of a link item this scene draws; null for any other item.
    const std::string* drawn_link_id(QGraphicsItem* candidate) const;
    void drop_link_item(const std::string& link_id);
    // Lays the link's wire between the ports it joins; false when a block is not drawn.
    bool route_link(ConnectionItem* item, const Link& link) const;
    // Makes, drops and refreshes items as the document announces its records.
    void follow(const ProjectChanges& changes);
    void follow_nodes(const RecordChange& change, const LibraryNameLookup& library);
    void follow_links(const RecordChange& change);
    void follow_annotations(const RecordChange& change);

    std::optional<std::vector<LinkEnds>> drag_pairs(const std::string& node_id,
                                                    const std::string& port);
    void select_ports(PortSelection& chosen, PortSelection& other, const std::string& node_id,
                      const std::string& port);
    std::vector<std::string> prepare_drag_bundle(PortSelection& selection,
                                                 const std::string& node_id,
                                                 const std::string& port, PortSide side);
    void watch_undo_stack();

    bool node_on_active_sheet(const Node& node) const;
    // A new shown sheet: false when it is the shown one already. show_taken_sheet then shows it.
    bool take_sheet_name(std::string sheet_name);
    void show_taken_sheet();
    // Pushes a "Move Node" step for every selected block drawn away from its stored position
    // but the one given, and stores every moved selected annotation but the one given.
    void record_selection_moves(const std::string& skip_node_id, QGraphicsItem* skip_item,
                                bool reroute);
    void persist_annotation_geometry(CanvasAnnotationItem* item);
    void apply_interaction_lock(QGraphicsItem* item) const;
    std::optional<std::string> commit_drawn_annotation(const QRectF& rect, const char* kind);
    const Project* project() const;
    void repaint_node(const std::string& node_id) const;

    QPointer<ProjectState> project_state_;
    QPointer<QUndoStack> undo_stack_;
    SceneLogFn logger_;
    CanvasEditRules rules_;
    bool alive_ = true;

    std::unordered_map<std::string, NodeItem*> node_items_;
    std::unordered_map<std::string, ConnectionItem*> link_items_;
    quint64 next_link_sequence_ = 0;
    bool commands_enabled_ = true;
    int following_ = 0;
    bool node_caching_ = true;

    ConnectionItem* temp_link_ = nullptr;
    std::optional<std::pair<std::string, std::string>> temp_link_source_;
    PortSide temp_drag_side_ = PortSide::out;
    std::vector<std::string> temp_bulk_ports_;
    std::optional<std::pair<std::string, std::string>> hover_target_;
    std::optional<PortSide> hover_target_port_side_;
    PortSelection multi_out_sel_;
    PortSelection multi_in_sel_;
    QMetaObject::Connection undo_stack_watch_;
    QMetaObject::Connection project_watch_;

    std::optional<std::string> runtime_active_node_id_;
    IdSet gate_partner_highlight_ids_;
    std::string active_sheet_name_ = std::string(DEFAULT_SHEET_NAME);
    QString active_sheet_name_q_ =
        QString::fromUtf8(DEFAULT_SHEET_NAME.data(), DEFAULT_SHEET_NAME.size());
    std::vector<CanvasAnnotationItem*> annotation_items_;
    bool annotation_interaction_blocked_ = false;
    ContentBounds content_bounds_;
};

}  // namespace orvs
