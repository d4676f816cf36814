#pragma once

// The window's seam to its help: the help panel and the topic of a block live in the help
// library, which builds on these widgets; the program hands the window both at start-up.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "blocks/validation.hpp"
#include "models/project.hpp"

namespace orvs {

// What the window asks of the help panel.
class WindowHelpPanel : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    virtual void set_language(const std::string& language) = 0;
    virtual void set_context_node(const std::optional<Node>& node) = 0;
    virtual std::optional<std::string> current_topic_id() const = 0;
    virtual void rebuild_tree() = 0;
    virtual void navigate_to(const std::optional<std::string>& topic_id) = 0;
    virtual void show_help(const std::optional<std::string>& topic_id, QWidget* anchor) = 0;
    // The dialog the panel is attached to, or nullptr.
    virtual QWidget* anchor() const = 0;
};

struct WindowHelp {
    // A new panel owned by the parent, in the language given.
    std::function<WindowHelpPanel*(QWidget* parent, const std::string& language)> make_panel;
    // The help topic of a block.
    std::function<std::string(const Node& node)> topic_for_node;
    // The topic shown without a block: the shortcuts page.
    std::string shortcuts_topic;
    // The topic of a failed validation: the first block its errors name, else the validation page.
    std::function<std::string(const Project& project, const ValidationResult& result)>
        topic_for_validation;
    // The validation page.
    std::string validation_topic;
};

// Until one is set the window has no help: Help and F1 open nothing.
void set_window_help(WindowHelp help);
const WindowHelp& window_help();

}  // namespace orvs
