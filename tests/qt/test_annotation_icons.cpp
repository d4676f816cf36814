// The painted toolbar icons, their PNG overrides and the application icon lookup.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include "app/app.hpp"
#include "canvas/annotation_icons.hpp"
#include "file_support.hpp"
#include "storage/paths.hpp"

using namespace orvs;

using IconFunction = QIcon (*)();
// Asks the icon functions for icons, turns these into plain images and probes pixels: corners,
// opaque colours, disabled looks, mirror symmetry. Other tests put good and broken image files
// under a temporary resource root and check whether the file or the fallback is taken. The
// functions travel through the data tables as plain pointers, which is why their type is
// registered here. The storage roots are set once, while the resource folder is removed after
// every data row, so a row sees just the files it wrote itself.
Q_DECLARE_METATYPE(IconFunction)

namespace {

// Expected in the opaque pixels of the disabled stop, undo and redo icons; the comparison is
// exact, with no tolerance.
const QColor GREY(140, 140, 145);

// Goes through a pixmap, as a widget would, then to one fixed pixel format. QImage's == also
// compares formats, so without the conversion two equal pictures could count as different.
QImage image_of(const QIcon& icon, int size, QIcon::Mode mode = QIcon::Normal) {
    return icon.pixmap(QSize(size, size), mode).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Encodes in memory, so that a test can write the bytes whole or cut them with left() to get a
// damaged file.
QByteArray png_of_colour(const QColor& colour, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Every fully opaque pixel has this colour, and there is at least one.
bool opaque_pixels_are(const QImage& image, const QColor& colour) {
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Smoothed edges are partly transparent and their colour can be rounded by
            // premultiplied alpha, so they are left out of the exact comparison.
            if (pixel.alpha() != 255) continue;
            ++opaque;
            if (pixel.rgb() != colour.rgb()) return false;
        }
    }
    return opaque > 0;
}

}  // namespace

class AnnotationIconsTest : public QObject {
    Q_OBJECT

    QTemporaryDir roots_;

    // The column name has to match the QFETCH of the test that uses these rows. The rows point at
    // functions, not icons, so an icon is made only inside the running test.
    void add_icons() {
        QTest::addColumn<IconFunction>("icon");
        QTest::newRow("new") << &white_new_project_tool_icon;
        QTest::newRow("open") << &open_project_tool_icon;
        QTest::newRow("save") << &save_tool_icon;
        QTest::newRow("save as") << &save_as_tool_icon;
        QTest::newRow("undo") << &undo_tool_icon;
        QTest::newRow("redo") << &redo_tool_icon;
        QTest::newRow("run") << &play_tool_icon;
        QTest::newRow("stop") << &white_stop_tool_icon;
        QTest::newRow("test") << &white_bug_tool_icon;
        QTest::newRow("rectangle") << &white_rect_tool_icon;
        QTest::newRow("text") << &white_text_tool_icon;
        QTest::newRow("cross") << &white_cross_outline_icon;
        QTest::newRow("search") << &white_search_icon;
    }

    QString icons_dir() const { return roots_.filePath(QStringLiteral("resources/icons")); }

private slots:
    // Both roots lie in a temporary folder and neither subfolder exists yet, so the icons find no
    // files until a test writes some.
    void initTestCase() {
        set_storage_roots(StorageRoots{roots_.filePath(QStringLiteral("resources")).toStdString(),
                                       roots_.filePath(QStringLiteral("exe")).toStdString()});
    }

    // Runs after each data row, not just after each test. Without it the toolbar_save.png of the
    // valid row would still be there for the next one.
    void cleanup() { QDir(roots_.filePath(QStringLiteral("resources"))).removeRecursively(); }

    void painted_icons_offer_three_sizes_data() { add_icons(); }

    void painted_icons_offer_three_sizes() {
        QFETCH(IconFunction, icon);
        const QIcon painted = icon();
        // Compares the list as a whole, so an extra size, a missing one or another order fails
        // too.
        QCOMPARE(painted.availableSizes(), (QList<QSize>{{16, 16}, {24, 24}, {32, 32}}));
        for (const int size : PAINTED_ICON_SIZES) {
            const QImage image = image_of(painted, size);
            QCOMPARE(image.size(), QSize(size, size));
            for (const QPoint corner : {QPoint(0, 0), QPoint(size - 1, 0), QPoint(0, size - 1),
                                        QPoint(size - 1, size - 1)}) {
                // A clear corner shows that the picture has a transparent ground; together with
                // the next check it rules out a filled white square.
                QCOMPARE(image.pixelColor(corner).alpha(), 0);
            }
            QVERIFY(opaque_pixels_are(image, Qt::white));
        }
    }

    // Each row names one point that must be painted and one that must stay empty, in a 32 by 32
    // picture. For the cross, (16, 16) lies where the diagonals meet, while (16, 9) is seven
    // pixels above it and so between the two upper arms.
    void pixel_probes_at_32_data() {
        QTest::addColumn<IconFunction>("icon");
        QTest::addColumn<QPoint>("white");
        QTest::addColumn<QPoint>("clear");
        QTest::newRow("run's centre, outside the triangle")
            << &white_play_tool_icon << QPoint(12, 16) << QPoint(26, 16);
        QTest::newRow("cross's diagonal, between its arms")
            << &white_cross_outline_icon << QPoint(16, 16) << QPoint(16, 9);
        QTest::newRow("T's bar, beside the stem")
            << &white_text_tool_icon << QPoint(10, 7) << QPoint(10, 14);
        QTest::newRow("rectangle's edge, its empty middle")
            << &white_rect_tool_icon << QPoint(6, 16) << QPoint(16, 16);
        QTest::newRow("stop's edge, its empty middle")
            << &white_stop_tool_icon << QPoint(9, 16) << QPoint(16, 16);
    }

    void pixel_probes_at_32() {
        QFETCH(IconFunction, icon);
        QFETCH(QPoint, white);
        QFETCH(QPoint, clear);
        const QImage image = image_of(icon(), 32);
        // QColor's comparison includes alpha, so the point has to be fully opaque as well as
        // white.
        QCOMPARE(image.pixelColor(white), QColor(Qt::white));
        QCOMPARE(image.pixelColor(clear).alpha(), 0);
    }

    void disabled_looks_data() {
        QTest::addColumn<IconFunction>("icon");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("stop") << &white_stop_tool_icon << GREY;
        QTest::newRow("undo") << &white_undo_tool_icon << GREY;
        QTest::newRow("redo") << &white_redo_tool_icon << GREY;
        // Qt can derive a greyed picture for the disabled mode by itself; this row expects that
        // not to show on the run icon.
        QTest::newRow("run stays white") << &white_play_tool_icon << QColor(Qt::white);
    }

    void disabled_looks() {
        QFETCH(IconFunction, icon);
        QFETCH(QColor, colour);
        for (const int size : PAINTED_ICON_SIZES) {
            QVERIFY(opaque_pixels_are(image_of(icon(), size, QIcon::Disabled), colour));
        }
    }

    void undo_and_redo_are_mirror_images() {
        const QImage undo = image_of(white_undo_tool_icon(), 32);
        const QImage redo = image_of(white_redo_tool_icon(), 32);
        // Flips left to right only; the rows keep their order.
        const QImage mirrored = undo.mirrored(true, false);
        int differing_from_mirror = 0;
        int differing_from_undo = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const int alpha = redo.pixelColor(x, y).alpha();
                // Alpha may differ by up to 40 of 255, as smoothing need not fall alike on both
                // sides: 200 against 170 passes, 200 against 150 counts.
                if (std::abs(alpha - mirrored.pixelColor(x, y).alpha()) > 40)
                    ++differing_from_mirror;
                if (std::abs(alpha - undo.pixelColor(x, y).alpha()) > 40) ++differing_from_undo;
            }
        }
        QCOMPARE(differing_from_mirror, 0);
        // Guards against a picture that is its own mirror image, which would pass the check above
        // even if undo and redo looked the same. More than 50 of the 1024 pixels must differ.
        QVERIFY(differing_from_undo > 50);
    }

    void toolbar_png_override_data() {
        QTest::addColumn<QString>("folder_state");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("from_file");
        QTest::newRow("no icons folder") << "none" << QByteArray() << false;
        QTest::newRow("folder without the file") << "empty" << QByteArray() << false;
        QTest::newRow("valid PNG") << "file" << png_of_colour(Qt::red, 24) << true;
        QTest::newRow("empty file") << "file" << QByteArray("") << false;
        // A PNG starts with an 8-byte signature and a 25-byte header chunk, 33 bytes in all, so 30
        // bytes end inside the header.
        QTest::newRow("truncated PNG") << "file" << png_of_colour(Qt::red, 24).left(30) << false;
        QTest::newRow("text file") << "file" << QByteArray("not an image\n") << false;
    }

    void toolbar_png_override() {
        QFETCH(QString, folder_state);
        QFETCH(QByteArray, file);
        QFETCH(bool, from_file);
        // Needed for the "empty" row; write_file makes the folder itself in the "file" rows.
        if (folder_state != QLatin1String("none")) QDir().mkpath(icons_dir());
        if (folder_state == QLatin1String("file")) {
            write_file(QDir(icons_dir()).filePath(QStringLiteral("toolbar_save.png")), file);
        }
        // Asked for after the file is in place. The rows share one process and expect painted,
        // painted, then the file's picture, so an icon kept from the first call would fail the
        // third row.
        const QIcon icon = save_tool_icon();
        const QImage image = image_of(icon, 24);
        if (from_file) {
            QCOMPARE(image.pixelColor(12, 12), QColor(Qt::red));
        } else {
            QCOMPARE(icon.availableSizes(), (QList<QSize>{{16, 16}, {24, 24}, {32, 32}}));
            QVERIFY(opaque_pixels_are(image, Qt::white));
        }
    }

    void application_icon_data() {
        QTest::addColumn<QByteArray>("ico");
        QTest::addColumn<QByteArray>("png");
        QTest::addColumn<bool>("found");
        QTest::newRow("broken ico, valid png")
            << QByteArray("text, not an icon") << png_of_colour(Qt::green, 64) << true;
        // 40 bytes hold the complete 33-byte header but stop before the next chunk's data, so the
        // size is readable and the picture is not.
        QTest::newRow("empty ico, truncated png")
            << QByteArray("") << png_of_colour(Qt::green, 64).left(40) << false;
        QTest::newRow("no files") << QByteArray() << QByteArray() << false;
    }

    void application_icon() {
        QFETCH(QByteArray, ico);
        QFETCH(QByteArray, png);
        QFETCH(bool, found);
        ExecutableContext context;
        context.resource_root = roots_.filePath(QStringLiteral("resources"));
        context.executable_path = roots_.filePath(QStringLiteral("exe/orvs"));
        const QDir assets(context.resource_root + QStringLiteral("/assets"));
        // A null array means that no file is written, while QByteArray("") is empty but not null
        // and gives a file of zero bytes. The "no files" row and the "empty ico" row differ in
        // just this.
        if (!ico.isNull()) write_file(assets.filePath(QStringLiteral("orvs.ico")), ico);
        if (!png.isNull()) write_file(assets.filePath(QStringLiteral("orvs.png")), png);
        const QIcon icon = _application_icon(context);
        QCOMPARE(!icon.isNull(), found);
        if (found) QCOMPARE(image_of(icon, 32).pixelColor(16, 16), QColor(Qt::green));
    }

    // The icon made from the images decoded ahead is the one Qt makes of the file itself.
    void application_icon_from_decoded_images_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("ico") << QStringLiteral("orvs.ico");
        QTest::newRow("png") << QStringLiteral("orvs.png");
    }

    void application_icon_from_decoded_images() {
        QFETCH(QString, file);
        const QString shipped = QStringLiteral(ORVS_SOURCE_ROOT "/resources/assets/") + file;
        ExecutableContext context;
        context.resource_root = roots_.filePath(QStringLiteral("resources"));
        context.executable_path = roots_.filePath(QStringLiteral("exe/orvs"));
        // QFile::copy makes no folders and does not overwrite, so the folder is made here and
        // relies on cleanup having removed the previous row's copy.
        QVERIFY(QDir().mkpath(context.resource_root + QStringLiteral("/assets")));
        QVERIFY(QFile::copy(shipped, context.resource_root + QStringLiteral("/assets/") + file));
        const QIcon made = _application_icon(context, _first_loadable_icon_file(context));
        const QIcon qt_own(shipped);
        QCOMPARE(made.availableSizes(), qt_own.availableSizes());
        // Common sizes are joined by those the file itself holds, so both stored pictures and
        // scaled ones are compared.
        QList<int> sizes{16, 20, 24, 32, 48, 64, 256};
        for (const QSize& size : qt_own.availableSizes()) sizes << size.width();
        for (const int size : sizes) QCOMPARE(image_of(made, size), image_of(qt_own, size));
    }

    // Last: from here on, every icon of this process takes the pictures painted ahead.
    void icons_painted_ahead_are_those_painted_on_the_spot() {
        const IconFunction icons[] = {&white_new_project_tool_icon,
                                      &open_project_tool_icon,
                                      &save_tool_icon,
                                      &save_as_tool_icon,
                                      &undo_tool_icon,
                                      &redo_tool_icon,
                                      &play_tool_icon,
                                      &white_stop_tool_icon,
                                      &white_bug_tool_icon,
                                      &white_rect_tool_icon,
                                      &white_text_tool_icon,
                                      &white_cross_outline_icon,
                                      &white_search_icon};
        // Takes the normal and the disabled picture in each size: with three sizes that is 6
        // images for an icon and 78 for the 13 icons. The fixed order lets two runs be compared by
        // index.
        const auto pictures = [&icons] {
            QList<QImage> all;
            for (const IconFunction icon : icons) {
                const QIcon made = icon();
                for (const int size : PAINTED_ICON_SIZES) {
                    all << image_of(made, size) << image_of(made, size, QIcon::Disabled);
                }
            }
            return all;
        };
        // Has to be taken before the call below, or both lists would come from the same source and
        // the comparison would prove nothing.
        const QList<QImage> on_the_spot = pictures();
        begin_painting_icons_ahead();
        const QList<QImage> ahead = pictures();
        // Equal lengths make the indexing in the loop below valid for both lists.
        QCOMPARE(ahead.size(), on_the_spot.size());
        for (qsizetype i = 0; i < ahead.size(); ++i) QCOMPARE(ahead[i], on_the_spot[i]);
    }
};

QTEST_MAIN(AnnotationIconsTest)
#include "test_annotation_icons.moc"
