/*
 * Keeps one language code, reduced to "en" or "ru", and looks up and fills the window's texts in
 * it.
 */
#include "ui/window/window_texts_source.hpp"

#include "ui/window_texts.hpp"

namespace orvs {
namespace {

QString normalized(const QString& language) {
    return language == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("ru");
}

}  // namespace

WindowTextsSource::WindowTextsSource(QString language, QObject* parent)
    : QObject(parent), language_(normalized(language)) {}

void WindowTextsSource::set_language(const QString& language) {
    const QString wanted = normalized(language);
    // Compared after normalizing: with "ru" set, a request for "de" becomes "ru" too and emits
    // nothing.
    if (wanted == language_) return;
    language_ = wanted;
    emit language_changed(language_);
}

QString WindowTextsSource::tr_text(std::string_view key) const {
    return window_text(language_.toStdString(), key);
}

QString WindowTextsSource::tr_text(std::string_view key, const QVariantMap& values) const {
    return fill_window_text(tr_text(key), values);
}

}  // namespace orvs
