// The auxiliary-window handling on a display of 1280 x 800: the window flags of both platforms,
// the fitted size and position on that screen, and the scheduled fits.

#include <malloc.h>

#include <QDialog>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

#include "qt_test_support.hpp"
#include "ui/dialog_util.hpp"

using namespace orvs;

// The macro makes the type known to Qt's meta-type system, which QTest::addColumn and QFETCH use
// to carry the platform columns. It has to stand at global scope, outside namespace orvs.
Q_DECLARE_METATYPE(orvs::DialogPlatform)

namespace {

// A content widget whose size hint the test sets.
class SizedContent : public QWidget {
public:
    // fit_larger_than_the_screen keeps this default: with the 8 x 12 pads it gives 208 x 112, so
    // there the minimum decides the size.
    QSize wanted{200, 100};
    QSize sizeHint() const override { return wanted; }
    void set_wanted(QSize size) {
        // updateGeometry tells the enclosing layout that the hint changed; a layout may cache
        // hints, so setting the field alone could leave the old value in use.
        wanted = size;
        updateGeometry();
    }
};

// The dialog is owned by the pointer, the content by the dialog once the layout has taken it in.
// The content pointer is therefore valid only while the dialog lives.
struct DialogWithContent {
    std::unique_ptr<QDialog> dialog = std::make_unique<QDialog>();
    SizedContent* content = nullptr;
    DialogWithContent() {
        auto* layout = new QVBoxLayout(dialog.get());
        // With no margins the dialog's hint is the content's alone, so the expected sizes are the
        // wanted size plus the platform pads.
        layout->setContentsMargins(0, 0, 0, 0);
        content = new SizedContent;
        layout->addWidget(content);
    }
};

// Runs the event loop for at least this long, so that timers and window system replies are
// handled; a plain sleep would leave them queued.
void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Compared for equality, so an extra hint fails a test just as a missing one does.
const Qt::WindowFlags LINUX_FLAGS =
    Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint;

}  // namespace

// QtTest runs a slot ending in _data first and then the slot of the same name once per row. The
// slots without rows show real windows and rely on the screen size of the test display.
class DialogUtilTest : public QObject {
    Q_OBJECT

private slots:
    void window_flags_data() {
        QTest::addColumn<DialogPlatform>("platform");
        QTest::addColumn<bool>("with_parent");
        QTest::addColumn<Qt::WindowType>("window_type");
        QTest::addColumn<bool>("hints_replaced");
        // On Linux the parent makes no difference to the result; on the other platform it chooses
        // Qt::Tool over Qt::Dialog.
        QTest::newRow("linux, parent") << DialogPlatform::Linux << true << Qt::Window << true;
        QTest::newRow("linux, no parent") << DialogPlatform::Linux << false << Qt::Window << true;
        // Elsewhere the dialog's own hints stay and only the window type changes.
        QTest::newRow("other, parent") << DialogPlatform::Other << true << Qt::Tool << false;
        QTest::newRow("other, no parent") << DialogPlatform::Other << false << Qt::Dialog << false;
    }
    void window_flags() {
        QFETCH(DialogPlatform, platform);
        QFETCH(bool, with_parent);
        QFETCH(Qt::WindowType, window_type);
        QFETCH(bool, hints_replaced);
        // Declared before the dialog, so the dialog is destroyed first and detaches itself; the
        // other order would have the parent delete an object on the stack.
        QWidget parent;
        QDialog dialog(with_parent ? &parent : nullptr);
        // A new dialog is not modal, so without this the two modality checks below would pass even
        // if the call did nothing.
        dialog.setModal(true);
        const Qt::WindowFlags before = dialog.windowFlags();
        apply_aux_dialog_window_flags(&dialog, with_parent ? &parent : nullptr, platform);
        const Qt::WindowFlags after = dialog.windowFlags();
        QVERIFY(!dialog.isModal());
        QCOMPARE(dialog.windowModality(), Qt::NonModal);
        // Window types share bits (Qt::Tool contains those of Qt::Dialog, which contains
        // Qt::Window), so the whole masked value is compared instead of testing one flag.
        QCOMPARE(after & Qt::WindowType_Mask, window_type);
        QVERIFY(dialog.isWindow());
        if (hints_replaced) {
            QCOMPARE(aux_dialog_window_flags(platform, before, with_parent), LINUX_FLAGS);
            // Qt adds the system menu that goes with a close button.
            QCOMPARE(after & ~Qt::WindowSystemMenuHint, LINUX_FLAGS);
        } else {
            QCOMPARE(after & ~Qt::WindowType_Mask, before & ~Qt::WindowType_Mask);
        }
    }

    void fitted_size_data() {
        QTest::addColumn<DialogPlatform>("platform");
        QTest::addColumn<QSize>("hint");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("expected");
        const QRect screen(0, 0, 1280, 800);
        // The rows show the rule: hint plus pads (16 x 48 on Linux, 8 x 12 elsewhere), cut to 24
        // px less than the available area, then raised to the minimum.
        QTest::newRow("linux pads") << DialogPlatform::Linux << QSize(500, 300) << QSize(100, 100)
                                    << screen << QSize(516, 348);
        QTest::newRow("other pads") << DialogPlatform::Other << QSize(500, 300) << QSize(100, 100)
                                    << screen << QSize(508, 312);
        QTest::newRow("minimum wins") << DialogPlatform::Linux << QSize(500, 300) << QSize(680, 460)
                                      << screen << QSize(680, 460);
        // The height 2000 + 48 is cut to 800 - 24 = 776, while the width 600 + 16 = 616 is raised
        // to the minimum of 680.
        QTest::newRow("tall content, linux") << DialogPlatform::Linux << QSize(600, 2000)
                                             << QSize(680, 460) << screen << QSize(680, 776);
        QTest::newRow("wide content, other") << DialogPlatform::Other << QSize(3000, 300)
                                             << QSize(640, 420) << screen << QSize(1256, 420);
        // The minimum is stronger than the screen limit: 1400 x 900 stands although the limit is
        // 1256 x 776.
        QTest::newRow("minimum above the screen") << DialogPlatform::Linux << QSize(100, 100)
                                                  << QSize(1400, 900) << screen << QSize(1400, 900);
        // An empty available area means no limit, so only the pads are added: 600 + 16 and 2000 +
        // 48.
        QTest::newRow("no screen") << DialogPlatform::Linux << QSize(600, 2000) << QSize(10, 10)
                                   << QRect() << QSize(616, 2048);
    }
    void fitted_size() {
        QFETCH(DialogPlatform, platform);
        QFETCH(QSize, hint);
        QFETCH(QSize, minimum);
        QFETCH(QRect, available);
        QFETCH(QSize, expected);
        QCOMPARE(fitted_dialog_size(platform, hint, minimum, available), expected);
    }

    void frame_position_data() {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("inside") << QRect(100, 100, 400, 300) << QPoint(100, 100);
        // The bottom edge would be at 600 + 300 = 900, so the top moves up to 800 - 300 = 500; x
        // already fits and stays.
        QTest::newRow("past the bottom") << QRect(100, 600, 400, 300) << QPoint(100, 500);
        QTest::newRow("past the right") << QRect(1000, 100, 400, 300) << QPoint(880, 100);
        QTest::newRow("above and left") << QRect(-50, -20, 400, 300) << QPoint(0, 0);
        // Larger than the area: the title bar stays reachable.
        QTest::newRow("taller than the area") << QRect(100, 50, 400, 900) << QPoint(100, 0);
        // Aligning the right edge would give x = 1280 - 1400 = -120; the left edge of the area
        // wins, so x is 0.
        QTest::newRow("wider than the area") << QRect(300, 10, 1400, 300) << QPoint(0, 10);
    }
    void frame_position() {
        QFETCH(QRect, frame);
        QFETCH(QPoint, expected);
        QCOMPARE(frame_position_inside(frame, QRect(0, 0, 1280, 800)), expected);
    }

    // On this 800 px screen a Linux fit of tall content asks at most 776 px, and a window
    // reaching past the bottom comes back inside.
    void fit_on_the_small_screen() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen != nullptr);
        const QRect available = screen->availableGeometry();
        // The 776 below is derived from this height, so another screen fails here with a clear
        // cause.
        QCOMPARE(available.height(), 800);
        DialogWithContent shown;
        shown.content->set_wanted(QSize(600, 1500));
        shown.dialog->resize(700, 500);
        // With a height of 500 the window ends at 1100, far below the screen, so the fit has to
        // move it as well as resize it.
        shown.dialog->move(200, 600);
        shown.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.dialog.get()));
        fit_dialog_to_content(shown.dialog.get(), 680, 460, DialogPlatform::Linux);
        settle(50);
        // The fitted size becomes the minimum size. Together with the upper bound on the next line
        // this pins the height to 776.
        QCOMPARE(shown.dialog->minimumSize(), QSize(680, 776));
        QVERIFY(shown.dialog->height() <= 776);
        QVERIFY2(available.contains(shown.dialog->frameGeometry()),
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                .arg(shown.dialog->frameGeometry().x())
                                .arg(shown.dialog->frameGeometry().y())
                                .arg(shown.dialog->frameGeometry().width())
                                .arg(shown.dialog->frameGeometry().height())));
        // A fit never shrinks what the user made larger.
        shown.content->set_wanted(QSize(100, 100));
        // The minimum of 680 x 776 from the first fit is still in force; 900 x 780 lies above it,
        // so the resize is not clamped.
        shown.dialog->resize(900, 780);
        fit_dialog_to_content(shown.dialog.get(), 680, 460, DialogPlatform::Linux);
        QCOMPARE(shown.dialog->size(), QSize(900, 780));
        // The minimum is worked out anew on each fit and can go down: 100 + 48 = 148 is below 460,
        // so 460 replaces 776.
        QCOMPARE(shown.dialog->minimumSize(), QSize(680, 460));
    }

    // A screen smaller than the minimum: the minimum holds and the title bar stays on screen.
    void fit_larger_than_the_screen() {
        DialogWithContent shown;
        shown.dialog->move(300, 300);
        shown.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.dialog.get()));
        fit_dialog_to_content(shown.dialog.get(), 1400, 900, DialogPlatform::Other);
        settle(50);
        QCOMPARE(shown.dialog->minimumSize(), QSize(1400, 900));
        QCOMPARE(shown.dialog->frameGeometry().topLeft(), QPoint(0, 0));
    }

    // Fits run on the next turn and, on Linux, once more after 50 ms for the settled hint.
    void scheduled_fits_data() {
        QTest::addColumn<DialogPlatform>("platform");
        QTest::addColumn<int>("height_after_refit");
        // The Linux row expects the second fit to see the new hint of 600; the other row keeps the
        // height from its single fit at 300.
        QTest::newRow("linux") << DialogPlatform::Linux << 600 + 48;
        QTest::newRow("other") << DialogPlatform::Other << 300 + 12;
    }
    void scheduled_fits() {
        QFETCH(DialogPlatform, platform);
        QFETCH(int, height_after_refit);
        DialogWithContent shown;
        shown.content->set_wanted(QSize(400, 300));
        schedule_fit_dialog(shown.dialog.get(), 100, 100, platform);
        // Still the default minimum: scheduling alone must not fit the dialog before the event
        // loop runs.
        QCOMPARE(shown.dialog->minimumHeight(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(shown.dialog->minimumHeight(), 300 + aux_dialog_pads(platform).height());
        // Changed after the first fit but before the 50 ms one, so only a platform that fits twice
        // picks up the new height.
        shown.content->set_wanted(QSize(400, 600));
        settle(150);
        QCOMPARE(shown.dialog->minimumHeight(), height_after_refit);
    }

    // Freed memory is filled with a pattern here, so a fit on a deleted dialog would crash.
    void scheduled_fit_of_a_deleted_dialog_never_runs() {
        mallopt(M_PERTURB, 0xA5);
        for (const DialogPlatform platform : {DialogPlatform::Linux, DialogPlatform::Other}) {
            auto* shown = new DialogWithContent;
            schedule_fit_dialog(shown->dialog.get(), 100, 100, platform);
            // Deleted before the event loop has run, so the fits scheduled for this dialog are
            // still pending.
            delete shown;
        }
        // Long enough for both the next-turn fit and the one after 50 ms to come due. There is no
        // check to make: the test passes by not crashing.
        settle(150);
        // The setting holds for the whole process, so it is switched off again.
        mallopt(M_PERTURB, 0);
    }
};

ORVS_QTEST_MAIN(DialogUtilTest, false)

#include "test_dialog_util.moc"
