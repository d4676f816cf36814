#pragma once

// Drawing links on the canvas: the port multi-selection (ports of one block, one side at a
// time), the temporary wire of a link drag with its hover ring, the drop test and, on the drop,
// the add-links command. Whether a link may be made is for the editing rules to say. The canvas
// scene owns one for its items; the view drives it.

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "canvas/canvas_host.hpp"
#include "canvas/edit_rules.hpp"

namespace orvs {

class CanvasSceneBase;
class ConnectionItem;

class LinkDragTool {
public:
    using PortNames = CanvasEditRules::PortNames;
    using PortSelection = std::unordered_map<std::string, PortNames,
                                             CanvasEditRules::TransparentHash, std::equal_to<>>;
    // The temporary wire: as started, over a valid drop target, over anything else.
    static const QColor TEMP_LINK_COLOR;
    static const QColor TEMP_LINK_VALID_COLOR;
    static const QColor TEMP_LINK_INVALID_COLOR;
    // How far outside a Ctrl+drag rectangle a port's centre may lie and still be taken.
    static constexpr double _MARQUEE_PORT_MARGIN = 10.0;

    // Without a module store the user's module folder is read.
    LinkDragTool(CanvasSceneBase& scene, std::shared_ptr<const ModuleStore> module_store,
                 SceneLogFn logger);

    // The connection rules over the scene's document.
    CanvasEditRules& edit_rules() { return rules_; }

    // Port multi-selection.
    void clear_port_multi_selection();
    void toggle_multi_output_port(const std::string& node_id, const std::string& port);
    void toggle_multi_input_port(const std::string& node_id, const std::string& port);
    bool is_multi_selected_output(std::string_view node_id, std::string_view port) const;
    bool is_multi_selected_input(std::string_view node_id, std::string_view port) const;
    const PortSelection& _multi_out_sel() const { return multi_out_sel_; }
    const PortSelection& _multi_in_sel() const { return multi_in_sel_; }
    // Reached by a Ctrl+drag on free canvas; blocks of hidden sheets take no part.
    void apply_ctrl_marquee_port_selection(const QRectF& scene_rect);
    std::vector<std::string> prepare_output_drag_bundle(const std::string& node_id,
                                                        const std::string& port);
    std::vector<std::string> prepare_input_drag_bundle(const std::string& node_id,
                                                       const std::string& port);

    // The drag. It ends by itself when the undo stack moves or is replaced, and on a sheet
    // switch.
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
    // Pushes one "Add Link" or "Add Links" step when the drop may link.
    void commit_temp_link(const std::string& node_id, const std::string& port);
    void cancel_temp_link();
    bool dragging() const { return temp_link_source_ || temp_link_; }
    ConnectionItem* _temp_link() const { return temp_link_; }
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

    // Every item of the scene is about to go: the wire, the marks and the drag are dropped
    // without touching them.
    void forget_items();

private:
    std::optional<std::vector<LinkEnds>> drag_pairs(const std::string& node_id,
                                                    const std::string& port);
    void select_ports(PortSelection& chosen, PortSelection& other, const std::string& node_id,
                      const std::string& port);
    std::vector<std::string> prepare_drag_bundle(PortSelection& selection,
                                                 const std::string& node_id,
                                                 const std::string& port, PortSide side);
    void repaint_node(const std::string& node_id) const;

    CanvasSceneBase& scene_;
    CanvasEditRules rules_;
    SceneLogFn logger_;
    ConnectionItem* temp_link_ = nullptr;
    std::optional<std::pair<std::string, std::string>> temp_link_source_;
    PortSide temp_drag_side_ = PortSide::out;
    std::vector<std::string> temp_bulk_ports_;
    std::optional<std::pair<std::string, std::string>> hover_target_;
    std::optional<PortSide> hover_target_port_side_;
    PortSelection multi_out_sel_;
    PortSelection multi_in_sel_;
};

}  // namespace orvs
