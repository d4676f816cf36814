/*
 * Builds toolbar icons, either by drawing simple shapes with QPainter or by loading a PNG and
 * falling back to the drawn one. A drawing function takes a painter, a side length and a colour,
 * and works in fractions of that length, so one function serves each size in PAINTED_ICON_SIZES.
 * Drawing goes to QImage, which Qt allows outside the GUI thread; painted_icon turns the images
 * into pixmaps in its caller's thread. begin_painting_icons_ahead may start the drawing early, and
 * the result is shared through a mutex-guarded future. Calling it is optional: without it, an icon
 * is drawn when it is requested.
 */
#include "canvas/annotation_icons.hpp"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "storage/paths.hpp"

namespace orvs {
namespace {

const QColor WHITE(255, 255, 255);
const QColor DISABLED_GREY(140, 140, 145);

// How an icon looks when disabled. Derived adds no disabled pixmap, so Qt makes one from the
// normal picture; Grey supplies a second drawing in DISABLED_GREY; SameAsNormal registers the
// white picture again, which keeps Qt from dimming it.
enum class DisabledLook { Derived, Grey, SameAsNormal };

using PaintFunction = void (*)(QPainter&, qreal, const QColor&);

// The image starts transparent because a new QImage holds uninitialised pixels. The painter is
// ended before the return so that none is still active on the image handed out.
QImage paint_image(PaintFunction paint, int size, const QColor& color) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    paint(painter, static_cast<qreal>(size), color);
    painter.end();
    return image;
}

// The pictures of one icon, per size: the white one and, for a grey disabled look, the grey one.
struct IconPictures {
    std::vector<QImage> normal;
    // Empty unless the look is Grey; otherwise grey[i] has the same size as normal[i], since both
    // are filled in one loop.
    std::vector<QImage> grey;
};

IconPictures paint_pictures(PaintFunction paint, DisabledLook disabled) {
    IconPictures pictures;
    for (const int size : PAINTED_ICON_SIZES) {
        pictures.normal.push_back(paint_image(paint, size, WHITE));
        if (disabled == DisabledLook::Grey) {
            pictures.grey.push_back(paint_image(paint, size, DISABLED_GREY));
        }
    }
    return pictures;
}

using PicturesAhead = std::map<PaintFunction, IconPictures>;

// The mutex guards the future itself, not the pictures, which are only read once the future is
// ready.
struct PaintingAhead {
    std::mutex mutex;
    // Not valid until begin_painting_icons_ahead has run. It is shared because several icons read
    // the one result.
    std::shared_future<PicturesAhead> pictures;
};

// The static local is created on the first call, and the language makes that creation thread-safe.
PaintingAhead& painting_ahead() {
    static PaintingAhead ahead;
    return ahead;
}

// The pictures painted ahead when their painting began, else painted now.
IconPictures pictures_of(PaintFunction paint, DisabledLook disabled) {
    std::shared_future<PicturesAhead> ahead;
    {
        // The lock covers only the copying of the future. Waiting for the pictures happens after
        // it is released, so a slow painting does not hold the mutex.
        PaintingAhead& painting = painting_ahead();
        std::lock_guard lock(painting.mutex);
        ahead = painting.pictures;
    }
    if (ahead.valid()) {
        // Blocks until the whole set is painted, not just this icon; if the task was deferred, it
        // runs right here. The local copy of the future keeps the map alive while it is read.
        const PicturesAhead& painted = ahead.get();
        if (const auto found = painted.find(paint); found != painted.end()) return found->second;
    }
    // Reached when no painting was begun ahead, or when the function is missing from
    // PAINTED_KINDS.
    return paint_pictures(paint, disabled);
}

// QPixmap belongs to the GUI thread, so this must be called there even if the images were painted
// elsewhere.
QIcon painted_icon(PaintFunction paint, DisabledLook disabled) {
    const IconPictures pictures = pictures_of(paint, disabled);
    QIcon icon;
    for (std::size_t i = 0; i < pictures.normal.size(); ++i) {
        const QPixmap normal = QPixmap::fromImage(pictures.normal[i]);
        icon.addPixmap(normal, QIcon::Normal);
        if (disabled == DisabledLook::Grey) {
            // Indexing grey by i relies on the pictures having been painted with the same Grey
            // look as is passed here.
            icon.addPixmap(QPixmap::fromImage(pictures.grey[i]), QIcon::Disabled);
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

// Maps fractions of the side to pixels: at(24, 0.5, 0.25) is the point (12, 6).
QPointF at(qreal s, qreal a, qreal b) { return QPointF(a * s, b * s); }

void paint_rect(QPainter& p, qreal s, const QColor& color) {
    // Pen widths scale with the size but have a floor, so small icons keep a visible line: here 24
    // px gives 2, and anything under 12 px gives 1.
    QPen pen(color, std::max(1.0, s / 12));
    // Mitred joins keep the corners sharp, unlike the round joins of round_pen.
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
    // Cuts the coordinates to whole pixels. For s = 24, m is 5.76, so the diagonals run between 5
    // and 18 (from 18.24) on both axes.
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
    // The head's centre sits only 0.35 r above the body's top, so the circle overlaps the body.
    // For s = 100 the body starts at 34 and the head reaches down to 41.15.
    const qreal head_y = top - 0.35 * r;
    p.drawEllipse(QPointF(cx, head_y), r, r);
    // One pass per side; the sign mirrors the antenna about the centre line.
    for (const qreal side : {-1.0, 1.0}) {
        p.drawLine(QPointF(cx + side * 0.35 * r, head_y - 0.85 * r),
                   QPointF(cx + side * 1.25 * r, head_y - 0.85 * r - 0.1 * s));
    }
    // Three pairs of legs at these fractions of the body's height, each sloping outwards and down.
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
    // The curve is laid out for undo and mirrored for redo: 0.78 stays 0.78 or becomes 0.22.
    const auto x = [direction](qreal undo_x) { return direction < 0 ? undo_x : 1.0 - undo_x; };
    QPainterPath curve(at(s, x(0.78), 0.58));
    curve.cubicTo(at(s, x(0.78), 0.24), at(s, x(0.42), 0.2), at(s, x(0.28), 0.46));
    p.drawPath(curve);
    const qreal h = 0.11 * s;
    const QPointF tip = at(s, x(0.24), 0.5);
    // The base of the head lies behind the tip, against the direction. For s = 100, undo has its
    // tip at 24 and base at 35, redo 76 and 65.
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

// Draws within body, while the pen width follows the full icon size s. The pen and brush stay set
// on return, and paint_save_as draws its arrow with them.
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
    // The two strokes go left and down from the end, forming a head that points up and right;
    // below about 28 px their length stays at 2.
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
    // The handle starts 0.34 d along both axes, about 0.48 d from the centre, just inside the rim
    // at 0.5 d, so it joins the ring without a gap.
    p.drawLine(centre + QPointF(0.34 * d, 0.34 * d), at(s, 0.82, 0.82));
}

}  // namespace

// Empty when there is no such directory, which callers take as having no image files.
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

// The fallback is passed as a function, so nothing is painted when the file gives a usable icon.
QIcon _toolbar_png_icon(const QString& file_name, QIcon (*painted)()) {
    const QString dir = toolbar_icons_dir();
    if (!dir.isEmpty()) {
        const QIcon icon = icon_from_image_file(QDir(dir).filePath(file_name));
        if (!icon.isNull()) return icon;
    }
    return painted();
}

namespace {

struct PaintedKind {
    PaintFunction paint;
    DisabledLook disabled;
};

constexpr PaintedKind NEW_PROJECT{paint_new_project, DisabledLook::Derived};
constexpr PaintedKind OPEN_PROJECT{paint_open_project, DisabledLook::Derived};
constexpr PaintedKind SAVE{paint_save, DisabledLook::Derived};
constexpr PaintedKind SAVE_AS{paint_save_as, DisabledLook::Derived};
constexpr PaintedKind UNDO{paint_undo, DisabledLook::Grey};
constexpr PaintedKind REDO{paint_redo, DisabledLook::Grey};
constexpr PaintedKind PLAY{paint_play, DisabledLook::SameAsNormal};
constexpr PaintedKind STOP{paint_stop, DisabledLook::Grey};
constexpr PaintedKind BUG{paint_bug, DisabledLook::Derived};
constexpr PaintedKind RECT{paint_rect, DisabledLook::Derived};
constexpr PaintedKind TEXT{paint_text, DisabledLook::Derived};
constexpr PaintedKind CROSS{paint_cross, DisabledLook::Derived};
constexpr PaintedKind SEARCH{paint_search, DisabledLook::Derived};
// The kinds painted ahead. The map is keyed by paint function alone, so a function listed twice
// with different looks would keep only the first entry's pictures.
constexpr PaintedKind PAINTED_KINDS[] = {NEW_PROJECT, OPEN_PROJECT, SAVE,  SAVE_AS, UNDO,
                                         REDO,        PLAY,         STOP,  BUG,     RECT,
                                         TEXT,        CROSS,        SEARCH};

QIcon painted_icon(const PaintedKind& kind) { return painted_icon(kind.paint, kind.disabled); }

}  // namespace

// Later calls return at once, as the future stays valid after the first.
void begin_painting_icons_ahead() {
    PaintingAhead& painting = painting_ahead();
    std::lock_guard lock(painting.mutex);
    if (painting.pictures.valid()) return;
    // With both flags the library may start a thread or defer the work to the first get(). Either
    // way the lambda touches only QImage, never QPixmap.
    painting.pictures =
        std::async(std::launch::async | std::launch::deferred, [] {
            PicturesAhead pictures;
            for (const PaintedKind& kind : PAINTED_KINDS) {
                pictures.emplace(kind.paint, paint_pictures(kind.paint, kind.disabled));
            }
            return pictures;
        }).share();
}

// These icons are always drawn and never look for an image file; the variants without "white"
// below try the file first.
QIcon white_new_project_tool_icon() { return painted_icon(NEW_PROJECT); }
QIcon white_open_project_tool_icon() { return painted_icon(OPEN_PROJECT); }
QIcon white_save_tool_icon() { return painted_icon(SAVE); }
QIcon white_save_as_tool_icon() { return painted_icon(SAVE_AS); }
QIcon white_undo_tool_icon() { return painted_icon(UNDO); }
QIcon white_redo_tool_icon() { return painted_icon(REDO); }
QIcon white_play_tool_icon() { return painted_icon(PLAY); }
QIcon white_stop_tool_icon() { return painted_icon(STOP); }
QIcon white_bug_tool_icon() { return painted_icon(BUG); }
QIcon white_rect_tool_icon() { return painted_icon(RECT); }
QIcon white_text_tool_icon() { return painted_icon(TEXT); }
QIcon white_cross_outline_icon() { return painted_icon(CROSS); }
QIcon white_search_icon() { return painted_icon(SEARCH); }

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
