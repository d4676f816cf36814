// Writes a PNG of every window, page and picture of the application into the folder given as
// the argument, in both languages where a window has texts, and checks each against its pixel
// probes. Exits with 1 when a shot cannot be written or a probe fails.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "gallery.hpp"
#include "help/help_panel.hpp"
#include "storage/paths.hpp"
#include "ui/qt_translation.hpp"
#include "ui/theme.hpp"
#include "ui/window_texts.hpp"

namespace gallery {
namespace {

// The interface texts of every widget painted while it lives: labels, buttons, titles, tab and
// header texts, list and table rows, menu entries, tool tips, placeholders and the log's lines.
class PaintedTexts : public QObject {
public:
    PaintedTexts() { qApp->installEventFilter(this); }
    ~PaintedTexts() override { qApp->removeEventFilter(this); }
    QSet<QString> texts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            collect(static_cast<QWidget*>(watched));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void add(const QString& text) {
        if (!text.trimmed().isEmpty()) texts.insert(text);
    }
    void add_rich(const QString& text) {
        add(Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text);
    }
    void add_model(const QAbstractItemModel* model, const QModelIndex& parent, int depth) {
        if (model == nullptr || depth > 4) return;
        for (int row = 0; row < std::min(model->rowCount(parent), 200); ++row) {
            for (int column = 0; column < model->columnCount(parent); ++column) {
                const QModelIndex index = model->index(row, column, parent);
                add(index.data(Qt::DisplayRole).toString());
                add_rich(index.data(Qt::ToolTipRole).toString());
                if (column == 0) add_model(model, index, depth + 1);
            }
        }
    }
    void collect(QWidget* widget) {
        if (widget->isWindow() || qobject_cast<QDockWidget*>(widget)) add(widget->windowTitle());
        add_rich(widget->toolTip());
        if (auto* label = qobject_cast<QLabel*>(widget)) add_rich(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button->text());
        if (auto* group = qobject_cast<QGroupBox*>(widget)) add(group->title());
        if (auto* bar = qobject_cast<QTabBar*>(widget))
            for (int i = 0; i < bar->count(); ++i) add(bar->tabText(i));
        if (auto* header = qobject_cast<QHeaderView*>(widget)) {
            for (int i = 0; i < header->count(); ++i)
                add(header->model()
                        ? header->model()->headerData(i, header->orientation()).toString()
                        : QString());
        }
        if (auto* view = qobject_cast<QAbstractItemView*>(widget))
            add_model(view->model(), view->rootIndex(), 0);
        if (auto* box = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < box->count(); ++i) add(box->itemText(i));
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) add(edit->placeholderText());
        if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
            add(edit->placeholderText());
            if (edit->isReadOnly()) add(edit->toPlainText());
        }
        if (auto* browser = qobject_cast<QTextEdit*>(widget)) add(browser->placeholderText());
        if (auto* menu = qobject_cast<QMenu*>(widget))
            for (QAction* action : menu->actions()) add(action->text());
        if (auto* status = qobject_cast<QStatusBar*>(widget)) add(status->currentMessage());
    }
};

bool has_cyrillic(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x052F; });
}

// The painted texts of an English shot that still hold a Cyrillic letter once the user's own
// texts and what «» quotes are taken out.
QStringList cyrillic_texts(const QSet<QString>& texts, const QStringList& user_texts) {
    static const QRegularExpression quoted(QStringLiteral("«[^»]*»"));
    QStringList found;
    for (const QString& text : texts) {
        QString rest = QString(text).replace(quoted, QString());
        for (const QString& user : user_texts) rest.replace(user, QString());
        if (has_cyrillic(rest)) found << text.left(200);
    }
    found.sort();
    return found;
}

}  // namespace

QImage grab_shown(QWidget& widget, QSize size) {
    widget.resize(size);
    widget.show();
    settle(150);
    return widget.grab().toImage();
}

void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void fresh_window_settings(const char* language) {
    static QTemporaryDir folder;
    static const bool redirected = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
        return true;
    }();
    (void)redirected;
    QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
    settings.clear();
    settings.setValue(QStringLiteral("ui_language"), QString::fromLatin1(language));
}

}  // namespace gallery

int main(int argc, char** argv) {
    // The block editor checks code in the one embedded interpreter, started before Qt.
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    orvs::install_window_help();
    const QString folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ORVS_GALLERY_DIR);
    QTemporaryDir logs;
    orvs::set_storage_roots(orvs::StorageRoots{ORVS_RESOURCES_DIR, logs.path().toStdString()});
    orvs::setup_qt_diagnostics();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(orvs::build_stylesheet());
    QDir().mkpath(folder);

    int failures = 0;
    for (const auto& shots :
         {gallery::shell_shots, gallery::help_shots, gallery::sidebar_shots, gallery::library_shots,
          gallery::link_monitor_shots, gallery::explorer_shots, gallery::bottom_log_shots,
          gallery::window_shots, gallery::documents_shots, gallery::save_shots,
          gallery::modules_shots, gallery::open_shots, gallery::library_window_shots,
          gallery::run_shots, gallery::links_shots, gallery::device_dialog_shots,
          gallery::device_settings_shots, gallery::devices_shots, gallery::device_ops_shots}) {
        for (const gallery::Shot& shot : shots()) {
            // An English shot shows no Cyrillic interface text.
            const bool english = shot.file_name.endsWith(QStringLiteral("_en.png"));
            // Qt's own texts in the shot's language, also for a dialog shown without a window.
            orvs::apply_qt_translation(english ? QStringLiteral("en") : QStringLiteral("ru"));
            std::optional<gallery::PaintedTexts> painted;
            if (english) painted.emplace();
            const QImage image = shot.render();
            if (painted) {
                const QStringList cyrillic =
                    gallery::cyrillic_texts(painted->texts, shot.user_texts);
                painted.reset();
                for (const QString& text : cyrillic) {
                    std::fprintf(stderr, "%s: Cyrillic interface text: %s\n",
                                 qPrintable(shot.file_name), qPrintable(text));
                    ++failures;
                }
            }
            const QString path = QDir(folder).filePath(shot.file_name);
            if (image.isNull() || !image.save(path)) {
                std::fprintf(stderr, "%s: could not be written\n", qPrintable(path));
                ++failures;
                continue;
            }
            for (const gallery::PixelProbe& probe : shot.probes) {
                const QColor seen = image.pixelColor(probe.at);
                const bool close =
                    std::abs(seen.red() - probe.colour.red()) <= probe.tolerance &&
                    std::abs(seen.green() - probe.colour.green()) <= probe.tolerance &&
                    std::abs(seen.blue() - probe.colour.blue()) <= probe.tolerance;
                if (!close) {
                    std::fprintf(stderr, "%s: %s at (%d, %d) is %s, not %s\n",
                                 qPrintable(shot.file_name), qPrintable(probe.what), probe.at.x(),
                                 probe.at.y(), qPrintable(seen.name()),
                                 qPrintable(probe.colour.name()));
                    ++failures;
                }
            }
            std::printf("%s\n", qPrintable(path));
        }
    }
    failures += gallery::write_help_pages(folder);
    for (const std::string& key : orvs::missed_window_text_keys()) {
        std::fprintf(stderr, "window text missing: %s\n", key.c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
