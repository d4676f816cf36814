#include "canvas/annotation_icons.hpp"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

#include "storage/paths.hpp"

namespace orvs {
namespace {

const QColor WHITE(255, 255, 255);
const QColor DISABLED_GREY(140, 140, 145);

enum class DisabledLook { Derived, Grey, SameAsNormal };

using PaintFunction = void (*)(QPainter&, qreal, const QColor&);

QPixmap paint_pixmap(PaintFunction paint, int size, const QColor& color) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    paint(painter, static_cast<qreal>(size), color);
    painter.end();
    return pixmap;
}

QIcon painted_icon(PaintFunction paint, DisabledLook disabled) {
    QIcon icon;
    for (const int size : PAINTED_ICON_SIZES) {
        const QPixmap normal = paint_pixmap(paint, size, WHITE);
        icon.addPixmap(normal, QIcon::Normal);
        if (disabled == DisabledLook::Grey) {
            icon.addPixmap(paint_pixmap(paint, size, DISABLED_GREY), QIcon::Disabled);
        } else if (disabled == DisabledLook::SameAsNormal) {
            icon.addPixmap(normal, QIcon::Disabled);
        }
    }
    return icon;
}

QPen round_pen(const QColor& color, qreal width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The white outline pen of the page, folder and floppy drawings.
QPen outline_pen(const QColor& color, qreal s) { return round_pen(color, std::max(1.0, s / 10)); }

QPointF at(qreal s, qreal a, qreal b) { return QPointF(a * s, b * s); }

void paint_rect(QPainter& p, qreal s, const QColor& color) {
    QPen pen(color, std::max(1.0, s / 12));
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.2 * s, 0.2 * s, 0.6 * s, 0.6 * s));
}

void paint_text(QPainter& p, qreal s, const QColor& color) {
    p.setPen(round_pen(color, std::max(1.4, s / 9)));
    p.drawLine(at(s, 0.26, 0.22), at(s, 0.74, 0.22));
    p.drawLine(at(s, 0.5, 0.24), at(s, 0.5, 0.82));
}

void paint_cross(QPainter& p, qreal s, const QColor& color) {
    p.setPen(round_pen(color, std::max(1.2, s / 10)));
    const qreal m = 0.24 * s;
    const auto whole = [](qreal v) { return static_cast<qreal>(static_cast<int>(v)); };
    p.drawLine(QPointF(whole(m), whole(m)), QPointF(whole(s - m), whole(s - m)));
    p.drawLine(QPointF(whole(s - m), whole(m)), QPointF(whole(m), whole(s - m)));
}

void paint_bug(QPainter& p, qreal s, const QColor& color) {
    p.setPen(round_pen(color, std::max(1.0, s / 11)));
    p.setBrush(Qt::NoBrush);
    const qreal w = 0.38 * s;
    const qreal h = 0.36 * s;
    const qreal left = 0.5 * s - w / 2;
    const qreal top = 0.34 * s;
    const qreal cx = 0.5 * s;
    p.drawEllipse(QRectF(left, top, w, h));
    p.drawLine(QPointF(cx, top + 0.12 * h), QPointF(cx, top + 0.88 * h));
    const qreal r = 0.11 * s;
    const qreal head_y = top - 0.35 * r;
    p.drawEllipse(QPointF(cx, head_y), r, r);
    for (const qreal side : {-1.0, 1.0}) {
        p.drawLine(QPointF(cx + side * 0.35 * r, head_y - 0.85 * r),
                   QPointF(cx + side * 1.25 * r, head_y - 0.85 * r - 0.1 * s));
    }
    for (const qreal f : {0.26, 0.50, 0.72}) {
        const qreal y = top + f * h;
        p.drawLine(QPointF(left, y), QPointF(left - 0.11 * s, y + 0.055 * s));
        p.drawLine(QPointF(left + w, y), QPointF(left + w + 0.11 * s, y + 0.055 * s));
    }
}

void paint_play(QPainter& p, qreal s, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const QPointF triangle[] = {at(s, 0.24, 0.36), at(s, 0.24, 0.64), at(s, 0.68, 0.5)};
    p.drawPolygon(triangle, 3);
}

void paint_stop(QPainter& p, qreal s, const QColor& color) {
    p.setPen(round_pen(color, std::max(1.0, s / 10)));
    p.setBrush(Qt::NoBrush);
    const qreal radius = std::max(1.5, 0.08 * s);
    p.drawRoundedRect(QRectF(0.3 * s, 0.3 * s, 0.4 * s, 0.4 * s), radius, radius);
}

// A curved arrow; direction -1 points left (undo), +1 right (redo).
void paint_curved_arrow(QPainter& p, qreal s, const QColor& color, qreal direction) {
    p.setPen(round_pen(color, std::max(2.0, 0.13 * s)));
    p.setBrush(color);
    const auto x = [direction](qreal undo_x) { return direction < 0 ? undo_x : 1.0 - undo_x; };
    QPainterPath curve(at(s, x(0.78), 0.58));
    curve.cubicTo(at(s, x(0.78), 0.24), at(s, x(0.42), 0.2), at(s, x(0.28), 0.46));
    p.drawPath(curve);
    const qreal h = 0.11 * s;
    const QPointF tip = at(s, x(0.24), 0.5);
    const qreal back = tip.x() - direction * h;
    const QPointF head[] = {tip, QPointF(back, tip.y() - 0.72 * h),
                            QPointF(back, tip.y() + 0.72 * h)};
    p.drawPolygon(head, 3);
}

void paint_undo(QPainter& p, qreal s, const QColor& color) { paint_curved_arrow(p, s, color, -1); }

void paint_redo(QPainter& p, qreal s, const QColor& color) { paint_curved_arrow(p, s, color, 1); }

void paint_new_project(QPainter& p, qreal s, const QColor& color) {
    p.setPen(outline_pen(color, s));
    p.setBrush(Qt::NoBrush);
    const QPointF page[] = {at(s, 0.28, 0.18), at(s, 0.55, 0.18), at(s, 0.66, 0.29),
                            at(s, 0.66, 0.78), at(s, 0.28, 0.78)};
    p.drawPolygon(page, 5);
}

void paint_open_project(QPainter& p, qreal s, const QColor& color) {
    p.setPen(outline_pen(color, s));
    p.setBrush(Qt::NoBrush);
    const QPointF folder[] = {at(s, 0.16, 0.74), at(s, 0.86, 0.74), at(s, 0.82, 0.44),
                              at(s, 0.62, 0.34), at(s, 0.24, 0.38), at(s, 0.2, 0.52)};
    p.drawPolygon(folder, 6);
    p.drawLine(at(s, 0.42, 0.5), at(s, 0.72, 0.46));
}

void paint_floppy(QPainter& p, qreal s, const QColor& color, const QRectF& body) {
    p.setPen(outline_pen(color, s));
    p.setBrush(Qt::NoBrush);
    const qreal w = body.width();
    const qreal h = body.height();
    const qreal radius = std::max(1.0, 0.11 * std::min(w, h));
    p.drawRoundedRect(body, radius, radius);
    const qreal shutter_y = body.top() + 0.26 * h;
    p.drawLine(QPointF(body.left() + 0.1 * w, shutter_y),
               QPointF(body.left() + 0.9 * w, shutter_y));
    const qreal hub_w = 0.48 * w;
    const qreal hub_h = 0.3 * h;
    const qreal hub_radius = std::max(0.8, 0.2 * hub_h);
    p.drawRoundedRect(QRectF(body.left() + (w - hub_w) / 2, body.top() + h / 2, hub_w, hub_h),
                      hub_radius, hub_radius);
}

void paint_save(QPainter& p, qreal s, const QColor& color) {
    paint_floppy(p, s, color, QRectF(0.22 * s, 0.16 * s, 0.56 * s, 0.68 * s));
}

void paint_save_as(QPainter& p, qreal s, const QColor& color) {
    paint_floppy(p, s, color, QRectF(0.14 * s, 0.18 * s, 0.48 * s, 0.52 * s));
    const QPointF end = at(s, 0.84, 0.16);
    p.drawLine(at(s, 0.56, 0.44), end);
    const qreal a = std::max(2.0, 0.07 * s);
    p.drawLine(end, QPointF(end.x() - a, end.y()));
    p.drawLine(end, QPointF(end.x(), end.y() + a));
}

void paint_search(QPainter& p, qreal s, const QColor& color) {
    p.setPen(QPen(color, std::max(1.2, s / 10)));
    p.setBrush(Qt::NoBrush);
    const qreal d = 0.38 * s;
    const QPointF centre = at(s, 0.38, 0.38);
    p.drawEllipse(centre, d / 2, d / 2);
    p.drawLine(centre + QPointF(0.34 * d, 0.34 * d), at(s, 0.82, 0.82));
}

}  // namespace

QString toolbar_icons_dir() {
    const QString dir =
        QDir(QString::fromStdString(orvs_repo_root())).filePath(QStringLiteral("icons"));
    return QFileInfo(dir).isDir() ? dir : QString();
}

QIcon icon_from_image_file(const QString& path) {
    // QIcon takes any file name without reading it; only a decoded image counts.
    if (!QFileInfo(path).isFile() || QImageReader(path).read().isNull()) return {};
    return QIcon(path);
}

QIcon _toolbar_png_icon(const QString& file_name, QIcon (*painted)()) {
    const QString dir = toolbar_icons_dir();
    if (!dir.isEmpty()) {
        const QIcon icon = icon_from_image_file(QDir(dir).filePath(file_name));
        if (!icon.isNull()) return icon;
    }
    return painted();
}

QIcon white_new_project_tool_icon() {
    return painted_icon(paint_new_project, DisabledLook::Derived);
}
QIcon white_open_project_tool_icon() {
    return painted_icon(paint_open_project, DisabledLook::Derived);
}
QIcon white_save_tool_icon() { return painted_icon(paint_save, DisabledLook::Derived); }
QIcon white_save_as_tool_icon() { return painted_icon(paint_save_as, DisabledLook::Derived); }
QIcon white_undo_tool_icon() { return painted_icon(paint_undo, DisabledLook::Grey); }
QIcon white_redo_tool_icon() { return painted_icon(paint_redo, DisabledLook::Grey); }
QIcon white_play_tool_icon() { return painted_icon(paint_play, DisabledLook::SameAsNormal); }
QIcon white_stop_tool_icon() { return painted_icon(paint_stop, DisabledLook::Grey); }
QIcon white_bug_tool_icon() { return painted_icon(paint_bug, DisabledLook::Derived); }
QIcon white_rect_tool_icon() { return painted_icon(paint_rect, DisabledLook::Derived); }
QIcon white_text_tool_icon() { return painted_icon(paint_text, DisabledLook::Derived); }
QIcon white_cross_outline_icon() { return painted_icon(paint_cross, DisabledLook::Derived); }
QIcon white_search_icon() { return painted_icon(paint_search, DisabledLook::Derived); }

QIcon open_project_tool_icon() {
    return _toolbar_png_icon(QStringLiteral("toolbar_open.png"), white_open_project_tool_icon);
}
QIcon save_tool_icon() {
    return _toolbar_png_icon(QStringLiteral("toolbar_save.png"), white_save_tool_icon);
}
QIcon save_as_tool_icon() {
    return _toolbar_png_icon(QStringLiteral("toolbar_save_as.png"), white_save_as_tool_icon);
}
QIcon undo_tool_icon() {
    return _toolbar_png_icon(QStringLiteral("toolbar_undo.png"), white_undo_tool_icon);
}
QIcon redo_tool_icon() {
    return _toolbar_png_icon(QStringLiteral("toolbar_redo.png"), white_redo_tool_icon);
}
QIcon play_tool_icon() {
    return _toolbar_png_icon(QStringLiteral("toolbar_play.png"), white_play_tool_icon);
}

}  // namespace orvs
