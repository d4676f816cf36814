/*
 * Paints the start-up image and shows it in a QSplashScreen. The painting runs from top to bottom:
 * the title is drawn first, its measured bottom places the logo or a fixed gap, and that places
 * the version label, while the loading line is placed from the lower edge. The live splash is
 * painted without that line, because the same words are put up as the splash's message; the PNG
 * export has no message and paints the line into the picture. Pixmaps and fonts need the
 * application object, so it must exist before the painting.
 */
#include "ui/splash.hpp"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSplashScreen>
#include <cmath>
#include <future>
#include <stdexcept>

#include "core/version.hpp"
#include "storage/paths.hpp"

namespace orvs {
namespace {

constexpr const char* LOADING_TEXT = "Loading…";

QFont splash_title_font() {
#ifdef Q_OS_LINUX
    return QFont(QStringLiteral("Sans Serif"), 20, QFont::DemiBold);
#else
    return QFont(QStringLiteral("Segoe UI"), 22, QFont::DemiBold);
#endif
}

}  // namespace

QString splash_logo_path() {
    QStringList folders{QString::fromStdString(orvs_exe_dir())};
    const QString resource_root = QString::fromStdString(orvs_repo_root());
    // The folders are compared by their resolved keys, so one folder reached under two spellings
    // is searched once.
    if (resolved_dir_key(orvs_repo_root()) != resolved_dir_key(orvs_exe_dir())) {
        folders << resource_root;
    }
    for (const QString& folder : folders) {
        const QString candidate = QDir(folder).filePath(QStringLiteral("assets/orvs.png"));
        if (QFileInfo::exists(candidate)) return candidate;
    }
    return {};
}

QPixmap paint_splash_pixmap(const std::optional<QString>& version_label, bool loading_line,
                            SplashLayout* layout) {
    const QString label =
        (version_label ? *version_label : QString::fromStdString(format_splash_version_label()))
            .trimmed();
    // The logo is read and scaled beside the title's painting, which waits for the fonts.
    std::future<QImage> logo_image = std::async(std::launch::async | std::launch::deferred, [] {
        // An image, not a pixmap: a loaded pixmap would stay in the pixmap cache after the splash.
        QImage logo;
        const QString logo_path = splash_logo_path();
        if (logo_path.isEmpty() || !logo.load(logo_path) || logo.isNull()) return QImage();
        // The height is fixed and the width follows the aspect ratio: a 400 x 200 logo becomes 320
        // x 160.
        return logo.scaledToHeight(160, Qt::SmoothTransformation);
    });
    QPixmap pixmap(SPLASH_WIDTH, SPLASH_HEIGHT);
    pixmap.fill(QColor(QString::fromLatin1(SPLASH_BG)));
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                           QPainter::SmoothPixmapTransform);
    painter.setPen(QColor(QString::fromLatin1(SPLASH_FG)));

    const QFont title_font = splash_title_font();
    painter.setFont(title_font);
    QRectF title_bounds;
    painter.drawText(QRectF(20, 28, 520, 80), Qt::AlignHCenter | Qt::AlignTop,
                     QString::fromUtf8(APP_SPLASH_TITLE), &title_bounds);

    SplashLayout painted;
    painted.title_bounds = title_bounds;
    // With a title that ends at y = 68 the logo starts at 84 and ends at 244, and the version
    // starts at 262. Without a logo the version starts at 124.
    qreal line = title_bounds.bottom() + 16;
    // Waits for the logo task, or runs it here if the library chose to defer it.
    const QImage logo = logo_image.get();
    if (!logo.isNull()) {
        // Rounded down to a whole pixel, so an odd remainder does not blur the logo: (560 - 221) /
        // 2 = 169.5 gives 169.
        const qreal x = std::floor((SPLASH_WIDTH - logo.width()) / 2.0);
        painter.drawImage(QPointF(x, line), logo);
        painted.logo_rect = QRectF(x, line, logo.width(), logo.height());
        line += logo.height() + 18;
    } else {
        line += 40;
    }

    QFont version_font = title_font;
    version_font.setPointSize(15);
    version_font.setWeight(QFont::Normal);
    painter.setFont(version_font);
    painted.version_rect = QRectF(20, line, 520, 40);
    painter.drawText(painted.version_rect, Qt::AlignHCenter | Qt::AlignTop, label);

    if (loading_line) {
        QFont loading_font = title_font;
        loading_font.setPointSize(13);
        loading_font.setWeight(QFont::Normal);
        painter.setFont(loading_font);
        // Spans y = 312 to 348, which leaves 12 pixels below the text.
        painted.loading_rect = QRectF(0, SPLASH_HEIGHT - 48, SPLASH_WIDTH, 36);
        painter.drawText(*painted.loading_rect, Qt::AlignHCenter | Qt::AlignBottom,
                         QString::fromUtf8(LOADING_TEXT));
    }
    painter.end();
    if (layout != nullptr) *layout = painted;
    return pixmap;
}

QPixmap load_splash_pixmap() { return paint_splash_pixmap(); }

QSplashScreen* show_startup_splash(QApplication& app) {
    // This build has no start-up image of its own to close first.
    auto* splash = new QSplashScreen(load_splash_pixmap(), Qt::WindowStaysOnTopHint);
    splash->show();
    // The message must follow show(): it also runs the event loop once, which gets the window
    // painted.
    splash_set_message(splash, &app, QString::fromUtf8(LOADING_TEXT));
    return splash;
}

void splash_set_message(QSplashScreen* splash, QApplication* app, const QString& message) {
    if (splash == nullptr) return;
    splash->showMessage(message, Qt::AlignBottom | Qt::AlignHCenter,
                        QColor(QString::fromLatin1(SPLASH_FG)));
    // The main event loop does not run yet during start-up, so pending paint events are handled
    // here.
    if (app != nullptr) app->processEvents();
}

void save_splash_png(const QString& path, const std::optional<QString>& version_label) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!paint_splash_pixmap(version_label, true).save(path, "PNG")) {
        throw std::runtime_error("Could not write splash PNG: " + path.toStdString());
    }
}

}  // namespace orvs
