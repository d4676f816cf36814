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
    "#8E8E8E", 6,         10,        30,        36,        34,
};

QString build_stylesheet();

// The look of check indicators for the given selector (for example "QCheckBox" or
// "QTableView"): a light frame on the dark ground, filled with the accent and a white tick when
// checked. Each of frame, fill and tick is at least 4.5:1 against what lies around it.
QString check_indicator_rules(const QString& selector);

// Colours of the indicators, for their checks.
inline constexpr const char* INDICATOR_FRAME = "#C5CCD6";
inline constexpr const char* INDICATOR_GROUND = "#1F1F1F";
inline constexpr const char* INDICATOR_CHECKED = "#0E639C";
inline constexpr const char* INDICATOR_MARK = "#FFFFFF";

}  // namespace orvs
