#pragma once

// The start-up splash: a painted 560 x 360 image with the display name, the logo when there is
// one and the version, shown until the first window appears.

#include <QPixmap>
#include <QRectF>
#include <QString>
#include <optional>

#include "branding.hpp"

class QApplication;
class QSplashScreen;

namespace orvs {

inline constexpr int SPLASH_WIDTH = 560;
inline constexpr int SPLASH_HEIGHT = 360;
inline constexpr const char* SPLASH_BG = "#0027a3";
inline constexpr const char* SPLASH_FG = "#ffffff";

inline const char* const APP_SPLASH_TITLE = APP_DISPLAY_NAME;

// Where the painted parts went, for callers that check the layout.
struct SplashLayout {
    QRectF title_bounds;
    std::optional<QRectF> logo_rect;
    QRectF version_rect;
    std::optional<QRectF> loading_rect;
};

// "assets/orvs.png" under the executable folder, else under the resource root; empty when
// neither exists.
QString splash_logo_path();

// The version label defaults to the splash label of the build information.
QPixmap paint_splash_pixmap(const std::optional<QString>& version_label = std::nullopt,
                            bool loading_line = false, SplashLayout* layout = nullptr);
QPixmap load_splash_pixmap();

QSplashScreen* show_startup_splash(QApplication& app);
// Shows the message at the bottom and paints it at once; nothing without a splash.
void splash_set_message(QSplashScreen* splash, QApplication* app, const QString& message);

// Writes the splash with its loading line as PNG, creating the folder; throws
// std::runtime_error("Could not write splash PNG: <path>") when it cannot.
void save_splash_png(const QString& path,
                     const std::optional<QString>& version_label = std::nullopt);

}  // namespace orvs
