// Anchor for the start-up figures: a bare Qt window of about the size and kind of the main window
// (Fusion style, a menu bar, a graphics view with 20 items), shown and left running.
#include <QApplication>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMainWindow>
#include <QMenuBar>
#include <QStyleFactory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare window"));
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("File"));
    file->addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    window.menuBar()->addMenu(QStringLiteral("Edit"))->addAction(QStringLiteral("Undo"));
    auto* scene = new QGraphicsScene(&window);
    for (int i = 0; i < 20; ++i) scene->addRect(i * 60, (i % 5) * 60, 50, 40);
    window.setCentralWidget(new QGraphicsView(scene));
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
