#pragma once

// Context help from the window: the help panel (made on first use, in the window's language),
// the topic of the one selected block or the shortcuts page, F1 and the Help menu entry, and the
// panel's tree rebuilt when Custom entries change.

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "models/project.hpp"

namespace orvs {

class WindowHelpPanel;
struct WindowContext;

class HelpController : public QObject {
    Q_OBJECT

public:
    HelpController(const WindowContext& context, QObject* parent);

    void _show_help(const std::optional<QString>& topic_id = std::nullopt,
                    const std::optional<Node>& context_node = std::nullopt);
    void _show_help_for_node(const Node& node);
    void _refresh_help_panel_tree();
    void _on_menu_help_triggered();
    void _on_shortcut_f1_help();
    QString _help_topic_for_selection() const;
    // An open panel follows the window's language.
    void set_language(const QString& language);
    // The panel once made and while it lives.
    WindowHelpPanel* help_panel() const;

private:
    // The one selected block of the workspace when it exists in the active project.
    std::optional<Node> _single_selected_workspace_node() const;

    const WindowContext& context_;
    QPointer<WindowHelpPanel> _help_panel;
};

}  // namespace orvs
