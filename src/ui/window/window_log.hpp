#pragma once

// The window's log facade: every line of the window and its controllers goes through it into
// the bottom log panel, turned into English first on an English interface, or into the
// diagnostics log at INFO once the window is closing or the panel is gone. Developer traces go
// to the diagnostics log alone.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <string_view>

#include "core/diagnostics.hpp"
#include "core/log_category.hpp"

namespace orvs {

class BottomLogPanel;
class WindowTextsSource;

class WindowLog : public QObject {
    Q_OBJECT

public:
    WindowLog(BottomLogPanel* panel, const WindowTextsSource* texts, QObject* parent = nullptr);

    void log(const QString& text, std::optional<LogCategory> category = std::nullopt);
    // A keyed window text with its named values filled.
    void log_tr(std::string_view key, std::optional<LogCategory> category = std::nullopt,
                const QVariantMap& values = {});
    // A line of the canvas: a "log_" key of the interface catalogue, a finished line, or an
    // "annotation: " trace.
    void scene_log(const QString& message, const QVariantMap& values = {});
    // A developer trace: the diagnostics log only.
    void trace(const QString& message, DiagnosticsLevel level = DiagnosticsLevel::Debug);
    // From here on lines go to the diagnostics log (the window is closing); false undoes it.
    void set_closing(bool closing) { closing_ = closing; }
    bool closing() const { return closing_; }

public slots:
    void log_status(const QString& text);
    void log_system(const QString& text);

private:
    QPointer<BottomLogPanel> panel_;
    const WindowTextsSource* texts_;
    bool closing_ = false;
};

}  // namespace orvs
