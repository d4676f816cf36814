#include "ui/bottom_log.hpp"

#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace orvs {

BottomLogPanel::BottomLogPanel(QSettings* settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    if (!settings_) settings_ = new QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop"), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    log_output = new QPlainTextEdit(this);
    log_output->setReadOnly(true);
    layout->addWidget(log_output);
}

void BottomLogPanel::set_filter_labels(const QString&, const QString&,
                                       const QMap<LogCategory, QString>&, const QString&,
                                       const std::optional<QString>&,
                                       const QMap<LogCategory, QString>&) {}

void BottomLogPanel::log(const QString& text, std::optional<LogCategory>) {
    log_output->appendPlainText(text);
}

}  // namespace orvs
