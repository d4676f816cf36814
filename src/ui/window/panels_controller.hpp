#pragma once

// The screens and what each shows, the docks with the Panels entries, the panel lock, the layout
// reset and the About dialog; the interface language and its switch over the whole window; and
// the log facade every controller writes through, with the closing flag the shell sets.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string_view>

#include "core/diagnostics.hpp"
#include "core/log_category.hpp"
#include "ui/window/window_context.hpp"

class QAction;
class QDockWidget;

namespace orvs {

// The version line of the About dialog, taken once.
const QString& VERSION_TEXT();

class PanelsController : public QObject, public WindowShell {
    Q_OBJECT

public:
    // `language`: the stored interface language; `restore_default_layout` puts the docks back
    // as the window was built.
    PanelsController(const WindowContext& context, QString language,
                     std::function<void()> restore_default_layout, QObject* parent);

    // ---- language and texts ----
    QString language() const override { return current_language; }
    bool application_closing() const override { return _application_closing; }
    QString tr_text(std::string_view key) const override;
    void apply_language(const QString& language);
    // The Save and Save as tooltips of the active document (module documents get their own).
    void _sync_save_actions_for_active_document();

    // ---- the log facade ----
    void log(const QString& text, std::optional<LogCategory> category = std::nullopt) override;
    void log_tr(std::string_view key, std::optional<LogCategory> category = std::nullopt,
                const QVariantMap& values = {}) override;
    // The canvas scene's log lines.
    void _scene_log(const QString& message, const QVariantMap& values = {});
    void _file_log(const QString& message, DiagnosticsLevel level = DiagnosticsLevel::Debug);
    void log_status(const QString& text);
    void _log_discovery_system(const QString& text);
    QString _localize_log_message(const QString& text) const;

    // ---- screens, docks, lock, About ----
    void on_screen_changed(const QString& screen_value);
    void set_workspace_docks_visible(bool visible);
    // A local run, a device test or a deployment starts: a Logs panel that is hidden shows, the
    // first time in the window's life only (their lines go nowhere else).
    void _show_logs_panel_once();
    void _set_panel_visible(const QString& panel, bool visible);
    void _sync_panel_menu_from_left_dock(bool visible);
    void _sync_panel_menu_from_right_dock(bool visible);
    void _sync_panel_menu_from_bottom_dock(bool visible);
    void _schedule_panel_menu_sync_from_dock(const QString& panel, bool visible);
    void _present_workspace_panels();
    void _schedule_fit_workspace_canvas();
    void _schedule_center_canvas_on_sheet();
    void return_from_about();
    void set_panels_locked(bool locked);
    void _sync_panel_lock_actions();
    void reset_panel_layout();
    void show_about_dialog();

    // "en" or "ru" once switched; the stored value until then.
    QString current_language;
    bool _panels_locked = false;
    // The shell's close was accepted: log lines go to the diagnostics log from now on.
    bool _application_closing = false;
    // The Logs panel was shown once for a run, a device test or a deployment.
    bool _logs_panel_shown_for_work = false;

signals:
    // The start screen is about to show: its recent list follows.
    void start_screen_shown();
    // The language switch reaches what other controllers own (help, linked blocks, link inject
    // dialogs, the Recent projects menu).
    void language_changed(const QString& language);

private:
    // The dock and the Panels entry of "left", "right" or "bottom"; null for any other name.
    QDockWidget* _dock_for_panel(const QString& panel) const;
    QAction* _panel_action_for(const QString& panel) const;

    const WindowContext& context_;
    std::function<void()> restore_default_layout_;
};

}  // namespace orvs
