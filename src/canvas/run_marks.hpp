#pragma once

// The live marks of a run on the canvas: the block the engine runs now, the values last seen on
// its ports and the colours of status ports. The run controller drives them; they are drawn by
// the block items of the scene, and a rebuild of the scene's items clears them.

#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <optional>
#include <string>

namespace orvs {

class CanvasScene;

class RunMarks : public QObject {
    Q_OBJECT

public:
    explicit RunMarks(CanvasScene* scene, QObject* parent = nullptr);

    void set_runtime_active_node(const std::optional<std::string>& node_id);
    const std::optional<std::string>& runtime_active_node() const { return active_node_id_; }
    void set_node_port_runtime_values(const std::string& node_id,
                                      const std::map<std::string, QString>& values);
    void clear_port_runtime_values();
    // Connected or not, or no colour.
    void set_node_port_runtime_color(const std::string& node_id, const std::string& port,
                                     std::optional<bool> connected);
    void clear_port_runtime_colors();

private:
    QPointer<CanvasScene> scene_;
    std::optional<std::string> active_node_id_;
};

}  // namespace orvs
