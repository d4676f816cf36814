// Validation before a deployment and the box that reports a failed one.

#include <QMessageBox>
#include <QPushButton>

#include "blocks/validation.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "models/qt_text.hpp"
#include "ui/main_window.hpp"
#include "ui/window/help_controller.hpp"
#include "ui/window_help.hpp"

namespace orvs {

bool MainWindow::_validate_before_deploy() {
    const ProjectState* state = project_state();
    if (!state) return false;
    // Validation changes nothing and runs no event loop, so it reads the project in place.
    const ValidationResult result =
        validate_project_for_deploy(state->project, scene->module_store());
    if (result.is_valid()) return true;
    // The box below runs an event loop that may change the project; its help reads this copy.
    const Project copy = state->project;
    log_tr("log_deploy_validation_errors", std::nullopt,
           {{QStringLiteral("count"), static_cast<int>(result.errors.size())}});
    _show_validation_error_dialog(tr_text("dlg_deploy_title"),
                                  to_qstring(format_validation_report(result)), &copy, &result);
    return false;
}

void MainWindow::_show_validation_error_dialog(const QString& title, const QString& report,
                                               const Project* project,
                                               const ValidationResult* result) {
    QMessageBox box(QMessageBox::Critical, title, report, QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* help = box.addButton(tr_text("menu_help_page"), QMessageBox::HelpRole);
    box.addButton(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    if (box.clickedButton() != help) return;
    const WindowHelp& helps = window_help();
    std::string topic = helps.validation_topic;
    if (project && result && helps.topic_for_validation) {
        topic = helps.topic_for_validation(*project, *result);
    }
    _help->_show_help(topic.empty() ? std::nullopt : std::optional<QString>(to_qstring(topic)));
}

}  // namespace orvs
