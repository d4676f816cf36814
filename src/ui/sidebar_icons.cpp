/*
 * Draws white icons on a transparent ground, with coordinates given mostly as fractions of the
 * side so that one routine serves different sizes. Each paint routine gets a painter with no pen
 * and a white brush from paint_pixmap, which makes a single size; painted_icon calls it for each
 * size in SIDEBAR_ICON_SIZES. Routines that draw outlines change the pen and brush themselves.
 * Since y grows downwards, a larger y is lower in the icon.
 */
#include "ui/sidebar_icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>

namespace orvs {
namespace {

using Paint = void (*)(QPainter&, qreal);

QPixmap paint_pixmap(Paint paint, int side) {
    QPixmap pixmap(side, side);
    // A new pixmap has undefined content, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    paint(painter, static_cast<qreal>(side));
    painter.end();
    return pixmap;
}

// With `same_when_disabled` a disabled button shows the drawing as it is, not greyed.
QIcon painted_icon(Paint paint, bool same_when_disabled = false) {
    QIcon icon;
    // With several sizes stored, QIcon can choose a fitting one instead of scaling a single
    // drawing.
    for (const int side : SIDEBAR_ICON_SIZES) {
        const QPixmap pixmap = paint_pixmap(paint, side);
        icon.addPixmap(pixmap);
        if (same_when_disabled) icon.addPixmap(pixmap, QIcon::Disabled);
    }
    return icon;
}

// A filled triangle with its apex at (x, apex_y) and its base `height` away (down for a
// positive height) and `half_width` to each side.
void fill_triangle(QPainter& p, qreal x, qreal apex_y, qreal height, qreal half_width) {
    // A negative height puts the base above the apex, which makes the triangle point down.
    const QPolygonF triangle{QPointF(x, apex_y), QPointF(x - half_width, apex_y + height),
                             QPointF(x + half_width, apex_y + height)};
    p.drawPolygon(triangle);
}

void paint_export(QPainter& p, qreal s) {
    // The lower limit of 2 pixels keeps strokes visible in small icons; here it applies below a
    // side of about 18.2.
    const qreal leg = std::max(2.0, 0.11 * s);
    const qreal left = 0.22 * s;
    const qreal right = 0.78 * s;
    const qreal leg_top = 0.56 * s;
    const qreal bar_y = 0.76 * s;
    // The legs run a little into the bar, so no seam shows where they meet.
    const qreal leg_bottom = bar_y + 0.35 * leg;
    p.drawRect(QRectF(left, leg_top, leg, leg_bottom - leg_top));
    p.drawRect(QRectF(right - leg, leg_top, leg, leg_bottom - leg_top));
    p.drawRect(QRectF(left, bar_y, right - left, 0.9 * leg));

    const qreal gap = (right - leg) - (left + leg);
    // The shaft is limited by the gap between the legs. At side 20 the gap is 6.8 and the limit
    // about 4.5, so the shaft keeps its 2 pixels.
    const qreal shaft =
        std::min(std::max(2.0, 0.09 * s), std::max(2.0, 0.72 * (gap - 2 * 0.12 * leg)));
    const qreal centre = 0.5 * s;
    const qreal top = 0.2 * s;
    const qreal shaft_bottom = leg_top + 0.2 * leg;
    p.drawRect(QRectF(centre - shaft / 2, top, shaft, shaft_bottom - top));
    const qreal h = 0.14 * s;
    fill_triangle(p, centre, top, 1.05 * h, 0.95 * h);
}

void paint_import(QPainter& p, qreal s) {
    const qreal bar = std::max(2.0, 0.09 * s);
    const qreal bar_y = 0.74 * s;
    p.drawRect(QRectF(0.2 * s, bar_y, 0.6 * s, bar));

    const qreal centre = 0.5 * s;
    const qreal tip = bar_y - 0.15 * bar;
    const qreal h = 0.14 * s;
    const qreal shaft = std::max(2.0, 0.09 * s);
    const qreal top = 0.2 * s;
    // The shaft ends 1.02 h above the tip and the head's base lies at 1.05 h, so the two overlap
    // slightly. The maximum keeps the shaft's height from going negative.
    const qreal shaft_bottom = std::max(top, tip - 1.02 * h);
    p.drawRect(QRectF(centre - shaft / 2, top, shaft, shaft_bottom - top));
    fill_triangle(p, centre, tip, -1.05 * h, 0.95 * h);
}

void paint_refresh(QPainter& p, qreal s) {
    QPen pen(Qt::white, std::max(2.0, 0.1 * s), Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal r = 0.33 * s;
    const QRectF circle(s / 2 - r, s / 2 - r, 2 * r, 2 * r);
    // Angles are in sixteenths of a degree, counterclockwise from three o'clock. The arcs cover
    // 100 to 255 and 280 to 435 degrees, leaving two opposite gaps of 25 degrees that the round
    // caps narrow.
    p.drawArc(circle, 100 * 16, 155 * 16);
    p.drawArc(circle, 280 * 16, 155 * 16);
}

// An hourglass: a bar at the top and the bottom, the upper glass full, sand fallen below.
void paint_hourglass(QPainter& p, qreal s) {
    const qreal bar = std::max(2.0, 0.08 * s);
    const qreal left = 0.26 * s;
    const qreal right = 0.74 * s;
    const qreal top = 0.16 * s;
    const qreal bottom = 0.84 * s;
    p.drawRect(QRectF(left - bar / 2, top, right - left + bar, bar));
    p.drawRect(QRectF(left - bar / 2, bottom - bar, right - left + bar, bar));
    QPen pen(Qt::white, std::max(1.5, 0.07 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal centre = 0.5 * s;
    const qreal waist = 0.06 * s;
    // The points go down the left side through the waist and back up the right side, so the
    // outline pinches in without crossing itself.
    const QPolygonF glass{QPointF(left, top + bar),         QPointF(centre - waist, 0.5 * s),
                          QPointF(left, bottom - bar),      QPointF(right, bottom - bar),
                          QPointF(centre + waist, 0.5 * s), QPointF(right, top + bar)};
    p.drawPolygon(glass);
    // Back to fill only, since the triangles would otherwise get the outline's pen as well.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The upper sand points down. At side 20 its apex is at 9.4 and its height is -3, so its base
    // lies at 6.4, 1.2 below the top bar.
    fill_triangle(p, centre, 0.47 * s, -(0.47 * s - top - bar - 0.06 * s), 0.15 * s);
    // The height is chosen so that the base rests on the bottom bar: at side 20 it runs from 12.4
    // to 14.8.
    fill_triangle(p, centre, 0.62 * s, bottom - bar - 0.62 * s, 0.17 * s);
}

}  // namespace

QPixmap export_icon_pixmap(int side) { return paint_pixmap(paint_export, side); }
QPixmap import_icon_pixmap(int side) { return paint_pixmap(paint_import, side); }
QPixmap refresh_icon_pixmap(int side) { return paint_pixmap(paint_refresh, side); }

std::pair<QIcon, QIcon> _export_import_icons() {
    // The order matters to callers: export first, import second.
    return {painted_icon(paint_export), painted_icon(paint_import)};
}

QIcon _custom_library_import_icon() { return painted_icon(paint_import); }

QIcon _white_refresh_icon() { return painted_icon(paint_refresh); }

// The hourglass stays fully white on a disabled button, while the other icons here leave the
// disabled look to Qt.
QIcon _busy_icon() { return painted_icon(paint_hourglass, true); }

}  // namespace orvs
