#pragma once

// The bottom log panel: a read-only log box with category filters.

#include <QMap>
#include <QSettings>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/log_category.hpp"

class QPlainTextEdit;

namespace orvs {

class BottomLogPanel : public QWidget {
    Q_OBJECT

public:
    // Without a store the panel opens its own for organisation "ORVS", application "Desktop".
    explicit BottomLogPanel(QSettings* settings = nullptr, QWidget* parent = nullptr);

    void set_filter_labels(const QString& menu_title, const QString& clear_tooltip,
                           const QMap<LogCategory, QString>& category_labels,
                           const QString& clear_label,
                           const std::optional<QString>& menu_tooltip = std::nullopt,
                           const QMap<LogCategory, QString>& category_tooltips = {});
    // No category means SYSTEM.
    void log(const QString& text, std::optional<LogCategory> category = std::nullopt);

    QPlainTextEdit* log_output = nullptr;

private:
    QSettings* settings_ = nullptr;
};

}  // namespace orvs
