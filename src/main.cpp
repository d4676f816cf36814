#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "branding.hpp"
#include "core/diagnostics_log.hpp"
#include "core/embedded_python.hpp"

int main(int argc, char** argv) {
    orvs::open_diagnostics_log_file(orvs::executable_dir() / "orvs.log");
    // One interpreter for the life of the process, started before Qt and never restarted.
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(orvs::APP_DISPLAY_NAME));
    QApplication::setOrganizationName(QStringLiteral("ORVS"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("%1 — %2")
                              .arg(QString::fromUtf8(orvs::APP_DISPLAY_NAME),
                                   QString::fromUtf8(orvs::APP_SUBTITLE)));
    auto* label = new QLabel(QString::fromUtf8(orvs::APP_DISPLAY_NAME), &window);
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    window.resize(1000, 700);
    window.show();
    return app.exec();
}
