/*
 * Fits a window's rectangle into the visible area of a screen and reads stored lists of integers
 * strictly. set_geometry_on_screen widens the wanted client area by the frame's margins, fits that
 * outer rectangle and takes the margins off again, so the title bar ends up inside as well.
 */
#include "ui/window_placement.hpp"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <charconv>
#include <string>

namespace orvs {

QRect fit_rect_into_area(const QRect& rect, const QRect& area) {
    // Without a screen the area is empty, and fitting would shrink the rectangle to nothing.
    if (area.isEmpty()) return rect;
    QRect fitted = rect;
    fitted.setWidth(std::min(rect.width(), area.width()));
    fitted.setHeight(std::min(rect.height(), area.height()));
    // right() is the last column inside, hence the + 1. In an area from 0 to 1919, a window 400
    // wide at 1800 moves to 1520. The size is cut first, since std::clamp needs an upper bound not
    // below the lower one.
    const int left = std::clamp(fitted.left(), area.left(), area.right() + 1 - fitted.width());
    const int top = std::clamp(fitted.top(), area.top(), area.bottom() + 1 - fitted.height());
    fitted.moveTo(left, top);
    return fitted;
}

QRect available_area_for(const QRect& rect) {
    QScreen* screen = QGuiApplication::screenAt(rect.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

void set_geometry_on_screen(QWidget* window, const QRect& geometry) {
    // The frame adds its margins around the client area; they are known once the window is shown.
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(),
                           frame.right() - client.right(), frame.bottom() - client.bottom());
    const QRect wanted_frame = geometry.marginsAdded(margins);
    const QRect fitted = fit_rect_into_area(wanted_frame, available_area_for(wanted_frame));
    window->setGeometry(fitted.marginsRemoved(margins));
}

namespace {

std::optional<int> stored_int(const QVariant& entry) {
    const int type = entry.typeId();
    if (type == QMetaType::Int || type == QMetaType::UInt || type == QMetaType::LongLong ||
        type == QMetaType::ULongLong) {
        bool ok = false;
        const int value = entry.toInt(&ok);
        // Comparing with the 64-bit value rejects an entry that int cannot hold, such as
        // 4294967297, which cut to 32 bits would read as 1.
        if (ok && entry.toLongLong() == value) return value;
        return std::nullopt;
    }
    if (type != QMetaType::QString && type != QMetaType::QByteArray) return std::nullopt;
    const std::string text = entry.toString().trimmed().toStdString();
    std::size_t start = !text.empty() && text.front() == '+' ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data() + start, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    // from_chars accepts a minus but no plus, so the plus was skipped by hand; without this test
    // "+-5" would pass as -5.
    if (start == 1 && text[1] == '-') return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<int>> stored_int_list(const QVariant& value, int count) {
    QVariantList entries;
    const int type = value.typeId();
    if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        entries = value.toList();
    } else if (type == QMetaType::QString || type == QMetaType::QByteArray) {
        QString text = value.toString();
        text.remove(QRegularExpression(QStringLiteral("\\s")));
        for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            entries.push_back(piece);
        }
    } else {
        return std::nullopt;
    }
    if (entries.size() != count) return std::nullopt;
    std::vector<int> numbers;
    for (const QVariant& entry : entries) {
        const std::optional<int> number = stored_int(entry);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    return numbers;
}

}  // namespace orvs
