// Writes a PNG of every window, page and picture of the application into the folder given as
// the argument, in both languages where a window has texts, and checks each against its pixel
// probes. Exits with 1 when a shot cannot be written or a probe fails.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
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
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "colour_contrast.hpp"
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
    // A filter on the application object sees the events of the widgets in its thread, so no
    // widget has to be registered. The QApplication must exist before this object is made and must
    // outlive it, as both ends go through qApp.
    PaintedTexts() { qApp->installEventFilter(this); }
    ~PaintedTexts() override { qApp->removeEventFilter(this); }
    QSet<QString> texts;
    // The texts of the buttons of button boxes and message boxes, without "&".
    QSet<QString> box_buttons;

protected:
    // Collecting on the paint event leaves out widgets that are never drawn, such as hidden pages.
    // A repaint collects again, and the sets drop the duplicates. The event is passed on to the
    // base filter and not swallowed, so the widget still paints itself.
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
    // Rich text is reduced to what the reader sees, so tag names and attribute values do not count
    // as interface text.
    void add_rich(const QString& text) {
        add(Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text);
    }
    // Walks the model recursively and descends through column 0 only, where Qt's tree models keep
    // their children. The limits bound the work, since this runs on each paint of a view: depths 0
    // to 4 are read, and 200 rows under each parent, so a list of 500 rows gives its first 200. A
    // null model adds nothing.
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
        // Only a top-level window or a dock displays its title, so one set on another widget is
        // not collected.
        if (widget->isWindow() || qobject_cast<QDockWidget*>(widget)) add(widget->windowTitle());
        add_rich(widget->toolTip());
        if (auto* label = qobject_cast<QLabel*>(widget)) add_rich(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            add(button->text());
            // Climbs the parents because a button may sit several layouts deep in its dialog; the
            // nearest box is enough. Dropping the mnemonic mark turns "&Save" into "Save", the
            // form in which the standard names are compared.
            for (QWidget* up = button->parentWidget(); up != nullptr; up = up->parentWidget()) {
                if (qobject_cast<QDialogButtonBox*>(up) || qobject_cast<QMessageBox*>(up)) {
                    box_buttons.insert(QString(button->text()).remove(QLatin1Char('&')));
                    break;
                }
            }
        }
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
            // An editable field holds what the user typed, which may be in another language, so
            // only a read-only one counts as interface text.
            if (edit->isReadOnly()) add(edit->toPlainText());
        }
        if (auto* browser = qobject_cast<QTextEdit*>(widget)) add(browser->placeholderText());
        if (auto* menu = qobject_cast<QMenu*>(widget))
            for (QAction* action : menu->actions()) add(action->text());
        if (auto* bar = qobject_cast<QMenuBar*>(widget))
            for (QAction* action : bar->actions()) add(action->text());
        if (auto* status = qobject_cast<QStatusBar*>(widget)) add(status->currentMessage());
    }
};

// The range spans the Cyrillic and Cyrillic Supplement blocks. Both lie in the first Unicode
// plane, so testing single UTF-16 units is enough.
bool has_cyrillic(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x052F; });
}

// The painted texts of an English shot that still hold a Cyrillic letter once the user's own
// texts and what «» quotes are taken out.
QStringList cyrillic_texts(const QSet<QString>& texts, const QStringList& user_texts) {
    // Stops at the first closing quote, so two quoted names in one text are removed separately and
    // the words between them are still checked. "Open «Насос»" becomes "Open " and passes, while
    // "Открыть «Pump»" keeps its first word and is reported.
    static const QRegularExpression quoted(QStringLiteral("«[^»]*»"));
    QStringList found;
    for (const QString& text : texts) {
        QString rest = QString(text).replace(quoted, QString());
        for (const QString& user : user_texts) rest.replace(user, QString());
        // The test uses the stripped copy, but the report shows the text as painted, cut to 200
        // characters, so that it can be found in the window.
        if (has_cyrillic(rest)) found << text.left(200);
    }
    // A QSet has no fixed order; sorting keeps the report the same from run to run.
    found.sort();
    return found;
}

using test_support::contrast;

// Compares channel by channel, limits included: with a tolerance of 24, a red of 100 matches 124
// but not 125. One channel out of range is enough to fail.
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The indicators of check boxes and radio buttons in a shot, found by their frame: a ring of
// the frame's bluish grey (anti-aliased, so with gaps of a few pixels on a radio button's
// circle), 13 to 18 pixels square, whose middle is not frame. Each must read against
// its ground and, when checked (filled with the accent), carry a mark that reads against the
// fill; an unchecked one carries none.
struct IndicatorScan {
    int checked = 0;
    int unchecked = 0;
    QStringList faults;
};

// Scans row by row, and the first unseen frame pixel starts a flood fill that gathers the whole
// ring and its bounding box. Boxes of the wrong size or with a solid middle are dropped; the
// others are judged by a few sampled pixels. The seen map keeps a ring from being found again from
// another of its pixels, so the counts hold one entry per ring.
IndicatorScan scan_indicators(const QImage& image) {
    const QColor frame(QString::fromLatin1(orvs::INDICATOR_FRAME));
    const QColor accent(QString::fromLatin1(orvs::INDICATOR_CHECKED));
    const int width = image.width();
    const int height = image.height();
    std::vector<char> seen(std::size_t(width) * std::size_t(height), 0);
    const auto is_frame = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        // The tolerance alone would let neutral greys through; asking for blue at least 8 above
        // red shuts them out.
        return near(c, frame, 24) && c.blue() - c.red() >= 8;
    };
    IndicatorScan scan;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (seen[std::size_t(y) * width + x] || !is_frame(x, y)) continue;
            // One run of frame pixels, bridging gaps of up to three pixels.
            QRect box(x, y, 1, 1);
            int count = 0;
            std::vector<QPoint> todo{QPoint(x, y)};
            // Pixels are marked when they are queued, not when they are taken out, so each enters
            // the list once and count is the true number of frame pixels.
            seen[std::size_t(y) * width + x] = 1;
            while (!todo.empty()) {
                const QPoint p = todo.back();
                todo.pop_back();
                ++count;
                box |= QRect(p, QSize(1, 1));
                // A reach of 4 joins pixels at x and x + 4 across the three between them. Two
                // indicators standing that close would merge into one box and then fail the size
                // test.
                for (int dy = -4; dy <= 4; ++dy) {
                    for (int dx = -4; dx <= 4; ++dx) {
                        const int nx = p.x() + dx;
                        const int ny = p.y() + dy;
                        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                        char& mark = seen[std::size_t(ny) * width + nx];
                        if (mark || !is_frame(nx, ny)) continue;
                        mark = 1;
                        todo.emplace_back(nx, ny);
                    }
                }
            }
            // A 14 by 14 box needs at least 14 frame pixels, which drops sparse specks; a closed
            // ring one pixel thick has 52. A frame-coloured centre means a filled patch rather
            // than a ring.
            const bool ring_sized =
                box.width() >= 13 && box.width() <= 18 && std::abs(box.width() - box.height()) <= 1;
            if (!ring_sized || count < box.width() || is_frame(box.center().x(), box.center().y()))
                continue;
            const QPoint at = box.topLeft();
            const QString where = QStringLiteral("indicator at (%1, %2)").arg(at.x()).arg(at.y());
            // The ground is read three pixels left of the box, so an indicator nearer to the
            // image's edge skips this check but not the ones below. At half height both a square
            // and a circle touch the left side of their box.
            if (box.left() >= 3) {
                const QColor ground = image.pixelColor(box.left() - 3, box.center().y());
                const QColor edge = image.pixelColor(box.left(), box.center().y());
                if (contrast(edge, ground) < 4.5)
                    scan.faults << where + QStringLiteral(": frame on ") + ground.name();
            }
            // Inside the ring of a radio button too, and clear of a check box's tick.
            const QRect inside = box.adjusted(4, 4, -4, -4);
            // Two pixels in from the left side is past the frame and still outside the inner area
            // searched for the mark.
            const QColor fill = image.pixelColor(box.left() + 2, box.center().y());
            // Ends as the inner pixel that differs most from the fill. For a 14 pixel box the
            // search covers the middle 6 by 6. An evenly filled interior leaves it equal to the
            // fill.
            QColor mark = fill;
            for (int my = inside.top(); my <= inside.bottom(); ++my)
                for (int mx = inside.left(); mx <= inside.right(); ++mx)
                    if (contrast(image.pixelColor(mx, my), fill) > contrast(mark, fill))
                        mark = image.pixelColor(mx, my);
            // The fill alone decides the state, and the mark is then tested against it: a checked
            // one needs a contrast of 4.5 or more, an unchecked one must stay below 1.5, which
            // tolerates slight shading.
            if (near(fill, accent, 24)) {
                ++scan.checked;
                if (contrast(mark, fill) < 4.5)
                    scan.faults << where + QStringLiteral(": checked, mark ") + mark.name() +
                                       QStringLiteral(" on ") + fill.name();
            } else {
                ++scan.unchecked;
                if (contrast(mark, fill) >= 1.5)
                    scan.faults << where + QStringLiteral(": unchecked but marked");
            }
        }
    }
    return scan;
}

// Qt's own English texts of standard buttons, which a Russian shot must not show.
QStringList english_standard_buttons(const QSet<QString>& buttons) {
    // Matching is exact and case-sensitive, so a longer label that merely contains one of these
    // words passes. "OK" is not listed and is accepted in a Russian shot.
    static const QSet<QString> english = {
        QStringLiteral("Yes"),        QStringLiteral("No"),
        QStringLiteral("Cancel"),     QStringLiteral("Save"),
        QStringLiteral("Discard"),    QStringLiteral("Close"),
        QStringLiteral("Apply"),      QStringLiteral("Open"),
        QStringLiteral("Help"),       QStringLiteral("Abort"),
        QStringLiteral("Retry"),      QStringLiteral("Ignore"),
        QStringLiteral("Reset"),      QStringLiteral("Yes to All"),
        QStringLiteral("No to All"),  QStringLiteral("Save All"),
        QStringLiteral("Don't Save"), QStringLiteral("Restore Defaults")};
    QStringList found;
    for (const QString& text : buttons)
        if (english.contains(text)) found << text;
    found.sort();
    return found;
}

}  // namespace

// The widget is shown and given time in the event loop before it is grabbed, so that layout,
// styling and queued updates are done. It stays open afterwards; the caller owns it and may go on
// using it.
QImage grab_shown(QWidget& widget, QSize size) {
    widget.resize(size);
    widget.show();
    settle(150);
    return widget.grab().toImage();
}

// Runs the event loop instead of sleeping, so timers, layouts and repaints go on during the wait.
// A slow handler can stretch the wait beyond the given time.
void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Call it before the window is constructed. The static initialiser sets the paths once, ahead of
// the first settings object here, because setPath() does not affect QSettings objects that already
// exist. Each call then clears what the previous shot's window stored and leaves the language as
// the only value.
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

// Sets up the application once, then renders, checks and saves the shots one at a time. A fault is
// printed and counted but does not stop the run, so one pass reports the faults of all shots.
int main(int argc, char** argv) {
    // The block editor checks code in the one embedded interpreter, started before Qt.
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    orvs::install_window_help();
    const QString folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ORVS_GALLERY_DIR);
    // Serves as the second storage root and is deleted when main returns, so it is declared here
    // to outlast the shots.
    QTemporaryDir logs;
    orvs::set_storage_roots(orvs::StorageRoots{ORVS_RESOURCES_DIR, logs.path().toStdString()});
    orvs::setup_qt_diagnostics();
    // Fusion is drawn by Qt itself, so the probed colours do not depend on the platform's native
    // style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(orvs::build_stylesheet());
    QDir().mkpath(folder);

    int failures = 0;
    // The list holds plain function pointers, so a new group needs the same signature. A group's
    // shots are listed only when the loop reaches it.
    for (const auto& shots :
         {gallery::shell_shots, gallery::help_shots, gallery::sidebar_shots, gallery::library_shots,
          gallery::link_monitor_shots, gallery::explorer_shots, gallery::bottom_log_shots,
          gallery::window_shots, gallery::documents_shots, gallery::save_shots,
          gallery::modules_shots, gallery::open_shots, gallery::library_window_shots,
          gallery::run_shots, gallery::links_shots, gallery::device_dialog_shots,
          gallery::device_settings_shots, gallery::devices_shots, gallery::device_ops_shots}) {
        // The file name's ending picks the language checks: "_en.png" gets the Cyrillic check,
        // "_ru.png" the standard button check. A name with neither gets Qt's Russian texts and no
        // language check.
        for (const gallery::Shot& shot : shots()) {
            // An English shot shows no Cyrillic interface text.
            const bool english = shot.file_name.endsWith(QStringLiteral("_en.png"));
            // Qt's own texts in the shot's language, also for a dialog shown without a window.
            orvs::apply_qt_translation(english ? QStringLiteral("en") : QStringLiteral("ru"));
            QImage image;
            QStringList language_faults;
            {
                // Made just before rendering and destroyed with this block, so the sets hold the
                // texts of this shot alone. The faults are copied out because they are printed
                // after it is gone.
                const gallery::PaintedTexts painted;
                image = shot.render();
                if (english) {
                    for (const QString& text :
                         gallery::cyrillic_texts(painted.texts, shot.user_texts))
                        language_faults << QStringLiteral("Cyrillic interface text: ") + text;
                }
                // A Russian shot shows Qt's standard buttons in Russian.
                if (shot.file_name.endsWith(QStringLiteral("_ru.png"))) {
                    for (const QString& text :
                         gallery::english_standard_buttons(painted.box_buttons))
                        language_faults << QStringLiteral("English standard button: ") + text;
                }
            }
            for (const QString& fault : language_faults) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(shot.file_name), qPrintable(fault));
                ++failures;
            }
            const QString path = QDir(folder).filePath(shot.file_name);
            // A null image is how a render callback reports failure. The pixel checks are then
            // skipped, but the language faults found above are already counted.
            if (image.isNull() || !image.save(path)) {
                std::fprintf(stderr, "%s: could not be written\n", qPrintable(path));
                ++failures;
                continue;
            }
            const gallery::IndicatorScan indicators =
                shot.shows_indicators ? gallery::scan_indicators(image) : gallery::IndicatorScan{};
            for (const QString& fault : indicators.faults) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(shot.file_name), qPrintable(fault));
                ++failures;
            }
            // Demands both states, since a scan that found no ring would report no fault and the
            // shot would pass unchecked.
            if (shot.shows_indicators && (indicators.checked == 0 || indicators.unchecked == 0)) {
                std::fprintf(stderr, "%s: %d checked and %d unchecked indicators found\n",
                             qPrintable(shot.file_name), indicators.checked, indicators.unchecked);
                ++failures;
            }
            // Probe points are image pixels; they agree with widget coordinates only at a scale
            // factor of 1. The tolerance applies to each channel, limits included.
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
    // Asked last, when the windows have been rendered and the help pages written.
    for (const std::string& key : orvs::missed_window_text_keys()) {
        std::fprintf(stderr, "window text missing: %s\n", key.c_str());
        ++failures;
    }
    // The count is reduced to 0 or 1 because many systems keep only the low eight bits of an exit
    // status, where 256 failures would read as success.
    return failures == 0 ? 0 : 1;
}
