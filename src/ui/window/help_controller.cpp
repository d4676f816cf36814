/*
 * Chooses a help topic from a given block or from the selection and shows it in one reusable help
 * panel. The menu entry, F1 and direct requests for a block meet in _show_help, which sets the
 * panel's language and context block before it shows the topic. The panel is held by a guarded
 * pointer, so once it is destroyed the next request makes a new one.
 */
#include "ui/window/help_controller.hpp"

#include <QApplication>

#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "ui/block_editor.hpp"
#include "ui/window/window_context.hpp"
#include "ui/window_help.hpp"

namespace orvs {
namespace {

// The help topic of a block, or the shortcuts page without one.
QString help_topic_of(const Node* node) {
    const WindowHelp& help = window_help();
    // The topic hook may be unset; a block then gets the shortcuts page too.
    if (node && help.topic_for_node) return QString::fromStdString(help.topic_for_node(*node));
    return QString::fromStdString(help.shortcuts_topic);
}

}  // namespace

HelpController::HelpController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context) {}

WindowHelpPanel* HelpController::help_panel() const { return _help_panel.data(); }

void HelpController::set_language(const QString& language) {
    if (_help_panel) _help_panel->set_language(language.toStdString());
}

std::optional<Node> HelpController::_single_selected_workspace_node() const {
    if (context_.app_state->screen() != Screen::WORKSPACE) return std::nullopt;
    const std::vector<std::string> selected = context_.scene->selected_node_ids();
    if (selected.size() != 1) return std::nullopt;
    const Node* node = context_.documents->project_state()->get_node(selected.front());
    if (!node) return std::nullopt;
    // Returned by value, so the caller does not depend on the project's own node staying in place.
    return *node;
}

QString HelpController::_help_topic_for_selection() const {
    const std::optional<Node> node = _single_selected_workspace_node();
    return help_topic_of(node ? &*node : nullptr);
}

void HelpController::_on_menu_help_triggered() { _show_help(_help_topic_for_selection()); }

void HelpController::_on_shortcut_f1_help() {
    // The block editor answers F1 itself.
    if (qobject_cast<BlockEditorDialog*>(QApplication::activeModalWidget())) return;
    _show_help(_help_topic_for_selection());
}

void HelpController::_show_help(const std::optional<QString>& topic_id,
                                const std::optional<Node>& context_node) {
    // A block handed in wins over the selection, which is read just when none was given.
    const std::optional<Node> context =
        context_node ? context_node : _single_selected_workspace_node();
    if (!_help_panel) {
        if (!window_help().make_panel) return;
        _help_panel =
            window_help().make_panel(context_.window, context_.shell->language().toStdString());
        if (!_help_panel) return;
    } else {
        // A new panel got the language from make_panel; a reused one may still have an earlier
        // one.
        _help_panel->set_language(context_.shell->language().toStdString());
    }
    _help_panel->set_context_node(context);
    std::optional<std::string> topic;
    if (topic_id) topic = topic_id->toStdString();
    _help_panel->show_help(topic, QApplication::activeModalWidget());
}

void HelpController::_refresh_help_panel_tree() {
    if (!_help_panel) return;
    // Read before the rebuild, so that the panel can go back to the same topic afterwards.
    const std::optional<std::string> selected = _help_panel->current_topic_id();
    _help_panel->rebuild_tree();
    if (selected) _help_panel->navigate_to(selected);
}

void HelpController::_show_help_for_node(const Node& node) {
    _show_help(help_topic_of(&node), node);
}

}  // namespace orvs
