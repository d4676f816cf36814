#pragma once

// The editing rules of the canvas, over the shown document and without its items: which links
// may be drawn (the connection rules and the pairs a dragged bundle makes) and the new block for
// a library entry.

#include <QPointF>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "canvas/canvas_host.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "models/project.hpp"

namespace orvs {

// A port under a point: the block, the side, the port name and its centre in scene coordinates.
struct PortHit {
    std::string node_id;
    PortSide side = PortSide::in;
    std::string port;
    QPointF scene_center;
};

// The ends of a link with their blocks' titles and port types, as
// "title.port (Type) -> title.port (Type)"; the id of a link the document does not hold.
QString link_endpoint_summary(const ProjectState& state, const std::string& link_id);

class CanvasEditRules {
public:
    struct TransparentHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    using PortNames = std::set<std::string, std::less<>>;

    // Without a module store the user's module folder is read.
    CanvasEditRules(std::shared_ptr<const ModuleStore> module_store, SceneLogFn logger);

    void set_project_state(ProjectState* project_state);
    // The sheet a new block is placed on.
    void set_active_sheet(std::string sheet_name) { active_sheet_ = std::move(sheet_name); }
    const ModuleStore& module_store() const { return *module_store_; }
    std::shared_ptr<const ModuleStore> shared_module_store() const { return module_store_; }

    // Connection rules: a refusal is logged and gives false.
    bool can_connect(const std::string& source_node_id, const std::string& source_port,
                     const std::string& target_node_id, const std::string& target_port);
    static bool _types_compatible(std::string_view source_type, std::string_view target_type);
    // The declared type of a port; "Any" when the block or the entry is missing.
    std::string _port_type(const std::string& node_id, const std::string& port,
                           PortSide side) const;
    static std::string declared_port_type(const Node& node, const std::string& port, PortSide side);

    // The links a drag of the block's ports (the anchor first, on that side) would make when
    // dropped on that port of another block; nothing when the drop cannot pair them.
    std::optional<std::vector<LinkEnds>> drag_pairs(const std::string& source_node_id,
                                                    PortSide drag_side,
                                                    const std::vector<std::string>& bulk,
                                                    const std::string& node_id,
                                                    const std::string& port);
    // The connection rules during a drag: a refusal already logged for the port under the
    // pointer is not logged again until the drag ends.
    bool check_connection(const LinkEnds& pair, const PortHit* drop_port = nullptr);
    // Between the two, the port tables read stay kept; outside a drag they live for one call.
    void begin_drag() { dragging_ = true; }
    void end_drag();
    // The block's ports of that side among the names, in row order, each name once.
    std::vector<std::string> _sorted_ports_on_node(const std::string& node_id, PortSide side,
                                                   const PortNames& names) const;
    // The port rows and types kept are read again after a change of the document.
    void forget_port_tables();

    // A new block for the library entry at the point on the active sheet, not yet added; an
    // error reading a module archive reaches the caller.
    Node create_node_model(const std::string& library_name, const QPointF& scene_point) const;
    static std::string _default_node_title(std::string_view block_type, std::string_view name);

private:
    // Rows and declared types of one block's ports, read from its project record.
    struct PortTable {
        using Rows = std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>>;
        using Types =
            std::unordered_map<std::string, std::string, TransparentHash, std::equal_to<>>;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        Rows in_rows;  // the first row of each name
        Rows out_rows;
        Types in_types;
        Types out_types;
    };
    // A refusal already logged during this drag: the port under the pointer, then the reason.
    using LoggedRefusal = std::tuple<std::string, std::string, int, QString, QString>;

    // Null for a block the project does not hold. Kept while a drag lasts, or for one call.
    const PortTable* port_table(std::string_view node_id);
    void refuse(const PortHit* drop_port, const QString& key, const QVariantMap& values = {});
    void log(const QString& message, const QVariantMap& values = {}) const;

    QPointer<ProjectState> project_state_;
    std::shared_ptr<const ModuleStore> module_store_;
    SceneLogFn logger_;
    std::string active_sheet_ = std::string(DEFAULT_SHEET_NAME);
    bool dragging_ = false;

    std::unordered_map<std::string, PortTable, TransparentHash, std::equal_to<>> port_tables_;
    std::set<LoggedRefusal> logged_refusals_;
};

}  // namespace orvs
