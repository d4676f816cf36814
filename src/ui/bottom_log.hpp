#pragma once

// The bottom log panel: a filter menu of the log categories, a clear button and the read-only
// box of time-stamped lines. Lines of a category whose filter is off are dropped for good.

#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/log_category.hpp"

class QAction;
class QMenu;
class QPlainTextEdit;
class QSettings;
class QToolButton;

namespace orvs {

using LogCategoryTexts = QMap<LogCategory, QString>;

class BottomLogPanel : public QWidget {
    Q_OBJECT

public:
    // The box keeps this many lines; older ones drop off the top.
    static constexpr int MAX_LOG_LINES = 100000;
    // A longer line is shown cut, ending in "…": laying out a wrapped line takes time that grows
    // with the square of its length. Copying it gives the whole line.
    static constexpr qsizetype MAX_LINE_CHARS = 10000;

    // Without a store the panel opens its own for organisation "ORVS", application "Desktop".
    explicit BottomLogPanel(QSettings* settings = nullptr, QWidget* parent = nullptr);
    ~BottomLogPanel() override;

    void set_filter_labels(const QString& menu_title, const QString& clear_tip,
                           const LogCategoryTexts& category_labels, const QString& clear_label,
                           const std::optional<QString>& menu_tooltip = std::nullopt,
                           const LogCategoryTexts& category_tooltips = {});

    // No category counts as SYSTEM.
    void log(const QString& text, std::optional<LogCategory> category = std::nullopt);

    // Whether a line of the category is shown now: STATUS always, the others by their setting.
    bool is_category_visible(LogCategory category) const;

    QToolButton* filter_button() const { return filter_button_; }
    QToolButton* clear_button() const { return clear_button_; }
    // The filter entry of a category; null for STATUS, which has none.
    QAction* filter_action(LogCategory category) const;
    const QString& clear_label() const { return clear_label_; }
    // The entries of the log box's context menu that copy the selection (or the line under the
    // pointer) and every line, each cut line whole.
    void set_copy_labels(const QString& copy_label, const QString& copy_all_label);

    // The selected text, or else the line at the point of the box's viewport, with every cut line
    // whole; and the same of all lines.
    QString copied_text(const QPoint& at) const;
    QString all_text() const;

    // The settings key of a category's filter: "log_filter_" and the category value.
    static QString filter_setting_key(LogCategory category);

    // The log box; null once it is gone.
    QPointer<QPlainTextEdit> log_output;

public slots:
    void clear_log();

private:
    void show_context_menu(const QPoint& position);
    void sync_filter_checks();

    std::unique_ptr<QSettings> own_settings_;
    QSettings* settings_ = nullptr;
    QToolButton* filter_button_ = nullptr;
    QToolButton* clear_button_ = nullptr;
    QMenu* filter_menu_ = nullptr;
    QMap<LogCategory, QAction*> filter_actions_;
    QString clear_label_;
    QString copy_label_;
    QString copy_all_label_;
};

}  // namespace orvs
