// The shell's widgets on a real display: splash, start and about pages, busy overlay, file drops
// and the global style sheet.

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplashScreen>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>
#include <cmath>
#include <stdexcept>

#include "colour_contrast.hpp"
#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "event_waits.hpp"
#include "file_support.hpp"
#include "storage/paths.hpp"
#include "storage/project_file_drop.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/screens.hpp"
#include "ui/splash.hpp"
#include "ui/theme.hpp"
#include "ui/window_texts.hpp"

using namespace orvs;

namespace {

// Compared exactly with rendered pixels, so the splash has to paint this flat and opaque, without
// gradient or dithering.
const QColor SPLASH_BACKGROUND(0x00, 0x27, 0xa3);

// Rows [from, to) of the image hold only this colour.
bool rows_are(const QImage& image, int from, int to, const QColor& colour,
              const QRect& except = {}) {
    // The range is clamped to the image, and an empty range counts as a match. The default
    // `except` is a null rectangle, which contains no point, so nothing is skipped.
    for (int y = std::max(0, from); y < std::min(to, image.height()); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (except.contains(x, y)) continue;
            if (image.pixelColor(x, y) != colour) return false;
        }
    }
    return true;
}

// Tells painted text from the splash ground: light text is far above a grey of 200, while the
// background (0, 39, 163) has a grey of about 45. The area must lie inside the image, as it is not
// clamped.
bool has_light_pixel(const QImage& image, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (qGray(image.pixel(x, y)) > 200) return true;
        }
    }
    return false;
}

// The result has no parent, so the caller owns it; the tests hold it in a unique_ptr.
QMimeData* mime_with(const QList<QUrl>& urls) {
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

// Sends drag-enter, drag-move and drop to the widget; true when each was accepted.
QList<bool> drag_over(QWidget* widget, const QMimeData* data) {
    // The events keep a plain pointer to `data`, so it has to outlive this call. sendEvent
    // delivers synchronously and does not take the event over, which is why they can live on the
    // stack.
    const QPoint at = widget->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &move);
    QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    // The drop is sent even if the enter or the move was refused, so the three results show
    // separately what the widget does with each event.
    QCoreApplication::sendEvent(widget, &drop);
    return {enter.isAccepted(), move.isAccepted(), drop.isAccepted()};
}

using test_support::contrast;

// The smallest rectangle around the pixels of the area that are within `tolerance` of `colour`.
QRect pixels_like(const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
    // Starts as a null rectangle; uniting that with the first match gives the match itself. With
    // no match the result stays null with width 0, which fails a caller's minimum-size check.
    QRect found;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor seen = image.pixelColor(x, y);
            // The tolerance holds for each channel separately. One stray pixel of a similar colour
            // widens the result, so the area should be kept tight.
            if (std::abs(seen.red() - colour.red()) <= tolerance &&
                std::abs(seen.green() - colour.green()) <= tolerance &&
                std::abs(seen.blue() - colour.blue()) <= tolerance)
                found |= QRect(x, y, 1, 1);
        }
    }
    return found;
}

// The pixel of the area with the most contrast against `against`.
QColor strongest(const QImage& image, const QRect& area, const QColor& against) {
    // Starting from `against` itself means that a flat area of that colour returns `against`,
    // which a caller can then recognise by its low contrast.
    QColor best = against;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (contrast(image.pixelColor(x, y), against) > contrast(best, against))
                best = image.pixelColor(x, y);
    return best;
}

// Searches the whole widget tree below `parent` for the exact text, which ties the lookup to the
// current language. Returns nullptr when no button matches, and the first match when several do.
QPushButton* button_with_text(QWidget* parent, const QString& text) {
    for (QPushButton* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// Counts the Show events of one widget.
class ShowCounter : public QObject {
public:
    int shows = 0;
    // Mouse releases that reached the watched widget, used to prove that a click was delivered to
    // it and not merely lost.
    int releases = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) ++shows;
        if (event->type() == QEvent::MouseButtonRelease) ++releases;
        // The base filter returns false, so the watched widget still handles the event as usual;
        // counting changes nothing in its behaviour.
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

// Runs the real widgets and checks what they paint, emit and log. The cases share one application
// with its style sheet, two temporary folders and one log file: initTestCase() sets these up once,
// and cleanup() runs after each case and each data row. Most tests show a widget, wait until it is
// exposed, drive it with synthetic events, then compare signals, geometry or grabbed pixels.
class ShellWidgetsTest : public QObject {
    Q_OBJECT

    QTemporaryDir roots_;
    // Input files for the drop and recent-list tests, kept apart from the storage roots so that
    // logs and assets do not mix with them. Data rows write this folder as "<files>", and the
    // tests substitute its path.
    QTemporaryDir files_;

    QString exe_dir() const { return roots_.filePath(QStringLiteral("exe")); }
    QString file(const QString& name) const { return files_.filePath(name); }

private slots:
    void initTestCase() {
        // Has to come before the diagnostics are set up, so that the log lands in the temporary
        // folder where the later tests read it.
        set_storage_roots(StorageRoots{roots_.filePath(QStringLiteral("resources")).toStdString(),
                                       exe_dir().toStdString()});
        // Installed before the style sheet is applied, so that a parse warning from Qt reaches the
        // log that the style sheet test searches.
        setup_qt_diagnostics();
        // A fixed style makes colours and sizes independent of the desktop's native style, which
        // the pixel checks rely on.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        qApp->setStyleSheet(build_stylesheet());
        // The capital extension lets the drop and list tests show that project files are
        // recognised regardless of case.
        write_file(file(QStringLiteral("plant.LORV")), "project");
        write_file(file(QStringLiteral("notes.txt")), "text");
        // Folders that carry file extensions: a check of the name alone would take them for files.
        QDir().mkpath(file(QStringLiteral("x.json")));
        QDir().mkpath(file(QStringLiteral("x.lorv")));
    }

    void cleanup() {
        // Removes the logo that a splash_layout() row may have saved, so the next case starts
        // without one. For the other cases the file does not exist, and the failed removal is
        // ignored.
        QFile::remove(exe_dir() + QStringLiteral("/assets/orvs.png"));
        // Every text a widget looked up exists in the window table.
        QCOMPARE(missed_window_text_keys(), std::vector<std::string>());
    }

    void splash_layout_data() {
        QTest::addColumn<int>("logo_height");
        QTest::addColumn<int>("gap");
        // The gap is the distance in pixels from the bottom of the title to the top of the version
        // line.
        QTest::newRow("no logo") << 0 << 56;
        QTest::newRow("logo of 160 px") << 160 << 194;
        // Same gap as the 160 px logo, because the source is scaled down to that height before the
        // layout is computed.
        QTest::newRow("larger logo scaled to 160 px") << 480 << 194;
    }

    void splash_layout() {
        QFETCH(int, logo_height);
        QFETCH(int, gap);
        if (logo_height > 0) {
            // Half as wide as high: 160 gives 80x160 and 480 gives 240x480, which scales to the
            // same 80x160. The flat fill survives scaling, so the centre pixel can be compared
            // exactly.
            QImage logo(logo_height / 2, logo_height, QImage::Format_RGB32);
            logo.fill(QColor(0, 200, 0));
            QDir().mkpath(exe_dir() + QStringLiteral("/assets"));
            QVERIFY(logo.save(exe_dir() + QStringLiteral("/assets/orvs.png")));
        }
        SplashLayout layout;
        const QImage image =
            paint_splash_pixmap(QStringLiteral("2.1.0 (build abc1234)"), false, &layout).toImage();
        QCOMPARE(image.size(), QSize(560, 360));
        // The last pixels of a 560x360 image are at 559 and 359.
        for (const QPoint corner :
             {QPoint(0, 0), QPoint(559, 0), QPoint(0, 359), QPoint(559, 359)}) {
            QCOMPARE(image.pixelColor(corner), SPLASH_BACKGROUND);
        }
        QCOMPARE(layout.version_rect.top() - layout.title_bounds.bottom(), qreal(gap));
        QCOMPARE(layout.logo_rect.has_value(), logo_height > 0);
        // Stays null without a logo, so the check of the rows between title and version then
        // excludes nothing.
        QRect logo_area;
        if (layout.logo_rect) {
            logo_area = layout.logo_rect->toAlignedRect();
            QCOMPARE(layout.logo_rect->size(), QSizeF(80, 160));
            // An 80 px logo centred in 560 px starts at (560 - 80) / 2 = 240.
            QCOMPARE(layout.logo_rect->left(), qreal(240));
            QCOMPARE(image.pixelColor(logo_area.center()), QColor(0, 200, 0));
        }
        // Title and version are painted, nothing in between but the logo.
        QVERIFY(has_light_pixel(image, layout.title_bounds.toAlignedRect()));
        QVERIFY(has_light_pixel(image, layout.version_rect.toAlignedRect()));
        // The bounds are fractional, so the range is rounded inwards with a pixel to spare at each
        // end; otherwise smoothed edges of the title or version text would count as stray paint.
        QVERIFY(rows_are(image, int(std::ceil(layout.title_bounds.bottom())) + 1,
                         int(layout.version_rect.top()) - 1, SPLASH_BACKGROUND, logo_area));
    }

    void splash_loading_line_data() {
        QTest::addColumn<bool>("loading");
        QTest::newRow("with the loading line") << true;
        QTest::newRow("without") << false;
    }

    void splash_loading_line() {
        QFETCH(bool, loading);
        SplashLayout layout;
        const QImage image =
            paint_splash_pixmap(QStringLiteral("1.0.0"), loading, &layout).toImage();
        QCOMPARE(layout.loading_rect.has_value(), loading);
        // The loading line falls in rows 312 to 347, so they are plain background exactly when it
        // is not drawn.
        QCOMPARE(rows_are(image, 312, 348, SPLASH_BACKGROUND), !loading);
    }

    void save_splash_png_writes_or_reports() {
        // Neither "out" nor "deeper" exists yet, so the save succeeds only if the missing folders
        // are created on the way.
        const QString nested = files_.filePath(QStringLiteral("out/deeper/splash.png"));
        save_splash_png(nested, QStringLiteral("3.0.0"));
        const QImage written(nested);
        QCOMPARE(written.size(), QSize(560, 360));
        // The saved picture includes the loading line, unlike a pixmap painted with `loading` set
        // to false.
        QVERIFY(!rows_are(written, 312, 348, SPLASH_BACKGROUND));
        // notes.txt is a regular file, so no path below it can be created. This fails for any
        // user, whereas a read-only folder would not stop an administrator.
        const QString blocked = file(QStringLiteral("notes.txt")) + QStringLiteral("/splash.png");
        try {
            save_splash_png(blocked);
            QFAIL("no error for an unwritable target");
        } catch (const std::runtime_error& error) {
            // The whole message is compared, so the path has to appear in it exactly as the caller
            // passed it.
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("Could not write splash PNG: ") + blocked);
        }
    }

    void splash_shows_its_messages() {
        // The test takes ownership of the returned splash and deletes it at the end.
        std::unique_ptr<QSplashScreen> splash(show_startup_splash(*qApp));
        QVERIFY(splash->isVisible());
        QCOMPARE(splash->message(), QStringLiteral("Loading…"));
        splash_set_message(splash.get(), qApp, QStringLiteral("Starting…"));
        QCOMPARE(splash->message(), QStringLiteral("Starting…"));
        // A null splash has to be accepted quietly, so that callers need no check when none is
        // shown.
        splash_set_message(nullptr, qApp, QStringLiteral("ignored"));
        QMainWindow window;
        window.show();
        splash->finish(&window);
        // The splash closes once the window is up, which can take a few turns of the event loop,
        // hence the polling check.
        QTRY_VERIFY(!splash->isVisible());
    }

    void busy_controller_data() {
        // One string per step, with its parts separated by "|". A new action word also needs a
        // branch in busy_controller().
        QTest::addColumn<QStringList>("script");
        // Steps: "begin <text> [delay]", "end", "shown <text>" (now), "shows <text>" (once the
        // default delay after the first begin has passed, not before), "past delay" (twice the
        // default delay after the call), "hidden", "never shown".
        QTest::newRow("delay 0 shows at once")
            << QStringList{"begin|Saving|0", "shown|Saving", "end", "hidden"};
        QTest::newRow("an operation that ends within the delay never shows")
            << QStringList{"begin|Saving", "end", "past delay", "never shown"};
        QTest::newRow("default delay shows later")
            << QStringList{"begin|Saving", "hidden", "shows|Saving", "end", "hidden"};
        QTest::newRow("nested keeps the outer message")
            << QStringList{"begin|A", "begin|B", "shows|A", "end", "shown|A", "end", "hidden"};
        // A message of spaces is replaced by the default text, so the overlay does not appear with
        // an empty label.
        QTest::newRow("blank message") << QStringList{"begin|   |0", "shown|Подождите…", "end"};
        // A surplus end must not push the depth below zero: if it did, the following begin would
        // only bring it back to zero and the overlay would not show.
        QTest::newRow("end without begin")
            << QStringList{"end", "hidden", "begin|X|0", "shown|X", "end", "end", "hidden"};
    }

    void busy_controller() {
        QFETCH(QStringList, script);
        QWidget window;
        window.resize(400, 300);
        // The window owns the overlay. The controller is declared after the window, so it is
        // destroyed first and does not outlive the overlay it points to.
        auto* overlay = new BusyOverlay(&window);
        BusyOverlayController controller(overlay);
        ShowCounter counter;
        // Installed before the window is shown, so an overlay that came up together with its
        // parent would be counted too.
        overlay->installEventFilter(&counter);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* label = overlay->findChild<QLabel*>(QStringLiteral("BusyOverlayLabel"));
        QVERIFY(label != nullptr);
        QElapsedTimer since_begin;
        for (const QString& step : script) {
            // "begin|Saving|0" gives three parts and an explicit delay of 0; "begin|Saving" gives
            // two and leaves the delay to the controller.
            const QStringList parts = step.split(QLatin1Char('|'));
            const QString action = parts[0];
            if (action == QLatin1String("begin")) {
                // Started just before the first begin and not restarted by nested ones, because
                // the delay is measured from the outermost operation.
                if (!since_begin.isValid()) since_begin.start();
                if (parts.size() > 2) {
                    controller.begin(parts[1], parts[2].toInt());
                } else {
                    controller.begin(parts[1]);
                }
            } else if (action == QLatin1String("end")) {
                controller.end();
            } else if (action == QLatin1String("past delay")) {
                // A show that the end cancelled would have come at the delay: wait past it.
                QTest::qWait(2 * BUSY_DEFAULT_DELAY_MS);
            } else if (action == QLatin1String("shows")) {
                QTRY_VERIFY_WITH_TIMEOUT(overlay->isVisible(), orvs_test::WAIT_CAP_MS);
                // A coarse timer may fire up to 5 % early; never sooner.
                QVERIFY2(since_begin.elapsed() >= BUSY_DEFAULT_DELAY_MS * 95 / 100,
                         qPrintable(QString::number(since_begin.elapsed())));
                QCOMPARE(label->text(), parts[1]);
            } else if (action == QLatin1String("shown")) {
                QVERIFY2(overlay->isVisible(), qPrintable(step));
                QCOMPARE(label->text(), parts[1]);
                // The overlay has to cover the whole client area, or clicks at the edges would
                // pass it by.
                QCOMPARE(overlay->geometry(), window.rect());
            } else if (action == QLatin1String("hidden")) {
                QVERIFY2(!overlay->isVisible(), qPrintable(step));
            } else if (action == QLatin1String("never shown")) {
                // Counting events also catches an overlay that flashed up and vanished between two
                // steps, which a look at isVisible() would miss.
                QCOMPARE(counter.shows, 0);
            }
        }
        // Whatever the script did, including surplus ends, the controller finishes balanced and no
        // widget is left holding the mouse grab, which would block input to the rest of the
        // program.
        QCOMPARE(controller.depth(), 0);
        QCOMPARE(QWidget::mouseGrabber(), nullptr);
    }

    void busy_overlay_blocks_clicks_and_follows_resizes() {
        QWidget window;
        window.resize(400, 300);
        auto* button = new QPushButton(QStringLiteral("Under"), &window);
        // Placed by hand, without a layout, so the button keeps its position when the window grows
        // and the same click point stays valid to the end.
        button->setGeometry(150, 120, 100, 40);
        auto* overlay = new BusyOverlay(&window);
        BusyOverlayController controller(overlay);
        QSignalSpy clicks(button, &QPushButton::clicked);
        ShowCounter overlay_events;
        overlay->installEventFilter(&overlay_events);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint at = button->geometry().center();
        // Sent to the native window, so Qt picks the widget under the point as for a real click. A
        // click sent straight to the button would bypass the overlay. This first click proves that
        // the button is reachable before the overlay appears.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(clicks.count(), 1);
        controller.begin(QStringLiteral("Busy"), 0);
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
        // The overlay took the click: the button has had its chance.
        QTRY_COMPARE_WITH_TIMEOUT(overlay_events.releases, 1, orvs_test::WAIT_CAP_MS);
        QCOMPARE(clicks.count(), 1);
        window.resize(700, 500);
        // Brings the overlay to the new window size explicitly, so the comparison need not wait
        // for the resize to be processed.
        overlay->sync_geometry();
        QCOMPARE(overlay->geometry(), QRect(0, 0, 700, 500));
        const QImage grabbed = window.grab().toImage();
        // Three pixels in from the far corner, an area that did not exist at the old size: a dark
        // pixel here shows that the overlay also paints the added part. The grab's own size is
        // used, as it may differ from the widget's on a scaled display.
        const QColor corner = grabbed.pixelColor(grabbed.width() - 3, grabbed.height() - 3);
        QVERIFY2(qGray(corner.rgb()) < 20, qPrintable(corner.name()));
        controller.end();
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(clicks.count(), 2);
    }

    void recent_list_data() {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QList<bool>>("present");
        QTest::addColumn<int>("height_rule");  // -1 hidden, 0 rows plus 4, else fixed
        const QString here = QStringLiteral("<files>/plant.LORV");
        const QString gone = QStringLiteral("<files>/gone.lorv");
        QTest::newRow("empty") << QStringList() << QList<bool>() << -1;
        // The third entry is the folder itself: a path counts as present when it exists, whether
        // it is a file or a folder.
        QTest::newRow("three, one missing") << QStringList{here, gone, QStringLiteral("<files>")}
                                            << QList<bool>{true, false, true} << 0;
        QStringList twenty;
        QList<bool> twenty_present;
        for (int i = 0; i < 20; ++i) {
            twenty << here;
            twenty_present << true;
        }
        // Twenty rows would need more than the cap, for example 20 * 18 + 4 = 364, so the list
        // stops at 280 and scrolls.
        QTest::newRow("twenty") << twenty << twenty_present << 280;
        // An empty path, a very long one, one with a line break and one with control characters
        // are all listed unchanged and marked as missing; the last entry is an existing folder.
        QTest::newRow("odd entries")
            << QStringList{QString(), QString(10000, QLatin1Char('p')),
                           QStringLiteral("line\nbreak.lorv"), QStringLiteral("ctl\x01\x1b.lorv"),
                           QStringLiteral("<files>/x.lorv")}
            << QList<bool>{false, false, false, false, true} << 0;
    }

    void recent_list() {
        QFETCH(QStringList, paths);
        QFETCH(QList<bool>, present);
        QFETCH(int, height_rule);
        paths.replaceInStrings(QStringLiteral("<files>"), files_.path());
        StartScreen screen;
        screen.resize(1000, 800);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        auto* list = screen.findChild<QListWidget*>(QStringLiteral("startRecentList"));
        QVERIFY(list != nullptr);
        // Set after the screen is shown, so the list and the placeholder have to swap visibility
        // on a live page.
        screen.set_recent_projects(paths, QStringLiteral("(nothing yet)"));
        const auto labels = screen.findChildren<QLabel*>();
        const bool empty_label_shown = std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
            return l->isVisible() && l->text() == QStringLiteral("(nothing yet)");
        });
        QCOMPARE(empty_label_shown, paths.isEmpty());
        QCOMPARE(list->isVisible(), !paths.isEmpty());
        if (paths.isEmpty()) return;
        QCOMPARE(list->count(), paths.size());
        for (int i = 0; i < paths.size(); ++i) {
            QListWidgetItem* item = list->item(i);
            QCOMPARE(item->text(), paths[i]);
            QCOMPARE(item->toolTip(), paths[i]);
            // The path is also kept as item data, so it can be read back independently of the text
            // on display.
            QCOMPARE(item->data(Qt::UserRole).toString(), paths[i]);
            // White marks an entry that exists, grey one that is missing; missing entries stay in
            // the list.
            QCOMPARE(item->foreground().color(), QColor(present[i] ? "#FFFFFF" : "#8A8A8A"));
        }
        // Falls back to 18 px when the view gives no usable hint. Three rows of 18 px then make 3
        // * 18 + 4 = 58, below the cap of 280.
        const int row = list->sizeHintForRow(0) > 0 ? list->sizeHintForRow(0) : 18;
        const int expected =
            height_rule == 0 ? std::min(int(paths.size()) * row + 4, 280) : height_rule;
        QCOMPARE(list->height(), expected);
        QCOMPARE(list->maximumHeight(), expected);
    }

    void recent_click_emits_its_path() {
        StartScreen screen;
        screen.resize(1000, 800);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        const QString path = file(QStringLiteral("plant.LORV"));
        // The first entry has an empty path: clicking it must not ask for a project, while the
        // second entry must.
        screen.set_recent_projects({QString(), path}, QStringLiteral("(пусто)"));
        auto* list = screen.findChild<QListWidget*>(QStringLiteral("startRecentList"));
        QSignalSpy requested(&screen, &StartScreen::recent_project_requested);
        // Item rectangles are in viewport coordinates, and the viewport is the widget that
        // receives the mouse, so the click goes there and not to the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(0)).center());
        QCOMPARE(requested.count(), 0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(1)).center());
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.at(0).at(0).toString(), path);
    }

    void start_buttons_emit_their_signals() {
        StartScreen screen;
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QSignalSpy create(&screen, &StartScreen::create_project_requested);
        QSignalSpy open(&screen, &StartScreen::open_project_requested);
        QSignalSpy about(&screen, &StartScreen::show_about_requested);
        for (const char* text : {"Создать проект", "Открыть проект", "О программе"}) {
            // The Cyrillic captions are UTF-8 bytes in a plain char array, so they need an
            // explicit conversion before the comparison.
            QPushButton* button = button_with_text(&screen, QString::fromUtf8(text));
            QVERIFY2(button != nullptr, text);
            QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(button->height() >= 40);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        QCOMPARE(create.count(), 1);
        QCOMPARE(open.count(), 1);
        QCOMPARE(about.count(), 1);
    }

    void start_column_width_follows_the_language() {
        StartScreen screen;
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QPushButton* create = button_with_text(&screen, QStringLiteral("Создать проект"));
        // The buttons sit directly in the column widget whose width is under test, so it is
        // reached through a button's parent.
        QWidget* column = create->parentWidget();
        QCOMPARE(column->width(), 280);
        // Sixty of the widest letters make a button that needs more than the 280 px minimum; the
        // check of its size hint below confirms this for the font in use.
        const QString long_text(60, QLatin1Char('W'));
        screen.set_language(QStringLiteral("Create project"), long_text, QStringLiteral("About"),
                            QStringLiteral("Recent projects"));
        QPushButton* open = button_with_text(&screen, long_text);
        QVERIFY(open->sizeHint().width() > 280);
        // The maximum width is compared because it changes as soon as it is set, whereas the
        // actual width follows with the next layout pass.
        QCOMPARE(column->maximumWidth(), open->sizeHint().width());
        screen.set_language(QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"),
                            QStringLiteral("D"));
        // Going back to short texts shows that the width is computed afresh for each language and
        // does not merely grow.
        QCOMPARE(column->maximumWidth(), 280);
    }

    void project_file_paths_data() {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QStringList>("paths");
        // The extension matches in any case, the text file is dropped for its extension, and the
        // remote address is refused although it ends in .lorv.
        QTest::newRow("project in capitals, text file, remote file")
            << QStringList{"<files>/plant.LORV", "<files>/notes.txt", "https://example.org/a.lorv"}
            << QStringList{"<files>/plant.LORV"};
        QTest::newRow("folder named x.json") << QStringList{"<files>/x.json"} << QStringList();
        QTest::newRow("folder named x.lorv") << QStringList{"<files>/x.lorv"} << QStringList();
        QTest::newRow("missing file") << QStringList{"<files>/gone.morv"} << QStringList();
        // The folder between the two is filtered out, while the repeated path stays: removing
        // duplicates is not this function's job.
        QTest::newRow("duplicates kept in order")
            << QStringList{"<files>/plant.LORV", "<files>/x.json", "<files>/plant.LORV"}
            << QStringList{"<files>/plant.LORV", "<files>/plant.LORV"};
        QStringList thousand;
        for (int i = 0; i < 1000; ++i) thousand << QStringLiteral("<files>/plant.LORV");
        QTest::newRow("1000 URLs") << thousand << thousand;
        QTest::newRow("no URLs") << QStringList() << QStringList();
    }

    void project_file_paths() {
        QFETCH(QStringList, urls);
        QFETCH(QStringList, paths);
        QList<QUrl> list;
        // Taken by value, because the placeholder is replaced in the copy.
        for (QString url : urls) {
            url.replace(QStringLiteral("<files>"), files_.path());
            list << (url.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(url) : QUrl(url));
        }
        paths.replaceInStrings(QStringLiteral("<files>"), files_.path());
        std::unique_ptr<QMimeData> data(mime_with(list));
        QCOMPARE(project_file_paths_from_mime_data(data.get()), paths);
        // The quick yes-or-no check must agree with the full list: acceptable exactly when at
        // least one path comes out.
        QCOMPARE(mime_data_has_acceptable_project_file(data.get()), !paths.isEmpty());
        QCOMPARE(project_file_paths_from_mime_data(nullptr), QStringList());
        QVERIFY(!mime_data_has_acceptable_project_file(nullptr));
    }

    void start_page_takes_project_drops() {
        StartScreen screen;
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QSignalSpy dropped(&screen, &StartScreen::project_files_dropped);
        // One usable file is enough for the drop to be accepted; the other two are left out of the
        // signal.
        std::unique_ptr<QMimeData> good(
            mime_with({QUrl::fromLocalFile(file(QStringLiteral("plant.LORV"))),
                       QUrl::fromLocalFile(file(QStringLiteral("notes.txt"))),
                       QUrl(QStringLiteral("https://example.org/b.lorv"))}));
        // The parentheses keep the commas of the braced list from being read as separate macro
        // arguments.
        QCOMPARE(drag_over(&screen, good.get()), (QList<bool>{true, true, true}));
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.at(0).at(0).toStringList(),
                 QStringList{file(QStringLiteral("plant.LORV"))});
        std::unique_ptr<QMimeData> folder(
            mime_with({QUrl::fromLocalFile(file(QStringLiteral("x.json")))}));
        // With nothing usable all three events are refused, and the signal count stays at the one
        // from the first drop.
        QCOMPARE(drag_over(&screen, folder.get()), (QList<bool>{false, false, false}));
        QCOMPARE(dropped.count(), 1);
    }

    void about_page_texts_and_back() {
        AboutScreen about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // These pointers are used again after the language change, so set_language() has to update
        // the existing labels and not build new ones.
        const auto labels = about.findChildren<QLabel*>();
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->text(), QStringLiteral("О приложении ORVS-L"));
        QVERIFY(labels[1]->text().contains(QStringLiteral("ORVS-L — настольная среда")));
        QPushButton* back = button_with_text(&about, QStringLiteral("Назад"));
        QVERIFY(back != nullptr);
        QVERIFY(back->width() <= 120);
        QSignalSpy requested(&about, &AboutScreen::back_requested);
        QTest::mouseClick(back, Qt::LeftButton);
        QCOMPARE(requested.count(), 1);
        // The keys are looked up in the real window table; a key that is absent there would show
        // up in the check in cleanup().
        about.set_language(window_text("en", "about_page_title"),
                           window_text("en", "about_page_body"),
                           window_text("en", "about_page_back"));
        QCOMPARE(labels[0]->text(), QStringLiteral("About ORVS-L"));
        QVERIFY(labels[1]->text().contains(QStringLiteral("is a desktop environment")));
        QVERIFY(labels[1]->text().contains(QStringLiteral("<br>Current stage")));
        QVERIFY(button_with_text(&about, QStringLiteral("Back")) != nullptr);
    }

    void style_sheet_colours_and_no_parse_warning() {
        QMainWindow window;
        window.setCentralWidget(new QWidget);
        window.statusBar()->showMessage(QStringLiteral("ready"));
        window.resize(500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage main_image = window.grab().toImage();
        // The probe lies in the empty central widget, well above the status bar, where nothing but
        // the window background is painted.
        QCOMPARE(main_image.pixelColor(250, 100), QColor("#1E1E1E"));
        QStatusBar* status = window.statusBar();
        // Thirty pixels from the right end avoids both the message on the left and the size grip
        // in the corner. The point is mapped because the image covers the whole window.
        const QPoint status_probe =
            status->mapTo(&window, QPoint(status->width() - 30, status->height() / 2));
        QCOMPARE(main_image.pixelColor(status_probe), QColor("#252526"));

        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
        layout->addWidget(buttons);
        dialog.resize(300, 120);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage dialog_image = dialog.grab().toImage();
        QCOMPARE(dialog_image.pixelColor(3, 3), QColor("#1B1D22"));
        QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
        // Ten pixels in at half height is past the border and still left of the centred caption,
        // so the probe hits the plain button fill.
        const QPoint inside = ok->mapTo(&dialog, QPoint(10, ok->height() / 2));
        QCOMPARE(dialog_image.pixelColor(inside), QColor("#2F333A"));
        QVERIFY(ok->height() >= 28 && ok->width() >= 88);

        // The log covers the run since initTestCase(), including the moment the style sheet was
        // applied. Qt reports a broken sheet with a "Could not parse" warning, so the word alone
        // is searched for.
        const QString log = QString::fromUtf8(read_all(exe_dir() + QStringLiteral("/orvs.log")));
        QVERIFY2(!log.contains(QStringLiteral("parse"), Qt::CaseInsensitive), qPrintable(log));
    }

    // The indicators of check boxes (also those of table cells) and radio buttons under the style
    // sheet, as a window shows them: the frame stands out from the ground around it, a checked
    // box carries a tick and a chosen radio button a dot against their fill, an unchecked one
    // carries nothing; each at least 4.5:1. Scroll-bar handles are filled, as readable.
    void indicators_read_against_their_ground_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("in_dialog");
        for (const char* kind : {"check box", "radio button", "table cell"}) {
            QTest::newRow((QByteArray(kind) + " in a window").constData()) << kind << false;
            QTest::newRow((QByteArray(kind) + " in a dialog").constData()) << kind << true;
        }
    }
    void indicators_read_against_their_ground() {
        QFETCH(QString, kind);
        QFETCH(bool, in_dialog);
        // Both branches need the same type, so the dialog is wrapped as a QWidget pointer. A
        // dialog has a different background, against which the same indicators must also stand
        // out.
        std::unique_ptr<QWidget> host =
            in_dialog ? std::unique_ptr<QWidget>(new QDialog) : std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        // The margin also serves the probes: the ground is read 3 px left of the frame, which
        // without a margin could fall outside the image.
        layout->setContentsMargins(12, 12, 12, 12);
        // Indexed by the checked state: shown[0] is the unchecked widget and shown[1] the checked
        // one.
        QWidget* shown[2] = {};
        for (const bool on : {false, true}) {
            if (kind == QLatin1String("check box")) {
                auto* box = new QCheckBox(QStringLiteral("Set timezone and clock on device"));
                box->setChecked(on);
                shown[on] = box;
            } else if (kind == QLatin1String("radio button")) {
                // Each in a group of its own, so that both states show at once.
                auto* group = new QWidget;
                auto* row = new QHBoxLayout(group);
                row->setContentsMargins(0, 0, 0, 0);
                auto* radio = new QRadioButton(QStringLiteral("Static"));
                row->addWidget(radio);
                radio->setChecked(on);
                shown[on] = group;
            } else {
                // A selected row: the indicator on the selection colour.
                auto* table = new QTableWidget(2, 1);
                table->setFixedHeight(90);
                for (int r = 0; r < 2; ++r) {
                    auto* item = new QTableWidgetItem(QStringLiteral("log"));
                    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable |
                                   Qt::ItemIsSelectable);
                    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
                    table->setItem(r, 0, item);
                }
                // Row 0 is also the row measured below, so the ground there is the selection
                // colour.
                table->selectRow(0);
                shown[on] = table;
            }
            shown[on]->setMinimumHeight(36);
            layout->addWidget(shown[on]);
        }
        auto* bar = new QScrollBar(Qt::Vertical);
        // The long range keeps the handle short, and the value stays at 0, so the handle sits at
        // the top and the groove is bare at the bottom.
        bar->setRange(0, 10000);
        bar->setFixedHeight(200);
        layout->addWidget(bar);
        host->resize(360, 420);
        host->show();
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
        // Lets pending layout and paint work finish before the grab, so positions and pixels
        // belong together.
        QCoreApplication::processEvents();
        const QImage image = host->grab().toImage();
        const QColor frame_colour = QColor(QString::fromLatin1(INDICATOR_FRAME));
        for (const bool on : {false, true}) {
            // The strip of the widget (of the first cell) where its indicator stands.
            QRect area(shown[on]->mapTo(host.get(), QPoint(0, 0)), QSize(24, shown[on]->height()));
            if (auto* table = qobject_cast<QTableWidget*>(shown[on])) {
                const QRect cell = table->visualItemRect(table->item(0, 0));
                // Cell rectangles are relative to the viewport, which is offset from the table by
                // its headers and frame.
                area = QRect(table->viewport()->mapTo(host.get(), cell.topLeft()),
                             QSize(24, cell.height()));
            }
            const QRect frame = pixels_like(image, area, frame_colour, 12);
            // Fails when no frame pixel was found (width 0) and also when similar pixels outside
            // the indicator stretched the rectangle beyond 20 px.
            QVERIFY2(frame.width() >= 12 && frame.width() <= 20, qPrintable(kind));
            QVERIFY2(frame.height() >= 12 && frame.height() <= 20, qPrintable(kind));
            const QPoint middle_left(frame.left(), frame.center().y());
            const QColor ground = image.pixelColor(frame.left() - 3, frame.center().y());
            QVERIFY2(contrast(image.pixelColor(middle_left), ground) >= 4.5,
                     qPrintable(kind + QStringLiteral(": frame on ") + ground.name()));
            // Two pixels in from the outer edge is past the frame line but still left of the tick
            // or dot.
            const QColor fill = image.pixelColor(frame.left() + 2, frame.center().y());
            // Cutting 3 px from each side leaves the inside, for example 10x10 of a 16x16 frame,
            // so the frame itself cannot pass for a mark.
            const QColor mark = strongest(image, frame.adjusted(3, 3, -3, -3), fill);
            if (on) {
                QVERIFY2(contrast(mark, fill) >= 4.5,
                         qPrintable(kind + QStringLiteral(": mark ") + mark.name() +
                                    QStringLiteral(" on ") + fill.name()));
            } else {
                // The limit is a little above equal colours, so slight shading of the fill is
                // tolerated while a visible mark is not.
                QVERIFY2(contrast(mark, fill) < 1.5, qPrintable(kind + QStringLiteral(": a mark")));
            }
        }
        // Twelve pixels from each end, in the middle of the bar: the upper probe hits the handle,
        // the lower one the empty groove.
        const QPoint top = bar->mapTo(host.get(), QPoint(bar->width() / 2, 12));
        const QPoint bottom = bar->mapTo(host.get(), QPoint(bar->width() / 2, bar->height() - 12));
        QVERIFY(contrast(image.pixelColor(top), image.pixelColor(bottom)) >= 4.5);
    }

    void qt_warning_of_a_widget_reaches_the_log() {
        QWidget widget;
        // The first layout installs itself on the widget through its constructor, so the
        // setLayout() call that follows makes Qt issue a real warning. This tests the path from
        // Qt's message handler to the log file without a made-up message.
        new QVBoxLayout(&widget);
        widget.setLayout(new QVBoxLayout);
        const QString log = QString::fromUtf8(read_all(exe_dir() + QStringLiteral("/orvs.log")));
        // The part in parentheses, such as " (file.cpp:12)", is optional because Qt supplies file
        // and line only in builds that record the message context.
        const QRegularExpression line(QStringLiteral(
            R"(\d\d:\d\d:\d\d \[WARNING\] Qt( \(\S+:\d+\))?: QWidget::setLayout: Attempting to set QLayout)"));
        QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
    }
};

// Creates the QApplication that the widgets need and runs the private slots in the order of their
// declaration. The generated moc file is included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_MAIN(ShellWidgetsTest)
#include "test_shell_widgets.moc"
