#pragma once

// The application's look: the palette and the one global style sheet, applied after the
// "Fusion" style.

#include <QString>

namespace orvs {

struct ThemeTokens {
    const char* bg_app;
    const char* bg_elev_1;
    const char* bg_elev_2;
    const char* border_soft;
    const char* border_focus;
    const char* text_primary;
    const char* text_secondary;
    const char* text_muted;
    int radius_sm;
    int radius_md;
    int toolbar_h;
    int input_h;
    int button_h;
};

inline constexpr ThemeTokens TOKENS{
    "#1E1E1E", "#252526", "#2D2D30", "#3A3D41", "#007ACC", "#DCDCDC", "#B5B5B5",
    "#8A8A8A", 6,         10,        30,        36,        34,
};

QString build_stylesheet();

}  // namespace orvs
