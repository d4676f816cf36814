#pragma once

// The main window's text table: for each language the window's own entries, then the whole
// interface log catalogue of that language. "en" selects English, any other code Russian; a key
// found nowhere comes back unchanged and is recorded as a miss.

#include <QString>
#include <QVariantMap>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvs {

struct WindowTextRow {
    const char* key;
    const char* ru;
    const char* en;
};

// The window's own entries, in table order, with the branding names not yet filled in.
std::span<const WindowTextRow> window_text_rows();

// The whole table of a language in order, texts as the lookup gives them.
std::vector<std::pair<std::string, std::string>> window_text_table(std::string_view language);

QString window_text(std::string_view language, std::string_view key);

// The text with each "{name}" placeholder that has a value replaced by it, in one pass: a value
// that itself holds a placeholder stays as it is, placeholders without a value and values
// without a placeholder are left alone.
QString fill_window_text(const QString& text, const QVariantMap& values);

// Keys that a lookup did not find since the last clear, each once, in the order first missed.
std::vector<std::string> missed_window_text_keys();
void clear_missed_window_text_keys();

}  // namespace orvs
