#pragma once

// The language of the window and its text table: what every controller reads to word its boxes,
// log lines and labels. The shell's language switch sets it; "en" is English, anything else
// Russian.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <string>
#include <string_view>

namespace orvs {

class WindowTextsSource : public QObject {
    Q_OBJECT

public:
    explicit WindowTextsSource(QString language, QObject* parent = nullptr);

    const QString& language() const { return language_; }
    std::string language_code() const { return language_.toStdString(); }
    bool english() const { return language_ == QLatin1String("en"); }
    // "en" or "ru"; emits language_changed when it changes.
    void set_language(const QString& language);

    // The window's text of a key in the language; a missing key gives the key.
    QString tr_text(std::string_view key) const;
    // The text with its named placeholders filled.
    QString tr_text(std::string_view key, const QVariantMap& values) const;

signals:
    void language_changed(const QString& language);

private:
    QString language_;
};

}  // namespace orvs
